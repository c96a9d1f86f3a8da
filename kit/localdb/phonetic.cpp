// Reading and alternate-name generators and their cache.
#include "kit/localdb/phonetic.h"

#include <cstring>
#include <string>
#include <vector>

#include "kit/localdb/representation.h"
#include "kit/runtime/kana.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"
#include "kit/runtime/utf.h"

namespace {

// The full-width marks the generators act on: ＠ flags a part, ／ and 、 separate parts, and ＃, like
// ASCII #, makes transform give no result.
constexpr char16_t kAt = u'\uFF20';          // ＠
constexpr char16_t kSlash = u'\uFF0F';       // ／
constexpr char16_t kComma = u'\u3001';       // 、
constexpr char16_t kNumberSign = u'\uFF03';  // ＃

// Cache kinds chosen by mk_phonetic_get from its key; an entry matches only under its own kind, so
// one source can hold a yomi and both betsumei texts at once.
enum Kind : unsigned { kYomi = 1, kBetsumeiPrimary = 2, kBetsumeiAll = 3 };

// ---- UTF-8 <-> UTF-16 ------------------------------------------------------------------------

bool to_utf16(const char* text, std::u16string* out) {
    // Decodes one UTF-8 character at a time and appends its one or two UTF-16 units to out, which
    // is not cleared first; any failure makes the whole conversion fail.
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    uint32_t left = static_cast<uint32_t>(mk_str_len(text));
    while (left) {
        uint32_t value = 0, used = 0;
        // A reported length of zero would never advance p, and one past left would step beyond the
        // text and wrap the unsigned counter, so both count as failures.
        if (mk_utf8_decode_char(p, left, &value, &used) != MK_OK || used == 0 || used > left) return false;
        uint16_t units[2];
        uint32_t n = 0;
        if (mk_utf16_encode_char(value, 0, units, &n) != MK_OK) return false;
        for (uint32_t i = 0; i < n; ++i) out->push_back(static_cast<char16_t>(units[i]));
        p += used;
        left -= used;
    }
    return true;
}

// Builds the UTF-8 bytes in a std::string and returns a copy from mk_strndup; null comes back when
// a unit sequence does not decode or when the copy fails, and the generators report either case as
// out of memory.
char* to_utf8(const std::u16string& text) {
    std::string bytes;
    for (size_t i = 0; i < text.size();) {
        uint32_t value = 0, used = 0;
        if (mk_utf16_decode_char(reinterpret_cast<const uint16_t*>(text.data() + i),
                                 static_cast<uint32_t>(text.size() - i), 0, &value, &used) != MK_OK ||
            used == 0)
            return nullptr;
        char buffer[8];
        const uint32_t n = mk_utf8_encode_char(value, buffer);
        bytes.append(buffer, n);
        i += used;
    }
    return mk_strndup(bytes.data(), bytes.size());
}

// ---- kana transformation ---------------------------------------------------------------------

// The fold: ヴ with a following small kana as one reading, then the single folds.
std::u16string fold(const std::u16string& in) {
    std::u16string out;
    for (size_t i = 0; i < in.size(); ++i) {
        // ヴ followed by a small kana that mk_kana_vu_pair_of pairs becomes the pair's katakana and
        // both inputs are consumed; a final ヴ, or one before an unpaired character, falls through
        // to the single fold.
        if (in[i] == MK_KANA_VU && i + 1 < in.size()) {
            if (const mk_kana_vu_pair* pair = mk_kana_vu_pair_of(in[i + 1])) {
                out += pair->katakana;
                ++i;
                continue;
            }
        }
        // A zero from the fold table means no fold applies, so the character is kept.
        const char16_t folded = mk_kana_fold(in[i]);
        out += folded ? folded : in[i];
    }
    return out;
}

// Drops every bracket of the chosen pairs with what it encloses; an unclosed bracket keeps the rest.
std::u16string remove_brackets(std::u16string text, uint32_t flags) {
    // The bits follow the order of MK_KANA_BRACKETS, so pair p is stripped only when bit p is set,
    // each pair in its own pass over the previous pass's result.
    static constexpr uint32_t kPairFlags[3] = {MK_PHONETIC_NO_PARENS, MK_PHONETIC_NO_CORNER,
                                               MK_PHONETIC_NO_ANGLE};
    for (int p = 0; p < 3; ++p) {
        if ((flags & kPairFlags[p]) == 0) continue;
        const mk_kana_bracket& pair = MK_KANA_BRACKETS[p];
        std::u16string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != pair.open) {
                out += text[i];
                continue;
            }
            // An opener skips everything through the first matching closer, so nesting of one pair
            // does not balance: "（a（b）c）" leaves "c）".
            const size_t close = text.find(pair.close, i + 1);
            if (close == std::u16string::npos) {
                out.append(text, i, std::u16string::npos);
                break;
            }
            i = close;
        }
        text = std::move(out);
    }
    return text;
}

