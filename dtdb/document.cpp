// Request building and protection, the escapes, and the reply reader of the secondary service.
//
// Everything here works on zero-terminated texts and never looks past a terminator, so a reply of
// arbitrary bytes is read only up to its first zero byte.
#include "dtdb/document.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "dtdb/codec.h"
#include "kit/runtime/mem.h"

namespace {

// Status of the most recent dtdb_decode_value call in any thread: 0 success, 1 null argument or
// malformed value, 2 out of memory. It is one process-wide value that every call resets to 0, so
// decode_element reads it right after its own decode.
std::atomic<int> g_decode_status{0};

// One escapable character and its fixed-width hexadecimal entity.
struct entity_row {
    char character;
    const char* entity;
};

// The twelve characters dtdb_entity_escape replaces. dtdb_entity_unescape matches these exact
// lower-case spellings only, so "&#x003C;" is copied as it stands and is not turned into '<'.
constexpr entity_row k_entities[] = {
    {'!', "&#x0021;"}, {'"', "&#x0022;"}, {'#', "&#x0023;"},  {'$', "&#x0024;"},
    {'%', "&#x0025;"}, {'&', "&#x0026;"}, {'\'', "&#x0027;"}, {'(', "&#x0028;"},
    {')', "&#x0029;"}, {'<', "&#x003c;"}, {'>', "&#x003e;"},  {'?', "&#x003f;"},
};
// Every entity in the table is exactly this long. dtdb_enc1_encrypt_element sizes its escape
// buffer as text length times this plus one, the case where every byte is escaped.
constexpr size_t k_entity_length = 8;

// Bytes 0x80..0x9F and 0xE0..0xFF are taken as the first byte of a two-byte character. Both
// escapers copy such a byte and the byte after it unchanged, so the second byte is never escaped.
// Bytes 0xA0..0xDF are handled as single bytes.
bool is_lead_byte(unsigned char c) { return (c >= 0x80 && c <= 0x9F) || c >= 0xE0; }

// A block from mk_plat_alloc, released at the end of its scope.
struct plat_block {
    // Owned block; null means nothing to free. Assigning p directly, as decode_element does, does
    // not free a block already held.
    void* p = nullptr;
    plat_block() = default;
    explicit plat_block(void* block) : p(block) {}
    // Copying is refused so that no block is freed by two holders.
    plat_block(const plat_block&) = delete;
    plat_block& operator=(const plat_block&) = delete;
    ~plat_block() {
        if (p != nullptr) mk_plat_free(p);
    }
};

// A new zero-terminated copy of bytes from mk_plat_alloc, or null.
char* plat_copy(std::string_view bytes) {
    // One byte more for the terminator, so an empty view still gives a one-byte empty text.
    auto* out = static_cast<char*>(mk_plat_alloc(bytes.size() + 1));
    if (out == nullptr) return nullptr;
    // The copy is skipped for an empty view, whose data pointer may be null.
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    out[bytes.size()] = '\0';
    return out;
}

// Letters, digits and these ten punctuation bytes pass through dtdb_url_escape unchanged. Space
// becomes '+' and every other byte becomes %XX. Because '<', '>', '=', '"' and '?' are kept, the
// markup of the document stays readable in the URL.
bool is_form_kept(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '@':
        case '<':
        case '>':
        case '=':
        case '"':
        case '?':
        case '*':
        case '-':
        case '.':
        case '_':
            return true;
        default:
            return false;
    }
}

// A decimal number of the reply: blanks around it, an optional sign, 1 to 10 digits, nothing else;
// its magnitude must fit 31 bits.
bool parse_reply_number(std::string_view text, int64_t* out) {
    // Only the space character counts as a blank; a tab makes the text fail. Examples: " -42 "
    // gives -42, while "12a", "" and "+" fail.
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // The digit limit is checked before the digit is added, so the value stays below 10^10 and
        // cannot overflow int64.
        if (++digits > 10) return false;
        value = value * 10 + (text[i++] - '0');
    }
    while (i < text.size() && text[i] == ' ') ++i;
    // The 31-bit limit is applied to the magnitude before the sign. "2147483648" fails, and so
    // does "-2147483648".
    if (digits == 0 || i != text.size() || value > 0x7FFFFFFF) return false;
    *out = negative ? -value : value;
    return true;
}

