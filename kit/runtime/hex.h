// Hexadecimal text of bytes (module 0x1F).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/runtime/error.h"

// Writes two upper-case digits per byte, and a terminator when the capacity has room for one.
// Writes nothing when bytes or out is null or the capacity is below 2 x count. Answers 0.
mk_error mk_hex_encode(const uint8_t* bytes, uint32_t count, char* out_text, uint32_t capacity);

// Reads count pairs of hexadecimal digits (either case) into out. Does nothing (0) when text or
// out is null, count is 0 or the text is shorter than 2 x count. 0x901F000B when a character is not
// a hex digit; the bytes before it are written.
mk_error mk_hex_decode(const char* text, uint32_t text_length, uint8_t* out, uint32_t count);
