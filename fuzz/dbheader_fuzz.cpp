// The data-file header reader: arbitrary bytes as a plain data file, read, checked, verified and
// parsed from a buffer of any length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/localdb/dbheader.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "testing/tempdir.h"

namespace {

std::string g_path;

void setup() {
    mk_mem_init();
    mk_fs_init();
    g_path = fixture::process_temp_file("f.dat");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    mk_db_file_header parsed{};
    const std::vector<uint8_t> copy(data, data + size);  // exact length, so overreads show
    mk_db_header_parse(copy.data(), static_cast<uint32_t>(copy.size()), &parsed);
    uint32_t flags = 0;
    mk_db_header_check(&parsed, 28, &flags);

    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    mk_host_handle h = mk_fs_open(g_path.c_str(), MK_FS_READ);
    if (h == MK_HOST_NO_HANDLE) return 0;
    mk_db_file_header* header = nullptr;
    if (mk_db_header_read_file(h, &header) == MK_OK) {
        mk_db_header_check(header, header->type, &flags);
        uint8_t out[MK_DB_HEADER_SIZE];
        mk_db_header_serialise(header, out, mk_db_header_length(header));
        mk_db_header_free(&header);
    }
    mk_fs_close(h);
    uint8_t ok = 0;
    mk_db_checksum_verify_data(g_path.c_str(), &ok);
    return 0;
}
