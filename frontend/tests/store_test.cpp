// The lookup result store: what one album leaves in its slot, the track count rules, and slot and
// field bounds.
#include "frontend/store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frontend/tests/lookup_util.h"
#include "kit/online/content.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {

using lookup_test::Album;

// The store on a started front end (the kit with its lists); the front end's stop clears it.
class Store : public lookup_test::FrontEnd {
  protected:
    // Starts the front end after the base SetUp. FrontEnd's TearDown shuts it down, which clears
    // the store.
    void SetUp() override {
        FrontEnd::SetUp();
        ASSERT_EQ(start(), MK_API_OK);
    }
};

// A null value becomes "(null)", and a null number becomes -12345, so an absent field still
// compares. Each helper also fails the test when the store refuses the index.
std::string text(uint32_t index, int32_t slot) {
    const void* value = nullptr;
    EXPECT_EQ(mk_store_get_album_field(index, slot, &value), MK_API_OK) << index;
    return value != nullptr ? static_cast<const char*>(value) : "(null)";
}
int32_t number(uint32_t index, int32_t slot) {
    const void* value = nullptr;
    EXPECT_EQ(mk_store_get_album_field(index, slot, &value), MK_API_OK) << index;
    return value != nullptr ? *static_cast<const int32_t*>(value) : -12345;
}
// match is the slot plus one, so match 1 reads slot 0; track runs from 1 to 99.
std::string track_text(uint32_t index, int32_t match, int32_t track) {
    const void* value = nullptr;
    EXPECT_EQ(mk_store_get_track_field(index, match, track, &value), MK_API_OK) << index;
    return value != nullptr ? static_cast<const char*>(value) : "(null)";
}
int32_t track_number(uint32_t index, int32_t match, int32_t track) {
    const void* value = nullptr;
    EXPECT_EQ(mk_store_get_track_field(index, match, track, &value), MK_API_OK) << index;
    return value != nullptr ? *static_cast<const int32_t*>(value) : -12345;
}

// Builds n TRACK records with ORD t and title "t<t>", so tracks(2) gives titles "t1" and "t2".
std::string tracks(int n) {
    std::string s;
    for (int t = 1; t <= n; ++t)
        s += "<TRACK><ORD>" + std::to_string(t) + "</ORD><TITLE><DISPLAY>t" + std::to_string(t) +
             "</DISPLAY></TITLE></TRACK>";
    return s;
}

// An album with a credit carrying two phonetic sources, genre 3, a titled phonetic, a stated count
// of 2, a date, a compound TUI id, an external id, and two tracks. Only the first track has a
// credit, genre and TUI.
const char* const k_full_album =
    "<ALBUM><CREDIT><NAME TYPE=\"official\" PRIMARY=\"Y\"><DISPLAY>星野ミナト</DISPLAY>"
    "<PHONETIC DATASOURCE=\"aim-betsumei\">ミナト／ホシノ</PHONETIC>"
    "<PHONETIC DATASOURCE=\"aim-yomi\">ホシノミナト</PHONETIC></NAME></CREDIT>"
    "<GENRE VERSION=\"1\" PRIMARY=\"Y\" ID=\"3\"></GENRE>"
    "<TITLE TYPE=\"official\" PRIMARY=\"Y\"><DISPLAY>夜明け</DISPLAY>"
    "<PHONETIC DATASOURCE=\"aim-yomi\">ヨアケ</PHONETIC></TITLE>"
    "<TRACK_CNT>2</TRACK_CNT><DATE>1998-04-01</DATE>"
    "<TUI><ID>30000001</ID><TAG>CC0001</TAG></TUI>"
    "<XID DATASOURCE=\"discotrove\"><IDSTR>DT-884512</IDSTR></XID>"
    "<TRACK><CREDIT><NAME TYPE=\"official\"><DISPLAY>港</DISPLAY>"
    "<PHONETIC DATASOURCE=\"aim-yomi\">ミナト</PHONETIC></NAME></CREDIT>"
    "<ORD>1</ORD><TITLE><DISPLAY>灯台</DISPLAY><PHONETIC DATASOURCE=\"aim-yomi\">トウダイ</PHONETIC></TITLE>"
    "<GENRE VERSION=\"1\" PRIMARY=\"Y\" ID=\"6\"></GENRE>"
    "<TUI><ID>30000002</ID><TAG>CC0002</TAG></TUI></TRACK>"
    "<TRACK><ORD>2</ORD><TITLE><DISPLAY>岬</DISPLAY></TITLE></TRACK></ALBUM>";

