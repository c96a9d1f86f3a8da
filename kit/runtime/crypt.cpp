// The XMKC ciphers over TEA-OFB, MD5 tags and the Diffie-Hellman key wrap.
//
// Every length in a message is checked against the bytes actually there before anything is
// allocated or read; keys, message keys and unwrapped secrets are wiped from the stack before a
// call returns, and tags are compared in constant time.
#include "kit/runtime/crypt.h"

#include <cstdio>
#include <cstring>

#include "kit/runtime/dh.h"
#include "kit/runtime/hex.h"
#include "kit/runtime/md5.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/random.h"
#include "kit/runtime/secret.h"
#include "kit/runtime/settings.h"
#include "kit/runtime/str.h"
#include "kit/runtime/tea.h"

namespace {

// dh_encrypt hands mk_pk_wrap_key exactly this much room, and the same bound enters k_dh_reserve.
constexpr size_t k_wrap_area = 140;  // room for a wrap packet; K may not exceed it
// Fixed part of an mk-crypt-2 message: the 36-character header, the 16-byte wrapped session key,
// the 16-byte IV and the 16-byte tag, 36 + 16 + 16 + 16 = 84.
constexpr size_t k_crypt2_overhead = 84;
// Worst-case overhead of a DH message: header 36, wrap area 140, IV 16, tag 16, which gives 208.
// The output is sized as n + 208 because the real wrap length is known only after wrapping.
constexpr size_t k_dh_reserve = 208;

// Any failure of the random source becomes one crypt error code.
mk_error random_bytes(uint8_t* out, size_t n) {
    return mk_rand_bytes(out, n) == MK_OK ? MK_OK : MK_ERR_CRYPT_RANDOM;
}

mk_error setting16(const char* name, uint8_t out[16]) {
    return mk_settings_get_bytes(name, out, 16) == MK_OK ? MK_OK : MK_ERR_CRYPT_NO_SETTING;
}

// Any code other than the three named ones is reported as a malformed message.
mk_error map_pk(int code) {
    switch (code) {
        case MK_PK_OK:
            return MK_OK;
        case MK_PK_NOMEM:
            return MK_ERR_CRYPT_NOMEM;
        case MK_PK_SMALL:
            return MK_ERR_CRYPT_SMALL;
        default:
            return MK_ERR_CRYPT_FORMAT;
    }
}

// ---------------------------------------------------------------------------------------------
// Header.

struct Header {
    // Only these three fields are kept; read_header checks the header, IV and tag lengths and then
    // drops them.
    uint32_t format;
    uint32_t key_length;
    uint32_t payload_length;
};

// The ASCII header is 36 characters: the magic, header length 0x24, format, a zero field, key
// length, IV length 16, payload length in 8 hex digits and tag length 16. snprintf needs one more
// byte for its terminator, which memcpy leaves out of the message.
void write_header(uint8_t* out, uint16_t format, size_t key_length, size_t payload_length) {
    char text[MK_CRYPT_HEADER_LEN + 1];
    std::snprintf(text, sizeof text, "%s%04x%04x%04x%04x%04x%08x%04x", "XMKC", 0x24u, unsigned{format}, 0u,
                  static_cast<unsigned>(key_length), 16u, static_cast<unsigned>(payload_length), 16u);
    std::memcpy(out, text, MK_CRYPT_HEADER_LEN);
}

mk_error read_header(const uint8_t* m, size_t length, Header* h) {
    // Length is checked before anything is read, and the magic before any digit is parsed, so no
    // read passes the end of the message.
    if (length < MK_CRYPT_HEADER_LEN || std::memcmp(m, "XMKC", 4) != 0) return MK_ERR_CRYPT_FORMAT;
    const char* t = reinterpret_cast<const char*>(m);
    uint32_t header_length = 0;
    uint32_t iv_length = 0;
    uint32_t tag_length = 0;
    // Offsets follow write_header. The four characters at offset 12 are written as zeros but never
    // parsed, so any value there is accepted.
    if (mk_str_parse_u32(t + 4, 4, 16, &header_length) != MK_OK ||
        mk_str_parse_u32(t + 8, 4, 16, &h->format) != MK_OK ||
        mk_str_parse_u32(t + 16, 4, 16, &h->key_length) != MK_OK ||
        mk_str_parse_u32(t + 20, 4, 16, &iv_length) != MK_OK ||
        mk_str_parse_u32(t + 24, 8, 16, &h->payload_length) != MK_OK ||
        mk_str_parse_u32(t + 32, 4, 16, &tag_length) != MK_OK) {
        return MK_ERR_CRYPT_FORMAT;
    }
    // Only the lengths that write_header produces are accepted.
    if (header_length != MK_CRYPT_HEADER_LEN || iv_length != 16 || tag_length != 16)
        return MK_ERR_CRYPT_FORMAT;
    return MK_OK;
}

enum class Cipher { none, crypt2, crypt3, crypt4 };

// Names match without regard to case. A null or unknown name gives none, which the dispatchers
// report as an unknown cipher.
Cipher cipher_of(const char* name) {
    if (name == nullptr) return Cipher::none;
    if (mk_str_icompare(name, "mk-crypt-2") == 0) return Cipher::crypt2;
    if (mk_str_icompare(name, "mk-crypt-3") == 0) return Cipher::crypt3;
    if (mk_str_icompare(name, "mk-crypt-4") == 0) return Cipher::crypt4;
    return Cipher::none;
}

// Any cipher other than crypt3 maps to the crypt4 group; callers pass only crypt3 or crypt4.
uint32_t group_of(Cipher c) { return c == Cipher::crypt3 ? MK_PK_GROUP_CRYPT3 : MK_PK_GROUP_CRYPT4; }

// Checks a message's header and total length for its cipher; *h holds the header's fields.
mk_error check_message(Cipher c, uint16_t format, const uint8_t* m, size_t length, Header* h) {
    mk_error err = read_header(m, length, h);
    if (err != MK_OK) return err;
    if (h->format != format) return MK_ERR_CRYPT_FORMAT;
    // The sums are taken in 64 bits so that a payload length near 0xFFFFFFFF plus the overhead
    // cannot wrap. Example: an mk-crypt-2 message with a payload of 10 must be exactly 94 bytes. A
    // DH message with K = 128 and a payload of 10 must be 36 + 128 + 16 + 10 + 16 = 206.
    uint64_t expected = 0;
    if (c == Cipher::crypt2) {
        // In mk-crypt-2 the key field is the session key enciphered under W, so it is always 16
        // bytes.
        if (h->key_length != 16) return MK_ERR_CRYPT_FORMAT;
        expected = k_crypt2_overhead + uint64_t{h->payload_length};
    } else {
        // K is bounded before it is added, so once the total matches, the IV, payload and tag
        // offsets all lie inside the message.
        if (h->key_length > k_wrap_area) return MK_ERR_CRYPT_FORMAT;
        expected = MK_CRYPT_HEADER_LEN + uint64_t{h->key_length} + 16 + h->payload_length + 16;
    }
    return expected == length ? MK_OK : MK_ERR_CRYPT_FORMAT;
}

// ---------------------------------------------------------------------------------------------
// mk-crypt-3 and mk-crypt-4.

mk_error dh_encrypt(uint32_t group, const uint8_t* public_export, size_t export_length, uint16_t format,
                    const uint8_t* plaintext, size_t n, uint8_t* out, size_t capacity, size_t* out_length) {
    // The answer is cleared first so that every failure leaves a zero length.
    if (out_length != nullptr) *out_length = 0;
    if (public_export == nullptr || (plaintext == nullptr && n > 0) || out == nullptr ||
        out_length == nullptr)
        return MK_ERR_CRYPT_BAD_ARG;
    // The capacity check uses the worst-case reserve. n above 32 bits is refused because the
    // header stores it in 8 hex digits.
    if (export_length != mk_pk_public_export_size(group) || n > 0xFFFFFFFFu || capacity < n + k_dh_reserve)
        return MK_ERR_CRYPT_BAD_ARG;
    mk_pk_key peer{};
    mk_error err = map_pk(mk_pk_import_key(public_export, export_length, group, &peer));
    mk_secret<16> km;
    // A fresh message key Km is made for each message. The steps chain on err, so the peer key is
    // freed on every path.
    if (err == MK_OK) err = random_bytes(km.bytes, 16);
    size_t k = k_wrap_area;
    // The wrap goes straight after the header. k enters as the room available and comes back as
    // the bytes written, and that value then places the IV.
    if (err == MK_OK) err = map_pk(mk_pk_wrap_key(km.bytes, 16, out + MK_CRYPT_HEADER_LEN, &k, &peer));
    mk_pk_free_key(&peer);
    if (err != MK_OK) return err;
    uint8_t* iv = out + MK_CRYPT_HEADER_LEN + k;
    uint8_t* payload = iv + 16;
    if ((err = random_bytes(iv, 16)) != MK_OK) return err;
    // The header is written only after wrapping because it records k.
    write_header(out, format, k, n);
    mk_tea_ofb(km.bytes, iv, plaintext, n, payload);
    // The tag is MD5(Km, plaintext, ciphertext, Km), stored right after the payload. Only a holder
    // of the unwrapped Km can recompute it.
    mk_md5_sum().add(km.bytes, 16).add(plaintext, n).add(payload, n).add(km.bytes, 16).finish(payload + n);
    *out_length = MK_CRYPT_HEADER_LEN + k + 16 + n + 16;
    return MK_OK;
}

mk_error dh_decrypt(uint32_t group, Cipher c, const uint8_t* private_export, size_t export_length,
                    uint16_t format, const uint8_t* m, size_t length, uint8_t* out, size_t capacity,
                    size_t* out_length) {
    if (out_length != nullptr) *out_length = 0;
    if (private_export == nullptr || m == nullptr || out_length == nullptr) return MK_ERR_CRYPT_BAD_ARG;
    if (export_length != mk_pk_private_export_size(group)) return MK_ERR_CRYPT_BAD_ARG;
    Header h{};
    mk_error err = check_message(c, format, m, length, &h);
    if (err != MK_OK) return err;
    const uint32_t n = h.payload_length;
    // out may be null only for an empty payload.
    if (capacity < n || (out == nullptr && n > 0)) return MK_ERR_CRYPT_BAD_ARG;
    mk_pk_key own{};
    err = map_pk(mk_pk_import_key(private_export, export_length, group, &own));
    // A key imported without its private part is refused before any unwrap is tried.
    if (err == MK_OK && own.type != MK_PK_PRIVATE) err = MK_ERR_CRYPT_FORMAT;
    mk_secret<16> km;
    size_t km_length = 16;
    if (err == MK_OK)
        err = map_pk(mk_pk_unwrap_key(m + MK_CRYPT_HEADER_LEN, h.key_length, km.bytes, &km_length, &own));
    mk_pk_free_key(&own);
    if (err != MK_OK) return err;
    // An unwrapped secret of any other length cannot serve as the 16-byte TEA key.
    if (km_length != 16) return MK_ERR_CRYPT_SMALL;
    const uint8_t* iv = m + MK_CRYPT_HEADER_LEN + h.key_length;
    const uint8_t* payload = iv + 16;
    // The payload is deciphered before the tag check because the tag covers the plaintext. On a
    // mismatch the output is wiped, so no unverified plaintext is left in out.
    mk_tea_ofb(km.bytes, iv, payload, n, out);
    uint8_t tag[16];
    mk_md5_sum().add(km.bytes, 16).add(out, n).add(payload, n).add(km.bytes, 16).finish(tag);
    if (!mk_secret_equal(tag, payload + n, 16)) {
        mk_secret_wipe(out, n);
        return MK_ERR_CRYPT_FORMAT;
    }
    *out_length = n;
    return MK_OK;
}

// ---------------------------------------------------------------------------------------------
// Key texts.

// The check of a key text: the first 4 bytes of MD5(W, K0, id, W).
void crypt2_check(const uint8_t w[16], const uint8_t key0_and_id[20], uint8_t check[4]) {
    uint8_t digest[16];
    // The 20 bytes are K0 followed by the 4-byte id; only the first 4 digest bytes are kept as the
    // check.
    mk_md5_sum().add(w, 16).add(key0_and_id, 20).add(w, 16).finish(digest);
    std::memcpy(check, digest, 4);
}

// "01", K0, id, check: the key text's K0 when its check matches W.
mk_error parse_crypt2_key(const char* text, uint8_t key0[16]) {
    // strnlen bounded at one past the expected length rejects both shorter and longer texts
    // without scanning further than that bound.
    if (text == nullptr || strnlen(text, MK_CRYPT2_KEY_TEXT_LEN + 1) != MK_CRYPT2_KEY_TEXT_LEN)
        return MK_ERR_CRYPT_BAD_ARG;
    if (text[0] != '0' || text[1] != '1') return MK_ERR_CRYPT_BAD_ARG;
    mk_secret<24> raw;  // K0, id, check
    // The 48 hex digits after "01" give the 24 raw bytes: K0 (16), id (4) and check (4).
    if (mk_hex_decode(text + 2, 48, raw.bytes, 24) != MK_OK) return MK_ERR_CRYPT_BAD_ARG;
    mk_secret<16> w;
    mk_error err = setting16("crypt2_wrap_key", w.bytes);
    if (err != MK_OK) return err;
    uint8_t check[4];
    crypt2_check(w.bytes, raw.bytes, check);
    // The check ties the key text to the configured W, so a text made under a different
    // crypt2_wrap_key fails here.
    if (!mk_secret_equal(check, raw.bytes + 20, 4)) return MK_ERR_CRYPT_BAD_ARG;
    std::memcpy(key0, raw.bytes, 16);
    return MK_OK;
}

// Hex key text of exactly `digits` characters into bytes.
mk_error parse_hex_key(const char* text, size_t digits, uint8_t* out) {
    // digits is twice the byte count. The exact-length test refuses both missing and extra
    // characters.
    if (text == nullptr || strnlen(text, digits + 1) != digits) return MK_ERR_CRYPT_BAD_ARG;
    return mk_hex_decode(text, static_cast<uint32_t>(digits), out, static_cast<uint32_t>(digits / 2)) == MK_OK
               ? MK_OK
               : MK_ERR_CRYPT_BAD_ARG;
}

mk_error make_keypair(uint32_t group, char* out_public, char* out_private) {
    if (out_public == nullptr || out_private == nullptr) return MK_ERR_CRYPT_BAD_ARG;
    mk_pk_key key{};
    // The byte buffers are sized by the crypt3 lengths and are also used for crypt4. The lengths
    // left by the exports decide how many hex digits are written.
    mk_secret<MK_CRYPT3_PRIVATE_HEX_LEN / 2> priv;
    uint8_t pub[MK_CRYPT3_PUBLIC_HEX_LEN / 2];
    size_t pub_len = sizeof pub;
    size_t priv_len = sizeof priv.bytes;
    int r = mk_pk_make_key(group, &key);
    if (r == MK_PK_OK) r = mk_pk_export_key(pub, &pub_len, MK_PK_PUBLIC, &key);
    if (r == MK_PK_OK) r = mk_pk_export_key(priv.bytes, &priv_len, MK_PK_PRIVATE, &key);
    // The key is freed before the result is checked, so no error path keeps it.
    mk_pk_free_key(&key);
    if (r != MK_PK_OK) return map_pk(r);
    // Each byte becomes two hex digits, so the caller's buffers must hold 2 * length characters.
    mk_hex_encode(pub, static_cast<uint32_t>(pub_len), out_public, static_cast<uint32_t>(2 * pub_len));
    mk_hex_encode(priv.bytes, static_cast<uint32_t>(priv_len), out_private,
                  static_cast<uint32_t>(2 * priv_len));
    return MK_OK;
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// mk-crypt-2.

mk_error mk_crypt2_encrypt(const uint8_t key0[16], uint16_t format_word, const uint8_t* plaintext,
                           size_t length, uint8_t* out, size_t capacity, size_t* out_length) {
    if (out_length != nullptr) *out_length = 0;
    if (key0 == nullptr || (plaintext == nullptr && length > 0) || out == nullptr || out_length == nullptr)
        return MK_ERR_CRYPT_BAD_ARG;
    // The output must hold n + 84 bytes. n must fit the header's 8 hex digits.
    if (length > 0xFFFFFFFFu || capacity < length + k_crypt2_overhead) return MK_ERR_CRYPT_BAD_ARG;
    mk_secret<16> w;
    mk_secret<16> session;
    mk_error err = setting16("crypt2_wrap_key", w.bytes);
    // A fresh 16-byte session key is made for each message; K0 only serves to wrap it.
    if (err == MK_OK) err = random_bytes(session.bytes, 16);
    uint8_t* iv = out + MK_CRYPT_HEADER_LEN + 16;
    if (err == MK_OK) err = random_bytes(iv, 16);
    if (err != MK_OK) return err;
    write_header(out, format_word, 16, length);
    // The session key is enciphered with TEA-OFB under W, with K0 as the IV, into the 16-byte key
    // field.
    mk_tea_ofb(w.bytes, key0, session.bytes, 16, out + MK_CRYPT_HEADER_LEN);
    uint8_t* payload = iv + 16;
    mk_tea_ofb(session.bytes, iv, plaintext, length, payload);
    // The mk-crypt-2 tag covers only the ciphertext, so decrypt can check it before using any key.
    mk_md5_sum().add(payload, length).finish(payload + length);
    *out_length = length + k_crypt2_overhead;
    return MK_OK;
}

mk_error mk_crypt2_decrypt(const uint8_t key0[16], uint16_t format_word, const uint8_t* message,
                           size_t length, uint8_t* out, size_t capacity, size_t* out_length) {
    if (out_length != nullptr) *out_length = 0;
    if (key0 == nullptr || message == nullptr || out_length == nullptr) return MK_ERR_CRYPT_BAD_ARG;
    Header h{};
    mk_error err = check_message(Cipher::crypt2, format_word, message, length, &h);
    if (err != MK_OK) return err;
    const uint32_t n = h.payload_length;
    if (capacity < n || (out == nullptr && n > 0)) return MK_ERR_CRYPT_BAD_ARG;
    const uint8_t* wrapped = message + MK_CRYPT_HEADER_LEN;
    const uint8_t* iv = wrapped + 16;
    const uint8_t* payload = iv + 16;
    uint8_t tag[16];
    // The tag is checked first and in constant time. On a mismatch the call returns before W is
    // read or anything is written to out.
    mk_md5_sum().add(payload, n).finish(tag);
    if (!mk_secret_equal(tag, payload + n, 16)) return MK_ERR_CRYPT_FORMAT;
    mk_secret<16> w;
    mk_secret<16> session;
    if ((err = setting16("crypt2_wrap_key", w.bytes)) != MK_OK) return err;
    // The wrap is undone with the same W and K0: OFB is its own inverse, so this gives back the
    // session key.
    mk_tea_ofb(w.bytes, key0, wrapped, 16, session.bytes);
    mk_tea_ofb(session.bytes, iv, payload, n, out);
    *out_length = n;
    return MK_OK;
}

// -------------------------------------------------------------------------------------------------
// mk-crypt-3 and mk-crypt-4 on key bytes.

mk_error mk_crypt4_encrypt(const uint8_t* public_export, size_t export_length, uint16_t format_word,
                           const uint8_t* plaintext, size_t length, uint8_t* out, size_t capacity,
                           size_t* out_length) {
    // The group alone decides the public export size that dh_encrypt requires.
    return dh_encrypt(MK_PK_GROUP_CRYPT4, public_export, export_length, format_word, plaintext, length, out,
                      capacity, out_length);
}

mk_error mk_crypt4_decrypt(const uint8_t* private_export, size_t export_length, uint16_t format_word,
                           const uint8_t* message, size_t length, uint8_t* out, size_t capacity,
                           size_t* out_length) {
    // The Cipher value selects the key-length rule applied in check_message.
    return dh_decrypt(MK_PK_GROUP_CRYPT4, Cipher::crypt4, private_export, export_length, format_word, message,
                      length, out, capacity, out_length);
}

mk_error mk_crypt3_encrypt(const uint8_t* public_export, size_t export_length, uint16_t format_word,
                           const uint8_t* plaintext, size_t length, uint8_t* out, size_t capacity,
                           size_t* out_length) {
    return dh_encrypt(MK_PK_GROUP_CRYPT3, public_export, export_length, format_word, plaintext, length, out,
                      capacity, out_length);
}

mk_error mk_crypt3_decrypt(const uint8_t* private_export, size_t export_length, uint16_t format_word,
                           const uint8_t* message, size_t length, uint8_t* out, size_t capacity,
                           size_t* out_length) {
    return dh_decrypt(MK_PK_GROUP_CRYPT3, Cipher::crypt3, private_export, export_length, format_word, message,
                      length, out, capacity, out_length);
}

// -------------------------------------------------------------------------------------------------
// Dispatch.

mk_error mk_crypt_encrypt(const char* name, const char* key_text, const uint8_t* plaintext, size_t length,
                          uint8_t** out_message, size_t* out_length) {
    if (out_message != nullptr) *out_message = nullptr;
    if (out_length != nullptr) *out_length = 0;
    // Unlike the functions below them, the dispatchers refuse an empty input.
    if (name == nullptr || key_text == nullptr || plaintext == nullptr || length == 0 ||
        out_message == nullptr || out_length == nullptr) {
        return MK_ERR_CRYPT_BAD_ARG;
    }
    Cipher c = cipher_of(name);
    if (c == Cipher::none) return MK_ERR_CRYPT_UNKNOWN;
    if (length > 0xFFFFFFFFu) return MK_ERR_CRYPT_BAD_ARG;
    mk_secret<16> key0;
    uint8_t peer[MK_CRYPT3_PUBLIC_HEX_LEN / 2];
    size_t peer_len = 0;
    mk_error err;
    if (c == Cipher::crypt2) {
        err = parse_crypt2_key(key_text, key0.bytes);
    } else {
        // The hex key text is twice the export size; the byte buffer is sized for crypt3 and
        // shared by both groups.
        peer_len = (c == Cipher::crypt3 ? MK_CRYPT3_PUBLIC_HEX_LEN : MK_CRYPT4_PUBLIC_HEX_LEN) / 2;
        err = parse_hex_key(key_text, 2 * peer_len, peer);
    }
    if (err != MK_OK) return err;
    // Capacity is the most the cipher may need; written reports the exact size. Example: 100 bytes
    // under mk-crypt-2 allocate and fill 184 bytes, while a DH message fills less than 100 + 208
    // whenever the wrap is under 140 bytes.
    size_t capacity = length + (c == Cipher::crypt2 ? k_crypt2_overhead : k_dh_reserve);
    auto* out = static_cast<uint8_t*>(mk_mem_calloc(capacity));
    if (out == nullptr) return MK_ERR_CRYPT_NOMEM;
    size_t written = 0;
    if (c == Cipher::crypt2) {
        err = mk_crypt2_encrypt(key0.bytes, MK_CRYPT_FORMAT_REQUEST, plaintext, length, out, capacity,
                                &written);
    } else {
        err = dh_encrypt(group_of(c), peer, peer_len, MK_CRYPT_FORMAT_REQUEST, plaintext, length, out,
                         capacity, &written);
    }
    if (err != MK_OK) {
        // The whole buffer is wiped, since a failed encrypt may already have written part of the
        // message into it.
        mk_secret_wipe(out, capacity);
        mk_mem_free(out);
        return err;
    }
    *out_message = out;
    *out_length = written;
    return MK_OK;
}

mk_error mk_crypt_decrypt(const char* name, const char* key_text, const uint8_t* message, size_t length,
                          uint8_t** out_plaintext, size_t* out_length) {
    if (out_plaintext != nullptr) *out_plaintext = nullptr;
    if (out_length != nullptr) *out_length = 0;
    if (name == nullptr || key_text == nullptr || message == nullptr || length == 0 ||
        out_plaintext == nullptr || out_length == nullptr) {
        return MK_ERR_CRYPT_BAD_ARG;
    }
    Cipher c = cipher_of(name);
    if (c == Cipher::none) return MK_ERR_CRYPT_UNKNOWN;
    // mk-crypt-4 answers carry their own format word; mk-crypt-2 and mk-crypt-3 messages must use
    // the request format.
    uint16_t format = c == Cipher::crypt4 ? MK_CRYPT_FORMAT_CRYPT4_ANSWER : MK_CRYPT_FORMAT_REQUEST;
    mk_secret<16> key0;
    mk_secret<MK_CRYPT3_PRIVATE_HEX_LEN / 2> own;
    size_t own_len = 0;
    mk_error err;
    if (c == Cipher::crypt2) {
        err = parse_crypt2_key(key_text, key0.bytes);
    } else {
        own_len = (c == Cipher::crypt3 ? MK_CRYPT3_PRIVATE_HEX_LEN : MK_CRYPT4_PRIVATE_HEX_LEN) / 2;
        err = parse_hex_key(key_text, 2 * own_len, own.bytes);
    }
    if (err != MK_OK) return err;
    Header h{};
    // The header is checked before allocating, so the allocation follows a payload length that
    // agrees with the message size.
    if ((err = check_message(c, format, message, length, &h)) != MK_OK) return err;
    const uint32_t n = h.payload_length;
    // One extra byte holds the NUL written after the plaintext. The capacity passed below stays n,
    // so that byte is never counted as data.
    auto* out = static_cast<uint8_t*>(mk_mem_calloc(size_t{n} + 1));
    if (out == nullptr) return MK_ERR_CRYPT_NOMEM;
    size_t written = 0;
    if (c == Cipher::crypt2) {
        err = mk_crypt2_decrypt(key0.bytes, format, message, length, out, n, &written);
    } else {
        err = dh_decrypt(group_of(c), c, own.bytes, own_len, format, message, length, out, n, &written);
    }
    if (err != MK_OK) {
        mk_secret_wipe(out, size_t{n} + 1);
        mk_mem_free(out);
        return err;
    }
    // written is at most n, so the terminator always lands inside the n + 1 bytes.
    out[written] = 0;
    *out_plaintext = out;
    *out_length = written;
    return MK_OK;
}

// -------------------------------------------------------------------------------------------------
// Key material.

mk_error mk_crypt2_make_key(char* out_text, char* out_copy, const uint8_t* id) {
    if (out_text == nullptr) return MK_ERR_CRYPT_BAD_ARG;
    mk_secret<24> raw;  // K0, id, check
    mk_secret<16> w;
    mk_error err = setting16("crypt2_wrap_key", w.bytes);
    if (err == MK_OK) err = random_bytes(raw.bytes, 16);
    if (err != MK_OK) return err;
    if (id != nullptr) std::memcpy(raw.bytes + 16, id, 4);
    // The check is computed over K0 and the id and stored as the last 4 raw bytes, which is what
    // parse_crypt2_key recomputes.
    crypt2_check(w.bytes, raw.bytes, raw.bytes + 20);
    out_text[0] = '0';
    out_text[1] = '1';
    // out_text receives "01" followed by 48 hex digits, and out_copy gets the same characters when
    // it is given.
    mk_hex_encode(raw.bytes, 24, out_text + 2, 48);
    if (out_copy != nullptr) std::memcpy(out_copy, out_text, MK_CRYPT2_KEY_TEXT_LEN);
    return MK_OK;
}

uint32_t mk_crypt2_key_len() { return MK_CRYPT2_KEY_TEXT_LEN; }

mk_error mk_crypt4_make_keypair(char* out_public, char* out_private) {
    return make_keypair(MK_PK_GROUP_CRYPT4, out_public, out_private);
}

mk_error mk_crypt3_make_keypair(char* out_public, char* out_private) {
    return make_keypair(MK_PK_GROUP_CRYPT3, out_public, out_private);
}

uint32_t mk_crypt4_public_key_hex_len() { return MK_CRYPT4_PUBLIC_HEX_LEN; }
uint32_t mk_crypt4_private_key_hex_len() { return MK_CRYPT4_PRIVATE_HEX_LEN; }
uint32_t mk_crypt3_public_key_hex_len() { return MK_CRYPT3_PUBLIC_HEX_LEN; }
uint32_t mk_crypt3_private_key_hex_len() { return MK_CRYPT3_PRIVATE_HEX_LEN; }

// -------------------------------------------------------------------------------------------------
// Salted TEA-OFB.

size_t mk_crypt_salted_cipher_size(size_t plain_length) { return plain_length + 4; }
// Inputs shorter than the salt give 0 instead of wrapping.
size_t mk_crypt_salted_plain_size(size_t cipher_length) { return cipher_length < 4 ? 0 : cipher_length - 4; }

namespace {

// The IV is MD5(V, salt, V), with V from the envelope_constant setting, so each random salt gives
// a different IV under the same key.
mk_error salted_iv(const uint8_t salt[4], uint8_t iv[16]) {
    mk_secret<16> v;
    mk_error err = setting16("envelope_constant", v.bytes);
    if (err != MK_OK) return err;
    mk_md5_sum().add(v.bytes, 16).add(salt, 4).add(v.bytes, 16).finish(iv);
    return MK_OK;
}

}  // namespace

mk_error mk_crypt_salted_encrypt(const uint8_t key[16], const uint8_t* plaintext, size_t length, uint8_t* out,
                                 size_t* size) {
    if (key == nullptr || (plaintext == nullptr && length > 0) || out == nullptr || size == nullptr)
        return MK_ERR_CRYPT_BAD_ARG;
    // *size carries the buffer capacity in and the bytes written out; the salted form needs length
    // + 4 bytes.
    if (*size < mk_crypt_salted_cipher_size(length)) return MK_ERR_CRYPT_SMALL;
    uint8_t salt[4];
    mk_secret<16> iv;
    mk_error err = random_bytes(salt, 4);
    if (err == MK_OK) err = salted_iv(salt, iv.bytes);
    if (err != MK_OK) return err;
    // The salt is stored in clear ahead of the ciphertext, because decrypt rebuilds the IV from
    // it.
    std::memcpy(out, salt, 4);
    mk_tea_ofb(key, iv.bytes, plaintext, length, out + 4);
    *size = length + 4;
    return MK_OK;
}

mk_error mk_crypt_salted_decrypt(const uint8_t key[16], const uint8_t* message, size_t length, uint8_t* out,
                                 size_t* size) {
    // out may be null only when the message is just the salt, which leaves no bytes to write.
    if (key == nullptr || message == nullptr || length < 4 || size == nullptr ||
        (out == nullptr && length > 4))
        return MK_ERR_CRYPT_BAD_ARG;
    if (*size < length - 4) return MK_ERR_CRYPT_SMALL;
    mk_secret<16> iv;
    // The first 4 message bytes are the salt, so the IV is rebuilt directly from them.
    mk_error err = salted_iv(message, iv.bytes);
    if (err != MK_OK) return err;
    mk_tea_ofb(key, iv.bytes, message + 4, length - 4, out);
    *size = length - 4;
    return MK_OK;
}
