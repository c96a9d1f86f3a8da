// The reference services' loopback server.
#include "refservice/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "kit/runtime/mem.h"

namespace refservice {

namespace {

// Every wait in this file is sliced into steps of this length, so a set stop flag is seen within
// one step.
constexpr int k_step_ms = 50;
// The bound on a whole request, head and body together: 8 MiB. It also caps any Content-Length
// value that content_length accepts.
constexpr size_t k_request_max = size_t{8} * 1024 * 1024;
// How long serve() lets a client go without sending a byte before it takes what has arrived.
constexpr int k_read_limit_ms = 5000;

// Compares a against b ignoring ASCII case only; bytes outside A to Z must match exactly, and
// differing lengths fail at once.
bool ascii_iequal(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The body length the header block announces: 0 when none; SIZE_MAX when malformed.
size_t content_length(const std::string& head) {
    // Starts after the first newline, so the request line is never taken for a header; each pass
    // cuts out one line, drops a trailing CR and tests its name. Only the first Content-Length
    // line counts.
    size_t at = head.find('\n');
    while (at != std::string::npos && at + 1 < head.size()) {
        const size_t end = head.find('\n', at + 1);
        std::string line = head.substr(at + 1, (end == std::string::npos ? head.size() : end) - at - 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon != std::string::npos && ascii_iequal(line.substr(0, colon), "content-length")) {
            size_t i = colon + 1;
            while (i < line.size() && line[i] == ' ') ++i;
            // Only spaces may come before the digits; a tab or any trailing byte, as in
            // "Content-Length: 12x", leaves i short of the line end and makes the value malformed.
            size_t value = 0;
            size_t digits = 0;
            for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
                value = value * 10 + static_cast<size_t>(line[i] - '0');
                // Checking after every digit keeps value from overflowing: once it passes 8 MiB
                // the header is refused, whatever digits follow.
                if (value > k_request_max) return SIZE_MAX;
            }
            if (digits == 0 || i != line.size()) return SIZE_MAX;
            return value;
        }
        at = end;
    }
    return 0;
}

// Sends until all of bytes has gone or send fails or returns 0; *sent then says how far it got,
// which serve() records as bytes_sent. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void send_all(int fd, const std::string& bytes, size_t* sent) {
    while (*sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + *sent, bytes.size() - *sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        *sent += static_cast<size_t>(n);
    }
}

// The plain transcript line of an exchange; status reads "none" when nothing was sent.
std::string describe(const Exchange& e) {
    std::string line = "POST-target=" + e.target + " host=" + e.host + (e.via_proxy ? " proxy" : "") +
                       " album=" + e.album_id + " verdict=" + e.verdict;
    if (!e.fault.empty()) line += " fault=" + e.fault;
    line += " status=" + (e.status.empty() ? std::string("none") : e.status);
    line += " bytes=" + std::to_string(e.bytes_sent);
    return line;
}

}  // namespace

void Transcript::add(Exchange exchange) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The file is opened and closed for each exchange, so a path given to set_file() takes effect
    // from the next exchange on and nothing stays open between exchanges.
    if (!file_.empty()) {
        // The transcript is for the owner alone, like every file of ours.
        const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "a");
        // When fdopen fails the descriptor is still ours and is closed here; once fdopen succeeds,
        // fclose closes both.
        if (f == nullptr && fd >= 0) ::close(fd);
        if (f != nullptr) {
            // A json line is written as it stands; otherwise the line is numbered from 1, using
            // the count before this exchange is pushed.
            if (!exchange.json.empty())
                std::fprintf(f, "%s\n", exchange.json.c_str());
            else
                std::fprintf(f, "%zu %s\n", entries_.size() + 1, describe(exchange).c_str());
            std::fclose(f);
        }
    }
    // The entry is kept even when the file cannot be written.
    entries_.push_back(std::move(exchange));
}

std::vector<Exchange> Transcript::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

size_t Transcript::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void Transcript::set_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_ = path;
}

