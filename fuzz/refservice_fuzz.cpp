// Arbitrary requests to the reference music-recognition service: head lines, targets, queries and
// X-MK values as a client might send them, and (input starting with 'D') request documents
// enciphered under the service's key, so that the document checks and the conversations see them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "kit/runtime/settings.h"
#include "refservice/online_service.h"
#include "testing/tempdir.h"

namespace {

// The catalogue text that setup writes to online.catalogue, the same path make_service passes as
// catalogue_path; it is written once per process and each new service is pointed at it.
constexpr char k_catalogue[] =
    "listset 5A17C3E90B4D2F68 3B0F6C2A91D84E57A6C1F0B29D73E845 204800\n"
    "unmatched 150 30000\n"
    "album one\ntoc 150 18000 35250\ntui 41000001 A1B2C3D4\ntitle T\ntitle-yomi Y\nartist A\ngenre1 3\n"
    "genre2 101101\ndiscotrove SK-1\ncover one.jpg\nworks\ntrack 41000101 B1 One\ntrack 41000102 B2 Two\n"
    "album two\ntoc 150 18000 35250\ntui 42000001 AA01\ntitle U\ngenre1 4\ntrack 42000101 C1 Three\n";

// Returns whatever create gives back and drops the error text; the caller treats a null service as
// a failure and skips the input.
std::unique_ptr<refservice::OnlineService> make_service() {
    std::string error;
    refservice::OnlineOptions options;
    options.catalogue_path = fixture::process_temp_file("online.catalogue");
    options.faults_text = "TOC 3 scope-request\nLIST 2 item-no-size\nHELLO 5 hello-50006\n";
    return refservice::OnlineService::create(options, &error);
}

// The settings file is written before mk_settings_load reads it, and the catalogue is written here
// too, so both exist before the first make_service call; only a failed settings load makes this
// return false.
bool setup() {
    const std::string settings = fixture::process_temp_file("settings.conf");
    std::ofstream(settings, std::ios::trunc)
        << "online_host_suffix = .mksp.example.test\ncontent_host_suffix = .content.example.test\n"
        << "profile2_client_id = 5120467\nprofile2_client_tag = 7C0A1F93D6E2B8047A5C3E91F06D2B48\n"
        << "refservice_user_secret = 00112233445566778899AABBCCDDEEFF\n"
        << "content_key = 0F1E2D3C4B5A69788796A5B4C3D2E1F0\nenvelope_tag_salt = "
           "11223344556677889900AABBCCDDEEFF\n"
        << "envelope_constant = FFEEDDCCBBAA00998877665544332211\n";
    std::ofstream(fixture::process_temp_file("online.catalogue"), std::ios::trunc) << k_catalogue;
    return mk_settings_load(settings.c_str(), nullptr) == MK_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs once per process; if setup failed, ready stays false, no service is made and every
    // input returns at the null check below.
    static const bool ready = setup();
    // A fresh service per input: its transcript would otherwise grow over the run.
    const std::unique_ptr<refservice::OnlineService> service = ready ? make_service() : nullptr;
    if (!service) return 0;

    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string request = input;
    // The leading 'D' is dropped and the rest is enciphered under the service's own public key; if
    // enciphering refuses, the input is skipped.
    if (!input.empty() && input[0] == 'D') {
        std::string body;
        if (!refservice::xmkc_encipher(service->public_key(), 0x0001, input.substr(1), &body)) return 0;
        // The host starts with "c" and the profile2 client id from setup, then ends in the online
        // host suffix written there.
        const std::string host = "c5120467.album.lookup.mksp.example.test:80";
        // Content-Length counts the enciphered body, not the fuzz input.
        request = "POST http://" + host + "/mksp/1.0 HTTP/1.0\r\nHost: " + host +
                  "\r\nUser-Agent: vUVOV Online Protocol\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nContent-Type: application/x-mk-message\r\nX-MK-Protocol: mksp; version=2\r\n"
                  "X-MK-Compression-Accept: mk-zip\r\nX-MK-Encryption: mk-crypt-4; version=1; key=" +
                  service->public_key() +
                  "\r\nX-MK-Encryption-Accept: mk-crypt-4; version=1; "
                  "key=940001000101080000000000000000000002\r\n\r\n" +
                  body;
    } else {
        // The readers on their own as well.
        std::vector<std::pair<std::string, std::string>> pairs;
        std::string error;
        // Each reader gets the whole raw input and its result is thrown away; the same input is
        // still handled below as a raw request.
        refservice::parse_query(input, &pairs, &error);
        refservice::XmkValue value;
        refservice::parse_xmk_value(input, &value);
        std::string bytes;
        refservice::mkzip_decompress(input, &bytes);
        // Unwrapped under default-constructed keys, reusing the bytes buffer left by the
        // decompressor.
        refservice::xg1_unwrap(refservice::EnvelopeKeys{}, input, &bytes);
    }
    refservice::Exchange exchange;
    // The answer and its code are ignored; the exchange and the service go away when this input
    // returns.
    service->handle(request, exchange);
    return 0;
}
