// A scripted TCP peer on 127.0.0.1 for tests of network clients.
//
// The peer listens on an ephemeral loopback port and serves connections one after the other on its
// own thread. For each connection it first reads the request (an HTTP-style header block ending in
// an empty line and, when a Content-Length header says so, that many body bytes), records it, and
// then runs its script: send chunks, pause, close, reset, or hold silently. Every wait of the peer
// is bounded, so a client that misbehaves cannot hang a test; the destructor stops the peer at once.
//
//     tcp_peer::Peer peer({tcp_peer::send("HTTP/1.0 200 OK\r\n\r\n"), tcp_peer::pause(50),
//                          tcp_peer::send("xyz")});
//     ... connect the client to 127.0.0.1:peer.port() ...
//     EXPECT_EQ(peer.request(0), "GET / HTTP/1.0\r\n\r\n");
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tcp_peer {

struct Step {
    enum class Kind { send, pause, close, reset, hold };
    Kind kind;
    std::string bytes;  // send: the chunk
    int delay_ms = 0;   // pause: how long
};

Step send(std::string bytes);
Step pause(int ms);
Step close();  // orderly close (FIN); also what happens after the last step
Step reset();  // abortive close (RST)
Step hold();   // keep the connection open and silent until the peer is stopped

struct Script {
    std::vector<Step> steps;
    bool read_request = true;  // false: run the steps as soon as the connection is accepted
};

// An open loopback listening socket on an ephemeral port. `backlog` is the listen queue's length.
class Listener {
  public:
    explicit Listener(int backlog = 16);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    uint16_t port() const { return port_; }
    // Waits up to `wait` for a connection; -1 when none came or the listener is closed.
    int accept_for(std::chrono::milliseconds wait);
    void close();

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Reads one HTTP-style request from `fd`: up to the empty line, then Content-Length body bytes.
// Gives up after `limit` without progress, or as soon as `*stop` becomes true; returns what arrived.
std::string read_request(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5),
                         const std::atomic<bool>* stop = nullptr);

// Sends all of `bytes`; false when the connection failed.
bool send_all(int fd, const std::string& bytes);

class Peer {
  public:
    // Connection i runs scripts[i], the last script again for any further connection.
    explicit Peer(std::vector<Script> scripts);
    // One script for every connection.
    explicit Peer(std::vector<Step> steps);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    uint16_t port() const { return listener_.port(); }
    // The request of connection i as received ("" when it has not arrived).
    std::string request(size_t i = 0) const;
    size_t connections() const { return accepted_.load(); }
    // Waits until `n` connections have been served completely, at most `limit`.
    bool wait_served(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    void stop();

  private:
    void run();
    void serve(int fd, const Script& script);
    bool stopping() const { return stop_.load(); }

    Listener listener_;
    std::vector<Script> scripts_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::atomic<size_t> accepted_{0};
    std::atomic<size_t> served_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A loopback port with nothing listening on it (bound, then closed again).
uint16_t closed_port();

}  // namespace tcp_peer
