// Diffie-Hellman over the two fixed groups. Big numbers live only inside a call, in LibTomMath
// integers that are cleared (their digits zeroed) before the call returns; keys are kept as
// fixed-width big-endian bytes.
#include "kit/runtime/dh.h"

#include <tommath.h>

#include <cstring>
#include <initializer_list>

#include "kit/runtime/byteorder.h"
#include "kit/runtime/random.h"
#include "kit/runtime/secret.h"

namespace {

// Per-group constants. The two export sizes also fix the field widths L and M through field_l and
// field_m.
struct Group {
    mp_digit generator;
    uint8_t prime[MK_PK_MAX_FIELD];
    size_t prime_length;
    size_t exponent_length;  // random bytes of a private exponent
    size_t public_export;    // 10 + L
    size_t private_export;   // public export + 4 + M
};

// Builds the 98-byte big-endian prime at compile time: 94 bytes of 0xFF followed by four closing
// bytes.
constexpr Group make_group1() {
    Group g{4, {}, 98, 96, 108, 210};
    for (size_t i = 0; i < 94; ++i) g.prime[i] = 0xFF;
    g.prime[94] = 0xF0;
    g.prime[95] = 0x0F;
    g.prime[96] = 0xAE;
    g.prime[97] = 0x5F;
    return g;
}

// Indexed by group id. Group 0's prime fills only the first 7 bytes of the array, so prime_length
// bounds every read of it.
constexpr Group k_groups[2] = {
    {2, {0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x05, 0x03}, 7, 8, 18, 40},
    make_group1(),
};

// Null for any id of 2 or more. The size queries then answer 0 and the other calls answer
// MK_PK_FORMAT.
const Group* group_of(uint32_t id) { return id < 2 ? &k_groups[id] : nullptr; }
// L is the public export minus its 10 header bytes (magic 4, type, L/8, L as 4 bytes): 18 - 10 = 8
// in group 0, 108 - 10 = 98 in group 1. M subtracts the public part and the 4-byte M field: 40 -
// 18 - 4 = 18, and 210 - 108 - 4 = 98.
size_t field_l(const Group& g) { return g.public_export - 10; }
size_t field_m(const Group& g) { return g.private_export - g.public_export - 4; }

// LibTomMath integers whose digits are wiped and freed at the end of the scope (the library's
// mp_clear frees without wiping).
struct Ints {
    mp_int a, b, c, d;
    bool ok;
    // When init fails, ok is false; the destructor then touches nothing and callers answer
    // MK_PK_NOMEM.
    Ints() { ok = mp_init_multi(&a, &b, &c, &d, nullptr) == MP_OKAY; }
    ~Ints() {
        if (!ok) return;
        for (mp_int* v : {&a, &b, &c, &d}) {
            // Wipes the whole allocation of each integer, not just its used digits.
            if (v->dp != nullptr) mk_secret_wipe(v->dp, static_cast<size_t>(v->alloc) * sizeof(mp_digit));
        }
        mp_clear_multi(&a, &b, &c, &d, nullptr);
    }
};

int from_bytes(mp_int* v, const uint8_t* bytes, size_t n) {
    return mp_from_ubin(v, bytes, n) == MP_OKAY ? MK_PK_OK : MK_PK_FAILED;
}

// Writes v right-aligned into exactly n bytes; false when it does not fit.
bool to_fixed(const mp_int* v, uint8_t* out, size_t n) {
    size_t size = mp_ubin_size(v);
    if (size > n) return false;
    // Zeroes the area first, so a shorter value keeps leading zeros. For example, a 6-byte value
    // in n = 8 is written at out + 2.
    std::memset(out, 0, n);
    size_t written = 0;
    return mp_to_ubin(v, out + (n - size), size, &written) == MP_OKAY && written == size;
}

// 1 < y < p - 1.
int check_public(const Group& g, const uint8_t* y, size_t n) {
    Ints t;
    if (!t.ok) return MK_PK_NOMEM;
    if (from_bytes(&t.a, y, n) != MK_PK_OK || from_bytes(&t.b, g.prime, g.prime_length) != MK_PK_OK ||
        mp_sub_d(&t.b, 1, &t.b) != MP_OKAY) {
        return MK_PK_FAILED;
    }
    // Values of n bytes are compared against p - 1, computed in t.b. A value outside 1 < y < p - 1
    // is a format error, while an arithmetic failure is MK_PK_FAILED.
    if (mp_cmp_d(&t.a, 1) != MP_GT || mp_cmp(&t.a, &t.b) != MP_LT) return MK_PK_FORMAT;
    return MK_PK_OK;
}

// out = base ^ exponent mod p.
int power(const Group& g, const uint8_t* base, size_t base_len, bool base_is_generator,
          const uint8_t* exponent, size_t exponent_len, mp_int* out) {
    Ints t;
    if (!t.ok) return MK_PK_NOMEM;
    if (base_is_generator) {
        mp_set(&t.a, g.generator);
    } else if (from_bytes(&t.a, base, base_len) != MK_PK_OK) {
        return MK_PK_FAILED;
    }
    if (from_bytes(&t.b, exponent, exponent_len) != MK_PK_OK ||
        from_bytes(&t.c, g.prime, g.prime_length) != MK_PK_OK)
        return MK_PK_FAILED;
    // The result goes into the caller's integer, so the caller's Ints wipes it. Only MP_MEM maps
    // to NOMEM; any other library error is MK_PK_FAILED.
    mp_err e = mp_exptmod(&t.a, &t.b, &t.c, out);
    if (e == MP_MEM) return MK_PK_NOMEM;
    return e == MP_OKAY ? MK_PK_OK : MK_PK_FAILED;
}

// The wrap mask: MD5 of the shared secret of a private and a public key.
int wrap_mask(const mk_pk_key* own, const mk_pk_key* peer, uint8_t mask[16]) {
    // The shared value is below p, so it fits in MK_PK_MAX_FIELD (98) bytes. The buffer is wiped
    // whether or not the digest was taken; on failure mask is left unwritten.
    uint8_t shared[MK_PK_MAX_FIELD];
    size_t shared_len = sizeof shared;
    int r = mk_pk_shared_secret(own, peer, shared, &shared_len);
    if (r == MK_PK_OK) mk_md5_sum().add(shared, shared_len).finish(mask);
    mk_secret_wipe(shared, sizeof shared);
    return r;
}

}  // namespace

