// The parser of the restricted XML the kit exchanges, and loading a document from a file.
//
// The parser is a table-driven tokeniser (one token per call, its state kept in the reader) under an
// element loop that keeps its open elements on a fixed stack of MK_XML_MAX_DEPTH frames, so a
// hostile document can neither recurse nor exhaust memory through nesting.
#include <cstring>

#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"
#include "kit/runtime/utf.h"
#include "kit/runtime/xml.h"
#include "kit/runtime/xml_internal.h"

using xml::attach_attr;
using xml::dup_span;
using xml::remove_attr;

namespace {

// ---------------------------------------------------------------------------------------------
// Character classes of the C locale.

enum : uint8_t { CLASS_SPACE = 1, CLASS_NAME = 2, CLASS_DIGIT = 4, CLASS_HEX = 8 };

// Builds the byte-class table at compile time. Name bytes are ASCII letters, digits and '_' only,
// so '-', ':' and '.' end a name, and bytes of 128 and above belong to no class.
struct CharClasses {
    uint8_t bits[256] = {};
    constexpr CharClasses() {
        for (int c : {' ', '\t', '\n', '\v', '\f', '\r'}) bits[c] |= CLASS_SPACE;
        // Digits carry CLASS_NAME as well, so a name may start with a digit.
        for (int c = '0'; c <= '9'; ++c) bits[c] |= CLASS_NAME | CLASS_DIGIT | CLASS_HEX;
        for (int c = 'a'; c <= 'z'; ++c) bits[c] |= CLASS_NAME;
        for (int c = 'A'; c <= 'Z'; ++c) bits[c] |= CLASS_NAME;
        for (int c = 'a'; c <= 'f'; ++c) bits[c] |= CLASS_HEX;
        for (int c = 'A'; c <= 'F'; ++c) bits[c] |= CLASS_HEX;
        bits[static_cast<unsigned char>('_')] |= CLASS_NAME;
    }
};
constexpr CharClasses k_classes;

inline bool is_space(char c) { return k_classes.bits[static_cast<unsigned char>(c)] & CLASS_SPACE; }
inline bool is_name(char c) { return k_classes.bits[static_cast<unsigned char>(c)] & CLASS_NAME; }
inline bool is_digit(char c) { return k_classes.bits[static_cast<unsigned char>(c)] & CLASS_DIGIT; }
inline bool is_hex(char c) { return k_classes.bits[static_cast<unsigned char>(c)] & CLASS_HEX; }

// ---------------------------------------------------------------------------------------------
// Entity decoding: the output is never longer than the input.

struct NamedEntity {
    const char* text;
    size_t length;
    char value;
};
// Matched by a prefix compare in this order; the first entry that fits wins.
constexpr NamedEntity k_entities[] = {
    {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&amp;", 5, '&'}, {"&apos;", 6, '\''}, {"&quot;", 6, '"'},
};

// Decodes a numeric reference starting at s[i] == '&' and s[i + 1] == '#'. Returns the length of
// the reference, or 0 when it is not one (no digits or no ";"). *count receives the UTF-8 bytes
// written: none for 0, surrogates and values above U+10FFFF. Long digit runs saturate.
size_t decode_numeric(const char* s, size_t n, size_t i, char* out, size_t* count) {
    // j starts past "&#". Only a lowercase 'x' selects hex: "&#X41;" finds no decimal digit at 'X'
    // and is not a reference.
    size_t j = i + 2;
    bool hex = j < n && s[j] == 'x';
    if (hex) ++j;
    size_t digits = j;
    uint32_t value = 0;
    // Clamping at 0x110000 keeps the product within uint32_t and marks the value as out of range:
    // "&#99999999999;" ends as 0x110000 and writes nothing.
    constexpr uint32_t k_saturated = 0x110000;
    while (j < n && (hex ? is_hex(s[j]) : is_digit(s[j]))) {
        uint32_t d;
        char c = s[j];
        // Only digits and hex letters reach this point; a letter maps through its upper case, so
        // 'f' gives 'F' - 'A' + 10 = 15.
        if (c <= '9') {
            d = static_cast<uint32_t>(c - '0');
        } else {
            d = static_cast<uint32_t>(mk_ascii_upper(c) - 'A' + 10);
        }
        // Example: "&#x41;" accumulates 4 then 4 * 16 + 1 = 65, which encodes as the single byte
        // 'A'.
        value = value * (hex ? 16 : 10) + d;
        if (value > k_saturated) value = k_saturated;
        ++j;
    }
    // No digits, input ending in the digit run, or a byte other than ';' after it means no
    // reference; the caller then keeps the '&' literally.
    if (j == digits || j >= n || s[j] != ';') return 0;
    bool valid = value != 0 && value < k_saturated && !(value >= 0xD800 && value <= 0xDFFF);
    *count = valid ? mk_utf8_encode_char(value, out) : 0;
    // The length includes the ';': for "&#65;" at i, j stops at i + 4 and 5 is returned.
    return j + 1 - i;
}

// out needs room for n bytes: every reference emits no more bytes than it spans. A named one emits
// one byte, and a numeric one needs at least 4 bytes of text for a 1-byte character and more
// digits for longer encodings.
size_t decode_entities(const char* s, size_t n, char* out) {
    size_t o = 0;
    size_t i = 0;
    while (i < n) {
        // Runs without '&' are copied in bulk; the loop only stops at each '&'.
        const void* amp = std::memchr(s + i, '&', n - i);
        size_t plain = amp ? static_cast<size_t>(static_cast<const char*>(amp) - (s + i)) : n - i;
        std::memcpy(out + o, s + i, plain);
        o += plain;
        i += plain;
        if (i >= n) break;
        size_t rest = n - i;
        size_t used = 0;
        for (const NamedEntity& e : k_entities) {
            if (rest >= e.length && std::memcmp(s + i, e.text, e.length) == 0) {
                out[o++] = e.value;
                used = e.length;
                break;
            }
        }
        // rest >= 4 means "&#", one digit and ';' could fit, and it also keeps s[i + 1] within the
        // span.
        if (used == 0 && rest >= 4 && s[i + 1] == '#') {
            size_t count = 0;
            used = decode_numeric(s, n, i, out + o, &count);
            o += count;
        }
        // An '&' that starts no known reference is kept as it is: "a & b" decodes to "a & b".
        if (used == 0) {
            out[o++] = '&';
            used = 1;
        }
        i += used;
    }
    return o;
}

// A decoded copy of the span, or null with *empty set when the decoded text is empty.
char* decode_text(const char* s, size_t n, bool* empty) {
    *empty = false;
    // n + 1 bytes always suffice, since decoding never lengthens the text.
    auto* out = static_cast<char*>(mk_mem_alloc(n + 1));
    if (out == nullptr) return nullptr;
    // Without any '&' the span is copied unchanged.
    size_t len = std::memchr(s, '&', n) ? decode_entities(s, n, out) : (std::memcpy(out, s, n), n);
    // Empty happens for a zero-length span or when every reference decodes to nothing, as in
    // "&#0;"; *empty lets callers tell this from a failed allocation, which also returns null.
    if (len == 0) {
        mk_mem_free(out);
        *empty = true;
        return nullptr;
    }
    out[len] = '\0';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Tokeniser.

enum TokenKind : uint16_t {
    TOK_OPEN = 2,         // "<"
    TOK_CLOSE = 3,        // ">"
    TOK_END_OPEN = 4,     // "</"
    TOK_EQUALS = 5,       // "="
    TOK_TEXT = 6,         // a name, a quoted value or a text run
    TOK_SLASH = 7,        // "/"
    TOK_EMPTY_CLOSE = 8,  // "/>"
};

// start and length index into the reader's text; a token owns no memory.
struct Token {
    uint16_t kind;
    bool quoted;  // a text token that came from a quoted value
    size_t start;
    size_t length;
};

// ST_TAG reads inside markup and ST_CONTENT between tags; the other states are the middle of a
// token that is still being read.
enum ReaderState : uint16_t {
    ST_TAG = 0,
    ST_AFTER_LT = 1,
    ST_CONTENT = 2,
    ST_NAME_START = 3,
    ST_NAME = 4,
    ST_QUOTE_OPEN = 5,
    ST_QUOTED = 6,
    ST_TEXT_START = 7,
    ST_TEXT = 8,
    ST_AFTER_SLASH = 9,
};

// pos is the next unread byte; state carries over between calls, so after a '>' the next call
// starts in content.
struct Reader {
    const char* text;
    size_t length;
    size_t pos;
    uint16_t state;
};

// Loops over states until one token is complete; states that only change state break out and
// re-read the same or next byte. Running out of input in any state is MK_ERR_XML_TRUNCATED, even
// when the last token was whole.
mk_error next_token(Reader& r, Token& t) {
    const char* s = r.text;
    size_t n = r.length;
    size_t start = 0;
    for (;;) {
        if (r.pos >= n) return MK_ERR_XML_TRUNCATED;
        char c = s[r.pos];
        switch (r.state) {
            case ST_TAG:
                // The '<' is not emitted yet: ST_AFTER_LT looks at the next byte to tell "<" from
                // "</", so a '<' as the last byte gives MK_ERR_XML_TRUNCATED.
                if (c == '<') {
                    ++r.pos;
                    r.state = ST_AFTER_LT;
                } else if (c == '>') {
                    ++r.pos;
                    r.state = ST_CONTENT;
                    t = {TOK_CLOSE, false, r.pos - 1, 1};
                    return MK_OK;
                } else if (c == '=') {
                    ++r.pos;
                    t = {TOK_EQUALS, false, r.pos - 1, 1};
                    return MK_OK;
                } else if (c == '"') {
                    ++r.pos;
                    r.state = ST_QUOTE_OPEN;
                } else if (c == '/') {
                    ++r.pos;
                    r.state = ST_AFTER_SLASH;
                } else if (is_name(c)) {
                    r.state = ST_NAME_START;
                } else if (is_space(c)) {
                    ++r.pos;
                } else {
                    return MK_ERR_XML_BAD_CHAR;
                }
                break;
            case ST_AFTER_LT:
                r.state = ST_TAG;
                if (c == '/') {
                    ++r.pos;
                    t = {TOK_END_OPEN, false, r.pos - 2, 2};
                } else {
                    // The token covers the '<' already consumed; the current byte stays unread for
                    // ST_TAG.
                    t = {TOK_OPEN, false, r.pos - 1, 1};
                }
                return MK_OK;
            case ST_CONTENT:
                // Spaces between tags are dropped, including those before a text run, while spaces
                // after it are kept: "<a>  hi </a>" gives the text "hi ". Content made only of
                // spaces yields no text token.
                if (is_space(c)) {
                    ++r.pos;
                } else if (c == '<') {
                    // The '<' is left unread so ST_TAG consumes it and emits the open token.
                    r.state = ST_TAG;
                } else {
                    r.state = ST_TEXT_START;
                }
                break;
            case ST_NAME_START:
                if (!is_name(c)) return MK_ERR_XML_BAD_CHAR;
                start = r.pos++;
                r.state = ST_NAME;
                break;
            case ST_NAME:
                while (r.pos < n && is_name(s[r.pos])) ++r.pos;
                // A name that reaches the end of input is not returned, since its end cannot be
                // confirmed.
                if (r.pos >= n) return MK_ERR_XML_TRUNCATED;
                r.state = ST_TAG;
                t = {TOK_TEXT, false, start, r.pos - start};
                return MK_OK;
            case ST_QUOTE_OPEN:
                if (c == '"') {
                    ++r.pos;
                    r.state = ST_TAG;
                    // An empty value "" is a quoted text token of length 0, starting at the
                    // closing quote.
                    t = {TOK_TEXT, true, r.pos - 1, 0};
                    return MK_OK;
                }
                start = r.pos++;
                r.state = ST_QUOTED;
                break;
            case ST_QUOTED: {
                // Only '"' ends a quoted value, so '<', '>' and line breaks may appear inside;
                // entities are decoded later by the parser.
                const void* quote = std::memchr(s + r.pos, '"', n - r.pos);
                if (quote == nullptr) {
                    r.pos = n;
                    return MK_ERR_XML_TRUNCATED;
                }
                r.pos = static_cast<size_t>(static_cast<const char*>(quote) - s);
                t = {TOK_TEXT, true, start, r.pos - start};
                ++r.pos;
                r.state = ST_TAG;
                return MK_OK;
            }
            case ST_TEXT_START:
                if (c == '<') return MK_ERR_XML_BAD_CHAR;
                start = r.pos++;
                r.state = ST_TEXT;
                break;
            case ST_TEXT: {
                // A text run ends only at the next '<'; a '>' inside it stays part of the text.
                const void* lt = std::memchr(s + r.pos, '<', n - r.pos);
                if (lt == nullptr) {
                    r.pos = n;
                    return MK_ERR_XML_TRUNCATED;
                }
                r.pos = static_cast<size_t>(static_cast<const char*>(lt) - s);
                r.state = ST_TAG;
                t = {TOK_TEXT, false, start, r.pos - start};
                return MK_OK;
            }
            case ST_AFTER_SLASH:
                if (c == '>') {
                    ++r.pos;
                    // What follows a self-closing tag is the parent's content, as after ">".
                    r.state = ST_CONTENT;
                    t = {TOK_EMPTY_CLOSE, false, r.pos - 2, 2};
                } else {
                    r.state = ST_TAG;
                    // A '/' not followed by '>' becomes TOK_SLASH, which no parser step accepts.
                    t = {TOK_SLASH, false, r.pos - 1, 1};
                }
                return MK_OK;
            default:
                return MK_ERR_XML_MALFORMED;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Parser.

struct Parser {
    Reader r;
    // Names whose elements are dropped with everything below them; may be null.
    const mk_xml_skip_list* skip;
};

// Inside a tag only names produce unquoted text tokens, so this tells a name from a quoted value.
bool is_name_token(const Token& t) { return t.kind == TOK_TEXT && !t.quoted && t.length > 0; }

// Names compare with ASCII case folding and exact length: an entry "Foo" matches "FOO" but not
// "Foobar". Null entries are passed over.
bool in_skip_list(const mk_xml_skip_list* skip, const char* name, size_t len) {
    if (skip == nullptr || skip->names == nullptr) return false;
    for (uint32_t i = 0; i < skip->count; ++i) {
        const char* entry = skip->names[i];
        if (entry == nullptr || std::strlen(entry) != len) continue;
        size_t k = 0;
        while (k < len && mk_ascii_upper(entry[k]) == mk_ascii_upper(name[k])) ++k;
        if (k == len) return true;
    }
    return false;
}

// Passes over the subtree of an element whose name token was just read. Every element inside is
// counted, self-closing ones included, so the skip ends exactly at the element's own end. A
// tokeniser error or an unexpected token ends the skip silently; what follows is the parent's.
void skip_subtree(Parser& p) {
    // depth counts open elements, the skipped one included; in_tag is true while a start tag's
    // names, '=' and values are still being read.
    uint64_t depth = 1;
    bool in_tag = true;
    Token t{};
    for (;;) {
        if (next_token(p.r, t) != MK_OK) return;
        if (in_tag) {
            // Example for "<s><t/>x</s>": s starts at depth 1, '>' leaves the tag, "<t" gives
            // depth 2, "/>" gives 1, x is passed over, and "</s>" reaches 0.
            if (t.kind == TOK_EMPTY_CLOSE) {
                in_tag = false;
                if (--depth == 0) return;
            } else if (t.kind == TOK_CLOSE) {
                in_tag = false;
            } else if (t.kind != TOK_TEXT && t.kind != TOK_EQUALS) {
                return;
            }
            continue;
        }
        if (t.kind == TOK_OPEN) {
            if (next_token(p.r, t) != MK_OK || !is_name_token(t)) return;
            ++depth;
            in_tag = true;
        } else if (t.kind == TOK_END_OPEN) {
            // End-tag names are only counted, never matched against the start tags.
            if (next_token(p.r, t) != MK_OK || !is_name_token(t)) return;
            if (next_token(p.r, t) != MK_OK || t.kind != TOK_CLOSE) return;
            if (--depth == 0) return;
        } else if (t.kind != TOK_TEXT) {
            return;
        }
    }
}

struct Frame {
    // last_child holds the tail of the children, so each parsed child is appended without walking
    // its siblings.
    mk_xml_elem* elem;
    mk_xml_elem* last_child;
};

// Reads the attributes of the start tag whose name was just read, up to its ">" or "/>" (then
// *self_closing is set).
mk_error parse_attributes(Parser& p, mk_xml_elem* e, bool* self_closing) {
    const char* s = p.r.text;
    Token t{};
    mk_error err = MK_OK;
    for (;;) {
        if ((err = next_token(p.r, t)) != MK_OK) return err;
        if (t.kind == TOK_CLOSE) return MK_OK;
        if (t.kind == TOK_EMPTY_CLOSE) {
            *self_closing = true;
            return MK_OK;
        }
        if (!is_name_token(t)) return MK_ERR_XML_MALFORMED;
        Token name = t;
        if ((err = next_token(p.r, t)) != MK_OK) return err;
        if (t.kind != TOK_EQUALS) return MK_ERR_XML_MALFORMED;
        if ((err = next_token(p.r, t)) != MK_OK) return err;
        if (t.kind != TOK_TEXT) return MK_ERR_XML_MALFORMED;
        bool empty = false;
        char* value = t.length ? decode_text(s + t.start, t.length, &empty) : nullptr;
        // An empty value, written "" or decoding to nothing like "&#0;", removes any same-named
        // attribute.
        if (t.length == 0 || empty) {
            remove_attr(e, s + name.start, name.length);
            continue;
        }
        // A null value that is not empty means the allocation failed.
        if (value == nullptr) return MK_ERR_XML_NOMEM;
        char* attr_name = dup_span(s + name.start, name.length);
        if (attr_name == nullptr) {
            mk_str_free(&value);
            return MK_ERR_XML_NOMEM;
        }
        // attach_attr owns both strings from here and frees them itself on failure.
        if ((err = attach_attr(e, attr_name, name.length, value)) != MK_OK) return err;
    }
}

// Parses the element whose "<" token was just read, with everything below it.
mk_error parse_root(Parser& p, mk_xml_elem** out) {
    // Frames sit on the C stack; the depth check below stops pushes beyond MK_XML_MAX_DEPTH.
    Frame stack[MK_XML_MAX_DEPTH];
    uint32_t depth = 0;  // open elements on the stack
    mk_xml_elem* root = nullptr;
    const char* s = p.r.text;
    Token t{};
    mk_error err = MK_OK;

    // Each new element is linked into the tree before any step that can fail, so freeing root
    // releases everything built so far.
    auto fail = [&](mk_error e) {
        mk_xml_elem_free(root);
        return e;
    };

    for (;;) {
        // A start tag: its "<" has been read.
        if ((err = next_token(p.r, t)) != MK_OK) return fail(err);
        if (!is_name_token(t)) return fail(MK_ERR_XML_MALFORMED);
        bool element_done = false;
        // A skipped element is checked before the depth limit and never takes a frame, so skipped
        // nesting does not count toward it.
        if (in_skip_list(p.skip, s + t.start, t.length)) {
            skip_subtree(p);
            // When the root itself is skipped, the parse succeeds with a null tree.
            if (depth == 0) {
                *out = nullptr;
                return MK_OK;
            }
            element_done = true;
        } else {
            if (depth == MK_XML_MAX_DEPTH) return fail(MK_ERR_XML_MALFORMED);
            auto* e = static_cast<mk_xml_elem*>(mk_mem_calloc(sizeof(mk_xml_elem)));
            if (e == nullptr) return fail(MK_ERR_XML_NOMEM);
            // Linked before its name is checked, so fail() also frees this element through root.
            e->name = dup_span(s + t.start, t.length);
            if (depth == 0) {
                root = e;
            } else {
                Frame& parent = stack[depth - 1];
                if (parent.last_child == nullptr) {
                    parent.elem->first_child = e;
                } else {
                    parent.last_child->next_sibling = e;
                }
                parent.last_child = e;
            }
            if (e->name == nullptr) return fail(MK_ERR_XML_NOMEM);

            bool self_closing = false;
            if ((err = parse_attributes(p, e, &self_closing)) != MK_OK) return fail(err);
            if (self_closing) {
                element_done = true;
            } else {
                // Only elements with content are pushed; self-closing ones are done once their tag
                // ends.
                stack[depth++] = {e, nullptr};
            }
        }
        // A finished root ends the parse; whatever follows it in the text is not read.
        if (element_done && depth == 0) {
            *out = root;
            return MK_OK;
        }

        // Content of the innermost open element, until a child starts or the element ends.
        bool child_starts = false;
        while (!child_starts) {
            if ((err = next_token(p.r, t)) != MK_OK) return fail(err);
            // depth is at least 1 here, since every case that leaves it at 0 returned above.
            mk_xml_elem* top = stack[depth - 1].elem;
            if (t.kind == TOK_TEXT) {
                // An element takes one text run only: in "<a>x<b/>y</a>" the run y is malformed.
                if (top->value != nullptr) return fail(MK_ERR_XML_MALFORMED);
                bool empty = false;
                top->value = decode_text(s + t.start, t.length, &empty);
                // A run that decodes to nothing leaves the element without a value.
                if (top->value == nullptr && !empty) return fail(MK_ERR_XML_NOMEM);
            } else if (t.kind == TOK_OPEN) {
                child_starts = true;
            } else if (t.kind == TOK_END_OPEN) {
                if ((err = next_token(p.r, t)) != MK_OK) return fail(err);
                // The end tag must repeat the innermost name byte for byte, case included.
                if (!is_name_token(t) || std::strlen(top->name) != t.length ||
                    std::memcmp(top->name, s + t.start, t.length) != 0) {
                    return fail(MK_ERR_XML_MALFORMED);
                }
                if ((err = next_token(p.r, t)) != MK_OK) return fail(err);
                if (t.kind != TOK_CLOSE) return fail(MK_ERR_XML_MALFORMED);
                // Closing the root ends the parse; text after its end tag is ignored.
                if (--depth == 0) {
                    *out = root;
                    return MK_OK;
                }
            } else {
                return fail(MK_ERR_XML_MALFORMED);
            }
        }
    }
}

// Accepts leading spaces and one "<?xml ... ?>" declaration. The declaration ends at the first '?'
// after "<?xml", which must be followed by '>'. Other markup such as "<!" is rejected when the
// root's name is read.
mk_error parse_document(Parser& p, mk_xml_elem** out) {
    Reader& r = p.r;
    while (r.pos < r.length && is_space(r.text[r.pos])) ++r.pos;
    if (r.pos >= r.length || r.text[r.pos] != '<') return MK_ERR_XML_MALFORMED;
    if (r.pos + 1 < r.length && r.text[r.pos + 1] == '?') {
        if (r.length - r.pos < 5 || std::memcmp(r.text + r.pos + 2, "xml", 3) != 0)
            return MK_ERR_XML_MALFORMED;
        size_t from = r.pos + 5;
        const void* q = std::memchr(r.text + from, '?', r.length - from);
        if (q == nullptr) return MK_ERR_XML_MALFORMED;
        size_t qpos = static_cast<size_t>(static_cast<const char*>(q) - r.text);
        if (qpos + 1 >= r.length || r.text[qpos + 1] != '>') return MK_ERR_XML_MALFORMED;
        r.pos = qpos + 2;
    }
    r.state = ST_TAG;
    Token t{};
    // Any tokeniser error before the root's '<' is reported as MK_ERR_XML_MALFORMED.
    if (next_token(r, t) != MK_OK || t.kind != TOK_OPEN) return MK_ERR_XML_MALFORMED;
    return parse_root(p, out);
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Parsing.

mk_error mk_xml_elem_parse_buffer(const char* text, size_t length, const mk_xml_skip_list* skip,
                                  mk_xml_elem** out) {
    // *out is cleared first, so every failure leaves it null.
    if (out != nullptr) *out = nullptr;
    if (text == nullptr || length == 0 || out == nullptr) return MK_ERR_XML_BAD_ARG;
    Parser p{{text, length, 0, ST_TAG}, skip};
    return parse_document(p, out);
}

mk_error mk_xml_elem_parse_text(const char* text, const mk_xml_skip_list* skip, mk_xml_elem** out) {
    if (text == nullptr) {
        if (out != nullptr) *out = nullptr;
        return MK_ERR_XML_BAD_ARG;
    }
    // The text ends at its first zero byte; anything after it is not parsed.
    return mk_xml_elem_parse_buffer(text, std::strlen(text), skip, out);
}

// -------------------------------------------------------------------------------------------------
// Files.

mk_error mk_xml_load_file(mk_xml_elem** out, const char* path) {
    if (out != nullptr) *out = nullptr;
    // Argument and memory failures use protocol codes, while file-system failures pass on the code
    // from mk_fs_last_error.
    if (out == nullptr || path == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    mk_host_handle h = mk_fs_open(path, MK_FS_READ);
    if (h == -1) return mk_fs_last_error();
    int32_t size = mk_fs_size(h);
    if (size < 0) {
        mk_error err = mk_fs_last_error();
        mk_fs_close(h);
        return err;
    }
    auto* text = static_cast<char*>(mk_mem_alloc(static_cast<size_t>(size) + 1));
    if (text == nullptr) {
        mk_fs_close(h);
        return MK_ERR_PROTOCOL_NOMEM;
    }
    size_t got = 0;
    // Short reads are repeated until size bytes arrive; a zero-byte read stops early, and whatever
    // was read is parsed.
    while (got < static_cast<size_t>(size)) {
        int32_t n = mk_fs_read(h, text + got, static_cast<uint32_t>(size - got));
        if (n < 0) {
            mk_error err = mk_fs_last_error();
            mk_fs_close(h);
            mk_mem_free(text);
            return err;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    mk_fs_close(h);
    // The terminator bounds parsing at got bytes; a zero byte inside the file ends the document
    // there.
    text[got] = '\0';
    mk_error err = mk_xml_elem_parse_text(text, nullptr, out);
    mk_mem_free(text);
    return err;
}
