// The element cipher's block order and key handling, and the Base64 codec.
#include "dtdb/codec.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dtdb/tests/fixture_util.h"
#include "kit/runtime/base64.h"
#include "kit/runtime/mem.h"

namespace {

// enc-1 of the same bytes with a reference Blowfish in ECB mode.
std::vector<uint8_t> reference_enc1(const std::vector<uint8_t>& key, const std::string& plain) {
    BF_KEY schedule;
    BF_set_key(&schedule, static_cast<int>(key.size()), key.data());
    // The plain length is rounded up to whole 8-byte blocks: 1 becomes 8, 8 stays 8, 9 becomes 16.
    // "123456789" therefore seals to 4 + 16 = 20 bytes.
    const size_t padded = (plain.size() + 7) / 8 * 8;
    // The buffer is zero-filled, so the pad bytes after the text are zeros before they are
    // enciphered.
    std::vector<uint8_t> out(4 + padded, 0);
    // The unpadded length goes first as a big-endian word; for 9 bytes that is 00 00 00 09.
    const uint32_t n = static_cast<uint32_t>(plain.size());
    out[0] = static_cast<uint8_t>(n >> 24);
    out[1] = static_cast<uint8_t>(n >> 16);
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    std::memcpy(out.data() + 4, plain.data(), plain.size());
    // Each 8-byte block from offset 4 is enciphered in place on its own, which leaves the length
    // word in clear.
    for (size_t at = 4; at < out.size(); at += 8)
        BF_ecb_encrypt(out.data() + at, out.data() + at, &schedule, BF_ENCRYPT);
    return out;
}
#pragma GCC diagnostic pop

// The four texts cover one byte, exactly one block, one byte over a block, and a longer query.
// Each must seal to the reference bytes exactly and open back to itself under the 64-byte test
// key.
TEST(Cipher, Enc1MatchesAReferenceBlowfishAndOpensAgain) {
    const auto key = dtdb_test::identity().key;
    ASSERT_EQ(dtdb_bf_set_key(key.data(), 64), DTDB_CODEC_OK);
    for (const std::string plain : {"a", "12345678", "123456789", "select * form DTDB where CatalogID='x'"}) {
        uint8_t* sealed = nullptr;
        uint32_t sealed_length = 0;
        ASSERT_EQ(dtdb_bf_encrypt_buffer(reinterpret_cast<const uint8_t*>(plain.data()),
                                         static_cast<uint32_t>(plain.size()), &sealed, &sealed_length),
                  DTDB_CODEC_OK);
        EXPECT_EQ(std::vector<uint8_t>(sealed, sealed + sealed_length), reference_enc1(key, plain)) << plain;
        uint8_t* opened = nullptr;
        uint32_t opened_length = 0;
        ASSERT_EQ(dtdb_bf_decrypt_buffer(sealed, sealed_length, &opened, &opened_length), DTDB_CODEC_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), opened_length), plain);
        dtdb_bf_buffer_free(sealed);
        dtdb_bf_buffer_free(opened);
    }

    // A second key replaces the first schedule.
    std::vector<uint8_t> other(key.rbegin(), key.rend());
    // Setting the reversed key replaces the schedule: the next seal must match the reference under
    // the new key, and key_copy must hand back the new key's bytes.
    ASSERT_EQ(dtdb_bf_set_key(other.data(), 64), DTDB_CODEC_OK);
    uint8_t* sealed = nullptr;
    uint32_t sealed_length = 0;
    ASSERT_EQ(dtdb_bf_encrypt_buffer(reinterpret_cast<const uint8_t*>("abc"), 3, &sealed, &sealed_length), 0);
    EXPECT_EQ(std::vector<uint8_t>(sealed, sealed + sealed_length), reference_enc1(other, "abc"));
    dtdb_bf_buffer_free(sealed);
    uint8_t* copy = nullptr;
    uint32_t copy_length = 0;
    ASSERT_EQ(dtdb_bf_key_copy(&copy, &copy_length), DTDB_CODEC_OK);
    EXPECT_EQ(std::vector<uint8_t>(copy, copy + copy_length), other);
    dtdb_bf_buffer_free(copy);
    // Once the key is freed, has_key is false and key_copy refuses with DTDB_CODEC_BAD.
    dtdb_bf_key_free();
    EXPECT_FALSE(dtdb_bf_has_key());
    EXPECT_EQ(dtdb_bf_key_copy(&copy, &copy_length), DTDB_CODEC_BAD);
    // A zero key length and a null key pointer are both refused.
    EXPECT_EQ(dtdb_bf_set_key(key.data(), 0), DTDB_CODEC_BAD);
    EXPECT_EQ(dtdb_bf_set_key(nullptr, 8), DTDB_CODEC_BAD);
}

