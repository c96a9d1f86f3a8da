// Arbitrary requests to the reference secondary title service. Input starting with 'P' is a plain
// request document: its values are protected and the whole is form-escaped as the client does, and
// it is posted with a right head, so that mutations reach the layout, value and identity checks.
// Any other input is a raw request as it stands, and also goes to the form decoder and the value
// reader on their own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "dtdb/codec.h"
#include "dtdb/document.h"
#include "kit/runtime/mem.h"
#include "refservice/dtdb_service.h"
#include "testing/tempdir.h"

namespace {

constexpr char k_catalogue[] =
    "album SK-1001 3\ntrack 1 A\ntrack 2 B\ntrack 3 C\n"
    "album SK-1002 5\ntrack 1 D\ntrack 3 E\n"
    "album FAULT-ORDER 2 records-first\ntrack 1 F\n"
    "album FAULT-LONG 2 long-record\ntrack 1 G\n"
    "album FAULT-DUP 2 duplicate\ntrack 1 H\n"
    "album FAULT-PAD 2 padding\ntrack 1 I\n";

refservice::DtdbIdentity identity() {
    refservice::DtdbIdentity id;
    id.product = "TestProd01";
    id.key_prefix = "C_TestProd01";
    for (int i = 0; i < 64; ++i) id.key.push_back(static_cast<uint8_t>(i * 7 + 3));
    return id;
}

std::unique_ptr<refservice::DtdbService> g_service;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mk_mem_init();
    const std::string path = fixture::process_temp_file("dtdb.catalogue");
    std::ofstream(path, std::ios::trunc) << k_catalogue;
    refservice::DtdbCatalogue catalogue;
    std::string error;
    if (!refservice::load_dtdb_catalogue(path, &catalogue, &error)) std::abort();
    const auto key = identity().key;
    if (dtdb_bf_set_key(key.data(), static_cast<uint32_t>(key.size())) != 0) std::abort();
    g_service = std::make_unique<refservice::DtdbService>(identity(), std::move(catalogue));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string request = input;
    if (!input.empty() && input[0] == 'P') {
        if (input.find('\0') != std::string::npos) return 0;
        const std::string url = "http://x/dtdb/site/adr.asp?" + input.substr(1);
        char* wire = nullptr;
        if (dtdb_protect_url(url.c_str(), &wire) != 0) return 0;
        std::string body(wire);
        mk_plat_free(wire);
        const size_t query = body.find('?');
        body = query == std::string::npos ? std::string() : body.substr(query + 1);
        request =
            "POST /dtdb/site/adr.asp HTTP/1.0\r\nHost: 127.0.0.1:1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
        std::string out;
        refservice::form_decode(input, &out);
        g_service->unseal(input, &out);
    }
    refservice::Exchange exchange;
    (void)g_service->handle(request, exchange);
    return 0;
}
