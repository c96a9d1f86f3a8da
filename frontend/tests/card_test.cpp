/*
 * Checks the card package and record functions against a unit simulator. Export files written by
 * the simulator are read back field by field, and work files written here must pass the
 * simulator's import checker. Damaged, truncated, oversized, out-of-memory and fault-injected
 * inputs must be refused with specific result codes. The fixture loads settings into a temporary
 * directory; TearDown clears allocation hooks and releases the cipher key. Package and HostFile
 * free what a read hands out and close handles. read_all runs a package read and then a given
 * number of disc record reads, and checks that a failed read leaves its outputs untouched. Several
 * tests patch fixed header bytes (total size at 4, record count at 8, checksums at 40 to 47) and
 * call reseal_header so that only the intended check can fail.
 */
#include "frontend/card.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>

#include "card_util.h"
#include "frontend/bf.h"
#include "kit/runtime/crc16.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"

namespace {

using unit_sim::Disc;
using unit_sim::Export;

// Everything one package read hands out, released at the end.
struct Package {
    // Filled by read(); tests compare its lengths, counts and codes with what the simulator wrote.
    mk_card_package_header header{};
    // The three pointers below belong to this struct and are freed in the destructor. They start
    // null, and read_all expects them to stay null when the read fails.
    char* unit_id = nullptr;
    uint8_t* key_block = nullptr;
    uint8_t* registration = nullptr;
    // Plain length of the key block as the read reports it; compared with the size of the settings
    // key block.
    uint32_t key_length = 0;

    // Passes every output at once; the destructor frees whatever the read left, whatever the
    // result.
    mk_api_result read(mk_host_handle h) {
        return mk_card_package_read(h, &header, &unit_id, &key_block, &registration, &key_length);
    }
    ~Package() {
        mk_card_unit_id_free(unit_id);
        mk_card_key_block_free(key_block);
        mk_card_registration_free(registration);
    }
};

// Owns one host handle, with -1 meaning no open file. close() resets the handle to -1, so an
// explicit close followed by the destructor closes the handle once.
class HostFile {
  public:
    // A failed open leaves handle_ at -1, which callers check through get() before reading.
    HostFile(const std::string& path, uint32_t flags) : handle_(mk_host_file_open(0, path.c_str(), flags)) {}
    ~HostFile() { close(); }
    void close() {
        if (handle_ != -1) mk_host_file_close(handle_);
        handle_ = -1;
    }
    mk_host_handle get() const { return handle_; }

  private:
    mk_host_handle handle_;
};

// Builds `count` strictly increasing frame offsets starting at 150 + seed, each step being 9000
// plus a value below 20000. For seed 1 and count 3 this gives 151, then 151 + 9131 = 9282, then
// 9282 + 9148 = 18430. Even 101 offsets stay far below the 32-bit limit.
std::vector<uint32_t> offsets_for(uint32_t count, uint32_t seed) {
    std::vector<uint32_t> offsets;
    uint32_t frame = 150 + seed;
    for (uint32_t i = 0; i < count; ++i) {
        offsets.push_back(frame);
        frame += 9000 + (seed * 131 + i * 17) % 20000;
    }
    return offsets;
}

// Copies only the characters, with no terminating zero, so lengths equal s.size().
std::vector<uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

class CardFiles : public testing::Test {
  protected:
    // The card functions take their card key from the loaded settings;
    // WithoutACardKeyNothingIsReadOrWritten replaces them with a file that has none.
    void SetUp() override { keys_ = load_test_settings(dir_); }
    // Undoes the process-wide state a test may set (allocation hooks and a key installed by
    // mk_bf_set_key), so it cannot leak into the next test.
    void TearDown() override {
        mk_plat_set_hooks(nullptr);
        mk_bf_key_release();
    }

    // Every call with the default name overwrites the same file, so each write_export result
    // replaces the previous one.
    std::string put_export(const std::vector<uint8_t>& bytes, const char* name = "export.dat") {
        std::string path = dir_.file(name);
        write_file(path, bytes);
        return path;
    }

