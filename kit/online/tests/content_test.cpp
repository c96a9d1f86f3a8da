// Content module without the service: the URL and its encoding, records from albums and extended
// data and back, the switches of the getters and the fetch, and the module's start and stop.
#include "kit/online/content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/localdb/datafiles.h"
#include "kit/localdb/metadata.h"
#include "kit/online/tests/online_util.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {

using online_test::str;

// Test values of the settings the content module reads.
class ContentTest : public ::testing::Test {
  protected:
    // Loads the settings before each test; the URL test expects the host suffix from these values
    // in every host it builds.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            online_test::load_settings_text("content_host_suffix = .content.example.test\n"
                                            "content_key = 000102030405060708090A0B0C0D0E0F\n"
                                            "envelope_tag_salt = 00112233445566778899AABBCCDDEEFF\n"
                                            "envelope_constant = 0F1E2D3C4B5A69788796A5B4C3D2E1F0\n"));
    }
    void TearDown() override {
        // Stops the module only when a test left it running, because shutdown of a stopped module
        // returns NOT_STARTED.
        if (mk_content_state() == MK_ERR_CONTENT_STARTED) mk_content_shutdown();
    }
    // Starts the module with these switches (restarting it when it runs).
    void start(uint8_t a, uint8_t b, uint8_t size_present = 0, uint32_t size = 0) {
        // A second init returns MK_ERR_CONTENT_STARTED, so a running module is stopped first; the
        // switches and the size pair are passed on unchanged.
        if (mk_content_state() == MK_ERR_CONTENT_STARTED) {
            ASSERT_EQ(mk_content_shutdown(), MK_OK);
        }
        ASSERT_EQ(mk_content_init(a, b, size_present, size), MK_OK);
    }
};

// Keeps the host labels, class, origin and size fixed so each check varies only id, tag and type;
// the call itself must succeed.
std::string url_of(const char* id, const char* tag, const char* type = "image/jpeg") {
    char* url = nullptr;
    EXPECT_EQ(mk_content_url("12345", "cover", id, tag, "front", "small", type, &url), MK_OK);
    std::string s = str(url);
    mk_mem_free(url);
    return s;
}

TEST_F(ContentTest, UrlKeepsKeyOrderAndEncodesEachValue) {
    // The host is "c" plus the first label, then the class, then the suffix from the settings; the
    // query keys come in a fixed order with tag last.
    EXPECT_EQ(
        url_of("cover-1", "tok-1"),
        "http://c12345.cover.content.example.test/content?id=cover-1&class=cover&origin=front&size=small"
        "&type=image/jpeg&tag=tok-1");
    // Delimiters of the query, the escape, blanks, controls and bytes above 0x7E are encoded; '/'
    // and the other visible characters are kept.
    EXPECT_EQ(url_of("a&b=c#d", "%+?/ \x7f\xe3\x81\x82~"),
              "http://c12345.cover.content.example.test/content?id=a%26b%3Dc%23d&class=cover&origin=front"
              "&size=small&type=image/jpeg&tag=%25%2B%3F/%20%7F%E3%81%82~");

    // Every call below must fail, and url must still be null after the last one, so a rejected
    // call hands out no string.
    char* url = nullptr;
    // An empty tag is refused, and so is a null size just below.
    EXPECT_EQ(mk_content_url("12345", "cover", "id", "", "front", "small", "image/jpeg", &url),
              MK_ERR_CONTENT_BAD_ARG);
    EXPECT_EQ(mk_content_url("12345", "cover", "id", "tag", "front", nullptr, "image/jpeg", &url),
              MK_ERR_CONTENT_BAD_ARG);
    // The host labels cannot move the request to another host.
    EXPECT_EQ(mk_content_url("1.evil", "cover", "id", "tag", "front", "small", "image/jpeg", &url),
              MK_ERR_CONTENT_BAD_ARG);
    // A '/' in the class label is refused, just like the '.' in the first label above.
    EXPECT_EQ(mk_content_url("12345", "cover/x", "id", "tag", "front", "small", "image/jpeg", &url),
              MK_ERR_CONTENT_BAD_ARG);
    EXPECT_EQ(url, nullptr);
}

