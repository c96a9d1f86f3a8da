// Update data files (see datafiles.h).
#include "kit/localdb/datafiles.h"

#include <vector>

#include "kit/localdb/dbheader.h"
#include "kit/runtime/byteorder.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"

namespace {

// Files held open for the update data: one core index (file 3 or 5), one core data file (4 or 6),
// the archive index (file 1) and part files numbered from 10.
struct State {
    mk_db* index = nullptr;  // file 3 or 5
    // Records which of 3 or 5 is in index, so close(n) acts only for the matching number;
    // data_number does the same for 4 and 6.
    uint32_t index_number = 0;
    mk_host_handle data = MK_HOST_NO_HANDLE;  // file 4 or 6
    uint32_t data_number = 0;
    mk_db* archive = nullptr;  // file 1
    // Slot i holds part file 10 + i. It starts with 5 slots and doubles on demand.
    std::vector<mk_host_handle> parts;
};

State* g_state = nullptr;

// The archive index accepts format words 0, 1 and 2, while a core index needs exactly 1. A file
// whose format is refused is closed before returning.
mk_error open_index(mk_db** out, const char* path, uint8_t read_only, bool archive) {
    if (!out || !path) return MK_ERR_DF_NULL;
    *out = nullptr;
    mk_db* db = nullptr;
    mk_error e = mk_db_open(&db, path, read_only ? MK_DB_READ : MK_DB_READ_WRITE, mk_db_conversion_options());
    if (e != MK_OK) return e;
    mk_db_info info{};
    e = mk_db_get_info(db, &info);
    if (e == MK_OK && (archive ? info.format_word >= 3 : info.format_word != 1)) e = MK_ERR_DF_FORMAT;
    if (e != MK_OK) {
        mk_db_close(&db);
        return e;
    }
    *out = db;
    return MK_OK;
}

// Checks the data-file header and the 8 bytes after it. The first 4 of those bytes must read 1:
// big-endian for core data, little-endian for parts.
mk_error open_data(mk_host_handle* out, const char* path, uint8_t read_only, bool big_endian_body) {
    if (!out || !path) return MK_ERR_DF_NULL;
    *out = MK_HOST_NO_HANDLE;
    mk_host_handle h = mk_fs_open(path, read_only ? MK_FS_READ : (MK_FS_READ_WRITE | MK_FS_AT_END));
    if (h == MK_HOST_NO_HANDLE) {
        mk_error e = mk_fs_last_error();
        return e != MK_OK ? e : MK_ERR_DF_NO_HANDLE;
    }
    mk_db_file_header* header = nullptr;
    mk_error e = mk_db_header_read_file(h, &header);
    if (e == MK_OK) {
        uint8_t body[8];
        // header->size is used as the offset where the body starts.
        const int32_t got = mk_fs_read_at(h, header->size, body, sizeof body);
        if (got < 0) {
            e = mk_fs_last_error();
            if (e == MK_OK) e = MK_ERR_DF_FORMAT;
        } else if (got != static_cast<int32_t>(sizeof body)) {
            e = MK_ERR_DF_FORMAT;
        } else if ((big_endian_body ? mk_load_be32(body) : mk_load_le32(body)) != 1) {
            e = MK_ERR_DF_FORMAT;
        }
    }
    mk_db_header_free(&header);
    if (e != MK_OK) {
        mk_fs_close(h);
        return e;
    }
    *out = h;
    return MK_OK;
}

bool is_index(uint32_t n) { return n == 3 || n == 5; }
bool is_data(uint32_t n) { return n == 4 || n == 6; }
bool is_part(uint32_t n) { return n >= 10 && n < 10 + MK_DF_MAX_PARTS; }

}  // namespace

mk_error mk_datafiles_init() {
    if (g_state) return MK_ERR_CONTENT_STARTED;
    g_state = mk_new_nothrow<State>();
    if (!g_state) return MK_ERR_CONTENT_NOMEM;
    // Five part slots to start with; mk_datafiles_part_slots reports the current number.
    g_state->parts.assign(5, MK_HOST_NO_HANDLE);
    return MK_OK;
}

mk_error mk_datafiles_shutdown() {
    if (!g_state) return MK_ERR_CONTENT_NOT_STARTED;
    // Shutdown is refused while any file, parts included, is still open.
    bool open = g_state->index || g_state->archive || g_state->data != MK_HOST_NO_HANDLE;
    for (mk_host_handle h : g_state->parts) open = open || h != MK_HOST_NO_HANDLE;
    if (open) return MK_ERR_CONTENT_STARTED;
    delete g_state;
    g_state = nullptr;
    return MK_OK;
}

mk_error mk_datafiles_state() { return g_state ? MK_ERR_CONTENT_STARTED : MK_ERR_CONTENT_NOT_STARTED; }

uint32_t mk_datafiles_part_slots() { return g_state ? static_cast<uint32_t>(g_state->parts.size()) : 0; }

