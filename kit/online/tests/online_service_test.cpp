// Lookups and cover fetches end to end: the kit started on the generated database files, talking
// to the reference music-recognition service in this process through its proxy role. Every case
// asserts on the service's transcript: which requests went out, in which order, and that none of
// them differs from the forms the service expects (its wire notes stay empty).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kit/localdb/coverart.h"
#include "kit/localdb/listmodules.h"
#include "kit/localdb/localdb_modules.h"
#include "kit/online/content.h"
#include "kit/online/lookup.h"
#include "kit/online/reader.h"
#include "kit/online/tests/online_util.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"
#include "kit/runtime/socket.h"
#include "kit/runtime/startup.h"
#include "kit/runtime/str.h"
#include "kit/runtime/zip.h"
#include "refservice/testkit/services.h"
#include "testing/http_peer.h"
#include "testing/tempdir.h"
#include "tools/dbgen/mkdb_writer.h"
#include "tools/dbgen/testkit/cover_cache_file.h"

namespace {

namespace fs = std::filesystem;
using online_test::str;

// Written into the settings file and passed as kit parameters, so the service and the kit see the
// same pair. The id also appears in the content host name checked below.
constexpr const char* kClientId = "5120467";
constexpr const char* kClientTag = "7C0A1F93D6E2B8047A5C3E91F06D2B48";

// Tables of contents of the catalogue below: one match, three matches, none, one without cover.
constexpr uint32_t kOne[] = {150, 20000, 40000, 61000};
// Each table of contents is one "toc" line of the catalogue. kThree is shared by three albums, so
// it yields three matches; kNone is the "unmatched" line.
constexpr uint32_t kThree[] = {150, 30000, 52000};
constexpr uint32_t kNone[] = {150, 9000, 17000};
constexpr uint32_t kNoCover[] = {150, 11111, 22222};
constexpr uint32_t kPacked[] = {150, 33333, 44444};

// The bytes the service serves for one.jpg. They are compared byte for byte after a download.
const std::string kCover =
    std::string("\xFF\xD8\xFF\xE0", 4) + "front cover of one" + std::string("\xFF\xD9", 2);

// A cover the service sends compressed: 3,000 bytes that hardly compress.
std::string packed_cover() {
    // Starts with two bytes, then appends the top eight bits of a linear congruential state seeded
    // with 4242 until the string holds exactly 3000 bytes. The result is the same on every call,
    // so the file the service serves and the test's expectation agree.
    std::string image = "\xFF\xD8";
    uint32_t x = 4242;
    while (image.size() < 3000) image += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    return image;
}

// The list-set id of the generated list files.
std::string local_list_set_id() {
    // Reads inventory.txt under the source directory, or under "." when SONORAK_SOURCE_DIR is
    // unset, and returns what follows "cds_id = " (9 characters). It returns "" when no line
    // matches.
    const char* source = std::getenv("SONORAK_SOURCE_DIR");
    std::istringstream lines(
        fixture::read_file(std::string(source != nullptr ? source : ".") + "/data/lists/inventory.txt"));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("cds_id = ", 0) == 0) return line.substr(9);
    return "";
}

// The list-set line comes first: id, checksum and the size 4096 that the list-set checks read
// back. The three "three" albums share one toc; a and b carry revisions 7 and 12, and c carries
// none. Only "one" and "packed" have covers, and packed's is served compressed.
std::string catalogue(const std::string& list_set_id) {
    return "listset " + list_set_id +
           " 0123456789ABCDEF0123456789ABCDEF 4096\n"
           "album one\n"
           "  toc 150 20000 40000 61000\n"
           "  tui 1000001 AAAA0001\n"
           "  title 夜明けの歌\n"
           "  title-yomi ヨアケノウタ\n"
           "  artist 星野ミナト\n"
           "  artist-yomi ホシノミナト\n"
           "  genre1 3\n"
           "  cover one.jpg\n"
           "  works\n"
           "  track 2000001 BBBB0001 一曲目\n"
           "  track 2000002 BBBB0002 二曲目\n"
           "  track 2000003 BBBB0003 三曲目\n"
           "album three-a\n"
           "  toc 150 30000 52000\n"
           "  tui 1000002 AAAA0002\n"
           "  rev 7\n"
           "  title 第一\n"
           "  genre1 3\n"
           "  track 2000011 BBBB0011 甲\n"
           "  track 2000012 BBBB0012 乙\n"
           "album three-b\n"
           "  toc 150 30000 52000\n"
           "  tui 1000003 AAAA0003\n"
           "  rev 12\n"
           "  title 第二\n"
           "  genre1 3\n"
           "  track 2000021 BBBB0021 丙\n"
           "  track 2000022 BBBB0022 丁\n"
           "album three-c\n"
           "  toc 150 30000 52000\n"
           "  tui 1000004 AAAA0004\n"
           "  title 第三\n"
           "  genre1 3\n"
           "  track 2000031 BBBB0031 戊\n"
           "  track 2000032 BBBB0032 己\n"
           "album nocover\n"
           "  toc 150 11111 22222\n"
           "  tui 1000005 AAAA0005\n"
           "  title 表紙なし\n"
           "  genre1 3\n"
           "  track 2000041 BBBB0041 庚\n"
           "  track 2000042 BBBB0042 辛\n"
           "album packed\n"
           "  toc 150 33333 44444\n"
           "  tui 1000006 AAAA0006\n"
           "  title 圧縮\n"
           "  genre1 3\n"
           "  cover packed.jpg compressed\n"
           "  track 2000051 BBBB0051 壬\n"
           "unmatched 150 9000 17000\n";
}

struct Lookup {
    // The kit's returned code, the list-set changed flag and the match status from the lookup.
    mk_error result = 0;
    // Both initial values (9 and 99) lie outside what a lookup writes, so an untouched output
    // shows in the checks.
    uint8_t lists_changed = 9;
    uint32_t match_status = 99;
};

