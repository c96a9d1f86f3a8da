// The reference secondary title service: request checks, catalogue and answers.
#include "refservice/dtdb_service.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kit/runtime/blowfish.h"
#include "kit/runtime/settings.h"

namespace refservice {

namespace {

// The only request path served; every other target gets 404.
constexpr char k_path[] = "/dtdb/site/adr.asp";
// Number of spaces appended to the reply body under the padding fault.
constexpr size_t k_padding_bytes = 60000;
// Length of the record text that replaces track 1 under the long-record fault.
constexpr size_t k_long_record_bytes = 300;

constexpr char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Position of c in the alphabet, or -1; the zero check matters because strchr would otherwise find
// the alphabet's own terminator.
int b64_value(char c) {
    const char* at = c != '\0' ? std::strchr(k_b64, c) : nullptr;
    return at != nullptr ? static_cast<int>(at - k_b64) : -1;
}

// Padded Base64: each three bytes become four characters, and a tail of one or two bytes becomes
// "xx==" or "xxx=", so 4 bytes give 8 characters.
std::string b64_encode(const std::string& bytes) {
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                           (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) |
                           static_cast<uint8_t>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += k_b64[(v >> s) & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
        if (rest == 2) v |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
        out += k_b64[(v >> 18) & 63];
        out += k_b64[(v >> 12) & 63];
        out += rest == 2 ? k_b64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Canonical Base64 only: whole groups, alphabet characters, padding at the end and zero bits
// behind the last byte.
bool b64_decode(const std::string& text, std::string* out) {
    // Empty text is accepted and decodes to nothing.
    if (text.size() % 4 != 0) return false;
    out->clear();
    for (size_t g = 0; g < text.size(); g += 4) {
        const bool last = g + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[g + k];
            // '=' is taken only in the last group at the third or fourth position; an alphabet
            // character after padding has begun is refused.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return false;
            v[k] = b64_value(c);
            if (v[k] < 0) return false;
        }
        const uint32_t bits =
            (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        // Bits that would belong to an omitted byte must be zero, so each byte string has one
        // text: "QQ==" decodes to "A", while "QR==" is refused.
        if ((pad == 1 && (bits & 0xFF) != 0) || (pad == 2 && (bits & 0xFFFF) != 0)) return false;
        out->push_back(static_cast<char>(bits >> 16));
        if (pad < 2) out->push_back(static_cast<char>(bits >> 8));
        if (pad < 1) out->push_back(static_cast<char>(bits));
    }
    return true;
}

// Big-endian read of the four bytes at at; the caller makes sure they exist.
uint32_t be32(const std::string& s, size_t at) {
    return (uint32_t{static_cast<uint8_t>(s[at])} << 24) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(s[at + 3])};
}

// Writes v big-endian over four bytes that must already exist in s.
void put_be32(std::string& s, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) s[at + k] = static_cast<char>(v >> (24 - 8 * k));
}

bool hex_digit(char c, int* v) {
    if (c >= '0' && c <= '9')
        *v = c - '0';
    else if (c >= 'A' && c <= 'F')
        *v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
        *v = c - 'a' + 10;
    else
        return false;
    return true;
}

// Characters a form body may carry as they are; besides these only '+' and %XX are accepted.
bool kept_by_form_escape(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("@<>=\"?*-._", c) != nullptr;
}

// Case-insensitive prefix test; strncasecmp stops at text's terminator, so a shorter text never
// matches.
bool iequal_prefix(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// The request line is skipped; a header matches only with its name at the start of the line and
// the colon right after it, in any letter case. The first match wins, spaces after the colon are
// dropped, and a missing header returns "", so it compares like an empty one.
std::string header_value(const std::string& head, const char* name) {
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    const size_t n = std::strlen(name);
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > n && line[n] == ':' && strncasecmp(line.c_str(), name, n) == 0) {
            size_t at = n + 1;
            while (at < line.size() && line[at] == ' ') ++at;
            return line.substr(at);
        }
    }
    return "";
}

// Full HTTP/1.0 response whose Content-Length is taken from the body; the Shift_JIS XML type is
// sent even with an empty body.
std::string answer(const std::string& status, const std::string& body) {
    std::string out = "HTTP/1.0 " + status + "\r\n";
    out += "Content-Type: text/xml; charset=Shift_JIS\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

constexpr char k_reply_head[] =
    R"(<?xml version="1.0" encoding="Shift-JIS"?><dtdbmsg id="1" name="DataResponse">)";

// Reply holding only a result code; handle uses 1 for an unknown album, 2 for layout or protected
// values, 3 for identity and 4 for the query.
std::string result_only(int code) {
    return answer("200 OK", std::string(k_reply_head) + "<result code=\"" + std::to_string(code) +
                                "\"></result></dtdbmsg>");
}

// Reads the request document piece by piece: fixed text, then a protected value up to the next
// "<". Any difference is a refusal.
class DocumentReader {
  public:
    // Keeps a reference, so the text must outlive the reader.
    explicit DocumentReader(const std::string& text) : text_(text) {}
    bool fixed(const char* piece) {
        const size_t n = std::strlen(piece);
        // compare clamps the count at the text's end, so a piece running past it does not match.
        if (text_.compare(at_, n, piece) != 0) return false;
        at_ += n;
        return true;
    }
    // Takes everything up to the next '<' without consuming it, so the next fixed piece has to
    // begin with '<'; a value may be empty, and one with no later '<' fails.
    bool value(std::string* out) {
        const size_t end = text_.find('<', at_);
        if (end == std::string::npos) return false;
        *out = text_.substr(at_, end - at_);
        at_ = end;
        return true;
    }
    // True only when every byte was consumed, so text after the last fixed piece is refused.
    bool at_end() const { return at_ == text_.size(); }

  private:
    const std::string& text_;
    size_t at_ = 0;
};

// One iconv call into CP932, which uses one or two bytes per character while UTF-8 uses at least
// one, so twice the input plus four is enough output space.
bool to_shift_jis(const std::string& utf8, std::string* out) {
    iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // A copy, because iconv takes a non-const input pointer.
    std::string input = utf8;
    std::string result(utf8.size() * 2 + 4, '\0');
    char* in = input.data();
    size_t in_left = input.size();
    char* o = result.data();
    size_t out_left = result.size();
    const size_t done = iconv(cd, &in, &in_left, &o, &out_left);
    iconv_close(cd);
    // Invalid or unconvertible input fails the whole conversion; no partial text is returned.
    if (done == static_cast<size_t>(-1) || in_left != 0) return false;
    result.resize(result.size() - out_left);
    *out = result;
    return true;
}

// Decimal digits only; at most nine of them keeps v within uint32_t. With limit 99, "099" passes
// and "100" fails.
bool parse_count(const std::string& text, uint32_t limit, uint32_t* out) {
    if (text.empty() || text.size() > 9) return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > limit) return false;
    *out = v;
    return true;
}

// Maps a catalogue fault word to its mode; an unknown word returns false.
bool parse_fault(const std::string& name, DtdbFault* fault) {
    static const std::map<std::string, DtdbFault> k_names = {
        {"delay", DtdbFault::delay},
        {"silence", DtdbFault::silence},
        {"close", DtdbFault::close},
        {"404", DtdbFault::status404},
        {"wrong-client", DtdbFault::wrong_client},
        {"records-first", DtdbFault::records_first},
        {"long-record", DtdbFault::long_record},
        {"slot0", DtdbFault::slot0},
        {"slot100", DtdbFault::slot100},
        {"duplicate", DtdbFault::duplicate},
        {"bad-base64", DtdbFault::bad_base64},
        {"padding", DtdbFault::padding},
    };
    const auto it = k_names.find(name);
    if (it == k_names.end()) return false;
    *fault = it->second;
    return true;
}

// Inverse of parse_fault, used for the exchange record; none gives an empty string.
const char* fault_name(DtdbFault fault) {
    switch (fault) {
        case DtdbFault::none:
            return "";
        case DtdbFault::delay:
            return "delay";
        case DtdbFault::silence:
            return "silence";
        case DtdbFault::close:
            return "close";
        case DtdbFault::status404:
            return "404";
        case DtdbFault::wrong_client:
            return "wrong-client";
        case DtdbFault::records_first:
            return "records-first";
        case DtdbFault::long_record:
            return "long-record";
        case DtdbFault::slot0:
            return "slot0";
        case DtdbFault::slot100:
            return "slot100";
        case DtdbFault::duplicate:
            return "duplicate";
        case DtdbFault::bad_base64:
            return "bad-base64";
        case DtdbFault::padding:
            return "padding";
    }
    return "";
}

}  // namespace

