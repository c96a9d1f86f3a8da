// The online transport: header lines both ways, answer status and reading order, the settings
// record, the key agreement and the document exchange with its one repeat, against the scripted
// service and once over a real loopback connection through a proxy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/online/tests/online_util.h"
#include "kit/online/tests/protocol_util.h"
#include "kit/online/transport.h"
#include "kit/runtime/crypt.h"
#include "kit/runtime/http.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/random.h"
#include "kit/runtime/socket.h"
#include "kit/runtime/str.h"
#include "kit/runtime/zip.h"
#include "testing/tcp_peer.h"

namespace {

using protocol_test::Fault;
using protocol_test::ScriptedService;

using online_test::str;

struct Settings {
    mk_transport_settings s{};
    Settings() { EXPECT_EQ(mk_online_transport_defaults(&s), MK_OK); }
    ~Settings() { mk_transport_settings_free(&s); }
    void set(char** field, const char* value) {
        mk_mem_free(*field);
        *field = mk_str_dup(value);
    }
};

std::string headers_of(const mk_transport_settings* s) {
    char* text = nullptr;
    EXPECT_EQ(mk_transport_write_headers(s, &text), MK_OK);
    std::string out = text ? text : "";
    mk_mem_free(text);
    return out;
}

class Transport : public ::testing::Test {
  protected:
    void SetUp() override {
        protocol_test::load_settings();
        mk_net_cancel_clear();
        desc.method = mk_str_dup("POST");
        desc.url = mk_str_dup("http://c1.album.lookup.mksp.test.invalid:80/mksp/1.0");
    }
    void TearDown() override { mk_transaction_free(&desc); }
    mk_http_request_desc desc{};
};

// The key agreement's form ends the encryption line in one ';' and one CR LF; a request under the
// service's key carries it with its checksums; a compressed body announces its own.
TEST_F(Transport, HeaderLinesOfEachForm) {
    // Settings owns every string field. The constructor fills the defaults; the destructor frees
    // what is still set.
    Settings a;
    // set frees the old string before storing a copy, so a field can be set again and again. A
    // null value drops the field, as the header expectations below show.
    a.set(&a.s.accept_key, "PUB");
    EXPECT_EQ(headers_of(&a.s),
              "X-MK-Protocol: mksp; version=2\r\n"
              "X-MK-Compression-Accept: mk-zip\r\n"
              "X-MK-Encryption: mk-crypt-4; version=1;\r\n"
              "X-MK-Encryption-Accept: mk-crypt-4; version=1; key=PUB\r\n");

    // The service key, both checksum pairs and a compression are added. Clearing protocol_version
    // drops the "; version=2" parameter from the protocol line.
    a.set(&a.s.encryption_key, "SVC");
    a.set(&a.s.encryption_cksum_type, "mk-md5");
    a.set(&a.s.encryption_cksum, "C1");
    a.set(&a.s.compression, "mk-zip");
    a.set(&a.s.compression_cksum_type, "mk-crc32");
    a.set(&a.s.compression_cksum, "C2");
    a.set(&a.s.protocol_version, nullptr);
    EXPECT_EQ(headers_of(&a.s),
              "X-MK-Protocol: mksp\r\n"
              "X-MK-Compression: mk-zip; cksum-type=mk-crc32; cksum=C2\r\n"
              "X-MK-Compression-Accept: mk-zip\r\n"
              "X-MK-Encryption: mk-crypt-4; version=1; key=SVC; cksum-type=mk-md5; cksum=C1\r\n"
              "X-MK-Encryption-Accept: mk-crypt-4; version=1; key=PUB\r\n");

    // No accept line without the own key.
    Settings b;
    // A default record has no accept_key, so neither accept line of the crypt family may appear.
    EXPECT_EQ(headers_of(&b.s).find("Accept: mk-crypt"), std::string::npos);
}

// The parser finds header names whatever their case and skips the spaces after the status code and
// after the colon. A value runs to the ';' and keeps its trailing space. Parameters may come in
// any order, but their names must match in case, so "Version" and "Key" are passed over and the
// later "key=K1" is taken. Unknown headers are ignored. Nothing after the empty line is read.
TEST_F(Transport, ParsedHeadersPointIntoTheText) {
    std::string text =
        "HTTP/1.0  404 Not Found\r\n"
        "x-mk-protocol:  mkep ;Version=9\r\n"
        "X-MK-Encryption: mk-crypt-4; Key=upper; key=K1; cksum-type=mk-md5; cksum=X\r\n"
        "X-MK-COMPRESSION: mk-zip; cksum=Z; cksum-type=mk-crc32\r\n"
        "X-MK-Encryption-Accept: mk-crypt-3; version=1; key=A1\r\n"
        "Server: other; key=ignored\r\n"
        "\r\n"
        "no colon after the empty line\r\n";
    // p is never freed. The parsed fields point into text, not into copies, so text must outlive
    // p.
    mk_transport_settings p{};
    ASSERT_EQ(mk_transport_parse_headers(text.data(), &p), MK_OK);
    EXPECT_EQ(str(p.status_text), "404 Not Found");
    EXPECT_EQ(str(p.protocol), "mkep ");  // the value runs to the ';'
    EXPECT_EQ(p.protocol_version, nullptr) << "a parameter's prefix is case-sensitive";
    EXPECT_EQ(str(p.encryption), "mk-crypt-4");
    EXPECT_EQ(str(p.encryption_key), "K1");
    EXPECT_EQ(str(p.encryption_cksum_type), "mk-md5");
    EXPECT_EQ(str(p.encryption_cksum), "X");
    EXPECT_EQ(str(p.compression), "mk-zip");
    EXPECT_EQ(str(p.compression_cksum), "Z");
    EXPECT_EQ(str(p.compression_cksum_type), "mk-crc32");
    EXPECT_EQ(str(p.encryption_accept), "mk-crypt-3");
    EXPECT_EQ(str(p.accept_key), "A1");
    // These two bounds prove accept_key points inside text's own buffer.
    EXPECT_GE(p.accept_key, text.data());
    EXPECT_LT(p.accept_key, text.data() + text.size());

    // A line without a colon before the empty line fails the whole parse.
    std::string bad = "HTTP/1.0 200 OK\r\ngarbage line\r\n\r\n";
    EXPECT_EQ(mk_transport_parse_headers(bad.data(), &p), 0x9017012cu);
}

// Writing and then parsing the same record gives back the protocol, version and both keys.
TEST_F(Transport, WrittenHeadersParseBack) {
    Settings a;
    a.set(&a.s.accept_key, "PUB");
    a.set(&a.s.encryption_key, "SVC");
    std::string text = headers_of(&a.s);
    mk_transport_settings p{};
    ASSERT_EQ(mk_transport_parse_headers(text.data(), &p), MK_OK);
    EXPECT_EQ(str(p.protocol), "mksp");
    EXPECT_EQ(str(p.protocol_version), "2");
    EXPECT_EQ(str(p.encryption_key), "SVC");
    EXPECT_EQ(str(p.accept_key), "PUB");
}

// rnd= is mixed into the pool: the pool's chain changes, an empty rnd= leaves it, and key pairs
// still come from the system, so two sessions after the same rnd= differ.
TEST_F(Transport, RndSeedsThePoolButNotTheKeys) {
    // The lambda switches to a deterministic chain seeded with 7, lets the parser see the headers,
    // then draws 8 bytes. It restores the system source before returning. Equal draws for two
    // header texts mean the parse left the pool as it was.
    auto chain_after = [](const char* headers) {
        mk_rand_use_chain(7);
        std::string text = headers;
        mk_transport_settings p{};
        EXPECT_EQ(mk_transport_parse_headers(text.data(), &p), MK_OK);
        uint8_t bytes[8];
        EXPECT_EQ(mk_rand_bytes(bytes, sizeof bytes), MK_OK);
        mk_rand_use_system();
        return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
    };
    const std::string plain = chain_after("X-MK-Protocol: mksp\r\n");
    EXPECT_EQ(chain_after("X-MK-Encryption-Accept: mk-crypt-4; rnd=\r\n"), plain);
    EXPECT_NE(chain_after("X-MK-Encryption-Accept: mk-crypt-4; rnd=5A5A\r\n"), plain);

    // Both rounds parse the same rnd= value and then make a key pair. Different pairs show that
    // key generation does not draw from the seeded pool.
    std::vector<std::string> keys;
    for (int i = 0; i < 2; ++i) {
        std::string text = "X-MK-Encryption-Accept: mk-crypt-4; version=1; rnd=SAME\r\n";
        mk_transport_settings p{};
        ASSERT_EQ(mk_transport_parse_headers(text.data(), &p), MK_OK);
        Settings s;
        ASSERT_EQ(mk_transport_make_keypair(&s.s), MK_OK);
        keys.push_back(str(s.s.accept_key) + str(s.s.private_key));
    }
    EXPECT_NE(keys[0], keys[1]);
}

// The accept cipher picks the key material. mk-crypt-4 gives 36 public and 80 private hex
// characters, MK-CRYPT-3 gives 216 and 420 (the match ignores case), and mk-crypt-2 gives 50 and
// 50. Any other cipher fails and leaves both keys null. A missing cipher fails with a separate
// code.
TEST_F(Transport, KeyMaterialByAcceptCipher) {
    struct Case {
        const char* cipher;
        mk_error result;
        size_t public_length, private_length;
    } const cases[] = {
        {"mk-crypt-4", MK_OK, 36, 80},    {"MK-CRYPT-3", MK_OK, 216, 420}, {"mk-crypt-2", MK_OK, 50, 50},
        {"mk-crypt-1", 0x90070161, 0, 0}, {"other", 0x90070161, 0, 0},     {nullptr, 0x90170004, 0, 0},
    };
    for (const Case& c : cases) {
        Settings s;
        s.set(&s.s.encryption_accept, c.cipher);
        EXPECT_EQ(mk_transport_make_keypair(&s.s), c.result) << str(c.cipher);
        EXPECT_EQ(s.s.accept_key ? std::strlen(s.s.accept_key) : 0, c.public_length) << str(c.cipher);
        EXPECT_EQ(s.s.private_key ? std::strlen(s.s.private_key) : 0, c.private_length) << str(c.cipher);
    }
    // A record that already holds a private key returns MK_OK without making a public key.
    Settings kept;
    kept.set(&kept.s.private_key, "OWN");
    EXPECT_EQ(mk_transport_make_keypair(&kept.s), MK_OK);
    EXPECT_EQ(kept.s.accept_key, nullptr) << "an existing private key is kept, nothing made";
}

// Without an X-MK-Protocol line, the HTTP status decides, and a 200 fails too. With protocol mksp,
// the answer passes even under a 404. Under mkep, whose name is matched in any case, the body is
// an error document. Code 50003 for X-MK-Encryption, a header name also matched in any case, gives
// one result. Another header, another code, a missing code, a cut-off document or an empty body
// all give a second result.
TEST_F(Transport, StatusOfAnswers) {
    struct Case {
        const char* headers;
        const char* body;
        mk_error result;
    } const cases[] = {
        {"HTTP/1.0 404 Not Found\r\n", "", 0x90080128},
        {"HTTP/1.0 503 Busy\r\n", "", 0x90080129},
        {"HTTP/1.0 200 OK\r\n", "", 0x9017012c},
        {"HTTP/1.0 404 Not Found\r\nX-MK-Protocol: mksp\r\n", "", MK_OK},
        {"X-MK-Protocol: MKEP\r\n", "<ERROR><HEADER>x-mk-encryption</HEADER><CODE>50003</CODE></ERROR>",
         0x90170501},
        {"X-MK-Protocol: mkep\r\n", "<ERROR><HEADER>X-MK-Compression</HEADER><CODE>50003</CODE></ERROR>",
         0x9017054a},
        {"X-MK-Protocol: mkep\r\n", "<ERROR><HEADER>X-MK-Encryption</HEADER><CODE>50004</CODE></ERROR>",
         0x9017054a},
        {"X-MK-Protocol: mkep\r\n", "<ERROR><HEADER>X-MK-Encryption</HEADER></ERROR>", 0x9017054a},
        {"X-MK-Protocol: mkep\r\n", "<ERROR><HEAD", 0x9017054a},
        {"X-MK-Protocol: mkep\r\n", "", 0x9017054a},
    };
    for (const Case& c : cases) {
        std::string text = c.headers;
        mk_transport_settings p{};
        ASSERT_EQ(mk_transport_parse_headers(text.data(), &p), MK_OK);
        // The error document is read by its length: the bytes after it must not count.
        std::string body = std::string(c.body) + "<tail";
        EXPECT_EQ(mk_transport_check_status(&p, reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<uint32_t>(std::strlen(c.body))),
                  c.result)
            << c.headers << c.body;
    }
}

// An answer built as the service would: optionally compressed, then enciphered for our key.
mk_transport_answer make_answer(const std::string& head, const std::string& doc, const char* own_key_hex,
                                bool compress) {
    mk_transport_answer a{};
    a.header_text = static_cast<char*>(mk_mem_alloc(head.size() + 1));
    std::memcpy(a.header_text, head.c_str(), head.size() + 1);
    std::vector<uint8_t> bytes(doc.begin(), doc.end());
    if (compress) {
        uint8_t* z = nullptr;
        size_t n = 0;
        EXPECT_EQ(mk_zip_compress("mk-zip", bytes.data(), bytes.size(), &z, &n), MK_OK);
        bytes.assign(z, z + n);
        mk_mem_free(z);
    }
    // The public key is read from the first 36 hex characters of own_key_hex, two characters per
    // byte, giving the 18 bytes of an mk-crypt-4 public key.
    if (own_key_hex) {
        std::vector<uint8_t> pub(18);
        for (size_t i = 0; i < 18; ++i)
            pub[i] = static_cast<uint8_t>(std::stoi(std::string(own_key_hex + 2 * i, 2), nullptr, 16));
        // The output buffer is sized as the input plus 256 bytes of room for the cipher. n reports
        // the length actually written.
        std::vector<uint8_t> out(bytes.size() + 256);
        size_t n = 0;
        EXPECT_EQ(mk_crypt4_encrypt(pub.data(), pub.size(), MK_CRYPT_FORMAT_CRYPT4_ANSWER, bytes.data(),
                                    bytes.size(), out.data(), out.size(), &n),
                  MK_OK);
        bytes.assign(out.begin(), out.begin() + static_cast<long>(n));
    }
    a.body = static_cast<uint8_t*>(mk_mem_alloc(bytes.size()));
    std::memcpy(a.body, bytes.data(), bytes.size());
    a.body_length = static_cast<uint32_t>(bytes.size());
    return a;
}

TEST_F(Transport, ReadingAnAnswer) {
    // The record makes its own key pair. Its accept_key is the key the service enciphers for, and
    // its private key lets mk_transport_read_answer decipher.
    Settings s;
    ASSERT_EQ(mk_transport_make_keypair(&s.s), MK_OK);
    const std::string own = s.s.accept_key;
    const std::string doc = "<RESPONSES/>";

    // Enciphered and compressed, with matching checksum texts: the plain document, NUL after it.
    mk_transport_answer a =
        make_answer("HTTP/1.0 200 OK\r\nX-MK-Protocol: mksp\r\nX-MK-Encryption: mk-crypt-4; key=" + own +
                        "; cksum-type=mk-md5; cksum=CHECKSUM TYPE MK-MD5\r\n"
                        "X-MK-Compression: mk-zip; cksum-type=; cksum=checksum type mk-crc32\r\n",
                    doc, own.c_str(), true);
    ASSERT_EQ(mk_transport_read_answer(&a, &s.s), MK_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.body), a.body_length), doc);
    // The reader puts a NUL one byte past body_length, so the body can be read as a C string.
    EXPECT_EQ(a.body[a.body_length], 0);
    mk_transport_answer_free(&a);

    // The cases cover a key other than ours, the right key under a different cipher, and a wrong
    // mk-md5 checksum text on the encryption line. The last case is a wrong checksum text on the
    // compression line, where the body is compressed but not enciphered.
    struct Case {
        const char* extra;
        const char* key;
        mk_error result;
    } const cases[] = {
        {"X-MK-Encryption: mk-crypt-4; key=OTHER\r\n", nullptr, 0x90170501},
        {"X-MK-Encryption: mk-crypt-3; key=", "own", 0x90170501},
        {"X-MK-Encryption: mk-crypt-4; cksum-type=mk-md5; cksum=x; key=", "own", 0x90170542},
        {"X-MK-Compression: mk-zip; cksum-type=mk-md5; cksum=x\r\n", nullptr, 0x90170543},
    };
    for (const Case& c : cases) {
        // When key is set, the own key and CR LF close the encryption line; otherwise extra
        // already ends its line.
        std::string head = std::string("X-MK-Protocol: mksp\r\n") + c.extra + (c.key ? own + "\r\n" : "");
        // The line's header name decides how make_answer builds the body: enciphered only for an
        // encryption line, compressed only for a compression line.
        bool enciphered = std::strstr(c.extra, "Encryption") != nullptr;
        mk_transport_answer b = make_answer(head, doc, enciphered ? own.c_str() : nullptr,
                                            std::strstr(c.extra, "Compression") != nullptr);
        EXPECT_EQ(mk_transport_read_answer(&b, &s.s), c.result) << c.extra;
        mk_transport_answer_free(&b);
    }
    // An answer without header lines is no protocol answer; its body goes.
    mk_transport_answer bare = make_answer("", doc, nullptr, false);
    // The empty header text is freed and nulled, so the answer carries no header lines at all.
    mk_mem_free(bare.header_text);
    bare.header_text = nullptr;
    EXPECT_EQ(mk_transport_read_answer(&bare, &s.s), 0x9017012cu);
    EXPECT_EQ(bare.body, nullptr);
}