class OnlineServiceTest : public ::testing::Test {
  protected:
    // Each case gets its own temporary directory with copies of the generated database files,
    // cover files for the service and a settings file that is loaded before any kit start.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "online-service-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        const char* bin = std::getenv("SONORAK_BINARY_DIR");
        ASSERT_NE(bin, nullptr);
        for (const char* name : {"mklists.db", "elists.inv", "mtdb.cgx", "mtdb.cgm"})
            fs::copy_file(std::string(bin) + "/generated/db/" + name, dir_ + "/" + name);
        fs::create_directory(dir_ + "/covers");
        std::ofstream(dir_ + "/covers/one.jpg", std::ios::binary) << kCover;
        std::ofstream(dir_ + "/covers/packed.jpg", std::ios::binary) << packed_cover();
        const std::string settings = dir_ + "/settings.conf";
        // The host suffixes shape the request targets, for example the content host checked in the
        // plain-class case; the client pair repeats kClientId and kClientTag.
        std::ofstream(settings) << "online_host_suffix = .mksp.example.test\n"
                                   "content_host_suffix = .content.example.test\n"
                                   "content_key = 000102030405060708090A0B0C0D0E0F\n"
                                   "envelope_tag_salt = 00112233445566778899AABBCCDDEEFF\n"
                                   "envelope_constant = 0F1E2D3C4B5A69788796A5B4C3D2E1F0\n"
                                   "crypt2_wrap_key = 8899AABBCCDDEEFF0011223344556677\n"
                                   "refservice_user_secret = 11112222333344445555666677778888\n"
                                << "profile2_client_id = " << kClientId << "\n"
                                << "profile2_client_tag = " << kClientTag << "\n";
        ASSERT_EQ(mk_settings_load(settings.c_str(), nullptr), MK_OK);
        list_set_ = local_list_set_id();
        // Fails early if the inventory gave no id or an id of the wrong length.
        ASSERT_EQ(list_set_.size(), 16u);
        mk_net_cancel_clear();
    }

    void TearDown() override {
        // The kit is stopped before the service it talks to, and the temporary directory is
        // removed last.
        stop_kit();
        services_.stop();
        mk_net_cancel_clear();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The service with this fault script and list-set id, on an ephemeral loopback port.
    void start_service(const std::string& faults = "", const std::string& list_set = "",
                       bool strict = false) {
        // The catalogue is rewritten on each start, so one case can name a different list set from
        // the one on disk.
        std::ofstream(dir_ + "/online.catalogue") << catalogue(list_set.empty() ? list_set_ : list_set);
        refservice_testkit::ServiceOptions options;
        options.online_catalogue = dir_ + "/online.catalogue";
        options.covers_dir = dir_ + "/covers";
        options.faults = faults;
        options.strict = strict;
        std::string error;
        ASSERT_TRUE(services_.start(options, &error)) << error;
        // The service's address becomes the kit's proxy host, so every kit request reaches the
        // service.
        proxy_ = services_.address();
    }

    // Installs the modules and fills the start-up parameters from scratch on each start. The cover
    // folder and the option switch are set only when asked for, so extra_ must be set before this
    // call.
    void start_kit(const std::string& cover_folder = "") {
        ASSERT_EQ(mk_localdb_install_modules(), MK_OK);
        ASSERT_EQ(mk_lists_install_modules(), MK_OK);
        ASSERT_EQ(mk_online_install_modules(), MK_OK);
        ASSERT_EQ(mk_content_install_module(), MK_OK);
        params_ = {};
        reg_path_ = dir_ + "/vuvov.reg";
        cover_folder_ = cover_folder;
        set(MK_PARAM_DATA_FOLDER, dir_.c_str());
        set(MK_PARAM_DB_OPEN_MODE, "0");
        set(MK_PARAM_CLIENT_ID, kClientId);
        set(MK_PARAM_CLIENT_TAG, kClientTag);
        set(MK_PARAM_GENRE_LEVEL, "2");
        set(MK_PARAM_REGISTRATION_PATH, reg_path_.c_str());
        set(MK_PARAM_ONLINE, "TRUE");
        set(MK_PARAM_PROXY_HOST, proxy_.c_str());
        if (!cover_folder_.empty()) set(MK_PARAM_COVER_FOLDER2, cover_folder_.c_str());
        if (extra_) set(MK_PARAM_OPTION_SWITCH, "TRUE");
        ASSERT_EQ(mk_sdk_init(&params_), MK_OK);
        kit_started_ = true;
    }

    void stop_kit() {
        // Safe to call twice: it does nothing when no kit is running.
        if (!kit_started_) return;
        mk_sdk_shutdown();
        mk_mem_init();  // the test's own records use the memory layer after the kit's stop
        kit_started_ = false;
    }

    // Kit and service stopped and the registration file gone: the next case starts afresh.
    void stop_all() {
        stop_kit();
        services_.stop();
        std::error_code ec;
        // Owner permissions are restored before removal, so the file can be removed whatever mode
        // it was left with.
        fs::permissions(reg_path_, fs::perms::owner_all, ec);
        fs::remove(reg_path_, ec);
    }

    void set(uint32_t index, const char* value) {
        // The value is borrowed, so the strings it points to (members of the fixture) must live
        // until the kit has started.
        params_.entries[index].value = value;
        params_.entries[index].present = 1;
    }

    template <size_t N>
    Lookup lookup_toc(const uint32_t (&offsets)[N], uint32_t options = 0x48) {
        mk_toc toc{};
        toc.count = N;
        for (size_t i = 0; i < N; ++i) toc.offsets[i] = offsets[i];
        char text[1024];
        EXPECT_EQ(mk_toc_to_text(&toc, text, sizeof text), 0);
        Lookup l;
        l.result = mk_online_lookup_by_toc(nullptr, text, options, &l.lists_changed, &l.match_status);
        mk_net_cancel_clear();
        return l;
    }

    // The kinds of the requests from `from` on ("KA", "REGISTER", "LOOKUP", "LINK", "FOLLOWUP",
    // "CONTENT"), and every wire note of them.
    std::vector<std::string> kinds(size_t from = 0) const {
        std::vector<std::string> out;
        const auto entries = services_.online().entries();
        // Entries before `from` are skipped, so a case can look only at the requests made since a
        // given point.
        for (size_t i = from; i < entries.size(); ++i) out.push_back(entries[i].kind);
        return out;
    }
    size_t requests() const { return services_.online().entries().size(); }
    // The user of the registration that the default session shares.
    static std::string shared_user() {
        // Reads through the default session's registration into the shared part, which the cover
        // fetches below also use.
        return str(mk_online_default_session()->registration->shared->user_id);
    }
    // The matches the default session holds.
    static uint32_t match_count() {
        uint32_t count = 99;
        // Starts at 99, so a call that fails without writing is visible.
        EXPECT_EQ(mk_online_match_count(nullptr, &count), MK_OK);
        return count;
    }
    // What a request for the lookup's content record answers where it must be refused: no record
    // comes back.
    static mk_error content_refusal() {
        mk_content_record* record = nullptr;
        // Any record that is wrongly returned is freed here, so a failing case does not also leak.
        const mk_error e = mk_content_from_lookup(nullptr, &record);
        EXPECT_EQ(record, nullptr);
        if (record != nullptr) mk_content_record_free(&record);
        return e;
    }
    void expect_no_wire_notes() const {
        // Each wire note the service records becomes its own test failure, naming the request's
        // kind and target.
        for (const auto& e : services_.online().entries())
            for (const auto& note : e.wire_notes) ADD_FAILURE() << e.kind << " " << e.target << ": " << note;
    }
    const refservice::OnlineAlbum& album(const char* name) const {
        // Dereferenced without a check, so the name must be one in the catalogue.
        return *services_.online().catalogue().by_name(name);
    }

    // A content record as the front end keeps it: the link fields of the lookup's record through
    // an MKXD text and back, which carries the album's TUI but no content ids.
    mk_content_record* record_through_reference() {
        // The lookup's record is turned into extended data, encoded to text, decoded into a fresh
        // record and turned back. Only what the text carries survives, so the cover tag is lost,
        // as the cover-fetch case checks.
        mk_content_record* from_lookup = nullptr;
        EXPECT_EQ(mk_content_from_lookup(nullptr, &from_lookup), MK_OK);
        mk_xd_record* xd = nullptr;
        EXPECT_EQ(mk_xd_create(&xd), MK_OK);
        EXPECT_EQ(mk_content_to_xd(from_lookup, xd), MK_OK);
        char* text = nullptr;
        EXPECT_EQ(mk_xd_encode(xd, 2, &text), MK_OK);
        mk_content_record_free(&from_lookup);
        mk_xd_free(&xd);
        EXPECT_EQ(mk_xd_create(&xd), MK_OK);
        EXPECT_EQ(mk_xd_decode(xd, text), MK_OK);
        mk_xd_blob_free(&text);
        mk_content_record* record = nullptr;
        EXPECT_EQ(mk_content_from_xd(xd, &record), MK_OK);
        mk_xd_free(&xd);
        return record;
    }

    std::string dir_, list_set_, proxy_, reg_path_, cover_folder_;
    mk_init_params params_{};
    bool kit_started_ = false;
    bool extra_ = false;  // start-up parameter 33: EXTRA queries and the follow-up
    refservice_testkit::Services services_;
};

