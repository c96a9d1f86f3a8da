/*
 * Helpers of the card-file tests: write_file replaces a file with raw bytes, load_test_settings
 * writes a settings file, loads it through the kit's settings reader and reads back the text key
 * and the 64-byte key block, and failing_allocations sets a countdown that one static hook table
 * shares.
 */
#include "card_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "kit/runtime/settings.h"

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

unit_sim::Keys load_test_settings(const fixture::TempDir& dir) {
    std::string path = dir.file("settings.conf");
    {
        std::ofstream out(path);
        out << "# card keys of the tests\n"
               "card_key = Tq7vLm2X\n"
               "card_key_block = ";
        for (int i = 0; i < 64; ++i) {
            static const char digits[] = "0123456789ABCDEF";
            // Byte i is (i*53+29) mod 256 written as two hex digits: i=0 gives 29, written 1D, so
            // the line holds 128 digits for the 64 bytes read back below.
            unsigned v = static_cast<unsigned>(i * 53 + 29) & 0xFF;
            out << digits[v >> 4] << digits[v & 15];
        }
        out << "\n";
    }
    uint32_t bad_line = 0;
    EXPECT_EQ(mk_settings_load(path.c_str(), &bad_line), MK_OK);
    unit_sim::Keys keys;
    char text[80];
    size_t length = 0;
    EXPECT_EQ(mk_settings_get_text("card_key", text, sizeof text, &length), MK_OK);
    keys.card_key.assign(text, length);
    keys.key_block.resize(64);
    EXPECT_EQ(mk_settings_get_bytes("card_key_block", keys.key_block.data(), 64), MK_OK);
    return keys;
}

namespace {

// The budget left for failing_alloc; every call of failing_allocations resets it, and all callers
// share the one table.
int g_allowed = 0;

void* failing_alloc(void* block, size_t) {
    if (g_allowed > 0) {
        --g_allowed;
        return block;
    }
    std::free(block);
    return nullptr;
}
void* pass_realloc(uintptr_t, void* block) { return block; }
void pass_free(uintptr_t) {}

const mk_alloc_hooks k_failing = {failing_alloc, pass_realloc, pass_free};

}  // namespace

const mk_alloc_hooks* failing_allocations(int allowed) {
    g_allowed = allowed;
    return &k_failing;
}
