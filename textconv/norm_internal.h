// The machinery that the files of the match-key normaliser share; the module's interface is
// textconv/norm.h. Here: the module's started state, the characters of the four encodings read one
// at a time and written back, the frame every transform runs in, and the text that a chain hands
// from step to step.
//
// Characters are Unicode values (UTF-16 units for everything the transforms know). Shift-JIS and
// 16-bit JIS codes are matched through the converter's page table (textconv/conv.h). Every buffer
// is of the tracked allocator family (kit/runtime/mem.h): a reader never reads beyond its input or
// splits a Shift-JIS lead and trail byte, and a writer grows as it must (a digit can become nine
// bytes of UTF-8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "textconv/norm.h"

namespace norm {

// True between mk_norm_init and mk_norm_shutdown.
bool started();

// A character that the transforms do not know: its bytes are copied unchanged.
constexpr uint32_t k_unknown = 0xFFFFFFFFu;

constexpr char16_t k_solidus = 0xFF0F;  // ／
constexpr char16_t k_comma = 0x3001;    // 、
constexpr char16_t k_at = 0xFF20;       // ＠

inline bool is_ascii_digit(uint32_t c) { return c >= '0' && c <= '9'; }
inline bool is_wide_digit(uint32_t c) { return c >= 0xFF10 && c <= 0xFF19; }
// The character as the shared kana rules take it: units beyond the BMP and unknown characters
// become 0, which no rule matches.
inline char16_t unit_of(uint32_t c) { return c <= 0xFFFF ? static_cast<char16_t>(c) : 0; }
inline bool is_hash(uint32_t c) { return c == '#' || c == 0xFF03; }

// ---- Characters of each encoding ----------------------------------------------------------------

inline size_t terminator_of(uint32_t encoding) {
    return encoding == MK_NORM_UTF16LE || encoding == MK_NORM_JIS16 ? 2 : 1;
}

// Bytes of character c in encoding, or 0 when the encoding has no code for it.
size_t encode_char(uint32_t encoding, uint32_t c, uint8_t* dst);

// The transform encoding of a front-end encoding (mk_text_encoding), or k_unknown.
uint32_t norm_encoding_of(uint32_t text_encoding);

// One character of the input: its Unicode value (or k_unknown) and its bytes.
struct token {
    uint32_t ch;
    size_t pos;
    size_t len;
};

// Reads a text of one of the four encodings a character at a time.
class reader {
  public:
    reader(uint32_t encoding, const uint8_t* in, size_t n) : encoding_(encoding), in_(in), n_(n) {}

    bool at_end() const { return p_ >= n_; }
    size_t pos() const { return p_; }
    token peek() const { return read_at(p_); }
    token next() {
        const token t = read_at(p_);
        p_ += t.len;
        return t;
    }
    // True when the next character is c.
    bool next_is(uint32_t c) const { return !at_end() && peek().ch == c; }

  private:
    token read_at(size_t p) const;

    uint32_t encoding_;
    const uint8_t* in_;
    size_t n_;
    size_t p_ = 0;
};

// Growing output of a transform in the tracked allocator family.
class writer {
  public:
    // Output in encoding of a transform of `in`, with room for about hint bytes to begin with; a
    // failed allocation shows in finish().
    writer(uint32_t encoding, const uint8_t* in, size_t hint);
    ~writer();
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    size_t size() const { return size_; }

    void bytes(const uint8_t* p, size_t n) {
        if (!reserve(n)) return;
        std::memcpy(data_ + size_, p, n);
        size_ += n;
    }
    // Copies a character of the input unchanged.
    void copy(const token& t) { bytes(in_ + t.pos, t.len); }
    // Writes c when the encoding has a code for it, else copies the original character.
    void put_or_copy(uint32_t c, const token& original);
    // Writes the characters of a replacement; the original is copied when any of them has no code.
    void put_or_copy(const char16_t* s, const token& original);

    // Hands out the exact result and its terminator; no buffer for an empty result.
    uint32_t finish(uint8_t** out, size_t* out_length);

  private:
    bool reserve(size_t n);

    uint32_t encoding_;
    const uint8_t* in_;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
    bool failed_ = false;
};

// ---- The frame of a transform -------------------------------------------------------------------

constexpr uint32_t enc_bit(uint32_t e) { return 1u << e; }
constexpr uint32_t k_all = 0xF;
constexpr uint32_t k_utf16_sjis = enc_bit(MK_NORM_UTF16LE) | enc_bit(MK_NORM_SJIS);
constexpr uint32_t k_not_utf8 = enc_bit(MK_NORM_UTF16LE) | enc_bit(MK_NORM_SJIS) | enc_bit(MK_NORM_JIS16);

enum class when_unsupported { bad_arg, empty };

// Common checks and plumbing of a transform. body(reader&, writer&) answers false for an empty
// result.
template <class Body>
uint32_t run_transform(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out, size_t* out_length,
                       uint32_t encodings, when_unsupported unsupported, Body body) {
    if (out != nullptr) *out = nullptr;
    if (out_length != nullptr) *out_length = 0;
    if (!started()) return MK_NORM_NOT_STARTED;
    if (in == nullptr || out == nullptr || out_length == nullptr || encoding > MK_NORM_JIS16)
        return MK_NORM_BAD_ARG;
    if ((encodings & enc_bit(encoding)) == 0)
        return unsupported == when_unsupported::empty ? MK_NORM_OK : MK_NORM_BAD_ARG;
    if (length == 0) return MK_NORM_OK;
    reader r(encoding, in, length);
    writer w(encoding, in, 2 * length);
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
                                 const uint32_t c = t.ch == k_unknown ? 0 : map(t.ch);
                                 if (c)
                                     w.put_or_copy(c, t);
                                 else
                                     w.copy(t);
                             }
                             return true;
                         });
}

inline bool starts_with_hash(const reader& r) { return !r.at_end() && is_hash(r.peek().ch); }

// ---- The text of a chain ------------------------------------------------------------------------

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

    void view(const uint8_t* data, size_t length) {
        release();
        data_ = data;
        length_ = length;
    }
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
        const uint32_t rc = transform(data_, length_, &out, &out_length);
        adopt(out, out_length);
        return rc;
    }
    uint32_t apply(transform_fn transform, uint32_t encoding) {
        return apply([&](const uint8_t* in, size_t n, uint8_t** o, size_t* on) {
            return transform(encoding, in, n, o, on);
        });
    }
    // Hands the owned result over; a view gives nothing.
    uint8_t* take() {
        uint8_t* p = owned_ ? const_cast<uint8_t*>(data_) : nullptr;
        owned_ = false;
        data_ = nullptr;
        length_ = 0;
        return p;
    }

  private:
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

}  // namespace norm
