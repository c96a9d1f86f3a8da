// MD5 written from RFC 1321: four rounds of sixteen steps over 64-byte blocks, little-endian
// words, padding with 0x80, zeros and the bit length.
#include "kit/runtime/md5.h"

#include <bit>
#include <cstring>

#include "kit/runtime/byteorder.h"

namespace {

// One MD5 step: add the round function, the message word and the constant to a, rotate left by s,
// then add b. The macro expands to two statements, so each use stands as its own statement.
#define MK_MD5_STEP(f, a, b, c, d, x, s, t) \
    a += f(b, c, d) + (x) + (t);            \
    a = std::rotl(a, s) + b

// A bitwise select: where x has a 1 the result takes y's bit, else z's bit. z ^ (x & (y ^ z))
// equals (x & y) | (~x & z).
inline uint32_t f_f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// The same select with z choosing: x's bit where z is 1, y's bit where z is 0.
inline uint32_t f_g(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t f_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t f_i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// The sixteen words are read little-endian. The four rounds visit them in different orders: the
// first goes 0 to 15, the second steps by 5 from 1, the third by 3 from 5, and the fourth by 7
// from 0.
void transform(uint32_t state[4], const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = mk_load_le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    MK_MD5_STEP(f_f, a, b, c, d, x[0], 7, 0xd76aa478);
    MK_MD5_STEP(f_f, d, a, b, c, x[1], 12, 0xe8c7b756);
    MK_MD5_STEP(f_f, c, d, a, b, x[2], 17, 0x242070db);
    MK_MD5_STEP(f_f, b, c, d, a, x[3], 22, 0xc1bdceee);
    MK_MD5_STEP(f_f, a, b, c, d, x[4], 7, 0xf57c0faf);
    MK_MD5_STEP(f_f, d, a, b, c, x[5], 12, 0x4787c62a);
    MK_MD5_STEP(f_f, c, d, a, b, x[6], 17, 0xa8304613);
    MK_MD5_STEP(f_f, b, c, d, a, x[7], 22, 0xfd469501);
    MK_MD5_STEP(f_f, a, b, c, d, x[8], 7, 0x698098d8);
    MK_MD5_STEP(f_f, d, a, b, c, x[9], 12, 0x8b44f7af);
    MK_MD5_STEP(f_f, c, d, a, b, x[10], 17, 0xffff5bb1);
    MK_MD5_STEP(f_f, b, c, d, a, x[11], 22, 0x895cd7be);
    MK_MD5_STEP(f_f, a, b, c, d, x[12], 7, 0x6b901122);
    MK_MD5_STEP(f_f, d, a, b, c, x[13], 12, 0xfd987193);
    MK_MD5_STEP(f_f, c, d, a, b, x[14], 17, 0xa679438e);
    MK_MD5_STEP(f_f, b, c, d, a, x[15], 22, 0x49b40821);

    MK_MD5_STEP(f_g, a, b, c, d, x[1], 5, 0xf61e2562);
    MK_MD5_STEP(f_g, d, a, b, c, x[6], 9, 0xc040b340);
    MK_MD5_STEP(f_g, c, d, a, b, x[11], 14, 0x265e5a51);
    MK_MD5_STEP(f_g, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    MK_MD5_STEP(f_g, a, b, c, d, x[5], 5, 0xd62f105d);
    MK_MD5_STEP(f_g, d, a, b, c, x[10], 9, 0x02441453);
    MK_MD5_STEP(f_g, c, d, a, b, x[15], 14, 0xd8a1e681);
    MK_MD5_STEP(f_g, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    MK_MD5_STEP(f_g, a, b, c, d, x[9], 5, 0x21e1cde6);
    MK_MD5_STEP(f_g, d, a, b, c, x[14], 9, 0xc33707d6);
    MK_MD5_STEP(f_g, c, d, a, b, x[3], 14, 0xf4d50d87);
    MK_MD5_STEP(f_g, b, c, d, a, x[8], 20, 0x455a14ed);
    MK_MD5_STEP(f_g, a, b, c, d, x[13], 5, 0xa9e3e905);
    MK_MD5_STEP(f_g, d, a, b, c, x[2], 9, 0xfcefa3f8);
    MK_MD5_STEP(f_g, c, d, a, b, x[7], 14, 0x676f02d9);
    MK_MD5_STEP(f_g, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    MK_MD5_STEP(f_h, a, b, c, d, x[5], 4, 0xfffa3942);
    MK_MD5_STEP(f_h, d, a, b, c, x[8], 11, 0x8771f681);
    MK_MD5_STEP(f_h, c, d, a, b, x[11], 16, 0x6d9d6122);
    MK_MD5_STEP(f_h, b, c, d, a, x[14], 23, 0xfde5380c);
    MK_MD5_STEP(f_h, a, b, c, d, x[1], 4, 0xa4beea44);
    MK_MD5_STEP(f_h, d, a, b, c, x[4], 11, 0x4bdecfa9);
    MK_MD5_STEP(f_h, c, d, a, b, x[7], 16, 0xf6bb4b60);
    MK_MD5_STEP(f_h, b, c, d, a, x[10], 23, 0xbebfbc70);
    MK_MD5_STEP(f_h, a, b, c, d, x[13], 4, 0x289b7ec6);
    MK_MD5_STEP(f_h, d, a, b, c, x[0], 11, 0xeaa127fa);
    MK_MD5_STEP(f_h, c, d, a, b, x[3], 16, 0xd4ef3085);
    MK_MD5_STEP(f_h, b, c, d, a, x[6], 23, 0x04881d05);
    MK_MD5_STEP(f_h, a, b, c, d, x[9], 4, 0xd9d4d039);
    MK_MD5_STEP(f_h, d, a, b, c, x[12], 11, 0xe6db99e5);
    MK_MD5_STEP(f_h, c, d, a, b, x[15], 16, 0x1fa27cf8);
    MK_MD5_STEP(f_h, b, c, d, a, x[2], 23, 0xc4ac5665);

    MK_MD5_STEP(f_i, a, b, c, d, x[0], 6, 0xf4292244);
    MK_MD5_STEP(f_i, d, a, b, c, x[7], 10, 0x432aff97);
    MK_MD5_STEP(f_i, c, d, a, b, x[14], 15, 0xab9423a7);
    MK_MD5_STEP(f_i, b, c, d, a, x[5], 21, 0xfc93a039);
    MK_MD5_STEP(f_i, a, b, c, d, x[12], 6, 0x655b59c3);
    MK_MD5_STEP(f_i, d, a, b, c, x[3], 10, 0x8f0ccc92);
    MK_MD5_STEP(f_i, c, d, a, b, x[10], 15, 0xffeff47d);
    MK_MD5_STEP(f_i, b, c, d, a, x[1], 21, 0x85845dd1);
    MK_MD5_STEP(f_i, a, b, c, d, x[8], 6, 0x6fa87e4f);
    MK_MD5_STEP(f_i, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    MK_MD5_STEP(f_i, c, d, a, b, x[6], 15, 0xa3014314);
    MK_MD5_STEP(f_i, b, c, d, a, x[13], 21, 0x4e0811a1);
    MK_MD5_STEP(f_i, a, b, c, d, x[4], 6, 0xf7537e82);
    MK_MD5_STEP(f_i, d, a, b, c, x[11], 10, 0xbd3af235);
    MK_MD5_STEP(f_i, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    MK_MD5_STEP(f_i, b, c, d, a, x[9], 21, 0xeb86d391);

    // Adding to the incoming state, rather than replacing it, chains each block onto the ones
    // before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef MK_MD5_STEP

// bit_count is a 64-bit bit count split into a low and a high word. used is the number of bytes
// waiting in ctx->block: after 70 bytes the low word is 560, 560 >> 3 = 70, and 70 & 63 = 6.
void update(mk_md5_ctx* ctx, const uint8_t* p, uint32_t n) {
    uint32_t used = (ctx->bit_count[0] >> 3) & 63;
    // n << 3 can wrap the low word, and a result smaller than the old value means a carry. The top
    // three bits of n that the shift drops are added through n >> 29. For n = 0x20000000 the low
    // word gains 0 and the high word gains 1.
    uint32_t low = ctx->bit_count[0] + (n << 3);
    if (low < ctx->bit_count[0]) ++ctx->bit_count[1];
    ctx->bit_count[0] = low;
    ctx->bit_count[1] += n >> 29;
    // A partly filled block is completed first. If the new bytes cannot fill it, they are only
    // stored.
    if (used > 0) {
        uint32_t take = 64 - used;
        if (n < take) {
            std::memcpy(ctx->block + used, p, n);
            return;
        }
        std::memcpy(ctx->block + used, p, take);
        transform(ctx->state, ctx->block);
        p += take;
        n -= take;
    }
    // Whole blocks are hashed straight from the caller's bytes; any remainder starts the next
    // block at offset 0.
    for (; n >= 64; p += 64, n -= 64) transform(ctx->state, p);
    if (n) std::memcpy(ctx->block, p, n);
}

void finish(mk_md5_ctx* ctx) {
    // The length is captured before padding because the padding update also advances bit_count.
    uint8_t length[8];
    mk_store_le32(length, ctx->bit_count[0]);
    mk_store_le32(length + 4, ctx->bit_count[1]);
    uint32_t used = (ctx->bit_count[0] >> 3) & 63;
    static const uint8_t k_padding[64] = {0x80};
    // Padding brings the byte count to 56 mod 64. With used = 10 it adds 46 bytes; with used = 60
    // it adds 60, since 120 = 56 + 64. The 8 length bytes then finish the last block exactly. The
    // padding is 64 bytes at most (used = 56), which k_padding holds.
    update(ctx, k_padding, used < 56 ? 56 - used : 120 - used);
    update(ctx, length, 8);
    for (int i = 0; i < 4; ++i) mk_store_le32(ctx->digest + 4 * i, ctx->state[i]);
}

}  // namespace

// Calls go INIT, any number of UPDATEs, then FINISH, after which context->digest holds the 16-byte
// result. -1 means a null context, an unknown op, or null bytes with a non-zero count; a zero
// count is accepted even with null bytes.
int mk_md5_op(int op, mk_md5_ctx* context, const void* bytes, uint32_t count) {
    if (context == nullptr) return -1;
    switch (op) {
        case MK_MD5_INIT:
            // Zeroing the whole context resets the bit count, so the first update starts at block
            // offset 0. The four words that follow are the MD5 initial state.
            std::memset(context, 0, sizeof *context);
            context->state[0] = 0x67452301;
            context->state[1] = 0xEFCDAB89;
            context->state[2] = 0x98BADCFE;
            context->state[3] = 0x10325476;
            return 0;
        case MK_MD5_UPDATE:
            if (count == 0) return 0;
            if (bytes == nullptr) return -1;
            update(context, static_cast<const uint8_t*>(bytes), count);
            return 0;
        case MK_MD5_FINISH:
            finish(context);
            return 0;
        default:
            return -1;
    }
}
