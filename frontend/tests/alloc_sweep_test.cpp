// The front end's operations with every allocation failing in turn: the kit start, the reading of
// export.dat and its discs, one lookup of a CD of three matches with their covers against the
// reference service, and the title data of the four layouts. Every run answers a failure code or
// exactly what the unfaulted run gave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "frontend/api.h"
#include "frontend/card.h"
#include "frontend/result_slots.h"
#include "frontend/tests/lookup_util.h"
#include "frontend/title_data.h"
#include "kit/localdb/datafiles.h"
#include "kit/localdb/dbmanager.h"
#include "kit/localdb/lists.h"
#include "kit/online/compound_id.h"
#include "kit/online/content.h"
#include "kit/online/session.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/socket.h"
#include "kit/runtime/startup.h"
#include "refservice/online_service.h"
#include "refservice/server.h"
#include "testing/alloc_sweep.h"

namespace {

using alloc_sweep::Outcome;

// Quotes a present text and writes null for a missing one, so the fingerprints below can tell a
// null field from an empty one.
std::string text(const char* s) { return s ? std::string("\"") + s + "\"" : "null"; }

// Writes a code as eight upper-case hex digits; the 12-byte buffer holds the eight digits and the
// terminator.
std::string hex(uint32_t v) {
    char out[12];
    std::snprintf(out, sizeof out, "%08X", v);
    return out;
}

// Adds fault-injection cleanup and a local reference service to the lookup fixture; only tests
// that call Serve start the service.
class Sweep : public lookup_test::FrontEnd {
  protected:
    // Fault injection is turned off first, so a test that ends in the middle of a sweep cannot
    // make the teardown's own allocations fail. The reference server is stopped before the front
    // end's teardown runs.
    void TearDown() override {
        mk_mem_fault_set(0);
        if (server_) server_->stop();
        FrontEnd::TearDown();
    }

    // What a started kit offers: the state of every module with a probe, the registry's list ids
    // and the genre texts the lists give.
    static std::string KitFingerprint() {
        std::string f;
        for (mk_error e :
             {mk_mem_state(), mk_fs_state(), mk_net_state(), mk_db_manager_state(), mk_datafiles_state(),
              mk_content_state(), mk_online_state(), mk_lists_started(), mk_option_block_state()})
            f += hex(e) + " ";
        // Whether the data files have an index is recorded as a word, so a start that went through
        // without one still differs from the unfaulted fingerprint.
        f += mk_datafiles_index() ? "index " : "no-index ";
        const mk_list_registry_entry* registry = mk_lists_registry();
        // The registry pointer is tested on each pass, so a start that left no registry adds no
        // ids rather than reading through null.
        for (uint32_t i = 0; registry && i < MK_LIST_COUNT; ++i)
            f += std::to_string(registry[i].list_id) + ",";
        for (uint32_t id : {1u, 2u, 3u, 7u, 12u}) {
            mk_lists_genre genre{id};
            // display starts null, so a refused lookup leaves null in the text next to its code;
            // it is freed on every pass whatever the result.
            char* display = nullptr;
            mk_error e = mk_lists_genre_display_string(&genre, &display);
            f += " " + hex(e) + text(display);
            mk_mem_free(display);
        }
        return f;
    }

    // Builds the reference service from the catalogue in the source tree and the covers in the
    // build tree, both found through environment variables.
    void Serve() {
        const char* binary = std::getenv("SONORAK_BINARY_DIR");
        const char* source = std::getenv("SONORAK_SOURCE_DIR");
        ASSERT_NE(binary, nullptr);
        ASSERT_NE(source, nullptr);
        refservice::OnlineOptions options;
        options.catalogue_path = std::string(source) + "/data/refservice/online.catalogue";
        options.covers_dir = std::string(binary) + "/bin/refservice/covers";
        std::string error;
        online_ = refservice::OnlineService::create(options, &error);
        ASSERT_NE(online_, nullptr) << error;
        server_ = std::make_unique<refservice::Server>(refservice::make_handler(online_.get(), nullptr));
        // Port 0 lets the server take any free port, which then goes into the proxy options the
        // lookups use.
        ASSERT_TRUE(server_->start(0));
        // proxy_ points at host_, a member, so the text stays valid for as long as the fixture
        // lives.
        proxy_ = {host_, server_->port()};
    }