TEST_F(Store, AlbumAndTracksLandInTheFirstEmptySlot) {
    Album full(k_full_album);
    Album bare(
        "<ALBUM><TITLE><DISPLAY>B</DISPLAY></TITLE><GENRE VERSION=\"1\" PRIMARY=\"Y\" ID=\"4444\">"
        "</GENRE></ALBUM>");
    // Three slots, all empty, so the full album must land in slot 0.
    ASSERT_EQ(mk_store_alloc(3), MK_API_OK);
    int32_t slot = -1;
    ASSERT_EQ(mk_store_parse_album(full.album, 3, 1, nullptr, nullptr, &slot), MK_API_OK);
    EXPECT_EQ(slot, 0);

    EXPECT_EQ(text(0, 0), "夜明け");
    // Album field indexes as observed here: 1 is the title's phonetic, 2 to 4 are the credit's
    // name and its yomi and betsumei phonetics, and 5 is the XID string.
    EXPECT_EQ(text(1, 0), "ヨアケ");
    EXPECT_EQ(text(2, 0), "星野ミナト");
    EXPECT_EQ(text(3, 0), "ホシノミナト");
    EXPECT_EQ(text(4, 0), "ミナト／ホシノ");
    EXPECT_EQ(text(5, 0), "DT-884512");
    EXPECT_EQ(number(8, 0), 3);
    EXPECT_EQ(text(9, 0), "J-ポップ");
    EXPECT_EQ(text(11, 0), "J-ポップ");  // display level 2, as the front end starts the kit
    EXPECT_GT(number(10, 0), 0);
    // Field 12 holds the year from DATE, so "1998-04-01" gives 1998; the bare album without DATE
    // gives 0.
    EXPECT_EQ(number(12, 0), 1998);
    // Without an id from the caller the album's own compound identifier is split.
    EXPECT_EQ(text(18, 0), "30000001");
    EXPECT_EQ(text(19, 0), "CC0001");
    EXPECT_EQ(text(24, 0), "(null)");

    // Field 14 on track 1 is the album's track count, here the stated 2. Field 3 is reused for the
    // track credit's phonetic, and 20 to 26 carry the track's genre and TUI.
    EXPECT_EQ(track_number(14, 1, 1), 2);
    EXPECT_EQ(track_text(15, 1, 1), "灯台");
    EXPECT_EQ(track_text(16, 1, 1), "トウダイ");
    EXPECT_EQ(track_text(17, 1, 1), "港");
    EXPECT_EQ(track_text(3, 1, 1), "ミナト");
    EXPECT_EQ(track_number(20, 1, 1), 6);
    EXPECT_EQ(track_text(21, 1, 1), "ジャズ");
    EXPECT_EQ(track_text(23, 1, 1), "ジャズ");
    EXPECT_EQ(track_text(25, 1, 1), "30000002");
    EXPECT_EQ(track_text(26, 1, 1), "CC0002");
    // A track without TUI simply has no id; an entry beyond the records stays empty.
    EXPECT_EQ(track_text(15, 1, 2), "岬");
    EXPECT_EQ(track_text(25, 1, 2), "(null)");
    EXPECT_EQ(track_text(15, 1, 3), "(null)");

    // An id given by the caller wins; an unknown genre id keeps its number and has no name.
    ASSERT_EQ(mk_store_parse_album(bare.album, 3, 1, "777", "TT", &slot), MK_API_OK);
    // Slot 0 is taken, so the second album goes to slot 1.
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(text(18, 1), "777");
    EXPECT_EQ(text(19, 1), "TT");
    EXPECT_EQ(number(8, 1), 4444);
    EXPECT_EQ(text(9, 1), "(null)");
    EXPECT_EQ(number(12, 1), 0);
    uint32_t with_tracks = 0;
    EXPECT_EQ(mk_store_has_tracks(&with_tracks), 1);
    EXPECT_EQ(with_tracks, 1u);
}

