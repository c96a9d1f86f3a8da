// Title data blocks, each read back by the unit simulator's own reader of the four layouts.
#include "frontend/title_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "card_util.h"
#include "frontend/api.h"
#include "frontend/compound_id.h"
#include "frontend/result_slots.h"
#include "kit/online/compound_id.h"
#include "kit/runtime/mem.h"
#include "testing/title_layouts.h"

namespace {

// The API records take plain char pointers, so string literals are handed in through this cast.
char* text(const char* s) { return const_cast<char*>(s); }

// Maps a null text to the empty string, which is what the reader reports for an absent field, so
// expectations can compare directly against the Disc's own pointers.
std::string str(const char* s) { return s ? s : ""; }

// An album of three tracks whose texts have the lengths that matter: none, 2 and 4 bytes (a
// 4-byte text must not come out as a reversed number) and longer ones.
struct Disc {
    mk_api_album album{};
    mk_api_tracks tracks{};
    // Owns the per-track slot buffers; slots points into them, so these buffers must stay alive
    // for any encode that passes slots.
    std::vector<std::vector<char>> slot_bytes;
    // A null entry means the track has no slot; track 2 keeps its null.
    char* slots[MK_MAX_TRACKS] = {};
    // Holds the compound id texts built by with_compound_ids; the album and track records point at
    // their c_str().
    std::vector<std::string> owned;

    Disc() {
        // A 4-byte secondary id with one byte above 0x7F, split into two literals so the hex
        // escape ends before the '7'.
        album.secondary_id = text(
            "ID\xA5"
            "7");
        album.title = text("ABCD");
        // A null title reading is read back as "".
        album.title_reading = nullptr;
        // 11 bytes in all, six of them non-ASCII; FieldBytes relies on this length.
        album.artist = text("\xE6\x9D\xB1\xE4\xBA\xAC Band");
        album.artist_reading = text("AB");
        album.year = 1998;
        // Four distinct bytes, so FieldBytes can see the byte order on the wire: 1, 2, 3, 4.
        album.genre_id = 0x01020304;
        album.genre_category_id = 77;
        album.genre_display = text("Rock");
        tracks.count = 3;
        for (uint32_t i = 0; i < 3; ++i) {
            // Track 1 has no title and track 3 has a 4-byte one.
            tracks.title[i] = i == 1 ? nullptr : text(i == 0 ? "Intro" : "WXYZ");
            // Track 3's artist is empty rather than null.
            tracks.artist[i] = text(i == 2 ? "" : "Artist");
            tracks.title_reading[i] = text("yo");
            tracks.artist_reading[i] = i == 0 ? nullptr : text("reading");
            tracks.genre_id[i] = 10 + i;
            tracks.genre_category_id[i] = 20 + i;
            tracks.genre_display[i] = i == 1 ? nullptr : text("Pop");
        }
        // Track 2 has no slot; track 3's slot is full to its last byte.
        slot_bytes.assign(3, std::vector<char>(DTDB_SLOT_SIZE, 0));
        // The first slot holds these four bytes, followed by zeros up to DTDB_SLOT_SIZE.
        std::string first = "\x93\x8c\x8b\x9e";
        std::copy(first.begin(), first.end(), slot_bytes[0].begin());
        // Every byte of slot 3 is a letter cycling a..z, so no zero byte ends it early and it must
        // come back whole.
        for (size_t k = 0; k < DTDB_SLOT_SIZE; ++k) slot_bytes[2][k] = static_cast<char>('a' + k % 26);
        slots[0] = slot_bytes[0].data();
        slots[2] = slot_bytes[2].data();
    }