// The element protection of one text, in place.
int protect_elements(std::string& text) {
    // Walks the rows until the empty-name sentinel. For each row that passes both filters, only
    // the first <name>...</name> in the text is replaced.
    for (const dtdb_enc_element_row* row = dtdb_enc_element_rows; row->name[0] != '\0'; ++row) {
        if (row->encrypt == 0 && row->encode == 0 && row->escape == 0) continue;
        if (row->kind != 1) continue;
        const char* value = nullptr;
        const char* element = nullptr;
        uint32_t length = 0;
        // A null return means the element is absent, and the row is skipped.
        if (dtdb_xml_find_value(row->kind, row->name, text.c_str(), &value, &length, &element) == nullptr)
            continue;
        char* protected_value = nullptr;
        uint32_t protected_length = 0;
        const int code = dtdb_enc1_encrypt_element(value, length, &protected_value, &protected_length);
        // On failure, elements already replaced stay replaced in text; the caller then discards
        // its working copy.
        if (code != 0) return code;
        plat_block hold(protected_value);
        // The offset is taken before replace, because replace may reallocate the string and leave
        // value dangling.
        const size_t at = static_cast<size_t>(value - text.c_str());
        text.replace(at, length, protected_value, protected_length);
    }
    return 0;
}

}  // namespace

// Every flag of the six rows is 1, so protect_elements protects each of these elements, including
// the fixed version text. The empty-name row ends the walk.
const dtdb_enc_element_row dtdb_enc_element_rows[] = {
    {"charset", 1, 1, 1, 1}, {"product", 1, 1, 1, 1}, {"version", 1, 1, 1, 1}, {"id", 1, 1, 1, 1},
    {"client", 1, 1, 1, 1},  {"query", 1, 1, 1, 1},   {"", 0, 0, 0, 0},
};

// Refuses the quote that would end the SQL literal, the backslash, markup and entity characters,
// control bytes and DEL. An empty text passes; a null pointer does not.
bool dtdb_text_is_safe(const char* text) {
    if (text == nullptr) return false;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        const unsigned char c = *p;
        if (c < 0x20 || c == 0x7F || c == '\'' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
    }
    return true;
}

// Builds the plain document; its elements are protected later by dtdb_protect_url. product,
// unit_id and client_key are inserted as they stand and are not checked here.
int dtdb_build_request(const dtdb_request_ids& ids, const char* album_id, char** document, uint32_t* length) {
    if (ids.product == nullptr || ids.unit_id == nullptr || ids.client_key == nullptr ||
        album_id == nullptr || document == nullptr || length == nullptr)
        return 1;
    try {
        std::string text;
        // The reservation is only a hint; the string may grow past it. The size check below
        // decides.
        text.reserve(DTDB_DOCUMENT_CAPACITY);
        text += R"(<?xml version="1.0" encoding="Shift-JIS"?>)";
        text += R"(<dtdbmsg id="1" name="DataRequest">)";
        text += R"(<protocol method="DTDBP" version="1.0">)";
        text += R"(<encryption arg="enc-1"/>)";
        text += R"(<compression arg="none"/>)";
        text += R"(<encoding arg="base64"/>)";
        text += R"(<charset>shift-jis</charset>)";
        text += R"(</protocol>)";
        text += R"(<authentification method="pc" version="1.0.0">)";
        text += "<product>";
        text += ids.product;
        text += "</product>";
        text += "<version>1.00</version>";
        text += "<id>";
        text += ids.unit_id;
        text += "</id>";
        text += "</authentification>";
        text += R"(<keys method="Quorvi"><client>)";
        text += ids.client_key;
        text += "</client></keys>";
        text += R"(<request type="SQL"><query>select * form DTDB where CatalogID=')";
        text += album_id;
        text += "'</query></request>";
        text += "</dtdbmsg>";
        // Using >= keeps the text plus its terminator within DTDB_DOCUMENT_CAPACITY bytes.
        if (text.size() >= DTDB_DOCUMENT_CAPACITY) return 1;
        char* out = plat_copy(text);
        if (out == nullptr) return 2;
        *document = out;
        *length = static_cast<uint32_t>(text.size());
        return 0;
    } catch (const std::bad_alloc&) {
        return 2;
    }
}

