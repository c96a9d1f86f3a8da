/*
 * Tests mk_http_exchange against scripted loopback peers. The exchange sends a request and an
 * optional body to an IPv4 host, then passes each header line and after them the body chunks to a
 * callback. A failed exchange raises a process-wide cancel cell and records its error in a
 * last-error cell. While the cell is raised, later exchanges end at once, so the fixture clears
 * both around every test and restores the wait time-out that some tests shorten.
 */
#include "kit/runtime/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/runtime/mem.h"
#include "testing/tcp_peer.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

struct Event {
    uint32_t kind;
    std::string bytes;
    // Defaulted equality lets whole event vectors be compared in one expectation.
    bool operator==(const Event&) const = default;
};

struct Recorder {
    std::vector<Event> events;
    mk_error answer_on_line = 0;  // answered to the second header line
};

mk_error record(void* context, uint32_t kind, const uint8_t* bytes, uint32_t length) {
    auto& r = *static_cast<Recorder*>(context);
    if (kind == MK_NET_LINE) {
        // Reads one byte past the length, where the exchange is expected to hold a zero.
        EXPECT_EQ(bytes[length], 0) << "lines are zero-terminated";
    }
    r.events.push_back({kind, std::string(reinterpret_cast<const char*>(bytes), length)});
    // The answer is given only when the second recorded event is a line, and a non-zero answer
    // ends the exchange.
    if (kind == MK_NET_LINE && r.events.size() == 2) return r.answer_on_line;
    return 0;
}

const char k_request[] = "GET / HTTP/1.0\r\n\r\n";

class Socket : public ::testing::Test {
  protected:
    void SetUp() override {
        mk_mem_init();
        mk_net_cancel_clear();
        mk_net_set_last_error(0);
    }
    void TearDown() override {
        // Puts back the 30000 ms wait that several tests shorten, since that setting outlives the
        // test.
        mk_net_set_timeout_ms(30000);
        mk_net_cancel_clear();
        mk_net_set_last_error(0);
        mk_net_free_unit_id();
        mk_mem_shutdown();
    }
    mk_error exchange(uint16_t port, Recorder* r, const char* request = k_request,
                      const std::string& body = "") {
        return mk_http_exchange("127.0.0.1", port, request, body.data(), static_cast<uint32_t>(body.size()),
                                record, r);
    }
};

TEST_F(Socket, HeaderLinesAndBodyReachTheCallbackInOrder) {
    // Lines arrive without their CR LF, an empty line marks the end of the header, and an empty
    // body event follows the last body bytes.
    const std::vector<Event> expected = {
        {MK_NET_LINE, "HTTP/1.0 200 OK"},
        {MK_NET_LINE, "A: b"},
        {MK_NET_LINE, ""},
        {MK_NET_BODY, "xyz"},
        {MK_NET_BODY, ""},
    };
    // The same reply in one piece, and cut inside a line and between CR and LF.
    const std::vector<std::vector<tcp_peer::Step>> scripts = {
        {tcp_peer::send("HTTP/1.0 200 OK\r\nA: b\r\n\r\nxyz")},
        {tcp_peer::send("HTTP/1.0 2"), tcp_peer::pause(30), tcp_peer::send("00 OK\r"), tcp_peer::pause(30),
         tcp_peer::send("\nA: b\r\n"), tcp_peer::pause(30), tcp_peer::send("\r\n"), tcp_peer::pause(30),
         tcp_peer::send("xyz")},
    };
    // Both scripts must give identical events, so line splitting does not depend on how the reply
    // is cut into reads.
    for (const auto& steps : scripts) {
        tcp_peer::Peer peer(steps);
        Recorder r;
        ASSERT_EQ(exchange(peer.port(), &r), 0u);
        EXPECT_EQ(r.events, expected);
        EXPECT_EQ(peer.request(0), k_request);
    }
    EXPECT_FALSE(mk_net_cancelled());
    EXPECT_EQ(mk_net_last_error(), 0u);
}

TEST_F(Socket, LargeBodyIsSentCompletely) {
    const std::string body(1 << 20, 'b');
    const std::string request =
        "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    tcp_peer::Peer peer({tcp_peer::send("HTTP/1.0 200 OK\r\n\r\n")});
    Recorder r;
    ASSERT_EQ(exchange(peer.port(), &r, request.c_str(), body), 0u);
    // The peer must receive the request text followed by all of the 1 MiB body.
    EXPECT_EQ(peer.request(0), request + body);
}

