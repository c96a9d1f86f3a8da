/*
 * The shared fixture and database helpers. SetUp starts the memory and file layers and creates a
 * unique folder with mkdtemp; TearDown removes the folder and then stops those layers in the
 * reverse order. put and read work on files in that folder. The remaining helpers build writer
 * records, give open options whose conversion hands data through unchanged, and collect record
 * data along an index.
 */
#include "kit/localdb/tests/localdb_util.h"

#include <cstdlib>
#include <filesystem>

#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "testing/tempdir.h"

namespace localdb_test {

void KitFiles::SetUp() {
    mk_mem_init();
    // The result of mk_mem_init is not checked; the fixture checks the state it reports instead.
    ASSERT_EQ(mk_mem_state(), 0x90100005u);
    mk_error e = mk_fs_init();
    // Either MK_OK or the code 0x90110005 lets the fixture go on.
    ASSERT_TRUE(e == MK_OK || e == 0x90110005u);
    std::string pattern = (std::filesystem::temp_directory_path() / "localdb-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the writable buffer of the string is
    // passed.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
}

void KitFiles::TearDown() {
    std::error_code ec;
    // The error_code overload means a failed removal does not throw, and the layers are still shut
    // down.
    std::filesystem::remove_all(dir_, ec);
    mk_fs_shutdown();
    mk_mem_shutdown();
}

std::string KitFiles::put(const std::string& name, const dbgen::Bytes& b) const {
    const std::string p = path(name);
    EXPECT_TRUE(dbgen::write_file(p, b));
    return p;
}

dbgen::Bytes KitFiles::read(const std::string& name) const { return fixture::read_bytes(path(name)); }

dbgen::Bytes bytes(const std::string& text) { return dbgen::Bytes(text.begin(), text.end()); }

// Lowest byte first: 0x50000003 becomes 03 00 00 50.
dbgen::Bytes word_key(uint32_t v) {
    return dbgen::Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
}

dbgen::Record record(std::vector<std::string> keys, const std::string& data, uint32_t section) {
    dbgen::Record r;
    r.section = section;
    for (const std::string& k : keys) r.keys.push_back(bytes(k));
    r.data = bytes(data);
    return r;
}

namespace {

// Hands the input pointer and length straight back without copying and ignores the first argument.
mk_error copy_data(uint32_t, uint8_t* data, uint32_t length, uint8_t** out, uint32_t* out_length) {
    *out = data;
    *out_length = length;
    return MK_OK;
}

}  // namespace

const mk_db_open_options* copy_options() {
    // Both objects are static, so the pointer returned stays valid after the call.
    static const mk_db_conversion conversion = {1, copy_data, nullptr, 0};
    static const mk_db_open_options options = {0, &conversion, 0, nullptr};
    return &options;
}

std::string data_of(const mk_db_record* r) {
    const uint8_t* d = mk_db_record_data(r);
    return std::string(reinterpret_cast<const char*>(d), mk_db_record_size(r));
}

std::vector<std::string> walk(mk_db* db, uint32_t index_id, mk_error* end) {
    std::vector<std::string> out;
    mk_db_cursor* c = nullptr;
    mk_error e = mk_db_cursor_open(db, &c, index_id, nullptr, 0, 0);
    if (e != MK_OK) {
        if (end) *end = e;
        return out;
    }
    // The guard caps the walk at a million records so a cursor that never ends cannot hang a test.
    // The loop stops at the first non-OK result from next, and that code is what *end receives.
    for (size_t guard = 0; guard < 1000000; ++guard) {
        mk_db_record* r = nullptr;
        e = mk_db_cursor_next(db, &r, c);
        if (e != MK_OK) break;
        out.push_back(data_of(r));
        // Each record's data is copied into a string before the record is freed.
        mk_db_free_record(db, &r);
    }
    if (end) *end = e;
    mk_db_cursor_release(db, c);
    return out;
}

}  // namespace localdb_test
