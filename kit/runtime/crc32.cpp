// CRC-32, sliced sixteen bytes at a time: table k holds the CRC of a byte followed by k zero bytes.
#include "kit/runtime/crc32.h"

#include <array>
#include <bit>
#include <cstring>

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

}  // namespace

uint32_t mk_crc32(const void* bytes, size_t count, uint32_t* running_state) {
    if (bytes == nullptr) return 0;
    uint32_t crc = running_state ? *running_state : 0xFFFFFFFFu;
    crc = update(crc, static_cast<const uint8_t*>(bytes), count);
    if (running_state) *running_state = crc;
    return ~crc;
}