TEST_F(Socket, BadRepliesFailAndRaiseTheCancelCell) {
    struct Case {
        const char* name;
        std::vector<tcp_peer::Step> steps;
        mk_error expected;
    };
    const Case cases[] = {
        {"bare line feed", {tcp_peer::send("HTTP/1.0 200 OK\nA: b\r\n\r\n")}, MK_ERR_NET_BAD_REPLY},
        {"line filling the buffer",
         {tcp_peer::send(std::string(1024, 'h')), tcp_peer::hold()},
         MK_ERR_NET_BAD_REPLY},
        {"immediate close", {tcp_peer::close()}, MK_ERR_NET_BAD_REPLY},
        {"close inside the header", {tcp_peer::send("HTTP/1.0 200 OK\r\nA: b")}, MK_ERR_NET_BAD_REPLY},
        {"reset",
         {tcp_peer::send("HTTP/1.0 200 OK\r\n"), tcp_peer::pause(50), tcp_peer::reset()},
         MK_ERR_NET_LOST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mk_net_cancel_clear();
        mk_net_set_last_error(0);
        tcp_peer::Peer peer(c.steps);
        Recorder r;
        auto start = clock_type::now();
        EXPECT_EQ(exchange(peer.port(), &r), c.expected);
        // Each failure is found from the data or the connection state, well inside the default
        // wait of 30 s.
        EXPECT_LT(clock_type::now() - start, 2s) << "fails at once, not after the time-out";
        // Every failure raises the cancel cell and records the same code as the last error.
        EXPECT_TRUE(mk_net_cancelled());
        EXPECT_EQ(mk_net_last_error(), c.expected);
    }
}

TEST_F(Socket, ConnectFailures) {
    struct Case {
        const char* host;
        uint16_t port;
        mk_error expected;
    };
    // A closed local port is refused, a name under .invalid cannot resolve, and an IPv6 literal
    // has no IPv4 address.
    const Case cases[] = {
        {"127.0.0.1", tcp_peer::closed_port(), MK_ERR_NET_REFUSED},
        {"host.invalid", 80, MK_ERR_NET_HOST},
        {"::1", 80, MK_ERR_NET_OTHER},  // a name without an IPv4 address
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        mk_net_cancel_clear();
        Recorder r;
        EXPECT_EQ(mk_http_exchange(c.host, c.port, k_request, nullptr, 0, record, &r), c.expected);
        EXPECT_EQ(mk_net_last_error(), c.expected);
        EXPECT_TRUE(mk_net_cancelled());
        // No event reaches the callback when the connection is never made.
        EXPECT_TRUE(r.events.empty());
    }
}

TEST_F(Socket, SilentPeerTimesOut) {
    mk_net_set_timeout_ms(500);
    tcp_peer::Peer peer({tcp_peer::hold()});
    Recorder r;
    auto start = clock_type::now();
    EXPECT_EQ(exchange(peer.port(), &r), MK_ERR_NET_TIMEOUT);
    auto took = clock_type::now() - start;
    // The exchange must wait the full 500 ms before giving up.
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 10s) << "the shortened time-out, not the default of 30 s";
    EXPECT_EQ(mk_net_last_error(), MK_ERR_NET_TIMEOUT);
}

// The recorder of the stalled exchange tells the cancelling thread when the status line is in.
struct StallRecorder {
    // Atomic because the exchange thread counts lines while the canceller thread reads them.
    std::atomic<int> lines{0};
};

mk_error count_lines(void* context, uint32_t kind, const uint8_t*, uint32_t) {
    if (kind == MK_NET_LINE) static_cast<StallRecorder*>(context)->lines.fetch_add(1);
    return 0;
}

