// Scripted TCP peer: see tcp_peer.h.
#include "testing/tcp_peer.h"

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tcp_peer {

namespace {

// Hold and accept waits are cut into steps of this length so that a stop takes effect quickly.
constexpr int k_step_ms = 20;
// A held connection is released after this long even when nobody stops the peer.
constexpr auto k_hold_limit = std::chrono::seconds(60);

// The decimal value of a Content-Length header in `head`, or 0.
size_t content_length(const std::string& head) {
    // Scans the lines for a name matching "content-length:" in any case. Blanks anywhere in the
    // value are skipped; any other non-digit answers 0. Once the value passes 2^28 the next digit
    // also answers 0, so the multiply cannot overflow. A line holding only the name fails the
    // length test and is passed over.
    size_t pos = 0;
    while (pos < head.size()) {
        size_t eol = head.find("\r\n", pos);
        if (eol == std::string::npos) eol = head.size();
        std::string line = head.substr(pos, eol - pos);
        static constexpr char k_name[] = "content-length:";
        if (line.size() > sizeof k_name - 1 && strncasecmp(line.c_str(), k_name, sizeof k_name - 1) == 0) {
            size_t value = 0;
            for (size_t i = sizeof k_name - 1; i < line.size(); ++i) {
                char c = line[i];
                if (c == ' ' || c == '\t') continue;
                if (c < '0' || c > '9' || value > (1u << 28)) return 0;
                value = value * 10 + static_cast<size_t>(c - '0');
            }
            // The first matching line decides; later Content-Length lines are never looked at.
            return value;
        }
        // A last line without CRLF puts pos two past the end, which ends the loop.
        pos = eol + 2;
    }
    return 0;
}

}  // namespace

Step send(std::string bytes) { return {Step::Kind::send, std::move(bytes), 0}; }
Step pause(int ms) { return {Step::Kind::pause, {}, ms}; }
Step close() { return {Step::Kind::close, {}, 0}; }
Step reset() { return {Step::Kind::reset, {}, 0}; }
Step hold() { return {Step::Kind::hold, {}, 0}; }

// Binding port 0 lets the kernel pick an ephemeral port, which getsockname reads back. On any
// failure fd_ ends at -1 and port_ stays 0, so accept_for answers -1 and nothing throws.
Listener::Listener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd_, backlog) < 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        close();
        return;
    }
    port_ = ntohs(addr.sin_port);
}

Listener::~Listener() { close(); }

// Setting fd_ to -1 makes a second call harmless, as when stop() and then the destructor close the
// same listener.
void Listener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The poll bounds the wait; an accept that still fails answers -1 as well.
int Listener::accept_for(std::chrono::milliseconds wait) {
    if (fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(wait.count()));
    if (n <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

// want stays npos until the empty line arrives, then becomes head plus body length. For "POST /
// HTTP/1.0\r\nContent-Length: 5\r\n\r\n" the empty line is found at 34, so want = 34 + 4 + 5 = 43:
// the 38-byte head and 5 body bytes.
std::string read_request(int fd, std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
    std::string got;
    size_t want = std::string::npos;  // total bytes once the header block is complete
    char buf[4096];
    // The limit is an idle limit: each chunk received restarts it, so a slow but steady sender is
    // never cut off.
    auto idle_until = std::chrono::steady_clock::now() + limit;
    while (want == std::string::npos || got.size() < want) {
        if (stop && stop->load()) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idle_until -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // Each poll lasts at most 20 ms, so a stop is seen quickly.
        int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), k_step_ms)));
        // EINTR is retried; another poll error, a recv error or a close (recv 0) ends the read
        // with what arrived.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        idle_until = std::chrono::steady_clock::now() + limit;
        got.append(buf, static_cast<size_t>(n));
        if (want == std::string::npos) {
            size_t end = got.find("\r\n\r\n");
            // content_length gets the head with the last header's CRLF. Bytes past want that came
            // in the same recv stay in got.
            if (end != std::string::npos) want = end + 4 + content_length(got.substr(0, end + 2));
        }
    }
    return got;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
// into an error return instead of SIGPIPE. A return of 0 counts as failure, so the loop cannot
// spin.
bool send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// An empty list becomes one empty script: each connection has its request read and is then closed,
// and scripts_.size() - 1 in run() cannot underflow.
Peer::Peer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    if (scripts_.empty()) scripts_.push_back({});
    thread_ = std::thread([this] { run(); });
}

Peer::Peer(std::vector<Step> steps) : Peer(std::vector<Script>{Script{std::move(steps), true}}) {}

Peer::~Peer() { stop(); }

// The flag comes first so run() and serve() leave their loops; the listener is closed only after
// the join, so the thread never polls a closed descriptor.
void Peer::stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    listener_.close();
}

std::string Peer::request(size_t i) const {
    std::lock_guard lock(mutex_);
    return i < requests_.size() ? requests_[i] : std::string();
}

// served_ grows only after a connection is closed, so a true answer means requests 0 to n - 1 are
// recorded.
bool Peer::wait_served(size_t n, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (served_.load() < n) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// accepted_ grows before serving, so connections() includes the one in progress; an index past the
// last script reuses the last.
void Peer::run() {
    while (!stopping()) {
        int fd = listener_.accept_for(std::chrono::milliseconds(k_step_ms));
        if (fd < 0) continue;
        size_t index = accepted_.fetch_add(1);
        serve(fd, scripts_[std::min(index, scripts_.size() - 1)]);
        served_.fetch_add(1);
    }
}

// The request is recorded even when empty (read_request false, or nothing arrived), so request(i)
// stays aligned with connection i.
void Peer::serve(int fd, const Script& script) {
    std::string request =
        script.read_request ? read_request(fd, std::chrono::seconds(5), &stop_) : std::string();
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    bool reset_it = false;
    for (const Step& step : script.steps) {
        if (stopping()) break;
        if (step.kind == Step::Kind::send) {
            if (!send_all(fd, step.bytes)) break;
        } else if (step.kind == Step::Kind::pause) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.delay_ms);
            while (!stopping() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(step.delay_ms, k_step_ms)));
        } else if (step.kind == Step::Kind::hold) {
            auto until = std::chrono::steady_clock::now() + k_hold_limit;
            while (!stopping() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(k_step_ms));
            break;
        } else if (step.kind == Step::Kind::reset) {
            reset_it = true;
            break;
        } else {
            break;
        }
    }
    // SO_LINGER with a zero timeout makes close() send RST and drop unsent data; otherwise
    // shutting the write side sends FIN after queued bytes.
    if (reset_it) {
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else {
        ::shutdown(fd, SHUT_WR);
    }
    ::close(fd);
}

// Nothing listens on the answered port once the listener is closed, so connecting to it is refused
// until something binds it again.
uint16_t closed_port() {
    Listener listener;
    uint16_t port = listener.port();
    listener.close();
    return port;
}

}  // namespace tcp_peer