TEST_F(ContentTest, SizeNames) {
    // Codes 1 to 6 have names, while 0 and 7 are expected to give none.
    const char* names[] = {nullptr, "thumbnail", "small", "medium", "large", "xlarge", "300x300", nullptr};
    for (uint32_t code = 0; code < 8; ++code)
        EXPECT_EQ(str(mk_cover_size_name(code)), str(names[code])) << code;
}

TEST_F(ContentTest, ModuleStartStopSwitchesAndSize) {
    // Preset to 9 so the checks show that the getters wrote their outputs.
    uint8_t a = 9, b = 9;
    EXPECT_EQ(mk_content_state(), MK_ERR_CONTENT_NOT_STARTED);
    EXPECT_EQ(mk_content_shutdown(), MK_ERR_CONTENT_NOT_STARTED);
    ASSERT_EQ(mk_content_init(1, 0, 1, 6), MK_OK);
    // Starting the content module also starts the data files, which report their state with the
    // content module's codes.
    EXPECT_EQ(mk_datafiles_state(), MK_ERR_CONTENT_STARTED) << "the update data files start with the module";
    // A second init while the module runs is refused.
    EXPECT_EQ(mk_content_init(1, 0, 0, 0), MK_ERR_CONTENT_STARTED);
    EXPECT_EQ(mk_content_switch_a(&a), MK_OK);
    EXPECT_EQ(mk_content_switch_b(&b), MK_OK);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
    // Size 6 was passed with switch B off, so it is ignored and the default stays 2.
    EXPECT_EQ(mk_content_default_size(), 2u) << "the size is taken only with switch B";
    EXPECT_EQ(mk_content_switch_a(nullptr), MK_ERR_CONTENT_BAD_ARG);
    ASSERT_EQ(mk_content_shutdown(), MK_OK);
    EXPECT_EQ(mk_datafiles_state(), MK_ERR_CONTENT_NOT_STARTED);

    // With switch B on, size 7 is kept as given; after shutdown the default goes back to 2 and
    // switch B reads 0 again.
    ASSERT_EQ(mk_content_init(0, 1, 1, 7), MK_OK);
    EXPECT_EQ(mk_content_default_size(), 7u) << "any value; the fetch checks it";
    ASSERT_EQ(mk_content_shutdown(), MK_OK);
    EXPECT_EQ(mk_content_default_size(), 2u);
    EXPECT_EQ(mk_content_switch_b(&b), MK_OK);
    EXPECT_EQ(b, 0);
}

// An external id as the readers make it.
mk_xid* make_xid(const char* source, const char* type, const char* idstr, const char* token) {
    // The zero-filled block leaves unset fields null, and each set field holds a copy made by
    // mk_str_dup.
    auto* x = static_cast<mk_xid*>(mk_mem_calloc(sizeof(mk_xid)));
    x->datasource = mk_str_dup(source);
    x->datatype = mk_str_dup(type);
    x->idstr = mk_str_dup(idstr);
    x->token = mk_str_dup(token);
    return x;
}

// Puts the given pointers into a zero-filled array of count slots; the array takes the items as
// they are.
mk_xid_array* make_xids(std::vector<mk_xid*> items) {
    auto* a = static_cast<mk_xid_array*>(mk_mem_calloc(sizeof(mk_xid_array)));
    a->count = static_cast<uint32_t>(items.size());
    a->items = static_cast<mk_xid**>(mk_mem_calloc(items.size() * sizeof(mk_xid*) + 1));
    for (size_t i = 0; i < items.size(); ++i) a->items[i] = items[i];
    return a;
}

// Creates an empty extended-data record on construction and hands it to mk_xd_free on destruction,
// so every test path releases it along with what the test attached.
struct Xd {
    mk_xd_record* xd = nullptr;
    Xd() { mk_xd_create(&xd); }
    ~Xd() { mk_xd_free(&xd); }
    mk_xd_record* operator->() const { return xd; }
};