    fixture::TempDir dir_;
    unit_sim::Keys keys_;
};

// Reads every record of an export file written by the unit and compares it with what went in.
void expect_reads_back(const std::string& path, const Export& e, const unit_sim::Keys& keys,
                       size_t file_size) {
    HostFile file(path, 0);
    ASSERT_NE(file.get(), -1);
    Package p;
    ASSERT_EQ(p.read(file.get()), MK_API_OK);
    EXPECT_EQ(p.header.format_code, e.format_code);
    EXPECT_EQ(p.header.total_size, file_size);
    EXPECT_EQ(p.header.record_count, e.discs.size());
    EXPECT_EQ(p.header.reserved, e.reserved);
    EXPECT_EQ(p.header.key_length, 64u);
    EXPECT_EQ(p.header.unit_id_length, e.unit_id.size());
    EXPECT_STREQ(p.unit_id, e.unit_id.c_str());
    ASSERT_EQ(p.key_length, keys.key_block.size());
    EXPECT_EQ(std::vector<uint8_t>(p.key_block, p.key_block + p.key_length), keys.key_block);
    if (e.registration) {
        ASSERT_NE(p.registration, nullptr);
        EXPECT_EQ(p.header.registration_length, e.registration->size());
        EXPECT_EQ(std::memcmp(p.registration, e.registration->data(), e.registration->size()), 0);
        // The registration comes back with a zero byte just past its stated length, so it can also
        // be used as a C string.
        EXPECT_EQ(p.registration[e.registration->size()], 0);
    } else {
        EXPECT_EQ(p.registration, nullptr);
        // Without a registration no pointer is handed out and the section length is zero.
        EXPECT_EQ(p.header.registration_section_length, 0u);
    }

    // Records follow the package in order, and each read advances the same handle.
    for (size_t i = 0; i < e.discs.size(); ++i) {
        SCOPED_TRACE(i);
        const Disc& d = e.discs[i];
        mk_card_disc_record r{};
        ASSERT_EQ(mk_card_disc_record_read(file.get(), &r), MK_API_OK);
        EXPECT_EQ(r.id_length, d.identifier.size());
        // An empty identifier yields a null pointer, not an empty allocation.
        if (d.identifier.empty()) {
            EXPECT_EQ(r.id, nullptr);
        } else {
            ASSERT_NE(r.id, nullptr);
            EXPECT_EQ(std::vector<uint8_t>(r.id, r.id + r.id_length), d.identifier);
        }
        // A field the unit left out reads back as 0.
        EXPECT_EQ(r.field1, d.field1.value_or(0));
        EXPECT_EQ(r.field2, d.field2.value_or(0));
        EXPECT_EQ(std::vector<uint32_t>(r.toc.offsets, r.toc.offsets + r.toc.count), d.offsets);
        // Each identifier is freed on its own iteration; the offsets live inside the record.
        mk_card_disc_id_free(r.id);
    }
    mk_card_disc_record r{};
    EXPECT_EQ(mk_card_disc_record_read(file.get(), &r), MK_API_FORMAT);  // nothing after the last record
}

TEST_F(CardFiles, ExportFilesFromTheUnitReadBackFieldByField) {
    // Together the three exports cover a registration, mixed present and absent optional fields,
    // an empty identifier, an empty unit id, a format code above 255, and a hundred varied discs.
    Export with_registration;
    with_registration.format_code = 4;
    with_registration.reserved = 0x01020304;
    with_registration.unit_id = "UNIT-0042-7731";
    with_registration.registration = text_bytes("<VALIDATION><USER>abc</USER></VALIDATION>");
    with_registration.discs = {
        {text_bytes("DISC-A"), 0x11223344u, 0x55667788u, offsets_for(12, 1), {}, {}},
        {{}, std::nullopt, std::nullopt, offsets_for(1, 2), {}, {}},
        {text_bytes("B"), 7u, std::nullopt, offsets_for(99, 3), {}, {}},
        {text_bytes("only-second"), std::nullopt, 9u, offsets_for(100, 4), {}, {}},
    };

    Export bare;
    bare.format_code = 256;
    bare.unit_id = "";
    bare.discs = {{{}, std::nullopt, std::nullopt, offsets_for(2, 5), {}, {}}};

    Export many;
    many.format_code = 0;
    many.unit_id = "many-discs";
    many.registration = std::vector<uint8_t>(1000, 0xA5);
    for (uint32_t i = 0; i < 100; ++i) {
        Disc d;
        // i % 17 spreads identifier lengths from 0 to 16, including empty ones.
        d.identifier = std::vector<uint8_t>(i % 17, static_cast<uint8_t>(i));
        if (i % 2) d.field1 = i;
        if (i % 3) d.field2 = i * 1000;
        // Offset counts run from 1 to 100; 100 is the largest count MalformedDiscRecordsAreRefused
        // expects a read to accept.
        d.offsets = offsets_for(1 + i % 100, i);
        many.discs.push_back(d);
    }

    // Each export is written by the simulator, stored, and read back; the byte count is passed on
    // so that total_size can be compared.
    for (const Export* e : {&with_registration, &bare, &many}) {
        SCOPED_TRACE(e->unit_id);
        auto file = unit_sim::write_export(*e, keys_);
        expect_reads_back(put_export(file.bytes), *e, keys_, file.bytes.size());
    }
}

// A finished Wovi.tmp as the search worker makes it: the package with count and size 0, the title
// records, then the package again with the final count and size.
struct WorkFile {
    // Bytes on disk right after the first package write, while size and count are still 0.
    std::vector<uint8_t> first_write;
    std::vector<uint8_t> final_file;
};

// Title data of length i * 37 % 300 with bytes k * 7 + i: i = 0 is empty, i = 1 has 37 bytes, and
// i = 9 has 333 % 300 = 33. This gives a mix of empty and non-empty bodies.
std::vector<uint8_t> title_data_for(size_t i) {
    std::vector<uint8_t> data(i * 37 % 300);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7 + i);
    return data;
}

