// Character-set converter: per-character work with UTF-16LE as the pivot.
//
// Relies on the tracked allocator family of the memory layer for every buffer it hands out, on the
// generated page table in cp932_pages.h for the Unicode to Shift-JIS direction, and on the kit's
// Base64 codec for the converter's Base64 pair.
#include "textconv/conv.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "kit/runtime/base64.h"
#include "kit/runtime/byteorder.h"
#include "kit/runtime/mem.h"
#include "textconv/cp932_pages.h"

namespace {

// The buffer conversions that go through check_call, and mk_conv_free, refuse to work while this
// is zero.
std::atomic<uint32_t> g_started{0};
// Non-zero makes put_sjis write U+0080-U+00FF as the ASCII strings of k_translit instead of
// looking them up; read once per mk_conv_utf16_to_sjis call.
std::atomic<uint32_t> g_translit{0};

// ASCII approximations of U+0080-U+00FF; U+0080-U+009F are read as the characters that the Western
// Windows code page puts at those byte values.
constexpr const char* k_translit[128] = {
    " ", " ", ",", "f",  ",,", "...", " ",  " ",  "^", " ",   "S", "<",  "OE",  " ",   " ",   " ",
    " ", "'", "'", "\"", "\"", " ",   "-",  "--", "~", "TM",  "s", ">",  "oe",  " ",   " ",   "Y",
    " ", "!", " ", " ",  " ",  "\\",  "|",  " ",  " ", "(C)", " ", "<<", " ",   "-",   "(R)", "~",
    " ", " ", " ", " ",  "'",  "u",   " ",  " ",  ",", " ",   " ", ">>", "1/4", "1/2", "3/4", "?",
    "A", "A", "A", "A",  "A",  "A",   "AE", "C",  "E", "E",   "E", "E",  "I",   "I",   "I",   "I",
    "D", "N", "O", "O",  "O",  "O",   "O",  "*",  "O", "U",   "U", "U",  "U",   "Y",   "p",   "B",
    "a", "a", "a", "a",  "a",  "a",   "ae", "c",  "e", "e",   "e", "e",  "i",   "i",   "i",   "i",
    " ", "n", "o", "o",  "o",  "o",   "o",  "/",  "o", "u",   "u", "u",  "u",   "y",   "p",   "y",
};

// Units without a page-table entry that still get a code, searched in order.
struct fallback_pair {
    // A UTF-16 unit and the two-byte Shift-JIS code it gets.
    uint16_t unit;
    uint16_t code;
};
// Consulted by put_sjis only after the page table has no entry; the first matching unit wins.
constexpr fallback_pair k_fallback[16] = {
    {0x2013, 0x815C}, {0x2014, 0x815C}, {0x2015, 0x815C}, {0x2017, 0x8151},
    {0x2022, 0x8145}, {0x2039, 0x8183}, {0x203A, 0x8184}, {0x203D, 0x8148},
    {0x2040, 0x81DC}, {0x2044, 0x815E}, {0x2206, 0x83A2}, {0x220F, 0x8450},
    {0x2212, 0x815C}, {0x223C, 0x8160}, {0x2244, 0x8182}, {0x301C, 0x8160},
};

constexpr uint16_t k_replacement = 0xFFFD;

// The acquire load pairs with the release stores of mk_conv_init and mk_conv_shutdown.
bool started() { return g_started.load(std::memory_order_acquire) != 0; }

// UTF-8 continuation bytes have the form 10xxxxxx, 0x80 to 0xBF.
bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Reads one little-endian UTF-16 unit; p must have two readable bytes.
uint16_t unit_at(const uint8_t* p) { return mk_load_le16(p); }

// Hands out the first length bytes of a work area in a new buffer of exactly length + terminator
// bytes.
uint32_t hand_out_exact(const uint8_t* work, size_t length, size_t terminator, uint8_t** out,
                        size_t* out_length) {
    // On a failed allocation *out and *out_length are left as they were, which callers have set to
    // null and 0 beforehand.
    auto* result = static_cast<uint8_t*>(mk_plat_alloc(length + terminator));
    if (result == nullptr) return MK_CONV_NOMEM;
    std::memcpy(result, work, length);
    std::memset(result + length, 0, terminator);
    *out = result;
    *out_length = length;
    return MK_CONV_OK;
}

// Work area of a conversion: on the stack for the short texts that titles are, else a work buffer
// of the tracked family. Only the exact-size result is handed out.
class work_area {
  public:
    // Up to 2048 bytes use the member array and allocate nothing; a larger request leaves data()
    // null when mk_plat_alloc fails, which callers test.
    explicit work_area(size_t size) {
        if (size <= sizeof(local_)) {
            data_ = local_;
        } else {
            heap_ = static_cast<uint8_t*>(mk_plat_alloc(size));
            data_ = heap_;
        }
    }
    ~work_area() {
        if (heap_ != nullptr) mk_plat_free(heap_);
    }
    // A copy would share or double-free the heap buffer, or point into another object's array.
    work_area(const work_area&) = delete;
    work_area& operator=(const work_area&) = delete;

