// The tag and value list: read, written back, searched, refused.
#include "dtdb/taglist.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/runtime/mem.h"

namespace {

TEST(Taglist, ReadsWritesAndFinds) {
    dtdb_taglist_node* list = nullptr;
    // Parsing is refused with 1 until the list is started, and a second start or stop also gives
    // 1.
    EXPECT_EQ(dtdb_taglist_parse("<a>1</a>", &list), 1);  // not started
    ASSERT_EQ(dtdb_taglist_start(), 0);
    EXPECT_EQ(dtdb_taglist_start(), 1);

    const char text[] = "<a>1</a><bb></bb><a>2</a><c>x y</c>";
    ASSERT_EQ(dtdb_taglist_parse(text, &list), 0);
    // A repeated tag finds its first value. An empty element gives an empty string and an absent
    // tag gives nullptr.
    EXPECT_STREQ(dtdb_taglist_find(list, "a"), "1");
    EXPECT_STREQ(dtdb_taglist_find(list, "bb"), "");
    EXPECT_STREQ(dtdb_taglist_find(list, "c"), "x y");
    EXPECT_EQ(dtdb_taglist_find(list, "d"), nullptr);
    char* written = nullptr;
    ASSERT_EQ(dtdb_taglist_write(list, &written), 0);
    // Writing the list back reproduces the input exactly, and the caller frees the text.
    EXPECT_STREQ(written, text);
    mk_plat_free(written);
    dtdb_taglist_free(&list);
    EXPECT_EQ(list, nullptr);

    for (const char* bad :
         {"x<a>1</a>", "<a>1</b>", "<a>1", "<a>1</a", "<>1</>", "</a>", "<a>1<b>2</b></a>"}) {
        // Malformed text, including nested tags, fails with 1 and leaves the list null. Empty text
        // succeeds with no list at all.
        EXPECT_EQ(dtdb_taglist_parse(bad, &list), 1) << bad;
        EXPECT_EQ(list, nullptr) << bad;
    }
    ASSERT_EQ(dtdb_taglist_parse("", &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(dtdb_taglist_stop(), 0);
    EXPECT_EQ(dtdb_taglist_stop(), 1);
}

}  // namespace