using Kinds = std::vector<std::string>;

// On a first lookup the kit agrees a key and registers before the lookup itself.
TEST_F(OnlineServiceTest, FreshSessionOneMatchWithItsAlbumAndCover) {
    start_service();
    start_kit();
    const Lookup l = lookup_toc(kOne);
    ASSERT_EQ(l.result, MK_OK);
    EXPECT_EQ(l.match_status, 1u);
    EXPECT_EQ(l.lists_changed, 0);
    // Key agreement, registration, then the lookup with its content link, the list set and HELLO.
    EXPECT_EQ(kinds(), (Kinds{"KA", "REGISTER", "LOOKUP"}));
    const std::string body = services_.online().entries()[2].body;
    // Inside the one lookup body, the TOC lookup, the chained LINK, the LIST of the list set and
    // HELLO must appear in that order.
    const size_t toc =
        body.find("CMD=\"LOOKUP\" IDENT=\"1\" TYPE=\"ALBUM\" INPUT=\"TOC\" OUTPUT=\"ALBUM/CMI\"");
    const size_t link = body.find("CMD=\"LINK\" IDENT=\"2\" TYPE=\"ALBUMCONTENT\" INPUT=\"CHAINED\"");
    const size_t list = body.find("CMD=\"LIST\" IDENT=\"3\" TYPE=\"LISTFILESET\"");
    const size_t hello = body.find("CMD=\"HELLO\"");
    ASSERT_NE(toc, std::string::npos) << body;
    EXPECT_LT(toc, link);
    EXPECT_LT(link, list);
    EXPECT_LT(list, hello);
    EXPECT_NE(hello, std::string::npos);
    expect_no_wire_notes();

    EXPECT_EQ(match_count(), 1u);
    mk_album* a = nullptr;
    ASSERT_EQ(mk_online_get_album(nullptr, 0, &a), MK_OK);
    const char* title = nullptr;
    EXPECT_EQ(mk_album_get_title_display(a, &title), MK_OK);
    EXPECT_EQ(str(title), "夜明けの歌");
    EXPECT_EQ(str(a->tui_id), "1000001");
    uint32_t tracks = 0;
    EXPECT_EQ(mk_album_get_track_count(a, &tracks), MK_OK);
    EXPECT_EQ(tracks, 3u);
    mk_album_free(&a);

    // The lookup's record names the cover the link answer gave.
    mk_content_record* record = nullptr;
    ASSERT_EQ(mk_content_from_lookup(nullptr, &record), MK_OK);
    // The cover id and token come from the service's own catalogue entry for "one".
    EXPECT_EQ(str(record->cover_content_id), services_.online().cover_id(album("one")));
    EXPECT_EQ(str(record->cover_content_tag), services_.online().cover_token(album("one")));
    EXPECT_EQ(str(record->album_tui_id), "1000001");
    EXPECT_NE(record->toc_text, nullptr);
    uint8_t linked = 0;
    EXPECT_EQ(mk_online_content_is_linked(nullptr, &linked), MK_OK);
    EXPECT_EQ(linked, 1);
    mk_content_record* again = nullptr;
    ASSERT_EQ(mk_content_from_lookup(nullptr, &again), MK_OK);
    // While the session holds a linked record, asking again returns the same pointer rather than a
    // new record.
    EXPECT_EQ(again, record) << "the linked record is handed out again";
    mk_content_record_free(&record);
    EXPECT_EQ(mk_online_content_is_linked(nullptr, &linked), MK_OK);
    EXPECT_EQ(linked, 0) << "freeing the record clears the session's link";
}

