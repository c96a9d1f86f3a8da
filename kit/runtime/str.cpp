// String helpers and the kit's format engine.
//
// The engine is bounded from the start: it writes into the caller's buffer up to its size and keeps
// counting past it, so no shared work area exists and two threads may format at once.
#include "kit/runtime/str.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kit/runtime/mem.h"
#include "kit/runtime/secret.h"

namespace {

// Maps whatever the C library returns to -1, 0 or 1, so callers never depend on the magnitude;
// int16_t matches the result type of the mk_str_ compares.
int16_t sign_of(int v) { return static_cast<int16_t>(v < 0 ? -1 : (v > 0 ? 1 : 0)); }

// Output with a bound: characters past the room are counted, not written.
struct Sink {
    // Next place to write; after formatting it points just past the last written character, which
    // is where mk_vformat puts the terminator.
    char* out;
    size_t room;  // characters that may still be written (the terminator excluded)
    // Every character the whole text has, written or dropped; 64 bits so long outputs cannot wrap
    // before clamp_count.
    int64_t count = 0;

    // Once room reaches 0, characters are dropped but still counted, which is how a result of size
    // or more reveals a cut.
    void put(char c) {
        if (room > 0) {
            *out++ = c;
            --room;
        }
        ++count;
    }
    void put(const char* s, size_t n) {
        for (size_t i = 0; i < n; ++i) put(s[i]);
    }
    void fill(char c, size_t n) {
        for (size_t i = 0; i < n; ++i) put(c);
    }
};

// One per "%", built fresh each time; fill becomes '0' only when the width starts with a zero.
struct Conversion {
    bool space = false, plus = false, alt = false, left = false;
    char fill = ' ';
    size_t width = 0;
    bool has_precision = false;
    size_t precision = 0;
    char size = 0;  // 'h', 'l', 'L', 'N', 'F' or 0
};

// Digits of v in the given base, most significant first, into buf (32 bytes); answers their count.
size_t to_digits(uint64_t v, unsigned base, bool upper, char* buf) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits are gathered least significant first and then reversed; 32 bytes hold the longest
    // 64-bit value in base 8 (22 digits). The do-while makes 0 give "0". Example: 255 in base 16
    // gives tmp "ff", then buf "ff", count 2.
    char tmp[32];
    size_t n = 0;
    do {
        tmp[n++] = digits[v % base];
        v /= base;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
    return n;
}

// Emits prefix, the digits zero-extended to the precision, and the field fill around them.
void emit_number(Sink& sink, const Conversion& conversion, const char* prefix, const char* digits,
                 size_t ndigits) {
    // Precision is a minimum digit count: "%.5d" of 42 has ndigits 2, zeros 3, giving "00042".
    size_t zeros =
        (conversion.has_precision && conversion.precision > ndigits) ? conversion.precision - ndigits : 0;
    size_t plen = std::strlen(prefix);
    size_t len = plen + zeros + ndigits;
    // The width counts prefix, zeros and digits: "%#6.4x" of 0x1f has 2 + 2 + 2 = 6 characters, so
    // pad is 0.
    size_t pad = conversion.width > len ? conversion.width - len : 0;
    if (!conversion.left) sink.fill(conversion.fill, pad);
    sink.put(prefix, plen);
    sink.fill('0', zeros);
    sink.put(digits, ndigits);
    if (conversion.left) sink.fill(conversion.fill, pad);
}

void emit_text(Sink& sink, const Conversion& conversion, const char* text, size_t len) {
    // Same padding as numbers without prefix or zeros; for %s the precision is already applied
    // through len.
    size_t pad = conversion.width > len ? conversion.width - len : 0;
    if (!conversion.left) sink.fill(conversion.fill, pad);
    sink.put(text, len);
    if (conversion.left) sink.fill(conversion.fill, pad);
}

// A width or precision given as "*": the next argument, negative becomes 0.
size_t star_argument(va_list& ap) {
    // Read as int because of argument promotion; a negative value only gives no width and does not
    // turn on left justification.
    int v = va_arg(ap, int);
    return v < 0 ? 0 : static_cast<size_t>(v);
}

// Reads a decimal count of the format, saturating far beyond any sensible field.
size_t read_count(const char*& p) {
    // Digits past the limit are still consumed but no longer added: "12345678" gives 1234567.
    size_t v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < 1000000) v = v * 10 + static_cast<size_t>(*p - '0');
        ++p;
    }
    return v;
}