// A packed answer may claim no more than the HTTP layer takes of a plain one. The text is long
// enough for the ratio rule, so the answer's bound decides: past it nothing is unpacked; at it the
// bytes go to zlib, which finds no stream in them.
TEST_F(Transport, PackedAnswerClaimsNoMoreThanAPlainOneCanHold) {
    static_assert(MK_HTTP_BODY_LIMIT == 0x01000000);
    // The body is neither enciphered nor compressed by make_answer, so the prefix and the junk
    // reach the unpacker as they are.
    const std::string junk(200000, 'j');
    // The prefixes, read as hex against the static_assert's limit, lie one above 0x01000000, far
    // above it, and exactly at it.
    const struct {
        const char* prefix;
        mk_error result;
    } cases[] = {
        {"01000001", MK_ERR_ZIP_BAD_ARG},
        {"7fffffff", MK_ERR_ZIP_BAD_ARG},
        {"01000000", MK_ERR_ZIP_DATA},
    };
    for (const auto& c : cases) {
        Settings s;
        mk_transport_answer a = make_answer("X-MK-Protocol: mksp\r\nX-MK-Compression: mk-zip\r\n",
                                            c.prefix + junk, nullptr, false);
        EXPECT_EQ(mk_transport_read_answer(&a, &s.s), c.result) << c.prefix;
        mk_transport_answer_free(&a);
    }
}

