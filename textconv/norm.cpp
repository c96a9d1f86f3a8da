// Japanese match-key normaliser: transforms over four encodings and the two chains built from them.
//
// Every transform reads its input a character at a time through one reader per encoding and writes
// through a growing buffer of the tracked allocator family, so that a transform never reads beyond
// its input, never splits a Shift-JIS lead and trail byte, and never runs out of room (a digit can
// become nine bytes of UTF-8). The kana rules are the kit's (kit/runtime/kana.h), which the
// online readings share; they and the tables below are in UTF-16 terms, and Shift-JIS and 16-bit
// JIS codes are matched through the converter's page table.
#include "textconv/norm.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "kit/runtime/kana.h"
#include "kit/runtime/mem.h"
#include "textconv/conv.h"
#include "textconv/text.h"

namespace {

// Process-wide switch of the normaliser, set by mk_norm_init and cleared by mk_norm_shutdown;
// run_transform and the other entry points that call started() check it before their arguments, so
// a stopped normaliser answers MK_NORM_NOT_STARTED even for null pointers.
std::atomic<uint32_t> g_started{0};

// The acquire load pairs with the release store in mk_norm_init and the exchange in
// mk_norm_shutdown.
bool started() { return g_started.load(std::memory_order_acquire) != 0; }

// A character that the transforms do not know: its bytes are copied unchanged.
constexpr uint32_t k_unknown = 0xFFFFFFFFu;

// Separator and marker characters of a reading list (see visit_readings); symbols_to_fullwidth
// produces the solidus and the at sign from ASCII '/' and '@'.
constexpr char16_t k_solidus = 0xFF0F;  // ／
constexpr char16_t k_comma = 0x3001;    // 、
constexpr char16_t k_at = 0xFF20;       // ＠

bool is_ascii_digit(uint32_t c) { return c >= '0' && c <= '9'; }
// Full-width digits; the digit's value is c - 0xFF10, e.g. 0xFF17 gives 7.
bool is_wide_digit(uint32_t c) { return c >= 0xFF10 && c <= 0xFF19; }
// The character as the shared kana rules take it: units beyond the BMP and unknown characters
// become 0, which no rule matches.
char16_t unit_of(uint32_t c) { return c <= 0xFFFF ? static_cast<char16_t>(c) : 0; }
// Both the ASCII and the full-width number sign count; a text starting with either gets an empty
// result from symbols_to_fullwidth and kana_simplify.
bool is_hash(uint32_t c) { return c == '#' || c == 0xFF03; }

// ---- Characters of each encoding ----------------------------------------------------------------

bool sjis_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// Value of a Shift-JIS byte that stands alone: ASCII as is, and bytes 0xA1-0xDF onto
// U+FF61-U+FF9F, e.g. 0xB1 gives 0xFF61 + 0x10 = 0xFF71; every other byte is unknown, a lead byte
// at the end of the input included.
uint32_t sjis_single(uint8_t b) {
    if (b < 0x80) return b;
    if (b >= 0xA1 && b <= 0xDF) return 0xFF61u + (b - 0xA1u);
    return k_unknown;
}

// Units of the double-byte codes 0x8100-0x84FF, which hold every character the transforms know: kana,
// the full-width forms of ASCII and the CJK punctuation.
struct sjis_reverse_table {
    // Indexed by code - 0x8100, e.g. code 0x8341 is slot 0x241; 0 marks a code the transforms do
    // not know.
    char16_t unit[0x400];
};

// Built once, on first use, from the converter's page table: a unit whose code falls in
// 0x8100-0x84FF claims its slot only if no earlier unit has it, so the order of the loops decides
// which unit a shared code reads as. C++ runs a function-local static initialiser once, even with
// concurrent first calls.
const sjis_reverse_table& sjis_reverse() {
    static const sjis_reverse_table table = [] {
        sjis_reverse_table t{};
        auto add = [&t](uint32_t u) {
            const uint16_t code = mk_conv_cp932_lookup(static_cast<uint16_t>(u));
            if (code >= 0x8100 && code < 0x8500 && t.unit[code - 0x8100] == 0)
                t.unit[code - 0x8100] = static_cast<char16_t>(u);
        };
        // Katakana first: the page table also gives ゔ the code of ヴ, 0x8394, which reads as ヴ.
        for (uint32_t u = 0x30A0; u <= 0x30FF; ++u) add(u);
        // Then the CJK punctuation and hiragana block, the full-width forms of ASCII and
        // full-width yen; none of them can take a slot that katakana already holds.
        for (uint32_t u = 0x3000; u < 0x30A0; ++u) add(u);
        for (uint32_t u = 0xFF01; u <= 0xFF5E; ++u) add(u);
        add(0xFFE5);
        return t;
    }();
    return table;
}

// Reverse lookup of a double-byte code; codes outside the table's range and empty slots are
// unknown, so the transforms copy their bytes unchanged.
uint32_t sjis_double(uint16_t code) {
    if (code < 0x8100 || code >= 0x8500) return k_unknown;
    const char16_t u = sjis_reverse().unit[code - 0x8100];
    return u ? u : k_unknown;
}

// A byte of a 16-bit JIS double-byte code (row or cell) lies in 0x21-0x7E.
bool jis_byte(uint8_t b) { return b >= 0x21 && b <= 0x7E; }

// Width of the zero terminator a result gets: two bytes for the 16-bit encodings, so that a reader
// of 16-bit units finds a whole zero unit.
size_t terminator_of(uint32_t encoding) {
    return encoding == MK_NORM_UTF16LE || encoding == MK_NORM_JIS16 ? 2 : 1;
}

// Bytes of character c in encoding, or 0 when the encoding has no code for it.
size_t encode_char(uint32_t encoding, uint32_t c, uint8_t* dst) {
    // Characters beyond the BMP have no single-unit form here; answering 0 makes the caller keep
    // the original bytes.
    if (c > 0xFFFF) return 0;
    switch (encoding) {
        case MK_NORM_UTF8:
            // UTF-8 is written by the converter in one to three bytes; UTF-16LE is written as low
            // byte then high byte.
            return mk_conv_utf8_write(static_cast<uint16_t>(c), dst);
        case MK_NORM_UTF16LE:
            dst[0] = static_cast<uint8_t>(c);
            dst[1] = static_cast<uint8_t>(c >> 8);
            return 2;
        default:
            break;
    }
    // Shift-JIS code of c, the basis for both Shift-JIS and 16-bit JIS: ASCII as itself,
    // half-width katakana by arithmetic (0xFF61 - 0xFEC0 = 0xA1, the inverse of sjis_single),
    // every other character from the page table.
    uint16_t code = 0;
    if (c < 0x80)
        code = static_cast<uint16_t>(c);
    else if (c >= 0xFF61 && c <= 0xFF9F)
        code = static_cast<uint16_t>(c - 0xFEC0);
    else
        code = mk_conv_cp932_lookup(static_cast<uint16_t>(c));
    // The page table answers 0 for a miss; only a real NUL keeps code 0 and is written.
    if (code == 0 && c != 0) return 0;
    if (encoding == MK_NORM_SJIS) {
        if (code < 0x100) {
            dst[0] = static_cast<uint8_t>(code);
            return 1;
        }
        dst[0] = static_cast<uint8_t>(code >> 8);
        dst[1] = static_cast<uint8_t>(code);
        return 2;
    }
    // In 16-bit JIS a single-byte code becomes a unit with a zero high byte, the form that the
    // reader maps back through sjis_single.
    if (code < 0x100) {
        dst[0] = 0;
        dst[1] = static_cast<uint8_t>(code);
        return 2;
    }
    // Double-byte codes go through the row-cell arithmetic; when either resulting byte is outside
    // 0x21-0x7E there is no 16-bit JIS form, and 0 makes the caller copy the original.
    const uint16_t jis = mk_conv_sjis_to_jis(static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code));
    if (!jis_byte(static_cast<uint8_t>(jis >> 8)) || !jis_byte(static_cast<uint8_t>(jis))) return 0;
    dst[0] = static_cast<uint8_t>(jis >> 8);
    dst[1] = static_cast<uint8_t>(jis);
    return 2;
}