    // The nine characters and the terminator fill the array exactly.
    char host_[10] = "127.0.0.1";
    mk_proxy_options proxy_{};
    std::unique_ptr<refservice::OnlineService> online_;
    std::unique_ptr<refservice::Server> server_;
};

TEST_F(Sweep, KitStart) {
    ASSERT_EQ(start(), MK_API_OK);
    // The unfaulted start gives the fingerprint that every successful faulted start must match.
    const std::string expected = KitFingerprint();
    ASSERT_EQ(mk_api_shutdown(), MK_API_OK);
    ASSERT_NE(expected.find("index"), std::string::npos);

    // Each run makes allocation k fail during the start only. The fingerprint is taken with the
    // fault lifted so that its own allocations cannot fail. Shutdown must succeed whether or not
    // the start did.
    auto run = [&](uint32_t k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        mk_mem_init();  // the last stop left the memory layer stopped
        mk_mem_fault_set(k);
        mk_api_result r = start();
        mk_mem_fault_set(0);
        // A failed start only has to answer a failure code; its state is not compared.
        if (r == MK_API_OK) {
            EXPECT_EQ(alloc_sweep::Difference(KitFingerprint(), expected), "");
        }
        EXPECT_EQ(mk_api_shutdown(), MK_API_OK);
        return r == MK_API_OK ? Outcome::kSucceeded : Outcome::kFailed;
    };
    // The sweep drives run through its fault points; the report must give a nonzero clean_at and
    // show no leaked memory.
    alloc_sweep::Report report = alloc_sweep::Sweep("kit start", alloc_sweep::Step(1), run);
    EXPECT_NE(report.clean_at, 0u);
    EXPECT_FALSE(report.leaked);
    // The last run's shutdown stopped the memory layer, so it is started again for the teardown.
    mk_mem_init();
}

// export.dat of a unit with a registration and five discs, some with identifiers and the
// optional fields; read as the search does: the package, then every disc record.
TEST_F(Sweep, ReadingExportDat) {
    // The 300-byte registration of one repeated value makes its length and its content both
    // visible in the text.
    unit_sim::Export card;
    card.format_code = 6;
    card.unit_id = "UNIT-SWEEP-1";
    card.registration = std::vector<uint8_t>(300, 0x5A);
    // For disc d from 0 to 4: even discs carry an identifier of 8 + d copies of one letter, every
    // disc but disc 1 has field1 = 100 + d, and only disc 3 has field2.
    for (uint32_t d = 0; d < 5; ++d) {
        unit_sim::Disc disc;
        if (d % 2 == 0) disc.identifier = std::vector<uint8_t>(8 + d, uint8_t('a' + d));
        if (d != 1) disc.field1 = 100 + d;
        if (d == 3) disc.field2 = 7;
        // t runs from 0 to 10 + 20d, so the discs hold 11, 31, 51, 71 and 91 offsets; the t < 100
        // bound never stops disc 4, whose last t is 90.
        for (uint32_t t = 0; t <= 10 + 20 * d && t < 100; ++t) disc.offsets.push_back(150 + 4000 * t + d);
        card.discs.push_back(disc);
    }
    // The file is sealed with the fixture's keys_ and put into the test folder as export.dat.
    const unit_sim::ExportFile file = unit_sim::write_export(card, keys_);
    const std::string path = dir_.put("export.dat", std::string(file.bytes.begin(), file.bytes.end()));

    // The package and the discs as one text.
    auto read = [&](mk_api_result* result) {
        std::string f;
        // Each call opens the file anew, so every run reads from its start.
        mk_host_handle h = mk_host_file_open(0, path.c_str(), MK_HOST_READ);
        EXPECT_NE(h, MK_HOST_NO_HANDLE);
        mk_card_package_header header{};
        char* unit_id = nullptr;
        uint8_t* key_block = nullptr;
        uint8_t* registration = nullptr;
        uint32_t key_length = 0;
        *result = mk_card_package_read(h, &header, &unit_id, &key_block, &registration, &key_length);
        // On success the text gets the header, the unit id, the key block and the registration;
        // their lengths come from the header and key_length.
        if (*result == MK_API_OK) {
            f += std::to_string(header.format_code) + " " + std::to_string(header.record_count) + " " +
                 text(unit_id);
            f += " key " + std::string(key_block, key_block + key_length);
            f += " reg " + std::to_string(header.registration_length) + " " +
                 std::string(registration, registration + header.registration_length);
            // The loop stops at the first record that fails, leaving only the records read so far
            // in the text, which the verdict weighs together with the result code.
            for (uint32_t d = 0; d < header.record_count && *result == MK_API_OK; ++d) {
                mk_card_disc_record record{};
                *result = mk_card_disc_record_read(h, &record);
                if (*result != MK_API_OK) break;
                f += "\n" + std::string(record.id, record.id + record.id_length) + " " +
                     std::to_string(record.field1) + " " + std::to_string(record.field2) + ":";
                for (uint32_t t = 0; t < record.toc.count; ++t)
                    f += " " + std::to_string(record.toc.offsets[t]);
                // Each record's id is freed inside the loop, before the next record is read.
                mk_card_disc_id_free(record.id);
            }
        } else {
            // A failed package read must hand back no buffer at all, so nothing partial is left
            // behind.
            EXPECT_EQ(unit_id, nullptr);
            EXPECT_EQ(key_block, nullptr);
            EXPECT_EQ(registration, nullptr);
        }
        // These frees run on both paths; after a failure the pointers have already been checked to
        // be null.
        mk_card_unit_id_free(unit_id);
        mk_card_key_block_free(key_block);
        mk_card_registration_free(registration);
        mk_host_file_close(h);
        return f;
    };
    ASSERT_EQ(start(), MK_API_OK);
    mk_api_result r = MK_API_OK;
    // The unfaulted read sets the text that every faulted run is measured against.
    const std::string expected = read(&r);
    ASSERT_EQ(r, MK_API_OK);
    ASSERT_NE(expected.find("UNIT-SWEEP-1"), std::string::npos);

    // The kit stays started across runs and only the reading is faulted.
    auto run = [&](uint32_t k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        mk_mem_fault_set(k);
        std::string got = read(&r);
        mk_mem_fault_set(0);
        // Verdict gets whether the run succeeded, whether it failed for want of memory, and both
        // texts; an empty answer passes the run.
        EXPECT_EQ(alloc_sweep::Verdict(r == MK_API_OK, r == MK_API_NOMEM, got, expected), "") << r;
        return r == MK_API_OK ? Outcome::kSucceeded : Outcome::kFailed;
    };
    alloc_sweep::Report report = alloc_sweep::Sweep("reading export.dat", alloc_sweep::Step(1), run);
    EXPECT_NE(report.clean_at, 0u);
    EXPECT_FALSE(report.leaked);
}

// One CD of three matches (two covers) as the search page takes it: the lookup, every match's
// cover, the tracks of the second match.
TEST_F(Sweep, LookupWithSeveralMatchesAndCovers) {
    // Serve starts the reference service; album three-a supplies the table of contents that is
    // sent.
    Serve();
    const refservice::OnlineAlbum* album = online_->catalogue().by_name("three-a");
    ASSERT_NE(album, nullptr);
    mk_toc toc{};
    toc.count = uint32_t(album->toc.size());
    for (size_t i = 0; i < album->toc.size(); ++i) toc.offsets[i] = album->toc[i];

    // One buffer serves every cover, and its size goes to each fetch as the limit.
    std::vector<uint8_t> buffer(102400);
    // The fault point k is set before the lookup and held through the covers and the tracks, so a
    // run can fail in any of the three steps. It is lifted before the track text is built, and
    // again before the albums are freed.
    auto lookup = [&](mk_api_result* result, uint32_t k) {
        std::string f;
        mk_api_album** list = nullptr;
        uint32_t count = 0;
        mk_mem_fault_set(k);
        *result = mk_api_lookup_toc(&toc, &list, 15, &count, &proxy_);
        if (*result == MK_API_OK) {
            // The cover reference is sealed under a key of the kit's run: its image stands for it.
            for (uint32_t m = 0; m < count; ++m) {
                const mk_api_album* a = list[m];
                f += text(a->secondary_id) + text(a->title) + text(a->title_reading) + text(a->artist) +
                     text(a->artist_reading) + std::to_string(a->year) + text(a->compound_id) +
                     std::to_string(a->genre_id) + text(a->genre_name) +
                     std::to_string(a->genre_category_id) + text(a->genre_display) +
                     (a->cover_ref ? " cover ref" : "") + "\n";
            }
            // Covers are fetched in match order, and the loop stops at the first failure; a match
            // whose reference is null or empty is skipped.
            for (uint32_t m = 0; m < count && *result == MK_API_OK; ++m) {
                if (!list[m]->cover_ref || !*list[m]->cover_ref) continue;
                uint32_t length = 0;
                *result = mk_api_fetch_cover_art(list[m]->cover_ref, int32_t(buffer.size()), buffer.data(),
                                                 &length, &proxy_);
                if (*result == MK_API_OK) {
                    // A cover enters the text as its length and a hash of its bytes, not the bytes
                    // themselves.
                    f += "cover " + std::to_string(length) + " " +
                         std::to_string(
                             std::hash<std::string>()(std::string(buffer.begin(), buffer.begin() + length))) +
                         "\n";
                }
            }
            mk_api_tracks* tracks = nullptr;
            // Tracks are asked for only when every cover came through and there are at least two
            // matches; match numbers start at 1.
            if (*result == MK_API_OK && count >= 2) *result = mk_api_get_tracks(2, &tracks);
            mk_mem_fault_set(0);
            if (*result == MK_API_OK && tracks) {
                for (uint32_t t = 0; t < tracks->count; ++t)
                    f += text(tracks->title[t]) + text(tracks->artist[t]) + text(tracks->title_reading[t]) +
                         text(tracks->artist_reading[t]) + text(tracks->compound_id[t]) +
                         std::to_string(tracks->genre_id[t]) + text(tracks->genre_name[t]) +
                         std::to_string(tracks->genre_category_id[t]) + text(tracks->genre_display[t]) + "\n";
            }
            // Tracks handed out are freed even if a later step failed, so the sweep's leak check
            // sees them returned.
            if (tracks) {
                EXPECT_EQ(mk_api_free_tracks(tracks), MK_API_OK);
            }
        }
        // This lifts the fault on the path where the lookup itself failed, before the frees.
        mk_mem_fault_set(0);
        if (list) {
            EXPECT_EQ(mk_api_free_albums(list, count), MK_API_OK);
        }
        return f;
    };
    // The first run registers the user: the runs of the sweep start from what it stored.
    ASSERT_EQ(start(), MK_API_OK);
    mk_api_result r = MK_API_OK;
    // k = 0 runs the whole lookup with no fault.
    const std::string expected = lookup(&r, 0);
    ASSERT_EQ(r, MK_API_OK);
    ASSERT_EQ(mk_api_shutdown(), MK_API_OK);
    // Three match lines, two cover lines and six track lines.
    ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 3 + 2 + 6) << expected;

