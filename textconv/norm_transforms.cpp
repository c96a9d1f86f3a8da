// The transforms of the match-key normaliser and the reading lists: each one a pass over its input
// a character at a time, in the frame of run_transform, with the module's start and stop and the
// release of the buffers they hand out.
//
// The kana rules are the kit's (kit/runtime/kana.h), which the online readings share; they and the
// tables below are in UTF-16 terms. Characters are read and written through
// textconv/norm_internal.h.
#include <atomic>
#include <cstring>

#include "kit/runtime/kana.h"
#include "kit/runtime/mem.h"
#include "textconv/norm.h"
#include "textconv/norm_internal.h"

using namespace norm;

namespace {

// Start flag: mk_norm_init sets it to 1 and mk_norm_shutdown swaps it back to 0. Because shutdown
// reads the old value in the same atomic step, only the first shutdown after a start reports OK.
// started() reads it with acquire ordering to pair with the release in init.
std::atomic<uint32_t> g_started{0};

// ---- Tables -------------------------------------------------------------------------------------

// Readings of the digits in hiragana and in half-width katakana; the katakana set is the shared one.
constexpr const char16_t* k_digit_readings_hiragana[10] = {u"ぜろ", u"いち", u"に",   u"さん", u"よん",
                                                           u"ご",   u"ろく", u"なな", u"はち", u"きゅう"};
// Indexed by the digit value 0–9 that reading_of computes, like the hiragana table above. Both
// must keep exactly ten entries in digit order.
constexpr const char16_t* k_digit_readings_halfwidth[10] = {u"ｾﾞﾛ", u"ｲﾁ", u"ﾆ",  u"ｻﾝ", u"ﾖﾝ",
                                                            u"ｺﾞ",  u"ﾛｸ", u"ﾅﾅ", u"ﾊﾁ", u"ｷｭｳ"};

// Peeks at the character after the one just read, without consuming it. Returns nullptr at the end
// of input or when the kit has no pair for that character. Callers consume it with r.next() only
// when a pair comes back.
const mk_kana_vu_pair* vu_pair_of(const reader& r) {
    if (r.at_end()) return nullptr;
    return mk_kana_vu_pair_of(unit_of(r.peek().ch));
}

// The shared folds, and ヲ, which a match key also spells オ.
uint32_t kana_simplified(uint32_t c) { return c == u'ヲ' ? u'オ' : mk_kana_fold(unit_of(c)); }

// Printable ASCII 0x21–0x7E minus digits and letters; space (0x20) falls below the range. Or-ing
// 0x20 folds upper case onto lower case, so one a–z test covers both: 'A' 0x41 | 0x20 = 0x61 'a'.
// Symbols such as '@' (0x40 → 0x60) land outside a–z and stay punctuation.
bool is_ascii_punctuation(uint32_t c) {
    return c >= 0x21 && c <= 0x7E && !is_ascii_digit(c) && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// A half-width code and its wide counterpart. mk_norm_symbols_widen searches by narrow and
// mk_norm_symbols_narrow searches by wide.
struct symbol_pair {
    char16_t narrow;
    char16_t wide;
};
// Searched linearly. Every narrow value is distinct and every wide value is distinct, so the
// mapping is one-to-one in both directions.
constexpr symbol_pair k_halfwidth_symbols[] = {
    {0xFF61, 0x3002}, {0xFF62, 0x300C}, {0xFF63, 0x300D},
    {0xFF64, 0x3001}, {0xFF65, 0x30FB}, {0xFF70, 0x30FC},
};

// Boundaries of the items of a reading list, in list order.
template <class Visit>
void visit_readings(uint32_t encoding, const uint8_t* in, size_t length, Visit visit) {
    // Items are split at solidus and comma, and a solidus also moves to the next group. Visit gets
    // byte offsets [start, end) and the item's kind: 1 when the item begins with k_at, else the
    // current group. For example, "a,b/c" gives (a,2), (b,2), (c,3).
    reader r(encoding, in, length);
    // Groups start at 2 because kind 1 is kept for items that begin with k_at.
    uint32_t group = 2;
    size_t start = 0;
    // The item's first character, reset after each separator so that only the first token of each
    // item decides the k_at kind.
    uint32_t first = k_unknown;
    // Empty items, from adjacent separators or a separator at either end, are skipped. A solidus
    // between them still advances the group.
    auto end_item = [&](size_t end) {
        if (end > start) visit(start, end, first == k_at ? 1u : group);
    };
    while (!r.at_end()) {
        const token t = r.next();
        // The separator belongs to no item: the next item starts just past its t.len bytes.
        if (t.ch == k_solidus || t.ch == k_comma) {
            end_item(t.pos);
            if (t.ch == k_solidus) ++group;
            start = t.pos + t.len;
            first = k_unknown;
        } else if (t.pos == start) {
            first = t.ch;
        }
    }
    // The last item runs to the end of the input, since no separator closes it.
    end_item(length);
}

}  // namespace

// ---- Start, stop and release --------------------------------------------------------------------

bool norm::started() { return g_started.load(std::memory_order_acquire) != 0; }

// Always succeeds and may be called again while started. The release store makes prior setup
// visible to started() readers.
uint32_t mk_norm_init() {
    g_started.store(1, std::memory_order_release);
    return MK_NORM_OK;
}

// A shutdown without a matching start, or a second one, returns MK_NORM_NOT_STARTED.
uint32_t mk_norm_shutdown() {
    return g_started.exchange(0, std::memory_order_acq_rel) ? MK_NORM_OK : MK_NORM_NOT_STARTED;
}

// The not-started check comes before the null check, so a stopped module reports NOT_STARTED even
// for a null buffer. A nonzero result from mk_plat_free is reported as NOMEM.
uint32_t mk_norm_free(void* buffer) {
    if (!started()) return MK_NORM_NOT_STARTED;
    if (buffer == nullptr) return MK_NORM_BAD_ARG;
    return mk_plat_free(buffer) == 0 ? MK_NORM_OK : MK_NORM_NOMEM;
}

// ---- Transforms ---------------------------------------------------------------------------------

uint32_t mk_norm_symbols_to_fullwidth(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                      size_t* out_length) {
    // run_transform is given k_utf16_sjis and when_unsupported::bad_arg. These choose which
    // encodings this pass runs on and what the others get.
    return run_transform(encoding, in, length, out, out_length, k_utf16_sjis, when_unsupported::bad_arg,
                         [](reader& r, writer& w) {
                             // For input that starts_with_hash, the pass returns false at once,
                             // before any character is written.
                             if (starts_with_hash(r)) return false;
                             while (!r.at_end()) {
                                 const token t = r.next();
                                 // Zero means no mapping, and the original token is copied as it
                                 // is.
                                 uint32_t c = 0;
                                 switch (t.ch) {
                                     case ' ':
                                         c = MK_KANA_IDEOGRAPHIC_SPACE;
                                         break;
                                     case '(':
                                         c = 0xFF08;
                                         break;
                                     case ')':
                                         c = 0xFF09;
                                         break;
                                     case '<':
                                         c = 0xFF1C;
                                         break;
                                     case '>':
                                         c = 0xFF1E;
                                         break;
                                     // The half-width corner brackets become the same wide values
                                     // they pair with in k_halfwidth_symbols.
                                     case 0xFF62:
                                         c = 0x300C;
                                         break;
                                     case 0xFF63:
                                         c = 0x300D;
                                         break;
                                     // '/' and '@' become k_solidus and k_at, the characters
                                     // visit_readings splits on and marks by. Commas are left as
                                     // they are.
                                     case '/':
                                         c = k_solidus;
                                         break;
                                     case '@':
                                         c = k_at;
                                         break;
                                     default:
                                         break;
                                 }
                                 // Only a nonzero c replaces the token.
                                 if (c)
                                     w.put_or_copy(c, t);
                                 else
                                     w.copy(t);
                             }
                             return true;
                         });
}

// Folds kana through kana_simplified and merges a VU with the character after it when the kit
// pairs them.
uint32_t mk_norm_kana_simplify(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                               size_t* out_length) {
    return run_transform(encoding, in, length, out, out_length, k_not_utf8, when_unsupported::bad_arg,
                         [&](reader& r, writer& w) {
                             // In 16-bit JIS, fewer than two bytes is less than one code unit, so
                             // the pass returns false.
                             if (encoding == MK_NORM_JIS16 && length < 2) return false;
                             if (starts_with_hash(r)) return false;
                             while (!r.at_end()) {
                                 const token t = r.next();
                                 // A VU followed by a paired character consumes both and writes
                                 // the single pair->katakana. Without a pair, VU falls through to
                                 // the ordinary fold below.
                                 if (t.ch == MK_KANA_VU) {
                                     if (const mk_kana_vu_pair* pair = vu_pair_of(r)) {
                                         r.next();
                                         w.put_or_copy(pair->katakana, t);
                                         continue;
                                     }
                                 }
                                 // kana_simplified returns 0 when the kit has no fold, and ヲ is
                                 // handled before the kit is asked.
                                 if (const uint32_t c = kana_simplified(t.ch)) {
                                     w.put_or_copy(c, t);
                                 } else {
                                     w.copy(t);
                                 }
                             }
                             return true;
                         });
}

// Clearing the outputs first means every refusal below returns with *out null and *out_length 0.
// Not-started is checked before the arguments.
uint32_t mk_norm_remove_brackets(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                 size_t* out_length, uint32_t options) {
    if (out != nullptr) *out = nullptr;
    if (out_length != nullptr) *out_length = 0;
    if (!started()) return MK_NORM_NOT_STARTED;
    // The caller's encoding code is mapped once, and every pass below runs on e. k_unknown is
    // refused.
    const uint32_t e = norm_encoding_of(encoding);
    if (in == nullptr || out == nullptr || out_length == nullptr || e == k_unknown) return MK_NORM_BAD_ARG;
    // The i-th option bit selects MK_KANA_BRACKETS[i]. Selected pairs are removed in this order,
    // each pass working on the previous pass's result.
    static constexpr uint32_t k_pair_options[3] = {MK_NORM_NO_PARENS, MK_NORM_NO_CORNER, MK_NORM_NO_ANGLE};
    // The step buffer starts as a view of the caller's input. Each apply replaces its content with
    // that pass's output.
    step_buffer text;
    text.view(in, length);
    for (int i = 0; i < 3; ++i) {
        const mk_kana_bracket& p = MK_KANA_BRACKETS[i];
        // A pass is skipped when its bit is clear or when an earlier pass has already removed
        // everything.
        if ((options & k_pair_options[i]) == 0 || text.empty()) continue;
        const uint32_t rc = text.apply([&](const uint8_t* src, size_t n, uint8_t** o, size_t* on) {
            return run_transform(e, src, n, o, on, k_not_utf8, when_unsupported::bad_arg,
                                 [&](reader& r, writer& w) {
                                     while (!r.at_end()) {
                                         const token t = r.next();
                                         if (t.ch != p.open) {
                                             w.copy(t);
                                             continue;
                                         }
                                         // The look-ahead works on a copy so that, if no closer
                                         // follows, the main reader has not moved. The first
                                         // closer ends the span: "(a(b)c)" loses "(a(b)" and keeps
                                         // "c)".
                                         reader ahead = r;
                                         bool closed = false;
                                         while (!ahead.at_end() && !closed)
                                             closed = ahead.next().ch == p.close;
                                         // The whole span, opener and closer included, is dropped
                                         // by jumping the reader past the closer.
                                         if (closed) {
                                             r = ahead;
                                             continue;
                                         }
                                         // Unclosed: the rest stays as it is, this bracket included.
                                         w.bytes(src + t.pos, n - t.pos);
                                         break;
                                     }
                                     return true;
                                 });
        });
        // The first failing pass's code is returned. *out and *out_length still hold the values
        // set on entry.
        if (rc != MK_NORM_OK) return rc;
    }
    // If the brackets removed the whole text, the result is OK with no block.
    if (text.empty()) return MK_NORM_OK;
    // A fresh copy is made here so the caller receives a block it owns rather than a pointer into
    // its own input.
    if (text.data() == in) {
        // No pair selected: the result is a copy of the input.
        return run_transform(e, in, length, out, out_length, k_not_utf8, when_unsupported::bad_arg,
                             [](reader& r, writer& w) {
                                 while (!r.at_end()) w.copy(r.next());
                                 return true;
                             });
    }
    *out_length = text.length();
    *out = text.take();
    // take() moves ownership of the last pass's buffer to the caller.
    return MK_NORM_OK;
}

// Replaces a particle with its reading when an ideographic space follows it. Encodings outside
// k_not_utf8 get when_unsupported::empty rather than bad_arg.
uint32_t mk_norm_particle_reading(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                  size_t* out_length) {
    return run_transform(encoding, in, length, out, out_length, k_not_utf8, when_unsupported::empty,
                         [](reader& r, writer& w) {
                             while (!r.at_end()) {
                                 const token t = r.next();
                                 const uint32_t c = mk_kana_particle_reading(unit_of(t.ch));
                                 // The reading applies only when the next character is the
                                 // ideographic space. That space is consumed, so the pair becomes
                                 // the single reading c.
                                 if (c && r.next_is(MK_KANA_IDEOGRAPHIC_SPACE)) {
                                     r.next();
                                     w.put_or_copy(c, t);
                                 } else {
                                     w.copy(t);
                                 }
                             }
                             return true;
                         });
}

// An out-of-range reading set is caught before run_transform. A stopped module still reports
// NOT_STARTED ahead of BAD_ARG.
uint32_t mk_norm_digits_to_reading(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                   size_t* out_length, uint32_t reading_set) {
    if (reading_set > MK_NORM_READ_HALFWIDTH) {
        if (out != nullptr) *out = nullptr;
        if (out_length != nullptr) *out_length = 0;
        return started() ? MK_NORM_BAD_ARG : MK_NORM_NOT_STARTED;
    }
    // The digit index comes from ASCII or wide digits: '7' (0x37) − '0' = 7, and 0xFF17 − 0xFF10 =
    // 7. Any other character gets 10 and no reading. Sets other than hiragana and half-width use
    // the kit's shared readings.
    auto reading_of = [reading_set](uint32_t c) -> const char16_t* {
        const uint32_t digit = is_ascii_digit(c) ? c - '0' : is_wide_digit(c) ? c - 0xFF10 : 10;
        if (digit > 9) return nullptr;
        if (reading_set == MK_NORM_READ_HIRAGANA) return k_digit_readings_hiragana[digit];
        if (reading_set == MK_NORM_READ_HALFWIDTH) return k_digit_readings_halfwidth[digit];
        return mk_kana_digit_reading(unit_of(c));
    };
    // Runs on every encoding (k_all). A reading is a string, so one digit can become several
    // characters.
    return run_transform(encoding, in, length, out, out_length, k_all, when_unsupported::bad_arg,
                         [&](reader& r, writer& w) {
                             while (!r.at_end()) {
                                 const token t = r.next();
                                 if (const char16_t* reading = reading_of(t.ch))
                                     w.put_or_copy(reading, t);
                                 else
                                     w.copy(t);
                             }
                             return true;
                         });
}

// Replaces each ー with the vowel of the character before it.
uint32_t mk_norm_expand_long_vowel(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                   size_t* out_length) {
    return run_transform(encoding, in, length, out, out_length, k_not_utf8, when_unsupported::empty,
                         [](reader& r, writer& w) {
                             uint32_t before = k_unknown;
                             while (!r.at_end()) {
                                 const token t = r.next();
                                 // A ー with no vowel for the character before it is dropped,
                                 // including one at the very start where before is k_unknown. In
                                 // that case before keeps its old value.
                                 if (t.ch != MK_KANA_LONG_VOWEL) {
                                     w.copy(t);
                                     before = t.ch;
                                 } else if (const char16_t v = mk_kana_vowel_of(unit_of(before))) {
                                     // The vowel written counts as the character before a next ー.
                                     w.put_or_copy(v, t);
                                     before = v;
                                 }
                             }
                             return true;
                         });
}

// Everything the kit does not keep is dropped, so the output may be empty.
uint32_t mk_norm_keep_digits_katakana(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                      size_t* out_length) {
    return run_transform(encoding, in, length, out, out_length, k_not_utf8, when_unsupported::empty,
                         [](reader& r, writer& w) {
                             while (!r.at_end()) {
                                 const token t = r.next();
                                 if (mk_kana_is_kept(unit_of(t.ch))) w.copy(t);
                             }
                             return true;
                         });
}

// Each character with a half-width form becomes its base, followed by a mark when it has one.
uint32_t mk_norm_katakana_to_halfwidth(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                       size_t* out_length) {
    return run_transform(encoding, in, length, out, out_length, k_all, when_unsupported::bad_arg,
                         [](reader& r, writer& w) {
                             while (!r.at_end()) {
                                 const token t = r.next();
                                 const mk_kana_half h = mk_kana_halfwidth_of(unit_of(t.ch));
                                 // A base of 0 means no half-width form, and the token is copied.
                                 if (h.base == 0) {
                                     w.copy(t);
                                     continue;
                                 }
                                 // When h.mark is 0 the terminator sits at s[1], so only the base
                                 // is written.
                                 const char16_t s[3] = {h.base, h.mark, 0};
                                 w.put_or_copy(s, t);
                             }
                             return true;
                         });
}

// Wide digits 0xFF10–0xFF19 become '0'–'9': 0xFF13 − 0xFF10 + '0' = '3'. Zero from the lambda
// marks no mapping.
uint32_t mk_norm_digits_to_ascii(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                 size_t* out_length) {
    return map_chars(encoding, in, length, out, out_length, k_all,
                     [](uint32_t c) -> uint32_t { return is_wide_digit(c) ? c - 0xFF10 + '0' : 0; });
}

// Converts katakana to hiragana, with VU handled first.
uint32_t mk_norm_katakana_to_hiragana(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                      size_t* out_length) {
    return run_transform(encoding, in, length, out, out_length, k_all, when_unsupported::bad_arg,
                         [&](reader& r, writer& w) {
                             while (!r.at_end()) {
                                 const token t = r.next();
                                 if (t.ch == MK_KANA_VU) {
                                     if (const mk_kana_vu_pair* pair = vu_pair_of(r)) {
                                         r.next();
                                         w.put_or_copy(pair->hiragana, t);
                                     } else {
                                         // A VU with no pair becomes ゔ in UTF-16LE and ぶ in every
                                         // other encoding.
                                         w.put_or_copy(encoding == MK_NORM_UTF16LE ? u'ゔ' : u'ぶ', t);
                                     }
                                 } else if (const char16_t h = mk_kana_hiragana_of(unit_of(t.ch))) {
                                     w.put_or_copy(h, t);
                                 } else {
                                     w.copy(t);
                                 }
                             }
                             return true;
                         });
}

// Combines half-width katakana and a following mark into one full-width character.
uint32_t mk_norm_katakana_to_fullwidth(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                       size_t* out_length) {
    return run_transform(
        encoding, in, length, out, out_length, k_all, when_unsupported::bad_arg, [](reader& r, writer& w) {
            while (!r.at_end()) {
                const token t = r.next();
                if (t.ch == 0xFF9E || t.ch == 0xFF9F) {
                    w.put_or_copy(t.ch == 0xFF9E ? 0x309B : 0x309C, t);
                    continue;
                }
                // Zero means the character is not half-width kana, and it is copied.
                const char16_t full = mk_kana_fullwidth_of(unit_of(t.ch));
                if (full == 0) {
                    w.copy(t);
                    continue;
                }
                // A kana followed by its mark consumes both and writes one combined character. If
                // the kana has no such form, the mark is left for the next iteration, which writes
                // it on its own.
                if (const char16_t voiced = mk_kana_voiced(full); voiced && r.next_is(0xFF9E)) {
                    r.next();
                    w.put_or_copy(voiced, t);
                } else if (const char16_t semi = mk_kana_semi_voiced(full); semi && r.next_is(0xFF9F)) {
                    r.next();
                    w.put_or_copy(semi, t);
                } else {
                    w.put_or_copy(full, t);
                }
            }
            return true;
        });
}

// The backslash is tested before the general rule, which would otherwise send it to 0x5C + 0xFEE0
// = 0xFF3C. Other punctuation moves by the offset, '!' 0x21 → 0xFF01, and half-width symbols use
// the table.
uint32_t mk_norm_symbols_widen(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                               size_t* out_length) {
    return map_chars(encoding, in, length, out, out_length, k_all, [](uint32_t c) -> uint32_t {
        if (c == '\\') return 0xFFE5;
        if (is_ascii_punctuation(c)) return c + 0xFEE0;
        for (const auto& s : k_halfwidth_symbols)
            if (s.narrow == c) return s.wide;
        return 0;
    });
}

// Mirrors widen. 0xFF3C is excluded so that only 0xFFE5 yields '\\'. Testing c − 0xFEE0 as
// punctuation leaves wide digits and letters (0xFF10–0xFF19, 0xFF21–0xFF3A, 0xFF41–0xFF5A)
// unchanged.
uint32_t mk_norm_symbols_narrow(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                size_t* out_length) {
    return map_chars(encoding, in, length, out, out_length, k_all, [](uint32_t c) -> uint32_t {
        if (c == 0xFFE5) return '\\';
        if (c >= 0xFF01 && c <= 0xFF5E && c != 0xFF3C && is_ascii_punctuation(c - 0xFEE0)) return c - 0xFEE0;
        for (const auto& s : k_halfwidth_symbols)
            if (s.wide == c) return s.narrow;
        return 0;
    });
}

// '5' (0x35) − '0' + 0xFF10 = 0xFF15, the inverse of mk_norm_digits_to_ascii.
uint32_t mk_norm_digits_to_fullwidth(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                     size_t* out_length) {
    return map_chars(encoding, in, length, out, out_length, k_all,
                     [](uint32_t c) -> uint32_t { return is_ascii_digit(c) ? c - '0' + 0xFF10 : 0; });
}

// 'a' 0x61 + 0xFEE0 = 0xFF41. Only ASCII letters move; digits and punctuation have their own
// passes.
uint32_t mk_norm_letters_to_fullwidth(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                      size_t* out_length) {
    return map_chars(encoding, in, length, out, out_length, k_all, [](uint32_t c) -> uint32_t {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? c + 0xFEE0 : 0;
    });
}

// The exact inverse of mk_norm_letters_to_fullwidth over the two wide letter ranges.
uint32_t mk_norm_letters_to_ascii(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                  size_t* out_length) {
    return map_chars(encoding, in, length, out, out_length, k_all, [](uint32_t c) -> uint32_t {
        return (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A) ? c - 0xFEE0 : 0;
    });
}

// Byte-wise replacement, tried only at character starts. The argument checks come before
// run_transform, and a stopped module reports NOT_STARTED over BAD_ARG. A null replacement with
// length 0 is accepted and means removal.
uint32_t mk_norm_replace_all(uint32_t encoding, const uint8_t* in, size_t length, const uint8_t* pattern,
                             size_t pattern_length, const uint8_t* replacement, size_t replacement_length,
                             uint8_t** out, size_t* out_length) {
    if (pattern == nullptr || pattern_length == 0 || (replacement == nullptr && replacement_length != 0)) {
        if (out != nullptr) *out = nullptr;
        if (out_length != nullptr) *out_length = 0;
        return started() ? MK_NORM_BAD_ARG : MK_NORM_NOT_STARTED;
    }
    return run_transform(
        encoding, in, length, out, out_length, k_all, when_unsupported::bad_arg, [&](reader& r, writer& w) {
            while (!r.at_end()) {
                // p is a byte offset. Because r advances a character at a time, matches are tried
                // only where a character begins.
                const size_t p = r.pos();
                // Comparing the remaining length first keeps memcmp inside the input.
                if (length - p >= pattern_length && std::memcmp(in + p, pattern, pattern_length) == 0) {
                    // The occurrence must end where a character ends.
                    reader ahead = r;
                    while (!ahead.at_end() && ahead.pos() < p + pattern_length) ahead.next();
                    // When the pattern ends inside a character, ahead overshoots p +
                    // pattern_length. The character at p is then copied and the search goes on
                    // from the next one.
                    if (ahead.pos() == p + pattern_length) {
                        if (replacement_length) w.bytes(replacement, replacement_length);
                        // Matches do not overlap: scanning resumes after the replaced occurrence.
                        r = ahead;
                        continue;
                    }
                }
                w.copy(r.next());
            }
            return true;
        });
}

uint32_t mk_norm_remove_all(uint32_t encoding, const uint8_t* in, size_t length, const uint8_t* pattern,
                            size_t pattern_length, uint8_t** out, size_t* out_length) {
    // The nullptr and 0 pair passes the check in mk_norm_replace_all and writes nothing for each
    // occurrence.
    return mk_norm_replace_all(encoding, in, length, pattern, pattern_length, nullptr, 0, out, out_length);
}

// ---- Reading lists ------------------------------------------------------------------------------

uint32_t mk_norm_count_readings(uint32_t encoding, const uint8_t* in, size_t length, uint32_t* count) {
    // *count is zeroed before any check, so every refusal leaves it 0. Encodings above
    // MK_NORM_JIS16 are refused before enc_bit is computed.
    if (count != nullptr) *count = 0;
    if (!started()) return MK_NORM_NOT_STARTED;
    if (in == nullptr || count == nullptr || encoding > MK_NORM_JIS16 ||
        (k_not_utf8 & enc_bit(encoding)) == 0)
        return MK_NORM_BAD_ARG;
    uint32_t n = 0;
    // This walk is the same one mk_norm_split_readings makes, so its items array is exactly this
    // size.
    visit_readings(encoding, in, length, [&](size_t, size_t, uint32_t) { ++n; });
    *count = n;
    return MK_NORM_OK;
}

uint32_t mk_norm_split_readings(uint32_t encoding, const uint8_t* in, size_t length,
                                mk_norm_reading_list** out) {
    // Checks run through mk_norm_count_readings first, so a stopped module or a bad input is
    // reported before a null out.
    if (out != nullptr) *out = nullptr;
    uint32_t count = 0;
    const uint32_t rc = mk_norm_count_readings(encoding, in, length, &count);
    if (rc != MK_NORM_OK) return rc;
    if (out == nullptr) return MK_NORM_BAD_ARG;
    // count stays 0 until items are filled, so mk_norm_free_readings on a partial list frees only
    // whole items.
    auto* list = static_cast<mk_norm_reading_list*>(mk_plat_alloc(sizeof(mk_norm_reading_list)));
    if (list == nullptr) return MK_NORM_NOMEM;
    list->count = 0;
    // An empty list has no items array.
    list->items =
        count ? static_cast<mk_norm_reading**>(mk_plat_alloc(count * sizeof(mk_norm_reading*))) : nullptr;
    if (count && list->items == nullptr) {
        mk_norm_free_readings(&list);
        return MK_NORM_NOMEM;
    }
    // Each item's text is followed by terminator_of(encoding) zero bytes, which are not counted in
    // its length.
    const size_t terminator = terminator_of(encoding);
    bool failed = false;
    visit_readings(encoding, in, length, [&](size_t start, size_t end, uint32_t kind) {
        // After the first failure the remaining items are skipped, and the list is freed
        // afterwards.
        if (failed) return;
        auto* item = static_cast<mk_norm_reading*>(mk_plat_alloc(sizeof(mk_norm_reading)));
        auto* text = static_cast<uint8_t*>(mk_plat_alloc(end - start + terminator));
        // Item and text are allocated as a pair. If either fails, whichever succeeded is freed so
        // that no half-built item enters the list.
        if (item == nullptr || text == nullptr) {
            if (item) mk_plat_free(item);
            if (text) mk_plat_free(text);
            failed = true;
            return;
        }
        std::memcpy(text, in + start, end - start);
        std::memset(text + (end - start), 0, terminator);
        item->length = static_cast<uint32_t>(end - start);
        item->text = text;
        item->kind = kind;
        // Bounded by count, because both walks produce the same items.
        list->items[list->count++] = item;
    });
    if (failed) {
        mk_norm_free_readings(&list);
        return MK_NORM_NOMEM;
    }
    *out = list;
    return MK_NORM_OK;
}

uint32_t mk_norm_join_readings(uint32_t encoding, const mk_norm_reading_list* list, uint8_t** out,
                               size_t* out_length) {
    // Outputs are cleared first. Encodings above 3, or outside k_not_utf8, are refused.
    if (out != nullptr) *out = nullptr;
    if (out_length != nullptr) *out_length = 0;
    if (!started()) return MK_NORM_NOT_STARTED;
    if (list == nullptr || out == nullptr || out_length == nullptr || encoding > 3 ||
        (k_not_utf8 & enc_bit(encoding)) == 0)
        return MK_NORM_BAD_ARG;
    // Items are joined by kind: group 2 first, then the k_at items (kind 1), then groups 3–5.
    // Kinds above 5 are never joined. At most three items in total are taken, so (x,2) (y,1) (z,3)
    // (w,2) gives "x|w|y".
    static constexpr uint32_t k_kind_order[] = {2, 1, 3, 4, 5};
    writer w(encoding, nullptr, 64);
    uint8_t bar[2];
    // '|' is encoded in the list's encoding. bar holds up to two bytes.
    const size_t bar_length = encode_char(encoding, '|', bar);
    int taken = 0;
    for (uint32_t kind : k_kind_order) {
        for (uint32_t i = 0; i < list->count && taken < 3; ++i) {
            const mk_norm_reading* item = list->items[i];
            if (item->kind != kind) continue;
            // A separator goes before every item except the first taken.
            if (taken++) w.bytes(bar, bar_length);
            // An item with null text still counts toward the three and adds only its separator.
            if (item->text != nullptr) w.bytes(item->text, item->length);
        }
    }
    return w.finish(out, out_length);
}

// Null or already-freed lists are ignored. *list is set to null at the end, so a second call does
// nothing. The loop relies on count covering only filled entries.
void mk_norm_free_readings(mk_norm_reading_list** list) {
    if (list == nullptr || *list == nullptr) return;
    mk_norm_reading_list* l = *list;
    for (uint32_t i = 0; i < l->count; ++i) {
        if (l->items[i]->text) mk_plat_free(l->items[i]->text);
        mk_plat_free(l->items[i]);
    }
    if (l->items) mk_plat_free(l->items);
    mk_plat_free(l);
    *list = nullptr;
}
