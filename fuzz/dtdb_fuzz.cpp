// Arbitrary reply bytes to the secondary client's reply finder and parser. The reply is handed over
// as the client holds it: at most 55,296 bytes and a terminating zero.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dtdb/codec.h"
#include "dtdb/document.h"
#include "dtdb/http.h"
#include "kit/runtime/mem.h"

namespace {

bool start() {
    uint8_t key[64];
    for (int i = 0; i < 64; ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
    return dtdb_bf_set_key(key, sizeof key) == DTDB_CODEC_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    if (!started) return 0;
    if (size > DTDB_REPLY_MAX) size = DTDB_REPLY_MAX;
    std::vector<char> reply(data, data + size);
    reply.push_back('\0');

    dtdb_result_slots slots{};
    uint32_t tracks = 0;
    uint32_t records = 0;
    dtdb_parse_reply(reply.data(), "C_TestProd01U-1", slots, &tracks, &records);
    for (char*& slot : slots) {
        if (slot != nullptr) mk_plat_free(slot);
        slot = nullptr;
    }

    // The finder in both modes from every element name the parser asks for.
    for (const char* name : {"result code", "client", "tracks", "records", "track", "dtdb"}) {
        const char* value = nullptr;
        int32_t length = -1;
        const char* next = nullptr;
        for (int mode : {DTDB_FIND_TEXT, DTDB_FIND_QUOTED}) {
            if (dtdb_find_element(mode, name, reply.data(), &value, &length, &next) != nullptr) {
                uint32_t decoded_length = 0;
                char* decoded = dtdb_decode_value(value, static_cast<uint32_t>(length), &decoded_length);
                if (decoded != nullptr) mk_plat_free(decoded);
            }
        }
    }
    dtdb_check_status_line(reply.data());
    return 0;
}
