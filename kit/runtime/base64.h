// Base64 with the standard alphabet and "=" padding, without line breaks (module 0x0C). Buffers
// handed out come from mk_mem_alloc. With terminate = 1 a zero byte follows the output and is
// counted in its length.
#pragma once

#include <cstdint>

#include "kit/runtime/error.h"

// Size to allocate for encoding `length` bytes: (4 x length + 8) / 3, plus 1 with terminate.
// 0x900C0004 for a null out or a length whose size does not fit 32 bits.
mk_error mk_base64_encoded_size(uint32_t length, uint32_t* out_size, int terminate);
// Size to allocate for decoding `length` characters: 3 x length / 4, plus 1 with terminate.
mk_error mk_base64_decoded_size(uint32_t length, uint32_t* out_size, int terminate);

// 0x900C0004 for null bytes or outs, 0x900C0001 when memory fails.
mk_error mk_base64_encode(const uint8_t* bytes, uint32_t length, char** out_text, uint32_t* out_length,
                          int terminate);

// Decodes groups of four characters. "=" ends the text at the third or fourth place of a group
// (a "=" at the third place must be followed by "="); anything after the padding is ignored. An
// unpadded final group of 1 to 3 characters is dropped. 0x900C0004 for null arguments, length 0 or
// a character outside the alphabet (white space included); 0x900C000B for misplaced padding;
// 0x900C0001 when memory fails. On failure nothing is handed out.
mk_error mk_base64_decode(const char* text, uint32_t length, uint8_t** out_bytes, uint32_t* out_length,
                          int terminate);
