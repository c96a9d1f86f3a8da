// Decompresses arbitrary bytes as an mk-zip text under the answers' bound; then compresses the
// input and checks that it comes back unchanged, and that a bound one byte short refuses it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kit/runtime/http.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/zip.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mk_mem_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t* out = nullptr;
    size_t length = 0;
    if (mk_zip_decompress("mk-zip", data, size, MK_HTTP_BODY_LIMIT, &out, &length) == 0) {
        if (out == nullptr || out[length] != 0) std::abort();
        mk_mem_free(out);
    } else if (out != nullptr || length != 0) {
        std::abort();
    }
    if (size == 0) return 0;
    uint8_t* packed = nullptr;
    size_t packed_length = 0;
    if (mk_zip_compress("mk-zip", data, size, &packed, &packed_length) != 0) std::abort();
    if (mk_zip_decompress("MK-ZIP", packed, packed_length, uint32_t(size) - 1, &out, &length) !=
        MK_ERR_ZIP_BAD_ARG)
        std::abort();
    if (mk_zip_decompress("MK-ZIP", packed, packed_length, uint32_t(size), &out, &length) != 0) {
        // Only a very compressible input may be refused, by the ratio limit.
        if (size / packed_length <= MK_ZIP_MAX_RATIO) std::abort();
    } else {
        if (length != size || std::memcmp(out, data, size) != 0) std::abort();
        mk_mem_free(out);
    }
    mk_mem_free(packed);
    return 0;
}