WorkFile write_work_file(const std::string& path, const std::string& unit_id, const unit_sim::Keys& keys,
                         const std::vector<uint8_t>* registration,
                         const std::vector<std::vector<uint32_t>>& tocs) {
    WorkFile out;
    mk_card_package_header header{};
    // total_size and record_count stay zero from value-initialisation for the first write.
    header.format_code = 5;
    const uint8_t* reg = registration ? registration->data() : nullptr;
    auto reg_length = registration ? static_cast<uint32_t>(registration->size()) : 0;
    {
        mk_host_handle h = mk_host_file_create(0, path.c_str(), 2, 2);
        EXPECT_NE(h, -1);
        EXPECT_EQ(
            mk_card_package_write(h, &header, unit_id.c_str(), keys.key_block.data(), reg, 64, reg_length),
            MK_API_OK);
        // Flushed so that read_bytes sees the package bytes before any record is appended.
        mk_host_file_flush(h);
        out.first_write = read_bytes(path);
        for (size_t i = 0; i < tocs.size(); ++i) {
            mk_card_title_record record{};
            record.toc.count = static_cast<uint32_t>(tocs[i].size());
            // Every tocs list given here holds at most 100 offsets.
            std::copy(tocs[i].begin(), tocs[i].end(), record.toc.offsets);
            auto data = title_data_for(i);
            // Points into `data`, which lives only until the end of this iteration, so the write
            // must consume it first.
            record.title_data = data.data();
            record.title_length = static_cast<uint32_t>(data.size());
            EXPECT_EQ(mk_card_title_record_write(h, &record), MK_API_OK);
        }
        // Closed before mk_host_file_size so the measured size includes every record.
        EXPECT_EQ(mk_host_file_close(h), 0);
    }
    uint32_t size = 0;
    EXPECT_EQ(mk_host_file_size(path.c_str(), &size), 0);
    // Rewrites the package at the start of the file. TitleRecordsPassTheUnitsChecker checks that
    // this leaves every byte of the first write unchanged apart from size, count and header
    // checksum.
    mk_host_handle h = mk_host_file_open(0, path.c_str(), 2 + 4);
    EXPECT_NE(h, -1);
    // The header still holds the section lengths the first write filled in; only size and count
    // are set here.
    header.total_size = size;
    header.record_count = static_cast<uint32_t>(tocs.size());
    EXPECT_EQ(mk_card_package_write(h, &header, unit_id.c_str(), keys.key_block.data(), reg, 64, reg_length),
              MK_API_OK);
    mk_host_file_close(h);
    out.final_file = read_bytes(path);
    return out;
}

TEST_F(CardFiles, TitleRecordsPassTheUnitsChecker) {
    // The checksum switch stays off in this program: the card files must not depend on it.
    ASSERT_EQ(mk_crc16("123456789", 9), 0);

    std::vector<std::vector<uint32_t>> tocs;
    // Offset counts are 1 + (i * 11) % 100, for example 1, 12, 23, and so on, with i = 11 giving
    // 22.
    for (uint32_t i = 0; i < 12; ++i) tocs.push_back(offsets_for(1 + (i * 11) % 100, i));
    auto registration = text_bytes("<VALIDATION>registered</VALIDATION>");
    const std::vector<uint8_t>* no_registration = nullptr;
    // Runs once with the registration and once with a null pointer, rewriting the same path each
    // time.
    for (const std::vector<uint8_t>* reg :
         {static_cast<const std::vector<uint8_t>*>(&registration), no_registration}) {
        SCOPED_TRACE(reg ? "with registration" : "without registration");
        std::string path = dir_.file("Wovi.tmp");
        WorkFile work = write_work_file(path, "UNIT-9", keys_, reg, tocs);

        // The first write still has size and count 0, so it is checked as non-final.
        unit_sim::CheckOptions first;
        first.final = false;
        first.format_code = 5;
        EXPECT_EQ(unit_sim::check_import(work.first_write, keys_, first).findings,
                  std::vector<std::string>{});

        // The final file must also carry the expected unit id and match the key block and every
        // record.
        unit_sim::CheckOptions final_check;
        final_check.format_code = 5;
        final_check.unit_id = "UNIT-9";
        auto checked = unit_sim::check_import(work.final_file, keys_, final_check);
        EXPECT_EQ(checked.findings, std::vector<std::string>{});
        EXPECT_EQ(checked.key_block, keys_.key_block);
        EXPECT_EQ(checked.registration.has_value(), reg != nullptr);
        ASSERT_EQ(checked.records.size(), tocs.size());
        for (size_t i = 0; i < tocs.size(); ++i) {
            EXPECT_EQ(checked.records[i].offsets, tocs[i]);
            EXPECT_EQ(checked.records[i].title_data, title_data_for(i));
        }
        if (!reg) {
            // No registration: zero lengths and checksum, and only two sections.
            for (size_t at : {32, 36, 44}) EXPECT_EQ(work.final_file[at] | work.final_file[at + 1], 0) << at;
        }

        // The second write changes the size, the count and the header checksum, and nothing else.
        ASSERT_GE(work.final_file.size(), work.first_write.size());
        for (size_t i = 0; i < work.first_write.size(); ++i) {
            // Bytes 4 to 11 hold total size and record count, and bytes 46 and 47 hold the header
            // checksum.
            bool header_word = (i >= 4 && i < 12) || i == 46 || i == 47;
            if (!header_word) {
                EXPECT_EQ(work.first_write[i], work.final_file[i]) << "byte " << i;
            }
        }
    }
}

