// The protocol ciphers "mk-crypt-2", "mk-crypt-3" and "mk-crypt-4" (module 0x07), and the salted
// TEA-OFB of the extended-data envelope.
//
// Every message starts with the 36-character "XMKC" header (lower-case hex fields: header length
// 0024, format word, reserved 0000, wrapped key length K, IV length 0010, payload length N in 8
// digits, tag length 0010), then:
//   mk-crypt-2:   session key wrapped under the wrap key W (16), IV (16), payload (N),
//                 tag = MD5(payload) (16)                                      -> 84 + N bytes
//   mk-crypt-3/4: key wrap packet (K), IV (16), payload (N),
//                 tag = MD5(message key, plaintext, payload, message key) (16) -> 68 + K + N bytes
// The payload is TEA-OFB of the plaintext. mk-crypt-4 uses key-wrap group 0, mk-crypt-3 group 1.
// Requests are written with format word 0x0001; mk-crypt-4 answers carry 0x4101.
//
// W ("crypt2_wrap_key") and the envelope constant V ("envelope_constant") are 16-byte values of
// the installation settings; a call that needs one that is not there fails with 0x9007000F. Random
// bytes come from the random pool; a failed draw fails the call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/runtime/error.h"

constexpr mk_error MK_ERR_CRYPT_NOMEM = 0x90070001;
constexpr mk_error MK_ERR_CRYPT_RANDOM = 0x90070003;   // the random source failed
constexpr mk_error MK_ERR_CRYPT_BAD_ARG = 0x90070004;  // also: key text or key of the wrong length
constexpr mk_error MK_ERR_CRYPT_SMALL = 0x9007000A;    // output area too small, unwrapped key length
constexpr mk_error MK_ERR_CRYPT_FORMAT = 0x9007000B;   // bad header, tag, packet or key
constexpr mk_error MK_ERR_CRYPT_NO_SETTING = 0x9007000F;
constexpr mk_error MK_ERR_CRYPT_UNKNOWN = 0x90070161;  // unknown or refused cipher name

constexpr uint16_t MK_CRYPT_FORMAT_REQUEST = 0x0001;
constexpr uint16_t MK_CRYPT_FORMAT_CRYPT4_ANSWER = 0x4101;

constexpr size_t MK_CRYPT_HEADER_LEN = 36;
constexpr size_t MK_CRYPT2_KEY_TEXT_LEN = 50;
constexpr size_t MK_CRYPT4_PUBLIC_HEX_LEN = 36;
constexpr size_t MK_CRYPT4_PRIVATE_HEX_LEN = 80;
constexpr size_t MK_CRYPT3_PUBLIC_HEX_LEN = 216;
constexpr size_t MK_CRYPT3_PRIVATE_HEX_LEN = 420;

// Dispatch by cipher name (letter case ignored). The key text is the 50-character mk-crypt-2 key
// text, or the upper-case hex of the peer's public export (36 / 216 digits) to encrypt and of the
// own private export (80 / 420 digits) to decrypt; any other length is 0x90070004. The output
// (mk_mem_free) is the message, or the plaintext followed by a zero byte that is not counted. On
// failure *out is null and *out_length 0. Encryption writes format word 0x0001; decryption expects
// 0x4101 for mk-crypt-4 and 0x0001 otherwise.
mk_error mk_crypt_encrypt(const char* name, const char* key_text, const uint8_t* plaintext, size_t length,
                          uint8_t** out_message, size_t* out_length);
mk_error mk_crypt_decrypt(const char* name, const char* key_text, const uint8_t* message, size_t length,
                          uint8_t** out_plaintext, size_t* out_length);

// The ciphers on key bytes, into the caller's area. Encryption needs capacity for N + 84 bytes
// (mk-crypt-2) or N + 208 (mk-crypt-3/4) and writes the given format word; decryption needs N bytes
// and accepts only the given format word. mk-crypt-2 takes the 16-byte key K0 of a key text;
// mk-crypt-4 takes exports of 18 (public) and 40 (private) bytes, mk-crypt-3 of 108 and 210.
mk_error mk_crypt2_encrypt(const uint8_t key0[16], uint16_t format_word, const uint8_t* plaintext,
                           size_t length, uint8_t* out, size_t capacity, size_t* out_length);
mk_error mk_crypt2_decrypt(const uint8_t key0[16], uint16_t format_word, const uint8_t* message,
                           size_t length, uint8_t* out, size_t capacity, size_t* out_length);
mk_error mk_crypt4_encrypt(const uint8_t* public_export, size_t export_length, uint16_t format_word,
                           const uint8_t* plaintext, size_t length, uint8_t* out, size_t capacity,
                           size_t* out_length);
mk_error mk_crypt4_decrypt(const uint8_t* private_export, size_t export_length, uint16_t format_word,
                           const uint8_t* message, size_t length, uint8_t* out, size_t capacity,
                           size_t* out_length);
mk_error mk_crypt3_encrypt(const uint8_t* public_export, size_t export_length, uint16_t format_word,
                           const uint8_t* plaintext, size_t length, uint8_t* out, size_t capacity,
                           size_t* out_length);
mk_error mk_crypt3_decrypt(const uint8_t* private_export, size_t export_length, uint16_t format_word,
                           const uint8_t* message, size_t length, uint8_t* out, size_t capacity,
                           size_t* out_length);

// Key material. mk_crypt2_make_key writes a new 50-character key text (no terminator) to out_text
// and, when given, to out_copy: "01", K0 (16 random bytes), the id (4 bytes, zeros when null) and
// the check (the first 4 bytes of MD5(W, K0, id, W)), in upper-case hex.
mk_error mk_crypt2_make_key(char* out_text, char* out_copy, const uint8_t* id);
uint32_t mk_crypt2_key_len();
// New key pairs in group 0 (mk-crypt-4) and group 1 (mk-crypt-3), written as upper-case hex of the
// public and private exports (36 and 80, or 216 and 420 digits; no terminator).
mk_error mk_crypt4_make_keypair(char* out_public, char* out_private);
mk_error mk_crypt3_make_keypair(char* out_public, char* out_private);
uint32_t mk_crypt4_public_key_hex_len();
uint32_t mk_crypt4_private_key_hex_len();
uint32_t mk_crypt3_public_key_hex_len();
uint32_t mk_crypt3_private_key_hex_len();

// Salted TEA-OFB: 4 random bytes R, then TEA-OFB(key, MD5(V, R, V), plaintext). *size is the area
// on entry and the bytes written on return. 0x90070004 for null arguments (and for a message under
// 4 bytes), 0x9007000A for a small area.
mk_error mk_crypt_salted_encrypt(const uint8_t key[16], const uint8_t* plaintext, size_t length, uint8_t* out,
                                 size_t* size);
mk_error mk_crypt_salted_decrypt(const uint8_t key[16], const uint8_t* message, size_t length, uint8_t* out,
                                 size_t* size);
size_t mk_crypt_salted_cipher_size(size_t plain_length);  // plain_length + 4
size_t mk_crypt_salted_plain_size(size_t cipher_length);  // cipher_length - 4 (0 below 4)
