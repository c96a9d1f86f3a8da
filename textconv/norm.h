// Japanese match-key normaliser of the text layer.
//
// Turns a title into a match key, or a list of readings into one reading key, through chains of
// small transforms chosen by option bits, so that common spelling variants (archaic and foreign-sound
// katakana, long-vowel signs, digits and their readings, full-width and half-width forms, bracketed
// notes) coincide. The two entry points take UTF-8 and answer like mk_text_convert (0, 1, 2; blocks
// from mk_mem_alloc). The transforms answer 0, 1 bad argument, 2 out of memory, 3 not started, and
// hand out mk_plat_alloc buffers released with mk_norm_free: the exact result followed by two zero
// bytes (UTF-16LE, 16-bit JIS) or one (UTF-8, Shift-JIS). An empty result is no buffer, length 0 and
// result 0. Texts in Shift-JIS and 16-bit JIS are read a character at a time; characters a transform
// does not know are copied unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

// Encodings of the transforms (not the front end's mk_text_encoding).
enum mk_norm_encoding : uint32_t {
    MK_NORM_UTF8 = 0,
    MK_NORM_UTF16LE = 1,
    MK_NORM_SJIS = 2,
    MK_NORM_JIS16 = 3,
};

enum : uint32_t {
    MK_NORM_OK = 0,
    MK_NORM_BAD_ARG = 1,
    MK_NORM_NOMEM = 2,
    MK_NORM_NOT_STARTED = 3,
};

// Option bits of the entry points.
enum : uint32_t {
    MK_NORM_HALFWIDTH = 0x001,      // full-width katakana to half-width, then full-width digits to ASCII
    MK_NORM_HIRAGANA = 0x002,       // katakana to hiragana
    MK_NORM_PARTICLE = 0x004,       // ハ and ヘ before an ideographic space read as ワ and エ (keys only)
    MK_NORM_LONG_VOWEL = 0x008,     // long-vowel sign to the vowel before it
    MK_NORM_DIGIT_READING = 0x010,  // digits to katakana readings
    MK_NORM_NO_PARENS = 0x100,      // remove text in （ ） (keys only)
    MK_NORM_NO_CORNER = 0x200,      // remove text in 「 」 (keys only)
    MK_NORM_NO_ANGLE = 0x400,       // remove text in ＜ ＞ (keys only)
    MK_NORM_KEEP_KANA = 0x800,      // keep only digits, katakana and the long-vowel sign
};

// Reading sets of mk_norm_digits_to_reading.
enum : uint32_t {
    MK_NORM_READ_HIRAGANA = 0,
    MK_NORM_READ_KATAKANA = 1,
    MK_NORM_READ_HALFWIDTH = 2,
};

// One reading of a reading list: kind 1 for an alternative reading (it began with ＠), else the
// number of its group, from 2 up.
struct mk_norm_reading {
    uint32_t length;  // bytes of text, terminator not counted
    uint8_t* text;    // owned, followed by the encoding's terminator
    uint32_t kind;
};
struct mk_norm_reading_list {
    mk_norm_reading** items;
    uint32_t count;
};

// Entry points. encoding is the mk_text_encoding of the result.
uint32_t mk_text_make_key(const char* text, uint32_t length, char** out, uint32_t* out_length,
                          uint32_t encoding, uint32_t options);
uint32_t mk_text_make_reading_keys(const char* text, uint32_t length, char** out, uint32_t* out_length,
                                   uint32_t encoding, uint32_t options);

uint32_t mk_norm_init();              // 0
uint32_t mk_norm_shutdown();          // 0, or 3 when it was not started
uint32_t mk_norm_free(void* buffer);  // 0, 1 null, 2 release failed, 3 not started

