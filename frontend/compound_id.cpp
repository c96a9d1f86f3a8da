// Compound identifiers of the records handed out: the kit's tokens with the front end's argument
// checks and result codes.
#include "frontend/compound_id.h"

#include "frontend/codemap.h"
#include "kit/online/compound_id.h"
#include "kit/runtime/mem.h"

namespace {

bool present(const char* text) { return text != nullptr && *text != '\0'; }

// Shared body of both splits: checked adds the kit's validation, the protocol map in place of the
// core map, and acceptance of an empty tag.
mk_api_result split(const char* token, char** tui_id, char** tui_tag, bool checked) {
    if (tui_id == nullptr || tui_tag == nullptr) return MK_API_BAD_ARG;
    *tui_id = nullptr;
    *tui_tag = nullptr;
    if (!present(token)) return MK_API_BAD_ARG;
    if (checked && !mk_compound_id_validate(token)) return MK_API_BAD_ARG;
    char* id = nullptr;
    char* tag = nullptr;
    const mk_error e = mk_compound_id_parse(token, &id, &tag);
    if (e != MK_OK) return checked ? mk_api_map_protocol(e) : mk_api_map_core(e);
    const bool tag_missing = !present(tag);
    // An empty id fails with 2 either way; an empty tag fails only unchecked, and both parts are
    // freed so neither out is set.
    if (!present(id) || (tag_missing && !checked)) {
        mk_mem_free(id);
        mk_mem_free(tag);
        return MK_API_NOMEM;
    }
    // Checked with an empty tag: the empty text is freed and the tag out stays null.
    if (tag_missing) {
        mk_mem_free(tag);
        tag = nullptr;
    }
    *tui_id = id;
    *tui_tag = tag;
    return MK_API_OK;
}

}  // namespace

mk_api_result mk_api_compound_id_make(int32_t number, const char* tui_id, const char* tui_tag, char** out) {
    if (out == nullptr) return MK_API_BAD_ARG;
    *out = nullptr;
    // Refused before any build: number 100, for example, or an empty tag answers 1.
    if (number < 0 || number > 99 || !present(tui_id) || !present(tui_tag)) return MK_API_BAD_ARG;
    char* token = nullptr;
    const mk_error e = mk_compound_id_build(number, tui_id, tui_tag, &token);
    if (e != MK_OK) return mk_api_map_core(e);
    // A build that reports success but yields no token counts as out of memory.
    if (token == nullptr) return MK_API_NOMEM;
    *out = token;
    return MK_API_OK;
}

mk_api_result mk_api_compound_id_split(const char* token, char** tui_id, char** tui_tag) {
    return split(token, tui_id, tui_tag, false);
}

mk_api_result mk_api_compound_id_split_checked(const char* token, char** tui_id, char** tui_tag) {
    return split(token, tui_id, tui_tag, true);
}
