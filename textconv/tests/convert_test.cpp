// The front end and the converter: the documented conversions, hostile UTF-8, long texts, failure
// paths and the converter's secondary operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/runtime/mem.h"
#include "textconv/conv.h"
#include "textconv/tests/textconv_util.h"
#include "textconv/text.h"

namespace {

// Result of one conversion: the return code, whether a block came back, and its bytes copied out
// before release.
struct converted {
    uint32_t rc;
    bool has_block;
    std::string bytes;
};

// Converts through mk_text_convert from an exact-size heap copy of the input (so that a read past
// its end shows under AddressSanitizer), checks the terminator and releases the block.
converted convert(const std::string& utf8, uint32_t encoding) {
    // An empty vector may give a null data(), so "" is passed for it.
    std::vector<char> input(utf8.begin(), utf8.end());
    // Non-null and nonzero seeds show whether the call cleared its outputs on the no-block path.
    char* out = reinterpret_cast<char*>(1);
    uint32_t out_length = 99;
    const uint32_t rc = mk_text_convert(input.empty() ? "" : input.data(),
                                        static_cast<uint32_t>(input.size()), &out, &out_length, encoding);
    converted c{rc, out != nullptr, {}};
    if (out != nullptr) {
        c.bytes.assign(out, out_length);
        // UTF-16LE blocks end in two zero bytes, every other encoding in one.
        const size_t terminator = encoding == MK_TEXT_UTF16LE ? 2 : 1;
        for (size_t i = 0; i < terminator; ++i) EXPECT_EQ(out[out_length + i], 0) << "terminator byte " << i;
        mk_mem_free(out);
    } else {
        // A missing block must come with a length of 0.
        EXPECT_EQ(out_length, 0u);
    }
    return c;
}

using ConvertTest = TextLayerTest;

struct example {
    const char* name;
    const char* utf8;  // spaced hex
    uint32_t encoding;
    uint32_t translit;
    const char* expected;  // spaced hex
};

// Each case gives the input and expected output as spaced hex, with the transliteration switch
// passed to mk_text_init.
TEST_F(ConvertTest, DocumentedConversions) {
    const example cases[] = {
        {"e-acute to Shift-JIS, switch on", "C3 A9", MK_TEXT_SJIS, 1, "65"},
        {"e-acute to Shift-JIS, switch off", "C3 A9", MK_TEXT_SJIS, 0, "20"},
        {"e-acute to ASCII", "C3 A9", MK_TEXT_ASCII, 1, "20"},
        {"e-acute to UTF-8", "C3 A9", MK_TEXT_UTF8, 1, "C3 A9"},
        {"yen sign", "C2 A5", MK_TEXT_SJIS, 1, "5C"},
        {"copyright sign", "C2 A9", MK_TEXT_SJIS, 1, "28 43 29"},
        {"trade mark from the 0x80 row", "C2 99", MK_TEXT_SJIS, 1, "54 4D"},
        {"half-width katakana", "EF BD B1", MK_TEXT_SJIS, 1, "B1"},
        {"hiragana a to Shift-JIS", "E3 81 82", MK_TEXT_SJIS, 1, "82 A0"},
        {"hiragana a to 16-bit JIS", "E3 81 82", MK_TEXT_JIS16, 1, "24 22"},
        {"letter A to 16-bit JIS", "41", MK_TEXT_JIS16, 1, "00 41"},
        {"half-width katakana to 16-bit JIS", "EF BD B1", MK_TEXT_JIS16, 1, "00 B1"},
        {"wave dash through the fallback", "E3 80 9C", MK_TEXT_SJIS, 1, "81 60"},
        {"minus sign through the fallback", "E2 88 92", MK_TEXT_SJIS, 1, "81 5C"},
        {"double vertical line has no code", "E2 80 96", MK_TEXT_SJIS, 1, "20"},
        {"replacement character has no code", "EF BF BD", MK_TEXT_SJIS, 1, "20"},
        {"private use has no code", "EE 80 80", MK_TEXT_SJIS, 1, "20"},
        {"rule picks JIS X 0208", "E2 89 92", MK_TEXT_SJIS, 1, "81 E0"},
        {"rule picks NEC row 13", "E2 85 A0", MK_TEXT_SJIS, 1, "87 54"},
        {"rule picks IBM extension", "E2 85 B0", MK_TEXT_SJIS, 1, "FA 40"},
        {"override row", "E2 88 91", MK_TEXT_SJIS, 1, "83 B0"},
        {"AB to UTF-16LE", "41 42", MK_TEXT_UTF16LE, 1, "41 00 42 00"},
        {"tab to ASCII", "09", MK_TEXT_ASCII, 1, "20"},
        {"tab to Shift-JIS", "09", MK_TEXT_SJIS, 1, "09"},
        {"delete to Shift-JIS", "7F", MK_TEXT_SJIS, 1, "7F"},
        {"delete to ASCII", "7F", MK_TEXT_ASCII, 1, "7F"},
        {"four-byte sequence to UTF-16LE", "F0 9F 98 80 41 42", MK_TEXT_UTF16LE, 1, "FD FF 41 00 42 00"},
        {"four-byte sequence to UTF-8", "F0 9F 98 80 41", MK_TEXT_UTF8, 1, "EF BF BD 41"},
        {"kanji round trip through UTF-8", "E6 BC A2 E5 AD 97", MK_TEXT_UTF8, 1, "E6 BC A2 E5 AD 97"},
    };
    for (const auto& c : cases) {
        // Each case restarts the layer so its own transliteration switch takes effect.
        mk_text_shutdown();
        mk_text_init(c.translit);
        const converted r = convert(hex(c.utf8), c.encoding);
        EXPECT_EQ(r.rc, 0u) << c.name;
        EXPECT_EQ(to_hex(r.bytes), c.expected) << c.name;
    }
}

TEST_F(ConvertTest, EmptyTextsGiveNoBlock) {
    // Covers encodings 0–4. An input whose first byte is zero also counts as empty, even with
    // bytes after it.
    for (uint32_t encoding = 0; encoding <= 4; ++encoding) {
        const converted zero_length = convert("", encoding);
        EXPECT_EQ(zero_length.rc, 0u);
        EXPECT_FALSE(zero_length.has_block);
        // The explicit length keeps the zero byte and the 'A'; a plain literal would end at the
        // zero.
        const converted first_byte_zero = convert(std::string("\0A", 2), encoding);
        EXPECT_EQ(first_byte_zero.rc, 0u);
        EXPECT_FALSE(first_byte_zero.has_block);
    }
}

TEST_F(ConvertTest, RefusalsLeaveOutputsCleared) {
    // Encoding 5 is outside 0–4 and is refused with 1.
    EXPECT_EQ(convert("A", 5).rc, 1u);
    EXPECT_FALSE(convert("A", 5).has_block);
    char* out = nullptr;
    uint32_t length = 0;
    // Null input, null out or null length each give 1.
    EXPECT_EQ(mk_text_convert(nullptr, 1, &out, &length, 3), 1u);
    EXPECT_EQ(mk_text_convert("A", 1, nullptr, &length, 3), 1u);
    EXPECT_EQ(mk_text_convert("A", 1, &out, nullptr, 3), 1u);

    // With the layer stopped, every encoding refuses with 1 and gives no block. mk_text_init(1)
    // then starts it again.
    mk_text_shutdown();
    for (uint32_t encoding = 0; encoding <= 4; ++encoding) {
        const converted r = convert("A", encoding);
        EXPECT_EQ(r.rc, 1u) << "stopped layer, encoding " << encoding;
        EXPECT_FALSE(r.has_block);
    }
    mk_text_init(1);
    EXPECT_EQ(to_hex(convert("A", MK_TEXT_SJIS).bytes), "41") << "the layer starts again";
}

// Every malformed form gives U+FFFD and consumes one byte; a well-formed four-byte sequence is one
// U+FFFD; nothing is read past the input.
TEST_F(ConvertTest, HostileUtf8DecodesSafely) {
    // Expected results are UTF-16 units, compared as their little-endian bytes.
    const struct {
        const char* name;
        const char* utf8;
        std::u16string units;
    } cases[] = {
        {"boundaries", "7F C2 80 DF BF E0 A0 80 EF BF BF", u"\u007F\u0080\u07FF\u0800\uFFFF"},
        {"truncated two-byte at end", "41 C3", u"A\uFFFD"},
        {"truncated three-byte at end", "E3 81", u"\uFFFD\uFFFD"},
        {"truncated three-byte before ASCII", "E3 81 41", u"\uFFFD\uFFFDA"},
        {"truncated four-byte", "F0 9F 98", u"\uFFFD\uFFFD\uFFFD"},
        {"overlong two-byte", "C0 AF C1 BF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"overlong three-byte", "E0 80 AF", u"\uFFFD\uFFFD\uFFFD"},
        {"overlong four-byte", "F0 80 80 80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogates", "ED A0 80 ED BF BF", std::u16string(6, u'\uFFFD')},
        {"beyond U+10FFFF", "F4 90 80 80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"stray continuation", "80 41 BF", u"\uFFFDA\uFFFD"},
        {"bytes F5 to FF", "F5 F8 FC FE FF 41", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDA"},
        {"four-byte keeps the letters after it", "F0 9F 98 80 41 42", u"\uFFFDAB"},
        {"largest four-byte", "F4 8F BF BF", u"\uFFFD"},
    };
    for (const auto& c : cases) {
        const converted r = convert(hex(c.utf8), MK_TEXT_UTF16LE);
        EXPECT_EQ(r.rc, 0u) << c.name;
        EXPECT_EQ(to_hex(r.bytes), to_hex(utf16le(c.units))) << c.name;
    }
}

// The buffer holds three bytes but only two are given.
TEST_F(ConvertTest, DecoderStopsAtTheGivenLength) {
    // The bytes after the given length would complete the sequence; they must not be looked at.
    const std::string bytes = hex("E3 81 82");
    uint8_t* out = nullptr;
    size_t length = 0;
    // Each of the two given bytes becomes one U+FFFD, which appears as "FD FF" in little-endian.
    ASSERT_EQ(mk_conv_utf8_to_utf16(reinterpret_cast<const uint8_t*>(bytes.data()), 2, &out, &length), 0u);
    EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(out), length)), "FD FF FD FF");
    mk_conv_free(out);
}

TEST_F(ConvertTest, LongTextsConvertWhole) {
    // Well past 32,767 bytes, the limit of a 16-bit position.
    std::string text;
    // One repeat is 3 + 1 + 3 = 7 bytes. The loop stops at the first size of at least 100000,
    // which is 14286 repeats or 100002 bytes, so the division is exact.
    while (text.size() < 100000)
        text +=
            "\xE3\x81\x82"
            "A\xEF\xBD\xB1";  // あ A ｱ
    const size_t repeats = text.size() / 7;

    const converted utf8 = convert(text, MK_TEXT_UTF8);
    ASSERT_EQ(utf8.rc, 0u);
    // UTF-8 to UTF-8 must return the text unchanged.
    EXPECT_TRUE(utf8.bytes == text);

    const converted sjis = convert(text, MK_TEXT_SJIS);
    ASSERT_EQ(sjis.rc, 0u);
    // In Shift-JIS each repeat takes 2 + 1 + 1 = 4 bytes, as the last four bytes show.
    ASSERT_EQ(sjis.bytes.size(), repeats * 4);
    EXPECT_EQ(to_hex(sjis.bytes.substr(sjis.bytes.size() - 4)), "82 A0 41 B1");

    const converted jis = convert(text, MK_TEXT_JIS16);
    ASSERT_EQ(jis.rc, 0u);
    // In 16-bit JIS every character takes two bytes, half-width katakana included, so six per
    // repeat.
    ASSERT_EQ(jis.bytes.size(), repeats * 6);
    EXPECT_EQ(to_hex(jis.bytes.substr(jis.bytes.size() - 6)), "24 22 00 41 00 B1");

    const converted utf16 = convert(text, MK_TEXT_UTF16LE);
    ASSERT_EQ(utf16.rc, 0u);
    // In UTF-16LE each repeat is three units, six bytes.
    EXPECT_EQ(utf16.bytes.size(), repeats * 6);
}

// Every allocation of a conversion failing in turn: out of memory (1 once on the 16-bit JIS path,
// after the decoder's allocations), no output, nothing left allocated.
TEST_F(ConvertTest, AllocationFailuresReleaseEverything) {
    // fail_at(0) lets every allocation through and counts the attempts. fail_at(nth) then fails
    // the nth one.
    AllocationTracker tracker;
    std::string long_text;
    // 1500 × 3 = 4500 bytes of hiragana.
    for (int i = 0; i < 1500; ++i) long_text += "\xE3\x81\x82";  // beyond the converters' stack work area
    for (const std::string& text : {std::string("\xE3\x81\x82"
                                                "AB"),
                                    long_text}) {
        // UTF-16LE output takes its block from the guarded family: these are the decoder's.
        tracker.fail_at(0);
        ASSERT_EQ(convert(text, MK_TEXT_UTF16LE).rc, 0u);
        const int decoder_allocations = tracker.attempts();
        for (uint32_t encoding = 0; encoding <= 4; ++encoding) {
            tracker.fail_at(0);
            ASSERT_EQ(convert(text, encoding).rc, 0u);
            const int allocations = tracker.attempts();
            ASSERT_GT(allocations, 0);
            // Each allocation of the run fails in turn.
            for (int nth = 1; nth <= allocations; ++nth) {
                tracker.fail_at(nth);
                const converted r = convert(text, encoding);
                const std::string where = "length " + std::to_string(text.size()) + ", encoding " +
                                          std::to_string(encoding) + ", allocation " + std::to_string(nth);
                EXPECT_EQ(r.rc, encoding == MK_TEXT_JIS16 && nth > decoder_allocations ? 1u : 2u) << where;
                EXPECT_FALSE(r.has_block) << where;
                // After each failure nothing may stay allocated.
                EXPECT_EQ(tracker.live(), 0) << where;
            }
        }
    }
    // The guarded family is unavailable while the memory module is stopped.
    tracker.fail_at(0);
    // With the memory module stopped, a Shift-JIS conversion returns 2 and leaves nothing live.
    // The module is started again afterwards.
    mk_mem_shutdown();
    EXPECT_EQ(convert("A", MK_TEXT_SJIS).rc, 2u);
    EXPECT_EQ(tracker.live(), 0);
    mk_mem_init();
}

TEST_F(ConvertTest, ConverterRefusals) {
    // One UTF-16LE unit, 'A'.
    const uint8_t unit[2] = {0x41, 0};
    uint8_t* out = nullptr;
    size_t length = 0;
    // Zero length, null input and free(nullptr) each give MK_CONV_BAD_ARG.
    EXPECT_EQ(mk_conv_utf16_to_sjis(unit, 0, &out, &length), MK_CONV_BAD_ARG);
    EXPECT_EQ(mk_conv_utf16_to_sjis(nullptr, 2, &out, &length), MK_CONV_BAD_ARG);
    EXPECT_EQ(mk_conv_free(nullptr), MK_CONV_BAD_ARG);
    mk_conv_shutdown();
    EXPECT_EQ(mk_conv_utf16_to_sjis(unit, 2, &out, &length), MK_CONV_NOT_STARTED);
    EXPECT_EQ(mk_conv_utf8_to_utf16(unit, 1, &out, &length), MK_CONV_NOT_STARTED);
    // out is still null here, so the not-started check precedes the null check in mk_conv_free.
    EXPECT_EQ(mk_conv_free(out), MK_CONV_NOT_STARTED);
    // The UTF-8 writer works whether or not the converter is started; it carries surrogate units
    // as three bytes each.
    const uint8_t surrogate[2] = {0x3D, 0xD8};
    ASSERT_EQ(mk_conv_utf16_to_utf8(surrogate, 2, &out, &length), MK_CONV_OK);
    EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(out), length)), "ED A0 BD");
    // Restarted before freeing, since mk_conv_free refuses while stopped.
    mk_conv_init(1);
    mk_conv_free(out);
}

