// The unit registration store: the registration path, the safe write and its recovery, the per-unit
// folders, the take-over of an export.dat, and the opening of the kit core with the start-up
// parameters.
#include "frontend/unitreg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "frontend/card.h"
#include "frontend/codemap.h"
#include "frontend/profile.h"
#include "kit/localdb/listmodules.h"
#include "kit/localdb/localdb_modules.h"
#include "kit/online/content.h"
#include "kit/online/session.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/startup.h"
#include "kit/runtime/xml.h"

namespace {

// Registration files live on this host volume.
constexpr int32_t k_volume = 2;

constexpr const char* k_reg_name = "vuvov.reg";
constexpr const char* k_tmp_name = "tmp.reg";
constexpr const char* k_old_name = "old.reg";
constexpr const char* k_error_name = "error.reg";

mk_init_params g_params;
char g_path[MK_UNITREG_PATH_MAX + 1];
// The folder the per-unit folders are made in: the parent of the second folder, set by the core
// open. Empty until then.
std::string g_root;
bool g_have_root = false;
uint32_t g_core_started = 0;

// Texts the parameter list points at; they must outlive the kit's start.
std::string g_data_folder_text;

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string with_separator(std::string_view folder) {
    std::string s(folder);
    if (s.empty() || !is_separator(s.back())) s += '/';
    return s;
}

// The folder part of a path, up to and including its last separator; empty for a bare name.
std::string folder_part(std::string_view path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut + 1));
}

std::string file_in_folder(const char* name) { return folder_part(g_path) + name; }

