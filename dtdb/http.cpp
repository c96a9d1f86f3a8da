// The secondary client's HTTP/1.0 POST over POSIX sockets (IPv4), with bounded, cancellable waits.
//
// The socket is non-blocking from the start: connect, send and receive each wait in poll steps of
// at most 250 ms and look at the abort flag and the cancel request between steps. The cells that
// the user-interface thread raises are atomics; the socket handle is the search worker's alone.
#include "dtdb/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frontend/result.h"
#include "kit/runtime/mem.h"

namespace {

// Each poll waits at most this long, so a raised abort flag or cancel request is noticed within
// about a quarter second.
constexpr int k_poll_step_ms = 250;
// The whole POST (request line, headers and body) must fit in this; a longer request is refused
// with MK_API_BAD_ARG rather than sent cut short.
constexpr size_t k_request_capacity = 2148;
// Large enough for a host or path of DTDB_URL_MAX characters plus the terminator, so copying
// dtdb_url_parts fields into these buffers never truncates.
constexpr size_t k_work_capacity = 1024;

// -1 while no connection is open. The descriptor is published here so that dtdb_http_close, called
// from any failure path, can close it.
std::atomic<int> g_socket{-1};
// Raised by dtdb_http_abort and cleared by every dtdb_http_close. A new connect closes first, so
// an abort only affects the connection that is open when it is raised.
std::atomic<uint16_t> g_abort{0};
// Stays raised until dtdb_cancel_request_clear; both dtdb_sock_startup and dtdb_sock_cleanup clear
// it.
std::atomic<uint32_t> g_cancel_request{0};
// Only dtdb_receive_reply reads this, once, before it starts receiving.
std::atomic<uint32_t> g_session_cancel{0};
// Never 0, because dtdb_http_set_timeout_ms turns 0 into 1.
std::atomic<uint32_t> g_timeout_ms{30000};

bool stop_requested() { return g_abort.load() != 0 || g_cancel_request.load() != 0; }

// Waits until the socket is ready for `events`: MK_API_OK, MK_API_CONNECT on a time-out or a
// failing poll, MK_API_CANCELLED when asked to stop.
int wait_ready(int fd, short events) {
    // The limit is read once per wait, so a new time-out takes effect from the next wait.
    const uint32_t limit = g_timeout_ms.load();
    uint32_t elapsed = 0;
    for (;;) {
        if (stop_requested()) return MK_API_CANCELLED;
        // Each step is the remaining time or 250 ms, whichever is smaller. For a 600 ms limit the
        // steps are 250, 250 and 100; elapsed then reaches 600 and the wait fails with
        // MK_API_CONNECT.
        const uint32_t left = limit > elapsed ? limit - elapsed : 0;
        const int step = static_cast<int>(left < k_poll_step_ms ? left : k_poll_step_ms);
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, step);
        // A socket that became ready while a stop was raised still answers MK_API_CANCELLED.
        if (ready > 0) return stop_requested() ? MK_API_CANCELLED : MK_API_OK;
        // An interrupted poll is tried again, and its whole step is counted as spent.
        if (ready < 0 && errno != EINTR) return MK_API_CONNECT;
        elapsed += static_cast<uint32_t>(step);
        // If a stop is raised at the same moment the time runs out, the wait reports a
        // cancellation rather than a network failure.
        if (elapsed >= limit) return stop_requested() ? MK_API_CANCELLED : MK_API_CONNECT;
    }
}

// Requires 1 to DTDB_URL_MAX characters, so the text fits the host and path arrays of
// dtdb_url_parts together with its terminator.
bool length_in_range(const char* text) {
    if (text == nullptr) return false;
    const size_t n = std::strlen(text);
    return n >= 1 && n <= DTDB_URL_MAX;
}