// The three malformed inputs are: fewer than the 4 bytes of a length word; a length of 1 followed
// by 2 bytes, which is no whole block; and a length of 9 with only one 8-byte block. Each is
// refused, and the output pointer stays null.
TEST(Cipher, MalformedEnc1IsRefused) {
    const auto key = dtdb_test::identity().key;
    ASSERT_EQ(dtdb_bf_set_key(key.data(), 64), DTDB_CODEC_OK);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"shorter than the length word", {0, 0, 0}},
        {"part of a block", {0, 0, 0, 1, 0xAA, 0xBB}},
        {"length beyond the blocks", {0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto& c : cases) {
        uint8_t* out = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(dtdb_bf_decrypt_buffer(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &out, &n),
                  DTDB_CODEC_BAD)
            << c.what;
        EXPECT_EQ(out, nullptr);
    }
    // A bare length word of 0 is an empty value.
    const uint8_t empty[4] = {0, 0, 0, 0};
    uint8_t* out = nullptr;
    uint32_t n = 7;
    // n starts at 7, so reading 0 afterwards shows that the call wrote the empty length.
    ASSERT_EQ(dtdb_bf_decrypt_buffer(empty, 4, &out, &n), DTDB_CODEC_OK);
    EXPECT_EQ(n, 0u);
    dtdb_bf_buffer_free(out);
    dtdb_bf_key_free();
}

// One block under the schedule in force: two big-endian halves, as the reference cipher sees the
// eight bytes; deciphering gives them back. Either release ends the key, and one may follow the other.
TEST(Cipher, BlocksAreBigEndianHalvesAndEitherReleaseEndsTheKey) {
    const auto key = dtdb_test::identity().key;
    ASSERT_EQ(dtdb_bf_set_key(key.data(), 64), DTDB_CODEC_OK);
    const struct {
        uint32_t left, right;
    } blocks[] = {{0, 0}, {0x01234567, 0x89ABCDEF}, {0xFFFFFFFF, 0xFFFFFFFF}, {0x80000000, 1}};
    for (const auto& b : blocks) {
        // The halves are laid out most significant byte first; {0x01234567, 0x89ABCDEF} becomes 01
        // 23 45 67 89 AB CD EF.
        std::string plain(8, '\0');
        for (int i = 0; i < 4; ++i) {
            plain[i] = static_cast<char>(b.left >> (24 - 8 * i));
            plain[4 + i] = static_cast<char>(b.right >> (24 - 8 * i));
        }
        const std::vector<uint8_t> sealed = reference_enc1(key, plain);  // length word, then the block
        uint32_t left = b.left, right = b.right;
        dtdb_bf_encrypt_block(&left, &right);
        // The block routine's left half must equal bytes 4 to 7 of the reference output read
        // big-endian, and the right half must equal bytes 8 to 11. Bytes 0 to 3 are the length
        // word.
        EXPECT_EQ(left, uint32_t{sealed[4]} << 24 | uint32_t{sealed[5]} << 16 | uint32_t{sealed[6]} << 8 |
                            sealed[7]);
        EXPECT_EQ(right, uint32_t{sealed[8]} << 24 | uint32_t{sealed[9]} << 16 | uint32_t{sealed[10]} << 8 |
                             sealed[11]);
        dtdb_bf_decrypt_block(&left, &right);
        EXPECT_EQ(left, b.left);
        EXPECT_EQ(right, b.right);
    }

    // Both release functions are tried: each ends the key, and calling both again afterwards still
    // leaves has_key false.
    for (auto release : {dtdb_bf_key_release, dtdb_bf_key_free}) {
        ASSERT_EQ(dtdb_bf_set_key(key.data(), 64), DTDB_CODEC_OK);
        release();
        EXPECT_FALSE(dtdb_bf_has_key());
        dtdb_bf_key_release();
        dtdb_bf_key_free();
        EXPECT_FALSE(dtdb_bf_has_key());
    }
}

