// Reader of the installation settings file.
//
// The values stay in this module's memory between load and clear, behind one lock: a worker may
// read a key while the user-interface thread reads another.
#include "kit/runtime/settings.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/hex.h"

namespace {

constexpr mk_error err(uint32_t code) { return mk_err(MK_MOD_CONFIG, code); }

// A settings file is a few lines; anything larger is not one.
constexpr size_t k_max_file = 1 << 20;

struct Entry {
    std::string name;
    std::string value;
};

std::mutex g_lock;
std::vector<Entry> g_entries;
// True only after a whole file parsed without error; while it is false, the next lookup loads the
// default file first.
bool g_loaded = false;

// Writes through a volatile pointer so that zeroing the secret bytes is not dropped as a dead
// store, then empties the string.
void wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

void clear_locked() {
    for (Entry& e : g_entries) wipe(e.value);
    g_entries.clear();
    g_loaded = false;
}

// Strips spaces, tabs and carriage returns at both ends, so a file with CR LF line ends parses the
// same as one with LF.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Accepts ASCII letters, digits, underscore, dot and hyphen. The empty check is what rejects a
// line without "=", because parse passes such a line an empty name.
bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A non-empty $SONORAK_SETTINGS wins; otherwise settings.conf in the running program's directory,
// so /opt/app/bin/prog gives /opt/app/bin/settings.conf; an empty answer means no place was found.
std::string default_path() {
    const char* env = std::getenv("SONORAK_SETTINGS");
    if (env != nullptr && *env != '\0') return env;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    std::string_view self(exe, static_cast<size_t>(n));
    size_t slash = self.rfind('/');
    if (slash == std::string_view::npos) return {};
    return std::string(self.substr(0, slash + 1)) + "settings.conf";
}

// Appends the file to text in 4 KiB reads; a file of exactly 1 MiB is accepted, and one byte more
// fails as a format error rather than an I/O error.
mk_error read_file(const std::string& path, std::string& text) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return err(MK_ERR_IO);
    char buf[4096];
    size_t n;
    mk_error result = MK_OK;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (text.size() + n > k_max_file) {
            result = err(MK_ERR_FORMAT);
            break;
        }
        text.append(buf, n);
    }
    if (result == MK_OK && std::ferror(f)) result = err(MK_ERR_IO);
    std::fclose(f);
    return result;
}

// Line numbers count every line from 1, blank and comment lines included; on a bad line its number
// goes to bad_line, and the entries taken so far stay for the caller to discard.
mk_error parse(std::string_view text, std::vector<Entry>& entries, uint32_t& bad_line) {
    uint32_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        // The value is everything after the first "=", so "key = a=b" gives the name "key" and the
        // value "a=b".
        std::string_view name = eq == std::string_view::npos ? std::string_view{} : trim(line.substr(0, eq));
        bool ok = valid_name(name);
        for (const Entry& e : entries) ok = ok && e.name != name;
        if (!ok || line.find('\0') != std::string_view::npos) {
            bad_line = line_no;
            return err(MK_ERR_FORMAT);
        }
        entries.push_back({std::string(name), std::string(trim(line.substr(eq + 1)))});
    }
    return MK_OK;
}

// Clears first, so a failed load never leaves the previous file's values behind; a null path takes
// the default place.
mk_error load_locked(const char* path, uint32_t& bad_line) {
    clear_locked();
    std::string file = path != nullptr ? std::string(path) : default_path();
    if (file.empty()) return err(MK_ERR_IO);
    std::string text;
    mk_error e = read_file(file, text);
    if (e == MK_OK) e = parse(text, g_entries, bad_line);
    // The raw file text also held the secrets, so it is wiped whatever the outcome.
    wipe(text);
    if (e != MK_OK) {
        clear_locked();
        return e;
    }
    g_loaded = true;
    return MK_OK;
}

// Finds a value, loading the default file first when nothing is loaded.
mk_error find_locked(const char* name, const std::string** value) {
    if (name == nullptr) return err(MK_ERR_BAD_ARG);
    // A failed default load leaves g_loaded false, so each later lookup tries the file again.
    if (!g_loaded) {
        uint32_t bad_line = 0;
        mk_error e = load_locked(nullptr, bad_line);
        if (e != MK_OK) return e;
    }
    for (const Entry& entry : g_entries) {
        // The pointer into g_entries is valid only while the lock is held; any load or clear frees
        // it.
        if (entry.name == name) {
            *value = &entry.value;
            return MK_OK;
        }
    }
    return err(MK_ERR_NOT_FOUND);
}

}  // namespace

mk_error mk_settings_load(const char* path, uint32_t* bad_line) {
    std::lock_guard lock(g_lock);
    uint32_t line = 0;
    mk_error e = load_locked(path, line);
    if (bad_line != nullptr) *bad_line = line;
    return e;
}

mk_error mk_settings_get_text(const char* name, char* out, size_t capacity, size_t* length) {
    if (out == nullptr) return err(MK_ERR_BAD_ARG);
    std::lock_guard lock(g_lock);
    const std::string* value = nullptr;
    mk_error e = find_locked(name, &value);
    if (e != MK_OK) return e;
    // There must be room for the terminator: a 5-character value needs a capacity of 6 or more,
    // and a capacity of 0 always fails.
    if (value->size() >= capacity) return err(MK_ERR_SMALL);
    std::memcpy(out, value->data(), value->size());
    out[value->size()] = '\0';
    if (length != nullptr) *length = value->size();
    return MK_OK;
}

mk_error mk_settings_get_bytes(const char* name, uint8_t* out, size_t length) {
    if (out == nullptr || length == 0) return err(MK_ERR_BAD_ARG);
    std::lock_guard lock(g_lock);
    const std::string* value = nullptr;
    mk_error e = find_locked(name, &value);
    if (e != MK_OK) return e;
    // The limit keeps 2 x length within the uint32 sizes passed to the decoder; for example, a
    // length of 16 needs exactly 32 hex characters.
    if (length > UINT32_MAX / 2 || value->size() != 2 * length) return err(MK_ERR_FORMAT);
    if (mk_hex_decode(value->data(), static_cast<uint32_t>(value->size()), out,
                      static_cast<uint32_t>(length)) != MK_OK) {
        // No part of a malformed key is left with the caller.
        std::memset(out, 0, length);
        return err(MK_ERR_FORMAT);
    }
    return MK_OK;
}

void mk_settings_clear() {
    std::lock_guard lock(g_lock);
    clear_locked();
}
