// The kit's memory layer: two allocator families and the memory helpers.
//
// The guarded family (mk_mem_*) works only while the memory module is started; it serves every kit
// module and the records the kit exchanges with its callers. The tracked family (mk_plat_*) works at
// any time and reports every block to allocation hooks that the application may install.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "kit/runtime/error.h"

// Memory module (module 0x10).
mk_error mk_mem_init();
mk_error mk_mem_shutdown();
mk_error mk_mem_state();  // 0x90100005 started, 0x90100006 stopped
void* mk_mem_alloc(size_t size);
void* mk_mem_realloc(void* block, size_t size);
mk_error mk_mem_free(void* block);
// Zero-filled block from the guarded family (size bytes), or null.
void* mk_mem_calloc(size_t size);

// Tracked family. mk_plat_free answers 8 for a null block, else 0.
struct mk_alloc_hooks {
    void* (*on_alloc)(void* block, size_t size);  // returns the block handed to the caller
    // Blocks that were released are passed as their address only.
    void* (*on_realloc)(uintptr_t old_block, void* new_block);  // returns the block handed to the caller
    void (*on_free)(uintptr_t block);
};
// Installs the application's hooks (null restores the pass-through hooks).
void mk_plat_set_hooks(const mk_alloc_hooks* hooks);
void* mk_plat_alloc(size_t size);
void* mk_plat_realloc(void* block, size_t size);
int mk_plat_free(void* block);

// Test hook: the k-th allocation from now fails, once. Counted are the allocations of both families
// (mk_plat_realloc of a null block allocates nothing and is not counted) and the explicit nothrow
// allocations made through mk_new_nothrow. 0 removes a failure that has not struck. While no failure
// is pending, an allocation pays one relaxed atomic load for the hook.
void mk_mem_fault_set(uint32_t k);
// True when the failure set last (with k >= 1) has struck.
bool mk_mem_fault_struck();
// The calling thread's allocations no longer count (the threads of the tests' stand-in services,
// which share the process with the code under test).
void mk_mem_fault_ignore_thread();
// Counts one allocation made outside the two families: true when it is the one that must fail.
bool mk_mem_fault_strikes();

// new (std::nothrow) that counts against the test hook: null when it strikes or memory runs out.
template <class T, class... Args>
T* mk_new_nothrow(Args&&... args) {
    return mk_mem_fault_strikes() ? nullptr : new (std::nothrow) T(std::forward<Args>(args)...);
}
template <class T>
T* mk_new_array_nothrow(size_t count) {
    return mk_mem_fault_strikes() ? nullptr : new (std::nothrow) T[count];
}

// Memory helpers, in the C library's argument order.
void* mk_mem_set(void* dst, int value, size_t n);
void* mk_mem_copy(void* dst, const void* src, size_t n);
void* mk_mem_move(void* dst, const void* src, size_t n);
int16_t mk_mem_compare(const void* a, const void* b, size_t n);  // -1, 0 or 1
int16_t mk_mem_compare_len(const void* a, size_t a_len, const void* b, size_t b_len);
void* mk_plat_memset(void* dst, int value, size_t n);
void* mk_plat_memcpy(void* dst, const void* src, size_t n);
void* mk_plat_memmove(void* dst, const void* src, size_t n);
int mk_plat_memcmp(const void* a, const void* b, size_t n);
int mk_plat_memicmp(const void* a, const void* b, size_t n);
