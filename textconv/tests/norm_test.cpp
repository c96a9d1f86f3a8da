// The match-key normaliser: keys and reading keys through the entry points, and the transforms in
// the encodings where their character handling differs.
#include <gtest/gtest.h>

#include <string>

#include "kit/runtime/mem.h"
#include "textconv/conv.h"
#include "textconv/norm.h"
#include "textconv/tests/textconv_util.h"
#include "textconv/text.h"

namespace {

using NormTest = TextLayerTest;

// Holds the outcome of one entry-point call; has_block is kept apart from bytes because an empty
// key comes back as no output block at all, which an empty string alone could not tell apart from
// an empty block.
struct key_result {
    uint32_t rc;
    bool has_block;
    std::string bytes;
};

using entry_point = uint32_t (*)(const char*, uint32_t, char**, uint32_t*, uint32_t, uint32_t);

// Passes the UTF-8 text with encoding and options as the last two arguments, then copies the block
// and releases it with mk_mem_free, so the caller is left with no allocation.
key_result run(entry_point f, const std::string& utf8, uint32_t options, uint32_t encoding = MK_TEXT_UTF8) {
    char* out = nullptr;
    uint32_t length = 0;
    const uint32_t rc = f(utf8.data(), static_cast<uint32_t>(utf8.size()), &out, &length, encoding, options);
    key_result r{rc, out != nullptr, {}};
    if (out != nullptr) {
        r.bytes.assign(out, length);
        mk_mem_free(out);
    }
    return r;
}

// Returns an empty string both for an empty key and for a failed call; the rc check is what tells
// the two apart.
std::string key(const std::string& utf8, uint32_t options) {
    const key_result r = run(mk_text_make_key, utf8, options);
    EXPECT_EQ(r.rc, 0u) << utf8;
    return r.bytes;
}

std::string reading_key(const std::string& utf8, uint32_t options) {
    const key_result r = run(mk_text_make_reading_keys, utf8, options);
    EXPECT_EQ(r.rc, 0u) << utf8;
    return r.bytes;
}

// Each case traces one step. With options 0, ヴァ simplifies to バ, ヲ to オ, and ASCII spaces and
// symbols widen. NO_PARENS drops only a closed pair, so "A（b）C（d" keeps the unclosed tail.
// LONG_VOWEL turns ー into the vowel of the kana before it and drops a ー that opens the text or
// follows a kanji. PARTICLE turns ハ and ヘ before a space into ワ and エ and drops the spaces. In the
// combined case the digit is read before the hiragana step, so 9 ends as きゅう.
TEST_F(NormTest, MatchKeys) {
    const struct {
        const char* text;
        uint32_t options;
        const char* key;
    } cases[] = {
        {"ヴァイオリン", 0, "バイオリン"},
        {"ヲタク", 0, "オタク"},
        {"ヴュッフェ ヵ月 ヶ所 ヂ ヰヱ", 0, "ビュッフェ　カ月　ケ所　ジ　イエ"},
        {"ある（ライブ）歌", MK_NORM_NO_PARENS, "ある歌"},
        {"ある(ライブ)歌", MK_NORM_NO_PARENS, "ある歌"},
        {"ある（ライブ）歌", 0, "ある（ライブ）歌"},
        {"ある（ライブ歌", MK_NORM_NO_PARENS, "ある（ライブ歌"},
        {"曲「注」＜版＞（別）", MK_NORM_NO_CORNER | MK_NORM_NO_ANGLE, "曲（別）"},
        {"A（b）C（d", MK_NORM_NO_PARENS, "AC（d"},
        {"ラーメン", MK_NORM_LONG_VOWEL, "ラアメン"},
        {"ーラ", MK_NORM_LONG_VOWEL, "ラ"},
        {"ラーー 漢ー", MK_NORM_LONG_VOWEL, "ラアア　漢"},
        {"7", MK_NORM_DIGIT_READING, "ナナ"},
        {"１０", MK_NORM_DIGIT_READING, "イチゼロ"},
        {"カタカナ", MK_NORM_HIRAGANA, "かたかな"},
        {"ボクハ ネコヘ　", MK_NORM_PARTICLE, "ボクワネコエ"},
        {"ABC カタカナ１2漢字ー", MK_NORM_KEEP_KANA, "カタカナ１2ー"},
        {"ガパ１ヶ", MK_NORM_HALFWIDTH, "ｶﾞﾊﾟ1ｹ"},
        {"ラーメン9", MK_NORM_LONG_VOWEL | MK_NORM_DIGIT_READING | MK_NORM_HIRAGANA, "らあめんきゅう"},
        {"a@b/c<d>", 0, "a＠b／c＜d＞"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(key(c.text, c.options), c.key) << c.text << " options " << c.options;
}

// Inputs whose key differs from the online readings' transformation under the corresponding
// steps: the key's width step also narrows the digits, its simplification spells ヲ as オ, its
// long-vowel table has no row for ヮ, and the entry point widens ASCII brackets and spaces first.
TEST_F(NormTest, WhereTheReadingsDiffer) {
    // The trailing comment of each row shows what the reading transformation gives for the same
    // options.
    const struct {
        const char* text;
        uint32_t options;
        const char* key;  // the reading keeps the text of its steps instead
    } cases[] = {
        {"カナ１２", MK_NORM_KEEP_KANA | MK_NORM_HALFWIDTH, "ｶﾅ12"},  // ｶﾅ１２
        {"ヲタク", 0, "オタク"},                                      // ヲタク
        {"ヲー", MK_NORM_LONG_VOWEL, "オオ"},                         // ヲオ
        {"クヮー", MK_NORM_LONG_VOWEL, "クヮ"},                       // クヮア
        {"ある(ライブ)歌", MK_NORM_NO_PARENS, "ある歌"},              // ある(ライブ)歌
        {"ハ ミ", MK_NORM_PARTICLE, "ワミ"},                          // ハ ミ
    };
    for (const auto& c : cases) EXPECT_EQ(key(c.text, c.options), c.key) << c.text;
}

// A key that reduces to nothing, or empty input, still returns 0 but hands back no block. A
// leading # in either width empties the whole key.
TEST_F(NormTest, EmptyKeys) {
    const struct {
        const char* text;
        uint32_t options;
    } cases[] = {
        {"#タイトル", 0}, {"＃タイトル", 0}, {"（全部）", MK_NORM_NO_PARENS}, {"漢字", MK_NORM_KEEP_KANA},
        {"", 0},
    };
    for (const auto& c : cases) {
        const key_result r = run(mk_text_make_key, c.text, c.options);
        EXPECT_EQ(r.rc, 0u) << c.text;
        EXPECT_FALSE(r.has_block) << c.text;
    }
}

// The input is always UTF-8, and the encoding argument picks the output. バ is 25 50 as a
// big-endian 16-bit JIS code and D0 30 as U+30D0 in UTF-16LE. Encoding 5 is outside the known set
// and gives rc 1.
TEST_F(NormTest, KeysInEveryEncoding) {
    EXPECT_EQ(to_hex(run(mk_text_make_key, "ヴァイオリン", 0, MK_TEXT_SJIS).bytes),
              "83 6F 83 43 83 49 83 8A 83 93");
    EXPECT_EQ(to_hex(run(mk_text_make_key, "ヴァ", 0, MK_TEXT_JIS16).bytes), "25 50");
    EXPECT_EQ(to_hex(run(mk_text_make_key, "ヴァ", 0, MK_TEXT_UTF16LE).bytes), "D0 30");
    EXPECT_EQ(run(mk_text_make_key, "ヴァ", 0, 5).rc, 1u);
}

// 40,000 input bytes become 360,000 output bytes, so the output must grow well past the input's
// size. EXPECT_TRUE keeps a failure from printing both long strings.
TEST_F(NormTest, DigitReadingsOutgrowTheInput) {
    // Every "9" becomes キュウ, nine bytes of UTF-8 from one.
    const std::string nines(40000, '9');
    std::string expected;
    for (size_t i = 0; i < nines.size(); ++i) expected += "キュウ";
    EXPECT_TRUE(key(nines, MK_NORM_DIGIT_READING) == expected);
}

// Readings split at ／, / and 、 and are joined with |. Only the first three are kept, and empty
// groups are skipped, as "／／アイ、、" shows. A reading that KEEP_KANA empties still keeps its slot, as
// "|アイ" shows. ＠ stays with options 0 but is dropped under KEEP_KANA.
TEST_F(NormTest, ReadingKeys) {
    const struct {
        const char* readings;
        uint32_t options;
        const char* key;
    } cases[] = {
        {"アイ／カキ、サシ／タチ", 0, "アイ|カキ|サシ"},
        {"アイ/カキ、サシ/タチ", 0, "アイ|カキ|サシ"},
        {"カキ／＠ベツ／アイ", 0, "カキ|＠ベツ|アイ"},
        {"カキ／@ベツ、アイ", MK_NORM_KEEP_KANA, "カキ|ベツ|アイ"},
        {"／／アイ、、", 0, "アイ"},
        {"ラーメン／１", MK_NORM_LONG_VOWEL | MK_NORM_DIGIT_READING | MK_NORM_HIRAGANA, "らあめん|いち"},
        {"ヴィ／ヲ", MK_NORM_HALFWIDTH, "ﾋﾞ|ｵ"},
        {"漢字／アイ", MK_NORM_KEEP_KANA, "|アイ"},
        {"ア／イ／ウ／エ／オ", 0, "ア|イ|ウ"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reading_key(c.readings, c.options), c.key) << c.readings << " options " << c.options;
    // Input made only of separators gives no block, as an empty key does.
    EXPECT_FALSE(run(mk_text_make_reading_keys, "／、", 0).has_block);
}

// The expected kinds show the numbering: the first reading has kind 2, each ／ raises the kind by
// one while 、 keeps it, and a reading that starts with ＠ gets kind 1. Item text stays in the
// input's encoding.
TEST_F(NormTest, SplitGivesKindsByGroup) {
    const std::string text = utf16le(u"アイ／カキ、サシ／タチ、＠ベツ");
    mk_norm_reading_list* list = nullptr;
    ASSERT_EQ(mk_norm_split_readings(MK_NORM_UTF16LE, reinterpret_cast<const uint8_t*>(text.data()),
                                     text.size(), &list),
              0u);
    ASSERT_NE(list, nullptr);
    const std::pair<std::u16string, uint32_t> expected[] = {
        {u"アイ", 2}, {u"カキ", 3}, {u"サシ", 3}, {u"タチ", 4}, {u"＠ベツ", 1}};
    ASSERT_EQ(list->count, 5u);
    for (uint32_t i = 0; i < list->count; ++i) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(list->items[i]->text), list->items[i]->length),
                  utf16le(expected[i].first));
        EXPECT_EQ(list->items[i]->kind, expected[i].second);
    }
    mk_norm_free_readings(&list);
    // mk_norm_free_readings takes the list's address and clears the caller's pointer.
    EXPECT_EQ(list, nullptr);

    // The same list in Shift-JIS: ／ 81 5E, 、 81 41, ＠ 81 97.
    const std::string sjis = hex("83 41 83 43 81 5E 83 4A 81 41 81 97 83 78");
    ASSERT_EQ(mk_norm_split_readings(MK_NORM_SJIS, reinterpret_cast<const uint8_t*>(sjis.data()), sjis.size(),
                                     &list),
              0u);
    // Three items: アイ, then カ after ／ with kind 3, then ＠ベ after 、 with kind 1.
    ASSERT_EQ(list->count, 3u);
    EXPECT_EQ(list->items[0]->kind, 2u);
    EXPECT_EQ(list->items[1]->kind, 3u);
    EXPECT_EQ(list->items[2]->kind, 1u);
    mk_norm_free_readings(&list);
}

using transform = uint32_t (*)(uint32_t, const uint8_t*, size_t, uint8_t**, size_t*);

// Unlike run, the encoding comes first and the call has no options. The result must be terminated
// just past length, by one zero byte, or by two for UTF-16LE and 16-bit JIS, whose codes are two
// bytes wide. A null block gives an empty string whatever the rc.
std::string apply(transform f, uint32_t encoding, const std::string& in, uint32_t expected_rc = 0) {
    uint8_t* out = nullptr;
    size_t length = 0;
    const uint32_t rc = f(encoding, reinterpret_cast<const uint8_t*>(in.data()), in.size(), &out, &length);
    EXPECT_EQ(rc, expected_rc) << to_hex(in);
    if (out == nullptr) return {};
    std::string s(reinterpret_cast<char*>(out), length);
    const size_t terminator = encoding == MK_NORM_UTF16LE || encoding == MK_NORM_JIS16 ? 2 : 1;
    for (size_t i = 0; i < terminator; ++i) EXPECT_EQ(out[length + i], 0);
    mk_norm_free(out);
    return s;
}

// The same characters in each encoding's own codes; bytes the transforms do not know stay as they
// are.
TEST_F(NormTest, TransformsInEachEncoding) {
    // In 16-bit JIS even ASCII takes two bytes (00 41), and each half-width kana also gets its own
    // two-byte code, as パ becoming 00 CA 00 DF shows. ヮヰヱヵヶ have no half-width form and stay,
    // although the key turns ヶ into ｹ because simplification first makes it ケ. In the full-width
    // case ｳﾞ joins into ヴ, and the extra ﾞ stands alone as ゛.
    const struct {
        const char* name;
        transform f;
        uint32_t encoding;
        const char* in;
        const char* out;
    } cases[] = {
        {"simplify ヴァ, Shift-JIS", mk_norm_kana_simplify, MK_NORM_SJIS, "83 94 83 40 8A BF", "83 6F 8A BF"},
        {"simplify ヴァ, 16-bit JIS", mk_norm_kana_simplify, MK_NORM_JIS16, "25 74 25 21 00 41",
         "25 50 00 41"},
        {"simplify, unknown bytes kept", mk_norm_kana_simplify, MK_NORM_SJIS, "80 A0 FD 83", "80 A0 FD 83"},
        {"hiragana lone ヴ, UTF-16LE", mk_norm_katakana_to_hiragana, MK_NORM_UTF16LE, "F4 30", "94 30"},
        {"hiragana lone ヴ, Shift-JIS", mk_norm_katakana_to_hiragana, MK_NORM_SJIS, "83 94", "82 D4"},
        {"hiragana ヴャ, UTF-8", mk_norm_katakana_to_hiragana, MK_NORM_UTF8, "E3 83 B4 E3 83 A3",
         "E3 81 B3 E3 82 83"},
        {"half-width ガ, Shift-JIS", mk_norm_katakana_to_halfwidth, MK_NORM_SJIS, "83 4B", "B6 DE"},
        {"half-width パ, 16-bit JIS", mk_norm_katakana_to_halfwidth, MK_NORM_JIS16, "25 51", "00 CA 00 DF"},
        {"half-width keeps ヮヰヱヵヶ", mk_norm_katakana_to_halfwidth, MK_NORM_UTF16LE,
         "EE 30 F0 30 F1 30 F5 30 F6 30", "EE 30 F0 30 F1 30 F5 30 F6 30"},
        {"full-width ｶﾞﾊﾟｳﾞﾞ", mk_norm_katakana_to_fullwidth, MK_NORM_SJIS, "B6 DE CA DF B3 DE DE",
         "83 4B 83 70 83 94 81 4A"},
        {"digits to ASCII, Shift-JIS", mk_norm_digits_to_ascii, MK_NORM_SJIS, "82 4F 82 58 41", "30 39 41"},
        {"digits to full-width, UTF-8", mk_norm_digits_to_fullwidth, MK_NORM_UTF8, "37 41", "EF BC 97 41"},
        {"letters to full-width, 16-bit JIS", mk_norm_letters_to_fullwidth, MK_NORM_JIS16,
         "00 41 00 7A 00 31", "23 41 23 7A 00 31"},
        {"letters to ASCII, UTF-16LE", mk_norm_letters_to_ascii, MK_NORM_UTF16LE, "21 FF 5A FF 10 FF",
         "41 00 7A 00 10 FF"},
        {"widen backslash to yen, Shift-JIS", mk_norm_symbols_widen, MK_NORM_SJIS, "5C 21 A4 B0",
         "81 8F 81 49 81 41 81 5B"},
        {"narrow yen to backslash, Shift-JIS", mk_norm_symbols_narrow, MK_NORM_SJIS,
         "81 8F 81 49 81 41 81 5B", "5C 21 A4 B0"},
        {"narrow leaves ＼", mk_norm_symbols_narrow, MK_NORM_UTF16LE, "3C FF", "3C FF"},
        {"long vowel, Shift-JIS", mk_norm_expand_long_vowel, MK_NORM_SJIS, "83 89 81 5B", "83 89 83 41"},
        {"particle, 16-bit JIS", mk_norm_particle_reading, MK_NORM_JIS16, "25 4F 21 21 25 58", "25 6F 25 58"},
        {"keep only katakana, Shift-JIS", mk_norm_keep_digits_katakana, MK_NORM_SJIS,
         "8A BF 83 41 31 82 50 81 5B", "83 41 31 82 50 81 5B"},
        {"symbols widen in Shift-JIS", mk_norm_symbols_to_fullwidth, MK_NORM_SJIS, "28 41 29 20 A2",
         "81 69 41 81 6A 81 40 81 75"},
    };
    // Rows are written as spaced hex, turned into bytes for the call, and compared back as hex, so
    // a mismatch prints readable bytes.
    for (const auto& c : cases) EXPECT_EQ(to_hex(apply(c.f, c.encoding, hex(c.in))), c.out) << c.name;
}

// A trail byte and the next byte can look like a code the transform knows; the scan must go by
// characters. 89 81 is one kanji; a byte scan would see 81 69 (（) behind its lead.
TEST_F(NormTest, ShiftJisIsScannedByCharacter) {
    // Scanned by character, the text is one kanji, A and a lone ）. No opening bracket is found, so
    // nothing is removed. A byte scan would pair 81 69 with 81 6A and delete the middle.
    const std::string text = hex("89 81 69 41 81 6A");
    uint8_t* out = nullptr;
    size_t length = 0;
    ASSERT_EQ(mk_norm_remove_brackets(MK_TEXT_SJIS, reinterpret_cast<const uint8_t*>(text.data()),
                                      text.size(), &out, &length, MK_NORM_NO_PARENS),
              0u);
    EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(out), length)), to_hex(text));
    mk_norm_free(out);
    // With no pair selected the result is a copy of the text, the brackets kept.
    ASSERT_EQ(mk_norm_remove_brackets(MK_TEXT_SJIS, reinterpret_cast<const uint8_t*>(text.data()),
                                      text.size(), &out, &length, 0),
              0u);
    // Even with nothing to remove the result is a new block, so the caller can always free it.
    EXPECT_NE(out, reinterpret_cast<const uint8_t*>(text.data()));
    EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(out), length)), to_hex(text));
    mk_norm_free(out);

    // 95 5C is 表; its trail byte is not a backslash.
    const std::string hyou = hex("95 5C 5C");
    const uint8_t backslash[1] = {0x5C};
    // Only the standalone 5C matches, because the trail byte of 表 is not at a character boundary.
    ASSERT_EQ(mk_norm_remove_all(MK_NORM_SJIS, reinterpret_cast<const uint8_t*>(hyou.data()), hyou.size(),
                                 backslash, 1, &out, &length),
              0u);
    EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(out), length)), "95 5C");
    mk_norm_free(out);

    const std::string utf16 = utf16le(u"ヴァヴァ");
    const std::string pattern = utf16le(u"ヴァ");
    const std::string with = utf16le(u"バ");
    // Each two-byte ヴァ is replaced by the one-code バ, so the output is shorter than the input.
    ASSERT_EQ(
        mk_norm_replace_all(MK_NORM_UTF16LE, reinterpret_cast<const uint8_t*>(utf16.data()), utf16.size(),
                            reinterpret_cast<const uint8_t*>(pattern.data()), pattern.size(),
                            reinterpret_cast<const uint8_t*>(with.data()), with.size(), &out, &length),
        0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), utf16le(u"ババ"));
    mk_norm_free(out);
}