// '+' becomes a space and %XX a byte, with hex digits in either case; any other byte outside the
// kept set, such as '&' or a raw space, refuses the whole body.
bool form_decode(const std::string& body, std::string* out) {
    out->clear();
    for (size_t i = 0; i < body.size(); ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c == '+') {
            out->push_back(' ');
        } else if (c == '%') {
            int hi = 0, lo = 0;
            // A '%' needs two characters after it, so "%4" at the end fails.
            if (i + 2 >= body.size()) return false;
            if (!hex_digit(body[i + 1], &hi) || !hex_digit(body[i + 2], &lo)) return false;
            out->push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (kept_by_form_escape(c)) {
            out->push_back(static_cast<char>(c));
        } else {
            return false;
        }
    }
    return true;
}

// Lines are "album <id> <tracks> [fault [ms]]" or "track <n> <text>", the latter belonging to the
// latest album; blank lines and '#' lines are skipped, and the first bad line fails with its path
// and line number.
bool load_dtdb_catalogue(const std::string& path, DtdbCatalogue* catalogue, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    // Cleared first; a load that fails keeps the albums read before the bad line.
    catalogue->albums.clear();
    DtdbAlbum* current = nullptr;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        const std::string where = path + ":" + std::to_string(number);
        if (kind == "album") {
            std::string id, tracks, fault, ms;
            // Missing words stay empty, which makes the fault and milliseconds optional.
            words >> id >> tracks >> fault >> ms;
            DtdbAlbum album;
            if (id.empty() || !parse_count(tracks, 99, &album.tracks)) {
                *error = where + ": expected album <id> <track count>";
                return false;
            }
            if (!fault.empty() && !parse_fault(fault, &album.fault)) {
                *error = where + ": unknown fault mode";
                return false;
            }
            uint32_t ms_value = 0;
            if (!ms.empty() && !parse_count(ms, 600000, &ms_value)) {
                *error = where + ": bad milliseconds";
                return false;
            }
            album.fault_ms = static_cast<int>(ms_value);
            // A repeated album id replaces the earlier entry, tracks included, and later track
            // lines go to the new one.
            current = &(catalogue->albums[id] = album);
        } else if (kind == "track") {
            std::string number_text;
            words >> number_text;
            uint32_t track = 0;
            // Track numbers run from 1 to 99; 0 is refused.
            if (current == nullptr || !parse_count(number_text, 99, &track) || track == 0) {
                *error = where + ": expected track <1..99> <text> after an album";
                return false;
            }
            std::string text;
            std::getline(words, text);
            // getline keeps the space after the number; only one is removed, so further spaces
            // stay in the text.
            if (!text.empty() && text[0] == ' ') text.erase(0, 1);
            std::string sjis;
            if (!to_shift_jis(text, &sjis)) {
                *error = where + ": text has no Shift-JIS form";
                return false;
            }
            // A repeated track number overwrites the earlier text.
            current->texts[track] = sjis;
        } else {
            *error = where + ": unknown line";
            return false;
        }
    }
    return true;
}

