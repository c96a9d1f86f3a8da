/*
 * Tests two allocator families and the byte comparisons. The guarded mk_mem_* family follows an
 * init and shutdown state, while the mk_plat_* family reports to hooks installed with
 * mk_plat_set_hooks. A fault hook fails one chosen allocation. The hook tests share global
 * counters and remove their hooks before ending.
 */
#include "kit/runtime/mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

namespace {

TEST(Mem, GuardedAllocatorFollowsTheModuleState) {
    // The module must not be initialised yet, so this test relies on no earlier test leaving it
    // running; free and shutdown answer with this same code when it is not running.
    ASSERT_EQ(mk_mem_state(), 0x90100006u);
    EXPECT_EQ(mk_mem_alloc(16), nullptr);
    EXPECT_EQ(mk_mem_free(nullptr), 0x90100006u);
    ASSERT_EQ(mk_mem_init(), 0u);
    // A second init fails and returns the code that mk_mem_state then reports while the module
    // runs.
    EXPECT_EQ(mk_mem_init(), 0x90100005u);
    EXPECT_EQ(mk_mem_state(), 0x90100005u);
    void* block = mk_mem_alloc(16);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(mk_mem_free(block), 0u);
    // Freeing null returns 0 once the module runs, unlike before init.
    EXPECT_EQ(mk_mem_free(nullptr), 0u);
    EXPECT_EQ(mk_mem_shutdown(), 0u);
    EXPECT_EQ(mk_mem_shutdown(), 0x90100006u);
    EXPECT_EQ(mk_mem_alloc(16), nullptr);
}

// These are never reset, so the exact counts in TrackedAllocatorCallsTheHooks hold only while no
// earlier test has called these hooks.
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
    // Freeing null returns 8 and does not reach the free hook, which is why g_frees ends at 1.
    EXPECT_EQ(mk_plat_free(nullptr), 8);
    mk_plat_set_hooks(nullptr);
    EXPECT_EQ(g_allocs, 1);
    EXPECT_EQ(g_frees, 1);
}

struct Realloc {
    int calls = 0;
    uintptr_t old_block = 0;
    void* new_block = nullptr;
    int frees = 0;
} g_realloc;
void* note_realloc(uintptr_t old_block, void* block) {
    ++g_realloc.calls;
    g_realloc.old_block = old_block;
    g_realloc.new_block = block;
    return block;
}
void note_free(uintptr_t) { ++g_realloc.frees; }

TEST(Mem, TrackedReallocation) {
    static const mk_alloc_hooks hooks = {count_alloc, note_realloc, note_free};
    mk_plat_set_hooks(&hooks);
    void* block = mk_plat_alloc(8);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "abcdefg", 8);
    struct Case {
        const char* what;
        bool null_block;
        size_t size;
        bool result;  // a block comes back
        int hook_calls, frees;
    } cases[] = {
        {"grows and keeps the bytes", false, 64, true, 1, 0},
        {"a null block gives null without allocating", true, 64, false, 0, 0},
        {"size 0 frees", false, 0, false, 0, 1},
    };
    for (const Case& c : cases) {
        g_realloc = {};
        // Taken before the call because the block may move, and the hook must receive the old
        // address.
        auto before = reinterpret_cast<uintptr_t>(block);
        void* got = mk_plat_realloc(c.null_block ? nullptr : block, c.size);
        EXPECT_EQ(got != nullptr, c.result) << c.what;
        EXPECT_EQ(g_realloc.calls, c.hook_calls) << c.what;
        EXPECT_EQ(g_realloc.frees, c.frees) << c.what;
        if (c.hook_calls) {
            EXPECT_EQ(g_realloc.old_block, before) << c.what;
            EXPECT_EQ(g_realloc.new_block, got) << c.what;
            // Only the growing case calls the hook; the eight copied bytes include the terminator,
            // so bytes that were kept read back as the whole string.
            EXPECT_STREQ(static_cast<char*>(got), "abcdefg") << c.what;
        }
        // The null-block case keeps the grown block for the next case; after the size-0 case got
        // is null, and the freed block is dropped.
        if (!c.null_block) block = got;
    }
    mk_plat_set_hooks(nullptr);
}

