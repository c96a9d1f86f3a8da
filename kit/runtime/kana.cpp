// Katakana rules of the readings and the match keys.
#include "kit/runtime/kana.h"

namespace {

// Looked up linearly by mk_kana_vu_pair_of: each entry gives the text that ヴ plus the small kana
// in the first field becomes, in katakana and in hiragana; for example ヴァ gives バ or ば.
constexpr mk_kana_vu_pair kVuPairs[] = {
    {u'ァ', u"バ", u"ば"}, {u'ィ', u"ビ", u"び"},     {u'ゥ', u"ブ", u"ぶ"},     {u'ェ', u"ベ", u"べ"},
    {u'ォ', u"ボ", u"ぼ"}, {u'ャ', u"ビャ", u"びゃ"}, {u'ュ', u"ビュ", u"びゅ"}, {u'ョ', u"ビョ", u"びょ"},
};

// Indexed by the digit's value, so ASCII and full-width digits share it: '7' gives index 7 and ナナ,
// and U+FF13 gives 0xFF13 - 0xFF10 = 3 and サン.
constexpr const char16_t* kDigitReadings[10] = {u"ゼロ", u"イチ", u"ニ",   u"サン", u"ヨン",
                                                u"ゴ",   u"ロク", u"ナナ", u"ハチ", u"キュウ"};

struct VowelRow {
    char16_t vowel;
    const char16_t* after;
};
// mk_kana_vowel_of scans these rows in order and answers with the vowel of the first row whose
// list holds the character. カ is in the first row, so it gives ア. Characters in no row, such as ン
// or ー itself, give 0.
constexpr VowelRow kVowelRows[] = {
    {u'ア', u"アカサタナハマヤラワァガザダバパャ"}, {u'イ', u"イキシチニヒミリィギジビピ"},
    {u'ウ', u"ウクスツヌフムユルゥグズヅブプュ"},   {u'エ', u"エケセテネヘメレェゲゼデベペ"},
    {u'オ', u"オコソトノホモヨロォゴゾドボポョ"},
};

// Full-width forms of the half-width katakana U+FF66-U+FF9D.
constexpr char16_t kHalfwidthToFull[] =
    u"ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリ"
    u"ルレロワン";
// 0xFF9D - 0xFF66 + 1 = 56 forms plus the terminating zero. This keeps the index half - 0xFF66
// used by mk_kana_fullwidth_of inside the array.
static_assert(sizeof(kHalfwidthToFull) / sizeof(char16_t) == 0xFF9D - 0xFF66 + 2);

constexpr char16_t kVoicedMark = 0xFF9E;      // ﾞ
constexpr char16_t kSemiVoicedMark = 0xFF9F;  // ﾟ

// Kana whose voiced form is the next code point, and those whose semi-voiced form is the one after.
bool voiceable(char16_t k) {
    // For these kana the voiced form is the next code point in the katakana block, for example カ
    // U+30AB and ガ U+30AC. mk_kana_voiced and the half-width search rely on that +1.
    for (const char16_t* p = u"カキクケコサシスセソタチツテトハヒフヘホ"; *p; ++p)
        if (*p == k) return true;
    return false;
}
// ハ ヒ フ ヘ ホ each take three code points (plain, voiced, semi-voiced), so every third code from ハ
// qualifies. ヒ = ハ + 3 passes; バ = ハ + 1 does not.
bool semi_voiceable(char16_t k) { return k >= u'ハ' && k <= u'ホ' && (k - u'ハ') % 3 == 0; }

}  // namespace

const mk_kana_vu_pair* mk_kana_vu_pair_of(char16_t small) {
    for (const auto& pair : kVuPairs)
        if (pair.small == small) return &pair;
    return nullptr;
}