// Some transforms refuse an encoding with BAD_ARG. Input too short for one code, or with nothing
// to keep, gives 0 and an empty result instead.
TEST_F(NormTest, RefusalsAndUnsupportedEncodings) {
    const std::string a = utf16le(u"ア");
    EXPECT_EQ(apply(mk_norm_symbols_to_fullwidth, MK_NORM_JIS16, a, MK_NORM_BAD_ARG), "");
    EXPECT_EQ(apply(mk_norm_kana_simplify, MK_NORM_UTF8, "A", MK_NORM_BAD_ARG), "");
    EXPECT_EQ(apply(mk_norm_particle_reading, MK_NORM_UTF8, "A"), "") << "an empty result, not a failure";
    EXPECT_EQ(apply(mk_norm_kana_simplify, MK_NORM_JIS16, "A"), "") << "shorter than one code";
    EXPECT_EQ(apply(mk_norm_kana_simplify, 4, a, MK_NORM_BAD_ARG), "");
    EXPECT_EQ(mk_norm_free(nullptr), MK_NORM_BAD_ARG);

    // While the normaliser is stopped, transforms report NOT_STARTED, both entry points give rc 1,
    // and a second shutdown reports NOT_STARTED as well.
    mk_norm_shutdown();
    EXPECT_EQ(apply(mk_norm_kana_simplify, MK_NORM_UTF16LE, a, MK_NORM_NOT_STARTED), "");
    EXPECT_EQ(run(mk_text_make_key, "ア", 0).rc, 1u);
    EXPECT_EQ(run(mk_text_make_reading_keys, "ア", 0).rc, 1u);
    EXPECT_EQ(mk_norm_shutdown(), MK_NORM_NOT_STARTED);
    // Restarts the normaliser, which the entry points need to succeed.
    mk_norm_init();
}