// A key announced by an error answer is taken before the status check fails it.
TEST_F(Transport, KeyTakenBeforeTheStatusCheck) {
    // The answer is an mkep error document that also carries an accept line. The reader stores
    // that line's cipher and key into the record's encryption fields first, and only then fails on
    // the status.
    Settings s;
    mk_transport_answer a =
        make_answer("X-MK-Protocol: mkep\r\nX-MK-Encryption-Accept: mk-crypt-3; version=1; key=NEWKEY\r\n",
                    "<ERROR><HEADER>X-MK-Encryption</HEADER><CODE>50003</CODE></ERROR>", nullptr, false);
    EXPECT_EQ(mk_transport_read_answer(&a, &s.s), 0x90170501u);
    EXPECT_EQ(str(s.s.encryption_key), "NEWKEY");
    EXPECT_EQ(str(s.s.encryption), "mk-crypt-3");
    EXPECT_NE(a.body, nullptr) << "an error answer keeps its body";
    mk_transport_answer_free(&a);
}

// Checksum type names match in any case. A null or empty type gives the mk-crc32 text. An unknown
// type still succeeds, with a text saying so.
TEST_F(Transport, ChecksumText) {
    const uint8_t body[] = {1, 2, 3};
    struct Case {
        const char* type;
        const char* text;
    } const cases[] = {{nullptr, "checksum type mk-crc32"},
                       {"", "checksum type mk-crc32"},
                       {"MK-CRC32", "checksum type mk-crc32"},
                       {"mk-Md5", "checksum type mk-md5"},
                       {"sha1", "unknown checksum type"}};
    for (const Case& c : cases) {
        char* text = nullptr;
        ASSERT_EQ(mk_transport_checksum_text(c.type, body, sizeof body, &text), MK_OK);
        EXPECT_STREQ(text, c.text);
        mk_mem_free(text);
    }
    char* text = nullptr;
    // A null body, a zero length or a null output each fail with the same code.
    EXPECT_EQ(mk_transport_checksum_text("mk-md5", nullptr, 3, &text), 0x90160004u);
    EXPECT_EQ(mk_transport_checksum_text("mk-md5", body, 0, &text), 0x90160004u);
    EXPECT_EQ(mk_transport_checksum_text("mk-md5", body, 3, nullptr), 0x90160004u);
}

