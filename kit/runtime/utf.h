// UTF-8 and UTF-16 conversion (module 0x1B).
//
// Whole-text conversions take the output capacity in bytes through *size and answer there the
// bytes written; with a null buffer they only count (and never fail on size). 0x901B000A when the
// next character does not fit; 0x901B0802 for malformed input; 0x901B0801 for a value above
// U+10FFFF.
#pragma once

#include <cstdint>

#include "kit/runtime/error.h"

constexpr mk_error MK_ERR_UTF_TOO_LARGE = 0x901B0801;  // a value above U+10FFFF
constexpr mk_error MK_ERR_UTF_MALFORMED = 0x901B0802;

enum mk_utf16_byte_order : int {
    MK_UTF16_BIG_ENDIAN = 1,
    MK_UTF16_LITTLE_ENDIAN = 2,
    MK_UTF16_HOST = 3,
};

// UTF-8 text to UTF-16 in the given byte order. A length of 0 means the text's length plus its
// terminator, which is converted too. A leading UTF-8 byte order mark is skipped when the length
// is above 3; with_bom writes U+FEFF first.
mk_error mk_utf8_to_utf16(const char* text, uint32_t length, uint8_t* out, uint32_t* size, int with_bom,
                          int byte_order);

// UTF-16 units in host order to UTF-8. A count of 0 means up to and including the terminating zero
// unit. with_bom writes EF BB BF first.
mk_error mk_utf16_to_utf8(const uint16_t* units, uint32_t count, char* out, uint32_t* size, int with_bom);

// One character. The decoders answer the value and the bytes or units used; overlong forms and
// surrogate values are not checked by the UTF-8 decoder. With `swapped` the UTF-16 decoder reads
// its units byte-reversed, and the encoders take their value byte-reversed.
mk_error mk_utf8_decode_char(const uint8_t* bytes, uint32_t length, uint32_t* value, uint32_t* used);
mk_error mk_utf8_encode_value(uint32_t value, int swapped, uint8_t out[4], uint32_t* used);
mk_error mk_utf16_encode_char(uint32_t value, int swapped, uint16_t out[2], uint32_t* units);
mk_error mk_utf16_decode_char(const uint16_t* units, uint32_t count, int swapped, uint32_t* value,
                              uint32_t* used);

// The encoder of the XML parser's numeric references: 1 to 6 bytes for values below 2^31, 0 for
// larger ones; with a null out only the length.
uint32_t mk_utf8_encode_char(uint32_t value, char* out);