// The test hook fails the k-th allocation of either family, or of mk_new_nothrow, exactly once.
TEST(Mem, FaultHookFailsTheKthAllocationOnce) {
    ASSERT_EQ(mk_mem_init(), 0u);
    void* kept[4] = {};
    struct Step {
        const char* what;
        std::function<void*()> allocate;
    };
    // With fault k set, the step at index k-1 in this order must be the one that fails.
    const Step steps[] = {
        {"mk_mem_alloc", [] { return mk_mem_alloc(8); }},
        {"mk_plat_alloc", [] { return mk_plat_alloc(8); }},
        {"mk_new_nothrow", [] { return static_cast<void*>(mk_new_array_nothrow<char>(8)); }},
        {"mk_mem_realloc", [] { return mk_mem_realloc(nullptr, 8); }},
    };
    for (uint32_t k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        mk_mem_fault_set(k);
        EXPECT_FALSE(mk_mem_fault_struck());
        // A null block to grow allocates nothing, so it is not counted.
        EXPECT_EQ(mk_plat_realloc(nullptr, 8), nullptr);
        for (uint32_t i = 0; i < 4; ++i) {
            kept[i] = steps[i].allocate();
            EXPECT_EQ(kept[i] == nullptr, i + 1 == k) << steps[i].what;
        }
        EXPECT_TRUE(mk_mem_fault_struck());
        // Struck once: the next allocations pass.
        void* after = mk_mem_alloc(8);
        EXPECT_NE(after, nullptr);
        mk_mem_free(after);
        // Each block goes back to its own family; the null left by the failed step is passed on as
        // well.
        mk_mem_free(kept[0]);
        mk_plat_free(kept[1]);
        delete[] static_cast<char*>(kept[2]);
        mk_mem_free(kept[3]);
    }
    // A failure further away than the allocations made has not struck; 0 removes it.
    mk_mem_fault_set(3);
    // Only one counted allocation is made, so the third is never reached.
    mk_mem_free(mk_mem_alloc(8));
    EXPECT_FALSE(mk_mem_fault_struck());
    mk_mem_fault_set(0);
    mk_mem_free(mk_mem_alloc(8));
    mk_mem_free(mk_mem_alloc(8));
    EXPECT_FALSE(mk_mem_fault_struck());
    // A thread that is exempt does not count.
    mk_mem_fault_set(1);
    // The exemption is made inside the new thread and leaves the main thread counted, so the first
    // allocation after the join is the one that fails.
    std::thread([] {
        mk_mem_fault_ignore_thread();
        void* block = mk_mem_alloc(8);
        EXPECT_NE(block, nullptr);
        mk_mem_free(block);
    }).join();
    EXPECT_FALSE(mk_mem_fault_struck());
    EXPECT_EQ(mk_mem_alloc(8), nullptr);
    EXPECT_TRUE(mk_mem_fault_struck());
    EXPECT_EQ(mk_mem_shutdown(), 0u);
}

TEST(Mem, Compares) {
    EXPECT_EQ(mk_mem_compare_len("ab", 2, "abc", 3), -1);
    EXPECT_EQ(mk_mem_compare_len("abc", 3, "ab", 2), 1);
    EXPECT_EQ(mk_mem_compare_len("abc", 3, "abd", 3), -1);
    EXPECT_EQ(mk_mem_compare_len("abc", 3, "abc", 3), 0);
    EXPECT_EQ(mk_mem_compare("\xff", "\x01", 1), 1);
    // Length 5 reaches past the zero bytes to 'x' and 'y', so the result is their difference, -1;
    // the differing case of the letters before them does not count.
    EXPECT_EQ(mk_plat_memicmp("AbC\0x", "aBc\0y", 5), 'X' - 'Y');
}

}  // namespace
