// INI lines, lookups and the atomic replacement of the file.
#include "app/platform/ini_file.h"

#include <climits>
#include <fstream>
#include <sstream>

#include "kit/runtime/ascii_case.h"
#include "kit/runtime/hostfile.h"

namespace platform {

namespace {

// Strips only spaces and tabs from both ends: "  a b\t" becomes "a b", and a blank line becomes
// empty.
std::string_view Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// The name of a "[section]" line, or nothing for other lines.
std::optional<std::string_view> SectionName(std::string_view line) {
    std::string_view t = Trim(line);
    if (t.empty() || t[0] != '[') return std::nullopt;
    t.remove_prefix(1);
    size_t close = t.find(']');
    // A header without ']' still gives a name, and text after ']' is ignored: "[net" and "[net] x"
    // both give "net".
    return Trim(close == std::string_view::npos ? t : t.substr(0, close));
}

struct KeyLine {
    std::string_view key;
    std::string_view value;
};

// Lines starting with ';' or '[' are not key lines. The line splits at its first '=', so "a=b=c"
// gives key "a" and value "b=c". A line with no '=' gives nothing.
std::optional<KeyLine> ParseKeyLine(std::string_view line) {
    std::string_view t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '[') return std::nullopt;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return KeyLine{Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))};
}

bool OneLine(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

// A leading byte order mark is removed and remembered, so that Serialize writes it back. Added
// lines take CR LF only when the first line ends in CR LF. Each line keeps its own terminator.
// "a\r\nb" gives ("a", CR LF) and ("b", empty), while text ending in "\n" gives no empty final
// line.
IniDocument IniDocument::Parse(std::string_view text) {
    IniDocument doc;
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        doc.bom_ = true;
        text.remove_prefix(3);
    }
    size_t first_nl = text.find('\n');
    if (first_nl != std::string_view::npos && first_nl > 0 && text[first_nl - 1] == '\r')
        doc.newline_ = "\r\n";
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string_view line =
            text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        std::string end = nl == std::string_view::npos ? "" : "\n";
        // A CR counts as part of the terminator only just before LF; a lone CR at the end stays in
        // the text.
        if (!end.empty() && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
            end = "\r\n";
        }
        doc.lines_.push_back({std::string(line), end});
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return doc;
}

// The reverse of Parse, so a document that was not changed gives back its input bytes.
std::string IniDocument::Serialize() const {
    std::string out = bom_ ? "\xEF\xBB\xBF" : "";
    for (const auto& line : lines_) {
        out += line.text;
        out += line.end;
    }
    return out;
}

void IniDocument::Insert(size_t at, std::string text) {
    // The last line gets a terminator; after a stray CR it takes a whole CR LF, so that the CR stays
    // part of the line's text instead of pairing with the new LF.
    if (at > 0 && lines_[at - 1].end.empty()) {
        Line& last = lines_[at - 1];
        last.end = !last.text.empty() && last.text.back() == '\r' ? "\r\n" : newline_;
    }
    lines_.insert(lines_.begin() + long(at), Line{std::move(text), newline_});
}

std::optional<std::string> IniDocument::Find(std::string_view section, std::string_view key) const {
    // Only the first section of a name counts, as for Set; a later one of the same name is not read.
    bool in_section = false;
    for (const auto& line : lines_) {
        if (auto name = SectionName(line.text)) {
            if (in_section) break;
            in_section = mk_ascii_iequal(*name, section);
            continue;
        }
        if (!in_section) continue;
        auto kv = ParseKeyLine(line.text);
        if (!kv || !mk_ascii_iequal(kv->key, key)) continue;
        std::string_view v = kv->value;
        // Exactly one pair of matching quotes is removed: "\"x\"" gives x. The value 'a" and a
        // lone quote are returned as they are. Only the first matching key in the section is read.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return std::string(v);
    }
    return std::nullopt;
}

