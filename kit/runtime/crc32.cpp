// CRC-32. Long inputs on processors with carry-less multiplication are folded 64 bytes at a time;
// everything else is sliced sixteen bytes at a time: table k holds the CRC of a byte followed by k
// zero bytes.
#include "kit/runtime/crc32.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define SONORAK_CRC32_FOLD 1
#endif

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 16>;

constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int k = 1; k < 16; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr Tables k_tables = make_tables();

uint32_t update(uint32_t crc, const uint8_t* p, size_t n) {
    while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        crc = (crc >> 8) ^ k_tables[0][(crc ^ *p++) & 0xFF];
        --n;
    }
    while (n >= 16) {
        uint32_t w[4];
        std::memcpy(w, p, 16);
        if constexpr (std::endian::native == std::endian::big) {
            for (uint32_t& x : w) x = __builtin_bswap32(x);
        }
        w[0] ^= crc;
        crc = k_tables[15][w[0] & 0xFF] ^ k_tables[14][(w[0] >> 8) & 0xFF] ^
              k_tables[13][(w[0] >> 16) & 0xFF] ^ k_tables[12][w[0] >> 24] ^ k_tables[11][w[1] & 0xFF] ^
              k_tables[10][(w[1] >> 8) & 0xFF] ^ k_tables[9][(w[1] >> 16) & 0xFF] ^ k_tables[8][w[1] >> 24] ^
              k_tables[7][w[2] & 0xFF] ^ k_tables[6][(w[2] >> 8) & 0xFF] ^ k_tables[5][(w[2] >> 16) & 0xFF] ^
              k_tables[4][w[2] >> 24] ^ k_tables[3][w[3] & 0xFF] ^ k_tables[2][(w[3] >> 8) & 0xFF] ^
              k_tables[1][(w[3] >> 16) & 0xFF] ^ k_tables[0][w[3] >> 24];
        p += 16;
        n -= 16;
    }
    while (n-- > 0) crc = (crc >> 8) ^ k_tables[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#if SONORAK_CRC32_FOLD

// Folding rests on x^n mod P. A 128-bit lane holds 16 bytes, the earlier 8 in its low half; in the
// reflected order of this CRC the low half carries the higher powers. Moving a lane n bits further
// along the message multiplies it by x^n: the low half by x^(n+64) and the high half by x^n, each
// replaced by its remainder, which a carry-less multiply takes in one step. A product of reflected
// operands comes out multiplied by one more x, so the constants are x^(n-1) mod P, reflected, in the
// upper 32 bits.
constexpr uint64_t fold_constant(uint32_t n) {
    uint64_t r = 1;  // x^0, in the plain bit order of the polynomial 0x104C11DB7
    for (uint32_t i = 0; i + 1 < n; ++i) {
        r <<= 1;
        if (r & 0x100000000ull) r ^= 0x104C11DB7ull;
    }
    uint64_t reflected = 0;
    for (int bit = 0; bit < 32; ++bit)
        if (r & (1ull << bit)) reflected |= 1ull << (31 - bit);
    return reflected << 32;
}

constexpr uint64_t k_by512_low = fold_constant(512 + 64), k_by512_high = fold_constant(512);
constexpr uint64_t k_by128_low = fold_constant(128 + 64), k_by128_high = fold_constant(128);

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i lane, __m128i constants, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// Folds whole 16-byte blocks of at least 64 bytes into one lane, whose CRC from a zero register
// equals the CRC of the blocks from the given register. *p and *n move past the blocks folded.
__attribute__((target("pclmul,sse2"))) uint32_t fold_blocks(uint32_t crc, const uint8_t** p, size_t* n) {
    const uint8_t* q = *p;
    size_t left = *n;
    const auto load = [](const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    __m128i x0 = _mm_xor_si128(load(q), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load(q + 16), x2 = load(q + 32), x3 = load(q + 48);
    q += 64;
    left -= 64;
    const __m128i by512 =
        _mm_set_epi64x(static_cast<long long>(k_by512_high), static_cast<long long>(k_by512_low));
    while (left >= 64) {
        x0 = fold(x0, by512, load(q));
        x1 = fold(x1, by512, load(q + 16));
        x2 = fold(x2, by512, load(q + 32));
        x3 = fold(x3, by512, load(q + 48));
        q += 64;
        left -= 64;
    }
    const __m128i by128 =
        _mm_set_epi64x(static_cast<long long>(k_by128_high), static_cast<long long>(k_by128_low));
    __m128i x = fold(fold(fold(x0, by128, x1), by128, x2), by128, x3);
    while (left >= 16) {
        x = fold(x, by128, load(q));
        q += 16;
        left -= 16;
    }
    uint8_t lane[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lane), x);
    *p = q;
    *n = left;
    return update(0, lane, sizeof lane);
}

bool can_fold() {
    static const bool supported = __builtin_cpu_supports("pclmul");
    return supported;
}

#endif

uint32_t crc_of(uint32_t crc, const uint8_t* p, size_t n) {
#if SONORAK_CRC32_FOLD
    if (n >= 64 && can_fold()) crc = fold_blocks(crc, &p, &n);
#endif
    return update(crc, p, n);
}

}  // namespace

uint32_t mk_crc32(const void* bytes, size_t count, uint32_t* running_state) {
    if (bytes == nullptr) return 0;
    uint32_t crc = running_state ? *running_state : 0xFFFFFFFFu;
    crc = crc_of(crc, static_cast<const uint8_t*>(bytes), count);
    if (running_state) *running_state = crc;
    return ~crc;
}
