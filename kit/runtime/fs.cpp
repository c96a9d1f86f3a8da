// The kit file system over volume 0 of the host file layer.
#include "kit/runtime/fs.h"

#include <atomic>
#include <cstring>

#include "kit/runtime/mem.h"

namespace {

constexpr int32_t k_volume = 0;

std::atomic<bool> g_started{false};
std::atomic<mk_error> g_current{MK_OK};
std::atomic<mk_error> g_sticky{MK_OK};

// Keeps a failure as the current error and, when none is kept yet, as the sticky one.
void record(mk_error e) {
    // Successes are ignored, so a call that works never clears the current or sticky error left by
    // an earlier failure.
    if (e == MK_OK) return;
    g_current.store(e);
    // "Not found" becomes the current error only; existence checks such as mk_fs_exists and
    // mk_fs_open's pre-check report it without filling the sticky slot.
    if (e != MK_FS_ERR_NOT_FOUND) {
        mk_error none = MK_OK;
        // The exchange only succeeds while the sticky slot is still MK_OK, so the first qualifying
        // failure wins, even when two threads fail at once.
        g_sticky.compare_exchange_strong(none, e);
    }
}

bool check_started() {
    if (g_started.load()) return true;
    record(mk_err(MK_MOD_FS, MK_ERR_NOT_STARTED));
    return false;
}

// The code of a failed handle operation: a bad handle or the host's I/O failure.
mk_error handle_failure() {
    // Taking the error also clears volume 0's error cell, so a stale host code cannot leak into
    // the next handle or seek failure.
    return mk_host_take_error(k_volume) == MK_HOST_BAD_ARG ? MK_FS_ERR_BAD_HANDLE : MK_FS_ERR_IO;
}

// READ_WRITE takes precedence over WRITE and both host bits are kept; with neither bit set the
// file is opened for reading. NO_CHECK, PASS and EXCLUSIVE pass through at their own values.
uint32_t host_flags(uint32_t flags) {
    uint32_t host;
    if (flags & MK_FS_READ_WRITE)
        host = MK_HOST_READ_WRITE | ((flags & MK_FS_WRITE) ? uint32_t{MK_HOST_WRITE} : 0u);
    else if (flags & MK_FS_WRITE)
        host = MK_HOST_WRITE;
    else
        host = MK_HOST_READ;
    if (flags & MK_FS_AT_END) host |= MK_HOST_AT_END;
    return host | (flags & (MK_FS_NO_CHECK | MK_FS_PASS | MK_FS_EXCLUSIVE));
}

int32_t fail(mk_error e) {
    record(e);
    return -1;
}

// A host call on a handle that answers a host code; its "bad argument" is a bad handle.
mk_error handle_call(int32_t (*call)(mk_host_handle), mk_host_handle handle) {
    // A stopped module answers without calling the host, so the handle is left as it was.
    if (!check_started()) return mk_err(MK_MOD_FS, MK_ERR_NOT_STARTED);
    int32_t code = call(handle);
    // The host code is already in hand; clearing the cell keeps it from being read again by a
    // later handle_failure or seek.
    mk_host_take_error(k_volume);
    // A bad argument on a handle call can only be the handle itself. Any other code goes through
    // the module map, where the host's I/O code 3 has no case of its own and falls to
    // MK_FS_ERR_IO.
    mk_error e = code == MK_HOST_BAD_ARG ? MK_FS_ERR_BAD_HANDLE : mk_fs_map_host_code(code);
    record(e);
    return e;
}

}  // namespace

mk_error mk_fs_map_host_code(int32_t host_code) {
    switch (host_code) {
        case MK_HOST_OK:
            return MK_OK;
        case MK_HOST_BAD_ARG:
            return mk_err(MK_MOD_FS, MK_ERR_BAD_ARG);
        case MK_HOST_NOMEM:
            return mk_err(MK_MOD_FS, MK_ERR_NOMEM);
        case MK_HOST_DENIED:
            return MK_FS_ERR_BAD_HANDLE;
        case MK_HOST_MISSING:
            return MK_FS_ERR_NOT_FOUND;
        case MK_HOST_EXISTS:
            return MK_FS_ERR_EXISTS;
        case MK_HOST_OTHER:
            return MK_FS_ERR_OTHER;
        default:
            return MK_FS_ERR_IO;
    }
}