// Numbers 1, 3 and 5 open index files; 4, 6 and part numbers open plain files; any other number is
// MK_ERR_CONTENT_BAD_ARG. A slot that already holds a handle answers MK_ERR_DF_IN_USE and is not
// replaced.
mk_error mk_datafiles_open(uint32_t n, const char* path, uint8_t read_only) {
    if (!g_state) return MK_ERR_CONTENT_NOT_STARTED;
    if (!path) return MK_ERR_CONTENT_BAD_ARG;
    State& s = *g_state;
    mk_error e = MK_OK;
    if (n == 1 || is_index(n)) {
        // One field serves both 3 and 5, so while 3 is open an open of 5 is refused as in use.
        mk_db*& field = n == 1 ? s.archive : s.index;
        if (field) return MK_ERR_DF_IN_USE;
        mk_db* db = nullptr;
        e = n == 1 ? mk_datafile_open_archive_index(&db, path, read_only)
                   : mk_datafile_open_core_index(&db, path, read_only);
        if (e != MK_OK) return e;
        if (!db) return MK_ERR_DF_NO_HANDLE;
        field = db;
        if (n != 1) s.index_number = n;
        return MK_OK;
    }
    if (is_data(n) || is_part(n)) {
        mk_host_handle* field = &s.data;
        if (is_part(n)) {
            const uint32_t slot = n - 10;
            // Doubles until the slot fits. Part 22 is slot 12, so 5 slots become 10 and then 20. A
            // failed resize leaves the existing slots as they were.
            while (slot >= s.parts.size()) {
                try {
                    s.parts.resize(s.parts.size() * 2, MK_HOST_NO_HANDLE);
                } catch (...) {
                    return MK_ERR_CONTENT_NOMEM;
                }
            }
            field = &s.parts[slot];
        }
        if (*field != MK_HOST_NO_HANDLE) return MK_ERR_DF_IN_USE;
        mk_host_handle h = MK_HOST_NO_HANDLE;
        e = is_part(n) ? mk_datafile_open_part(&h, path, read_only)
                       : mk_datafile_open_core_data(&h, path, read_only);
        if (e != MK_OK) return e;
        if (h == MK_HOST_NO_HANDLE) return MK_ERR_DF_NO_HANDLE;
        *field = h;
        if (is_data(n)) s.data_number = n;
        return MK_OK;
    }
    return MK_ERR_CONTENT_BAD_ARG;
}

mk_error mk_datafiles_close(uint32_t n) {
    if (!g_state) return MK_ERR_CONTENT_NOT_STARTED;
    State& s = *g_state;
    if (n == 1) return s.archive ? mk_datafile_close_index(&s.archive) : MK_OK;
    // Closing 3 while 5 is open, or 4 while 6 is open, succeeds without closing anything.
    if (is_index(n)) return s.index && s.index_number == n ? mk_datafile_close_index(&s.index) : MK_OK;
    if (is_data(n))
        return s.data != MK_HOST_NO_HANDLE && s.data_number == n ? mk_datafile_close(&s.data) : MK_OK;
    if (is_part(n)) {
        const uint32_t slot = n - 10;
        // Closing a part that was never opened succeeds, even when its slot lies beyond the
        // current slots.
        if (slot >= s.parts.size() || s.parts[slot] == MK_HOST_NO_HANDLE) return MK_OK;
        return mk_datafile_close(&s.parts[slot]);
    }
    return MK_ERR_CONTENT_BAD_ARG;
}

mk_db* mk_datafiles_index() { return g_state ? g_state->index : nullptr; }
mk_db* mk_datafiles_archive_index() { return g_state ? g_state->archive : nullptr; }
mk_host_handle mk_datafiles_data() { return g_state ? g_state->data : MK_HOST_NO_HANDLE; }
mk_host_handle mk_datafiles_part(uint32_t n) {
    // n - 10 is computed only after is_part has made sure n is at least 10.
    if (!g_state || !is_part(n) || n - 10 >= g_state->parts.size()) return MK_HOST_NO_HANDLE;
    return g_state->parts[n - 10];
}

// Opens through mk_datafiles_open, then copies the stored handle into the row: db for 1, 3 and 5,
// file for every other number.
mk_error mk_datafiles_open_row(mk_db_file_desc* row, const char* full_name, uint32_t mode, uint32_t n) {
    if (!g_state) return MK_ERR_CONTENT_NOT_STARTED;
    if (!row || !full_name) return MK_ERR_CONTENT_BAD_ARG;
    mk_error e = mk_datafiles_open(n, full_name, (mode & MK_DBM_WRITE) ? 0 : 1);
    if (e != MK_OK) return e;
    if (n == 1)
        row->db = g_state->archive;
    else if (is_index(n))
        row->db = g_state->index;
    else
        row->file = is_part(n) ? g_state->parts[n - 10] : g_state->data;
    return MK_OK;
}

mk_error mk_datafiles_close_row(mk_db_file_desc* row, uint32_t n) {
    if (!g_state) return MK_ERR_CONTENT_NOT_STARTED;
    if (!row) return MK_ERR_CONTENT_BAD_ARG;
    mk_error e = mk_datafiles_close(n);
    // Both row handles are cleared even when the close fails.
    row->db = nullptr;
    row->file = MK_HOST_NO_HANDLE;
    return e;
}

mk_error mk_datafile_open_archive_index(mk_db** out, const char* path, uint8_t read_only) {
    return open_index(out, path, read_only, true);
}

mk_error mk_datafile_open_core_index(mk_db** out, const char* path, uint8_t read_only) {
    return open_index(out, path, read_only, false);
}

mk_error mk_datafile_open_part(mk_host_handle* out, const char* path, uint8_t read_only) {
    return open_data(out, path, read_only, false);
}

mk_error mk_datafile_open_core_data(mk_host_handle* out, const char* path, uint8_t read_only) {
    return open_data(out, path, read_only, true);
}

mk_error mk_datafile_close_index(mk_db** db) {
    if (!db) return MK_ERR_DF_NULL;
    if (!*db) return MK_OK;
    return mk_db_close(db);  // clears *db whatever the close answers
}

// A null pointer is an error, but an empty handle closes as MK_OK. The handle is cleared even when
// the close fails.
mk_error mk_datafile_close(mk_host_handle* file) {
    if (!file) return MK_ERR_DF_NULL;
    if (*file == MK_HOST_NO_HANDLE) return MK_OK;
    mk_error e = mk_fs_close(*file);
    *file = MK_HOST_NO_HANDLE;
    return e;
}
