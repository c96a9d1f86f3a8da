// The reference service's wire forms: HTTP request splitting, targets and queries, X-MK values,
// the XMKC frame, mk-zip and the XG1 envelope.
#include "refservice/online_wire.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "kit/runtime/md5.h"
#include "kit/runtime/random.h"
#include "kit/runtime/secret.h"
#include "kit/runtime/str.h"
#include "kit/runtime/tea.h"

namespace refservice {

namespace {

// The XMKC header is 36 ASCII characters. It is "XMKC" and seven hex fields, six of 4 digits and
// one of 8, so 4 + 24 + 8 = 36, and the header's own length field repeats this as 0x24.
constexpr size_t k_xmkc_header = 36;
// This caps the wrapped key packet. It sets the buffer size when wrapping and the largest packet
// length a received frame may state.
constexpr size_t k_max_packet = 140;

// Only spaces and tabs are stripped, from both ends, so an all-blank string gives "".
std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
}

// Maps one hex digit of either case to 0..15, or to -1 for anything else, so callers test for a
// negative result.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A lower-case hex field of the XMKC header.
bool header_field(const std::string& m, size_t at, size_t width, uint32_t* out) {
    uint32_t v = 0;
    // Reads width characters starting at at. The caller must first make sure m is long enough, as
    // xmkc_decipher does with its 36-byte minimum.
    for (size_t i = 0; i < width; ++i) {
        const char c = m[at + i];
        const int d = hex_digit(c);
        // Upper-case letters are refused here even though hex_digit accepts them, so a header
        // written with "%04X" fails.
        if (d < 0 || (c >= 'A' && c <= 'F')) return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

// Accepts decimal digits only, with no sign or spaces, and allows leading zeros. At most 19 digits
// are taken, so v stays below 10^19 and cannot wrap a uint64_t. The limit is tested after each
// digit, so with limit 65535 the text "65536" fails at its last digit.
bool decimal(const std::string& s, uint64_t limit, uint64_t* out) {
    if (s.empty() || s.size() > 19) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > limit) return false;
    }
    *out = v;
    return true;
}

// MD5 over the 16-byte message key, the plaintext, the enciphered payload and the key again,
// keeping all 16 bytes. Because the plaintext is inside, the receiver can only check the tag after
// deciphering.
std::string xmk_tag(const uint8_t km[16], const std::string& plaintext, const std::string& payload) {
    uint8_t digest[16];
    mk_md5_sum()
        .add(km, 16)
        .add(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size())
        .add(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())
        .add(km, 16)
        .finish(digest);
    return std::string(reinterpret_cast<char*>(digest), 16);
}

// Keeps only the first 4 of the 16 MD5 bytes of bytes followed by the salt.
std::string envelope_tag(const std::string& bytes, const uint8_t salt[16]) {
    uint8_t digest[16];
    mk_md5_sum()
        .add(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())
        .add(salt, 16)
        .finish(digest);
    return std::string(reinterpret_cast<char*>(digest), 4);
}

// Salted TEA-OFB: R (4 bytes), then TEA-OFB(key, MD5(V, R, V), bytes).
void salted_cipher(const EnvelopeKeys& keys, const uint8_t salt4[4], const std::string& in,
                   std::string* out) {
    // The IV comes from the constant around the 4-byte salt, so each random salt gives a new
    // keystream under the same key. OFB is its own inverse, so this one routine both enciphers in
    // xg1_wrap and deciphers in xg1_unwrap.
    mk_secret<16> iv;
    mk_md5_sum().add(keys.constant, 16).add(salt4, 4).add(keys.constant, 16).finish(iv.bytes);
    out->resize(in.size());
    mk_tea_ofb(keys.key, iv.bytes, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
               reinterpret_cast<uint8_t*>(out->data()));
}

}  // namespace

// Searches in the order the headers were received and ignores letter case in names, so with
// repeated headers only the first counts. The pointer points into headers.
const std::string* HttpRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequal(n, name)) return &v;
    return nullptr;
}