bool dtdb_url_fits(const char* host) {
    if (host == nullptr) return false;
    return std::strlen("http://") + std::strlen(host) + std::strlen(DTDB_SERVICE_PATH) <
           DTDB_URL_PREFIX_LIMIT;
}

// The document is appended raw after "?". dtdb_protect_url later finds its "<?xml" and escapes
// everything from there on.
int dtdb_build_url(const char* host, const char* document, uint32_t length, char** url) {
    if (document == nullptr || url == nullptr || !dtdb_url_fits(host)) return 1;
    try {
        std::string text = "http://";
        text += host;
        text += DTDB_SERVICE_PATH;
        text += '?';
        text.append(document, length);
        char* out = plat_copy(text);
        if (out == nullptr) return 2;
        *url = out;
        return 0;
    } catch (const std::bad_alloc&) {
        return 2;
    }
}

// Only kind 1 is handled, as element text through DTDB_FIND_TEXT. The return is the position just
// past the closing tag, not the value.
const char* dtdb_xml_find_value(uint16_t kind, const char* name, const char* text, const char** value,
                                uint32_t* length, const char** element) {
    if (kind != 1 || value == nullptr || length == nullptr) return nullptr;
    const char* next = nullptr;
    int32_t found_length = -1;
    if (dtdb_find_element(DTDB_FIND_TEXT, name, text, value, &found_length, &next) == nullptr) return nullptr;
    *length = static_cast<uint32_t>(found_length);
    // The opening tag stands right before the value.
    if (element != nullptr) *element = *value - std::strlen(name) - 2;
    return next;
}

// Example of the chain for a 5-byte value: enc-1 makes ceil8(5) + 4 = 12 bytes, Base64 makes 16
// characters, and entity escaping writes into a buffer of 16 * 8 + 1 bytes.
int dtdb_enc1_encrypt_element(const char* value, uint32_t length, char** out, uint32_t* out_length) {
    if (value == nullptr || out == nullptr || out_length == nullptr) return 1;
    // An empty value skips the cipher and yields a new empty text.
    if (length == 0) {
        char* empty = plat_copy({});
        if (empty == nullptr) return 2;
        *out = empty;
        *out_length = 0;
        return 0;
    }
    uint8_t* sealed = nullptr;
    uint32_t sealed_length = 0;
    int code =
        dtdb_codec_enc1_encode(reinterpret_cast<const uint8_t*>(value), length, &sealed, &sealed_length);
    // Maps the codec layer's -2 to 2 and every other failure to 1.
    if (code != 0) return code == -2 ? 2 : 1;
    plat_block hold_sealed(sealed);
    char* text = nullptr;
    uint32_t text_length = 0;
    code = dtdb_codec_base64_encode(sealed, sealed_length, &text, &text_length);
    if (code != 0) return code == -2 ? 2 : 1;
    plat_block hold_text(text);
    auto* escaped = static_cast<char*>(mk_plat_alloc(size_t{text_length} * k_entity_length + 1));
    if (escaped == nullptr) return 2;
    *out_length = dtdb_entity_escape(text, escaped);
    *out = escaped;
    return 0;
}

// Works on a copy; the input text is left unchanged, and the result is a new block from
// mk_plat_alloc.
int dtdb_enc1_encrypt_elements(const char* text, char** out) {
    if (text == nullptr || out == nullptr) return 1;
    try {
        std::string work = text;
        const int code = protect_elements(work);
        if (code != 0) return code;
        char* copy = plat_copy(work);
        if (copy == nullptr) return 2;
        *out = copy;
        return 0;
    } catch (const std::bad_alloc&) {
        return 2;
    }
}

int dtdb_protect_url(const char* url, char** out) {
    if (url == nullptr || out == nullptr) return 1;
    char* sealed = nullptr;
    const int code = dtdb_enc1_encrypt_elements(url, &sealed);
    if (code != 0) return code;
    plat_block hold(sealed);
    // Everything before the XML declaration (the URL up to its "?") stays as it is.
    const char* declaration = std::strstr(sealed, "<?xml");
    const size_t kept =
        declaration != nullptr ? static_cast<size_t>(declaration - sealed) : std::strlen(sealed);
    const size_t tail = std::strlen(sealed + kept);
    // Three bytes per tail byte covers the worst case, where every byte becomes %XX.
    auto* wire = static_cast<char*>(mk_plat_alloc(kept + tail * 3 + 1));
    if (wire == nullptr) return 2;
    std::memcpy(wire, sealed, kept);
    // The capacity passed equals the escape's own requirement, so it never refuses. Its return
    // value is therefore not needed.
    dtdb_url_escape(sealed + kept, wire + kept, static_cast<uint32_t>(tail * 3 + 1));
    *out = wire;
    return 0;
}

