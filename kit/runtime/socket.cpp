// Sockets with cancellation over POSIX sockets.
//
// Every socket is non-blocking. A send or receive checks the network cancel cell and tries the call
// at once; only when the socket is not ready does it wait, in poll() calls of 250 ms that check the
// cell before and after each one, until the socket is ready or the time-out has passed. An
// interrupted poll is repeated, never taken for readiness.
#include "kit/runtime/socket.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {

constexpr int k_poll_step_ms = 250;
constexpr size_t k_reply_buffer = 1024;
constexpr size_t k_max_request = k_reply_buffer - 1;

std::atomic<uint8_t> g_started{0};
std::atomic<uint32_t> g_cancel{0};
std::atomic<uint32_t> g_last_error{0};
std::atomic<uint8_t> g_proxy_flag{0};
std::atomic<uint32_t> g_timeout_ms{30000};
std::atomic<uint32_t> g_setting_connect_s{0};
std::atomic<uint32_t> g_setting_transfer_s{0};
std::atomic<uint32_t> g_setting_option{0};
char* g_unit_id = nullptr;

enum class direction { read, write };

// Waits until the socket is ready in the given direction, in polls of 250 ms.
mk_error wait_ready(int fd, direction dir) {
    const uint32_t timeout = g_timeout_ms.load();
    uint32_t elapsed = 0;
    for (;;) {
        if (g_cancel.load()) return MK_ERR_NET_CANCELLED;
        pollfd p{fd, static_cast<short>(dir == direction::read ? POLLIN : POLLOUT), 0};
        int n = poll(&p, 1, k_poll_step_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            // poll itself failed (out of kernel memory): the socket cannot be waited on.
            return mk_net_map_errno(errno);
        }
        // Ready, or an error or hang-up on the socket, which the following call reports.
        if (n > 0) return g_cancel.load() ? MK_ERR_NET_CANCELLED : MK_OK;
        elapsed += k_poll_step_ms;
        if (elapsed > timeout) return MK_ERR_NET_TIMEOUT;
    }
}

class socket_handle {
  public:
    socket_handle() = default;
    socket_handle(const socket_handle&) = delete;
    socket_handle& operator=(const socket_handle&) = delete;
    ~socket_handle() { close(); }
    int fd() const { return fd_; }
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    mk_error close() {
        if (fd_ < 0) return MK_ERR_NET_ADDR_IN_USE;
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? MK_OK : mk_net_map_errno(errno);
    }

  private:
    int fd_ = -1;
};

mk_error resolve(const char* host, uint16_t port, sockaddr_in* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) {
        switch (rc) {
            case EAI_NONAME:
            case EAI_AGAIN:
            case EAI_FAIL:
                return MK_ERR_NET_HOST;
            case EAI_MEMORY:
                return MK_ERR_NET_NOMEM;
            default:
                // No IPv4 address for a known name, and every other resolver failure.
                return MK_ERR_NET_OTHER;
        }
    }
    mk_error e = MK_ERR_NET_OTHER;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen == sizeof(sockaddr_in)) {
            std::memcpy(out, ai->ai_addr, sizeof(sockaddr_in));
            out->sin_port = htons(port);
            e = MK_OK;
            break;
        }
    }
    freeaddrinfo(list);
    return e;
}

mk_error connect_to(const char* host, uint16_t port, socket_handle* sock) {
    sockaddr_in addr{};
    mk_error e = resolve(host, port, &addr);
    if (e != MK_OK) return e;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return mk_net_map_errno(errno);
    sock->reset(fd);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return MK_OK;
    if (errno != EINPROGRESS) return mk_net_map_errno(errno);
    e = wait_ready(fd, direction::write);
    if (e != MK_OK) return e;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return mk_net_map_errno(errno);
    return err == 0 ? MK_OK : mk_net_map_errno(err);
}