    // Every run restarts the memory layer and the kit, so it starts from the user that the first
    // run stored and can fail only inside the lookup.
    auto run = [&](uint32_t k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        mk_mem_init();
        EXPECT_EQ(start(), MK_API_OK);
        std::string got = lookup(&r, k);
        if (r == MK_API_OK) {
            EXPECT_EQ(alloc_sweep::Difference(got, expected), "");
        }
        EXPECT_EQ(mk_api_shutdown(), MK_API_OK);
        return r == MK_API_OK ? Outcome::kSucceeded : Outcome::kFailed;
    };
    // Points where a fault was found, as they fell when it was fixed: the album's genre display
    // (1689), a list record unpacked (1697), the genre name (1737), the copy of the genre display
    // (1755), its category (1763), a track's compound id (1768), the first match's cover link
    // (1787) and the second match's lookup (1950).
    const std::vector<uint32_t> regressions = {1689, 1697, 1737, 1755, 1763, 1768, 1787, 1950};
    alloc_sweep::Report report =
        alloc_sweep::Sweep("lookup of three matches", alloc_sweep::Step(7), run, regressions);
    EXPECT_NE(report.clean_at, 0u);
    EXPECT_FALSE(report.leaked);
    // Restarts the memory layer after the last shutdown, as KitStart does.
    mk_mem_init();
}