// A stated count is used when it parses to a positive number: leading space and '+' are accepted
// and trailing text ignored, so " +7x" gives 7. Text, zero and negatives fall back to the record
// count. Anything over 99 is held to 99, including an 11-digit value and 150 records.
TEST_F(Store, TrackCountFollowsTheStatedCountOrTheRecords) {
    struct Case {
        const char* stated;  // null: no TRACK_CNT
        int records;
        int32_t count;
    } cases[] = {
        {nullptr, 3, 3}, {"abc", 3, 3},          {"0", 3, 3},
        {"-5", 3, 3},    {"12", 3, 12},          {" +7x", 3, 7},
        {"120", 3, 99},  {"99999999999", 2, 99}, {nullptr, 150, 99},
    };
    for (const Case& c : cases) {
        std::string element = "<ALBUM><TITLE><DISPLAY>A</DISPLAY></TITLE>";
        if (c.stated != nullptr) element += std::string("<TRACK_CNT>") + c.stated + "</TRACK_CNT>";
        element += tracks(c.records) + "</ALBUM>";
        Album a(element);
        // Each case allocates one slot and clears it at the end, so every case parses into slot 0.
        ASSERT_EQ(mk_store_alloc(1), MK_API_OK);
        ASSERT_EQ(mk_store_parse_album(a.album, 1, 1, nullptr, nullptr), MK_API_OK);
        EXPECT_EQ(track_number(14, 1, 1), c.count) << (c.stated ? c.stated : "none") << " " << c.records;
        ASSERT_EQ(mk_store_clear(), MK_API_OK);
    }
    // 150 records store 99 entries, the last one track 99.
    Album many("<ALBUM><TITLE><DISPLAY>A</DISPLAY></TITLE>" + tracks(150) + "</ALBUM>");
    ASSERT_EQ(mk_store_alloc(1), MK_API_OK);
    ASSERT_EQ(mk_store_parse_album(many.album, 1, 1, nullptr, nullptr), MK_API_OK);
    EXPECT_EQ(track_text(15, 1, 99), "t99");
    const void* value = nullptr;
    // Track entries end at 99, so track 100 is refused rather than answered empty.
    EXPECT_EQ(mk_store_get_track_field(15, 1, 100, &value), MK_API_BAD_ARG);
}

