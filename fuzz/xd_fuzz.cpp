// Extended data from outside the record: the first byte chooses what the rest is.
//   0: an "MKXD" text for mk_xd_decode;
//   1: an XG1 envelope for mk_msg_unwrap under a fixed key (content bodies arrive like this);
//   2: a "GX" text, wrapped under the process key so that the decoder reaches the tree reader;
//      whatever decodes must encode and decode again to the same text form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "kit/online/xd.h"
#include "kit/runtime/http.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"
#include "testing/tempdir.h"

namespace {

std::string encode(const mk_xd_record* record) {
    char* text = nullptr;
    if (mk_xd_encode(record, 0, &text) != MK_OK) std::abort();
    std::string s = text != nullptr ? text : "";
    mk_xd_blob_free(&text);
    return s;
}

std::string gx_text(const mk_xd_record* record) {
    mk_xml_elem* gx = nullptr;
    if (mk_xd_to_gx(record, 0, &gx) != MK_OK) std::abort();
    char* text = mk_xml_write_document(gx, 0, 0, 0);
    std::string s = text != nullptr ? text : "";
    mk_mem_free(text);
    mk_xml_elem_free(gx);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mk_mem_init();
    const std::string path = fixture::process_temp_file("settings.conf");
    std::ofstream(path) << "envelope_tag_salt = 00112233445566778899AABBCCDDEEFF\n"
                           "envelope_constant = 0F1E2D3C4B5A69788796A5B4C3D2E1F0\n";
    if (mk_settings_load(path.c_str(), nullptr) != MK_OK) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0] % 3;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (mode == 1) {
        static const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
        uint8_t* out = nullptr;
        size_t out_length = 0;
        if (mk_msg_unwrap(data + 1, size - 1, &out, &out_length, key, MK_HTTP_BODY_LIMIT) == MK_OK)
            mk_mem_free(out);
        else if (out != nullptr)
            std::abort();
        return 0;
    }
    std::string text = rest.c_str();
    if (mode == 2) {
        char* wrapped = nullptr;
        if (text.empty() || mk_blob_encode_text("MKXD", text.c_str(), &wrapped) != MK_OK) return 0;
        text = wrapped;
        mk_xd_blob_free(&wrapped);
    }
    mk_xd_record* record = nullptr;
    if (mk_xd_create(&record) != MK_OK) std::abort();
    if (mk_xd_decode(record, text.c_str()) == MK_OK && record->version < 2) {
        // The text form of a decoded record survives a second round trip unchanged.
        const std::string first = encode(record);
        if (!first.empty()) {
            mk_xd_record* again = nullptr;
            mk_xd_create(&again);
            if (mk_xd_decode(again, first.c_str()) != MK_OK) std::abort();
            if (gx_text(again) != gx_text(record)) std::abort();
            mk_xd_free(&again);
        }
    }
    mk_xd_free(&record);
    return 0;
}
