// The Blowfish block cipher: 64-bit blocks, 16 rounds, the initial P-array and S-boxes from the
// hexadecimal digits of pi, keys of 1 to 72 bytes used cyclically over the whole schedule (a
// 64-byte key is used whole, not cut at 56 bytes).
//
// The core keeps no state of its own: callers hold an mk_blowfish schedule. The card files and the
// secondary service client each keep theirs and put their own interfaces on top.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/runtime/error.h"

struct mk_blowfish {
    uint32_t p[18];
    uint32_t s[4][256];
};

// Runs the key schedule. 0x90070004 for a null schedule or key, or a length outside 1..72; the
// schedule is then left as it was.
mk_error mk_blowfish_set_key(mk_blowfish* schedule, const uint8_t* key, size_t length);

// One block as its two 32-bit halves (left, right), in place.
void mk_blowfish_encrypt_block(const mk_blowfish* schedule, uint32_t* left, uint32_t* right);
void mk_blowfish_decrypt_block(const mk_blowfish* schedule, uint32_t* left, uint32_t* right);

// ECB over whole 8-byte blocks of bytes, each block read and written as two big-endian halves
// (bytes 0 to 3 the left half). `in` and `out` may be the same buffer; `length` is rounded down to
// a multiple of 8.
void mk_blowfish_encrypt_ecb(const mk_blowfish* schedule, const uint8_t* in, uint8_t* out, size_t length);
void mk_blowfish_decrypt_ecb(const mk_blowfish* schedule, const uint8_t* in, uint8_t* out, size_t length);
