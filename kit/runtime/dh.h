// Diffie-Hellman key wrap of the protocol ciphers, on LibTomMath.
//
// Two fixed groups: group 0 (generator 2, a 56-bit safe prime) for mk-crypt-4 and group 1
// (generator 4, the 784-bit safe prime 2^784 - 0xFF051A1) for mk-crypt-3. Every call names its
// group through the keys it is given; there is no process-wide current group.
//
// Key export (little-endian lengths): 94 00 01 00, type (0 private, 1 public), L / 8, L (4 bytes),
// y (L bytes, big-endian); a private export continues with M (4 bytes) and x (M bytes). L and M are
// fixed per group: 8 and 18 in group 0 (exports of 18 and 40 bytes), 98 and 98 in group 1 (108 and
// 210 bytes).
//
// Wrap packet: 94 00 01 03, 3, E (4 bytes), the ephemeral public export (E bytes), S (4 bytes), the
// secret XOR the first S bytes of MD5(shared secret); 47 bytes in group 0 and 137 in group 1 for a
// 16-byte secret.
//
// The calls answer the layer's own small codes below; the ciphers map them to mk_error codes.
#pragma once

#include <cstddef>
#include <cstdint>

enum mk_pk_code : int {
    MK_PK_OK = 0,
    MK_PK_FAILED = 1,  // big-number arithmetic or the random source failed
    MK_PK_SMALL = 6,   // output area too small
    MK_PK_FORMAT = 7,  // bad export, packet, group or value
    MK_PK_NOMEM = 13,
    MK_PK_BAD_TYPE = 14,      // key type other than private or public
    MK_PK_NEED_PRIVATE = 15,  // the operation needs a private key
};

enum mk_pk_type : uint32_t { MK_PK_PRIVATE = 0, MK_PK_PUBLIC = 1 };

constexpr uint32_t MK_PK_GROUP_CRYPT4 = 0;
constexpr uint32_t MK_PK_GROUP_CRYPT3 = 1;
constexpr size_t MK_PK_MAX_FIELD = 98;
constexpr size_t MK_PK_MAX_SECRET = 16;  // the mask is one MD5 digest

// A key pair or a public key. Plain data: zero-filled means "no key"; mk_pk_free_key wipes it.
struct mk_pk_key {
    uint32_t type;  // mk_pk_type
    uint32_t group;
    uint8_t x[MK_PK_MAX_FIELD];  // private exponent, big-endian, M bytes (private keys only)
    uint8_t y[MK_PK_MAX_FIELD];  // public value g^x mod p, big-endian, L bytes
};

// Export sizes of a group (0 for an unknown group).
size_t mk_pk_public_export_size(uint32_t group);   // 18 / 108
size_t mk_pk_private_export_size(uint32_t group);  // 40 / 210
size_t mk_pk_wrap_packet_size(uint32_t group, size_t secret_length);

// A new key pair in the group: x from the random pool (8 or 96 bytes), y = g^x mod p.
int mk_pk_make_key(uint32_t group, mk_pk_key* key);
// Writes the public or private export of the key; *size is the area on entry, the bytes written on
// return.
int mk_pk_export_key(uint8_t* out, size_t* size, uint32_t type, const mk_pk_key* key);
// Reads an export of the given group. The public value must satisfy 1 < y < p - 1.
int mk_pk_import_key(const uint8_t* bytes, size_t length, uint32_t group, mk_pk_key* key);
// s = peer.y ^ own.x mod p, big-endian without leading zeros.
int mk_pk_shared_secret(const mk_pk_key* own, const mk_pk_key* peer, uint8_t* out, size_t* size);
// Wraps a secret of at most 16 bytes for the peer's public key, in the peer key's group.
int mk_pk_wrap_key(const uint8_t* secret, size_t length, uint8_t* packet, size_t* size,
                   const mk_pk_key* peer);
// Unwraps with the own private key; the packet must be exactly as long as its lengths say.
int mk_pk_unwrap_key(const uint8_t* packet, size_t length, uint8_t* secret, size_t* size,
                     const mk_pk_key* own);
// Wipes the key.
void mk_pk_free_key(mk_pk_key* key);