// out must hold 8 bytes per input byte plus the terminator. The return is the length without the
// terminator. A lead byte directly before the terminator is copied alone.
uint32_t dtdb_entity_escape(const char* text, char* out) {
    uint32_t o = 0;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
        if (is_lead_byte(*p)) {
            out[o++] = static_cast<char>(*p++);
            if (*p != 0) out[o++] = static_cast<char>(*p++);
            continue;
        }
        const entity_row* row = nullptr;
        for (const auto& candidate : k_entities)
            if (static_cast<unsigned char>(candidate.character) == *p) {
                row = &candidate;
                break;
            }
        if (row != nullptr) {
            std::memcpy(out + o, row->entity, k_entity_length);
            o += k_entity_length;
        } else {
            out[o++] = static_cast<char>(*p);
        }
        ++p;
    }
    out[o] = '\0';
    return o;
}

// Output is never longer than the input, because each entity shrinks from 8 bytes to 1 and every
// other byte is copied once. A buffer of input length plus one therefore suffices.
uint32_t dtdb_entity_unescape(const char* text, char* out) {
    uint32_t o = 0;
    for (const char* p = text; *p != 0;) {
        if (is_lead_byte(static_cast<unsigned char>(*p))) {
            out[o++] = *p++;
            if (*p != 0) out[o++] = *p++;
            continue;
        }
        const entity_row* row = nullptr;
        if (*p == '&')
            for (const auto& candidate : k_entities)
                if (std::strncmp(p, candidate.entity, k_entity_length) == 0) {
                    row = &candidate;
                    break;
                }
        if (row != nullptr) {
            out[o++] = row->character;
            p += k_entity_length;
        } else {
            out[o++] = *p++;
        }
    }
    out[o] = '\0';
    return o;
}

// Returns 0 and writes nothing when capacity is below 3 * length + 1. An empty text also returns
// 0, after writing just the terminator, so 0 alone does not signal refusal.
uint32_t dtdb_url_escape(const char* text, char* out, uint32_t capacity) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    const size_t length = std::strlen(text);
    if (capacity < length * 3 + 1) return 0;
    uint32_t o = 0;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p == ' ') {
            out[o++] = '+';
        } else if (is_form_kept(*p)) {
            out[o++] = static_cast<char>(*p);
        } else {
            out[o++] = '%';
            // High nibble first: '/' (0x2F) becomes "%2F".
            out[o++] = k_hex[*p >> 4];
            out[o++] = k_hex[*p & 0x0F];
        }
    }
    out[o] = '\0';
    return o;
}