mk_error mk_fs_init() {
    if (g_started.load()) {
        record(mk_err(MK_MOD_FS, MK_ERR_STARTED));
        return mk_err(MK_MOD_FS, MK_ERR_STARTED);
    }
    // Both error cells are reset before g_started is set, so failures from an earlier session do
    // not carry into the new one.
    mk_host_volume_start(k_volume);
    g_current.store(MK_OK);
    g_sticky.store(MK_OK);
    g_started.store(true);
    return MK_OK;
}

mk_error mk_fs_shutdown() {
    // The exchange lets only one of two concurrent shutdowns succeed; a second shutdown is not
    // recorded as an error.
    if (!g_started.exchange(false)) return mk_err(MK_MOD_FS, MK_ERR_NOT_STARTED);
    return MK_OK;
}

mk_error mk_fs_state() { return mk_err(MK_MOD_FS, g_started.load() ? MK_ERR_STARTED : MK_ERR_NOT_STARTED); }

// No started check: the base folder can be set before mk_fs_init. Any host refusal, including a
// path too long once "/" is appended, is reported as MK_FS_ERR_IO.
mk_error mk_fs_set_base_dir(const char* path, size_t length) {
    if (path == nullptr) {
        record(mk_err(MK_MOD_FS, MK_ERR_BAD_ARG));
        return mk_err(MK_MOD_FS, MK_ERR_BAD_ARG);
    }
    if (mk_host_set_base_dir(0, path, length) != MK_HOST_OK) {
        record(MK_FS_ERR_IO);
        return MK_FS_ERR_IO;
    }
    return MK_OK;
}

mk_host_handle mk_fs_open(const char* path, uint32_t flags) {
    if (!check_started()) return MK_HOST_NO_HANDLE;
    // mk_fs_exists records "not found" itself, so this path returns without calling fail.
    if (!(flags & MK_FS_NO_CHECK) && !mk_fs_exists(path)) return MK_HOST_NO_HANDLE;
    mk_host_handle h = mk_host_file_open(k_volume, path, host_flags(flags));
    if (h == MK_HOST_NO_HANDLE) {
        // Whatever the host reason (no free slot, fopen failure, a folder), the kit reports
        // MK_FS_ERR_IO.
        mk_host_take_error(k_volume);
        return fail(MK_FS_ERR_IO);
    }
    return h;
}

mk_host_handle mk_fs_create(const char* path, uint32_t flags, uint32_t attribute) {
    if (!check_started()) return MK_HOST_NO_HANDLE;
    // The exclusive check is made here because the host's create empties an existing file.
    if ((flags & MK_FS_EXCLUSIVE) && mk_host_file_exists(path)) return fail(MK_FS_ERR_EXISTS);
    mk_host_handle h = mk_host_file_create(k_volume, path, host_flags(flags), attribute);
    if (h == MK_HOST_NO_HANDLE) {
        mk_host_take_error(k_volume);
        return fail(MK_FS_ERR_IO);
    }
    return h;
}

mk_error mk_fs_close(mk_host_handle handle) { return handle_call(mk_host_file_close, handle); }

mk_error mk_fs_flush(mk_host_handle handle) { return handle_call(mk_host_file_flush, handle); }

int32_t mk_fs_read(mk_host_handle handle, void* buffer, uint32_t count) {
    if (!check_started()) return -1;
    int32_t n = mk_host_file_read(handle, buffer, count);
    // A read at the end of the file answers 0, which is not a failure.
    return n < 0 ? fail(handle_failure()) : n;
}

