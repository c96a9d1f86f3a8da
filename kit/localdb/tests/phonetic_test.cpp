// Readings and their cache; representation and collation arrays.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kit/localdb/phonetic.h"
#include "kit/localdb/representation.h"
#include "kit/runtime/mem.h"

namespace {

// Each test starts with the memory module up; TearDown clears the reading cache before
// `mk_mem_shutdown`, so every test starts with an empty cache, which the cache test's counts rely
// on.
class Readings : public ::testing::Test {
  protected:
    void SetUp() override { mk_mem_init(); }
    void TearDown() override {
        mk_phonetic_cache_clear();
        mk_mem_shutdown();
    }
    std::string get(const char* source, const char* key) {
        const char* out = nullptr;
        EXPECT_EQ(mk_phonetic_get(source, key, &out), MK_OK) << source;
        return out ? out : "<none>";
    }
};

TEST_F(Readings, GeneratedTexts) {
    // The table pins each key's rules: "yomi" keeps only the first segment before '／' or '、' and
    // spells digits ("ＡＢＣ１２" gives "イチニ"); "betsumei-primary" joins up to five segments with '|',
    // keeps an empty one for a leading non-kana segment and drops a trailing one; "betsumei-all"
    // keeps all seven.
    struct Case {
        const char* key;
        const char* source;
        const char* reading;
    } cases[] = {
        {"yomi", "ヴァイオリン", "バイオリン"},
        {"yomi", "ヴュー", "ビュー"},
        {"yomi", "ヴ", "ブ"},
        {"yomi", "ヵヶヂヰヱ", "カケジイエ"},
        {"yomi", "ＡＢＣ１２", "イチニ"},
        {"yomi", "7ナイト", "ナナナイト"},
        {"yomi", "カラオケ／ヒット", "カラオケ"},
        {"yomi", "サクラ、ラブ", "サクラ"},
        {"yomi", "＠カナ", "<none>"},
        {"yomi", "#カナ", "<none>"},
        {"yomi", "＃カナ", "<none>"},
        {"yomi", "／カナ", "<none>"},
        {"yomi", "abc", "<none>"},
        {"yomi", "", "<none>"},
        {"betsumei-primary", "アイ、ウエ／オカ", "アイ|ウエ|オカ"},
        {"betsumei-primary", "アイ／＠ウエ", "アイ|ウエ"},
        {"betsumei-primary", "ABC／カナ", "|カナ"},
        {"betsumei-primary", "カナ／ABC", "カナ"},
        {"betsumei-primary", "ア／イ／ウ／エ／オ／カ／キ", "ア|イ|ウ|エ|オ"},
        {"betsumei-all", "ア／イ／ウ／エ／オ／カ／キ", "ア|イ|ウ|エ|オ|カ|キ"},
        {"betsumei-all", "、／、", "<none>"},
    };
    for (const Case& c : cases) EXPECT_EQ(get(c.source, c.key), c.reading) << c.key << " " << c.source;

    // An unknown key and a null source return the same error code; a null key returns a different
    // one.
    const char* out = nullptr;
    EXPECT_EQ(mk_phonetic_get("カナ", "kana", &out), 0x9023000Bu);
    EXPECT_EQ(mk_phonetic_get(nullptr, "yomi", &out), 0x9023000Bu);
    EXPECT_EQ(mk_phonetic_get("カナ", nullptr, &out), 0x90230004u);
    // Both betsumei keys map to one name, and a key with no mapping is returned unchanged.
    EXPECT_STREQ(mk_phonetic_source_name("yomi"), "aim-yomi");
    EXPECT_STREQ(mk_phonetic_source_name("betsumei-all"), "aim-betsumei");
    EXPECT_STREQ(mk_phonetic_source_name("other"), "other");
}

// The transformation of one text: "<none>" when it gives no result.
std::u16string transformed(const std::u16string& text, uint32_t flags) {
    // The transform allocates the result; it must end in a zero unit at `out[length]` and is
    // released with `mk_mem_free` once copied, so the caller owns it. A null `out` means the text
    // gave no result.
    uint16_t* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(mk_phonetic_transform(reinterpret_cast<const uint16_t*>(text.data()),
                                    static_cast<uint32_t>(text.size()), flags, &out, &length),
              MK_OK);
    if (!out) return u"<none>";
    EXPECT_EQ(out[length], 0);
    std::u16string result(reinterpret_cast<const char16_t*>(out), length);
    mk_mem_free(out);
    return result;
}

// Encodes each UTF-16 unit on its own into one to three UTF-8 bytes so that failure messages print
// readably; for example 'ア' (U+30A2) gives E3 82 A2.
std::string utf8(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

TEST_F(Readings, TransformationStepsByFlag) {
    constexpr uint32_t kBrackets = MK_PHONETIC_NO_PARENS | MK_PHONETIC_NO_CORNER | MK_PHONETIC_NO_ANGLE;
    // In the rows, an unclosed bracket is kept ("A（b）C（d" gives "AC（d"). ハ and ヘ are read as
    // particles only before a full-width space, which is then dropped. A leading ー or one after ン
    // is dropped, and any other ー repeats the vowel before it. Digits are spelled before the
    // long-vowel step, so "1ー" gives "イチイ".
    struct Case {
        const char16_t* text;
        uint32_t flags;
        const char16_t* result;
    } const cases[] = {
        {u"ヴァイオリン ヵヶ", 0, u"バイオリン カケ"},  // the fold runs whatever the flags
        {u"#カナ", MK_PHONETIC_KEEP, u"<none>"},
        {u"＃カナ", 0, u"<none>"},
        {u"ある（ライブ）歌", MK_PHONETIC_NO_PARENS, u"ある歌"},
        {u"ある（ライブ）歌", MK_PHONETIC_NO_CORNER, u"ある（ライブ）歌"},
        {u"A（b）C（d", MK_PHONETIC_NO_PARENS, u"AC（d"},
        {u"曲「注」＜版＞（別）", MK_PHONETIC_NO_CORNER | MK_PHONETIC_NO_ANGLE, u"曲（別）"},
        {u"（全部）", kBrackets, u"<none>"},
        {u"ボクハ　ネコヘ　ハ", MK_PHONETIC_PARTICLE, u"ボクワネコエハ"},
        {u"7ナイト１０", MK_PHONETIC_DIGITS, u"ナナナイトイチゼロ"},
        {u"ラーメン", MK_PHONETIC_LONG_VOWEL, u"ラアメン"},
        {u"ーラーー ンー", MK_PHONETIC_LONG_VOWEL, u"ラアア ン"},
        {u"1ー", MK_PHONETIC_DIGITS | MK_PHONETIC_LONG_VOWEL, u"イチイ"},  // digits are spelled first
        {u"ABC カタカナ１2漢字ー", MK_PHONETIC_KEEP, u"カタカナ１2ー"},
        {u"abc", MK_PHONETIC_KEEP, u"<none>"},
        {u"ガパヴー", MK_PHONETIC_HALFWIDTH, u"ｶﾞﾊﾟﾌﾞｰ"},
        {u"カタカナヶ", MK_PHONETIC_HIRAGANA, u"かたかなけ"},
        {u"（注）ラーメンハ　９",
         kBrackets | MK_PHONETIC_PARTICLE | MK_PHONETIC_DIGITS | MK_PHONETIC_LONG_VOWEL | MK_PHONETIC_KEEP |
             MK_PHONETIC_HIRAGANA,
         u"らあめんわきゅう"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8(transformed(c.text, c.flags)), utf8(c.result)) << utf8(c.text) << " flags " << c.flags;

    // Null text of length 0 succeeds with a null result, while null text with a nonzero length, or
    // a null output pointer, fails with the argument error.
    uint16_t* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(mk_phonetic_transform(nullptr, 0, 0, &out, &length), MK_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(mk_phonetic_transform(nullptr, 3, 0, &out, &length), 0x90230004u);
    EXPECT_EQ(mk_phonetic_transform(reinterpret_cast<const uint16_t*>(u"カ"), 1, 0, nullptr, &length),
              0x90230004u);
}

// Inputs whose reading differs from the text layer's match key under the corresponding option
// bits: the key's width step also narrows the digits, its kana simplification spells ヲ as オ, its
// long-vowel table has no row for ヮ, and its entry point widens ASCII brackets and spaces before
// any step.
TEST_F(Readings, WhereTheMatchKeyDiffers) {
    struct Case {
        const char16_t* text;
        uint32_t flags;
        const char16_t* reading;  // the match key gives instead
    } const cases[] = {
        {u"カナ１２", MK_PHONETIC_KEEP | MK_PHONETIC_HALFWIDTH, u"ｶﾅ１２"},  // ｶﾅ12
        {u"ヲタク", 0, u"ヲタク"},                                           // オタク
        {u"ヲー", MK_PHONETIC_LONG_VOWEL, u"ヲオ"},                          // オオ
        {u"クヮー", MK_PHONETIC_LONG_VOWEL, u"クヮア"},                      // クヮ
        {u"ある(ライブ)歌", MK_PHONETIC_NO_PARENS, u"ある(ライブ)歌"},       // ある歌
        {u"ハ ミ", MK_PHONETIC_PARTICLE, u"ハ ミ"},                          // ワミ
    };
    // The rows pin the transform's own output, so this test fails if it changes to match the match
    // key (shown at the end of each row).
    for (const Case& c : cases)
        EXPECT_EQ(utf8(transformed(c.text, c.flags)), utf8(c.reading)) << utf8(c.text);
}

// The same source pointer and key return the same cached pointer, and a second key for that source
// adds a second entry. Dropping by source removes both entries.
TEST_F(Readings, CacheKeepsOneTextPerSourceAndDropsIt) {
    char a[] = "ヴァイオリン";
    const char *first = nullptr, *second = nullptr;
    ASSERT_EQ(mk_phonetic_get(a, "yomi", &first), MK_OK);
    ASSERT_EQ(mk_phonetic_get(a, "yomi", &second), MK_OK);
    EXPECT_EQ(first, second);
    ASSERT_EQ(mk_phonetic_get(a, "betsumei-all", &second), MK_OK);
    EXPECT_EQ(mk_phonetic_cache_count(), 2u);
    mk_phonetic_cache_drop(a);
    EXPECT_EQ(mk_phonetic_cache_count(), 0u);

    // Another text at the same address gets its own reading, not the cached one.
    char buffer[32];
    // The count stays at 1 for two texts written one after the other to one buffer, and each gets
    // its own reading, so the address alone does not pick the entry.
    std::strcpy(buffer, "ヴュー");
    EXPECT_EQ(get(buffer, "yomi"), "ビュー");
    std::strcpy(buffer, "ヴォ");
    EXPECT_EQ(get(buffer, "yomi"), "ボ");
    EXPECT_EQ(mk_phonetic_cache_count(), 1u);
    // Dropping a null source is accepted.
    mk_phonetic_cache_drop(nullptr);
    mk_phonetic_cache_clear();
    EXPECT_EQ(mk_phonetic_cache_count(), 0u);
}

TEST_F(Readings, RepresentationArrays) {
    mk_representation_array* a = nullptr;
    ASSERT_EQ(mk_rep_array_create(&a, 0), MK_OK);
    // `a` is already set, so a second create into it is refused.
    EXPECT_EQ(mk_rep_array_create(&a, 0), 0x90230004u);
    mk_representation* r = nullptr;
    const uint32_t expected[] = {2, 2, 4, 4, 8};
    // Each append grows capacity from 0 to 2, then doubles when full: appends 1 to 5 give 2, 2, 4,
    // 4, 8.
    for (uint32_t capacity : expected) {
        ASSERT_EQ(mk_rep_array_append_slot(a, &r), MK_OK);
        EXPECT_EQ(a->capacity, capacity);
    }
    r->type = MK_REP_ALTERNATE;
    mk_rep_array_free_ref(&a);
    EXPECT_EQ(a, nullptr);

    // With only an alternate item, a pick with no language succeeds but yields no item, and the
    // search for an official one fails with its own code.
    ASSERT_EQ(mk_rep_array_create(&a, 1), MK_OK);
    ASSERT_EQ(mk_rep_array_add_basic(a, MK_REP_ALTERNATE, "alt", nullptr), MK_OK);
    EXPECT_EQ(mk_rep_array_pick(a, nullptr, &r), MK_OK);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(mk_rep_array_find_official(a, &r), 0x90230558u);

    mk_collation_array_int_t* c = nullptr;
    ASSERT_EQ(mk_collation_array_new(&c), MK_OK);
    ASSERT_EQ(mk_collation_array_add(c, MK_COLLATION_KIND_PINYIN, "pin1"), MK_OK);
    ASSERT_EQ(mk_collation_array_add(c, 7, "other"), MK_OK);
    // The add copies the collation array, so `c` stays the caller's to free. The pinyin kind
    // becomes the Hanyu Pinyin element type, and kind 7 keeps its string.
    ASSERT_EQ(mk_rep_array_add(a, MK_REP_ORV, "Orv", "sort", nullptr, nullptr, nullptr, "jpn", 1, c), MK_OK);
    ASSERT_EQ(
        mk_rep_array_add(a, MK_REP_OFFICIAL, "Off", nullptr, nullptr, nullptr, nullptr, "0", 0, nullptr),
        MK_OK);
    EXPECT_EQ(mk_rep_array_pick(a, "jpn", &r), MK_OK);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->collation, c);  // a copy
    ASSERT_EQ(r->collation->n_collations, 2u);
    EXPECT_EQ(r->collation->collations[0]->coll_type,
              MK_COLLATION_ELEMENT_TYPE_INTERNAL_T__MK_COLLATION_DATA_INTERNAL_HANYU_PINYIN);
    EXPECT_STREQ(r->collation->collations[1]->collation_string, "other");
    mk_representation* official = nullptr;
    // An official item added with language "0" reports no language.
    EXPECT_EQ(mk_rep_array_find_official(a, &official), MK_OK);
    EXPECT_EQ(mk_rep_get_language(official), nullptr);
    // The copy lands at index 3, after alt, Orv and Off, so index 4 is out of range.
    EXPECT_EQ(mk_rep_array_add_copy(r, a), MK_OK);
    EXPECT_STREQ(a->items[3]->sortable, "sort");
    EXPECT_EQ(mk_rep_array_item(a, 4, &r), 0x90230004u);

    // Only collation arrays are released as such.
    auto* wrong = reinterpret_cast<mk_collation_array_int_t*>(c->collations[0]);
    // An element passed off as an array is refused; the real array is freed and its pointer
    // nulled.
    EXPECT_EQ(mk_collation_array_free(&wrong), 0x90380004u);
    EXPECT_EQ(mk_collation_array_free(&c), MK_OK);
    EXPECT_EQ(c, nullptr);
    mk_rep_array_free_ref(&a);
}

}  // namespace
