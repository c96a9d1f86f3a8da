#include "kit/runtime/random.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes md5(const Bytes& in) {
    Bytes out(16);
    EVP_Digest(in.data(), in.size(), out.data(), nullptr, EVP_md5(), nullptr);
    return out;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes draw(size_t n) {
    Bytes out(n, 0xEE);
    EXPECT_EQ(mk_rand_bytes(out.data(), n), 0u);
    return out;
}

class Random : public ::testing::Test {
  protected:
    void TearDown() override { mk_rand_use_system(); }
};

TEST_F(Random, GeneratorFollowsItsRecurrence) {
    mk_rand_use_chain(1);
    EXPECT_EQ(mk_rand_next(), 1103527590u);
    mk_rand_use_chain(0x7FFFFFFF);
    EXPECT_EQ(mk_rand_next(), (1103515245ull * 0x7FFFFFFF + 12345) % (1ull << 31));
}

TEST_F(Random, ChainStartsFromTheGeneratorAndFeedsBackEachBlock) {
    mk_rand_use_chain(1);
    // The empty pool is seeded with the generator's next value, most significant byte first.
    uint32_t v = 1103527590u;
    Bytes pool = md5(cat(Bytes(16, 0), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}));
    ASSERT_NE(pool[0], 0);
    Bytes first = md5(pool);
    Bytes second = md5(md5(first));
    Bytes expected = cat(first, Bytes(second.begin(), second.begin() + 4));
    EXPECT_EQ(draw(20), expected);
    // The pool goes on from the last, partial block.
    Bytes after = md5(md5(Bytes(second.begin(), second.begin() + 4)));
    EXPECT_EQ(draw(3), Bytes(after.begin(), after.begin() + 3));

    // The same installation gives the same bytes again.
    mk_rand_use_chain(1);
    EXPECT_EQ(draw(20), expected);
}

TEST_F(Random, SeedsAreMixedIntoThePoolNeverReplaceIt) {
    const Bytes seed = {'r', 'n', 'd', '=', '4', '2'};
    mk_rand_use_chain(5);
    ASSERT_EQ(mk_rand_seed(seed.data(), seed.size()), 0u);
    Bytes pool = md5(cat(Bytes(16, 0), seed));
    ASSERT_NE(pool[0], 0);
    EXPECT_EQ(draw(16), md5(pool));

    // A server that repeats its seed does not bring the pool back to a known state.
    mk_rand_use_chain(5);
    mk_rand_seed(seed.data(), seed.size());
    Bytes once = draw(16);
    mk_rand_seed(seed.data(), seed.size());
    EXPECT_NE(draw(16), once);
}

TEST_F(Random, SystemSourceAndArguments) {
    Bytes a = draw(32);
    Bytes b = draw(32);
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(32, 0xEE));
    uint8_t byte = 0;
    EXPECT_EQ(mk_rand_bytes(nullptr, 4), MK_ERR_RAND_BAD_ARG);
    EXPECT_EQ(mk_rand_bytes(&byte, 0), MK_ERR_RAND_BAD_ARG);
    EXPECT_EQ(mk_rand_seed(nullptr, 4), MK_ERR_RAND_BAD_ARG);
    EXPECT_EQ(mk_rand_seed(&byte, 0), MK_ERR_RAND_BAD_ARG);
    // A failing source leaves zeros, never a partial draw.
    mk_rand_fail_draws(true);
    Bytes failed(8, 0xEE);
    EXPECT_EQ(mk_rand_bytes(failed.data(), failed.size()), MK_ERR_RAND_IO);
    EXPECT_EQ(failed, Bytes(8, 0));
    mk_rand_fail_draws(false);
    // The generator stays inside 31 bits.
    for (int i = 0; i < 1000; ++i) EXPECT_LT(mk_rand_next(), 1u << 31);
}

}  // namespace