// 0 means the character has no fold, and the caller keeps it as it is.
char16_t mk_kana_fold(char16_t c) {
    switch (c) {
        case u'ヵ':
            return u'カ';
        case u'ヶ':
            return u'ケ';
        case u'ヂ':
            return u'ジ';
        case u'ヰ':
            return u'イ';
        case u'ヱ':
            return u'エ';
        case MK_KANA_VU:
            return u'ブ';
        default:
            return 0;
    }
}

bool mk_kana_is_digit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= 0xFF10 && c <= 0xFF19); }

const char16_t* mk_kana_digit_reading(char16_t c) {
    if (c >= u'0' && c <= u'9') return kDigitReadings[c - u'0'];
    if (c >= 0xFF10 && c <= 0xFF19) return kDigitReadings[c - 0xFF10];
    return nullptr;
}

// ー (U+30FC) lies outside U+30A0 to U+30F6, so it is accepted separately.
bool mk_kana_is_kept(char16_t c) {
    return mk_kana_is_digit(c) || (c >= 0x30A0 && c <= 0x30F6) || c == MK_KANA_LONG_VOWEL;
}

char16_t mk_kana_particle_reading(char16_t c) { return c == u'ハ' ? u'ワ' : c == u'ヘ' ? u'エ' : 0; }

char16_t mk_kana_vowel_of(char16_t c) {
    for (const auto& row : kVowelRows)
        for (const char16_t* p = row.after; *p; ++p)
            if (*p == c) return row.vowel;
    return 0;
}

// ヴ has no half-width letter of its own, so it becomes ｳ (U+FF73) with ﾞ. The range test admits
// only characters that have a half-width form before the table is searched.
mk_kana_half mk_kana_halfwidth_of(char16_t c) {
    if (c == MK_KANA_VU) return {0xFF73, kVoicedMark};
    if (!((c >= 0x30A1 && c <= 0x30ED) || c == 0x30EF || c == 0x30F2 || c == 0x30F3 ||
          c == MK_KANA_LONG_VOWEL))
        return {0, 0};
    // Each of the 56 table entries is tried as a plain, a voiced (+1) or a semi-voiced (+2) match.
    // パ (U+30D1) is ハ (U+30CF) + 2, and ハ sits at U+FF8A, so パ gives {U+FF8A, ﾟ}.
    for (char16_t h = 0; h < 0xFF9E - 0xFF66; ++h) {
        const char16_t full = kHalfwidthToFull[h];
        const auto half = static_cast<char16_t>(0xFF66 + h);
        if (full == c) return {half, 0};
        if (voiceable(full) && full + 1u == c) return {half, kVoicedMark};
        if (semi_voiceable(full) && full + 2u == c) return {half, kSemiVoicedMark};
    }
    return {0, 0};
}

char16_t mk_kana_fullwidth_of(char16_t half) {
    // The marks ﾞ and ﾟ (U+FF9E, U+FF9F) are outside this range and give 0; callers join them to
    // the base with mk_kana_voiced or mk_kana_semi_voiced.
    if (half < 0xFF66 || half > 0xFF9D) return 0;
    return kHalfwidthToFull[half - 0xFF66];
}

char16_t mk_kana_voiced(char16_t full) {
    // ヴ (U+30F4) is not ウ + 1, so ウ cannot use the +1 rule.
    if (full == u'ウ') return MK_KANA_VU;
    return voiceable(full) ? static_cast<char16_t>(full + 1) : 0;
}

char16_t mk_kana_semi_voiced(char16_t full) {
    return semi_voiceable(full) ? static_cast<char16_t>(full + 2) : 0;
}

char16_t mk_kana_hiragana_of(char16_t c) {
    // The katakana and hiragana blocks are 0x60 apart, so ァ U+30A1 becomes ぁ U+3041. ヵ and ヶ lie
    // past ン and map to the full-size か and け.
    if (c >= 0x30A1 && c <= 0x30F3) return static_cast<char16_t>(c - 0x60);
    if (c == u'ヵ') return u'か';
    if (c == u'ヶ') return u'け';
    return 0;
}
