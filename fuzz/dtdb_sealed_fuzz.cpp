// The secondary client's enc-1 values and replies whose values are sealed properly, so that the
// fuzzer reaches what lies behind the cipher. The first byte chooses:
//   even: the rest is an enc-1 value (plain length word, enciphered blocks) for the decoder, and a
//         value it accepts is sealed again and must come back the same;
//   odd:  the rest holds plain element texts, one a line: client (empty for the right one),
//         tracks, records, then track and data of each record. Each is sealed as the service seals
//         it, the reply is put together (result code from the first byte) and read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dtdb/client.h"
#include "dtdb/codec.h"
#include "dtdb/document.h"
#include "dtdb/http.h"
#include "kit/runtime/mem.h"

namespace {

constexpr char k_client[] = "C_TestProd01U-1";

bool start() {
    uint8_t key[64];
    for (int i = 0; i < 64; ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
    return dtdb_bf_set_key(key, sizeof key) == DTDB_CODEC_OK;
}

void value_round_trip(const uint8_t* data, size_t size) {
    uint8_t* plain = nullptr;
    uint32_t plain_length = 0;
    if (dtdb_codec_enc1_decode(data, static_cast<uint32_t>(size), &plain, &plain_length) != 0) return;
    if (size > 0 && plain_length > size - 4) std::abort();
    if (plain_length > 0) {
        uint8_t* sealed = nullptr;
        uint32_t sealed_length = 0;
        if (dtdb_codec_enc1_encode(plain, plain_length, &sealed, &sealed_length) != 0) std::abort();
        uint8_t* again = nullptr;
        uint32_t again_length = 0;
        if (dtdb_codec_enc1_decode(sealed, sealed_length, &again, &again_length) != 0 ||
            again_length != plain_length || std::memcmp(again, plain, plain_length) != 0)
            std::abort();
        mk_plat_free(again);
        mk_plat_free(sealed);
    }
    mk_plat_free(plain);
}

// The element with its text sealed; false when sealing fails.
bool sealed_element(const char* name, const std::string& text, std::string* reply) {
    char* sealed = nullptr;
    uint32_t sealed_length = 0;
    if (dtdb_enc1_encrypt_element(text.data(), static_cast<uint32_t>(text.size()), &sealed, &sealed_length) !=
        0)
        return false;
    *reply += std::string("<") + name + ">";
    if (sealed != nullptr) reply->append(sealed, sealed_length);
    *reply += std::string("</") + name + ">";
    mk_plat_free(sealed);
    return true;
}

void sealed_reply(uint8_t choice, const uint8_t* data, size_t size) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size && fields.size() <= 3 + 2 * 40; ++i) {
        if (data[i] == '\n')
            fields.emplace_back();
        else
            fields.back() += static_cast<char>(data[i]);
    }
    while (fields.size() < 3) fields.emplace_back();
    if (fields[0].empty()) fields[0] = k_client;
    std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n";
    reply += "<?xml version=\"1.0\" encoding=\"Shift-JIS\"?><dtdbmsg id=\"1\" name=\"DataResponse\">";
    reply += "<result code=\"" + std::to_string((choice >> 1) % 10) + "\">";
    if (!sealed_element("client", fields[0], &reply) || !sealed_element("tracks", fields[1], &reply) ||
        !sealed_element("records", fields[2], &reply))
        return;
    for (size_t i = 3; i < fields.size(); i += 2) {
        reply += "<record>";
        if (!sealed_element("track", fields[i], &reply) ||
            !sealed_element("dtdb", i + 1 < fields.size() ? fields[i + 1] : std::string(), &reply))
            return;
        reply += "</record>";
    }
    reply += "</result></dtdbmsg>";
    if (reply.size() > DTDB_REPLY_MAX) return;

    dtdb_result_slots slots{};
    uint32_t tracks = 0;
    uint32_t records = 0;
    dtdb_parse_reply(reply.c_str(), k_client, slots, &tracks, &records);
    for (char*& slot : slots) {
        if (slot != nullptr) mk_plat_free(slot);
        slot = nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    if (!started || size < 1) return 0;
    if ((data[0] & 1) == 0)
        value_round_trip(data + 1, size - 1);
    else
        sealed_reply(data[0], data + 1, size - 1);
    return 0;
}