size_t mk_pk_public_export_size(uint32_t group) {
    const Group* g = group_of(group);
    return g ? g->public_export : 0;
}

size_t mk_pk_private_export_size(uint32_t group) {
    const Group* g = group_of(group);
    return g ? g->private_export : 0;
}

size_t mk_pk_wrap_packet_size(uint32_t group, size_t secret_length) {
    const Group* g = group_of(group);
    // The packet is 5 header bytes, E (4), the public export, S (4), and the secret. For a 16-byte
    // secret in group 0: 13 + 18 + 16 = 47.
    return g ? 13 + g->public_export + secret_length : 0;
}

int mk_pk_make_key(uint32_t group, mk_pk_key* key) {
    const Group* g = group_of(group);
    if (g == nullptr || key == nullptr) return MK_PK_FORMAT;
    mk_pk_key k{};
    k.type = MK_PK_PRIVATE;
    k.group = group;
    size_t m = field_m(*g);
    Ints t;
    if (!t.ok) return MK_PK_NOMEM;
    // An exponent whose public value is 1 or p - 1 would be refused by the peer: draw again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Only the last exponent_length bytes of the M-byte x are drawn. The leading bytes stay
        // zero from the zero-filled k: 10 in group 0, 2 in group 1. Each retry overwrites the same
        // bytes.
        if (mk_rand_bytes(k.x + (m - g->exponent_length), g->exponent_length) != MK_OK) {
            mk_secret_wipe(&k, sizeof k);
            return MK_PK_FAILED;
        }
        int r = power(*g, nullptr, 0, true, k.x, m, &t.a);
        if (r != MK_PK_OK || !to_fixed(&t.a, k.y, field_l(*g))) {
            mk_secret_wipe(&k, sizeof k);
            return r != MK_PK_OK ? r : MK_PK_FAILED;
        }
        // The key is accepted only if it passes the same range test that import applies. After 8
        // rejected draws the call fails with MK_PK_FAILED.
        if (check_public(*g, k.y, field_l(*g)) == MK_PK_OK) {
            *key = k;
            mk_secret_wipe(&k, sizeof k);
            return MK_PK_OK;
        }
    }
    mk_secret_wipe(&k, sizeof k);
    return MK_PK_FAILED;
}