TEST_F(OnlineServiceTest, ThreeMatchesEachLookedUpByTui) {
    start_service();
    start_kit();
    const Lookup l = lookup_toc(kThree);
    ASSERT_EQ(l.result, MK_OK);
    // Three albums share this toc, and the status differs from the single-match 1.
    EXPECT_EQ(l.match_status, 2u);
    const uint32_t count = match_count();
    ASSERT_EQ(count, 3u);
    // The content record cannot be taken while there are several matches.
    EXPECT_EQ(content_refusal(), MK_ERR_CONTENT_SEVERAL);

    // Each match's ids, and the revision level the session keeps beside them (none for the third).
    std::vector<std::string> ids, tags, revisions;
    for (uint32_t i = 0; i < count; ++i) {
        char *id = nullptr, *tag = nullptr;
        ASSERT_EQ(mk_online_match_ids(nullptr, i, &id, &tag, nullptr), MK_OK);
        ids.push_back(id);
        tags.push_back(tag);
        // After each match_ids call, the session's match_value2 holds that match's revision;
        // three-c has none, hence str(nullptr).
        revisions.push_back(str(mk_online_default_session()->match_value2));
        mk_mem_free(id);
        mk_mem_free(tag);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"1000002", "1000003", "1000004"})) << "the service's order";
    EXPECT_EQ(revisions, (std::vector<std::string>{"7", "12", str(nullptr)}));
    const size_t before = requests();
    const char* titles[] = {"第一", "第二", "第三"};
    for (uint32_t i = 0; i < count; ++i) {
        Lookup t;
        // Looking up by each match's TUI gives a single match each time.
        t.result = mk_online_lookup_by_tui(nullptr, ids[i].c_str(), tags[i].c_str(), 0, &t.lists_changed,
                                           &t.match_status);
        ASSERT_EQ(t.result, MK_OK);
        EXPECT_EQ(t.match_status, 1u);
        mk_album* a = nullptr;
        ASSERT_EQ(mk_online_get_album(nullptr, i, &a), MK_OK)
            << "a TUI lookup's album is read whatever the index";
        const char* title = nullptr;
        EXPECT_EQ(mk_album_get_title_display(a, &title), MK_OK);
        EXPECT_EQ(str(title), titles[i]);
        EXPECT_EQ(str(a->revision_level), revisions[i]);
        mk_album_free(&a);
        mk_content_record* record = nullptr;
        ASSERT_EQ(mk_content_from_lookup(nullptr, &record), MK_OK);
        EXPECT_EQ(str(record->album_tui_id), ids[i]);
        EXPECT_EQ(record->cover_content_tag, nullptr) << "these albums have no cover";
        mk_content_record_free(&record);
    }
    EXPECT_EQ(kinds(before), (Kinds{"LOOKUP", "LOOKUP", "LOOKUP"})) << "one request per match";
    // Each TUI request asks for ALBUM/CMI by TUI_ID and carries its own LINK by TUI_ID as well.
    for (size_t i = before; i < requests(); ++i) {
        const std::string body = services_.online().entries()[i].body;
        EXPECT_NE(body.find("INPUT=\"TUI_ID\" OUTPUT=\"ALBUM/CMI\""), std::string::npos) << body;
        EXPECT_NE(body.find("<ID>" + ids[i - before] + "</ID>"), std::string::npos);
        EXPECT_NE(body.find("CMD=\"LINK\" IDENT=\"2\" TYPE=\"ALBUMCONTENT\" INPUT=\"TUI_ID\""),
                  std::string::npos);
    }
    expect_no_wire_notes();
}

TEST_F(OnlineServiceTest, ExtraAnswerWithAudioWorkFollowup) {
    start_service();
    // Set before start_kit, because the option switch is read only at start-up.
    extra_ = true;
    start_kit();
    const Lookup l = lookup_toc(kOne);
    ASSERT_EQ(l.result, MK_OK);
    EXPECT_EQ(kinds(), (Kinds{"KA", "REGISTER", "LOOKUP", "FOLLOWUP"}));
    const std::string body = services_.online().entries()[2].body;
    // With the switch, the lookup body gains a chained EXTRA query, and a FOLLOWUP request follows
    // asking for the three works.
    EXPECT_NE(body.find("CMD=\"EXTRA\" IDENT=\"3\" TYPE=\"ALBUM\" INPUT=\"CHAINED\" OUTPUT=\"ALBUM\""),
              std::string::npos)
        << body;
    const std::string followup = services_.online().entries()[3].body;
    for (const char* work : {"W2000001", "W2000002", "W2000003"})
        EXPECT_NE(followup.find(std::string("<ID>") + work + "</ID>"), std::string::npos) << followup;
    mk_xml_elem* extra = nullptr;
    ASSERT_EQ(mk_online_extra_response(nullptr, &extra), MK_OK);
    // The works fetched by the follow-up are appended to the EXTRA answer the session holds, and
    // the album read from it has three works.
    EXPECT_EQ(mk_xml_elem_count_named(extra, "MEDIA_OBJECT"), 3u)
        << "the works are appended to the EXTRA answer";
    mk_album* a = nullptr;
    ASSERT_EQ(mk_online_get_album(nullptr, 0, &a), MK_OK);
    ASSERT_NE(a->works, nullptr);
    EXPECT_EQ(a->works->count, 3u);
    mk_album_free(&a);
    expect_no_wire_notes();
}

TEST_F(OnlineServiceTest, NoMatch) {
    start_service();
    start_kit();
    const Lookup l = lookup_toc(kNone);
    ASSERT_EQ(l.result, MK_OK);
    EXPECT_EQ(l.match_status, 0u);
    EXPECT_EQ(match_count(), 0u);
    // With no match, the content record is refused with a no-result code and no LINK answer is
    // held.
    EXPECT_EQ(content_refusal(), MK_ERR_CONTENT_NO_RESULT);
    mk_xml_elem* link = nullptr;
    EXPECT_EQ(mk_online_link_response(nullptr, &link), MK_ERR_ONLINE_NOT_FOUND);
    expect_no_wire_notes();
}

TEST_F(OnlineServiceTest, SingleMatchAsksOneResultAndMergeQuery) {
    start_service();
    start_kit();
    // Different options from the default: the body gains PARTIAL_RESULT and a chained merge query
    // with IDENT 2. The LINK moves to IDENT 3 and names IDENT 2 as its source.
    const Lookup l = lookup_toc(kOne, 0x4C);
    ASSERT_EQ(l.result, MK_OK);
    EXPECT_EQ(l.match_status, 1u);
    const std::string body = services_.online().entries()[2].body;
    EXPECT_NE(body.find("<PARAMETER>PARTIAL_RESULT</PARAMETER>"), std::string::npos);
    EXPECT_NE(
        body.find("CMD=\"LOOKUP\" IDENT=\"2\" TYPE=\"ALBUM\" INPUT=\"CHAINED\" OUTPUT=\"ALBUM/MERGE/CMI\""),
        std::string::npos);
    const size_t link = body.find("CMD=\"LINK\" IDENT=\"3\"");
    ASSERT_NE(link, std::string::npos) << body;
    EXPECT_NE(body.find("<IDENT>2</IDENT>", link), std::string::npos) << "the link names the merge query";
    expect_no_wire_notes();
}

