// The wire forms of the reference music-recognition service: HTTP requests as a proxy receives
// them, the "X-MK-" header lines, the XMKC cipher frame of mk-crypt-4, the mk-zip body prefix and
// the XG1 envelope of cover images.
//
// Everything here is written from the layouts of the protocol, on its own: only the primitives
// (TEA-OFB, MD5, the Diffie-Hellman key wrap, zlib, random bytes) are the kit's. So a framing
// mistake of the client is refused here instead of being mirrored.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/runtime/dh.h"

namespace refservice {

// One HTTP request as received.
struct HttpRequest {
    std::string method;
    std::string target;
    std::string version;                                       // "HTTP/1.0"
    std::vector<std::pair<std::string, std::string>> headers;  // name as sent, value trimmed
    std::vector<std::string> lines;                            // the head lines as sent, without line ends
    std::string body;
    bool bare_lf = false;  // some line ended in LF alone

    // The value of the first header of that name (letter case ignored), or null.
    const std::string* header(const std::string& name) const;
};

// Splits raw bytes into a request. false with *error for a request that is not HTTP (no head end,
// bad request line, Content-Length that disagrees with the body).
bool parse_http_request(const std::string& raw, HttpRequest* request, std::string* error);

// The parts of a request target in absolute form ("http://host[:port]/path?query") or origin form
// ("/path?query", the host then coming from the Host header).
struct Target {
    bool absolute = false;
    std::string host;  // lower-cased, without port
    int port = 80;
    std::string path;
    std::string query;  // after '?', "" when none
};
bool parse_target(const std::string& target, const std::string* host_header, Target* out, std::string* error);

// "key=value&key=value": pairs in order, %XX decoded. false for an empty key, a pair without '=',
// a duplicate key or a bad escape.
bool parse_query(const std::string& query, std::vector<std::pair<std::string, std::string>>* pairs,
                 std::string* error);

// An "X-MK-" header value: "value; name=value; name=value", or "value; name=value;" ending in ';'.
struct XmkValue {
    std::string value;
    std::vector<std::pair<std::string, std::string>> params;  // in order
    bool ends_with_semicolon = false;
    bool exact_spacing = true;  // "; " between the parts and nothing else
    const std::string* param(const std::string& name) const;
};
bool parse_xmk_value(const std::string& text, XmkValue* out);

// The service's mk-crypt-4 key pair (group 0) with its public key text (36 upper-case hex digits).
struct ServiceKey {
    mk_pk_key key{};
    std::string public_text;
    bool make();  // a new pair; false when the random source or the arithmetic fails
    ~ServiceKey() { mk_pk_free_key(&key); }
    ServiceKey() = default;
    ServiceKey(const ServiceKey&) = delete;
    ServiceKey& operator=(const ServiceKey&) = delete;
};

// XMKC frame of mk-crypt-4. Enciphers for the peer's public key text with the given format word;
// false when the key text is not a public key of group 0.
bool xmkc_encipher(const std::string& peer_public_text, uint16_t format_word, const std::string& plaintext,
                   std::string* message);
// Deciphers with the own key; the frame must carry the given format word and be exactly as long as
// its fields say. false with *error naming the first field that is wrong.
bool xmkc_decipher(const mk_pk_key& own, uint16_t format_word, const std::string& message,
                   std::string* plaintext, std::string* error);

// mk-zip: "%08x" of the length, then a zlib stream at level 1.
bool mkzip_compress(const std::string& bytes, std::string* text);
// The stated length must agree with what the stream gives, be at most 100 times the text's length,
// and no more than the 8 MiB the server reads of a plain request.
bool mkzip_decompress(const std::string& text, std::string* bytes);

// XG1 envelope: "XG1", flags (bit 0 enciphered, bit 1 compressed), body tag, data tag, body. Tags
// are the first 4 bytes of MD5(bytes, salt); the cipher is the salted TEA-OFB with the constant.
struct EnvelopeKeys {
    uint8_t key[16] = {};
    uint8_t salt[16] = {};
    uint8_t constant[16] = {};
};
bool xg1_wrap(const EnvelopeKeys& keys, uint8_t flags, const std::string& data, std::string* envelope);
bool xg1_unwrap(const EnvelopeKeys& keys, const std::string& envelope, std::string* data);

std::string hex_upper(const uint8_t* bytes, size_t count);
// Equal ignoring ASCII letter case.
bool ascii_iequal(const std::string& a, const std::string& b);
// Exactly 2 x count hex digits (either case).
bool hex_bytes(const std::string& text, uint8_t* out, size_t count);
std::string md5_of(const std::string& bytes);  // 16 raw bytes

}  // namespace refservice
