/*
 * Checks the kit's Blowfish key schedule, its block and ECB calls, and its length-prefixed
 * sections against fixed vectors and OpenSSL's BF_ routines. In the vector table, keys and blocks
 * are written as 64-bit numbers and turned into big-endian bytes by bytes_of. reference_ecb and
 * ours_ecb encipher the same buffers block by block, so their outputs compare directly. The
 * section test seals, checks and opens with one schedule, and it also shows that malformed
 * sections are refused without the out value being touched.
 */
#include "kit/runtime/blowfish.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>
#pragma GCC diagnostic pop

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Enciphers each 8-byte block on its own, so plain must be a whole number of blocks. Every caller
// here passes a multiple of 8.
std::vector<uint8_t> reference_ecb(const std::vector<uint8_t>& key, const std::vector<uint8_t>& plain) {
    BF_KEY schedule;
    BF_set_key(&schedule, static_cast<int>(key.size()), key.data());
    std::vector<uint8_t> out(plain.size());
    for (size_t i = 0; i < plain.size(); i += 8) BF_ecb_encrypt(&plain[i], &out[i], &schedule, BF_ENCRYPT);
    return out;
}
#pragma GCC diagnostic pop

std::vector<uint8_t> ours_ecb(const std::vector<uint8_t>& key, const std::vector<uint8_t>& plain) {
    auto schedule = std::make_unique<mk_blowfish>();
    EXPECT_EQ(mk_blowfish_set_key(schedule.get(), key.data(), key.size()), 0u);
    std::vector<uint8_t> out(plain.size());
    mk_blowfish_encrypt_ecb(schedule.get(), plain.data(), out.data(), plain.size());
    return out;
}

std::vector<uint8_t> bytes_of(uint64_t v) {
    std::vector<uint8_t> out(8);
    // Most significant byte first: 0x0123456789ABCDEF becomes 01 23 45 67 89 AB CD EF.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return out;
}

TEST(Blowfish, PublishedVectors) {
    struct Case {
        uint64_t key, plain, cipher;
    } cases[] = {
        {0x0000000000000000, 0x0000000000000000, 0x4EF997456198DD78},
        {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x51866FD5B85ECB8A},
        {0x3000000000000000, 0x1000000000000001, 0x7D856F9A613063F2},
        {0x1111111111111111, 0x1111111111111111, 0x2466DD878B963C9D},
        {0x0123456789ABCDEF, 0x1111111111111111, 0x61F9C3802281B096},
        {0xFEDCBA9876543210, 0x0123456789ABCDEF, 0x0ACEAB0FC6A0A28D},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ours_ecb(bytes_of(c.key), bytes_of(c.plain)), bytes_of(c.cipher)) << std::hex << c.key;
    }
}

TEST(Blowfish, BlockHalvesAndDecryption) {
    auto schedule = std::make_unique<mk_blowfish>();
    const uint8_t key[8] = {};
    ASSERT_EQ(mk_blowfish_set_key(schedule.get(), key, 8), 0u);
    uint32_t l = 0, r = 0;
    mk_blowfish_encrypt_block(schedule.get(), &l, &r);
    // The halves are the block's two big-endian words. They equal the high and low 32 bits of the
    // first table entry's cipher.
    EXPECT_EQ(l, 0x4EF99745u);
    EXPECT_EQ(r, 0x6198DD78u);
    mk_blowfish_decrypt_block(schedule.get(), &l, &r);
    EXPECT_EQ(l, 0u);
    EXPECT_EQ(r, 0u);
}

TEST(Blowfish, RefusesKeysOutsideOneTo72Bytes) {
    auto schedule = std::make_unique<mk_blowfish>();
    std::vector<uint8_t> key(73, 0x5A);
    ASSERT_EQ(mk_blowfish_set_key(schedule.get(), key.data(), 8), 0u);
    // A bytewise copy taken after a good key. It is compared at the end to show that each refused
    // call left the schedule unchanged.
    auto before = *schedule;
    EXPECT_EQ(mk_blowfish_set_key(schedule.get(), key.data(), 0), 0x90070004u);
    EXPECT_EQ(mk_blowfish_set_key(schedule.get(), key.data(), 73), 0x90070004u);
    EXPECT_EQ(mk_blowfish_set_key(schedule.get(), nullptr, 8), 0x90070004u);
    EXPECT_EQ(mk_blowfish_set_key(nullptr, key.data(), 8), 0x90070004u);
    EXPECT_EQ(std::memcmp(&before, schedule.get(), sizeof before), 0);
}