// One character of the input: its Unicode value (or k_unknown) and its bytes.
struct token {
    // ch is the Unicode value, or k_unknown for bytes that do not decode; pos and len locate the
    // character's bytes in the input, so writer::copy can reproduce them exactly.
    uint32_t ch;
    size_t pos;
    size_t len;
};

// A cursor that steps one whole character at a time. Copies of it serve as look-ahead; a transform
// adopts the look-ahead by assigning it back once the look-ahead succeeds.
class reader {
  public:
    reader(uint32_t encoding, const uint8_t* in, size_t n) : encoding_(encoding), in_(in), n_(n) {}

    bool at_end() const { return p_ >= n_; }
    size_t pos() const { return p_; }
    token peek() const { return read_at(p_); }
    // len is at least 1 on every path of read_at, so each call advances and a loop over next()
    // ends.
    token next() {
        const token t = read_at(p_);
        p_ += t.len;
        return t;
    }
    // True when the next character is c.
    bool next_is(uint32_t c) const { return !at_end() && peek().ch == c; }

  private:
    // Callers read only at p < n_, so left is at least 1; every branch checks left before it
    // touches a second byte.
    token read_at(size_t p) const {
        const size_t left = n_ - p;
        switch (encoding_) {
            case MK_NORM_UTF8: {
                uint32_t cp = 0;
                const size_t len = mk_conv_utf8_sequence(in_ + p, left, &cp);
                // An undecodable UTF-8 byte becomes a one-byte unknown character, and the next
                // read starts again at the following byte.
                if (len == 0) return {k_unknown, p, 1};
                return {cp, p, len};
            }
            case MK_NORM_UTF16LE:
                // A trailing odd byte is an unknown character of its own.
                if (left < 2) return {k_unknown, p, 1};
                return {static_cast<uint32_t>(in_[p] | in_[p + 1] << 8), p, 2};
            case MK_NORM_SJIS:
                // A lead byte with a trail forms one two-byte character even when the pair is
                // unknown, so a trail byte is never read as a character of its own.
                if (sjis_lead(in_[p]) && left >= 2)
                    return {sjis_double(static_cast<uint16_t>(in_[p] << 8 | in_[p + 1])), p, 2};
                return {sjis_single(in_[p]), p, 1};
            default: {  // 16-bit JIS
                if (left < 2) return {k_unknown, p, 1};
                const uint8_t hi = in_[p], lo = in_[p + 1];
                // A zero high byte carries a single-byte Shift-JIS code in the low byte, the form
                // that encode_char writes.
                if (hi == 0) return {sjis_single(lo), p, 2};
                if (!jis_byte(hi) || !jis_byte(lo)) return {k_unknown, p, 2};
                // A valid row-cell pair is turned into its Shift-JIS pair and read through the
                // same reverse table as Shift-JIS input.
                return {sjis_double(mk_conv_jis_to_sjis(static_cast<uint16_t>(hi << 8 | lo))), p, 2};
            }
        }
    }

    uint32_t encoding_;
    const uint8_t* in_;
    size_t n_;
    // Byte offset of the next character; it only ever moves by whole character lengths.
    size_t p_ = 0;
};

// Growing output of a transform in the tracked allocator family.
class writer {
  public:
    // The first capacity is hint plus 16 bytes. A failed allocation is remembered rather than
    // reported, and finish then answers MK_NORM_NOMEM.
    writer(uint32_t encoding, const uint8_t* in, size_t hint) : encoding_(encoding), in_(in) {
        cap_ = hint + 16;
        data_ = static_cast<uint8_t*>(mk_plat_alloc(cap_));
        if (data_ == nullptr) failed_ = true;
    }
    // The working buffer is freed here in every case; finish hands out a separate copy.
    ~writer() {
        if (data_ != nullptr) mk_plat_free(data_);
    }
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    size_t size() const { return size_; }

    // After a growth has failed, every later write is dropped, so a transform runs to its end and
    // the failure shows only in finish.
    void bytes(const uint8_t* p, size_t n) {
        if (!reserve(n)) return;
        std::memcpy(data_ + size_, p, n);
        size_ += n;
    }
    // Copies a character of the input unchanged.
    void copy(const token& t) { bytes(in_ + t.pos, t.len); }
    // Writes c when the encoding has a code for it, else copies the original character.
    void put_or_copy(uint32_t c, const token& original) {
        // Room for the longest single character that encode_char writes: three bytes of UTF-8, or
        // two in the other encodings.
        uint8_t buf[4];
        const size_t n = encode_char(encoding_, c, buf);
        if (n == 0)
            copy(original);
        else
            bytes(buf, n);
    }
    // Writes the characters of a replacement; the original is copied when any of them has no code.
    void put_or_copy(const char16_t* s, const token& original) {
        // The replacement is encoded into a staging buffer first, so nothing reaches the output
        // unless every character has a code; 32 bytes hold ten three-byte UTF-8 characters.
        uint8_t buf[32];
        size_t n = 0;
        for (; *s; ++s) {
            const size_t k = encode_char(encoding_, *s, buf + n);
            if (k == 0) return copy(original);
            n += k;
        }
        bytes(buf, n);
    }

