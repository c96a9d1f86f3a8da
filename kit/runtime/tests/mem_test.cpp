#include "kit/runtime/mem.h"

#include <gtest/gtest.h>

namespace {

TEST(Mem, GuardedAllocatorFollowsTheModuleState) {
    ASSERT_EQ(mk_mem_state(), 0x90100006u);
    EXPECT_EQ(mk_mem_alloc(16), nullptr);
    EXPECT_EQ(mk_mem_free(nullptr), 0x90100006u);
    ASSERT_EQ(mk_mem_init(), 0u);
    EXPECT_EQ(mk_mem_init(), 0x90100005u);
    EXPECT_EQ(mk_mem_state(), 0x90100005u);
    void* block = mk_mem_alloc(16);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(mk_mem_free(block), 0u);
    EXPECT_EQ(mk_mem_free(nullptr), 0u);
    EXPECT_EQ(mk_mem_shutdown(), 0u);
    EXPECT_EQ(mk_mem_shutdown(), 0x90100006u);
    EXPECT_EQ(mk_mem_alloc(16), nullptr);
}

int g_allocs = 0;
int g_frees = 0;
void* count_alloc(void* block, size_t) {
    ++g_allocs;
    return block;
}
void* count_realloc(uintptr_t, void* block) { return block; }
void count_free(uintptr_t) { ++g_frees; }

TEST(Mem, TrackedAllocatorCallsTheHooks) {
    static const mk_alloc_hooks hooks = {count_alloc, count_realloc, count_free};
    mk_plat_set_hooks(&hooks);
    void* block = mk_plat_alloc(32);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(mk_plat_free(block), 0);
    EXPECT_EQ(mk_plat_free(nullptr), 8);
    mk_plat_set_hooks(nullptr);
    EXPECT_EQ(g_allocs, 1);
    EXPECT_EQ(g_frees, 1);
}

TEST(Mem, Compares) {
    EXPECT_EQ(mk_mem_compare_len("ab", 2, "abc", 3), -1);
    EXPECT_EQ(mk_mem_compare_len("abc", 3, "ab", 2), 1);
    EXPECT_EQ(mk_mem_compare_len("abc", 3, "abd", 3), -1);
    EXPECT_EQ(mk_mem_compare_len("abc", 3, "abc", 3), 0);
    EXPECT_EQ(mk_mem_compare("\xff", "\x01", 1), 1);
    EXPECT_EQ(mk_plat_memicmp("AbC\0x", "aBc\0y", 5), 'X' - 'Y');
}

}  // namespace