bool IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
    if (section.empty() || key.empty() || !OneLine(section) || !OneLine(key) || !OneLine(value)) return false;
    // A ']' would end the header early, and an '=' would move where the key line splits.
    if (section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos) return false;
    // Names with outer blanks are refused because parsing trims them, so they could never be found
    // again. A key starting with ';' or '[' would read as a comment or a header.
    if (Trim(key) != key || Trim(section) != section || key[0] == ';' || key[0] == '[') return false;
    bool in_section = false;
    size_t insert_at = std::string::npos;  // after the last non-blank line of the first matching section
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (auto name = SectionName(lines_[i].text)) {
            if (in_section) break;
            in_section = mk_ascii_iequal(*name, section);
            // insert_at starts just after the header and moves past each non-blank line. Blank
            // lines at the end of a section therefore stay before the next header. With [netconf]
            // at index 1, keys at 2 to 4, a blank line at 5 and [Other] at 6, a new key goes in at
            // 5.
            if (in_section) insert_at = i + 1;
            continue;
        }
        if (!in_section) continue;
        if (!Trim(lines_[i].text).empty()) insert_at = i + 1;
        auto kv = ParseKeyLine(lines_[i].text);
        if (kv && mk_ascii_iequal(kv->key, key)) {
            // The key keeps its spelling from the file. The old value, with any quotes, is
            // replaced.
            lines_[i].text = std::string(kv->key) + "=" + std::string(value);
            return true;
        }
    }
    std::string entry = std::string(key) + "=" + std::string(value);
    // With no such section, a header and then the key are added at the end.
    if (insert_at == std::string::npos) {
        Insert(lines_.size(), "[" + std::string(section) + "]");
        Insert(lines_.size(), entry);
    } else {
        Insert(insert_at, entry);
    }
    return true;
}

// Reads the sign, then leading digits: "  -12abc" gives -12, "abc" and "-" give 0, "2147483648"
// gives 0, and "-2147483648" gives INT32_MIN.
int32_t ParseProfileInt(std::string_view value) {
    value = Trim(value);
    bool negative = false;
    if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
        negative = value[0] == '-';
        value.remove_prefix(1);
    }
    int64_t n = 0;
    size_t digits = 0;
    for (char c : value) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        if (n > int64_t(INT32_MAX) + 1) return 0;
        ++digits;
    }
    if (digits == 0) return 0;
    if (negative) n = -n;
    if (n > INT32_MAX || n < INT32_MIN) return 0;
    return int32_t(n);
}

// A missing or unreadable file reads as empty, so reads return their fallback and a write creates
// the file. Binary mode keeps CR bytes for Parse.
IniDocument IniFile::Load() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return IniDocument::Parse("");
    std::ostringstream text;
    text << in.rdbuf();
    return IniDocument::Parse(text.str());
}

// A key that is present but not a number gives 0, not the fallback.
int32_t IniFile::GetInt(std::string_view section, std::string_view key, int32_t fallback) const {
    auto v = Load().Find(section, key);
    return v ? ParseProfileInt(*v) : fallback;
}

std::string IniFile::GetString(std::string_view section, std::string_view key,
                               std::string_view fallback) const {
    auto v = Load().Find(section, key);
    return v ? *v : std::string(fallback);
}

bool IniFile::WriteInt(std::string_view section, std::string_view key, int32_t value) {
    return WriteString(section, key, std::to_string(value));
}

// The file is read again on every write. When Set refuses the write, the file is not touched.
bool IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    IniDocument doc = Load();
    if (!doc.Set(section, key, value)) return false;
    return ReplaceFileAtomically(path_, doc.Serialize());
}

bool ReplaceFileAtomically(const std::string& path, std::string_view bytes) {
    // The byte count must fit the int32_t that the write result is compared with.
    if (bytes.size() > INT32_MAX) return false;
    // One fixed name, so that the file of a write that was cut short is cleared by the next one.
    const std::string temp = path + ".tmp";
    mk_host_handle file = mk_host_replace_open(0, path.c_str(), temp.c_str(), MK_HOST_WRITE);
    if (file == MK_HOST_NO_HANDLE) {
        mk_host_take_error(0);
        return false;
    }
    const auto count = uint32_t(bytes.size());
    // Empty bytes skip the write, and the commit still replaces the file with an empty one. A
    // short write abandons the replacement instead of committing it.
    if (count > 0 && mk_host_file_write(file, bytes.data(), count) != int32_t(count)) {
        mk_host_replace_abandon(file);
        mk_host_take_error(0);
        return false;
    }
    if (mk_host_replace_commit(file) != MK_HOST_OK) {
        mk_host_take_error(0);
        return false;
    }
    return true;
}

}  // namespace platform