    // Hands out the exact result and its terminator; no buffer for an empty result.
    uint32_t finish(uint8_t** out, size_t* out_length) {
        // A failure during writing takes precedence over whatever content was written.
        if (failed_) return MK_NORM_NOMEM;
        // An empty result leaves *out null and *out_length 0, as the caller cleared them.
        if (size_ == 0) return MK_NORM_OK;
        const size_t terminator = terminator_of(encoding_);
        // The buffer is the exact size plus the encoding's terminator, e.g. five UTF-16LE units
        // take 10 + 2 bytes while *out_length stays 10.
        auto* result = static_cast<uint8_t*>(mk_plat_alloc(size_ + terminator));
        if (result == nullptr) return MK_NORM_NOMEM;
        std::memcpy(result, data_, size_);
        std::memset(result + size_, 0, terminator);
        *out = result;
        *out_length = size_;
        return MK_NORM_OK;
    }

  private:
    // Growth at least doubles the capacity, or goes to exactly size_ + n when a single write needs
    // more, so a run of appends copies a bounded amount per byte on average. On failure data_
    // keeps its old pointer for the destructor.
    bool reserve(size_t n) {
        if (failed_) return false;
        // cap_ never falls below size_, so this subtraction does not wrap.
        if (cap_ - size_ >= n) return true;
        size_t cap = cap_ * 2;
        if (cap < size_ + n) cap = size_ + n;
        auto* grown = static_cast<uint8_t*>(mk_plat_realloc(data_, cap));
        if (grown == nullptr) {
            failed_ = true;
            return false;
        }
        data_ = grown;
        cap_ = cap;
        return true;
    }

    uint32_t encoding_;
    const uint8_t* in_;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
    bool failed_ = false;
};

// Masks of accepted encodings, one bit per MK_NORM_* value: k_all sets the low four bits,
// k_utf16_sjis admits UTF-16LE and Shift-JIS, and k_not_utf8 admits every encoding but UTF-8.
constexpr uint32_t enc_bit(uint32_t e) { return 1u << e; }
constexpr uint32_t k_all = 0xF;
constexpr uint32_t k_utf16_sjis = enc_bit(MK_NORM_UTF16LE) | enc_bit(MK_NORM_SJIS);
constexpr uint32_t k_not_utf8 = enc_bit(MK_NORM_UTF16LE) | enc_bit(MK_NORM_SJIS) | enc_bit(MK_NORM_JIS16);

// What a transform answers for an encoding outside its mask: MK_NORM_BAD_ARG, or MK_NORM_OK with
// no result for the steps that simply have nothing to do there.
enum class when_unsupported { bad_arg, empty };

// Common checks and plumbing of a transform. body(reader&, writer&) answers false for an empty
// result.
template <class Body>
uint32_t run_transform(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out, size_t* out_length,
                       uint32_t encodings, when_unsupported unsupported, Body body) {
    // The outputs are cleared before any check, so every early return leaves the caller with a
    // null result and zero length.
    if (out != nullptr) *out = nullptr;
    if (out_length != nullptr) *out_length = 0;
    // The started check comes before the argument checks, so a stopped normaliser answers
    // MK_NORM_NOT_STARTED whatever the arguments are.
    if (!started()) return MK_NORM_NOT_STARTED;
    if (in == nullptr || out == nullptr || out_length == nullptr || encoding > MK_NORM_JIS16)
        return MK_NORM_BAD_ARG;
    if ((encodings & enc_bit(encoding)) == 0)
        return unsupported == when_unsupported::empty ? MK_NORM_OK : MK_NORM_BAD_ARG;
    // An empty input succeeds with no result, and the body never runs on it.
    if (length == 0) return MK_NORM_OK;
    reader r(encoding, in, length);
    // The first capacity is twice the input length; the writer grows past it when a rule expands
    // the text, e.g. one digit into a three-character reading.
    writer w(encoding, in, 2 * length);
    // A body that answers false discards whatever it wrote, and the call still succeeds with no
    // result.
    if (!body(r, w)) return MK_NORM_OK;
    return w.finish(out, out_length);
}

// A transform that replaces single characters: map answers the replacement or 0 to copy.
template <class Map>
uint32_t map_chars(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out, size_t* out_length,
                   uint32_t encodings, Map map) {
    return run_transform(encoding, in, length, out, out_length, encodings, when_unsupported::bad_arg,
                         [&](reader& r, writer& w) {
                             while (!r.at_end()) {
                                 const token t = r.next();
                                 // Undecodable characters never reach map and are copied byte for
                                 // byte.
                                 const uint32_t c = t.ch == k_unknown ? 0 : map(t.ch);
                                 if (c)
                                     w.put_or_copy(c, t);
                                 else
                                     w.copy(t);
                             }
                             return true;
                         });
}

// Peeks at the first character without consuming it.
bool starts_with_hash(const reader& r) { return !r.at_end() && is_hash(r.peek().ch); }

// ---- Tables ------------------------------------------------------------------------------------

// Readings of the digits in hiragana and in half-width katakana; the katakana set is the shared one.
constexpr const char16_t* k_digit_readings_hiragana[10] = {u"ぜろ", u"いち", u"に",   u"さん", u"よん",
                                                           u"ご",   u"ろく", u"なな", u"はち", u"きゅう"};
// The half-width set writes the voiced mark as a separate character, e.g. ｾﾞﾛ is three units.
constexpr const char16_t* k_digit_readings_halfwidth[10] = {u"ｾﾞﾛ", u"ｲﾁ", u"ﾆ",  u"ｻﾝ", u"ﾖﾝ",
                                                            u"ｺﾞ",  u"ﾛｸ", u"ﾅﾅ", u"ﾊﾁ", u"ｷｭｳ"};

// Gives the ヴ pair, if any, that the next character forms with a preceding ヴ. The next character
// is only peeked at; the caller consumes it when a pair is found.
const mk_kana_vu_pair* vu_pair_of(const reader& r) {
    if (r.at_end()) return nullptr;
    return mk_kana_vu_pair_of(unit_of(r.peek().ch));
}

// The shared folds, and ヲ, which a match key also spells オ.
uint32_t kana_simplified(uint32_t c) { return c == u'ヲ' ? u'オ' : mk_kana_fold(unit_of(c)); }