TEST_F(Store, SlotsAndFieldsAreBounded) {
    Album a("<ALBUM><TITLE><DISPLAY>A</DISPLAY></TITLE>" + tracks(1) + "</ALBUM>");
    // With nowhere to write, has_tracks answers 0; every call given a pointer answers 1.
    EXPECT_EQ(mk_store_has_tracks(nullptr), 0);
    ASSERT_EQ(mk_store_alloc(2), MK_API_OK);
    // A null album, a negative slot count and an empty caller id are each refused before any slot
    // is used.
    EXPECT_EQ(mk_store_parse_album(nullptr, 2, 1, nullptr, nullptr), MK_API_BAD_ARG);
    EXPECT_EQ(mk_store_parse_album(a.album, -1, 1, nullptr, nullptr), MK_API_BAD_ARG);
    EXPECT_EQ(mk_store_parse_album(a.album, 2, 1, "", nullptr), MK_API_BAD_ARG);

    // A slot count beyond the array is held to the array: two albums fit, the third finds none.
    int32_t slot = -1;
    // A count of 1 only searches slot 0: the first call fills it, and the second finds no empty
    // slot. It then answers OK with slot -1 instead of failing.
    ASSERT_EQ(mk_store_parse_album(a.album, 1, 1, nullptr, nullptr, &slot), MK_API_OK);
    EXPECT_EQ(slot, 0);
    ASSERT_EQ(mk_store_parse_album(a.album, 1, 1, nullptr, nullptr, &slot), MK_API_OK);
    EXPECT_EQ(slot, -1);
    // A count of 50 is held to the two allocated slots, so slot 1 is found, and then no more.
    ASSERT_EQ(mk_store_parse_album(a.album, 50, 1, nullptr, nullptr, &slot), MK_API_OK);
    EXPECT_EQ(slot, 1);
    ASSERT_EQ(mk_store_parse_album(a.album, 50, 1, nullptr, nullptr, &slot), MK_API_OK);
    EXPECT_EQ(slot, -1);
    ASSERT_EQ(mk_store_slot_count(), 2u);

    const void* value = nullptr;
    // Album fields outside the readable set are refused, among them the track fields 14 and 25.
    for (uint32_t index : {6u, 7u, 13u, 14u, 25u, 99u})
        EXPECT_EQ(mk_store_get_album_field(index, 0, &value), MK_API_BAD_ARG) << index;
    // With two slots, valid slot numbers are 0 and 1; -1, 2 and 1000 are refused.
    for (int32_t s : {-1, 2, 1000}) EXPECT_EQ(mk_store_get_album_field(0, s, &value), MK_API_BAD_ARG) << s;
    // Album-only fields such as title 0 or TUI id 18 are refused as track fields.
    for (uint32_t index : {0u, 2u, 4u, 18u, 24u, 27u})
        EXPECT_EQ(mk_store_get_track_field(index, 1, 1, &value), MK_API_BAD_ARG) << index;
    struct {
        int32_t match, track;
    } outside[] = {{0, 1}, {3, 1}, {-1, 1}, {1, 0}, {1, 100}, {1, -1}};
    for (auto c : outside)
        EXPECT_EQ(mk_store_get_track_field(15, c.match, c.track, &value), MK_API_BAD_ARG)
            << c.match << "/" << c.track;
    // Match 2 is slot 1, which the count-50 parse filled.
    EXPECT_EQ(mk_store_get_track_field(15, 2, 1, &value), MK_API_OK);

    // An empty slot answers like a missing one.
    ASSERT_EQ(mk_store_clear(), MK_API_OK);
    EXPECT_EQ(mk_store_slot_count(), 0u);
    ASSERT_EQ(mk_store_alloc(2), MK_API_OK);
    // A count of 2 with only one album fills slot 0, and passing 0 for the tracks flag leaves its
    // tracks unparsed.
    ASSERT_EQ(mk_store_parse_album(a.album, 2, 0, nullptr, nullptr), MK_API_OK);
    // Slot 1 exists but is empty, so it is refused like a slot past the end.
    EXPECT_EQ(mk_store_get_album_field(0, 1, &value), MK_API_BAD_ARG);
    EXPECT_EQ(mk_store_get_track_field(15, 2, 1, &value), MK_API_BAD_ARG);
    uint32_t with_tracks = 1;
    EXPECT_EQ(mk_store_has_tracks(&with_tracks), 1);
    EXPECT_EQ(with_tracks, 0u);
    EXPECT_EQ(track_text(15, 1, 1), "(null)");  // parsed without tracks
}

// A content record of an album, released at the end of the test.
struct Content {
    mk_content_record* record = nullptr;
    // Creates a record carrying an album TUI id and tag; the destructor frees it even when a check
    // failed.
    explicit Content(const char* tui_id) {
        EXPECT_EQ(mk_content_record_create(&record), MK_OK);
        if (record != nullptr) {
            record->album_tui_id = mk_str_dup(tui_id);
            record->album_tui_tag = mk_str_dup("TAG1");
        }
    }
    ~Content() { mk_content_record_free(&record); }
};