// The host and port to connect to, after the length checks. MK_API_OK or MK_API_BAD_ARG.
int connection_target(const char* proxy_host, const char* url, uint16_t proxy_port, uint16_t use_proxy,
                      dtdb_url_parts* parts) {
    // Through a proxy, the connection goes to the proxy's host and port and the path stays empty.
    // The URL is only length-checked here, not split.
    if (use_proxy != 0) {
        if (!length_in_range(proxy_host) || !length_in_range(url)) return MK_API_BAD_ARG;
        std::snprintf(parts->host, sizeof parts->host, "%s", proxy_host);
        parts->port = proxy_port;
        parts->path[0] = '\0';
        return MK_API_OK;
    }
    if (!length_in_range(url)) return MK_API_BAD_ARG;
    return dtdb_url_split(url, parts) == 0 ? MK_API_OK : MK_API_BAD_ARG;
}

// A dotted IPv4 address is used as it is; any other name takes the first IPv4 address that
// getaddrinfo returns.
bool resolve_ipv4(const char* host, in_addr* address) {
    if (inet_pton(AF_INET, host, address) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// Closes the socket and clears the abort flag, then passes the code through.
int fail_closed(int code) {
    dtdb_http_close();
    return code;
}

// A block of n bytes from mk_plat_alloc, released at the end of its scope.
struct plat_buffer {
    // Null when the allocation failed; callers test p before using it. Copying is deleted so the
    // block is freed exactly once.
    char* p;
    explicit plat_buffer(size_t n) : p(static_cast<char*>(mk_plat_alloc(n))) {}
    plat_buffer(const plat_buffer&) = delete;
    plat_buffer& operator=(const plat_buffer&) = delete;
    ~plat_buffer() {
        if (p != nullptr) mk_plat_free(p);
    }
};

}  // namespace

int dtdb_sock_startup() {
    dtdb_cancel_request_clear();
    return MK_API_OK;
}

int dtdb_sock_cleanup() {
    dtdb_cancel_request_clear();
    return MK_API_OK;
}

// A time-out of 0 becomes 1 ms, so every wait still polls once.
void dtdb_http_set_timeout_ms(uint32_t ms) { g_timeout_ms = ms == 0 ? 1 : ms; }
uint32_t dtdb_http_timeout_ms() { return g_timeout_ms; }

int dtdb_url_split(const char* url, dtdb_url_parts* parts) {
    if (url == nullptr || parts == nullptr) return -1;
    const char* p = url;
    // The scheme is matched without regard to case. Without a known scheme, the text is read as
    // starting with the host.
    if (strncasecmp(p, "http://", 7) == 0) {
        p += 7;
    } else if (strncasecmp(p, "ftp://", 6) == 0) {
        p += 6;
    }
    const size_t host_length = std::strcspn(p, ":/");
    if (host_length > DTDB_URL_MAX) return -1;
    std::memcpy(parts->host, p, host_length);
    parts->host[host_length] = '\0';
    p += host_length;
    uint32_t port = 0;
    if (*p == ':') {
        ++p;
        while (*p >= '0' && *p <= '9') {
            port = port * 10 + static_cast<uint32_t>(*p++ - '0');
            // The limit is checked after every digit, so a long run of digits cannot overflow.
            if (port > 65535) return -1;
        }
        // A port must be followed by '/', so "host:8080" fails. Without a port the path may be
        // empty: "host" gives path "".
        if (*p != '/') return -1;
    }
    // "host:/p" and "host:0/p" both give port 80.
    parts->port = static_cast<uint16_t>(port == 0 ? 80 : port);
    const size_t path_length = std::strlen(p);
    if (path_length > DTDB_URL_MAX) return -1;
    // Copies the terminator as well.
    std::memcpy(parts->path, p, path_length + 1);
    return 0;
}

int dtdb_http_open(const char* proxy_host, const char* url, uint16_t proxy_port, uint16_t use_proxy) {
    const int code = dtdb_http_connect(proxy_host, url, proxy_port, use_proxy);
    if (code != MK_API_OK) return code;
    return dtdb_http_send_post(proxy_host, url, proxy_port, use_proxy);
}

int dtdb_http_connect(const char* proxy_host, const char* url, uint16_t proxy_port, uint16_t use_proxy) {
    // Any previous connection is closed first, which also clears a stale abort flag.
    dtdb_http_close();
    // Freed by hold on every return path.
    auto* parts = static_cast<dtdb_url_parts*>(mk_plat_alloc(sizeof(dtdb_url_parts)));
    if (parts == nullptr) return MK_API_NOMEM;
    struct release_parts {
        dtdb_url_parts* p;
        ~release_parts() { mk_plat_free(p); }
    } hold{parts};
    int code = connection_target(proxy_host, url, proxy_port, use_proxy, parts);
    if (code != MK_API_OK) return code;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(parts->port);
    if (!resolve_ipv4(parts->host, &address.sin_addr)) return MK_API_CONNECT;

    // The socket is non-blocking from creation, so connect answers EINPROGRESS and the wait below
    // puts a bound on it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return MK_API_CONNECT;
    g_socket = fd;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // A connect that succeeds at once, for example on loopback, skips the wait.
        if (errno != EINPROGRESS) return fail_closed(MK_API_CONNECT);
        code = wait_ready(fd, POLLOUT);
        if (code != MK_API_OK) return fail_closed(code);
        int error = 0;
        socklen_t size = sizeof error;
        // Being writable does not prove the connection succeeded; SO_ERROR holds the outcome of
        // the asynchronous connect.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return fail_closed(MK_API_CONNECT);
    }
    // A stop raised during a connect that succeeded at once still ends with MK_API_CANCELLED.
    if (stop_requested()) return fail_closed(MK_API_CANCELLED);
    return MK_API_OK;
}