// A disc of twelve tracks with every field filled, secondary slots and a cover, in each layout.
TEST_F(Sweep, TitleDataOfEveryLayout) {
    ASSERT_EQ(start(), MK_API_OK);
    std::vector<std::string> texts;
    // The reserve keeps the vector from reallocating, which would move the strings and leave the
    // pointers held by album and tracks dangling; 88 texts are kept here.
    texts.reserve(256);
    auto keep = [&](std::string s) {
        texts.push_back(std::move(s));
        // The record fields are char*, hence the cast.
        return const_cast<char*>(texts.back().c_str());
    };
    // The kit's compound id is copied into kept storage and the kit's buffer freed at once, so the
    // records hold no kit memory; a failed build keeps an empty text.
    auto compound = [&](int32_t n, const std::string& id, const std::string& tag) {
        char* out = nullptr;
        EXPECT_EQ(mk_compound_id_build(n, id.c_str(), tag.c_str(), &out), MK_OK);
        char* kept = keep(out ? out : "");
        mk_mem_free(out);
        return kept;
    };
    mk_api_album album{};
    // The literal is split so that the hex escape ends after A5 instead of taking in the digits
    // that follow.
    album.secondary_id = keep(
        "DT-\xA5"
        "42");
    album.title = keep("夜明けの港");
    album.title_reading = keep("ヨアケノミナト");
    album.artist = keep("星野ミナト");
    album.artist_reading = keep("ホシノミナト");
    album.year = 1998;
    album.compound_id = compound(0, "10000001", "AAAA01");
    album.genre_id = 3;
    album.genre_name = keep("Pop");
    album.genre_category_id = 12;
    album.genre_display = keep("ポップス");
    mk_api_tracks tracks{};
    tracks.count = 12;
    // Each slot text is a zero-filled buffer of DTDB_SLOT_SIZE, and snprintf keeps each text
    // within it.
    std::vector<std::vector<char>> slot_bytes(12, std::vector<char>(DTDB_SLOT_SIZE, 0));
    char* slots[MK_MAX_TRACKS] = {};
    for (uint32_t t = 0; t < 12; ++t) {
        const std::string n = std::to_string(t + 1);
        tracks.title[t] = keep("曲 " + n);
        // Tracks 1, 4, 7 and 10 (t divisible by 3) have no artist.
        tracks.artist[t] = t % 3 ? keep("奏者 " + n) : nullptr;
        tracks.title_reading[t] = keep("キョク " + n);
        tracks.artist_reading[t] = keep("ソウシャ");
        tracks.compound_id[t] = compound(int32_t(t + 1), "1000001" + n, "TA00" + n);
        // The genre id alternates between 3 and 4 from track to track.
        tracks.genre_id[t] = 3 + t % 2;
        tracks.genre_name[t] = keep("Pop");
        tracks.genre_category_id[t] = 12;
        tracks.genre_display[t] = keep("ポップス");
        std::snprintf(slot_bytes[t].data(), DTDB_SLOT_SIZE, "とらっく %u", t + 1);
        // Track 6's slot stays null, as do all slots after the twelfth.
        if (t != 5) slots[t] = slot_bytes[t].data();
    }
    const std::vector<uint8_t> image(5000, 0x47);

    // Each layout code gets its own unfaulted encoding and its own sweep.
    for (int32_t code : {2, 5, 7, 257}) {
        SCOPED_TRACE(code);
        // The fault covers only the encode call. A failure must leave data null, and the free runs
        // on both paths.
        auto encode = [&](mk_api_result* result, uint32_t k) {
            uint8_t* data = nullptr;
            uint32_t length = 0;
            mk_mem_fault_set(k);
            *result = mk_card_title_data_encode(&data, &length, &album, &tracks, slots, image.data(),
                                                uint32_t(image.size()), code);
            mk_mem_fault_set(0);
            std::vector<uint8_t> bytes;
            if (*result == MK_API_OK) {
                bytes.assign(data, data + length);
            } else {
                EXPECT_EQ(data, nullptr);
            }
            mk_card_title_data_free(data);
            return bytes;
        };
        mk_api_result r = MK_API_OK;
        const std::vector<uint8_t> expected = encode(&r, 0);
        ASSERT_EQ(r, MK_API_OK);
        // Runs reuse the kit started once above; a successful faulted encode must give exactly the
        // unfaulted bytes.
        auto run = [&](uint32_t k) {
            SCOPED_TRACE("failing allocation " + std::to_string(k));
            std::vector<uint8_t> got = encode(&r, k);
            if (r == MK_API_OK) {
                EXPECT_EQ(got, expected);
            }
            return r == MK_API_OK ? Outcome::kSucceeded : Outcome::kFailed;
        };
        alloc_sweep::Report report =
            alloc_sweep::Sweep("title data of layout " + std::to_string(code), alloc_sweep::Step(1), run);
        EXPECT_NE(report.clean_at, 0u);
        EXPECT_FALSE(report.leaked);
    }
}

}  // namespace
