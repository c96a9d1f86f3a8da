// The client's element cipher on the kit's Blowfish core, and its Base64 codec.
#include "dtdb/codec.h"

#include <cstring>

#include "kit/runtime/base64.h"
#include "kit/runtime/blowfish.h"
#include "kit/runtime/mem.h"

namespace {

// The process-wide cipher state: the schedule in force and a copy of the key it came from.
mk_blowfish g_schedule;
uint8_t* g_key = nullptr;
uint32_t g_key_length = 0;

// The codec layer over one of the functions below: outputs cleared first, an empty input succeeds
// with no output, and the codes 0, 1, 2 become 0, -1, -2.
template <typename In, typename Out>
int codec_layer(int (*convert)(const In*, uint32_t, Out**, uint32_t*), const In* in, uint32_t n, Out** out,
                uint32_t* out_length) {
    if (out == nullptr || out_length == nullptr) return -1;
    *out = nullptr;
    *out_length = 0;
    if (n == 0) return 0;
    const int code = convert(in, n, out, out_length);
    if (code == DTDB_CODEC_OK) return 0;
    return code == DTDB_CODEC_NOMEM ? -2 : -1;
}

}  // namespace

int dtdb_bf_set_key(const uint8_t* key, uint32_t length) {
    if (key == nullptr || length == 0 || length > 72) return DTDB_CODEC_BAD;
    dtdb_bf_key_free();
    auto* copy = static_cast<uint8_t*>(mk_plat_alloc(length));
    if (copy == nullptr) return DTDB_CODEC_NOMEM;
    std::memcpy(copy, key, length);
    if (mk_blowfish_set_key(&g_schedule, copy, length) != MK_OK) {
        mk_plat_free(copy);
        return DTDB_CODEC_BAD;
    }
    g_key = copy;
    g_key_length = length;
    return DTDB_CODEC_OK;
}

void dtdb_bf_key_clear() {
    g_key = nullptr;
    g_key_length = 0;
}

void dtdb_bf_key_free() {
    if (g_key != nullptr) {
        std::memset(g_key, 0, g_key_length);
        mk_plat_free(g_key);
    }
    dtdb_bf_key_clear();
}

void dtdb_bf_key_release() { dtdb_bf_key_free(); }

bool dtdb_bf_has_key() { return g_key != nullptr; }

int dtdb_bf_key_copy(uint8_t** key, uint32_t* length) {
    if (key == nullptr || length == nullptr || g_key == nullptr) return DTDB_CODEC_BAD;
    auto* copy = static_cast<uint8_t*>(mk_plat_alloc(g_key_length));
    if (copy == nullptr) return DTDB_CODEC_NOMEM;
    std::memcpy(copy, g_key, g_key_length);
    *key = copy;
    *length = g_key_length;
    return DTDB_CODEC_OK;
}

void dtdb_bf_encrypt_block(uint32_t* left, uint32_t* right) {
    mk_blowfish_encrypt_block(&g_schedule, left, right);
}

void dtdb_bf_decrypt_block(uint32_t* left, uint32_t* right) {
    mk_blowfish_decrypt_block(&g_schedule, left, right);
}

uint32_t dtdb_bf_enciphered_size(uint32_t n) { return static_cast<uint32_t>(mk_blowfish_section_size(n)); }

int dtdb_bf_encrypt_buffer(const uint8_t* plain, uint32_t n, uint8_t** out, uint32_t* out_length) {
    if (plain == nullptr || n == 0 || out == nullptr || out_length == nullptr || n > 0xFFFFFFF0u)
        return DTDB_CODEC_BAD;
    const uint32_t size = dtdb_bf_enciphered_size(n);
    auto* buffer = static_cast<uint8_t*>(mk_plat_alloc(size));
    if (buffer == nullptr) return DTDB_CODEC_NOMEM;
    mk_blowfish_section_seal(&g_schedule, plain, n, buffer);
    *out = buffer;
    *out_length = size;
    return DTDB_CODEC_OK;
}

int dtdb_bf_decrypt_buffer(const uint8_t* in, uint32_t m, uint8_t** plain, uint32_t* plain_length) {
    if (in == nullptr || plain == nullptr || plain_length == nullptr) return DTDB_CODEC_BAD;
    uint32_t stated = 0;
    if (mk_blowfish_section_check(in, m, &stated) != MK_OK) return DTDB_CODEC_BAD;
    const uint32_t body = m - 4;
    // One byte more than the blocks, so that an empty body still gets a block of its own.
    auto* buffer = static_cast<uint8_t*>(mk_plat_alloc(body + 1));
    if (buffer == nullptr) return DTDB_CODEC_NOMEM;
    mk_blowfish_section_open(&g_schedule, in, m, buffer);
    buffer[body] = 0;
    *plain = buffer;
    *plain_length = stated;
    return DTDB_CODEC_OK;
}

void dtdb_bf_buffer_free(void* buffer) {
    if (buffer != nullptr) mk_plat_free(buffer);
}

// The service's Base64 on the kit's core, in the tracked family with a terminator behind.

int dtdb_base64_encode(const uint8_t* in, uint32_t n, char** out, uint32_t* out_length) {
    if (in == nullptr || out == nullptr || out_length == nullptr || n > 0xBFFFFFF0u) return DTDB_CODEC_BAD;
    const auto size = static_cast<uint32_t>(mk_base64_text_length(n));
    auto* text = static_cast<char*>(mk_plat_alloc(size + 1));
    if (text == nullptr) return DTDB_CODEC_NOMEM;
    mk_base64_encode_into(in, n, text);
    text[size] = '\0';
    *out = text;
    *out_length = size;
    return DTDB_CODEC_OK;
}

// The service's own rules over the kit's decoder: only the strict form (whole groups, "=" only as
// the last one or two characters, where it counts as 0 and takes one byte off the output), every
// refusal 1, and an empty text decodes to an empty value, where the kit's decoder refuses it, drops
// an unpadded last group and ignores what follows the padding.
int dtdb_base64_decode(const char* in, uint32_t n, uint8_t** out, uint32_t* out_length) {
    if (in == nullptr || out == nullptr || out_length == nullptr) return DTDB_CODEC_BAD;
    uint32_t size = 0;
    if (mk_base64_strict_length(in, n, &size) != MK_OK) return DTDB_CODEC_BAD;
    auto* bytes = static_cast<uint8_t*>(mk_plat_alloc(size + 1));
    if (bytes == nullptr) return DTDB_CODEC_NOMEM;
    uint32_t written = 0;
    mk_base64_decode_into(in, n, bytes, &written);
    bytes[size] = 0;
    *out = bytes;
    *out_length = size;
    return DTDB_CODEC_OK;
}

int dtdb_codec_enc1_encode(const uint8_t* in, uint32_t n, uint8_t** out, uint32_t* out_length) {
    return codec_layer(dtdb_bf_encrypt_buffer, in, n, out, out_length);
}

int dtdb_codec_enc1_decode(const uint8_t* in, uint32_t n, uint8_t** out, uint32_t* out_length) {
    return codec_layer(dtdb_bf_decrypt_buffer, in, n, out, out_length);
}

int dtdb_codec_base64_encode(const uint8_t* in, uint32_t n, char** out, uint32_t* out_length) {
    return codec_layer(dtdb_base64_encode, in, n, out, out_length);
}

int dtdb_codec_base64_decode(const char* in, uint32_t n, uint8_t** out, uint32_t* out_length) {
    return codec_layer(dtdb_base64_decode, in, n, out, out_length);
}
