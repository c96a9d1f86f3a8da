/*
 * Tests the kit's cipher layer against a second implementation of the service's side, written here
 * from OpenSSL MD5, BIGNUM and RAND and a local TEA. The service helpers build and read the same
 * messages as the kit: a 36-character hex header, a key part, a 16-byte IV, the OFB payload and a
 * 16-byte MD5 tag. The fixture loads a settings file with the wrap key and envelope constant once
 * per suite, and it starts the memory layer for each test. Tests that switch off random draws or
 * settings restore them before returning.
 */
#include "kit/runtime/crypt.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kit/runtime/dh.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/random.h"
#include "kit/runtime/settings.h"
#include "kit/runtime/tea.h"
#include "testing/tempdir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// The service's side, written from the message and key layouts with OpenSSL and a TEA of its own.

Bytes md5(std::initializer_list<Bytes> parts) {
    // Hashes the parts in order as one stream, so md5({a, b}) equals md5({cat({a, b})}).
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (const Bytes& p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
    Bytes out(16);
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    return out;
}

Bytes random_bytes(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// Copies n bytes from offset at; the caller keeps at + n within b.
Bytes slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Little-endian, like the word fields in the key exports and wrap packets.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
uint32_t read_le32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

std::string hex(const Bytes& b) {
    std::string s;
    char d[3];
    for (uint8_t v : b) {
        std::snprintf(d, sizeof d, "%02X", v);
        s += d;
    }
    return s;
}

Bytes unhex(const std::string& s) {
    Bytes b;
    // Reads two characters at a time, so a trailing odd character is ignored.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

// Follows mk_tea_encrypt_block step for step so that its output can check the kit's.
Bytes ref_tea(const Bytes& key, Bytes block) {
    auto word = [](const Bytes& b, size_t i) { return read_le32(b, 4 * i); };
    uint32_t y = word(block, 0), z = word(block, 1), sum = 0;
    uint32_t k[4] = {word(key, 0), word(key, 1), word(key, 2), word(key, 3)};
    for (int i = 0; i < 32; ++i) {
        sum += 0x9E3779B9;
        y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    }
    return cat({le32(y), le32(z)});
}

// Only iv[0..7] seed the register, as in mk_tea_ofb.
Bytes ref_ofb(const Bytes& key, const Bytes& iv, const Bytes& in) {
    Bytes reg(iv.begin(), iv.begin() + 8), out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (i % 8 == 0) reg = ref_tea(key, reg);
        out[i] = in[i] ^ reg[i % 8];
    }
    return out;
}

// l and m are the stored byte widths of the public value y and the private exponent x. exponent is
// how many random bytes x actually holds, and the rest of x is leading zeros.
struct RefGroup {
    unsigned generator;
    Bytes prime;
    size_t l, m, exponent;
};

// Any id other than 0 gives group 1's values; callers pass only 0 or 1.
RefGroup ref_group(uint32_t id) {
    if (id == 0) return {2, unhex("FFFFFFF0000503"), 8, 18, 8};
    Bytes p(94, 0xFF);
    for (uint8_t b : {0xF0, 0x0F, 0xAE, 0x5F}) p.push_back(b);
    return {4, p, 98, 98, 96};
}

// Owns one BIGNUM, which is cleared and freed on destruction. Copying is deleted so that two
// objects never free the same number.
struct Bn {
    BIGNUM* v = BN_new();
    Bn() = default;
    explicit Bn(const Bytes& b) { BN_bin2bn(b.data(), static_cast<int>(b.size()), v); }
    ~Bn() { BN_clear_free(v); }
    Bn(const Bn&) = delete;
    Bytes bytes(size_t width = 0) const {  // width 0: without leading zeros
        Bytes out(width ? width : static_cast<size_t>(BN_num_bytes(v)));
        BN_bn2binpad(v, out.data(), static_cast<int>(out.size()));
        return out;
    }
};

// Computes base^exponent mod prime, with all three read as big-endian bytes. The result carries no
// leading zeros, so callers that need a set width use fixed().
Bytes mod_exp(const Bytes& base, const Bytes& exponent, const Bytes& prime) {
    Bn b(base), e(exponent), p(prime), r;
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(r.v, b.v, e.v, p.v, ctx);
    BN_CTX_free(ctx);
    return r.bytes();
}

// Left-pads b with zero bytes up to width; b must be no longer than width.
Bytes fixed(const Bytes& b, size_t width) { return cat({Bytes(width - b.size(), 0), b}); }

struct RefKey {
    uint32_t group;
    Bytes x, y;  // y in L bytes, x in M bytes
    // The public export is a six-byte prefix whose last byte is L/8, then L as a word, then y.
    // That makes 10 + L bytes: 18 for group 0 and 108 for group 1.
    Bytes public_export() const {
        RefGroup g = ref_group(group);
        return cat({{0x94, 0x00, 0x01, 0x00, 0x01, uint8_t(g.l / 8)}, le32(g.l), y});
    }
    // The private export adds M as a word and x after y. That makes 14 + L + M bytes: 40 for group
    // 0 and 210 for group 1.
    Bytes private_export() const {
        RefGroup g = ref_group(group);
        return cat({{0x94, 0x00, 0x01, 0x00, 0x00, uint8_t(g.l / 8)}, le32(g.l), y, le32(g.m), x});
    }
};

// x gets exponent random bytes and y = g^x mod p; both are then padded to their stored widths.
RefKey ref_make_key(uint32_t group) {
    RefGroup g = ref_group(group);
    Bytes x = random_bytes(g.exponent);
    Bytes y = mod_exp({uint8_t(g.generator)}, x, g.prime);
    return {group, fixed(x, g.m), fixed(y, g.l)};
}

// The key wrap packet for a peer's public value y.
Bytes ref_wrap(uint32_t group, const Bytes& peer_y, const Bytes& secret) {
    // A fresh ephemeral key agrees with the peer's y, and the MD5 of the shared value masks the
    // secret byte by byte, so the secret must be at most 16 bytes. The packet is a five-byte
    // prefix, then the ephemeral export and the secret, each after its length word. For a 16-byte
    // secret in group 0 this gives 13 + 18 + 16 = 47 bytes.
    RefGroup g = ref_group(group);
    RefKey eph = ref_make_key(group);
    Bytes mask = md5({mod_exp(peer_y, eph.x, g.prime)});
    Bytes wrapped(secret.size());
    for (size_t i = 0; i < secret.size(); ++i) wrapped[i] = secret[i] ^ mask[i];
    Bytes e = eph.public_export();
    return cat({{0x94, 0x00, 0x01, 0x03, 0x03},
                le32(static_cast<uint32_t>(e.size())),
                e,
                le32(static_cast<uint32_t>(secret.size())),
                wrapped});
}

Bytes ref_unwrap(const RefKey& own, const Bytes& packet) {
    // Reads the fields by offset: the ephemeral export at 9, its y at 10 within that export, and
    // the secret's length word after the export. The mask is recomputed from own x and the
    // ephemeral y.
    RefGroup g = ref_group(own.group);
    EXPECT_EQ(slice(packet, 0, 5), (Bytes{0x94, 0x00, 0x01, 0x03, 0x03}));
    uint32_t e = read_le32(packet, 5);
    Bytes eph = slice(packet, 9, e);
    Bytes eph_y = slice(eph, 10, g.l);
    uint32_t s = read_le32(packet, 9 + e);
    EXPECT_EQ(packet.size(), 13 + e + s);
    Bytes mask = md5({mod_exp(eph_y, own.x, g.prime)});
    Bytes secret = slice(packet, 13 + e, s);
    for (size_t i = 0; i < s; ++i) secret[i] ^= mask[i];
    return secret;
}

// The fields, in order, are the four-letter magic, 0x24, the format, 0, the key part length k, 16,
// the payload length n in eight digits, and 16 again, all in lowercase hex. That is 4 + 6 × 4 + 8
// = 36 characters, which fits text[40] with its NUL.
std::string header(uint16_t format, size_t k, size_t n) {
    char text[40];
    std::snprintf(text, sizeof text, "XMKC%04x%04x%04x%04x%04x%08zx%04x", 0x24, format, 0, unsigned(k), 16, n,
                  16);
    return text;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Header {
    uint32_t format, k, n;
};

// Checks the fixed fields at offsets 0, 4, 12, 20 and 32, and parses the format at 8, k at 16 and
// n at 24.
Header ref_read_header(const Bytes& m) {
    std::string h(m.begin(), m.begin() + 36);
    EXPECT_EQ(h.substr(0, 4), "XMKC");
    EXPECT_EQ(h.substr(4, 4), "0024");
    EXPECT_EQ(h.substr(12, 4), "0000");
    EXPECT_EQ(h.substr(20, 4), "0010");
    EXPECT_EQ(h.substr(32, 4), "0010");
    return {uint32_t(std::stoul(h.substr(8, 4), nullptr, 16)),
            uint32_t(std::stoul(h.substr(16, 4), nullptr, 16)),
            uint32_t(std::stoul(h.substr(24, 8), nullptr, 16))};
}

// mk-crypt-3/4 as the service writes an answer and reads a request.
Bytes service_encrypt_dh(uint32_t group, const Bytes& client_public_export, uint16_t format,
                         const Bytes& plain) {
    // A fresh 16-byte message key km is wrapped to the client's y, read at offset 10 of its public
    // export. The payload is TEA OFB under km with a random IV, and the tag is MD5(km, plain,
    // payload, km).
    RefGroup g = ref_group(group);
    Bytes km = random_bytes(16);
    Bytes packet = ref_wrap(group, slice(client_public_export, 10, g.l), km);
    Bytes iv = random_bytes(16);
    Bytes payload = ref_ofb(km, iv, plain);
    return cat({text_bytes(header(format, packet.size(), plain.size())), packet, iv, payload,
                md5({km, plain, payload, km})});
}

Bytes service_decrypt_dh(const RefKey& own, const Bytes& m, uint16_t* format) {
    // Reverses service_encrypt_dh: it unwraps km with the service's own x, deciphers the payload
    // and expects the tag recomputed from km and both texts.
    Header h = ref_read_header(m);
    *format = static_cast<uint16_t>(h.format);
    // The message is a 36-byte header, a k-byte packet, a 16-byte IV, n payload bytes and a
    // 16-byte tag.
    EXPECT_EQ(m.size(), 36 + h.k + 16 + h.n + 16);
    Bytes km = ref_unwrap(own, slice(m, 36, h.k));
    Bytes iv = slice(m, 36 + h.k, 16);
    Bytes payload = slice(m, 52 + h.k, h.n);
    Bytes plain = ref_ofb(km, iv, payload);
    EXPECT_EQ(slice(m, 52 + h.k + h.n, 16), md5({km, plain, payload, km}));
    return plain;
}

// The same two values are written into the settings file by load_settings, so the kit and these
// helpers share them.
const Bytes k_wrap_key = unhex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
const Bytes k_envelope = unhex("A0B1C2D3E4F5061728394A5B6C7D8E9F");

Bytes service_encrypt_crypt2(const std::string& key_text, const Bytes& plain) {
    // k0 is the 32 hex digits that follow the two-character prefix of the key text.
    Bytes k0 = unhex(key_text.substr(2, 32));
    Bytes session = random_bytes(16);
    Bytes iv = random_bytes(16);
    Bytes payload = ref_ofb(session, iv, plain);
    // The session key is enciphered with TEA OFB under the wrap key, with k0 as the IV. The header
    // always states format 1 and k = 16, and the tag covers only the payload.
    return cat({text_bytes(header(1, 16, plain.size())), ref_ofb(k_wrap_key, k0, session), iv, payload,
                md5({payload})});
}

Bytes service_decrypt_crypt2(const std::string& key_text, const Bytes& m) {
    Header h = ref_read_header(m);
    EXPECT_EQ(h.format, 1u);
    EXPECT_EQ(h.k, 16u);
    // 84 = 36 header + 16 wrapped session key + 16 IV + 16 tag.
    EXPECT_EQ(m.size(), 84 + h.n);
    Bytes k0 = unhex(key_text.substr(2, 32));
    Bytes session = ref_ofb(k_wrap_key, k0, slice(m, 36, 16));
    Bytes payload = slice(m, 68, h.n);
    EXPECT_EQ(slice(m, 68 + h.n, 16), md5({payload}));
    return ref_ofb(session, slice(m, 52, 16), payload);
}

// ---------------------------------------------------------------------------------------------

class Crypt : public ::testing::Test {
  protected:
    // Settings are process state, loaded once for the whole suite.
    // MissingSettingsFailInsteadOfUsingAnyKey reloads them without the cipher keys and then puts
    // them back.
    static void SetUpTestSuite() { load_settings(true); }
    static void TearDownTestSuite() { mk_settings_clear(); }
    static void load_settings(bool with_cipher_keys) {
        const std::string path = fixture::process_temp_file("crypt_settings.conf");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "card_key = test\n";
        if (with_cipher_keys)
            out << "crypt2_wrap_key = " << hex(k_wrap_key) << "\nenvelope_constant = " << hex(k_envelope)
                << "\n";
        out.close();
        ASSERT_EQ(mk_settings_load(path.c_str(), nullptr), 0u);
    }
    void SetUp() override { mk_mem_init(); }
    void TearDown() override { mk_mem_shutdown(); }

    // On failure the kit must hand out nothing: a null buffer and a zero length.
    mk_error encrypt(const char* name, const std::string& key, const Bytes& plain, Bytes* out) {
        uint8_t* m = nullptr;
        size_t n = 0;
        mk_error err = mk_crypt_encrypt(name, key.c_str(), plain.data(), plain.size(), &m, &n);
        if (err == 0) {
            out->assign(m, m + n);
            mk_mem_free(m);
        } else {
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(n, 0u);
        }
        return err;
    }
    mk_error decrypt(const char* name, const std::string& key, const Bytes& m, Bytes* out = nullptr) {
        uint8_t* p = nullptr;
        // 99 marks the length, so the failure branch proves that the call reset it to 0.
        size_t n = 99;
        mk_error err = mk_crypt_decrypt(name, key.c_str(), m.data(), m.size(), &p, &n);
        if (err == 0) {
            // On success the plaintext buffer holds a zero byte one past its length.
            EXPECT_EQ(p[n], 0);
            if (out) out->assign(p, p + n);
            mk_mem_free(p);
        } else {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(n, 0u);
        }
        return err;
    }
};

struct KitPair {
    std::string pub, priv;
};

// The key text uses two hex characters per export byte. Group 0 (mk-crypt-4) needs 36 and 80,
// twice 18 and 40; group 1 (mk-crypt-3) needs 216 and 420, twice 108 and 210.
KitPair kit_keypair(uint32_t group) {
    KitPair k;
    k.pub.resize(group == 0 ? 36 : 216);
    k.priv.resize(group == 0 ? 80 : 420);
    EXPECT_EQ(group == 0 ? mk_crypt4_make_keypair(k.pub.data(), k.priv.data())
                         : mk_crypt3_make_keypair(k.pub.data(), k.priv.data()),
              0u);
    return k;
}

TEST_F(Crypt, TeaZeroVectorAndOutputFeedback) {
    uint8_t key[16] = {};
    uint8_t block[8] = {};
    mk_tea_encrypt_block(key, block);
    const Bytes vector = {0x0A, 0x3A, 0xEA, 0x41, 0x40, 0xA9, 0xBA, 0x94};
    EXPECT_EQ(Bytes(block, block + 8), vector);
    EXPECT_EQ(ref_tea(Bytes(16, 0), Bytes(8, 0)), vector);

    // 1003 = 125 × 8 + 3, so the last register is only partly used.
    Bytes k = random_bytes(16), iv = random_bytes(16), plain = random_bytes(1003);
    Bytes out(plain.size());
    mk_tea_ofb(k.data(), iv.data(), plain.data(), plain.size(), out.data());
    EXPECT_EQ(out, ref_ofb(k, iv, plain));
    Bytes other_iv = iv;
    for (size_t i = 8; i < 16; ++i) other_iv[i] ^= 0x5A;  // only the first half is used
    Bytes again(plain.size());
    mk_tea_ofb(k.data(), other_iv.data(), out.data(), out.size(), again.data());
    EXPECT_EQ(again, plain);
    mk_tea_ofb(k.data(), iv.data(), out.data(), out.size(), out.data());  // in place
    EXPECT_EQ(out, plain);
}

// For both groups, reads the kit's private export by its layout and recomputes y, the shared value
// and the wrap packet with BIGNUM and MD5.
TEST_F(Crypt, DiffieHellmanAgreesWithOpenSsl) {
    for (uint32_t group : {0u, 1u}) {
        RefGroup g = ref_group(group);
        for (int i = 0; i < 4; ++i) {
            mk_pk_key a{}, b{};
            ASSERT_EQ(mk_pk_make_key(group, &a), MK_PK_OK);
            ASSERT_EQ(mk_pk_make_key(group, &b), MK_PK_OK);
            Bytes ea(mk_pk_private_export_size(group));
            size_t size = ea.size();
            ASSERT_EQ(mk_pk_export_key(ea.data(), &size, MK_PK_PRIVATE, &a), MK_PK_OK);
            ASSERT_EQ(size, group == 0 ? 40u : 210u);
            // Read the export from its layout and check the values against OpenSSL.
            EXPECT_EQ(slice(ea, 0, 6), (Bytes{0x94, 0x00, 0x01, 0x00, 0x00, uint8_t(g.l / 8)}));
            EXPECT_EQ(read_le32(ea, 6), g.l);
            EXPECT_EQ(read_le32(ea, 10 + g.l), g.m);
            Bytes ya = slice(ea, 10, g.l), xa = slice(ea, 14 + g.l, g.m);
            EXPECT_EQ(fixed(mod_exp({uint8_t(g.generator)}, xa, g.prime), g.l), ya);
            // x holds exponent random bytes behind M - exponent leading zeros: 10 zeros in group 0
            // and 2 in group 1.
            EXPECT_EQ(Bytes(xa.begin(), xa.begin() + (g.m - g.exponent)), Bytes(g.m - g.exponent, 0));

            Bytes eb(mk_pk_public_export_size(group));
            size = eb.size();
            ASSERT_EQ(mk_pk_export_key(eb.data(), &size, MK_PK_PUBLIC, &b), MK_PK_OK);
            ASSERT_EQ(size, group == 0 ? 18u : 108u);
            Bytes s(MK_PK_MAX_FIELD);
            size = s.size();
            // The secret from a's private x and b's public y must equal y_b^x_a mod p as computed
            // by OpenSSL.
            ASSERT_EQ(mk_pk_shared_secret(&a, &b, s.data(), &size), MK_PK_OK);
            s.resize(size);
            EXPECT_EQ(s, mod_exp(slice(eb, 10, g.l), xa, g.prime));

            // A wrapped secret opens with the private key, and the service's code opens it too.
            Bytes secret = random_bytes(16);
            Bytes packet(200);
            size = packet.size();
            ASSERT_EQ(mk_pk_wrap_key(secret.data(), 16, packet.data(), &size, &a), MK_PK_OK);
            packet.resize(size);
            // The packet is 13 bytes plus the public export plus the secret: 13 + 18 + 16 = 47 for
            // group 0, and 13 + 108 + 16 = 137 for group 1.
            EXPECT_EQ(size, group == 0 ? 47u : 137u);
            EXPECT_EQ(size, mk_pk_wrap_packet_size(group, 16));
            EXPECT_EQ(mk_pk_wrap_packet_size(7, 16), 0u);  // no such group
            EXPECT_EQ(ref_unwrap({group, xa, ya}, packet), secret);
            Bytes back(16);
            size = back.size();
            ASSERT_EQ(mk_pk_unwrap_key(packet.data(), packet.size(), back.data(), &size, &a), MK_PK_OK);
            EXPECT_EQ(back, secret);
            // Unwrapping with the other key is not reported as an error; it only yields different
            // bytes.
            EXPECT_EQ(mk_pk_unwrap_key(packet.data(), packet.size(), back.data(), &size, &b), MK_PK_OK);
            EXPECT_NE(back, secret);
            mk_pk_free_key(&a);
            mk_pk_free_key(&b);
            // Freeing wipes the private exponent inside the struct itself.
            EXPECT_EQ(Bytes(a.x, a.x + sizeof a.x), Bytes(sizeof a.x, 0));
        }
    }
}

TEST_F(Crypt, KeyLayerRefusesBadKeysAndPackets) {
    RefGroup g = ref_group(0);
    Bytes p = g.prime;
    Bytes p_minus_1 = p;
    p_minus_1.back() -= 1;
    Bytes p_plus_1 = p;
    p_plus_1.back() += 1;
    // Builds a group 0 public export around any y, padded to L = 8 bytes.
    auto public_export = [&](const Bytes& y) { return RefKey{0, {}, fixed(y, g.l)}.public_export(); };
    struct Case {
        const char* what;
        Bytes bytes;
        int code;
    } cases[] = {
        {"y = 0", public_export({0}), MK_PK_FORMAT},
        {"y = 1", public_export({1}), MK_PK_FORMAT},
        {"y = p - 1", public_export(p_minus_1), MK_PK_FORMAT},
        {"y = p", public_export(p), MK_PK_FORMAT},
        {"y = p + 1", public_export(p_plus_1), MK_PK_FORMAT},
        {"y = 2^64 - 1", public_export(Bytes(8, 0xFF)), MK_PK_FORMAT},
        {"group 1 length", ref_make_key(1).public_export(), MK_PK_FORMAT},
        {"short", Bytes{0x94, 0x00, 0x01, 0x00, 0x01}, MK_PK_FORMAT},
        {"header", cat({{0x95}, slice(public_export({2}), 1, 17)}), MK_PK_FORMAT},
        {"type 2", cat({slice(public_export({2}), 0, 4), {2}, slice(public_export({2}), 5, 13)}),
         MK_PK_BAD_TYPE},
        {"extra byte", cat({public_export({2}), {0}}), MK_PK_FORMAT},
        {"y = 2", public_export({2}), MK_PK_OK},
    };
    // Each y value 0, 1, p-1, p, p+1 and 2^64-1 is refused, and 2 is accepted. So is any export
    // whose length or leading bytes do not fit group 0. Only the changed fifth byte, which is 1 in
    // public_export and 0 in private_export, gives MK_PK_BAD_TYPE.
    for (const Case& c : cases) {
        mk_pk_key key{};
        EXPECT_EQ(mk_pk_import_key(c.bytes.data(), c.bytes.size(), 0, &key), c.code) << c.what;
    }

    mk_pk_key own{}, pub{};
    ASSERT_EQ(mk_pk_make_key(0, &own), MK_PK_OK);
    Bytes e(18);
    size_t size = e.size();
    ASSERT_EQ(mk_pk_export_key(e.data(), &size, MK_PK_PUBLIC, &own), MK_PK_OK);
    ASSERT_EQ(mk_pk_import_key(e.data(), e.size(), 0, &pub), MK_PK_OK);
    size = 5;
    // The 18-byte public export fits in neither 5 nor 17 bytes.
    EXPECT_EQ(mk_pk_export_key(e.data(), &size, MK_PK_PUBLIC, &own), MK_PK_SMALL);
    size = 17;
    EXPECT_EQ(mk_pk_export_key(e.data(), &size, MK_PK_PUBLIC, &own), MK_PK_SMALL);
    Bytes big(64);
    size = big.size();
    // pub came from a public import, so it has no x to export.
    EXPECT_EQ(mk_pk_export_key(big.data(), &size, MK_PK_PRIVATE, &pub), MK_PK_NEED_PRIVATE);

    Bytes secret(17, 1), packet(200);
    size = packet.size();
    // 17 bytes is one more than the 16-byte MD5 mask.
    EXPECT_EQ(mk_pk_wrap_key(secret.data(), 17, packet.data(), &size, &pub), MK_PK_FORMAT);
    size = 46;
    // 46 is one byte short of the 47-byte group 0 packet.
    EXPECT_EQ(mk_pk_wrap_key(secret.data(), 16, packet.data(), &size, &pub), MK_PK_SMALL);
    size = packet.size();
    ASSERT_EQ(mk_pk_wrap_key(secret.data(), 16, packet.data(), &size, &pub), MK_PK_OK);
    packet.resize(size);
    Bytes out(16);
    size = 16;
    EXPECT_EQ(mk_pk_unwrap_key(packet.data(), packet.size(), out.data(), &size, &pub), MK_PK_NEED_PRIVATE);
    // Every proper prefix, from empty up to one byte short, is malformed.
    for (size_t cut = 0; cut < packet.size(); ++cut) {
        size = 16;
        EXPECT_EQ(mk_pk_unwrap_key(packet.data(), cut, out.data(), &size, &own), MK_PK_FORMAT) << cut;
    }
    size = 15;
    EXPECT_EQ(mk_pk_unwrap_key(packet.data(), packet.size(), out.data(), &size, &own), MK_PK_SMALL);
    Bytes bad = packet;
    bad[5] = 0xFF;  // ephemeral length past the end
    size = 16;
    EXPECT_EQ(mk_pk_unwrap_key(bad.data(), bad.size(), out.data(), &size, &own), MK_PK_FORMAT);
    // A key of the other group is never mixed with this one.
    mk_pk_key other{};
    ASSERT_EQ(mk_pk_make_key(1, &other), MK_PK_OK);
    size = 16;
    EXPECT_EQ(mk_pk_unwrap_key(packet.data(), packet.size(), out.data(), &size, &other), MK_PK_FORMAT);
}

TEST_F(Crypt, DiffieHellmanCiphersRoundTripWithTheService) {
    struct Case {
        const char* name;
        uint32_t group;
        uint16_t answer_format;
        size_t overhead;  // of a message beyond its payload
    } cases[] = {{"mk-crypt-4", 0, 0x4101, 36 + 47 + 32}, {"MK-Crypt-3", 1, 0x0001, 36 + 137 + 32}};
    // Requests go from mk_crypt_encrypt to the service helper. Answers come from the service with
    // the cipher's own answer format and go back through mk_crypt_decrypt.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RefKey service = ref_make_key(c.group);
        for (size_t n : {size_t{1}, size_t{10}, size_t{4099}}) {
            Bytes plain = random_bytes(n);
            Bytes request;
            ASSERT_EQ(encrypt(c.name, hex(service.public_export()), plain, &request), 0u);
            // The overhead is header, packet, IV and tag: 36 + 47 + 32 = 115 for mk-crypt-4.
            EXPECT_EQ(request.size(), n + c.overhead);
            uint16_t format = 0;
            EXPECT_EQ(service_decrypt_dh(service, request, &format), plain);
            // The kit writes the format 0x0001 on every request, whichever cipher is named.
            EXPECT_EQ(format, 0x0001);

            KitPair client = kit_keypair(c.group);
            Bytes answer = service_encrypt_dh(c.group, unhex(client.pub), c.answer_format, plain);
            Bytes back;
            ASSERT_EQ(decrypt(c.name, client.priv, answer, &back), 0u);
            EXPECT_EQ(back, plain);
        }
    }

    // mk-crypt-4 answers carry 0x4101: the request form is refused, mk-crypt-3 takes it.
    KitPair four = kit_keypair(0);
    Bytes plain = {'h', 'e', 'l', 'l', 'o', '1', '2', '3', '4', '5'};
    EXPECT_EQ(decrypt("mk-crypt-4", four.priv, service_encrypt_dh(0, unhex(four.pub), 0x0001, plain)),
              MK_ERR_CRYPT_FORMAT);
    KitPair three = kit_keypair(1);
    EXPECT_EQ(decrypt("mk-crypt-3", three.priv, service_encrypt_dh(1, unhex(three.pub), 0x4101, plain)),
              MK_ERR_CRYPT_FORMAT);

    // The service side of this tree writes answers through the byte-level call with 0x4101.
    Bytes pub = unhex(four.pub);
    // The byte-level call requires 208 bytes of room beyond the plaintext. Here 10 plain bytes
    // give 10 + 115 = 125 bytes written.
    Bytes area(plain.size() + 208);
    size_t written = 0;
    ASSERT_EQ(mk_crypt4_encrypt(pub.data(), pub.size(), MK_CRYPT_FORMAT_CRYPT4_ANSWER, plain.data(),
                                plain.size(), area.data(), area.size(), &written),
              0u);
    EXPECT_EQ(written, 125u);
    area.resize(written);
    Bytes back;
    ASSERT_EQ(decrypt("mk-crypt-4", four.priv, area, &back), 0u);
    EXPECT_EQ(back, plain);
}

TEST_F(Crypt, ByteLevelDiffieHellmanCallsAndKeyLengths) {
    // The length getters give the lengths of what the key makers write.
    EXPECT_EQ(mk_crypt2_key_len(), 50u);
    struct Length {
        uint32_t (*getter)();
        size_t want;
    } lengths[] = {{mk_crypt4_public_key_hex_len, 36},
                   {mk_crypt4_private_key_hex_len, 80},
                   {mk_crypt3_public_key_hex_len, 216},
                   {mk_crypt3_private_key_hex_len, 420}};
    for (const Length& l : lengths) EXPECT_EQ(l.getter(), l.want);

    typedef mk_error (*Call)(const uint8_t*, size_t, uint16_t, const uint8_t*, size_t, uint8_t*, size_t,
                             size_t*);
    struct Case {
        const char* name;
        uint32_t group;
        Call encrypt, decrypt;
        uint16_t answer_format;
    } cases[] = {{"mk-crypt-3", 1, mk_crypt3_encrypt, mk_crypt3_decrypt, 0x0001},
                 {"mk-crypt-4", 0, mk_crypt4_encrypt, mk_crypt4_decrypt, 0x4101}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes plain = random_bytes(100);
        // To the service: the area must hold the plaintext and 208 bytes; the export must be whole.
        RefKey service = ref_make_key(c.group);
        Bytes pub = service.public_export();
        Bytes area(plain.size() + 208);
        size_t written = 0;
        // One byte less than plaintext + 208 is refused even though these messages need less. An
        // export one byte short is refused as well.
        EXPECT_EQ(c.encrypt(pub.data(), pub.size(), 0x0001, plain.data(), plain.size(), area.data(),
                            area.size() - 1, &written),
                  MK_ERR_CRYPT_BAD_ARG);
        EXPECT_EQ(c.encrypt(pub.data(), pub.size() - 1, 0x0001, plain.data(), plain.size(), area.data(),
                            area.size(), &written),
                  MK_ERR_CRYPT_BAD_ARG);
        ASSERT_EQ(c.encrypt(pub.data(), pub.size(), 0x0001, plain.data(), plain.size(), area.data(),
                            area.size(), &written),
                  0u);
        area.resize(written);
        uint16_t format = 0;
        EXPECT_EQ(service_decrypt_dh(service, area, &format), plain);
        EXPECT_EQ(format, 0x0001);

        // From the service: only the expected format word, into an area of the plaintext's size.
        KitPair client = kit_keypair(c.group);
        Bytes priv = unhex(client.priv);
        Bytes answer = service_encrypt_dh(c.group, unhex(client.pub), c.answer_format, plain);
        Bytes back(plain.size());
        // XOR with 0x4100 swaps the two formats: 0x0001 becomes 0x4101, and 0x4101 becomes 0x0001.
        EXPECT_EQ(c.decrypt(priv.data(), priv.size(), c.answer_format ^ 0x4100, answer.data(), answer.size(),
                            back.data(), back.size(), &written),
                  MK_ERR_CRYPT_FORMAT);
        EXPECT_EQ(c.decrypt(priv.data(), priv.size(), c.answer_format, answer.data(), answer.size(),
                            back.data(), back.size() - 1, &written),
                  MK_ERR_CRYPT_BAD_ARG);
        ASSERT_EQ(c.decrypt(priv.data(), priv.size(), c.answer_format, answer.data(), answer.size(),
                            back.data(), back.size(), &written),
                  0u);
        EXPECT_EQ(written, plain.size());
        EXPECT_EQ(back, plain);
    }
}

TEST_F(Crypt, Crypt2RoundTripsAndChecksItsKeyText) {
    const uint8_t id[4] = {0xDE, 0xAD, 0x00, 0x07};
    std::string text(50, '?'), copy(50, '?');
    ASSERT_EQ(mk_crypt2_make_key(text.data(), copy.data(), id), 0u);
    EXPECT_EQ(text, copy);
    // The key text is "01", then 32 hex digits of k0, then the four id bytes as 8 hex digits, then
    // 8 digits of check: 2 + 32 + 8 + 8 = 50.
    EXPECT_EQ(text.substr(0, 2), "01");
    EXPECT_EQ(text.substr(34, 8), "DEAD0007");
    Bytes k0 = unhex(text.substr(2, 32));
    Bytes check = md5({k_wrap_key, k0, Bytes(id, id + 4), k_wrap_key});
    // The check is the first 4 bytes of MD5(wrap key, k0, id, wrap key).
    EXPECT_EQ(text.substr(42, 8), hex(slice(check, 0, 4)));

    Bytes plain = random_bytes(777);
    Bytes request;
    ASSERT_EQ(encrypt("mk-crypt-2", text, plain, &request), 0u);
    EXPECT_EQ(request.size(), 84u + 777u);
    EXPECT_EQ(service_decrypt_crypt2(text, request), plain);
    Bytes back;
    ASSERT_EQ(decrypt("mk-crypt-2", text, service_encrypt_crypt2(text, plain), &back), 0u);
    EXPECT_EQ(back, plain);

    std::string changed = text;
    changed[49] = changed[49] == '0' ? '1' : '0';
    std::string lower = text;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    // The refused key texts are one too short, one too long, a changed check digit, another
    // prefix, a non-hex prefix, and a non-hex digit inside k0.
    for (const std::string& bad : {text.substr(0, 49), text + "0", changed, "02" + text.substr(2),
                                   "0Z" + text.substr(2), text.substr(0, 10) + "G" + text.substr(11)}) {
        EXPECT_EQ(encrypt("mk-crypt-2", bad, plain, &back), MK_ERR_CRYPT_BAD_ARG) << bad;
        EXPECT_EQ(decrypt("mk-crypt-2", bad, request), MK_ERR_CRYPT_BAD_ARG) << bad;
    }
    EXPECT_EQ(decrypt("mk-crypt-2", lower, request), 0u);  // hex digits in either case
}

TEST_F(Crypt, DecryptionRefusesDamagedMessagesAndWrongKeys) {
    KitPair four = kit_keypair(0);
    KitPair three = kit_keypair(1);
    std::string key2(50, '?');
    // Null pointers for the copy and the id are accepted.
    ASSERT_EQ(mk_crypt2_make_key(key2.data(), nullptr, nullptr), 0u);
    Bytes plain = random_bytes(40);
    struct Case {
        const char* name;
        std::string key;
        std::string wrong_key;
        Bytes message;
    } cases[] = {
        {"mk-crypt-4", four.priv, kit_keypair(0).priv, service_encrypt_dh(0, unhex(four.pub), 0x4101, plain)},
        {"mk-crypt-3", three.priv, kit_keypair(1).priv,
         service_encrypt_dh(1, unhex(three.pub), 0x0001, plain)},
        {"mk-crypt-2", key2, "", service_encrypt_crypt2(key2, plain)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes& m = c.message;
        ASSERT_EQ(decrypt(c.name, c.key, m), 0u);
        // The flipped positions are the first and last tag byte, the last payload byte, the first
        // byte after the header, and a byte inside the 40-byte payload.
        for (size_t at : {m.size() - 16, m.size() - 1, m.size() - 17, size_t{36}, m.size() - 33}) {
            // The mk-crypt-2 tag covers the payload only, as the service computes it.
            if (at == 36 && std::string(c.name) == "mk-crypt-2") continue;
            Bytes bad = m;
            bad[at] ^= 0x01;  // tag, payload, wrapped key or packet
            EXPECT_EQ(decrypt(c.name, c.key, bad), MK_ERR_CRYPT_FORMAT) << at;
        }
        // Every truncation down to one byte is a format error; the empty message is an argument
        // error instead, as checked below.
        for (size_t cut = 1; cut < m.size(); ++cut) {
            EXPECT_EQ(decrypt(c.name, c.key, Bytes(m.begin(), m.begin() + cut)), MK_ERR_CRYPT_FORMAT) << cut;
        }
        // A trailing extra byte is refused as well, so the header lengths must account for the
        // message size exactly.
        EXPECT_EQ(decrypt(c.name, c.key, cat({m, {0}})), MK_ERR_CRYPT_FORMAT);
        // The header edits are a wrong magic, wrong or non-hex fixed fields, a payload length off
        // by one (40 is 0x28), a space or non-hex digit in a length, a changed key length, and
        // formats near or equal to the other cipher's.
        struct Field {
            size_t at;
            const char* text;
        } fields[] = {{0, "XMKD"},  {4, "0025"},      {4, "+024"},      {20, "0011"},
                      {32, "0008"}, {24, "00000029"}, {24, "0000 028"}, {16, "008d"},
                      {16, "00g0"}, {8, "4102"},      {8, "0101"}};
        for (const Field& f : fields) {
            Bytes bad = m;
            std::memcpy(bad.data() + f.at, f.text, std::strlen(f.text));
            // An edit that leaves the message as it was is skipped, since it would change nothing.
            if (bad == m) continue;
            EXPECT_EQ(decrypt(c.name, c.key, bad), MK_ERR_CRYPT_FORMAT) << f.at << " " << f.text;
        }
        // mk-crypt-2 has no second key here, and its empty entry skips this check.
        if (!c.wrong_key.empty()) {
            EXPECT_EQ(decrypt(c.name, c.wrong_key, m), MK_ERR_CRYPT_FORMAT);
        }
        // Dropping or adding one character gives a key text of the wrong length for any of the
        // three ciphers.
        EXPECT_EQ(decrypt(c.name, c.key.substr(1), m), MK_ERR_CRYPT_BAD_ARG);
        EXPECT_EQ(decrypt(c.name, c.key + "0", m), MK_ERR_CRYPT_BAD_ARG);
    }

    // Public keys swapped for private ones and the other way round are refused by their length.
    Bytes out;
    EXPECT_EQ(encrypt("mk-crypt-4", four.priv, plain, &out), MK_ERR_CRYPT_BAD_ARG);
    EXPECT_EQ(encrypt("mk-crypt-3", four.pub, plain, &out), MK_ERR_CRYPT_BAD_ARG);
    EXPECT_EQ(decrypt("mk-crypt-4", four.pub, cases[0].message), MK_ERR_CRYPT_BAD_ARG);
    // A public value outside the group is refused before anything is enciphered for it.
    RefKey weak{0, {}, fixed({1}, 8)};
    EXPECT_EQ(encrypt("mk-crypt-4", hex(weak.public_export()), plain, &out), MK_ERR_CRYPT_FORMAT);
    EXPECT_EQ(encrypt("mk-crypt-1", four.pub, plain, &out), MK_ERR_CRYPT_UNKNOWN);
    EXPECT_EQ(decrypt("mk-crypt-5", four.priv, cases[0].message), MK_ERR_CRYPT_UNKNOWN);
    // Empty plaintext and empty messages are argument errors, not format errors.
    EXPECT_EQ(encrypt("mk-crypt-4", four.pub, {}, &out), MK_ERR_CRYPT_BAD_ARG);
    EXPECT_EQ(decrypt("mk-crypt-4", four.priv, {}), MK_ERR_CRYPT_BAD_ARG);
}

TEST_F(Crypt, SaltedCipher) {
    Bytes key = random_bytes(16);
    Bytes plain = {1, 2, 3, 4, 5};
    Bytes a(9), b(9);
    size_t size_a = a.size(), size_b = b.size();
    // The output is a 4-byte random salt followed by the OFB of the plaintext, so 5 bytes give 9.
    ASSERT_EQ(mk_crypt_salted_encrypt(key.data(), plain.data(), plain.size(), a.data(), &size_a), 0u);
    ASSERT_EQ(mk_crypt_salted_encrypt(key.data(), plain.data(), plain.size(), b.data(), &size_b), 0u);
    EXPECT_EQ(size_a, 9u);
    // Two seals of the same plaintext differ in their salt.
    EXPECT_NE(slice(a, 0, 4), slice(b, 0, 4));
    // IV = MD5(V, R, V).
    Bytes iv = md5({k_envelope, slice(a, 0, 4), k_envelope});
    // ref_ofb takes only the first 8 of the 16 MD5 bytes as its register.
    EXPECT_EQ(ref_ofb(key, iv, slice(a, 4, 5)), plain);
    Bytes back(5);
    size_t size = back.size();
    ASSERT_EQ(mk_crypt_salted_decrypt(key.data(), b.data(), b.size(), back.data(), &size), 0u);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(back, plain);

    size = 8;
    EXPECT_EQ(mk_crypt_salted_encrypt(key.data(), plain.data(), plain.size(), a.data(), &size),
              MK_ERR_CRYPT_SMALL);
    size = 4;
    EXPECT_EQ(mk_crypt_salted_decrypt(key.data(), b.data(), b.size(), back.data(), &size),
              MK_ERR_CRYPT_SMALL);
    size = 5;
    // 3 input bytes cannot hold the 4-byte salt.
    EXPECT_EQ(mk_crypt_salted_decrypt(key.data(), b.data(), 3, back.data(), &size), MK_ERR_CRYPT_BAD_ARG);
    EXPECT_EQ(mk_crypt_salted_encrypt(nullptr, plain.data(), plain.size(), a.data(), &size),
              MK_ERR_CRYPT_BAD_ARG);
    EXPECT_EQ(mk_crypt_salted_cipher_size(5), 9u);
    EXPECT_EQ(mk_crypt_salted_plain_size(9), 5u);
}

TEST_F(Crypt, FailedRandomDrawsFailEveryCipherCall) {
    KitPair four = kit_keypair(0);
    KitPair three = kit_keypair(1);
    std::string key2(50, '?');
    ASSERT_EQ(mk_crypt2_make_key(key2.data(), nullptr, nullptr), 0u);
    Bytes plain = random_bytes(64);

    // While draws fail, every encrypt, key maker and salted seal must return an error.
    mk_rand_fail_draws(true);
    Bytes out;
    for (const auto& [name, key] : {std::pair<const char*, std::string>{"mk-crypt-4", four.pub},
                                    {"mk-crypt-3", three.pub},
                                    {"mk-crypt-2", key2}}) {
        EXPECT_NE(encrypt(name, key, plain, &out), 0u) << name;  // and nothing is handed out
    }
    std::string text(50, '?'), pub(36, '?'), priv(80, '?');
    EXPECT_NE(mk_crypt2_make_key(text.data(), nullptr, nullptr), 0u);
    EXPECT_NE(mk_crypt4_make_keypair(pub.data(), priv.data()), 0u);
    Bytes key(16), sealed(plain.size() + 4);
    size_t size = sealed.size();
    EXPECT_NE(mk_crypt_salted_encrypt(key.data(), plain.data(), plain.size(), sealed.data(), &size), 0u);
    // Deciphering draws nothing.
    mk_rand_fail_draws(false);
    Bytes answer = service_encrypt_dh(0, unhex(four.pub), 0x4101, plain);
    // Draws fail again only around the kit's decrypt, which succeeds without them.
    mk_rand_fail_draws(true);
    Bytes back;
    EXPECT_EQ(decrypt("mk-crypt-4", four.priv, answer, &back), 0u);
    EXPECT_EQ(back, plain);
    // Restores normal draws for the tests that follow.
    mk_rand_fail_draws(false);
}

TEST_F(Crypt, MissingSettingsFailInsteadOfUsingAnyKey) {
    // Reloads the settings with only card_key, which drops the wrap key and the envelope constant.
    load_settings(false);
    std::string text(50, '?');
    EXPECT_EQ(mk_crypt2_make_key(text.data(), nullptr, nullptr), MK_ERR_CRYPT_NO_SETTING);
    Bytes key(16), plain(5), out(9);
    size_t size = out.size();
    EXPECT_EQ(mk_crypt_salted_encrypt(key.data(), plain.data(), plain.size(), out.data(), &size),
              MK_ERR_CRYPT_NO_SETTING);
    // The Diffie-Hellman ciphers need no setting.
    KitPair four = kit_keypair(0);
    Bytes message;
    EXPECT_EQ(encrypt("mk-crypt-4", four.pub, plain, &message), 0u);
    // Puts the cipher keys back for the later tests in the suite.
    load_settings(true);
}

}  // namespace
