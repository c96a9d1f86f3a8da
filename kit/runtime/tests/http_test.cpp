/*
 * Tests the HTTP client in kit/runtime against local scripted servers and, when installed, a real
 * tinyproxy process. The Http fixture resets memory, the cancel flag and the last network error
 * around each test. Most calls go through the fetch helper, which copies out and frees the body
 * and header text the library allocates. The servers record every raw request, so tests compare
 * exact request bytes, result codes, callback events and the last-error value. Tinyproxy forks a
 * proxy with a private temporary config and stops it in its destructor.
 */
#include "kit/runtime/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/runtime/mem.h"
#include "kit/runtime/socket.h"
#include "testing/http_peer.h"
#include "testing/tcp_peer.h"

namespace {

using http_peer::Response;
using http_peer::Server;

// SetUp starts the allocator before any library call and clears the cancel flag and last error so
// a failure in an earlier test cannot carry over; TearDown clears the flag before shutting memory
// down.
class Http : public ::testing::Test {
  protected:
    void SetUp() override {
        mk_mem_init();
        mk_net_cancel_clear();
        mk_net_set_last_error(0);
    }
    void TearDown() override {
        mk_net_cancel_clear();
        mk_mem_shutdown();
    }
};

// The has_ flags tell "nothing handed out" apart from an empty body or header, which the strings
// alone cannot.
struct Fetched {
    mk_error result = 0;
    std::string body;
    bool has_body = false;
    std::string header;
    bool has_header = false;
};

// mk_http_fetch, or mk_http_get with the status text in `header`.
Fetched fetch(const std::string& url, const mk_http_settings* settings = nullptr, bool get = false,
              mk_http_callback callback = nullptr, void* context = nullptr) {
    // A failed exchange leaves the cancel flag raised (see PeerClosingWithoutAnswerFails), so each
    // call clears it first or a later fetch in the same test would start cancelled.
    mk_net_cancel_clear();
    Fetched f;
    // The out values start as non-null, non-zero sentinels, so the checks below pass only if the
    // library overwrites them: a null body must come with length 0, and the text pointer must be
    // nulled when no header is given.
    uint8_t* body = reinterpret_cast<uint8_t*>(1);
    uint32_t length = 7;
    char* text = reinterpret_cast<char*>(1);
    f.result = get ? mk_http_get(settings, url.c_str(), &body, &length, callback, context, &text)
                   : mk_http_fetch(settings, url.c_str(), &body, &length, callback, context, &text);
    // The body is not NUL-terminated, so its length bounds the copy; both buffers belong to the
    // caller and go back through mk_mem_free.
    if (body) {
        f.has_body = true;
        f.body.assign(reinterpret_cast<char*>(body), length);
        mk_mem_free(body);
    } else {
        EXPECT_EQ(length, 0u);
    }
    if (text) {
        f.has_header = true;
        f.header = text;
        mk_mem_free(text);
    }
    return f;
}

// 100 bytes, which is why the expected request texts carry "Content-Length: 100".
const std::string k_body(100, 'q');

// The expected request texts put these fields in a fixed order: Host, User-Agent, Content-Length,
// Content-Type, then extra_headers verbatim, which must already end in CRLF.
mk_http_settings post_settings() {
    mk_http_settings s{};
    s.method = MK_HTTP_POST;
    s.body = reinterpret_cast<const uint8_t*>(k_body.data());
    s.body_length = static_cast<uint32_t>(k_body.size());
    s.user_agent = "agent/1";
    s.content_type = "text/xml";
    s.extra_headers = "X-MK-A: 1\r\n";
    return s;
}

// A direct request uses HTTP/1.0 with a path-only target and a Host carrying the server's port,
// and the header text handed back is the whole response head up to and including the blank line.
TEST_F(Http, DirectRequestText) {
    Server server;
    server.route("/mksp/1.0", Response::ok("answer"));
    mk_http_settings s = post_settings();
    Fetched f = fetch(server.url("/mksp/1.0"), &s);
    ASSERT_EQ(f.result, 0u);
    EXPECT_EQ(f.body, "answer");
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].raw, "POST /mksp/1.0 HTTP/1.0\r\nHost: " + host +
                                            "\r\nUser-Agent: agent/1\r\nContent-Length: 100\r\n"
                                            "Content-Type: text/xml\r\nX-MK-A: 1\r\n\r\n" +
                                            k_body);
    EXPECT_EQ(f.header,
              "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 6\r\n\r\n");

    // A GET without a path asks for "/" and still states its empty body.
    Fetched root = fetch("http://" + host);
    EXPECT_EQ(root.result, 0u);
    EXPECT_EQ(server.requests()[1].raw, "GET / HTTP/1.0\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n");
}