// A request body with compression set: its compression line carries the checksum text of the type
// asked for, the body decompresses to the document, and when it is also enciphered, the cipher
// works on the compressed bytes and its line has its own checksum text.
TEST_F(Transport, CompressedRequestBody) {
    // This record plays the service. Its mk-crypt-3 key pair lets the test decipher what the
    // client enciphers for the service's public key.
    Settings service;
    service.set(&service.s.encryption_accept, "mk-crypt-3");
    ASSERT_EQ(mk_transport_make_keypair(&service.s), MK_OK);
    const std::string key = service.s.accept_key;
    // The 300 repeated characters make the document compress well, so the compressed length can be
    // checked to be smaller.
    const std::string doc = "<REQUESTS>" + std::string(300, 'x') + "</REQUESTS>";
    struct Case {
        const char* cksum_type;
        const char* encryption_cksum_type;  // the body is enciphered when set
        const char* compression_line;
    } const cases[] = {
        {nullptr, nullptr, "X-MK-Compression: mk-zip\r\n"},
        {"mk-crc32", nullptr,
         "X-MK-Compression: mk-zip; cksum-type=mk-crc32; cksum=checksum type mk-crc32\r\n"},
        {"MK-MD5", nullptr, "X-MK-Compression: mk-zip; cksum-type=MK-MD5; cksum=checksum type mk-md5\r\n"},
        {"sha1", nullptr, "X-MK-Compression: mk-zip; cksum-type=sha1; cksum=unknown checksum type\r\n"},
        {"mk-crc32", "mk-md5",
         "X-MK-Compression: mk-zip; cksum-type=mk-crc32; cksum=checksum type mk-crc32\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(c.cksum_type) + " " + str(c.encryption_cksum_type));
        Settings s;
        s.set(&s.s.compression, "mk-zip");
        s.set(&s.s.compression_cksum_type, c.cksum_type);
        const bool enciphered = c.encryption_cksum_type != nullptr;
        s.set(&s.s.encryption, enciphered ? "mk-crypt-3" : nullptr);
        s.set(&s.s.encryption_key, enciphered ? key.c_str() : nullptr);
        s.set(&s.s.encryption_cksum_type, c.encryption_cksum_type);
        char* headers = nullptr;
        uint8_t* body = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(mk_transport_prepare_body(&s.s, &headers, reinterpret_cast<const uint8_t*>(doc.data()),
                                            static_cast<uint32_t>(doc.size()), &body, &length),
                  MK_OK);
        const std::string lines = str(headers);
        EXPECT_NE(lines.find(c.compression_line), std::string::npos) << lines;
        if (enciphered) {
            EXPECT_NE(lines.find("X-MK-Encryption: mk-crypt-3; version=1; key=" + key +
                                 "; cksum-type=mk-md5; cksum=checksum type mk-md5\r\n"),
                      std::string::npos)
                << lines;
        }
        const uint8_t* compressed = body;
        size_t compressed_length = length;
        uint8_t* deciphered = nullptr;
        // The body is deciphered before it is decompressed. This proves the cipher wrapped the
        // compressed bytes rather than the plain document.
        if (enciphered) {
            ASSERT_EQ(mk_crypt_decrypt("mk-crypt-3", service.s.private_key, body, length, &deciphered,
                                       &compressed_length),
                      MK_OK);
            compressed = deciphered;
        }
        uint8_t* plain = nullptr;
        size_t plain_length = 0;
        ASSERT_EQ(mk_zip_decompress("mk-zip", compressed, compressed_length, MK_HTTP_BODY_LIMIT, &plain,
                                    &plain_length),
                  MK_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), plain_length), doc);
        EXPECT_LT(compressed_length, doc.size());
        mk_mem_free(plain);
        mk_mem_free(deciphered);
        mk_mem_free(body);
        mk_mem_free(headers);
    }

    // An unknown compression name fails the whole preparation, and neither headers nor body are
    // handed out.
    Settings unknown;
    unknown.set(&unknown.s.compression, "mk-lzw");
    char* headers = nullptr;
    uint8_t* body = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(mk_transport_prepare_body(&unknown.s, &headers, reinterpret_cast<const uint8_t*>(doc.data()),
                                        static_cast<uint32_t>(doc.size()), &body, &length),
              MK_ERR_ZIP_UNKNOWN);
    EXPECT_EQ(headers, nullptr);
    EXPECT_EQ(body, nullptr);
}

