// The secondary client's POST, reply reception and status check, against scripted peers.
#include "dtdb/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/tcp_peer.h"

namespace {

class HttpTest : public ::testing::Test {
  protected:
    // Each test starts with both cancel flags down and a DTDB_REPLY_CAPACITY-byte reply buffer
    // filled with 0x55. The filler lets a test see exactly where the receive wrote its terminator.
    void SetUp() override {
        dtdb_cancel_request_clear();
        dtdb_session_cancel_clear();
        reply.assign(DTDB_REPLY_CAPACITY, '\x55');
    }
    void TearDown() override {
        // Closes any connection left open and sets the time-out back to 30000 ms, so a shortened
        // wait or a raised cancel request does not carry into the next test.
        dtdb_http_close();
        dtdb_http_set_timeout_ms(30000);
        dtdb_cancel_request_clear();
    }
    // One POST of url and its reply; the code of the first failing step.
    int exchange(const std::string& url, const char* proxy = "", uint16_t proxy_port = 0) {
        // A proxy is used only when one is named; an empty proxy string sends straight to the
        // url's host.
        const uint16_t use_proxy = proxy[0] != '\0' ? 1 : 0;
        const int code = dtdb_http_open(proxy, url.c_str(), proxy_port, use_proxy);
        // A failing open skips the receive, so the test sees the open's own code.
        if (code != 0) return code;
        return dtdb_receive_reply(reply.data(), reply.size());
    }
    // Reads up to the first NUL, so it relies on the receive terminating what it stored.
    std::string received() const { return std::string(reply.c_str()); }

