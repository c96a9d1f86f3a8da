/*
 * Checks the mk_md5_op digest against fixed published digests and against the OpenSSL MD5 of
 * random data fed in random pieces. Each digest goes through init, update and finish on one
 * context. It is then read from ctx.digest as 16 bytes and printed as uppercase hex, so the two
 * texts compare directly.
 */
#include "kit/runtime/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Writes two uppercase hex digits per byte; the three-byte buffer holds both digits and the
// terminating zero that snprintf adds.
std::string hex(const uint8_t* d, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", d[i]);
        s += b;
    }
    return s;
}

std::string md5_of(const std::string& text) {
    mk_md5_ctx ctx;
    EXPECT_EQ(mk_md5_op(MK_MD5_INIT, &ctx, nullptr, 0), 0);
    EXPECT_EQ(mk_md5_op(MK_MD5_UPDATE, &ctx, text.data(), static_cast<uint32_t>(text.size())), 0);
    EXPECT_EQ(mk_md5_op(MK_MD5_FINISH, &ctx, nullptr, 0), 0);
    return hex(ctx.digest, 16);
}

TEST(Md5, PublishedDigests) {
    struct Case {
        std::string text, digest;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const Case& c : cases) EXPECT_EQ(md5_of(c.text), c.digest) << c.text;
    mk_md5_ctx ctx;
    // An operation code the function does not accept, here 3, returns -1, and so does a null
    // context.
    EXPECT_EQ(mk_md5_op(3, &ctx, nullptr, 0), -1);
    EXPECT_EQ(mk_md5_op(MK_MD5_INIT, nullptr, nullptr, 0), -1);
}

TEST(Md5, MatchesTheReferenceInAnyPieces) {
    std::mt19937 rng(11);
    for (int i = 0; i < 300; ++i) {
        // Lengths run from 0 to 999, so the empty input is among the cases.
        std::vector<uint8_t> data(rng() % 1000);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        uint8_t ref[16];
        unsigned ref_len = 0;
        EVP_Digest(data.data(), data.size(), ref, &ref_len, EVP_md5(), nullptr);
        // Fed in random pieces, so block boundaries fall everywhere.
        mk_md5_ctx ctx;
        mk_md5_op(MK_MD5_INIT, &ctx, nullptr, 0);
        size_t pos = 0;
        while (pos < data.size()) {
            // Pieces are 0 to 129 bytes long, so zero-length updates occur too; the minimum keeps
            // the last piece inside the data.
            size_t n = std::min<size_t>(data.size() - pos, rng() % 130);
            mk_md5_op(MK_MD5_UPDATE, &ctx, data.data() + pos, static_cast<uint32_t>(n));
            pos += n;
        }
        mk_md5_op(MK_MD5_FINISH, &ctx, nullptr, 0);
        ASSERT_EQ(hex(ctx.digest, 16), hex(ref, 16)) << data.size();
    }
}

}  // namespace
