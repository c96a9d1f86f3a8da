// Deciphers damaged messages. The first byte picks the cipher (mk-crypt-2, -3, -4) and the mode:
// in raw mode the rest is the message as it stands; otherwise the rest (after a 4-byte edit:
// position, XOR value, cut) is enciphered properly first and then damaged, so that mutations reach
// past the header and the tag. Keys come from the reproducible generator.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kit/runtime/crypt.h"
#include "kit/runtime/hex.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/random.h"
#include "kit/runtime/settings.h"
#include "testing/tempdir.h"

namespace {

// The mk-crypt-2 key text and the mk-crypt-4 and mk-crypt-3 key pairs are made once in
// LLVMFuzzerInitialize and shared by every run; the index 0/1 order of the key pairs is the
// reverse of the cipher numbering.
std::string g_key2;
std::string g_public[2], g_private[2];  // [0] mk-crypt-4, [1] mk-crypt-3

// The output holds half as many bytes as the text has characters, so a 64-character hex text gives
// 32 bytes.
std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out(text.size() / 2);
    mk_hex_decode(text.data(), static_cast<uint32_t>(text.size()), out.data(),
                  static_cast<uint32_t>(out.size()));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mk_mem_init();
    const std::string settings = fixture::process_temp_file("settings.conf");
    FILE* f = std::fopen(settings.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fputs(
        "crypt2_wrap_key = 00112233445566778899AABBCCDDEEFF\n"
        "envelope_constant = FFEEDDCCBBAA99887766554433221100\n",
        f);
    std::fclose(f);
    if (mk_settings_load(settings.c_str(), nullptr) != 0) std::abort();
    // A fixed seed for the chain generator makes the same keys on every start, so that an input
    // that fails once fails again.
    mk_rand_use_chain(20261216);
    // Each buffer is sized to its exact key-text length before the make calls write into it.
    g_key2.assign(MK_CRYPT2_KEY_TEXT_LEN, '\0');
    g_public[0].assign(MK_CRYPT4_PUBLIC_HEX_LEN, '\0');
    g_private[0].assign(MK_CRYPT4_PRIVATE_HEX_LEN, '\0');
    g_public[1].assign(MK_CRYPT3_PUBLIC_HEX_LEN, '\0');
    g_private[1].assign(MK_CRYPT3_PRIVATE_HEX_LEN, '\0');
    if (mk_crypt2_make_key(g_key2.data(), nullptr, nullptr) != 0 ||
        mk_crypt4_make_keypair(g_public[0].data(), g_private[0].data()) != 0 ||
        mk_crypt3_make_keypair(g_public[1].data(), g_private[1].data()) != 0) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The cipher comes from the whole first byte, and raw mode from its top bit alone. So 0x81
    // (129 % 3 = 0) is raw mk-crypt-2, and 0x02 is enciphered mk-crypt-4.
    int cipher = data[0] % 3;  // 0 mk-crypt-2, 1 mk-crypt-3, 2 mk-crypt-4
    bool raw = data[0] & 0x80;
    static const char* const names[] = {"mk-crypt-2", "mk-crypt-3", "mk-crypt-4"};
    // The texts handed to decryption are the private key texts, and the one key text for
    // mk-crypt-2.
    const std::string& key = cipher == 0 ? g_key2 : g_private[cipher == 1 ? 1 : 0];
    std::vector<uint8_t> message;
    if (raw) {
        message.assign(data + 1, data + size);
    } else {
        if (size < 6) return 0;
        // Position and cut are little-endian words, so bytes 0x10 0x01 give 272.
        size_t position = data[1] | data[2] << 8;
        uint8_t flip = data[3];
        size_t cut = data[4] | data[5] << 8;
        std::vector<uint8_t> plain(data + 6, data + size);
        if (plain.empty()) return 0;
        // The buffer leaves 208 bytes beyond the plaintext; encryption that fails aborts the run.
        message.resize(plain.size() + 208);
        size_t length = 0;
        mk_error err;
        if (cipher == 0) {
            uint8_t key0[16];
            // The hex text from offset 2 onward, 32 characters, gives the 16 key bytes.
            mk_hex_decode(g_key2.data() + 2, 32, key0, 16);
            err = mk_crypt2_encrypt(key0, MK_CRYPT_FORMAT_REQUEST, plain.data(), plain.size(), message.data(),
                                    message.size(), &length);
        } else {
            std::vector<uint8_t> pub = unhex(g_public[cipher == 1 ? 1 : 0]);
            err = cipher == 1
                      ? mk_crypt3_encrypt(pub.data(), pub.size(), MK_CRYPT_FORMAT_REQUEST, plain.data(),
                                          plain.size(), message.data(), message.size(), &length)
                      : mk_crypt4_encrypt(pub.data(), pub.size(), MK_CRYPT_FORMAT_CRYPT4_ANSWER, plain.data(),
                                          plain.size(), message.data(), message.size(), &length);
        }
        if (err != 0) std::abort();
        message.resize(length);
        // A zero XOR value or a position past the end changes nothing. A cut of 0, or of the whole
        // length or more, is skipped, so at least one byte always stays.
        bool flipped = position < length && flip != 0;
        bool cutting = cut > 0 && cut < length;
        if (flipped) message[position] ^= flip;
        if (cutting) message.resize(length - cut);
        bool untouched = !flipped && !cutting;
        uint8_t* out = nullptr;
        size_t out_length = 0;
        err = mk_crypt_decrypt(names[cipher], key.c_str(), message.data(), message.size(), &out, &out_length);
        // Only an unchanged message must come back exactly as the plaintext; a damaged one may
        // fail or pass.
        if (untouched &&
            (err != 0 || out_length != plain.size() || std::memcmp(out, plain.data(), plain.size()) != 0))
            std::abort();
        mk_mem_free(out);
        return 0;
    }
    uint8_t* out = nullptr;
    size_t out_length = 0;
    mk_error err =
        mk_crypt_decrypt(names[cipher], key.c_str(), message.data(), message.size(), &out, &out_length);
    // A success must hand back a buffer with a zero byte just after its length. A failure must
    // leave the output null and the length zero.
    if (err == 0) {
        if (out == nullptr || out[out_length] != 0) std::abort();
        mk_mem_free(out);
    } else if (out != nullptr || out_length != 0) {
        std::abort();
    }
    return 0;
}
