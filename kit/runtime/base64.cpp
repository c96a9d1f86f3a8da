// Base64 encoder and decoder.
#include "kit/runtime/base64.h"

#include <array>

#include "kit/runtime/mem.h"

namespace {

// Every code from this file carries the Base64 module number, so callers see 0x900C... values.
constexpr mk_error err(uint32_t code) { return mk_err(MK_MOD_BASE64, code); }

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both markers are negative, so a single "< 0" test, as in mk_base64_strict_length, rejects '='
// and foreign bytes alike.
constexpr int8_t k_pad = -2;
constexpr int8_t k_bad = -1;

// Built at compile time: every byte starts as k_bad, then each alphabet character gets its index
// 0..63 and '=' gets k_pad.
constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = k_bad;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(k_alphabet[i])] = static_cast<int8_t>(i);
    table[static_cast<unsigned char>('=')] = k_pad;
    return table;
}

constexpr std::array<int8_t, 256> k_decode = make_decode_table();

}  // namespace

mk_error mk_base64_encoded_size(uint32_t length, uint32_t* out_size, int terminate) {
    if (out_size == nullptr) return err(MK_ERR_BAD_ARG);
    // Worked in 64 bits so 4 x length cannot wrap before the check. The estimate never falls below
    // the text length: 1 byte gives (4+8)/3 = 4 characters, 3 bytes give 20/3 = 6 for a
    // 4-character text.
    uint64_t size = (4 * uint64_t{length} + 8) / 3 + (terminate ? 1 : 0);
    if (size > UINT32_MAX) return err(MK_ERR_BAD_ARG);
    *out_size = static_cast<uint32_t>(size);
    return MK_OK;
}

mk_error mk_base64_decoded_size(uint32_t length, uint32_t* out_size, int terminate) {
    if (out_size == nullptr) return err(MK_ERR_BAD_ARG);
    *out_size = static_cast<uint32_t>(3 * uint64_t{length} / 4 + (terminate ? 1 : 0));
    return MK_OK;
}

// Example: 4 bytes give (4+2)/3 = 2 groups, so 8 characters.
uint64_t mk_base64_text_length(uint32_t length) { return (uint64_t{length} + 2) / 3 * 4; }

void mk_base64_encode_into(const uint8_t* bytes, uint32_t length, char* out) {
    char* p = out;
    uint32_t i = 0;
    // Each whole group packs three bytes into a 24-bit value, read out as four 6-bit alphabet
    // indices from the top.
    for (; i + 3 <= length; i += 3) {
        uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        *p++ = k_alphabet[v >> 18];
        *p++ = k_alphabet[(v >> 12) & 63];
        *p++ = k_alphabet[(v >> 6) & 63];
        *p++ = k_alphabet[v & 63];
    }
    // For a 1- or 2-byte tail the missing low bits are zero, and the unused places become '='.
    if (length - i == 1) {
        uint32_t v = uint32_t{bytes[i]} << 16;
        *p++ = k_alphabet[v >> 18];
        *p++ = k_alphabet[(v >> 12) & 63];
        *p++ = '=';
        *p++ = '=';
    } else if (length - i == 2) {
        uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8;
        *p++ = k_alphabet[v >> 18];
        *p++ = k_alphabet[(v >> 12) & 63];
        *p++ = k_alphabet[(v >> 6) & 63];
        *p++ = '=';
    }
}