// ASCII 0x21-0x7E without digits and letters. OR-ing in 0x20 folds an upper-case letter onto lower
// case for the letter test: 'A' 0x41 becomes 'a' 0x61 and is excluded, while '@' 0x40 becomes '`'
// 0x60 and stays punctuation.
bool is_ascii_punctuation(uint32_t c) {
    return c >= 0x21 && c <= 0x7E && !is_ascii_digit(c) && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// A half-width symbol and its full-width counterpart, read in one direction by symbols_widen and
// in the other by symbols_narrow.
struct symbol_pair {
    char16_t narrow;
    char16_t wide;
};
// These are listed apart from the ASCII punctuation because their wide forms are not at a fixed
// offset.
constexpr symbol_pair k_halfwidth_symbols[] = {
    {0xFF61, 0x3002}, {0xFF62, 0x300C}, {0xFF63, 0x300D},
    {0xFF64, 0x3001}, {0xFF65, 0x30FB}, {0xFF70, 0x30FC},
};

// ---- Chains ------------------------------------------------------------------------------------

using transform_fn = uint32_t (*)(uint32_t, const uint8_t*, size_t, uint8_t**, size_t*);

// The text a chain works on: a view of the caller's text at first, then the result of each step,
// which it owns and releases.
class step_buffer {
  public:
    step_buffer() = default;
    ~step_buffer() { release(); }
    step_buffer(const step_buffer&) = delete;
    step_buffer& operator=(const step_buffer&) = delete;

    const uint8_t* data() const { return data_; }
    size_t length() const { return length_; }
    bool empty() const { return length_ == 0; }

    // A view borrows the caller's bytes; release first frees any result the buffer owned.
    void view(const uint8_t* data, size_t length) {
        release();
        data_ = data;
        length_ = length;
    }
    // A null result (an empty output) leaves the buffer empty and owning nothing, whatever length
    // is passed.
    void adopt(uint8_t* owned, size_t length) {
        release();
        data_ = owned;
        length_ = owned ? length : 0;
        owned_ = owned != nullptr;
    }
    // Replaces the text by the result of a transform(in, length, out, out_length).
    template <class F>
    uint32_t apply(F transform) {
        uint8_t* out = nullptr;
        size_t out_length = 0;
        // The text is replaced even on failure: the old content is released and the buffer adopts
        // the null result, so a chain that stops on an error is left empty.
        const uint32_t rc = transform(data_, length_, &out, &out_length);
        adopt(out, out_length);
        return rc;
    }
    // Binds the encoding, so a transform of the common five-argument signature can be used as one
    // step.
    uint32_t apply(transform_fn transform, uint32_t encoding) {
        return apply([&](const uint8_t* in, size_t n, uint8_t** o, size_t* on) {
            return transform(encoding, in, n, o, on);
        });
    }
    // Hands the owned result over; a view gives nothing.
    uint8_t* take() {
        // Only an owned result is handed over; a view answers null, so the caller never frees
        // bytes that no transform gave it. The buffer is empty afterwards either way.
        uint8_t* p = owned_ ? const_cast<uint8_t*>(data_) : nullptr;
        owned_ = false;
        data_ = nullptr;
        length_ = 0;
        return p;
    }

  private:
    // Owned texts are released through mk_norm_free, matching the tracked family the transforms
    // allocate from.
    void release() {
        if (owned_) mk_norm_free(const_cast<uint8_t*>(data_));
        owned_ = false;
        data_ = nullptr;
        length_ = 0;
    }

    const uint8_t* data_ = nullptr;
    size_t length_ = 0;
    bool owned_ = false;
};

// The transform encoding of a front-end encoding.
uint32_t norm_encoding_of(uint32_t text_encoding) {
    // Only these three front-end encodings have a transform encoding; any other maps to k_unknown,
    // which the callers answer with MK_NORM_BAD_ARG.
    switch (text_encoding) {
        case MK_TEXT_UTF16LE:
            return MK_NORM_UTF16LE;
        case MK_TEXT_JIS16:
            return MK_NORM_JIS16;
        case MK_TEXT_SJIS:
            return MK_NORM_SJIS;
        default:
            return k_unknown;
    }
}

// Fits the digit-reading transform, which takes an extra reading-set argument, to the
// five-argument signature of a chain step, with the shared katakana readings.
uint32_t digits_to_katakana(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                            size_t* out_length) {
    return mk_norm_digits_to_reading(encoding, in, length, out, out_length, MK_NORM_READ_KATAKANA);
}

// Both entry points widen symbols in UTF-16LE before anything else, which turns '/' and '@' into
// the separator and the marker that visit_readings looks for.
uint32_t mk_text_widen_symbols(step_buffer& text) {
    return text.apply(mk_norm_symbols_to_fullwidth, MK_NORM_UTF16LE);
}

// Runs the key chain on text (front-end encoding text_encoding). Ends early, with text empty, when
// a step leaves nothing.
uint32_t mk_text_key_chain(step_buffer& text, uint32_t text_encoding, uint32_t options) {
    // Kana simplification always runs first, and options selects the other steps. The steps run in
    // a fixed order, each on the previous step's output, and the rest are skipped after the first
    // error or once the text is empty.
    const uint32_t e = norm_encoding_of(text_encoding);
    if (e == k_unknown) return MK_NORM_BAD_ARG;
    uint32_t rc = text.apply(mk_norm_kana_simplify, e);
    auto step = [&](uint32_t bits, transform_fn transform) {
        if (rc == MK_NORM_OK && !text.empty() && (options & bits) != 0) rc = text.apply(transform, e);
    };
    // Bracket removal takes the front-end encoding and maps it itself, so it runs outside step; it
    // needs at least one bracket option.
    if (rc == MK_NORM_OK && !text.empty() &&
        (options & (MK_NORM_NO_PARENS | MK_NORM_NO_CORNER | MK_NORM_NO_ANGLE))) {
        rc = text.apply([&](const uint8_t* in, size_t n, uint8_t** o, size_t* on) {
            return mk_norm_remove_brackets(text_encoding, in, n, o, on, options);
        });
    }
    step(MK_NORM_PARTICLE, mk_norm_particle_reading);
    // Digit readings are made before the long-vowel and keep steps, so the readings they produce
    // pass through both.
    step(MK_NORM_DIGIT_READING, digits_to_katakana);
    step(MK_NORM_LONG_VOWEL, mk_norm_expand_long_vowel);
    step(MK_NORM_KEEP_KANA, mk_norm_keep_digits_katakana);
    step(MK_NORM_HALFWIDTH, mk_norm_katakana_to_halfwidth);
    // One option bit runs two steps: katakana to half width, then full-width digits to ASCII.
    step(MK_NORM_HALFWIDTH, mk_norm_digits_to_ascii);
    step(MK_NORM_HIRAGANA, mk_norm_katakana_to_hiragana);
    return rc;
}

// Runs the reading chain on one item (UTF-16LE). A failure of the ASCII-digit step counts as out of
// memory.
uint32_t mk_text_reading_chain(step_buffer& text, uint32_t options) {
    // There is no bracket or particle step here, unlike the key chain; the chain runs on one item
    // already cut out of the reading list.
    const uint32_t e = MK_NORM_UTF16LE;
    uint32_t rc = text.apply(mk_norm_kana_simplify, e);
    auto step = [&](uint32_t bits, transform_fn transform) {
        if (rc == MK_NORM_OK && !text.empty() && (options & bits) != 0) rc = text.apply(transform, e);
    };
    step(MK_NORM_DIGIT_READING, digits_to_katakana);
    step(MK_NORM_LONG_VOWEL, mk_norm_expand_long_vowel);
    step(MK_NORM_KEEP_KANA, mk_norm_keep_digits_katakana);
    step(MK_NORM_HALFWIDTH, mk_norm_katakana_to_halfwidth);
    if (rc == MK_NORM_OK && !text.empty() && (options & MK_NORM_HALFWIDTH) != 0) {
        rc = text.apply(mk_norm_digits_to_ascii, e);
        // Any failure of this step is reported as MK_NORM_NOMEM, whatever the step answered.
        if (rc != MK_NORM_OK) return MK_NORM_NOMEM;
    }
    step(MK_NORM_HIRAGANA, mk_norm_katakana_to_hiragana);
    return rc;
}

// Decodes the UTF-8 text and widens its symbols, the first two steps of both entry points.
uint32_t decode_and_widen(const char* text, uint32_t length, step_buffer& widened) {
    // The decoded text comes from mk_text_decode and is freed with mk_mem_free, not through the
    // step buffer.
    uint8_t* utf16 = nullptr;
    size_t utf16_length = 0;
    uint32_t rc = mk_text_decode(reinterpret_cast<const uint8_t*>(text), length, &utf16, &utf16_length);
    if (rc != MK_TEXT_OK) return rc;
    // The buffer only borrows the decoded text. Widening replaces it with an owned result before
    // the decoded text is freed, so nothing points into the freed bytes afterwards.
    widened.view(utf16, utf16_length);
    // The normaliser's code is mapped to the front-end's codes.
    rc = mk_text_map_result(mk_text_widen_symbols(widened));
    mk_mem_free(utf16);
    return rc;
}

// Encodes the final UTF-16LE result into the caller's encoding.
uint32_t hand_out(const step_buffer& key, char** out, uint32_t* out_length, uint32_t encoding) {
    // The encoded block is allocated by mk_text_encode and freed with mk_mem_free on refusal.
    uint8_t* block = nullptr;
    size_t block_length = 0;
    const uint32_t rc = mk_text_encode(key.data(), key.length(), &block, &block_length, encoding);
    if (rc != MK_TEXT_OK) return rc;
    // The public interface reports lengths in 32 bits, so a longer result is freed and refused.
    if (block_length > std::numeric_limits<uint32_t>::max()) {
        mk_mem_free(block);
        return MK_TEXT_BAD_ARG;
    }
    *out = reinterpret_cast<char*>(block);
    *out_length = static_cast<uint32_t>(block_length);
    return MK_TEXT_OK;
}

uint32_t mk_text_make_key_core(const char* text, uint32_t length, char** out, uint32_t* out_length,
                               uint32_t encoding, uint32_t options) {
    // Null pointers are refused before the outputs are touched; after that, each failure and each
    // empty result leaves a null output.
    if (text == nullptr || out == nullptr || out_length == nullptr) return MK_TEXT_BAD_ARG;
    *out = nullptr;
    *out_length = 0;
    // An empty text, or one whose first byte is NUL, gives an empty key and success.
    if (length == 0 || text[0] == 0) return MK_TEXT_OK;
    step_buffer key;
    uint32_t rc = decode_and_widen(text, length, key);
    if (rc != MK_TEXT_OK || key.empty()) return rc;
    // From here on the text is UTF-16LE, whatever encoding the caller wants back.
    rc = mk_text_map_result(mk_text_key_chain(key, MK_TEXT_UTF16LE, options));
    if (rc != MK_TEXT_OK || key.empty()) return rc;
    return hand_out(key, out, out_length, encoding);
}

uint32_t mk_text_make_reading_keys_core(const char* text, uint32_t length, char** out, uint32_t* out_length,
                                        uint32_t encoding, uint32_t options) {
    if (text == nullptr || out == nullptr || out_length == nullptr) return MK_TEXT_BAD_ARG;
    *out = nullptr;
    *out_length = 0;
    if (length == 0 || text[0] == 0) return MK_TEXT_OK;
    step_buffer widened;
    uint32_t rc = decode_and_widen(text, length, widened);
    if (rc != MK_TEXT_OK || widened.empty()) return rc;

    // The widened text is split on ／ and 、 into items with their kinds, and each item goes through
    // the reading chain on its own.
    mk_norm_reading_list* list = nullptr;
    rc = mk_text_map_result(mk_norm_split_readings(MK_NORM_UTF16LE, widened.data(), widened.length(), &list));
    if (rc != MK_TEXT_OK) return rc;
    // The loop stops at the first error; items already processed keep their new texts, and the
    // list is freed below in either case.
    for (uint32_t i = 0; i < list->count && rc == MK_TEXT_OK; ++i) {
        mk_norm_reading* item = list->items[i];
        step_buffer reading;
        reading.view(item->text, item->length);
        rc = mk_text_map_result(mk_text_reading_chain(reading, options));
        // The chain's first step always hands out a new text (or none), so the item's own can go.
        item->length = static_cast<uint32_t>(reading.length());
        mk_norm_free(item->text);
        // The length was taken before this call, because take leaves the buffer empty.
        item->text = reading.take();
        if (item->text == nullptr) item->length = 0;
    }
    // joined owns the joined key, so the key is freed on every return.
    step_buffer joined;
    if (rc == MK_TEXT_OK) {
        uint8_t* key = nullptr;
        size_t key_length = 0;
        // At most three items go into the key, in kind order; see mk_norm_join_readings.
        rc = mk_text_map_result(mk_norm_join_readings(MK_NORM_UTF16LE, list, &key, &key_length));
        joined.adopt(key, key_length);
    }
    // The list and all item texts are freed before the key is encoded, so only the encoded key
    // leaves this function.
    mk_norm_free_readings(&list);
    if (rc != MK_TEXT_OK || joined.empty()) return rc;
    return hand_out(joined, out, out_length, encoding);
}

// Boundaries of the items of a reading list, in list order.
template <class Visit>
void visit_readings(uint32_t encoding, const uint8_t* in, size_t length, Visit visit) {
    // Items are the runs between ／ and 、, and ／ also opens the next group. An item whose first
    // character is ＠ gets kind 1, any other item the number of its group, starting at 2; empty
    // runs, such as one between two adjacent separators, are not visited. Example: あ／＠い、う gives あ
    // with kind 2, ＠い with kind 1 and う with kind 3, as 、 stays in the group.
    reader r(encoding, in, length);
    uint32_t group = 2;
    size_t start = 0;
    uint32_t first = k_unknown;
    auto end_item = [&](size_t end) {
        if (end > start) visit(start, end, first == k_at ? 1u : group);
    };
    while (!r.at_end()) {
        const token t = r.next();
        if (t.ch == k_solidus || t.ch == k_comma) {
            end_item(t.pos);
            if (t.ch == k_solidus) ++group;
            start = t.pos + t.len;
            first = k_unknown;
        } else if (t.pos == start) {
            // Only the first character of an item decides its kind.
            first = t.ch;
        }
    }
    // The last item runs to the end of the input; for an empty input, start and end are both 0 and
    // nothing is visited.
    end_item(length);
}

}  // namespace