TEST_F(Store, CoverReferenceAndImage) {
    Album a("<ALBUM><TITLE><DISPLAY>A</DISPLAY></TITLE></ALBUM>");
    ASSERT_EQ(mk_store_alloc(2), MK_API_OK);
    ASSERT_EQ(mk_store_parse_album(a.album, 2, 0, nullptr, nullptr), MK_API_OK);
    Content first("40000001"), second("40000002");
    // The cover reference needs a filled slot, a slot number in range and a record.
    EXPECT_EQ(mk_store_set_cover_ref(first.record, 1), MK_API_BAD_ARG);  // empty slot
    EXPECT_EQ(mk_store_set_cover_ref(first.record, -1), MK_API_BAD_ARG);
    EXPECT_EQ(mk_store_set_cover_ref(nullptr, 0), MK_API_BAD_ARG);
    ASSERT_EQ(mk_store_set_cover_ref(first.record, 0), MK_API_OK);
    const std::string reference = text(24, 0);
    // The reference stored in field 24 starts with "MKXD".
    EXPECT_EQ(reference.rfind("MKXD", 0), 0u) << reference;
    // The first reference stays.
    ASSERT_EQ(mk_store_set_cover_ref(second.record, 0), MK_API_OK);
    EXPECT_EQ(text(24, 0), reference);

    // Only a fetched image is copied, and only into a buffer that holds it.
    uint8_t buffer[8] = {};
    // Preset to 9 so the test can see that the call writes 0 when there is no fetched image.
    uint32_t length = 9;
    EXPECT_EQ(mk_store_copy_image(first.record, buffer, sizeof buffer, &length), MK_API_OK);
    EXPECT_EQ(length, 0u);
    // Marks the record as a finished download: image bytes, their length, the fetched flag and the
    // downloaded state.
    first.record->image = static_cast<uint8_t*>(mk_mem_alloc(6));
    std::memcpy(first.record->image, "IMAGE6", 6);
    first.record->image_length = 6;
    first.record->fetched = 1;
    first.record->fetch_state = MK_CONTENT_STATE_DOWNLOADED;
    // A 5-byte buffer for a 6-byte image answers TOO_SMALL, sets the length to 0 and writes
    // nothing, so buffer[0] is still 0.
    EXPECT_EQ(mk_store_copy_image(first.record, buffer, 5, &length), MK_API_TOO_SMALL);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(mk_store_copy_image(first.record, buffer, 6, &length), MK_API_OK);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "IMAGE6");
    // A zero size or a null buffer is refused as a bad argument, not as too small.
    EXPECT_EQ(mk_store_copy_image(first.record, buffer, 0, &length), MK_API_BAD_ARG);
    EXPECT_EQ(mk_store_copy_image(first.record, nullptr, 6, &length), MK_API_BAD_ARG);
}

// The titles of the store's slots, "-" for an empty one.
std::vector<std::string> titles() {
    std::vector<std::string> out;
    // Reads field 0 of every slot. A refused read or a null value gives "-", so empty slots show
    // as "-".
    for (uint32_t slot = 0; slot < mk_store_slot_count(); ++slot) {
        const void* value = nullptr;
        out.push_back(mk_store_get_album_field(0, static_cast<int32_t>(slot), &value) == MK_API_OK && value
                          ? static_cast<const char*>(value)
                          : "-");
    }
    return out;
}

// A titled album with n tracks named title plus number, so ("A", 2) gives tracks "A1" and "A2".
std::string album_with_tracks(const std::string& title, int n) {
    std::string s = "<ALBUM><TITLE><DISPLAY>" + title + "</DISPLAY></TITLE>";
    for (int t = 1; t <= n; ++t)
        s += "<TRACK><ORD>" + std::to_string(t) + "</ORD><TITLE><DISPLAY>" + title + std::to_string(t) +
             "</DISPLAY></TITLE></TRACK>";
    return s + "</ALBUM>";
}

