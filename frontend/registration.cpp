// The registration file in its folder: the registration path and the start-up file, the safe
// write and its recovery, reads, compares, moving aside, and the per-unit paths.
#include "frontend/registration.h"

#include <cstring>
#include <string>
#include <string_view>

#include "frontend/core_params.h"
#include "frontend/profile.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/mem.h"

namespace {

// Registration files live on this host volume.
constexpr int32_t k_volume = 2;

constexpr const char* k_reg_name = "vuvov.reg";
constexpr const char* k_tmp_name = "tmp.reg";
constexpr const char* k_old_name = "old.reg";
constexpr const char* k_error_name = "error.reg";

char g_path[MK_UNITREG_PATH_MAX + 1];
// The folder the per-unit folders are made in: the parent of the second folder, set with the
// start-up file. Empty until then.
std::string g_root;
bool g_have_root = false;

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string with_separator(std::string_view folder) {
    std::string s(folder);
    if (s.empty() || !is_separator(s.back())) s += '/';
    return s;
}

std::string file_in_folder(const char* name) {
    return mk_host_folder_of(g_path, MK_HOST_FOLDER_PREFIX) + name;
}

bool path_present() { return mk_api_params()->entries[MK_PARAM_REGISTRATION_PATH].present == 1; }

bool exists(const std::string& path) { return mk_host_file_exists(path.c_str()) == 1; }

bool make_writable_and_delete(const std::string& path) {
    mk_host_file_set_attributes(path.c_str(), MK_HOST_ATTR_NORMAL);
    return mk_host_file_delete(path.c_str()) == MK_HOST_OK;
}

bool move(const std::string& from, const std::string& to) {
    return mk_host_file_move(from.c_str(), to.c_str()) == MK_HOST_OK;
}

// Puts the renames made so far in the registration folder on the disk, in their order. After a
// power loss the recovery reads the three names as the disk holds them: old.reg must not be gone
// there while tmp.reg still waits for its new name. A folder that cannot be synced still holds
// the files.
void sync_folder() { (void)mk_host_dir_sync(mk_host_folder_of(g_path, MK_HOST_FOLDER).c_str()); }

bool set_read_only(const std::string& path) {
    return mk_host_file_set_attributes(path.c_str(), MK_HOST_ATTR_READ_ONLY) == MK_HOST_OK;
}

// Writes the whole of data into a new owner-only tmp.reg and syncs it; false after removing a
// partial file again.
bool write_temporary(const std::string& tmp, const uint8_t* data, uint32_t length) {
    mk_host_handle h = mk_host_file_create_private(k_volume, tmp.c_str(), MK_HOST_WRITE);
    if (h == MK_HOST_NO_HANDLE) {
        mk_host_take_error(k_volume);
        return false;
    }
    bool ok = mk_host_file_write(h, data, length) == static_cast<int32_t>(length);
    ok = ok && mk_host_file_flush(h) == MK_HOST_OK;
    ok = mk_host_file_close(h) == MK_HOST_OK && ok;
    mk_host_take_error(k_volume);
    if (!ok) make_writable_and_delete(tmp);
    return ok;
}

char* new_text(const std::string& s) {
    char* out = static_cast<char*>(mk_plat_alloc(s.size() + 1));
    if (out) std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

}  // namespace

mk_api_result mk_unitreg_set_path(const char* path) {
    if (path == nullptr) return MK_API_OK;
    size_t n = strnlen(path, MK_UNITREG_PATH_MAX + 1);
    if (n > MK_UNITREG_PATH_MAX) return MK_API_BAD_ARG;
    std::memcpy(g_path, path, n);
    g_path[n] = '\0';
    mk_api_params()->entries[MK_PARAM_REGISTRATION_PATH] = {g_path, 1};
    return MK_API_OK;
}

mk_api_result mk_unitreg_get_path(char* buffer, size_t capacity) {
    if (buffer == nullptr || !path_present()) return MK_API_BAD_ARG;
    size_t n = std::strlen(g_path);
    if (n + 1 > capacity) return MK_API_BAD_ARG;
    std::memcpy(buffer, g_path, n + 1);
    return MK_API_OK;
}

const char* mk_unitreg_path() { return g_path; }

mk_api_result mk_unitreg_set_start_path(const char* second_folder) {
    std::string second = second_folder != nullptr ? second_folder : "";
    if (mk_unitreg_set_path((with_separator(second) + k_reg_name).c_str()) != MK_API_OK)
        return MK_API_BAD_ARG;
    // The per-unit folders go beside the second folder: its parent, trailing separators dropped.
    while (!second.empty() && is_separator(second.back())) second.pop_back();
    size_t cut = second.find_last_of("/\\");
    g_have_root = cut != std::string::npos;
    g_root = g_have_root ? second.substr(0, cut) : std::string();
    return MK_API_OK;
}

mk_api_result mk_unitreg_read(uint8_t** data, uint32_t* length) {
    if (data == nullptr || length == nullptr) return MK_API_BAD_ARG;
    *data = nullptr;
    *length = 0;
    uint32_t size = 0;
    int32_t r = mk_host_file_size(g_path, &size);
    if (r == MK_HOST_MISSING) return MK_API_OK;
    if (r != MK_HOST_OK) return MK_API_IO;
    if (size == 0) {
        mk_unitreg_move_aside();
        return MK_API_LENGTH;
    }
    mk_host_handle h = mk_host_file_open(k_volume, g_path, MK_HOST_READ);
    if (h == MK_HOST_NO_HANDLE) {
        mk_host_take_error(k_volume);
        return MK_API_IO;
    }
    auto* buffer = static_cast<uint8_t*>(mk_plat_alloc(size));
    if (buffer == nullptr) {
        mk_host_file_close(h);
        return MK_API_NOMEM;
    }
    int32_t got = mk_host_file_read(h, buffer, size);
    mk_host_file_close(h);
    mk_host_take_error(k_volume);
    if (got != static_cast<int32_t>(size)) {
        mk_plat_free(buffer);
        return MK_API_IO;
    }
    *data = buffer;
    *length = size;
    return MK_API_OK;
}

mk_api_result mk_unitreg_write(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) return MK_API_BAD_ARG;
    std::string reg = file_in_folder(k_reg_name), tmp = file_in_folder(k_tmp_name),
                old = file_in_folder(k_old_name);
    if (!write_temporary(tmp, data, length)) return MK_API_IO;
    if (!exists(reg)) {
        if (!move(tmp, reg)) return MK_API_IO;
        sync_folder();
        return set_read_only(reg) ? MK_API_OK : MK_API_IO;
    }
    if (!move(reg, old)) {
        make_writable_and_delete(tmp);
        return MK_API_IO;
    }
    sync_folder();
    // From here on a failure leaves the files for the recovery.
    bool ok = mk_host_file_set_attributes(old.c_str(), MK_HOST_ATTR_NORMAL) == MK_HOST_OK && move(tmp, reg);
    if (ok) sync_folder();
    ok = ok && set_read_only(reg) && mk_host_file_delete(old.c_str()) == MK_HOST_OK;
    return ok ? MK_API_OK : MK_API_IO;
}

