// One HTTP/1.0 POST of 20 KB with a 20 KB answer over loopback, through the kit's client and through
// libcurl's easy interface, against the same local server. Each request opens a new connection, as
// the kit always does. The ratio ours/libcurl of the time per request is the figure to watch.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "kit/runtime/http.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/socket.h"
#include "testing/tcp_peer.h"

namespace {

// The request body and the answer body both use this size, 20 × 1024 = 20,480 bytes.
constexpr size_t k_size = 20 * 1024;

// Answers every request with the same 20 KB body and closes; keeps nothing.
class Server {
  public:
    // The response is built once: a status line, a Content-Length of 20480, a blank line and
    // 20,480 bytes of 'a'.
    Server()
        : answer_("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(k_size) + "\r\n\r\n" +
                  std::string(k_size, 'a')) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                // Each accept waits at most 20 ms, so the loop sees stop_ soon after the
                // destructor sets it.
                int fd = listener_.accept_for(std::chrono::milliseconds(20));
                if (fd < 0) continue;
                tcp_peer::read_request(fd);
                // Closing the write side after the answer marks its end for the client.
                tcp_peer::send_all(fd, answer_);
                ::shutdown(fd, SHUT_WR);
                ::close(fd);
            }
        });
    }
    // The thread is joined in the body, before listener_ and answer_ are destroyed, because the
    // thread uses both.
    ~Server() {
        stop_.store(true);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/mksp/1.0"; }

  private:
    tcp_peer::Listener listener_;
    std::string answer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Server& server() {
    static Server s;
    return s;
}

// Both benchmarks share this body, so they send identical bytes.
const std::string k_body(k_size, 'p');

void BM_HttpPost_Ours(benchmark::State& state) {
    // The kit allocates the answer body, and the loop frees it with mk_mem_free, so the kit's
    // memory layer is set up first.
    mk_mem_init();
    mk_net_cancel_clear();
    const std::string url = server().url();
    mk_http_settings s{};
    s.method = MK_HTTP_POST;
    s.body = reinterpret_cast<const uint8_t*>(k_body.data());
    s.body_length = static_cast<uint32_t>(k_body.size());
    s.content_type = "application/octet-stream";
    for (auto _ : state) {
        uint8_t* body = nullptr;
        uint32_t length = 0;
        mk_error e = mk_http_fetch(&s, url.c_str(), &body, &length, nullptr, nullptr, nullptr);
        // A wrong length counts as a failure even when the call itself returned 0.
        if (e != 0 || length != k_size) {
            state.SkipWithError("request failed");
            break;
        }
        mk_mem_free(body);
    }
    // Bytes are counted in both directions: iterations × 2 × 20,480, so 1,000 requests count
    // 40,960,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * k_size);
}

// libcurl's write callback appends each chunk to the string. It returns the full byte count,
// because a smaller return makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void BM_HttpPost_Libcurl(benchmark::State& state) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    const std::string url = server().url();
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // HTTP/1.0 matches the kit's request, so both clients send the same protocol.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, k_body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(k_body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    // "*" makes libcurl ignore any proxy set in the environment, so the request goes straight to
    // loopback.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The easy handle is reused, but the server closes after each answer, so each perform opens a
    // new connection.
    for (auto _ : state) {
        answer.clear();
        if (curl_easy_perform(curl) != CURLE_OK || answer.size() != k_size) {
            state.SkipWithError("request failed");
            break;
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * k_size);
}

// Real time is used because the server thread does part of the work, which a CPU-time measure of
// the benchmark thread would not count.
BENCHMARK(BM_HttpPost_Ours)->UseRealTime();
BENCHMARK(BM_HttpPost_Libcurl)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
