// Decimal parser over the UTF-8 character decoder.
#include "kit/runtime/decimal.h"

#include <cstring>

#include "kit/runtime/utf.h"

// Reads the text character by character through the UTF-8 decoder and accumulates in 64 bits, so
// that one more digit on a value at or below UINT32_MAX cannot wrap before the range check.
mk_error mk_parse_decimal(const char* text, uint32_t* out) {
    if (text == nullptr || out == nullptr || *text == '\0') return mk_err(MK_MOD_DECIMAL, MK_ERR_BAD_ARG);
    auto* p = reinterpret_cast<const uint8_t*>(text);
    size_t left = std::strlen(text);
    uint64_t value = 0;
    bool leading = true;
    while (left > 0) {
        uint32_t c, used;
        mk_error e =
            mk_utf8_decode_char(p, left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left), &c, &used);
        if (e != MK_OK) return e;
        p += used;
        left -= used;
        // Full-width forms are shifted down by 0xFEE0; for example U+FF10 becomes 0x30, the digit
        // '0'. The shift happens before the leading-zero test, so full-width leading zeros are
        // skipped too.
        if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFF01 - 0x21;
        // An all-zero text such as "000" never leaves this state and ends with value 0 and MK_OK.
        if (leading && c == '0') continue;
        leading = false;
        if (c < '0' || c > '9') {
            *out = static_cast<uint32_t>(value * 10);
            return MK_ERR_DECIMAL_NOT_DIGIT;
        }
        value = value * 10 + (c - '0');
        // The check runs after every digit, so "4294967296" fails on its last digit.
        if (value > UINT32_MAX) return MK_ERR_DECIMAL_TOO_LARGE;
    }
    *out = static_cast<uint32_t>(value);
    return MK_OK;
}