std::u16string particle_readings(const std::u16string& in) {
    std::u16string out;
    for (size_t i = 0; i < in.size(); ++i) {
        const char16_t reading = mk_kana_particle_reading(in[i]);
        // Only a character with a particle reading that is directly followed by an ideographic
        // space changes, and the space is consumed with it by the extra ++i.
        if (reading && i + 1 < in.size() && in[i + 1] == MK_KANA_IDEOGRAPHIC_SPACE) {
            out += reading;
            ++i;
        } else {
            out += in[i];
        }
    }
    return out;
}

std::u16string spell_digits(const std::u16string& in) {
    std::u16string out;
    for (char16_t c : in) {
        // A digit is replaced by a whole katakana word, so one unit can become several; everything
        // else passes through unchanged.
        const char16_t* reading = mk_kana_digit_reading(c);
        if (reading)
            out += reading;
        else
            out += c;
    }
    return out;
}

// The vowel of a katakana. The match key's table has no row for ヲ, which its kana step has already
// spelt オ, nor for the small ヮ; a reading keeps both, so a ー after them takes their vowels.
char16_t vowel_of(char16_t c) {
    if (c == u'ヲ') return u'オ';
    if (c == u'ヮ') return u'ア';
    return mk_kana_vowel_of(c);
}

// ー takes the vowel of the character before it (a vowel written counts for the next ー); without
// one it is dropped.
std::u16string long_vowels(const std::u16string& in) {
    std::u16string out;
    // before tracks the last character written; a dropped ー leaves it unchanged, so a run of ー
    // after a character without a vowel is dropped entirely.
    char16_t before = 0;
    for (char16_t c : in) {
        if (c != MK_KANA_LONG_VOWEL) {
            out += c;
            before = c;
        } else if (const char16_t vowel = vowel_of(before)) {
            out += vowel;
            before = vowel;
        }
    }
    return out;
}

std::u16string keep_kana(const std::u16string& in) {
    std::u16string out;
    for (char16_t c : in)
        if (mk_kana_is_kept(c)) out += c;
    return out;
}

std::u16string halfwidth(const std::u16string& in) {
    std::u16string out;
    for (char16_t c : in) {
        const mk_kana_half h = mk_kana_halfwidth_of(c);
        // A zero base means no half-width form; a form with a mark is written as base plus a
        // separate mark unit, so the text can grow.
        if (h.base == 0) {
            out += c;
            continue;
        }
        out += h.base;
        if (h.mark) out += h.mark;
    }
    return out;
}

std::u16string hiragana(const std::u16string& in) {
    std::u16string out;
    for (char16_t c : in) {
        const char16_t h = mk_kana_hiragana_of(c);
        out += h ? h : c;
    }
    return out;
}

// The steps in their order; false when there is no result.
bool transform(const std::u16string& in, uint32_t flags, std::u16string* out) {
    out->clear();
    // Empty input and text that begins with # or ＃ give no result before any step runs; out is
    // cleared first, so a false return always leaves it empty.
    if (in.empty() || in[0] == u'#' || in[0] == kNumberSign) return false;
    std::u16string text = fold(in);
    struct Step {
        uint32_t flags;
        std::u16string (*run)(const std::u16string&);
    };
    // The table fixes the order whatever the bits are, and each enabled step works on the output
    // of the steps before it.
    static const Step kSteps[] = {
        {MK_PHONETIC_PARTICLE, particle_readings}, {MK_PHONETIC_DIGITS, spell_digits},
        {MK_PHONETIC_LONG_VOWEL, long_vowels},     {MK_PHONETIC_KEEP, keep_kana},
        {MK_PHONETIC_HALFWIDTH, halfwidth},        {MK_PHONETIC_HIRAGANA, hiragana},
    };
    // Brackets are stripped right after the fold and before every table step, so nothing inside a
    // dropped bracket is ever converted.
    if (!text.empty() && (flags & (MK_PHONETIC_NO_PARENS | MK_PHONETIC_NO_CORNER | MK_PHONETIC_NO_ANGLE)))
        text = remove_brackets(std::move(text), flags);
    for (const Step& step : kSteps)
        if (!text.empty() && (flags & step.flags)) text = step.run(text);
    if (text.empty()) return false;
    *out = std::move(text);
    return true;
}

// What the generators pass: fold, digits and keep.
constexpr uint32_t kReadingSteps = MK_PHONETIC_DIGITS | MK_PHONETIC_KEEP;