// The encoding step to UTF-8 succeeds while the converter is stopped; the writer's buffer must not
// be left behind when its release refuses.
TEST_F(ConvertTest, EncodingToUtf8WhileStoppedLeavesNothingAllocated) {
    AllocationTracker tracker;
    const std::string units = utf16le(u"\u3042A");
    // The converter is stopped before mk_text_encode, and the tracker checks nothing is left live.
    mk_conv_shutdown();
    uint8_t* out = nullptr;
    size_t length = 0;
    ASSERT_EQ(mk_text_encode(reinterpret_cast<const uint8_t*>(units.data()), units.size(), &out, &length,
                             MK_TEXT_UTF8),
              0u);
    EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(out), length)), "E3 81 82 41");
    // The block comes from the memory module and is released with mk_mem_free.
    mk_mem_free(out);
    EXPECT_EQ(tracker.live(), 0);
    mk_conv_init(1);
}

// Runs a converter operation with the common signature, checks its return code and the zero byte
// after the block, and frees the block with mk_conv_free.
std::string call(uint32_t (*op)(const uint8_t*, size_t, uint8_t**, size_t*), const std::string& in,
                 uint32_t expected_rc = 0) {
    uint8_t* out = nullptr;
    size_t length = 0;
    const uint32_t rc = op(reinterpret_cast<const uint8_t*>(in.data()), in.size(), &out, &length);
    EXPECT_EQ(rc, expected_rc) << to_hex(in);
    // No block gives an empty string.
    std::string result = out ? std::string(reinterpret_cast<char*>(out), length) : std::string();
    if (out) {
        EXPECT_EQ(out[length], 0);
        mk_conv_free(out);
    }
    return result;
}

