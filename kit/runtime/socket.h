// Sockets with cancellation (module 0x08): one request and its reply over one new TCP connection.
//
// Every wait (connect, send, receive) is cut into polls of 250 ms so that another thread can end a
// transfer by raising the network cancel cell (mk_net_cancel). A wait that sees nothing for the
// time-out (30 s) fails with 0x90080127. The header part of the reply is split into lines (each must
// end with CR LF and fit the 1,024-byte reply buffer) and handed to the callback line by line; body
// bytes follow as they arrive.
//
// A failing exchange records its code as the last network error and raises the cancel cell, so that
// every later exchange and wait, on any thread, fails at once with 0x9008012A until the front end
// clears the cell at the start of its next operation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/runtime/error.h"

// Codes of module 0x08.
constexpr mk_error MK_ERR_NET_NOMEM = 0x90080001;
constexpr mk_error MK_ERR_NET_LOST = 0x90080003;  // connection lost
constexpr mk_error MK_ERR_NET_BAD_ARG = 0x90080004;
// A body longer than the HTTP client collects (MK_HTTP_BODY_LIMIT), or than a counter holds: what
// the peer sends, not the PC's memory.
constexpr mk_error MK_ERR_NET_TOO_LONG = 0x90080007;
constexpr mk_error MK_ERR_NET_STARTED = 0x90080005;  // already started or in progress
constexpr mk_error MK_ERR_NET_NOT_STARTED = 0x90080006;
constexpr mk_error MK_ERR_NET_OTHER = 0x90080009;
constexpr mk_error MK_ERR_NET_STARTUP = 0x90080121;      // socket library did not start
constexpr mk_error MK_ERR_NET_CLEANUP = 0x90080122;      // socket library did not clean up
constexpr mk_error MK_ERR_NET_TOO_MANY = 0x90080123;     // too many sockets
constexpr mk_error MK_ERR_NET_HOST = 0x90080124;         // host unknown, address not available
constexpr mk_error MK_ERR_NET_ADDR_IN_USE = 0x90080125;  // or closing a socket that is not open
constexpr mk_error MK_ERR_NET_UNSUPPORTED = 0x90080126;  // protocol or address family
constexpr mk_error MK_ERR_NET_TIMEOUT = 0x90080127;
constexpr mk_error MK_ERR_NET_CLIENT_STATUS = 0x90080128;  // HTTP status 4xx
constexpr mk_error MK_ERR_NET_BAD_REPLY = 0x90080129;      // empty or malformed reply; HTTP 5xx
constexpr mk_error MK_ERR_NET_CANCELLED = 0x9008012A;
constexpr mk_error MK_ERR_NET_REFUSED = 0x9008012B;

// Socket library. The state probe answers 0x90080005 started / 0x90080006 stopped.
mk_error mk_net_startup();  // 0x90080005 when started
mk_error mk_net_cleanup();  // 0x90080006 when not started
mk_error mk_net_state();

// Maps an errno value of a socket call to the module's code.
mk_error mk_net_map_errno(int err);

// Callback of an exchange: kind 0 for one header line (without CR LF, zero-terminated at
// bytes[length]), kind 1 for body bytes. The last body call has length 0 (the peer closed). A
// non-zero answer ends the exchange with that answer.
enum : uint32_t { MK_NET_LINE = 0, MK_NET_BODY = 1 };
typedef mk_error (*mk_net_callback)(void* context, uint32_t kind, const uint8_t* bytes, uint32_t length);

// One complete exchange with host:port (IPv4): connect, send `request` (1..1,023 characters, else
// 0x90080001) and then `body` when body_length is non-zero, receive the reply until the peer closes.
// 0x90080004 for a null host, request or callback.
mk_error mk_http_exchange(const char* host, uint16_t port, const char* request, const void* body,
                          uint32_t body_length, mk_net_callback callback, void* context);

// Splits a reply into header lines and body bytes for `callback`, by the exchange's rules, reading
// through `receive` (at most `capacity` bytes per call; *count 0 when the source has ended). The
// exchange reads its socket this way; tests and fuzzing feed bytes held in memory.
typedef mk_error (*mk_net_receive_fn)(void* source, uint8_t* buffer, size_t capacity, size_t* count);
mk_error mk_net_read_reply(mk_net_receive_fn receive, void* source, mk_net_callback callback, void* context);

// The time-out of every wait, in milliseconds (30,000 unless changed). Tests shorten it.
void mk_net_set_timeout_ms(uint32_t ms);
uint32_t mk_net_timeout_ms();

// Network cancel cell. mk_net_cancel raises it and clears the last network error (returns 0).
mk_error mk_net_cancel();
void mk_net_cancel_clear();
bool mk_net_cancelled();

// Last network error: the code of the exchange that failed first since the cell was cleared.
void mk_net_set_last_error(mk_error code);
mk_error mk_net_last_error();

// The application's proxy flag; kept, read by nothing in the kit.
void mk_net_set_proxy_flag(uint8_t flag);

// Unit id of the current export file. A new text replaces the stored one (copied with
// mk_mem_alloc; when memory fails the cell is left empty); null leaves the cell as it is.
void mk_net_set_unit_id(const char* unit_id);
void mk_net_free_unit_id();
const char* mk_net_unit_id();  // the stored copy or null; owned by the module

// The application version text that the user registration sends: "1". The second getter answers
// the same text.
const char* mk_app_version_string();
const char* mk_app_version_string2();

// Three settings cells kept for the application; nothing in the kit reads them. They are zero at
// program start; the reset sets both time-outs to 30 seconds and the option word to 0.
struct mk_net_settings {
    uint32_t connect_timeout_s;
    uint32_t transfer_timeout_s;
    uint32_t option;
};
void mk_net_reset_settings();
mk_net_settings mk_net_get_settings();