    uint8_t* data() const { return data_; }

  private:
    // This array makes every work_area over 2 KB, placed on the caller's stack.
    uint8_t local_[2048];
    uint8_t* heap_ = nullptr;
    uint8_t* data_ = nullptr;
};

// Callers return any non-zero result at once, so this relies on MK_CONV_OK being zero; empty input
// is refused as a bad argument.
uint32_t check_call(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length) {
    if (!started()) return MK_CONV_NOT_STARTED;
    if (in == nullptr || out == nullptr || out_length == nullptr || length < 1) return MK_CONV_BAD_ARG;
    return MK_CONV_OK;
}

// Length (1 to 4) and code point of the well-formed UTF-8 sequence at in[0, left), or 0 when the
// bytes there are not one: an overlong form, an encoded surrogate, a truncated sequence, a stray
// continuation byte, C0, C1 and F5-FF. Never reads at or past in[left].
inline size_t utf8_sequence(const uint8_t* in, size_t left, uint32_t* code_point) {
    const uint8_t b0 = in[0];
    if (b0 < 0x80) {
        *code_point = b0;
        return 1;
    }
    // C0 and C1 are excluded since they would only form overlong encodings of ASCII. Example: C3
    // A9 gives (0x03 << 6) | 0x29 = U+00E9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left < 2 || !is_continuation(in[1])) return 0;
        *code_point = static_cast<uint32_t>((b0 & 0x1F) << 6 | (in[1] & 0x3F));
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !is_continuation(in[1]) || !is_continuation(in[2])) return 0;
        // E0 followed by 80-9F would encode a value below U+0800 that fits in two bytes.
        if (b0 == 0xE0 && in[1] < 0xA0) return 0;  // overlong
        if (b0 == 0xED && in[1] > 0x9F) return 0;  // surrogate
        *code_point = static_cast<uint32_t>((b0 & 0x0F) << 12 | (in[1] & 0x3F) << 6 | (in[2] & 0x3F));
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !is_continuation(in[1]) || !is_continuation(in[2]) || !is_continuation(in[3]))
            return 0;
        // F0 followed by 80-8F would encode a value below U+10000.
        if (b0 == 0xF0 && in[1] < 0x90) return 0;  // overlong
        if (b0 == 0xF4 && in[1] > 0x8F) return 0;  // beyond U+10FFFF
        *code_point = static_cast<uint32_t>((b0 & 0x07) << 18 | (in[1] & 0x3F) << 12 | (in[2] & 0x3F) << 6 |
                                            (in[3] & 0x3F));
        return 4;
    }
    // Reached for 80-C1 (stray continuation bytes, C0 and C1) and for F5-FF.
    return 0;
}

// Decodes one UTF-8 character at in[p]. A well-formed sequence of one to three bytes gives its unit;
// a four-byte one is consumed whole and gives U+FFFD, as this layer forms no surrogate pairs; a byte
// that does not start a well-formed sequence gives U+FFFD and is consumed alone.
inline uint16_t decode_utf8(const uint8_t* in, size_t n, size_t& p) {
    // The caller keeps p below n, so at least one byte is left to examine.
    uint32_t code_point = 0;
    const size_t length = utf8_sequence(in + p, n - p, &code_point);
    // A four-byte character becomes one U+FFFD, not four: F0 9F 98 80 advances p by 4. A bad byte
    // advances by 1, so in C3 41 the 41 is still read as 'A'.
    if (length == 0 || length == 4) {
        p += length == 4 ? 4 : 1;
        return k_replacement;
    }
    p += length;
    return static_cast<uint16_t>(code_point);
}