// Runs `call` (one send or one receive) on the non-blocking socket: the cancel cell is checked and
// the call tried at once; only when the socket is not ready does it wait and try again. Answers
// the call's byte count in *done.
template <typename Call>
mk_error when_ready(int fd, direction dir, Call call, size_t* done) {
    for (;;) {
        if (g_cancel.load()) return MK_ERR_NET_CANCELLED;
        ssize_t n = call();
        if (n >= 0) {
            *done = static_cast<size_t>(n);
            return MK_OK;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return mk_net_map_errno(errno);
        mk_error e = wait_ready(fd, dir);
        if (e != MK_OK) return e;
    }
}

// Sends everything. `more` tells the kernel that further bytes follow at once, so that a request
// text and its body leave in full segments instead of a short one that waits for an ACK.
mk_error send_all(int fd, const uint8_t* bytes, size_t length, bool more) {
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    while (length > 0) {
        size_t n = 0;
        mk_error e = when_ready(
            fd, direction::write, [&] { return ::send(fd, bytes, length, flags); }, &n);
        if (e != MK_OK) return e;
        bytes += n;
        length -= n;
    }
    return MK_OK;
}

// One receive of at most `capacity` bytes; *count 0 means the peer closed.
mk_error receive(int fd, uint8_t* buffer, size_t capacity, size_t* count) {
    *count = 0;
    return when_ready(
        fd, direction::read, [&] { return ::recv(fd, buffer, capacity, 0); }, count);
}

mk_error receive_from_socket(void* source, uint8_t* buffer, size_t capacity, size_t* count) {
    return receive(*static_cast<int*>(source), buffer, capacity, count);
}

mk_error run_exchange(const char* host, uint16_t port, const char* request, const void* body,
                      uint32_t body_length, mk_net_callback callback, void* context) {
    const size_t request_length = strnlen(request, k_max_request + 1);
    if (request_length == 0 || request_length > k_max_request) return MK_ERR_NET_NOMEM;
    socket_handle sock;
    mk_error e = connect_to(host, port, &sock);
    const bool with_body = body && body_length;
    if (e == MK_OK)
        e = send_all(sock.fd(), reinterpret_cast<const uint8_t*>(request), request_length, with_body);
    if (e == MK_OK && with_body)
        e = send_all(sock.fd(), static_cast<const uint8_t*>(body), body_length, false);
    if (e == MK_OK) {
        int fd = sock.fd();
        e = mk_net_read_reply(receive_from_socket, &fd, callback, context);
    }
    mk_error closed = sock.fd() >= 0 ? sock.close() : MK_OK;
    return e != MK_OK ? e : closed;
}

}  // namespace

mk_error mk_net_read_reply(mk_net_receive_fn receive, void* source, mk_net_callback callback, void* context) {
    if (!receive || !callback) return MK_ERR_NET_BAD_ARG;
    uint8_t buf[k_reply_buffer];
    size_t kept = 0;  // bytes of an unfinished line at the start of buf
    for (;;) {
        if (kept == sizeof buf) return MK_ERR_NET_BAD_REPLY;  // one line fills the whole buffer
        size_t n = 0;
        mk_error e = receive(source, buf + kept, sizeof buf - kept, &n);
        if (e != MK_OK) return e;
        if (n == 0) return MK_ERR_NET_BAD_REPLY;
        const size_t end = kept + n;
        size_t line_start = 0;
        bool header_done = false;
        for (size_t i = kept; i < end; ++i) {
            if (buf[i] != '\n') continue;
            if (i == line_start || buf[i - 1] != '\r') return MK_ERR_NET_BAD_REPLY;
            buf[i - 1] = 0;
            const auto length = static_cast<uint32_t>(i - 1 - line_start);
            e = callback(context, MK_NET_LINE, buf + line_start, length);
            if (e != MK_OK) return e;
            line_start = i + 1;
            if (length == 0) {
                header_done = true;
                break;
            }
        }
        if (header_done) {
            if (line_start < end) {
                e = callback(context, MK_NET_BODY, buf + line_start, static_cast<uint32_t>(end - line_start));
                if (e != MK_OK) return e;
            }
            break;
        }
        kept = end - line_start;
        std::memmove(buf, buf + line_start, kept);
    }
    for (;;) {
        size_t n = 0;
        mk_error e = receive(source, buf, sizeof buf, &n);
        if (e != MK_OK) return e;
        e = callback(context, MK_NET_BODY, buf, static_cast<uint32_t>(n));
        if (e != MK_OK || n == 0) return e;
    }
}

