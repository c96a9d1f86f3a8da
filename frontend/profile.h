// Client profiles of the in-car unit generations, the unit format codes of the card files, and the
// front end's stored start-up configuration.
//
// Each unit generation identifies itself to the online service with its own client identity and
// reads its own title data layout. The profile table fixes the numbers, the registration
// sub-folders and the two switches; the identities are installation settings
// (profile<N>_client_id, profile<N>_client_tag), read and checked each time a profile is selected:
// a client id is 7 or 8 decimal digits, a client tag 32 upper-case hexadecimal digits.
//
// All of this runs on the user-interface thread while no search runs; the cells have no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frontend/result.h"

// The start-up configuration the application fills. Texts are NUL-terminated and only read.
struct mk_api_config {
    uint32_t mode;              // encoding of every text handed out: 0 UTF-16LE, 4 UTF-8
    const char* data_folder;    // the kit's data folder
    const char* second_folder;  // the folder of the start-up registration file
    const char* client_id;
    const char* client_tag;
    uint32_t option_word6;  // non-zero: local lookups (start-up parameter 20)
    uint32_t option_word7;  // non-zero: online lookups (parameter 62)
    uint32_t option_word8;  // non-zero: content folder and cover art (parameters 39 and 41)
    uint32_t option_word9;  // read by nothing
};

// Capacities of the stored copy, in characters (without the terminator).
constexpr size_t MK_CONFIG_FOLDER_MAX = 256;
constexpr size_t MK_CONFIG_CLIENT_ID_MAX = 12;
constexpr size_t MK_CONFIG_CLIENT_TAG_MAX = 64;

// Copies a configuration into the stored copy. A null text is stored as empty. 1 for a null
// configuration or a text that does not fit its capacity (the stored copy is then unchanged).
mk_api_result mk_api_config_store(const mk_api_config* config);
// Fills *out from the stored copy; its texts point into the stored copy and stay valid until the
// next store or profile selection. 1 for a null out.
mk_api_result mk_api_config_view(mk_api_config* out);

// One row of the profile table. The identity texts point into the table and stay valid until the
// next mk_profile_select.
struct mk_client_profile {
    uint32_t number;  // 2 to 5; 1 means no profile chosen yet
    const char* client_id;
    const char* client_tag;
    const char* subfolder;       // registration sub-folder: "06", "08", "13", "13QXR"
    uint32_t secondary_service;  // 1: per-track texts from the secondary title service
    uint32_t cover_art;          // 1: cover images downloaded, shown and written
};

constexpr uint32_t MK_PROFILE_NONE = 1;

// One unit generation as the card files name it. -1 stands for "none".
struct mk_unit_format {
    int32_t export_code;  // format code of export.dat
    int32_t import_code;  // format code of import.dat
    int32_t profile;      // client profile, -1 for none
    int32_t layout;       // title data layout, -1 for none
};

// Import code of an export code: 0→2, 4→5, 6→7, 256→257, 1→3; -1 for any other.
int32_t mk_unit_format_from_code(uint32_t export_code);
// Profile of an export code (0→2, 4→3, 6→4, 256→5) or of an import code (2→2, 5→3, 7→4, 257→5);
// 1 for any other code.
uint32_t mk_profile_from_export_code(uint32_t export_code);
uint32_t mk_profile_from_import_code(uint32_t import_code);

// The current profile: 1 after the core start, 2 to 5 after a take-over.
uint32_t mk_profile_current();
void mk_profile_set_current(uint32_t number);

// The row's switches, 0 for an unknown number; the row's sub-folder, null for an unknown number.
uint32_t mk_profile_cover_art_enabled(uint32_t number);
uint32_t mk_profile_secondary_enabled(uint32_t number);
const char* mk_profile_subfolder(uint32_t number);

// Reads the profile's identity from the settings. With a configuration given, points its client
// id and tag at the row's identity. With null, replaces client id and tag of the stored copy and
// sets start-up parameters 2 and 3 to them. 1 (nothing changed) for an unknown number, or an
// identity that is missing, malformed or does not fit the stored copy.
mk_api_result mk_profile_select(uint32_t number, mk_api_config* config);
