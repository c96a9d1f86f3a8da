/*
 * Checks mk_crc32 against the standard CRC-32 check value and zlib's crc32, both in one call and
 * resumed across a split through a state the caller holds.
 */
#include "kit/runtime/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

TEST(Crc32, CheckValueWholeAndInParts) {
    EXPECT_EQ(mk_crc32("123456789", 9, nullptr), 0xCBF43926u);
    EXPECT_EQ(mk_crc32("", 0, nullptr), 0u);
    EXPECT_EQ(mk_crc32(nullptr, 9, nullptr), 0u);
    // A caller state starts at 0xFFFFFFFF. Feeding "1234" and then "56789" through it gives the
    // same result as one call with a null state.
    uint32_t state = 0xFFFFFFFFu;
    mk_crc32("1234", 4, &state);
    EXPECT_EQ(mk_crc32("56789", 5, &state), 0xCBF43926u);
}

TEST(Crc32, MatchesTheReferenceAtEveryAlignment) {
    std::mt19937 rng(3);
    std::vector<uint8_t> data(5000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Every length across the block sizes of the long-input path, and its tails, at four alignments.
    for (size_t start = 0; start < 4; ++start) {
        for (size_t n = 0; n <= 300; ++n) {
            uint32_t ref = static_cast<uint32_t>(crc32(0L, data.data() + start, static_cast<uInt>(n)));
            ASSERT_EQ(mk_crc32(data.data() + start, n, nullptr), ref) << start << " " << n;
        }
    }
    for (int i = 0; i < 400; ++i) {
        // Starts up to 63 bytes in, with lengths below the buffer size less 64, so every slice
        // stays inside data.
        size_t start = rng() % 64, n = rng() % (data.size() - 64);
        uint32_t ref = static_cast<uint32_t>(crc32(0L, data.data() + start, static_cast<uInt>(n)));
        ASSERT_EQ(mk_crc32(data.data() + start, n, nullptr), ref) << start << " " << n;
        size_t cut = n ? rng() % n : 0;
        uint32_t state = 0xFFFFFFFFu;
        mk_crc32(data.data() + start, cut, &state);
        ASSERT_EQ(mk_crc32(data.data() + start + cut, n - cut, &state), ref);
    }
}

}  // namespace
