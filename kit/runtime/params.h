// The kit's start-up parameter list, its readers, and the client identifiers (module 0x0D).
//
// The front end fills an mk_init_params with texts and hands it to mk_sdk_init (startup.h). Every
// entry is a text or absent; numbers are decimal texts, switches the texts "TRUE" and "FALSE" in any
// letter case. The list and its texts belong to the caller and stay valid during the start; a module
// that keeps a value copies it. The adapters of the module table read the entries through the
// mk_config_* readers below, which also serve the database file manager.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/runtime/error.h"

constexpr size_t MK_INIT_PARAM_COUNT = 66;

struct mk_init_param {
    const char* value;  // NUL-terminated text
    uint8_t present;    // 1 when the entry is set; any other value means absent
};

struct mk_init_params {
    mk_init_param entries[MK_INIT_PARAM_COUNT];
};

// Indexes of the entries that the kit reads. All others are read by nothing.
enum mk_init_param_index : uint32_t {
    MK_PARAM_DATA_FOLDER = 0,         // text, < 260 characters
    MK_PARAM_DB_OPEN_MODE = 1,        // number, 1 when absent
    MK_PARAM_CLIENT_ID = 2,           // text, required
    MK_PARAM_CLIENT_TAG = 3,          // text, required
    MK_PARAM_DB_SKIP = 5,             // switch
    MK_PARAM_LISTS_OPTION = 6,        // number
    MK_PARAM_INVENTORY_OPTION1 = 7,   // text, < 15 characters
    MK_PARAM_INVENTORY_OPTION2 = 8,   // text, < 15 characters
    MK_PARAM_GENRE_LEVEL = 9,         // number
    MK_PARAM_INDEX_OPTION1 = 18,      // number
    MK_PARAM_INDEX_OPTION2 = 19,      // number
    MK_PARAM_LOCAL_LOOKUP = 20,       // switch
    MK_PARAM_OPTION_SWITCH = 33,      // switch, FALSE when absent
    MK_PARAM_CONTENT_FOLDER = 39,     // text, < 260 characters
    MK_PARAM_CONTENT_OPTION = 40,     // number
    MK_PARAM_COVER_ART = 41,          // switch
    MK_PARAM_COVER_SIZE = 42,         // number, 2 when absent
    MK_PARAM_COVER_LIMIT1 = 43,       // number
    MK_PARAM_COVER_LIMIT2 = 44,       // number
    MK_PARAM_COVER_FOLDER2 = 45,      // text, < 260 characters
    MK_PARAM_COVER_FOLDER3 = 46,      // text, < 260 characters
    MK_PARAM_COVER_DB_OPTION = 47,    // number
    MK_PARAM_COVER_LIMIT3 = 48,       // number
    MK_PARAM_COVER_MAX_AGE = 49,      // number
    MK_PARAM_UPDATE_FOLDER = 50,      // text, < 260 characters
    MK_PARAM_BACKUP_FOLDER = 51,      // text, < 260 characters
    MK_PARAM_BACKUPS_OFF = 52,        // switch
    MK_PARAM_OPTION_WORD = 53,        // number, 16,384 when absent
    MK_PARAM_UNUSED_NUMBER = 54,      // number, 11 when absent
    MK_PARAM_CACHE_FOLDER2 = 56,      // text, < 260 characters
    MK_PARAM_CACHE_FOLDER3 = 57,      // text, < 260 characters
    MK_PARAM_CACHE_OPTION1 = 58,      // number
    MK_PARAM_CACHE_OPTION2 = 59,      // number
    MK_PARAM_REGISTRATION_PATH = 60,  // text, < 1,024 characters
    MK_PARAM_SHORT_ID = 61,           // text, < 16 characters
    MK_PARAM_ONLINE = 62,             // switch
    MK_PARAM_PROXY_HOST = 63,         // text, < 255 characters
    MK_PARAM_PROXY_USER = 64,         // text, < 255 characters, read only with 63
    MK_PARAM_PROXY_PASSWORD = 65,     // text, < 255 characters, read only with 63
};

// Codes of module 0x0D.
constexpr mk_error MK_ERR_CONFIG_BAD = 0x900D0004;        // bad switch, text at or over its limit
constexpr mk_error MK_ERR_CONFIG_NO_ID = 0x900D04B9;      // client id absent or empty
constexpr mk_error MK_ERR_CONFIG_NO_TAG = 0x900D04BA;     // client tag absent or empty
constexpr mk_error MK_ERR_CONFIG_NO_PARAMS = 0x900D0990;  // mk_sdk_init without a list

// Clears all entries (every present byte 0). 0x90000004 for null.
mk_error mk_sdk_params_reset(mk_init_params* list);

// The value of entry `index` when its present byte is 1, else null (also for a null list or an
// index outside 0..65). The readers below take this value: null means absent.
const char* mk_init_param_value(const mk_init_params* list, uint32_t index);

// Copies `value` into `buffer`, which holds `limit` bytes: the text must be shorter than `limit`
// (else 0x900D0004, buffer left empty). Absent: buffer empty (when given), present 0.
mk_error mk_config_copy_string(const char* value, char* buffer, size_t limit, uint8_t* present);
// "TRUE" -> 1, "FALSE" -> 0, letter case ignored; any other text 0x900D0004. Absent: present 0.
mk_error mk_config_parse_bool(const char* value, uint8_t* out, uint8_t* present);
// A decimal number (mk_parse_decimal; its code on failure). Absent: present 0.
mk_error mk_config_parse_int(const char* value, uint32_t* out, uint8_t* present);

// Client identifiers: the first pair set stays until cleared, so a restart with another client
// profile passes through mk_client_ids_clear (the kit's ordered stop does that).
// 0x900D04B9 / 0x900D04BA for a null or empty id / tag; 0x900D0001 when memory fails.
mk_error mk_client_ids_set(const char* client_id, const char* client_tag);
void mk_client_ids_clear();
// The stored pair (null when not set). Owned by the module.
const char* mk_client_id();
const char* mk_client_tag();
