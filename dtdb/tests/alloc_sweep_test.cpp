// The secondary client's search with every allocation failing in turn: each run answers a failure
// with every slot empty, or exactly the texts of the unfaulted search.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "dtdb/client.h"
#include "dtdb/tests/fixture_util.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"
#include "kit/runtime/socket.h"
#include "refservice/dtdb_service.h"
#include "refservice/server.h"
#include "testing/alloc_sweep.h"
#include "testing/tempdir.h"

namespace {

using alloc_sweep::Outcome;

TEST(Sweep, SecondarySearch) {
    // An album of twenty tracks, sixteen of them with a text, one text of the slot's whole size.
    fixture::TempDir dir;
    std::string catalogue = "album SK-SWEEP 20\n";
    // Tracks whose number is not a multiple of 5 get a text (16 of them), and track 5 is added
    // afterwards, so 17 slots carry a text; the newline count below checks this.
    for (int t = 1; t <= 20; ++t)
        if (t % 5 != 0)
            catalogue += "track " + std::to_string(t) + " とらっく" + std::to_string(t) + "ばん\n";
    catalogue += "track 5 " + std::string(258, 'w') + "\n";
    refservice::DtdbCatalogue parsed;
    std::string error;
    ASSERT_TRUE(refservice::load_dtdb_catalogue(dir.put("dtdb.catalogue", catalogue), &parsed, &error))
        << error;
    refservice::DtdbService service(dtdb_test::identity(), std::move(parsed));
    refservice::Server server([&](const std::string& request, refservice::Exchange& exchange) {
        return service.handle(request, exchange);
    });
    // Port 0 lets the server take any free port, which server.port() reports.
    ASSERT_TRUE(server.start(0));

    mk_mem_init();
    mk_net_set_unit_id(dtdb_test::k_unit_id);
    dtdb_test::load_settings("127.0.0.1:" + std::to_string(server.port()));
    ASSERT_EQ(dtdb_client_init(), MK_API_OK);

    auto search = [&](mk_api_result* result, uint32_t k) {
        dtdb_result_slots slots{};
        // Starting at 77 shows that a failed search really sets both counts back to 0.
        uint32_t tracks = 77, has_records = 77;
        // Makes the k-th allocation fail; 0 turns the fault off again before the slots are
        // inspected.
        mk_mem_fault_set(k);
        *result = dtdb_search("SK-SWEEP", slots, &tracks, &has_records, nullptr);
        mk_mem_fault_set(0);
        std::string f = std::to_string(tracks) + " " + std::to_string(has_records);
        for (uint32_t i = 0; i < MK_MAX_TRACKS; ++i)
            f += slots[i] ? "\n" + std::to_string(i) + " " + std::string(slots[i], DTDB_SLOT_SIZE) : "";
        if (*result == MK_API_OK) {
            if (has_records) {
                EXPECT_EQ(dtdb_results_free(slots, has_records), MK_API_OK);
            }
        } else {
            // After a failure the fingerprint must show zero counts and no filled slot;
            // clear_slots then releases whatever remains.
            EXPECT_EQ(f, "0 0");
            dtdb_test::clear_slots(slots);
        }
        return f;
    };
    mk_api_result r = MK_API_OK;
    // The unfaulted run gives the reference fingerprint that every faulted run is compared with.
    const std::string expected = search(&r, 0);
    ASSERT_EQ(r, MK_API_OK);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 17) << expected;

    auto run = [&](uint32_t k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        std::string got = search(&r, k);
        // Verdict gets the success flag, the out-of-memory flag and both fingerprints; an empty
        // answer means the run is accepted.
        EXPECT_EQ(alloc_sweep::Verdict(r == MK_API_OK, r == MK_API_NOMEM, got, expected), "") << r;
        return r == MK_API_OK ? Outcome::kSucceeded : Outcome::kFailed;
    };
    alloc_sweep::Report report = alloc_sweep::Sweep("secondary search", alloc_sweep::Step(1), run);
    // The report must show a clean point and no leak over the whole sweep.
    EXPECT_NE(report.clean_at, 0u);
    EXPECT_FALSE(report.leaked);

    // The client is shut down before the unit id and settings it used are released; the server
    // stops last.
    dtdb_client_exit();
    mk_net_free_unit_id();
    mk_settings_clear();
    server.stop();
}

}  // namespace
