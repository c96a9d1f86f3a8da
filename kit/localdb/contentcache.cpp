// Content cache: create, open and close of its two files.
#include "kit/localdb/contentcache.h"

#include "kit/localdb/cachefile.h"
#include "kit/localdb/dbheader.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"

namespace {

// Header types written into the data-file header: 36 marks the index file (file 1) and 35 the data
// file (file 2).
constexpr uint32_t kIndexType = 36;
constexpr uint32_t kDataType = 35;

// Module state from init to shutdown; null means not started. It holds the last opened index and
// data handles, which opens replace and closes clear.
mk_content_cache_state* g_state = nullptr;

// Owner word of new headers: the header module's state in the high 16 bits and 1 in the low bits,
// so a state of 2 gives 0x20001.
uint32_t owner_word() { return mk_db_header_state() << 16 | 1; }

// Prefers the file layer's last error and uses the fallback only when that is 0, so a failed
// create or open never answers MK_OK.
mk_error layer_error(mk_error fallback) {
    mk_error e = mk_fs_last_error();
    return e ? e : fallback;
}

// Null and empty paths are rejected alike.
bool usable_path(const char* path) { return path && *path; }

}  // namespace

// The state is zeroed, so index starts null and state 0, but data must be set to MK_HOST_NO_HANDLE
// explicitly. The same three row callbacks serve file numbers 1 and 2; they pick the file
// themselves.
mk_error mk_content_cache_init() {
    if (g_state) return MK_OK;
    g_state = static_cast<mk_content_cache_state*>(mk_mem_calloc(sizeof(mk_content_cache_state)));
    if (!g_state) return MK_ERR_CCACHE_NOMEM;
    g_state->data = MK_HOST_NO_HANDLE;
    mk_db_manager_set_callbacks(MK_DB_KIND_CONTENT_CACHE, 1, mk_content_cache_create_row,
                                mk_content_cache_open_row, mk_content_cache_close_row);
    mk_db_manager_set_callbacks(MK_DB_KIND_CONTENT_CACHE, 2, mk_content_cache_create_row,
                                mk_content_cache_open_row, mk_content_cache_close_row);
    return MK_OK;
}

mk_error mk_content_cache_shutdown() {
    if (!g_state) return MK_OK;
    // The database manager is asked to close this kind's files before the state is freed.
    mk_db_close_kind(MK_DB_KIND_CONTENT_CACHE);
    // Whatever the manager did not close is closed here, so no handle outlives the state.
    if (g_state->index) mk_db_close(&g_state->index);
    if (g_state->data != MK_HOST_NO_HANDLE) mk_fs_close(g_state->data);
    mk_mem_free(g_state);
    g_state = nullptr;
    return MK_OK;
}

// Answers with an error code either way, so callers compare against MK_ERR_CCACHE_STARTED rather
// than MK_OK.
mk_error mk_content_cache_started() { return g_state ? MK_ERR_CCACHE_STARTED : MK_ERR_CCACHE_NOT_STARTED; }
const mk_content_cache_state* mk_content_cache_get_state() { return g_state; }

// Needs no started module: the file is only made, and its handle is not kept in the state.
mk_error mk_content_cache_create_index(mk_db** out, const char* path) {
    if (!out || !usable_path(path)) return MK_ERR_CCACHE_BAD_ARG;
    *out = nullptr;
    if (mk_fs_exists(path)) return MK_ERR_CCACHE_EXISTS;
    // The 4 in the params below is the length of both arrays.
    const uint32_t kinds[] = {3, 0, 3, 3}, transforms[] = {5, 1, 5, 5};
    // The format word 0x0101 has 1 in bits 8 to 15, which open_index checks.
    const mk_db_create_params p{0x0101, 4, kinds, transforms, 128, 64, 64, 0};
    return mk_cache_file_create(out, path, &p, kIndexType, owner_word());
}

// Only file number 1 is the index. The check takes (format_word >> 8) & 0xFF: for 0x0101 that is 1
// and passes, for 0x0201 it is 2 and fails with MK_ERR_CCACHE_VERSION.
mk_error mk_content_cache_open_index(mk_db** out, const char* path, uint8_t read_only, uint32_t file_number) {
    if (!g_state) return MK_ERR_CCACHE_NOT_STARTED;
    if (file_number != 1 || !out || !usable_path(path)) return MK_ERR_CCACHE_BAD_ARG;
    *out = nullptr;
    mk_db* db = nullptr;
    mk_error e = mk_db_open(&db, path, read_only ? MK_DB_READ : MK_DB_READ_WRITE, nullptr);
    if (e != MK_OK) return e;
    // A successful open that gives no handle is reported as an error and nothing is stored.
    if (!db) return MK_ERR_CCACHE_NO_HANDLE;
    mk_db_info info{};
    e = mk_db_get_info(db, &info);
    if (e == MK_OK && ((info.format_word >> 8) & 0xFF) != 1) e = MK_ERR_CCACHE_VERSION;
    if (e != MK_OK) {
        mk_db_close(&db);
        return e;
    }
    // A new open replaces any index already held; the old handle is closed first so it is not
    // lost.
    if (g_state->index) mk_db_close(&g_state->index);
    g_state->index = *out = db;
    // state records the mode of the most recent open of either file.
    g_state->state = read_only ? 1 : 2;
    return MK_OK;
}