// Fails when any of the three settings cannot be read; the key is always exactly 64 bytes.
bool load_dtdb_identity(DtdbIdentity* identity) {
    char text[256];
    if (mk_settings_get_text("dtdb_product_id", text, sizeof text, nullptr) != MK_OK) return false;
    identity->product = text;
    if (mk_settings_get_text("dtdb_client_key_prefix", text, sizeof text, nullptr) != MK_OK) return false;
    identity->key_prefix = text;
    identity->key.assign(64, 0);
    return mk_settings_get_bytes("card_key_block", identity->key.data(), identity->key.size()) == MK_OK;
}

DtdbService::DtdbService(DtdbIdentity identity, DtdbCatalogue catalogue)
    : identity_(std::move(identity)), catalogue_(std::move(catalogue)) {}

// A sealed value is a 4-byte big-endian length, the plain text zero-padded to a multiple of 8,
// each 8-byte block Blowfish-encrypted on its own with the same key, all in Base64. "1.00" gives 4
// + 8 = 12 bytes, so 16 characters. Empty text seals to empty, which unseal accepts.
std::string DtdbService::seal(const std::string& plain) const {
    if (plain.empty()) return "";
    mk_blowfish schedule;
    mk_blowfish_set_key(&schedule, identity_.key.data(), identity_.key.size());
    const size_t padded = (plain.size() + 7) / 8 * 8;
    std::string bytes(4 + padded, '\0');
    put_be32(bytes, 0, static_cast<uint32_t>(plain.size()));
    std::memcpy(bytes.data() + 4, plain.data(), plain.size());
    for (size_t at = 4; at < bytes.size(); at += 8) {
        uint32_t left = be32(bytes, at), right = be32(bytes, at + 4);
        mk_blowfish_encrypt_block(&schedule, &left, &right);
        put_be32(bytes, at, left);
        put_be32(bytes, at + 4, right);
    }
    return b64_encode(bytes);
}

