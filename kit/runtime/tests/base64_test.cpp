/*
 * Tests the kit's base64 encoder, decoder and size helpers, checking exact outputs, the strict
 * decoding rules, error codes and agreement with OpenSSL's EVP_EncodeBlock. Small wrappers copy
 * each result into a std::string and free the kit's buffer. Each test runs between mk_mem_init and
 * mk_mem_shutdown because the codec allocates its results through the kit's memory layer. The last
 * test shows that encoding and decoding fail while that layer is stopped.
 */
#include "kit/runtime/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kit/runtime/mem.h"

namespace {

class Base64 : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(mk_mem_init(), 0u); }
    void TearDown() override { mk_mem_shutdown(); }

    static std::string encode(const std::string& bytes, int terminate, uint32_t* length = nullptr) {
        char* text = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(mk_base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()),
                                   static_cast<uint32_t>(bytes.size()), &text, &n, terminate),
                  0u);
        if (length) *length = n;
        // With terminate set, n counts the trailing NUL. So "Ma" gives n = 5, and the string keeps
        // only the first 4 characters.
        std::string out(text, terminate ? n - 1 : n);
        if (terminate) {
            EXPECT_EQ(text[n - 1], '\0');
        }
        mk_mem_free(text);
        return out;
    }
    // The decoded bytes, or the error code as text.
    static std::string decode(const std::string& text) {
        // A sentinel pointer value, so the failure branch can tell that a refused decode left the
        // out pointer untouched.
        uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
        uint32_t n = 0;
        mk_error e = mk_base64_decode(text.data(), static_cast<uint32_t>(text.size()), &bytes, &n, 0);
        if (e != 0) {
            EXPECT_EQ(bytes, reinterpret_cast<uint8_t*>(1));  // nothing handed out on failure
            // "error " plus eight hex digits is 14 characters; with the NUL that is 15, inside the
            // 16-byte buffer.
            char code[16];
            std::snprintf(code, sizeof code, "error %08X", e);
            return code;
        }
        std::string out(reinterpret_cast<char*>(bytes), n);
        mk_mem_free(bytes);
        return out;
    }
};

TEST_F(Base64, EncodesGroupsAndPadding) {
    EXPECT_EQ(encode("Man", 0), "TWFu");
    EXPECT_EQ(encode("Ma", 0), "TWE=");
    EXPECT_EQ(encode("M", 0), "TQ==");
    EXPECT_EQ(encode("", 0), "");
    uint32_t length = 0;
    EXPECT_EQ(encode("Ma", 1, &length), "TWE=");
    EXPECT_EQ(length, 5u);

    uint32_t size = 0;
    EXPECT_EQ(mk_base64_encoded_size(3, &size, 0), 0u);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(mk_base64_encoded_size(3, &size, 1), 0u);
    EXPECT_EQ(size, 7u);
    // An input length whose encoded size cannot fit in 32 bits fails with the same code as the
    // null input below.
    EXPECT_EQ(mk_base64_encoded_size(0xFFFFFFFFu, &size, 0), 0x900C0004u);
    // Eight text characters decode to at most 6 bytes, and the terminator makes 7.
    EXPECT_EQ(mk_base64_decoded_size(8, &size, 1), 0u);
    EXPECT_EQ(size, 7u);
    char* text = nullptr;
    EXPECT_EQ(mk_base64_encode(nullptr, 1, &text, &length, 0), 0x900C0004u);
}

TEST_F(Base64, DecodesStrictly) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"TWE=", "Ma"},
        {"TWFu", "Man"},
        {"TQ==", "M"},
        {"TQ==trailing ignored", "M"},
        {"TWE=xx", "Ma"},
        {"TWFuTQ", "Man"},  // an unpadded last group is dropped
        {"TWFuTWE", "Man"},
        {"TW=E", "error 900C000B"},
        {"TW=", "error 900C000B"},
        {"T===", "error 900C000B"},
        {"=AAA", "error 900C000B"},
        {"TW\nFu", "error 900C0004"},
        {"TW Fu", "error 900C0004"},
        {"TW-u", "error 900C0004"},
        {"", "error 900C0004"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.text), c.want) << c.text;

    uint8_t* bytes = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(mk_base64_decode("TWE=", 4, &bytes, &n, 1), 0u);
    EXPECT_EQ(n, 3u);
    // With terminate set, the count includes a zero byte after the two decoded bytes.
    EXPECT_EQ(bytes[2], 0);
    mk_mem_free(bytes);
}

// The strict form that the converter and the secondary client accept, and the size it decodes to.
TEST_F(Base64, StrictFormAndItsLength) {
    const struct {
        const char* text;
        mk_error code;
        uint32_t bytes;
    } cases[] = {
        {"", 0, 0},
        {"TWFu", 0, 3},
        {"TWE=", 0, 2},
        {"TQ==", 0, 1},
        {"TWFuTQ==", 0, 4},
        {"TWFuTQ", 0x900C000B, 0},
        {"TQ==TWFu", 0x900C000B, 0},
        {"TW=E", 0x900C000B, 0},
        {"T===", 0x900C000B, 0},
        {"TW\nF", 0x900C000B, 0},
    };
    // Unlike mk_base64_decode, this call refuses missing padding and text after padding, yet
    // accepts empty text as 0 bytes.
    for (const auto& c : cases) {
        // 77 marks the out value, so the check below can see that a failed call leaves it alone.
        uint32_t bytes = 77;
        EXPECT_EQ(mk_base64_strict_length(c.text, static_cast<uint32_t>(std::strlen(c.text)), &bytes), c.code)
            << c.text;
        EXPECT_EQ(bytes, c.code == 0 ? c.bytes : 77u) << c.text;
    }
    uint32_t bytes = 0;
    EXPECT_EQ(mk_base64_strict_length(nullptr, 4, &bytes), 0x900C0004u);
    EXPECT_EQ(mk_base64_strict_length("TWFu", 4, nullptr), 0x900C0004u);
}

TEST_F(Base64, MatchesTheReferenceOnRandomInput) {
    std::mt19937 rng(7);
    for (int i = 0; i < 500; ++i) {
        std::string bytes(rng() % 200, '\0');
        for (char& b : bytes) b = static_cast<char>(rng());
        // Four characters for each started 3-byte group, plus EVP_EncodeBlock's NUL; the extra
        // group covers the rounding.
        std::vector<unsigned char> ref(4 * (bytes.size() / 3 + 1) + 1);
        int n = EVP_EncodeBlock(ref.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
        std::string text = encode(bytes, 0);
        ASSERT_EQ(text, std::string(reinterpret_cast<char*>(ref.data()), static_cast<size_t>(n)));
        // Empty input is skipped because decode refuses empty text.
        if (!bytes.empty()) {
            ASSERT_EQ(decode(text), bytes);
        }
    }
}

TEST_F(Base64, FailsWhileMemoryIsStopped) {
    mk_mem_shutdown();
    char* text = nullptr;
    uint8_t* bytes = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(mk_base64_encode(reinterpret_cast<const uint8_t*>("a"), 1, &text, &n, 0), 0x900C0001u);
    EXPECT_EQ(mk_base64_decode("TQ==", 4, &bytes, &n, 0), 0x900C0001u);
    // Restarts the memory layer so that TearDown's mk_mem_shutdown has a started layer to stop.
    mk_mem_init();
}

}  // namespace