// Starts null, so a call that fails without filling r leaves nothing to release; otherwise the
// record is released through mk_content_record_free.
struct Record {
    mk_content_record* r = nullptr;
    ~Record() { mk_content_record_free(&r); }
    mk_content_record* operator->() const { return r; }
};

// A foreign cover comes first, then content cover C1, an artist image, cover C2 and a booklet; the
// expectations show C1 is used, and the foreign cover, C2 and the booklet are not.
std::vector<mk_xid*> cover_and_artist() {
    return {make_xid("discotrove", "cover", "DT-1", nullptr), make_xid("mk-content", "cover", "C1", "CT1"),
            make_xid("mk-content", "image-artist", "A1", "AT1"), make_xid("mk-content", "cover", "C2", "CT2"),
            make_xid("mk-content", "booklet", "B1", "BT1")};
}

TEST_F(ContentTest, RecordFromExtendedDataBySwitch) {
    // Switch A fills cover_id and artist_id from the ids, and switch B fills the content id and
    // tag pairs; with only B on, artist_id comes from the AC text because the ids left it empty.
    struct {
        uint8_t a, b;
        const char *cover_id, *cover_content_id, *cover_content_tag, *artist_id, *artist_content_tag;
    } const cases[] = {
        {1, 0, "C1", nullptr, nullptr, "A1", nullptr},
        {0, 1, nullptr, "C1", "CT1", "AC-TEXT", "AT1"},
        {1, 1, "C1", "C1", "CT1", "A1", "AT1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.a) << int(c.b));
        start(c.a, c.b);
        // A fresh record each row, so one row's fields cannot carry over into the next.
        Xd xd;
        xd->xids = make_xids(cover_and_artist());
        xd->ac = mk_str_dup("AC-TEXT");
        xd->co = 17;
        xd->vtu_id = mk_str_dup("V1");
        xd->vtu_tag = mk_str_dup("VT");
        Record rec;
        // co and the DVD TUI id are copied under every switch setting, while the album TUI id
        // stays null.
        ASSERT_EQ(mk_content_from_xd(xd.xd, &rec.r), MK_OK);
        EXPECT_EQ(rec->magic, MK_CONTENT_MAGIC);
        EXPECT_EQ(str(rec->cover_id), str(c.cover_id));
        EXPECT_EQ(str(rec->cover_content_id), str(c.cover_content_id));
        EXPECT_EQ(str(rec->cover_content_tag), str(c.cover_content_tag));
        EXPECT_EQ(str(rec->artist_id), str(c.artist_id)) << "AC fills the field only when it is still empty";
        EXPECT_EQ(str(rec->artist_content_tag), str(c.artist_content_tag));
        EXPECT_EQ(rec->co, 17u);
        EXPECT_EQ(str(rec->dvd_tui_id), "V1");
        EXPECT_EQ(rec->album_tui_id, nullptr);
    }
}

TEST_F(ContentTest, ExtendedDataWithoutAnythingToFetch) {
    start(1, 1);
    Record rec;
    Xd empty;
    // An empty record, AC alone and ids from another source all give NO_RESULT, and rec.r stays
    // null through all three.
    EXPECT_EQ(mk_content_from_xd(empty.xd, &rec.r), MK_ERR_CONTENT_NO_RESULT);
    Xd only_ac;
    only_ac->ac = mk_str_dup("AC");
    only_ac->co = 3;
    EXPECT_EQ(mk_content_from_xd(only_ac.xd, &rec.r), MK_ERR_CONTENT_NO_RESULT) << "AC alone is not found";
    Xd foreign;
    foreign->xids = make_xids({make_xid("discotrove", "cover", "DT", nullptr)});
    EXPECT_EQ(mk_content_from_xd(foreign.xd, &rec.r), MK_ERR_CONTENT_NO_RESULT);
    EXPECT_EQ(rec.r, nullptr);

    // A primary genre id alone is enough to make a record.
    Xd genre;
    genre->primary_genre_id = 101101;
    ASSERT_EQ(mk_content_from_xd(genre.xd, &rec.r), MK_OK);
    EXPECT_EQ(rec->primary_genre_id, 101101u);
}

TEST_F(ContentTest, RecordFromAlbumAndBackToExtendedData) {
    start(0, 1);
    online_test::Album album;
    // The Album helper takes over the zero-filled album, so strings and the record attached to it
    // are left for the helper to release.
    album.album = static_cast<mk_album*>(mk_mem_calloc(sizeof(mk_album)));
    album->tui_id = mk_str_dup("ALB1");
    album->tui_tag = mk_str_dup("TAG1");
    ASSERT_EQ(mk_xd_create(&album->xd), MK_OK);
    album->xd->primary_genre_id = 102101;
    album->xd->xids = make_xids({make_xid("mk-content", "cover", "C1", "CT1"),
                                 make_xid("mk-content", "image-artist", "A1", nullptr)});
    Record rec;
    ASSERT_EQ(mk_content_record_from_album(album.album, &rec.r), MK_OK);
    EXPECT_EQ(str(rec->cover_id), "C1");
    EXPECT_EQ(str(rec->cover_content_id), "C1");
    EXPECT_EQ(str(rec->cover_content_tag), "CT1");
    EXPECT_EQ(str(rec->artist_id), "A1");
    // A1 has no token, so artist_id is set but the artist content id stays null.
    EXPECT_EQ(rec->artist_content_id, nullptr) << "an id without token has no content tag";
    EXPECT_EQ(rec->primary_genre_id, 102101u);
    EXPECT_EQ(str(rec->album_tui_id), "ALB1");
    EXPECT_EQ(str(rec->album_tui_tag), "TAG1");

    rec->co = 4;
    rec->dvd_tui_id = mk_str_dup("V9");
    rec->dvd_tui_tag = mk_str_dup("VT9");
    Xd xd;
    xd->atu_id = mk_str_dup("OLD");
    xd->atu_tag = mk_str_dup("OLDTAG");
    // The record's album TUI replaces the old atu fields, artist_id becomes ac, the DVD pair
    // becomes vtu, and xids stay null.
    ASSERT_EQ(mk_content_to_xd(rec.r, xd.xd), MK_OK);
    EXPECT_EQ(str(xd->atu_id), "ALB1");
    EXPECT_EQ(str(xd->atu_tag), "TAG1");
    EXPECT_EQ(xd->primary_genre_id, 102101u);
    EXPECT_EQ(xd->co, 4u);
    EXPECT_EQ(str(xd->ac), "A1");
    EXPECT_EQ(str(xd->vtu_id) + "/" + str(xd->vtu_tag), "V9/VT9");
    EXPECT_EQ(xd->xids, nullptr) << "the content ids do not travel";

    // The front end's round trip: the MKXD text of the link fields gives the record back.
    char* text = nullptr;
    // Encoded with 2 and decoded into a fresh record: the album TUI comes back but the cover
    // content tag does not, since the ids were not carried.
    ASSERT_EQ(mk_xd_encode(xd.xd, 2, &text), MK_OK);
    Xd decoded;
    ASSERT_EQ(mk_xd_decode(decoded.xd, text), MK_OK);
    mk_xd_blob_free(&text);
    Record again;
    ASSERT_EQ(mk_content_from_xd(decoded.xd, &again.r), MK_OK);
    EXPECT_EQ(str(again->album_tui_id), "ALB1");
    EXPECT_EQ(again->cover_content_tag, nullptr);
}

TEST_F(ContentTest, SwitchesGateGettersConversionAndFetch) {
    Record rec;
    ASSERT_EQ(mk_content_record_create(&rec.r), MK_OK);
    // Preset to 9 so the checks show which calls wrote them.
    uint8_t fetched = 9;
    uint32_t size = 9;
    const uint8_t* image = nullptr;
    Xd xd;
    // Not started: both switches off.
    EXPECT_EQ(mk_cover_get_fetched(rec.r, &fetched), MK_ERR_CONTENT_DISABLED);
    EXPECT_EQ(mk_content_to_xd(rec.r, xd.xd), MK_ERR_CONTENT_DISABLED);
    EXPECT_EQ(mk_cover_fetch(nullptr, rec.r, &fetched), MK_ERR_CONTENT_DISABLED);

    start(1, 0);
    // Switch A alone lets the getters run and check their arguments, but the fetch still reports
    // DISABLED.
    EXPECT_EQ(mk_cover_get_fetched(rec.r, &fetched), MK_OK);
    EXPECT_EQ(fetched, 0);
    EXPECT_EQ(mk_cover_get_image_size(nullptr, &size), MK_ERR_CONTENT_BAD_ARG);
    EXPECT_EQ(mk_cover_get_image(rec.r, nullptr), MK_ERR_CONTENT_BAD_ARG);
    EXPECT_EQ(mk_cover_fetch(nullptr, rec.r, &fetched), MK_ERR_CONTENT_DISABLED)
        << "the fetch needs switch B";

    start(0, 1);
    // With switch B on, a null record is an argument error.
    EXPECT_EQ(mk_cover_fetch(nullptr, nullptr, &fetched), MK_ERR_CONTENT_BAD_ARG);
    // A record that holds its image is not fetched again: no session is needed.
    rec->fetch_state = MK_CONTENT_STATE_DOWNLOADED;
    rec->fetched = 1;
    rec->image = static_cast<uint8_t*>(mk_mem_alloc(3));
    rec->image_length = 3;
    fetched = 0;
    EXPECT_EQ(mk_cover_fetch(nullptr, rec.r, &fetched), MK_OK);
    EXPECT_EQ(fetched, 1);
    EXPECT_EQ(mk_cover_get_image_size(rec.r, &size), MK_OK);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(mk_cover_get_image(rec.r, &image), MK_OK);
    EXPECT_EQ(image, rec->image);
}

// A DVD lookup's record: no album to take ids from, the lookup's TOC text, linked but not owned.
TEST_F(ContentTest, RecordFromADvdLookup) {
    start(0, 1);
    // The session holds a parsed DVD_SET response and a TOC text in a local array.
    online_test::Tree response(online_test::parse("<RESPONSE><DVD_SET/></RESPONSE>"));
    mk_online_session s{};
    s.lookup_status = 1;
    s.lookup_kind = 2;
    s.main_response = response.get();
    char toc[] = "DVD TOC";
    s.toc_text = toc;
    Record rec;
    ASSERT_EQ(mk_content_from_lookup(&s, &rec.r), MK_OK);
    EXPECT_EQ(str(rec->toc_text), "DVD TOC");
    EXPECT_NE(rec->toc_text, toc) << "a copy";
    EXPECT_EQ(rec->cover_id, nullptr);
    EXPECT_EQ(rec->album_tui_id, nullptr);
    // The session links the new record but does not own it.
    EXPECT_EQ(s.content_link, rec.r);
    EXPECT_EQ(s.content_owned, 0);
    // The session's pointer is reset so it no longer refers to the local array.
    s.toc_text = nullptr;
}

// The content link and TOC text of a session, on the default session when none is given.
TEST_F(ContentTest, SessionContentLinkAndTocText) {
    mk_online_session s{};
    Record rec;
    ASSERT_EQ(mk_content_record_create(&rec.r), MK_OK);
    mk_content_record* out = rec.r;
    const char* toc = "x";
    // A null session falls back to the default session, which does not exist here, so both calls
    // report NOT_STARTED.
    EXPECT_EQ(mk_online_content_linked(nullptr, 0, &out), MK_ERR_ONLINE_NOT_STARTED) << "no default session";
    EXPECT_EQ(mk_online_toc_text(nullptr, &toc), MK_ERR_ONLINE_NOT_STARTED);
    EXPECT_EQ(mk_online_content_linked(&s, 0, nullptr), MK_ERR_ONLINE_BAD_ARG);
    EXPECT_EQ(mk_online_toc_text(&s, nullptr), MK_ERR_ONLINE_BAD_ARG);

    // A session with no link hands out null.
    ASSERT_EQ(mk_online_content_linked(&s, 0, &out), MK_OK);
    EXPECT_EQ(out, nullptr);
    // Links the record with ownership 1, so the session owns it until a caller takes it.
    ASSERT_EQ(mk_online_content_link(&s, rec.r, 1), MK_OK);
    ASSERT_EQ(mk_online_content_linked(&s, 0, &out), MK_OK);
    EXPECT_EQ(out, rec.r);
    EXPECT_EQ(s.content_owned, 1) << "handed out without taking it";
    // Taking it (1) clears content_owned but keeps the link; unlink then drops the link.
    ASSERT_EQ(mk_online_content_linked(&s, 1, &out), MK_OK);
    EXPECT_EQ(out, rec.r);
    EXPECT_EQ(s.content_owned, 0) << "taken: the caller owns it now";
    EXPECT_EQ(s.content_linked, 1);
    ASSERT_EQ(mk_online_content_unlink(&s), MK_OK);
    ASSERT_EQ(mk_online_content_linked(&s, 0, &out), MK_OK);
    EXPECT_EQ(out, nullptr);

    ASSERT_EQ(mk_online_toc_text(&s, &toc), MK_OK);
    EXPECT_EQ(toc, nullptr);
    // The TOC getter returns the session's own pointer, not a copy.
    char text[] = "4 150 20000 40000 61000";
    s.toc_text = text;
    ASSERT_EQ(mk_online_toc_text(&s, &toc), MK_OK);
    EXPECT_EQ(toc, text);
    s.toc_text = nullptr;
}

// A local metadata session can hold a content record. Releasing the record clears the link of the
// session that points at it; closing a session releases the record it owns only while the content
// module runs with a switch on (the sanitizer build sees a leak or a double release otherwise).
TEST_F(ContentTest, LocalSessionLinkAndOwnedRecord) {
    // The local engine must run before a metadata session can be registered.
    ASSERT_EQ(mk_local_engine_init(nullptr, 0), MK_OK);
    // Each row gives switch A, switch B, whether the module stays started, and whether closing the
    // session releases the owned record; when it does not, the test frees the record itself.
    const struct {
        uint8_t a, b;
        bool started;
        bool released_by_close;
    } rows[] = {{1, 0, true, true}, {0, 1, true, true}, {0, 0, true, false}, {1, 1, false, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << int(row.a) << int(row.b) << row.started);
        start(row.a, row.b);
        if (!row.started) {
            ASSERT_EQ(mk_content_shutdown(), MK_OK);
        }
        mk_db_session* session = nullptr;
        ASSERT_EQ(mk_db_session_register(0x201001, nullptr, &session), MK_OK);

        // Freeing a record that points back at its session clears that session's content pointer
        // and linked flag.
        mk_content_record* linked = nullptr;
        ASSERT_EQ(mk_content_record_create(&linked), MK_OK);
        session->content = linked;
        session->content_linked = 1;
        linked->metadata_session = session;
        EXPECT_EQ(mk_content_record_free(&linked), MK_OK);
        EXPECT_EQ(session->content, nullptr);
        uint8_t is_linked = 9;
        EXPECT_EQ(mk_db_session_content_is_linked(session, &is_linked), MK_OK);
        EXPECT_EQ(is_linked, 0);

        mk_content_record* owned = nullptr;
        ASSERT_EQ(mk_content_record_create(&owned), MK_OK);
        session->content = owned;
        session->content_linked = 1;
        session->content_owned = 1;
        // The session owns this record, so whether close releases it depends on the row.
        ASSERT_EQ(mk_db_session_close(session), MK_OK);
        if (!row.released_by_close) mk_content_record_free(&owned);
    }
    // Stops the engine once, after every row has closed its session.
    EXPECT_EQ(mk_local_engine_shutdown(), MK_OK);
}

}  // namespace
