// Strings of the kit: wrappers over the C library's string functions, ASCII character classes, a
// strict number parser for outside input, and the kit's own bounded format engine.
//
// Texts are NUL-terminated byte strings, UTF-8 inside the kit. Copies made here come from the
// guarded allocator and go back through mk_mem_free.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "kit/runtime/error.h"

// Compares answer -1, 0 or 1 whatever magnitude the C library returns.
size_t mk_str_len(const char* text);
int16_t mk_str_compare(const char* a, const char* b);
int16_t mk_str_ncompare(const char* a, const char* b, size_t n);
int16_t mk_str_icompare(const char* a, const char* b);  // ASCII letters folded
int16_t mk_str_nicompare(const char* a, const char* b, size_t n);
char* mk_str_copy(char* dst, const char* src);
char* mk_str_ncopy(char* dst, const char* src, size_t n);  // strncpy: no terminator forced
char* mk_str_cat(char* dst, const char* src);
char* mk_str_ncat(char* dst, const char* src, size_t n);
const char* mk_str_find(const char* text, const char* part);
const char* mk_str_find_char(const char* text, uint16_t c);
const char* mk_str_find_last_char(const char* text, uint16_t c);

// New copies from mk_mem_alloc; null for null input or when memory fails. mk_strndup copies
// exactly n bytes and terminates them.
char* mk_str_dup(const char* text);
char* mk_strndup(const char* bytes, size_t n);
// Releases such a copy (a null *text does nothing) and sets the pointer to null. The second form
// first overwrites the text with zeros, for texts that hold keys, user ids or passwords.
void mk_str_free(char** text);
void mk_str_free_secret(char** text);

// Copies at most size - 1 characters, always terminates and zero-fills dst up to size bytes.
// 0x90220004 for a null dst or src; size 0 writes nothing and answers 0.
mk_error mk_strlcpy_zero(char* dst, const char* src, size_t size);

// The C library's strtol / strtoul (base 10 for the first two) with a 32-bit long: a value outside
// the range gives the nearest bound (INT32_MIN, INT32_MAX or UINT32_MAX) and ERANGE; a null text
// gives 0. For texts the program made itself; outside input is parsed with mk_str_parse_u32.
int32_t mk_str_to_long(const char* text);
uint32_t mk_str_to_ulong(const char* text);
int32_t mk_strtol(const char* text, char** end, int base);
uint32_t mk_strtoul(const char* text, char** end, int base);

// Strict parser of an unsigned number: exactly `length` characters, every one a digit of `base`
// (2 to 16, either letter case), no sign, no blanks, value within 0..0xFFFFFFFF.
// 0x90220004 for null arguments, length 0 or a bad base; 0x9022000B for anything else.
mk_error mk_str_parse_u32(const char* text, size_t length, int base, uint32_t* out);

// ASCII letter case, whatever the locale: the 26 letters change case, every other value of any
// character type stays as it is. The one case folding of the program; everything that compares
// names or keys without regard to case folds through these.
template <typename C>
constexpr C mk_ascii_upper(C c) {
    return (c >= 'a' && c <= 'z') ? static_cast<C>(c - 'a' + 'A') : c;
}
template <typename C>
constexpr C mk_ascii_lower(C c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<C>(c - 'A' + 'a') : c;
}

// Character classes of 7-bit ASCII as the C locale has them. Values above 0x7F are in no class,
// and the case mappings return them unchanged.
int mk_isalnum(uint16_t c);
int mk_isalpha(uint16_t c);
int mk_isdigit(uint16_t c);
int mk_isxdigit(uint16_t c);
int mk_islower(uint16_t c);
int mk_isupper(uint16_t c);
int mk_isspace(uint16_t c);
uint16_t mk_toupper(uint16_t c);
uint16_t mk_tolower(uint16_t c);

// The format engine. Conversions: c d i o u x X p s and "%%"; flags " " "+" "#" "-", width and
// precision as digits or "*", sizes h (16-bit), l (the default 32 bits; reads a long), L (no
// effect), N and F (4 or 8 digits for %p). Numbers are 32-bit. Any other conversion character is
// printed as itself without consuming an argument, "%n" and floating point included. A fill goes
// in front of the whole conversion, sign and prefix included ("%05d" of -42 is "00-42").
//
// mk_vformat and mk_sprintf write at most size - 1 characters and always terminate when size > 0;
// they answer the length of the whole text, so a result >= size means it was cut.
int32_t mk_vformat(char* out, size_t size, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
int32_t mk_sprintf(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Bounded formatting into a buffer of max_len + 1 bytes: the length of the text, or -1 when it has
// more than max_len characters, in which case out holds its first max_len characters and a
// terminator.
int32_t mk_str_format(char* out, size_t max_len, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
