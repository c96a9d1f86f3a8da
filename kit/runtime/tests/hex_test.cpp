#include "kit/runtime/hex.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Hex, Encode) {
    const uint8_t bytes[] = {0x0A, 0x1B, 0xFF, 0x00};
    char out[9];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(mk_hex_encode(bytes, 4, out, 9), 0u);
    EXPECT_STREQ(out, "0A1BFF00");
    // Exactly 2 x count: no terminator; less: nothing written.
    std::memset(out, 'x', sizeof out);
    mk_hex_encode(bytes, 2, out, 4);
    EXPECT_EQ(std::memcmp(out, "0A1Bx", 5), 0);
    std::memset(out, 'x', sizeof out);
    mk_hex_encode(bytes, 4, out, 7);
    EXPECT_EQ(out[0], 'x');
}

TEST(Hex, DecodeIsStrict) {
    struct Case {
        const char* text;
        uint32_t count;
        mk_error want;
        uint8_t first, second;
    } cases[] = {
        {"0a1B", 2, 0, 0x0A, 0x1B},        {"fFa0", 2, 0, 0xFF, 0xA0},
        {"0G", 1, 0x901F000B, 0xEE, 0xEE}, {"12 3", 2, 0x901F000B, 0x12, 0xEE},  // a blank is not a digit
        {"+f", 1, 0x901F000B, 0xEE, 0xEE},                                       // nor a sign
        {"0x", 1, 0x901F000B, 0xEE, 0xEE}, {"1", 1, 0, 0xEE, 0xEE},              // too short: nothing done
    };
    for (const Case& c : cases) {
        uint8_t out[2] = {0xEE, 0xEE};
        EXPECT_EQ(mk_hex_decode(c.text, static_cast<uint32_t>(std::strlen(c.text)), out, c.count), c.want)
            << c.text;
        EXPECT_EQ(out[0], c.first) << c.text;
        EXPECT_EQ(out[1], c.second) << c.text;
    }
    // The length given bounds the read, not the terminator.
    uint8_t out[1] = {0xEE};
    EXPECT_EQ(mk_hex_decode("1\0", 2, out, 1), 0x901F000Bu);
}

}  // namespace
