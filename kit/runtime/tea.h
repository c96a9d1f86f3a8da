// The TEA block cipher (encryption direction only) and its output-feedback mode, the keystream of
// the protocol ciphers.
//
// Blocks and keys are read as little-endian 32-bit words: bytes 0..3 are the first word.
#pragma once

#include <cstddef>
#include <cstdint>

// Encrypts one 8-byte block in place under a 16-byte key (32 cycles).
void mk_tea_encrypt_block(const uint8_t key[16], uint8_t block[8]);

// Output feedback: an 8-byte register starts as the first 8 bytes of the IV (the other 8 are not
// used) and is encrypted in place before byte 0 and every 8th byte; each output byte is the input
// byte XOR the register. The same call enciphers and deciphers; output may equal input.
void mk_tea_ofb(const uint8_t key[16], const uint8_t iv[16], const uint8_t* input, size_t length,
                uint8_t* output);