// Every compared field makes two records differ; the three unconsidered ones never do.
TEST_F(Transport, SettingsEquality) {
    Settings a;
    mk_transport_settings* copy = nullptr;
    ASSERT_EQ(mk_transport_settings_copy(&a.s, &copy), MK_OK);
    // Copying into a target that is not null is refused, which keeps the copy made just before it.
    EXPECT_EQ(mk_transport_settings_copy(&a.s, &copy), 0x90170004u) << "the target must be empty";
    EXPECT_TRUE(mk_transport_settings_equal(&a.s, copy));
    // The test views the copied record as 16 string pointers in a row. The table marks fields 3, 7
    // and 12 as left out of the comparison.
    char** fields = reinterpret_cast<char**>(copy);
    const bool ignored[16] = {false, false, false, true,  false, false, false, true,
                              false, false, false, false, true,  false, false, false};
    for (int i = 0; i < 16; ++i) {
        // Each field is set to "changed" and then to null, and afterwards restored. The null check
        // runs only when the field held a string, since null against null proves nothing.
        char* saved = fields[i];
        fields[i] = mk_str_dup("changed");
        EXPECT_EQ(mk_transport_settings_equal(&a.s, copy), ignored[i]) << "field " << i;
        mk_mem_free(fields[i]);
        fields[i] = nullptr;
        if (saved) {
            EXPECT_EQ(mk_transport_settings_equal(&a.s, copy), ignored[i]) << "null field " << i;
        }
        fields[i] = saved;
    }
    EXPECT_TRUE(mk_transport_settings_equal(&a.s, copy));
    // Destroy frees the copy and sets the caller's pointer to null.
    mk_transport_settings_destroy(&copy);
    EXPECT_EQ(copy, nullptr);
}

