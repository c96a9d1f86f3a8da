// Opens arbitrary bytes as an MKDB file (through a temporary file), then fetches a few keys and
// walks every index with a cursor, keyed and unkeyed. A bad file must answer codes, never crash,
// hang or read outside its buffers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit/localdb/dbheader.h"
#include "kit/localdb/mkdb.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "testing/tempdir.h"

namespace {

std::string g_path;

void setup() {
    mk_mem_init();
    mk_fs_init();
    g_path = fixture::process_temp_file("f.db");
}

void walk(mk_db* db, uint32_t index_id, const uint8_t* key, uint32_t length, uint8_t scan) {
    mk_db_cursor* c = nullptr;
    if (mk_db_cursor_open(db, &c, index_id, key, length, scan) != MK_OK) return;
    for (int i = 0; i < 5000; ++i) {
        mk_db_record* r = nullptr;
        if (mk_db_cursor_next(db, &r, c) != MK_OK) break;
        mk_db_record_data(r);
        mk_db_record_field(r, 0);
        mk_db_free_record(db, &r);
    }
    mk_db_cursor_release(db, c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    mk_db* db = nullptr;
    const uint32_t mode = size > 0 && (data[size - 1] & 1) ? (MK_DB_READ | MK_DB_CHECK_CHAINS) : MK_DB_READ;
    if (mk_db_open(&db, g_path.c_str(), mode, mk_db_conversion_options()) != MK_OK) return 0;
    mk_db_info info{};
    mk_db_get_info(db, &info);
    uint8_t* blob = nullptr;
    uint32_t blob_length = 0;
    if (mk_db_read_user_blob(db, &blob, &blob_length) == MK_OK) mk_db_free_user_blob(db, blob);
    mk_db_file_header* header = nullptr;
    mk_db_header_parse_record(db, &header);
    mk_db_header_free(&header);
    // Keys from the input's tail, so the fuzzer can steer them.
    const uint8_t* key = size >= 16 ? data + size - 16 : data;
    const uint32_t key_length = size >= 16 ? 16 : static_cast<uint32_t>(size);
    for (uint32_t section = 0; section < 3; ++section) {
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t id = section << 16 | i;
            mk_db_record* r = nullptr;
            if (mk_db_fetch(db, &r, id, key, 4) == MK_OK) mk_db_free_record(db, &r);
            if (mk_db_fetch(db, &r, id, key, key_length) == MK_OK) mk_db_free_record(db, &r);
            walk(db, id, nullptr, 0, 0);
            walk(db, id, key, 4, 1);
            walk(db, id, key, key_length, 0);
        }
    }
    mk_db_close(&db);
    return 0;
}
