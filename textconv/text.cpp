// Text conversion front end over the character-set converter (textconv/conv.h).
//
// Every converter result is copied into a block of the guarded allocator family and the converter's
// buffer released at once, so callers only ever see mk_mem_alloc blocks.
#include "textconv/text.h"

#include <cstring>
#include <limits>

#include "kit/runtime/mem.h"
#include "textconv/conv.h"
#include "textconv/norm.h"

namespace {

// Copies a converter result into a new mk_mem_alloc block with one zero byte behind it, and releases
// the converter's buffer whatever happens.
uint32_t mk_text_adopt_buffer(uint8_t* buffer, size_t length, uint8_t** out, size_t* out_length) {
    // The extra byte holds the terminator; a length whose + 1 wraps to 0 is reported as out of
    // memory and never reaches the allocator.
    auto* block = static_cast<uint8_t*>(length + 1 == 0 ? nullptr : mk_mem_alloc(length + 1));
    uint32_t rc = MK_TEXT_NOMEM;
    if (block != nullptr) {
        // *out and *out_length are written only on success, so after MK_TEXT_NOMEM the caller's
        // outputs keep what they held.
        std::memcpy(block, buffer, length);
        block[length] = 0;
        *out = block;
        *out_length = length;
        rc = MK_TEXT_OK;
    }
    // The UTF-8 writer also works while the converter is stopped, but its release then refuses: the
    // buffer still goes back to its family.
    if (mk_conv_free(buffer) == MK_CONV_NOT_STARTED) mk_plat_free(buffer);
    // The result reflects only the copy; how the converter's buffer was released never changes it.
    return rc;
}

using converter = uint32_t (*)(const uint8_t*, size_t, uint8_t**, size_t*);

// Decodes into a UTF-16LE scratch block, encodes that into the target encoding, then releases the
// scratch block.
uint32_t mk_text_convert_core(const char* text, uint32_t length, char** out, uint32_t* out_length,
                              uint32_t encoding) {
    uint8_t* utf16 = nullptr;
    size_t utf16_length = 0;
    uint32_t rc = mk_text_decode_input(text, length, out, out_length, &utf16, &utf16_length);
    // OK with a null utf16 means an empty text; decode_input has already set *out to null and
    // *out_length to 0, so nothing is left to encode.
    if (rc != MK_TEXT_OK || utf16 == nullptr) return rc;
    rc = mk_text_hand_out(utf16, utf16_length, out, out_length, encoding);
    // Released whether or not the encode succeeded; only the handed-out block outlives this call.
    mk_mem_free(utf16);
    return rc;
}

}  // namespace

// The converter starts before the normaliser, and mk_text_shutdown stops them in the same order;
// neither call's result is checked.
uint32_t mk_text_init(uint32_t translit) {
    mk_conv_init(translit);
    mk_norm_init();
    return MK_TEXT_OK;
}

uint32_t mk_text_shutdown() {
    mk_conv_shutdown();
    mk_norm_shutdown();
    return MK_TEXT_OK;
}

// Example: 2 passes through, while any other non-zero code, say 3, becomes MK_TEXT_BAD_ARG (1).
uint32_t mk_text_map_result(uint32_t code) {
    if (code == MK_TEXT_OK || code == MK_TEXT_NOMEM) return code;
    return MK_TEXT_BAD_ARG;
}

uint32_t mk_text_decode(const uint8_t* text, size_t length, uint8_t** out, size_t* out_length) {
    // Because of this order a null text fails even when length is 0, while with length 0 null
    // outputs are accepted and left untouched.
    if (text == nullptr) return MK_TEXT_BAD_ARG;
    if (length == 0) return MK_TEXT_OK;
    if (out == nullptr || out_length == nullptr) return MK_TEXT_BAD_ARG;
    uint8_t* buffer = nullptr;
    size_t buffer_length = 0;
    const uint32_t rc = mk_conv_utf8_to_utf16(text, length, &buffer, &buffer_length);
    if (rc != MK_CONV_OK) return mk_text_map_result(rc);
    return mk_text_adopt_buffer(buffer, buffer_length, out, out_length);
}