// The input reaches parentheses, long vowels, digit readings, hiragana and both reading
// separators, so that many allocation sites are hit.
TEST_F(NormTest, AllocationFailuresReleaseEverything) {
    AllocationTracker tracker;
    const uint32_t options =
        MK_NORM_NO_PARENS | MK_NORM_LONG_VOWEL | MK_NORM_DIGIT_READING | MK_NORM_HIRAGANA;
    for (entry_point f : {mk_text_make_key, mk_text_make_reading_keys}) {
        // fail_at(0) fails nothing, because attempts are counted from 1, so this clean run counts
        // the allocations a success needs.
        tracker.fail_at(0);
        ASSERT_TRUE(run(f, "ラーメン(大)／１、ア", options).has_block);
        const int allocations = tracker.attempts();
        // Each allocation is failed in turn. The call must give rc 2 and no block, and every block
        // taken before the failure must be freed again, leaving live at 0.
        for (int nth = 1; nth <= allocations; ++nth) {
            tracker.fail_at(nth);
            const key_result r = run(f, "ラーメン(大)／１、ア", options);
            EXPECT_EQ(r.rc, 2u) << "allocation " << nth;
            EXPECT_FALSE(r.has_block);
            EXPECT_EQ(tracker.live(), 0) << "allocation " << nth;
        }
    }
}

}  // namespace