// The function builds a REQUESTS document holding one ECHO request with IDENT 1. The caller frees
// it.
mk_xml_elem* echo_request() {
    mk_xml_elem* doc = mk_xml_elem_create("REQUESTS", nullptr);
    mk_xml_elem* r = mk_xml_elem_create("REQUEST", nullptr);
    mk_xml_elem_set_attr(r, "CMD", "ECHO");
    mk_xml_elem_set_attr(r, "IDENT", "1");
    mk_xml_elem_append_child(doc, r);
    return doc;
}

// A fresh settings record: key agreement first, then the document under the service's key; the
// answer comes back enciphered for the own key.
TEST_F(Transport, FreshSettingsAgreeOnAKeyFirst) {
    // ScriptedService answers the transport's requests and records each one. sequence() names them
    // in order, with KA for the key agreement.
    ScriptedService service;
    Settings s;
    mk_xml_elem* doc = echo_request();
    mk_xml_elem* answer = nullptr;
    ASSERT_EQ(mk_requests_send(&desc, &s.s, doc, &answer), MK_OK);
    EXPECT_EQ(service.sequence(), "KA ECHO");
    const auto& calls = service.calls();
    ASSERT_EQ(calls.size(), 2u);
    const std::string own = str(s.s.accept_key);
    // The key agreement carries no compression accept line, and its encryption line ends in a bare
    // ';'. The document request that follows carries the service's key from the agreement.
    EXPECT_EQ(calls[0].headers,
              "X-MK-Protocol: mksp; version=2\r\n"
              "X-MK-Encryption: mk-crypt-4; version=1;\r\n"
              "X-MK-Encryption-Accept: mk-crypt-4; version=1; key=" +
                  own + "\r\n");
    EXPECT_EQ(calls[1].headers,
              "X-MK-Protocol: mksp; version=2\r\n"
              "X-MK-Compression-Accept: mk-zip\r\n"
              "X-MK-Encryption: mk-crypt-4; version=1; key=" +
                  service.service_key() +
                  "\r\n"
                  "X-MK-Encryption-Accept: mk-crypt-4; version=1; key=" +
                  own + "\r\n");
    EXPECT_EQ(calls[1].body.rfind("<?xml", 0), 0u) << "written with its declaration";
    EXPECT_STREQ(mk_xml_elem_name(answer), "RESPONSES");
    mk_xml_elem_free(answer);
    answer = nullptr;

    // The same settings go straight to the document.
    ASSERT_EQ(mk_requests_send(&desc, &s.s, doc, &answer), MK_OK);
    EXPECT_EQ(service.sequence(), "KA ECHO ECHO");
    mk_xml_elem_free(answer);
    mk_xml_elem_free(doc);
}