// Through a proxy, the request line carries the absolute URL and Host names the origin, not the
// proxy. Proxy-Authorization is sent only for a non-empty user; a null password is sent like an
// empty one, and an empty or null user sends no line even with a password.
TEST_F(Http, ProxyRequestText) {
    struct Case {
        const char* user;
        const char* password;
        const char* authorization;  // null: no line
    };
    const Case cases[] = {
        {"user", "pass", "Basic dXNlcjpwYXNz"},
        {"user", nullptr, "Basic dXNlcjo="},
        {"", "pass", nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user ? c.user : "(null)");
        // A fresh proxy per case keeps requests()[0] to the request of that case.
        Server proxy;
        proxy.route("/mksp/1.0", Response::ok("via proxy"));
        mk_http_settings s = post_settings();
        // Cleared so the expected text has no extra header line.
        s.extra_headers = nullptr;
        s.proxy_host = "127.0.0.1";
        s.proxy_port = proxy.port();
        s.proxy_user = c.user;
        s.proxy_password = c.password;
        Fetched f = fetch("http://origin.test:8080/mksp/1.0", &s);
        ASSERT_EQ(f.result, 0u);
        EXPECT_EQ(f.body, "via proxy");
        std::string expected =
            "POST http://origin.test:8080/mksp/1.0 HTTP/1.0\r\nHost: origin.test:8080\r\nUser-Agent: "
            "agent/1\r\n"
            "Content-Length: 100\r\nContent-Type: text/xml\r\n";
        if (c.authorization) expected += std::string("Proxy-Authorization: ") + c.authorization + "\r\n";
        ASSERT_EQ(proxy.requests().size(), 1u);
        EXPECT_EQ(proxy.requests()[0].raw, expected + "\r\n" + k_body);
    }
}