// Resetting *request first means a failed parse never leaves fields of an earlier request behind.
bool parse_http_request(const std::string& raw, HttpRequest* request, std::string* error) {
    *request = HttpRequest{};
    size_t head_end = raw.find("\r\n\r\n");
    // If there is no CRLF blank line, head_end is npos and this sum means nothing. The branch
    // below then replaces it before it is used.
    size_t body_start = head_end + 4;
    const size_t lf_end = raw.find("\n\n");
    // A "\n\n" ends the head instead when it comes before the first "\r\n\r\n" or when there is no
    // CRLF blank line, and the request is then marked bare_lf.
    if (head_end == std::string::npos || (lf_end != std::string::npos && lf_end < head_end)) {
        if (lf_end == std::string::npos) {
            *error = "the request has no end of head";
            return false;
        }
        head_end = lf_end;
        body_start = lf_end + 2;
        request->bare_lf = true;
    }
    // The head with the line end of its last line, split at every LF.
    const std::string head = raw.substr(0, head_end) + (request->bare_lf ? "\n" : "\r\n");
    size_t at = 0;
    bool first = true;
    // The head always ends with a line end, so every find below succeeds and end is never npos
    // inside the loop.
    while (at < head.size()) {
        const size_t end = head.find('\n', at);
        std::string line = head.substr(at, end - at);
        at = end + 1;
        // Any single line without its CR sets bare_lf, even when the head ended in "\r\n\r\n".
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        else
            request->bare_lf = true;
        request->lines.push_back(line);
        if (first) {
            first = false;
            // The request line needs exactly two spaces. "GET /a HTTP/1.1" splits into "GET", "/a"
            // and "HTTP/1.1", while a missing or third space is refused.
            const size_t a = line.find(' ');
            const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
            if (a == std::string::npos || b == std::string::npos ||
                line.find(' ', b + 1) != std::string::npos) {
                *error = "bad request line";
                return false;
            }
            request->method = line.substr(0, a);
            request->target = line.substr(a + 1, b - a - 1);
            request->version = line.substr(b + 1);
            if (request->version.rfind("HTTP/", 0) != 0 || request->target.empty()) {
                *error = "bad request line";
                return false;
            }
            continue;
        }
        // A colon at position 0 means an empty name. The value is everything after the first
        // colon, trimmed, so "Host: a:80" gives "a:80".
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            *error = "a head line without a name";
            return false;
        }
        request->headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    // Everything after the blank line is the body. The min keeps substr in range when the head
    // ends exactly at the end of raw.
    request->body = raw.substr(std::min(body_start, raw.size()));
    const std::string* length = request->header("Content-Length");
    // Without Content-Length the stated length stays 0, so any non-empty body then fails below.
    uint64_t stated = 0;
    if (length != nullptr && !decimal(*length, 1u << 30, &stated)) {
        *error = "bad Content-Length";
        return false;
    }
    // The body must be exactly as long as stated; extra trailing bytes are refused, not kept.
    if (stated != request->body.size()) {
        *error = "the body is not as long as Content-Length says";
        return false;
    }
    return true;
}

bool parse_target(const std::string& target, const std::string* host_header, Target* out,
                  std::string* error) {
    *out = Target{};
    std::string authority, rest;
    // Only the all-lower and all-upper spellings of the scheme are taken. Mixed case falls to the
    // error below.
    if (target.rfind("http://", 0) == 0 || target.rfind("HTTP://", 0) == 0) {
        out->absolute = true;
        const size_t slash = target.find('/', 7);
        authority = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
        rest = slash == std::string::npos ? "/" : target.substr(slash);
    } else if (!target.empty() && target[0] == '/') {
        if (host_header == nullptr) {
            *error = "an origin-form target without Host";
            return false;
        }
        authority = *host_header;
        rest = target;
    } else {
        *error = "a target neither absolute nor origin form";
        return false;
    }
    // The port is whatever follows the first colon, read as decimal 0..65535. An empty port or one
    // that is not a number fails.
    const size_t colon = authority.find(':');
    std::string host = authority.substr(0, colon);
    if (colon != std::string::npos) {
        uint64_t port = 0;
        if (!decimal(authority.substr(colon + 1), 65535, &port)) {
            *error = "bad port in the target";
            return false;
        }
        out->port = static_cast<int>(port);
    }
    if (host.empty()) {
        *error = "no host in the target";
        return false;
    }
    for (char& c : host) c = mk_ascii_lower(c);
    out->host = host;
    // The query starts after the first '?'. An empty query after '?' gives "", the same as having
    // no query.
    const size_t q = rest.find('?');
    out->path = rest.substr(0, q);
    if (q != std::string::npos) out->query = rest.substr(q + 1);
    return true;
}