TEST(Blowfish, MatchesTheReferenceOnRandomKeys) {
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> byte(0, 255);
    auto random_bytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>(byte(rng));
        return v;
    };
    // Every key length, then many full 64-byte key blocks as the card files use them.
    for (size_t length = 1; length <= 72; ++length) {
        auto key = random_bytes(length), plain = random_bytes(64);
        EXPECT_EQ(ours_ecb(key, plain), reference_ecb(key, plain)) << length;
    }
    // Block counts cycle from 1 to 16. Decryption runs in place, with the same buffer as input and
    // output.
    for (int i = 0; i < 300; ++i) {
        auto key = random_bytes(64), plain = random_bytes(8 * (1 + i % 16));
        auto cipher = ours_ecb(key, plain);
        ASSERT_EQ(cipher, reference_ecb(key, plain)) << i;
        auto schedule = std::make_unique<mk_blowfish>();
        mk_blowfish_set_key(schedule.get(), key.data(), key.size());
        mk_blowfish_decrypt_ecb(schedule.get(), cipher.data(), cipher.data(), cipher.size());
        ASSERT_EQ(cipher, plain) << i;
    }
}

TEST(Blowfish, UsesTheWhole64ByteKey) {
    // A schedule that stopped at 56 bytes would give the same blocks for both keys.
    std::vector<uint8_t> key(64);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    auto other = key;
    other[60] ^= 0x01;
    std::vector<uint8_t> plain(16, 0x42);
    EXPECT_NE(ours_ecb(key, plain), ours_ecb(other, plain));
    // A 56-byte key made of the same leading bytes must also encipher differently from the full
    // key.
    std::vector<uint8_t> first56(key.begin(), key.begin() + 56);
    EXPECT_NE(ours_ecb(key, plain), ours_ecb(first56, plain));
}

// The section: length word, then the zero-padded plain bytes as the reference enciphers them; its
// check refuses every size that is not the length word and whole blocks holding the stated length.
TEST(Blowfish, SectionsSealOpenAndCheck) {
    std::vector<uint8_t> key(64);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 37 + 11);
    auto schedule = std::make_unique<mk_blowfish>();
    ASSERT_EQ(mk_blowfish_set_key(schedule.get(), key.data(), key.size()), 0u);
    for (uint32_t n : {0u, 1u, 8u, 9u, 300u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> plain(n);
        for (uint32_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(0xA0 + i);
        // The size is a 4-byte length word plus n rounded up to whole blocks. For example, n = 9
        // gives 4 + 16 = 20, and n = 0 gives just the 4-byte word.
        const uint64_t size = mk_blowfish_section_size(n);
        ASSERT_EQ(size, 4 + (n + 7) / 8 * 8);
        std::vector<uint8_t> section(size);
        mk_blowfish_section_seal(schedule.get(), plain.data(), n, section.data());
        // The length word is stored most significant byte first.
        EXPECT_EQ(section[0] << 24 | section[1] << 16 | section[2] << 8 | section[3], static_cast<int>(n));
        std::vector<uint8_t> padded = plain;
        padded.resize(size - 4, 0);
        EXPECT_EQ(std::vector<uint8_t>(section.begin() + 4, section.end()), reference_ecb(key, padded));
        uint32_t stated = 0;
        ASSERT_EQ(mk_blowfish_section_check(section.data(), static_cast<uint32_t>(size), &stated), 0u);
        EXPECT_EQ(stated, n);
        // The 0xEE fill shows that open writes every byte, padding zeros included.
        std::vector<uint8_t> opened(size - 4, 0xEE);
        mk_blowfish_section_open(schedule.get(), section.data(), static_cast<uint32_t>(size), opened.data());
        EXPECT_EQ(opened, padded);
    }
    // n = 0xFFFFFFFF rounds up to 2^32, which only fits because the return is 64 bits wide: 4 +
    // 0x100000000.
    EXPECT_EQ(mk_blowfish_section_size(0xFFFFFFFFu), 4 + 0x100000000ull);

    const std::vector<uint8_t> malformed[] = {
        {0, 0, 0},                             // shorter than the length word
        {0, 0, 0, 1, 1, 2, 3},                 // a partial block
        {0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8},  // stated length beyond the blocks
        {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8},
    };
    for (const auto& m : malformed) {
        // stated must stay at 77 when the check fails.
        uint32_t stated = 77;
        EXPECT_EQ(mk_blowfish_section_check(m.data(), static_cast<uint32_t>(m.size()), &stated), 0x9007000Bu);
        EXPECT_EQ(stated, 77u);
    }
    uint32_t stated = 0;
    EXPECT_EQ(mk_blowfish_section_check(nullptr, 12, &stated), 0x90070004u);
}

}  // namespace