TEST_F(OnlineServiceTest, ListSetQueryOnLookupsOneAndTwentyOne) {
    start_service();
    start_kit();
    std::vector<size_t> with_list;
    // Twenty-two lookups in one run: only the 1st and the 21st carry the LISTFILESET query.
    for (int n = 1; n <= 22; ++n) {
        const size_t before = requests();
        const Lookup l = lookup_toc(kNone);
        ASSERT_EQ(l.result, MK_OK) << n;
        EXPECT_EQ(l.lists_changed, 0) << n;
        const auto entries = services_.online().entries();
        for (size_t i = before; i < entries.size(); ++i)
            if (entries[i].kind == "LOOKUP" && entries[i].body.find("LISTFILESET") != std::string::npos)
                with_list.push_back(static_cast<size_t>(n));
    }
    EXPECT_EQ(with_list, (std::vector<size_t>{1, 21}));
    expect_no_wire_notes();
}

// Two runs of the client in a row against one service, plain and strict: each run's module counts
// its lookups from 0, so each run's first lookup carries the list-set query, and the service takes
// every lookup of both runs.
TEST_F(OnlineServiceTest, TwoClientRunsInARowAgainstOneService) {
    // The service is restarted for each mode, but within a mode it stays up across both kit runs.
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "plain");
        start_service("", "", strict);
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            start_kit();
            const size_t before = requests();
            EXPECT_EQ(lookup_toc(kOne).result, MK_OK);
            EXPECT_EQ(lookup_toc(kThree).result, MK_OK);
            EXPECT_EQ(lookup_toc(kNone).result, MK_OK);
            std::vector<bool> with_list;
            const auto entries = services_.online().entries();
            for (size_t i = before; i < entries.size(); ++i) {
                // Every request of a run, not only the lookups, must have been answered with HTTP
                // 200.
                EXPECT_EQ(entries[i].status, 200) << entries[i].kind;
                if (entries[i].kind == "LOOKUP")
                    with_list.push_back(entries[i].body.find("LISTFILESET") != std::string::npos);
            }
            // Only each run's first lookup carries the list query, because the counting restarts
            // with every kit start.
            EXPECT_EQ(with_list, (std::vector<bool>{true, false, false}));
            stop_kit();
        }
        expect_no_wire_notes();
        stop_all();
    }
}

TEST_F(OnlineServiceTest, ListsChangedWhenTheServiceNamesAnotherSet) {
    // The service names a set other than the local one, so the lookup reports a change and the
    // session keeps the service's id and size.
    start_service("", "0000000000000001");
    start_kit();
    const Lookup l = lookup_toc(kOne);
    ASSERT_EQ(l.result, MK_OK);
    EXPECT_EQ(l.lists_changed, 1);
    const mk_online_session* s = mk_online_default_session();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(str(s->listset_idstr), "0000000000000001");
    EXPECT_EQ(s->listset_filesize, 4096u);
    // The next lookup carries no list query and reports nothing.
    const Lookup next = lookup_toc(kNone);
    EXPECT_EQ(next.lists_changed, 0);
    // The following lookup carries no list query, and the stored list-set id is cleared.
    EXPECT_EQ(mk_online_default_session()->listset_idstr, nullptr);
}

TEST_F(OnlineServiceTest, CoverFetchThroughContentLinkThenHeldImage) {
    start_service();
    start_kit();
    ASSERT_EQ(lookup_toc(kOne).result, MK_OK);
    // The record made through the text carries no cover tag, so the fetch must first ask the
    // content link.
    mk_content_record* record = record_through_reference();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->cover_content_tag, nullptr);

    const size_t before = requests();
    uint8_t fetched = 0;
    ASSERT_EQ(mk_cover_fetch(nullptr, record, &fetched), MK_OK);
    mk_net_cancel_clear();
    EXPECT_EQ(fetched, 1);
    // A short-lived session: its own key agreement, the content link, then the download.
    EXPECT_EQ(kinds(before), (Kinds{"KA", "LINK", "CONTENT"}));
    const std::string link = services_.online().entries()[before + 1].body;
    EXPECT_NE(link.find("IDENT=\"linklookup"), std::string::npos) << link;
    EXPECT_EQ(link.find("REGISTER"), std::string::npos) << "the user registration is shared";
    EXPECT_EQ(record->fetch_state, MK_CONTENT_STATE_DOWNLOADED);
    const uint8_t* image = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(mk_cover_get_image(record, &image), MK_OK);
    ASSERT_EQ(mk_cover_get_image_size(record, &size), MK_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image), size), kCover);
    // The downloaded cover is recorded with the small size code.
    EXPECT_EQ(record->size_code, uint32_t{MK_COVER_SIZE_SMALL});

    // Held already: nothing goes out.
    fetched = 0;
    // The record already holds an image, so the fetch reports success with nothing sent: the total
    // stays at before + 3.
    EXPECT_EQ(mk_cover_fetch(nullptr, record, &fetched), MK_OK);
    EXPECT_EQ(fetched, 1);
    EXPECT_EQ(requests(), before + 3);
    mk_content_record_free(&record);
    expect_no_wire_notes();
}

TEST_F(OnlineServiceTest, AlbumWithoutCoverGivesLocalIdNotFound) {
    start_service();
    start_kit();
    ASSERT_EQ(lookup_toc(kNoCover).result, MK_OK);
    mk_content_record* record = record_through_reference();
    ASSERT_NE(record, nullptr);
    const size_t before = requests();
    uint8_t fetched = 9;
    ASSERT_EQ(mk_cover_fetch(nullptr, record, &fetched), MK_OK);
    mk_net_cancel_clear();
    EXPECT_EQ(fetched, 0);
    EXPECT_EQ(kinds(before), (Kinds{"KA", "LINK"})) << "nothing to download";
    // With no cover in the LINK answer, both fields take MK_CONTENT_NO_LOCAL_ID, no download is
    // sent and fetched is 0.
    EXPECT_EQ(str(record->cover_content_id), MK_CONTENT_NO_LOCAL_ID);
    EXPECT_EQ(str(record->cover_content_tag), MK_CONTENT_NO_LOCAL_ID);
    mk_content_record_free(&record);
    expect_no_wire_notes();
}

TEST_F(OnlineServiceTest, StandAloneLinkLookupOnTheDefaultSession) {
    start_service();
    start_kit();
    ASSERT_EQ(lookup_toc(kNone).result, MK_OK);
    mk_xml_elem* response = nullptr;
    uint32_t status = 0;
    // A null TUI tag is refused before anything is sent.
    EXPECT_EQ(mk_online_link_lookup(nullptr, "ALBUMCONTENT", "1000001", nullptr, "mk-content", "cover",
                                    &response, &status),
              0x90170004u);
    const size_t before = requests();
    ASSERT_EQ(mk_online_link_lookup(nullptr, "ALBUMCONTENT", "1000001", "AAAA0001", "mk-content", "cover",
                                    &response, &status),
              MK_OK);
    mk_net_cancel_clear();
    online_test::Tree owned(response);
    EXPECT_EQ(status, 1u);
    // The default session already agreed a key during the earlier lookup, so only the LINK goes
    // out.
    EXPECT_EQ(kinds(before), (Kinds{"LINK"})) << "the session's key is known: no key agreement";
    const char* idstr = nullptr;
    const char* token = nullptr;
    // The cover id and token are read from the LINK answer under the "mk-content" source.
    ASSERT_EQ(mk_xid_read(response, "mk-content", &idstr, &token), MK_OK);
    EXPECT_EQ(str(idstr), services_.online().cover_id(album("one")));
    EXPECT_EQ(str(token), services_.online().cover_token(album("one")));
    expect_no_wire_notes();
}