    std::string reply;
};

const char k_form_headers[] = "Content-Type: application/x-www-form-urlencoded\r\nconnection: close\r\n";

TEST_F(HttpTest, PostsDirectlyToTheServiceHost) {
    tcp_peer::Peer peer({tcp_peer::send("HTTP/1.0 200 OK\r\n\r\n<x/>")});
    const std::string host = "127.0.0.1:" + std::to_string(peer.port());
    // The text after '?' becomes the body and is sent unchanged, with no re-encoding.
    // "<a>b+c%2F</a>" is 13 bytes, hence Content-Length 13, and the request line keeps only the
    // path.
    ASSERT_EQ(exchange("http://" + host + "/dtdb/site/adr.asp?<a>b+c%2F</a>"), 0);
    ASSERT_TRUE(peer.wait_served(1));
    EXPECT_EQ(peer.request(0), "POST /dtdb/site/adr.asp HTTP/1.0\r\nHost: " + host + "\r\n" + k_form_headers +
                                   "Content-Length: 13\r\n\r\n<a>b+c%2F</a>");
    EXPECT_EQ(received(), "HTTP/1.0 200 OK\r\n\r\n<x/>");

    // A host given by name is looked up.
    tcp_peer::Peer named({tcp_peer::send("HTTP/1.0 200 OK\r\n\r\n")});
    const std::string name = "localhost:" + std::to_string(named.port());
    ASSERT_EQ(exchange("http://" + name + "/p?q"), 0);
    ASSERT_TRUE(named.wait_served(1));
    // rfind from position 0 checks only that the request starts with this line.
    EXPECT_EQ(named.request(0).rfind("POST /p HTTP/1.0\r\nHost: " + name + "\r\n", 0), 0u);
}

TEST_F(HttpTest, PostsThroughAProxyWithTheWholeUrl) {
    tcp_peer::Peer proxy({tcp_peer::send("HTTP/1.0 200 OK\r\n\r\n")});
    // Through a proxy, the request line carries the whole url without its query, while Host names
    // the proxy's address and port. The body "q" gives Content-Length 1.
    ASSERT_EQ(exchange("http://service.invalid/dtdb/site/adr.asp?q", "127.0.0.1", proxy.port()), 0);
    ASSERT_TRUE(proxy.wait_served(1));
    EXPECT_EQ(proxy.request(0), "POST http://service.invalid/dtdb/site/adr.asp HTTP/1.0\r\nHost: 127.0.0.1:" +
                                    std::to_string(proxy.port()) + "\r\n" + k_form_headers +
                                    "Content-Length: 1\r\n\r\nq");
}

// Only the six bytes from offset 9 count. Nine X's before "200 OK" still pass, and a different
// reason phrase fails. "HTTP/1.0 200 " is 13 bytes and ends before byte 14. A peer that closes
// without answering gives 8, not the network code 7.
TEST_F(HttpTest, StatusIsBytesNineToFourteen) {
    const struct {
        std::string answer;
        int code;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", 0},
        {"HTTP/1.1 200 OK\r\n\r\n", 0},
        {"XXXXXXXXX200 OK", 0},
        {"HTTP/1.0 404 Not Found\r\n\r\n", 8},
        {"HTTP/1.0 200 Fine\r\n\r\n", 8},
        {"HTTP/1.0 200 ", 8},
        {"", 8},
    };
    for (const auto& c : cases) {
        tcp_peer::Peer peer(c.answer.empty() ? std::vector<tcp_peer::Step>{tcp_peer::close()}
                                             : std::vector<tcp_peer::Step>{tcp_peer::send(c.answer)});
        EXPECT_EQ(exchange("http://127.0.0.1:" + std::to_string(peer.port()) + "/dtdb/site/adr.asp?x"),
                  c.code)
            << c.answer;
    }
}

TEST_F(HttpTest, ReplyIsCappedAt55296Bytes) {
    // The status header is 19 bytes, so the whole answer is 60000 bytes. hold() keeps the
    // connection open, so the receive stops at the cap rather than at the peer's close.
    const std::string big = "HTTP/1.0 200 OK\r\n\r\n" + std::string(60000 - 19, 'p');
    tcp_peer::Peer peer({tcp_peer::send(big), tcp_peer::hold()});
    ASSERT_EQ(exchange("http://127.0.0.1:" + std::to_string(peer.port()) + "/p?x"), 0);
    EXPECT_EQ(received(), big.substr(0, DTDB_REPLY_MAX));
    EXPECT_EQ(reply[DTDB_REPLY_MAX], '\0');
}

TEST_F(HttpTest, BadUrlsAreRefusedBeforeAnyTraffic) {
    tcp_peer::Peer peer({tcp_peer::send("HTTP/1.0 200 OK\r\n\r\n")});
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
    // A url of exactly DTDB_URL_MAX characters still goes out, and one more character is refused
    // with 1. A letter in the port, an empty url and an over-long proxy name are refused the same
    // way. Only the first exchange connects, which the connection count confirms.
    EXPECT_EQ(exchange(base + std::string(DTDB_URL_MAX - base.size(), 'a')), 0);
    EXPECT_EQ(exchange(base + std::string(DTDB_URL_MAX + 1 - base.size(), 'a')), 1);
    EXPECT_EQ(exchange("http://127.0.0.1:80x/p?q"), 1);
    EXPECT_EQ(exchange(""), 1);
    EXPECT_EQ(exchange("http://a/p?q", std::string(DTDB_URL_MAX + 1, 'h').c_str(), 8080), 1);
    EXPECT_EQ(peer.connections(), 1u);
}

TEST_F(HttpTest, UrlSplit) {
    const struct {
        const char* url;
        int code;
        const char* host;
        uint16_t port;
        const char* path;
    } cases[] = {
        {"http://host/dtdb/site/adr.asp?x=1", 0, "host", 80, "/dtdb/site/adr.asp?x=1"},
        {"HTTP://host:8080/p", 0, "host", 8080, "/p"},
        {"ftp://h:0/", 0, "h", 80, "/"},
        {"host", 0, "host", 80, ""},
        {"host:12", -1, "", 0, ""},
        {"host:ab/", -1, "", 0, ""},
        {"host:65536/", -1, "", 0, ""},
    };
    // Any scheme is dropped whatever its case, and a missing or zero port becomes 80. A bare host
    // gives an empty path. A port must be digits below 65536 followed by a path, so "host:12"
    // alone is refused.
    for (const auto& c : cases) {
        dtdb_url_parts parts{};
        ASSERT_EQ(dtdb_url_split(c.url, &parts), c.code) << c.url;
        if (c.code != 0) continue;
        EXPECT_STREQ(parts.host, c.host);
        EXPECT_EQ(parts.port, c.port);
        EXPECT_STREQ(parts.path, c.path);
    }
}

TEST_F(HttpTest, NetworkFailuresGive7) {
    // A refused connect, a name that does not resolve and a silent peer all give 7. With the
    // time-out cut to 400 ms, the silent case ends well inside the 3 s bound.
    EXPECT_EQ(exchange("http://127.0.0.1:" + std::to_string(tcp_peer::closed_port()) + "/p?q"), 7);
    EXPECT_EQ(exchange("http://no-such-host.invalid/p?q"), 7);

    // A silent peer ends the wait after the time-out.
    dtdb_http_set_timeout_ms(400);
    tcp_peer::Peer silent({tcp_peer::hold()});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange("http://127.0.0.1:" + std::to_string(silent.port()) + "/p?q"), 7);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(HttpTest, CancelRequestEndsAStalledReceiveWith9) {
    tcp_peer::Peer silent({tcp_peer::hold()});
    // After 300 ms the helper thread aborts the transfer and raises the cancel request. The
    // stalled receive then returns 9 instead of waiting out the 30000 ms time-out.
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        dtdb_http_abort();
        dtdb_cancel_request_set();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange("http://127.0.0.1:" + std::to_string(silent.port()) + "/p?q"), 9);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    canceller.join();

    // A cancel raised before the connection is set up survives the connect, which clears only the
    // abort flag.
    tcp_peer::Peer idle({tcp_peer::hold()});
    // The cancel request raised by the thread above is still up, so this connect returns 9 at
    // once.
    EXPECT_EQ(
        dtdb_http_connect("", ("http://127.0.0.1:" + std::to_string(idle.port()) + "/p?q").c_str(), 0, 0), 9);

    // With the session cancelled, no receive begins.
    dtdb_cancel_request_clear();
    tcp_peer::Peer peer({tcp_peer::send("HTTP/1.0 200 OK\r\n\r\n")});
    ASSERT_EQ(dtdb_http_open("", ("http://127.0.0.1:" + std::to_string(peer.port()) + "/p?q").c_str(), 0, 0),
              0);
    // Raised only after a successful open, so the 9 comes from the receive's own check. It is
    // cleared again because TearDown lowers only the cancel request.
    dtdb_session_cancel_set();
    EXPECT_EQ(dtdb_receive_reply(reply.data(), reply.size()), 9);
    dtdb_session_cancel_clear();
}

}  // namespace
