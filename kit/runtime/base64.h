// Base64 with the standard alphabet and "=" padding, without line breaks (module 0x0C). Buffers
// handed out come from mk_mem_alloc. With terminate = 1 a zero byte follows the output and is
// counted in its length.
//
// The core at the end works in the caller's buffers: the text converter and the secondary service
// client put their own allocator family, codes and decoding rules on it.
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

// The core.

// Characters of the text of `length` bytes: four per started group of three (no terminator).
uint64_t mk_base64_text_length(uint32_t length);
// Writes the text of `length` bytes to `out`, which holds mk_base64_text_length(length) characters.
void mk_base64_encode_into(const uint8_t* bytes, uint32_t length, char* out);
// Decodes by the rules of mk_base64_decode into `out`, which holds 3 x length / 4 bytes (for a text
// that mk_base64_strict_length accepts, the bytes it counts); *out_length receives the number
// written. A length of 0 writes nothing. The codes of mk_base64_decode without 0x900C0001.
mk_error mk_base64_decode_into(const char* text, uint32_t length, uint8_t* out, uint32_t* out_length);
// The strict form: whole groups of four alphabet characters, except that the text may end in "="
// or "==". *out_bytes receives the number of bytes it decodes to (three a group, one less for each
// "="); an empty text is strict and decodes to none. 0x900C000B for any other text, 0x900C0004 for
// null arguments.
mk_error mk_base64_strict_length(const char* text, uint32_t length, uint32_t* out_bytes);
