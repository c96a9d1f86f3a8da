// "mk-zip", the message compression of the online protocol (module 0x15): the uncompressed length
// as exactly 8 lower-case hexadecimal digits, followed by a zlib stream (compress2, level 1).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/runtime/error.h"

constexpr mk_error MK_ERR_ZIP_NOMEM = 0x90150001;
constexpr mk_error MK_ERR_ZIP_BAD_ARG = 0x90150004;  // also: short text, implausible length
constexpr mk_error MK_ERR_ZIP_BUFFER = 0x9015000A;
constexpr mk_error MK_ERR_ZIP_VERSION = 0x90150405;
constexpr mk_error MK_ERR_ZIP_DATA = 0x90150441;     // zlib data or stream error
constexpr mk_error MK_ERR_ZIP_UNKNOWN = 0x901505C1;  // compressor name other than "mk-zip"

// A stated length above this many times the whole text's length is refused.
constexpr uint32_t MK_ZIP_MAX_RATIO = 100;

// Compresses length bytes (1 to 0xFFFFFFFF) into a new text of *out_length bytes (mk_mem_free).
// The name is "mk-zip" in any letter case.
mk_error mk_zip_compress(const char* name, const uint8_t* bytes, size_t length, uint8_t** out_text,
                         size_t* out_length);

// Decompresses a text into new bytes of *out_length bytes, followed by a zero byte that is not
// counted (mk_mem_free). The caller names the largest result that what it reads can hold
// (max_length): a stated length of 0, one above max_length, or one above MK_ZIP_MAX_RATIO times
// the text's length is refused with 0x90150004 before anything is allocated, as is a text shorter
// than 8 bytes or with a prefix that is not 8 hexadecimal digits. The prefix alone goes to zlib,
// which finds no stream in it.
mk_error mk_zip_decompress(const char* name, const uint8_t* text, size_t length, uint32_t max_length,
                           uint8_t** out_bytes, size_t* out_length);