mk_error mk_base64_decode_into(const char* text, uint32_t length, uint8_t* out, uint32_t* out_length) {
    if (text == nullptr || out == nullptr || out_length == nullptr) return err(MK_ERR_BAD_ARG);
    uint8_t* p = out;
    uint32_t acc = 0;
    int pos = 0;
    // pos counts characters of the current group, and each 6-bit value lands at bit 18 - 6 x pos.
    // A trailing group of 1 to 3 characters stays in acc and is never written out.
    for (uint32_t i = 0; i < length; ++i) {
        int8_t v = k_decode[static_cast<unsigned char>(text[i])];
        if (v == k_bad) return err(MK_ERR_BAD_ARG);
        if (v == k_pad) {
            // '=' at the first or second place of a group cannot end a valid group.
            if (pos < 2) return err(MK_ERR_FORMAT);
            if (pos == 2) {
                // One byte in the group: the padding must be "==".
                if (i + 1 >= length || text[i + 1] != '=') return err(MK_ERR_FORMAT);
                *p++ = static_cast<uint8_t>(acc >> 16);
            } else {
                *p++ = static_cast<uint8_t>(acc >> 16);
                *p++ = static_cast<uint8_t>(acc >> 8);
            }
            break;
        }
        acc |= static_cast<uint32_t>(v) << ((3 - pos) * 6);
        if (++pos == 4) {
            *p++ = static_cast<uint8_t>(acc >> 16);
            *p++ = static_cast<uint8_t>(acc >> 8);
            *p++ = static_cast<uint8_t>(acc);
            acc = 0;
            pos = 0;
        }
    }
    *out_length = static_cast<uint32_t>(p - out);
    return MK_OK;
}

mk_error mk_base64_strict_length(const char* text, uint32_t length, uint32_t* out_bytes) {
    if (text == nullptr || out_bytes == nullptr) return err(MK_ERR_BAD_ARG);
    if (length % 4 != 0) return err(MK_ERR_FORMAT);
    uint32_t padding = 0;
    // Checking length > 0 keeps the index valid. Since length is a multiple of 4, text[length - 2]
    // exists. A '=' before the final padding still fails in the loop below.
    if (length > 0 && text[length - 1] == '=') padding = text[length - 2] == '=' ? 2 : 1;
    for (uint32_t i = 0; i < length - padding; ++i)
        if (k_decode[static_cast<unsigned char>(text[i])] < 0) return err(MK_ERR_FORMAT);
    *out_bytes = length / 4 * 3 - padding;
    return MK_OK;
}

mk_error mk_base64_encode(const uint8_t* bytes, uint32_t length, char** out_text, uint32_t* out_length,
                          int terminate) {
    if (bytes == nullptr || out_text == nullptr || out_length == nullptr) return err(MK_ERR_BAD_ARG);
    uint32_t size = 0;
    mk_error e = mk_base64_encoded_size(length, &size, terminate);
    if (e != MK_OK) return e;
    auto* text = static_cast<char*>(mk_mem_alloc(size ? size : 1));
    if (text == nullptr) return err(MK_ERR_NOMEM);
    mk_base64_encode_into(bytes, length, text);
    uint32_t n = static_cast<uint32_t>(mk_base64_text_length(length));
    // The terminator fits because the size estimate is at least the text length plus 1.
    if (terminate) text[n++] = '\0';
    *out_text = text;
    *out_length = n;
    return MK_OK;
}

mk_error mk_base64_decode(const char* text, uint32_t length, uint8_t** out_bytes, uint32_t* out_length,
                          int terminate) {
    // Length 0 is refused here, although mk_base64_decode_into accepts it.
    if (text == nullptr || out_bytes == nullptr || out_length == nullptr || length == 0)
        return err(MK_ERR_BAD_ARG);
    uint32_t size = 0;
    // Its code is ignored: it fails only for a null out, and &size is never null.
    mk_base64_decoded_size(length, &size, terminate);
    auto* bytes = static_cast<uint8_t*>(mk_mem_alloc(size ? size : 1));
    if (bytes == nullptr) return err(MK_ERR_NOMEM);
    uint32_t n = 0;
    const mk_error e = mk_base64_decode_into(text, length, bytes, &n);
    if (e != MK_OK) {
        // Freed before returning, so a failed decode hands no buffer to the caller.
        mk_mem_free(bytes);
        return e;
    }
    // Room is left for the zero byte: at most 3 x length / 4 bytes are written into a buffer of
    // that size plus 1.
    if (terminate) bytes[n++] = 0;
    *out_bytes = bytes;
    *out_length = n;
    return MK_OK;
}