// Transforms: (encoding, input, byte length, address of the result, address of its length).
//
// Space, ( ) < > ｢ ｣ / @ to their full-width forms; UTF-16LE and Shift-JIS. A text that begins with
// # or ＃ gives an empty result.
uint32_t mk_norm_symbols_to_fullwidth(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                      size_t* out_length);
// ヴァ ヴィ ヴゥ ヴェ ヴォ ヴャ ヴュ ヴョ ヴ ヵ ヶ ヂ ヲ ヰ ヱ to their common spellings; UTF-16LE,
// Shift-JIS, 16-bit JIS. A text that begins with # or ＃ gives an empty result.
uint32_t mk_norm_kana_simplify(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                               size_t* out_length);
// Removes every part from an opening to the next closing bracket of the pairs that options selects
// (MK_NORM_NO_PARENS, MK_NORM_NO_CORNER, MK_NORM_NO_ANGLE); an opening bracket without a closing one
// keeps the rest. Unlike the other transforms, encoding is an mk_text_encoding: UTF-16LE, 16-bit JIS
// or Shift-JIS.
uint32_t mk_norm_remove_brackets(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                 size_t* out_length, uint32_t options);
// ハ and ヘ followed by an ideographic space become ワ and エ, the space dropped; UTF-16LE, Shift-JIS,
// 16-bit JIS (an empty result for UTF-8).
uint32_t mk_norm_particle_reading(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                  size_t* out_length);
// Every ASCII or full-width digit to its reading in reading_set (MK_NORM_READ_*); all encodings.
uint32_t mk_norm_digits_to_reading(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                   size_t* out_length, uint32_t reading_set);
// ー to the vowel of the character before it, dropped where there is none; UTF-16LE, Shift-JIS,
// 16-bit JIS (an empty result for UTF-8).
uint32_t mk_norm_expand_long_vowel(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                   size_t* out_length);
// Keeps ASCII and full-width digits, the katakana U+30A0-U+30F6 and ー; UTF-16LE, Shift-JIS, 16-bit
// JIS (an empty result for UTF-8).
uint32_t mk_norm_keep_digits_katakana(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                      size_t* out_length);
// ァ-ロ, ワ, ヲ, ン, ヴ and ー to half-width forms, voiced kana as base and ﾞ or ﾟ; all encodings.
uint32_t mk_norm_katakana_to_halfwidth(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                       size_t* out_length);
// Full-width digits to ASCII; all encodings.
uint32_t mk_norm_digits_to_ascii(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                 size_t* out_length);
// Katakana to hiragana; a lone ヴ becomes ゔ in UTF-16LE and ぶ elsewhere; all encodings.
uint32_t mk_norm_katakana_to_hiragana(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                      size_t* out_length);
// Half-width katakana to full-width, a following ﾞ or ﾟ joined into the voiced or semi-voiced kana.
uint32_t mk_norm_katakana_to_fullwidth(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                       size_t* out_length);
// The 32 ASCII punctuation characters and ｡ ｢ ｣ ､ ･ ｰ to and from their full-width forms; the
// backslash pairs with ￥.
uint32_t mk_norm_symbols_widen(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                               size_t* out_length);
uint32_t mk_norm_symbols_narrow(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                size_t* out_length);
uint32_t mk_norm_digits_to_fullwidth(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                     size_t* out_length);
uint32_t mk_norm_letters_to_fullwidth(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                      size_t* out_length);
uint32_t mk_norm_letters_to_ascii(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                  size_t* out_length);
// Removes every occurrence of pattern, or replaces it by replacement; an occurrence starts and ends
// on character boundaries of the encoding.
uint32_t mk_norm_remove_all(uint32_t encoding, const uint8_t* in, size_t length, const uint8_t* pattern,
                            size_t pattern_length, uint8_t** out, size_t* out_length);
uint32_t mk_norm_replace_all(uint32_t encoding, const uint8_t* in, size_t length, const uint8_t* pattern,
                             size_t pattern_length, const uint8_t* replacement, size_t replacement_length,
                             uint8_t** out, size_t* out_length);

// Reading lists (UTF-16LE, Shift-JIS, 16-bit JIS). Items end at ／ or 、; empty items are skipped; a
// group ends at ／.
uint32_t mk_norm_count_readings(uint32_t encoding, const uint8_t* in, size_t length, uint32_t* count);
uint32_t mk_norm_split_readings(uint32_t encoding, const uint8_t* in, size_t length,
                                mk_norm_reading_list** out);
// Up to three items, kinds in the order 2, 1, 3, 4, 5 and list order within a kind, joined by "|".
uint32_t mk_norm_join_readings(uint32_t encoding, const mk_norm_reading_list* list, uint8_t** out,
                               size_t* out_length);
// Releases a list and its items and sets *list to null; a null list is nothing to do.
void mk_norm_free_readings(mk_norm_reading_list** list);