int32_t mk_fs_write(mk_host_handle handle, const void* buffer, uint32_t count) {
    if (!check_started()) return -1;
    int32_t n = mk_host_file_write(handle, buffer, count);
    return n < 0 ? fail(handle_failure()) : n;
}

int32_t mk_fs_read_at(mk_host_handle handle, uint32_t offset, void* buffer, uint32_t count) {
    // The seek takes an int32_t, so for example offset 0x80000000 is refused before it could turn
    // negative.
    if (offset > static_cast<uint32_t>(INT32_MAX)) return fail(mk_err(MK_MOD_FS, MK_ERR_BAD_ARG));
    // A failed seek has already recorded its own error.
    if (mk_fs_seek(handle, static_cast<int32_t>(offset), MK_FS_SEEK_START) < 0) return -1;
    return mk_fs_read(handle, buffer, count);
}

int32_t mk_fs_write_at(mk_host_handle handle, uint32_t offset, const void* buffer, uint32_t count) {
    if (offset > static_cast<uint32_t>(INT32_MAX)) return fail(mk_err(MK_MOD_FS, MK_ERR_BAD_ARG));
    if (mk_fs_seek(handle, static_cast<int32_t>(offset), MK_FS_SEEK_START) < 0) return -1;
    return mk_fs_write(handle, buffer, count);
}

int32_t mk_fs_seek(mk_host_handle handle, int32_t offset, int32_t whence) {
    if (!check_started()) return -1;
    if (whence < MK_FS_SEEK_START || whence > MK_FS_SEEK_END) return fail(mk_err(MK_MOD_FS, MK_ERR_BAD_ARG));
    // The kit's origins 0..2 are passed as whence + 1. The host's end origin subtracts the offset,
    // so with a size of 100, offset 10 from the end lands at 90.
    int32_t position = mk_host_file_seek(handle, offset, whence + 1);
    if (position >= 0) return position;
    int32_t code = mk_host_take_error(k_volume);
    // A host "bad argument" of a seek is a bad handle unless the target was out of range; the host
    // tells them apart only by whether the handle still answers.
    bool handle_ok = code == MK_HOST_BAD_ARG && mk_host_file_seek(handle, 0, MK_HOST_FROM_CURRENT) >= 0;
    if (code == MK_HOST_BAD_ARG) mk_host_take_error(k_volume);
    // Examples: a seek to -5 on a live handle gives bad argument, the same seek on a closed handle
    // gives bad handle, and an fseeko failure gives I/O.
    return fail(code != MK_HOST_BAD_ARG
                    ? MK_FS_ERR_IO
                    : (handle_ok ? mk_err(MK_MOD_FS, MK_ERR_BAD_ARG) : MK_FS_ERR_BAD_HANDLE));
}

int32_t mk_fs_tell(mk_host_handle handle) { return mk_fs_seek(handle, 0, MK_FS_SEEK_CURRENT); }

// The position is saved, the end is found, and the position is restored. If the restore fails, the
// file is left at its end.
int32_t mk_fs_size(mk_host_handle handle) {
    int32_t here = mk_fs_tell(handle);
    if (here < 0) return -1;
    int32_t end = mk_fs_seek(handle, 0, MK_FS_SEEK_END);
    if (end < 0) return -1;
    if (mk_fs_seek(handle, here, MK_FS_SEEK_START) != here) return -1;
    return end;
}

int32_t mk_fs_extend(mk_host_handle handle, uint32_t length) {
    // Seeking to the end both measures the file and places the writes after its content; the file
    // is left at `length`.
    int32_t size = mk_fs_seek(handle, 0, MK_FS_SEEK_END);
    if (size < 0) return -1;
    // A length equal to the size writes nothing and answers the length.
    if (length > static_cast<uint32_t>(INT32_MAX) || length < static_cast<uint32_t>(size))
        return fail(mk_err(MK_MOD_FS, MK_ERR_BAD_ARG));
    static const uint8_t k_zeros[1024] = {};
    uint32_t have = static_cast<uint32_t>(size);
    while (have < length) {
        // Each write is at most one zero block. Growing from 1500 to 4000 bytes writes 1024, 1024
        // and then 452 bytes.
        uint32_t n = length - have < sizeof k_zeros ? length - have : static_cast<uint32_t>(sizeof k_zeros);
        if (mk_fs_write(handle, k_zeros, n) != static_cast<int32_t>(n)) return -1;
        have += n;
    }
    return static_cast<int32_t>(length);
}

