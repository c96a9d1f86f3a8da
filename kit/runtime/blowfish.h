// The Blowfish block cipher: 64-bit blocks, 16 rounds, the initial P-array and S-boxes from the
// hexadecimal digits of pi, keys of 1 to 72 bytes used cyclically over the whole schedule (a
// 64-byte key is used whole, not cut at 56 bytes).
//
// The core keeps no state of its own: callers hold an mk_blowfish schedule. The card files and the
// secondary service client each keep theirs and put their own interfaces on top; both store their
// enciphered bytes in the section form below.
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

// The length-prefixed section: the plain length N as a big-endian u32, then the N plain bytes
// zero-padded to a multiple of 8 and enciphered in ECB as above.

// 4 + N rounded up to a multiple of 8; 64 bits wide, so that no length wraps.
uint64_t mk_blowfish_section_size(uint32_t plain_length);
// Writes the section of `length` plain bytes (null when 0) to `out`, which holds
// mk_blowfish_section_size(length) bytes.
void mk_blowfish_section_seal(const mk_blowfish* schedule, const uint8_t* plain, uint32_t length,
                              uint8_t* out);
// Checks the form of a section of `size` bytes, the length word and whole blocks behind it, and
// gives the plain length it states. 0x9007000B when the size is not 4 plus whole blocks or the
// stated length exceeds the blocks; 0x90070004 for null pointers.
mk_error mk_blowfish_section_check(const uint8_t* section, uint32_t size, uint32_t* plain_length);
// Deciphers the blocks of a checked section of `size` bytes into `out` (size - 4 bytes): the plain
// bytes followed by their zero padding.
void mk_blowfish_section_open(const mk_blowfish* schedule, const uint8_t* section, uint32_t size,
                              uint8_t* out);