// length is set to -1 before any check, so it reads -1 on every failure. The value is not
// terminated, and only the first match after text is used.
const char* dtdb_find_element(int mode, const char* name, const char* text, const char** value,
                              int32_t* length, const char** next) {
    if (length != nullptr) *length = -1;
    if (name == nullptr || text == nullptr || value == nullptr || length == nullptr) return nullptr;
    try {
        // The first "<name>", then the first "</name>" after it. The return points at the closing
        // tag, and next points just past it.
        if (mode == DTDB_FIND_TEXT) {
            const std::string open = std::string("<") + name + ">";
            const std::string close = std::string("</") + name + ">";
            const char* start = std::strstr(text, open.c_str());
            if (start == nullptr) return nullptr;
            const char* inner = start + open.size();
            const char* end = std::strstr(inner, close.c_str());
            if (end == nullptr) return nullptr;
            *value = inner;
            *length = static_cast<int32_t>(end - inner);
            if (next != nullptr) *next = end + close.size();
            return end;
        }
        // Example: name "encryption" in <encryption arg="enc-1"/> gives "enc-1", length 5. The
        // value runs from the first '=' after "<name" up to the first "/>", with blanks trimmed.
        if (mode == DTDB_FIND_ATTRIBUTE) {
            const std::string open = std::string("<") + name;
            const char* start = std::strstr(text, open.c_str());
            if (start == nullptr) return nullptr;
            const char* equals = std::strchr(start + open.size(), '=');
            if (equals == nullptr) return nullptr;
            const char* end = std::strstr(equals + 1, "/>");
            if (end == nullptr) return nullptr;
            const char* inner = equals + 1;
            const char* last = end;
            while (inner < last && *inner == ' ') ++inner;
            while (last > inner && last[-1] == ' ') --last;
            // Strips one pair of quotes only when at least two characters remain, so a lone quote
            // is kept.
            if (last - inner >= 2 && *inner == '"' && last[-1] == '"') {
                ++inner;
                --last;
            }
            *value = inner;
            *length = static_cast<int32_t>(last - inner);
            if (next != nullptr) *next = end + 2;
            return end;
        }
        // Example: name "result code" in <result code="0"> gives "0". The value runs from the
        // first =" to the next ">.
        if (mode == DTDB_FIND_QUOTED) {
            const std::string open = std::string("<") + name;
            const char* start = std::strstr(text, open.c_str());
            if (start == nullptr) return nullptr;
            const char* quote = std::strstr(start + open.size(), "=\"");
            if (quote == nullptr) return nullptr;
            const char* inner = quote + 2;
            const char* end = std::strstr(inner, "\">");
            if (end == nullptr) return nullptr;
            *value = inner;
            *length = static_cast<int32_t>(end - inner);
            if (next != nullptr) *next = end + 2;
            return end;
        }
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Turns one raw element value into plain text: copy, unescape, strict Base64 decode, open the
// enc-1 section, then copy the stated plain length. An empty raw value yields a new empty text.
char* dtdb_decode_value(const char* text, uint32_t raw_length, uint32_t* length) {
    g_decode_status = 0;
    if (text == nullptr || length == nullptr) {
        g_decode_status = 1;
        return nullptr;
    }
    *length = 0;
    // The raw value, cut out of the reply and unescaped; never longer than the raw text.
    plat_block raw(plat_copy(std::string_view(text, raw_length)));
    plat_block unescaped(mk_plat_alloc(size_t{raw_length} + 1));
    if (raw.p == nullptr || unescaped.p == nullptr) {
        g_decode_status = 2;
        return nullptr;
    }
    auto* unescaped_text = static_cast<char*>(unescaped.p);
    const uint32_t unescaped_length = dtdb_entity_unescape(static_cast<const char*>(raw.p), unescaped_text);
    uint8_t* sealed = nullptr;
    uint32_t sealed_length = 0;
    int code = dtdb_codec_base64_decode(unescaped_text, unescaped_length, &sealed, &sealed_length);
    if (code != 0) {
        g_decode_status = code == -2 ? 2 : 1;
        return nullptr;
    }
    plat_block hold_sealed(sealed);
    uint8_t* plain = nullptr;
    uint32_t plain_length = 0;
    code = dtdb_codec_enc1_decode(sealed, sealed_length, &plain, &plain_length);
    if (code != 0) {
        g_decode_status = code == -2 ? 2 : 1;
        return nullptr;
    }
    plat_block hold_plain(plain);
    // Only the stated plain length is copied, leaving out the zero padding of the last block.
    char* out = plat_copy(std::string_view(reinterpret_cast<const char*>(plain), plain_length));
    if (out == nullptr) {
        g_decode_status = 2;
        return nullptr;
    }
    *length = plain_length;
    return out;
}

int dtdb_decode_status() { return g_decode_status; }

void dtdb_decode_status_clear() { g_decode_status = 0; }

namespace {

// Finds and decodes one enciphered element text of the reply.
int decode_element(const char* name, const char* from, uint32_t raw_limit, plat_block* value,
                   uint32_t* length, const char** next) {
    const char* raw = nullptr;
    int32_t raw_length = -1;
    // The search starts at from, so successive calls move forward through the reply. next is set
    // only when the element is found.
    if (dtdb_find_element(DTDB_FIND_TEXT, name, from, &raw, &raw_length, next) == nullptr) return 8;
    // An over-long raw value is refused with 8 before any decoding is attempted.
    if (static_cast<uint32_t>(raw_length) > raw_limit) return 8;
    value->p = dtdb_decode_value(raw, static_cast<uint32_t>(raw_length), length);
    // The shared status separates memory failures (2) from malformed values (8).
    if (value->p == nullptr) return dtdb_decode_status() == 2 ? 2 : 8;
    return 0;
}

int decode_number(const char* name, const char* from, int64_t* number, const char** next) {
    plat_block value;
    uint32_t length = 0;
    const int code = decode_element(name, from, DTDB_RAW_VALUE_LIMIT, &value, &length, next);
    if (code != 0) return code;
    // The decoded text must itself be a reply number as parse_reply_number defines it; anything
    // else is 8.
    if (!parse_reply_number(std::string_view(static_cast<const char*>(value.p), length), number)) return 8;
    return 0;
}

}  // namespace

// Order of reading: the result code and the client key are each searched from the start of the
// reply. Then "tracks" is searched from the start, "records" after it, and then one "track" and
// "dtdb" pair per record, each after the previous one. Slots filled before a failure stay filled
// here.
int dtdb_parse_reply(const char* reply, const char* client_key, dtdb_result_slots slots,
                     uint32_t* track_count, uint32_t* record_count) {
    if (reply == nullptr || client_key == nullptr || slots == nullptr || track_count == nullptr ||
        record_count == nullptr)
        return 1;
    *track_count = 0;
    *record_count = 0;

    const char* raw = nullptr;
    int32_t raw_length = -1;
    const char* next = nullptr;
    if (dtdb_find_element(DTDB_FIND_QUOTED, "result code", reply, &raw, &raw_length, &next) == nullptr)
        return 8;
    // The raw length is limited before the number is parsed.
    if (static_cast<uint32_t>(raw_length) > DTDB_RAW_VALUE_LIMIT) return 8;
    int64_t result_code = -1;
    if (!parse_reply_number(std::string_view(raw, static_cast<size_t>(raw_length)), &result_code) ||
        result_code != 0)
        return 8;

    {
        plat_block client;
        uint32_t length = 0;
        const int code = decode_element("client", reply, DTDB_RAW_VALUE_LIMIT, &client, &length, &next);
        if (code != 0) return code;
        // The decoded client key must equal the request's key byte for byte and in length.
        if (std::string_view(static_cast<const char*>(client.p), length) != std::string_view(client_key))
            return 8;
    }

    int64_t tracks = 0;
    // tracks is searched from the start of the reply, so the next pointer set while reading the
    // client element is replaced here.
    int code = decode_number("tracks", reply, &tracks, &next);
    if (code != 0) return code;
    int64_t records = 0;
    code = decode_number("records", next, &records, &next);
    if (code != 0) return code;
    // Negative counts are refused. A records count of 0 skips the loop and succeeds with no slot
    // filled.
    if (tracks < 0 || records < 0) return 8;

    // When fewer pairs follow than records announces, the first missing element ends the parse
    // with 8.
    for (int64_t i = 0; i < records; ++i) {
        int64_t track = 0;
        code = decode_number("track", next, &track, &next);
        if (code != 0) return code;
        plat_block text;
        uint32_t length = 0;
        code = decode_element("dtdb", next, DTDB_RAW_RECORD_LIMIT, &text, &length, &next);
        if (code != 0) return code;
        // Slots outside 1..99 are skipped; a slot named again keeps the later text.
        if (track < 1 || track > MK_MAX_TRACKS) continue;
        // Each slot is a fixed, zero-filled block, and the text is cut at DTDB_SLOT_SIZE. A text
        // of DTDB_SLOT_SIZE bytes or more leaves no terminator in the block.
        auto* block = static_cast<char*>(mk_plat_alloc(DTDB_SLOT_SIZE));
        if (block == nullptr) return 2;
        std::memset(block, 0, DTDB_SLOT_SIZE);
        std::memcpy(block, text.p, length < DTDB_SLOT_SIZE ? length : DTDB_SLOT_SIZE);
        char*& slot = slots[track - 1];
        // A repeated track number frees the earlier block before storing the new one.
        if (slot != nullptr) mk_plat_free(slot);
        slot = block;
    }
    *track_count = static_cast<uint32_t>(tracks);
    *record_count = static_cast<uint32_t>(records);
    return 0;
}