TEST_F(ConvertTest, Jis16BackToShiftJis) {
    EXPECT_EQ(to_hex(call(mk_conv_jis16_to_sjis, hex("24 22 00 41 21 21 74 26 00 B1"))),
              "82 A0 41 81 40 EA A4 B1");
    // Inside the double-byte span but outside the accepted ranges: one space; above it: the low byte.
    EXPECT_EQ(to_hex(call(mk_conv_jis16_to_sjis, hex("24 75 29 21 97 30"))), "20 20 30");
    // The final 82 has no trail byte and comes out as 00 82.
    EXPECT_EQ(to_hex(call(mk_conv_sjis_to_jis16, hex("82 A0 41 B1 82"))), "24 22 00 41 00 B1 00 82");
}

// The Latin-1 approximations: U+0080-U+00FF each one to three printable ASCII characters, the code
// page's characters at U+0080-U+009F, nothing outside the range.
TEST_F(ConvertTest, Latin1Transliteration) {
    // A null text means no approximation is expected.
    const struct {
        uint16_t unit;
        const char* text;  // null: no approximation
    } cases[] = {
        {0x007F, nullptr}, {0x0080, " "},   {0x0085, "..."},   {0x0093, "\""},    {0x0099, "TM"},
        {0x00A5, "\\"},    {0x00A9, "(C)"}, {0x00BD, "1/2"},   {0x00C6, "AE"},    {0x00D7, "*"},
        {0x00DF, "B"},     {0x00FF, "y"},   {0x0100, nullptr}, {0x3042, nullptr},
    };
    for (const auto& c : cases) {
        const char* text = mk_conv_latin1_translit(c.unit);
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr) << c.unit;
        } else {
            EXPECT_STREQ(text, c.text) << c.unit;
        }
    }
    // Every unit 0x80–0xFF must give 1 to 3 printable ASCII characters.
    for (uint16_t unit = 0x80; unit <= 0xFF; ++unit) {
        const char* text = mk_conv_latin1_translit(unit);
        ASSERT_NE(text, nullptr) << unit;
        const size_t n = std::strlen(text);
        EXPECT_TRUE(n >= 1 && n <= 3) << unit;
        for (size_t i = 0; i < n; ++i) EXPECT_TRUE(text[i] >= 0x20 && text[i] < 0x7F) << unit;
    }
}

