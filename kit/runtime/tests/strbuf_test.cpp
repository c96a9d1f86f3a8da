/*
 * Exercises the growable byte buffer: creation with an initial capacity and a growth step, appends
 * that grow it, detaching its data, and its error codes. The fixture starts the memory module for
 * every test, because the buffer allocates through it.
 */
#include "kit/runtime/strbuf.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kit/runtime/mem.h"

namespace {

class StrBuf : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(mk_mem_init(), 0u); }
    void TearDown() override { mk_mem_shutdown(); }
};

TEST_F(StrBuf, GrowsByTheLargerOfNeedAndGrowth) {
    // Initial capacity 4, growth step 8.
    mk_strbuf* b = mk_strbuf_create(4, 8);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->used, 0u);
    EXPECT_EQ(mk_strbuf_append_text(b, "abc"), 0u);
    EXPECT_EQ(b->capacity, 4u);
    // 3 used plus 2 needs 5, one past the capacity; the step of 8 is larger, so the capacity
    // becomes 4 + 8 = 12.
    EXPECT_EQ(mk_strbuf_append_text(b, "de"), 0u);  // short by 1: grows by the growth
    EXPECT_EQ(b->capacity, 12u);
    // 5 plus 16 needs 21, nine past 12; nine beats the step of 8, so the capacity becomes 12 + 9 =
    // 21.
    EXPECT_EQ(mk_strbuf_append(b, "0123456789012345", 16), 0u);  // short by 9: grows by 9
    EXPECT_EQ(b->capacity, 21u);
    EXPECT_EQ(b->used, 21u);
    EXPECT_EQ(mk_strbuf_append(b, "x", 0), 0u);
    // The terminator is appended as data so that the detached bytes read as a C string.
    EXPECT_EQ(mk_strbuf_append(b, "\0", 1), 0u);
    // The caller now owns the bytes and frees them with mk_mem_free.
    uint8_t* data = mk_strbuf_detach(b);
    EXPECT_STREQ(reinterpret_cast<char*>(data), "abcde0123456789012345");
    mk_mem_free(data);
}

TEST_F(StrBuf, Errors) {
    // A capacity and growth step of zero are accepted.
    mk_strbuf* b = mk_strbuf_create(0, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(mk_strbuf_append(nullptr, "a", 1), 0x900A0004u);
    EXPECT_EQ(mk_strbuf_append(b, nullptr, 1), 0x900A0004u);
    EXPECT_EQ(mk_strbuf_append_text(b, nullptr), 0x900A0004u);
    EXPECT_EQ(mk_strbuf_append_text(b, "ok"), 0u);
    // Growth that memory refuses leaves the buffer as it was.
    mk_mem_shutdown();
    EXPECT_EQ(mk_strbuf_append_text(b, "more"), 0x900A0001u);
    // Memory is restarted before the buffer is read again.
    mk_mem_init();
    EXPECT_EQ(b->used, 2u);
    EXPECT_EQ(std::memcmp(b->data, "ok", 2), 0);
    mk_strbuf_free(b);
    mk_strbuf_free(nullptr);
    mk_mem_shutdown();
    // Creation itself fails while memory is stopped; memory is restarted afterwards so that
    // TearDown has something to shut down.
    EXPECT_EQ(mk_strbuf_create(4, 4), nullptr);
    mk_mem_init();
}

}  // namespace