// The service forgets the user between the lookup and the cover's content link: the fetch
// registers anew as a lookup would, and the default session keeps the new user.
TEST_F(OnlineServiceTest, CoverLinkAnswered50006RegistersAgain) {
    // The fault hits the second HELLO, which is the one in the cover fetch's LINK; the first went
    // with the lookup.
    start_service("HELLO 2 hello-50006");
    start_kit();
    ASSERT_EQ(lookup_toc(kOne).result, MK_OK);
    const std::string old_user = shared_user();
    ASSERT_FALSE(old_user.empty());
    mk_content_record* record = record_through_reference();
    ASSERT_NE(record, nullptr);
    const size_t before = requests();
    uint8_t fetched = 0;
    EXPECT_EQ(mk_cover_fetch(nullptr, record, &fetched), MK_OK);
    mk_net_cancel_clear();
    EXPECT_EQ(fetched, 1);
    // A failed request keeps nothing of its exchange, the key included: the repeat agrees anew.
    EXPECT_EQ(kinds(before), (Kinds{"KA", "LINK", "KA", "REGISTER", "LINK", "CONTENT"}));
    const std::string new_user = shared_user();
    EXPECT_FALSE(new_user.empty());
    EXPECT_NE(new_user, old_user);
    const std::string stored = fixture::read_file(reg_path_);
    // The new user is also written to the registration file on disk.
    EXPECT_NE(stored.find(new_user), std::string::npos) << "the new user is kept in the registration file";
    // The next lookup goes out under the new user without registering again.
    const size_t next = requests();
    ASSERT_EQ(lookup_toc(kNone).result, MK_OK);
    EXPECT_EQ(kinds(next), (Kinds{"LOOKUP"}));
    mk_content_record_free(&record);
    expect_no_wire_notes();
}

// Both tries of the content link refused: the fetch fails and the shared registration is not
// left without a user.
TEST_F(OnlineServiceTest, CoverLinkRefusedTwiceKeepsTheSharedUser) {
    // Both the second and the third HELLO are refused, so the repeated LINK fails as well.
    start_service("HELLO 2 hello-50006\nHELLO 3 hello-50006");
    start_kit();
    ASSERT_EQ(lookup_toc(kOne).result, MK_OK);
    const std::string old_user = shared_user();
    mk_content_record* record = record_through_reference();
    ASSERT_NE(record, nullptr);
    const size_t before = requests();
    uint8_t fetched = 9;
    // Only the code part of the error is compared.
    EXPECT_EQ(mk_err_code(mk_cover_fetch(nullptr, record, &fetched)), 0x0556u);
    mk_net_cancel_clear();
    EXPECT_EQ(fetched, 0);
    EXPECT_EQ(kinds(before), (Kinds{"KA", "LINK", "KA", "REGISTER", "LINK"}));
    // The failed fetch leaves the shared registration with its old user.
    EXPECT_EQ(shared_user(), old_user);
    mk_content_record_free(&record);
}

TEST_F(OnlineServiceTest, CoverCacheHitSendsNothing) {
    start_service();
    const std::string covers = dir_ + "/cache";
    fs::create_directory(covers);
    const std::string id = "cover-1000001";
    // A cache file holding one entry: "cached image" under the key for the small size and this
    // cover id.
    const dbgen::Bytes file = dbgen_testkit::cover_cache_file(
        {{dbgen_testkit::cover_key(MK_COVER_SIZE_SMALL, id), "cached image"}});
    std::ofstream(covers + "/mtdb.chx", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    // The cache directory is passed as the cover folder, which start_kit sets only when it is
    // non-empty.
    start_kit(covers);
    mk_content_record* record = nullptr;
    ASSERT_EQ(mk_content_record_create(&record), MK_OK);
    record->cover_content_id = mk_str_dup(id.c_str());
    // Any tag will do, because the image is served from the cache without contacting the service.
    record->cover_content_tag = mk_str_dup("ANYTAG");
    uint8_t fetched = 0;
    ASSERT_EQ(mk_cover_fetch(nullptr, record, &fetched), MK_OK);
    EXPECT_EQ(fetched, 1);
    EXPECT_EQ(record->fetch_state, MK_CONTENT_STATE_CACHED);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->image), record->image_length),
              "cached image");
    // The service was started, but it recorded no request at all.
    EXPECT_EQ(requests(), 0u);
    mk_content_record_free(&record);
}

// ---- the service's fault script

struct FaultRow {
    // Shown by SCOPED_TRACE, so a failure names its row.
    const char* name;
    const char* script;  // fault script of the service
    bool second;         // the fault hits the second lookup (a registered user, a known key)
    Kinds wire;          // requests of the faulted lookup
    // The code mk_online_lookup_by_toc returns for the faulted lookup.
    mk_error result;
    mk_error last_error;  // mk_net_last_error afterwards (0: not checked)
};

