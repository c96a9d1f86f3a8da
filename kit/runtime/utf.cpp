// UTF-8 and UTF-16 conversion.
#include "kit/runtime/utf.h"

#include <bit>
#include <cstring>

#include "kit/runtime/byteorder.h"

namespace {

constexpr mk_error err(uint32_t code) { return mk_err(MK_MOD_UTF, code); }

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

// Appends bytes to the output or only counts them.
struct Out {
    uint8_t* buffer;
    uint32_t capacity;
    uint32_t used = 0;

    // With a null buffer only used grows, so a whole-text call can run once to count and once to
    // write. When a buffer is set, used never passes capacity, so capacity - used cannot wrap.
    bool put(const uint8_t* bytes, uint32_t n) {
        if (buffer != nullptr) {
            if (capacity - used < n) return false;
            std::memcpy(buffer + used, bytes, n);
        }
        used += n;
        return true;
    }
};

bool put_unit(Out& out, uint16_t unit, int byte_order) {
    uint8_t b[2];
    // MK_UTF16_HOST resolves to big or little here through std::endian, so it writes the same
    // bytes as the matching explicit order.
    bool big = byte_order == MK_UTF16_BIG_ENDIAN ||
               (byte_order == MK_UTF16_HOST && std::endian::native == std::endian::big);
    if (big)
        mk_store_be16(b, unit);
    else
        mk_store_le16(b, unit);
    return out.put(b, 2);
}

}  // namespace

mk_error mk_utf8_decode_char(const uint8_t* bytes, uint32_t length, uint32_t* value, uint32_t* used) {
    if (bytes == nullptr || value == nullptr || used == nullptr) return err(MK_ERR_BAD_ARG);
    if (length == 0) return MK_ERR_UTF_MALFORMED;
    uint8_t lead = bytes[0];
    uint32_t n, v;
    // The lead byte fixes the length and its payload bits. For 0xC3 0xA9, n = 2 and v = 0x03, then
    // (0x03 << 6) | 0x29 = 0xE9. A continuation byte (10xxxxxx) or any byte from 0xF8 up in first
    // place is malformed.
    if (lead < 0x80) {
        n = 1;
        v = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        n = 2;
        v = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3;
        v = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4;
        v = lead & 0x07;
    } else {
        return MK_ERR_UTF_MALFORMED;
    }
    if (length < n) return MK_ERR_UTF_MALFORMED;
    for (uint32_t i = 1; i < n; ++i) {
        if ((bytes[i] & 0xC0) != 0x80) return MK_ERR_UTF_MALFORMED;
        v = v << 6 | (bytes[i] & 0x3F);
    }
    // Only four-byte forms can pass U+10FFFF here, reaching at most 0x1FFFFF.
    if (v > 0x10FFFF) return MK_ERR_UTF_TOO_LARGE;
    *value = v;
    *used = n;
    return MK_OK;
}

