// The cipher of the card files: Blowfish in ECB mode under one process-wide key schedule, and the
// enciphered section in which export.dat, import.dat and Wovi.tmp store every enciphered part.
//
// A section is the plain length N as a big-endian u32, then the plain bytes zero-padded to a
// multiple of 8 and enciphered block by block, each block taken as two big-endian halves. Its size
// is 4 + N rounded up to a multiple of 8.
//
// The schedule is the one of the last key set: the package functions install the card key and then
// the key block, and the record functions encipher under whatever is installed. Nothing here is
// re-entrant; one thread at a time does card-file work. Buffers handed out come from mk_plat_alloc
// and go back through mk_bf_buffer_free.
#pragma once

#include <cstdint>

#include "frontend/result.h"

// Installs a key of 1 to 72 bytes: releases the previous key copy, keeps a copy of the new one and
// runs the key schedule. 1 for a null key or a length outside 1..72 (nothing changes); 2 when the
// copy cannot be allocated (the previous copy is then gone and the schedule unchanged).
mk_api_result mk_bf_set_key(const uint8_t* key, uint32_t length);

// Enciphers `length` plain bytes into a section of 4 + padded length bytes. When *section is null
// it is allocated here (2 on failure, nothing written); otherwise the caller's buffer must hold the
// whole section. 1 for missing pointers or a section that would not fit a u32 length.
mk_api_result mk_bf_encrypt_buffer(const uint8_t* plain, uint32_t length, uint8_t** section,
                                   uint32_t* section_length);

// Deciphers a section of section_length bytes. *plain_length receives the stated length; the plain
// buffer (allocated here with section_length - 4 bytes when *plain is null) holds the plain bytes
// followed by their zero padding. 16 for a section that is not 4 bytes plus whole blocks or whose
// stated length exceeds its blocks; 1 for missing pointers; 2 when the buffer cannot be allocated.
mk_api_result mk_bf_decrypt_buffer(const uint8_t* section, uint32_t section_length, uint8_t** plain,
                                   uint32_t* plain_length);

// 0; 1 for null; 2 when the memory layer refuses the release.
mk_api_result mk_bf_buffer_free(void* buffer);

// Forgets the key copy without releasing it: for the start of the program, before any key is set.
mk_api_result mk_bf_key_reset();
// Releases the key copy, if any.
mk_api_result mk_bf_key_release();
// Hands out a copy of the current key (null and 0 when none is set); 2 when out of memory.
mk_api_result mk_bf_key_copy(uint8_t** key, uint32_t* length);

// Helpers of the section code.
void mk_bf_encrypt_block(uint32_t* left, uint32_t* right);  // under the current schedule
void mk_bf_decrypt_block(uint32_t* left, uint32_t* right);
uint32_t mk_bf_padded_length(uint32_t length);  // rounded up to a multiple of 8; 0 stays 0
void mk_bf_put_u32_be(uint8_t* at, uint32_t value);
uint32_t mk_bf_get_u32_be(const uint8_t* at);
void mk_bf_swap32(uint8_t* bytes);  // reverses 4 bytes in place