// Each path is fetched twice. mk_http_fetch accepts any well-formed answer, including 404 and 500
// with their bodies, while mk_http_get maps 404 to MK_ERR_NET_CLIENT_STATUS and 500 to
// MK_ERR_NET_BAD_REPLY and then hands out neither body nor status.
TEST_F(Http, Answers) {
    Server server;
    const std::string big(10000, 'z');
    server.route("/ok", Response::ok("hello"));
    server.route("/no-length", Response::ok(big, false));
    server.route("/empty", Response::ok(""));
    server.route("/nothing", {"HTTP/1.0 204 No Content\r\n\r\n"});
    server.route("/missing", Response::status(404, "Not Found", "gone"));
    server.route("/broken", Response::status(500, "Internal Server Error", "oops"));
    // Length limits: 4294967295 fits in 32 bits but is refused as too long, 4294967296 overflows
    // and is a bad reply, a negative value is a bad reply, and 100 declared with 3 sent ends as
    // lost when the peer closes early.
    server.route("/huge", Response::oversize("abc", "4294967295"));
    server.route("/too-big-number", Response::oversize("abc", "4294967296"));
    server.route("/signed", Response::oversize("abc", "-3"));
    server.route("/short", Response::oversize("abc", "100"));
    server.route("/garbage", Response::garbage("SPAM 200 OK"));
    // The status code must have three digits, and the status line must be the first line of the
    // answer.
    server.route("/two-digits", Response::garbage("HTTP/1.0 20 OK"));
    server.route("/later-status", {"X: y\r\nHTTP/1.0 200 OK\r\n\r\nbody"});
    // With two Content-Length fields, 10 then 3, the reply is read as 3 bytes.
    server.route("/two-lengths", {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\nContent-Length: 3\r\n\r\nabc"});
    // One byte over 16 MiB (16 << 20 = 16777216) with no Content-Length is refused as too long.
    server.route("/endless", Response::ok(std::string((16u << 20) + 1, 'e'), false));

    struct Case {
        const char* path;
        mk_error fetch_result, get_result;
        const char* body;  // null: no body handed out
    };
    const Case cases[] = {
        {"/ok", 0, 0, "hello"},
        {"/empty", 0, 0, ""},
        {"/nothing", 0, 0, nullptr},
        {"/missing", 0, MK_ERR_NET_CLIENT_STATUS, "gone"},
        {"/broken", 0, MK_ERR_NET_BAD_REPLY, "oops"},
        {"/huge", MK_ERR_NET_TOO_LONG, MK_ERR_NET_TOO_LONG, nullptr},
        {"/too-big-number", MK_ERR_NET_BAD_REPLY, MK_ERR_NET_BAD_REPLY, nullptr},
        {"/signed", MK_ERR_NET_BAD_REPLY, MK_ERR_NET_BAD_REPLY, nullptr},
        {"/short", MK_ERR_NET_LOST, MK_ERR_NET_LOST, nullptr},
        {"/garbage", MK_ERR_NET_BAD_REPLY, MK_ERR_NET_BAD_REPLY, nullptr},
        {"/two-digits", MK_ERR_NET_BAD_REPLY, MK_ERR_NET_BAD_REPLY, nullptr},
        {"/later-status", MK_ERR_NET_BAD_REPLY, MK_ERR_NET_BAD_REPLY, nullptr},
        {"/two-lengths", 0, 0, "abc"},
        {"/endless", MK_ERR_NET_TOO_LONG, MK_ERR_NET_TOO_LONG, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Fetched f = fetch(server.url(c.path));
        EXPECT_EQ(f.result, c.fetch_result);
        EXPECT_EQ(f.has_body, c.body != nullptr);
        if (c.body) {
            EXPECT_EQ(f.body, c.body);
        }
        // A header is handed out exactly when the call succeeds, and a failure also sets the last
        // error to the same code.
        EXPECT_EQ(f.has_header, f.result == 0);
        if (f.result == 0) {
            EXPECT_EQ(f.header.substr(0, 9), "HTTP/1.0 ");
        }
        if (f.result != 0) {
            EXPECT_EQ(mk_net_last_error(), c.fetch_result);
        }

        Fetched g = fetch(server.url(c.path), nullptr, true);
        EXPECT_EQ(g.result, c.get_result);
        if (g.result == 0) {
            // mk_http_get gives the status text, such as "204 No Content", so its first three
            // characters are the code.
            EXPECT_EQ(g.header.substr(0, 3), std::string(c.path) == "/nothing" ? "204" : "200");
        }
        if (g.result != 0) {
            EXPECT_FALSE(g.has_body || g.has_header);
        }
    }
    // Without a Content-Length the body ends at the close.
    Fetched f = fetch(server.url("/no-length"));
    EXPECT_EQ(f.result, 0u);
    EXPECT_EQ(f.body, big);
}

// A peer that closes without a single byte counts as a bad reply, and the failure leaves the
// cancel flag raised.
TEST_F(Http, PeerClosingWithoutAnswerFails) {
    tcp_peer::Peer peer({tcp_peer::close()});
    Fetched f = fetch("http://127.0.0.1:" + std::to_string(peer.port()) + "/x");
    EXPECT_EQ(f.result, MK_ERR_NET_BAD_REPLY);
    EXPECT_FALSE(f.has_body || f.has_header);
    EXPECT_EQ(mk_net_last_error(), MK_ERR_NET_BAD_REPLY);
    EXPECT_TRUE(mk_net_cancelled());
}

// Records each callback event as text; cancel_on picks the event whose callback returns 1.
struct Events {
    std::vector<std::string> log;
    uint32_t cancel_on = 0;  // event to answer with 1
};

// The meaning of a and b depends on the event: STATUS passes the code and the status text, LENGTH
// the declared length, LINE one NUL-terminated header line without its CRLF, and BODY a byte
// pointer and count. Returning nonzero asks the request to stop.
uint32_t log_event(uint32_t event, uintptr_t a, uintptr_t b, void* context) {
    auto& e = *static_cast<Events*>(context);
    switch (event) {
        case MK_HTTP_EVENT_STATUS:
            e.log.push_back("status " + std::to_string(a) + " " + reinterpret_cast<const char*>(b));
            break;
        case MK_HTTP_EVENT_LENGTH:
            e.log.push_back("length " + std::to_string(a));
            break;
        case MK_HTTP_EVENT_LINE:
            e.log.push_back(std::string("line ") + reinterpret_cast<const char*>(a));
            break;
        case MK_HTTP_EVENT_BODY:
            e.log.push_back("body " + std::string(reinterpret_cast<const char*>(a), b));
            break;
    }
    return event == e.cancel_on ? 1 : 0;
}

// A 302 with an absolute Location and a 301 with a relative one are both followed, and the
// redirect bodies never reach the callback; the last event is an empty body chunk marking the end.
TEST_F(Http, RedirectsAreFollowedAndTheirBodiesSkipped) {
    Server server;
    server.route("/old", Response::redirect(server.url("/mid"), 302, "skip me"));
    server.route("/mid", Response::redirect("/new?x=1", 301));
    server.route("/new?x=1", Response::ok("fresh"));
    server.route("/loop", Response::redirect("/loop"));
    server.route("/spaced", Response::redirect("http://127.0.0.1/a b"));
    server.route("/ftp", Response::redirect("ftp://127.0.0.1/x"));
    server.route("/not-3xx", {"HTTP/1.0 200 OK\r\nLocation: /new?x=1\r\nContent-Length: 4\r\n\r\nhere"});

    Events events;
    Fetched f = fetch(server.url("/old"), nullptr, false, log_event, &events);
    ASSERT_EQ(f.result, 0u);
    EXPECT_EQ(f.body, "fresh");
    EXPECT_EQ(f.header.substr(0, 15), "HTTP/1.0 200 OK");
    ASSERT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.requests()[2].target, "/new?x=1");
    for (const std::string& line : events.log) EXPECT_EQ(line.find("skip me"), std::string::npos);
    EXPECT_EQ(events.log.back(), "body ");

    struct Case {
        const char* path;
        mk_error expected;
        size_t requests;  // made by this case
    };
    // A self-redirect stops after 6 requests, the first plus five follow-ups, with a bad reply. A
    // Location with a space is refused as a bad argument, a non-http scheme as a bad reply, and a
    // Location on a 200 is ignored.
    const Case cases[] = {
        {"/loop", MK_ERR_NET_BAD_REPLY, 6},
        {"/spaced", MK_ERR_NET_BAD_ARG, 1},
        {"/ftp", MK_ERR_NET_BAD_REPLY, 1},
        {"/not-3xx", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        size_t before = server.requests().size();
        Fetched r = fetch(server.url(c.path));
        EXPECT_EQ(r.result, c.expected);
        EXPECT_EQ(server.requests().size() - before, c.requests);
        if (c.expected == 0) {
            EXPECT_EQ(r.body, "here");
        }
    }
}

// The status event comes before the line events; the length event comes right before its
// Content-Length line, an empty line ends the head, and the body ends with an empty chunk. The
// status out-value is allocated by the library and freed here.
TEST_F(Http, RequestRaisesEventsInOrder) {
    Server server;
    server.route("/e", Response::ok("xyz"));
    Events events;
    char header[256];
    uint32_t count = 0;
    char* status = nullptr;
    ASSERT_EQ(mk_http_request(nullptr, server.url("/e").c_str(), header, sizeof header, &count, log_event,
                              &events, &status),
              0u);
    EXPECT_EQ(count, 3u);
    EXPECT_STREQ(status, "200 OK");
    mk_mem_free(status);
    EXPECT_EQ(events.log, (std::vector<std::string>{"status 200 200 OK", "line HTTP/1.0 200 OK",
                                                    "line Content-Type: application/octet-stream", "length 3",
                                                    "line Content-Length: 3", "line ", "body xyz", "body "}));

    // The answer 1 to the status event cancels; the header buffer keeps what fits.
    Events cancel;
    cancel.cancel_on = MK_HTTP_EVENT_STATUS;
    char small[20];
    // mk_http_request does not go through fetch, so the flag is cleared here by hand.
    mk_net_cancel_clear();
    EXPECT_EQ(mk_http_request(nullptr, server.url("/e").c_str(), small, sizeof small, &count, log_event,
                              &cancel, nullptr),
              MK_ERR_NET_CANCELLED);
    // The status line is 17 bytes plus its NUL, so it fits in the 20-byte buffer, and the line was
    // stored before the status event cancelled.
    EXPECT_STREQ(small, "HTTP/1.0 200 OK\r\n");
}

// Refused up front: an empty URL, a null or zero-size header buffer, and a null callback.
TEST_F(Http, BadArgumentsAndUrls) {
    char header[64];
    Events events;
    EXPECT_EQ(mk_http_request(nullptr, "", header, sizeof header, nullptr, log_event, &events, nullptr),
              MK_ERR_NET_BAD_ARG);
    EXPECT_EQ(mk_http_request(nullptr, "http://h/", nullptr, 64, nullptr, log_event, &events, nullptr),
              MK_ERR_NET_BAD_ARG);
    EXPECT_EQ(mk_http_request(nullptr, "http://h/", header, 0, nullptr, log_event, &events, nullptr),
              MK_ERR_NET_BAD_ARG);
    EXPECT_EQ(
        mk_http_request(nullptr, "http://h/", header, sizeof header, nullptr, nullptr, nullptr, nullptr),
        MK_ERR_NET_BAD_ARG);
    // Also refused: port 0, a port above 65535, a non-digit port, an empty host, and a target with
    // a space, DEL or CR LF.
    for (const char* url : {"http://h:0/x", "http://h:65536/", "http://h:8a/", "http://:80/", "http://h/a b",
                            "http://h/\x7f", "http://h/a\r\nX: y"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(fetch(url).result, MK_ERR_NET_BAD_ARG);
    }
    mk_http_settings s{};
    s.proxy_host = "127.0.0.1";
    EXPECT_EQ(fetch("http://h/", &s).result, MK_ERR_NET_BAD_ARG) << "a proxy needs its port";
    EXPECT_FALSE(mk_net_cancelled()) << "refused before any exchange";
}

// A real HTTP proxy between the client and the origin, with Basic authentication. The object owns
// the process: its destructor stops it (also when an assertion ends the test early), and the kernel
// kills it when the test program dies without running the destructor.
class Tinyproxy {
  public:
    // If mkdtemp fails, no process is started, so running() reports false and the test's assertion
    // fails. The config binds the proxy to loopback on the given port, with its log and pid files
    // in the private directory; -d keeps tinyproxy in the foreground, so pid_ is the proxy itself.
    // argv is built before fork because the child may only make async-signal-safe calls.
    Tinyproxy(uint16_t port, const std::string& user, const std::string& password) {
        std::string dir_template =
            (std::filesystem::temp_directory_path() / "sonorak-tinyproxy-XXXXXX").string();
        if (!mkdtemp(dir_template.data())) return;
        dir_ = dir_template;
        std::ofstream conf(dir_ / "tinyproxy.conf");
        conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 4\nAllow 127.0.0.1\n"
             << "BasicAuth " << user << " " << password << "\nLogLevel Critical\nLogFile \""
             << (dir_ / "log").string() << "\"\nPidFile \"" << (dir_ / "pid").string() << "\"\n";
        conf.close();
        const std::string conf_path = (dir_ / "tinyproxy.conf").string();
        const char* argv[] = {"tinyproxy", "-d", "-c", conf_path.c_str(), nullptr};
        // Taken before fork so the child can tell whether its parent died before the death signal
        // was armed.
        const pid_t parent = getpid();
        // On fork failure pid_ is -1, and the destructor then skips the signals.
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec: the test program has threads.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);  // the test died before the line above
            // Nothing of the test's descriptors, above all not its output pipe, stays open in the
            // proxy: a runner waiting for the pipe to close must not wait for the proxy.
            int null_fd = open("/dev/null", O_RDWR);
            if (null_fd < 0) _exit(127);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            // Closes every descriptor from 3 up.
            close_range(3, ~0u, 0);
            execv("/usr/bin/tinyproxy", const_cast<char**>(argv));
            // _exit rather than exit, so the child never runs the test program's exit handlers if
            // exec fails.
            _exit(127);
        }
    }
    // SIGTERM first, then waitpid polled every 10 ms for up to 3 s before SIGKILL and a blocking
    // wait, so the process is always reaped. remove_all takes an error_code so a failed cleanup
    // cannot throw from the destructor.
    ~Tinyproxy() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGTERM);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= until) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    // A copy would signal and reap the same pid and remove the same directory twice.
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    // WNOHANG gives 0 while the child lives; any other result means it ended or cannot be waited
    // for, so reaped_ stops later signals to an id that may be reused.
    bool running() {
        if (pid_ <= 0 || reaped_) return false;
        if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
        reaped_ = true;
        return false;
    }

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;  // the process has ended and its id must not be signalled any more
};