// The checker above is only worth something if it refuses what the unit would refuse.
TEST_F(CardFiles, TheUnitsCheckerRefusesDamagedImportFiles) {
    std::string path = dir_.file("Wovi.tmp");
    auto good =
        write_work_file(path, "UNIT-9", keys_, nullptr, {offsets_for(3, 1), offsets_for(7, 2)}).final_file;
    ASSERT_EQ(unit_sim::check_import(good, keys_).findings, std::vector<std::string>{});
    // The first record starts at 132: a 52-byte header, a 68-byte key section and a 12-byte
    // unit-id section for the six-character "UNIT-9".
    size_t record = 52 + 68 + 12;  // header, key section, unit-id section of "UNIT-9"
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    // The first case leaves the header checksum stale on purpose. Cases that change other header
    // bytes call reseal_header, so the header checksum passes and the named check itself must
    // catch the damage.
    const Case cases[] = {
        {"header checksum", [](auto& f) { f[47] ^= 1; }},
        {"total size",
         [](auto& f) {
             f[7] ^= 1;
             // Flips the low bit of the last size byte, so the stated size no longer matches the
             // file length.
             unit_sim::reseal_header(f);
         }},
        {"one record more than the file holds",
         [](auto& f) {
             // Claims one more record than was written.
             f[11] += 1;
             unit_sim::reseal_header(f);
         }},
        {"an export format code",
         [](auto& f) {
             // 4 is the format code the export test above uses; the import checker must not accept
             // it.
             f[3] = 4;
             unit_sim::reseal_header(f);
         }},
        {"reserved word",
         [](auto& f) {
             f[12] = 1;
             unit_sim::reseal_header(f);
         }},
        {"bytes 48 to 51",
         [](auto& f) {
             f[50] = 1;
             unit_sim::reseal_header(f);
         }},
        {"key block checksum",
         [](auto& f) {
             f[40] ^= 1;
             unit_sim::reseal_header(f);
         }},
        {"unit-id checksum",
         [](auto& f) {
             f[42] ^= 1;
             unit_sim::reseal_header(f);
         }},
        {"key section bytes", [](auto& f) { f[60] ^= 1; }},
        {"record body checksum", [=](auto& f) { f[record + 17] ^= 1; }},
        {"record trailing size", [=](auto& f) { f[record + 11] = 8; }},
        {"record table-of-contents size", [=](auto& f) { f[record + 3] += 4; }},
        {"record body bytes", [=](auto& f) { f[record + 30] ^= 1; }},
        {"a byte after the last record",
         [](auto& f) {
             // One extra byte, with the total size raised to match, so only the check for bytes
             // after the last record can fire.
             f.push_back(0);
             uint32_t size = static_cast<uint32_t>(f.size());
             // Big-endian, the same layout as put32.
             for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
             unit_sim::reseal_header(f);
         }},
        {"the last byte missing", [](auto& f) { f.pop_back(); }},
    };
    // Each case damages a fresh copy of the good file.
    for (const Case& c : cases) {
        auto bad = good;
        c.damage(bad);
        EXPECT_FALSE(unit_sim::check_import(bad, keys_).findings.empty()) << c.what;
    }
    unit_sim::CheckOptions other_unit;
    other_unit.unit_id = "UNIT-8";
    other_unit.format_code = 7;
    // A different unit id and format code give exactly two findings, one for each mismatch.
    EXPECT_EQ(unit_sim::check_import(good, keys_, other_unit).findings.size(), 2u);
}

// The listed cases fit a section of 4 plus the plain length rounded up to a multiple of 8: 0 gives
// 4, 8 gives 12, and both 9 and 13 give 20. The 64-byte key gives 68.
TEST_F(CardFiles, SectionSizesFollowThePlainLength) {
    struct Case {
        std::string unit_id;
        uint32_t section;
    };
    for (const Case& c :
         {Case{"", 4}, Case{"ABCDEFGH", 12}, Case{"ABCDEFGHI", 20}, Case{"ABCDEFGHIJKLM", 20}}) {
        SCOPED_TRACE(c.unit_id.size());
        std::string path = dir_.file("sizes.tmp");
        mk_host_handle h = mk_host_file_create(0, path.c_str(), 2, 2);
        ASSERT_NE(h, -1);
        mk_card_package_header header{};
        header.format_code = 2;
        ASSERT_EQ(
            mk_card_package_write(h, &header, c.unit_id.c_str(), keys_.key_block.data(), nullptr, 64, 0),
            MK_API_OK);
        mk_host_file_close(h);
        // mk_card_package_write fills the section lengths into the caller's header.
        EXPECT_EQ(header.unit_id_section_length, c.section);
        EXPECT_EQ(header.key_section_length, 68u);
        // With no registration, the file is just the header, the key section and the unit-id
        // section.
        EXPECT_EQ(read_bytes(path).size(), 52u + 68u + c.section);
        unit_sim::CheckOptions options;
        // Non-final because size and count were never filled in.
        options.final = false;
        EXPECT_EQ(unit_sim::check_import(read_bytes(path), keys_, options).findings,
                  std::vector<std::string>{});
    }
}

