// The element cipher of the secondary title service and the Base64 form its element texts travel in.
//
// "enc-1" is the kit's Blowfish section: a 4-byte big-endian plain length followed by the plain
// bytes, zero-padded to a multiple of 8 and enciphered block by block in ECB mode (each block two
// big-endian halves, left first). The client keeps one process-wide schedule of its own on the
// kit's Blowfish core, apart from the card files' schedule. Buffers handed out come from mk_plat_alloc and go
// back through dtdb_bf_buffer_free.
#pragma once

#include <cstdint>

// Codes of the cipher and Base64 functions.
enum : int {
    DTDB_CODEC_OK = 0,
    DTDB_CODEC_BAD = 1,  // bad argument or malformed input
    DTDB_CODEC_NOMEM = 2,
};

// Releases the previous key copy, keeps a copy of the new key and runs the key schedule. 1 for a
// null key or a length outside 1..72; 2 when the copy cannot be had (the previous copy is already
// released and the schedule is left as it was).
int dtdb_bf_set_key(const uint8_t* key, uint32_t length);
// Forgets the key copy without releasing it.
void dtdb_bf_key_clear();
// Releases the key copy. The second form is the same release for callers that end the cipher
// apart from the client's stop; either may follow the other.
void dtdb_bf_key_free();
void dtdb_bf_key_release();
bool dtdb_bf_has_key();
// A copy of the stored key in a new buffer; 1 when there is none, 2 when memory runs out.
int dtdb_bf_key_copy(uint8_t** key, uint32_t* length);

void dtdb_bf_encrypt_block(uint32_t* left, uint32_t* right);
void dtdb_bf_decrypt_block(uint32_t* left, uint32_t* right);

// ceil8(n) + 4: the size of the enc-1 form of n plain bytes.
uint32_t dtdb_bf_enciphered_size(uint32_t n);

// enc-1 of n >= 1 plain bytes into a new buffer of dtdb_bf_enciphered_size(n) bytes.
int dtdb_bf_encrypt_buffer(const uint8_t* plain, uint32_t n, uint8_t** out, uint32_t* out_length);
// Deciphers m enc-1 bytes into a new buffer of m - 4 bytes whose first *plain_length bytes are the
// value. 1 when m < 4, when m - 4 is not a multiple of 8 or when the plain length word exceeds
// the enciphered part.
int dtdb_bf_decrypt_buffer(const uint8_t* in, uint32_t m, uint8_t** plain, uint32_t* plain_length);
void dtdb_bf_buffer_free(void* buffer);

// Standard alphabet with "=" padding and no line breaks (the kit's encoder); the output text is
// zero-terminated.
int dtdb_base64_encode(const uint8_t* in, uint32_t n, char** out, uint32_t* out_length);
// Strict: the length must be a multiple of 4, every character from the alphabet, and "=" only as
// the last one or two characters, where it counts as 0 and takes one byte off the output. 1 for
// anything else; an empty text gives an empty value. The decoded bytes are zero-terminated.
int dtdb_base64_decode(const char* in, uint32_t n, uint8_t** out, uint32_t* out_length);

// The codec layer over the functions above: 0 success, -1 failure, -2 out of memory. An input of
// length 0 succeeds with no output (null, length 0).
int dtdb_codec_enc1_encode(const uint8_t* in, uint32_t n, uint8_t** out, uint32_t* out_length);
int dtdb_codec_enc1_decode(const uint8_t* in, uint32_t n, uint8_t** out, uint32_t* out_length);
int dtdb_codec_base64_encode(const uint8_t* in, uint32_t n, char** out, uint32_t* out_length);
int dtdb_codec_base64_decode(const char* in, uint32_t n, uint8_t** out, uint32_t* out_length);
