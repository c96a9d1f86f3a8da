/*
 * Shared test helpers: hex and to_hex turn spaced hex text into bytes and back, and utf16le lays
 * out UTF-16 units low byte first. The fixture starts the memory layer and then the text layer,
 * and stops them in reverse order. AllocationTracker installs hooks that count allocation
 * attempts, fail a chosen one and track live blocks, all through globals, so only one tracker can
 * be active at a time.
 */
#include "textconv/tests/textconv_util.h"

#include <atomic>
#include <cstdlib>

#include "kit/runtime/mem.h"
#include "textconv/text.h"

// Reads two hex digits at a time and skips spaces, so "83 4B" becomes two bytes.
std::string hex(const std::string& spaced) {
    std::string out;
    for (size_t i = 0; i < spaced.size();) {
        if (spaced[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(spaced.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string utf16le(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

void TextLayerTest::SetUp() {
    mk_mem_init();
    mk_text_init(1);
}

void TextLayerTest::TearDown() {
    mk_text_shutdown();
    mk_mem_shutdown();
}

namespace {

std::atomic<long> g_live{0};
std::atomic<int> g_attempts{0};
std::atomic<int> g_fail_at{0};

// The hook sees a block that is already allocated. On the chosen attempt it frees that block and
// returns null, so the caller sees a failure and the block is never counted as live.
void* on_alloc(void* block, size_t) {
    const int n = ++g_attempts;
    if (block != nullptr && g_fail_at.load() == n) {
        std::free(block);
        return nullptr;
    }
    if (block != nullptr) ++g_live;
    return block;
}
void* on_realloc(uintptr_t, void* block) { return block; }
void on_free(uintptr_t) { --g_live; }

const mk_alloc_hooks k_hooks = {on_alloc, on_realloc, on_free};

}  // namespace

AllocationTracker::AllocationTracker() {
    g_live = 0;
    g_attempts = 0;
    g_fail_at = 0;
    mk_plat_set_hooks(&k_hooks);
}

AllocationTracker::~AllocationTracker() { mk_plat_set_hooks(nullptr); }

// Resets the count, so nth is counted from the next allocation.
void AllocationTracker::fail_at(int nth) {
    g_attempts = 0;
    g_fail_at = nth;
}

long AllocationTracker::live() const { return g_live.load(); }

int AllocationTracker::attempts() const { return g_attempts.load(); }