// The standard vectors cover 1 to 6 bytes, so every padding case is tested; "\xFB\xFF" encodes to
// "+/8=" and so uses both non-alphanumeric characters of the alphabet.
TEST(Base64, VectorsBothWaysAndStrictDecoding) {
    const struct {
        const char* plain;
        const char* text;
    } vectors[] = {{"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},     {"foob", "Zm9vYg=="},
                   {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="}};
    for (const auto& v : vectors) {
        char* text = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(dtdb_base64_encode(reinterpret_cast<const uint8_t*>(v.plain),
                                     static_cast<uint32_t>(std::strlen(v.plain)), &text, &length),
                  DTDB_CODEC_OK);
        EXPECT_EQ(std::string(text, length), v.text);
        dtdb_bf_buffer_free(text);
        uint8_t* bytes = nullptr;
        ASSERT_EQ(dtdb_base64_decode(v.text, static_cast<uint32_t>(std::strlen(v.text)), &bytes, &length),
                  DTDB_CODEC_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), v.plain);
        dtdb_bf_buffer_free(bytes);
    }
    // The refused texts are: a length that is not a multiple of 4; padding in data positions; a
    // group that opens with padding; data after padding; a space; a newline; and '-'. The output
    // pointer must stay null for each.
    for (const char* bad : {"Zg=", "Zm9", "Z===", "====", "Zg=a", "TW=E", "Zm 9", "Zm9v\n", "Zm-v"}) {
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(dtdb_base64_decode(bad, static_cast<uint32_t>(std::strlen(bad)), &bytes, &length),
                  DTDB_CODEC_BAD)
            << bad;
        EXPECT_EQ(bytes, nullptr);
    }
    // The codec layer: an empty input succeeds with no output.
    char* text = reinterpret_cast<char*>(1);
    uint32_t length = 5;
    EXPECT_EQ(dtdb_codec_base64_encode(reinterpret_cast<const uint8_t*>(""), 0, &text, &length), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(length, 0u);
    uint8_t* bytes = nullptr;
    // The codec layer reports a refused text as -1, where dtdb_base64_decode reports
    // DTDB_CODEC_BAD.
    EXPECT_EQ(dtdb_codec_base64_decode("Zg=", 3, &bytes, &length), -1);
}

// The service's decoder shares the kit's core but keeps its own rules: where the two part, the
// kit's decoder answers one thing and the service's another.
TEST(Base64, WhereTheServiceRulesPartFromTheKits) {
    // The decoded bytes, or the code as text.
    const auto kit = [](const std::string& text) -> std::string {
        uint8_t* bytes = nullptr;
        uint32_t n = 0;
        const mk_error e = mk_base64_decode(text.data(), static_cast<uint32_t>(text.size()), &bytes, &n, 0);
        if (e != MK_OK) {
            char code[16];
            // An error code is returned as eight hex digits so the table can hold it as text, for
            // example "900C0004".
            std::snprintf(code, sizeof code, "%08X", e);
            return code;
        }
        std::string out(reinterpret_cast<char*>(bytes), n);
        mk_mem_free(bytes);
        return out;
    };
    const auto service = [](const std::string& text) -> std::string {
        uint8_t* bytes = nullptr;
        uint32_t n = 0;
        const int code = dtdb_base64_decode(text.data(), static_cast<uint32_t>(text.size()), &bytes, &n);
        // A refusal is returned as the decimal code, so "1" in the table is a refused text.
        if (code != DTDB_CODEC_OK) return std::to_string(code);
        // The service decoder also writes a zero byte right after the n decoded bytes.
        EXPECT_EQ(bytes[n], 0) << "terminator";
        std::string out(reinterpret_cast<char*>(bytes), n);
        dtdb_bf_buffer_free(bytes);
        return out;
    };
    // The kit decoder refuses empty text but accepts an unpadded last group and stops at the first
    // padding, dropping what follows. The service decoder returns empty for empty text and refuses
    // all of those.
    const struct {
        const char* what;
        std::string text, kit, service;
    } cases[] = {
        {"empty text", "", "900C0004", ""},
        {"unpadded last group", "Zm9vYg", "foo", "1"},
        {"a lone character", "Z", "", "1"},
        {"groups after the padding", "Zg==Zm9v", "f", "1"},
        {"text after the padding", "Zm8=trailing", "fo", "1"},
        {"a character after one \"=\"", "TW=E", "900C000B", "1"},
        {"padding that starts a group", "====", "900C000B", "1"},
        {"a line break", "Zm9v\n", "900C0004", "1"},
        // Where they agree: whole groups, "=" as the last one or two characters.
        {"whole groups", "Zm9vYmFy", "foobar", "foobar"},
        {"one \"=\"", "Zm9vYmE=", "fooba", "fooba"},
        {"two \"=\"", "Zm9vYg==", "foob", "foob"},
    };
    // The memory layer is shut down only if this test's init succeeded, which leaves it as it was
    // found otherwise.
    const bool started_here = mk_mem_init() == MK_OK;  // the kit's decoder needs the memory layer
    for (const auto& c : cases) {
        EXPECT_EQ(kit(c.text), c.kit) << c.what;
        EXPECT_EQ(service(c.text), c.service) << c.what;
    }
    if (started_here) mk_mem_shutdown();
}

}  // namespace