    // Gives the album and every track a compound identifier built by the kit.
    void with_compound_ids() {
        // Reserving room for the four builds (album plus three tracks) keeps the strings from
        // moving when emplace_back would grow the vector; short strings keep their text inside the
        // object, so a move would leave the c_str pointers handed out below dangling.
        owned.reserve(4);
        auto build = [&](int32_t number, const char* id, const char* tag) {
            char* out = nullptr;
            // The kit's text is copied into owned and released with mk_mem_free, since the kit
            // allocated it.
            EXPECT_EQ(mk_compound_id_build(number, id, tag, &out), MK_OK);
            owned.emplace_back(out ? out : "");
            mk_mem_free(out);
            return text(owned.back().c_str());
        };
        // Number 0 with id "A123" and tag "T456"; layout 5 later yields these back as the album's
        // tui id and tag.
        album.compound_id = build(0, "A123", "T456");
        for (uint32_t i = 0; i < 3; ++i) {
            std::string n = std::to_string(i + 1);
            // Track i gets number i+1, id "K<n>" and tag "TAG<n>", as EveryLayoutReadsBack expects
            // from layout 5.
            tracks.compound_id[i] =
                build(static_cast<int32_t>(i + 1), ("K" + n).c_str(), ("TAG" + n).c_str());
        }
    }
};

// Holds the encoder's result and, only when that is MK_API_OK, a copy of its output.
struct Encoded {
    mk_api_result result;
    std::vector<uint8_t> bytes;
};

// Runs the encoder and copies its output into a vector so the buffer can be freed at once;
// with_slots false passes a null slot array.
Encoded encode(const Disc& d, int32_t code, const uint8_t* image = nullptr, uint32_t image_length = 0,
               bool with_slots = true) {
    // A pointer and length that no real output has, so a failing call must visibly reset both to
    // null and 0.
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    uint32_t length = 7;
    Encoded e;
    e.result = mk_card_title_data_encode(&data, &length, &d.album, &d.tracks, with_slots ? d.slots : nullptr,
                                         image, image_length, code);
    if (e.result == MK_API_OK) {
        e.bytes.assign(data, data + length);
    } else {
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, 0u);
    }
    // Freed on both paths, after the bytes are copied.
    mk_card_title_data_free(data);
    return e;
}

// Reads a block back with the unit simulator's reader; any finding fails the test, and a refused
// block yields a default Titles so later expectations fail instead of reading an empty optional.
unit_sim::Titles decode(uint32_t code, const std::vector<uint8_t>& bytes) {
    std::vector<std::string> findings;
    auto titles = unit_sim::decode_titles(code, bytes, findings);
    EXPECT_EQ(findings, std::vector<std::string>{});
    return titles.value_or(unit_sim::Titles{});
}

class TitleData : public ::testing::Test {
  protected:
    void SetUp() override { mk_mem_init(); }  // the split parts come from the kit's allocator
};

TEST_F(TitleData, EveryLayoutReadsBack) {
    Disc d;
    d.with_compound_ids();
    const uint8_t image[] = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
    // The layouts carry different subsets: secondary id in all but 257, album genre id in all but
    // 7, genre category, display, album compound id and image only in 7, tui id and tag only in 5,
    // track compound ids in 7 and 257, track genre ids only in 257, slots in all but 257.
    for (int32_t code : {2, 5, 7, 257}) {
        SCOPED_TRACE(code);
        Encoded e = encode(d, code, image, sizeof image);
        ASSERT_EQ(e.result, MK_API_OK);
        unit_sim::Titles t = decode(static_cast<uint32_t>(code), e.bytes);
        EXPECT_EQ(t.title, "ABCD");
        EXPECT_EQ(t.title_reading, "");
        EXPECT_EQ(t.artist, str(d.album.artist));
        EXPECT_EQ(t.artist_reading, "AB");
        EXPECT_EQ(t.year, "1998");
        EXPECT_EQ(t.secondary_id, code == 257 ? ""
                                              : "ID\xA5"
                                                "7");
        EXPECT_EQ(t.genre_id, code == 7 ? 0u : 0x01020304u);
        EXPECT_EQ(t.genre_category_id, code == 7 ? 77u : 0u);
        EXPECT_EQ(t.genre_display, code == 7 ? "Rock" : "");
        EXPECT_EQ(t.tui_id, code == 5 ? "A123" : "");
        EXPECT_EQ(t.tui_tag, code == 5 ? "T456" : "");
        EXPECT_EQ(t.compound_id, code == 7 ? str(d.album.compound_id) : "");
        EXPECT_EQ(t.image,
                  code == 7 ? std::vector<uint8_t>(image, image + sizeof image) : std::vector<uint8_t>{});
        ASSERT_EQ(t.tracks.size(), 3u);
        for (uint32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const unit_sim::TrackTitles& tr = t.tracks[i];
            EXPECT_EQ(tr.title, str(d.tracks.title[i]));
            EXPECT_EQ(tr.artist, str(d.tracks.artist[i]));
            EXPECT_EQ(tr.title_reading, "yo");
            EXPECT_EQ(tr.artist_reading, str(d.tracks.artist_reading[i]));
            std::string n = std::to_string(i + 1);
            EXPECT_EQ(tr.tui_id, code == 5 ? "K" + n : "");
            EXPECT_EQ(tr.tui_tag, code == 5 ? "TAG" + n : "");
            EXPECT_EQ(tr.compound_id, code == 7 || code == 257 ? str(d.tracks.compound_id[i]) : "");
            EXPECT_EQ(tr.genre_id, code == 257 ? 10 + i : 0u);
            EXPECT_EQ(tr.genre_category_id, code == 7 ? 20 + i : 0u);
            EXPECT_EQ(tr.genre_display, code == 7 ? str(d.tracks.genre_display[i]) : "");
            // Track 2 has no slot and layout 257 carries none; a slotted track comes back at the
            // full DTDB_SLOT_SIZE, trailing zeros included.
            bool slotted = code != 257 && i != 1;
            ASSERT_EQ(tr.secondary_text.has_value(), slotted);
            if (slotted) {
                EXPECT_EQ(tr.secondary_text->size(), DTDB_SLOT_SIZE);
                EXPECT_TRUE(std::equal(tr.secondary_text->begin(), tr.secondary_text->end(),
                                       reinterpret_cast<const uint8_t*>(d.slots[i])));
            }
        }
    }
}

