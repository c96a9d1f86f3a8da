// Katakana rules shared by the reading generator of titles and names (kit/localdb/phonetic) and the
// match-key normaliser of the text layer: which characters fold into which, the readings of the digits,
// the vowel a long-vowel sign stands for, half-width forms and hiragana. Each rule answers for one
// UTF-16 character (or a pair); the callers run their own scans over their own text forms.
#pragma once

#include <cstdint>

constexpr char16_t MK_KANA_IDEOGRAPHIC_SPACE = 0x3000;
constexpr char16_t MK_KANA_LONG_VOWEL = 0x30FC;  // ー
constexpr char16_t MK_KANA_VU = 0x30F4;          // ヴ

// ヴ followed by one of the small ァ ィ ゥ ェ ォ ャ ュ ョ: the pair in katakana and in hiragana.
struct mk_kana_vu_pair {
    char16_t small;
    const char16_t* katakana;
    const char16_t* hiragana;
};
// The pair for the character after ヴ, or null.
const mk_kana_vu_pair* mk_kana_vu_pair_of(char16_t small);

// ヵ ヶ ヂ ヰ ヱ and a lone ヴ to カ ケ ジ イ エ ブ; 0 for every other character.
char16_t mk_kana_fold(char16_t c);

// ASCII and full-width digits.
bool mk_kana_is_digit(char16_t c);
// The katakana reading of a digit (ゼロ イチ ニ サン ヨン ゴ ロク ナナ ハチ キュウ), null otherwise.
const char16_t* mk_kana_digit_reading(char16_t c);

// The characters a reading keeps: digits, the katakana U+30A0 to U+30F6 and ー.
bool mk_kana_is_kept(char16_t c);

// ワ for ハ and エ for ヘ, read so before an ideographic space; 0 otherwise.
char16_t mk_kana_particle_reading(char16_t c);

// The vowel a ー after c stands for, or 0 when c has none.
char16_t mk_kana_vowel_of(char16_t c);

// Half-width form of a full-width katakana: ァ to ロ, ワ, ヲ, ン, ヴ and ー; a voiced or
// semi-voiced kana as its base and ﾞ or ﾟ. base 0 when the character has no such form.
struct mk_kana_half {
    char16_t base;
    char16_t mark;
};
mk_kana_half mk_kana_halfwidth_of(char16_t c);
// Full-width form of the half-width katakana U+FF66 to U+FF9D, else 0.
char16_t mk_kana_fullwidth_of(char16_t half);
// The voiced (ﾞ) and semi-voiced (ﾟ) forms of a full-width kana, 0 when it has none; ウ has ヴ.
char16_t mk_kana_voiced(char16_t full);
char16_t mk_kana_semi_voiced(char16_t full);

// Hiragana of the katakana ァ to ン (U+30A1 to U+30F3) and of ヵ and ヶ, else 0.
char16_t mk_kana_hiragana_of(char16_t c);

// The bracket pairs whose enclosed text a reading or key may drop, in the order they are removed:
// full-width parentheses, corner brackets, full-width angle brackets.
struct mk_kana_bracket {
    char16_t open;
    char16_t close;
};
constexpr mk_kana_bracket MK_KANA_BRACKETS[3] = {{0xFF08, 0xFF09}, {0x300C, 0x300D}, {0xFF1C, 0xFF1E}};