// Always succeeds; a second call just stores 1 again.
uint32_t mk_norm_init() {
    g_started.store(1, std::memory_order_release);
    return MK_NORM_OK;
}

uint32_t mk_norm_shutdown() {
    // Answers MK_NORM_NOT_STARTED when the normaliser was already stopped; with the exchange,
    // exactly one of two concurrent stops succeeds.
    return g_started.exchange(0, std::memory_order_acq_rel) ? MK_NORM_OK : MK_NORM_NOT_STARTED;
}

uint32_t mk_norm_free(void* buffer) {
    if (!started()) return MK_NORM_NOT_STARTED;
    if (buffer == nullptr) return MK_NORM_BAD_ARG;
    // A nonzero answer from mk_plat_free is reported as MK_NORM_NOMEM.
    return mk_plat_free(buffer) == 0 ? MK_NORM_OK : MK_NORM_NOMEM;
}

uint32_t mk_text_make_key(const char* text, uint32_t length, char** out, uint32_t* out_length,
                          uint32_t encoding, uint32_t options) {
    return mk_text_make_key_core(text, length, out, out_length, encoding, options);
}

uint32_t mk_text_make_reading_keys(const char* text, uint32_t length, char** out, uint32_t* out_length,
                                   uint32_t encoding, uint32_t options) {
    return mk_text_make_reading_keys_core(text, length, out, out_length, encoding, options);
}

