// The guarded and tracked allocators: thin wrappers over the C library, no pooling and no headers.
#include "kit/runtime/mem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kit/runtime/str.h"

namespace {

// Only the guarded family checks this flag. The exchange calls in init and shutdown let a second
// init or a second shutdown be reported rather than silently accepted.
std::atomic<bool> g_started{false};

// The test hook: allocations still to pass before the one that fails (0: none pending).
std::atomic<uint32_t> g_fault_countdown{0};
// Set only by the call that takes the countdown from 1 to 0. Only a nonzero mk_mem_fault_set
// clears it, so a test can read it after the countdown is over.
std::atomic<bool> g_fault_struck{false};
// Per thread and never reset here. A marked thread neither fails nor uses up the countdown.
thread_local bool t_fault_ignored = false;

// Decrements the countdown by compare-and-swap, and only the call that takes it from 1 to 0 fails.
// For k = 3, the calls see 3 then 2 and pass, the third sees 1 and fails, and later calls see 0
// and pass. A lost race reloads left and retries; if another thread reached 0 first, the loop ends
// with false.
bool fault_strikes_slow() {
    if (t_fault_ignored) return false;
    uint32_t left = g_fault_countdown.load();
    while (left != 0) {
        if (g_fault_countdown.compare_exchange_weak(left, left - 1)) {
            if (left != 1) return false;
            g_fault_struck.store(true);
            return true;
        }
    }
    return false;
}

// Fast path: while no failure is pending, a single relaxed load decides.
inline bool fault_strikes() {
    if (g_fault_countdown.load(std::memory_order_relaxed) == 0) [[likely]]
        return false;
    return fault_strikes_slow();
}

// The pass-through hooks hand back the block they are given, so without application hooks the
// caller gets what the C library returned.
void* pass_alloc(void* block, size_t) { return block; }
void* pass_realloc(uintptr_t, void* new_block) { return new_block; }
void pass_free(uintptr_t) {}

const mk_alloc_hooks k_pass_hooks = {pass_alloc, pass_realloc, pass_free};
// Never null, because mk_plat_set_hooks puts the pass-through table in place of null.
std::atomic<const mk_alloc_hooks*> g_hooks{&k_pass_hooks};

// Clamps memcmp's result to -1, 0 or 1 so it fits the int16_t results.
int sign_of(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

mk_error mk_mem_init() {
    if (g_started.exchange(true)) return mk_err(MK_MOD_MEM, MK_ERR_STARTED);
    return MK_OK;
}

mk_error mk_mem_shutdown() {
    if (!g_started.exchange(false)) return mk_err(MK_MOD_MEM, MK_ERR_NOT_STARTED);
    return MK_OK;
}

mk_error mk_mem_state() { return mk_err(MK_MOD_MEM, g_started.load() ? MK_ERR_STARTED : MK_ERR_NOT_STARTED); }

void* mk_mem_alloc(size_t size) {
    // The started check comes first, so a call made while stopped returns null without using up a
    // pending fault count.
    if (!g_started.load() || fault_strikes()) return nullptr;
    return std::malloc(size);
}

void* mk_mem_calloc(size_t size) {
    if (!g_started.load() || fault_strikes()) return nullptr;
    // A size of 0 is raised to 1, so a successful call still returns a distinct block.
    return std::calloc(1, size ? size : 1);
}

void* mk_mem_realloc(void* block, size_t size) {
    // A size of 0 releases the block: it allocates nothing and is not counted.
    if (!g_started.load() || (size != 0 && fault_strikes())) return nullptr;
    return std::realloc(block, size);
}

mk_error mk_mem_free(void* block) {
    // While stopped, the block is not released and stays allocated.
    if (!g_started.load()) return mk_err(MK_MOD_MEM, MK_ERR_NOT_STARTED);
    std::free(block);
    return MK_OK;
}

void mk_plat_set_hooks(const mk_alloc_hooks* hooks) { g_hooks.store(hooks ? hooks : &k_pass_hooks); }

void* mk_plat_alloc(size_t size) {
    // On a strike, on_alloc receives null, so the hook sees failures too; its return value is what
    // the caller gets.
    void* block = fault_strikes() ? nullptr : std::malloc(size);
    return g_hooks.load()->on_alloc(block, size);
}

void* mk_plat_realloc(void* block, size_t size) {
    // A size of 0 goes through mk_plat_free, so on_free reports it; it is not counted against the
    // fault hook.
    if (size == 0) {
        mk_plat_free(block);
        return nullptr;
    }
    // A null block is not treated as an allocation: null comes back, nothing is counted and no
    // hook runs.
    if (block == nullptr) return nullptr;
    // The hooks see the old block as an address only: it may no longer exist.
    auto old_address = reinterpret_cast<uintptr_t>(block);
    // On a strike or failure the old block stays allocated, and on_realloc receives its address
    // with a null new block.
    void* moved = fault_strikes() ? nullptr : std::realloc(block, size);
    return g_hooks.load()->on_realloc(old_address, moved);
}

int mk_plat_free(void* block) {
    // No hook runs for a null block.
    if (block == nullptr) return 8;
    auto address = reinterpret_cast<uintptr_t>(block);
    std::free(block);
    g_hooks.load()->on_free(address);
    return 0;
}

void mk_mem_fault_set(uint32_t k) {
    // k = 0 cancels a pending failure but keeps the struck flag as it was.
    if (k != 0) g_fault_struck.store(false);
    g_fault_countdown.store(k);
}

bool mk_mem_fault_struck() { return g_fault_struck.load(); }

void mk_mem_fault_ignore_thread() { t_fault_ignored = true; }

bool mk_mem_fault_strikes() { return fault_strikes(); }

void* mk_mem_set(void* dst, int value, size_t n) { return std::memset(dst, value, n); }
// n = 0 skips memcpy, so null pointers are accepted when nothing is copied; the move and the
// compares below do the same.
void* mk_mem_copy(void* dst, const void* src, size_t n) { return n ? std::memcpy(dst, src, n) : dst; }
void* mk_mem_move(void* dst, const void* src, size_t n) { return n ? std::memmove(dst, src, n) : dst; }
int16_t mk_mem_compare(const void* a, const void* b, size_t n) {
    return static_cast<int16_t>(n ? sign_of(std::memcmp(a, b, n)) : 0);
}

// Compares the shared prefix first, then the shorter is smaller: "ab" against "abc" has an equal
// prefix of 2 and 2 < 3, giving -1.
int16_t mk_mem_compare_len(const void* a, size_t a_len, const void* b, size_t b_len) {
    size_t n = a_len < b_len ? a_len : b_len;
    int c = n ? std::memcmp(a, b, n) : 0;
    if (c != 0) return static_cast<int16_t>(sign_of(c));
    if (a_len == b_len) return 0;
    return a_len < b_len ? -1 : 1;
}

void* mk_plat_memset(void* dst, int value, size_t n) { return std::memset(dst, value, n); }
void* mk_plat_memcpy(void* dst, const void* src, size_t n) { return n ? std::memcpy(dst, src, n) : dst; }
void* mk_plat_memmove(void* dst, const void* src, size_t n) { return n ? std::memmove(dst, src, n) : dst; }
int mk_plat_memcmp(const void* a, const void* b, size_t n) { return n ? std::memcmp(a, b, n) : 0; }

// Returns the first nonzero difference of the bytes after mk_ascii_upper, unclamped, or 0 when all
// n match.
int mk_plat_memicmp(const void* a, const void* b, size_t n) {
    const auto* pa = static_cast<const unsigned char*>(a);
    const auto* pb = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i) {
        int d = mk_ascii_upper(pa[i]) - mk_ascii_upper(pb[i]);
        if (d != 0) return d;
    }
    return 0;
}
