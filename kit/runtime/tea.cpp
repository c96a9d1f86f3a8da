// TEA as published by its authors: 64-bit block, 128-bit key, 32 cycles of the constant 0x9E3779B9.
#include "kit/runtime/tea.h"

#include <cstring>

#include "kit/runtime/byteorder.h"
#include "kit/runtime/secret.h"

namespace {

// Holds the key as four little-endian words for one call. The destructor wipes them, so every path
// that builds a Schedule clears its copy of the key on exit.
struct Schedule {
    uint32_t k[4];
    explicit Schedule(const uint8_t key[16]) {
        for (int i = 0; i < 4; ++i) k[i] = mk_load_le32(key + 4 * i);
    }
    ~Schedule() { mk_secret_wipe(k, sizeof k); }
    void encrypt(uint8_t block[8]) const {
        uint32_t y = mk_load_le32(block);
        uint32_t z = mk_load_le32(block + 4);
        uint32_t sum = 0;
        for (int cycle = 0; cycle < 32; ++cycle) {
            // sum grows before each cycle's two half-updates, so after 32 cycles it is 32 times
            // the constant, modulo 2^32.
            sum += 0x9E3779B9u;
            y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
            z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
        }
        mk_store_le32(block, y);
        mk_store_le32(block + 4, z);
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
        // The register is re-encrypted at bytes 0, 8, 16 and so on. A length of 10 therefore uses
        // two encryptions and leaves 6 keystream bytes of the second one unused.
        if (i % 8 == 0) schedule.encrypt(reg);
        output[i] = input[i] ^ reg[i % 8];
    }
    mk_secret_wipe(reg, sizeof reg);
}