// Works out the target again from the same arguments and sends on the socket that
// dtdb_http_connect left open, so it must follow that call with the same arguments.
int dtdb_http_send_post(const char* proxy_host, const char* url, uint16_t proxy_port, uint16_t use_proxy) {
    plat_buffer host(k_work_capacity);
    plat_buffer target(k_work_capacity);
    if (host.p == nullptr || target.p == nullptr) return fail_closed(MK_API_NOMEM);
    auto* parts = static_cast<dtdb_url_parts*>(mk_plat_alloc(sizeof(dtdb_url_parts)));
    if (parts == nullptr) return fail_closed(MK_API_NOMEM);
    struct release_parts {
        dtdb_url_parts* p;
        ~release_parts() { mk_plat_free(p); }
    } hold{parts};
    int code = connection_target(proxy_host, url, proxy_port, use_proxy, parts);
    if (code != MK_API_OK) return fail_closed(code);
    std::snprintf(host.p, k_work_capacity, "%s", parts->host);
    const uint16_t port = parts->port;
    // Directly the request names the path; through a proxy the whole URL.
    std::snprintf(target.p, k_work_capacity, "%s", use_proxy != 0 ? url : parts->path);

    const char* body = "";
    // Example: the path "/dtdb/site/adr.asp?%3C..." gives the target "/dtdb/site/adr.asp" and the
    // body "%3C...".
    char* question = std::strchr(target.p, '?');
    if (question != nullptr) {
        *question = '\0';
        body = question + 1;
    } else {
        target.p[0] = '\0';
    }

    plat_buffer request(k_request_capacity);
    if (request.p == nullptr) return fail_closed(MK_API_NOMEM);
    // The Host header always carries the port, even 80. Content-Length is the byte length of the
    // body after the first '?'.
    const int length = std::snprintf(request.p, k_request_capacity,
                                     "POST %s %s\r\nHost: %s:%d\r\n%s\r\n%s\r\nContent-Length: %d\r\n\r\n%s",
                                     target.p, "HTTP/1.0", host.p, static_cast<int>(port),
                                     "Content-Type: application/x-www-form-urlencoded", "connection: close",
                                     static_cast<int>(std::strlen(body)), body);
    // snprintf answers the length it would have written, so a value at or above the capacity shows
    // the request was cut.
    if (length < 0 || static_cast<size_t>(length) >= k_request_capacity) return fail_closed(MK_API_BAD_ARG);

    const int fd = g_socket;
    // With no open socket there is nothing to close, so the code is returned directly.
    if (fd < 0) return MK_API_CONNECT;
    size_t sent = 0;
    while (sent < static_cast<size_t>(length)) {
        code = wait_ready(fd, POLLOUT);
        if (code != MK_API_OK) return fail_closed(code);
        // A partial send continues from the offset already sent. MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a SIGPIPE signal.
        const ssize_t n = ::send(fd, request.p + sent, static_cast<size_t>(length) - sent, MSG_NOSIGNAL);
        if (n < 0) {
            // A send that would block after the poll reported ready goes back to wait_ready.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return fail_closed(MK_API_CONNECT);
        }
        sent += static_cast<size_t>(n);
        // Only the abort flag is checked between chunks; the cancel request is seen by the next
        // wait_ready.
        if (g_abort.load() != 0) return fail_closed(MK_API_CANCELLED);
    }
    return MK_API_OK;
}