mk_error mk_net_map_errno(int err) {
    switch (err) {
        case EINTR:
        case EACCES:
        case EAGAIN:
        case EMSGSIZE:
        case ENETDOWN:
        case ENETUNREACH:
        case ENETRESET:
        case ECONNABORTED:
        case ECONNRESET:
        case ENOTCONN:
        case ESHUTDOWN:
        case EHOSTUNREACH:
        case EPIPE:
            return MK_ERR_NET_LOST;
        case EFAULT:
        case EINVAL:
        case ENOTSOCK:
        case EPROTOTYPE:
            return MK_ERR_NET_BAD_ARG;
        case EMFILE:
        case ENFILE:
            return MK_ERR_NET_TOO_MANY;
        case EINPROGRESS:
        case EALREADY:
        case EISCONN:
            return MK_ERR_NET_STARTED;
        case EPROTONOSUPPORT:
        case ESOCKTNOSUPPORT:
        case EOPNOTSUPP:
        case EAFNOSUPPORT:
            return MK_ERR_NET_UNSUPPORTED;
        case EADDRINUSE:
            return MK_ERR_NET_ADDR_IN_USE;
        case EADDRNOTAVAIL:
            return MK_ERR_NET_HOST;
        case ENOBUFS:
        case ENOMEM:
            return MK_ERR_NET_NOMEM;
        case ETIMEDOUT:
            return MK_ERR_NET_TIMEOUT;
        case ECONNREFUSED:
            return MK_ERR_NET_REFUSED;
        default:
            return MK_ERR_NET_OTHER;
    }
}

mk_error mk_net_startup() {
    // POSIX sockets need no library start; the byte keeps the module's state.
    if (g_started.exchange(1)) return MK_ERR_NET_STARTED;
    return MK_OK;
}

mk_error mk_net_cleanup() {
    if (!g_started.exchange(0)) return MK_ERR_NET_NOT_STARTED;
    return MK_OK;
}

mk_error mk_net_state() { return g_started.load() ? MK_ERR_NET_STARTED : MK_ERR_NET_NOT_STARTED; }

mk_error mk_http_exchange(const char* host, uint16_t port, const char* request, const void* body,
                          uint32_t body_length, mk_net_callback callback, void* context) {
    if (!host || !request || !callback) return MK_ERR_NET_BAD_ARG;
    if (g_cancel.load()) return MK_ERR_NET_CANCELLED;
    mk_error e = run_exchange(host, port, request, body, body_length, callback, context);
    if (e != MK_OK && !g_cancel.load()) {
        g_last_error.store(e);
        g_cancel.store(1);
    }
    return e;
}

void mk_net_set_timeout_ms(uint32_t ms) { g_timeout_ms.store(ms); }
uint32_t mk_net_timeout_ms() { return g_timeout_ms.load(); }

mk_error mk_net_cancel() {
    g_cancel.store(1);
    g_last_error.store(0);
    return MK_OK;
}

void mk_net_cancel_clear() { g_cancel.store(0); }
bool mk_net_cancelled() { return g_cancel.load() != 0; }

void mk_net_set_last_error(mk_error code) { g_last_error.store(code); }
mk_error mk_net_last_error() { return g_last_error.load(); }

void mk_net_set_proxy_flag(uint8_t flag) { g_proxy_flag.store(flag); }

void mk_net_set_unit_id(const char* unit_id) {
    if (!unit_id) return;
    mk_net_free_unit_id();
    g_unit_id = mk_str_dup(unit_id);
}

void mk_net_free_unit_id() {
    if (g_unit_id) mk_mem_free(g_unit_id);
    g_unit_id = nullptr;
}

const char* mk_net_unit_id() { return g_unit_id; }

const char* mk_app_version_string() { return "1"; }
const char* mk_app_version_string2() { return mk_app_version_string(); }

void mk_net_reset_settings() {
    g_setting_connect_s.store(30);
    g_setting_transfer_s.store(30);
    g_setting_option.store(0);
}

mk_net_settings mk_net_get_settings() {
    return {g_setting_connect_s.load(), g_setting_transfer_s.load(), g_setting_option.load()};
}
