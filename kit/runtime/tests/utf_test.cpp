/*
 * Tests conversion between UTF-8 and UTF-16 with a chosen byte order and an optional byte-order
 * mark, plus the single-character decoders and encoders, and compares random texts with iconv. The
 * converters take a size argument that is both read and written. With a null output it receives
 * the bytes needed; with a buffer it gives the capacity and receives the bytes written. A length
 * of 0 means the input is terminated, and the terminator is converted too.
 */
#include "kit/runtime/utf.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Converts twice: first with a null output to learn the size, then into a buffer of exactly that
// size.
std::vector<uint8_t> to_utf16(const std::string& text, int order, int bom, mk_error* e = nullptr) {
    uint32_t size = 0;
    mk_error r =
        mk_utf8_to_utf16(text.data(), static_cast<uint32_t>(text.size()), nullptr, &size, bom, order);
    if (e) *e = r;
    if (r != 0) return {};
    std::vector<uint8_t> out(size);
    uint32_t capacity = size;
    EXPECT_EQ(
        mk_utf8_to_utf16(text.data(), static_cast<uint32_t>(text.size()), out.data(), &capacity, bom, order),
        0u);
    EXPECT_EQ(capacity, size);  // counting and writing agree
    return out;
}

TEST(Utf, Utf8ToUtf16) {
    // Order 2 gives little-endian bytes and order 1 big-endian; a mark of 1 puts FE FF in front.
    EXPECT_EQ(to_utf16("\xE3\x81\x82", 2, 0), (std::vector<uint8_t>{0x42, 0x30}));
    EXPECT_EQ(to_utf16("\xE3\x81\x82", 1, 0), (std::vector<uint8_t>{0x30, 0x42}));
    EXPECT_EQ(to_utf16("\xE3\x81\x82", 1, 1), (std::vector<uint8_t>{0xFE, 0xFF, 0x30, 0x42}));
    // A UTF-8 mark at the start of the input is dropped rather than converted.
    EXPECT_EQ(to_utf16("\xEF\xBB\xBF"
                       "A",
                       2, 0),
              (std::vector<uint8_t>{0x41, 0x00}));
    // U+1F600 becomes the surrogate pair D83D DE00.
    EXPECT_EQ(to_utf16("\xF0\x9F\x98\x80", 1, 0), (std::vector<uint8_t>{0xD8, 0x3D, 0xDE, 0x00}));

    // Length 0: the text and its terminator.
    uint8_t out[8];
    uint32_t size = sizeof out;
    ASSERT_EQ(mk_utf8_to_utf16("ab", 0, out, &size, 0, 2), 0u);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::memcmp(out, "a\0b\0\0\0", 6), 0);

    // A unit that does not fit, a bad byte order, malformed input.
    size = 3;
    // "ab" needs 4 bytes, so 3 is too few; order 4 is invalid; "a\xC3" ends inside a two-byte
    // sequence.
    EXPECT_EQ(mk_utf8_to_utf16("ab", 2, out, &size, 0, 2), 0x901B000Au);
    size = sizeof out;
    EXPECT_EQ(mk_utf8_to_utf16("ab", 2, out, &size, 0, 4), 0x901B0004u);
    EXPECT_EQ(mk_utf8_to_utf16("a\xC3", 2, out, &size, 0, 2), 0x901B0802u);
    EXPECT_EQ(mk_utf8_to_utf16(nullptr, 2, out, &size, 0, 2), 0x901B0004u);
}

TEST(Utf, Utf16ToUtf8) {
    const uint16_t pair[] = {0xD83D, 0xDE00};
    char out[8];
    uint32_t size = sizeof out;
    ASSERT_EQ(mk_utf16_to_utf8(pair, 2, out, &size, 0), 0u);
    EXPECT_EQ(std::string(out, size), "\xF0\x9F\x98\x80");
    size = sizeof out;
    const uint16_t text[] = {'a', 0x3042, 0};
    // Length 0 reads up to the terminator; the mark adds three bytes, so 3 + 1 + 3 + 1 fills all 8
    // bytes.
    ASSERT_EQ(mk_utf16_to_utf8(text, 0, out, &size, 1), 0u);
    EXPECT_EQ(std::string(out, size), std::string("\xEF\xBB\xBF"
                                                  "a\xE3\x81\x82",
                                                  7) +
                                          '\0');
    size = 3;
    EXPECT_EQ(mk_utf16_to_utf8(pair, 2, out, &size, 0), 0x901B000Au);
    size = 0;
    EXPECT_EQ(mk_utf16_to_utf8(pair, 2, nullptr, &size, 0), 0u);
    EXPECT_EQ(size, 4u);
    // A low surrogate alone, a high one followed by a plain unit, and a high one at the end are
    // all malformed.
    const uint16_t lone_low[] = {0xDE00}, lone_high[] = {0xD83D, 'a'};
    size = sizeof out;
    EXPECT_EQ(mk_utf16_to_utf8(lone_low, 1, out, &size, 0), 0x901B0802u);
    EXPECT_EQ(mk_utf16_to_utf8(lone_high, 2, out, &size, 0), 0x901B0802u);
    EXPECT_EQ(mk_utf16_to_utf8(lone_high, 1, out, &size, 0), 0x901B0802u);
}

