// Handling of key material shared by the ciphers, the key wrap, the message envelope and the random
// pool: wiping that the compiler cannot drop, comparing tags in constant time, fixed buffers that
// wipe themselves, and MD5 over several parts whose context is wiped when it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kit/runtime/md5.h"

// Overwrites n bytes with zeros through a volatile pointer, so the stores stay even when the
// memory is not read again.
inline void mk_secret_wipe(void* p, size_t n) {
    volatile uint8_t* b = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) b[i] = 0;
}

// True when the n bytes at a and b are the same. Every byte is looked at whatever the first
// difference, so the time taken says nothing about how much of a tag was right.
inline bool mk_secret_equal(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// A zero-filled buffer of key material, wiped when it goes out of scope.
template <size_t N>
struct mk_secret {
    uint8_t bytes[N] = {};
    ~mk_secret() { mk_secret_wipe(bytes, N); }
};

// MD5 of the concatenation of the parts added. Parts of any size are fed in steps the digest's
// 32-bit count can take.
class mk_md5_sum {
  public:
    mk_md5_sum() { mk_md5_op(MK_MD5_INIT, &ctx_, nullptr, 0); }
    ~mk_md5_sum() { mk_secret_wipe(&ctx_, sizeof ctx_); }
    mk_md5_sum(const mk_md5_sum&) = delete;
    mk_md5_sum& operator=(const mk_md5_sum&) = delete;

    mk_md5_sum& add(const uint8_t* bytes, size_t n) {
        while (n > 0) {
            uint32_t step = n > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(n);
            mk_md5_op(MK_MD5_UPDATE, &ctx_, bytes, step);
            bytes += step;
            n -= step;
        }
        return *this;
    }
    void finish(uint8_t digest[16]) {
        mk_md5_op(MK_MD5_FINISH, &ctx_, nullptr, 0);
        std::memcpy(digest, ctx_.digest, 16);
    }

  private:
    mk_md5_ctx ctx_;
};
