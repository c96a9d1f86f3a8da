/*
 * Checks the conversion of calendar fields to seconds since the start of 2000, held in 32 bits,
 * and the current-time variant against the local clock. It also checks the disc id computed from a
 * table of track offsets.
 */
#include "kit/runtime/timebase.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(TimeBase, CalendarArithmetic) {
    // The third case counts the 366 days of the leap year 2000 plus 59 more. Results past 32 bits
    // saturate at 0xFFFFFFFF, and times before 2000 give 0.
    struct Case {
        int y, mo, d, h, mi, s;
        uint32_t want;
    } cases[] = {
        {2000, 1, 1, 0, 0, 0, 0},
        {2000, 3, 1, 0, 0, 0, 5184000},  // 60 days: 2000 is a leap year
        {2001, 3, 1, 0, 0, 0, (366 + 59) * 86400u},
        {2100, 3, 1, 0, 0, 0, 3160857600u},  // 2100 is not a leap year
        {2000, 1, 1, 23, 59, 59, 86399},
        {2106, 2, 7, 6, 28, 15, 3348282495u},
        {2136, 2, 7, 6, 28, 15, 0xFFFFFFFFu},  // beyond 32 bits: saturated, not wrapped
        {2272, 1, 1, 0, 0, 0, 0xFFFFFFFFu},
        {1999, 12, 31, 23, 59, 59, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(mk_time_since_2000(c.y, c.mo, c.d, c.h, c.mi, c.s), c.want) << c.y;
}

TEST(TimeBase, NowFollowsTheLocalClock) {
    time_t now = std::time(nullptr);
    struct tm local;
    ASSERT_NE(localtime_r(&now, &local), nullptr);
    // The local fields go through the same conversion, so the two results can differ only by the
    // time that passes.
    uint32_t expected = mk_time_since_2000(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                           local.tm_hour, local.tm_min, local.tm_sec);
    uint32_t got = mk_time_now_since_2000();
    EXPECT_GE(got, expected);
    // Up to 2 seconds may pass between the two clock reads.
    EXPECT_LE(got - expected, 2u);
}

TEST(TimeBase, DiscId) {
    const uint32_t offsets[] = {150, 10000, 20000};
    // Traced: the sum 80150 keeps its low 16 bits, 14614; minutes is ((20000 + 37) / 75 + 30) / 60
    // = (267 + 30) / 60 = 4; the top byte holds 2 for three offsets.
    uint32_t sum = 150 + 2 * 10000 + 3 * 20000;
    uint32_t minutes = ((20000 + 37) / 75 + 30) / 60;
    EXPECT_EQ(mk_toc_disc_id(offsets, 3), (2u << 24) | (minutes << 16) | (sum & 0xFFFF));
    // Zero or 101 offsets and a null table all give 0.
    EXPECT_EQ(mk_toc_disc_id(offsets, 0), 0u);
    EXPECT_EQ(mk_toc_disc_id(offsets, 101), 0u);
    EXPECT_EQ(mk_toc_disc_id(nullptr, 3), 0u);
}

}  // namespace
