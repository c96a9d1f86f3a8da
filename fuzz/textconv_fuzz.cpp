// Arbitrary bytes through the text layer. The first byte chooses the normaliser's options and the
// target encoding of the keys; the rest is the text. Every conversion must come back with a valid
// result or a refusal, release what it took, and UTF-8 output must convert to itself again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "kit/runtime/mem.h"
#include "textconv/conv.h"
#include "textconv/norm.h"
#include "textconv/text.h"

namespace {

using conversion = uint32_t (*)(const uint8_t*, size_t, uint8_t**, size_t*);
using transform = uint32_t (*)(uint32_t, const uint8_t*, size_t, uint8_t**, size_t*);

// Traps at once, so a broken expectation is reported as a crash rather than a return code.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Tries target encodings 0 to 4 in turn; a null output is skipped, and a non-empty UTF-8 output is
// converted again and must come back with the same length and bytes.
void through_front_end(const uint8_t* text, size_t size) {
    for (uint32_t encoding = 0; encoding <= 4; ++encoding) {
        char* out = nullptr;
        uint32_t length = 0;
        const uint32_t rc = mk_text_convert(reinterpret_cast<const char*>(text), static_cast<uint32_t>(size),
                                            &out, &length, encoding);
        // Any code other than 0 or 2 counts as a finding, whatever the input.
        check(rc == 0 || rc == 2);
        if (out == nullptr) continue;
        if (encoding == MK_TEXT_UTF8 && length > 0 && out[0] != 0) {
            // Decoding the output again changes nothing.
            char* again = nullptr;
            uint32_t again_length = 0;
            check(mk_text_convert(out, length, &again, &again_length, MK_TEXT_UTF8) == 0);
            check(again != nullptr && again_length == length && std::memcmp(again, out, length) == 0);
            mk_mem_free(again);
        }
        mk_mem_free(out);
    }
}

// Each of the nine conversions gets the whole input; output is freed only when the call returns 0
// and hands back a buffer.
void through_converter(const uint8_t* data, size_t size) {
    static const conversion conversions[] = {
        mk_conv_utf8_to_utf16, mk_conv_utf16_to_sjis, mk_conv_utf16_to_jis16,
        mk_conv_sjis_to_jis16, mk_conv_jis16_to_sjis, mk_conv_utf16_to_ascii,
        mk_conv_utf16_to_utf8, mk_conv_base64_encode, mk_conv_base64_decode,
    };
    for (conversion f : conversions) {
        uint8_t* out = nullptr;
        size_t length = 0;
        if (f(data, size, &out, &length) == 0 && out != nullptr) mk_conv_free(out);
    }
    if (size > 0) {
        for (uint32_t encoding = 0; encoding <= 4; ++encoding) {
            uint8_t* copy = new uint8_t[size];
            std::memcpy(copy, data, size);
            size_t cut = 0;
            // The cut position stays within 0..size: with size 10 and a first byte of 200, 200 %
            // 11 = 2; the reported cut must not pass the end.
            check(mk_conv_cut_safe(copy, size, data[0] % (size + 1), encoding, 0x20, &cut) == 0 &&
                  cut <= size);
            delete[] copy;
        }
    }
}

// The transforms run under encodings 0 to 3, the key makers under the encoding chosen from the
// first byte.
void through_normaliser(const uint8_t* data, size_t size, uint32_t options, uint32_t encoding) {
    static const transform transforms[] = {
        mk_norm_symbols_to_fullwidth, mk_norm_kana_simplify,        mk_norm_particle_reading,
        mk_norm_expand_long_vowel,    mk_norm_keep_digits_katakana, mk_norm_katakana_to_halfwidth,
        mk_norm_digits_to_ascii,      mk_norm_katakana_to_hiragana, mk_norm_katakana_to_fullwidth,
        mk_norm_symbols_widen,        mk_norm_symbols_narrow,       mk_norm_digits_to_fullwidth,
        mk_norm_letters_to_fullwidth, mk_norm_letters_to_ascii,
    };
    for (uint32_t e = 0; e <= 3; ++e) {
        for (transform f : transforms) {
            uint8_t* out = nullptr;
            size_t length = 0;
            if (f(e, data, size, &out, &length) == 0 && out != nullptr) mk_norm_free(out);
        }
        uint8_t* out = nullptr;
        size_t length = 0;
        // The whole options word is folded to 0, 1 or 2; for example 0x105 is 261, and 261 % 3 =
        // 0.
        if (mk_norm_digits_to_reading(e, data, size, &out, &length, options % 3) == 0 && out)
            mk_norm_free(out);
        if (mk_norm_remove_brackets(e, data, size, &out, &length, options) == 0 && out) mk_norm_free(out);
        // The text is everything after the first two bytes; the two other pieces come from the
        // start of the input, one of 1 or 2 bytes chosen by data[1] and one of 0 to 2 bytes chosen
        // by data[0].
        if (size > 2 &&
            mk_norm_replace_all(e, data + 2, size - 2, data, 1 + data[1] % 2, data, data[0] % 3, &out,
                                &length) == 0 &&
            out)
            mk_norm_free(out);
        mk_norm_reading_list* list = nullptr;
        // Joining is tried only on a list that split successfully, and the list is released
        // whether or not the join succeeds.
        if (mk_norm_split_readings(e, data, size, &list) == 0) {
            if (mk_norm_join_readings(e, list, &out, &length) == 0 && out) mk_norm_free(out);
            mk_norm_free_readings(&list);
        }
    }
    for (auto entry : {mk_text_make_key, mk_text_make_reading_keys}) {
        char* out = nullptr;
        uint32_t length = 0;
        const uint32_t rc = entry(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &out,
                                  &length, encoding, options);
        check(rc == 0 || rc == 2);
        if (out) mk_mem_free(out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Memory and the text layer are set up on the first input only.
    static const bool started = [] {
        mk_mem_init();
        mk_text_init(1);
        return true;
    }();
    (void)started;
    if (size < 1) return 0;
    const uint32_t selector = data[0];
    // Options 0x001-0x010 from the low bits, the bracket and keep-only bits from the high ones.
    const uint32_t options = (selector & 0x1F) | (selector & 0xE0) << 3;
    // Worked case: selector 0xA3 gives options 0x03 | 0xA0 << 3 = 0x503 and encoding 163 % 5 = 3.
    const uint32_t encoding = selector % 5;
    // The selector byte is not text; after it is dropped a one-byte input reaches every stage with
    // size 0.
    ++data;
    --size;
    through_front_end(data, size);
    through_converter(data, size);
    through_normaliser(data, size, options, encoding);
    return 0;
}