// ---- generators -------------------------------------------------------------------------------

mk_error yomi(const char* source, char** out) {
    *out = nullptr;
    std::u16string text;
    // Invalid UTF-8 is the only error; an empty source or one that begins with ＠ is success with a
    // null reading.
    if (!to_utf16(source, &text)) return MK_ERR_META_NO_READING;
    if (text.empty() || text[0] == kAt) return MK_OK;
    // Only the first part counts: with no separator, npos makes substr take the whole text, so
    // "カナ／別" uses "カナ" and "カナ" uses all of it.
    const size_t end = text.find_first_of(std::u16string{kSlash, kComma});
    const std::u16string segment = text.substr(0, end);
    std::u16string reading;
    // A source that starts with a separator, or whose first part transforms to nothing, is also
    // success with a null out.
    if (segment.empty() || !transform(segment, kReadingSteps, &reading)) return MK_OK;
    *out = to_utf8(reading);
    return *out ? MK_OK : MK_ERR_META_NOMEM;
}

mk_error betsumei(const char* source, bool all, char** out) {
    *out = nullptr;
    std::u16string text;
    if (!to_utf16(source, &text)) return MK_ERR_META_NO_READING;
    struct NamePart {
        unsigned kind;
        std::u16string text;
    };
    std::vector<NamePart> parts;
    // Parts before the first ／ are kind 2, each ／ raises the kind by one, and 、 only starts a new
    // part of the same kind: "A、B／C" gives A and B as kind 2 and C as kind 3.
    unsigned kind = 2;
    std::u16string run;
    auto flush = [&] {
        if (run.empty()) return;
        // A kind-3 part beginning with ＠ is filed as kind 1, which kOrder writes right after the
        // kind-2 parts.
        unsigned k = kind == 3 && run[0] == kAt ? 1 : kind;
        std::u16string t;
        transform(run, kReadingSteps, &t);  // a part without result stays, empty
        parts.push_back({k, t});
        run.clear();
    };
    for (char16_t c : text) {
        if (c == kSlash || c == kComma) {
            flush();
            if (c == kSlash) ++kind;
        } else {
            run += c;
        }
    }
    flush();
    if (parts.empty()) return MK_OK;
    // Parts are written kind by kind in this order, keeping source order within a kind; without
    // all, kinds 7 and up are skipped, and a kind above 10 is never written.
    static const unsigned kOrder[] = {2, 1, 3, 4, 5, 6, 7, 8, 9, 10};
    std::u16string joined;
    size_t written = 0;
    for (unsigned k : kOrder) {
        if (!all && k >= 7) continue;
        for (const NamePart& p : parts) {
            if (p.kind != k) continue;
            joined += p.text;
            // written counts parts across all kinds, so a bar follows every part except the very
            // last; when later kinds are skipped, the last written part leaves a trailing bar that
            // the pop below removes, and an empty part still gets its bar.
            if (++written != parts.size()) joined += u'|';
        }
    }
    if (!joined.empty() && joined.back() == u'|') joined.pop_back();
    if (joined.empty()) return MK_OK;
    *out = to_utf8(joined);
    return *out ? MK_OK : MK_ERR_META_NOMEM;
}

// ---- cache --------------------------------------------------------------------------------------

struct Entry {
    unsigned kind;
    // Identity of the caller's text, compared by address only and never read here.
    const char* source;
    // Owned copy of the text at insertion time, compared on lookup to catch a reused address.
    char* source_copy;
    // Owned generated text that mk_phonetic_get hands out.
    char* text;
    // Links of a circular list; first->previous is the last entry.
    Entry* next;
    Entry* previous;
};
struct Anchor {
    // The walks count entries because the circular list has no null end; the anchor exists only
    // while count is above zero.
    unsigned count;
    Entry* first;
};
Anchor* g_cache = nullptr;

void free_entry(Entry* e) {
    mk_mem_free(e->source_copy);
    mk_mem_free(e->text);
    mk_mem_free(e);
}

void unlink(Entry* e) {
    // The last entry leaves nothing to relink, so only the anchor is freed; otherwise the
    // neighbours are joined and first moves on if e was first.
    if (--g_cache->count == 0) {
        mk_mem_free(g_cache);
        g_cache = nullptr;
    } else {
        e->previous->next = e->next;
        e->next->previous = e->previous;
        if (g_cache->first == e) g_cache->first = e->next;
    }
    free_entry(e);
}

