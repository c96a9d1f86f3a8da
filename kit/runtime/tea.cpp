// TEA as published by its authors: 64-bit block, 128-bit key, 32 cycles of the constant 0x9E3779B9.
#include "kit/runtime/tea.h"

#include <cstring>

#include "kit/runtime/secret.h"

namespace {

uint32_t load_le(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void store_le(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

struct Schedule {
    uint32_t k[4];
    explicit Schedule(const uint8_t key[16]) {
        for (int i = 0; i < 4; ++i) k[i] = load_le(key + 4 * i);
    }
    ~Schedule() { mk_secret_wipe(k, sizeof k); }
    void encrypt(uint8_t block[8]) const {
        uint32_t y = load_le(block);
        uint32_t z = load_le(block + 4);
        uint32_t sum = 0;
        for (int cycle = 0; cycle < 32; ++cycle) {
            sum += 0x9E3779B9u;
            y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
            z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
        }
        store_le(block, y);
        store_le(block + 4, z);
    }
};

}  // namespace

void mk_tea_encrypt_block(const uint8_t key[16], uint8_t block[8]) { Schedule(key).encrypt(block); }

void mk_tea_ofb(const uint8_t key[16], const uint8_t iv[16], const uint8_t* input, size_t length,
                uint8_t* output) {
    Schedule schedule(key);
    uint8_t reg[8];
    std::memcpy(reg, iv, 8);
    for (size_t i = 0; i < length; ++i) {
        if (i % 8 == 0) schedule.encrypt(reg);
        output[i] = input[i] ^ reg[i % 8];
    }
    mk_secret_wipe(reg, sizeof reg);
}
