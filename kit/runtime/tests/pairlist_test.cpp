/*
 * Tests parsing comma-separated first:second pairs of 32-bit values into an mk_pairlist,
 * formatting the list back to text, and refusing malformed texts. The fixture starts the memory
 * module before each test and shuts it down after, since parsed lists and formatted texts come
 * from it and text is released with mk_mem_free.
 */
#include "kit/runtime/pairlist.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/runtime/mem.h"

namespace {

class PairList : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(mk_mem_init(), 0u); }
    void TearDown() override { mk_mem_shutdown(); }
};

TEST_F(PairList, ParseAndFormatRoundTrip) {
    mk_pairlist* list = nullptr;
    ASSERT_EQ(mk_pairlist_parse("1:2,3:4", &list), 0u);
    ASSERT_EQ(list->count, 2u);
    EXPECT_EQ(list->pairs[0].first, 1u);
    EXPECT_EQ(list->pairs[0].second, 2u);
    EXPECT_EQ(list->pairs[1].first, 3u);
    EXPECT_EQ(list->pairs[1].second, 4u);
    char* text = nullptr;
    ASSERT_EQ(mk_pairlist_format(list, &text), 0u);
    EXPECT_STREQ(text, "1:2,3:4");
    mk_mem_free(text);
    EXPECT_EQ(mk_pairlist_free(&list), 0u);
    EXPECT_EQ(list, nullptr);
    // mk_pairlist_free sets the pointer to null, so a second free sees null and fails.
    EXPECT_EQ(mk_pairlist_free(&list), 0x90220004u);

    // Widest values: the formatted text fills its computed size exactly.
    ASSERT_EQ(mk_pairlist_parse("4294967295:0,0:4294967295,0000000007:8", &list), 0u);
    ASSERT_EQ(mk_pairlist_format(list, &text), 0u);
    // A zero-padded ten-digit 7 parses, and formatting drops the leading zeros.
    EXPECT_STREQ(text, "4294967295:0,0:4294967295,7:8");
    mk_mem_free(text);
    mk_pairlist_free(&list);
}

TEST_F(PairList, RefusesMalformedTexts) {
    const char* bad[] = {
        "1:2,",          "", "12", "1:2,3", ":2", "1:", "1::2", "1:2;3:4", "1:2,,3:4", "1:2 ", " 1:2", "+1:2",
        "4294967296:1",   // above 32 bits
        "12345678901:1",  // more than 10 digits
        "1:2:3",
    };
    for (const char* text : bad) {
        mk_pairlist* list = nullptr;
        // Every malformed text gets the same code and leaves the list pointer null.
        EXPECT_EQ(mk_pairlist_parse(text, &list), 0x9022000Bu) << text;
        EXPECT_EQ(list, nullptr) << text;
    }
    std::string longest;
    while (longest.size() < 5632) longest += "1:1,";
    longest.resize(5631);
    longest += "1";
    mk_pairlist* list = nullptr;
    // The text is 5632 characters long, 1408 pairs ending in 1:11, and is accepted; appending ,1:1
    // makes it 5636 characters, and that is refused.
    EXPECT_EQ(mk_pairlist_parse(longest.substr(0, 5632).c_str(), &list), 0u);
    mk_pairlist_free(&list);
    EXPECT_EQ(mk_pairlist_parse((longest + ",1:1").c_str(), &list), 0x9022000Bu);
    EXPECT_EQ(mk_pairlist_parse(nullptr, &list), 0x90220004u);
    // A zero count is refused, and so is formatting an empty list.
    EXPECT_EQ(mk_pairlist_create(0, &list), 0x9022000Bu);
    mk_pairlist empty{0, nullptr};
    char* text = nullptr;
    EXPECT_EQ(mk_pairlist_format(&empty, &text), 0x9022000Bu);
}

}  // namespace
