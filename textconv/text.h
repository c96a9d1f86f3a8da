// Text conversion front end: turns the kit's UTF-8 texts into the encoding a consumer needs.
//
// Owns the calling convention of the text layer: results 0 success, 1 bad argument, 2 out of memory;
// converted texts are handed out as blocks of the guarded family (mk_mem_alloc) that the caller
// releases with mk_mem_free. Starting and stopping the layer also starts and stops the match-key
// normaliser (textconv/norm.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Target encoding of a conversion.
enum mk_text_encoding : uint32_t {
    MK_TEXT_UTF16LE = 0,
    MK_TEXT_ASCII = 1,
    MK_TEXT_JIS16 = 2,  // one big-endian JIS X 0208 code per character; a single byte as 0x00, byte
    MK_TEXT_SJIS = 3,
    MK_TEXT_UTF8 = 4,
};

enum : uint32_t {
    MK_TEXT_OK = 0,
    MK_TEXT_BAD_ARG = 1,
    MK_TEXT_NOMEM = 2,
};

// Starts the converter with the transliteration switch (the lookup front end passes 1) and the
// normaliser. Always 0.
uint32_t mk_text_init(uint32_t translit);
// Stops the converter and the normaliser. Always 0.
uint32_t mk_text_shutdown();

// Converts length bytes of UTF-8 text into encoding. On success *out is an mk_mem_alloc block holding
// the text and a terminator (two zero bytes for UTF-16LE, one otherwise) and *out_length its length
// without the terminator; an empty text (length 0 or first byte 0) gives 0 with *out null. On failure
// *out is null, *out_length 0 and nothing stays allocated. 1 also while the layer is stopped.
uint32_t mk_text_convert(const char* text, uint32_t length, char** out, uint32_t* out_length,
                         uint32_t encoding);

// The steps of mk_text_convert, shared with the normaliser's entry points.
//
// UTF-8 to a UTF-16LE mk_mem_alloc block (one zero byte behind the units). Length 0 gives 0 and
// leaves the outputs untouched.
uint32_t mk_text_decode(const uint8_t* text, size_t length, uint8_t** out, size_t* out_length);
// UTF-16LE to encoding, as an mk_mem_alloc block with its terminator.
uint32_t mk_text_encode(const uint8_t* utf16, size_t byte_length, uint8_t** out, size_t* out_length,
                        uint32_t encoding);
// Maps a converter or normaliser code to the layer's result: 0 and 2 stay, anything else is 1.
uint32_t mk_text_map_result(uint32_t code);
// The first step of an entry point: checks the arguments and clears the result (1 when one is
// missing), then decodes the text as mk_text_decode does; an empty text (length 0 or first byte 0)
// gives 0 with *utf16 null.
uint32_t mk_text_decode_input(const char* text, uint32_t length, char** out, uint32_t* out_length,
                              uint8_t** utf16, size_t* utf16_length);
// The last step: encodes UTF-16LE text as mk_text_encode does and hands the block out as the
// entry point's result; 1 for a result longer than its 32-bit length can say.
uint32_t mk_text_hand_out(const uint8_t* utf16, size_t byte_length, char** out, uint32_t* out_length,
                          uint32_t encoding);