namespace {

int32_t read_line(mk_host_handle handle, char* buffer, uint32_t size, bool strip) {
    if (!check_started()) return -1;
    if (buffer == nullptr || size < 2) return fail(mk_err(MK_MOD_FS, MK_ERR_BAD_ARG));
    // The start position is taken first so the excess read past the line can be given back with an
    // absolute seek.
    int32_t start = mk_fs_tell(handle);
    if (start < 0) return -1;
    // One read of size - 1 bytes leaves room for the terminator, so buffer[taken] stays in bounds.
    int32_t got = mk_fs_read(handle, buffer, size - 1);
    if (got < 0) return -1;
    int32_t taken = got;
    if (const void* end = std::memchr(buffer, '\n', static_cast<size_t>(got))) {
        taken = static_cast<int32_t>(static_cast<const char*>(end) - buffer) + 1;
        // With size 8 and the text "ab\ncdef...", 7 bytes are read, taken is 3, and the file is
        // moved back to start + 3. When the line feed is the last byte read, the file is already
        // in place and no seek is made.
        if (taken < got && mk_fs_seek(handle, start + taken, MK_FS_SEEK_START) < 0) return -1;
    }
    buffer[taken] = '\0';
    // Only a line that ends in a line feed is stripped; a part of a longer line keeps all its
    // bytes.
    if (strip && taken > 0 && buffer[taken - 1] == '\n') {
        int32_t cut = taken - 1;
        if (cut > 0 && buffer[cut - 1] == '\r') --cut;
        buffer[cut] = '\0';
    }
    return taken;
}

// A path operation of the host layer answering a host code.
mk_error path_result(int32_t host_code) {
    mk_error e = mk_fs_map_host_code(host_code);
    record(e);
    return e;
}

mk_error fail_with(mk_error e) {
    record(e);
    return e;
}

}  // namespace

int32_t mk_fs_read_line(mk_host_handle handle, char* buffer, uint32_t size) {
    return read_line(handle, buffer, size, false);
}

int32_t mk_fs_read_line_stripped(mk_host_handle handle, char* buffer, uint32_t size) {
    return read_line(handle, buffer, size, true);
}

mk_error mk_fs_delete(const char* path) {
    if (!check_started()) return mk_err(MK_MOD_FS, MK_ERR_NOT_STARTED);
    return path_result(mk_host_file_delete(path));
}

mk_error mk_fs_set_attributes(const char* path, uint32_t attribute) {
    if (!check_started()) return mk_err(MK_MOD_FS, MK_ERR_NOT_STARTED);
    return path_result(mk_host_file_set_attributes(path, attribute));
}

int32_t mk_fs_exists(const char* path) {
    if (!check_started()) return 0;
    if (mk_host_file_exists(path)) return 1;
    record(MK_FS_ERR_NOT_FOUND);
    return 0;
}

mk_error mk_fs_get_attributes(const char* path, uint32_t* attribute) {
    if (!check_started()) return mk_err(MK_MOD_FS, MK_ERR_NOT_STARTED);
    return path_result(mk_host_file_get_attributes(path, attribute));
}

mk_error mk_fs_path_size(const char* path, uint32_t* size) {
    if (!check_started()) return mk_err(MK_MOD_FS, MK_ERR_NOT_STARTED);
    return path_result(mk_host_file_size(path, size));
}

mk_error mk_fs_move(const char* from, const char* to) {
    if (!check_started()) return mk_err(MK_MOD_FS, MK_ERR_NOT_STARTED);
    return path_result(mk_host_file_move(from, to));
}

