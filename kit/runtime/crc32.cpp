// CRC-32, sliced eight bytes at a time: table k holds the CRC of a byte followed by k zero bytes.
#include "kit/runtime/crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr Tables k_tables = make_tables();

uint32_t update(uint32_t crc, const uint8_t* p, size_t n) {
    while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        crc = (crc >> 8) ^ k_tables[0][(crc ^ *p++) & 0xFF];
        --n;
    }
    while (n >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        if constexpr (std::endian::native == std::endian::big) {
            lo = __builtin_bswap32(lo);
            hi = __builtin_bswap32(hi);
        }
        lo ^= crc;
        crc = k_tables[7][lo & 0xFF] ^ k_tables[6][(lo >> 8) & 0xFF] ^ k_tables[5][(lo >> 16) & 0xFF] ^
              k_tables[4][lo >> 24] ^ k_tables[3][hi & 0xFF] ^ k_tables[2][(hi >> 8) & 0xFF] ^
              k_tables[1][(hi >> 16) & 0xFF] ^ k_tables[0][hi >> 24];
        p += 8;
        n -= 8;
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
