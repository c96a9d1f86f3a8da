// New cache files (see cachefile.h).
#include "kit/localdb/cachefile.h"

#include "kit/localdb/dbheader.h"
#include "kit/runtime/fs.h"

// Builds the header before the file exists, so a failed header create returns before anything
// touches the disk.
mk_error mk_cache_file_create(mk_db** out, const char* path, const mk_db_create_params* params, uint32_t type,
                              uint32_t owner) {
    *out = nullptr;
    mk_db_file_header* header = nullptr;
    mk_error e = mk_db_header_create(&header, type, owner, nullptr);
    if (e != MK_OK) return e;
    mk_db* db = nullptr;
    e = mk_db_create(&db, path, MK_DB_READ_WRITE, params);
    if (e == MK_OK) e = mk_db_header_store(db, header);
    // The header is freed on every path; when the store succeeded it is already written into the
    // user blob.
    mk_db_header_free(&header);
    if (e != MK_OK) {
        // Only a file that the create made is removed again.
        if (db) {
            mk_db_close(&db);
            mk_fs_delete(path);
        }
        return e;
    }
    *out = db;
    return MK_OK;
}
