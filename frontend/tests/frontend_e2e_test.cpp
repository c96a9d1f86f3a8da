// The lookup front end against the reference service on loopback, reached as the HTTP proxy: a
// search in the search page's order for each unit generation, read back by the unit simulator;
// the unit's registration kept in its own folder; cancels from another thread at the service's
// stall points; and what a failed download leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dtdb/client.h"
#include "frontend/api.h"
#include "frontend/card.h"
#include "frontend/profile.h"
#include "frontend/tests/lookup_util.h"
#include "frontend/title_data.h"
#include "frontend/unitreg.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/socket.h"
#include "refservice/testkit/services.h"
#include "testing/unit_sim.h"

namespace {

// One CD of one match, one of three, one of none; one whose secondary id carries two U+FF65; and
// one whose album tag is in lower case.
const std::vector<uint32_t> k_one = {150, 20150, 40150, 60150};
// These offsets match albums three-a, three-b and three-c of the catalogue below, so one TOC
// lookup is followed by one TUI lookup per album; the first test checks that order in the
// service's log.
const std::vector<uint32_t> k_three = {150, 30150, 50150, 70150, 90150};
// The catalogue's unmatched line carries these offsets, so the lookup answers OK with a count of 0
// and no card record is written for this disc.
const std::vector<uint32_t> k_none = {150, 11150, 22150};
// Matches album marks, whose discotrove id holds the three-byte mark twice; the lookup changes
// only the first.
const std::vector<uint32_t> k_marks = {150, 5150, 9150};
// Matches album lower-tag, whose tui tag dd01 is in lower case.
const std::vector<uint32_t> k_lower_tag = {150, 7150, 14150};

// Catalogue of the reference online service: a listset line, the offsets it answers as unmatched,
// then one block per album with its toc, tui id and tag, titles, genre, optional date, discotrove
// id and cover, and its tracks with id and tag. Three-a's cover is marked compressed, and three-c
// has no cover.
const char k_catalogue[] =
    "listset LS-TEST-1 0123456789abcdef0123456789abcdef 1000\n"
    "unmatched 150 11150 22150\n"
    "album one\n"
    "  toc 150 20150 40150 60150\n"
    "  tui 10000001 AAAA01\n"
    "  title 一枚の地図\n"
    "  title-yomi イチマイノチズ\n"
    "  artist 星野ミナト\n"
    "  artist-yomi ホシノミナト\n"
    "  genre1 3\n"
    "  date 1998\n"
    "  discotrove DT-100\n"
    "  cover one.gif\n"
    "  track 10000011 TA0011 灯台\n"
    "  track-yomi トウダイ\n"
    "  track 10000012 TA0012 岬\n"
    "  track 10000013 TA0013 港\n"
    "album three-a\n"
    "  toc 150 30150 50150 70150 90150\n"
    "  tui 20000001 BBBB01\n"
    "  title 三つの海 A\n"
    "  artist 青木\n"
    "  genre1 1\n"
    "  date 2001\n"
    "  discotrove DT-201\n"
    "  cover a.gif compressed\n"
    "  track 20000011 TB0011 朝\n"
    "  track 20000012 TB0012 昼\n"
    "  track 20000013 TB0013 夕\n"
    "  track 20000014 TB0014 夜\n"
    "album three-b\n"
    "  toc 150 30150 50150 70150 90150\n"
    "  tui 20000002 BBBB02\n"
    "  title 三つの海 B\n"
    "  artist 青木\n"
    "  genre1 1\n"
    "  cover b.gif\n"
    "  track 20000021 TB0021 一\n"
    "album three-c\n"
    "  toc 150 30150 50150 70150 90150\n"
    "  tui 20000003 BBBB03\n"
    "  title 三つの海 C\n"
    "  artist 青木\n"
    "  genre1 1\n"
    "  track 20000031 TB0031 二\n"
    "album marks\n"
    "  toc 150 5150 9150\n"
    "  tui 30000001 CCCC01\n"
    "  title 印\n"
    "  artist 印\n"
    "  genre1 2\n"
    "  discotrove DT\xEF\xBD\xA5X\xEF\xBD\xA5Y\n"
    "  track 30000011 TC0011 一\n"
    "  track 30000012 TC0012 二\n"
    "album lower-tag\n"
    "  toc 150 7150 14150\n"
    "  tui 40000001 dd01\n"
    "  title 小文字\n"
    "  artist 港\n"
    "  genre1 2\n"
    "  track 40000011 TD0011 一\n"
    "  track 40000012 TD0012 二\n";

// Catalogue of the DTDB service under the albums' discotrove ids: DT-100 has text for tracks 1 to
// 3, DT-201 only for tracks 1 and 4.
const char k_dtdb_catalogue[] =
    "album DT-100 3\n"
    "track 1 とうだい\n"
    "track 2 みさき\n"
    "track 3 みなと\n"
    "album DT-201 4\n"
    "track 1 あさ\n"
    "track 4 よる\n";

// A 53-byte cover: the 13-byte header is built with an explicit length so its zero bytes are kept,
// then 40 copies of `tag`, so each cover differs and the buffer-size tests can count from 53.
std::string gif(char tag) {
    return std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13) + std::string(40, tag);
}

