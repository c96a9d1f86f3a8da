// The kit's HTTP/1.0 client (module 0x08), over the socket exchange of socket.h.
//
// A URL and a settings record become one request text, sent directly or through an HTTP proxy with
// optional Basic authorisation. The reply's lines and body bytes become events for a callback;
// mk_http_fetch and mk_http_get also collect the body into one buffer.
//
// Replies are read strictly: the first line must be a status line ("HTTP/" and a three-digit code),
// Content-Length must be a decimal number within 32 bits, and a body shorter than its stated length
// is a lost connection. A 3xx answer with a Location (an absolute http URL, or a path taken against
// the current URL) is followed, at most five times in a row. URLs and Locations with bytes of 0x20
// and below or 0x7F are refused. The request text and the proxy credentials are never logged.
#pragma once

#include <cstdint>

#include "kit/runtime/error.h"

enum : uint32_t { MK_HTTP_GET = 0, MK_HTTP_POST = 1 };

// Filled by the caller; the client only reads it. Texts may be null; a null or empty text is unset.
struct mk_http_settings {
    uint32_t method;             // MK_HTTP_GET or MK_HTTP_POST
    const uint8_t* body;         // sent after the header part
    uint32_t body_length;        // 0 still sends "Content-Length: 0"
    const char* proxy_host;      // set: connect to the proxy instead of the URL's host
    uint32_t proxy_port;         // 1..65535 when a proxy host is set
    const char* proxy_user;      // set with a proxy host: "Proxy-Authorization: Basic"
    const char* proxy_password;  // appended to the user after ":"
    const char* user_agent;
    const char* content_type;
    const char* extra_headers;  // complete lines, each ending with CR LF, sent verbatim
};

// Events, in the order in which they occur for one response.
enum : uint32_t {
    MK_HTTP_EVENT_LINE = 4,    // a: the header line without CR LF (const char*), every line
                               //    including the status line and the final empty line
    MK_HTTP_EVENT_BODY = 5,    // a: bytes (const uint8_t*), b: count; the last call has count 0
    MK_HTTP_EVENT_LENGTH = 6,  // a: the stated Content-Length
    MK_HTTP_EVENT_STATUS = 7,  // a: status code, b: status text from the code on (const char*)
};
// A non-zero answer cancels the exchange (0x9008012A); for MK_HTTP_EVENT_STATUS only 1 cancels.
// Body bytes of a response that is being redirected raise no event.
typedef uint32_t (*mk_http_callback)(uint32_t event, uintptr_t a, uintptr_t b, void* context);

// One request, following redirects. 0x90080004 for a null or empty URL, a null header buffer, a
// zero capacity or a null callback. The header buffer receives the header lines of the last
// response, each with CR LF and zero-terminated, as far as they fit. On a completed exchange:
// *out_body_count = the body bytes passed to MK_HTTP_EVENT_BODY, *out_status_text (when asked
// for) = the last status text (mk_mem_free). Result: the exchange's error; else 0x90080128 for a
// 4xx status, 0x90080129 for 5xx, else 0.
mk_error mk_http_request(const mk_http_settings* settings, const char* url, char* header_buffer,
                         uint32_t header_capacity, uint32_t* out_body_count, mk_http_callback callback,
                         void* context, char** out_status_text);

// The most body bytes mk_http_fetch and mk_http_get collect from one response.
constexpr uint32_t MK_HTTP_BODY_LIMIT = 16u << 20;

// The request with the body collected (callback optional, passed every event). A 4xx or 5xx status
// is not an error here: the caller reads it from the header text. On success *out_body is the body
// (mk_mem_free; not terminated; null when the response had neither a body nor a Content-Length),
// and *out_header_text (when asked for) the header lines of the last response (mk_mem_free). On
// failure nothing is handed out. 0x90080001 when memory fails; 0x90080007 (MK_ERR_NET_TOO_LONG) for a
// body that passes MK_HTTP_BODY_LIMIT, by its stated Content-Length or by the bytes sent.
mk_error mk_http_fetch(const mk_http_settings* settings, const char* url, uint8_t** out_body,
                       uint32_t* out_body_length, mk_http_callback callback, void* context,
                       char** out_header_text);

// The same, with 4xx / 5xx answered as 0x90080128 / 0x90080129 (and nothing handed out), and the
// status text instead of the header text.
mk_error mk_http_get(const mk_http_settings* settings, const char* url, uint8_t** out_body,
                     uint32_t* out_body_length, mk_http_callback callback, void* context,
                     char** out_status_text);

// The response handling of one request over reply bytes held in memory, handed over in pieces of
// at most `chunk` bytes as the exchange would: lets tests and fuzzing drive the handler without a
// peer. Returns what the request's exchange would; *out_status gets the status code (0 before a
// status line).
mk_error mk_http_parse_reply(const uint8_t* bytes, uint32_t length, uint32_t chunk, char* header_buffer,
                             uint32_t header_capacity, uint32_t* out_status, mk_http_callback callback,
                             void* context);