// "h" reads an int (shorts are promoted) and sign-extends its low 16 bits: 0x18000 gives -32768.
// "l" reads a long and keeps 32 bits.
int32_t signed_argument(va_list& ap, char size) {
    if (size == 'l') return static_cast<int32_t>(va_arg(ap, long));
    int v = va_arg(ap, int);
    if (size == 'h') return static_cast<int16_t>(v);
    return static_cast<int32_t>(v);
}

// "h" keeps the low 16 bits: 70000 gives 4464.
uint32_t unsigned_argument(va_list& ap, char size) {
    if (size == 'l') return static_cast<uint32_t>(va_arg(ap, unsigned long));
    unsigned v = va_arg(ap, unsigned);
    if (size == 'h') return static_cast<uint16_t>(v);
    return static_cast<uint32_t>(v);
}

// After a "%" the parts are read in the order flags, width, precision, size letters, conversion
// character; with several size letters the last one wins.
void format_into(Sink& sink, const char* p, va_list& ap) {
    while (*p != '\0') {
        if (*p != '%') {
            sink.put(*p++);
            continue;
        }
        ++p;
        Conversion conversion;
        for (;; ++p) {
            if (*p == ' ')
                conversion.space = true;
            else if (*p == '+')
                conversion.plus = true;
            else if (*p == '#')
                conversion.alt = true;
            else if (*p == '-')
                conversion.left = true;
            else
                break;
        }
        // A "*" width takes its int from the arguments before the value itself, in the order of
        // the format.
        if (*p == '*') {
            conversion.width = star_argument(ap);
            ++p;
        } else {
            // The '0' is seen only as the first character after the flags, and read_count then
            // reads it as part of the number: "%05d" sets fill '0' and width 5.
            if (*p == '0') conversion.fill = '0';
            conversion.width = read_count(p);
        }
        // A '.' with no digits gives precision 0, so "%.s" prints nothing of the string.
        if (*p == '.') {
            ++p;
            conversion.has_precision = true;
            if (*p == '*') {
                conversion.precision = star_argument(ap);
                ++p;
            } else {
                conversion.precision = read_count(p);
            }
        }
        while (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'N' || *p == 'F') conversion.size = *p++;
        // A "%" at the end of the format stops the output; any "*" arguments of that conversion
        // are already consumed.
        char conv = *p;
        if (conv == '\0') break;
        ++p;
        // Shared by the numeric cases; 32 bytes is what to_digits may write.
        char digits[32];
        switch (conv) {
            case 'c': {
                // Only the low byte of the promoted int is printed.
                char c = static_cast<char>(va_arg(ap, int) & 0xFF);
                emit_text(sink, conversion, &c, 1);
                break;
            }
            case 'd':
            case 'i': {
                int32_t v = signed_argument(ap, conversion.size);
                // Negated in 64 bits so INT32_MIN works: -(-2147483648) is 2147483648, which a
                // 32-bit negation could not hold.
                uint64_t magnitude =
                    v < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
                // A minus always wins; for other values '+' wins over ' '.
                const char* prefix = v < 0 ? "-" : (conversion.plus ? "+" : (conversion.space ? " " : ""));
                emit_number(sink, conversion, prefix, digits, to_digits(magnitude, 10, false, digits));
                break;
            }
            case 'u': {
                uint32_t v = unsigned_argument(ap, conversion.size);
                emit_number(sink, conversion, "", digits, to_digits(v, 10, false, digits));
                break;
            }
            case 'o': {
                uint32_t v = unsigned_argument(ap, conversion.size);
                // The "#" prefix "0" is added only for non-zero values; zero prints "0" by itself.
                emit_number(sink, conversion, (conversion.alt && v != 0) ? "0" : "", digits,
                            to_digits(v, 8, false, digits));
                break;
            }
            case 'x':
            case 'X': {
                uint32_t v = unsigned_argument(ap, conversion.size);
                const char* prefix = (conversion.alt && v != 0) ? (conv == 'x' ? "0x" : "0X") : "";
                emit_number(sink, conversion, prefix, digits, to_digits(v, 16, conv == 'X', digits));
                break;
            }
            case 'p': {
                // Eight digits (four with "N"), more when the address needs them.
                auto v = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
                // "N" keeps the low 16 bits: 0x12345678 prints as "5678".
                if (conversion.size == 'N') v &= 0xFFFF;
                size_t n = to_digits(v, 16, true, digits);
                size_t want = conversion.size == 'N' ? 4 : 8;
                // The forced precision is a minimum on a copy of the field: 0xABC prints as
                // "00000ABC", while an address of 12 hex digits prints all 12.
                Conversion field = conversion;
                field.has_precision = true;
                field.precision = want;
                emit_number(sink, field, "", digits, n);
                break;
            }
            case 's': {
                const char* s = va_arg(ap, const char*);
                // The text "NULL" then obeys precision and width like any string: "%.2s" of null
                // gives "NU".
                if (s == nullptr) s = "NULL";
                // With a precision the scan is bounded by strnlen, so the text need not be
                // terminated within those bytes.
                size_t len = conversion.has_precision ? strnlen(s, conversion.precision) : std::strlen(s);
                emit_text(sink, conversion, s, len);
                break;
            }
            default:
                // The character itself, with width applied: "%5%" gives four blanks and "%". No
                // argument is read, so "%n" prints "n".
                emit_text(sink, conversion, &conv, 1);
                break;
        }
    }
}

