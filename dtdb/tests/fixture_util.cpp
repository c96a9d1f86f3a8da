/*
 * Builds the shared test setup: the identity handed to the reference service, and a settings file
 * that carries the same key, product and prefix, so client and service agree. ClientFixture starts
 * the service first, because the settings need its address. It then sets up the kit's memory, unit
 * id, settings and client, and its destructor takes down the client, unit id and settings in
 * reverse order.
 */
#include "dtdb/tests/fixture_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"
#include "kit/runtime/socket.h"
#include "testing/tempdir.h"

namespace dtdb_test {

// Hex text of the same 64 key bytes that identity() stores, two upper-case digits per byte, so 128
// characters in all.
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
        // The inner scope closes the stream, so the file is complete on disk before the loader
        // reads it.
        std::ofstream out(path, std::ios::trunc);
        out << "# test settings\n"
            << "card_key_block = " << key_hex() << "\n"
            << "dtdb_service_host = " << service_host << "\n"
            << "dtdb_product_id = " << k_product << "\n"
            << "dtdb_client_key_prefix = " << k_prefix << "\n";
    }
    uint32_t bad_line = 0;
    // The loader fills bad_line with the line it rejected, and the message reports it. A failed
    // ASSERT here ends only load_settings, not the calling test.
    ASSERT_EQ(mk_settings_load(path.c_str(), &bad_line), MK_OK) << "line " << bad_line;
}

ClientFixture::ClientFixture() {
    refservice_testkit::ServiceOptions options;
    options.dtdb_catalogue = refservice_testkit::project_dtdb_catalogue();
    options.dtdb_identity = identity();
    std::string error;
    EXPECT_TRUE(service_.start(options, &error)) << error;
    mk_mem_init();
    mk_net_set_unit_id(k_unit_id);
    load_settings(service_.address());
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
        // Each slot is nulled after it is freed, so a second call on the same slots frees nothing
        // twice.
        slots[i] = nullptr;
    }
}

}  // namespace dtdb_test