// Only UTF-16LE and Shift-JIS are accepted, and other encodings answer MK_NORM_BAD_ARG. A text
// starting with a number sign gives an empty result.
uint32_t mk_norm_symbols_to_fullwidth(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                      size_t* out_length) {
    return run_transform(encoding, in, length, out, out_length, k_utf16_sjis, when_unsupported::bad_arg,
                         [](reader& r, writer& w) {
                             if (starts_with_hash(r)) return false;
                             while (!r.at_end()) {
                                 const token t = r.next();
                                 uint32_t c = 0;
                                 switch (t.ch) {
                                     // An ASCII space becomes the ideographic space, the character
                                     // that particle_reading looks for after a particle.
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
                                     // The half-width corner brackets become the full-width pair.
                                     case 0xFF62:
                                         c = 0x300C;
                                         break;
                                     case 0xFF63:
                                         c = 0x300D;
                                         break;
                                     // These two become the reading separator and the marker of
                                     // visit_readings.
                                     case '/':
                                         c = k_solidus;
                                         break;
                                     case '@':
                                         c = k_at;
                                         break;
                                     default:
                                         break;
                                 }
                                 // When the encoding cannot hold the replacement, the original
                                 // character stays in place.
                                 if (c)
                                     w.put_or_copy(c, t);
                                 else
                                     w.copy(t);
                             }
                             return true;
                         });
}

uint32_t mk_norm_kana_simplify(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                               size_t* out_length) {
    return run_transform(encoding, in, length, out, out_length, k_not_utf8, when_unsupported::bad_arg,
                         [&](reader& r, writer& w) {
                             // A 16-bit JIS input shorter than one unit gives no result.
                             if (encoding == MK_NORM_JIS16 && length < 2) return false;
                             if (starts_with_hash(r)) return false;
                             while (!r.at_end()) {
                                 const token t = r.next();
                                 // ヴ followed by a partner from the shared pair table collapses
                                 // into the pair's single katakana, and both characters are
                                 // consumed; a ヴ without a partner falls through to the fold.
                                 if (t.ch == MK_KANA_VU) {
                                     if (const mk_kana_vu_pair* pair = vu_pair_of(r)) {
                                         r.next();
                                         w.put_or_copy(pair->katakana, t);
                                         continue;
                                     }
                                 }
                                 // A fold of 0 means no rule applies, and the character is copied
                                 // unchanged.
                                 if (const uint32_t c = kana_simplified(t.ch)) {
                                     w.put_or_copy(c, t);
                                 } else {
                                     w.copy(t);
                                 }
                             }
                             return true;
                         });
}

// The bracket pairs come from MK_KANA_BRACKETS in the order of the three options, and each
// selected pair is one pass over the previous pass's result. encoding is a front-end code and is
// mapped to the transform encoding here.
uint32_t mk_norm_remove_brackets(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                 size_t* out_length, uint32_t options) {
    if (out != nullptr) *out = nullptr;
    if (out_length != nullptr) *out_length = 0;
    if (!started()) return MK_NORM_NOT_STARTED;
    const uint32_t e = norm_encoding_of(encoding);
    if (in == nullptr || out == nullptr || out_length == nullptr || e == k_unknown) return MK_NORM_BAD_ARG;
    static constexpr uint32_t k_pair_options[3] = {MK_NORM_NO_PARENS, MK_NORM_NO_CORNER, MK_NORM_NO_ANGLE};
    step_buffer text;
    text.view(in, length);
    for (int i = 0; i < 3; ++i) {
        const mk_kana_bracket& p = MK_KANA_BRACKETS[i];
        // A pass is skipped when its pair is not selected, or once an earlier pass has left
        // nothing.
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
                                         // The look-ahead finds the first matching close, and
                                         // everything from the open through that close is dropped,
                                         // with no nesting; with parentheses, "(a(b)c)" leaves
                                         // "c)".
                                         reader ahead = r;
                                         bool closed = false;
                                         while (!ahead.at_end() && !closed)
                                             closed = ahead.next().ch == p.close;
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
        // An error ends the removal, and text's destructor frees any intermediate result.
        if (rc != MK_NORM_OK) return rc;
    }
    // A pass that left nothing gives success with no result.
    if (text.empty()) return MK_NORM_OK;
    // When no pass ran, the view still points at the input, which is copied so that the caller
    // owns what it gets. Otherwise the last pass's buffer is handed over, its length read before
    // take resets it.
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
    return MK_NORM_OK;
}