inline uint16_t page_lookup(uint16_t unit) {
    // Two levels: the high byte picks a slot, 0 meaning no page; slot n selects k_pages[n - 1],
    // indexed by the low byte. A result of 0 means no code.
    const uint8_t slot = cp932_pages::k_page_slot[unit >> 8];
    return slot ? cp932_pages::k_pages[slot - 1][unit & 0xFF] : 0;
}

// Appends the Shift-JIS bytes of one unit; dst has room for three bytes.
inline uint8_t* put_sjis(uint16_t u, bool translit, uint8_t* dst) {
    // Units up to 0x7E pass through as one byte; 0x7F goes on to the table lookups.
    if (u <= 0x7E) {
        *dst++ = static_cast<uint8_t>(u);
        return dst;
    }
    // Transliteration strings run to three bytes, such as "..." or "1/4", which is why dst needs
    // room for three.
    if (translit && u >= 0x80 && u <= 0xFF) {
        for (const char* s = k_translit[u - 0x80]; *s; ++s) *dst++ = static_cast<uint8_t>(*s);
        return dst;
    }
    // Half-width katakana become single bytes: U+FF61 - 0xFEC0 = 0xA1, and U+FF9F gives 0xDF.
    if (u >= 0xFF61 && u <= 0xFF9F) {
        *dst++ = static_cast<uint8_t>(u - 0xFEC0);
        return dst;
    }
    uint16_t code = page_lookup(u);
    if (code == 0) code = mk_conv_sjis_fallback(u);
    // A unit with no code at all becomes one space; a code below 0x100 is one byte, otherwise high
    // byte first.
    if (code == 0) {
        *dst++ = 0x20;
    } else if (code < 0x100) {
        *dst++ = static_cast<uint8_t>(code);
    } else {
        *dst++ = static_cast<uint8_t>(code >> 8);
        *dst++ = static_cast<uint8_t>(code & 0xFF);
    }
    return dst;
}

// A Shift-JIS byte that starts a two-byte character when another byte follows it.
inline bool sjis_pair_lead(uint8_t b) { return (b >= 0x80 && b <= 0x9F) || b >= 0xE0; }

}  // namespace

uint32_t mk_conv_init(uint32_t translit) {
    // Stored before the release store below, so a thread that sees started() true also sees this
    // switch.
    g_translit.store(translit, std::memory_order_relaxed);
    g_started.store(1, std::memory_order_release);
    return MK_CONV_OK;
}

uint32_t mk_conv_shutdown() {
    // Only clears the flag: afterwards mk_conv_free also returns MK_CONV_NOT_STARTED, so buffers
    // handed out earlier are not released through it.
    g_started.store(0, std::memory_order_release);
    return MK_CONV_OK;
}

const char* mk_conv_latin1_translit(uint16_t unit) {
    // Null outside U+0080-U+00FF; works whether or not the converter is started or the switch is
    // set.
    return unit >= 0x80 && unit <= 0xFF ? k_translit[unit - 0x80] : nullptr;
}

uint16_t mk_conv_cp932_lookup(uint16_t unit) { return page_lookup(unit); }

uint16_t mk_conv_sjis_fallback(uint16_t unit) {
    for (const auto& pair : k_fallback)
        if (pair.unit == unit) return pair.code;
    return 0;
}

uint16_t mk_conv_sjis_to_jis(uint8_t s1, uint8_t s2) {
    // Example: 82 A0 gives r = 0x22 and t = 0x9F, not below 0x9E, so hi = 0x24 and lo = 0x22, JIS
    // 0x2422; 81 40 gives 0x2121. No range check: any byte pair yields some code.
    const int r = s1 < 0xA0 ? 2 * (s1 - 0x71) : 2 * (s1 - 0xB1);
    // Trail bytes skip 0x7F, so those from 0x80 up move down by one to close the gap.
    const int t = s2 >= 0x80 ? s2 - 1 : s2;
    int hi, lo;
    if (t < 0x9E) {
        hi = r + 1;
        lo = t - 0x1F;
    } else {
        hi = r + 2;
        lo = t - 0x7D;
    }
    return static_cast<uint16_t>((hi & 0xFF) << 8 | (lo & 0xFF));
}

