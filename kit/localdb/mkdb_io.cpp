// MKDB engine: file access through the kit file system and the engine-wide 512-byte read buffer.
// (The word conversion between file and host order is inline in mkdb_internal.h.)
#include <cstring>

#include "kit/localdb/mkdb_internal.h"
#include "kit/runtime/fs.h"

namespace mkdb {

namespace {

// Remembers the last read of exactly 512 bytes, so that the "first 512 bytes" read of an object
// that follows a node read of the same offset costs nothing.
struct ReadBuffer {
    bool valid = false;
    mk_host_handle file = MK_NO_FILE;
    uint32_t offset = 0;
    uint8_t bytes[512];
};
ReadBuffer g_read_buffer;

}  // namespace

bool in_file(const mk_db* db, uint32_t offset, uint32_t length) {
    return static_cast<uint64_t>(offset) + length <= db->file_size;
}

void read_buffer_reset() { g_read_buffer.valid = false; }

void read_buffer_forget(mk_host_handle file) {
    if (g_read_buffer.file == file) g_read_buffer.valid = false;
}

mk_error read_some(mk_db* db, uint32_t offset, void* buffer, uint32_t count, uint32_t* got) {
    *got = 0;
    if (count == 0) return MK_OK;
    if (count == 512 && g_read_buffer.valid && g_read_buffer.file == db->file &&
        g_read_buffer.offset == offset) {
        std::memcpy(buffer, g_read_buffer.bytes, 512);
        *got = 512;
        return MK_OK;
    }
    int32_t n = mk_fs_read_at(db->file, offset, buffer, count);
    if (n < 0) return MK_ERR_DB_SHORT;
    *got = static_cast<uint32_t>(n);
    if (count == 512 && n == 512) {
        g_read_buffer.valid = true;
        g_read_buffer.file = db->file;
        g_read_buffer.offset = offset;
        std::memcpy(g_read_buffer.bytes, buffer, 512);
    }
    return MK_OK;
}

mk_error read_exact(mk_db* db, uint32_t offset, void* buffer, uint32_t count) {
    if (!in_file(db, offset, count)) return MK_ERR_DB_SHORT;
    uint32_t got = 0;
    mk_error e = read_some(db, offset, buffer, count, &got);
    if (e != MK_OK) return e;
    return got == count ? MK_OK : MK_ERR_DB_SHORT;
}

mk_error write_exact(mk_db* db, uint32_t offset, const void* buffer, uint32_t count) {
    if (g_read_buffer.valid && g_read_buffer.file == db->file &&
        static_cast<uint64_t>(offset) < static_cast<uint64_t>(g_read_buffer.offset) + 512 &&
        static_cast<uint64_t>(offset) + count > g_read_buffer.offset) {
        g_read_buffer.valid = false;
    }
    if (count == 0) return MK_OK;
    int32_t n = mk_fs_write_at(db->file, offset, buffer, count);
    if (n < 0 || static_cast<uint32_t>(n) != count) return MK_ERR_DB_SHORT;
    if (offset + count > db->file_size) db->file_size = offset + count;
    return MK_OK;
}

// Kit open flags of an engine mode. Every mode that writes opens the file for reading and writing
// with its content kept, so that an open never empties a database.
uint32_t kit_flags_for_mode(uint32_t mode) {
    if (mode & (MK_DB_WRITE | MK_DB_APPEND)) return MK_FS_READ_WRITE | MK_FS_AT_END;
    return MK_FS_READ;
}

}  // namespace mkdb