// Each script line names a request kind, which occurrence of it to hit (a number, or * for every
// one) and a fault. Rows marked once recover with one repeated LOOKUP; rows marked always show how
// many tries that fault gets before its error is returned.
const FaultRow kFaultRows[] = {
    // The rejected REGISTER under the client's own key is one the service cannot read.
    {"ka-no-key", "KA 1 ka-no-key", false, {"KA", "OTHER", "REGISTER", "LOOKUP"}, MK_OK, 0},
    {"mkep-key once", "TOC 2 mkep-key", true, {"LOOKUP", "LOOKUP"}, MK_OK, 0},
    {"mkep-key always",
     "TOC * mkep-key",
     false,
     {"KA", "REGISTER", "LOOKUP", "LOOKUP", "LOOKUP", "LOOKUP"},
     0x90170501,
     0},
    {"mkep-compression once", "TOC 2 mkep-compression", true, {"LOOKUP", "LOOKUP"}, MK_OK, 0},
    {"mkep-compression always",
     "TOC * mkep-compression",
     false,
     {"KA", "REGISTER", "LOOKUP", "LOOKUP"},
     0x9017054a,
     0},
    {"other-key once", "TOC 2 other-key", true, {"LOOKUP", "LOOKUP"}, MK_OK, 0},
    {"http-404 once", "TOC 2 http-404", true, {"LOOKUP", "LOOKUP"}, MK_OK, 0},
    {"http-404 always", "TOC * http-404", false, {"KA", "REGISTER", "LOOKUP", "LOOKUP"}, 0x90080128, 0},
    {"http-500 always", "TOC * http-500", false, {"KA", "REGISTER", "LOOKUP", "LOOKUP"}, 0x90080129, 0},
    {"no-protocol always", "TOC * no-protocol", false, {"KA", "REGISTER", "LOOKUP", "LOOKUP"}, 0x9017012c, 0},
    {"no-colon always", "TOC * no-colon", false, {"KA", "REGISTER", "LOOKUP", "LOOKUP"}, 0x9017012c, 0},
    {"bare-lf", "TOC 2 bare-lf", true, {"LOOKUP"}, 0x9008012A, 0x90080129},
    {"close", "TOC 2 close", true, {"LOOKUP"}, 0x9008012A, 0x90080129},
    {"stall", "TOC 2 stall 300", true, {"LOOKUP"}, 0x9008012A, 0x90080129},
    {"reset", "TOC 2 reset", true, {"LOOKUP"}, 0x9008012A, 0x90080003},
    {"cut", "TOC 2 cut", true, {"LOOKUP"}, 0x9008012A, 0x90080003},
    {"bad-tag once", "TOC 2 bad-tag", true, {"LOOKUP", "LOOKUP"}, MK_OK, 0},
    {"bad-tag always", "TOC * bad-tag", false, {"KA", "REGISTER", "LOOKUP", "LOOKUP"}, 0x9007000B, 0},
    {"bad-zip once", "TOC 2 bad-zip", true, {"LOOKUP", "LOOKUP"}, MK_OK, 0},
    {"bad-zip always", "TOC * bad-zip", false, {"KA", "REGISTER", "LOOKUP", "LOOKUP"}, 0x90150441, 0},
    {"error-root always", "TOC * error-root", false, {"KA", "REGISTER", "LOOKUP", "LOOKUP"}, 0x90170554, 0},
    {"redirect", "TOC 2 redirect", true, {"LOOKUP", "LOOKUP"}, MK_OK, 0},
    {"rotate", "TOC 2 rotate", true, {"LOOKUP", "LOOKUP"}, MK_OK, 0},
    {"hello-50006", "HELLO 2 hello-50006", true, {"LOOKUP", "REGISTER", "LOOKUP"}, MK_OK, 0},
    {"register-no-user",
     "REGISTER 1 register-no-user\nREGISTER 2 register-no-user",
     false,
     {"KA", "REGISTER", "REGISTER"},
     0x90170281,
     0},
    {"register-no-tag", "REGISTER 1 register-no-tag", false, {"KA", "REGISTER", "LOOKUP"}, MK_OK, 0},
    {"scope-request on TOC", "TOC 2 scope-request", true, {"LOOKUP"}, 0x90170544, 0},
    {"scope-request on LINK", "LINK 2 scope-request", true, {"LOOKUP"}, MK_OK, 0},
    {"code-50005", "TOC 2 code-50005", true, {"LOOKUP"}, 0x90170557, 0},
    {"list-code", "LIST 1 list-code", false, {"KA", "REGISTER", "LOOKUP"}, 0x903104a0, 0},
    {"item-no-size", "LIST 1 item-no-size", false, {"KA", "REGISTER", "LOOKUP"}, 0x90170281, 0},
};

TEST_F(OnlineServiceTest, EveryFaultOfTheScript) {
    // Shortened for the whole table, so stall rows end quickly; it is set back to 30000 after the
    // loop.
    mk_net_set_timeout_ms(3000);
    for (const FaultRow& row : kFaultRows) {
        SCOPED_TRACE(row.name);
        start_service(row.script);
        start_kit();
        if (row.second) {
            // A clean first lookup for rows that hit the second one, so the fault meets a
            // registered user and a known key.
            ASSERT_EQ(lookup_toc(kOne).result, MK_OK);
        }
        const size_t before = requests();
        mk_toc toc{};
        toc.count = 4;
        // Built by hand, with the same offsets as kOne.
        for (size_t i = 0; i < 4; ++i) toc.offsets[i] = kOne[i];
        char text[64];
        ASSERT_EQ(mk_toc_to_text(&toc, text, sizeof text), 0);
        uint8_t changed = 0;
        uint32_t status = 0;
        EXPECT_EQ(mk_online_lookup_by_toc(nullptr, text, 0x48, &changed, &status), row.result);
        if (row.last_error != 0) {
            // Checked only for rows that name a value, here the transport faults that end the
            // connection.
            EXPECT_EQ(mk_net_last_error(), row.last_error);
        }
        mk_net_cancel_clear();
        EXPECT_EQ(kinds(before), row.wire);
        expect_no_wire_notes();
        // Stops everything and removes the registration file, so each row starts with a new
        // registration.
        stop_all();
    }
    mk_net_set_timeout_ms(30000);
}

TEST_F(OnlineServiceTest, PackedCoverIsUnpackedOnlyWithinTheRecordsImageLimit) {
    start_service();
    start_kit();
    const std::string cover = packed_cover();
    const uint32_t size = static_cast<uint32_t>(cover.size());
    const struct {
        uint32_t limit;
        mk_error result;
    } rows[] = {{1, MK_ERR_ZIP_BAD_ARG}, {size - 1, MK_ERR_ZIP_BAD_ARG}, {size, MK_OK}, {0, MK_OK}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.limit);
        // Each row makes its own lookup and takes a fresh record from it.
        ASSERT_EQ(lookup_toc(kPacked).result, MK_OK);
        mk_content_record* record = nullptr;
        ASSERT_EQ(mk_content_from_lookup(nullptr, &record), MK_OK);
        record->image_limit = row.limit;
        uint8_t fetched = 9;
        EXPECT_EQ(mk_cover_fetch(nullptr, record, &fetched), row.result);
        mk_net_cancel_clear();
        EXPECT_EQ(fetched, row.result == MK_OK ? 1 : 0);
        if (row.result == MK_OK)
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->image), record->image_length), cover);
        else
            EXPECT_EQ(record->image, nullptr);
        mk_content_record_free(&record);
    }
    expect_no_wire_notes();
}

