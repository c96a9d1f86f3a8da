// An in-process HTTP/1.0 origin on 127.0.0.1 that also answers as a proxy.
//
// The server listens on an ephemeral loopback port and serves one connection at a time on its own
// thread: it reads one request, records it (request line, headers, body), sends the answer chosen
// for the request's path and closes the connection. A request whose target is an absolute URL
// ("GET http://host:port/path HTTP/1.0") is a proxy request: when proxy credentials are set it must
// carry the matching "Proxy-Authorization: Basic" header (else 407), and it is answered from the
// same routes by the URL's path. Paths without a route get 404.
//
//     http_peer::Server server;
//     server.route("/a", http_peer::Response::ok("body"));
//     server.route("/old", http_peer::Response::redirect(server.url("/a")));
//     ... request server.url("/old") ...
//     EXPECT_EQ(server.requests()[1].target, "/a");
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/tcp_peer.h"

namespace http_peer {

// The exact bytes of one answer; the server closes the connection after sending them.
struct Response {
    std::string raw;

    // 200 with a Content-Length (or without one, the body ending at the close).
    static Response ok(const std::string& body, bool with_length = true);
    // A 3xx answer with a Location header.
    static Response redirect(const std::string& location, int status = 302, const std::string& body = "");
    // Any status with a short body and its Content-Length ("404 Not Found", "500 Internal ...").
    static Response status(int code, const std::string& reason, const std::string& body = "");
    // 200 whose Content-Length states `stated` bytes while only `body` follows.
    static Response oversize(const std::string& body, const std::string& stated);
    // A first line that is not an HTTP status line, then an empty line and a body.
    static Response garbage(const std::string& first_line);
};

struct Request {
    std::string raw;  // every byte received
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, value without leading blanks
    std::string body;
    bool via_proxy = false;  // the target was an absolute URL

    // The value of the first header of that name (case ignored), "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

// Splits the raw bytes of one request.
Request parse_request(const std::string& raw);

class Server {
  public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const { return listener_.port(); }
    // "http://127.0.0.1:<port><path>"
    std::string url(const std::string& path) const;
    // The answer for an exact path (the query part included).
    void route(const std::string& path, Response response);
    // Proxy requests must carry Basic credentials of this user and password.
    void require_proxy_auth(const std::string& user, const std::string& password);

    std::vector<Request> requests() const;
    // Waits until `n` requests have arrived, at most `limit`.
    bool wait_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    void run();

    tcp_peer::Listener listener_;
    mutable std::mutex mutex_;
    std::map<std::string, Response> routes_;
    std::string proxy_credentials_;  // "Basic <base64>" or ""
    std::vector<Request> requests_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace http_peer
