// Compound identifiers: builder, parser and validator.
//
// TUI ids and tags come from the network, so every length is checked against the text: a field
// needs its letter and all of its value inside the text, and a value has at least one character.
#include "kit/online/compound_id.h"

#include <cstring>
#include <string_view>

#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {

struct Field {
    char base;
    const char* value;
};

bool prefix_ok(std::string_view prefix) { return prefix == "1Z1" || prefix == "CD3"; }

// The field walk shared by the parser and the validator: from the letter after the prefix, the
// fields 'Y' (with "1Z1" only), 'P', 'Z', 'W', 'X' in order. The id and tag come back as views
// into the text.
bool walk_fields(std::string_view text, std::string_view* id, std::string_view* tag) {
    if (text.size() < 2) return false;
    const int prefix_len = text[0] - '0';
    if (prefix_len < 1 || prefix_len > 16 || static_cast<size_t>(prefix_len) + 1 >= text.size()) return false;
    const std::string_view prefix = text.substr(1, prefix_len);
    if (!prefix_ok(prefix)) return false;
    static const char with_number[] = {'Y', 'P', 'Z', 'W', 'X'};
    const char* bases = prefix == "1Z1" ? with_number : with_number + 1;
    const size_t field_count = prefix == "1Z1" ? 5 : 4;
    size_t pos = 1 + prefix_len;
    for (size_t i = 0; i < field_count; ++i) {
        if (pos >= text.size()) return false;
        const int len = bases[i] - text[pos];
        const size_t remaining = text.size() - pos;  // letter included
        if (len < 1 || static_cast<size_t>(len) >= remaining) return false;
        const std::string_view value = text.substr(pos + 1, len);
        if (bases[i] == 'Z') *id = value;
        if (bases[i] == 'X') *tag = value;
        pos += 1 + len;
    }
    return true;
}

}  // namespace

mk_error mk_compound_id_build(int32_t number, const char* tui_id, const char* tui_tag, char** out) {
    if (out == nullptr || tui_id == nullptr || tui_tag == nullptr || *tui_id == '\0' || *tui_tag == '\0')
        return MK_ERR_CID_BAD_ARG;
    char number_text[16];
    mk_sprintf(number_text, sizeof number_text, "%ld", static_cast<long>(number));
    const Field fields[] = {{'Y', number_text}, {'P', "1"}, {'Z', tui_id}, {'W', "2"},
                            {'X', tui_tag},     {'M', "3"}, {'T', "9"},    {'Q', "4"}};
    char work[MK_CID_MAX_BUILT + 1];
    size_t used = 0;
    auto put = [&](const char* bytes, size_t n) {
        if (used + n > MK_CID_MAX_BUILT) return false;
        std::memcpy(work + used, bytes, n);
        used += n;
        return true;
    };
    put("31Z1", 4);
    for (const Field& f : fields) {
        const size_t len = std::strlen(f.value);
        if (len + 5 >= 64) return MK_ERR_CID_FORMAT;
        const char letter = static_cast<char>(f.base - static_cast<int>(len));
        if (!put(&letter, 1) || !put(f.value, len)) return MK_ERR_CID_FORMAT;
    }
    char* text = mk_strndup(work, used);
    if (text == nullptr) return MK_ERR_CID_NOMEM;
    *out = text;
    return MK_OK;
}

mk_error mk_compound_id_parse(const char* text, char** out_tui_id, char** out_tui_tag) {
    if (text == nullptr || *text == '\0' || out_tui_id == nullptr || out_tui_tag == nullptr)
        return MK_ERR_CID_BAD_ARG;
    const size_t length = std::strlen(text);
    if (length < 11 || length > MK_CID_MAX_TEXT) return MK_ERR_CID_FORMAT;
    std::string_view id, tag;
    if (!walk_fields(std::string_view(text, length), &id, &tag)) return MK_ERR_CID_FORMAT;
    char* id_copy = mk_strndup(id.data(), id.size());
    if (id_copy == nullptr) return MK_ERR_CID_NOMEM;
    char* tag_copy = mk_strndup(tag.data(), tag.size());
    if (tag_copy == nullptr) {
        mk_mem_free(id_copy);
        return MK_ERR_CID_NOMEM;
    }
    *out_tui_id = id_copy;
    *out_tui_tag = tag_copy;
    return MK_OK;
}

bool mk_compound_id_validate(const char* text) {
    if (text == nullptr) return false;
    const size_t length = std::strlen(text);
    if (length > MK_CID_MAX_TEXT) return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
    }
    std::string_view id, tag;
    return walk_fields(std::string_view(text, length), &id, &tag);
}