uint32_t mk_text_encode(const uint8_t* utf16, size_t byte_length, uint8_t** out, size_t* out_length,
                        uint32_t encoding) {
    if (utf16 == nullptr) return MK_TEXT_BAD_ARG;
    // Same order as mk_text_decode: a null source fails first, then an empty one succeeds without
    // touching the outputs.
    if (byte_length == 0) return MK_TEXT_OK;
    if (out == nullptr || out_length == nullptr) return MK_TEXT_BAD_ARG;
    // Rejecting values above MK_TEXT_UTF8 (4) keeps the k_converters index below in range.
    if (encoding > MK_TEXT_UTF8) return MK_TEXT_BAD_ARG;
    // UTF-16LE needs no conversion: the input is copied and given a two-byte zero terminator, one
    // whole unit; byte_length + 2 wrapping below byte_length counts as out of memory.
    if (encoding == MK_TEXT_UTF16LE) {
        auto* block =
            static_cast<uint8_t*>(byte_length + 2 < byte_length ? nullptr : mk_mem_alloc(byte_length + 2));
        if (block == nullptr) return MK_TEXT_NOMEM;
        std::memcpy(block, utf16, byte_length);
        block[byte_length] = 0;
        block[byte_length + 1] = 0;
        *out = block;
        *out_length = byte_length;
        return MK_TEXT_OK;
    }
    // Indexed by the encoding value, so the order must match mk_text_encoding; slot 0 is never
    // called because UTF-16LE returns above.
    static constexpr converter k_converters[] = {nullptr, mk_conv_utf16_to_ascii, mk_conv_utf16_to_jis16,
                                                 mk_conv_utf16_to_sjis, mk_conv_utf16_to_utf8};
    uint8_t* buffer = nullptr;
    size_t buffer_length = 0;
    const uint32_t rc = k_converters[encoding](utf16, byte_length, &buffer, &buffer_length);
    if (rc != MK_CONV_OK) return mk_text_map_result(rc);
    return mk_text_adopt_buffer(buffer, buffer_length, out, out_length);
}

uint32_t mk_text_decode_input(const char* text, uint32_t length, char** out, uint32_t* out_length,
                              uint8_t** utf16, size_t* utf16_length) {
    *utf16 = nullptr;
    *utf16_length = 0;
    // The utf16 outputs are cleared before this check, *out and *out_length only once they are
    // known to be non-null.
    if (text == nullptr || out == nullptr || out_length == nullptr) return MK_TEXT_BAD_ARG;
    *out = nullptr;
    *out_length = 0;
    // A first byte of 0 makes the text empty even when length is larger.
    if (length == 0 || text[0] == 0) return MK_TEXT_OK;
    return mk_text_decode(reinterpret_cast<const uint8_t*>(text), length, utf16, utf16_length);
}

uint32_t mk_text_hand_out(const uint8_t* utf16, size_t byte_length, char** out, uint32_t* out_length,
                          uint32_t encoding) {
    uint8_t* block = nullptr;
    size_t block_length = 0;
    const uint32_t rc = mk_text_encode(utf16, byte_length, &block, &block_length, encoding);
    if (rc != MK_TEXT_OK) return rc;
    // Example: a 5,000,000,000-byte result cannot be told in the 32-bit out_length, so the block
    // is released and no text is handed out.
    if (block_length > std::numeric_limits<uint32_t>::max()) {
        mk_mem_free(block);
        return MK_TEXT_BAD_ARG;
    }
    *out = reinterpret_cast<char*>(block);
    *out_length = static_cast<uint32_t>(block_length);
    return MK_TEXT_OK;
}

uint32_t mk_text_convert(const char* text, uint32_t length, char** out, uint32_t* out_length,
                         uint32_t encoding) {
    return mk_text_convert_core(text, length, out, out_length, encoding);
}