uint16_t mk_conv_jis_to_sjis(uint16_t code) {
    const int j1 = code >> 8;
    const int j2 = code & 0xFF;
    // Example: 0x2422 gives s1 = 0x12 + 0x70 = 0x82 and, the row being even, s2 = 0x22 + 0x7E =
    // 0xA0, the inverse of mk_conv_sjis_to_jis; 0x2121 gives 81 40.
    const int s1 = ((j1 + 1) >> 1) + (j1 <= 0x5E ? 0x70 : 0xB0);
    int s2;
    if (j1 & 1)
        s2 = j2 + (j2 >= 0x60 ? 0x20 : 0x1F);
    else
        s2 = j2 + 0x7E;
    return static_cast<uint16_t>((s1 & 0xFF) << 8 | (s2 & 0xFF));
}

bool mk_conv_jis_valid(uint16_t code) {
    // Codes between these ranges, such as 0x2900, are refused; mk_conv_jis16_to_sjis writes a
    // space for them.
    return (code >= 0x2121 && code <= 0x2474) || (code >= 0x2521 && code <= 0x2576) ||
           (code >= 0x2621 && code <= 0x2840) || (code >= 0x3021 && code <= 0x7426);
}

size_t mk_conv_jis16_size(const uint8_t* in, size_t length) {
    size_t chars = 0;
    // Steps as mk_conv_sjis_to_jis16 does: a lead byte with a byte after it takes two input bytes,
    // any other byte one; each character gives two output bytes, plus one terminator. Example: 82
    // A0 41 is 2 characters, 5 bytes.
    for (size_t p = 0; p < length; ++chars) p += (p + 1 < length && sjis_pair_lead(in[p])) ? 2 : 1;
    return 2 * chars + 1;
}

size_t mk_conv_utf8_sequence(const uint8_t* in, size_t length, uint32_t* code_point) {
    // Null or empty arguments give 0, the same as a malformed sequence.
    if (in == nullptr || length == 0 || code_point == nullptr) return 0;
    return utf8_sequence(in, length, code_point);
}

size_t mk_conv_utf8_write(uint16_t unit, uint8_t* dst) {
    // With dst null only the length is returned, which mk_conv_utf16_to_utf8 uses to size its
    // buffer first.
    if (unit < 0x80) {
        if (dst) dst[0] = static_cast<uint8_t>(unit);
        return 1;
    }
    if (unit < 0x800) {
        if (dst) {
            dst[0] = static_cast<uint8_t>(0xC0 | unit >> 6);
            dst[1] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
        }
        return 2;
    }
    // Three bytes at most, since a unit is 16 bits; a surrogate unit is written as its own three
    // bytes, unpaired. Example: U+3042 gives E3 81 82.
    if (dst) {
        dst[0] = static_cast<uint8_t>(0xE0 | unit >> 12);
        dst[1] = static_cast<uint8_t>(0x80 | (unit >> 6 & 0x3F));
        dst[2] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
    }
    return 3;
}

uint32_t mk_conv_free(void* buffer) {
    if (!started()) return MK_CONV_NOT_STARTED;
    if (buffer == nullptr) return MK_CONV_BAD_ARG;
    // Any non-zero result of mk_plat_free is reported as MK_CONV_NOMEM.
    return mk_plat_free(buffer) == 0 ? MK_CONV_OK : MK_CONV_NOMEM;
}

