// The take-over of an in-car unit: the card package read and checked, the unit's profile, its
// registration stored in its folder and the kit core reopened, or everything as it was.
#include "frontend/unitreg.h"

#include <string>

#include "frontend/card.h"
#include "frontend/core.h"
#include "frontend/core_params.h"
#include "frontend/profile.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/mem.h"

namespace {

// The state the take-over may change, for its rollback.
struct Saved {
    // The profile number in force before the take-over.
    uint32_t profile;
    // Held as owned copies, so they outlast the config changes the take-over makes.
    std::string client_id, client_tag, path;
    // Whether the registration path parameter was marked present (1) before the take-over.
    bool path_present;
};

Saved save_state() {
    mk_api_config view{};
    mk_api_config_view(&view);
    const bool path_present = mk_api_params()->entries[MK_PARAM_REGISTRATION_PATH].present == 1;
    return {mk_profile_current(), view.client_id, view.client_tag, mk_unitreg_path(), path_present};
}

void restore_state(const Saved& saved) {
    mk_profile_set_current(saved.profile);
    mk_api_config view{};
    mk_api_config_view(&view);
    // The folders are copied into locals and the view is pointed at the copies, so the store gets
    // back the same folders and only the identity changes.
    std::string data_folder = view.data_folder, second_folder = view.second_folder;
    view.data_folder = data_folder.c_str();
    view.second_folder = second_folder.c_str();
    view.client_id = saved.client_id.c_str();
    view.client_tag = saved.client_tag.c_str();
    mk_api_config_store(&view);
    // Viewed again so the parameter entries point at the stored config's texts, not at saved or at
    // these locals.
    mk_api_config_view(&view);
    mk_init_params* params = mk_api_params();
    params->entries[MK_PARAM_CLIENT_ID] = {view.client_id, 1};
    params->entries[MK_PARAM_CLIENT_TAG] = {view.client_tag, 1};
    mk_unitreg_set_path(saved.path.c_str());
    // Set after the path itself, so the flag ends as it was saved.
    params->entries[MK_PARAM_REGISTRATION_PATH].present = saved.path_present ? 1 : 0;
}

}  // namespace

mk_api_result mk_unitreg_store_unit(uint32_t old_profile, const char* unit_id, const uint8_t* data,
                                    uint32_t length, uint32_t* reopen) {
    // Without a unit id nothing is stored and *reopen is left as it is.
    if (unit_id == nullptr || *unit_id == '\0') return MK_API_OK;
    char* path = nullptr;
    mk_api_result r = mk_unitreg_unit_path(unit_id, mk_profile_current(), old_profile, &path);
    if (r != MK_API_OK) return r;
    char* folder = nullptr;
    r = mk_unitreg_folder_of(path, &folder);
    // The registration path is switched before the recovery and any write, so both act on the
    // unit's file.
    if (r == MK_API_OK) r = mk_unitreg_set_path(path);
    if (r == MK_API_OK) {
        mk_unitreg_recover();
        bool have_data = data != nullptr && length > 0;
        // Three cases. With no folder, it is created and then the data written. With an existing
        // file, the data is compared and written only if it changed. With a folder but no file,
        // the data is just written.
        if (mk_host_dir_exists(folder) != 1) {
            if (mk_host_dir_create_path(folder) != MK_HOST_OK) r = MK_API_IO;
            if (r == MK_API_OK && have_data) r = mk_unitreg_write(data, length);
        } else if (mk_host_file_exists(path) == 1) {
            // Starts as changed.
            uint32_t changed = 1;
            r = mk_unitreg_compare(data, length, &changed);
            // An empty file was moved aside by the read: there is nothing left to compare with.
            if (r == MK_API_LENGTH) r = MK_API_OK;
            if (r == MK_API_OK && changed && have_data) r = mk_unitreg_write(data, length);
        } else if (have_data) {
            r = mk_unitreg_write(data, length);
        }
    }
    // *reopen is only ever set to 1, never cleared, so a 1 the caller already holds stays.
    if (r == MK_API_OK && reopen) *reopen = 1;
    mk_plat_free(folder);
    mk_plat_free(path);
    return r;
}

mk_api_result mk_unitreg_take_over(const char* export_path) {
    if (export_path == nullptr) return MK_API_IO;
    uint32_t file_size = 0;
    // The size is taken first so it can be compared with the header's total size.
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
    if (profile == MK_PROFILE_NONE || header.total_size != file_size || unit_id == nullptr ||
        *unit_id == '\0') {
        r = MK_API_FORMAT;
    } else {
        // The path is formed only to prove it can be, then freed. A BAD_ARG from it counts as a
        // bad package.
        r = mk_unitreg_unit_path(unit_id, profile, remembered, &path);
        if (r == MK_API_BAD_ARG) r = MK_API_FORMAT;
    }
    mk_plat_free(path);

    if (r == MK_API_OK) {
        Saved saved = save_state();
        uint32_t reopen = 0;
        // The profile is set before the select. From here on any failure runs restore_state, which
        // puts back everything save_state took.
        mk_profile_set_current(profile);
        if (profile != remembered) {
            if (mk_profile_select(profile, nullptr) != MK_API_OK) r = MK_API_KIT;
            // A changed profile forces a reopen even when the store finds the file unchanged.
            reopen = 1;
        }
        if (r == MK_API_OK) {
            // Length 0 when the package carries no registration, so store_unit writes nothing new.
            uint32_t length = package.registration() ? header.registration_length : 0;
            r = mk_unitreg_store_unit(remembered, unit_id, package.registration(), length, &reopen);
        }
        if (r == MK_API_OK && reopen) r = mk_api_core_reopen();
        if (r != MK_API_OK) restore_state(saved);
    }
    return r;
}