int32_t dtdb_http_receive(char* buffer, uint32_t size) {
    const int fd = g_socket;
    uint32_t total = 0;
    // Terminated first, so the early return for a missing socket leaves an empty text.
    buffer[0] = '\0';
    if (fd < 0) return -1;
    while (total < size) {
        const int code = wait_ready(fd, POLLIN);
        // Either the abort flag or the cancel request leads to -3; a time-out or a failing poll
        // leads to -1, even if bytes have already arrived.
        if (code == MK_API_CANCELLED) return -3;
        if (code != MK_API_OK) return -1;
        const ssize_t n = ::recv(fd, buffer + total, size - total, 0);
        // The request says "connection: close", so the peer closing the connection marks the end
        // of the reply.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return -1;
        }
        total += static_cast<uint32_t>(n);
    }
    // buffer must hold size + 1 bytes for this terminator.
    buffer[total] = '\0';
    return static_cast<int32_t>(total);
}

int dtdb_receive_reply(char* buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) return fail_closed(MK_API_BAD_ARG);
    buffer[0] = '\0';
    if (g_session_cancel.load() != 0) return fail_closed(MK_API_CANCELLED);
    // Leaves one byte for the terminator and takes at most DTDB_REPLY_MAX. A buffer of
    // DTDB_REPLY_CAPACITY bytes gives 55296.
    const uint32_t size =
        static_cast<uint32_t>(capacity - 1 < DTDB_REPLY_MAX ? capacity - 1 : DTDB_REPLY_MAX);
    const int32_t received = dtdb_http_receive(buffer, size);
    if (received == -3) return fail_closed(MK_API_CANCELLED);
    if (received < 0) {
        buffer[0] = '\0';
        // The partial reply is dropped. A cancel request raised during the receive turns the
        // failure into MK_API_CANCELLED.
        return fail_closed(dtdb_cancel_request_get() ? MK_API_CANCELLED : MK_API_CONNECT);
    }
    // The connection is closed before the status is checked, so both MK_API_OK and MK_API_BAD_DATA
    // return with no socket open.
    dtdb_http_close();
    return dtdb_check_status_line(buffer) ? MK_API_OK : MK_API_BAD_DATA;
}

bool dtdb_check_status_line(const char* reply) {
    if (reply == nullptr) return false;
    // The first nine bytes ("HTTP/1.0 " as a rule) are not examined, but must be there.
    for (int i = 0; i < 9; ++i)
        if (reply[i] == '\0') return false;
    // The version is not checked, so "HTTP/1.1 200 OK" passes as well. Only the first six status
    // bytes are compared.
    return std::strncmp(reply + 9, "200 OK", 6) == 0;
}

void dtdb_http_close() {
    // The exchange lets only one caller get the descriptor, so repeated closes close it just once.
    const int fd = g_socket.exchange(-1);
    if (fd >= 0) ::close(fd);
    g_abort = 0;
}

int dtdb_http_abort() {
    // Only raises the flag; the worker's next wait or send sees it and closes the connection
    // itself.
    g_abort = 1;
    return 1;
}

void dtdb_cancel_request_set() { g_cancel_request = 1; }
bool dtdb_cancel_request_get() { return g_cancel_request.load() != 0; }
void dtdb_cancel_request_clear() { g_cancel_request = 0; }

void dtdb_session_cancel_set() { g_session_cancel = 1; }
bool dtdb_session_cancel_get() { return g_session_cancel.load() != 0; }
void dtdb_session_cancel_clear() { g_session_cancel = 0; }
