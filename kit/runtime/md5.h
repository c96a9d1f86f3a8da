// MD5 message digest (RFC 1321) through one operation function.
#pragma once

#include <cstdint>

struct mk_md5_ctx {
    uint32_t bit_count[2];  // number of bits fed, low word first
    uint32_t state[4];
    uint8_t block[64];   // bytes of the block not yet processed
    uint8_t digest[16];  // the digest after MK_MD5_FINISH
};

enum mk_md5_operation : int {
    MK_MD5_INIT = 0,
    MK_MD5_FINISH = 1,  // pads, processes the rest and leaves the digest in the context
    MK_MD5_UPDATE = 2,
};

// Answers 0, or -1 for an unknown operation or a null context (or null bytes with a count).
int mk_md5_op(int op, mk_md5_ctx* context, const void* bytes, uint32_t count);