mk_error mk_fs_copy(const char* from, const char* to, int32_t fail_if_exists) {
    constexpr uint32_t k_block = 512 * 1024;
    if (!check_started()) return mk_err(MK_MOD_FS, MK_ERR_NOT_STARTED);
    uint32_t attribute = 0;
    // A null or empty target is refused before the source is touched.
    if (to == nullptr || *to == '\0') return fail_with(mk_err(MK_MOD_FS, MK_ERR_BAD_ARG));
    if (mk_error e = path_result(mk_host_file_get_attributes(from, &attribute)); e != MK_OK) return e;
    // The host reports a folder as exactly MK_HOST_ATTR_DIRECTORY.
    if (attribute == MK_HOST_ATTR_DIRECTORY) return fail_with(MK_FS_ERR_IO);
    // Creating the target empties it, so a target that is the source is refused first.
    if (mk_host_file_same(from, to)) return fail_with(mk_err(MK_MOD_FS, MK_ERR_BAD_ARG));
    // The target is also created with MK_FS_EXCLUSIVE, so the existence check is made again at
    // creation.
    if (fail_if_exists && mk_host_file_exists(to)) return fail_with(MK_FS_ERR_EXISTS);
    void* block = mk_mem_alloc(k_block);
    if (block == nullptr) return fail_with(mk_err(MK_MOD_FS, MK_ERR_NOMEM));
    mk_host_handle in = mk_fs_open(from, MK_FS_READ);
    mk_host_handle out = MK_HOST_NO_HANDLE;
    if (in != MK_HOST_NO_HANDLE)
        out = mk_fs_create(to, MK_FS_WRITE | (fail_if_exists ? uint32_t{MK_FS_EXCLUSIVE} : 0u),
                           MK_HOST_ATTR_NORMAL);
    bool ok = in != MK_HOST_NO_HANDLE && out != MK_HOST_NO_HANDLE;
    while (ok) {
        int32_t got = mk_fs_read(in, block, k_block);
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = mk_fs_write(out, block, static_cast<uint32_t>(got)) == got;
    }
    mk_mem_free(block);
    // Each failing call above records its own code, so the current error names the step that
    // stopped the copy.
    mk_error e = ok ? MK_OK : g_current.load();
    if (in != MK_HOST_NO_HANDLE) mk_fs_close(in);
    if (out != MK_HOST_NO_HANDLE) {
        // The steps run in order (flush, close, attributes) and the first failure is kept.
        // Attributes come last, so a read-only source does not block writing the copy.
        if (e == MK_OK) e = mk_fs_flush(out);
        mk_error closed = mk_fs_close(out);
        if (e == MK_OK) e = closed;
        if (e == MK_OK) e = mk_fs_set_attributes(to, attribute);
        // The target is removed only when this call created it.
        if (e != MK_OK) mk_host_file_delete(to);
    }
    return e;
}

mk_error mk_fs_get_base_dir(char* out, size_t capacity) {
    if (!check_started()) return mk_err(MK_MOD_FS, MK_ERR_NOT_STARTED);
    if (out == nullptr) return fail_with(mk_err(MK_MOD_FS, MK_ERR_BAD_ARG));
    // The host refuses when the text and its terminator do not fit: "/data/" needs a capacity of
    // 7.
    if (mk_host_get_base_dir(0, out, capacity) != MK_HOST_OK)
        return fail_with(mk_err(MK_MOD_FS, MK_ERR_SMALL));
    return MK_OK;
}

mk_error mk_fs_last_error() {
    mk_error e = g_current.load();
    // Reading re-records the current error, so after a take a current error other than "not found"
    // fills the sticky slot again.
    record(e);
    return e;
}

// Reading and clearing happen in one step, so a concurrent failure is either returned now or kept
// for the next take.
mk_error mk_fs_take_first_error() { return g_sticky.exchange(MK_OK); }

void mk_fs_clear_first_error() { g_sticky.store(MK_OK); }
