// The kit's Blowfish, MD5 and CRC-32 next to the reference implementations, over the same
// buffers. Each pair reports bytes per second; the ratio reference/ours is the figure to watch.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>
#pragma GCC diagnostic pop

#include <memory>
#include <random>
#include <vector>

#include "kit/runtime/blowfish.h"
#include "kit/runtime/crc32.h"
#include "kit/runtime/md5.h"

namespace {

// Takes the low 8 bits of each mt19937 output. A given seed always yields the same bytes, so each
// ours/reference pair (seeds 2, 3 and 4) works on identical data.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// One 64-byte key, built during static initialisation and shared by both Blowfish benchmarks.
const std::vector<uint8_t> k_key = random_bytes(64, 1);

// Encrypts in place, so each iteration enciphers the previous iteration's output. Only the key
// schedule is set up outside the loop.
void BM_BlowfishEcb_Ours(benchmark::State& state) {
    auto data = random_bytes(static_cast<size_t>(state.range(0)), 2);
    auto schedule = std::make_unique<mk_blowfish>();
    mk_blowfish_set_key(schedule.get(), k_key.data(), k_key.size());
    for (auto _ : state) {
        mk_blowfish_encrypt_ecb(schedule.get(), data.data(), data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BM_BlowfishEcb_OpenSSL(benchmark::State& state) {
    auto data = random_bytes(static_cast<size_t>(state.range(0)), 2);
    BF_KEY schedule;
    BF_set_key(&schedule, static_cast<int>(k_key.size()), k_key.data());
    for (auto _ : state) {
        // BF_ecb_encrypt handles one 8-byte block per call, so the loop steps by 8. Both sizes, 64
        // and 65536, are multiples of 8, so no partial block is left over.
        for (size_t i = 0; i < data.size(); i += 8) BF_ecb_encrypt(&data[i], &data[i], &schedule, BF_ENCRYPT);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
#pragma GCC diagnostic pop

void BM_Md5_Ours(benchmark::State& state) {
    auto data = random_bytes(static_cast<size_t>(state.range(0)), 3);
    mk_md5_ctx ctx;
    for (auto _ : state) {
        // Init, update and finish run in every iteration, so each digest starts from fresh state,
        // as the OpenSSL side does with EVP_DigestInit_ex.
        mk_md5_op(MK_MD5_INIT, &ctx, nullptr, 0);
        mk_md5_op(MK_MD5_UPDATE, &ctx, data.data(), static_cast<uint32_t>(data.size()));
        mk_md5_op(MK_MD5_FINISH, &ctx, nullptr, 0);
        benchmark::DoNotOptimize(ctx.digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Md5_OpenSSL(benchmark::State& state) {
    auto data = random_bytes(static_cast<size_t>(state.range(0)), 3);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The MD5 implementation is fetched once, outside the loop. Because it was fetched, it is
    // released with EVP_MD_free afterwards.
    const EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    unsigned char digest[16];
    unsigned int n = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md5, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, digest, &n);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_free(const_cast<EVP_MD*>(md5));
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32_Ours(benchmark::State& state) {
    auto data = random_bytes(static_cast<size_t>(state.range(0)), 4);
    for (auto _ : state) benchmark::DoNotOptimize(mk_crc32(data.data(), data.size(), nullptr));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32_Zlib(benchmark::State& state) {
    auto data = random_bytes(static_cast<size_t>(state.range(0)), 4);
    // The zlib CRC starts from 0 for each buffer.
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0L, data.data(), static_cast<uInt>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// Every pair runs at 64 bytes and at 64 KiB (65536 bytes), so the small-input and bulk rates can
// be compared separately.
BENCHMARK(BM_BlowfishEcb_Ours)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_BlowfishEcb_OpenSSL)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_Md5_Ours)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_Md5_OpenSSL)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_Crc32_Ours)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_Crc32_Zlib)->Arg(64)->Arg(64 << 10);

BENCHMARK_MAIN();
