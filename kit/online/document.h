// Request and answer documents of the online protocol (module 0x17).
//
// A request document is a REQUESTS root with an optional FORMAT child (language and spoken
// languages) and one REQUEST element per query; an answer is a RESPONSES root with one RESPONSE per
// answered query, or an ERROR root with a CODE child when the service refused the whole request.
#pragma once

#include <cstdint>

#include "kit/runtime/error.h"
#include "kit/runtime/xml.h"

constexpr mk_error MK_ERR_DOC_SCOPE_REQUEST = 0x90170544;
constexpr mk_error MK_ERR_DOC_SCOPE_COMMAND = 0x90170545;
constexpr mk_error MK_ERR_DOC_ERROR_DOCUMENT = 0x90170552;  // an ERROR root without a known CODE
// An ERROR root with one of these CODE values.
constexpr mk_error MK_ERR_DOC_ERROR_50010 = 0x90170553;
constexpr mk_error MK_ERR_DOC_ERROR_40000 = 0x90170554;
constexpr mk_error MK_ERR_DOC_ERROR_50002 = 0x90170555;
// A RESPONSE whose CODE gives its result whatever the scope.
constexpr mk_error MK_ERR_DOC_CODE_150004 = 0x9017054B;
constexpr mk_error MK_ERR_DOC_CODE_250011 = 0x9017054C;
constexpr mk_error MK_ERR_DOC_CODE_250002 = 0x9017054D;
constexpr mk_error MK_ERR_DOC_CODE_240000 = 0x9017054E;
constexpr mk_error MK_ERR_DOC_CODE_250000 = 0x9017054F;
constexpr mk_error MK_ERR_DOC_CODE_250008 = 0x90170550;
constexpr mk_error MK_ERR_DOC_CODE_240009 = 0x90170551;
// A RESPONSE whose CODE of the code table is an error.
constexpr mk_error MK_ERR_DOC_CODE_30001 = 0x90170547;
constexpr mk_error MK_ERR_DOC_CODE_50006 = 0x90170556;  // the service no longer knows the user
constexpr mk_error MK_ERR_DOC_CODE_50005 = 0x90170557;
constexpr mk_error MK_ERR_DOC_CODE_50011 = 0x90170558;
constexpr mk_error MK_ERR_DOC_CODE_50002 = 0x90170559;
constexpr mk_error MK_ERR_DOC_CODE_50007 = 0x9017055A;

// A new REQUESTS document. The FORMAT child is written when the language or the spoken language is
// non-empty; a spoken language other than "10048" is followed by a second SPOKEN_LANG "10048".
mk_error mk_requests_create(const char* language, const char* spoken_language, mk_xml_elem** out);
// A new REQUEST element with the attributes that are given (null or empty: left out), appended to
// `requests` when that is given. *out (when given) borrows the element.
mk_error mk_request_create(mk_xml_elem* requests, const char* cmd, const char* ident, const char* type,
                           const char* input, const char* output, mk_xml_elem** out);
// Appends OPTION { PARAMETER, VALUE }; both texts are required (0x90170004).
mk_error mk_request_add_option(mk_xml_elem* request, const char* parameter, const char* value);
// Unlinks and frees the first REQUEST child whose CMD begins with "HELLO". Nothing to remove is
// success.
mk_error mk_requests_remove_hello(mk_xml_elem* requests);

// Finds the RESPONSE with this IDENT and classifies its CODE: *out_status receives the status of
// the code table, and the result is 0 or the code's error. *out_response borrows the element and
// is set whenever the RESPONSE was found, also when its CODE is an error. CODE must be decimal
// digits within 32 bits.
mk_error mk_response_find(const mk_xml_elem* answer, mk_xml_elem** out_response, const char* id,
                          uint32_t* out_status);