TEST_F(TitleData, FieldBytes) {
    Disc d;
    Encoded e = encode(d, 2);
    ASSERT_EQ(e.result, MK_API_OK);
    // Compares want.size() bytes starting at from; the offset is streamed so that a failure names
    // it.
    auto at = [&](size_t from, std::vector<uint8_t> want) {
        EXPECT_EQ(std::vector<uint8_t>(e.bytes.begin() + from, e.bytes.begin() + from + want.size()), want)
            << from;
    };
    // Empty field, secondary id (4), title "ABCD" as it stands, artist (11), no title reading.
    at(0, {0, 0, 0, 0, 0, 0, 0, 4, 'I', 'D', 0xA5, '7', 0, 0, 0, 4, 'A', 'B', 'C', 'D'});
    // The 20 bytes above, plus the artist's 4-byte length word and 11 bytes, put the title reading
    // at 35.
    size_t reading = 20 + 4 + 11;
    // From 35: empty title reading, artist reading "AB", the year as four ASCII digits, the genre
    // id as four big-endian bytes, then the track count 3; each field is a 4-byte big-endian
    // length word and its bytes, so the album part ends at 35 + 34 = 69.
    at(reading, {0,   0, 0, 0, 0, 0, 0, 2, 'A', 'B', 0, 0, 0, 4, '1', '9', '9',
                 '8', 0, 0, 0, 4, 1, 2, 3, 4,   0,   0, 0, 4, 0, 0,   0,   3});

    // Without a slot array every slot field is the length word 0 alone.
    Encoded bare = encode(d, 2, nullptr, 0, false);
    ASSERT_EQ(bare.result, MK_API_OK);
    // Both blocks write an empty length word for track 2, so the difference is exactly the data of
    // the two filled slots.
    EXPECT_EQ(e.bytes.size() - bare.bytes.size(), 2 * DTDB_SLOT_SIZE);
}

TEST_F(TitleData, Years) {
    struct Row {
        uint32_t year;
        std::vector<uint8_t> field;
    };
    // One to four digits are written left-aligned and zero-padded to four bytes (7 gives
    // '7',0,0,0); anything above 9999, the wrapped -1 included, becomes '0' and three zeros.
    const Row rows[] = {
        {1998, {'1', '9', '9', '8'}},
        {0, {'0', 0, 0, 0}},
        {7, {'7', 0, 0, 0}},
        {9999, {'9', '9', '9', '9'}},
        {10000, {'0', 0, 0, 0}},
        {12345, {'0', 0, 0, 0}},
        {static_cast<uint32_t>(-1), {'0', 0, 0, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.year);
        Disc d;
        d.album.year = r.year;
        Encoded e = encode(d, 257);
        ASSERT_EQ(e.result, MK_API_OK);
        // Layout 257: title (4), reading (none), artist (11), artist reading (2), then the year.
        size_t year_at = 8 + 4 + 4 + 11 + 4 + 2;
        EXPECT_EQ(std::vector<uint8_t>(e.bytes.begin() + year_at, e.bytes.begin() + year_at + 8),
                  (std::vector<uint8_t>{0, 0, 0, 4, r.field[0], r.field[1], r.field[2], r.field[3]}));
        // The reader must accept every one of these years with no findings.
        decode(257, e.bytes);
    }
}

TEST_F(TitleData, TrackCounts) {
    // 99 is the largest count accepted; 100 is refused with MK_API_BAD_ARG in every layout.
    for (uint32_t count : {0u, 99u, 100u}) {
        for (int32_t code : {2, 5, 7, 257}) {
            SCOPED_TRACE(std::to_string(count) + " tracks, code " + std::to_string(code));
            Disc d;
            d.tracks.count = count;
            // Every title is set, so whatever the count the last track read back must be "T".
            for (uint32_t i = 0; i < MK_MAX_TRACKS; ++i) d.tracks.title[i] = text("T");
            const uint8_t image[] = {9};
            Encoded e = encode(d, code, image, 1, false);
            if (count > 99) {
                EXPECT_EQ(e.result, MK_API_BAD_ARG);
                continue;
            }
            ASSERT_EQ(e.result, MK_API_OK);
            unit_sim::Titles t = decode(static_cast<uint32_t>(code), e.bytes);
            EXPECT_EQ(t.tracks.size(), count);
            if (count) {
                EXPECT_EQ(t.tracks.back().title, "T");
            }
            if (code == 7) {
                // The trailer follows even without tracks: the compound id (none here) and the image.
                std::vector<uint8_t> tail(e.bytes.end() - 13, e.bytes.end());
                EXPECT_EQ(tail, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 9}));
            }
        }
    }
}