mk_api_result mk_unitreg_recover() {
    std::string reg = file_in_folder(k_reg_name), tmp = file_in_folder(k_tmp_name),
                old = file_in_folder(k_old_name);
    bool has_reg = exists(reg), has_old = exists(old), has_tmp = exists(tmp);
    bool ok = true;
    if (has_reg && has_old) {
        ok = make_writable_and_delete(old);
    } else if (has_reg && has_tmp) {
        ok = make_writable_and_delete(tmp);
    } else if (!has_reg && has_old && has_tmp) {
        // The rename of the new content had not happened yet: tmp.reg is complete, as it was synced
        // before old.reg was made.
        ok = move(tmp, reg);
        if (ok) sync_folder();
        ok = ok && set_read_only(reg) && make_writable_and_delete(old);
    } else if (!has_reg && has_old) {
        // old.reg is the only copy left: it goes back rather than being lost.
        ok = move(old, reg);
        if (ok) sync_folder();
        ok = ok && set_read_only(reg);
    } else if (!has_reg && has_tmp) {
        ok = make_writable_and_delete(tmp);
    }
    if (!ok) return MK_API_IO;
    if (exists(reg)) {
        uint32_t size = 0;
        if (mk_host_file_size(reg.c_str(), &size) != MK_HOST_OK) return MK_API_IO;
        if (size == 0) return mk_unitreg_move_aside();
    }
    return MK_API_OK;
}

mk_api_result mk_unitreg_move_aside() {
    std::string reg = file_in_folder(k_reg_name), error = file_in_folder(k_error_name);
    if (!exists(reg)) return MK_API_OK;
    make_writable_and_delete(error);
    if (!move(reg, error)) return MK_API_IO;
    mk_host_file_set_attributes(error.c_str(), MK_HOST_ATTR_NORMAL);
    return MK_API_OK;
}

uint32_t mk_unitreg_nonempty() {
    uint32_t size = 0;
    return mk_host_file_size(g_path, &size) == MK_HOST_OK && size > 0 ? 1 : 0;
}

mk_api_result mk_unitreg_compare(const uint8_t* data, uint32_t length, uint32_t* changed) {
    if (changed == nullptr) return MK_API_BAD_ARG;
    *changed = 1;
    uint8_t* stored = nullptr;
    uint32_t stored_length = 0;
    mk_api_result r = mk_unitreg_read(&stored, &stored_length);
    if (r != MK_API_OK) return r;
    if (stored == nullptr) return MK_API_OK;
    bool equal = data != nullptr && stored_length == length && std::memcmp(stored, data, length) == 0;
    mk_plat_free(stored);
    if (equal) {
        *changed = 0;
    } else if (data != nullptr) {
        mk_unitreg_move_aside();
    }
    return MK_API_OK;
}

mk_api_result mk_unitreg_unit_path(const char* unit_id, uint32_t new_profile, uint32_t, char** path_out) {
    if (path_out == nullptr) return MK_API_BAD_ARG;
    *path_out = nullptr;
    const char* subfolder = mk_profile_subfolder(new_profile);
    if (unit_id == nullptr || *unit_id == '\0' || subfolder == nullptr || !g_have_root) return MK_API_BAD_ARG;
    size_t id_length = strnlen(unit_id, MK_UNITREG_PATH_MAX + 1);
    if (id_length > MK_UNITREG_PATH_MAX) return MK_API_BAD_ARG;
    std::string unit(unit_id, id_length);
    for (char& c : unit) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!keep) c = '_';
    }
    std::string path = g_root + "/" + subfolder + "/" + unit + "/" + k_reg_name;
    if (path.size() > MK_UNITREG_PATH_MAX) return MK_API_BAD_ARG;
    *path_out = new_text(path);
    return *path_out ? MK_API_OK : MK_API_NOMEM;
}

mk_api_result mk_unitreg_folder_of(const char* path, char** folder_out) {
    if (path == nullptr || folder_out == nullptr) return MK_API_BAD_ARG;
    *folder_out = new_text(mk_host_folder_of(path, MK_HOST_FOLDER_PREFIX));
    return *folder_out ? MK_API_OK : MK_API_NOMEM;
}

mk_api_result mk_unitreg_delete() { return make_writable_and_delete(g_path) ? MK_API_OK : MK_API_IO; }
