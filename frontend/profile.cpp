// Client profiles, unit format codes and the stored start-up configuration.
#include "frontend/profile.h"

#include <cstring>
#include <string>

#include "frontend/core_params.h"
#include "kit/runtime/settings.h"

namespace {

// Each text field has one byte more than its capacity for the terminator. mk_api_config_view hands
// out pointers into these fields rather than copies.
struct StoredConfig {
    uint32_t mode = 0;
    char data_folder[MK_CONFIG_FOLDER_MAX + 1] = {};
    char second_folder[MK_CONFIG_FOLDER_MAX + 1] = {};
    char client_id[MK_CONFIG_CLIENT_ID_MAX + 1] = {};
    char client_tag[MK_CONFIG_CLIENT_TAG_MAX + 1] = {};
    uint32_t option_words[4] = {};
};

// The stored copy is shared by mk_api_config_store, mk_api_config_view and mk_profile_select,
// which all overwrite or point into it.
StoredConfig g_config;

// A row's identity as last read from the settings (8 digits and 32 hex digits at most).
struct Identity {
    char client_id[9] = {};
    char client_tag[33] = {};
};

struct ProfileRow {
    mk_client_profile row;
    const char* id_setting;
    const char* tag_setting;
};

Identity g_identities[4];

// Row i points its identity texts at g_identities[i], and mk_profile_select finds a row's Identity
// by its index, so both arrays must keep the same order and count. The texts stay empty until
// their row is first selected.
ProfileRow g_profiles[4] = {
    {{2, g_identities[0].client_id, g_identities[0].client_tag, "06", 1, 0},
     "profile2_client_id",
     "profile2_client_tag"},
    {{3, g_identities[1].client_id, g_identities[1].client_tag, "08", 1, 0},
     "profile3_client_id",
     "profile3_client_tag"},
    {{4, g_identities[2].client_id, g_identities[2].client_tag, "13", 1, 1},
     "profile4_client_id",
     "profile4_client_tag"},
    {{5, g_identities[3].client_id, g_identities[3].client_tag, "13QXR", 0, 0},
     "profile5_client_id",
     "profile5_client_tag"},
};

// Columns are export code, import code, profile and layout. The last row maps export 1 to import 3
// but has no profile, so the profile lookups skip it through their profile > 0 test.
constexpr mk_unit_format k_formats[] = {
    {0, 2, 2, 2}, {4, 5, 3, 5}, {6, 7, 4, 7}, {256, 257, 5, 257}, {1, 3, -1, -1},
};

uint32_t g_current = MK_PROFILE_NONE;

// A linear search over the four rows; numbers outside 2 to 5, including MK_PROFILE_NONE, give
// null.
ProfileRow* find_profile(uint32_t number) {
    for (ProfileRow& p : g_profiles) {
        if (p.row.number == number) return &p;
    }
    return nullptr;
}

// Copies a text into a fixed field; false when it does not fit.
bool copy_text(char* field, size_t capacity, const char* text) {
    // strnlen stops at capacity + 1, so an over-long text is detected without reading it to its
    // end. With capacity 12, a 13-character id gives n = 13 and is refused. A null text counts as
    // empty, and field must hold capacity + 1 bytes.
    size_t n = text ? strnlen(text, capacity + 1) : 0;
    if (n > capacity) return false;
    if (n) std::memcpy(field, text, n);
    field[n] = '\0';
    return true;
}

// A null text fits, matching copy_text, which stores it as empty.
bool fits(const char* text, size_t capacity) {
    return text == nullptr || strnlen(text, capacity + 1) <= capacity;
}

bool valid_client_id(const char* text, size_t length) {
    // The id must be 7 or 8 ASCII digits, so it and its terminator fit Identity::client_id's 9
    // bytes.
    if (length != 7 && length != 8) return false;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

bool valid_client_tag(const char* text, size_t length) {
    // Only upper-case hexadecimal passes; "a" to "f" are refused.
    if (length != 32) return false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Reads and checks a profile's identity from the settings into its row.
bool load_identity(ProfileRow& p, Identity& identity) {
    // The memcpy of length + 1 bytes brings the terminator along: the validated lengths keep it
    // within 9 and 33 bytes. The identity is written only after both reads and both checks pass,
    // so a failure leaves the previous identity in place.
    char id[16] = {}, tag[48] = {};
    size_t id_length = 0, tag_length = 0;
    if (mk_settings_get_text(p.id_setting, id, sizeof id, &id_length) != 0 ||
        mk_settings_get_text(p.tag_setting, tag, sizeof tag, &tag_length) != 0 ||
        !valid_client_id(id, id_length) || !valid_client_tag(tag, tag_length)) {
        return false;
    }
    std::memcpy(identity.client_id, id, id_length + 1);
    std::memcpy(identity.client_tag, tag, tag_length + 1);
    return true;
}

}  // namespace

mk_api_result mk_api_config_store(const mk_api_config* config) {
    // Every text is checked before anything is copied, so a refusal leaves g_config unchanged and
    // the copy_text calls below cannot fail.
    if (config == nullptr || !fits(config->data_folder, MK_CONFIG_FOLDER_MAX) ||
        !fits(config->second_folder, MK_CONFIG_FOLDER_MAX) ||
        !fits(config->client_id, MK_CONFIG_CLIENT_ID_MAX) ||
        !fits(config->client_tag, MK_CONFIG_CLIENT_TAG_MAX)) {
        return MK_API_BAD_ARG;
    }
    g_config.mode = config->mode;
    copy_text(g_config.data_folder, MK_CONFIG_FOLDER_MAX, config->data_folder);
    copy_text(g_config.second_folder, MK_CONFIG_FOLDER_MAX, config->second_folder);
    copy_text(g_config.client_id, MK_CONFIG_CLIENT_ID_MAX, config->client_id);
    copy_text(g_config.client_tag, MK_CONFIG_CLIENT_TAG_MAX, config->client_tag);
    g_config.option_words[0] = config->option_word6;
    g_config.option_words[1] = config->option_word7;
    g_config.option_words[2] = config->option_word8;
    g_config.option_words[3] = config->option_word9;
    return MK_API_OK;
}

mk_api_result mk_api_config_view(mk_api_config* out) {
    if (out == nullptr) return MK_API_BAD_ARG;
    out->mode = g_config.mode;
    out->data_folder = g_config.data_folder;
    out->second_folder = g_config.second_folder;
    out->client_id = g_config.client_id;
    out->client_tag = g_config.client_tag;
    out->option_word6 = g_config.option_words[0];
    out->option_word7 = g_config.option_words[1];
    out->option_word8 = g_config.option_words[2];
    out->option_word9 = g_config.option_words[3];
    return MK_API_OK;
}

int32_t mk_unit_format_from_code(uint32_t export_code) {
    for (const mk_unit_format& f : k_formats) {
        // For example, export code 4 finds row {4, 5, 3, 5} and gives import code 5.
        if (static_cast<uint32_t>(f.export_code) == export_code) return f.import_code;
    }
    return -1;
}

uint32_t mk_profile_from_export_code(uint32_t export_code) {
    for (const mk_unit_format& f : k_formats) {
        // Export code 1 matches a row whose profile is -1, so the loop goes on and the function
        // answers MK_PROFILE_NONE.
        if (static_cast<uint32_t>(f.export_code) == export_code && f.profile > 0) {
            return static_cast<uint32_t>(f.profile);
        }
    }
    return MK_PROFILE_NONE;
}

uint32_t mk_profile_from_import_code(uint32_t import_code) {
    for (const mk_unit_format& f : k_formats) {
        if (static_cast<uint32_t>(f.import_code) == import_code && f.profile > 0) {
            return static_cast<uint32_t>(f.profile);
        }
    }
    return MK_PROFILE_NONE;
}

uint32_t mk_profile_current() { return g_current; }

void mk_profile_set_current(uint32_t number) { g_current = number; }

uint32_t mk_profile_cover_art_enabled(uint32_t number) {
    const ProfileRow* p = find_profile(number);
    return p ? p->row.cover_art : 0;
}

uint32_t mk_profile_secondary_enabled(uint32_t number) {
    const ProfileRow* p = find_profile(number);
    return p ? p->row.secondary_service : 0;
}

const char* mk_profile_subfolder(uint32_t number) {
    const ProfileRow* p = find_profile(number);
    return p ? p->row.subfolder : nullptr;
}

mk_api_result mk_profile_select(uint32_t number, mk_api_config* config) {
    ProfileRow* p = find_profile(number);
    if (p == nullptr) return MK_API_BAD_ARG;
    // The row's offset in g_profiles is also its index in g_identities.
    Identity& identity = g_identities[p - g_profiles];
    if (!load_identity(*p, identity)) return MK_API_BAD_ARG;
    // With a configuration given, only its two pointers change. g_config and the start-up
    // parameters are left alone.
    if (config != nullptr) {
        config->client_id = p->row.client_id;
        config->client_tag = p->row.client_tag;
        return MK_API_OK;
    }
    // The identity was checked above, so it fits the stored copy.
    copy_text(g_config.client_id, MK_CONFIG_CLIENT_ID_MAX, p->row.client_id);
    copy_text(g_config.client_tag, MK_CONFIG_CLIENT_TAG_MAX, p->row.client_tag);
    // Parameters 2 and 3 point at g_config's fields, flagged present. A later mk_api_config_store
    // therefore changes the texts these parameters point at.
    mk_init_params* params = mk_api_params();
    params->entries[MK_PARAM_CLIENT_ID] = {g_config.client_id, 1};
    params->entries[MK_PARAM_CLIENT_TAG] = {g_config.client_tag, 1};
    return MK_API_OK;
}
