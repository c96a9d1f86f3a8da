// List database: record-store opens, the chunk scan, element records of both storage forms and
// category entries. Element messages are packed by the tests' own encoder, which shares no code with
// the generator or the protocol-buffer library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kit/localdb/inventory.h"
#include "kit/localdb/listdb.h"
#include "kit/localdb/lists.h"
#include "kit/localdb/testkit/list_description.h"
#include "kit/localdb/tests/lists_util.h"
#include "kit/localdb/tests/localdb_util.h"
#include "kit/runtime/mem.h"
#include "tools/dbgen/lists_gen.h"

namespace {

using dbgen::Bytes;
using lists_test::PbMessage;

// Fixture for the element readers. SetUp initialises the inventory and applies the test kit's list
// description, so list names resolve to ids through mk_lists_find_list_id; TearDown shuts the
// inventory again.
class ListRecords : public localdb_test::KitFiles {
  protected:
    void SetUp() override {
        KitFiles::SetUp();
        ASSERT_EQ(mk_list_inventory_init(nullptr), MK_OK);
        ASSERT_EQ(localdb_testkit::apply_list_description(), MK_OK);
    }
    void TearDown() override {
        mk_list_inventory_shutdown();
        KitFiles::TearDown();
    }
    // Reads one record through the operation table picked by element type and mode; the tests pass
    // mode 2 for message records and mode 3 for fixed-layout ones. The context always names the
    // TempoDisplayHierarchy list, whatever the type.
    mk_error read(mk_list_elem_type type, uint32_t mode, const Bytes& b, mk_list_elem** e) {
        const mk_list_context ctx{mk_lists_find_list_id("TempoDisplayHierarchy"), nullptr};
        return mk_list_elem_ops_for(type, mode)->read(&ctx, b.data(), static_cast<uint32_t>(b.size()), e);
    }
    // Destroys through the same table, with no context, and expects success.
    void release(mk_list_elem_type type, uint32_t mode, mk_list_elem* e) {
        EXPECT_EQ(mk_list_elem_ops_for(type, mode)->destroy(nullptr, e), MK_OK);
    }
};

// A non-primary representation whose field 7 carries the text plus "-sort"; the display-text test
// reads this back as the sortable form.
PbMessage rep(uint32_t type, const std::string& text, const std::string& language) {
    return lists_test::representation(type, text, language, false).text(7, text + "-sort");
}

// Base message: item_id 1101 in field 1, ordinal 7 in field 2, field 3 repeated with 11 and 12,
// parent 1100 in field 4, "note" in field 5, and each representation as field 1 inside the field-6
// array. The tests read these back as item_id, two children, parent_ids[0] and the second text.
PbMessage base(const std::vector<PbMessage>& reps) {
    PbMessage array;
    for (const PbMessage& r : reps) array.message(1, r);
    return PbMessage().uint(1, 1101).uint(2, 7).uint(3, 11).uint(3, 12).uint(4, 1100).text(5, "note").message(
        6, array);
}

// Each tag byte is the field number shifted left by three plus the wire type, so 0x08 is field 1
// varint, 0x10 is field 2 and 0x20 is field 4. 0x32 is field 6 length-delimited with 14 bytes. It
// holds 0x0A, field 1 of 12 bytes, which is the representation: type 2, "Aa" in field 2 (0x12),
// language "44" in field 4 (0x22) and primary 1 in field 5 (0x28).
TEST_F(ListRecords, HandPackedBaseRecordDecodes) {
    // item_id 5, ordinal 1, parent 2, a representation {type 2, "Aa", language "44", primary}.
    const Bytes b = {0x08, 0x05, 0x10, 0x01, 0x20, 0x02, 0x32, 0x0E, 0x0A, 0x0C, 0x08,
                     0x02, 0x12, 0x02, 'A',  'a',  0x22, 0x02, '4',  '4',  0x28, 0x01};
    // The tests' encoder packs the same bytes.
    const PbMessage packed = PbMessage().uint(1, 5).uint(2, 1).uint(4, 2).message(
        6, PbMessage().message(1, lists_test::representation(2, "Aa", "44")));
    // This check guards the encoder itself, so the other tests can rely on it for messages too
    // long to pack by hand.
    EXPECT_EQ(packed.bytes(), b);
    mk_list_elem* e = nullptr;
    ASSERT_EQ(read(MK_LIST_TYPE_BASE, 2, b, &e), MK_OK);
    EXPECT_EQ(e->item_id, 5u);
    EXPECT_EQ(e->ordinal, 1u);
    ASSERT_EQ(e->parent_count, 1u);
    EXPECT_EQ(e->parent_ids[0], 2u);
    EXPECT_STREQ(e->display, "Aa");
    ASSERT_EQ(mk_rep_array_count(e->reps), 1u);
    EXPECT_EQ(e->reps->items[0]->primary, 1);
    EXPECT_STREQ(e->reps->items[0]->language_id, "44");
    // The getters of the element.
    uint16_t parents = 0;
    const uint32_t* ids = nullptr;
    EXPECT_EQ(mk_list_elem_get_parents(e, &parents, &ids), MK_OK);
    EXPECT_EQ(parents, 1u);
    EXPECT_EQ(ids, e->parent_ids);
    // A null element is answered with a zero count and null ids rather than an error.
    EXPECT_EQ(mk_list_elem_get_parents(nullptr, &parents, &ids), MK_OK);
    EXPECT_EQ(parents, 0u);
    EXPECT_EQ(ids, nullptr);
    const char* display = nullptr;
    EXPECT_EQ(mk_list_elem_get_display(e, &display), MK_OK);
    EXPECT_EQ(display, e->display);
    release(MK_LIST_TYPE_BASE, 2, e);
}

// Type 2 is read as the official form and type 3 as an alternate. With all three forms in language
// "44" the last official one, "second", is shown and all are kept. Forms in language "1" are
// dropped, so the second case keeps one and the third keeps none and has no display text.
TEST_F(ListRecords, DisplayTextIsTheLastOfficialFormInTheLanguage) {
    struct Case {
        std::vector<PbMessage> reps;
        const char* display;
        uint32_t kept;
    } cases[] = {
        {{rep(2, "first", "44"), rep(3, "alt", "44"), rep(2, "second", "44")}, "second", 3},
        {{rep(2, "english", "1"), rep(2, "japanese", "44")}, "japanese", 1},
        {{rep(2, "english", "1"), rep(3, "alt", "1")}, nullptr, 0},
    };
    for (const Case& c : cases) {
        // A genre record: the base in field 1, then master_id 4000 and system level 3 in fields 2
        // and 3, which the test reads back through the hierarchy layout.
        const PbMessage m = PbMessage().message(1, base(c.reps)).uint(2, 4000).uint(3, 3);
        mk_list_elem* e = nullptr;
        ASSERT_EQ(read(MK_LIST_TYPE_GENRE, 2, m.bytes(), &e), MK_OK);
        if (c.display)
            EXPECT_STREQ(e->display, c.display);
        else
            EXPECT_EQ(e->display, nullptr);
        EXPECT_EQ(mk_rep_array_count(e->reps), c.kept);
        EXPECT_EQ(e->child_count, 2u);
        EXPECT_STREQ(e->second, "note");
        auto* h = reinterpret_cast<mk_list_elem_hierarchy*>(e);
        EXPECT_EQ(h->master_id, 4000u);
        EXPECT_EQ(h->system_level, 3u);
        if (c.kept) {
            EXPECT_STREQ(e->reps->items[0]->sortable,
                         (std::string(e->reps->items[0]->display) + "-sort").c_str());
        }
        release(MK_LIST_TYPE_GENRE, 2, e);
    }
}

TEST_F(ListRecords, TypedMessagesKeepTheirFields) {
    // The base, fields 2 and 3 as for a hierarchy, then the bpm start and end in fields 4 and 5.
    const PbMessage tempo = PbMessage().message(1, base({})).uint(2, 9).uint(3, 2).uint(4, 90).uint(5, 120);
    mk_list_elem* e = nullptr;
    ASSERT_EQ(read(MK_LIST_TYPE_TEMPO, 2, tempo.bytes(), &e), MK_OK);
    auto* t = reinterpret_cast<mk_list_elem_tempo*>(e);
    EXPECT_EQ(t->bpm_start, 90u);
    EXPECT_EQ(t->bpm_end, 120u);
    release(MK_LIST_TYPE_TEMPO, 2, e);

    // The low 16 bits of a year are kept.
    const PbMessage era = PbMessage().message(1, base({})).uint(2, 0x11960).uint(3, 1999);
    // 0x11960 keeps 0x1960 after masking to 16 bits, while 1999 fits as it is.
    ASSERT_EQ(read(MK_LIST_TYPE_ERA, 2, era.bytes(), &e), MK_OK);
    EXPECT_EQ(reinterpret_cast<mk_list_elem_era*>(e)->year_start, 0x1960);
    EXPECT_EQ(reinterpret_cast<mk_list_elem_era*>(e)->year_end, 1999);
    release(MK_LIST_TYPE_ERA, 2, e);

    const Bytes spoken = PbMessage().message(1, base({})).text(2, "ja").bytes();
    // Spoken-language elements get a context naming the SpokenLanguage list instead of the
    // fixture's.
    const mk_list_context ctx{mk_lists_find_list_id("SpokenLanguage"), nullptr};
    ASSERT_EQ(mk_list_elem_ops_for(MK_LIST_TYPE_SPOKEN_LANGUAGE, 2)
                  ->read(&ctx, spoken.data(), static_cast<uint32_t>(spoken.size()), &e),
              MK_OK);
    EXPECT_STREQ(reinterpret_cast<mk_list_elem_spoken_language*>(e)->spoken_language, "ja");
    // An element claiming another list is still freed in full.
    e->list_id = 0x12345;
    release(MK_LIST_TYPE_SPOKEN_LANGUAGE, 2, e);
}

// Every malformed message gives MK_ERR_LISTELEM_DECODE and clears the out-pointer, which is
// pre-set to 1 to prove the write. An empty record is refused with a different code, 0x90190004.
TEST_F(ListRecords, BrokenMessagesFailCleanly) {
    const Bytes cases[] = {
        {0x08},                          // truncated varint
        {0x32, 0x10, 0x0A},              // sub-message longer than the record
        {0x10, 0x01},                    // required item_id missing
        {0x08, 0x01, 0x10, 0x01, 0x0F},  // unknown wire type
    };
    for (const Bytes& b : cases) {
        mk_list_elem* e = reinterpret_cast<mk_list_elem*>(1);
        EXPECT_EQ(read(MK_LIST_TYPE_BASE, 2, b, &e), MK_ERR_LISTELEM_DECODE);
        EXPECT_EQ(e, nullptr);
    }
    mk_list_elem* e = nullptr;
    EXPECT_EQ(read(MK_LIST_TYPE_BASE, 2, Bytes{}, &e), 0x90190004u);
}

// A fixed-layout record: layout B (genre hierarchy, tempo, ...).
struct Fixed {
    // Builds record bytes in big-endian order: u32 writes the most significant byte first, so 1101
    // becomes 00 00 04 4D. text appends a NUL-terminated string, and pad fills with zeros up to
    // the next multiple of four.
    Bytes b;
    void u32(uint32_t v) {
        for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void text(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    void pad() {
        while (b.size() % 4) b.push_back(0);
    }
};

// A header of six words (id 1101, ordinal 3, master_id 77, system level 3, the child count, the
// parent count), then child ids 20, 21 and so on, parents all 1100, the display "Pop" and an empty
// second text. With no children or parents it is 24 + 5 = 29 bytes; the counts sit at bytes 16 to
// 19 and 20 to 23.
Fixed layout_b(uint32_t children, uint32_t parents) {
    Fixed f;
    f.u32(1101);
    f.u32(3);
    f.u32(77);
    f.u32(3);
    f.u32(children);
    f.u32(parents);
    for (uint32_t i = 0; i < children; ++i) f.u32(20 + i);
    for (uint32_t i = 0; i < parents; ++i) f.u32(1100);
    f.text("Pop");
    f.text("");
    return f;
}

TEST_F(ListRecords, FixedLayoutRecords) {
    mk_list_elem* e = nullptr;
    // A 15-byte record, shorter than the 24-byte header of six words, is refused.
    EXPECT_EQ(read(MK_LIST_TYPE_BASE, 3, Bytes(15, 0), &e), 0x9019000Bu);

    // layout_b(1, 1) is 24 + 4 + 4 + 5 = 37 bytes. The one extra word leaves 4 bytes behind the
    // texts, so both bpm values stay 0, and the empty second text reads as null.
    Fixed tempo = layout_b(1, 1);
    tempo.u32(90);  // fewer than 8 bytes behind the texts: no bpm
    ASSERT_EQ(read(MK_LIST_TYPE_TEMPO, 3, tempo.b, &e), MK_OK);
    EXPECT_EQ(reinterpret_cast<mk_list_elem_tempo*>(e)->bpm_start, 0u);
    EXPECT_EQ(reinterpret_cast<mk_list_elem_tempo*>(e)->bpm_end, 0u);
    EXPECT_STREQ(e->display, "Pop");
    EXPECT_EQ(e->second, nullptr);
    release(MK_LIST_TYPE_TEMPO, 3, e);

    // After the 33-byte header and texts comes padding to 36, then one representation of type 3
    // with text "Alt", then, after more padding, one transcription "ポップ" in "ja" followed by the
    // words 1 and 0. The reader keeps that form first and, as no official form is present, appends
    // the display "Pop" as a type-2 form.
    Fixed genre = layout_b(0, 1);
    genre.pad();
    genre.u32(1);
    genre.u32(3);  // an alternate form only
    genre.text("Alt");
    genre.pad();
    genre.u32(1);
    genre.text("ポップ");
    genre.text("ja");
    genre.pad();
    genre.u32(1);
    genre.u32(0);
    ASSERT_EQ(read(MK_LIST_TYPE_GENRE, 3, genre.b, &e), MK_OK);
    ASSERT_EQ(mk_rep_array_count(e->reps), 2u);
    EXPECT_STREQ(e->reps->items[0]->transcriptions->items[0].text, "ポップ");
    EXPECT_EQ(e->reps->items[0]->transcriptions->items[0].flag1, 1);
    EXPECT_EQ(e->reps->items[1]->type, 2u);  // the display text as the official form
    EXPECT_STREQ(e->reps->items[1]->display, "Pop");
    release(MK_LIST_TYPE_GENRE, 3, e);
}

// The typed numbers of an element, in the order of its record's fields.
std::vector<uint32_t> typed_numbers(mk_list_elem_type type, const mk_list_elem* e) {
    // The default branch covers the hierarchy-shaped types (artist, origin, composition form,
    // mood), read through the hierarchy layout. Spoken language has no numbers, and its text is
    // checked by the caller.
    switch (type) {
        case MK_LIST_TYPE_RATING:
            return {reinterpret_cast<const mk_list_elem_rating*>(e)->rating_type_id};
        case MK_LIST_TYPE_DVD_REGION:
            return {reinterpret_cast<const mk_list_elem_dvd_region*>(e)->media_type_id};
        case MK_LIST_TYPE_ERA: {
            auto* x = reinterpret_cast<const mk_list_elem_era*>(e);
            return {x->year_start, x->year_end};
        }
        case MK_LIST_TYPE_ERA_V2: {
            auto* x = reinterpret_cast<const mk_list_elem_era_v2*>(e);
            return {x->master_id, x->system_level, x->year_start, x->year_end};
        }
        case MK_LIST_TYPE_POP: {
            auto* x = reinterpret_cast<const mk_list_elem_pop*>(e);
            return {x->range_start, x->range_end};
        }
        case MK_LIST_TYPE_SPOKEN_LANGUAGE:
            return {};
        default: {
            auto* x = reinterpret_cast<const mk_list_elem_hierarchy*>(e);
            return {x->master_id, x->system_level};
        }
    }
}

// Builds each element once as a message and once as a fixed-layout record, and expects both
// readers to agree on item_id, the single parent 1100 and the typed numbers.
TEST_F(ListRecords, EveryElementTypeReadsItsTypedFieldsInBothForms) {
    struct Case {
        mk_list_elem_type type;
        const char* list;               // the list the element belongs to
        std::vector<uint32_t> numbers;  // the typed numbers, as the element keeps them
    } cases[] = {
        {MK_LIST_TYPE_RATING, "Ratings", {7}},
        {MK_LIST_TYPE_DVD_REGION, "DVDRegions", {2}},
        {MK_LIST_TYPE_SPOKEN_LANGUAGE, "SpokenLanguage", {}},
        {MK_LIST_TYPE_ARTIST, "ArtistTypes", {4001, 1}},
        {MK_LIST_TYPE_ORIGIN, "Origins", {4002, 2}},
        {MK_LIST_TYPE_COMPOSITION_FORM, "CompositionFormDisplayHierarchy", {4003, 3}},
        {MK_LIST_TYPE_MOOD, "MoodDisplayHierarchy", {4004, 1}},
        {MK_LIST_TYPE_ERA, "Eras", {1960, 1969}},
        {MK_LIST_TYPE_ERA_V2, "Eras", {4005, 2, 1970, 1979}},
        {MK_LIST_TYPE_POP, "PopularityPercentRanges", {10, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const mk_list_context ctx{mk_lists_find_list_id(c.list), nullptr};
        // True for artist, origin, composition form and mood, the types whose two numbers are
        // master_id and system level.
        const bool hierarchy =
            c.numbers.size() == 2 && c.type != MK_LIST_TYPE_ERA && c.type != MK_LIST_TYPE_POP;
        // The message form: the base, then the typed fields from field 2 on.
        PbMessage message = PbMessage().message(1, base({}));
        for (size_t i = 0; i < c.numbers.size(); ++i)
            message.uint(static_cast<uint32_t>(i + 2), c.numbers[i]);
        if (c.type == MK_LIST_TYPE_SPOKEN_LANGUAGE) message.text(2, "jpn");
        // The fixed form: id and ordinal, the typed words in front of the counts (years and ranges
        // as two 16-bit halves), one parent, the two texts, then what follows them.
        Fixed fixed;
        fixed.u32(1101);
        fixed.u32(3);
        if (hierarchy || c.type == MK_LIST_TYPE_ERA_V2) {
            fixed.u32(c.numbers[0]);
            fixed.u32(c.numbers[1]);
        }
        if (c.type == MK_LIST_TYPE_ERA || c.type == MK_LIST_TYPE_POP)
            fixed.u32(c.numbers[0] << 16 | c.numbers[1]);
        if (c.type == MK_LIST_TYPE_ERA_V2) fixed.u32(c.numbers[2] << 16 | c.numbers[3]);
        // No children, one parent, and that parent's id 1100.
        fixed.u32(0);
        fixed.u32(1);
        fixed.u32(1100);
        fixed.text("Pop");
        fixed.text("");
        // Rating and DVD region take their number after the texts; spoken language takes its text
        // there.
        if (c.type == MK_LIST_TYPE_RATING || c.type == MK_LIST_TYPE_DVD_REGION) fixed.u32(c.numbers[0]);
        if (c.type == MK_LIST_TYPE_SPOKEN_LANGUAGE) fixed.text("jpn");

        // Mode 2 reads the message and mode 3 the fixed bytes. Each element is destroyed, and then
        // a fresh one from create is destroyed too.
        for (uint32_t mode : {2u, 3u}) {
            const mk_list_elem_ops* ops = mk_list_elem_ops_for(c.type, mode);
            const Bytes bytes = mode == 2 ? message.bytes() : fixed.b;
            mk_list_elem* e = nullptr;
            ASSERT_EQ(ops->read(&ctx, bytes.data(), static_cast<uint32_t>(bytes.size()), &e), MK_OK) << mode;
            EXPECT_EQ(typed_numbers(c.type, e), c.numbers) << mode;
            if (c.type == MK_LIST_TYPE_SPOKEN_LANGUAGE) {
                EXPECT_STREQ(reinterpret_cast<mk_list_elem_spoken_language*>(e)->spoken_language, "jpn")
                    << mode;
            }
            EXPECT_EQ(e->item_id, 1101u) << mode;
            ASSERT_EQ(e->parent_count, 1u) << mode;
            EXPECT_EQ(e->parent_ids[0], 1100u) << mode;
            EXPECT_EQ(ops->destroy(&ctx, e), MK_OK) << mode;
            // A new empty element of the type.
            ASSERT_EQ(ops->create(&ctx, &e), MK_OK) << mode;
            EXPECT_EQ(ops->destroy(&ctx, e), MK_OK) << mode;
        }
    }
}

// Each record has a count or length pushed past what the record holds. Every one must be refused
// with 0x9019000B and leave the out-pointer null.
TEST_F(ListRecords, FixedLayoutCountsAndTextsStayInsideTheRecord) {
    Bytes too_many_children = layout_b(0, 0).b;
    // Byte 19 is the low byte of the big-endian child count.
    too_many_children[19] = 100;  // 100 children in a record that holds none
    Bytes over_16_bits = layout_b(0, 0).b;
    // Byte 21 is the third byte of the parent count, which gives 0x00010000.
    over_16_bits[21] = 1;  // 65,536 parents
    Bytes unterminated = layout_b(0, 0).b;
    // Dropping the last two bytes removes the empty text and the NUL after "Pop", so the display
    // runs to the end of the record.
    unterminated.pop_back();
    unterminated.pop_back();
    Fixed reps = layout_b(0, 0);
    reps.pad();
    // A representation count of 0x7FFFFFFF.
    reps.u32(0x7FFFFFFF);
    Fixed reps_past_the_record = layout_b(0, 0);  // within 16 bits, but more than the record holds
    reps_past_the_record.pad();
    reps_past_the_record.u32(1000);
    // One type-2 representation "x", then a transcription count of 50 with nothing behind it.
    Fixed transcriptions = layout_b(0, 0);
    transcriptions.pad();
    transcriptions.u32(1);
    transcriptions.u32(2);
    transcriptions.text("x");
    transcriptions.pad();
    transcriptions.u32(50);
    for (const Bytes& b :
         {too_many_children, over_16_bits, unterminated, reps.b, reps_past_the_record.b, transcriptions.b}) {
        mk_list_elem* e = reinterpret_cast<mk_list_elem*>(1);
        EXPECT_EQ(read(MK_LIST_TYPE_GENRE, 3, b, &e), 0x9019000Bu);
        EXPECT_EQ(e, nullptr);
    }
}

// Message form: level 2 in field 1, category id 901100 in field 2, the display in field 3, and
// field 4 repeated for the language ids 44 and 1.
TEST_F(ListRecords, CategoryEntries) {
    const Bytes m = PbMessage().uint(1, 2).uint(2, 901100).text(3, "J-ポップ").uint(4, 44).uint(4, 1).bytes();
    mk_list_category_entry c{};
    ASSERT_EQ(mk_list_category_read(2, m.data(), static_cast<uint32_t>(m.size()), &c), MK_OK);
    EXPECT_EQ(c.level, 2u);
    EXPECT_EQ(c.category_id, 901100u);
    EXPECT_STREQ(c.display, "J-ポップ");
    ASSERT_EQ(c.language_count, 2u);
    EXPECT_EQ(c.language_ids[1], 1u);
    mk_list_category_free(&c);

    // Fixed form: the word 1, category id 9, one byte that the reader steps over, then the
    // NUL-terminated display.
    const Bytes good = {0, 0, 0, 1, 0, 0, 0, 9, 0xAA, 'R', 'o', 0};
    ASSERT_EQ(mk_list_category_read(3, good.data(), static_cast<uint32_t>(good.size()), &c), MK_OK);
    EXPECT_STREQ(c.display, "Ro");
    EXPECT_EQ(c.category_id, 9u);
    mk_list_category_free(&c);
    // Refused: a display without its NUL, an empty display, and a record holding only the first
    // word.
    const Bytes bad[] = {
        {0, 0, 0, 1, 0, 0, 0, 9, 0xAA, 'R', 'o'}, {0, 0, 0, 1, 0, 0, 0, 9, 0xAA, 0, 0}, {0, 0, 0, 1}};
    for (const Bytes& b : bad)
        EXPECT_EQ(mk_list_category_read(3, b.data(), static_cast<uint32_t>(b.size()), &c), 0x9019000Bu);
}

// The blob has a 12-byte header whose big-endian word at offset 8 is the offset of the first
// chunk. Each chunk is an 8-byte header of id and length, followed by its bytes, with the next
// chunk directly behind. A non-zero claimed value replaces every chunk's true length.
TEST_F(ListRecords, ChunkScanStaysInsideTheBlob) {
    auto blob = [](uint32_t first, std::vector<std::pair<uint32_t, std::string>> chunks,
                   uint32_t claimed = 0) {
        Bytes b(12, 0);
        dbgen::put_be32(b, 8, first);
        for (auto& c : chunks) {
            Bytes h(8);
            dbgen::put_be32(h, 0, c.first);
            dbgen::put_be32(h, 4, claimed ? claimed : static_cast<uint32_t>(c.second.size()));
            b.insert(b.end(), h.begin(), h.end());
            b.insert(b.end(), c.second.begin(), c.second.end());
        }
        return b;
    };
    // In the first case the scan starts at 12 and steps over the 7-byte chunk to 12 + 8 + 7 = 27,
    // where it finds the list chunk. 0xFFFFFFFC plus an 8-byte header would wrap to 4 in 32 bits.
    // The 11-byte blob is shorter than the header.
    struct Case {
        Bytes blob;
        const char* found;
    } cases[] = {
        {blob(12, {{0x41424344, "skip me"}, {MK_CHUNK_LIST, "<L/>"}}), "<L/>"},
        {blob(12, {{MK_CHUNK_LIST, "<L/>"}}, 5000), nullptr},  // longer than what remains
        {blob(4096, {{MK_CHUNK_LIST, "<L/>"}}), nullptr},      // first chunk past the end
        {blob(0xFFFFFFFC, {{MK_CHUNK_LIST, "<L/>"}}), nullptr},
        {Bytes(11, 0), nullptr},
    };
    // A chunk that is not found still gives MK_OK, with data set to null; data and length are
    // pre-set so that the write can be seen.
    for (Case& c : cases) {
        mk_chunk_directory dir{};
        dir.blob = c.blob.data();
        dir.length = static_cast<uint32_t>(c.blob.size());
        const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
        uint32_t length = 9;
        ASSERT_EQ(mk_chunkdir_find(&dir, MK_CHUNK_LIST, &data, &length), MK_OK);
        if (c.found)
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), c.found);
        else
            EXPECT_EQ(data, nullptr);
    }
}

// Three slots with the middle one left null, and each filled slot owns a representation array.
// mk_list_table_free must step over the null slot, release the forms and items, and null the
// caller's pointer. Freeing through the nulled pointer, or through a null address, is then
// accepted.
TEST_F(ListRecords, CountedTablesAreFreedWithTheirForms) {
    auto* table = static_cast<mk_list_table*>(mk_mem_calloc(sizeof(mk_list_table)));
    table->count = 3;
    table->items = static_cast<mk_list_table_item**>(mk_mem_calloc(3 * sizeof(mk_list_table_item*)));
    for (uint32_t i : {0u, 2u}) {  // the middle slot stays empty
        table->items[i] = static_cast<mk_list_table_item*>(mk_mem_calloc(sizeof(mk_list_table_item)));
        ASSERT_EQ(mk_rep_array_create(&table->items[i]->reps, 1), MK_OK);
        ASSERT_EQ(mk_rep_array_add_basic(table->items[i]->reps, 1, "form", nullptr), MK_OK);
    }
    mk_list_table_free(&table);  // the leak checker sees the rest
    EXPECT_EQ(table, nullptr);
    mk_list_table_free(&table);
    mk_list_table_free(nullptr);
}

// Order 0 reads the bytes little-endian and order 1 big-endian, and order 2 gives 0. The u16
// readers use the first two bytes. mk_u32_reorder is given the word as memcpy loaded it in the
// host's order and must give the same result as reading the bytes.
TEST(ByteOrder, NumbersFromBytesInEitherOrder) {
    const uint8_t b[4] = {0x12, 0x34, 0x56, 0x78};
    uint32_t stored;
    std::memcpy(&stored, b, 4);
    struct Case {
        uint32_t order;
        uint16_t u16;
        uint32_t u32;
    } cases[] = {{0, 0x3412, 0x78563412}, {1, 0x1234, 0x12345678}, {2, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(mk_bytes_to_u16(b, c.order), c.u16) << c.order;
        EXPECT_EQ(mk_bytes_to_u32(b, c.order), c.u32) << c.order;
        EXPECT_EQ(mk_u32_reorder(stored, c.order), c.u32) << c.order;  // the word's bytes as stored
    }
    EXPECT_EQ(mk_bytes_to_u16(nullptr, 1), 0u);
}

// 0x040C is refused with 0x90190701, 0x050D is refused with a code from another group, 0x90020405,
// and 0x050C opens. db is pre-set to 1 and must end null both after a refused open and after
// close.
TEST_F(ListRecords, RecordStoreRefusesOtherFormats) {
    struct Case {
        uint32_t format;
        mk_error result;
    } cases[] = {{0x040C, 0x90190701u}, {0x050D, 0x90020405u}, {0x050C, MK_OK}};
    for (const Case& c : cases) {
        dbgen::MkdbOptions o;
        o.format_word = c.format;
        o.indexes = {dbgen::IndexSpec{3, 5, 0, 0}, dbgen::IndexSpec{3, 5, 0, 0}};
        o.page_size = 256;
        const std::string p = put("store.db", dbgen::build_mkdb(o, {}));
        mk_db* db = reinterpret_cast<mk_db*>(1);
        EXPECT_EQ(mk_recstore_open(&db, p.c_str(), 5, 1), c.result) << std::hex << c.format;
        if (c.result == MK_OK) {
            EXPECT_EQ(mk_recstore_close(&db), MK_OK);
        }
        EXPECT_EQ(db, nullptr);
    }
}

}  // namespace