TEST_F(TitleData, RefusedCalls) {
    Disc d;
    // Only 2, 5, 7 and 257 are layouts; the neighbouring and negative codes get MK_API_FORMAT.
    for (int32_t code : {3, 0, 1, 6, 256, -1}) EXPECT_EQ(encode(d, code).result, MK_API_FORMAT) << code;

    uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(mk_card_title_data_encode(nullptr, &length, &d.album, &d.tracks, nullptr, nullptr, 0, 2),
              MK_API_BAD_ARG);
    EXPECT_EQ(mk_card_title_data_encode(&data, nullptr, &d.album, &d.tracks, nullptr, nullptr, 0, 2),
              MK_API_BAD_ARG);
    EXPECT_EQ(mk_card_title_data_encode(&data, &length, nullptr, &d.tracks, nullptr, nullptr, 0, 2),
              MK_API_BAD_ARG);
    // Code 3 alone would give MK_API_FORMAT; BAD_ARG here shows that the null-argument checks come
    // before the layout check.
    EXPECT_EQ(mk_card_title_data_encode(&data, &length, &d.album, nullptr, nullptr, nullptr, 0, 3),
              MK_API_BAD_ARG);

    // Layout 5: an identifier that cannot be split stops the encoder with the split's own code.
    struct Row {
        bool album;
        const char* token;
    };
    // The album gets "" and "not an id"; track 3 gets "1Z1" and "".
    const Row rows[] = {{true, ""}, {true, "not an id"}, {false, "1Z1"}, {false, ""}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.token);
        Disc bad;
        bad.with_compound_ids();
        if (r.album) {
            bad.album.compound_id = text(r.token);
        } else {
            bad.tracks.compound_id[2] = text(r.token);
        }
        char* id = nullptr;
        char* tag = nullptr;
        // Splitting the token directly gives the code the encoder must return; both outputs are
        // released whether or not they were set.
        mk_api_result split = mk_api_compound_id_split(r.token, &id, &tag);
        mk_mem_free(id);
        mk_mem_free(tag);
        ASSERT_NE(split, MK_API_OK);
        EXPECT_EQ(encode(bad, 5).result, split);
    }
}

TEST_F(TitleData, OutOfMemory) {
    Disc d;
    d.with_compound_ids();
    // The first allocation fails, then the second; both must end in MK_API_NOMEM with no output
    // buffer.
    for (int allowed = 0; allowed < 2; ++allowed) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        mk_plat_set_hooks(failing_allocations(allowed));
        mk_api_result r =
            mk_card_title_data_encode(&data, &length, &d.album, &d.tracks, d.slots, nullptr, 0, 5);
        // The hooks are removed at once so that no later allocation fails.
        mk_plat_set_hooks(nullptr);
        EXPECT_EQ(r, MK_API_NOMEM) << allowed;
        EXPECT_EQ(data, nullptr);
    }
}

// While it lives, notes the blocks of the card allocator that are out (by address) and the releases
// of blocks that were not out.
struct BlockLedger {
    // The ledger's state is static and shared, so constructing one resets it and installs the
    // hooks; only one ledger may live at a time.
    BlockLedger() {
        out.clear();
        stray_releases = 0;
        mk_plat_set_hooks(&k_hooks);
    }
    ~BlockLedger() { mk_plat_set_hooks(nullptr); }