TEST_F(CardFiles, ReverseDirectionMatchesTheUnit) {
    // A disc record written here is the unit's record with both optional fields present.
    Export e;
    e.unit_id = "U";
    e.discs = {{text_bytes("id-1"), 1u, 2u, offsets_for(20, 1), {}, {}},
               {{}, 0u, 0u, offsets_for(3, 2), {}, {}}};
    auto from_unit = unit_sim::write_export(e, keys_);
    std::string path = put_export(from_unit.bytes);
    // The disc records are sealed under the key block, so it is installed before writing; TearDown
    // releases it.
    ASSERT_EQ(mk_bf_set_key(keys_.key_block.data(), 64), MK_API_OK);
    std::string ours_path = dir_.file("records.tmp");
    mk_host_handle h = mk_host_file_create(0, ours_path.c_str(), 2, 2);
    ASSERT_NE(h, -1);
    for (const Disc& d : e.discs) {
        mk_card_disc_record r{};
        r.id_length = static_cast<uint32_t>(d.identifier.size());
        r.id = d.identifier.empty() ? nullptr : const_cast<uint8_t*>(d.identifier.data());
        // Both discs above give both fields, so these dereferences hold.
        r.field1 = *d.field1;
        r.field2 = *d.field2;
        r.toc.count = static_cast<uint32_t>(d.offsets.size());
        std::copy(d.offsets.begin(), d.offsets.end(), r.toc.offsets);
        ASSERT_EQ(mk_card_disc_record_write(h, &r), MK_API_OK);
    }
    mk_host_file_close(h);
    // The unit's records run from the first record offset to the end of the file, so the two byte
    // sequences must match exactly.
    std::vector<uint8_t> unit_records(
        from_unit.bytes.begin() + static_cast<long>(from_unit.record_offsets[0]), from_unit.bytes.end());
    EXPECT_EQ(read_bytes(ours_path), unit_records);

    // Title records read back as written.
    std::vector<std::vector<uint32_t>> tocs = {offsets_for(5, 1), offsets_for(100, 2), offsets_for(1, 3)};
    std::string work = dir_.file("Wovi.tmp");
    write_work_file(work, "UNIT", keys_, nullptr, tocs);
    HostFile file(work, 0);
    Package p;
    // The package read positions the handle at the first title record.
    ASSERT_EQ(p.read(file.get()), MK_API_OK);
    for (size_t i = 0; i < tocs.size(); ++i) {
        mk_card_title_record r{};
        ASSERT_EQ(mk_card_title_record_read(file.get(), &r), MK_API_OK);
        EXPECT_EQ(std::vector<uint32_t>(r.toc.offsets, r.toc.offsets + r.toc.count), tocs[i]);
        auto data = title_data_for(i);
        ASSERT_EQ(r.title_length, data.size());
        if (!data.empty()) {
            EXPECT_EQ(std::memcmp(r.title_data, data.data(), data.size()), 0);
        }
        // The writer leaves the trailing word at zero.
        EXPECT_EQ(r.trailing, 0u);
        // Title data is released with mk_plat_free, unlike disc identifiers.
        mk_plat_free(r.title_data);
    }
}

// Reads the package and then every record; the first failure ends it.
// `hooks`, when given, are in force while the card functions run.
mk_api_result read_all(const std::string& path, uint32_t records, const mk_alloc_hooks* hooks = nullptr) {
    // Returns -1 when the file cannot be opened, which no test expects.
    HostFile file(path, 0);
    if (file.get() == -1) return -1;
    // The hooks come into force after the file is opened, so only card functions run under them.
    // The destructor clears them on every return path.
    struct Hooks {
        explicit Hooks(const mk_alloc_hooks* h) { mk_plat_set_hooks(h); }
        ~Hooks() { mk_plat_set_hooks(nullptr); }
    } in_force(hooks);
    Package p;
    mk_api_result r = p.read(file.get());
    if (r != MK_API_OK) {
        EXPECT_EQ(p.unit_id, nullptr);
        EXPECT_EQ(p.key_block, nullptr);
        EXPECT_EQ(p.registration, nullptr);
        return r;
    }
    for (uint32_t i = 0; i < records; ++i) {
        mk_card_disc_record record{};
        // Sentinel: a failed record read must leave the record as it was.
        record.id_length = 0xDEAD;
        r = mk_card_disc_record_read(file.get(), &record);
        if (r != MK_API_OK) {
            EXPECT_EQ(record.id_length, 0xDEADu);  // untouched
            return r;
        }
        mk_card_disc_id_free(record.id);
    }
    return MK_API_OK;
}