uint32_t mk_conv_utf8_to_utf16(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length) {
    if (uint32_t rc = check_call(in, length, out, out_length)) return rc;
    *out = nullptr;
    *out_length = 0;
    // Each input byte yields at most one unit of two bytes, plus a two-byte terminator; the next
    // line catches a size that wraps.
    const size_t work_size = 2 * length + 2;
    if (work_size < length) return MK_CONV_NOMEM;
    const work_area area(work_size);
    uint8_t* const work = area.data();
    if (work == nullptr) return MK_CONV_NOMEM;
    uint8_t* dst = work;
    size_t p = 0;
    while (p < length) {
        const uint8_t b0 = in[p];
        uint16_t u;
        // The value tests of the three-byte path below (at least 0x800, not a surrogate) cover the
        // E0 and ED rules of utf8_sequence; anything else goes through decode_utf8.
        if (b0 < 0x80) {
            u = b0;
            p += 1;
        } else if ((b0 & 0xF0) == 0xE0 && length - p >= 3 && (in[p + 1] & 0xC0) == 0x80 &&
                   (in[p + 2] & 0xC0) == 0x80 &&
                   (u = static_cast<uint16_t>((b0 & 0x0F) << 12 | (in[p + 1] & 0x3F) << 6 |
                                              (in[p + 2] & 0x3F))) >= 0x800 &&
                   (u < 0xD800 || u > 0xDFFF)) {
            // Well-formed three bytes, the common case of Japanese text.
            p += 3;
        } else {
            u = decode_utf8(in, length, p);
        }
        // Stored little-endian, low byte first.
        dst[0] = static_cast<uint8_t>(u);
        dst[1] = static_cast<uint8_t>(u >> 8);
        dst += 2;
    }
    // Handed out with a two-byte zero terminator that out_length does not count.
    return hand_out_exact(work, static_cast<size_t>(dst - work), 2, out, out_length);
}

uint32_t mk_conv_utf16_to_sjis(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length) {
    if (uint32_t rc = check_call(in, length, out, out_length)) return rc;
    *out = nullptr;
    *out_length = 0;
    // Five bytes per input byte is ten per unit, over the three put_sjis can write; the next line
    // detects a wrapped product.
    const size_t work_size = 5 * length + 2;
    if (work_size / 5 < length) return MK_CONV_NOMEM;
    const work_area area(work_size);
    uint8_t* const work = area.data();
    if (work == nullptr) return MK_CONV_NOMEM;
    const bool translit = g_translit.load(std::memory_order_relaxed) != 0;
    uint8_t* dst = work;
    // An odd last byte is ignored: a one-byte input gives an empty result holding only the
    // terminator.
    const size_t units = length / 2;
    for (size_t i = 0; i < units; ++i) dst = put_sjis(unit_at(in + 2 * i), translit, dst);
    return hand_out_exact(work, static_cast<size_t>(dst - work), 1, out, out_length);
}

uint32_t mk_conv_sjis_to_jis16(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length) {
    if (uint32_t rc = check_call(in, length, out, out_length)) return rc;
    *out = nullptr;
    *out_length = 0;
    // Sized by the same stepping as the loop below, so the writes end exactly at the terminator
    // slot.
    const size_t size = mk_conv_jis16_size(in, length);
    auto* result = static_cast<uint8_t*>(mk_plat_alloc(size));
    if (result == nullptr) return MK_CONV_NOMEM;
    uint8_t* dst = result;
    size_t p = 0;
    while (p < length) {
        const uint8_t b = in[p];
        // A pair becomes its JIS code, high byte first; a byte without a pair becomes 00 and the
        // byte, so every character takes two bytes.
        if (p + 1 < length && sjis_pair_lead(b)) {
            const uint16_t code = mk_conv_sjis_to_jis(b, in[p + 1]);
            *dst++ = static_cast<uint8_t>(code >> 8);
            *dst++ = static_cast<uint8_t>(code & 0xFF);
            p += 2;
        } else {
            *dst++ = 0x00;
            *dst++ = b;
            p += 1;
        }
    }
    *dst = 0;
    *out = result;
    *out_length = size - 1;
    return MK_CONV_OK;
}

