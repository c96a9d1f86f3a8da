/*
 * Checks the string library against fixed expectations. It covers the formatting engine through
 * mk_vformat, mk_str_format and mk_sprintf, comparison and search, bounded copy and append, and
 * 32-bit number conversion. It also covers strict unsigned parsing, copies made by the memory
 * module, and character classes that hold only for ASCII. Most tests build a table of cases and
 * check each result, with the case text added to failure messages.
 */
#include "kit/runtime/str.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kit/runtime/mem.h"

namespace {

// Formats through a non-literal format, as the engine's extensions (N, F, "%n") are not printf's.
std::string fmt(const char* format, ...) {
    // 256 bytes is enough for every case here; the engine cuts output at the size it is given.
    char out[256];
    va_list ap;
    va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int32_t n = mk_vformat(out, sizeof out, format, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    // The returned count must equal the length of the text actually written.
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(out));
    return out;
}

TEST(Format, Conversions) {
    int written = 0;
    // Differences from printf: zero padding goes before the sign ("00-42"), and left justification
    // with 0 pads zeros on the right ("70000"). %.0d of 0 prints "0", and a negative * width gives
    // no padding. %ld prints only the low 32 bits (0x100000005 gives 5). %h keeps 16 bits (98304
    // is 0x18000, giving 0x8000, so -32768). %c takes the low byte (0x142 gives B). %p prints
    // eight upper-case hex digits and %Np the last four. %#X of 0 gets no prefix, and an unknown
    // letter prints itself.
    struct Case {
        std::string got, want;
    } cases[] = {
        {fmt("%s", static_cast<const char*>(nullptr)), "NULL"},
        {fmt("%.2s", "abc"), "ab"},
        {fmt("[%5s|%-4s]", "ab", "c"), "[   ab|c   ]"},
        {fmt("%#x", 255u), "0xff"},
        {fmt("%#X", 0u), "0"},
        {fmt("%X", 0xDEADBEEFu), "DEADBEEF"},
        {fmt("%p", reinterpret_cast<void*>(26)), "0000001A"},
        {fmt("%Np", reinterpret_cast<void*>(0x1234567)), "4567"},
        {fmt("%hd", 98304), "-32768"},
        {fmt("%hu", 0x12345), "9029"},
        {fmt("%5d", 42), "   42"},
        {fmt("%05d", -42), "00-42"},
        {fmt("%-05d", 7), "70000"},
        {fmt("%+d", 5), "+5"},
        {fmt("% d", 5), " 5"},
        {fmt("%+d", -5), "-5"},
        {fmt("%d", INT32_MIN), "-2147483648"},
        {fmt("%u", 4294967295u), "4294967295"},
        {fmt("%ld", 0x100000005L), "5"},
        {fmt("%.3d", 7), "007"},
        {fmt("%.0d", 0), "0"},
        {fmt("%*d|%.*d", 4, 1, 3, 2), "   1|002"},
        {fmt("%*d", -3, 1), "1"},
        {fmt("%o", 8u), "10"},
        {fmt("%#o", 8u), "010"},
        {fmt("%c%c", 'A', 0x142), "AB"},
        {fmt("%%"), "%"},
        {fmt("%f"), "f"},
        // "%n" is not a conversion of this engine: it prints "n" and touches no argument.
        {fmt("a%nb", &written), "anb"},
        {fmt("%02X%02X", 0x0Au, 0xB1u), "0AB1"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(written, 0);
}

TEST(Format, BoundsAreKept) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    // The size counts characters without the terminator: 3 keeps "abc", puts the terminator at
    // out[3], returns -1 for the cut and leaves out[4] alone.
    EXPECT_EQ(mk_str_format(out, 3, "%s", "abcd"), -1);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(out[4], 'x');
    // A size of 4 fits "abcd" exactly, and the terminator goes into a fifth byte.
    EXPECT_EQ(mk_str_format(out, 4, "%s", "abcd"), 4);
    EXPECT_STREQ(out, "abcd");
    // A size of 0 still writes an empty string.
    EXPECT_EQ(mk_str_format(out, 0, "%d", 1), -1);
    EXPECT_STREQ(out, "");

    // The plain engine reports the whole length, writes only what fits, and always terminates.
    char small[5];
    std::memset(small, 'x', sizeof small);
    // mk_sprintf counts the terminator in its size: 5 bytes hold the first four characters of
    // "00000012" plus the terminator.
    EXPECT_EQ(mk_sprintf(small, sizeof small, "%08d", 12), 8);
    EXPECT_STREQ(small, "0000");
    // A null buffer with size 0 only measures: "ab-cd" is 5 characters.
    EXPECT_EQ(mk_sprintf(nullptr, 0, "%s-%s", "ab", "cd"), 5);

    // A long text is cut at the buffer, not at any internal limit.
    std::string big(20000, 'q');
    // One byte more than the limit, for the terminator.
    std::string dst(20001, '\0');
    EXPECT_EQ(mk_str_format(dst.data(), 20000, "%s", big.c_str()), 20000);
    EXPECT_EQ(std::string(dst.c_str()), big);
}

TEST(Strings, CompareAndCopy) {
    // Results are exactly -1, 0 or 1.
    EXPECT_EQ(mk_str_compare("a", "b"), -1);
    EXPECT_EQ(mk_str_compare("b", "a"), 1);
    EXPECT_EQ(mk_str_compare("z", "a"), 1);
    EXPECT_EQ(mk_str_icompare("HeLLo", "hello"), 0);
    EXPECT_EQ(mk_str_icompare("abc", "ABD"), -1);
    // A shorter text that is a prefix of the other sorts first.
    EXPECT_EQ(mk_str_icompare("ab", "a"), 1);
    // Only the first n characters are compared.
    EXPECT_EQ(mk_str_nicompare("abcX", "ABCy", 3), 0);
    EXPECT_EQ(mk_str_ncompare("abcX", "abcY", 4), -1);

    const char* text = "abcabc";
    EXPECT_EQ(mk_str_find_char(text, 'b'), text + 1);
    EXPECT_EQ(mk_str_find_last_char(text, 'b'), text + 4);
    EXPECT_EQ(mk_str_find_char(text, 0x162), nullptr);  // not the byte 0x62
    EXPECT_EQ(mk_str_find_last_char(text, 0x162), nullptr);

    char dst[6];
    std::memset(dst, 'x', sizeof dst);
    // n counts the terminator: 4 copies "abc" and a zero, and bytes past n stay untouched.
    EXPECT_EQ(mk_strlcpy_zero(dst, "abcdef", 4), 0u);
    EXPECT_EQ(std::memcmp(dst, "abc\0xx", 6), 0);
    std::memset(dst, 'x', sizeof dst);
    // When the source is shorter, every byte up to n is zeroed.
    EXPECT_EQ(mk_strlcpy_zero(dst, "ab", 6), 0u);
    EXPECT_EQ(std::memcmp(dst, "ab\0\0\0\0", 6), 0);
    EXPECT_EQ(mk_strlcpy_zero(nullptr, "ab", 6), 0x90220004u);
    EXPECT_EQ(mk_strlcpy_zero(dst, nullptr, 6), 0x90220004u);
    // An n of 0 is accepted and returns success.
    EXPECT_EQ(mk_strlcpy_zero(dst, "ab", 0), 0u);
}

TEST(Strings, CopyAppendAndFind) {
    struct Case {
        const char* what;
        char* (*call)(char*, const char*, size_t);
        const char* start;  // the destination before, padded with x to 8 bytes
        const char* src;
        size_t n;
        const char* after;  // 8 bytes
    } cases[] = {
        {"ncopy pads with zeros", mk_str_ncopy, "", "abc", 5, "abc\0\0xxx"},
        {"ncopy forces no terminator", mk_str_ncopy, "", "abcdef", 2, "abxxxxxx"},
        {"ncat appends n and terminates", mk_str_ncat, "ab", "cdef", 2, "abcd\0xxx"},
        {"ncat of a shorter text", mk_str_ncat, "ab", "c", 4, "abc\0xxxx"},
    };
    for (const Case& c : cases) {
        // Eight x bytes plus a terminator; the start text is then copied with its own terminator
        // so that ncat can find the end.
        char dst[9] = "xxxxxxxx";
        std::memcpy(dst, c.start, std::strlen(c.start) + 1);
        // Both functions return the destination.
        EXPECT_EQ(c.call(dst, c.src, c.n), dst) << c.what;
        EXPECT_EQ(std::memcmp(dst, c.after, 8), 0) << c.what;
    }
    const char* text = "hello";
    EXPECT_EQ(mk_str_find(text, "ll"), text + 2);
    EXPECT_EQ(mk_str_find(text, "lo!"), nullptr);
    // An empty needle matches at the start.
    EXPECT_EQ(mk_str_find(text, ""), text);
}

TEST(Strings, NumbersOfA32BitLong) {
    // Overflow clamps to INT32_MAX or INT32_MIN and sets ERANGE, while end still moves past every
    // digit. Leading spaces are skipped, and with no digits end stays at the start of the text. In
    // base 16, 80000000 is 2^31, one past INT32_MAX.
    struct Signed {
        const char* text;
        int base;
        int32_t value;
        size_t end;  // characters read
        bool range;  // ERANGE
    } signed_cases[] = {
        {"123", 10, 123, 3, false},
        {"  -45x", 10, -45, 5, false},
        {"x", 10, 0, 0, false},
        {"2147483647", 10, INT32_MAX, 10, false},
        {"2147483648", 10, INT32_MAX, 10, true},
        {"-2147483648", 10, INT32_MIN, 11, false},
        {"-2147483649", 10, INT32_MIN, 11, true},
        {"99999999999999999999", 10, INT32_MAX, 20, true},
        {"7fffffffz", 16, INT32_MAX, 8, false},
        {"80000000", 16, INT32_MAX, 8, true},
    };
    for (const Signed& c : signed_cases) {
        char* end = nullptr;
        // errno is cleared so that only this call can set ERANGE.
        errno = 0;
        EXPECT_EQ(mk_strtol(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.text;
        EXPECT_EQ(errno == ERANGE, c.range) << c.text;
        if (c.base == 10) {
            // The base-10 shorthand gives the same value.
            EXPECT_EQ(mk_str_to_long(c.text), c.value) << c.text;
        }
    }
    // "-5" wraps to 0xFFFFFFFB with no ERANGE, while a magnitude past UINT32_MAX gives UINT32_MAX
    // and ERANGE whether it is negated or not.
    struct Unsigned {
        const char* text;
        int base;
        uint32_t value;
        bool range;
    } unsigned_cases[] = {
        {"4294967295", 10, UINT32_MAX, false},
        {"4294967296", 10, UINT32_MAX, true},
        {"-1", 10, UINT32_MAX, false},  // negated in 32 bits, as strtoul does
        {"-5", 10, 0xFFFFFFFBu, false},
        {"-4294967296", 10, UINT32_MAX, true},
        {"abc", 10, 0, false},
        {"ffffffff", 16, UINT32_MAX, false},
        {"100000000", 16, UINT32_MAX, true},
    };
    for (const Unsigned& c : unsigned_cases) {
        errno = 0;
        EXPECT_EQ(mk_strtoul(c.text, nullptr, c.base), c.value) << c.text;
        EXPECT_EQ(errno == ERANGE, c.range) << c.text;
        if (c.base == 10) {
            EXPECT_EQ(mk_str_to_ulong(c.text), c.value) << c.text;
        }
    }
    // end is primed to a non-null value to show that a call with null text writes null into it.
    char* end = reinterpret_cast<char*>(1);
    EXPECT_EQ(mk_strtol(nullptr, &end, 10), 0);
    EXPECT_EQ(end, nullptr);
    EXPECT_EQ(mk_str_to_long(nullptr), 0);
    EXPECT_EQ(mk_str_to_ulong(nullptr), 0u);
}

TEST(Strings, CopiesComeFromTheGuardedAllocator) {
    // Copies need the memory module, so before mk_mem_init the copy is null.
    EXPECT_EQ(mk_str_dup("abc"), nullptr);  // memory module stopped
    ASSERT_EQ(mk_mem_init(), 0u);
    char* a = mk_str_dup("abc");
    // Copies exactly 3 bytes, the embedded zero included, and adds a terminator.
    char* b = mk_strndup("a\0cd", 3);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a, "abc");
    EXPECT_EQ(std::memcmp(b, "a\0c\0", 4), 0);
    EXPECT_EQ(mk_str_dup(nullptr), nullptr);
    // Both releases clear the pointer and take a null one.
    mk_str_free(&a);
    mk_str_free_secret(&b);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    mk_str_free(&a);
    mk_str_free_secret(&b);
    EXPECT_EQ(mk_mem_shutdown(), 0u);
}

TEST(Strings, StrictNumberParser) {
    // Only digits of the base are accepted, over the whole length, with any number of leading
    // zeros and values up to UINT32_MAX. A sign, a space or a 0x prefix is rejected with the
    // overflow code, while empty text gets a different code.
    struct Case {
        const char* text;
        int base;
        mk_error want;
        uint32_t value;
    } cases[] = {
        {"0", 10, 0, 0},
        {"4294967295", 10, 0, 0xFFFFFFFFu},
        {"4294967296", 10, 0x9022000B, 0},
        {"00000000000000000042", 10, 0, 42},
        {"ffFF0000", 16, 0, 0xFFFF0000u},
        {"1a", 10, 0x9022000B, 0},
        {"+1", 10, 0x9022000B, 0},
        {"-1", 10, 0x9022000B, 0},
        {" 1", 10, 0x9022000B, 0},
        {"0x1", 16, 0x9022000B, 0},
        {"", 10, 0x90220004, 0},
    };
    for (const Case& c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(mk_str_parse_u32(c.text, std::strlen(c.text), c.base, &v), c.want) << c.text;
        if (c.want == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    uint32_t v = 0;
    // Base 1 is rejected with the empty-text code.
    EXPECT_EQ(mk_str_parse_u32("12", 2, 1, &v), 0x90220004u);
    EXPECT_EQ(mk_str_parse_u32("12x", 2, 10, &v), 0u);  // only the given length is read
    EXPECT_EQ(v, 12u);
}

TEST(Strings, CharacterClassesAreAscii) {
    // For codes below 0x80 the results agree with the C library in its default C locale.
    for (uint16_t c = 0; c < 0x80; ++c) {
        EXPECT_EQ(mk_isalpha(c) != 0, std::isalpha(c) != 0) << c;
        EXPECT_EQ(mk_isalnum(c) != 0, std::isalnum(c) != 0) << c;
        EXPECT_EQ(mk_isspace(c) != 0, std::isspace(c) != 0) << c;
        EXPECT_EQ(mk_isxdigit(c) != 0, std::isxdigit(c) != 0) << c;
        EXPECT_EQ(mk_toupper(c), std::toupper(c)) << c;
        EXPECT_EQ(mk_tolower(c), std::tolower(c)) << c;
    }
    // Codes above 0x7F, up to 0xFFFF, belong to no class and map to themselves.
    for (uint16_t c : {0x80, 0xB5, 0xE9, 0xFF, 0x100, 0x3042, 0xFFFF}) {
        EXPECT_FALSE(mk_isalpha(c) || mk_isalnum(c) || mk_isdigit(c) || mk_isxdigit(c) || mk_islower(c) ||
                     mk_isupper(c) || mk_isspace(c))
            << c;
        EXPECT_EQ(mk_toupper(c), c);
        EXPECT_EQ(mk_tolower(c), c);
    }
}

}  // namespace
