// Generated readings of titles and names (module 0x23): "yomi", a katakana reading, and
// "betsumei", an alternate name, with a cache that keeps each generated text for the life of the
// record that owns the source text.
//
// The cache recognises a source by its address and by a stored copy of its text, so a text that
// reuses the address of a released one never gets the old reading. The releases of titles and
// credits drop their entries (mk_phonetic_cache_drop); the kit empties the cache when it stops.
#pragma once

#include <cstdint>

#include "kit/runtime/error.h"

// Steps of the kana transformation beside the fold, which always runs; each runs when its bit is
// set, in the order of mk_phonetic_transform. The generators set digits and keep.
enum : uint32_t {
    MK_PHONETIC_HALFWIDTH = 0x001,   // after keep: full-width katakana to half-width (digits stay)
    MK_PHONETIC_HIRAGANA = 0x002,    // after keep: katakana to hiragana
    MK_PHONETIC_PARTICLE = 0x004,    // ハ and ヘ before an ideographic space read ワ and エ
    MK_PHONETIC_LONG_VOWEL = 0x008,  // ー to the vowel of the kana before it (dropped without one)
    MK_PHONETIC_DIGITS = 0x010,      // digits to their katakana words
    MK_PHONETIC_NO_PARENS = 0x100,   // drop text in （ ）
    MK_PHONETIC_NO_CORNER = 0x200,   // drop text in 「 」
    MK_PHONETIC_NO_ANGLE = 0x400,    // drop text in ＜ ＞
    MK_PHONETIC_KEEP = 0x800,        // keep only digits, katakana and ー
};

// "aim-yomi" for "yomi", "aim-betsumei" for "betsumei-primary" and "betsumei-all", the key itself
// for anything else, null for null.
const char* mk_phonetic_source_name(const char* key);
// The generated text of the kind that `key` names ("yomi", "betsumei-primary", "betsumei-all"),
// owned by the cache; null with code 0 when the source has no such reading.
mk_error mk_phonetic_get(const char* source, const char* key, const char** out);
void mk_phonetic_cache_drop(const char* source);
// The kana transformation of a UTF-16 text (host order, no byte-order mark) under `flags`, in the
// order fold, brackets, particles, digits, long vowels, keep, half-width, hiragana. A text that
// begins with # or ＃, or a step that leaves nothing, gives no result: *out null, length 0, code 0.
// Else *out (mk_mem_free) holds *out_length units and a zero unit. Null outs, or a null text with a
// length, 0x90230004; out of memory 0x90230001.
mk_error mk_phonetic_transform(const uint16_t* text, uint32_t length, uint32_t flags, uint16_t** out,
                               uint32_t* out_length);
// Frees every entry.
void mk_phonetic_cache_clear();
// Number of cached entries.
unsigned mk_phonetic_cache_count();