// For example, "a=1&b=%41" yields ("a","1") and ("b","A"). Only values are %-decoded, keys stay as
// written, and '+' is not turned into a space.
bool parse_query(const std::string& query, std::vector<std::pair<std::string, std::string>>* pairs,
                 std::string* error) {
    pairs->clear();
    size_t at = 0;
    // Because of <=, the text after the last '&' is also an item. So an empty query or a trailing
    // '&' gives an empty item, which has no '=' and is refused.
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(at, end - at);
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = "a query pair without a name or '='";
            return false;
        }
        std::string value;
        const std::string raw = item.substr(eq + 1);
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '%') {
                value += raw[i];
                continue;
            }
            // Both digits must lie inside raw and be hex of either case, so "%4" and "%G1" fail. h
            // is tested first, so raw[i + 2] is read only when it is in range.
            const int h = i + 2 < raw.size() ? hex_digit(raw[i + 1]) : -1;
            const int l = h >= 0 ? hex_digit(raw[i + 2]) : -1;
            if (l < 0) {
                *error = "a bad escape in the query";
                return false;
            }
            value += static_cast<char>(h * 16 + l);
            i += 2;
        }
        const std::string key = item.substr(0, eq);
        // Keys compare with exact case, so "a" and "A" are two different keys.
        for (const auto& [k, v] : *pairs)
            if (k == key) {
                *error = "the query names " + key + " twice";
                return false;
            }
        pairs->emplace_back(key, value);
        at = end + 1;
    }
    return true;
}

const std::string* XmkValue::param(const std::string& name) const {
    for (const auto& [n, v] : params)
        if (n == name) return &v;
    return nullptr;
}

// For example, "v; a=1; b=2" gives value "v" and params a=1 and b=2 with exact_spacing true.
// "v;a=1" gives the same value and params but clears exact_spacing. "v; a=1;" sets
// ends_with_semicolon.
bool parse_xmk_value(const std::string& text, XmkValue* out) {
    *out = XmkValue{};
    size_t at = text.find(';');
    out->value = trim(text.substr(0, at));
    if (out->value.empty()) return false;
    // Spaces around the leading value also clear exact_spacing.
    if (out->value != text.substr(0, at)) out->exact_spacing = false;
    while (at != std::string::npos) {
        const size_t next = text.find(';', at + 1);
        const std::string raw =
            text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        // An empty part is accepted only as the last one, after a final ';'. An empty part in the
        // middle has no '=' and fails.
        if (next == std::string::npos && raw.empty()) {
            out->ends_with_semicolon = true;
            break;
        }
        // For exact spacing, each part must start with exactly one space and be at least two
        // characters long.
        if (raw.size() < 2 || raw[0] != ' ' || raw[1] == ' ') out->exact_spacing = false;
        const std::string item = trim(raw);
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        out->params.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        at = next;
    }
    return true;
}

// Frees any earlier key first, so make can be called again on the same object.
bool ServiceKey::make() {
    mk_pk_free_key(&key);
    if (mk_pk_make_key(MK_PK_GROUP_CRYPT4, &key) != MK_PK_OK) return false;
    uint8_t exported[64];
    size_t size = sizeof exported;
    if (mk_pk_export_key(exported, &size, MK_PK_PUBLIC, &key) != MK_PK_OK) return false;
    // The exported public key is stored as upper-case hex, two digits per byte.
    public_text = hex_upper(exported, size);
    return true;
}

bool xmkc_encipher(const std::string& peer_public_text, uint16_t format_word, const std::string& plaintext,
                   std::string* message) {
    // The peer text must have exactly twice as many hex digits as the group's export size has
    // bytes. hex_bytes accepts either letter case.
    const size_t export_size = mk_pk_public_export_size(MK_PK_GROUP_CRYPT4);
    uint8_t exported[64];
    if (peer_public_text.size() != export_size * 2 || !hex_bytes(peer_public_text, exported, export_size))
        return false;
    mk_pk_key peer{};
    if (mk_pk_import_key(exported, export_size, MK_PK_GROUP_CRYPT4, &peer) != MK_PK_OK ||
        peer.type != MK_PK_PUBLIC)
        return false;
    mk_secret<16> km;
    uint8_t iv[16];
    uint8_t packet[k_max_packet];
    size_t packet_size = sizeof packet;
    // Every message draws a new random 16-byte key and IV. The key is wrapped for the peer into
    // packet, and packet_size becomes the wrapped length.
    const bool ok = mk_rand_bytes(km.bytes, 16) == MK_OK && mk_rand_bytes(iv, 16) == MK_OK &&
                    mk_pk_wrap_key(km.bytes, 16, packet, &packet_size, &peer) == MK_PK_OK;
    // The imported peer key is freed whether or not wrapping succeeded.
    mk_pk_free_key(&peer);
    if (!ok) return false;
    char head[k_xmkc_header + 1];
    // The fields, in order, are: header length 0x24, format word, reserved 0, key packet length,
    // IV length 16, plaintext length in 8 digits, and tag length 16. All are lower-case hex, as
    // xmkc_decipher requires.
    std::snprintf(head, sizeof head, "XMKC%04x%04x%04x%04x%04x%08x%04x", 0x24u, unsigned{format_word}, 0u,
                  static_cast<unsigned>(packet_size), 16u, static_cast<unsigned>(plaintext.size()), 16u);
    std::string payload(plaintext.size(), '\0');
    mk_tea_ofb(km.bytes, iv, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(),
               reinterpret_cast<uint8_t*>(payload.data()));
    *message = std::string(head, k_xmkc_header);
    // The frame is header, key packet, IV, payload and tag, so its total length is 36 + k + 16 + n
    // + 16.
    message->append(reinterpret_cast<char*>(packet), packet_size);
    message->append(reinterpret_cast<char*>(iv), 16);
    message->append(payload);
    message->append(xmk_tag(km.bytes, plaintext, payload));
    return true;
}

