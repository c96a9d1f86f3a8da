/*
 * Tests the kit's CRC-16 and 16-bit sum, which sit behind a process-wide on/off switch, the CRC
 * that ignores the switch, and mk_swap_words.
 */
#include "kit/runtime/crc16.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The switch is process state: one test walks it through its life.
TEST(Crc16, SwitchAndCheckValues) {
    const char* check = "123456789";
    const uint8_t zero = 0;
    EXPECT_EQ(mk_crc16(check, 9), 0);
    EXPECT_EQ(mk_sum16(check, 9), 0);
    // disable returns 3 when the switch is already off and 0 when it turns the switch off, as the
    // later calls show.
    EXPECT_EQ(mk_crc16_disable(), 3);
    // The card files' checksum does not wait for the switch.
    EXPECT_EQ(mk_crc16_compute(check, 9), 0x6F91);

    EXPECT_EQ(mk_crc16_enable(), 0);
    EXPECT_EQ(mk_crc16(check, 9), 0x6F91);
    EXPECT_EQ(mk_crc16(&zero, 1), 0x0F87);
    EXPECT_EQ(mk_crc16(check, 0), 0);
    EXPECT_EQ(mk_crc16(nullptr, 5), 0);
    // The sum adds bytes: 0xFF + 0xFF + 0x02 = 0x200.
    EXPECT_EQ(mk_sum16("\xff\xff\x02", 3), 0x0200);
    EXPECT_EQ(mk_sum16(nullptr, 3), 0);

    EXPECT_EQ(mk_crc16_disable(), 0);
    EXPECT_EQ(mk_crc16(check, 9), 0);
    EXPECT_EQ(mk_crc16_disable(), 3);
    EXPECT_EQ(mk_crc16_compute(nullptr, 9), 0);
    EXPECT_EQ(mk_crc16_compute(check, 0), 0);
}

TEST(Crc16, SwapWords) {
    struct Case {
        const char* in;
        size_t length;
        const char* want;
    } cases[] = {
        {"\x01\x02\x03\x04\x05\x06", 6, "\x04\x03\x02\x01\x05\x06"},
        {"\x01\x02", 2, "\x02\x01"},
        {"\x01\x02\x03", 3, "\x01\x02\x03"},
        {"\x01\x02\x03\x04", 4, "\x04\x03\x02\x01"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9, "\x04\x03\x02\x01\x08\x07\x06\x05\x09"},
        {"\x01", 1, "\x01"},
    };
    // Each whole 4-byte group is reversed, and a tail after those groups is kept (6 and 9 bytes).
    // An input of exactly 2 bytes is swapped, while 1 or 3 bytes are left alone.
    for (const Case& c : cases) {
        uint8_t buf[16];
        std::memcpy(buf, c.in, c.length);
        EXPECT_EQ(mk_swap_words(buf, c.length), 0);
        EXPECT_EQ(std::memcmp(buf, c.want, c.length), 0) << c.length;
    }
}

}  // namespace