bool add(unsigned kind, const char* source, char* text) {
    // Zero-filled so the links stay null until set; on any failure add frees only what it
    // allocated, and the caller still owns text.
    auto* e = static_cast<Entry*>(mk_mem_calloc(sizeof(Entry)));
    if (!e) return false;
    e->source_copy = mk_str_dup(source);
    if (!e->source_copy) {
        mk_mem_free(e);
        return false;
    }
    if (!g_cache) {
        g_cache = static_cast<Anchor*>(mk_mem_calloc(sizeof(Anchor)));
        if (!g_cache) {
            mk_mem_free(e->source_copy);
            mk_mem_free(e);
            return false;
        }
    }
    e->kind = kind;
    e->source = source;
    e->text = text;
    // A lone entry links to itself; later entries go at the tail, just before first.
    if (!g_cache->first) {
        e->next = e->previous = e;
        g_cache->first = e;
    } else {
        Entry* first = g_cache->first;
        e->next = first;
        e->previous = first->previous;
        first->previous->next = e;
        first->previous = e;
    }
    ++g_cache->count;
    return true;
}

}  // namespace

const char* mk_phonetic_source_name(const char* key) {
    if (!key) return nullptr;
    if (mk_str_compare(key, "yomi") == 0) return "aim-yomi";
    if (mk_str_compare(key, "betsumei-primary") == 0 || mk_str_compare(key, "betsumei-all") == 0)
        return "aim-betsumei";
    return key;
}

mk_error mk_phonetic_transform(const uint16_t* text, uint32_t length, uint32_t flags, uint16_t** out,
                               uint32_t* out_length) {
    // A null text is accepted only with length 0, which gives an empty source and so no result.
    if (!out || !out_length || (!text && length)) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    *out_length = 0;
    std::u16string source;
    if (text) source.assign(reinterpret_cast<const char16_t*>(text), length);
    std::u16string result;
    if (!transform(source, flags, &result)) return MK_OK;
    // One extra unit holds the zero terminator, which out_length does not count.
    auto* units = static_cast<uint16_t*>(mk_mem_alloc((result.size() + 1) * sizeof(uint16_t)));
    if (!units) return MK_ERR_META_NOMEM;
    std::memcpy(units, result.data(), result.size() * sizeof(uint16_t));
    units[result.size()] = 0;
    *out = units;
    *out_length = static_cast<uint32_t>(result.size());
    return MK_OK;
}

mk_error mk_phonetic_get(const char* source, const char* key, const char** out) {
    if (!key || !out) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    unsigned kind = 0;
    if (mk_str_compare(key, "yomi") == 0)
        kind = kYomi;
    else if (mk_str_compare(key, "betsumei-primary") == 0)
        kind = kBetsumeiPrimary;
    else if (mk_str_compare(key, "betsumei-all") == 0)
        kind = kBetsumeiAll;
    // An unknown key or a null source fails before the cache is consulted.
    if (!kind || !source) return MK_ERR_META_NO_READING;
    if (g_cache) {
        Entry* e = g_cache->first;
        for (unsigned i = 0, n = g_cache->count; i < n; ++i, e = e->next) {
            // Kind and address must both match before the stored text is compared.
            if (e->kind != kind || e->source != source) continue;
            if (mk_str_compare(e->source_copy, source) == 0) return *out = e->text, MK_OK;
            // Another text at the address of a released one: its old reading is stale.
            unlink(e);
            // Each kind and address has at most one entry, because add runs only after a lookup
            // found none or dropped the stale one, so the walk stops here.
            break;
        }
    }
    char* text = nullptr;
    mk_error err = kind == kYomi ? yomi(source, &text) : betsumei(source, kind == kBetsumeiAll, &text);
    // A null text with success is not cached, so a source without a reading is regenerated on
    // every call.
    if (err != MK_OK || !text) return err;
    // When the entry cannot be added the generated text is freed here, since add did not take it.
    if (!add(kind, source, text)) {
        mk_mem_free(text);
        return MK_ERR_META_NOMEM;
    }
    *out = text;
    return MK_OK;
}

void mk_phonetic_cache_drop(const char* source) {
    if (!source || !g_cache) return;
    Entry* e = g_cache->first;
    // n is read once; the g_cache test ends the walk when unlinking the last entry freed the
    // anchor.
    for (unsigned i = 0, n = g_cache->count; i < n && g_cache; ++i) {
        // The successor is saved first because unlink frees e.
        Entry* next = e->next;
        if (e->source == source) unlink(e);
        e = next;
    }
}

// unlink advances first and frees the anchor with the last entry, so the loop ends with the cache
// empty.
void mk_phonetic_cache_clear() {
    while (g_cache) unlink(g_cache->first);
}

unsigned mk_phonetic_cache_count() { return g_cache ? g_cache->count : 0; }
