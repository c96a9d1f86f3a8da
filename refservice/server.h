// A loopback TCP server for the reference services, and the transcript of what it served.
//
// The server listens on 127.0.0.1 only (port 0 picks an ephemeral port) and serves one connection
// at a time on its own thread: it reads one HTTP request (header block, then Content-Length body
// bytes, both bounded in size and time), asks the handler what to do, and does it. It never opens a
// connection of its own. stop() ends every wait within a poll step. The clients it serves make one
// request at a time, so one connection at a time is enough; every wait is bounded, so a stalled
// client holds the listener for at most the read limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace refservice {

// What the server does with one connection after reading its request.
struct Action {
    // silence: hold the connection quiet until the client goes; stall: the same for at most
    // delay_ms, then close; reset: close with a reset instead of an orderly end.
    enum class Kind { answer, close_at_once, silence, stall, reset };
    Kind kind = Kind::answer;
    std::string bytes;  // the answer, sent as it stands
    int delay_ms = 0;   // wait before answering
};

// One exchange as the server saw it.
struct Exchange {
    std::string request;  // every byte received
    std::string target;   // request target as sent
    std::string host;     // value of the Host header
    bool via_proxy = false;
    std::string album_id;  // decoded from the request, "" when it could not be decoded
    std::string verdict;   // "ok", or why the request was refused
    std::string fault;     // fault mode applied, "" for none
    std::string status;    // status line sent, "" when nothing was sent
    size_t bytes_sent = 0;
    std::string json;  // when set, the transcript line of this exchange instead of the plain one
};

class Transcript {
  public:
    void add(Exchange exchange);
    std::vector<Exchange> entries() const;
    size_t size() const;
    // Appends a line per exchange to this file as exchanges happen ("" for none).
    void set_file(const std::string& path);

  private:
    mutable std::mutex mutex_;
    std::vector<Exchange> entries_;
    std::string file_;
};

using Handler = std::function<Action(const std::string& request, Exchange& exchange)>;

class Server {
  public:
    explicit Server(Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1:port and starts serving; false when the port cannot be had.
    bool start(uint16_t port = 0);
    void stop();
    uint16_t port() const { return port_; }
    Transcript& transcript() { return transcript_; }
    // Waits until n exchanges are in the transcript, at most limit_ms.
    bool wait_exchanges(size_t n, int limit_ms = 10000) const;

  private:
    void run();
    void serve(int fd);
    bool pause(int ms) const;  // false when stopped meanwhile

    Handler handler_;
    Transcript transcript_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads one HTTP request: the header block up to the empty line, then as many body bytes as its
// Content-Length says. At most 8 MiB; gives up after limit_ms without progress. A head whose lines
// end in LF alone is taken too, so that the handler can say what is wrong with it.
std::string read_http_request(int fd, int limit_ms, const std::atomic<bool>& stop);

}  // namespace refservice