// The pending array, its transfer into the store by rank, the copy of one album to another slot,
// and the track entries parsed and released apart from their albums.
TEST_F(Store, PendingAlbumsTransferByRankAndTrackEntriesComeAndGo) {
    Album a(album_with_tracks("A", 2)), b(album_with_tracks("B", 1)), c(album_with_tracks("C", 3));
    Album x(album_with_tracks("X", 1));
    // Allocates three pending slots and parses the albums in order into them. An ASSERT here
    // returns only from the lambda.
    auto pend = [&](std::initializer_list<mk_album*> albums) {
        ASSERT_EQ(mk_store_pending_alloc(3), MK_API_OK);
        for (mk_album* album : albums)
            ASSERT_EQ(mk_store_pending_parse_album(album, 3, 1, nullptr, nullptr), 0);
    };
    // The rank count must equal the pending slot count, so two ranks against three slots are
    // refused.
    auto transfer = [](std::vector<int32_t> ranks) {
        return mk_store_pending_transfer(ranks.data(), static_cast<uint32_t>(ranks.size()));
    };
    const void* value = nullptr;
    struct Case {
        const char* what;
        std::function<void()> steps;
        std::vector<std::string> store;  // titles of the store's slots afterwards
    } cases[] = {
        {"ascending rank",
         [&] {
             pend({a.album, b.album, c.album});
             // A, B and C have ranks 2, 0 and 1, so ascending order gives B, C, A.
             EXPECT_EQ(transfer({2, 0, 1}), 0);
         },
         {"B", "C", "A"}},
        {"equal ranks keep their pending order",
         [&] {
             pend({a.album, b.album, c.album});
             // C has the lowest rank; A and B tie at 1 and keep their pending order.
             EXPECT_EQ(transfer({1, 1, 0}), 0);
         },
         {"C", "A", "B"}},
        {"a released slot is left out, empty slots go last",
         [&] {
             pend({a.album, b.album, c.album});
             EXPECT_EQ(mk_store_pending_release(0), 0);
             EXPECT_EQ(mk_store_pending_release(0), 0);  // already empty
             // A's slot was emptied, so B and C move up and the empty slot goes last.
             EXPECT_EQ(transfer({0, 1, 2}), 0);
         },
         {"B", "C", "-"}},
        {"the last filled slot is released, and the next parse takes it again",
         [&] {
             pend({a.album, b.album});
             // Empties B's slot, and C refills it. Three more releases empty C, then A, then find
             // nothing. B then takes slot 0, so equal ranks give B first.
             EXPECT_EQ(mk_store_pending_release_last(), 0);
             EXPECT_EQ(mk_store_pending_parse_album(c.album, 3, 1, nullptr, nullptr), 0);
             EXPECT_EQ(mk_store_pending_release_last(), 0);
             EXPECT_EQ(mk_store_pending_release_last(), 0);
             EXPECT_EQ(mk_store_pending_release_last(), 0);  // nothing left: no failure
             EXPECT_EQ(mk_store_pending_parse_album(b.album, 3, 1, nullptr, nullptr), 0);
             EXPECT_EQ(transfer({0, 0, 0}), 0);
         },
         {"B", "-", "-"}},
        {"releasing all leaves nothing to transfer, and the store as it was",
         [&] {
             pend({a.album, b.album});
             EXPECT_EQ(mk_store_pending_release_all(), 0);
             EXPECT_EQ(mk_store_pending_count(), 0u);
             // With nothing pending, the transfer is refused and the earlier store holding X
             // stays.
             EXPECT_EQ(transfer({0, 0, 0}), MK_API_BAD_ARG);
         },
         {"X"}},
        {"refusals leave the pending array",
         [&] {
             pend({a.album});
             EXPECT_EQ(mk_store_pending_parse_album(nullptr, 3, 1, nullptr, nullptr), MK_API_BAD_ARG);
             EXPECT_EQ(mk_store_pending_parse_album(b.album, -1, 1, nullptr, nullptr), MK_API_BAD_ARG);
             EXPECT_EQ(mk_store_pending_release(-1), MK_API_BAD_ARG);
             EXPECT_EQ(mk_store_pending_release(3), MK_API_BAD_ARG);
             EXPECT_EQ(transfer({0, 0}), MK_API_BAD_ARG);
             EXPECT_EQ(mk_store_pending_transfer(nullptr, 3), MK_API_BAD_ARG);
             EXPECT_EQ(mk_store_pending_count(), 3u);
             // None of the refusals removed A. With equal ranks, A comes first and the two unused
             // slots follow as empty.
             EXPECT_EQ(transfer({5, 5, 5}), 0);
         },
         {"A", "-", "-"}},
        {"an album copied to another slot stands on its own",
         [&] {
             ASSERT_EQ(mk_store_alloc(3), 0);
             ASSERT_EQ(mk_store_parse_album(a.album, 3, 1, "10", "T10"), 0);
             ASSERT_EQ(mk_store_parse_album(b.album, 3, 1, nullptr, nullptr), 0);
             // Slot 2 receives A with its tracks and caller id "10". Replacing slot 0 with B
             // afterwards leaves slot 2's copy readable, at match 3.
             EXPECT_EQ(mk_store_copy_album(0, 2), 0);
             EXPECT_EQ(mk_store_copy_album(1, 0), 0);  // replaces the album there
             EXPECT_EQ(track_text(15, 3, 2), "A2");
             EXPECT_EQ(track_number(14, 3, 1), 2);
             EXPECT_EQ(text(18, 2), "10");
             // Copying onto the same slot, past the three slots or from a negative slot is
             // refused.
             EXPECT_EQ(mk_store_copy_album(1, 1), MK_API_BAD_ARG);
             EXPECT_EQ(mk_store_copy_album(1, 3), MK_API_BAD_ARG);
             EXPECT_EQ(mk_store_copy_album(-1, 0), MK_API_BAD_ARG);
             ASSERT_EQ(mk_store_free_tracks(), 0);             // empties every slot's tracks...
             // Refills only slot 1's tracks (match 2); slot 0's stay empty.
             EXPECT_EQ(mk_store_parse_tracks(b.album, 1), 0);  // ...which a parse fills again
             EXPECT_EQ(track_text(15, 2, 1), "B1");
             EXPECT_EQ(track_text(15, 1, 1), "(null)");
         },
         {"B", "B", "A"}},
        {"track entries parsed into an album stored without them, and released again",
         [&] {
             ASSERT_EQ(mk_store_alloc(2), 0);
             ASSERT_EQ(mk_store_parse_album(c.album, 2, 0, nullptr, nullptr), 0);
             EXPECT_EQ(track_text(15, 1, 1), "(null)");
             // Parsing C's tracks after A's replaces A's entries, so slot 0 ends with three
             // entries and a count of 3.
             EXPECT_EQ(mk_store_parse_tracks(a.album, 0), 0);  // replaces what entries it has
             EXPECT_EQ(mk_store_parse_tracks(c.album, 0), 0);
             EXPECT_EQ(track_text(15, 1, 3), "C3");
             EXPECT_EQ(track_number(14, 1, 1), 3);
             // Slot 1 was never filled, so parsing tracks into it is refused.
             EXPECT_EQ(mk_store_parse_tracks(c.album, 1), MK_API_BAD_ARG);  // empty slot
             EXPECT_EQ(mk_store_parse_tracks(nullptr, 0), MK_API_BAD_ARG);
             ASSERT_EQ(mk_store_free_tracks(), 0);
             EXPECT_EQ(track_text(15, 1, 3), "(null)");
             uint32_t with_tracks = 1;
             EXPECT_EQ(mk_store_has_tracks(&with_tracks), 1);
             EXPECT_EQ(with_tracks, 0u);
         },
         {"C", "-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A store from an earlier lookup, which a transfer replaces.
        ASSERT_EQ(mk_store_alloc(1), 0);
        ASSERT_EQ(mk_store_parse_album(x.album, 1, 1, nullptr, nullptr), 0);
        c.steps();
        EXPECT_EQ(titles(), c.store);
        // Every case must end with nothing pending, whether by a transfer or by releases.
        EXPECT_EQ(mk_store_pending_count(), 0u);
        ASSERT_EQ(mk_store_clear(), 0);
    }
    // The store's release takes a pending array with it.
    pend({a.album});
    // Clearing the store also empties the pending array and leaves no slot to read.
    EXPECT_EQ(mk_store_clear(), 0);
    EXPECT_EQ(mk_store_pending_count(), 0u);
    EXPECT_EQ(mk_store_get_album_field(0, 0, &value), MK_API_BAD_ARG);
}

}  // namespace
