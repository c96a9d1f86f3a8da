// HTTP/1.0 origin and proxy peer: see http_peer.h.
#include "testing/http_peer.h"

#include <strings.h>
#include <chrono>

#include <sys/socket.h>
#include <unistd.h>

namespace http_peer {

namespace {

// Base64 with the standard alphabet and padding, written here so that the peer checks the client's
// encoding instead of mirroring it.
std::string base64(const std::string& in) {
    // The loop encodes each full group of three bytes as four characters, taking six bits at a
    // time from the high end of a 24-bit value. The test i + 2 < size admits only whole groups, so
    // "abcd" runs the loop once and leaves i at 3 with one byte for the branches below. An input
    // whose length is a multiple of three takes neither branch and gets no padding.
    static constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // The uint8_t casts keep bytes above 127 from sign-extending into the upper bits of v.
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += k_alphabet[(v >> s) & 63];
    }
    // One byte left: its 8 bits fill two characters, the second padded with zero bits, and "=="
    // completes the four; "abcd" thus ends in "ZA==".
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += k_alphabet[(v >> 18) & 63];
        out += k_alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += k_alphabet[(v >> 18) & 63];
        out += k_alphabet[(v >> 12) & 63];
        out += k_alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string path_of(const Request& request) {
    if (!request.via_proxy) return request.target;
    size_t authority = request.target.find("://") + 3;
    size_t slash = request.target.find('/', authority);
    return slash == std::string::npos ? "/" : request.target.substr(slash);
}

}  // namespace

// Without a Content-Length the client can find the body's end only by the close, which run() makes
// right after sending.
Response Response::ok(const std::string& body, bool with_length) {
    std::string raw = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (with_length) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return {raw + "\r\n" + body};
}

Response Response::redirect(const std::string& location, int status, const std::string& body) {
    return {"HTTP/1.0 " + std::to_string(status) + " Found\r\nLocation: " + location +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

Response Response::status(int code, const std::string& reason, const std::string& body) {
    return {"HTTP/1.0 " + std::to_string(code) + " " + reason +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

// The stated length is pasted in as text, so a test may state more bytes than follow or a value
// that is not a number.
Response Response::oversize(const std::string& body, const std::string& stated) {
    return {"HTTP/1.0 200 OK\r\nContent-Length: " + stated + "\r\n\r\n" + body};
}

// The body "hi" matches its Content-Length of 2, so only the first line is malformed.
Response Response::garbage(const std::string& first_line) {
    return {first_line + "\r\nContent-Length: 2\r\n\r\nhi"};
}

// Searches in received order, so with duplicate names the first one wins.
std::string Request::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return {};
}

bool Request::has_header(const std::string& name) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
}

// Splits at the first empty line. The head keeps the last header's CRLF (head_end + 2), so every
// header line ends in CRLF. Everything after the four bytes is the body, whatever its length.
// Without an empty line the whole input is head and the body stays empty.
Request parse_request(const std::string& raw) {
    Request r;
    r.raw = raw;
    size_t head_end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, head_end == std::string::npos ? raw.size() : head_end + 2);
    if (head_end != std::string::npos) r.body = raw.substr(head_end + 4);
    size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
        size_t eol = head.find("\r\n", pos);
        if (eol == std::string::npos) eol = head.size();
        std::string line = head.substr(pos, eol - pos);
        pos = eol + 2;
        if (first) {
            first = false;
            // For "GET /x HTTP/1.0", a is the first space and b the second: method "GET", target
            // "/x", version "HTTP/1.0". With one space the target runs to the end of the line and
            // the version stays empty; with none, only the method is set.
            size_t a = line.find(' ');
            size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
            r.method = line.substr(0, a);
            if (a != std::string::npos) r.target = line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
            if (b != std::string::npos) r.version = line.substr(b + 1);
            r.via_proxy = r.target.find("://") != std::string::npos;
            continue;
        }
        // Lines without a colon are skipped. The name is kept as received; only spaces, not tabs,
        // are stripped from the start of the value.
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    return r;
}

// The thread starts here, so a request that arrives before route() is called gets 404.
Server::Server() {
    thread_ = std::thread([this] { run(); });
}

// run() sees stop_ between accepts that wait at most 20 ms, and read_request watches it too, so
// the join does not wait on a silent client.
Server::~Server() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

std::string Server::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

// Replaces any answer already set for the path; the stored copy is sent again to every request for
// it.
void Server::route(const std::string& path, Response response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
}

// Kept as the exact header value expected, because run() compares by string equality.
void Server::require_proxy_auth(const std::string& user, const std::string& password) {
    std::lock_guard lock(mutex_);
    proxy_credentials_ = "Basic " + base64(user + ":" + password);
}

// A copy taken under the lock, so the caller can read it while the server thread keeps appending.
std::vector<Request> Server::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Polls every 5 ms. The count is checked before the clock, so a count already reached answers true
// even with a zero limit.
bool Server::wait_requests(size_t n, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (requests_.size() >= n) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Server::run() {
    while (!stop_.load()) {
        // A timeout and a failed accept both give fd < 0.
        int fd = listener_.accept_for(std::chrono::milliseconds(20));
        if (fd < 0) continue;
        Request request = parse_request(tcp_peer::read_request(fd, std::chrono::seconds(5), &stop_));
        Response response;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            // Credentials are checked only on absolute-URL requests and only once set; origin
            // requests are never asked for them. The request is recorded before this check, so a
            // 407 request still counts.
            if (request.via_proxy && !proxy_credentials_.empty() &&
                request.header("Proxy-Authorization") != proxy_credentials_) {
                response = Response::status(407, "Proxy Authentication Required");
            } else {
                auto it = routes_.find(path_of(request));
                response = it != routes_.end() ? it->second : Response::status(404, "Not Found");
            }
        }
        // Sent outside the lock, so a slow client does not hold up route() or requests(). The send
        // result is ignored, and shutting the write side before close gives the client an orderly
        // end.
        tcp_peer::send_all(fd, response.raw);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
}

}  // namespace http_peer
