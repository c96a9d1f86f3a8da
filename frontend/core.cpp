// The opening of the kit core: start-up parameters, library modules, start, restart and stop.
#include "frontend/core.h"

#include <string>
#include <string_view>

#include "frontend/codemap.h"
#include "frontend/core_params.h"
#include "frontend/profile.h"
#include "frontend/registration.h"
#include "kit/localdb/listmodules.h"
#include "kit/localdb/localdb_modules.h"
#include "kit/online/content.h"
#include "kit/online/session.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/startup.h"
#include "kit/runtime/xml.h"

namespace {

uint32_t g_core_started = 0;

// Texts the parameter list points at; they must outlive the kit's start.
std::string g_data_folder_text;

std::string with_separator(std::string_view folder) {
    std::string s(folder);
    if (s.empty() || (s.back() != '/' && s.back() != '\\')) s += '/';
    return s;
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
    r = mk_sdk_init(mk_api_params());
    if (is_xml_failure(r) && mk_host_file_exists(mk_unitreg_path()) == 1) {
        mk_sdk_shutdown();
        mk_unitreg_move_aside();
        r = mk_sdk_init(mk_api_params());
    }
    return r;
}

}  // namespace

mk_error mk_api_fill_params() {
    mk_api_config config{};
    mk_api_config_view(&config);
    g_data_folder_text = with_separator(config.data_folder);
    mk_init_params* params = mk_api_params();
    mk_error r = mk_sdk_params_reset(params);
    if (r != 0) return r;
    auto set = [params](uint32_t index, const char* value, uint8_t present = 1) {
        params->entries[index] = {value, present};
    };
    set(MK_PARAM_DATA_FOLDER, g_data_folder_text.c_str());
    set(MK_PARAM_DB_OPEN_MODE, "0");
    set(MK_PARAM_CLIENT_ID, config.client_id);
    set(MK_PARAM_CLIENT_TAG, config.client_tag);
    set(MK_PARAM_GENRE_LEVEL, "2");
    set(MK_PARAM_REGISTRATION_PATH, mk_unitreg_path());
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
    if (mk_unitreg_set_start_path(config.second_folder) != MK_API_OK) return MK_ERR_SDK_BAD_ARG;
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