int mk_pk_export_key(uint8_t* out, size_t* size, uint32_t type, const mk_pk_key* key) {
    if (out == nullptr || size == nullptr || key == nullptr) return MK_PK_FORMAT;
    // The checks run in this order: null arguments, area under 6 bytes, bad type, then a private
    // export of a public-only key. A public export of a private key is allowed.
    if (*size < 6) return MK_PK_SMALL;
    if (type != MK_PK_PRIVATE && type != MK_PK_PUBLIC) return MK_PK_BAD_TYPE;
    if (type == MK_PK_PRIVATE && key->type != MK_PK_PRIVATE) return MK_PK_NEED_PRIVATE;
    const Group* g = group_of(key->group);
    if (g == nullptr) return MK_PK_FORMAT;
    size_t need = type == MK_PK_PRIVATE ? g->private_export : g->public_export;
    if (*size < need) return MK_PK_SMALL;
    size_t l = field_l(*g);
    out[0] = 0x94;
    out[1] = 0x00;
    out[2] = 0x01;
    out[3] = 0x00;
    out[4] = static_cast<uint8_t>(type);
    // L / 8 truncates: 1 in group 0, 12 in group 1. Import requires the same byte.
    out[5] = static_cast<uint8_t>(l / 8);
    mk_store_le32(out + 6, static_cast<uint32_t>(l));
    std::memcpy(out + 10, key->y, l);
    if (type == MK_PK_PRIVATE) {
        size_t m = field_m(*g);
        mk_store_le32(out + 10 + l, static_cast<uint32_t>(m));
        std::memcpy(out + 14 + l, key->x, m);
    }
    *size = need;
    return MK_PK_OK;
}

int mk_pk_import_key(const uint8_t* bytes, size_t length, uint32_t group, mk_pk_key* key) {
    const Group* g = group_of(group);
    if (bytes == nullptr || key == nullptr || g == nullptr) return MK_PK_FORMAT;
    if (length < 10 || bytes[0] != 0x94 || bytes[1] != 0x00 || bytes[2] != 0x01 || bytes[3] != 0x00)
        return MK_PK_FORMAT;
    uint32_t type = bytes[4];
    if (type != MK_PK_PRIVATE && type != MK_PK_PUBLIC) return MK_PK_BAD_TYPE;
    size_t l = field_l(*g);
    // The export must name the requested group's L and have exactly that group's length; the group
    // is never read from the bytes.
    if (mk_load_le32(bytes + 6) != l || bytes[5] != l / 8) return MK_PK_FORMAT;
    size_t need = type == MK_PK_PRIVATE ? g->private_export : g->public_export;
    if (length != need) return MK_PK_FORMAT;
    mk_pk_key k{};
    k.type = type;
    k.group = group;
    std::memcpy(k.y, bytes + 10, l);
    if (type == MK_PK_PRIVATE) {
        size_t m = field_m(*g);
        if (mk_load_le32(bytes + 10 + l) != m) return MK_PK_FORMAT;
        std::memcpy(k.x, bytes + 14 + l, m);
    }
    // The public value is range-checked even in a private export; x is copied unchecked. *key is
    // written only when the check passes.
    int r = check_public(*g, k.y, l);
    if (r == MK_PK_OK) *key = k;
    mk_secret_wipe(&k, sizeof k);
    return r;
}

int mk_pk_shared_secret(const mk_pk_key* own, const mk_pk_key* peer, uint8_t* out, size_t* size) {
    if (own == nullptr || peer == nullptr || out == nullptr || size == nullptr) return MK_PK_FORMAT;
    if (own->type != MK_PK_PRIVATE) return MK_PK_NEED_PRIVATE;
    const Group* g = group_of(own->group);
    if (g == nullptr || peer->group != own->group) return MK_PK_FORMAT;
    Ints t;
    if (!t.ok) return MK_PK_NOMEM;
    // Uses peer.y as stored, in own's group.
    int r = power(*g, peer->y, field_l(*g), false, own->x, field_m(*g), &t.a);
    if (r != MK_PK_OK) return r;
    // The secret is minimal big-endian, so its length can be shorter than L; *size is the capacity
    // on entry.
    size_t n = mp_ubin_size(&t.a);
    if (n > *size) return MK_PK_SMALL;
    size_t written = 0;
    if (mp_to_ubin(&t.a, out, n, &written) != MP_OKAY || written != n) return MK_PK_FAILED;
    *size = n;
    return MK_PK_OK;
}