uint32_t mk_conv_utf16_to_jis16(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length) {
    if (uint32_t rc = check_call(in, length, out, out_length)) return rc;
    *out = nullptr;
    *out_length = 0;
    uint8_t* sjis = nullptr;
    size_t sjis_length = 0;
    // Any failure of the first stage, a failed allocation included, is reported as
    // MK_CONV_BAD_ARG.
    if (mk_conv_utf16_to_sjis(in, length, &sjis, &sjis_length) != MK_CONV_OK) return MK_CONV_BAD_ARG;
    uint32_t rc = MK_CONV_OK;
    // mk_conv_sjis_to_jis16 refuses empty input through check_call, so this path hands out a
    // one-byte zero buffer itself, with out_length left at 0.
    if (sjis_length == 0) {
        // Only an odd single byte was given: nothing to convert.
        auto* result = static_cast<uint8_t*>(mk_plat_alloc(1));
        if (result == nullptr) {
            rc = MK_CONV_BAD_ARG;
        } else {
            result[0] = 0;
            *out = result;
        }
    } else if (mk_conv_sjis_to_jis16(sjis, sjis_length, out, out_length) != MK_CONV_OK) {
        rc = MK_CONV_BAD_ARG;
    }
    // The intermediate Shift-JIS buffer is released on every path; if that fails after a success,
    // the result is dropped and the call reports failure.
    if (mk_conv_free(sjis) != MK_CONV_OK && rc == MK_CONV_OK) {
        mk_plat_free(*out);
        *out = nullptr;
        *out_length = 0;
        rc = MK_CONV_BAD_ARG;
    }
    return rc;
}

uint32_t mk_conv_jis16_to_sjis(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length) {
    if (uint32_t rc = check_call(in, length, out, out_length)) return rc;
    *out = nullptr;
    *out_length = 0;
    const size_t codes = length / 2;
    // Each code gives at most two bytes, plus the terminator; an odd last input byte is ignored.
    auto* result = static_cast<uint8_t*>(mk_plat_alloc(2 * codes + 1));
    if (result == nullptr) return MK_CONV_NOMEM;
    uint8_t* dst = result;
    for (size_t i = 0; i < codes; ++i) {
        const uint16_t code = mk_load_be16(in + 2 * i);
        // Outside 0x2120-0x972F only the low byte is kept, so 00 41 from mk_conv_sjis_to_jis16
        // comes back as 41, while 24 22 comes back as 82 A0.
        if (code < 0x2120 || code > 0x972F) {
            *dst++ = static_cast<uint8_t>(code & 0xFF);
        } else if (mk_conv_jis_valid(code)) {
            const uint16_t sjis = mk_conv_jis_to_sjis(code);
            *dst++ = static_cast<uint8_t>(sjis >> 8);
            *dst++ = static_cast<uint8_t>(sjis & 0xFF);
        } else {
            *dst++ = 0x20;
        }
    }
    *dst = 0;
    *out = result;
    *out_length = static_cast<size_t>(dst - result);
    return MK_CONV_OK;
}

uint32_t mk_conv_utf16_to_ascii(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length) {
    if (uint32_t rc = check_call(in, length, out, out_length)) return rc;
    *out = nullptr;
    *out_length = 0;
    const size_t units = length / 2;
    auto* result = static_cast<uint8_t*>(mk_plat_alloc(units + 1));
    if (result == nullptr) return MK_CONV_NOMEM;
    for (size_t i = 0; i < units; ++i) {
        const uint16_t u = unit_at(in + 2 * i);
        // Only 0x20 to 0x7F survive; any other unit becomes a space, so out_length equals the unit
        // count.
        result[i] = (u >= 0x20 && u <= 0x7F) ? static_cast<uint8_t>(u) : 0x20;
    }
    result[units] = 0;
    *out = result;
    *out_length = units;
    return MK_CONV_OK;
}

uint32_t mk_conv_utf16_to_utf8(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length) {
    // Checks no started flag and takes empty input: length 0 gives a one-byte zero buffer.
    if (in == nullptr || out == nullptr || out_length == nullptr) return MK_CONV_BAD_ARG;
    *out = nullptr;
    *out_length = 0;
    const size_t units = length / 2;
    size_t size = 0;
    // The first pass only counts bytes, so the buffer is allocated once at its exact size.
    for (size_t i = 0; i < units; ++i) size += mk_conv_utf8_write(unit_at(in + 2 * i), nullptr);
    auto* result = static_cast<uint8_t*>(mk_plat_alloc(size + 1));
    if (result == nullptr) return MK_CONV_NOMEM;
    std::memset(result, 0, size + 1);
    uint8_t* dst = result;
    for (size_t i = 0; i < units; ++i) dst += mk_conv_utf8_write(unit_at(in + 2 * i), dst);
    *out = result;
    *out_length = size;
    return MK_CONV_OK;
}