bool path_present() { return g_params.entries[MK_PARAM_REGISTRATION_PATH].present == 1; }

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
void sync_folder() {
    std::string folder = folder_part(g_path);
    for (char& c : folder)
        if (c == '\\') c = '/';
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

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

// Every kit code that says the registration file could not be read as XML.
bool is_xml_failure(mk_error code) {
    return code == MK_ERR_XML_BAD_ARG || code == MK_ERR_XML_MALFORMED || code == MK_ERR_XML_BAD_CHAR ||
           code == MK_ERR_XML_TRUNCATED;
}

// The rows of the libraries above the runtime, in the order their libraries ask for.
mk_error install_modules() {
    mk_error r = mk_localdb_install_modules();
    if (r == 0) r = mk_lists_install_modules();
    if (r == 0) r = mk_online_install_modules();
    if (r == 0) r = mk_content_install_module();
    return r;
}

// Starts the kit; a registration file it cannot read as XML is moved aside, empty or not, and the
// start tried once more.
mk_error start_kit() {
    mk_error r = install_modules();
    if (r != 0) return r;
    r = mk_sdk_init(&g_params);
    if (is_xml_failure(r) && exists(file_in_folder(k_reg_name))) {
        mk_sdk_shutdown();
        mk_unitreg_move_aside();
        r = mk_sdk_init(&g_params);
    }
    return r;
}

// The state the take-over may change, for its rollback.
struct Saved {
    uint32_t profile;
    std::string client_id, client_tag, path;
    bool path_present;
};

Saved save_state() {
    mk_api_config view{};
    mk_api_config_view(&view);
    return {mk_profile_current(), view.client_id, view.client_tag, g_path, path_present()};
}

void restore_state(const Saved& saved) {
    mk_profile_set_current(saved.profile);
    mk_api_config view{};
    mk_api_config_view(&view);
    std::string data_folder = view.data_folder, second_folder = view.second_folder;
    view.data_folder = data_folder.c_str();
    view.second_folder = second_folder.c_str();
    view.client_id = saved.client_id.c_str();
    view.client_tag = saved.client_tag.c_str();
    mk_api_config_store(&view);
    mk_api_config_view(&view);
    g_params.entries[MK_PARAM_CLIENT_ID] = {view.client_id, 1};
    g_params.entries[MK_PARAM_CLIENT_TAG] = {view.client_tag, 1};
    std::memcpy(g_path, saved.path.c_str(), saved.path.size() + 1);
    g_params.entries[MK_PARAM_REGISTRATION_PATH] = {g_path, static_cast<uint8_t>(saved.path_present ? 1 : 0)};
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
    g_params.entries[MK_PARAM_REGISTRATION_PATH] = {g_path, 1};
    return MK_API_OK;
}

mk_api_result mk_unitreg_get_path(char* buffer, size_t capacity) {
    if (buffer == nullptr || !path_present()) return MK_API_BAD_ARG;
    size_t n = std::strlen(g_path);
    if (n + 1 > capacity) return MK_API_BAD_ARG;
    std::memcpy(buffer, g_path, n + 1);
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
    *folder_out = new_text(folder_part(path));
    return *folder_out ? MK_API_OK : MK_API_NOMEM;
}

mk_api_result mk_unitreg_store_unit(uint32_t old_profile, const char* unit_id, const uint8_t* data,
                                    uint32_t length, uint32_t* reopen) {
    if (unit_id == nullptr || *unit_id == '\0') return MK_API_OK;
    char* path = nullptr;
    mk_api_result r = mk_unitreg_unit_path(unit_id, mk_profile_current(), old_profile, &path);
    if (r != MK_API_OK) return r;
    char* folder = nullptr;
    r = mk_unitreg_folder_of(path, &folder);
    if (r == MK_API_OK) r = mk_unitreg_set_path(path);
    if (r == MK_API_OK) {
        mk_unitreg_recover();
        bool have_data = data != nullptr && length > 0;
        if (mk_host_dir_exists(folder) != 1) {
            if (mk_host_dir_create_path(folder) != MK_HOST_OK) r = MK_API_IO;
            if (r == MK_API_OK && have_data) r = mk_unitreg_write(data, length);
        } else if (exists(file_in_folder(k_reg_name))) {
            uint32_t changed = 1;
            r = mk_unitreg_compare(data, length, &changed);
            // An empty file was moved aside by the read: there is nothing left to compare with.
            if (r == MK_API_LENGTH) r = MK_API_OK;
            if (r == MK_API_OK && changed && have_data) r = mk_unitreg_write(data, length);
        } else if (have_data) {
            r = mk_unitreg_write(data, length);
        }
    }
    if (r == MK_API_OK && reopen) *reopen = 1;
    mk_plat_free(folder);
    mk_plat_free(path);
    return r;
}

mk_api_result mk_unitreg_take_over(const char* export_path) {
    if (export_path == nullptr) return MK_API_IO;
    uint32_t file_size = 0;
    if (mk_host_file_size(export_path, &file_size) != MK_HOST_OK) return MK_API_IO;
    mk_host_handle h = mk_host_file_open(1, export_path, MK_HOST_READ);
    if (h == MK_HOST_NO_HANDLE) {
        mk_host_take_error(1);
        return MK_API_IO;
    }
    mk_card_package package;
    mk_api_result r = package.read(h);
    mk_host_file_close(h);
    mk_host_take_error(1);
    if (r != MK_API_OK) return r;
    const mk_card_package_header& header = package.header();
    const char* unit_id = package.unit_id();

    // Every check before anything changes.
    uint32_t remembered = mk_profile_current();
    uint32_t profile = mk_profile_from_export_code(header.format_code);
    char* path = nullptr;
    if (profile == MK_PROFILE_NONE || header.total_size != file_size || unit_id == nullptr || *unit_id == '\0') {
        r = MK_API_FORMAT;
    } else {
        r = mk_unitreg_unit_path(unit_id, profile, remembered, &path);
        if (r == MK_API_BAD_ARG) r = MK_API_FORMAT;
    }
    mk_plat_free(path);

    if (r == MK_API_OK) {
        Saved saved = save_state();
        uint32_t reopen = 0;
        mk_profile_set_current(profile);
        if (profile != remembered) {
            if (mk_profile_select(profile, nullptr) != MK_API_OK) r = MK_API_KIT;
            reopen = 1;
        }
        if (r == MK_API_OK) {
            uint32_t length = package.registration() ? header.registration_length : 0;
            r = mk_unitreg_store_unit(remembered, unit_id, package.registration(), length, &reopen);
        }
        if (r == MK_API_OK && reopen) r = mk_api_core_reopen();
        if (r != MK_API_OK) restore_state(saved);
    }
    return r;
}

mk_api_result mk_unitreg_delete() {
    return make_writable_and_delete(g_path) ? MK_API_OK : MK_API_IO;
}

mk_init_params* mk_api_params() { return &g_params; }

mk_error mk_api_fill_params() {
    mk_api_config config{};
    mk_api_config_view(&config);
    g_data_folder_text = with_separator(config.data_folder);
    mk_error r = mk_sdk_params_reset(&g_params);
    if (r != 0) return r;
    auto set = [](uint32_t index, const char* value, uint8_t present = 1) {
        g_params.entries[index] = {value, present};
    };
    set(MK_PARAM_DATA_FOLDER, g_data_folder_text.c_str());
    set(MK_PARAM_DB_OPEN_MODE, "0");
    set(MK_PARAM_CLIENT_ID, config.client_id);
    set(MK_PARAM_CLIENT_TAG, config.client_tag);
    set(MK_PARAM_GENRE_LEVEL, "2");
    set(MK_PARAM_REGISTRATION_PATH, g_path);
    set(MK_PARAM_INVENTORY_OPTION1, "", 0);
    set(MK_PARAM_INVENTORY_OPTION2, "", 0);
    set(MK_PARAM_OPTION_SWITCH, "FALSE", 0);
    if (config.option_word6) set(MK_PARAM_LOCAL_LOOKUP, "TRUE");
    if (config.option_word8) {
        set(MK_PARAM_CONTENT_FOLDER, g_data_folder_text.c_str());
        set(MK_PARAM_COVER_ART, "TRUE");
    }
    if (config.option_word7) set(MK_PARAM_ONLINE, "TRUE");
    return 0;
}

mk_error mk_api_core_open() {
    mk_api_config config{};
    mk_api_config_view(&config);
    std::string second = config.second_folder;
    if (mk_unitreg_set_path((with_separator(second) + k_reg_name).c_str()) != MK_API_OK) return MK_ERR_SDK_BAD_ARG;
    // The per-unit folders go beside the second folder: its parent, trailing separators dropped.
    while (!second.empty() && is_separator(second.back())) second.pop_back();
    size_t cut = second.find_last_of("/\\");
    g_have_root = cut != std::string::npos;
    g_root = g_have_root ? second.substr(0, cut) : std::string();
    mk_api_fill_params();
    return start_kit();
}

mk_api_result mk_api_core_reopen() {
    mk_sdk_shutdown();
    g_core_started = 0;
    if (mk_api_fill_params() != 0) return MK_API_KIT;
    if (start_kit() != 0) return MK_API_KIT;
    g_core_started = 1;
    return MK_API_OK;
}

mk_api_result mk_api_core_start() {
    mk_profile_set_current(MK_PROFILE_NONE);
    g_core_started = 0;
    mk_error r = mk_api_core_open();
    if (r == 0) g_core_started = 1;
    return mk_api_map_core(r);
}

mk_api_result mk_api_core_stop() {
    mk_error r = mk_sdk_shutdown();
    g_core_started = 0;
    return mk_api_map_core(r);
}

uint32_t mk_api_core_started() { return g_core_started; }