bool xmkc_decipher(const mk_pk_key& own, uint16_t format_word, const std::string& message,
                   std::string* plaintext, std::string* error) {
    // The 36-byte minimum also keeps the fixed-position header reads below in range.
    if (message.size() < k_xmkc_header || message.compare(0, 4, "XMKC") != 0) {
        *error = "no XMKC header";
        return false;
    }
    uint32_t header_length, format, reserved, k, iv_length, n, tag_length;
    if (!header_field(message, 4, 4, &header_length) || !header_field(message, 8, 4, &format) ||
        !header_field(message, 12, 4, &reserved) || !header_field(message, 16, 4, &k) ||
        !header_field(message, 20, 4, &iv_length) || !header_field(message, 24, 8, &n) ||
        !header_field(message, 32, 4, &tag_length)) {
        *error = "an XMKC header field is not lower-case hex";
        return false;
    }
    // Only these fixed lengths are accepted. The reserved field may hold any value.
    if (header_length != 0x24 || iv_length != 16 || tag_length != 16) {
        *error = "XMKC header lengths";
        return false;
    }
    if (format != format_word) {
        *error = "XMKC format word";
        return false;
    }
    // k may not exceed the packet buffer size, and the frame must be exactly 36 + k + 16 + n + 16
    // bytes, so trailing or missing bytes are refused.
    if (k > k_max_packet || message.size() != k_xmkc_header + k + 16 + n + 16) {
        *error = "XMKC lengths do not match the body";
        return false;
    }
    mk_secret<16> km;
    size_t km_size = 16;
    const auto* m = reinterpret_cast<const uint8_t*>(message.data());
    if (mk_pk_unwrap_key(m + k_xmkc_header, k, km.bytes, &km_size, &own) != MK_PK_OK || km_size != 16) {
        *error = "the key packet does not unwrap";
        return false;
    }
    const uint8_t* iv = m + k_xmkc_header + k;
    const std::string payload = message.substr(k_xmkc_header + k + 16, n);
    plaintext->assign(n, '\0');
    mk_tea_ofb(km.bytes, iv, reinterpret_cast<const uint8_t*>(payload.data()), n,
               reinterpret_cast<uint8_t*>(plaintext->data()));
    // On a mismatch the plaintext is cleared, so no bytes that failed the tag check are handed
    // back.
    const std::string tag = xmk_tag(km.bytes, *plaintext, payload);
    if (!mk_secret_equal(reinterpret_cast<const uint8_t*>(tag.data()), m + message.size() - 16, 16)) {
        *error = "the XMKC tag does not match";
        plaintext->clear();
        return false;
    }
    return true;
}

// For example, 5 input bytes give the prefix "00000005" followed by the zlib stream at level 1.
bool mkzip_compress(const std::string& bytes, std::string* text) {
    char prefix[9];
    std::snprintf(prefix, sizeof prefix, "%08x", static_cast<unsigned>(bytes.size()));
    // compressBound is the most compress2 can write. capacity then shrinks to the size actually
    // produced.
    uLongf capacity = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(capacity, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &capacity,
                  reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()), 1) != Z_OK)
        return false;
    out.resize(capacity);
    *text = std::string(prefix, 8) + out;
    return true;
}

