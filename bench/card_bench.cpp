// One search's card-file work without the lookups: read export.dat with 100 discs, then write
// Wovi.tmp with a title record for each disc and its final header. The "per_disc" counter is the
// time per disc.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/card.h"
#include "kit/runtime/settings.h"
#include "testing/tempdir.h"
#include "testing/unit_sim.h"

namespace {

// The number of discs in the export; it also fixes how many disc records each iteration reads and
// title records it writes, and it divides the time in the per_disc counter.
constexpr int k_discs = 100;

struct Fixture {
    fixture::TempDir dir;
    std::string export_path = dir.file("export.dat");
    std::string work_path = dir.file("Wovi.tmp");
    std::vector<uint8_t> key_block;

    Fixture() {
        unit_sim::Keys keys;
        keys.card_key = "BnchKey8";
        // Key bytes wrap modulo 256: byte 1 is 92 and byte 3 is 270 - 256 = 14.
        for (int i = 0; i < 64; ++i) keys.key_block.push_back(static_cast<uint8_t>(i * 89 + 3));
        {
            std::ofstream settings(dir.file("settings.conf"));
            settings << "card_key = " << keys.card_key << "\ncard_key_block = ";
            for (uint8_t b : keys.key_block) {
                static const char digits[] = "0123456789ABCDEF";
                // Each key byte becomes two uppercase hex digits, high nibble first: 92 is written
                // as "5C".
                settings << digits[b >> 4] << digits[b & 15];
            }
            settings << "\n";
        }
        // Without the loaded keys the benchmark cannot run, so a failed load ends the whole
        // process.
        if (mk_settings_load(dir.file("settings.conf").c_str(), nullptr) != MK_OK) std::abort();
        key_block = keys.key_block;

        unit_sim::Export e;
        e.format_code = 4;
        e.unit_id = "BENCH-UNIT-0001";
        e.registration = std::vector<uint8_t>(2048, 'r');
        for (uint32_t i = 0; i < k_discs; ++i) {
            unit_sim::Disc d;
            // The identifier is 16 copies of one letter cycling a to z by disc, so disc 26 repeats
            // disc 0's identifier.
            d.identifier.assign(16, static_cast<uint8_t>('a' + i % 26));
            d.field1 = i;
            d.field2 = i * 7;
            uint32_t frame = 150;
            // Disc i gets 8 + i % 12 tracks (8 to 19). The step uses t after its increment: 150,
            // then 150 + 15000 + 11 = 15161, then 15161 + 15022.
            for (uint32_t t = 0; t < 8 + i % 12; ++t, frame += 15000 + t * 11) d.offsets.push_back(frame);
            e.discs.push_back(d);
        }
        auto file = unit_sim::write_export(e, keys);
        std::ofstream out(export_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.bytes.data()),
                  static_cast<std::streamsize>(file.bytes.size()));
    }
};

void BM_CardSearchFiles(benchmark::State& state) {
    Fixture f;
    std::vector<uint8_t> title_data(1024, 0x42);
    for (auto _ : state) {
        mk_host_handle in = mk_host_file_open(0, f.export_path.c_str(), 0);
        mk_card_package_header header{};
        char* unit_id = nullptr;
        uint8_t* key_block = nullptr;
        uint8_t* registration = nullptr;
        uint32_t key_length = 0;
        if (mk_card_package_read(in, &header, &unit_id, &key_block, &registration, &key_length) !=
            MK_API_OK) {
            state.SkipWithError("package read failed");
            break;
        }
        // Only the TOCs are kept for the title records; each disc identifier is freed as soon as
        // its record is read.
        std::vector<mk_toc> tocs(k_discs);
        for (int i = 0; i < k_discs; ++i) {
            mk_card_disc_record record{};
            if (mk_card_disc_record_read(in, &record) != MK_API_OK) std::abort();
            tocs[i] = record.toc;
            mk_card_disc_id_free(record.id);
        }
        mk_host_file_close(in);

        mk_host_handle out = mk_host_file_create(0, f.work_path.c_str(), 2, 2);
        mk_card_package_header work{};
        work.format_code = 5;
        // This first header carries no size or count (both zero); it is written again once the
        // records are in place.
        if (mk_card_package_write(out, &work, unit_id, key_block, registration, key_length,
                                  header.registration_length) != MK_API_OK) {
            std::abort();
        }
        for (int i = 0; i < k_discs; ++i) {
            mk_card_title_record record{};
            record.toc = tocs[i];
            record.title_data = title_data.data();
            record.title_length = static_cast<uint32_t>(title_data.size());
            if (mk_card_title_record_write(out, &record) != MK_API_OK) std::abort();
        }
        mk_host_file_close(out);
        // The size is taken after the file is closed, so every record written counts toward it.
        uint32_t size = 0;
        mk_host_file_size(f.work_path.c_str(), &size);
        // The file is opened again so the header can be written a second time with the measured
        // size and the record count.
        out = mk_host_file_open(0, f.work_path.c_str(), 2 + 4);
        work.total_size = size;
        work.record_count = k_discs;
        if (mk_card_package_write(out, &work, unit_id, key_block, registration, key_length,
                                  header.registration_length) != MK_API_OK) {
            std::abort();
        }
        mk_host_file_close(out);
        // These buffers came from mk_card_package_read; they are freed only after both header
        // writes that use them.
        mk_card_unit_id_free(unit_id);
        mk_card_key_block_free(key_block);
        mk_card_registration_free(registration);
    }
    // The rate is k_discs times the iterations over the elapsed time, inverted into time per disc:
    // 100 discs in 5 ms per iteration gives 50 µs.
    state.counters["per_disc"] = benchmark::Counter(
        k_discs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CardSearchFiles)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
