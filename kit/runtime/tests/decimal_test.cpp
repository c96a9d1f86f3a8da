/*
 * Checks mk_parse_decimal against a table of texts with expected codes and values, then with null
 * arguments. The output value is compared only on success and for 0x90320955. That code's cases
 * leave the value built so far: "12a" gives 120 and "1 " gives 10. Other failures leave the value
 * unchecked.
 */
#include "kit/runtime/decimal.h"

#include <gtest/gtest.h>

namespace {

TEST(Decimal, Parse) {
    struct Case {
        const char* text;
        mk_error want;
        uint32_t value;
    } cases[] = {
        {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93", 0, 123},  // full-width 123
        {"00042", 0, 42},
        {"\xEF\xBC\x90"
         "0"
         "7",
         0, 7},
        {"000", 0, 0},
        {"4294967295", 0, 4294967295u},
        {"4294967296", 0x90320801, 0},
        {"99999999999999999999", 0x90320801, 0},
        {"12a", 0x90320955, 120},  // the value so far, times ten
        {"-1", 0x90320955, 0},
        {" 1", 0x90320955, 0},
        {"1 ", 0x90320955, 10},
        {"", 0x90320004, 0},
        {"1\xC3", 0x901B0802, 0},
    };
    for (const Case& c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(mk_parse_decimal(c.text, &v), c.want) << c.text;
        // 0x90320955 is the only failure code whose cases define the value left behind, so only it
        // is compared besides success.
        if (c.want == 0 || c.want == 0x90320955) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    uint32_t v;
    EXPECT_EQ(mk_parse_decimal(nullptr, &v), 0x90320004u);
    EXPECT_EQ(mk_parse_decimal("1", nullptr), 0x90320004u);
}

}  // namespace