TEST_F(Socket, CancelFromAnotherThreadEndsAStalledExchange) {
    tcp_peer::Peer peer({tcp_peer::send("HTTP/1.0 200 OK\r\n"), tcp_peer::hold()});
    // A non-zero last error is set first so that the final check shows the cancel cleared it.
    mk_net_set_last_error(0x12345678);
    StallRecorder r;
    std::atomic<int64_t> cancelled_at{0};
    std::thread canceller([&] {
        // Cancel only once the exchange is waiting for the rest of the header, however slowly the
        // machine runs; give up after a while so that a broken exchange cannot hang the test.
        auto give_up = clock_type::now() + 20s;
        while (r.lines.load() == 0 && clock_type::now() < give_up) std::this_thread::sleep_for(5ms);
        // The extra 300 ms leaves the exchange blocked, waiting for more header, before the cancel
        // arrives.
        std::this_thread::sleep_for(300ms);
        // The time is kept as a raw tick count so it fits in an atomic integer.
        cancelled_at.store(clock_type::now().time_since_epoch().count());
        mk_net_cancel();
    });
    mk_error e = mk_http_exchange("127.0.0.1", peer.port(), k_request, nullptr, 0, count_lines, &r);
    auto ended_at = clock_type::now();
    canceller.join();
    EXPECT_EQ(e, MK_ERR_NET_CANCELLED);
    EXPECT_EQ(r.lines.load(), 1);
    // The stalled exchange must end within a second of the cancel, not at the 30 s wait.
    EXPECT_LT(ended_at - clock_type::time_point(clock_type::duration(cancelled_at.load())), 1s);
    EXPECT_EQ(mk_net_last_error(), 0u) << "the cancel cleared it; a cancelled exchange records nothing";
}

// A loopback listener that never accepts, with its one-place queue taken: the kernel drops further
// connection requests, so a connect to it stays pending.
class StalledListener {
  public:
    // The filler socket connects to a listener that never accepts and takes its queue place;
    // filled_ records whether that worked, and port() returns 0 otherwise so the test can refuse
    // to run.
    StalledListener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(listener_.port());
        filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        filled_ =
            filler_fd_ >= 0 && ::connect(filler_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~StalledListener() {
        if (filler_fd_ >= 0) ::close(filler_fd_);
    }
    uint16_t port() const { return filled_ ? listener_.port() : 0; }

  private:
    // Initialised before the constructor body runs, since the body reads its port.
    tcp_peer::Listener listener_{0};
    int filler_fd_ = -1;
    bool filled_ = false;
};

TEST_F(Socket, PendingConnectTimesOutOrIsCancelled) {
    StalledListener listener;
    ASSERT_NE(listener.port(), 0);
    mk_net_set_timeout_ms(500);
    Recorder r;
    auto start = clock_type::now();
    EXPECT_EQ(exchange(listener.port(), &r), MK_ERR_NET_TIMEOUT);
    EXPECT_GE(clock_type::now() - start, 500ms);
    EXPECT_LT(clock_type::now() - start, 10s);

    // With the long wait and a cleared cell, the second exchange can end only through the cancel,
    // not through a time-out or the cell raised by the first failure.
    mk_net_set_timeout_ms(30000);
    mk_net_cancel_clear();
    std::atomic<int64_t> cancelled_at{0};
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        cancelled_at.store(clock_type::now().time_since_epoch().count());
        mk_net_cancel();
    });
    EXPECT_EQ(exchange(listener.port(), &r), MK_ERR_NET_CANCELLED);
    auto ended_at = clock_type::now();
    canceller.join();
    EXPECT_LT(ended_at - clock_type::time_point(clock_type::duration(cancelled_at.load())), 1s)
        << "a cancel ends the connect at the next poll";
    // The recorder is shared by both exchanges and stays empty, because no reply was ever read.
    EXPECT_TRUE(r.events.empty());
}

TEST_F(Socket, RaisedCellEndsLaterExchangesAtOnce) {
    tcp_peer::Peer peer({tcp_peer::send("HTTP/1.0 200 OK\n")});
    Recorder r;
    // A bare line feed fails the first exchange and raises the cell.
    EXPECT_EQ(exchange(peer.port(), &r), MK_ERR_NET_BAD_REPLY);
    // The second exchange makes no connection and keeps the first error.
    EXPECT_EQ(exchange(peer.port(), &r), MK_ERR_NET_CANCELLED);
    EXPECT_EQ(mk_net_last_error(), MK_ERR_NET_BAD_REPLY);
    // Only one connection reached the peer, so the second exchange ended before connecting.
    EXPECT_EQ(peer.connections(), 1u);
    mk_net_cancel_clear();
    EXPECT_FALSE(mk_net_cancelled());
}

