// The secondary service client's own HTTP/1.0 transport: one TCP connection at a time, directly to
// the service or through an HTTP proxy, one form POST and its whole reply.
//
// Every wait (connect, each send, each receive) is cut into polls of 250 ms. Between polls the
// connection's abort flag and the cancel request are looked at, so another thread can end a stalled
// exchange; a wait that sees nothing for the time-out (30 s unless changed) fails. Codes are
// mk_api_result values: 1 bad length or URL, 2 out of memory, 7 network failure or time-out,
// 8 status not "200 OK", 9 aborted or cancelled.
#pragma once

#include <cstddef>
#include <cstdint>

// Limits of a URL and a proxy host (characters), and of a reply (bytes, without the terminator).
constexpr uint32_t DTDB_URL_MAX = 1023;
constexpr uint32_t DTDB_REPLY_MAX = 55296;
constexpr uint32_t DTDB_REPLY_CAPACITY = DTDB_REPLY_MAX + 1;

// The socket library needs no start on this platform; both answer 0.
int dtdb_sock_startup();
int dtdb_sock_cleanup();

// The time-out of every wait in milliseconds; tests shorten it.
void dtdb_http_set_timeout_ms(uint32_t ms);
uint32_t dtdb_http_timeout_ms();

struct dtdb_url_parts {
    char host[DTDB_URL_MAX + 1];
    uint16_t port;  // 80 when the URL names none or 0
    char path[DTDB_URL_MAX + 1];
};
// Splits "http://host[:port]/path" (the scheme "http://" or "ftp://" is optional). 0, or -1 for a
// port that is not decimal, not followed by "/", or above 65535, or a part that does not fit.
int dtdb_url_split(const char* url, dtdb_url_parts* parts);

// dtdb_http_connect, then dtdb_http_send_post.
int dtdb_http_open(const char* proxy_host, const char* url, uint16_t proxy_port, uint16_t use_proxy);
// Connects to the proxy or to the URL's host. 0, 1, 2, 7 or 9.
int dtdb_http_connect(const char* proxy_host, const char* url, uint16_t proxy_port, uint16_t use_proxy);
// Posts the part of the URL after its first "?" as a form body. 0, 1, 2, 7 or 9.
int dtdb_http_send_post(const char* proxy_host, const char* url, uint16_t proxy_port, uint16_t use_proxy);
// Receives the whole reply (at most DTDB_REPLY_MAX bytes, and capacity - 1) into buffer, zero-
// terminated, and checks its status; closes the connection in every case. 0, 7, 8 or 9.
int dtdb_receive_reply(char* buffer, size_t capacity);
// Receives until the peer closes or size bytes have arrived (buffer holds size + 1 bytes). Answers
// the number of bytes, -1 on a failure or time-out, -3 when aborted.
int32_t dtdb_http_receive(char* buffer, uint32_t size);
// True when the six bytes after the reply's first nine are "200 OK".
bool dtdb_check_status_line(const char* reply);
void dtdb_http_close();
// Raises the connection's abort flag; answers 1. Safe from any thread.
int dtdb_http_abort();

// The socket layer's cancel request: every wait ends with 9 while it is raised.
void dtdb_cancel_request_set();
bool dtdb_cancel_request_get();
void dtdb_cancel_request_clear();

// The search session's cancel flag: a receive does not begin while it is raised.
void dtdb_session_cancel_set();
bool dtdb_session_cancel_get();
void dtdb_session_cancel_clear();