// Many wide conversions can push the count past the int32_t result type, so it stops at INT32_MAX.
int32_t clamp_count(int64_t count) { return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count); }

}  // namespace

size_t mk_str_len(const char* text) { return std::strlen(text); }
int16_t mk_str_compare(const char* a, const char* b) { return sign_of(std::strcmp(a, b)); }
int16_t mk_str_ncompare(const char* a, const char* b, size_t n) { return sign_of(std::strncmp(a, b, n)); }

// SIZE_MAX as the limit lets only a terminator end the comparison.
int16_t mk_str_icompare(const char* a, const char* b) { return mk_str_nicompare(a, b, SIZE_MAX); }

int16_t mk_str_nicompare(const char* a, const char* b, size_t n) {
    const auto* pa = reinterpret_cast<const unsigned char*>(a);
    const auto* pb = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i) {
        // Both bytes are folded before subtracting: "abc" against "ABD" gives 'C' - 'D', so -1.
        // Bytes above 0x7F compare by raw value.
        int d = mk_ascii_upper(pa[i]) - mk_ascii_upper(pb[i]);
        if (d != 0) return sign_of(d);
        // When d is 0, b has the same byte here, so both texts end together.
        if (pa[i] == 0) break;
    }
    return 0;
}

char* mk_str_copy(char* dst, const char* src) { return std::strcpy(dst, src); }
char* mk_str_ncopy(char* dst, const char* src, size_t n) { return std::strncpy(dst, src, n); }
char* mk_str_cat(char* dst, const char* src) { return std::strcat(dst, src); }
char* mk_str_ncat(char* dst, const char* src, size_t n) { return std::strncat(dst, src, n); }
const char* mk_str_find(const char* text, const char* part) { return std::strstr(text, part); }
// A value above 0xFF is no byte of the text (the C library would cut it to its low byte).
const char* mk_str_find_char(const char* text, uint16_t c) {
    return c > 0xFF ? nullptr : std::strchr(text, c);
}
const char* mk_str_find_last_char(const char* text, uint16_t c) {
    return c > 0xFF ? nullptr : std::strrchr(text, c);
}

char* mk_str_dup(const char* text) {
    if (text == nullptr) return nullptr;
    return mk_strndup(text, std::strlen(text));
}

char* mk_strndup(const char* bytes, size_t n) {
    // A length of SIZE_MAX is refused because n + 1 would wrap to 0.
    if (bytes == nullptr || n == SIZE_MAX) return nullptr;
    auto* copy = static_cast<char*>(mk_mem_alloc(n + 1));
    if (copy == nullptr) return nullptr;
    // For n of 0 the copy is just the terminator.
    if (n) std::memcpy(copy, bytes, n);
    copy[n] = '\0';
    return copy;
}

void mk_str_free(char** text) {
    // text itself must be a valid pointer; clearing *text makes a second call do nothing.
    if (*text != nullptr) mk_mem_free(*text);
    *text = nullptr;
}

void mk_str_free_secret(char** text) {
    if (*text == nullptr) return;
    // Wipes the strlen bytes before the release; the terminator is already zero.
    mk_secret_wipe(*text, std::strlen(*text));
    mk_str_free(text);
}

mk_error mk_strlcpy_zero(char* dst, const char* src, size_t size) {
    if (dst == nullptr || src == nullptr) return mk_err(MK_MOD_IDS, MK_ERR_BAD_ARG);
    if (size == 0) return MK_OK;
    // With size 8, "abcdefghij" gives n 7 and one zero byte; "ab" gives n 2 and six zero bytes.
    size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, size - n);
    return MK_OK;
}

// strtol and strtoul as they are with a 32-bit long: a value beyond the range gives the nearest
// bound and ERANGE, where the 64-bit functions would leave a value that cuts to a wrong number.
int32_t mk_strtol(const char* text, char** end, int base) {
    if (text == nullptr) {
        if (end) *end = nullptr;
        return 0;
    }
    errno = 0;
    long long v = std::strtoll(text, end, base);
    // "3000000000" is above INT32_MAX, so the answer is INT32_MAX with ERANGE.
    if (v > INT32_MAX || v < INT32_MIN) {
        errno = ERANGE;
        return v > 0 ? INT32_MAX : INT32_MIN;
    }
    return static_cast<int32_t>(v);
}

