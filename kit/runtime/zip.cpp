// mk-zip over zlib's one-shot calls.
#include "kit/runtime/zip.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {

// The name match ignores letter case; a null name is never a match.
bool is_mk_zip(const char* name) { return name != nullptr && mk_str_icompare(name, "mk-zip") == 0; }

// Translates zlib return codes into this module's errors; any code not listed becomes
// MK_ERR_ZIP_DATA.
mk_error map_zlib(int result) {
    switch (result) {
        case Z_VERSION_ERROR:
            return MK_ERR_ZIP_VERSION;
        case Z_BUF_ERROR:
            return MK_ERR_ZIP_BUFFER;
        case Z_MEM_ERROR:
            return MK_ERR_ZIP_NOMEM;
        default:
            return MK_ERR_ZIP_DATA;  // Z_DATA_ERROR, Z_STREAM_ERROR and anything unforeseen
    }
}

}  // namespace

mk_error mk_zip_compress(const char* name, const uint8_t* bytes, size_t length, uint8_t** out_text,
                         size_t* out_length) {
    // Outputs are cleared first, so a caller sees null and zero on every error return.
    if (out_text != nullptr) *out_text = nullptr;
    if (out_length != nullptr) *out_length = 0;
    if (name == nullptr || bytes == nullptr || length == 0 || out_text == nullptr || out_length == nullptr) {
        return MK_ERR_ZIP_BAD_ARG;
    }
    if (!is_mk_zip(name)) return MK_ERR_ZIP_UNKNOWN;
    // The length has to fit the 8 hexadecimal digits of the prefix.
    if (length > 0xFFFFFFFFu) return MK_ERR_ZIP_BAD_ARG;
    // Room for the 8-digit prefix plus the stream; 5000 bytes reserve 5 + 5000 + 21 = 5026. A
    // stream that does not fit makes compress2 return Z_BUF_ERROR.
    size_t reserve = length / 1000 + length + 21;
    auto* text = static_cast<uint8_t*>(mk_mem_alloc(reserve));
    if (text == nullptr) return MK_ERR_ZIP_NOMEM;
    char digits[9];
    // Nine bytes leave room for snprintf's terminator; only the 8 digits are copied, as in 300
    // bytes giving "0000012c".
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(length));
    std::memcpy(text, digits, 8);
    uLongf packed = reserve - 8;
    // packed carries the space available in and the stream's length out; level 1 is zlib's fastest
    // setting.
    int result = compress2(text + 8, &packed, bytes, length, 1);
    if (result != Z_OK) {
        mk_mem_free(text);
        return map_zlib(result);
    }
    *out_text = text;
    *out_length = 8 + packed;
    return MK_OK;
}

mk_error mk_zip_decompress(const char* name, const uint8_t* text, size_t length, uint32_t max_length,
                           uint8_t** out_bytes, size_t* out_length) {
    if (out_bytes != nullptr) *out_bytes = nullptr;
    if (out_length != nullptr) *out_length = 0;
    if (name == nullptr || text == nullptr || out_bytes == nullptr || out_length == nullptr)
        return MK_ERR_ZIP_BAD_ARG;
    if (!is_mk_zip(name)) return MK_ERR_ZIP_UNKNOWN;
    if (length < 8) return MK_ERR_ZIP_BAD_ARG;
    uint32_t stated = 0;
    if (mk_str_parse_u32(reinterpret_cast<const char*>(text), 8, 16, &stated) != MK_OK)
        return MK_ERR_ZIP_BAD_ARG;
    // Integer division: for a 100-byte text a stated length up to 10099 passes, since 10099 / 100
    // = 100, while 10100 is refused.
    if (stated == 0 || stated > max_length || stated / length > MK_ZIP_MAX_RATIO) return MK_ERR_ZIP_BAD_ARG;
    // One byte beyond the stated length for the zero written after the data.
    auto* out = static_cast<uint8_t*>(mk_mem_alloc(size_t{stated} + 1));
    if (out == nullptr) return MK_ERR_ZIP_NOMEM;
    uLongf unpacked = stated;
    // unpacked is the capacity going in and the real length coming out; a stream that expands past
    // the stated length fails with Z_BUF_ERROR.
    int result = uncompress(out, &unpacked, text + 8, length - 8);
    if (result != Z_OK) {
        mk_mem_free(out);
        return map_zlib(result);
    }
    // unpacked never exceeds stated, so this zero stays inside the block.
    out[unpacked] = 0;
    *out_bytes = out;
    *out_length = unpacked;
    return MK_OK;
}