// A content of class "12tonesmfmf" is handed out as it came; every other class comes in an
// envelope, so the same bytes fetched as a cover do not open. Both go through the caller's proxy
// override with its credentials, not the kit's own proxy.
TEST_F(OnlineServiceTest, PlainClassContentIsHandedOutUnopened) {
    http_peer::Server peer;
    // The local peer answers only requests that carry these proxy credentials.
    peer.require_proxy_auth("fetcher", "s3cret");
    const std::string tune = std::string("MThd\0\0\0\x06\0\x01", 10) + "tune";
    const std::string plain =
        "/content?id=M1&class=12tonesmfmf&origin=front&size=small&type=audio/midi&tag=T1";
    // Both classes are routed to the same bytes, so any difference in outcome comes from the
    // class.
    peer.route(plain, http_peer::Response::ok(tune));
    peer.route("/content?id=M1&class=cover&origin=front&size=small&type=image/jpeg&tag=T1",
               http_peer::Response::ok(tune));
    // A kit proxy on a port no request reaches. Any request that used it instead of the override
    // would not reach the peer.
    proxy_ = "127.0.0.1:9";
    start_kit();
    mk_online_config override{};
    std::snprintf(override.proxy, sizeof override.proxy, "127.0.0.1:%u", unsigned{peer.port()});
    std::snprintf(override.proxy_user, sizeof override.proxy_user, "fetcher");
    std::snprintf(override.proxy_password, sizeof override.proxy_password, "s3cret");
    override.proxy_present = override.proxy_user_present = override.proxy_password_present = 1;
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(mk_content_fetch(nullptr, "12tonesmfmf", "M1", "T1", "front", "small", "audio/midi", &bytes,
                               &length, MK_HTTP_BODY_LIMIT, &override),
              MK_OK);
    mk_net_cancel_clear();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), tune);
    // The buffer holds one more byte than the returned length, and that byte is zero.
    EXPECT_EQ(bytes[length], 0) << "a zero byte follows, uncounted";
    mk_mem_free(bytes);
    EXPECT_EQ(mk_content_fetch(nullptr, "cover", "M1", "T1", "front", "small", "image/jpeg", &bytes, &length,
                               MK_HTTP_BODY_LIMIT, &override),
              0x901F000Bu);
    mk_net_cancel_clear();
    EXPECT_EQ(bytes, nullptr);
    const auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "GET");
    // Through a proxy the target is the absolute URL. The host is "c", the client id, the class
    // and the content suffix from the settings.
    EXPECT_EQ(sent[0].target,
              std::string("http://c") + kClientId + ".12tonesmfmf.content.example.test" + plain);
    EXPECT_EQ(sent[0].header("User-Agent"), "CDS 1.0");
    EXPECT_TRUE(sent[0].has_header("Proxy-Authorization"));

    std::snprintf(override.proxy, sizeof override.proxy, "127.0.0.1:0");
    // Port 0 is refused before any request is made, as the unchanged count of two requests shows.
    EXPECT_EQ(mk_content_fetch(nullptr, "12tonesmfmf", "M1", "T1", "front", "small", "audio/midi", &bytes,
                               &length, MK_HTTP_BODY_LIMIT, &override),
              MK_ERR_CONTENT_BAD_ARG)
        << "a proxy port outside 1 to 65535";
    EXPECT_EQ(peer.requests().size(), 2u);
}

// A record without album TUI asks the content link of its DVD; a record with neither asks nothing
// and fetches nothing.
TEST_F(OnlineServiceTest, CoverFetchOfADvdRecordOrOfNothing) {
    start_service();
    start_kit();
    ASSERT_EQ(lookup_toc(kNone).result, MK_OK);
    mk_content_record* record = nullptr;
    ASSERT_EQ(mk_content_record_create(&record), MK_OK);
    // A new record has no album or DVD TUI, so the fetch sends nothing and fetches nothing.
    size_t before = requests();
    uint8_t fetched = 9;
    EXPECT_EQ(mk_cover_fetch(nullptr, record, &fetched), MK_OK);
    EXPECT_EQ(fetched, 0);
    EXPECT_EQ(requests(), before);

    record->dvd_tui_id = mk_str_dup("3000001");
    record->dvd_tui_tag = mk_str_dup("DDDD0001");
    // With only DVD ids set, the fetch asks for the DVD's content link by DVDCASECONTENT; the
    // service has no such DVD, so nothing is downloaded.
    EXPECT_EQ(mk_cover_fetch(nullptr, record, &fetched), MK_OK);
    mk_net_cancel_clear();
    EXPECT_EQ(fetched, 0);
    EXPECT_EQ(kinds(before), (Kinds{"KA", "LINK"}));
    const std::string body = services_.online().entries().back().body;
    EXPECT_NE(body.find("TYPE=\"DVDCASECONTENT\""), std::string::npos) << body;
    EXPECT_EQ(record->cover_content_tag, nullptr) << "the service knows no such DVD";
    mk_content_record_free(&record);
    expect_no_wire_notes();
}

// A named fault for the CONTENT request and the code the cover fetch must return for it.
struct ContentFaultRow {
    const char* name;
    const char* script;
    mk_error result;
};

TEST_F(OnlineServiceTest, ContentFaults) {
    const ContentFaultRow rows[] = {
        {"404", "CONTENT 1 http-404", 0x90080128},
        {"empty body", "CONTENT 1 empty", MK_ERR_CONTENT_EMPTY_BODY},
        {"bad envelope", "CONTENT 1 bad-envelope", 0x901F000B},
        {"cut", "CONTENT 1 cut", 0x90080003},
    };
    // For each row, a fresh service with that fault, a lookup, then a cover fetch straight from
    // the lookup's record.
    for (const ContentFaultRow& row : rows) {
        SCOPED_TRACE(row.name);
        start_service(row.script);
        start_kit();
        ASSERT_EQ(lookup_toc(kOne).result, MK_OK);
        mk_content_record* record = nullptr;
        ASSERT_EQ(mk_content_from_lookup(nullptr, &record), MK_OK);
        const size_t before = requests();
        uint8_t fetched = 9;
        EXPECT_EQ(mk_cover_fetch(nullptr, record, &fetched), row.result);
        mk_net_cancel_clear();
        EXPECT_EQ(fetched, 0);
        // The lookup's record already has the content tag, so the fetch sends only the CONTENT GET
        // and no LINK.
        EXPECT_EQ(kinds(before), (Kinds{"CONTENT"})) << "the lookup's record knows the tag: one GET";
        EXPECT_EQ(record->cover_content_tag, nullptr) << "a failed download forgets the content id and tag";
        mk_content_record_free(&record);
        expect_no_wire_notes();
        // The kit, the service and the registration are torn down between rows, as in the lookup
        // fault table.
        stop_all();
    }
}

}  // namespace