uint32_t mk_strtoul(const char* text, char** end, int base) {
    if (text == nullptr) {
        if (end) *end = nullptr;
        return 0;
    }
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const bool negative = *p == '-';
    errno = 0;
    unsigned long long v = std::strtoull(text, end, base);
    // ERANGE here means beyond 64 bits; both signs then answer UINT32_MAX.
    if (errno == ERANGE) return UINT32_MAX;
    // A minus sign negates the value in the type's width; its magnitude must fit that width.
    unsigned long long magnitude = negative ? 0ull - v : v;
    // "-5" gives strtoull 2^64-5, magnitude 5, result 4294967291; "-4294967296" has magnitude 2^32
    // and answers UINT32_MAX.
    if (magnitude > UINT32_MAX) {
        errno = ERANGE;
        return UINT32_MAX;
    }
    auto n = static_cast<uint32_t>(magnitude);
    return negative ? 0u - n : n;
}

int32_t mk_str_to_long(const char* text) { return mk_strtol(text, nullptr, 10); }
uint32_t mk_str_to_ulong(const char* text) { return mk_strtoul(text, nullptr, 10); }

mk_error mk_str_parse_u32(const char* text, size_t length, int base, uint32_t* out) {
    if (text == nullptr || out == nullptr || length == 0 || base < 2 || base > 16)
        return mk_err(MK_MOD_IDS, MK_ERR_BAD_ARG);
    // Before each step v is at most 0xFFFFFFFF, so v * 16 + 15 fits in 64 bits and the check after
    // each digit catches overflow.
    uint64_t v = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return mk_err(MK_MOD_IDS, MK_ERR_FORMAT);
        // A letter or digit that is valid hex but too large for the base fails: '9' in base 8.
        if (d >= base) return mk_err(MK_MOD_IDS, MK_ERR_FORMAT);
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        // "100000000" in base 16 is 0x100000000 and fails here.
        if (v > 0xFFFFFFFFu) return mk_err(MK_MOD_IDS, MK_ERR_FORMAT);
    }
    *out = static_cast<uint32_t>(v);
    return MK_OK;
}

int mk_isdigit(uint16_t c) { return c >= '0' && c <= '9'; }
int mk_islower(uint16_t c) { return c >= 'a' && c <= 'z'; }
int mk_isupper(uint16_t c) { return c >= 'A' && c <= 'Z'; }
int mk_isalpha(uint16_t c) { return mk_islower(c) || mk_isupper(c); }
int mk_isalnum(uint16_t c) { return mk_isalpha(c) || mk_isdigit(c); }
int mk_isxdigit(uint16_t c) { return mk_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
int mk_isspace(uint16_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
uint16_t mk_toupper(uint16_t c) { return mk_ascii_upper(c); }
uint16_t mk_tolower(uint16_t c) { return mk_ascii_lower(c); }

int32_t mk_vformat(char* out, size_t size, const char* format, va_list arguments) {
    // A null format gives an empty text and length 0.
    if (format == nullptr) {
        if (out != nullptr && size > 0) *out = '\0';
        return 0;
    }
    // One byte is kept for the terminator; a null out or size 0 gives room 0, so the call only
    // measures the length.
    Sink sink{out, (out != nullptr && size > 0) ? size - 1 : 0};
    va_list ap;
    // format_into advances its own copy, leaving the caller's list as it was.
    va_copy(ap, arguments);
    format_into(sink, format, ap);
    va_end(ap);
    if (out != nullptr && size > 0) *sink.out = '\0';
    return clamp_count(sink.count);
}

int32_t mk_sprintf(char* out, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int32_t n = mk_vformat(out, size, format, ap);
    va_end(ap);
    return n;
}

int32_t mk_str_format(char* out, size_t max_len, const char* format, ...) {
    if (out == nullptr) return -1;
    va_list ap;
    va_start(ap, format);
    // max_len + 1 bytes let max_len characters and the terminator fit; SIZE_MAX is passed
    // unchanged because adding 1 would wrap to 0.
    int32_t n = mk_vformat(out, max_len == SIZE_MAX ? max_len : max_len + 1, format, ap);
    va_end(ap);
    // With max_len 3 and the text "hello", out holds "hel", n is 5 and the answer is -1.
    return static_cast<size_t>(n) > max_len ? -1 : n;
}