TEST_F(ConvertTest, Base64) {
    const std::pair<const char*, const char*> vectors[] = {
        {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(call(mk_conv_base64_encode, plain), encoded);
        EXPECT_EQ(call(mk_conv_base64_decode, encoded), plain);
    }
    // Each malformed form must be refused with MK_CONV_BAD_ARG: a length that is not a multiple of
    // four, misplaced padding, a non-alphabet byte, a byte above 0x7F, all-padding, or data after
    // padding.
    for (const char* bad : {"Zm9", "Zm=v", "Zm9v!A==", "Zm\x80v", "Z===", "====", "Zg==Zg=="})
        call(mk_conv_base64_decode, bad, MK_CONV_BAD_ARG);
}

TEST_F(ConvertTest, CutSafeKeepsCharactersWhole) {
    // position is the requested cut and cut is the expected one.
    const struct {
        const char* name;
        const char* text;
        uint32_t encoding;
        size_t position;
        size_t cut;
    } cases[] = {
        {"UTF-8 inside a character", "61 E3 81 82", MK_TEXT_UTF8, 2, 1},
        {"UTF-8 on a boundary", "61 E3 81 82", MK_TEXT_UTF8, 1, 1},
        {"UTF-8 past the end", "61 E3 81 82", MK_TEXT_UTF8, 9, 4},
        {"Shift-JIS inside a character", "61 82 A0", MK_TEXT_SJIS, 2, 1},
        {"Shift-JIS trail byte like a lead", "82 9F 82 A0", MK_TEXT_SJIS, 3, 2},
        {"Shift-JIS trail byte 5C", "95 5C 41", MK_TEXT_SJIS, 1, 0},
        {"Shift-JIS half-width katakana", "B1 B2 B3", MK_TEXT_SJIS, 2, 2},
        {"UTF-16LE odd position", "41 00 42 00", MK_TEXT_UTF16LE, 3, 2},
        {"16-bit JIS odd position", "24 22 24 24", MK_TEXT_JIS16, 3, 2},
        {"single-byte", "41 42 43", MK_TEXT_ASCII, 2, 2},
    };
    for (const auto& c : cases) {
        std::string buffer = hex(c.text);
        // The 99 seed shows that the call writes cut.
        size_t cut = 99;
        // 0x20 is the fill byte for everything from the cut on.
        ASSERT_EQ(mk_conv_cut_safe(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size(), c.position,
                                   c.encoding, 0x20, &cut),
                  0u)
            << c.name;
        EXPECT_EQ(cut, c.cut) << c.name;
        // Bytes before the cut stay as they were, the rest become spaces, and the buffer keeps its
        // size.
        EXPECT_EQ(buffer.substr(0, cut), hex(c.text).substr(0, cut)) << c.name;
        EXPECT_EQ(buffer.substr(cut), std::string(buffer.size() - cut, ' ')) << c.name;
    }
    uint8_t b[1] = {0};
    size_t cut = 0;
    // Encoding 5 is refused with 1.
    EXPECT_EQ(mk_conv_cut_safe(b, 1, 0, 5, 0, &cut), 1u);
}

}  // namespace
