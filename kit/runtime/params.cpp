// Start-up parameter list readers and the client identifiers.
#include "kit/runtime/params.h"

#include <strings.h>
#include <cstring>

#include "kit/runtime/decimal.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {

// The client pair, held in memory from mk_str_dup; set marks that a pair is stored, and later
// calls keep it.
struct client_ids {
    char* id = nullptr;
    char* tag = nullptr;
    bool set = false;
};
client_ids g_ids;

}  // namespace

mk_error mk_sdk_params_reset(mk_init_params* list) {
    if (!list) return mk_err(MK_MOD_STARTUP, MK_ERR_BAD_ARG);
    // Only the present bytes are cleared; the value pointers stay as they were.
    for (auto& entry : list->entries) entry.present = 0;
    return MK_OK;
}

const char* mk_init_param_value(const mk_init_params* list, uint32_t index) {
    if (!list || index >= MK_INIT_PARAM_COUNT) return nullptr;
    const mk_init_param& entry = list->entries[index];
    // Only exactly 1 counts as present, as the entry comment says.
    return entry.present == 1 ? entry.value : nullptr;
}

mk_error mk_config_copy_string(const char* value, char* buffer, size_t limit, uint8_t* present) {
    if (present) *present = 0;
    // The buffer is emptied first, so every failure below leaves it empty.
    if (buffer && limit) buffer[0] = '\0';
    if (!value) return MK_OK;
    if (!buffer || limit == 0) return MK_ERR_CONFIG_BAD;
    size_t n = strnlen(value, limit);
    // n equal to limit means no room for the NUL. With limit 260, a 259-character text is copied
    // as 260 bytes and a 260-character text fails.
    if (n >= limit) return MK_ERR_CONFIG_BAD;
    std::memcpy(buffer, value, n + 1);
    if (present) *present = 1;
    return MK_OK;
}

mk_error mk_config_parse_bool(const char* value, uint8_t* out, uint8_t* present) {
    if (present) *present = 0;
    if (!value) return MK_OK;
    uint8_t flag;
    if (strcasecmp(value, "TRUE") == 0) {
        flag = 1;
    } else if (strcasecmp(value, "FALSE") == 0) {
        flag = 0;
    } else {
        // Any other text fails, leaving out unchanged and present 0.
        return MK_ERR_CONFIG_BAD;
    }
    if (out) *out = flag;
    if (present) *present = 1;
    return MK_OK;
}

mk_error mk_config_parse_int(const char* value, uint32_t* out, uint8_t* present) {
    if (present) *present = 0;
    if (!value) return MK_OK;
    uint32_t number = 0;
    mk_error e = mk_parse_decimal(value, &number);
    // mk_parse_decimal's own code is passed on, and out is not written.
    if (e != MK_OK) return e;
    if (out) *out = number;
    if (present) *present = 1;
    return MK_OK;
}

mk_error mk_client_ids_set(const char* client_id, const char* client_tag) {
    // Both arguments are checked before the set test, so an empty id fails even when a pair is
    // already stored.
    if (!client_id || !*client_id) return MK_ERR_CONFIG_NO_ID;
    if (!client_tag || !*client_tag) return MK_ERR_CONFIG_NO_TAG;
    // An existing pair is kept and the new values are ignored, yet the call still answers MK_OK.
    if (g_ids.set) return MK_OK;
    char* id = mk_str_dup(client_id);
    char* tag = mk_str_dup(client_tag);
    // If either copy fails, both are freed (one of them may be null), and nothing is stored.
    if (!id || !tag) {
        mk_mem_free(id);
        mk_mem_free(tag);
        return mk_err(MK_MOD_CONFIG, MK_ERR_NOMEM);
    }
    g_ids = {id, tag, true};
    return MK_OK;
}

void mk_client_ids_clear() {
    mk_mem_free(g_ids.id);
    mk_mem_free(g_ids.tag);
    // Resetting clears set, so the next mk_client_ids_set stores a new pair.
    g_ids = {};
}

const char* mk_client_id() { return g_ids.id; }
const char* mk_client_tag() { return g_ids.tag; }