// Base64 straight into a buffer of the converter's family, on the kit's core.
uint32_t mk_conv_base64_encode(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length) {
    if (uint32_t rc = check_call(in, length, out, out_length)) return rc;
    *out = nullptr;
    *out_length = 0;
    // The kit's codec takes 32-bit lengths, so longer input is refused before a cast truncates it.
    if (length > std::numeric_limits<uint32_t>::max()) return MK_CONV_NOMEM;
    const auto size = static_cast<size_t>(mk_base64_text_length(static_cast<uint32_t>(length)));
    auto* text = static_cast<uint8_t*>(mk_plat_alloc(size + 1));
    if (text == nullptr) return MK_CONV_NOMEM;
    mk_base64_encode_into(in, static_cast<uint32_t>(length), reinterpret_cast<char*>(text));
    text[size] = 0;
    *out = text;
    *out_length = size;
    return MK_CONV_OK;
}

uint32_t mk_conv_base64_decode(const uint8_t* in, size_t length, uint8_t** out, size_t* out_length) {
    if (uint32_t rc = check_call(in, length, out, out_length)) return rc;
    *out = nullptr;
    *out_length = 0;
    // Only the strict form: the kit's decoder would stop at the first "=" and drop an unpadded
    // tail instead of refusing them.
    if (length > std::numeric_limits<uint32_t>::max()) return MK_CONV_BAD_ARG;
    const auto* text = reinterpret_cast<const char*>(in);
    uint32_t size = 0;
    // The strict check refuses malformed text and gives the decoded size before anything is
    // allocated.
    if (mk_base64_strict_length(text, static_cast<uint32_t>(length), &size) != MK_OK) return MK_CONV_BAD_ARG;
    // size_t{1} keeps size + 1 from wrapping in 32 bits.
    auto* bytes = static_cast<uint8_t*>(mk_plat_alloc(size + size_t{1}));
    if (bytes == nullptr) return MK_CONV_NOMEM;
    uint32_t written = 0;
    mk_base64_decode_into(text, static_cast<uint32_t>(length), bytes, &written);
    bytes[size] = 0;
    *out = bytes;
    *out_length = size;
    return MK_CONV_OK;
}

uint32_t mk_conv_cut_safe(uint8_t* buffer, size_t size, size_t position, uint32_t encoding, uint8_t fill,
                          size_t* cut_length) {
    // Encodings run 0 to 4; 1 takes the single-byte default.
    if (buffer == nullptr || cut_length == nullptr || encoding > 4) return MK_CONV_BAD_ARG;
    // A position past the buffer is clamped to size.
    size_t cut = position < size ? position : size;
    switch (encoding) {
        case 0:  // UTF-16LE
        case 2:  // 16-bit JIS codes
            // Rounded down to even so no two-byte unit is split: 7 becomes 6.
            cut &= ~static_cast<size_t>(1);
            break;
        case 3: {  // Shift-JIS: only a scan from the start knows where characters begin
            size_t p = 0;
            // Example: in 41 82 A0 42 with a cut at 2, the pair starting at 1 would end past 2, so
            // the cut moves back to 1.
            while (p < cut) {
                // A lead byte in the buffer's last position counts as one byte, as in
                // mk_conv_jis16_size.
                const size_t width = (p + 1 < size && sjis_pair_lead(buffer[p])) ? 2 : 1;
                if (p + width > cut) break;
                p += width;
            }
            cut = p;
            break;
        }
        case 4:  // UTF-8: step back over the continuation bytes of a cut character
            // With cut at size nothing is cut; otherwise the cut backs up to the lead byte,
            // dropping the whole character: C3 A9 cut at 1 becomes 0.
            if (cut < size)
                while (cut > 0 && is_continuation(buffer[cut])) --cut;
            break;
        default:  // single-byte text
            break;
    }
    // Bytes from the cut to the buffer's end, not just to position, are overwritten with fill.
    if (cut < size) std::memset(buffer + cut, fill, size - cut);
    *cut_length = cut;
    return MK_CONV_OK;
}
