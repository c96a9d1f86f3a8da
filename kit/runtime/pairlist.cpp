// Number pair lists: strict parser and formatter.
#include "kit/runtime/pairlist.h"

#include <cstring>

#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {

// Every code this module returns carries MK_MOD_IDS.
constexpr mk_error err(uint32_t code) { return mk_err(MK_MOD_IDS, code); }
// The upper bound on accepted text length; strnlen scans at most one byte past it, so an overlong
// or unterminated-looking text is detected without reading further.
constexpr size_t k_max_text = 5632;

// Reads one number of 1 to 10 digits at text[*pos], stopping at the first non-digit.
bool read_number(const char* text, size_t length, size_t* pos, uint32_t* value) {
    size_t start = *pos, end = start;
    while (end < length && text[end] >= '0' && text[end] <= '9') ++end;
    // No digits, or more than 10, fails before parsing, so a long run of zeros is rejected as
    // well. Larger 10-digit values are left to mk_str_parse_u32.
    if (end == start || end - start > 10) return false;
    if (mk_str_parse_u32(text + start, end - start, 10, value) != MK_OK) return false;
    *pos = end;
    return true;
}

// Digits of v in decimal: 0 gives 1, 4294967295 gives 10.
uint32_t decimal_length(uint32_t v) {
    uint32_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

}  // namespace

mk_error mk_pairlist_create(uint32_t count, mk_pairlist** out) {
    if (out == nullptr) return err(MK_ERR_BAD_ARG);
    if (count == 0) return err(MK_ERR_FORMAT);
    auto* list = static_cast<mk_pairlist*>(mk_mem_calloc(sizeof(mk_pairlist)));
    if (list == nullptr) return err(MK_ERR_NOMEM);
    // calloc leaves every pair 0:0. If this second allocation fails, the list allocated just
    // before is freed again.
    list->pairs = static_cast<mk_pair*>(mk_mem_calloc(sizeof(mk_pair) * size_t{count}));
    if (list->pairs == nullptr) {
        mk_mem_free(list);
        return err(MK_ERR_NOMEM);
    }
    list->count = count;
    *out = list;
    return MK_OK;
}

mk_error mk_pairlist_parse(const char* text, mk_pairlist** out) {
    if (text == nullptr || out == nullptr) return err(MK_ERR_BAD_ARG);
    size_t length = strnlen(text, k_max_text + 1);
    if (length > k_max_text) return err(MK_ERR_FORMAT);
    uint32_t count = 0;
    // The number of ":" fixes the pair count up front: "1:2,3:4" gives 2. Text that splits
    // differently, such as "1:2:3", fails when a pair is not followed by ",".
    for (size_t i = 0; i < length; ++i) count += text[i] == ':';
    if (count == 0) return err(MK_ERR_FORMAT);
    mk_pairlist* list = nullptr;
    mk_error e = mk_pairlist_create(count, &list);
    if (e != MK_OK) return e;
    size_t pos = 0;
    for (uint32_t i = 0; i < count; ++i) {
        mk_pair& pair = list->pairs[i];
        // Each term advances pos, and the chain stops at the first failure.
        bool ok = read_number(text, length, &pos, &pair.first) && pos < length && text[pos++] == ':' &&
                  read_number(text, length, &pos, &pair.second);
        // Every pair but the last is followed by ",", the last by the end of the text.
        if (ok) ok = (i + 1 < count) ? (pos < length && text[pos++] == ',') : pos == length;
        if (!ok) {
            // On any failure the partly filled list is freed and *out stays untouched.
            mk_pairlist_free(&list);
            return err(MK_ERR_FORMAT);
        }
    }
    *out = list;
    return MK_OK;
}

mk_error mk_pairlist_format(const mk_pairlist* list, char** out_text) {
    if (list == nullptr || out_text == nullptr) return err(MK_ERR_BAD_ARG);
    if (list->count == 0 || list->pairs == nullptr) return err(MK_ERR_FORMAT);
    uint32_t max_first = 0, max_second = 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->pairs[i].first > max_first) max_first = list->pairs[i].first;
        if (list->pairs[i].second > max_second) max_second = list->pairs[i].second;
    }
    // Each pair needs at most the widest first, the widest second, ":" and ",", plus one NUL. For
    // (12,3),(7,45): (2 + 2 + 2) * 2 + 1 = 13 bytes, holding "12:3,7:45," and its NUL.
    size_t size = (size_t{decimal_length(max_first)} + decimal_length(max_second) + 2) * list->count + 1;
    auto* text = static_cast<char*>(mk_mem_alloc(size));
    if (text == nullptr) return err(MK_ERR_NOMEM);
    size_t used = 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        used += static_cast<size_t>(
            mk_sprintf(text + used, size - used, "%u:%u,", list->pairs[i].first, list->pairs[i].second));
    }
    // Overwriting the last "," ends the text, so "12:3,7:45," becomes "12:3,7:45".
    text[used - 1] = '\0';  // the final ","
    *out_text = text;
    return MK_OK;
}

mk_error mk_pairlist_free(mk_pairlist** list) {
    if (list == nullptr || *list == nullptr) return err(MK_ERR_BAD_ARG);
    // Frees the pairs before the list that points to them.
    mk_mem_free((*list)->pairs);
    mk_mem_free(*list);
    *list = nullptr;
    return MK_OK;
}
