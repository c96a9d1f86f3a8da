// Request and answer documents: building requests and classifying the RESPONSE of a query.
#include "kit/online/document.h"

#include <cstring>

#include "kit/runtime/str.h"

namespace {

// Null and empty count alike as absent, so callers skip an element or attribute in both cases.
bool has_text(const char* s) { return s != nullptr && *s != '\0'; }

// Strict decimal: digits only, within 32 bits.
bool parse_code(const char* text, uint32_t* out) {
    // Null or empty text fails without calling the parser; any parser result other than MK_OK
    // counts as not a code.
    return text != nullptr && *text != '\0' && mk_str_parse_u32(text, std::strlen(text), 10, out) == MK_OK;
}

// Creates, checks and appends one child. The value check catches an element that was created but
// lost its non-empty value; it is freed and reported as out of memory instead of being appended
// half-built. *out is written only on success.
mk_error add_child(mk_xml_elem* parent, const char* name, const char* value, mk_xml_elem** out) {
    mk_xml_elem* child = mk_xml_elem_create(name, value);
    if (child == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    if (value != nullptr && *value != '\0' && child->value == nullptr) {
        mk_xml_elem_free(child);
        return MK_ERR_PROTOCOL_NOMEM;
    }
    mk_xml_elem_append_child(parent, child);
    if (out != nullptr) *out = child;
    return MK_OK;
}

// Null or empty values are skipped as success, so optional attributes pass straight through; any
// failure of the setter becomes the out-of-memory error.
mk_error set_attr(mk_xml_elem* element, const char* name, const char* value) {
    if (!has_text(value)) return MK_OK;
    return mk_xml_elem_set_attr(element, name, value) == MK_OK ? MK_OK : MK_ERR_PROTOCOL_NOMEM;
}

// The ORDER attribute is set only after the SPOKEN_LANG child was appended.
mk_error add_spoken_lang(mk_xml_elem* format, const char* text, const char* order) {
    mk_xml_elem* spoken = nullptr;
    mk_error e = add_child(format, "SPOKEN_LANG", text, &spoken);
    if (e == MK_OK) e = set_attr(spoken, "ORDER", order);
    return e;
}

// A missing, empty or non-numeric CODE, and any unlisted code, give the general error-document
// result, so this never returns MK_OK.
mk_error error_document_code(const mk_xml_elem* root) {
    uint32_t code = 0;
    if (!parse_code(mk_xml_elem_value_at_path(root, "CODE"), &code)) return MK_ERR_DOC_ERROR_DOCUMENT;
    switch (code) {
        case 40000:
            return MK_ERR_DOC_ERROR_40000;
        case 50002:
            return MK_ERR_DOC_ERROR_50002;
        case 50010:
            return MK_ERR_DOC_ERROR_50010;
        default:
            return MK_ERR_DOC_ERROR_DOCUMENT;
    }
}

// Codes that give their result whatever the scope.
mk_error special_code(uint32_t code) {
    switch (code) {
        case 150004:
            return MK_ERR_DOC_CODE_150004;
        case 240000:
            return MK_ERR_DOC_CODE_240000;
        case 240009:
            return MK_ERR_DOC_CODE_240009;
        case 250000:
            return MK_ERR_DOC_CODE_250000;
        case 250002:
            return MK_ERR_DOC_CODE_250002;
        case 250008:
            return MK_ERR_DOC_CODE_250008;
        case 250011:
            return MK_ERR_DOC_CODE_250011;
        default:
            return MK_OK;
    }
}

// The RESPONSE CODE, the status handed back through *out_status, and the result returned with it.
// Codes 10000 to 10006 succeed with statuses 0 to 6 and 10007 with 12; the remaining rows are
// errors that still report a status.
struct CodeRow {
    uint32_t code;
    uint32_t status;
    mk_error result;
};
// Searched linearly; each code appears once, so the first match is the only one. Code 50002 here
// is a RESPONSE code, separate from the ERROR-root 50002 of error_document_code.
constexpr CodeRow kCodeTable[] = {
    {10000, 0, MK_OK},
    {10001, 1, MK_OK},
    {10002, 2, MK_OK},
    {10003, 3, MK_OK},
    {10004, 4, MK_OK},
    {10005, 5, MK_OK},
    {10006, 6, MK_OK},
    {10007, 12, MK_OK},
    {30001, 8, MK_ERR_DOC_CODE_30001},
    {50002, 10, MK_ERR_DOC_CODE_50002},
    {50005, 7, MK_ERR_DOC_CODE_50005},
    {50006, 6, MK_ERR_DOC_CODE_50006},
    {50007, 11, MK_ERR_DOC_CODE_50007},
    {50011, 9, MK_ERR_DOC_CODE_50011},
};

}  // namespace

// Builds the root, then a FORMAT child only when one of the two texts is non-empty. Example:
// language "x" with spoken "7" gives FORMAT { LANG "x", SPOKEN_LANG "7" ORDER=1, SPOKEN_LANG
// "10048" ORDER=2 }, while spoken "10048" gives only the ORDER=1 entry. Any failure frees the
// whole partial tree and leaves *out untouched.
mk_error mk_requests_create(const char* language, const char* spoken_language, mk_xml_elem** out) {
    if (out == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    mk_xml_elem* root = mk_xml_elem_create("REQUESTS", nullptr);
    if (root == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    mk_error e = MK_OK;
    if (has_text(language) || has_text(spoken_language)) {
        mk_xml_elem* format = nullptr;
        e = add_child(root, "FORMAT", nullptr, &format);
        if (e == MK_OK && has_text(language)) e = add_child(format, "LANG", language, nullptr);
        if (e == MK_OK && has_text(spoken_language)) {
            e = add_spoken_lang(format, spoken_language, "1");
            // The comparison is exact, so only that identical text suppresses the second
            // SPOKEN_LANG.
            if (e == MK_OK && std::strcmp(spoken_language, "10048") != 0)
                e = add_spoken_lang(format, "10048", "2");
        }
    }
    if (e != MK_OK) {
        mk_xml_elem_free(root);
        return e;
    }
    *out = root;
    return MK_OK;
}

// Attributes are set in a fixed order, and a failure frees the still unattached element.
// Afterwards the element is appended to requests when given, and *out only borrows it. With
// neither, it is freed at once and the call only reports whether it could be built.
mk_error mk_request_create(mk_xml_elem* requests, const char* cmd, const char* ident, const char* type,
                           const char* input, const char* output, mk_xml_elem** out) {
    mk_xml_elem* request = mk_xml_elem_create("REQUEST", nullptr);
    if (request == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    mk_error e = set_attr(request, "CMD", cmd);
    if (e == MK_OK) e = set_attr(request, "IDENT", ident);
    if (e == MK_OK) e = set_attr(request, "TYPE", type);
    if (e == MK_OK) e = set_attr(request, "INPUT", input);
    if (e == MK_OK) e = set_attr(request, "OUTPUT", output);
    if (e != MK_OK) {
        mk_xml_elem_free(request);
        return e;
    }
    if (requests != nullptr) mk_xml_elem_append_child(requests, request);
    if (out != nullptr)
        *out = request;
    else if (requests == nullptr)
        mk_xml_elem_free(request);
    return MK_OK;
}

// Unlike set_attr, empty texts are rejected. The OPTION is built completely before it is appended,
// so a failure leaves the request unchanged.
mk_error mk_request_add_option(mk_xml_elem* request, const char* parameter, const char* value) {
    if (request == nullptr || !has_text(parameter) || !has_text(value)) return MK_ERR_PROTOCOL_BAD_ARG;
    mk_xml_elem* option = mk_xml_elem_create("OPTION", nullptr);
    if (option == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    mk_error e = add_child(option, "PARAMETER", parameter, nullptr);
    if (e == MK_OK) e = add_child(option, "VALUE", value, nullptr);
    if (e != MK_OK) {
        mk_xml_elem_free(option);
        return e;
    }
    mk_xml_elem_append_child(request, option);
    return MK_OK;
}

// Only direct children are walked and the walk stops at the first match, so later HELLO requests
// remain. Names and CMD are compared as prefixes of 7 and 5 characters.
mk_error mk_requests_remove_hello(mk_xml_elem* requests) {
    if (requests == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    for (mk_xml_elem* child = requests->first_child; child != nullptr; child = child->next_sibling) {
        // A nameless child ends the walk with a malformed error, even when a HELLO request follows
        // it.
        if (child->name == nullptr) return MK_ERR_PROTOCOL_MALFORMED;
        if (std::strncmp(child->name, "REQUEST", 7) != 0) continue;
        const char* cmd = mk_xml_elem_get_attr(child, "CMD");
        if (cmd != nullptr && std::strncmp(cmd, "HELLO", 5) == 0) {
            // Returning at once avoids reading next_sibling of a child that was just removed.
            mk_xml_elem_remove_child(requests, child, 1);
            return MK_OK;
        }
    }
    return MK_OK;
}

// Checks run in this order: arguments, ERROR root, RESPONSES root, search by IDENT, CODE and SCOPE
// parse, special codes, scope, table.
mk_error mk_response_find(const mk_xml_elem* answer, mk_xml_elem** out_response, const char* id,
                          uint32_t* out_status) {
    if (answer == nullptr || out_response == nullptr || id == nullptr || out_status == nullptr)
        return MK_ERR_PROTOCOL_BAD_ARG;
    const char* root_name = mk_xml_elem_name(answer);
    // An ERROR root is classified first, so *out_response and *out_status stay untouched.
    if (root_name != nullptr && std::strcmp(root_name, "ERROR") == 0) return error_document_code(answer);
    if (root_name == nullptr || std::strcmp(root_name, "RESPONSES") != 0 || answer->first_child == nullptr)
        return MK_ERR_PROTOCOL_MALFORMED;
    mk_xml_elem* response = nullptr;
    mk_xml_cursor cursor = MK_XML_CURSOR_START;
    // The first RESPONSE with a matching IDENT wins; later duplicates are never looked at.
    while (mk_xml_elem* r = mk_xml_elem_next_named(answer, "RESPONSE", &cursor)) {
        const char* ident = mk_xml_elem_get_attr(r, "IDENT");
        if (ident != nullptr && std::strcmp(ident, id) == 0) {
            response = r;
            break;
        }
    }
    if (response == nullptr) return MK_ERR_PROTOCOL_NOT_FOUND;
    *out_response = response;
    const char* code_text = mk_xml_elem_get_attr(response, "CODE");
    const char* scope = mk_xml_elem_get_attr(response, "SCOPE");
    uint32_t code = 0;
    // *out_response is already set here, so the caller gets the element along with the malformed
    // error.
    if (code_text == nullptr || scope == nullptr || !parse_code(code_text, &code))
        return MK_ERR_PROTOCOL_MALFORMED;
    // Special codes win over scope: code 240000 with SCOPE REQUEST gives its special error, and
    // *out_status stays unset.
    if (mk_error special = special_code(code); special != MK_OK) return special;
    // Scopes are compared without case. Either scope is an error whatever the code, and
    // *out_status is not written.
    if (mk_str_icompare(scope, "REQUEST") == 0) return MK_ERR_DOC_SCOPE_REQUEST;
    if (mk_str_icompare(scope, "COMMAND") == 0) return MK_ERR_DOC_SCOPE_COMMAND;
    // Example: code 10007 sets *out_status to 12 and returns MK_OK; code 50006 sets it to 6 and
    // returns its error.
    for (const CodeRow& row : kCodeTable) {
        if (row.code == code) {
            *out_status = row.status;
            return row.result;
        }
    }
    *out_status = code;
    return MK_OK;
}