std::string read_http_request(int fd, int limit_ms, const std::atomic<bool>& stop) {
    std::string data;
    // wanted stays SIZE_MAX until the end of the header block is seen; then it becomes the full
    // request length.
    size_t wanted = SIZE_MAX;
    int idle_ms = 0;
    char chunk[4096];
    while (!stop.load() && idle_ms < limit_ms) {
        if (wanted == SIZE_MAX) {
            // Whichever of CRLF CRLF and LF LF comes first ends the head. Example: a CRLF blank
            // line at index 40 gives head_end 44, and Content-Length 10 makes wanted 54.
            size_t end = data.find("\r\n\r\n");
            size_t head_end = end + 4;
            const size_t lf_end = data.find("\n\n");
            if (lf_end != std::string::npos && (end == std::string::npos || lf_end < end)) {
                end = lf_end;
                head_end = lf_end + 2;
            }
            if (end != std::string::npos) {
                // The slice keeps the last header line's ending, which content_length needs to
                // read that line; a malformed length returns at once with what has been read, for
                // the handler to refuse.
                const size_t body = content_length(data.substr(0, end + 1));
                if (body == SIZE_MAX) return data;
                wanted = head_end + body;
            }
        }
        // Reaching 8 MiB ends the read even when more was announced.
        if (data.size() >= wanted || data.size() >= k_request_max) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, k_step_ms);
        if (ready < 0 && errno != EINTR) break;
        // Only quiet polls count toward limit_ms; any received bytes reset idle_ms, so a client
        // that trickles data keeps the read going.
        if (ready <= 0) {
            idle_ms += k_step_ms;
            continue;
        }
        // room never lets data grow past 8 MiB.
        const size_t room = std::min(sizeof chunk, k_request_max - data.size());
        const ssize_t n = ::recv(fd, chunk, room, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // 0 means the peer has closed its side; the request is then whatever arrived.
        if (n <= 0) break;
        data.append(chunk, static_cast<size_t>(n));
        idle_ms = 0;
    }
    return data;
}

Server::Server(Handler handler) : handler_(std::move(handler)) {}

Server::~Server() { stop(); }

bool Server::start(uint16_t port) {
    // Port 0 lets the system choose; getsockname then reads back the port actually bound, which
    // port() reports.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    const int yes = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    port_ = ntohs(address.sin_port);
    // stop_ is cleared before the thread starts, so a server stopped earlier can serve again.
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void Server::stop() {
    // Setting the flag first lets run() and any wait in serve() end within one step, so the join
    // returns.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

bool Server::wait_exchanges(size_t n, int limit_ms) const {
    for (int waited = 0; waited <= limit_ms; waited += 10) {
        if (const_cast<Transcript&>(transcript_).size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Sleeps in slices of at most 50 ms, checking the stop flag before each: 120 ms becomes 50, 50 and
// 20.
bool Server::pause(int ms) const {
    for (int waited = 0; waited < ms; waited += k_step_ms) {
        if (stop_.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(k_step_ms, ms - waited)));
    }
    return !stop_.load();
}

void Server::run() {
    // The service shares the process with the client under test: a test's allocation failure is
    // meant for the client alone.
    mk_mem_fault_ignore_thread();
    while (!stop_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The timeout lets the loop see stop_ every step even when no connection comes;
        // connections are served one after another on this thread.
        if (::poll(&p, 1, k_step_ms) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        ::close(fd);
    }
}

void Server::serve(int fd) {
    Exchange exchange;
    exchange.request = read_http_request(fd, k_read_limit_ms, stop_);
    const Action action = handler_(exchange.request, exchange);
    switch (action.kind) {
        case Action::Kind::close_at_once:
            break;
        case Action::Kind::reset: {
            // Linger on with a zero timeout makes the close after serve() send a reset instead of
            // an orderly end.
            const linger hard{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            break;
        }
        case Action::Kind::stall:
            // Whether or not the pause ran to its end, the connection is closed afterwards.
            pause(action.delay_ms);
            break;
        case Action::Kind::silence: {
            // Hold the connection open and quiet until the client gives up or the server stops.
            char sink[512];
            while (!stop_.load()) {
                pollfd p{fd, POLLIN, 0};
                const int ready = ::poll(&p, 1, k_step_ms);
                if (ready < 0 && errno != EINTR) break;
                // Received bytes are thrown away; the loop ends when the peer closes or a receive
                // fails.
                if (ready > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0) break;
            }
            break;
        }
        case Action::Kind::answer:
            // A stop during the delay sends nothing, leaving status "" and bytes_sent 0.
            if (action.delay_ms > 0 && !pause(action.delay_ms)) break;
            send_all(fd, action.bytes, &exchange.bytes_sent);
            // The status is the text before the first CRLF, or all of bytes when there is none.
            exchange.status = action.bytes.substr(0, action.bytes.find("\r\n"));
            break;
    }
    // Every action, a reset or silence included, leaves one transcript entry.
    transcript_.add(std::move(exchange));
}

}  // namespace refservice