mk_error mk_content_cache_close_index(uint32_t file_number) {
    if (!g_state) return MK_ERR_CCACHE_NOT_STARTED;
    if (file_number != 1) return MK_ERR_CCACHE_BAD_ARG;
    // Closing when nothing is open succeeds; either way state goes back to 0.
    mk_error e = g_state->index ? mk_db_close(&g_state->index) : MK_OK;
    g_state->state = 0;
    return e;
}

// Like create_index this needs no started module. The header is built before the file exists, so
// its failure leaves the disk untouched.
mk_error mk_content_cache_create_data(mk_host_handle* out, const char* path) {
    if (!out || !usable_path(path)) return MK_ERR_CCACHE_BAD_ARG;
    *out = MK_HOST_NO_HANDLE;
    if (mk_fs_exists(path)) return MK_ERR_CCACHE_EXISTS;
    mk_db_file_header* header = nullptr;
    mk_error e = mk_db_header_create(&header, kDataType, owner_word(), nullptr);
    if (e != MK_OK) return e;
    mk_host_handle h = mk_fs_create(path, MK_FS_READ_WRITE | MK_FS_EXCLUSIVE, MK_HOST_ATTR_NORMAL);
    if (h == MK_HOST_NO_HANDLE) {
        mk_db_header_free(&header);
        return layer_error(MK_ERR_CCACHE_IO);
    }
    // A failed header write deletes the file this call just created, so no data file without a
    // header is left behind.
    e = mk_db_header_write_file(h, header);
    mk_db_header_free(&header);
    if (e != MK_OK) {
        mk_fs_close(h);
        mk_fs_delete(path);
        return e;
    }
    *out = h;
    return MK_OK;
}

mk_error mk_content_cache_open_data(mk_host_handle* out, const char* path, uint8_t read_only,
                                    uint32_t file_number) {
    if (!g_state) return MK_ERR_CCACHE_NOT_STARTED;
    if (file_number != 2 || !out || !usable_path(path)) return MK_ERR_CCACHE_BAD_ARG;
    *out = MK_HOST_NO_HANDLE;
    mk_host_handle h = mk_fs_open(path, read_only ? MK_FS_READ : (MK_FS_READ_WRITE | MK_FS_AT_END));
    if (h == MK_HOST_NO_HANDLE) return layer_error(MK_ERR_CCACHE_IO);
    // As with the index, a handle held from an earlier open is closed and replaced.
    if (g_state->data != MK_HOST_NO_HANDLE) mk_fs_close(g_state->data);
    g_state->data = *out = h;
    g_state->state = read_only ? 1 : 2;
    return MK_OK;
}

mk_error mk_content_cache_close_data(uint32_t file_number) {
    if (!g_state) return MK_ERR_CCACHE_NOT_STARTED;
    if (file_number != 2) return MK_ERR_CCACHE_BAD_ARG;
    // The handle is cleared even when the close fails.
    mk_error e = g_state->data != MK_HOST_NO_HANDLE ? mk_fs_close(g_state->data) : MK_OK;
    g_state->data = MK_HOST_NO_HANDLE;
    g_state->state = 0;
    return e;
}

// Creates the file for the manager and closes it at once. A row file_number of 1 creates the
// index; any other number creates the data file.
mk_error mk_content_cache_create_row(mk_db_file_desc* row, const char* full_name) {
    if (!row) return MK_ERR_CCACHE_BAD_ARG;
    if (row->file_number == 1) {
        mk_db* db = nullptr;
        mk_error e = mk_content_cache_create_index(&db, full_name);
        if (db) mk_db_close(&db);
        return e;
    }
    mk_host_handle h = MK_HOST_NO_HANDLE;
    mk_error e = mk_content_cache_create_data(&h, full_name);
    if (h != MK_HOST_NO_HANDLE) mk_fs_close(h);
    return e;
}

mk_error mk_content_cache_open_row(mk_db_file_desc* row, const char* full_name, uint32_t mode,
                                   uint32_t file_number) {
    if (!row) return MK_ERR_CCACHE_BAD_ARG;
    // Any mode without MK_DBM_WRITE opens read-only.
    const uint8_t read_only = (mode & MK_DBM_WRITE) ? 0 : 1;
    // The file_number argument, not row->file_number, chooses the file; any number but 1 goes to
    // open_data, which refuses everything except 2.
    if (file_number == 1) return mk_content_cache_open_index(&row->db, full_name, read_only, file_number);
    return mk_content_cache_open_data(&row->file, full_name, read_only, file_number);
}

mk_error mk_content_cache_close_row(mk_db_file_desc* row, uint32_t file_number) {
    mk_error e = file_number == 1 ? mk_content_cache_close_index(file_number)
                                  : mk_content_cache_close_data(file_number);
    // A null row is allowed, and the row is cleared even when the close fails.
    if (row) {
        row->db = nullptr;
        row->file = MK_HOST_NO_HANDLE;
    }
    return e;
}
