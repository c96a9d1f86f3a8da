// XML trees, parser and writer.
//
// The parser is a table-driven tokeniser (one token per call, its state kept in the reader) under an
// element loop that keeps its open elements on a fixed stack of MK_XML_MAX_DEPTH frames, so a
// hostile document can neither recurse nor exhaust memory through nesting. Every walk over a tree
// (free, copy, compare, write) is iterative for the same reason: trees built through the API have
// no depth limit.
#include "kit/runtime/xml.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "kit/runtime/fs.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"
#include "kit/runtime/utf.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Character classes of the C locale.

enum : uint8_t { CLASS_SPACE = 1, CLASS_NAME = 2, CLASS_DIGIT = 4, CLASS_HEX = 8 };

// Built at compile time for the C locale only. Name characters are ASCII letters, digits and '_',
// so a ':', '-', '.' or any byte above 0x7F inside a tag stops the tokeniser with
// MK_ERR_XML_BAD_CHAR. Text runs and quoted values may hold any byte.
struct CharClasses {
    uint8_t bits[256] = {};
    constexpr CharClasses() {
        for (int c : {' ', '\t', '\n', '\v', '\f', '\r'}) bits[c] |= CLASS_SPACE;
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
// Owned texts.

char* dup_span(const char* bytes, size_t n) {
    // Allocates one byte more than the span for the terminator, so an empty span still yields an
    // allocated empty text. Null therefore means only a failed allocation.
    auto* copy = static_cast<char*>(mk_mem_alloc(n + 1));
    if (copy == nullptr) return nullptr;
    if (n) std::memcpy(copy, bytes, n);
    copy[n] = '\0';
    return copy;
}

char* dup_text(const char* text) { return dup_span(text, std::strlen(text)); }

// Frees the whole chain from attr on, so callers that drop a single attribute clear its next link
// first.
void free_attrs(mk_xml_attr* attr) {
    while (attr != nullptr) {
        mk_xml_attr* next = attr->next;
        mk_str_free(&attr->name);
        mk_str_free(&attr->value);
        mk_mem_free(attr);
        attr = next;
    }
}

void free_node_fields(mk_xml_elem* e) {
    mk_str_free(&e->name);
    mk_str_free(&e->value);
    free_attrs(e->attributes);
}

// A null on either side never matches, not even two nulls; node_equal handles that case
// separately.
bool same_name(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// strncmp alone would let the span "id" match an attribute named "idx", so the attribute's text
// must also end right after the span.
bool attr_named(const mk_xml_attr* a, const char* name, size_t name_len) {
    return std::strncmp(a->name, name, name_len) == 0 && a->name[name_len] == '\0';
}

// Unlinks and frees the attribute called `name`, when there is one.
void remove_attr(mk_xml_elem* e, const char* name, size_t name_len) {
    // Walking a pointer to each link lets the head and later entries be unlinked the same way.
    for (mk_xml_attr** link = &e->attributes; *link != nullptr; link = &(*link)->next) {
        mk_xml_attr* a = *link;
        if (attr_named(a, name, name_len)) {
            *link = a->next;
            a->next = nullptr;
            free_attrs(a);
            return;
        }
    }
}

// Takes ownership of name and value (value non-empty): an attribute of the same name is removed and
// the new one appended, in one walk over the list.
mk_error attach_attr(mk_xml_elem* e, char* name, size_t name_len, char* value) {
    // The node is allocated before the list is touched. On failure the list is unchanged and both
    // taken texts are freed here, so the caller never frees them after this call.
    auto* a = static_cast<mk_xml_attr*>(mk_mem_calloc(sizeof(mk_xml_attr)));
    if (a == nullptr) {
        mk_str_free(&name);
        mk_str_free(&value);
        return MK_ERR_XML_NOMEM;
    }
    a->name = name;
    a->value = value;
    mk_xml_attr** link = &e->attributes;
    // The walk continues past a removed entry, so every earlier attribute of that name goes, and
    // link ends on the tail's next field. Setting b on a, b, c therefore leaves a, c, b.
    while (*link != nullptr) {
        mk_xml_attr* old = *link;
        if (attr_named(old, name, name_len)) {
            *link = old->next;
            old->next = nullptr;
            free_attrs(old);
        } else {
            link = &old->next;
        }
    }
    *link = a;
    return MK_OK;
}

// ---------------------------------------------------------------------------------------------
// Entity decoding: the output is never longer than the input.

struct NamedEntity {
    const char* text;
    size_t length;
    char value;
};
// Only these five names are decoded. Any other "&name;" stays literal, because its '&' is kept as
// one byte and the rest follows as plain text.
constexpr NamedEntity k_entities[] = {
    {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&amp;", 5, '&'}, {"&apos;", 6, '\''}, {"&quot;", 6, '"'},
};

// Decodes a numeric reference starting at s[i] == '&' and s[i + 1] == '#'. Returns the length of
// the reference, or 0 when it is not one (no digits or no ";"). *count receives the UTF-8 bytes
// written: none for 0, surrogates and values above U+10FFFF. Long digit runs saturate.
size_t decode_numeric(const char* s, size_t n, size_t i, char* out, size_t* count) {
    // Only a lower-case 'x' marks hex, so "&#X41;" finds no digits and is left as text.
    size_t j = i + 2;
    bool hex = j < n && s[j] == 'x';
    if (hex) ++j;
    size_t digits = j;
    uint32_t value = 0;
    constexpr uint32_t k_saturated = 0x110000;
    while (j < n && (hex ? is_hex(s[j]) : is_digit(s[j]))) {
        uint32_t d;
        char c = s[j];
        if (c <= '9') {
            d = static_cast<uint32_t>(c - '0');
        } else {
            // Reached only for hex letters, which mk_ascii_upper maps so that 'a' and 'A' both
            // give 10.
            d = static_cast<uint32_t>(mk_ascii_upper(c) - 'A' + 10);
        }
        value = value * (hex ? 16 : 10) + d;
        // Clamping at 0x110000 keeps value * 16 + 15 well inside 32 bits however many digits
        // follow. The clamped value is then refused as above U+10FFFF.
        if (value > k_saturated) value = k_saturated;
        ++j;
    }
    // "&#;", "&#x;" and a digit run not ended by ';' return 0, and the caller keeps the '&' as
    // text.
    if (j == digits || j >= n || s[j] != ';') return 0;
    // Zero, surrogates and too-large values still consume the whole reference but emit nothing:
    // "&#65;" gives 'A' and 5, while "&#0;" gives no bytes and 4. A valid value takes at most 4
    // bytes, and a 4-byte value needs at least 8 source characters, so the output stays within the
    // input's length.
    bool valid = value != 0 && value < k_saturated && !(value >= 0xD800 && value <= 0xDFFF);
    *count = valid ? mk_utf8_encode_char(value, out) : 0;
    return j + 1 - i;
}

size_t decode_entities(const char* s, size_t n, char* out) {
    size_t o = 0;
    size_t i = 0;
    while (i < n) {
        // memchr jumps to the next '&', so each plain stretch is copied as one block.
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
        // Four characters is the shortest possible numeric reference, as in "&#9;".
        if (used == 0 && rest >= 4 && s[i + 1] == '#') {
            size_t count = 0;
            used = decode_numeric(s, n, i, out + o, &count);
            o += count;
        }
        // An '&' that starts no known reference is kept as one literal byte, and the scan resumes
        // right after it.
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
    auto* out = static_cast<char*>(mk_mem_alloc(n + 1));
    if (out == nullptr) return nullptr;
    // Text without any '&' is copied straight. Otherwise decoding writes into the same n + 1
    // block, which fits because decoding never lengthens the text.
    size_t len = std::memchr(s, '&', n) ? decode_entities(s, n, out) : (std::memcpy(out, s, n), n);
    // An empty result, as from "&#0;" alone, gives null with *empty set. Callers then drop the
    // attribute or leave the value unset instead of storing an empty text.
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

// start and length index into the reader's text. For a quoted value they cover only the inside of
// the quotes.
struct Token {
    uint16_t kind;
    bool quoted;  // a text token that came from a quoted value
    size_t start;
    size_t length;
};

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

// pos and state persist between next_token calls. The state left by one token decides how the next
// byte is read: as tag syntax after "<", or as content after ">" and "/>".
struct Reader {
    const char* text;
    size_t length;
    size_t pos;
    uint16_t state;
};

// Loops through the states until a token is complete. Each pass first checks pos against the
// length, so input ending anywhere, even between tokens, reports MK_ERR_XML_TRUNCATED.
mk_error next_token(Reader& r, Token& t) {
    const char* s = r.text;
    size_t n = r.length;
    size_t start = 0;
    for (;;) {
        if (r.pos >= n) return MK_ERR_XML_TRUNCATED;
        char c = s[r.pos];
        switch (r.state) {
            case ST_TAG:
                if (c == '<') {
                    ++r.pos;
                    // The "<" is not returned yet, because the next byte decides between TOK_OPEN
                    // and TOK_END_OPEN.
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
                    // pos is not advanced, so ST_NAME_START sees the same character again and
                    // records it as the name's start.
                    r.state = ST_NAME_START;
                } else if (is_space(c)) {
                    ++r.pos;
                } else {
                    return MK_ERR_XML_BAD_CHAR;
                }
                break;
            // The byte after "<" is consumed only when it is '/', and reading returns to the tag
            // state. Whitespace between "<" and the name is therefore skipped, so "< a>" reads
            // like "<a>".
            case ST_AFTER_LT:
                r.state = ST_TAG;
                if (c == '/') {
                    ++r.pos;
                    t = {TOK_END_OPEN, false, r.pos - 2, 2};
                } else {
                    t = {TOK_OPEN, false, r.pos - 1, 1};
                }
                return MK_OK;
            // Leading whitespace in content is dropped here, but a text run keeps everything up to
            // the next "<", trailing whitespace included: "<a> x </a>" gives the value "x ".
            case ST_CONTENT:
                if (is_space(c)) {
                    ++r.pos;
                } else if (c == '<') {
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
                if (r.pos >= n) return MK_ERR_XML_TRUNCATED;
                r.state = ST_TAG;
                t = {TOK_TEXT, false, start, r.pos - start};
                return MK_OK;
            // An empty pair of quotes becomes a zero-length quoted text token, which parse_root
            // turns into removing the attribute.
            case ST_QUOTE_OPEN:
                if (c == '"') {
                    ++r.pos;
                    r.state = ST_TAG;
                    t = {TOK_TEXT, true, r.pos - 1, 0};
                    return MK_OK;
                }
                start = r.pos++;
                r.state = ST_QUOTED;
                break;
            case ST_QUOTED: {
                // A quoted value ends at the next '"', with no escape for a quote inside it. It
                // may hold "<", ">" and "&" raw; its entities are decoded later by decode_text.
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
                // The text token stops before "<" and leaves it unread, so the tag state takes it
                // as the next token.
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
                    // A '/' not followed by '>' comes back as TOK_SLASH without consuming the next
                    // byte, and parse_root refuses it as malformed.
                    r.state = ST_TAG;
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
    const mk_xml_skip_list* skip;
};

// Only an unquoted, non-empty text can be a name, so a quoted string in a name position is
// rejected.
bool is_name_token(const Token& t) { return t.kind == TOK_TEXT && !t.quoted && t.length > 0; }

// Entries match by exact length and ASCII case-insensitively, so a skip name "TRACK" drops both
// <track> and <Track>. Null entries are passed over.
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
    // Traced on <s a="1"><x/><y>t</y></s>: depth starts at 1, and "a", "=", "1" and ">" stay in
    // the tag. <x opens depth 2 and "/>" closes it, <y opens 2 again, "t" is text, </y> returns to
    // 1, and </s> reaches 0. End tag names are not matched against the open ones.
    uint64_t depth = 1;
    bool in_tag = true;
    Token t{};
    for (;;) {
        if (next_token(p.r, t) != MK_OK) return;
        if (in_tag) {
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
            if (next_token(p.r, t) != MK_OK || !is_name_token(t)) return;
            if (next_token(p.r, t) != MK_OK || t.kind != TOK_CLOSE) return;
            if (--depth == 0) return;
        } else if (t.kind != TOK_TEXT) {
            return;
        }
    }
}

// last_child lets each new child be appended without walking the sibling list.
struct Frame {
    mk_xml_elem* elem;
    mk_xml_elem* last_child;
};

// Parses the element whose "<" token was just read, with everything below it.
mk_error parse_root(Parser& p, mk_xml_elem** out) {
    // Only elements whose start tag ended in ">" take a frame. So depth is the number of unclosed
    // elements, and stack[depth - 1] is always the innermost one.
    Frame stack[MK_XML_MAX_DEPTH];
    uint32_t depth = 0;  // open elements on the stack
    mk_xml_elem* root = nullptr;
    const char* s = p.r.text;
    Token t{};
    mk_error err = MK_OK;

    // Every element is linked under root before anything else about it can fail, so freeing root
    // releases the whole partial tree.
    auto fail = [&](mk_error e) {
        mk_xml_elem_free(root);
        return e;
    };

    for (;;) {
        // A start tag: its "<" has been read.
        if ((err = next_token(p.r, t)) != MK_OK) return fail(err);
        if (!is_name_token(t)) return fail(MK_ERR_XML_MALFORMED);
        bool element_done = false;
        // A skipped root leaves nothing: the call succeeds with *out null. A skipped child adds
        // nothing, and parsing continues in its parent's content.
        if (in_skip_list(p.skip, s + t.start, t.length)) {
            skip_subtree(p);
            if (depth == 0) {
                *out = nullptr;
                return MK_OK;
            }
            element_done = true;
        } else {
            // The check comes before the rest of the tag is read, so even a self-closing element
            // one level too deep is malformed.
            if (depth == MK_XML_MAX_DEPTH) return fail(MK_ERR_XML_MALFORMED);
            auto* e = static_cast<mk_xml_elem*>(mk_mem_calloc(sizeof(mk_xml_elem)));
            if (e == nullptr) return fail(MK_ERR_XML_NOMEM);
            e->name = dup_span(s + t.start, t.length);
            // The element is linked before its name copy is checked, so a failed copy is freed
            // with root by fail.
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

            for (;;) {
                if ((err = next_token(p.r, t)) != MK_OK) return fail(err);
                if (t.kind == TOK_CLOSE) {
                    // Self-closing elements never take a frame; only a start tag ending in ">"
                    // opens content.
                    stack[depth++] = {e, nullptr};
                    break;
                }
                if (t.kind == TOK_EMPTY_CLOSE) {
                    element_done = true;
                    break;
                }
                if (!is_name_token(t)) return fail(MK_ERR_XML_MALFORMED);
                Token name = t;
                if ((err = next_token(p.r, t)) != MK_OK) return fail(err);
                if (t.kind != TOK_EQUALS) return fail(MK_ERR_XML_MALFORMED);
                if ((err = next_token(p.r, t)) != MK_OK) return fail(err);
                if (t.kind != TOK_TEXT) return fail(MK_ERR_XML_MALFORMED);
                bool empty = false;
                // A bare name is also accepted as a value, as in a=b. An empty quoted value, or
                // one that decodes to nothing, removes any earlier attribute of that name, so <a
                // x="1" x=""> ends with no x.
                char* value = t.length ? decode_text(s + t.start, t.length, &empty) : nullptr;
                if (t.length == 0 || empty) {
                    remove_attr(e, s + name.start, name.length);
                    continue;
                }
                if (value == nullptr) return fail(MK_ERR_XML_NOMEM);
                char* attr_name = dup_span(s + name.start, name.length);
                if (attr_name == nullptr) {
                    mk_str_free(&value);
                    return fail(MK_ERR_XML_NOMEM);
                }
                // attach_attr owns both texts from here on, even when it fails, so nothing more is
                // freed on failure.
                if ((err = attach_attr(e, attr_name, name.length, value)) != MK_OK) return fail(err);
            }
        }
        // A self-closing root is the whole document, and nothing after its "/>" is read.
        if (element_done && depth == 0) {
            *out = root;
            return MK_OK;
        }

        // Content of the innermost open element, until a child starts or the element ends.
        bool child_starts = false;
        while (!child_starts) {
            if ((err = next_token(p.r, t)) != MK_OK) return fail(err);
            // depth is at least 1 here. Either a frame was just pushed, or a skipped or
            // self-closing child ended while its parent stayed open.
            mk_xml_elem* top = stack[depth - 1].elem;
            if (t.kind == TOK_TEXT) {
                // Each element holds one text run, so text, then a child, then more text, as in
                // <a>x<b/>y</a>, is malformed. Whitespace-only runs never form a token and do not
                // count.
                if (top->value != nullptr) return fail(MK_ERR_XML_MALFORMED);
                bool empty = false;
                top->value = decode_text(s + t.start, t.length, &empty);
                if (top->value == nullptr && !empty) return fail(MK_ERR_XML_NOMEM);
            } else if (t.kind == TOK_OPEN) {
                child_starts = true;
            } else if (t.kind == TOK_END_OPEN) {
                if ((err = next_token(p.r, t)) != MK_OK) return fail(err);
                // The end tag must match the innermost open name exactly, case included, unlike
                // the skip list.
                if (!is_name_token(t) || std::strlen(top->name) != t.length ||
                    std::memcmp(top->name, s + t.start, t.length) != 0) {
                    return fail(MK_ERR_XML_MALFORMED);
                }
                if ((err = next_token(p.r, t)) != MK_OK) return fail(err);
                if (t.kind != TOK_CLOSE) return fail(MK_ERR_XML_MALFORMED);
                // The parse ends once the root closes, and bytes after the root's end tag are
                // never read.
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

mk_error parse_document(Parser& p, mk_xml_elem** out) {
    Reader& r = p.r;
    while (r.pos < r.length && is_space(r.text[r.pos])) ++r.pos;
    // Only whitespace may come before the document, and its first other byte must be '<'.
    if (r.pos >= r.length || r.text[r.pos] != '<') return MK_ERR_XML_MALFORMED;
    // A declaration must start with "<?xml" and ends at the first '?' after that, which must be
    // followed by '>'.
    if (r.pos + 1 < r.length && r.text[r.pos + 1] == '?') {
        // The length test makes sure the three bytes after "<?" exist before they are compared.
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
    // The first token must be "<". A "<!" or a further "<?" then fails inside parse_root, since
    // '!' and '?' are not tag characters.
    if (next_token(r, t) != MK_OK || t.kind != TOK_OPEN) return MK_ERR_XML_MALFORMED;
    return parse_root(p, out);
}

// ---------------------------------------------------------------------------------------------
// Writer: one pass measures, a second writes into a block of exactly that size.

struct Measure {
    size_t size = 0;
    void put(const char*, size_t n) { size += n; }
    void spaces(size_t n) { size += n; }
    // Each escape adds exactly the bytes Emit writes for it: 4 for "&lt;", 5 for "&amp;" and 6 for
    // "&apos;". The two must stay in step, because Emit writes without bounds into a block of
    // Measure's size.
    void escaped(const char* v) {
        for (; *v; ++v) {
            switch (*v) {
                case '<':
                case '>':
                    size += 4;
                    break;
                case '&':
                    size += 5;
                    break;
                case '\'':
                case '"':
                    size += 6;
                    break;
                default:
                    size += 1;
            }
        }
    }
};

// Emit relies on the size computed by Measure and never checks its remaining room.
struct Emit {
    char* out;
    void put(const char* s, size_t n) {
        std::memcpy(out, s, n);
        out += n;
    }
    void spaces(size_t n) {
        std::memset(out, ' ', n);
        out += n;
    }
    void escaped(const char* v) {
        for (;;) {
            const char* run = v;
            while (*v && *v != '<' && *v != '>' && *v != '&' && *v != '\'' && *v != '"') ++v;
            put(run, static_cast<size_t>(v - run));
            switch (*v) {
                case '\0':
                    return;
                case '<':
                    put("&lt;", 4);
                    break;
                case '>':
                    put("&gt;", 4);
                    break;
                case '&':
                    put("&amp;", 5);
                    break;
                case '\'':
                    put("&apos;", 6);
                    break;
                default:
                    put("&quot;", 6);
                    break;
            }
            ++v;
        }
    }
};

// Written without its terminator, followed by a line break when breaks are on.
constexpr char k_declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";

// Writes the tree; false (with the output incomplete) when an element has no name, as an element
// made with mk_xml_elem_alloc and never named has.
template <class Sink>
bool write_tree(Sink& out, const mk_xml_elem* root, bool declaration, bool indent, bool breaks,
                std::vector<const mk_xml_elem*>& stack) {
    auto line_break = [&] {
        if (breaks) out.put("\n", 1);
    };
    auto pad = [&](size_t level) {
        if (indent) out.spaces(2 * level);
    };
    auto end_tag = [&](const mk_xml_elem* e) {
        out.put("</", 2);
        out.put(e->name, std::strlen(e->name));
        out.put(">", 1);
        line_break();
    };
    if (declaration) {
        out.put(k_declaration, sizeof k_declaration - 1);
        line_break();
    }
    const mk_xml_elem* cur = root;
    for (;;) {
        // In the Emit pass this cannot fail, since Measure already walked the same tree and would
        // have stopped first.
        if (cur->name == nullptr || *cur->name == '\0') return false;
        // The stack holds the open ancestors, so its size is the nesting level, and each level
        // indents by two spaces.
        size_t level = stack.size();
        pad(level);
        out.put("<", 1);
        out.put(cur->name, std::strlen(cur->name));
        for (const mk_xml_attr* a = cur->attributes; a != nullptr; a = a->next) {
            out.put(" ", 1);
            out.put(a->name, std::strlen(a->name));
            out.put("=\"", 2);
            out.escaped(a->value);
            out.put("\"", 1);
        }
        out.put(">", 1);
        // An element with children writes its value on its own line before them. With indent and
        // breaks, a holding "v" with child b gives "<a>\n  v\n  <b></b>\n</a>\n".
        if (cur->first_child != nullptr) {
            line_break();
            if (cur->value != nullptr) {
                pad(level + 1);
                out.escaped(cur->value);
                line_break();
            }
            stack.push_back(cur);
            cur = cur->first_child;
            continue;
        }
        // A leaf keeps its value inline, as in "<b>v</b>"; without breaks the whole document runs
        // on one line.
        if (cur->value != nullptr) out.escaped(cur->value);
        end_tag(cur);
        // Climb until an element with a further sibling is found.
        for (;;) {
            // The empty-stack test comes before the sibling test, so the root's own siblings are
            // never written.
            if (stack.empty()) return true;
            if (cur->next_sibling != nullptr) {
                cur = cur->next_sibling;
                break;
            }
            // The parent's end tag is padded to the parent's level, which is the stack size after
            // the pop.
            cur = stack.back();
            stack.pop_back();
            pad(stack.size());
            end_tag(cur);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Copies.

mk_xml_elem* copy_node(const mk_xml_elem* src) {
    // calloc leaves the child and sibling links null, so a node copy never shares links with its
    // source.
    auto* e = static_cast<mk_xml_elem*>(mk_mem_calloc(sizeof(mk_xml_elem)));
    if (e == nullptr) return nullptr;
    bool ok = true;
    if (src->name != nullptr) ok = (e->name = dup_text(src->name)) != nullptr;
    if (ok && src->value != nullptr) ok = (e->value = dup_text(src->value)) != nullptr;
    mk_xml_attr** link = &e->attributes;
    for (const mk_xml_attr* a = src->attributes; ok && a != nullptr; a = a->next) {
        // Each attribute is linked before its texts are copied, so on any failure free_node_fields
        // releases the partial list with the rest.
        auto* c = static_cast<mk_xml_attr*>(mk_mem_calloc(sizeof(mk_xml_attr)));
        if (c == nullptr) {
            ok = false;
            break;
        }
        *link = c;
        link = &c->next;
        // dup_text needs both texts, and every attribute made by this file's functions has a name
        // and a non-empty value.
        c->name = dup_text(a->name);
        c->value = dup_text(a->value);
        ok = c->name != nullptr && c->value != nullptr;
    }
    if (!ok) {
        free_node_fields(e);
        mk_mem_free(e);
        return nullptr;
    }
    return e;
}

// Compares names (two nulls count as equal), values, attributes in list order, and child counts;
// the caller compares the children themselves. The same attributes in a different order make two
// elements unequal.
bool node_equal(const mk_xml_elem* a, const mk_xml_elem* b) {
    if (!same_name(a->name, b->name) && !(a->name == nullptr && b->name == nullptr)) return false;
    if ((a->value == nullptr) != (b->value == nullptr)) return false;
    if (a->value != nullptr && std::strcmp(a->value, b->value) != 0) return false;
    const mk_xml_attr* x = a->attributes;
    const mk_xml_attr* y = b->attributes;
    for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
        if (std::strcmp(x->name, y->name) != 0 || std::strcmp(x->value, y->value) != 0) return false;
    }
    if (x != nullptr || y != nullptr) return false;
    return mk_xml_elem_child_count(a) == mk_xml_elem_child_count(b);
}

// Splits a path into its steps; false when a step is empty.
bool next_step(const char*& path, const char** step, size_t* len) {
    // Moves path past the step and its slash: "a/b" gives the step "a" of length 1 and leaves "b",
    // while "a//b" yields an empty second step.
    const char* slash = std::strchr(path, '/');
    *step = path;
    *len = slash ? static_cast<size_t>(slash - path) : std::strlen(path);
    path = slash ? slash + 1 : path + *len;
    return *len > 0;
}

mk_xml_elem* find_child_span(const mk_xml_elem* e, const char* name, size_t len) {
    // Names match exactly, case included, and the first match wins.
    for (mk_xml_elem* c = e->first_child; c != nullptr; c = c->next_sibling) {
        if (c->name != nullptr && std::strlen(c->name) == len && std::memcmp(c->name, name, len) == 0)
            return c;
    }
    return nullptr;
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Elements and attributes.

mk_xml_elem* mk_xml_elem_alloc() { return static_cast<mk_xml_elem*>(mk_mem_calloc(sizeof(mk_xml_elem))); }

mk_xml_elem* mk_xml_elem_create(const char* name, const char* value) {
    // An empty value is stored as no value, so create("x", "") and create("x", nullptr) give the
    // same element.
    if (name == nullptr || *name == '\0') return nullptr;
    mk_xml_elem* e = mk_xml_elem_alloc();
    if (e == nullptr) return nullptr;
    e->name = dup_text(name);
    // The value is copied only after the name copy succeeded, and the name is checked afterwards,
    // so either failure frees the half-made element.
    if (e->name != nullptr && value != nullptr && *value != '\0') {
        e->value = dup_text(value);
        if (e->value == nullptr) {
            mk_xml_elem_free(e);
            return nullptr;
        }
    }
    if (e->name == nullptr) {
        mk_xml_elem_free(e);
        return nullptr;
    }
    return e;
}

// With deep 0 the copy has the element's own name, value and attributes, but no children and no
// sibling.
mk_xml_elem* mk_xml_elem_copy(const mk_xml_elem* element, int deep) {
    if (element == nullptr) return nullptr;
    mk_xml_elem* root = copy_node(element);
    if (root == nullptr || !deep) return root;
    try {
        // Each entry pairs a source with the copy whose child list is still to be filled. A whole
        // sibling list is copied in order before its members' children, and every copy is linked
        // under root at once, so freeing root on failure releases all of them.
        std::vector<std::pair<const mk_xml_elem*, mk_xml_elem*>> work{{element, root}};
        while (!work.empty()) {
            auto [src, dst] = work.back();
            work.pop_back();
            mk_xml_elem** link = &dst->first_child;
            for (const mk_xml_elem* c = src->first_child; c != nullptr; c = c->next_sibling) {
                mk_xml_elem* copy = copy_node(c);
                if (copy == nullptr) {
                    mk_xml_elem_free(root);
                    return nullptr;
                }
                *link = copy;
                link = &copy->next_sibling;
                if (c->first_child != nullptr) work.emplace_back(c, copy);
            }
        }
    } catch (const std::bad_alloc&) {
        mk_xml_elem_free(root);
        return nullptr;
    }
    return root;
}

void mk_xml_elem_free(mk_xml_elem* element) {
    if (element == nullptr) return;
    // Splices each element's children into the chain in front of its own siblings, so the whole
    // subtree is freed in one loop without recursion or a stack. The element's own siblings are
    // not part of its subtree.
    element->next_sibling = nullptr;
    mk_xml_elem* cur = element;
    while (cur != nullptr) {
        // For a with children b and c, the chain becomes a, b, c: a is freed, then b, whose own
        // children would be spliced in before c.
        if (cur->first_child != nullptr) {
            mk_xml_elem* last = cur->first_child;
            while (last->next_sibling != nullptr) last = last->next_sibling;
            last->next_sibling = cur->next_sibling;
            cur->next_sibling = cur->first_child;
            cur->first_child = nullptr;
        }
        mk_xml_elem* next = cur->next_sibling;
        free_node_fields(cur);
        mk_mem_free(cur);
        cur = next;
    }
}

void mk_xml_elem_free_ref(mk_xml_elem** element) {
    if (element == nullptr) return;
    mk_xml_elem_free(*element);
    *element = nullptr;
}

const char* mk_xml_elem_name(const mk_xml_elem* element) { return element ? element->name : nullptr; }

const char* mk_xml_elem_value(const mk_xml_elem* element) { return element ? element->value : nullptr; }

mk_error mk_xml_elem_set_name(mk_xml_elem* element, const char* name) {
    // The copy is made before the old name is freed, so a failure leaves the element unchanged.
    if (element == nullptr || name == nullptr || *name == '\0') return MK_ERR_XML_BAD_ARG;
    char* copy = dup_text(name);
    if (copy == nullptr) return MK_ERR_XML_NOMEM;
    mk_str_free(&element->name);
    element->name = copy;
    return MK_OK;
}

mk_error mk_xml_elem_set_value(mk_xml_elem* element, const char* text) {
    if (element == nullptr) return MK_ERR_XML_BAD_ARG;
    char* copy = nullptr;
    // Null or empty text clears the value, stored as null just as the parser does. The old value
    // is freed only after the copy succeeded.
    if (text != nullptr && *text != '\0') {
        copy = dup_text(text);
        if (copy == nullptr) return MK_ERR_XML_NOMEM;
    }
    mk_str_free(&element->value);
    element->value = copy;
    return MK_OK;
}

uint32_t mk_xml_elem_attr_count(const mk_xml_elem* element) {
    uint32_t n = 0;
    for (const mk_xml_attr* a = element ? element->attributes : nullptr; a != nullptr; a = a->next) ++n;
    return n;
}

// An index past the end gives null.
static const mk_xml_attr* attr_at(const mk_xml_elem* element, uint32_t index) {
    const mk_xml_attr* a = element ? element->attributes : nullptr;
    while (a != nullptr && index-- > 0) a = a->next;
    return a;
}

const char* mk_xml_elem_attr_name_at(const mk_xml_elem* element, uint32_t index) {
    const mk_xml_attr* a = attr_at(element, index);
    return a ? a->name : nullptr;
}

const char* mk_xml_elem_attr_value_at(const mk_xml_elem* element, uint32_t index) {
    const mk_xml_attr* a = attr_at(element, index);
    return a ? a->value : nullptr;
}

const char* mk_xml_elem_get_attr(const mk_xml_elem* element, const char* name) {
    if (element == nullptr || name == nullptr) return nullptr;
    // Matching is case-sensitive, and attach_attr keeps names unique within the list.
    for (const mk_xml_attr* a = element->attributes; a != nullptr; a = a->next) {
        if (std::strcmp(a->name, name) == 0) return a->value;
    }
    return nullptr;
}

mk_error mk_xml_elem_set_attr(mk_xml_elem* element, const char* name, const char* value) {
    if (element == nullptr || name == nullptr || *name == '\0') return MK_ERR_XML_BAD_ARG;
    size_t len = std::strlen(name);
    // A null or empty value removes the attribute, matching how the parser treats "".
    if (value == nullptr || *value == '\0') {
        remove_attr(element, name, len);
        return MK_OK;
    }
    char* name_copy = dup_span(name, len);
    char* value_copy = dup_text(value);
    if (name_copy == nullptr || value_copy == nullptr) {
        mk_str_free(&name_copy);
        mk_str_free(&value_copy);
        return MK_ERR_XML_NOMEM;
    }
    // A replaced attribute moves to the end of the list.
    return attach_attr(element, name_copy, len, value_copy);
}

mk_error mk_xml_elem_set_attr_long(mk_xml_elem* element, const char* name, int32_t number) {
    // 16 bytes fit the longest int32, "-2147483648": eleven characters and a terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%" PRId32, number);
    return mk_xml_elem_set_attr(element, name, text);
}

// -------------------------------------------------------------------------------------------------
// Children.

uint32_t mk_xml_elem_child_count(const mk_xml_elem* element) {
    uint32_t n = 0;
    for (const mk_xml_elem* c = element ? element->first_child : nullptr; c != nullptr; c = c->next_sibling)
        ++n;
    return n;
}

mk_xml_elem* mk_xml_elem_child_at(const mk_xml_elem* element, uint32_t index) {
    mk_xml_elem* c = element ? element->first_child : nullptr;
    while (c != nullptr && index-- > 0) c = c->next_sibling;
    return c;
}

mk_xml_elem* mk_xml_elem_next_sibling(const mk_xml_elem* element) {
    return element ? element->next_sibling : nullptr;
}

mk_xml_elem* mk_xml_elem_find_child(const mk_xml_elem* element, const char* name) {
    if (element == nullptr || name == nullptr) return nullptr;
    return find_child_span(element, name, std::strlen(name));
}

uint32_t mk_xml_elem_count_named(const mk_xml_elem* element, const char* name) {
    if (element == nullptr || name == nullptr) return 0;
    uint32_t n = 0;
    for (const mk_xml_elem* c = element->first_child; c != nullptr; c = c->next_sibling) {
        if (same_name(c->name, name)) ++n;
    }
    return n;
}

mk_xml_elem* mk_xml_elem_next_named(const mk_xml_elem* element, const char* name, mk_xml_cursor* cursor) {
    if (element == nullptr || name == nullptr || cursor == nullptr) return nullptr;
    // The cursor holds the address of the sibling after the previous match, so each call resumes
    // there. It becomes 0 when the match is the last sibling or no match is found, and the sibling
    // it names must stay in the tree between calls.
    mk_xml_elem* c =
        *cursor == MK_XML_CURSOR_START ? element->first_child : reinterpret_cast<mk_xml_elem*>(*cursor);
    while (c != nullptr && !same_name(c->name, name)) c = c->next_sibling;
    *cursor = c ? reinterpret_cast<mk_xml_cursor>(c->next_sibling) : 0;
    return c;
}

mk_error mk_xml_elem_append_child(mk_xml_elem* parent, mk_xml_elem* child) {
    if (parent == nullptr || child == nullptr) return MK_ERR_XML_BAD_ARG;
    // The child keeps any siblings already chained after it. They all join the end of parent's
    // list and are freed with parent from then on.
    mk_xml_elem** link = &parent->first_child;
    while (*link != nullptr) link = &(*link)->next_sibling;
    *link = child;
    return MK_OK;
}

mk_error mk_xml_elem_remove_child(mk_xml_elem* parent, mk_xml_elem* child, int free_child) {
    if (parent == nullptr || child == nullptr) return MK_ERR_XML_BAD_ARG;
    // With free_child 0 the detached subtree, now without a sibling, goes back to the caller to
    // keep or free.
    for (mk_xml_elem** link = &parent->first_child; *link != nullptr; link = &(*link)->next_sibling) {
        if (*link == child) {
            *link = child->next_sibling;
            child->next_sibling = nullptr;
            if (free_child) mk_xml_elem_free(child);
            return MK_OK;
        }
    }
    // A child that is not directly under parent gives MK_ERR_XML_NO_PATH, and nothing changes.
    return MK_ERR_XML_NO_PATH;
}

// -------------------------------------------------------------------------------------------------
// Paths.

const char* mk_xml_elem_value_at_path(const mk_xml_elem* element, const char* path) {
    if (element == nullptr || path == nullptr) return nullptr;
    const mk_xml_elem* cur = element;
    // An empty path answers the element's own value. At each step the first child of that name is
    // taken.
    while (*path != '\0') {
        const char* step;
        size_t len;
        if (!next_step(path, &step, &len)) return nullptr;
        cur = find_child_span(cur, step, len);
        if (cur == nullptr) return nullptr;
    }
    return cur->value;
}

mk_error mk_xml_elem_set_value_at_path(mk_xml_elem* element, const char* path, const char* text, int create) {
    if (element == nullptr || path == nullptr || *path == '\0') return MK_ERR_XML_BAD_ARG;
    // Every step is checked before anything is created.
    for (const char* p = path; *p != '\0';) {
        const char* step;
        size_t len;
        if (!next_step(p, &step, &len)) return MK_ERR_XML_BAD_ARG;
        // Catches a trailing slash, as in "a/", which leaves an empty last step that next_step
        // would never be called on.
        if (*p == '\0' && p[-1] == '/') return MK_ERR_XML_BAD_ARG;
    }
    mk_xml_elem* cur = element;
    while (*path != '\0') {
        const char* step;
        size_t len;
        next_step(path, &step, &len);
        // Existing children are reused, so only the missing tail of the path is created, each new
        // element appended last.
        mk_xml_elem* next = find_child_span(cur, step, len);
        if (next == nullptr) {
            if (!create) return MK_ERR_XML_NO_PATH;
            // If an allocation fails here, elements created by earlier steps stay in the tree.
            next = mk_xml_elem_alloc();
            if (next == nullptr || (next->name = dup_span(step, len)) == nullptr) {
                mk_xml_elem_free(next);
                return MK_ERR_XML_NOMEM;
            }
            mk_xml_elem_append_child(cur, next);
        }
        cur = next;
    }
    // Only the last element gets the value; any intermediate elements created on the way have
    // none.
    return mk_xml_elem_set_value(cur, text);
}

mk_error mk_xml_elem_set_uint_at_path(mk_xml_elem* element, const char* path, uint32_t number, int create) {
    // 16 bytes fit the largest uint32, ten digits, plus a terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%" PRIu32, number);
    return mk_xml_elem_set_value_at_path(element, path, text, create);
}

bool mk_xml_elem_equal(const mk_xml_elem* a, const mk_xml_elem* b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (!node_equal(a, b)) return false;
    try {
        // node_equal has already checked that each pair has the same number of children, so
        // stepping both lists together pairs every child. A failed allocation reports the trees as
        // unequal.
        std::vector<std::pair<const mk_xml_elem*, const mk_xml_elem*>> work{{a, b}};
        while (!work.empty()) {
            auto [x, y] = work.back();
            work.pop_back();
            const mk_xml_elem* cx = x->first_child;
            const mk_xml_elem* cy = y->first_child;
            for (; cx != nullptr && cy != nullptr; cx = cx->next_sibling, cy = cy->next_sibling) {
                if (!node_equal(cx, cy)) return false;
                if (cx->first_child != nullptr) work.emplace_back(cx, cy);
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// -------------------------------------------------------------------------------------------------
// Parsing.

mk_error mk_xml_elem_parse_buffer(const char* text, size_t length, const mk_xml_skip_list* skip,
                                  mk_xml_elem** out) {
    // *out is cleared first, so every failure, argument errors included, leaves it null.
    if (out != nullptr) *out = nullptr;
    if (text == nullptr || length == 0 || out == nullptr) return MK_ERR_XML_BAD_ARG;
    // Parsing starts in the tag state at byte 0. The reader stays within length and needs no
    // terminator.
    Parser p{{text, length, 0, ST_TAG}, skip};
    return parse_document(p, out);
}

mk_error mk_xml_elem_parse_text(const char* text, const mk_xml_skip_list* skip, mk_xml_elem** out) {
    if (text == nullptr) {
        if (out != nullptr) *out = nullptr;
        return MK_ERR_XML_BAD_ARG;
    }
    // strlen fixes the length, so an embedded zero byte ends the document.
    return mk_xml_elem_parse_buffer(text, std::strlen(text), skip, out);
}

// -------------------------------------------------------------------------------------------------
// Files.

mk_error mk_xml_load_file(mk_xml_elem** out, const char* path) {
    if (out != nullptr) *out = nullptr;
    if (out == nullptr || path == nullptr) return MK_ERR_XMLFILE_BAD_ARG;
    mk_host_handle h = mk_fs_open(path, MK_FS_READ);
    if (h == -1) return mk_fs_last_error();
    // A negative size means failure, and the error comes from mk_fs_last_error.
    int32_t size = mk_fs_size(h);
    if (size < 0) {
        mk_error err = mk_fs_last_error();
        mk_fs_close(h);
        return err;
    }
    // One byte more for the terminator that parse_text needs.
    auto* text = static_cast<char*>(mk_mem_alloc(static_cast<size_t>(size) + 1));
    if (text == nullptr) {
        mk_fs_close(h);
        return MK_ERR_XMLFILE_NOMEM;
    }
    size_t got = 0;
    while (got < static_cast<size_t>(size)) {
        int32_t n = mk_fs_read(h, text + got, static_cast<uint32_t>(size - got));
        if (n < 0) {
            mk_error err = mk_fs_last_error();
            mk_fs_close(h);
            mk_mem_free(text);
            return err;
        }
        // A read of 0 before the expected size ends the loop, and only the bytes read so far are
        // parsed.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    mk_fs_close(h);
    text[got] = '\0';
    mk_error err = mk_xml_elem_parse_text(text, nullptr, out);
    mk_mem_free(text);
    return err;
}

mk_error mk_xml_save_file(const mk_xml_elem* tree, const char* path) {
    if (tree == nullptr || path == nullptr) return MK_ERR_XMLFILE_BAD_ARG;
    // Files are always written with the declaration, indentation and line breaks.
    char* text = mk_xml_write_document(tree, 1, 1, 1);
    if (text == nullptr) return MK_ERR_XMLFILE_NOMEM;
    size_t length = std::strlen(text);
    size_t path_len = std::strlen(path);
    // Room for ".tmp" and its terminator after the path.
    auto* temp = static_cast<char*>(mk_mem_alloc(path_len + 5));
    if (temp == nullptr) {
        mk_mem_free(text);
        return MK_ERR_XMLFILE_NOMEM;
    }
    std::memcpy(temp, path, path_len);
    std::memcpy(temp + path_len, ".tmp", 5);

    // The document holds the user's registration: the replacement's temporary file is its owner's
    // only from the moment it exists.
    mk_error err = MK_OK;
    // The write goes through a replacement handle opened with both the target and the temporary
    // path. It is committed only when every step was written, and abandoned otherwise.
    mk_host_handle h = mk_host_replace_open(0, path, temp, MK_HOST_WRITE);
    if (h == MK_HOST_NO_HANDLE) {
        mk_host_take_error(0);
        err = MK_FS_ERR_IO;
    } else {
        // Writes in steps of 1 MiB, so each count fits the uint32_t passed and the int32_t result
        // compared against it.
        constexpr size_t k_step = 1u << 20;
        for (size_t done = 0; done < length && err == MK_OK;) {
            uint32_t step = static_cast<uint32_t>(length - done < k_step ? length - done : k_step);
            int32_t n = mk_fs_write(h, text + done, step);
            // A short write counts as failure. When mk_fs_last_error reports nothing, MK_FS_ERR_IO
            // is used, and the loop stops at the first failure.
            if (n != static_cast<int32_t>(step)) {
                err = mk_fs_last_error();
                if (err == MK_OK) err = MK_FS_ERR_IO;
            }
            done += step;
        }
        if (err != MK_OK) {
            mk_host_replace_abandon(h);
        } else if (mk_host_replace_commit(h) != MK_HOST_OK) {
            mk_host_take_error(0);
            err = MK_FS_ERR_IO;
        }
    }
    mk_mem_free(temp);
    mk_mem_free(text);
    return err;
}

// -------------------------------------------------------------------------------------------------
// Writing.

char* mk_xml_write_document(const mk_xml_elem* tree, int with_declaration, int indent, int line_breaks) {
    if (tree == nullptr) return nullptr;
    try {
        std::vector<const mk_xml_elem*> stack;
        Measure m;
        // The first pass both sizes the text and checks every name, so the second writes into
        // exactly m.size + 1 bytes.
        if (!write_tree(m, tree, with_declaration != 0, indent != 0, line_breaks != 0, stack)) return nullptr;
        auto* text = static_cast<char*>(mk_mem_alloc(m.size + 1));
        if (text == nullptr) return nullptr;
        Emit e{text};
        stack.clear();
        // The result is not checked because the same tree already passed the measuring walk. The
        // stack was cleared so that levels start at zero again.
        write_tree(e, tree, with_declaration != 0, indent != 0, line_breaks != 0, stack);
        *e.out = '\0';
        return text;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// -------------------------------------------------------------------------------------------------
// Convenience layer.

mk_xml_elem* mk_xml_new_node(const char* name, const char* value) { return mk_xml_elem_create(name, value); }

mk_error mk_xml_add_new_child(mk_xml_elem* parent, mk_error previous_error, const char* name,
                              const char* value, mk_xml_elem** out_child) {
    // An earlier failure is passed on untouched, so a run of chained calls can be checked once at
    // the end.
    if (previous_error != MK_OK) return previous_error;
    if (parent == nullptr) return MK_ERR_XML_BAD_ARG;
    mk_xml_elem* child = mk_xml_elem_create(name, value);
    // create returns null for a null or empty name as well as for a failed allocation, and both
    // cases report MK_ERR_XML_NOMEM.
    if (child == nullptr) return MK_ERR_XML_NOMEM;
    mk_xml_elem_append_child(parent, child);
    if (out_child != nullptr) *out_child = child;
    return MK_OK;
}

// Both answer the element operation's result: a child that was not appended stays the caller's to
// free, so a failure must not read as success.
mk_error mk_xml_append_child(mk_xml_elem* parent, mk_xml_elem* child) {
    return mk_xml_elem_append_child(parent, child);
}

mk_error mk_xml_remove_child(mk_xml_elem* parent, mk_xml_elem* child, int free_child) {
    return mk_xml_elem_remove_child(parent, child, free_child);
}

void mk_xml_free_tree(mk_xml_elem** tree) { mk_xml_elem_free_ref(tree); }
void mk_xml_free_node(mk_xml_elem* node) { mk_xml_elem_free(node); }
mk_xml_elem* mk_xml_clone(const mk_xml_elem* element, int deep) { return mk_xml_elem_copy(element, deep); }

mk_error mk_xml_set_attribute(mk_xml_elem* element, const char* name, const char* value) {
    return mk_xml_elem_set_attr(element, name, value);
}

mk_error mk_xml_set_attribute_chained(mk_xml_elem* element, mk_error previous_error, const char* name,
                                      const char* value) {
    // Chains the same way as mk_xml_add_new_child, skipping the work after an earlier failure.
    if (previous_error != MK_OK) return previous_error;
    return mk_xml_elem_set_attr(element, name, value);
}

const char* mk_xml_get_attribute(const mk_xml_elem* element, const char* name) {
    return mk_xml_elem_get_attr(element, name);
}
mk_xml_elem* mk_xml_find_child(const mk_xml_elem* element, const char* name) {
    return mk_xml_elem_find_child(element, name);
}
mk_xml_elem* mk_xml_child_at(const mk_xml_elem* element, uint32_t index) {
    return mk_xml_elem_child_at(element, index);
}
uint32_t mk_xml_child_count(const mk_xml_elem* element) { return mk_xml_elem_child_count(element); }
const char* mk_xml_child_name_at(const mk_xml_elem* element, uint32_t index) {
    // Null for an index past the last child.
    return mk_xml_elem_name(mk_xml_elem_child_at(element, index));
}
const char* mk_xml_node_name(const mk_xml_elem* element) { return mk_xml_elem_name(element); }
const char* mk_xml_node_text(const mk_xml_elem* element) { return mk_xml_elem_value(element); }
const char* mk_xml_text_at_path(const mk_xml_elem* element, const char* path) {
    return mk_xml_elem_value_at_path(element, path);
}
mk_error mk_xml_parse(const char* text, mk_xml_elem** out) {
    // Parses without a skip list, so every element is kept.
    return mk_xml_elem_parse_text(text, nullptr, out);
}
char* mk_xml_to_text(const mk_xml_elem* tree, int with_declaration, int indent, int line_breaks) {
    return mk_xml_write_document(tree, with_declaration, indent, line_breaks);
}
