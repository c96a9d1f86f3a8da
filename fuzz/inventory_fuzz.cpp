// Inventory files: the input is either a whole file (first byte even) or a body behind a valid
// data-file header (first byte odd); both go through the read-only open, which loads them.
#include <cstdint>
#include <cstdio>
#include <string>

#include "kit/localdb/inventory.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "testing/tempdir.h"
#include "tools/dbgen/mkdb_writer.h"

namespace {

// The temporary path is made on first use and then reused by every run.
const std::string& file_path() {
    static const std::string path = fixture::process_temp_file("f.inv");
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Memory and the file system are set up once, on the first run that has input.
    static bool started = [] {
        mk_mem_init();
        mk_fs_init();
        return true;
    }();
    (void)started;
    dbgen::Bytes image;
    // With an odd first byte, dbgen::build_data_file puts a data-file header of type 20 in front
    // of the rest, so that the body gets past the header. With an even one, the bytes are written
    // as they came.
    if (data[0] & 1) {
        dbgen::DataHeader h;
        h.type = 20;
        image = dbgen::build_data_file(h, dbgen::Bytes(data + 1, data + size));
    } else {
        image.assign(data + 1, data + size);
    }
    if (!dbgen::write_file(file_path(), image)) return 0;

    mk_list_inventory_options options{};
    // Bit 1 of the first byte switches language_present, while the language stays "jpn".
    options.language_present = (data[0] & 2) ? 1 : 0;
    std::snprintf(options.language, sizeof options.language, "%s", "jpn");
    if (mk_list_inventory_init(&options) != MK_OK) return 0;
    mk_host_handle h = MK_HOST_NO_HANDLE;
    if (mk_list_inventory_open_file(&h, file_path().c_str(), 1, 1) == MK_OK) {
        const char* text = nullptr;
        uint32_t n = 0;
        char* const* names = nullptr;
        mk_list_inventory_get_cds_id(&text);
        mk_list_inventory_current_ident(&text);
        mk_list_inventory_language_id(&text);
        mk_list_inventory_various_artists(&n, &names);
        // Reading the first character of each name shows whether every pointer handed back can be
        // read.
        for (uint32_t i = 0; i < n; ++i)
            if (names[i]) (void)names[i][0];
        mk_list_hierarchy_info* hs = nullptr;
        if (mk_list_inventory_get_hierarchies(&n, &hs) == MK_OK) mk_list_inventory_free_hierarchies(n, hs);
        mk_list_inventory_close_file(1);
    }
    // The shutdown and the file removal come at the end of each run, so every input starts from
    // nothing.
    mk_list_inventory_shutdown();
    std::remove(file_path().c_str());
    return 0;
}
