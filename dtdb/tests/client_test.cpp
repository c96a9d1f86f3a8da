// The search against the reference service in-process: results, states, refusals, cancellation,
// and every fault mode of the service.
#include "dtdb/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "dtdb/http.h"
#include "dtdb/tests/fixture_util.h"
#include "kit/runtime/crc16.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"
#include "kit/runtime/socket.h"
#include "testing/tempdir.h"

namespace {

// Each test owns a ClientFixture whose service() gives the reference service's address, port and
// transcript of exchanges. The slot table and the two counters are what dtdb_search writes, and
// they are reused across calls within a test.
class SearchTest : public ::testing::Test {
  protected:
    // Frees whatever the last search left in the slots and puts the wait back to 30000 ms, because
    // some tests shorten it and the setting is not tied to one test.
    void TearDown() override {
        dtdb_test::clear_slots(slots);
        dtdb_http_set_timeout_ms(30000);
    }
    // Restarts the client under settings that name another host: exit first, then load the
    // settings, then init must return 0 so the test stops at once if the restart fails.
    void load_settings_with_host(const std::string& host) {
        dtdb_client_exit();
        dtdb_test::load_settings(host);
        ASSERT_EQ(dtdb_client_init(), 0);
    }
    // Clears the slots before every call so that a slot filled by an earlier search in the same
    // test cannot pass for a result of this one.
    int search(const char* album, const mk_proxy_options* proxy = nullptr) {
        dtdb_test::clear_slots(slots);
        return dtdb_search(album, slots, &tracks, &has_records, proxy);
    }
    // Gives the slot's text up to its first zero byte, or "(null)" for an empty slot, so case
    // tables can compare slot 0 as a string either way.
    std::string slot(int i) const {
        return slots[i] != nullptr ? std::string(slots[i]) : std::string("(null)");
    }
    // Counts the non-null slots; a slot holds text only for a track that came back with a record.
    int filled() const {
        int n = 0;
        for (char* s : slots) n += s != nullptr;
        return n;
    }

    dtdb_test::ClientFixture client;
    dtdb_result_slots slots{};
    // 99 is a sentinel. The refusals test expects tracks to be 0 afterwards, which shows that even
    // a refused search writes the counter.
    uint32_t tracks = 99;
    uint32_t has_records = 99;
};

// Shift-JIS of the catalogue's texts.
const char k_dusk_road[] = "\x82\xe4\x82\xa4\x82\xae\x82\xea\x82\xcc\x82\xdd\x82\xbf";  // ゆうぐれのみち
const char k_morning[] = "\x82\xa0\x82\xb3\x82\xe2\x82\xaf";                            // あさやけ
const char k_harbour[] = "\x82\xdd\x82\xc8\x82\xc6\x82\xdc\x82\xbf";                    // みなとまち

// The slot index is the track number minus one. SK-1001 fills all 3 slots of its 3 tracks, SK-1002
// fills 2 of 5 (slots 0 and 2), and SK-1003 reports 12 tracks with no records.
TEST_F(SearchTest, RecordsArriveInTheirTracksSlots) {
    ASSERT_EQ(search("SK-1001"), 0);
    EXPECT_EQ(tracks, 3u);
    EXPECT_EQ(has_records, 1u);
    EXPECT_EQ(slot(0), k_dusk_road);
    EXPECT_EQ(filled(), 3);

    ASSERT_EQ(search("SK-1002"), 0);
    EXPECT_EQ(tracks, 5u);
    EXPECT_EQ(slot(0), k_morning);
    EXPECT_EQ(slot(2), k_harbour);
    EXPECT_EQ(filled(), 2);
    EXPECT_EQ(dtdb_results_free(slots, has_records), 0);
    EXPECT_EQ(filled(), 0);

    ASSERT_EQ(search("SK-1003"), 0);
    EXPECT_EQ(tracks, 12u);
    EXPECT_EQ(has_records, 0u);
    EXPECT_EQ(filled(), 0);
    // With the has_records flag at 0 there is nothing to release, and the call answers 1 instead
    // of 0.
    EXPECT_EQ(dtdb_results_free(slots, 0), 1);

    // The transcript is read only after the service has logged three exchanges, so the size check
    // does not race the server's own bookkeeping.
    ASSERT_TRUE(client.service().server().wait_exchanges(3));
    const auto log = client.service().server().transcript().entries();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].album_id, "SK-1001");
    EXPECT_EQ(log[0].verdict, "ok");
    // A direct request carries only the path as its target, and the service's own address on the
    // Host line.
    EXPECT_EQ(log[0].target, "/dtdb/site/adr.asp");
    EXPECT_EQ(log[0].host, client.service().address());
    EXPECT_FALSE(log[0].via_proxy);
    EXPECT_EQ(dtdb_get_state(), DTDB_STATE_IDLE);
}