// A rejected key brings a new key, and the document is sent once more under it. A second rejection
// fails after that single repeat, still with two ECHOs. An empty body and an HTTP 500 are not
// repeated. An answer document is handed out exactly when the send succeeds.
TEST_F(Transport, OneRepeatUnderTheNewKey) {
    struct Case {
        std::vector<Fault> faults;
        mk_error result;
        const char* sequence;
    } const cases[] = {
        {{Fault::reject_key}, MK_OK, "KA ECHO ECHO"},
        {{Fault::reject_key, Fault::reject_key}, 0x90170501, "KA ECHO ECHO"},
        {{Fault::empty_body}, 0x90170281, "KA ECHO"},
        {{Fault::http_500}, 0x90080129, "KA ECHO"},
    };
    for (const Case& c : cases) {
        ScriptedService service;
        for (Fault f : c.faults) service.fail_next(f);
        Settings s;
        mk_xml_elem* doc = echo_request();
        mk_xml_elem* answer = nullptr;
        EXPECT_EQ(mk_requests_send(&desc, &s.s, doc, &answer), c.result) << c.sequence;
        EXPECT_EQ(service.sequence(), c.sequence);
        EXPECT_EQ(answer == nullptr, c.result != MK_OK);
        if (c.result == MK_OK) {
            EXPECT_EQ(str(s.s.encryption_key), service.service_key()) << "the new key is kept";
        }
        mk_xml_elem_free(answer);
        mk_xml_elem_free(doc);
    }
}

// A key agreement whose answer names no key: the exchange fails, and the settings it worked on
// keep the own key as the request key, so that their repeat needs no second key agreement.
TEST_F(Transport, KeyAgreementWithoutKey) {
    std::string head =
        "HTTP/1.0 200 OK\r\nX-MK-Protocol: mksp\r\nX-MK-Encryption-Accept: mk-crypt-4; version=1\r\n\r\n";
    // Fetch::run is installed with mk_transport_set_fetch. It answers each request with a copy of
    // the canned header text and no body; ctx is that text.
    struct Fetch {
        static mk_error run(void* ctx, const mk_http_settings*, const char*, uint8_t** body, uint32_t* length,
                            char** headers) {
            auto* text = static_cast<std::string*>(ctx);
            *headers = static_cast<char*>(mk_mem_alloc(text->size() + 1));
            std::memcpy(*headers, text->c_str(), text->size() + 1);
            *body = nullptr;
            *length = 0;
            return MK_OK;
        }
    };
    // The fetch hook is global, so it is reset at the end of the test and later tests use the real
    // path again.
    mk_transport_set_fetch(&Fetch::run, &head);
    Settings s;
    uint8_t* body = nullptr;
    uint32_t length = 0;
    // The length 4 leaves out the string literal's terminating NUL.
    const uint8_t bytes[] = "<x/>";
    EXPECT_EQ(mk_transport_send(&desc, &s.s, bytes, 4, &body, &length), 0x90170496u);
    // After the failed exchange, the record's request key equals its own public key. A repeat can
    // therefore go out without a new agreement.
    EXPECT_EQ(str(s.s.encryption_key), str(s.s.accept_key));
    mk_transport_set_fetch(nullptr, nullptr);
}

