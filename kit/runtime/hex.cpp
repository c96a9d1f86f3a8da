// Hexadecimal encoder and strict decoder.
#include "kit/runtime/hex.h"

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

mk_error mk_hex_encode(const uint8_t* bytes, uint32_t count, char* out_text, uint32_t capacity) {
    static constexpr char k_digits[] = "0123456789ABCDEF";
    // The check is made in 64 bits so 2 × count cannot wrap; a count of 0x80000000 exceeds any
    // capacity. Refused arguments still answer MK_OK.
    if (bytes == nullptr || out_text == nullptr || capacity < 2 * uint64_t{count}) return MK_OK;
    for (uint32_t i = 0; i < count; ++i) {
        // The high nibble comes first: 0x3C becomes "3C".
        out_text[2 * i] = k_digits[bytes[i] >> 4];
        out_text[2 * i + 1] = k_digits[bytes[i] & 15];
    }
    if (capacity > 2 * uint64_t{count}) out_text[2 * size_t{count}] = '\0';
    return MK_OK;
}

mk_error mk_hex_decode(const char* text, uint32_t text_length, uint8_t* out, uint32_t count) {
    // Text beyond 2 × count characters is ignored.
    if (text == nullptr || out == nullptr || count == 0 || text_length < 2 * uint64_t{count}) return MK_OK;
    for (uint32_t i = 0; i < count; ++i) {
        int hi = digit_value(text[2 * size_t{i}]);
        int lo = digit_value(text[2 * size_t{i} + 1]);
        // Bytes already decoded stay written: with "12G4" and count 2, out[0] is 0x12 before the
        // format error is returned.
        if (hi < 0 || lo < 0) return mk_err(MK_MOD_HEX, MK_ERR_FORMAT);
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return MK_OK;
}
