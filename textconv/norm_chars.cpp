// Characters of the four encodings of the match-key normaliser: the reader that takes a text a
// character at a time, the writer that puts characters back in the text's encoding, the Shift-JIS
// and 16-bit JIS codes of the characters the transforms know, and the front-end encodings mapped to
// the normaliser's own.
//
// It relies on the converter's page table and its UTF-8 and JIS arithmetic (textconv/conv.h), and
// writes into buffers of the tracked allocator family (kit/runtime/mem.h).
#include "textconv/norm_internal.h"

#include <cstring>

#include "kit/runtime/mem.h"
#include "textconv/conv.h"
#include "textconv/text.h"

namespace norm {

namespace {

bool sjis_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

uint32_t sjis_single(uint8_t b) {
    if (b < 0x80) return b;
    if (b >= 0xA1 && b <= 0xDF) return 0xFF61u + (b - 0xA1u);
    return k_unknown;
}

bool jis_byte(uint8_t b) { return b >= 0x21 && b <= 0x7E; }

// Units of the double-byte codes 0x8100-0x84FF, which hold every character the transforms know: kana,
// the full-width forms of ASCII and the CJK punctuation.
struct sjis_reverse_table {
    char16_t unit[0x400];
};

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
        for (uint32_t u = 0x3000; u < 0x30A0; ++u) add(u);
        for (uint32_t u = 0xFF01; u <= 0xFF5E; ++u) add(u);
        add(0xFFE5);
        return t;
    }();
    return table;
}

uint32_t sjis_double(uint16_t code) {
    if (code < 0x8100 || code >= 0x8500) return k_unknown;
    const char16_t u = sjis_reverse().unit[code - 0x8100];
    return u ? u : k_unknown;
}

}  // namespace

// ---- Codes of each encoding ---------------------------------------------------------------------

size_t encode_char(uint32_t encoding, uint32_t c, uint8_t* dst) {
    if (c > 0xFFFF) return 0;
    switch (encoding) {
        case MK_NORM_UTF8:
            return mk_conv_utf8_write(static_cast<uint16_t>(c), dst);
        case MK_NORM_UTF16LE:
            dst[0] = static_cast<uint8_t>(c);
            dst[1] = static_cast<uint8_t>(c >> 8);
            return 2;
        default:
            break;
    }
    uint16_t code = 0;
    if (c < 0x80)
        code = static_cast<uint16_t>(c);
    else if (c >= 0xFF61 && c <= 0xFF9F)
        code = static_cast<uint16_t>(c - 0xFEC0);
    else
        code = mk_conv_cp932_lookup(static_cast<uint16_t>(c));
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
    if (code < 0x100) {
        dst[0] = 0;
        dst[1] = static_cast<uint8_t>(code);
        return 2;
    }
    const uint16_t jis = mk_conv_sjis_to_jis(static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code));
    if (!jis_byte(static_cast<uint8_t>(jis >> 8)) || !jis_byte(static_cast<uint8_t>(jis))) return 0;
    dst[0] = static_cast<uint8_t>(jis >> 8);
    dst[1] = static_cast<uint8_t>(jis);
    return 2;
}

uint32_t norm_encoding_of(uint32_t text_encoding) {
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

// ---- Reading ------------------------------------------------------------------------------------

token reader::read_at(size_t p) const {
    const size_t left = n_ - p;
    switch (encoding_) {
        case MK_NORM_UTF8: {
            uint32_t cp = 0;
            const size_t len = mk_conv_utf8_sequence(in_ + p, left, &cp);
            if (len == 0) return {k_unknown, p, 1};
            return {cp, p, len};
        }
        case MK_NORM_UTF16LE:
            if (left < 2) return {k_unknown, p, 1};
            return {static_cast<uint32_t>(in_[p] | in_[p + 1] << 8), p, 2};
        case MK_NORM_SJIS:
            if (sjis_lead(in_[p]) && left >= 2)
                return {sjis_double(static_cast<uint16_t>(in_[p] << 8 | in_[p + 1])), p, 2};
            return {sjis_single(in_[p]), p, 1};
        default: {  // 16-bit JIS
            if (left < 2) return {k_unknown, p, 1};
            const uint8_t hi = in_[p], lo = in_[p + 1];
            if (hi == 0) return {sjis_single(lo), p, 2};
            if (!jis_byte(hi) || !jis_byte(lo)) return {k_unknown, p, 2};
            return {sjis_double(mk_conv_jis_to_sjis(static_cast<uint16_t>(hi << 8 | lo))), p, 2};
        }
    }
}

// ---- Writing ------------------------------------------------------------------------------------

writer::writer(uint32_t encoding, const uint8_t* in, size_t hint) : encoding_(encoding), in_(in) {
    cap_ = hint + 16;
    data_ = static_cast<uint8_t*>(mk_plat_alloc(cap_));
    if (data_ == nullptr) failed_ = true;
}

writer::~writer() {
    if (data_ != nullptr) mk_plat_free(data_);
}

void writer::put_or_copy(uint32_t c, const token& original) {
    uint8_t buf[4];
    const size_t n = encode_char(encoding_, c, buf);
    if (n == 0)
        copy(original);
    else
        bytes(buf, n);
}

void writer::put_or_copy(const char16_t* s, const token& original) {
    uint8_t buf[32];
    size_t n = 0;
    for (; *s; ++s) {
        const size_t k = encode_char(encoding_, *s, buf + n);
        if (k == 0) return copy(original);
        n += k;
    }
    bytes(buf, n);
}

uint32_t writer::finish(uint8_t** out, size_t* out_length) {
    if (failed_) return MK_NORM_NOMEM;
    if (size_ == 0) return MK_NORM_OK;
    const size_t terminator = terminator_of(encoding_);
    auto* result = static_cast<uint8_t*>(mk_plat_alloc(size_ + terminator));
    if (result == nullptr) return MK_NORM_NOMEM;
    std::memcpy(result, data_, size_);
    std::memset(result + size_, 0, terminator);
    *out = result;
    *out_length = size_;
    return MK_NORM_OK;
}

bool writer::reserve(size_t n) {
    if (failed_) return false;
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

}  // namespace norm