// A key agreement whose answer fails its status hands the answer's body out when asked for; an
// answer without header lines is no protocol answer.
TEST_F(Transport, FailedKeyAgreementHandsOutItsAnswer) {
    // A null head gives an answer with no header lines at all, which is no protocol answer.
    struct Answer {
        const char* head;  // null: no header lines at all
        const char* body;
        mk_error result;
    } const cases[] = {
        {"HTTP/1.0 500 Internal Error\r\n", "failed", 0x90080129},
        {"HTTP/1.0 404 Not Found\r\n", "gone", 0x90080128},
        {nullptr, "bytes", 0x9017012c},
    };
    struct Fetch {
        static mk_error run(void* ctx, const mk_http_settings*, const char*, uint8_t** body, uint32_t* length,
                            char** headers) {
            const auto* a = static_cast<const Answer*>(ctx);
            *headers = a->head ? mk_str_dup(a->head) : nullptr;
            *body = reinterpret_cast<uint8_t*>(mk_str_dup(a->body));
            *length = static_cast<uint32_t>(std::strlen(a->body));
            return MK_OK;
        }
    };
    for (const Answer& c : cases) {
        // ctx is a plain void pointer, so the const is cast away; Fetch::run only reads the case.
        mk_transport_set_fetch(&Fetch::run, const_cast<Answer*>(&c));
        Settings s;
        ASSERT_EQ(mk_transport_make_keypair(&s.s), MK_OK);
        uint8_t* body = nullptr;
        uint32_t length = 0;
        // A key agreement called with output pointers hands out the failed answer's body. A call
        // with null outputs returns the same result, and the body is freed inside.
        EXPECT_EQ(mk_transport_key_agreement(&s.s, &desc, &body, &length), c.result) << c.body;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(body), length), c.body);
        mk_mem_free(body);
        EXPECT_EQ(mk_transport_key_agreement(&s.s, &desc, nullptr, nullptr), c.result) << "the body is freed";
        // A failed key agreement leaves the record without a request key.
        EXPECT_EQ(s.s.encryption_key, nullptr);
    }
    mk_transport_set_fetch(nullptr, nullptr);
}

// The real HTTP path: both requests reach the proxy with the service URL as their target, and the
// document goes out under the key of the agreement.
TEST_F(Transport, OverALoopbackProxy) {
    // Each buffer holds the hex key and its terminating NUL.
    char pub[MK_CRYPT4_PUBLIC_HEX_LEN + 1] = {}, priv[MK_CRYPT4_PRIVATE_HEX_LEN + 1] = {};
    ASSERT_EQ(mk_crypt4_make_keypair(pub, priv), MK_OK);
    // The peer's first script answers the key agreement, naming pub as the service key, with an
    // empty body. The second answers the document with RESPONSES.
    tcp_peer::Peer peer(std::vector<tcp_peer::Script>{
        {{tcp_peer::send(
            std::string("HTTP/1.0 200 OK\r\nX-MK-Protocol: mksp\r\nX-MK-Encryption-Accept: mk-crypt-4; "
                        "version=1; key=") +
            pub + "\r\nContent-Length: 0\r\n\r\n")}},
        {{tcp_peer::send(
            "HTTP/1.0 200 OK\r\nX-MK-Protocol: mksp\r\nContent-Length: 12\r\n\r\n<RESPONSES/>")}},
    });
    // With a proxy host set, the request line carries the full service URL rather than a path.
    desc.proxy_host = mk_str_dup("127.0.0.1");
    desc.proxy_port = peer.port();
    desc.user_agent = mk_str_dup("vUVOV Online Protocol");
    desc.content_type = mk_str_dup("application/x-mk-message");
    Settings s;
    mk_xml_elem* doc = echo_request();
    mk_xml_elem* answer = nullptr;
    ASSERT_EQ(mk_requests_send(&desc, &s.s, doc, &answer), MK_OK);
    EXPECT_STREQ(mk_xml_elem_name(answer), "RESPONSES");
    for (size_t i = 0; i < 2; ++i) {
        const std::string r = peer.request(i);
        EXPECT_EQ(r.rfind("POST http://c1.album.lookup.mksp.test.invalid:80/mksp/1.0 HTTP/1.0\r\n", 0), 0u)
            << r;
        EXPECT_NE(r.find("User-Agent: vUVOV Online Protocol\r\n"), std::string::npos);
        EXPECT_NE(r.find("Content-Type: application/x-mk-message\r\n"), std::string::npos);
    }
    // The key agreement goes out with an empty body, and its encryption line ends in a bare ';'
    // right before the accept line.
    EXPECT_NE(peer.request(0).find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_NE(peer.request(0).find("X-MK-Encryption: mk-crypt-4; version=1;\r\nX-MK-Encryption-Accept"),
              std::string::npos);
    // The document request carries pub, the key the peer announced in the first answer.
    EXPECT_NE(
        peer.request(1).find(std::string("X-MK-Encryption: mk-crypt-4; version=1; key=") + pub + "\r\n"),
        std::string::npos);
    mk_xml_elem_free(answer);
    mk_xml_elem_free(doc);
}

}  // namespace
