/*
 * Checks the card cipher against OpenSSL's Blowfish. A section is a four-byte big-endian word
 * giving the plain length, followed by the plain bytes zero-padded to whole 8-byte blocks and
 * enciphered in ECB mode under the key in force. That key is module state shared by every call, so
 * each test sets its own and TearDown releases it. Out-of-memory cases install failing platform
 * allocation hooks and remove them before checking what remains. The define keeps OpenSSL from
 * warning about its deprecated low-level Blowfish calls.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "frontend/bf.h"

#include <gtest/gtest.h>
#include <openssl/blowfish.h>

#include <cstring>
#include <vector>

#include "card_util.h"
#include "kit/runtime/mem.h"

namespace {

// Copies a C text without its terminator.
std::vector<uint8_t> bytes(const char* text) { return {text, text + std::strlen(text)}; }

// The blocks of a section as an independent implementation enciphers them: ECB with the key bytes
// whole (the library takes keys of up to 72 bytes), each block in big-endian halves.
std::vector<uint8_t> reference_blocks(const std::vector<uint8_t>& key, std::vector<uint8_t> plain) {
    BF_KEY schedule;
    BF_set_key(&schedule, static_cast<int>(key.size()), key.data());
    // Pads with zeros to a multiple of 8, so 13 bytes become 16; an empty input stays empty and
    // gives no blocks.
    plain.resize((plain.size() + 7) / 8 * 8, 0);
    std::vector<uint8_t> out(plain.size());
    for (size_t at = 0; at < plain.size(); at += 8)
        BF_ecb_encrypt(&plain[at], &out[at], &schedule, BF_ENCRYPT);
    return out;
}

// Frees the section the cipher allocated when the scope ends, an early ASSERT return included.
struct Section {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    ~Section() { mk_bf_buffer_free(bytes); }
};

class CardCipher : public testing::Test {
  protected:
    void TearDown() override { mk_bf_key_release(); }
};

TEST_F(CardCipher, SectionsMatchAnIndependentCipher) {
    std::vector<uint8_t> key(64);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 37 + 11);
    ASSERT_EQ(mk_bf_set_key(key.data(), 64), MK_API_OK);

    struct Case {
        uint32_t plain;
        uint32_t section;
    };
    // A section is 4 plus the plain length rounded up to 8: 9 gives 16 + 4 = 20, 300 gives 304 + 4
    // = 308, and 0 gives the length word alone.
    for (Case c :
         {Case{0, 4}, Case{1, 12}, Case{8, 12}, Case{9, 20}, Case{13, 20}, Case{16, 20}, Case{300, 308}}) {
        SCOPED_TRACE(c.plain);
        std::vector<uint8_t> plain(c.plain);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(0xA0 + i);
        Section s;
        ASSERT_EQ(mk_bf_encrypt_buffer(plain.data(), c.plain, &s.bytes, &s.length), MK_API_OK);
        ASSERT_EQ(s.length, c.section);
        EXPECT_EQ(mk_bf_padded_length(c.plain) + 4, c.section);
        // The expected length word: the plain length, most significant byte first.
        const uint8_t word[4] = {static_cast<uint8_t>(c.plain >> 24), static_cast<uint8_t>(c.plain >> 16),
                                 static_cast<uint8_t>(c.plain >> 8), static_cast<uint8_t>(c.plain)};
        EXPECT_EQ(std::memcmp(s.bytes, word, 4), 0);
        EXPECT_EQ(std::vector<uint8_t>(s.bytes + 4, s.bytes + s.length), reference_blocks(key, plain));

        // Deciphering gives the stated length and the plain bytes followed by zero padding.
        uint8_t* back = nullptr;
        uint32_t back_length = 0;
        ASSERT_EQ(mk_bf_decrypt_buffer(s.bytes, s.length, &back, &back_length), MK_API_OK);
        EXPECT_EQ(back_length, c.plain);
        std::vector<uint8_t> padded = plain;
        // The expected plain area is padded to the section length less the length word.
        padded.resize(s.length - 4, 0);
        EXPECT_EQ(std::vector<uint8_t>(back, back + padded.size()), padded);
        mk_bf_buffer_free(back);
    }
}

TEST_F(CardCipher, CallerBuffersAreFilledInPlace) {
    ASSERT_EQ(mk_bf_set_key(bytes("TESTKEY1").data(), 8), MK_API_OK);
    auto plain = bytes("thirteen byte");
    // 20 bytes are 4 + 16 for 13 plain bytes.
    uint8_t area[20];
    uint8_t* section = area;
    uint32_t length = 0;
    ASSERT_EQ(mk_bf_encrypt_buffer(plain.data(), 13, &section, &length), MK_API_OK);
    // A non-null pointer passed in is written through, not replaced.
    EXPECT_EQ(section, area);
    EXPECT_EQ(std::vector<uint8_t>(area + 4, area + 20), reference_blocks(bytes("TESTKEY1"), plain));

    // The two whole blocks fill out, while the stated length says that only 13 of its bytes are
    // plain.
    uint8_t out[16];
    uint8_t* into = out;
    uint32_t stated = 0;
    ASSERT_EQ(mk_bf_decrypt_buffer(area, 20, &into, &stated), MK_API_OK);
    EXPECT_EQ(into, out);
    EXPECT_EQ(stated, 13u);
    EXPECT_EQ(std::memcmp(out, plain.data(), 13), 0);
}

TEST_F(CardCipher, TheLastKeySetIsTheOneInForce) {
    auto first = bytes("FIRSTKEY");
    auto second = bytes("a second and much longer key of forty bytes");
    ASSERT_EQ(mk_bf_set_key(first.data(), static_cast<uint32_t>(first.size())), MK_API_OK);
    ASSERT_EQ(mk_bf_set_key(second.data(), static_cast<uint32_t>(second.size())), MK_API_OK);

    auto plain = bytes("12345678");
    Section s;
    ASSERT_EQ(mk_bf_encrypt_buffer(plain.data(), 8, &s.bytes, &s.length), MK_API_OK);
    EXPECT_EQ(std::vector<uint8_t>(s.bytes + 4, s.bytes + 12), reference_blocks(second, plain));

    uint8_t* copy = nullptr;
    uint32_t copy_length = 0;
    ASSERT_EQ(mk_bf_key_copy(&copy, &copy_length), MK_API_OK);
    EXPECT_EQ(std::vector<uint8_t>(copy, copy + copy_length), second);
    mk_bf_buffer_free(copy);

    // A key that cannot be scheduled is refused and changes nothing.
    std::vector<uint8_t> too_long(73, 1);
    EXPECT_EQ(mk_bf_set_key(second.data(), 0), MK_API_BAD_ARG);
    EXPECT_EQ(mk_bf_set_key(too_long.data(), 73), MK_API_BAD_ARG);
    EXPECT_EQ(mk_bf_set_key(nullptr, 8), MK_API_BAD_ARG);
    Section again;
    ASSERT_EQ(mk_bf_encrypt_buffer(plain.data(), 8, &again.bytes, &again.length), MK_API_OK);
    // The same 12 bytes as before show that the second key is still in force.
    EXPECT_EQ(std::memcmp(again.bytes, s.bytes, 12), 0);

    mk_bf_key_release();
    // After the release the copy still succeeds, but gives null and 0.
    ASSERT_EQ(mk_bf_key_copy(&copy, &copy_length), MK_API_OK);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(copy_length, 0u);
}

// The section code's helpers: one block as two big-endian halves under the key in force, and the
// reversal of four bytes.
TEST_F(CardCipher, BlockHelpersAndByteReversal) {
    auto key = bytes("TESTKEY1");
    ASSERT_EQ(mk_bf_set_key(key.data(), 8), MK_API_OK);
    const struct {
        uint32_t left, right;
    } blocks[] = {{0, 0}, {0x01234567, 0x89ABCDEF}, {0xFFFFFFFF, 0}, {1, 0x80000000}};
    for (const auto& b : blocks) {
        std::vector<uint8_t> plain(8);
        // The halves are written big-endian, so the reference enciphers the same block.
        mk_bf_put_u32_be(plain.data(), b.left);
        mk_bf_put_u32_be(plain.data() + 4, b.right);
        const std::vector<uint8_t> expected = reference_blocks(key, plain);
        uint32_t left = b.left, right = b.right;
        mk_bf_encrypt_block(&left, &right);
        EXPECT_EQ(left, mk_bf_get_u32_be(expected.data())) << b.left;
        EXPECT_EQ(right, mk_bf_get_u32_be(expected.data() + 4)) << b.left;
        mk_bf_decrypt_block(&left, &right);
        EXPECT_EQ(left, b.left);
        EXPECT_EQ(right, b.right);
    }

    const struct {
        std::vector<uint8_t> in, out;
    } swaps[] = {
        {{1, 2, 3, 4}, {4, 3, 2, 1}}, {{0xAA, 0, 0, 0xBB}, {0xBB, 0, 0, 0xAA}}, {{7, 7, 7, 7}, {7, 7, 7, 7}}};
    for (const auto& c : swaps) {
        std::vector<uint8_t> bytes4 = c.in;
        // Swapping twice must give back the input, as the check below shows.
        mk_bf_swap32(bytes4.data());
        EXPECT_EQ(bytes4, c.out);
        mk_bf_swap32(bytes4.data());
        EXPECT_EQ(bytes4, c.in);
    }
}

TEST_F(CardCipher, MalformedSectionsAreRefused) {
    ASSERT_EQ(mk_bf_set_key(bytes("TESTKEY1").data(), 8), MK_API_OK);
    struct Case {
        std::vector<uint8_t> section;
        const char* why;
    };
    const Case cases[] = {
        {{0, 0, 0}, "shorter than the length word"},
        {{0, 0, 0, 1, 1, 2, 3}, "a partial block"},
        {{0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "a whole block and one byte"},
        {{0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8}, "stated length beyond the blocks"},
        {{0, 0, 0, 1}, "stated length with no blocks"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, "stated length near 4 GiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        uint8_t* plain = nullptr;
        // length starts at 77 and must stay so, just as plain must stay null, on every refusal.
        uint32_t length = 77;
        EXPECT_EQ(
            mk_bf_decrypt_buffer(c.section.data(), static_cast<uint32_t>(c.section.size()), &plain, &length),
            MK_API_FORMAT);
        EXPECT_EQ(plain, nullptr);
        EXPECT_EQ(length, 77u);
    }
    // Freeing null is refused rather than ignored.
    EXPECT_EQ(mk_bf_buffer_free(nullptr), MK_API_BAD_ARG);
}

TEST_F(CardCipher, OutOfMemoryWritesNothing) {
    auto key = bytes("TESTKEY1");
    ASSERT_EQ(mk_bf_set_key(key.data(), 8), MK_API_OK);
    auto plain = bytes("payload");
    Section before;
    ASSERT_EQ(mk_bf_encrypt_buffer(plain.data(), 7, &before.bytes, &before.length), MK_API_OK);

    // While the hooks from failing_allocations(0) are installed, encryption, decryption and key
    // setting each answer NOMEM and leave their outputs unset.
    mk_plat_set_hooks(failing_allocations(0));
    uint8_t* section = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(mk_bf_encrypt_buffer(plain.data(), 7, &section, &length), MK_API_NOMEM);
    EXPECT_EQ(section, nullptr);
    uint8_t* back = nullptr;
    EXPECT_EQ(mk_bf_decrypt_buffer(before.bytes, before.length, &back, &length), MK_API_NOMEM);
    EXPECT_EQ(back, nullptr);
    // The old copy is gone and the schedule stays that of the old key.
    EXPECT_EQ(mk_bf_set_key(bytes("OTHERKEY").data(), 8), MK_API_NOMEM);
    mk_plat_set_hooks(nullptr);

    uint8_t* copy = nullptr;
    ASSERT_EQ(mk_bf_key_copy(&copy, &length), MK_API_OK);
    EXPECT_EQ(copy, nullptr);
    Section after;
    ASSERT_EQ(mk_bf_encrypt_buffer(plain.data(), 7, &after.bytes, &after.length), MK_API_OK);
    // The whole section, length word included, matches the one made before the failed key change.
    EXPECT_EQ(std::memcmp(after.bytes, before.bytes, before.length), 0);
}

}  // namespace