// UTF-8 input succeeds with no result. A character with a particle reading becomes that reading
// only when an ideographic space follows it, and the space is dropped.
uint32_t mk_norm_particle_reading(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                  size_t* out_length) {
    return run_transform(encoding, in, length, out, out_length, k_not_utf8, when_unsupported::empty,
                         [](reader& r, writer& w) {
                             while (!r.at_end()) {
                                 const token t = r.next();
                                 const uint32_t c = mk_kana_particle_reading(unit_of(t.ch));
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

uint32_t mk_norm_digits_to_reading(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                   size_t* out_length, uint32_t reading_set) {
    // The reading set is checked before anything else: an unknown set answers MK_NORM_BAD_ARG, or
    // MK_NORM_NOT_STARTED while stopped, with the outputs cleared.
    if (reading_set > MK_NORM_READ_HALFWIDTH) {
        if (out != nullptr) *out = nullptr;
        if (out_length != nullptr) *out_length = 0;
        return started() ? MK_NORM_BAD_ARG : MK_NORM_NOT_STARTED;
    }
    auto reading_of = [reading_set](uint32_t c) -> const char16_t* {
        // 10 marks a non-digit; '7' gives 7 and 0xFF13 gives 3.
        const uint32_t digit = is_ascii_digit(c) ? c - '0' : is_wide_digit(c) ? c - 0xFF10 : 10;
        if (digit > 9) return nullptr;
        if (reading_set == MK_NORM_READ_HIRAGANA) return k_digit_readings_hiragana[digit];
        if (reading_set == MK_NORM_READ_HALFWIDTH) return k_digit_readings_halfwidth[digit];
        // The katakana set comes from the shared rules and is looked up by the character itself,
        // not by its digit value.
        return mk_kana_digit_reading(unit_of(c));
    };
    return run_transform(encoding, in, length, out, out_length, k_all, when_unsupported::bad_arg,
                         [&](reader& r, writer& w) {
                             while (!r.at_end()) {
                                 const token t = r.next();
                                 // A reading is written whole or not at all: if any of its
                                 // characters has no code in the encoding, the digit is kept.
                                 if (const char16_t* reading = reading_of(t.ch))
                                     w.put_or_copy(reading, t);
                                 else
                                     w.copy(t);
                             }
                             return true;
                         });
}

uint32_t mk_norm_expand_long_vowel(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                   size_t* out_length) {
    // UTF-8 input succeeds with no result.
    return run_transform(encoding, in, length, out, out_length, k_not_utf8, when_unsupported::empty,
                         [](reader& r, writer& w) {
                             // before is the character that the next ー lengthens; it starts as
                             // k_unknown, so a leading ー finds no vowel.
                             uint32_t before = k_unknown;
                             while (!r.at_end()) {
                                 const token t = r.next();
                                 // A ー whose predecessor has no vowel is dropped and before stays
                                 // as it was, so each further ー in that run is dropped too.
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

uint32_t mk_norm_keep_digits_katakana(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                      size_t* out_length) {
    // Only characters accepted by the shared rule are kept; unknown ones are tested as 0. When
    // nothing is kept, the call succeeds with no result, and UTF-8 input does the same.
    return run_transform(encoding, in, length, out, out_length, k_not_utf8, when_unsupported::empty,
                         [](reader& r, writer& w) {
                             while (!r.at_end()) {
                                 const token t = r.next();
                                 if (mk_kana_is_kept(unit_of(t.ch))) w.copy(t);
                             }
                             return true;
                         });
}

uint32_t mk_norm_katakana_to_halfwidth(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                       size_t* out_length) {
    return run_transform(encoding, in, length, out, out_length, k_all, when_unsupported::bad_arg,
                         [](reader& r, writer& w) {
                             while (!r.at_end()) {
                                 const token t = r.next();
                                 // A base of 0 means no half-width form. A mark of 0 ends the
                                 // string early, so an unmarked kana writes one character.
                                 const mk_kana_half h = mk_kana_halfwidth_of(unit_of(t.ch));
                                 if (h.base == 0) {
                                     w.copy(t);
                                     continue;
                                 }
                                 const char16_t s[3] = {h.base, h.mark, 0};
                                 w.put_or_copy(s, t);
                             }
                             return true;
                         });
}

uint32_t mk_norm_digits_to_ascii(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                 size_t* out_length) {
    // e.g. 0xFF15 becomes '5'; ASCII digits are already narrow and are copied.
    return map_chars(encoding, in, length, out, out_length, k_all,
                     [](uint32_t c) -> uint32_t { return is_wide_digit(c) ? c - 0xFF10 + '0' : 0; });
}

uint32_t mk_norm_katakana_to_hiragana(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                      size_t* out_length) {
    return run_transform(encoding, in, length, out, out_length, k_all, when_unsupported::bad_arg,
                         [&](reader& r, writer& w) {
                             while (!r.at_end()) {
                                 const token t = r.next();
                                 // ヴ and a following partner become the pair's hiragana.
                                 if (t.ch == MK_KANA_VU) {
                                     if (const mk_kana_vu_pair* pair = vu_pair_of(r)) {
                                         r.next();
                                         w.put_or_copy(pair->hiragana, t);
                                     } else {
                                         // Every encoding except UTF-16LE gets ぶ for a lone ヴ; in
                                         // Shift-JIS and 16-bit JIS, ゔ shares ヴ's code and would
                                         // read back as ヴ.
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

uint32_t mk_norm_katakana_to_fullwidth(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                       size_t* out_length) {
    return run_transform(
        encoding, in, length, out, out_length, k_all, when_unsupported::bad_arg, [](reader& r, writer& w) {
            while (!r.at_end()) {
                const token t = r.next();
                // Standalone half-width voiced and semi-voiced marks become the full-width marks
                // U+309B and U+309C.
                if (t.ch == 0xFF9E || t.ch == 0xFF9F) {
                    w.put_or_copy(t.ch == 0xFF9E ? 0x309B : 0x309C, t);
                    continue;
                }
                const char16_t full = mk_kana_fullwidth_of(unit_of(t.ch));
                if (full == 0) {
                    w.copy(t);
                    continue;
                }
                // A base followed by a mark it can take merges into one voiced or semi-voiced
                // kana, and the mark is consumed. A mark the base cannot take is left for the next
                // round, where it becomes a standalone mark.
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

uint32_t mk_norm_symbols_widen(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                               size_t* out_length) {
    return map_chars(encoding, in, length, out, out_length, k_all, [](uint32_t c) -> uint32_t {
        // This check comes before the punctuation rule, which would otherwise send backslash 0x5C
        // to 0xFF3C; here it becomes full-width yen.
        if (c == '\\') return 0xFFE5;
        // The full-width ASCII block sits at a fixed offset, e.g. '!' 0x21 + 0xFEE0 = 0xFF01.
        if (is_ascii_punctuation(c)) return c + 0xFEE0;
        for (const auto& s : k_halfwidth_symbols)
            if (s.narrow == c) return s.wide;
        return 0;
    });
}

uint32_t mk_norm_symbols_narrow(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                size_t* out_length) {
    return map_chars(encoding, in, length, out, out_length, k_all, [](uint32_t c) -> uint32_t {
        if (c == 0xFFE5) return '\\';
        // The offset is undone for punctuation only. Full-width backslash 0xFF3C is left alone,
        // since the narrow backslash comes from full-width yen.
        if (c >= 0xFF01 && c <= 0xFF5E && c != 0xFF3C && is_ascii_punctuation(c - 0xFEE0)) return c - 0xFEE0;
        for (const auto& s : k_halfwidth_symbols)
            if (s.wide == c) return s.narrow;
        return 0;
    });
}

uint32_t mk_norm_digits_to_fullwidth(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                     size_t* out_length) {
    // e.g. '7' 0x37 becomes 0xFF17.
    return map_chars(encoding, in, length, out, out_length, k_all,
                     [](uint32_t c) -> uint32_t { return is_ascii_digit(c) ? c - '0' + 0xFF10 : 0; });
}

uint32_t mk_norm_letters_to_fullwidth(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                      size_t* out_length) {
    return map_chars(encoding, in, length, out, out_length, k_all, [](uint32_t c) -> uint32_t {
        // Letters only; digits and punctuation have transforms of their own.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? c + 0xFEE0 : 0;
    });
}

uint32_t mk_norm_letters_to_ascii(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                                  size_t* out_length) {
    return map_chars(encoding, in, length, out, out_length, k_all, [](uint32_t c) -> uint32_t {
        return (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A) ? c - 0xFEE0 : 0;
    });
}

uint32_t mk_norm_replace_all(uint32_t encoding, const uint8_t* in, size_t length, const uint8_t* pattern,
                             size_t pattern_length, const uint8_t* replacement, size_t replacement_length,
                             uint8_t** out, size_t* out_length) {
    // These checks come before run_transform's, with the outputs cleared. A null replacement is
    // allowed only with length 0, which is how mk_norm_remove_all deletes.
    if (pattern == nullptr || pattern_length == 0 || (replacement == nullptr && replacement_length != 0)) {
        if (out != nullptr) *out = nullptr;
        if (out_length != nullptr) *out_length = 0;
        return started() ? MK_NORM_BAD_ARG : MK_NORM_NOT_STARTED;
    }
    return run_transform(
        encoding, in, length, out, out_length, k_all, when_unsupported::bad_arg, [&](reader& r, writer& w) {
            while (!r.at_end()) {
                // The cursor stops only at character starts, so a match can begin only where a
                // character begins; the comparison is by bytes.
                const size_t p = r.pos();
                if (length - p >= pattern_length && std::memcmp(in + p, pattern, pattern_length) == 0) {
                    // The occurrence must end where a character ends.
                    reader ahead = r;
                    while (!ahead.at_end() && ahead.pos() < p + pattern_length) ahead.next();
                    // A match is accepted only when the look-ahead lands exactly on the pattern's
                    // end, so a pattern that ends inside a two-byte character is not replaced. The
                    // replacement's bytes are written as given, and matches do not overlap: "aa"
                    // in "aaa" is replaced once, and the last "a" is copied.
                    if (ahead.pos() == p + pattern_length) {
                        if (replacement_length) w.bytes(replacement, replacement_length);
                        r = ahead;
                        continue;
                    }
                }
                // With no match here, one whole character is copied and the search resumes after
                // it.
                w.copy(r.next());
            }
            return true;
        });
}

uint32_t mk_norm_remove_all(uint32_t encoding, const uint8_t* in, size_t length, const uint8_t* pattern,
                            size_t pattern_length, uint8_t** out, size_t* out_length) {
    return mk_norm_replace_all(encoding, in, length, pattern, pattern_length, nullptr, 0, out, out_length);
}

uint32_t mk_norm_count_readings(uint32_t encoding, const uint8_t* in, size_t length, uint32_t* count) {
    if (count != nullptr) *count = 0;
    if (!started()) return MK_NORM_NOT_STARTED;
    // UTF-8 is refused, and an empty input counts zero items. Counting uses the same walk as
    // splitting, so split can size its array exactly.
    if (in == nullptr || count == nullptr || encoding > MK_NORM_JIS16 ||
        (k_not_utf8 & enc_bit(encoding)) == 0)
        return MK_NORM_BAD_ARG;
    uint32_t n = 0;
    visit_readings(encoding, in, length, [&](size_t, size_t, uint32_t) { ++n; });
    *count = n;
    return MK_NORM_OK;
}

uint32_t mk_norm_split_readings(uint32_t encoding, const uint8_t* in, size_t length,
                                mk_norm_reading_list** out) {
    if (out != nullptr) *out = nullptr;
    uint32_t count = 0;
    // Counting first both checks the arguments and gives the exact number of items that the second
    // walk will store.
    const uint32_t rc = mk_norm_count_readings(encoding, in, length, &count);
    if (rc != MK_NORM_OK) return rc;
    if (out == nullptr) return MK_NORM_BAD_ARG;
    auto* list = static_cast<mk_norm_reading_list*>(mk_plat_alloc(sizeof(mk_norm_reading_list)));
    if (list == nullptr) return MK_NORM_NOMEM;
    // count stays 0 until items are stored, so after a failure mk_norm_free_readings frees only
    // the items that were filled.
    list->count = 0;
    list->items =
        count ? static_cast<mk_norm_reading**>(mk_plat_alloc(count * sizeof(mk_norm_reading*))) : nullptr;
    if (count && list->items == nullptr) {
        mk_norm_free_readings(&list);
        return MK_NORM_NOMEM;
    }
    const size_t terminator = terminator_of(encoding);
    bool failed = false;
    visit_readings(encoding, in, length, [&](size_t start, size_t end, uint32_t kind) {
        // After one failure, the remaining items are skipped.
        if (failed) return;
        auto* item = static_cast<mk_norm_reading*>(mk_plat_alloc(sizeof(mk_norm_reading)));
        // Each item text is a separate copy with the encoding's terminator.
        auto* text = static_cast<uint8_t*>(mk_plat_alloc(end - start + terminator));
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
    if (out != nullptr) *out = nullptr;
    if (out_length != nullptr) *out_length = 0;
    if (!started()) return MK_NORM_NOT_STARTED;
    if (list == nullptr || out == nullptr || out_length == nullptr || encoding > 3 ||
        (k_not_utf8 & enc_bit(encoding)) == 0)
        return MK_NORM_BAD_ARG;
    // Kinds from visit_readings: the first group (2), then ＠-marked items (1), then the next
    // groups; items of groups past kind 5 are never taken.
    static constexpr uint32_t k_kind_order[] = {2, 1, 3, 4, 5};
    // There is no input to copy from; only bytes() is used.
    writer w(encoding, nullptr, 64);
    uint8_t bar[2];
    // The bar in the list's encoding: one byte in Shift-JIS, two in UTF-16LE.
    const size_t bar_length = encode_char(encoding, '|', bar);
    int taken = 0;
    for (uint32_t kind : k_kind_order) {
        // At most three items make the key, and within a kind they keep list order; items あ (2),
        // ＠い (1) and う (3) join as あ|＠い|う.
        for (uint32_t i = 0; i < list->count && taken < 3; ++i) {
            const mk_norm_reading* item = list->items[i];
            if (item->kind != kind) continue;
            if (taken++) w.bytes(bar, bar_length);
            // An item that its chain emptied adds no text, but it still counts as taken and gets
            // its bar.
            if (item->text != nullptr) w.bytes(item->text, item->length);
        }
    }
    // When no item is taken, the call succeeds with no result.
    return w.finish(out, out_length);
}

void mk_norm_free_readings(mk_norm_reading_list** list) {
    // A null or already freed list does nothing, and *list is reset, so a second call does
    // nothing.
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
