// Character-set converter of the text layer.
//
// Converts titles between UTF-8, UTF-16LE, Shift-JIS (code page 932), 16-bit JIS X 0208 codes and
// ASCII, with UTF-16LE as the pivot. Every 16-bit unit counts as one character: surrogate pairs are
// neither formed nor interpreted. Results come in new buffers of the tracked allocator family
// (mk_plat_alloc), zero-terminated, their length reported without the terminator; give them back with
// mk_conv_free. The converter keeps two process-wide cells, written only by start and stop.
#pragma once

#include <cstddef>
#include <cstdint>

// Engine codes of the converter.
enum : uint32_t {
    MK_CONV_OK = 0,
    MK_CONV_BAD_ARG = 1,
    MK_CONV_NOMEM = 2,
    MK_CONV_NOT_STARTED = 3,
};

// Starts the converter; a non-zero switch writes U+0080-U+00FF as ASCII approximations on the way
// to Shift-JIS. Always 0.
uint32_t mk_conv_init(uint32_t translit);
// Stops the converter. Always 0.
uint32_t mk_conv_shutdown();

// Conversions: (input, byte length, address of the result, address of its length). They answer 3
// while the converter is stopped and 1 for a null argument or an empty input; mk_conv_utf16_to_utf8
// refuses only null pointers and works whether or not the converter is started.
uint32_t mk_conv_utf8_to_utf16(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length);
uint32_t mk_conv_utf16_to_sjis(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length);
// Through Shift-JIS; every failure on the way, out of memory included, is 1.
uint32_t mk_conv_utf16_to_jis16(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length);
uint32_t mk_conv_sjis_to_jis16(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length);
uint32_t mk_conv_jis16_to_sjis(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length);
uint32_t mk_conv_utf16_to_ascii(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length);
uint32_t mk_conv_utf16_to_utf8(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length);
// Base64 with "=" padding, on the kit's codec; decoding refuses (1) anything but complete,
// well-formed groups.
uint32_t mk_conv_base64_encode(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length);
uint32_t mk_conv_base64_decode(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length);
// Releases a result: 3 stopped, 1 null, 2 when the release fails, else 0.
uint32_t mk_conv_free(void* buffer);

// Cuts the text in buffer[0, size) at the last character boundary at or before position, without
// splitting a character, and fills buffer[cut, size) with fill. encoding is an mk_text_encoding
// (ASCII counts as single-byte text). Reports the cut in *cut_length. 1 for a null argument or an
// unknown encoding.
uint32_t mk_conv_cut_safe(uint8_t* buffer, size_t size, size_t position, uint32_t encoding, uint8_t fill,
                          size_t* cut_length);

// Character helpers.
// ASCII approximation (one to three characters) of a unit U+0080-U+00FF, else null.
const char* mk_conv_latin1_translit(uint16_t unit);
// Shift-JIS code of a unit from the page table: 0 none, below 0x100 one byte, else two bytes.
uint16_t mk_conv_cp932_lookup(uint16_t unit);
// Shift-JIS code of a unit from the fallback table, or 0.
uint16_t mk_conv_sjis_fallback(uint16_t unit);
// Shift-JIS pair to JIS X 0208 row and cell (high byte row), by the standard arithmetic.
uint16_t mk_conv_sjis_to_jis(uint8_t s1, uint8_t s2);
// JIS X 0208 code to its Shift-JIS pair (high byte lead), the inverse of mk_conv_sjis_to_jis.
uint16_t mk_conv_jis_to_sjis(uint16_t code);
// True for the code ranges that mk_conv_jis16_to_sjis turns into a Shift-JIS pair.
bool mk_conv_jis_valid(uint16_t code);
// Size of the 16-bit JIS form of a Shift-JIS text: two bytes per character plus the terminator.
size_t mk_conv_jis16_size(const uint8_t* in, size_t length);
// Length (1 to 4) and code point of the well-formed UTF-8 sequence at the start of in[0, length), or 0
// when the bytes there do not form one (overlong, surrogate, truncated, stray continuation, C0, C1,
// F5-FF). Never reads at or past in[length].
size_t mk_conv_utf8_sequence(const uint8_t* in, size_t length, uint32_t* code_point);
// Writes the UTF-8 form of one unit (a surrogate unit included) to dst, which holds at least three
// bytes, or only counts when dst is null. Answers the number of bytes.
size_t mk_conv_utf8_write(uint16_t unit, uint8_t* dst);
