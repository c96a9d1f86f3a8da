// Feeds arbitrary bytes as export.dat to the package reader and then to the disc record reader.
// Each run writes the input to one scratch file and reads it through a host file handle, as the
// search does. The header checksum is put right first, so that mutations reach past it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frontend/bf.h"
#include "frontend/card.h"
#include "kit/runtime/crc16.h"
#include "kit/runtime/settings.h"
#include "testing/tempdir.h"

namespace {

std::string g_export_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string settings = fixture::process_temp_file("settings.conf");
    FILE* f = std::fopen(settings.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fputs("card_key = FuzzKey8\ncard_key_block = ", f);
    for (int i = 0; i < 64; ++i) std::fprintf(f, "%02X", (i * 41 + 7) & 0xFF);
    std::fputs("\n", f);
    std::fclose(f);
    if (mk_settings_load(settings.c_str(), nullptr) != MK_OK) std::abort();
    g_export_path = fixture::process_temp_file("export.dat");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.size() >= 48) {
        uint16_t crc = mk_crc16_compute(bytes.data(), 46);
        bytes[46] = static_cast<char>(crc >> 8);
        bytes[47] = static_cast<char>(crc);
    }
    FILE* f = std::fopen(g_export_path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);

    mk_host_handle h = mk_host_file_open(0, g_export_path.c_str(), 0);
    if (h == -1) return 0;
    mk_card_package_header header{};
    char* unit_id = nullptr;
    uint8_t* key_block = nullptr;
    uint8_t* registration = nullptr;
    uint32_t key_length = 0;
    if (mk_card_package_read(h, &header, &unit_id, &key_block, &registration, &key_length) == MK_API_OK) {
        for (uint32_t i = 0; i < header.record_count && i < 200; ++i) {
            mk_card_disc_record record{};
            if (mk_card_disc_record_read(h, &record) != MK_API_OK) break;
            if (record.toc.count > 100) std::abort();
            mk_card_disc_id_free(record.id);
        }
    }
    mk_card_unit_id_free(unit_id);
    mk_card_key_block_free(key_block);
    mk_card_registration_free(registration);
    mk_host_file_close(h);
    mk_bf_key_release();
    return 0;
}