TEST_F(Socket, CallbackAnswerEndsTheExchange) {
    tcp_peer::Peer peer({tcp_peer::send("HTTP/1.0 200 OK\r\nA: b\r\nC: d\r\n\r\nxyz")});
    Recorder r;
    r.answer_on_line = 0x90080077;
    EXPECT_EQ(exchange(peer.port(), &r), 0x90080077u);
    // The exchange stops after the A: b line, so the C: d line and the body never reach the
    // callback.
    EXPECT_EQ(r.events.size(), 2u);
}

TEST_F(Socket, RequestTextMustFitTheBuffer) {
    const std::string long_request(1024, 'r');
    const std::string tail = " HTTP/1.0\r\n\r\n";
    // "GET /" plus 1005 r's plus the 13-character tail makes 1023 characters, which is accepted,
    // while the 1024-character text is refused.
    const std::string longest = "GET /" + std::string(1023 - 5 - tail.size(), 'r') + tail;
    tcp_peer::Peer peer({tcp_peer::send("HTTP/1.0 200 OK\r\n\r\n")});
    Recorder r;
    EXPECT_EQ(exchange(peer.port(), &r, long_request.c_str()), MK_ERR_NET_NOMEM);
    // Clears the cell so that one raised by the failure cannot turn the next call into
    // MK_ERR_NET_CANCELLED.
    mk_net_cancel_clear();
    // An empty request text is refused with the same code.
    EXPECT_EQ(exchange(peer.port(), &r, ""), MK_ERR_NET_NOMEM);
    mk_net_cancel_clear();
    EXPECT_EQ(exchange(peer.port(), &r, longest.c_str()), 0u);
    // A null host is an argument error.
    EXPECT_EQ(mk_http_exchange(nullptr, 80, k_request, nullptr, 0, record, &r), MK_ERR_NET_BAD_ARG);
}

TEST_F(Socket, ModuleCells) {
    EXPECT_EQ(mk_net_state(), MK_ERR_NET_NOT_STARTED);
    EXPECT_EQ(mk_net_cleanup(), MK_ERR_NET_NOT_STARTED);
    EXPECT_EQ(mk_net_startup(), 0u);
    // Starting twice fails, and cleanup succeeds only after a start.
    EXPECT_EQ(mk_net_startup(), MK_ERR_NET_STARTED);
    EXPECT_EQ(mk_net_cleanup(), 0u);

    // A second card in one run must not keep the first unit's id.
    mk_net_set_unit_id("unit-A");
    mk_net_set_unit_id("unit-B");
    EXPECT_STREQ(mk_net_unit_id(), "unit-B");
    mk_net_set_unit_id(nullptr);
    // Setting null keeps the current id, while each non-null set replaces the one before.
    EXPECT_STREQ(mk_net_unit_id(), "unit-B");
    mk_net_free_unit_id();
    EXPECT_EQ(mk_net_unit_id(), nullptr);

    EXPECT_STREQ(mk_app_version_string(), "1");
    EXPECT_STREQ(mk_app_version_string2(), "1");
    mk_net_reset_settings();
    mk_net_settings settings = mk_net_get_settings();
    EXPECT_EQ(settings.connect_timeout_s, 30u);
    EXPECT_EQ(settings.transfer_timeout_s, 30u);
    EXPECT_EQ(settings.option, 0u);
    EXPECT_EQ(mk_net_timeout_ms(), 30000u);  // the time-out of the waits is a cell of its own
    EXPECT_EQ(mk_net_map_errno(ECONNRESET), MK_ERR_NET_LOST);
    EXPECT_EQ(mk_net_map_errno(EMFILE), MK_ERR_NET_TOO_MANY);
    EXPECT_EQ(mk_net_map_errno(ETIMEDOUT), MK_ERR_NET_TIMEOUT);
    EXPECT_EQ(mk_net_map_errno(EADDRNOTAVAIL), MK_ERR_NET_HOST);
    EXPECT_EQ(mk_net_map_errno(ELOOP), MK_ERR_NET_OTHER);
}

}  // namespace
