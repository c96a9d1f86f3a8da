// The card files' Blowfish: one global schedule on the kit's block cipher and the key copy beside
// it; the section form is the kit's.
#include "frontend/bf.h"

#include <cstring>

#include "kit/runtime/blowfish.h"
#include "kit/runtime/byteorder.h"
#include "kit/runtime/mem.h"

namespace {

// Longest key mk_bf_set_key accepts; the lower bound of 1 is checked beside it.
constexpr uint32_t k_max_key = 72;

// The one process-wide cipher state behind every function here. mk_bf_key_reset and
// mk_bf_key_release clear only the key copy, so the schedule keeps enciphering under the last key
// set until the next mk_bf_set_key.
struct CardCipher {
    mk_blowfish schedule;
    uint8_t* key;         // copy of the key in force; null when none
    uint32_t key_length;  // 0 when none
};

CardCipher g_cipher;

}  // namespace

// Adds 7 and clears the low three bits: 13 gives 20 & ~7 = 16, and 16 gives 23 & ~7 = 16.
uint32_t mk_bf_padded_length(uint32_t length) { return (length + 7u) & ~7u; }

void mk_bf_put_u32_be(uint8_t* at, uint32_t value) { mk_store_be32(at, value); }

uint32_t mk_bf_get_u32_be(const uint8_t* at) { return mk_load_be32(at); }

void mk_bf_swap32(uint8_t* bytes) {
    uint8_t t = bytes[0];
    bytes[0] = bytes[3];
    bytes[3] = t;
    t = bytes[1];
    bytes[1] = bytes[2];
    bytes[2] = t;
}

void mk_bf_encrypt_block(uint32_t* left, uint32_t* right) {
    mk_blowfish_encrypt_block(&g_cipher.schedule, left, right);
}

void mk_bf_decrypt_block(uint32_t* left, uint32_t* right) {
    mk_blowfish_decrypt_block(&g_cipher.schedule, left, right);
}

// Arguments are checked before the old copy is released, so a rejected key leaves both the copy
// and the schedule as they were.
mk_api_result mk_bf_set_key(const uint8_t* key, uint32_t length) {
    if (key == nullptr || length == 0 || length > k_max_key) return MK_API_BAD_ARG;
    mk_bf_key_release();
    auto* copy = static_cast<uint8_t*>(mk_plat_alloc(length));
    if (copy == nullptr) return MK_API_NOMEM;
    std::memcpy(copy, key, length);
    g_cipher.key = copy;
    g_cipher.key_length = length;
    // The schedule is built only after the copy succeeded, so a schedule change always comes with
    // a matching key copy.
    mk_blowfish_set_key(&g_cipher.schedule, copy, length);
    return MK_API_OK;
}

mk_api_result mk_bf_encrypt_buffer(const uint8_t* plain, uint32_t length, uint8_t** section,
                                   uint32_t* section_length) {
    if (section == nullptr || section_length == nullptr || (plain == nullptr && length > 0))
        return MK_API_BAD_ARG;
    // 4 plus the padded length, kept in 64 bits because it can pass UINT32_MAX: 13 plain bytes
    // give 4 + 16 = 20.
    const uint64_t size = mk_blowfish_section_size(length);
    if (size > UINT32_MAX) return MK_API_BAD_ARG;
    // A buffer the caller passes in is written without a size check, so it must already hold the
    // section size computed above.
    uint8_t* out = *section;
    if (out == nullptr) {
        out = static_cast<uint8_t*>(mk_plat_alloc(static_cast<size_t>(size)));
        if (out == nullptr) return MK_API_NOMEM;
        *section = out;
    }
    mk_blowfish_section_seal(&g_cipher.schedule, plain, length, out);
    *section_length = static_cast<uint32_t>(size);
    return MK_API_OK;
}

mk_api_result mk_bf_decrypt_buffer(const uint8_t* section, uint32_t section_length, uint8_t** plain,
                                   uint32_t* plain_length) {
    if (section == nullptr || plain == nullptr || plain_length == nullptr) return MK_API_BAD_ARG;
    uint32_t stated = 0;
    if (mk_blowfish_section_check(section, section_length, &stated) != MK_OK) return MK_API_FORMAT;
    // The check passed, so the section is the length word plus whole blocks; a 20-byte section has
    // 16 block bytes, which hold the stated length and its padding.
    const uint32_t blocks = section_length - 4;
    uint8_t* out = *plain;
    if (out == nullptr) {
        // One byte at least, so that an empty section still hands out a buffer.
        out = static_cast<uint8_t*>(mk_plat_alloc(blocks > 0 ? blocks : 1));
        if (out == nullptr) return MK_API_NOMEM;
        *plain = out;
    }
    // Every block is deciphered into out, so a caller's own buffer must hold section_length - 4
    // bytes, not just the stated length.
    mk_blowfish_section_open(&g_cipher.schedule, section, section_length, out);
    *plain_length = stated;
    return MK_API_OK;
}

mk_api_result mk_bf_buffer_free(void* buffer) {
    if (buffer == nullptr) return MK_API_BAD_ARG;
    return mk_plat_free(buffer) == 0 ? MK_API_OK : MK_API_NOMEM;
}

mk_api_result mk_bf_key_reset() {
    g_cipher.key = nullptr;
    g_cipher.key_length = 0;
    return MK_API_OK;
}

mk_api_result mk_bf_key_release() {
    if (g_cipher.key != nullptr) mk_plat_free(g_cipher.key);
    g_cipher.key = nullptr;
    g_cipher.key_length = 0;
    return MK_API_OK;
}

// Hands out a new allocation rather than the copy itself; the caller gives it back with
// mk_bf_buffer_free.
mk_api_result mk_bf_key_copy(uint8_t** key, uint32_t* length) {
    if (key == nullptr || length == nullptr) return MK_API_BAD_ARG;
    if (g_cipher.key == nullptr) {
        *key = nullptr;
        *length = 0;
        return MK_API_OK;
    }
    auto* copy = static_cast<uint8_t*>(mk_plat_alloc(g_cipher.key_length));
    if (copy == nullptr) return MK_API_NOMEM;
    std::memcpy(copy, g_cipher.key, g_cipher.key_length);
    *key = copy;
    *length = g_cipher.key_length;
    return MK_API_OK;
}
