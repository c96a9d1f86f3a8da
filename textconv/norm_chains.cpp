// The two chains of the match-key normaliser: a title to one match key, a list of readings to one
// reading key. Both decode the caller's UTF-8, widen its symbols, run the transforms that the option
// bits choose one after the other on UTF-16LE text, and encode the result in the caller's encoding.
//
// It relies on the transforms of textconv/norm.h and on the text layer's decoding and encoding
// (textconv/text.h); the results are mk_mem_alloc blocks, as mk_text_convert hands out.
#include "kit/runtime/mem.h"
#include "textconv/norm.h"
#include "textconv/norm_internal.h"
#include "textconv/text.h"

using norm::k_unknown;
using norm::norm_encoding_of;
using norm::step_buffer;
using norm::transform_fn;

namespace {

uint32_t digits_to_katakana(uint32_t encoding, const uint8_t* in, size_t length, uint8_t** out,
                            size_t* out_length) {
    return mk_norm_digits_to_reading(encoding, in, length, out, out_length, MK_NORM_READ_KATAKANA);
}

uint32_t mk_text_widen_symbols(step_buffer& text) {
    return text.apply(mk_norm_symbols_to_fullwidth, MK_NORM_UTF16LE);
}

// Runs the key chain on text (front-end encoding text_encoding). Ends early, with text empty, when
// a step leaves nothing.
uint32_t mk_text_key_chain(step_buffer& text, uint32_t text_encoding, uint32_t options) {
    const uint32_t e = norm_encoding_of(text_encoding);
    if (e == k_unknown) return MK_NORM_BAD_ARG;
    uint32_t rc = text.apply(mk_norm_kana_simplify, e);
    auto step = [&](uint32_t bits, transform_fn transform) {
        if (rc == MK_NORM_OK && !text.empty() && (options & bits) != 0) rc = text.apply(transform, e);
    };
    if (rc == MK_NORM_OK && !text.empty() &&
        (options & (MK_NORM_NO_PARENS | MK_NORM_NO_CORNER | MK_NORM_NO_ANGLE))) {
        rc = text.apply([&](const uint8_t* in, size_t n, uint8_t** o, size_t* on) {
            return mk_norm_remove_brackets(text_encoding, in, n, o, on, options);
        });
    }
    step(MK_NORM_PARTICLE, mk_norm_particle_reading);
    step(MK_NORM_DIGIT_READING, digits_to_katakana);
    step(MK_NORM_LONG_VOWEL, mk_norm_expand_long_vowel);
    step(MK_NORM_KEEP_KANA, mk_norm_keep_digits_katakana);
    step(MK_NORM_HALFWIDTH, mk_norm_katakana_to_halfwidth);
    step(MK_NORM_HALFWIDTH, mk_norm_digits_to_ascii);
    step(MK_NORM_HIRAGANA, mk_norm_katakana_to_hiragana);
    return rc;
}

// Runs the reading chain on one item (UTF-16LE). A failure of the ASCII-digit step counts as out of
// memory.
uint32_t mk_text_reading_chain(step_buffer& text, uint32_t options) {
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
        if (rc != MK_NORM_OK) return MK_NORM_NOMEM;
    }
    step(MK_NORM_HIRAGANA, mk_norm_katakana_to_hiragana);
    return rc;
}

// The first steps of both entry points: checks the arguments, clears the result, then decodes the
// UTF-8 text and widens its symbols into `widened` (left empty for an empty text).
uint32_t decode_and_widen(const char* text, uint32_t length, char** out, uint32_t* out_length,
                          step_buffer& widened) {
    uint8_t* utf16 = nullptr;
    size_t utf16_length = 0;
    uint32_t rc = mk_text_decode_input(text, length, out, out_length, &utf16, &utf16_length);
    if (rc != MK_TEXT_OK || utf16 == nullptr) return rc;
    widened.view(utf16, utf16_length);
    rc = mk_text_map_result(mk_text_widen_symbols(widened));
    mk_mem_free(utf16);
    return rc;
}

uint32_t mk_text_make_key_core(const char* text, uint32_t length, char** out, uint32_t* out_length,
                               uint32_t encoding, uint32_t options) {
    step_buffer key;
    uint32_t rc = decode_and_widen(text, length, out, out_length, key);
    if (rc != MK_TEXT_OK || key.empty()) return rc;
    rc = mk_text_map_result(mk_text_key_chain(key, MK_TEXT_UTF16LE, options));
    if (rc != MK_TEXT_OK || key.empty()) return rc;
    return mk_text_hand_out(key.data(), key.length(), out, out_length, encoding);
}

uint32_t mk_text_make_reading_keys_core(const char* text, uint32_t length, char** out, uint32_t* out_length,
                                        uint32_t encoding, uint32_t options) {
    step_buffer widened;
    uint32_t rc = decode_and_widen(text, length, out, out_length, widened);
    if (rc != MK_TEXT_OK || widened.empty()) return rc;

    mk_norm_reading_list* list = nullptr;
    rc = mk_text_map_result(mk_norm_split_readings(MK_NORM_UTF16LE, widened.data(), widened.length(), &list));
    if (rc != MK_TEXT_OK) return rc;
    for (uint32_t i = 0; i < list->count && rc == MK_TEXT_OK; ++i) {
        mk_norm_reading* item = list->items[i];
        step_buffer reading;
        reading.view(item->text, item->length);
        rc = mk_text_map_result(mk_text_reading_chain(reading, options));
        // The chain's first step always hands out a new text (or none), so the item's own can go.
        item->length = static_cast<uint32_t>(reading.length());
        mk_norm_free(item->text);
        item->text = reading.take();
        if (item->text == nullptr) item->length = 0;
    }
    step_buffer joined;
    if (rc == MK_TEXT_OK) {
        uint8_t* key = nullptr;
        size_t key_length = 0;
        rc = mk_text_map_result(mk_norm_join_readings(MK_NORM_UTF16LE, list, &key, &key_length));
        joined.adopt(key, key_length);
    }
    mk_norm_free_readings(&list);
    if (rc != MK_TEXT_OK || joined.empty()) return rc;
    return mk_text_hand_out(joined.data(), joined.length(), out, out_length, encoding);
}

}  // namespace

uint32_t mk_text_make_key(const char* text, uint32_t length, char** out, uint32_t* out_length,
                          uint32_t encoding, uint32_t options) {
    return mk_text_make_key_core(text, length, out, out_length, encoding, options);
}

uint32_t mk_text_make_reading_keys(const char* text, uint32_t length, char** out, uint32_t* out_length,
                                   uint32_t encoding, uint32_t options) {
    return mk_text_make_reading_keys_core(text, length, out, out_length, encoding, options);
}