bool mkzip_decompress(const std::string& text, std::string* bytes) {
    // Needs the 8 prefix digits and at least one byte of stream. The prefix digits may be of
    // either case here.
    if (text.size() < 9) return false;
    uint32_t stated = 0;
    for (size_t i = 0; i < 8; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) return false;
        stated = stated * 16 + static_cast<uint32_t>(d);
    }
    // The stated length is refused if it is zero, above 8 MiB (8 << 20 = 8388608), or more than
    // 100 times the text size. The ratio uses integer division over the whole text, so a 1000-byte
    // text may state up to 100999 bytes but not 101000.
    if (stated == 0 || stated > (8u << 20) || stated / text.size() > 100) return false;
    std::string out(stated, '\0');
    uLongf got = stated;
    // uncompress must produce exactly the stated size; a shorter or longer stream fails.
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &got,
                   reinterpret_cast<const Bytef*>(text.data() + 8),
                   static_cast<uLong>(text.size() - 8)) != Z_OK ||
        got != stated)
        return false;
    *bytes = std::move(out);
    return true;
}

// Compression comes before encipherment, and xg1_unwrap undoes them in the reverse order. With
// flags 3, data is compressed, then enciphered under a random 4-byte salt, and the body becomes
// the salt followed by the ciphertext.
bool xg1_wrap(const EnvelopeKeys& keys, uint8_t flags, const std::string& data, std::string* envelope) {
    std::string body = data;
    if (flags & 2) {
        if (!mkzip_compress(data, &body)) return false;
    }
    if (flags & 1) {
        uint8_t salt4[4];
        if (mk_rand_bytes(salt4, 4) != MK_OK) return false;
        std::string sealed;
        salted_cipher(keys, salt4, body, &sealed);
        body = std::string(reinterpret_cast<char*>(salt4), 4) + sealed;
    }
    *envelope = "XG1";
    // The flag byte is stored as given, including bits other than 0 and 1. With it the fixed
    // header is 12 bytes: "XG1", flags and two 4-byte tags.
    envelope->push_back(static_cast<char>(flags));
    // The first tag covers the body as sent and the second covers the original data.
    envelope->append(envelope_tag(body, keys.salt));
    envelope->append(envelope_tag(data, keys.salt));
    envelope->append(body);
    return true;
}

bool xg1_unwrap(const EnvelopeKeys& keys, const std::string& envelope, std::string* data) {
    // The body after the 12-byte header may be empty.
    if (envelope.size() < 12 || envelope.compare(0, 3, "XG1") != 0) return false;
    const auto flags = static_cast<uint8_t>(envelope[3]);
    std::string body = envelope.substr(12);
    // The body tag is checked before any deciphering or decompression.
    if (envelope_tag(body, keys.salt) != envelope.substr(4, 4)) return false;
    if (flags & 1) {
        if (body.size() < 4) return false;
        std::string plain;
        // The first 4 body bytes are the salt; the rest is deciphered with the IV derived from
        // that salt.
        salted_cipher(keys, reinterpret_cast<const uint8_t*>(body.data()), body.substr(4), &plain);
        body = std::move(plain);
    }
    if (flags & 2) {
        std::string plain;
        if (!mkzip_decompress(body, &plain)) return false;
        body = std::move(plain);
    }
    // The data tag is checked last, against the fully restored bytes.
    if (envelope_tag(body, keys.salt) != envelope.substr(8, 4)) return false;
    *data = std::move(body);
    return true;
}

bool ascii_iequal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (mk_ascii_lower(a[i]) != mk_ascii_lower(b[i])) return false;
    return true;
}

std::string hex_upper(const uint8_t* bytes, size_t count) {
    // Each byte becomes two digits, high nibble first, so 0xA5 gives "A5".
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

bool hex_bytes(const std::string& text, uint8_t* out, size_t count) {
    // Digits are decoded pair by pair, so on a bad digit the bytes before it have already been
    // written to out.
    if (text.size() != count * 2) return false;
    for (size_t i = 0; i < count; ++i) {
        const int h = hex_digit(text[2 * i]), l = hex_digit(text[2 * i + 1]);
        if (h < 0 || l < 0) return false;
        out[i] = static_cast<uint8_t>(h * 16 + l);
    }
    return true;
}

std::string md5_of(const std::string& bytes) {
    uint8_t digest[16];
    mk_md5_sum().add(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).finish(digest);
    return std::string(reinterpret_cast<char*>(digest), 16);
}

}  // namespace refservice
