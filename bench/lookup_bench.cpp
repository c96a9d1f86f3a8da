// CPU of the kit per TOC lookup against the reference service over loopback: a warm session (its
// key known, the user registered) and a fresh one (own key pair, key agreement, then the lookup),
// each with the album read; beside it the loopback HTTP round trip of the same request and answer
// bytes without cipher, compression or XML. The service runs on its own thread, so the CPU column
// is the kit's side alone; the real-time column includes the service.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kit/localdb/listmodules.h"
#include "kit/localdb/localdb_modules.h"
#include "kit/online/content.h"
#include "kit/online/lookup.h"
#include "kit/runtime/http.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"
#include "kit/runtime/socket.h"
#include "kit/runtime/startup.h"
#include "refservice/testkit/services.h"
#include "testing/http_peer.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kClientId = "5120467";
constexpr const char* kClientTag = "7C0A1F93D6E2B8047A5C3E91F06D2B48";
// The same TOC goes into the catalogue and into each lookup, so the service always has a matching
// album.
constexpr const char* kToc =
    "150 18000 36000 54000 72000 90000 108000 126000 144000 162000 180000 198000 216000";

// Builds the reference service's catalogue: one album for kToc with titles, reading forms, a
// credit, a genre and twelve tracks. For example, i = 3 gives "track 2000003 BBBB1003 曲その3".
std::string catalogue() {
    std::string c =
        "listset 0000000000000000 0123456789ABCDEF0123456789ABCDEF 4096\n"
        "album bench\n"
        "  toc " +
        std::string(kToc) +
        "\n"
        "  tui 1000001 AAAA0001\n"
        "  title 夜明けの歌\n"
        "  title-yomi ヨアケノウタ\n"
        "  artist 星野ミナト\n"
        "  artist-yomi ホシノミナト\n"
        "  credit 123 川端ケイ\n"
        "  genre1 3\n"
        "  discotrove DT-1\n";
    for (int i = 1; i <= 12; ++i) {
        const std::string n = std::to_string(2000000 + i);
        c += "  track " + n + " BBBB" + std::to_string(1000 + i) + " 曲その" + std::to_string(i) + "\n";
        c += "  track-yomi キョクソノ" + std::to_string(i) + "\n";
    }
    return c;
}

// Holds the state shared by all three benchmarks: the temporary data folder, the running reference
// service and the start parameters. Any early return in the constructor leaves ok false, and the
// benchmarks then skip.
struct Setup {
    std::string dir, proxy;
    refservice_testkit::Services services;
    mk_init_params params{};
    bool ok = false;