int mk_pk_wrap_key(const uint8_t* secret, size_t length, uint8_t* packet, size_t* size,
                   const mk_pk_key* peer) {
    if (secret == nullptr || packet == nullptr || size == nullptr || peer == nullptr) return MK_PK_FORMAT;
    // The secret can be 1 to 16 bytes, because the mask is a single MD5 digest.
    if (length == 0 || length > MK_PK_MAX_SECRET) return MK_PK_FORMAT;
    const Group* g = group_of(peer->group);
    if (g == nullptr) return MK_PK_FORMAT;
    size_t e = g->public_export;
    if (*size < 13 + e + length) return MK_PK_SMALL;
    mk_pk_key ephemeral{};
    uint8_t mask[16];
    // A fresh ephemeral pair is drawn for every call. The ephemeral private part is wiped as soon
    // as the mask and its public export exist.
    int r = mk_pk_make_key(peer->group, &ephemeral);
    if (r == MK_PK_OK) r = wrap_mask(&ephemeral, peer, mask);
    size_t export_len = e;
    // The export lands at offset 9, after the 5 header bytes and E. S follows at 9 + E and the
    // masked secret at 13 + E.
    if (r == MK_PK_OK) r = mk_pk_export_key(packet + 9, &export_len, MK_PK_PUBLIC, &ephemeral);
    mk_pk_free_key(&ephemeral);
    if (r != MK_PK_OK) {
        mk_secret_wipe(mask, sizeof mask);
        return r;
    }
    packet[0] = 0x94;
    packet[1] = 0x00;
    packet[2] = 0x01;
    packet[3] = 0x03;
    packet[4] = 3;
    mk_store_le32(packet + 5, static_cast<uint32_t>(e));
    mk_store_le32(packet + 9 + e, static_cast<uint32_t>(length));
    for (size_t i = 0; i < length; ++i) packet[13 + e + i] = secret[i] ^ mask[i];
    mk_secret_wipe(mask, sizeof mask);
    *size = 13 + e + length;
    return MK_PK_OK;
}

int mk_pk_unwrap_key(const uint8_t* packet, size_t length, uint8_t* secret, size_t* size,
                     const mk_pk_key* own) {
    if (packet == nullptr || secret == nullptr || size == nullptr || own == nullptr) return MK_PK_FORMAT;
    if (own->type != MK_PK_PRIVATE) return MK_PK_NEED_PRIVATE;
    if (length < 13 || packet[0] != 0x94 || packet[1] != 0x00 || packet[2] != 0x01 || packet[3] != 0x03 ||
        packet[4] != 3) {
        return MK_PK_FORMAT;
    }
    // E and S are widened to 64 bits, so the sums 13 + e and 13 + e + s cannot wrap. The first
    // test keeps the S field inside the packet.
    uint64_t e = mk_load_le32(packet + 5);
    if (13 + e > length) return MK_PK_FORMAT;
    uint64_t s = mk_load_le32(packet + 9 + e);
    if (13 + e + s != length || s > MK_PK_MAX_SECRET) return MK_PK_FORMAT;
    if (s > *size) return MK_PK_SMALL;
    mk_pk_key ephemeral{};
    // Importing the ephemeral key in own's group enforces its export length and 1 < y < p - 1. The
    // mask matches the wrap side's because both sides compute g^(xe) mod p.
    int r = mk_pk_import_key(packet + 9, static_cast<size_t>(e), own->group, &ephemeral);
    if (r != MK_PK_OK) return r;
    uint8_t mask[16];
    r = wrap_mask(own, &ephemeral, mask);
    mk_pk_free_key(&ephemeral);
    if (r != MK_PK_OK) {
        mk_secret_wipe(mask, sizeof mask);
        return r;
    }
    for (size_t i = 0; i < s; ++i) secret[i] = packet[13 + e + i] ^ mask[i];
    mk_secret_wipe(mask, sizeof mask);
    *size = static_cast<size_t>(s);
    return MK_PK_OK;
}

void mk_pk_free_key(mk_pk_key* key) {
    // Leaves an all-zero struct, which means "no key".
    if (key != nullptr) mk_secret_wipe(key, sizeof *key);
}