TEST_F(SearchTest, ThroughAProxyTheHostLineNamesTheProxy) {
    // The reference service answers proxy-form requests itself, so it stands in for the proxy.
    load_settings_with_host("titles.invalid");
    // A writable array, because the proxy options hold a non-const char pointer.
    char proxy_host[] = "127.0.0.1";
    const mk_proxy_options proxy{proxy_host, client.service().port()};
    ASSERT_EQ(search("SK-1001", &proxy), 0);
    EXPECT_EQ(filled(), 3);
    ASSERT_TRUE(client.service().server().wait_exchanges(1));
    const auto log = client.service().server().transcript().entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].via_proxy);
    // Through a proxy the target becomes the absolute URL built from the settings host, while the
    // Host line still names the proxy's address.
    EXPECT_EQ(log[0].target, "http://titles.invalid/dtdb/site/adr.asp");
    EXPECT_EQ(log[0].host, client.service().address());
}

// Every refusal returns before any request is sent: a quote or angle bracket in the album id, a
// null album, a null slot table, a 256-character proxy host, and an album of 600 characters. By
// the document tests' length rule, that album gives at least 505 + 600 = 1105 characters, over the
// 1023 allowed.
TEST_F(SearchTest, RefusalsBeforeAnyTraffic) {
    EXPECT_EQ(search("SK-1001'--"), 1);
    EXPECT_EQ(search("a<b"), 1);
    EXPECT_EQ(search(nullptr), 1);
    EXPECT_EQ(dtdb_search("SK-1001", nullptr, &tracks, &has_records, nullptr), 1);

    const std::string long_host(256, 'p');
    char* host = const_cast<char*>(long_host.c_str());
    const mk_proxy_options proxy{host, 8080};
    EXPECT_EQ(search("SK-1001", &proxy), 1);

    // A document of 1,024 characters or more.
    EXPECT_EQ(search(std::string(600, 'a').c_str()), 1);

    // The unit id also goes into the document, so a quote in it is refused like one in the album.
    // With no unit id set at all the code changes to 2.
    mk_net_set_unit_id("UNIT'7");
    EXPECT_EQ(search("SK-1001"), 1);
    mk_net_free_unit_id();
    EXPECT_EQ(search("SK-1001"), 2);

    EXPECT_EQ(client.service().server().transcript().size(), 0u);
    EXPECT_EQ(filled(), 0);
    // tracks started at 99, so 0 here shows that the refusals reset it.
    EXPECT_EQ(tracks, 0u);
    EXPECT_EQ(dtdb_get_state(), DTDB_STATE_IDLE);
}