TEST(Utf, CharacterHelpers) {
    // Truncated, broken, lone-continuation and five-byte sequences are malformed; F4 90 80 80
    // decodes to 0x110000, which is above the Unicode range and gets a separate code.
    struct Case {
        std::string bytes;
        mk_error want;
        uint32_t value;
    } cases[] = {
        {"A", 0, 0x41},
        {"\xC3\xA9", 0, 0xE9},
        {"\xE3\x81\x82", 0, 0x3042},
        {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF},
        {"\xC3", 0x901B0802, 0},
        {"\xC3\x28", 0x901B0802, 0},
        {"\x80", 0x901B0802, 0},
        {"\xF8\x88\x80\x80\x80", 0x901B0802, 0},
        {"\xF4\x90\x80\x80", 0x901B0801, 0},
    };
    for (const Case& c : cases) {
        uint32_t value = 0, used = 0;
        EXPECT_EQ(mk_utf8_decode_char(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                      static_cast<uint32_t>(c.bytes.size()), &value, &used),
                  c.want)
            << c.value;
        if (c.want == 0) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(used, c.bytes.size());
        }
    }
    uint8_t b[4];
    uint32_t n = 0;
    // A value above 0x10FFFF is refused with the out-of-range code.
    EXPECT_EQ(mk_utf8_encode_value(0x110000, 0, b, &n), 0x901B0801u);
    EXPECT_EQ(mk_utf8_encode_value(0x42300000, 1, b, &n), 0u);  // 0x3042 byte-reversed
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), n), "\xE3\x81\x82");
    uint16_t u[2];
    EXPECT_EQ(mk_utf16_encode_char(0x1F600, 0, u, &n), 0u);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(u[0], 0xD83D);
    EXPECT_EQ(u[1], 0xDE00);
    const uint16_t swapped[] = {0x3DD8, 0x00DE};
    uint32_t value = 0;
    // Flag 1 swaps the bytes of each unit before the pair is combined.
    EXPECT_EQ(mk_utf16_decode_char(swapped, 2, 1, &value, &n), 0u);
    EXPECT_EQ(value, 0x1F600u);

    char six[6];
    // This encoder takes any 31-bit value, uses up to six bytes and returns the count; a null
    // target only counts, and 0x80000000 returns 0.
    EXPECT_EQ(mk_utf8_encode_char(0x7FFFFFFF, six), 6u);
    EXPECT_EQ(std::string(six, 6), "\xFD\xBF\xBF\xBF\xBF\xBF");
    EXPECT_EQ(mk_utf8_encode_char(0x3042, nullptr), 3u);
    EXPECT_EQ(mk_utf8_encode_char(0x80000000u, six), 0u);
}

// Random texts of valid characters from every plane against the C library's converter.
TEST(Utf, MatchesIconvOnRandomTexts) {
    iconv_t to16 = iconv_open("UTF-16BE", "UTF-8");
    ASSERT_NE(to16, reinterpret_cast<iconv_t>(-1));
    // A fixed seed keeps the texts reproducible.
    std::mt19937 rng(5);
    for (int i = 0; i < 300; ++i) {
        std::string text;
        // Each character comes from one of four ranges that match UTF-8 lengths 1 to 4; case 0
        // starts at 1 so that no zero lands in the text.
        for (int k = rng() % 40; k > 0; --k) {
            uint32_t c;
            switch (rng() % 4) {
                case 0:
                    c = 1 + rng() % 0x7F;
                    break;
                case 1:
                    c = 0x80 + rng() % 0x780;
                    break;
                case 2:
                    c = 0x800 + rng() % 0xF800;
                    break;
                default:
                    c = 0x10000 + rng() % 0x100000;
                    break;
            }
            // Surrogate code points are not valid characters, so they are replaced.
            if (c >= 0xD800 && c <= 0xDFFF) c = 0x3042;
            uint8_t b[4];
            uint32_t n;
            ASSERT_EQ(mk_utf8_encode_value(c, 0, b, &n), 0u);
            text.append(reinterpret_cast<char*>(b), n);
        }
        // An empty text would be passed as length 0, which means a terminated string, so it is
        // skipped.
        if (text.empty()) continue;
        // UTF-16 never takes more than twice the UTF-8 byte count, and 8 more bytes leave spare
        // room.
        std::vector<char> ref(text.size() * 2 + 8);
        char* in = text.data();
        char* outp = ref.data();
        size_t in_left = text.size(), out_left = ref.size();
        ASSERT_NE(iconv(to16, &in, &in_left, &outp, &out_left), static_cast<size_t>(-1));
        ref.resize(ref.size() - out_left);
        // Big-endian with no mark, to match UTF-16BE.
        auto ours = to_utf16(text, 1, 0);
        ASSERT_EQ(std::string(ours.begin(), ours.end()), std::string(ref.begin(), ref.end()));

        // And back again from host-order units.
        std::vector<uint16_t> units(ours.size() / 2);
        // Rebuilds host-order units from the big-endian bytes.
        for (size_t k = 0; k < units.size(); ++k)
            units[k] = static_cast<uint16_t>(ours[2 * k] << 8 | ours[2 * k + 1]);
        // The round trip must give back exactly the original length, so the buffer is sized to it.
        std::vector<char> back(text.size());
        uint32_t size = static_cast<uint32_t>(back.size());
        ASSERT_EQ(mk_utf16_to_utf8(units.data(), static_cast<uint32_t>(units.size()), back.data(), &size, 0),
                  0u);
        ASSERT_EQ(std::string(back.data(), size), text);
    }
    iconv_close(to16);
}

}  // namespace