    // Records the address of each non-null block handed out.
    static void* on_alloc(void* block, size_t) {
        if (block) out.insert(reinterpret_cast<uintptr_t>(block));
        return block;
    }
    // A moved block drops its old address and records the new one.
    static void* on_realloc(uintptr_t old_block, void* new_block) {
        out.erase(old_block);
        return on_alloc(new_block, 0);
    }
    // Releasing an address that was not recorded counts as stray.
    static void on_free(uintptr_t block) {
        if (out.erase(block) == 0) ++stray_releases;
    }

    static inline std::set<uintptr_t> out;
    static inline int stray_releases = 0;
    static constexpr mk_alloc_hooks k_hooks = {on_alloc, on_realloc, on_free};
};

// Records as a reader of title data builds them: every text its own block of the card allocator.
// Releasing a record gives back each of its blocks once, and nothing else.
TEST_F(TitleData, ReaderRecordsAreReleasedWhole) {
    BlockLedger ledger;
    auto dup = [](const char* s) {
        char* out = static_cast<char*>(mk_plat_alloc(std::strlen(s) + 1));
        std::memcpy(out, s, std::strlen(s) + 1);
        return out;
    };
    // Album and tracks records, and each of their texts, come from mk_plat_alloc, as a reader
    // builds them.
    auto* album = static_cast<mk_api_album*>(mk_plat_alloc(sizeof(mk_api_album)));
    *album = mk_api_album{};
    album->title = dup("T");
    album->cover_ref = dup("C");
    album->genre_display = dup("G");
    auto* tracks = static_cast<mk_api_tracks*>(mk_plat_alloc(sizeof(mk_api_tracks)));
    *tracks = mk_api_tracks{};
    tracks->title[0] = dup("a");
    // Entries at indices 0, 98 and 5 reach well into the arrays.
    tracks->genre_display[98] = dup("b");
    tracks->compound_id[5] = dup("c");
    const std::set<uintptr_t> of_tracks = {reinterpret_cast<uintptr_t>(tracks),
                                           reinterpret_cast<uintptr_t>(tracks->title[0]),
                                           reinterpret_cast<uintptr_t>(tracks->genre_display[98]),
                                           reinterpret_cast<uintptr_t>(tracks->compound_id[5])};
    // Four album blocks (record, title, cover_ref, genre_display) and four track blocks.
    ASSERT_EQ(ledger.out.size(), 8u);
    mk_card_album_record_free(album);
    // Releasing the album gives back its four blocks and none of the tracks'.
    EXPECT_EQ(ledger.out, of_tracks);
    mk_card_tracks_record_free(tracks);
    // Null records must release nothing, so the stray count stays 0.
    mk_card_album_record_free(nullptr);
    mk_card_tracks_record_free(nullptr);
    EXPECT_TRUE(ledger.out.empty());
    EXPECT_EQ(ledger.stray_releases, 0);
}

TEST_F(TitleData, ReaderFindsBrokenBlocks) {
    Disc d;
    d.tracks.count = 1;
    Encoded e = encode(d, 2);
    ASSERT_EQ(e.result, MK_API_OK);
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Each variant differs from a good one-track block by one byte or in length.
    std::vector<uint8_t> cut(e.bytes.begin(), e.bytes.end() - 1), extra(e.bytes), long_text(e.bytes),
        bad_slot(e.bytes), bad_number(e.bytes);
    extra.push_back(0);
    // Byte 5 lies in the secondary id's length word (bytes 4 to 7), so that length runs far past
    // the block.
    long_text[5] = 0xFF;
    // The block ends with the one track's slot: its length word 258 becomes 259.
    bad_slot[bad_slot.size() - DTDB_SLOT_SIZE - 1] = 0x03;
    // The track count's length word (the album part is 69 bytes) becomes 5.
    bad_number[64] = 5;
    for (const Row& r : {Row{"cut", cut}, Row{"extra", extra}, Row{"long text", long_text},
                         Row{"slot of 259", bad_slot}, Row{"number of 5", bad_number}}) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> findings;
        unit_sim::decode_titles(2, r.bytes, findings);
        EXPECT_FALSE(findings.empty());
    }
    std::vector<std::string> findings;
    // Layout 3 is unknown to the reader, so it returns no titles.
    EXPECT_FALSE(unit_sim::decode_titles(3, e.bytes, findings).has_value());
}

}  // namespace