// Reads the three characters after "HTTP/1.x ", so "HTTP/1.0 401 Unauthorized" gives 401, and a
// header shorter than 12 gives 0. std::stoul throws if they are not digits.
uint32_t status_of(const std::string& header) {
    return header.size() >= 12 ? static_cast<uint32_t>(std::stoul(header.substr(9, 3))) : 0;
}

// closed_port supplies the port the proxy is told to use. Each retry first asserts that the proxy
// still runs, so a proxy that died fails at once instead of after 20 s of refused connections.
TEST_F(Http, ThroughTinyproxyWithBasicAuth) {
    if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
    Server origin;
    origin.route("/mksp/1.0", Response::ok("through the proxy"));
    const uint16_t port = tcp_peer::closed_port();
    Tinyproxy proxy(port, "sonorak", "s3cret");
    mk_http_settings s = post_settings();
    s.extra_headers = nullptr;
    s.proxy_host = "127.0.0.1";
    s.proxy_port = port;
    s.proxy_user = "sonorak";
    s.proxy_password = "s3cret";
    const std::string url = origin.url("/mksp/1.0");
    // Wait until the proxy listens, for a bounded time.
    Fetched f;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        ASSERT_TRUE(proxy.running());
        f = fetch(url, &s);
        if (f.result != MK_ERR_NET_REFUSED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < give_up);
    ASSERT_EQ(f.result, 0u);
    EXPECT_EQ(status_of(f.header), 200u);
    EXPECT_EQ(f.body, "through the proxy");
    ASSERT_EQ(origin.requests().size(), 1u);
    const http_peer::Request seen = origin.requests()[0];
    EXPECT_EQ(seen.target, "/mksp/1.0");
    EXPECT_EQ(seen.body, k_body);
    EXPECT_EQ(seen.header("Content-Type"), "text/xml");
    EXPECT_FALSE(seen.has_header("Proxy-Authorization")) << "the proxy keeps the credentials";

    // Wrong credentials: the proxy refuses on its own (it resets a connection whose body it did not
    // read, so this asks without one).
    s.proxy_password = "wrong";
    s.method = MK_HTTP_GET;
    s.body = nullptr;
    s.body_length = 0;
    Fetched refused = fetch(url, &s);
    // mk_http_fetch returns the proxy's 401 as an ordinary answer, while mk_http_get maps it to
    // MK_ERR_NET_CLIENT_STATUS; the origin's count stays at 1, so neither call got past the proxy.
    EXPECT_EQ(refused.result, 0u);
    EXPECT_EQ(status_of(refused.header), 401u);
    EXPECT_EQ(fetch(url, &s, true).result, MK_ERR_NET_CLIENT_STATUS);
    EXPECT_EQ(origin.requests().size(), 1u);
}

}  // namespace
