// Parser of unsigned decimal texts that also accepts full-width characters (module 0x32).
#pragma once

#include <cstdint>

#include "kit/runtime/error.h"

constexpr mk_error MK_ERR_DECIMAL_TOO_LARGE = 0x90320801;
constexpr mk_error MK_ERR_DECIMAL_NOT_DIGIT = 0x90320955;

// The text is UTF-8; U+FF01 to U+FF5E count as ASCII 0x21 to 0x7E, so full-width digits are digits.
// Leading zeros are skipped, then every character must be a digit: no sign, no blanks.
// 0x90320004 for a null or empty text or null out; 0x90320955 for a non-digit (out then holds the
// value read so far times ten); 0x90320801 above 4,294,967,295; UTF-8 errors of module 0x1B.
mk_error mk_parse_decimal(const char* text, uint32_t* out);