bool DtdbService::unseal(const std::string& text, std::string* plain) const {
    plain->clear();
    if (text.empty()) return true;
    std::string bytes;
    if (!b64_decode(text, &bytes) || bytes.size() < 4) return false;
    const uint32_t n = be32(bytes, 0);
    const size_t body = bytes.size() - 4;
    // The body must be exactly the padded size for n: n = 5 and n = 8 need 8 bytes, n = 9 needs
    // 16.
    if (body % 8 != 0 || n > body || size_t{(n + 7u) / 8} * 8 != body) return false;
    mk_blowfish schedule;
    mk_blowfish_set_key(&schedule, identity_.key.data(), identity_.key.size());
    for (size_t at = 4; at < bytes.size(); at += 8) {
        uint32_t left = be32(bytes, at), right = be32(bytes, at + 4);
        mk_blowfish_decrypt_block(&schedule, &left, &right);
        put_be32(bytes, at, left);
        put_be32(bytes, at + 4, right);
    }
    // After decryption every padding byte behind the stated length must be zero.
    for (size_t at = 4 + n; at < bytes.size(); ++at)
        if (bytes[at] != '\0') return false;
    *plain = bytes.substr(4, n);
    return true;
}

// Checks in order the HTTP framing, request line, path and headers, then the form body, document
// layout, the six protected values, identity and query, and finally looks up the album and applies
// its fault. Exchange records what was seen and a verdict; the returned Action carries reply
// bytes, a delay, silence or an immediate close.
Action DtdbService::handle(const std::string& request, Exchange& exchange) const {
    Action action;
    // HTTP-level refusals send a status with an empty body; result_code sends 200 with a result
    // document.
    auto refuse = [&](const std::string& status, const std::string& why) {
        exchange.verdict = why;
        action.bytes = answer(status, "");
        return action;
    };
    auto result_code = [&](int code, const std::string& why) {
        exchange.verdict = why;
        action.bytes = result_only(code);
        return action;
    };

    const size_t head_end = request.find("\r\n\r\n");
    if (head_end == std::string::npos) return refuse("400 Bad Request", "incomplete request");
    // head keeps the CRLF that ends its last line; body is everything after the blank line.
    const std::string head = request.substr(0, head_end + 2);
    const std::string body = request.substr(head_end + 4);
    const std::string line = head.substr(0, head.find("\r\n"));
    // Host is recorded before any check, so refused requests also report it.
    exchange.host = header_value(head, "Host");

    const size_t sp1 = line.find(' ');
    // Split at the first and last space; a line with a single space has sp1 equal to sp2 and is
    // refused.
    const size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return refuse("400 Bad Request", "bad request line");
    const std::string method = line.substr(0, sp1);
    exchange.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = line.substr(sp2 + 1);
    if (method != "POST") return refuse("405 Method Not Allowed", "method " + method);
    if (version != "HTTP/1.0" && version != "HTTP/1.1")
        return refuse("400 Bad Request", "version " + version);

    std::string path = exchange.target;
    if (iequal_prefix(path, "http://")) {
        exchange.via_proxy = true;
        const size_t slash = path.find('/', 7);
        path = slash == std::string::npos ? "" : path.substr(slash);
    }
    if (path != k_path) return refuse("404 Not Found", "unknown path");
    if (header_value(head, "Content-Type") != "application/x-www-form-urlencoded")
        return refuse("400 Bad Request", "content type");
    // Content-Length must be exactly the decimal count of bytes after the blank line, so the whole
    // body has to be in request.
    if (header_value(head, "Content-Length") != std::to_string(body.size()))
        return refuse("400 Bad Request", "content length");

    std::string document;
    if (!form_decode(body, &document)) return refuse("400 Bad Request", "form encoding");

    std::string sealed[6];
    DocumentReader reader(document);
    // The decoded document must match byte for byte, with six sealed values in fixed places:
    // charset, product, version, id, client and query.
    const bool layout =
        reader.fixed(R"(<?xml version="1.0" encoding="Shift-JIS"?>)") &&
        reader.fixed(R"(<dtdbmsg id="1" name="DataRequest">)") &&
        reader.fixed(R"(<protocol method="DTDBP" version="1.0">)") &&
        reader.fixed(R"(<encryption arg="enc-1"/>)") && reader.fixed(R"(<compression arg="none"/>)") &&
        reader.fixed(R"(<encoding arg="base64"/>)") && reader.fixed("<charset>") &&
        reader.value(&sealed[0]) && reader.fixed("</charset>") && reader.fixed("</protocol>") &&
        reader.fixed(R"(<authentification method="pc" version="1.0.0">)") && reader.fixed("<product>") &&
        reader.value(&sealed[1]) && reader.fixed("</product>") && reader.fixed("<version>") &&
        reader.value(&sealed[2]) && reader.fixed("</version>") && reader.fixed("<id>") &&
        reader.value(&sealed[3]) && reader.fixed("</id>") && reader.fixed("</authentification>") &&
        reader.fixed(R"(<keys method="Quorvi"><client>)") && reader.value(&sealed[4]) &&
        reader.fixed("</client></keys>") && reader.fixed(R"(<request type="SQL"><query>)") &&
        reader.value(&sealed[5]) && reader.fixed("</query></request>") && reader.fixed("</dtdbmsg>") &&
        reader.at_end();
    if (!layout) return result_code(2, "document layout");

    std::string plain[6];
    for (int i = 0; i < 6; ++i)
        if (!unseal(sealed[i], &plain[i])) return result_code(2, "protected value " + std::to_string(i + 1));
    const std::string& charset = plain[0];
    const std::string& product = plain[1];
    const std::string& unit_id = plain[3];
    const std::string& client = plain[4];
    const std::string& query = plain[5];
    if (charset != "shift-jis") return result_code(3, "charset");
    if (product != identity_.product) return result_code(3, "product");
    if (plain[2] != "1.00") return result_code(3, "version");
    // The client value must be the configured key prefix followed directly by the unit id.
    if (client != identity_.key_prefix + unit_id) return result_code(3, "client key");

    // The query is matched by its shape only; it is never run.
    static constexpr char k_query_head[] = "select * form DTDB where CatalogID='";
    const size_t head_length = std::strlen(k_query_head);
    // The query must be the head, an id and a closing quote: the head plus "AB12'" yields "AB12",
    // and the head plus "'" yields an empty id.
    if (query.size() < head_length + 1 || query.compare(0, head_length, k_query_head) != 0 ||
        query.back() != '\'')
        return result_code(4, "query");
    const std::string album_id = query.substr(head_length, query.size() - head_length - 1);
    // A quote inside the id refuses the query.
    if (album_id.find('\'') != std::string::npos) return result_code(4, "query");
    exchange.album_id = album_id;

    const auto found = catalogue_.albums.find(album_id);
    if (found == catalogue_.albums.end()) return result_code(1, "unknown album");
    const DtdbAlbum& album = found->second;
    exchange.fault = fault_name(album.fault);
    // The verdict is "ok" once the request is accepted, even when the album then applies a fault.
    exchange.verdict = "ok";

    // Silence, close and 404 replace the reply entirely; delay keeps the normal reply and only
    // postpones it.
    switch (album.fault) {
        case DtdbFault::silence:
            action.kind = Action::Kind::silence;
            return action;
        case DtdbFault::close:
            action.kind = Action::Kind::close_at_once;
            return action;
        case DtdbFault::status404:
            action.bytes = answer("404 Not Found", "");
            return action;
        case DtdbFault::delay:
            action.delay_ms = album.fault_ms;
            break;
        default:
            break;
    }

    // Records start as the album's track texts; the fault modes below then alter the list.
    std::vector<std::pair<uint32_t, std::string>> records(album.texts.begin(), album.texts.end());
    if (album.fault == DtdbFault::long_record) {
        std::string text;
        while (text.size() < k_long_record_bytes) text += "0123456789";
        // The real track 1 is removed so the long record replaces it instead of sitting beside it.
        std::erase_if(records, [](const auto& record) { return record.first == 1; });
        records.insert(records.begin(), {1, text.substr(0, k_long_record_bytes)});
    }
    if (album.fault == DtdbFault::slot0) records.insert(records.begin(), {0, "slot zero"});
    if (album.fault == DtdbFault::slot100) records.push_back({100, "slot one hundred"});
    // A second record for track 1, after the real ones.
    if (album.fault == DtdbFault::duplicate) records.push_back({1, "second text"});

    // Under wrong-client the echoed client gains a trailing "X", so it differs from what the
    // request sent.
    const std::string client_value = album.fault == DtdbFault::wrong_client ? client + "X" : client;
    const std::string tracks = "<tracks>" +
                               (album.fault == DtdbFault::bad_base64 ? std::string("*not-base64*")
                                                                     : seal(std::to_string(album.tracks))) +
                               "</tracks>";
    // Counted after the fault edits, so the count matches the records sent.
    const std::string count = "<records>" + seal(std::to_string(records.size())) + "</records>";

    std::string reply = k_reply_head;
    reply += R"(<result code="0">)";
    reply += "<client>" + seal(client_value) + "</client>";
    // records-first swaps the order of the tracks and records elements.
    reply += album.fault == DtdbFault::records_first ? count + tracks : tracks + count;
    for (const auto& [track, text] : records)
        reply += "<record><track>" + seal(std::to_string(track)) + "</track><dtdb>" + seal(text) +
                 "</dtdb></record>";
    reply += "</result></dtdbmsg>";
    // The spaces go into the body, so Content-Length counts them.
    if (album.fault == DtdbFault::padding) reply.append(k_padding_bytes, ' ');
    action.bytes = answer("200 OK", reply);
    return action;
}

}  // namespace refservice