    Setup() {
        std::string pattern = (fs::temp_directory_path() / "lookup-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return;
        dir = pattern;
        for (const char* name : {"mklists.db", "elists.inv", "mtdb.cgx", "mtdb.cgm"})
            fs::copy_file(std::string(SONORAK_DB_DIR) + "/" + name, dir + "/" + name);
        // The settings are written before mk_settings_load reads them below. The profile2 client
        // id and tag are the same constants passed as start parameters.
        std::ofstream(dir + "/settings.conf") << "online_host_suffix = .mksp.example.test\n"
                                                 "content_host_suffix = .content.example.test\n"
                                                 "content_key = 000102030405060708090A0B0C0D0E0F\n"
                                                 "envelope_tag_salt = 00112233445566778899AABBCCDDEEFF\n"
                                                 "envelope_constant = 0F1E2D3C4B5A69788796A5B4C3D2E1F0\n"
                                                 "refservice_user_secret = 11112222333344445555666677778888\n"
                                              << "profile2_client_id = " << kClientId << "\n"
                                              << "profile2_client_tag = " << kClientTag << "\n";
        std::ofstream(dir + "/online.catalogue") << catalogue();
        if (mk_settings_load((dir + "/settings.conf").c_str(), nullptr) != MK_OK) return;
        refservice_testkit::ServiceOptions options;
        options.online_catalogue = dir + "/online.catalogue";
        options.covers_dir = dir;
        std::string error;
        // The service must be running before the parameters are set, because the proxy host is its
        // address.
        if (!services.start(options, &error)) return;
        // proxy is a member because set keeps only the pointer, which must stay valid until
        // shutdown.
        proxy = services.address();
        if (mk_localdb_install_modules() != MK_OK || mk_lists_install_modules() != MK_OK ||
            mk_online_install_modules() != MK_OK || mk_content_install_module() != MK_OK)
            return;
        set(MK_PARAM_DATA_FOLDER, dir.c_str());
        set(MK_PARAM_DB_OPEN_MODE, "0");
        set(MK_PARAM_CLIENT_ID, kClientId);
        set(MK_PARAM_CLIENT_TAG, kClientTag);
        set(MK_PARAM_GENRE_LEVEL, "2");
        // reg_path is a member so that the pointer given to set stays valid until shutdown.
        reg_path = dir + "/vuvov.reg";
        set(MK_PARAM_REGISTRATION_PATH, reg_path.c_str());
        set(MK_PARAM_ONLINE, "TRUE");
        set(MK_PARAM_PROXY_HOST, proxy.c_str());
        // The kit is started once for the whole run; the destructor shuts it down.
        ok = mk_sdk_init(&params) == MK_OK;
    }
    // The kit is shut down before the service stops. The error_code overload keeps a failed
    // removal from throwing.
    ~Setup() {
        mk_sdk_shutdown();
        services.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void set(uint32_t index, const char* value) { params.entries[index] = {value, 1}; }
    std::string reg_path;
};

Setup& setup() {
    static Setup s;
    return s;
}

// One lookup with its album read and released.
bool lookup(mk_online_session* session) {
    uint8_t changed = 0;
    uint32_t status = 0;
    // Succeeds only when the call returns MK_OK, the status is 1 and album 0 can then be read.
    if (mk_online_lookup_by_toc(session, kToc, 0x48, &changed, &status) != MK_OK || status != 1) return false;
    mk_album* album = nullptr;
    const bool read = mk_online_get_album(session, 0, &album) == MK_OK;
    // The album is freed whether or not the read succeeded.
    mk_album_free(&album);
    mk_net_cancel_clear();
    return read;
}

void BM_TocLookupWarm(benchmark::State& state) {
    Setup& s = setup();
    // The untimed first lookup follows the same path as the loop. Any one-off setup it triggers
    // stays out of the timing, and a failure skips the benchmark.
    if (!s.ok || !lookup(nullptr)) {
        state.SkipWithError("kit or service did not start");
        return;
    }
    for (auto _ : state)
        if (!lookup(nullptr)) state.SkipWithError("lookup failed");
}
BENCHMARK(BM_TocLookupWarm)->Unit(benchmark::kMillisecond);

void BM_TocLookupFreshSession(benchmark::State& state) {
    Setup& s = setup();
    // The configuration is read once from the null session, so each new session is created with
    // the same settings.
    mk_online_config config{};
    if (!s.ok || !lookup(nullptr) || mk_online_config_get(nullptr, &config) != MK_OK) {
        state.SkipWithError("kit or service did not start");
        return;
    }
    // The entry count is taken before the loop; the growth afterwards, divided by the iterations,
    // gives the counter below.
    const size_t before = s.services.online().entries().size();
    for (auto _ : state) {
        mk_online_session* session = nullptr;
        if (mk_online_session_create(0, &config, &session) != MK_OK || !lookup(session))
            state.SkipWithError("lookup failed");
        // The session is destroyed even when creation or the lookup failed, in which case it may
        // still be null.
        mk_online_session_destroy(session);
    }
    // Two requests each: the key agreement and the lookup.
    state.counters["requests_per_lookup"] =
        static_cast<double>(s.services.online().entries().size() - before) /
        static_cast<double>(state.iterations());
}
BENCHMARK(BM_TocLookupFreshSession)->Unit(benchmark::kMillisecond);

// The same request and answer sizes as plain bytes over one loopback HTTP exchange.
void BM_LoopbackSameBytesWithoutCrypto(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok || !lookup(nullptr)) {
        state.SkipWithError("kit or service did not start");
        return;
    }
    // This is a copy of the service's log. The last entry is the exchange from the untimed lookup
    // just above, so its request and answer bytes match a real lookup.
    const auto entries = s.services.online().entries();
    const refservice::OnlineEntry& last = entries.back();
    http_peer::Server peer;
    // The peer replays that answer on the same path, so the loop times only the HTTP exchange.
    peer.route("/mksp/1.0", http_peer::Response::ok(last.answer_body));
    const std::string url = peer.url("/mksp/1.0");
    mk_http_settings http{};
    http.method = MK_HTTP_POST;
    http.body = reinterpret_cast<const uint8_t*>(last.body.data());
    http.body_length = static_cast<uint32_t>(last.body.size());
    for (auto _ : state) {
        uint8_t* body = nullptr;
        uint32_t length = 0;
        if (mk_http_fetch(&http, url.c_str(), &body, &length, nullptr, nullptr, nullptr) != MK_OK)
            state.SkipWithError("exchange failed");
        mk_mem_free(body);
    }
    // Both sizes are reported, so the round-trip time can be read against the bytes moved.
    state.counters["request_bytes"] = static_cast<double>(last.body.size());
    state.counters["answer_bytes"] = static_cast<double>(last.answer_body.size());
}
BENCHMARK(BM_LoopbackSameBytesWithoutCrypto)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