mk_error mk_utf8_encode_value(uint32_t value, int swapped, uint8_t out[4], uint32_t* used) {
    if (out == nullptr || used == nullptr) return err(MK_ERR_BAD_ARG);
    if (swapped) value = __builtin_bswap32(value);
    if (value > 0x10FFFF) return MK_ERR_UTF_TOO_LARGE;
    if (value < 0x80) {
        out[0] = static_cast<uint8_t>(value);
        *used = 1;
    } else if (value < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | value >> 6);
        out[1] = static_cast<uint8_t>(0x80 | (value & 0x3F));
        *used = 2;
    } else if (value < 0x10000) {
        out[0] = static_cast<uint8_t>(0xE0 | value >> 12);
        out[1] = static_cast<uint8_t>(0x80 | ((value >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (value & 0x3F));
        *used = 3;
    } else {
        out[0] = static_cast<uint8_t>(0xF0 | value >> 18);
        out[1] = static_cast<uint8_t>(0x80 | ((value >> 12) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | ((value >> 6) & 0x3F));
        out[3] = static_cast<uint8_t>(0x80 | (value & 0x3F));
        *used = 4;
    }
    return MK_OK;
}

mk_error mk_utf16_encode_char(uint32_t value, int swapped, uint16_t out[2], uint32_t* units) {
    if (out == nullptr || units == nullptr) return err(MK_ERR_BAD_ARG);
    if (swapped) value = __builtin_bswap32(value);
    if (value > 0x10FFFF) return MK_ERR_UTF_TOO_LARGE;
    if (value < 0x10000) {
        out[0] = static_cast<uint16_t>(value);
        *units = 1;
    } else {
        // For U+1F600, 0xF600 >> 10 = 0x3D gives 0xD83D, and 0x1F600 & 0x3FF = 0x200 gives 0xDE00.
        out[0] = static_cast<uint16_t>(0xD800 + ((value - 0x10000) >> 10));
        out[1] = static_cast<uint16_t>(0xDC00 + (value & 0x3FF));
        *units = 2;
    }
    return MK_OK;
}

mk_error mk_utf16_decode_char(const uint16_t* units, uint32_t count, int swapped, uint32_t* value,
                              uint32_t* used) {
    if (units == nullptr || value == nullptr || used == nullptr) return err(MK_ERR_BAD_ARG);
    if (count == 0) return MK_ERR_UTF_MALFORMED;
    uint16_t first = swapped ? swap16(units[0]) : units[0];
    // A low surrogate cannot start a character, and a high one needs its low partner in the next
    // unit.
    if (first >= 0xDC00 && first <= 0xDFFF) return MK_ERR_UTF_MALFORMED;
    if (first < 0xD800 || first > 0xDBFF) {
        *value = first;
        *used = 1;
        return MK_OK;
    }
    if (count < 2) return MK_ERR_UTF_MALFORMED;
    uint16_t second = swapped ? swap16(units[1]) : units[1];
    if (second < 0xDC00 || second > 0xDFFF) return MK_ERR_UTF_MALFORMED;
    *value = 0x10000 + ((uint32_t{first} - 0xD800) << 10) + (second - 0xDC00u);
    *used = 2;
    return MK_OK;
}

mk_error mk_utf8_to_utf16(const char* text, uint32_t length, uint8_t* out, uint32_t* size, int with_bom,
                          int byte_order) {
    if (text == nullptr || size == nullptr) return err(MK_ERR_BAD_ARG);
    if (byte_order < MK_UTF16_BIG_ENDIAN || byte_order > MK_UTF16_HOST) return err(MK_ERR_BAD_ARG);
    auto* p = reinterpret_cast<const uint8_t*>(text);
    // Counting the terminator makes the UTF-16 output end with a zero unit too.
    uint64_t n = length != 0 ? length : uint64_t{std::strlen(text)} + 1;
    if (n > UINT32_MAX) return err(MK_ERR_BAD_ARG);
    // A text of exactly the three mark bytes is not skipped and converts to U+FEFF.
    if (n > 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        p += 3;
        n -= 3;
    }
    Out o{out, out ? *size : 0};
    if (with_bom && !put_unit(o, 0xFEFF, byte_order)) return err(MK_ERR_SMALL);
    for (uint64_t i = 0; i < n;) {
        uint32_t value, used, units;
        uint16_t u[2];
        mk_error e = mk_utf8_decode_char(p + i, static_cast<uint32_t>(n - i), &value, &used);
        if (e != MK_OK) return e;
        mk_utf16_encode_char(value, 0, u, &units);
        // Both units of a surrogate pair are checked for room before either is written. So the
        // output never ends in half a pair, and the put_unit results below cannot fail.
        if (out != nullptr && o.capacity - o.used < 2 * units) return err(MK_ERR_SMALL);
        for (uint32_t k = 0; k < units; ++k) put_unit(o, u[k], byte_order);
        i += used;
    }
    *size = o.used;
    return MK_OK;
}

mk_error mk_utf16_to_utf8(const uint16_t* units, uint32_t count, char* out, uint32_t* size, int with_bom) {
    if (units == nullptr || size == nullptr) return err(MK_ERR_BAD_ARG);
    uint64_t n = count;
    // Scans to the terminating zero unit and counts it, so the UTF-8 output ends with a zero byte
    // as well.
    if (n == 0) {
        while (units[n] != 0) ++n;
        ++n;
    }
    if (n > UINT32_MAX) return err(MK_ERR_BAD_ARG);
    Out o{reinterpret_cast<uint8_t*>(out), out ? *size : 0};
    static const uint8_t k_bom[3] = {0xEF, 0xBB, 0xBF};
    if (with_bom && !o.put(k_bom, 3)) return err(MK_ERR_SMALL);
    for (uint64_t i = 0; i < n;) {
        uint32_t value, used, bytes;
        uint8_t b[4];
        // Units are read in host order (swapped 0). Decoded values never pass U+10FFFF, so the
        // encoder call cannot fail.
        mk_error e = mk_utf16_decode_char(units + i, static_cast<uint32_t>(n - i), 0, &value, &used);
        if (e != MK_OK) return e;
        mk_utf8_encode_value(value, 0, b, &bytes);
        if (!o.put(b, bytes)) return err(MK_ERR_SMALL);
        i += used;
    }
    *size = o.used;
    return MK_OK;
}

uint32_t mk_utf8_encode_char(uint32_t value, char* out) {
    uint32_t n;
    // Each extra byte carries six more bits while the lead loses one, so the length limits are
    // 2^7, 2^11, 2^16, 2^21, 2^26 and 2^31.
    if (value < 0x80)
        n = 1;
    else if (value < 0x800)
        n = 2;
    else if (value < 0x10000)
        n = 3;
    else if (value < 0x200000)
        n = 4;
    else if (value < 0x4000000)
        n = 5;
    else if (value < 0x80000000u)
        n = 6;
    else
        return 0;
    if (out == nullptr) return n;
    // The table is indexed by length. Continuation bytes are filled from the end, six bits each,
    // and what remains joins the lead: 0xE9 gives out[1] = 0xA9, then out[0] = 0xC0 | 3 = 0xC3.
    static constexpr uint8_t k_lead[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    for (uint32_t i = n - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80 | (value & 0x3F));
        value >>= 6;
    }
    out[0] = static_cast<char>(k_lead[n] | value);
    return n;
}