TEST_F(SearchTest, UnknownAlbumAndFaultModes) {
    // The wait is shortened so that the silent case ends within about a second, instead of 30.
    dtdb_http_set_timeout_ms(1000);
    const struct {
        const char* album;
        int code;
        int filled;
        std::string first;  // slot 0, "(null)" when empty
    } cases[] = {
        {"SK-9999", 8, 0, "(null)"},                                                // result code 1
        {"FAULT-DELAY", 0, 2, "\x82\xa8\x82\xbb\x82\xa2\x82\xd6\x82\xf1\x82\xb6"},  // おそいへんじ
        {"FAULT-SILENCE", 7, 0, "(null)"},
        {"FAULT-CLOSE", 8, 0, "(null)"},
        {"FAULT-404", 8, 0, "(null)"},
        {"FAULT-CLIENT", 8, 0, "(null)"},
        {"FAULT-ORDER", 8, 0, "(null)"},
        {"FAULT-SLOT0", 0, 1, "(null)"},
        {"FAULT-SLOT100", 0, 1, "(null)"},
        {"FAULT-DUP", 0, 1, "second text"},
        {"FAULT-BASE64", 8, 0, "(null)"},
        {"FAULT-PADDING", 0, 1, "\x82\xc8\x82\xaa\x82\xa2\x82\xd6\x82\xf1\x82\xb6"},  // ながいへんじ
    };
    for (const auto& c : cases) {
        // The delayed answer takes longer than the shortened wait would allow.
        dtdb_http_set_timeout_ms(std::string(c.album) == "FAULT-DELAY" ? 30000 : 1000);
        EXPECT_EQ(search(c.album), c.code) << c.album;
        EXPECT_EQ(filled(), c.filled) << c.album;
        EXPECT_EQ(slot(0), c.first) << c.album;
        // tracks is checked only for failed cases, where it must be back at 0. FAULT-SLOT0 and
        // FAULT-SLOT100 each fill one slot other than slot 0, and FAULT-DUP keeps the later of two
        // texts.
        if (c.code != 0) {
            EXPECT_EQ(tracks, 0u) << c.album;
        }
    }
    // One exchange is expected per case (12 in all), failed ones included, since none of these is
    // refused before sending.
    EXPECT_TRUE(client.service().server().wait_exchanges(std::size(cases)));

    // The expected text is "0123456789" appended 26 times (260 characters) and cut to 258. The
    // slot is compared over all DTDB_SLOT_SIZE bytes, so a text that fills the slot keeps no
    // terminator.
    ASSERT_EQ(search("FAULT-LONG"), 0);
    std::string expected;
    while (expected.size() < 258) expected += "0123456789";
    EXPECT_EQ(std::string(slots[0], DTDB_SLOT_SIZE), expected.substr(0, 258));
}

TEST_F(SearchTest, CancelFromAnotherThreadEndsAStalledExchange) {
    // With no search running, cancel answers 15 rather than 0.
    EXPECT_EQ(dtdb_cancel(), 15);
    std::thread canceller([] {
        while (dtdb_get_state() != DTDB_STATE_SEARCHING)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The extra 300 ms after the state turns SEARCHING lets the request reach the silent
        // service, so the cancel lands during the stalled exchange.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(dtdb_cancel(), 0);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(search("FAULT-SILENCE"), 9);
    // Ending well under 3 s shows that the cancel cut the exchange short, rather than the search
    // waiting on the silent service.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    canceller.join();
    EXPECT_EQ(filled(), 0);
    EXPECT_EQ(dtdb_get_state(), DTDB_STATE_IDLE);
    // The next search is not affected by the cancel before it.
    EXPECT_EQ(search("SK-1001"), 0);
}

// Runs outside SearchTest so it can see the client before any start and through a failed start. It
// sets up the memory layer and the unit id itself.
TEST(ClientState, SearchBeforeStartAndAfterAFailedStart) {
    mk_mem_init();
    mk_net_set_unit_id(dtdb_test::k_unit_id);
    dtdb_result_slots slots{};
    uint32_t tracks = 0, has_records = 0;
    EXPECT_EQ(dtdb_search("SK-1001", slots, &tracks, &has_records, nullptr), 1);
    EXPECT_EQ(dtdb_get_state(), DTDB_STATE_STOPPED);

    // Settings without the client's identities: the start fails and a search is refused.
    mk_settings_clear();
    const std::string path = fixture::process_temp_file("dtdb_empty_settings.conf");
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("card_key_block = 00\n", f);
    std::fclose(f);
    ASSERT_EQ(mk_settings_load(path.c_str(), nullptr), MK_OK);
    // The failed start still leaves the client IDLE, not STOPPED, and a search made then is still
    // refused.
    EXPECT_EQ(dtdb_client_init(), 1);
    EXPECT_EQ(dtdb_get_state(), DTDB_STATE_IDLE);
    EXPECT_EQ(dtdb_search("SK-1001", slots, &tracks, &has_records, nullptr), 1);
    EXPECT_EQ(mk_crc16("123456789", 9), 0x6F91);  // the start switched the checksums on

    // A later start with good settings succeeds; exit returns to stopped.
    dtdb_test::load_settings("127.0.0.1:9");
    EXPECT_EQ(dtdb_client_init(), 0);
    // A second init while the client is already started also returns 0.
    EXPECT_EQ(dtdb_client_init(), 0);
    EXPECT_EQ(dtdb_client_exit(), 0);
    EXPECT_EQ(dtdb_get_state(), DTDB_STATE_STOPPED);
    mk_net_free_unit_id();
    mk_settings_clear();
}

}  // namespace
