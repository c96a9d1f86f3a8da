// The lookup interface without a service: starting, the operation-state cell (every refusal and
// failure leaves it idle), the cancel flags, and the proxy setting's limits.
#include "frontend/api.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <string>

#include "frontend/cancel.h"
#include "frontend/driver.h"
#include "frontend/tests/lookup_util.h"
#include "kit/online/session.h"
#include "kit/runtime/socket.h"
#include "testing/tcp_peer.h"

namespace {

using Api = lookup_test::FrontEnd;

// Offsets lie 15000 apart from first, and only the first 100 are filled, so toc_of(101) keeps its
// count of 101 for the refusal cases.
mk_toc toc_of(uint32_t count, uint32_t first = 150) {
    mk_toc toc{};
    toc.count = count;
    for (uint32_t i = 0; i < count && i < 100; ++i) toc.offsets[i] = first + i * 15000;
    return toc;
}

// The host text of the proxy in force carries its port, as the expected values show; "(none)"
// stands for no proxy, and user and password are fetched but not used.
std::string current_proxy() {
    const char* host = nullptr;
    const char* user = nullptr;
    const char* password = nullptr;
    EXPECT_EQ(mk_online_get_proxy(nullptr, &host, &user, &password), MK_OK);
    return host != nullptr ? host : "(none)";
}

TEST_F(Api, InitRefusesWhatItCannotUse) {
    // A data folder of exactly 127 characters with its separator, one character too many without.
    std::string deep = dir_.path() + "/";
    // The padding needs the test folder's path plus separator to be at most 126 characters.
    deep += std::string(126 - deep.size(), 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    // The database files are copied so that the folder which is accepted can really start.
    ASSERT_TRUE(lookup_test::copy_database_files(deep));
    const std::string with_separator = deep + "/";
    ASSERT_EQ(with_separator.size(), 127u);
    const std::string too_long = deep + "x";
    ASSERT_EQ(too_long.size(), 127u);
    const std::string long_id(13, '1');

    // Captureless lambdas convert to plain function pointers, so the strings a case needs come in
    // as arguments.
    struct Case {
        const char* name;
        void (*change)(mk_api_config&, const std::string&, const std::string&);
    } refused[] = {
        {"no data folder",
         [](mk_api_config& c, const std::string&, const std::string&) { c.data_folder = nullptr; }},
        {"empty second folder",
         [](mk_api_config& c, const std::string&, const std::string&) { c.second_folder = ""; }},
        {"127 without separator", [](mk_api_config& c, const std::string& folder,
                                     const std::string&) { c.data_folder = folder.c_str(); }},
        {"mode 2", [](mk_api_config& c, const std::string&, const std::string&) { c.mode = 2; }},
        {"client id of 13",
         [](mk_api_config& c, const std::string&, const std::string& id) { c.client_id = id.c_str(); }},
    };
    EXPECT_EQ(mk_api_init(nullptr), MK_API_BAD_ARG);
    for (const Case& c : refused) {
        mk_api_config config = this->config();
        // Each case starts from the fixture's valid configuration and changes a single field.
        c.change(config, too_long, long_id);
        EXPECT_EQ(mk_api_init(&config), MK_API_BAD_ARG) << c.name;
        // A refused start leaves the front end idle, and a lookup after it is refused as well.
        EXPECT_EQ(mk_api_state(), MK_API_STATE_IDLE) << c.name;
        mk_api_album** list = nullptr;
        uint32_t count = 0;
        const mk_toc toc = toc_of(3);
        EXPECT_EQ(mk_api_lookup_toc(&toc, &list, 15, &count, nullptr), MK_API_BAD_ARG) << c.name;
    }

    mk_api_config config = this->config();
    config.data_folder = with_separator.c_str();
    EXPECT_EQ(mk_api_init(&config), MK_API_OK);
    EXPECT_EQ(mk_api_init(&config), MK_API_OK);  // already started
    EXPECT_EQ(mk_api_shutdown(), MK_API_OK);
    EXPECT_EQ(mk_api_shutdown(), MK_API_OK);  // not started
}

TEST_F(Api, EveryRefusalAndFailureLeavesTheFrontEndIdle) {
    ASSERT_EQ(start(), MK_API_OK);
    mk_api_album** list = nullptr;
    uint32_t count = 0;
    mk_api_tracks* tracks = nullptr;
    uint8_t buffer[64];
    // length starts at 9, so the check after the loop shows that a cover refusal wrote 0 into it.
    uint32_t length = 9;
    const mk_toc three = toc_of(3), one = toc_of(1), too_many = toc_of(101), two = toc_of(2);
    mk_api_album* foreign_album = nullptr;
    mk_api_tracks foreign_tracks{};
    // closed_port gives a port on which nothing listens, so lookups through it cannot connect.
    const uint16_t closed = tcp_peer::closed_port();
    char local[] = "127.0.0.1";
    const mk_proxy_options nowhere{local, closed};
    // A 260-character host is longer than the proxy setting accepts.
    const std::string long_host(260, 'h');
    const mk_proxy_options too_long{const_cast<char*>(long_host.c_str()), 8080};

    struct Case {
        const char* name;
        mk_api_result expected;
        mk_api_result (*call)(void*);
    };
    struct Args {
        const mk_toc *three, *one, *too_many, *two;
        mk_api_album*** list;
        uint32_t* count;
        mk_api_tracks** tracks;
        uint8_t* buffer;
        uint32_t* length;
        mk_api_album** foreign_list;
        mk_api_tracks* foreign_tracks;
        const mk_proxy_options *nowhere, *too_long;
    } args{&three,  &one,           &too_many,       &two,     &list,    &count, &tracks, buffer,
           &length, &foreign_album, &foreign_tracks, &nowhere, &too_long};
// CALL turns an expression into a captureless lambda that reads its operands from the Args passed
// as void*, so one table of plain function pointers covers every call; (void)a keeps cases that
// use no operand free of warnings.
#define CALL(expr)                        \
    [](void* p) -> mk_api_result {        \
        auto& a = *static_cast<Args*>(p); \
        (void)a;                          \
        return expr;                      \
    }
    // Expected codes are given as raw numbers. The proxy cases run through the lookup, so the
    // proxy limits apply there too.
    const Case cases[] = {
        {"no toc", 1, CALL(mk_api_lookup_toc(nullptr, a.list, 15, a.count, nullptr))},
        {"no list out", 1, CALL(mk_api_lookup_toc(a.three, nullptr, 15, a.count, nullptr))},
        {"toc of 1", 1, CALL(mk_api_lookup_toc(a.one, a.list, 15, a.count, nullptr))},
        {"toc of 101", 1, CALL(mk_api_lookup_toc(a.too_many, a.list, 15, a.count, nullptr))},
        {"negative maximum", 1, CALL(mk_api_lookup_toc(a.three, a.list, -1, a.count, nullptr))},
        {"maximum 0", 0, CALL(mk_api_lookup_toc(a.two, a.list, 0, a.count, nullptr))},
        {"proxy text too long", 1, CALL(mk_api_lookup_toc(a.three, a.list, 15, a.count, a.too_long))},
        {"service unreachable", 7, CALL(mk_api_lookup_toc(a.three, a.list, 15, a.count, a.nowhere))},
        {"unreachable again", 7, CALL(mk_api_lookup_toc(a.two, a.list, 1, a.count, a.nowhere))},
        {"tracks of match 0", 1, CALL(mk_api_get_tracks(0, a.tracks))},
        {"tracks without lookup", 1, CALL(mk_api_get_tracks(1, a.tracks))},
        {"free no albums", 1, CALL(mk_api_free_albums(nullptr, 0))},
        {"free foreign albums", 2, CALL(mk_api_free_albums(a.foreign_list, 1))},
        {"free no tracks", 1, CALL(mk_api_free_tracks(nullptr))},
        {"free foreign tracks", 2, CALL(mk_api_free_tracks(a.foreign_tracks))},
        {"cover without reference", 1,
         CALL(mk_api_fetch_cover_art(nullptr, 64, a.buffer, a.length, nullptr))},
        {"cover of empty reference", 1, CALL(mk_api_fetch_cover_art("", 64, a.buffer, a.length, nullptr))},
        {"cover into size 0", 1, CALL(mk_api_fetch_cover_art("MKXD", 0, a.buffer, a.length, nullptr))},
        {"cover without buffer", 1, CALL(mk_api_fetch_cover_art("MKXD", 64, nullptr, a.length, nullptr))},
        {"cover of a damaged reference", 1,
         CALL(mk_api_fetch_cover_art("MKXDnot-a-text", 64, a.buffer, a.length, nullptr))},
        {"cancel idle lookup", 15, CALL(mk_api_cancel_lookup())},
        {"cancel idle cover", 15, CALL(mk_api_cancel_cover_art())},
        {"toc id without toc", 1, CALL(mk_api_toc_disc_id(nullptr, a.count))},
    };
#undef CALL
    // After each call the outputs must still be unset and the state idle; count is zeroed again so
    // that one case's write is reported once, not by every case after it.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(&args), c.expected) << c.name;
        EXPECT_EQ(mk_api_state(), MK_API_STATE_IDLE) << c.name;
        EXPECT_EQ(list, nullptr) << c.name;
        EXPECT_EQ(count, 0u) << c.name;
        EXPECT_EQ(tracks, nullptr) << c.name;
        count = 0;
    }
    EXPECT_EQ(length, 0u);
    // A refused proxy leaves the one before in place.
    EXPECT_EQ(mk_api_lookup_toc(&three, &list, 15, &count, &nowhere), MK_API_CONNECT);
    EXPECT_EQ(mk_api_lookup_toc(&three, &list, 15, &count, &too_long), MK_API_BAD_ARG);
    // The proxy left in force is still the unreachable one, written as host:port.
    EXPECT_EQ(current_proxy(), std::string("127.0.0.1:") + std::to_string(closed));
    EXPECT_EQ(mk_api_state(), MK_API_STATE_IDLE);
}

// The disc number of a table of contents: sum of (i + 1) x offset in the low 16 bits, the minutes
// of the last offset in bits 16 to 23, the count less one above; 0 outside 1 to 100 offsets.
TEST(ApiTocDiscId, NumberOfATableOfContents) {
    const struct {
        mk_toc toc;
        uint32_t id;
    } cases[] = {
        {toc_of(3), 0x0207D844u},  // 150 15150 30150: sum 120900, (402 + 30) / 60 = 7 minutes
        {toc_of(1, 4500), 0x00011194u},
        {toc_of(0), 0u},
        {toc_of(101), 0u},
    };
    // Second case: 1 x 4500 = 4500 = 0x1194 in the low 16 bits, with minutes 1 and count less one
    // 0, gives 0x00011194. Counts of 0 and 101 still answer OK, with 0.
    for (const auto& c : cases) {
        // id starts at 9, so every expected value, 0 included, shows that the call wrote it.
        uint32_t id = 9;
        ASSERT_EQ(mk_api_toc_disc_id(&c.toc, &id), MK_API_OK) << c.toc.count;
        EXPECT_EQ(id, c.id) << c.toc.count;
    }
    const mk_toc toc = toc_of(3);
    // A missing output is refused even for a valid table.
    EXPECT_EQ(mk_api_toc_disc_id(&toc, nullptr), MK_API_BAD_ARG);
}

TEST_F(Api, TocTextThatDoesNotFitIsRefusedBeforeAnyTraffic) {
    ASSERT_EQ(start(), MK_API_OK);
    // The peer's only step closes the connection, so the lookup that does go out fails after
    // connecting and its result is left open.
    tcp_peer::Peer peer(std::vector<tcp_peer::Step>{tcp_peer::close()});
    char local[] = "127.0.0.1";
    const mk_proxy_options proxy{local, peer.port()};
    mk_toc toc = toc_of(100);
    // A hundred offsets of ten digits make a text too long to send.
    for (uint32_t& offset : toc.offsets) offset = 4000000000u;  // 100 texts of 10 digits
    mk_api_album** list = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(mk_api_lookup_toc(&toc, &list, 15, &count, &proxy), MK_API_BAD_ARG);
    EXPECT_EQ(mk_api_state(), MK_API_STATE_IDLE);
    EXPECT_EQ(list, nullptr);
    // A TOC of the same count that fits goes out.
    toc = toc_of(100);
    // Any answer but BAD_ARG is accepted since the peer just closes; wait_served(1) confirms the
    // request reached it.
    EXPECT_NE(mk_api_lookup_toc(&toc, &list, 15, &count, &proxy), MK_API_BAD_ARG);
    EXPECT_TRUE(peer.wait_served(1));
    peer.stop();
    EXPECT_GE(peer.connections(), 1u);
    EXPECT_EQ(mk_api_state(), MK_API_STATE_IDLE);
}

TEST_F(Api, CancelFlagsAndTheNetworkCell) {
    ASSERT_EQ(start(), MK_API_OK);
    // Setting a flag to the value it already has answers NOTHING.
    EXPECT_EQ(mk_api_set_lookup_cancel(0), MK_API_NOTHING);
    EXPECT_EQ(mk_api_set_lookup_cancel(1), MK_API_OK);
    // Raising the lookup flag also raises the network layer's cancel cell.
    EXPECT_TRUE(mk_net_cancelled());
    EXPECT_EQ(mk_api_set_lookup_cancel(1), MK_API_NOTHING);
    EXPECT_EQ(mk_api_get_lookup_cancel(), 1u);
    // Lowering a raised flag clears the network cell again.
    EXPECT_EQ(mk_api_set_lookup_cancel(0), MK_API_OK);
    EXPECT_FALSE(mk_net_cancelled());
    EXPECT_EQ(mk_api_set_lookup_cancel(1), MK_API_OK);
    EXPECT_EQ(mk_api_set_cover_cancel(1), MK_API_OK);
    // The reset lowers both flags and the network cell together.
    EXPECT_EQ(mk_api_reset_cancel(), MK_API_OK);
    EXPECT_EQ(mk_api_get_lookup_cancel(), 0u);
    EXPECT_EQ(mk_api_get_cover_cancel(), 0u);
    EXPECT_FALSE(mk_net_cancelled());
    EXPECT_EQ(mk_api_set_cover_cancel(0), MK_API_NOTHING);

    // A raised flag left behind stops nothing that starts later: the lookup clears it and fails
    // only for want of a service.
    EXPECT_EQ(mk_api_set_lookup_cancel(1), MK_API_OK);
    char local[] = "127.0.0.1";
    const mk_proxy_options nowhere{local, tcp_peer::closed_port()};
    const mk_toc toc = toc_of(3);
    mk_api_album** list = nullptr;
    uint32_t count = 0;
    // The lookup answers CONNECT rather than a cancel and leaves the flag lowered.
    EXPECT_EQ(mk_api_lookup_toc(&toc, &list, 15, &count, &nowhere), MK_API_CONNECT);
    EXPECT_EQ(mk_api_get_lookup_cancel(), 0u);
}

// The cases run in order, and each expectation depends on the proxy left by the case before; a
// refused case keeps that proxy.
TEST_F(Api, ProxySetting) {
    ASSERT_EQ(start(), MK_API_OK);
    char host[] = "proxy.example.test";
    const std::string longest_host(254 - 6, 'p');  // with ":65535" exactly 254 characters
    // One character more makes 255 with ":65535", which is refused; port 65536 is refused too,
    // while port 0, an empty host and null options all clear the proxy.
    const std::string too_long_host(254 - 5, 'p');
    struct Case {
        const char* host;
        uint32_t port;
        bool null_options;
        mk_api_result expected;
        std::string proxy_after;
    } cases[] = {
        {nullptr, 0, true, 0, "(none)"},
        {host, 8080, false, 0, "proxy.example.test:8080"},
        {host, 8080, false, 0, "proxy.example.test:8080"},
        {host, 65536, false, 1, "proxy.example.test:8080"},
        {too_long_host.c_str(), 65535, false, 1, "proxy.example.test:8080"},
        {longest_host.c_str(), 65535, false, 0, longest_host + ":65535"},
        {host, 3128, false, 0, "proxy.example.test:3128"},
        {host, 0, false, 0, "(none)"},  // no port: direct
        {host, 3128, false, 0, "proxy.example.test:3128"},
        {"", 3128, false, 0, "(none)"},
        {host, 3128, false, 0, "proxy.example.test:3128"},
        {nullptr, 0, true, 0, "(none)"},
    };
    for (const Case& c : cases) {
        const mk_proxy_options options{const_cast<char*>(c.host), c.port};
        // The trace cuts the host to 20 characters so the long hosts stay readable.
        EXPECT_EQ(mk_api_set_proxy(c.null_options ? nullptr : &options), c.expected)
            << (c.host ? std::string(c.host).substr(0, 20) : "null") << ":" << c.port;
        EXPECT_EQ(current_proxy(), c.proxy_after);
    }
}

}  // namespace
