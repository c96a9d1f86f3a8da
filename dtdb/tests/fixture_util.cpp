#include "dtdb/tests/fixture_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"
#include "kit/runtime/socket.h"
#include "testing/tempdir.h"

namespace dtdb_test {

std::string key_hex() {
    std::string hex;
    char byte[3];
    for (int i = 0; i < 64; ++i) {
        std::snprintf(byte, sizeof byte, "%02X", (i * 37 + 11) & 0xFF);
        hex += byte;
    }
    return hex;
}

refservice::DtdbIdentity identity() {
    refservice::DtdbIdentity id;
    id.product = k_product;
    id.key_prefix = k_prefix;
    for (int i = 0; i < 64; ++i) id.key.push_back(static_cast<uint8_t>((i * 37 + 11) & 0xFF));
    return id;
}

void load_settings(const std::string& service_host) {
    const std::string path = fixture::process_temp_file("dtdb_test_settings.conf");
    {
        std::ofstream out(path, std::ios::trunc);
        out << "# test settings\n"
            << "card_key_block = " << key_hex() << "\n"
            << "dtdb_service_host = " << service_host << "\n"
            << "dtdb_product_id = " << k_product << "\n"
            << "dtdb_client_key_prefix = " << k_prefix << "\n";
    }
    uint32_t bad_line = 0;
    ASSERT_EQ(mk_settings_load(path.c_str(), &bad_line), MK_OK) << "line " << bad_line;
}

Service::Service() {
    refservice::DtdbCatalogue catalogue;
    std::string error;
    const char* source = std::getenv("SONORAK_SOURCE_DIR");
    const std::string path =
        std::string(source != nullptr ? source : ".") + "/data/refservice/dtdb.catalogue";
    EXPECT_TRUE(refservice::load_dtdb_catalogue(path, &catalogue, &error)) << error;
    service_ = std::make_unique<refservice::DtdbService>(identity(), std::move(catalogue));
    server_ = std::make_unique<refservice::Server>(
        [this](const std::string& request, refservice::Exchange& exchange) {
            return service_->handle(request, exchange);
        });
    EXPECT_TRUE(server_->start(0));
}

Service::~Service() { server_->stop(); }

uint16_t Service::port() const { return server_->port(); }

std::string Service::host() const { return "127.0.0.1:" + std::to_string(port()); }

ClientFixture::ClientFixture() {
    mk_mem_init();
    mk_net_set_unit_id(k_unit_id);
    load_settings(service_.host());
    EXPECT_EQ(dtdb_client_init(), 0);
}

ClientFixture::~ClientFixture() {
    dtdb_client_exit();
    mk_net_free_unit_id();
    mk_settings_clear();
}

void clear_slots(dtdb_result_slots slots) {
    for (uint32_t i = 0; i < MK_MAX_TRACKS; ++i) {
        if (slots[i] != nullptr) mk_plat_free(slots[i]);
        slots[i] = nullptr;
    }
}

}  // namespace dtdb_test