// Copies the offsets in order and sets count to how many there are; the rest of mk_toc stays zero
// from the value-initialisation.
mk_toc toc_of(const std::vector<uint32_t>& offsets) {
    mk_toc toc{};
    toc.count = static_cast<uint32_t>(offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) toc.offsets[i] = offsets[i];
    return toc;
}

// Waits (bounded) until `done` holds.
template <typename F>
bool eventually(F done) {
    // Polls every 10 ms for up to 1000 tries, about ten seconds, then checks once more so a
    // condition that turns true at the very end still counts.
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class Online : public lookup_test::FrontEnd {
  protected:
    void SetUp() override {
        // The base set-up runs first because dir_ and keys_ come from it; the service files go
        // into dir_ before serve() names them.
        FrontEnd::SetUp();
        dir_.put("online.catalogue", k_catalogue);
        dir_.put("dtdb.catalogue", k_dtdb_catalogue);
        // Covers get their own folder, handed to the service as covers_dir; each cover line of the
        // catalogue names a file here.
        ASSERT_EQ(mkdir(dir_.file("covers").c_str(), 0700), 0);
        dir_.put("covers/one.gif", gif('1'));
        dir_.put("covers/a.gif", gif('a'));
        dir_.put("covers/b.gif", gif('b'));
    }
    void TearDown() override {
        // Tests that serve again within one run stop the services themselves; here whatever is
        // still running is stopped before the front end and the DTDB client go down.
        services_.stop();
        FrontEnd::TearDown();
        dtdb_client_exit();
    }

    // Starts both services, the online one with a fault script ("" for none).
    void serve(const std::string& faults = "") {
        refservice_testkit::ServiceOptions options;
        options.online_catalogue = dir_.file("online.catalogue");
        options.covers_dir = dir_.file("covers");
        options.faults = faults;
        options.dtdb_catalogue = dir_.file("dtdb.catalogue");
        std::string error;
        ASSERT_TRUE(services_.start(options, &error)) << error;
        // The front end reaches the services on loopback as its HTTP proxy for every lookup and
        // cover fetch of the test.
        proxy_ = {host_, services_.port()};
    }

    // The service's request log so far; tests note its size before an action and read only the
    // entries after it.
    std::vector<refservice::OnlineEntry> entries() const { return services_.online().entries(); }

    // What a lookup of a disc gave; the list is the test's to free.
    struct Found {
        mk_api_result result = MK_API_OK;
        mk_api_album** list = nullptr;
        // Starting at 9 rather than 0 lets a test that expects 0 after a failed lookup prove the
        // lookup wrote it.
        uint32_t count = 9;  // the lookup sets it whatever it answers
    };
    // Looks a disc up as the search page does: up to 15 albums, through the services' proxy.
    Found look_up(const std::vector<uint32_t>& disc) {
        const mk_toc toc = toc_of(disc);
        Found found;
        // A maximum of 15 albums, as the search page asks; result, list and count come back
        // together for the caller to check and free.
        found.result = mk_api_lookup_toc(&toc, &found.list, 15, &found.count, &proxy_);
        return found;
    }

    // Lays out export.dat for a unit and answers its path.
    std::string write_export(uint32_t code, const std::string& unit,
                             const std::optional<std::vector<uint8_t>>& registration,
                             const std::vector<std::vector<uint32_t>>& discs) {
        unit_sim::Export e;
        e.format_code = code;
        e.unit_id = unit;
        // An empty optional gives an export with no registration; a value hands stored bytes back,
        // as the registration test does on its second take-over.
        e.registration = registration;
        for (const auto& offsets : discs) {
            unit_sim::Disc d;
            d.offsets = offsets;
            e.discs.push_back(d);
        }
        // The simulator builds the file with keys_, the keys the front end also reads from the
        // test settings.
        const unit_sim::ExportFile file = unit_sim::write_export(e, keys_);
        // The counter makes each export a new file, export-1.dat, export-2.dat and so on, so a
        // later take-over never reads an earlier one.
        const std::string path = dir_.file("export-" + std::to_string(++exports_) + ".dat");
        // dir_.put takes a name relative to the folder: for folder /t and path /t/export-1.dat,
        // cutting the folder's length plus one for the slash leaves export-1.dat.
        dir_.put(path.substr(dir_.path().size() + 1), std::string(file.bytes.begin(), file.bytes.end()));
        return path;
    }

    char host_[10] = "127.0.0.1";
    mk_proxy_options proxy_{};
    refservice_testkit::Services services_;
    int exports_ = 0;
};

// One unit generation: the format code of its export, the code its card package is written with,
// the folder its registration lands in, and whether the profile it brings turns secondary text and
// cover art on.
struct Generation {
    uint32_t export_code;
    int32_t import_code;
    const char* subfolder;
    bool secondary;
    bool covers;
};

TEST_F(Online, SearchOfEachGenerationIsReadBackByTheUnit) {
    serve();
    ASSERT_EQ(dtdb_client_init(), MK_API_OK);
    // Export codes 0, 4 and 6 go with import codes 2, 5 and 7 and folders 06, 08 and 13; only 6
    // has cover art, and 256 has neither secondary text nor covers.
    const Generation generations[] = {
        {0, 2, "06", true, false},
        {4, 5, "08", true, false},
        {6, 7, "13", true, true},
        {256, 257, "13QXR", false, false},
    };
    for (const Generation& g : generations) {
        SCOPED_TRACE(g.export_code);
        // The dash and space in the unit id show how the registration folder's name is formed:
        // AB-12 c6 becomes AB_12_c6.
        const std::string unit = "AB-12 c" + std::to_string(g.export_code);
        const std::string export_path =
            write_export(g.export_code, unit, std::nullopt, {k_one, k_three, k_none});
        // Each generation starts the front end afresh and shuts it down at the end of its pass, so
        // the profile and registration come only from this export.
        ASSERT_EQ(start(), MK_API_OK);
        ASSERT_EQ(mk_unitreg_take_over(export_path.c_str()), MK_API_OK);
        mk_net_set_unit_id(unit.c_str());  // the search page hands the card's unit on
        // The flags are read after the take-over, which sets the profile from the export's format
        // code.
        ASSERT_EQ(mk_profile_secondary_enabled(mk_profile_current()), g.secondary ? 1u : 0u);
        ASSERT_EQ(mk_profile_cover_art_enabled(mk_profile_current()), g.covers ? 1u : 0u);
        // Log position before this pass's lookups, so the request checks below skip earlier
        // passes.
        const size_t seen = entries().size();

        const std::string work = dir_.file("Wovi-" + std::to_string(g.export_code) + ".tmp");
        mk_host_handle out = mk_host_file_create(0, work.c_str(), MK_HOST_READ_WRITE, 3);
        ASSERT_NE(out, MK_HOST_NO_HANDLE);
        // The package is written in two passes: this header has no record count or size, the title
        // records follow it, and the header is written again at offset 0 with the real figures.
        mk_card_package_header header{};
        header.format_code = static_cast<uint32_t>(g.import_code);
        const std::vector<uint8_t> key_block = keys_.key_block;
        uint8_t* registration = nullptr;
        uint32_t registration_length = 0;
        ASSERT_EQ(mk_unitreg_read(&registration, &registration_length), MK_API_OK);
        const std::vector<uint8_t> no_registration = {0};
        // With no stored registration the package still gets a non-null pointer, to one zero byte,
        // while the length passed stays 0.
        const uint8_t* reg = registration != nullptr ? registration : no_registration.data();
        ASSERT_EQ(mk_card_package_write(out, &header, unit.c_str(), key_block.data(), reg,
                                        static_cast<uint32_t>(key_block.size()), registration_length),
                  MK_API_OK);

        // Clears any cancel left from an earlier pass before the lookups start.
        mk_api_reset_cancel();
        uint32_t records = 0;
        // k_one, k_three and k_none give 1, 3 and 0 matches; k_none is skipped, so two title
        // records are written.
        const std::vector<uint32_t> expected_counts = {1, 3, 0};
        const std::vector<std::vector<uint32_t>> discs = {k_one, k_three, k_none};
        for (size_t d = 0; d < discs.size(); ++d) {
            const mk_toc toc = toc_of(discs[d]);
            mk_api_album** list = nullptr;
            uint32_t count = 0;
            ASSERT_EQ(mk_api_lookup_toc(&toc, &list, 15, &count, &proxy_), MK_API_OK) << d;
            ASSERT_EQ(count, expected_counts[d]) << d;
            if (count == 0) continue;

            // One 64 KiB buffer per match, shrunk to the length fetched; every match's cover is
            // fetched, but only the first image goes into the record.
            std::vector<std::vector<uint8_t>> images(count);
            if (g.covers)
                for (uint32_t m = 0; m < count; ++m) {
                    images[m].resize(65536);
                    uint32_t length = 0;
                    ASSERT_EQ(
                        mk_api_fetch_cover_art(list[m]->cover_ref, 65536, images[m].data(), &length, &proxy_),
                        MK_API_OK);
                    images[m].resize(length);
                }
            // Each record is built from the first match alone; for k_three that is three-a, as the
            // check of the second record expects.
            const mk_api_album* album = list[0];
            dtdb_result_slots slots{};
            uint32_t has_records = 0;
            // Only generations with secondary text search the DTDB service, by the album's
            // secondary id; otherwise slots stay zero, and they are freed below only when the
            // search reported records.
            if (g.secondary) {
                uint32_t track_count = 0;
                ASSERT_EQ(dtdb_search(album->secondary_id, slots, &track_count, &has_records, &proxy_),
                          MK_API_OK);
                EXPECT_EQ(has_records, 1u);
            }
            mk_api_tracks* tracks = nullptr;
            // Tracks are asked for by position counted from 1 in the latest lookup, here the first
            // album, the one the record is built from.
            ASSERT_EQ(mk_api_get_tracks(1, &tracks), MK_API_OK);
            uint8_t* data = nullptr;
            uint32_t length = 0;
            // A null image with length 0 stands for no cover, the case of every generation without
            // cover art.
            ASSERT_EQ(mk_card_title_data_encode(&data, &length, album, tracks, slots,
                                                images[0].empty() ? nullptr : images[0].data(),
                                                static_cast<uint32_t>(images[0].size()), g.import_code),
                      MK_API_OK);
            mk_card_title_record title{};
            title.toc = toc;
            title.title_data = data;
            title.title_length = length;
            ASSERT_EQ(mk_card_title_record_write(out, &title), MK_API_OK);
            // The title data is freed once its record is written; albums and tracks are freed per
            // disc, so nothing is outstanding when the next disc is looked up.
            mk_card_title_data_free(data);
            ++records;
            if (has_records) dtdb_results_free(slots, has_records);
            EXPECT_EQ(mk_api_free_albums(list, count), MK_API_OK);
            EXPECT_EQ(mk_api_free_tracks(tracks), MK_API_OK);
        }
        // The final header states the records and the size.
        const int32_t end = mk_host_file_seek(out, 0, MK_HOST_FROM_END);
        ASSERT_GT(end, 0);
        header = {};
        header.format_code = static_cast<uint32_t>(g.import_code);
        header.record_count = records;
        header.total_size = static_cast<uint32_t>(end);
        // Back to offset 0 so the second header write replaces the first in place.
        ASSERT_EQ(mk_host_file_seek(out, 0, MK_HOST_FROM_START), 0);
        ASSERT_EQ(mk_card_package_write(out, &header, unit.c_str(), key_block.data(), reg,
                                        static_cast<uint32_t>(key_block.size()), registration_length),
                  MK_API_OK);
        // Both header writes need the registration buffer, so it is freed only after the second.
        mk_card_registration_free(registration);
        ASSERT_EQ(mk_host_file_close(out), MK_HOST_OK);

        unit_sim::CheckOptions check;
        check.format_code = static_cast<uint32_t>(g.import_code);
        check.unit_id = unit;
        check.titles = true;
        // The unit simulator reads the finished package with the same keys and reports each
        // problem as a finding; any finding fails the test.
        const unit_sim::ImportFile file = unit_sim::check_import(fixture::read_bytes(work), keys_, check);
        for (const std::string& finding : file.findings) ADD_FAILURE() << finding;
        ASSERT_EQ(file.records.size(), 2u);
        const unit_sim::Titles& one = *file.records[0].titles;
        EXPECT_EQ(one.title, "一枚の地図");
        EXPECT_EQ(one.artist, "星野ミナト");
        ASSERT_EQ(one.tracks.size(), 3u);
        EXPECT_EQ(one.tracks[0].title, "灯台");
        EXPECT_EQ(one.tracks[2].title, "港");
        // Import code 257, of the generation without secondary text, carries no secondary id, so
        // only the other three are checked for DT-100.
        if (g.import_code != 257) {
            EXPECT_EQ(one.secondary_id, "DT-100");
        }
        if (g.secondary) {
            // The DTDB catalogue has text for album one's second track, tracks[1] here.
            EXPECT_TRUE(one.tracks[1].secondary_text.has_value());
        }
        if (g.covers) {
            EXPECT_EQ(std::string(one.image.begin(), one.image.end()), gif('1'));
        }
        const unit_sim::Titles& three = *file.records[1].titles;
        EXPECT_EQ(three.title, "三つの海 A");
        ASSERT_EQ(three.tracks.size(), 4u);
        EXPECT_EQ(three.tracks[3].title, "夜");

        // The several-match CD: the TOC lookup allows several, then one lookup by TUI per match in
        // the service's order.
        std::vector<std::string> tui_lookups;
        // The k_three TOC request is told apart by its offsets 30150 50150 in the body; it must
        // ask for ALBUM/CMI output with value 25 and carry no PARTIAL_RESULT.
        int toc_lookups = 0;
        const std::vector<refservice::OnlineEntry> log = entries();
        for (size_t i = seen; i < log.size(); ++i) {
            const refservice::OnlineEntry& e = log[i];
            if (e.kind != "LOOKUP") continue;
            if (e.body.find("30150 50150") != std::string::npos) {
                ++toc_lookups;
                EXPECT_NE(e.body.find("OUTPUT=\"ALBUM/CMI\""), std::string::npos);
                EXPECT_NE(e.body.find("<VALUE>25</VALUE>"), std::string::npos);
                EXPECT_EQ(e.body.find("PARTIAL_RESULT"), std::string::npos);
            }
            // Each TUI lookup is recognised by its id inside ID tags and recorded in the order the
            // log holds it.
            for (const char* id : {"20000001", "20000002", "20000003"})
                if (e.body.find(std::string("<ID>") + id + "</ID>") != std::string::npos)
                    tui_lookups.push_back(id);
        }
        EXPECT_EQ(toc_lookups, 1);
        EXPECT_EQ(tui_lookups, (std::vector<std::string>{"20000001", "20000002", "20000003"}));

        // The unit's registration went to its own folder, read-only.
        struct stat st {};
        // Subfolder, then the unit id with dash and space turned into underscores:
        // 13/AB_12_c6/vuvov.reg for export code 6.
        const std::string reg_path =
            dir_.path() + "/" + g.subfolder + "/AB_12_c" + std::to_string(g.export_code) + "/vuvov.reg";
        ASSERT_EQ(stat(reg_path.c_str(), &st), 0) << reg_path;
        // Mode 0400: the stored registration is readable by its owner only and writable by no one.
        EXPECT_EQ(st.st_mode & 0777, 0400u);
        ASSERT_EQ(mk_api_shutdown(), MK_API_OK);
    }
    // Four runs of the front end in a row against one service: the service notes nothing.
    for (const refservice::OnlineEntry& e : entries())
        for (const std::string& note : e.wire_notes) ADD_FAILURE() << e.kind << ": " << note;
}

TEST_F(Online, RegistrationOfTheUnitComesBackWithItsCard) {
    serve();
    const std::string unit = "QX-9";
    ASSERT_EQ(start(), MK_API_OK);
    // This export carries no registration, so the first lookup registers the unit with the
    // service, as the REGISTER entry shows, and the result is stored under folder 13 for code 6.
    ASSERT_EQ(mk_unitreg_take_over(write_export(6, unit, std::nullopt, {k_one}).c_str()), MK_API_OK);
    Found found = look_up(k_one);
    ASSERT_EQ(found.result, MK_API_OK);
    ASSERT_EQ(found.count, 1u);
    bool registered = false;
    for (const auto& e : entries()) registered = registered || e.kind == "REGISTER";
    EXPECT_TRUE(registered);

    const std::string reg_path = dir_.path() + "/13/QX_9/vuvov.reg";
    struct stat before {};
    ASSERT_EQ(stat(reg_path.c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0777, 0400u);
    const std::vector<uint8_t> registration = fixture::read_bytes(reg_path);
    ASSERT_FALSE(registration.empty());

    // The card brings the same registration back: nothing is written, the kit still reopens, and
    // the next lookup says HELLO as that user without registering again.
    const size_t seen = entries().size();
    // This export hands the stored bytes back; an unchanged inode and modification time show the
    // file was neither replaced nor rewritten.
    ASSERT_EQ(mk_unitreg_take_over(write_export(6, unit, registration, {k_one}).c_str()), MK_API_OK);
    struct stat after {};
    ASSERT_EQ(stat(reg_path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(fixture::read_bytes(reg_path), registration);
    found = look_up(k_one);
    ASSERT_EQ(found.result, MK_API_OK);
    ASSERT_EQ(found.count, 1u);
    bool hello_with_user = false;
    const std::vector<refservice::OnlineEntry> log = entries();
    // Only requests after the second take-over count: none may register, and one HELLO must carry
    // a USER element.
    for (size_t i = seen; i < log.size(); ++i) {
        const refservice::OnlineEntry& e = log[i];
        EXPECT_NE(e.kind, "REGISTER");
        if (e.body.find("HELLO") != std::string::npos && e.body.find("<USER>") != std::string::npos)
            hello_with_user = true;
    }
    EXPECT_TRUE(hello_with_user);
}

TEST_F(Online, SecondaryIdHasItsFirstMarkReplaced) {
    serve();
    ASSERT_EQ(start(), MK_API_OK);
    const Found found = look_up(k_marks);
    ASSERT_EQ(found.result, MK_API_OK);
    ASSERT_EQ(found.count, 1u);
    // Of the two three-byte marks in the catalogue's DT id, the first becomes the single byte 0xA5
    // and the second stays as it was.
    EXPECT_STREQ(found.list[0]->secondary_id, "DT\xA5X\xEF\xBD\xA5Y");
    EXPECT_STREQ(found.list[0]->title, "印");
    // The right list with another count is refused and leaves it out; a request for 15 gives at
    // most 10.
    EXPECT_EQ(mk_api_free_albums(found.list, found.count + 1), MK_API_BAD_ARG);
    EXPECT_EQ(mk_api_free_albums(found.list, found.count), MK_API_OK);
    EXPECT_EQ(mk_api_free_albums(found.list, found.count), MK_API_NOMEM);
}

// A tag outside the compound id's letters: the album is handed out without an id, its tracks keep
// theirs, and the lookup succeeds.
TEST_F(Online, AlbumWhoseCompoundIdCannotBeMadeComesWithoutOne) {
    serve();
    ASSERT_EQ(start(), MK_API_OK);
    const Found found = look_up(k_lower_tag);
    ASSERT_EQ(found.result, MK_API_OK);
    ASSERT_EQ(found.count, 1u);
    EXPECT_STREQ(found.list[0]->title, "小文字");
    EXPECT_EQ(found.list[0]->compound_id, nullptr);
    mk_api_tracks* tracks = nullptr;
    ASSERT_EQ(mk_api_get_tracks(1, &tracks), MK_API_OK);
    ASSERT_EQ(tracks->count, 2u);
    // The tracks' tags TD0011 and TD0012 are upper case, so each track still gets a compound id.
    EXPECT_NE(tracks->compound_id[0], nullptr);
    EXPECT_EQ(mk_api_free_tracks(tracks), MK_API_OK);
    EXPECT_EQ(mk_api_free_albums(found.list, found.count), MK_API_OK);
}

// A body shorter than its Content-Length is a lost connection: neither a cut lookup answer nor a
// cut cover is taken as whole.
TEST_F(Online, CutAnswerOrCoverIsALostConnection) {
    // The script cuts the bodies of TOC answers, so the lookup fails as a lost connection with no
    // list and a count of 0.
    serve("TOC * cut\n");
    ASSERT_EQ(start(), MK_API_OK);
    Found found = look_up(k_one);
    EXPECT_EQ(found.result, MK_API_CONNECT);
    EXPECT_EQ(found.list, nullptr);
    EXPECT_EQ(found.count, 0u);
    // Front end and services both stop so that the next script runs on services started afresh.
    ASSERT_EQ(mk_api_shutdown(), MK_API_OK);
    services_.stop();

    // This time only the cover answer is cut, so the lookup succeeds and the fetch fails.
    serve("CONTENT 1 cut\n");
    ASSERT_EQ(start(), MK_API_OK);
    found = look_up(k_one);
    ASSERT_EQ(found.result, MK_API_OK);
    ASSERT_EQ(found.count, 1u);
    std::vector<uint8_t> image(65536);
    // Starting at 5 lets the expected 0 prove that the failed fetch cleared the length.
    uint32_t length = 5;
    EXPECT_EQ(mk_api_fetch_cover_art(found.list[0]->cover_ref, 65536, image.data(), &length, &proxy_),
              MK_API_CONNECT);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(mk_api_free_albums(found.list, found.count), MK_API_OK);
}

// A cover longer than the HTTP client collects, by the length it states or by the bytes it sends,
// holds an image larger than any buffer: too small (20), never out of memory, and the next cover
// comes as usual.
TEST_F(Online, CoverPastTheTransportsLimitIsTooLargeForTheBuffer) {
    for (const char* fault : {"huge-length", "huge-body"}) {
        SCOPED_TRACE(fault);
        serve(std::string("CONTENT 1 ") + fault + "\n");
        ASSERT_EQ(start(), MK_API_OK);
        Found found = look_up(k_one);
        ASSERT_EQ(found.result, MK_API_OK);
        ASSERT_EQ(found.count, 1u);
        std::vector<uint8_t> image(65536);
        uint32_t length = 5;
        EXPECT_EQ(mk_api_fetch_cover_art(found.list[0]->cover_ref, 65536, image.data(), &length, &proxy_),
                  MK_API_TOO_SMALL);
        EXPECT_EQ(length, 0u);
        // The log's last entry names the fault, so the refusal came from the script and not from
        // the 65536-byte buffer.
        EXPECT_EQ(services_.online().entries().back().fault, fault);
        // The next fetch of the same cover is served whole and gives the 53-byte image.
        EXPECT_EQ(mk_api_fetch_cover_art(found.list[0]->cover_ref, 65536, image.data(), &length, &proxy_),
                  MK_API_OK);
        EXPECT_EQ(length, gif('1').size());
        EXPECT_EQ(mk_api_free_albums(found.list, found.count), MK_API_OK);
        ASSERT_EQ(mk_api_shutdown(), MK_API_OK);
        services_.stop();
    }
}

// One stall point: the fault script, the disc looked up, and whether the stalled request is the
// cover fetch rather than the lookup.
struct Stall {
    const char* faults;
    const std::vector<uint32_t>* disc;
    bool cover;
};

TEST_F(Online, CancelFromAnotherThreadAtEachStallPoint) {
    // Stalls at the first TOC request, at the second of k_three's TUI requests, and at the first
    // cover request.
    const Stall stalls[] = {
        {"TOC 1 stall 1500\n", &k_one, false},
        {"TUI 2 stall 1500\n", &k_three, false},
        {"CONTENT 1 stall 1500\n", &k_one, true},
    };
    for (const Stall& s : stalls) {
        SCOPED_TRACE(s.faults);
        serve(s.faults);
        ASSERT_EQ(start(), MK_API_OK);
        const mk_toc toc = toc_of(*s.disc);
        mk_api_album** list = nullptr;
        uint32_t count = 0;
        std::vector<uint8_t> image(65536);
        uint32_t length = 0;
        std::string cover_ref;
        // In the cover case the lookup runs first on this thread, unstalled, so the worker has a
        // cover_ref to fetch.
        if (s.cover) {
            ASSERT_EQ(mk_api_lookup_toc(&toc, &list, 15, &count, &proxy_), MK_API_OK);
            ASSERT_EQ(count, 1u);
            cover_ref = list[0]->cover_ref;
        }
        // Starts at -1 so that only a result the worker stored can equal MK_API_CANCELLED.
        std::atomic<mk_api_result> result{-1};
        std::thread worker([&] {
            if (s.cover)
                result = mk_api_fetch_cover_art(cover_ref.c_str(), 65536, image.data(), &length, &proxy_);
            else
                result = mk_api_lookup_toc(&toc, &list, 15, &count, &proxy_);
        });
        // Cancel once the service holds the request it stalls.
        const bool stalled = eventually([&] {
            // Waits until the service's log shows the stall taken, so the cancel lands while the
            // request is held.
            for (const auto& e : entries())
                if (e.fault.find("stall") != std::string::npos) return true;
            return false;
        });
        EXPECT_TRUE(stalled);
        // The cancel is tried again while it answers anything but MK_API_OK.
        EXPECT_TRUE(eventually(
            [&] { return (s.cover ? mk_api_cancel_cover_art() : mk_api_cancel_lookup()) == MK_API_OK; }));
        // After the join the worker's outputs are read here: the front end is idle, and length, or
        // list and count, are cleared.
        worker.join();
        EXPECT_EQ(result.load(), MK_API_CANCELLED);
        EXPECT_EQ(mk_api_state(), MK_API_STATE_IDLE);
        if (s.cover) {
            EXPECT_EQ(length, 0u);
        } else {
            EXPECT_EQ(list, nullptr);
            EXPECT_EQ(count, 0u);
        }
        // A late cancel finds nothing to cancel; the next operation works.
        EXPECT_EQ(mk_api_cancel_lookup(), MK_API_NOTHING);
        ASSERT_EQ(mk_api_lookup_toc(&toc, &list, 15, &count, &proxy_), MK_API_OK);
        // k_three gives 3 matches, the other discs 1.
        EXPECT_EQ(count, s.disc == &k_three ? 3u : 1u);
        if (s.cover) {
            EXPECT_EQ(mk_api_fetch_cover_art(list[0]->cover_ref, 65536, image.data(), &length, &proxy_),
                      MK_API_OK);
            EXPECT_EQ(length, gif('1').size());
        }
        ASSERT_EQ(mk_api_shutdown(), MK_API_OK);
        services_.stop();
    }
}

TEST_F(Online, FailedCoverDownloadDoesNotSpoilTheNextLookup) {
    // The first cover request is answered with HTTP 404; the fetch fails with its length cleared
    // and the front end back to idle.
    serve("CONTENT 1 http-404\n");
    ASSERT_EQ(start(), MK_API_OK);
    Found found = look_up(k_one);
    ASSERT_EQ(found.result, MK_API_OK);
    ASSERT_EQ(found.count, 1u);
    const std::string cover_ref = found.list[0]->cover_ref;
    std::vector<uint8_t> image(65536);
    uint32_t length = 5;
    EXPECT_NE(mk_api_fetch_cover_art(cover_ref.c_str(), 65536, image.data(), &length, &proxy_), MK_API_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(mk_api_state(), MK_API_STATE_IDLE);
    found = look_up(k_one);
    ASSERT_EQ(found.result, MK_API_OK);
    ASSERT_EQ(found.count, 1u);
    // A buffer one byte short of the image is refused as too small.
    const uint32_t size = static_cast<uint32_t>(gif('1').size());
    EXPECT_EQ(mk_api_fetch_cover_art(found.list[0]->cover_ref, static_cast<int32_t>(size - 1), image.data(),
                                     &length, &proxy_),
              MK_API_TOO_SMALL);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(mk_api_fetch_cover_art(found.list[0]->cover_ref, static_cast<int32_t>(size), image.data(),
                                     &length, &proxy_),
              MK_API_OK);
    EXPECT_EQ(length, size);
}

TEST_F(Online, PackedCoverIsMeasuredAgainstTheBufferLikeAPlainOne) {
    serve();
    ASSERT_EQ(start(), MK_API_OK);
    const Found found = look_up(k_three);
    ASSERT_EQ(found.result, MK_API_OK);
    const mk_api_album* packed = nullptr;
    // The packed cover belongs to three-a, found by title rather than by its place in the list.
    for (uint32_t i = 0; i < found.count; ++i)
        if (std::string(found.list[i]->title) == "三つの海 A") packed = found.list[i];
    ASSERT_NE(packed, nullptr);
    // One byte short: mk-zip refuses the image for its stated length before anything is unpacked,
    // and the caller hears what it hears of a plain image too large; the next fetch goes through.
    const std::string cover = gif('a');
    // a.gif is 53 bytes like every cover here; 52 is refused and 53 gives back exactly the
    // unpacked bytes.
    const uint32_t size = static_cast<uint32_t>(cover.size());
    std::vector<uint8_t> image(size);
    uint32_t length = 5;
    EXPECT_EQ(mk_api_fetch_cover_art(packed->cover_ref, static_cast<int32_t>(size - 1), image.data(), &length,
                                     &proxy_),
              MK_API_TOO_SMALL);
    EXPECT_EQ(length, 0u);
    // The refusal leaves the front end idle, so the fetch right after it is accepted.
    EXPECT_EQ(mk_api_state(), MK_API_STATE_IDLE);
    ASSERT_EQ(
        mk_api_fetch_cover_art(packed->cover_ref, static_cast<int32_t>(size), image.data(), &length, &proxy_),
        MK_API_OK);
    EXPECT_EQ(std::string(image.begin(), image.begin() + length), cover);
    EXPECT_EQ(mk_api_free_albums(found.list, found.count), MK_API_OK);
}

}  // namespace