// Two discs: one with an identifier and both fields, and one with neither, so optional and absent
// paths are both exercised.
Export small_export() {
    Export e;
    e.format_code = 1;
    e.unit_id = "UNIT-1";
    e.registration = text_bytes("registration bytes");
    e.discs = {{text_bytes("abc"), 1u, 2u, offsets_for(10, 1), {}, {}},
               {{}, {}, {}, offsets_for(3, 2), {}, {}}};
    return e;
}

TEST_F(CardFiles, TruncatedFilesAreRefusedAtEveryLength) {
    auto file = unit_sim::write_export(small_export(), keys_);
    // Every prefix from empty to one byte short of the whole file.
    for (size_t length = 0; length < file.bytes.size(); ++length) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> cut(file.bytes.begin(), file.bytes.begin() + static_cast<long>(length));
        // A file that ends early is malformed, wherever it ends: in a fixed header, a section or a
        // record body.
        EXPECT_EQ(read_all(put_export(cut), 2), MK_API_FORMAT);
    }
    // The uncut file must still read, so the failures above come from the cut alone.
    EXPECT_EQ(read_all(put_export(file.bytes), 2), MK_API_OK);
}

// Big-endian: bytes 00 00 01 02 give 258.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

TEST_F(CardFiles, HeaderChangesAreRefused) {
    auto file = unit_sim::write_export(small_export(), keys_);
    // Any change to the checked header bytes fails the header checksum.
    for (size_t at = 0; at < 46; ++at) {
        auto bad = file.bytes;
        bad[at] ^= 0x10;
        EXPECT_EQ(read_all(put_export(bad), 0), MK_API_FORMAT) << "byte " << at;
    }

    // Changed words under a fresh header checksum.
    struct Case {
        const char* what;
        size_t at;
        int delta;
        mk_api_result expected;
    };
    const Case cases[] = {
        {"key plain length", 16, 1, MK_API_FORMAT},
        {"key section past the end", 20, 8 * 1000, MK_API_FORMAT},
        {"key section not whole blocks", 20, 3, MK_API_FORMAT},
        {"unit-id section past the end", 28, 8 * 100000, MK_API_FORMAT},
        {"unit-id section near 4 GiB", 28, -0x1000, MK_API_FORMAT},
        {"registration plain length", 32, 1, MK_API_LENGTH},
        {"registration section shorter than its stated length", 36, -16, MK_API_FORMAT},
        {"key checksum", 40, 1, MK_API_FORMAT},
        {"unit-id checksum (not checked)", 42, 1, MK_API_OK},
        {"registration checksum (not checked)", 44, 1, MK_API_OK},
        {"unit-id plain length (not checked)", 24, 5, MK_API_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bad = file.bytes;
        // The checksums at 40, 42 and 44 are 16-bit values. Only their low byte changes, and it
        // wraps within the byte.
        if (c.at >= 40) {
            bad[c.at + 1] = static_cast<uint8_t>(bad[c.at + 1] + c.delta);
        } else {
            // A negative delta wraps through uint32_t. For example, -0x1000 added to the 12-byte
            // unit-id section of "UNIT-1" gives 0xFFFFF00C.
            put32(bad, c.at, get32(bad, c.at) + static_cast<uint32_t>(c.delta));
        }
        // Resealed so that the header checksum passes and the changed word alone decides the
        // result.
        unit_sim::reseal_header(bad);
        EXPECT_EQ(read_all(put_export(bad), 0), c.expected);
    }
}

TEST_F(CardFiles, KeyBlocksOutsideTheScheduleAreRefused) {
    // The unit's file with its key section replaced by one holding `block` under the card key.
    auto file = unit_sim::write_export(small_export(), keys_);
    // Seals `block` under the 8-byte card key and puts it in place of the 68-byte key section at
    // 52. It then rewrites the plain length at 16, the section length at 20 and the key checksum
    // at 40 and 41, and finally reseals the header.
    auto with_key_block = [&](const std::vector<uint8_t>& block) {
        EXPECT_EQ(mk_bf_set_key(reinterpret_cast<const uint8_t*>(keys_.card_key.data()), 8), MK_API_OK);
        uint8_t* sealed = nullptr;
        uint32_t sealed_length = 0;
        EXPECT_EQ(
            mk_bf_encrypt_buffer(block.data(), static_cast<uint32_t>(block.size()), &sealed, &sealed_length),
            MK_API_OK);
        std::vector<uint8_t> out = file.bytes;
        out.erase(out.begin() + 52, out.begin() + 52 + 68);
        out.insert(out.begin() + 52, sealed, sealed + sealed_length);
        mk_bf_buffer_free(sealed);
        put32(out, 16, static_cast<uint32_t>(block.size()));
        put32(out, 20, sealed_length);
        // The key checksum covers the plain block, stored big-endian.
        uint16_t key_crc = mk_crc16_compute(block.data(), block.size());
        out[40] = static_cast<uint8_t>(key_crc >> 8);
        out[41] = static_cast<uint8_t>(key_crc);
        unit_sim::reseal_header(out);
        return out;
    };
    // The real key block through the same rebuild must read, so the refusals below come from the
    // lengths alone.
    EXPECT_EQ(read_all(put_export(with_key_block(keys_.key_block)), 2), MK_API_OK);
    for (size_t length : {size_t{0}, size_t{73}, size_t{200}}) {
        SCOPED_TRACE(length);
        // Reads no records, since the package read itself must fail.
        EXPECT_EQ(read_all(put_export(with_key_block(std::vector<uint8_t>(length, 0x5A))), 0), MK_API_FORMAT);
    }

    // The longest key block the cipher takes is used whole.
    unit_sim::Keys longest = keys_;
    // Grows the key block from 64 to 72 bytes by appending 0xC3.
    longest.key_block.resize(72, 0xC3);
    Export e = small_export();
    std::string path = put_export(unit_sim::write_export(e, longest).bytes);
    EXPECT_EQ(read_all(path, 2), MK_API_OK);
}

TEST_F(CardFiles, MalformedDiscRecordsAreRefused) {
    struct Case {
        const char* what;
        Disc disc;
        mk_api_result expected;
    };
    Disc base{text_bytes("xyz"), 1u, std::nullopt, offsets_for(4, 1), {}, {}};
    auto with = [&](auto change) {
        Disc d = base;
        change(d);
        return d;
    };
    // The bounds are 100 offsets accepted and 101 refused, and an empty list is accepted.
    // stated_count and stated_id_length override what the record claims without changing its body.
    const Case cases[] = {
        {"101 offsets", with([](Disc& d) { d.offsets = offsets_for(101, 1); }), MK_API_FORMAT},
        {"count beyond the body", with([](Disc& d) { d.stated_count = 5; }), MK_API_FORMAT},
        {"count near 4 GiB", with([](Disc& d) { d.stated_count = 0xFFFFFFFF; }), MK_API_FORMAT},
        {"identifier beyond the body", with([](Disc& d) { d.stated_id_length = 40; }), MK_API_FORMAT},
        {"identifier near 4 GiB", with([](Disc& d) { d.stated_id_length = 0xFFFFFFFC; }), MK_API_FORMAT},
        {"100 offsets", with([](Disc& d) { d.offsets = offsets_for(100, 1); }), MK_API_OK},
        {"no offsets", with([](Disc& d) { d.offsets.clear(); }), MK_API_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Export e = small_export();
        e.discs = {c.disc};
        EXPECT_EQ(read_all(put_export(unit_sim::write_export(e, keys_).bytes), 1), c.expected);
    }

    // Damage to a record's own header words and body.
    Export e = small_export();
    auto file = unit_sim::write_export(e, keys_);
    // Offset of the first disc record in the unit's file.
    size_t rec = file.record_offsets[0];
    struct Damage {
        const char* what;
        size_t at;
        uint32_t word;  // new value of the word at `at`
    };
    // The new values come from the good file: + 1 makes the size no longer a whole number of
    // blocks, and ^ 0x0101 flips one bit in two of the four bytes.
    const Damage damages[] = {
        {"body size past the end", rec + 16, 0x7FFFFFF4},
        {"body size not whole blocks", rec + 16, get32(file.bytes, rec + 16) + 1},
        {"body size below the length word", rec + 16, 2},
        {"body checksum", rec + 18, get32(file.bytes, rec + 18) ^ 0x0101},
        {"body bytes", rec + 30, get32(file.bytes, rec + 30) ^ 1},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        auto bad = file.bytes;
        put32(bad, d.at, d.word);
        EXPECT_EQ(read_all(put_export(bad), 2), MK_API_FORMAT);
    }
}

TEST_F(CardFiles, OutOfMemoryAnywhereLeaksNothing) {
    Export e = small_export();
    std::string path = put_export(unit_sim::write_export(e, keys_).bytes);
    std::string work = dir_.file("Wovi.tmp");
    bool read_done = false, write_done = false;
    // `allowed` rises from 0 until both a read and a write have succeeded, for at most 64 tries.
    // Each try must end in OK or NOMEM.
    for (int allowed = 0; allowed < 64 && !(read_done && write_done); ++allowed) {
        SCOPED_TRACE(allowed);
        mk_api_result r = read_all(path, 2, failing_allocations(allowed));
        EXPECT_TRUE(r == MK_API_OK || r == MK_API_NOMEM) << r;
        read_done = read_done || r == MK_API_OK;

        mk_host_handle h = mk_host_file_create(0, work.c_str(), 2, 2);
        ASSERT_NE(h, -1);
        mk_card_package_header header{};
        header.format_code = 7;
        mk_card_title_record record{};
        // Three offsets, all zero from value-initialisation.
        record.toc.count = 3;
        uint8_t data[5] = {1, 2, 3, 4, 5};
        record.title_data = data;
        record.title_length = 5;
        // Hooks cover only the card writes, not the file creation before them.
        mk_plat_set_hooks(failing_allocations(allowed));
        r = mk_card_package_write(h, &header, "UNIT", keys_.key_block.data(), data, 64, 5);
        if (r == MK_API_OK) r = mk_card_title_record_write(h, &record);
        mk_plat_set_hooks(nullptr);
        mk_host_file_close(h);
        EXPECT_TRUE(r == MK_API_OK || r == MK_API_NOMEM) << r;
        write_done = write_done || r == MK_API_OK;
    }
    EXPECT_TRUE(read_done && write_done);
}

TEST_F(CardFiles, HostFailuresAnswerThree) {
    std::string path = put_export(unit_sim::write_export(small_export(), keys_).bytes);
    // Reads: the package header, the sections, then each record's header and body.
    for (uint32_t skip = 0; skip < 6; ++skip) {
        for (auto kind : {MK_HOST_FAULT_READ_ERROR, MK_HOST_FAULT_SHORT_READ}) {
            SCOPED_TRACE(testing::Message() << "read " << skip << " kind " << kind);
            mk_host_fault fault{kind, skip, 1, false};
            mk_host_fault_set(&fault);
            EXPECT_EQ(read_all(path, 2), MK_API_IO);
            // Cleared before the next case, so the fault cannot carry over.
            mk_host_fault_set(nullptr);
        }
    }
    // Writes: the package header, the sections, then a title record's header and body.
    for (uint32_t skip = 0; skip < 4; ++skip) {
        SCOPED_TRACE(testing::Message() << "write " << skip);
        mk_host_handle h = mk_host_file_create(0, dir_.file("Wovi.tmp").c_str(), 2, 2);
        ASSERT_NE(h, -1);
        mk_host_fault fault{MK_HOST_FAULT_SHORT_WRITE, skip, 3, false};
        mk_host_fault_set(&fault);
        mk_card_package_header header{};
        mk_api_result r = mk_card_package_write(h, &header, "UNIT", keys_.key_block.data(), nullptr, 64, 0);
        // The title record is written only after a successful package write, so the later values
        // of `skip` fault inside the record.
        if (r == MK_API_OK) {
            mk_card_title_record record{};
            record.toc.count = 2;
            r = mk_card_title_record_write(h, &record);
        }
        mk_host_fault_set(nullptr);
        mk_host_file_close(h);
        EXPECT_EQ(r, MK_API_IO);
    }
}

TEST_F(CardFiles, WithoutACardKeyNothingIsReadOrWritten) {
    std::string path = put_export(unit_sim::write_export(small_export(), keys_).bytes);
    std::string settings = dir_.file("empty.conf");
    write_file(settings, text_bytes("# no card keys here\nother = 1\n"));
    // The replacement settings hold no card key.
    ASSERT_EQ(mk_settings_load(settings.c_str(), nullptr), MK_OK);
    EXPECT_EQ(read_all(path, 2), MK_API_NOMEM);
    mk_host_handle h = mk_host_file_create(0, dir_.file("Wovi.tmp").c_str(), 2, 2);
    mk_card_package_header header{};
    EXPECT_EQ(mk_card_package_write(h, &header, "UNIT", keys_.key_block.data(), nullptr, 64, 0),
              MK_API_NOMEM);
    mk_host_file_close(h);
    // Nothing reached the file, so it is still empty.
    EXPECT_EQ(read_bytes(dir_.file("Wovi.tmp")).size(), 0u);
}

TEST_F(CardFiles, MissingArgumentsAreRefused) {
    mk_card_package_header header{};
    uint8_t key[64] = {};
    // The arguments are checked before any I/O: a null unit id, a zero key length, and a
    // registration length with no registration are refused even with handle -1.
    EXPECT_EQ(mk_card_package_write(-1, &header, nullptr, key, nullptr, 64, 0), MK_API_BAD_ARG);
    EXPECT_EQ(mk_card_package_write(-1, &header, "U", key, nullptr, 0, 0), MK_API_BAD_ARG);
    EXPECT_EQ(mk_card_package_write(-1, &header, "U", key, nullptr, 64, 3), MK_API_BAD_ARG);
    // Valid arguments reach the host and fail on the bad handle with MK_API_IO.
    EXPECT_EQ(mk_card_package_write(-1, &header, "U", key, nullptr, 64, 0), MK_API_IO);
    mk_card_title_record record{};
    // 101 offsets is one more than the count disc record reads accept.
    record.toc.count = 101;
    EXPECT_EQ(mk_card_title_record_write(-1, &record), MK_API_BAD_ARG);
}

}  // namespace
