// The host file layer over C-library streams.
//
// Every operating-system call is made once, without retries. The table, the error cells and the
// base folders sit behind one lock, so the user-interface thread and a worker may both use files.
#include "kit/runtime/hostfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int k_volumes = 4;
constexpr int k_slots = 16;

struct Slot {
    FILE* file = nullptr;
    uint32_t flags = 0;
    char path[MK_HOST_PATH_MAX + 1] = {};
    uint32_t position = 0;
    uint32_t size = 0;
    char last = 0;  // 'r' or 'w': a stream switching between the two must be positioned first
    // For a replacement: the file it replaces, as the operating system takes the path; the slot's
    // own file is then the temporary one. Empty otherwise.
    char target[MK_HOST_PATH_MAX + 1] = {};
};

struct Volume {
    Slot slots[k_slots];
    int32_t error = 0;
    bool started = false;
};

std::mutex g_lock;
Volume g_volumes[k_volumes];
char g_base_dirs[3][MK_HOST_BASE_DIR_MAX + 1];
mk_host_fault g_fault = {MK_HOST_FAULT_NONE, 0, 0, false};

// The access part of the flags; the higher bits are carried without effect.
uint32_t access_of(uint32_t flags) { return flags & 7u; }

bool valid_for_open(uint32_t flags) { return access_of(flags) == 0 || (flags & 3u) != 0; }
bool may_read(uint32_t flags) { return access_of(flags) == 0 || (flags & MK_HOST_READ_WRITE) != 0; }
bool may_write(uint32_t flags) { return access_of(flags) != 0; }

const char* mode_of(uint32_t flags) {
    if (access_of(flags) == 0) return "rb";
    if (flags & MK_HOST_WRITE) return (flags & MK_HOST_AT_END) ? "a+b" : "wb";
    return (flags & MK_HOST_AT_END) ? "r+b" : "w+b";
}

// Does the installed fault strike this call? Counts down its skips under the lock.
bool strikes(mk_host_fault_kind kind, uint32_t* bytes = nullptr) {
    if (g_fault.kind != kind) return false;
    if (g_fault.skip > 0) {
        --g_fault.skip;
        return false;
    }
    if (bytes) *bytes = g_fault.bytes;
    if (!g_fault.persistent) g_fault.kind = MK_HOST_FAULT_NONE;
    return true;
}

// A path as the operating system takes it: "\" turned into "/". Empty when it is unusable.
std::string native_path(const char* path) {
    if (path == nullptr || *path == '\0') return {};
    size_t n = strnlen(path, MK_HOST_PATH_MAX + 1);
    if (n > MK_HOST_PATH_MAX) return {};
    std::string p(path, n);
    for (char& c : p) {
        if (c == '\\') c = '/';
    }
    return p;
}

bool exists(const std::string& p, struct stat* st) { return !p.empty() && ::stat(p.c_str(), st) == 0; }

// The lowest free slot of a volume, or -1.
int free_slot_of(const Volume& volume) {
    for (int i = 0; i < k_slots; ++i) {
        if (volume.slots[i].file == nullptr) return i;
    }
    return -1;
}

// What an open puts in its slot; the path as given, of at most MK_HOST_PATH_MAX characters.
struct OpenFile {
    FILE* file;
    uint32_t flags;
    const char* path;
    uint32_t position;
    uint32_t size;
};

// Fills a free slot with a file just opened and answers its handle.
mk_host_handle fill_slot(int32_t volume_no, int index, const OpenFile& open) {
    Slot& slot = g_volumes[volume_no].slots[index];
    slot.file = open.file;
    slot.flags = open.flags;
    std::memcpy(slot.path, open.path, std::strlen(open.path) + 1);
    slot.position = open.position;
    slot.size = open.size;
    return static_cast<mk_host_handle>((static_cast<uint32_t>(volume_no) << 16) |
                                       static_cast<uint32_t>(index + 1));
}

// The slot of a handle, or null with error 1 recorded on its volume.
Slot* slot_of(mk_host_handle handle, Volume** volume_out) {
    uint32_t h = static_cast<uint32_t>(handle);
    uint32_t v = h >> 16, s = h & 0xFFFFu;
    Volume* volume = &g_volumes[v < k_volumes ? v : 0];
    *volume_out = volume;
    if (handle == MK_HOST_NO_HANDLE || v >= k_volumes || s < 1 || s > k_slots ||
        volume->slots[s - 1].file == nullptr) {
        volume->error = MK_HOST_BAD_ARG;
        return nullptr;
    }
    return &volume->slots[s - 1];
}

// Positions the stream before a change between reading and writing, as C streams require.
bool prepare(Slot* slot, char op) {
    bool ok = slot->last == 0 || slot->last == op || fseeko(slot->file, slot->position, SEEK_SET) == 0;
    slot->last = op;
    return ok;
}

// Checks a read ('r') or write ('w') before it is made: its slot, or null with the volume's error
// set (1 for bad arguments, 3 for a file not open for it).
Slot* transfer_slot(mk_host_handle handle, const void* buffer, uint32_t count, char op, Volume** volume) {
    Slot* slot = slot_of(handle, volume);
    if (slot == nullptr) return nullptr;
    bool in_range = buffer != nullptr && count <= static_cast<uint32_t>(INT32_MAX) &&
                    (op == 'r' || uint64_t{slot->position} + count <= static_cast<uint64_t>(INT32_MAX));
    if (!in_range) {
        (*volume)->error = MK_HOST_BAD_ARG;
        return nullptr;
    }
    bool allowed = op == 'r' ? may_read(slot->flags) : may_write(slot->flags);
    if (!allowed || (count > 0 && !prepare(slot, op))) {
        (*volume)->error = MK_HOST_IO;
        return nullptr;
    }
    return slot;
}

// Measures a stream's size and leaves it at `position`.
bool measure(FILE* f, uint32_t position, uint32_t* size) {
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    off_t end = ftello(f);
    if (end < 0 || end > static_cast<off_t>(INT32_MAX)) return false;
    if (fseeko(f, position, SEEK_SET) != 0) return false;
    *size = static_cast<uint32_t>(end);
    return true;
}

// Flushes a stream and, when `durable`, makes its data survive a crash: false on a failure or when
// the flush fault strikes.
bool flush_stream(FILE* f, bool durable) {
    bool ok = std::fflush(f) == 0;
    if (ok && durable) ok = ::fsync(fileno(f)) == 0;
    if (strikes(MK_HOST_FAULT_FLUSH)) ok = false;
    return ok;
}

// Closes a stream: false on a failure or when the close fault strikes. The stream is gone after
// fclose whatever it answers.
bool close_stream(FILE* f) {
    bool ok = std::fclose(f) == 0;
    if (strikes(MK_HOST_FAULT_CLOSE)) ok = false;
    return ok;
}

// The answer of a call on an open file whose outcome is `ok`; a failure is recorded as error 3.
int32_t io_answer(Volume* volume, bool ok) {
    if (ok) return MK_HOST_OK;
    volume->error = MK_HOST_IO;
    return MK_HOST_IO;
}

// The slot that an open on a volume takes once its arguments are checked: its index, or -1 with
// the volume's error set (1 for bad arguments, 3 when no slot is free or the open fault strikes).
int slot_for_open(int32_t volume_no, bool arguments_ok) {
    if (volume_no < 0 || volume_no >= k_volumes) return -1;
    Volume& volume = g_volumes[volume_no];
    if (!arguments_ok) {
        volume.error = MK_HOST_BAD_ARG;
        return -1;
    }
    int free_slot = free_slot_of(volume);
    if (free_slot < 0 || strikes(MK_HOST_FAULT_OPEN)) {
        volume.error = MK_HOST_IO;
        return -1;
    }
    return free_slot;
}

mk_host_handle open_locked(int32_t volume_no, const char* path, uint32_t flags) {
    std::string p = native_path(path);
    int free_slot = slot_for_open(volume_no, !p.empty() && valid_for_open(flags));
    if (free_slot < 0) return MK_HOST_NO_HANDLE;
    Volume& volume = g_volumes[volume_no];
    FILE* f = std::fopen(p.c_str(), mode_of(flags));
    struct stat st;
    if (f != nullptr && (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode))) {
        std::fclose(f);
        f = nullptr;
    }
    if (f == nullptr) {
        volume.error = MK_HOST_IO;
        return MK_HOST_NO_HANDLE;
    }
    uint32_t position = 0, size = 0;
    bool ok = true;
    if (flags & MK_HOST_AT_END) {
        off_t end = -1;
        ok = fseeko(f, 0, SEEK_END) == 0 && (end = ftello(f)) >= 0 && end <= static_cast<off_t>(INT32_MAX);
        position = ok ? static_cast<uint32_t>(end) : 0;
    }
    ok = ok && measure(f, position, &size);
    if (!ok) {
        std::fclose(f);
        volume.error = MK_HOST_IO;
        return MK_HOST_NO_HANDLE;
    }
    return fill_slot(volume_no, free_slot, {f, flags, path, position, size});
}

int32_t set_attributes_locked(const std::string& p, uint32_t attributes) {
    struct stat st;
    if (!exists(p, &st)) return MK_HOST_MISSING;
    mode_t mode = st.st_mode & 07777;
    switch (attributes) {
        case MK_HOST_ATTR_READ_ONLY:
            mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
            break;
        case MK_HOST_ATTR_NORMAL:
        case MK_HOST_ATTR_NORMAL | MK_HOST_ATTR_READ_ONLY:
            mode |= S_IWUSR;
            break;
        case MK_HOST_ATTR_DIRECTORY:
            return S_ISDIR(st.st_mode) ? MK_HOST_OK : MK_HOST_IO;
        default:
            return MK_HOST_BAD_ARG;
    }
    return ::chmod(p.c_str(), mode) == 0 ? MK_HOST_OK : MK_HOST_IO;
}

}  // namespace

mk_host_handle mk_host_file_open(int32_t volume, const char* path, uint32_t flags) {
    std::lock_guard lock(g_lock);
    return open_locked(volume, path, flags);
}

namespace {

// Creates or empties the file, gives it its attributes and opens it; removes it again on failure.
// An owner-only file is made with mode 0600, and one that existed with wider rights is narrowed
// before anything is written to it.
mk_host_handle create_locked(int32_t volume_no, const char* path, uint32_t flags, uint32_t attributes,
                             bool owner_only) {
    std::string p = native_path(path);
    if (slot_for_open(volume_no, !p.empty() && valid_for_open(flags)) < 0) return MK_HOST_NO_HANDLE;
    Volume& volume = g_volumes[volume_no];
    if (owner_only) {
        int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
        bool narrowed = fd >= 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
        if (fd >= 0) ::close(fd);
        if (!narrowed) {
            if (fd >= 0) ::unlink(p.c_str());
            volume.error = MK_HOST_IO;
            return MK_HOST_NO_HANDLE;
        }
    } else {
        FILE* f = std::fopen(p.c_str(), "w+b");
        if (f == nullptr) {
            volume.error = MK_HOST_IO;
            return MK_HOST_NO_HANDLE;
        }
        std::fclose(f);
    }
    mk_host_handle handle = MK_HOST_NO_HANDLE;
    if (set_attributes_locked(p, attributes) == MK_HOST_OK) handle = open_locked(volume_no, path, flags);
    if (handle == MK_HOST_NO_HANDLE) {
        ::unlink(p.c_str());
        volume.error = MK_HOST_IO;
    }
    return handle;
}

}  // namespace

mk_host_handle mk_host_file_create(int32_t volume_no, const char* path, uint32_t flags, uint32_t attributes) {
    std::lock_guard lock(g_lock);
    return create_locked(volume_no, path, flags, attributes, false);
}

mk_host_handle mk_host_file_create_private(int32_t volume_no, const char* path, uint32_t flags) {
    std::lock_guard lock(g_lock);
    return create_locked(volume_no, path, flags, MK_HOST_ATTR_NORMAL, true);
}

int32_t mk_host_file_close(mk_host_handle handle) {
    std::lock_guard lock(g_lock);
    Volume* volume;
    Slot* slot = slot_of(handle, &volume);
    if (slot == nullptr) return MK_HOST_BAD_ARG;
    // The slot is freed whatever the close answers: the stream is gone either way.
    bool ok = close_stream(slot->file);
    if (slot->target[0] != '\0') ::unlink(native_path(slot->path).c_str());
    *slot = Slot{};
    return io_answer(volume, ok);
}

namespace {

// Makes a folder's entries durable: the rename just made in it survives a power failure. A file
// system that cannot sync a folder at all (EINVAL) has nothing more to make durable.
bool sync_folder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    return ok;
}

mk_host_handle replace_open_locked(int32_t volume_no, const char* target, const char* temp, uint32_t flags) {
    std::string to = native_path(target), p = native_path(temp);
    int free_slot = slot_for_open(
        volume_no, !to.empty() && !p.empty() && p != to &&
                       mk_host_folder_of(p, MK_HOST_FOLDER) == mk_host_folder_of(to, MK_HOST_FOLDER) &&
                       (flags == MK_HOST_WRITE || flags == MK_HOST_READ_WRITE));
    if (free_slot < 0) return MK_HOST_NO_HANDLE;
    Volume& volume = g_volumes[volume_no];
    // Made anew, never followed through a link, and for the owner only before anything is in it.
    ::unlink(p.c_str());
    const bool read_back = flags == MK_HOST_READ_WRITE;
    int fd = ::open(p.c_str(), (read_back ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
    FILE* f = nullptr;
    if (fd >= 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) == 0) f = ::fdopen(fd, read_back ? "w+b" : "wb");
    if (f == nullptr) {
        if (fd >= 0) {
            ::close(fd);
            ::unlink(p.c_str());
        }
        volume.error = MK_HOST_IO;
        return MK_HOST_NO_HANDLE;
    }
    std::memcpy(volume.slots[free_slot].target, to.c_str(), to.size() + 1);
    return fill_slot(volume_no, free_slot, {f, flags, temp, 0, 0});
}

// The slot of a replacement's handle, or null with error 1 recorded.
Slot* replacement_of(mk_host_handle handle, Volume** volume) {
    Slot* slot = slot_of(handle, volume);
    if (slot != nullptr && slot->target[0] == '\0') {
        (*volume)->error = MK_HOST_BAD_ARG;
        return nullptr;
    }
    return slot;
}

}  // namespace

mk_host_handle mk_host_replace_open(int32_t volume, const char* target, const char* temp, uint32_t flags) {
    std::lock_guard lock(g_lock);
    return replace_open_locked(volume, target, temp, flags);
}

int32_t mk_host_replace_commit(mk_host_handle handle) {
    std::string target;
    bool sync_fault = false;
    {
        std::lock_guard lock(g_lock);
        Volume* volume;
        Slot* slot = replacement_of(handle, &volume);
        if (slot == nullptr) return MK_HOST_BAD_ARG;
        const std::string temp = native_path(slot->path);
        target = slot->target;
        // The content first, then the name: a rename that reaches the disk before the data would
        // leave an empty or torn file under the target's name after a power failure.
        bool ok = flush_stream(slot->file, true);
        bool closed = close_stream(slot->file);
        *slot = Slot{};
        ok = ok && closed && !strikes(MK_HOST_FAULT_RENAME) && ::rename(temp.c_str(), target.c_str()) == 0;
        if (!ok) {
            ::unlink(temp.c_str());
            volume->error = MK_HOST_IO;
            return MK_HOST_IO;
        }
        sync_fault = strikes(MK_HOST_FAULT_FOLDER_SYNC);
    }
    // Outside the lock: a folder sync on a slow card must not hold up the other thread's files.
    if (sync_folder(mk_host_folder_of(target, MK_HOST_FOLDER)) && !sync_fault) return MK_HOST_OK;
    // The new file stands under the target's name, but the name may not outlast a power failure.
    std::lock_guard lock(g_lock);
    g_volumes[static_cast<uint32_t>(handle) >> 16].error = MK_HOST_IO;
    return MK_HOST_IO;
}

int32_t mk_host_replace_abandon(mk_host_handle handle) {
    std::lock_guard lock(g_lock);
    Volume* volume;
    Slot* slot = replacement_of(handle, &volume);
    if (slot == nullptr) return MK_HOST_BAD_ARG;
    // Nothing of the temporary file is kept, so how its close went does not matter.
    std::fclose(slot->file);
    ::unlink(native_path(slot->path).c_str());
    *slot = Slot{};
    return MK_HOST_OK;
}

int32_t mk_host_file_read(mk_host_handle handle, void* buffer, uint32_t count) {
    std::lock_guard lock(g_lock);
    Volume* volume;
    Slot* slot = transfer_slot(handle, buffer, count, 'r', &volume);
    if (slot == nullptr) return -1;
    if (count == 0) return 0;
    uint32_t limit = count;
    bool fail = false;
    if (strikes(MK_HOST_FAULT_SHORT_READ, &limit)) {
        if (limit > count) limit = count;
    } else if (strikes(MK_HOST_FAULT_READ_ERROR, &limit)) {
        if (limit > count) limit = count;
        fail = true;
    }
    size_t got = limit ? std::fread(buffer, 1, limit, slot->file) : 0;
    if (got < limit && std::ferror(slot->file)) fail = true;
    std::clearerr(slot->file);
    if (fail) {
        // A failed read leaves the position where it was, for the stream as for the table.
        fseeko(slot->file, slot->position, SEEK_SET);
        volume->error = MK_HOST_IO;
        return -1;
    }
    slot->position += static_cast<uint32_t>(got);
    return static_cast<int32_t>(got);
}

int32_t mk_host_file_write(mk_host_handle handle, const void* buffer, uint32_t count) {
    std::lock_guard lock(g_lock);
    Volume* volume;
    Slot* slot = transfer_slot(handle, buffer, count, 'w', &volume);
    if (slot == nullptr) return -1;
    if (count == 0) return 0;
    uint32_t limit = count;
    bool short_write = strikes(MK_HOST_FAULT_SHORT_WRITE, &limit);
    if (limit > count) limit = count;
    size_t put = limit ? std::fwrite(buffer, 1, limit, slot->file) : 0;
    bool flushed = std::fflush(slot->file) == 0 && !strikes(MK_HOST_FAULT_FLUSH);
    std::clearerr(slot->file);
    // The position follows what reached the stream; appends always land at the end.
    if ((slot->flags & MK_HOST_WRITE) && (slot->flags & MK_HOST_AT_END)) {
        off_t here = ftello(slot->file);
        if (here >= 0 && here <= static_cast<off_t>(INT32_MAX)) slot->position = static_cast<uint32_t>(here);
    } else {
        slot->position += static_cast<uint32_t>(put);
    }
    if (slot->position > slot->size) slot->size = slot->position;
    if (short_write || put < count || !flushed) {
        volume->error = MK_HOST_IO;
        return -1;
    }
    return static_cast<int32_t>(count);
}

int32_t mk_host_file_seek(mk_host_handle handle, int32_t offset, int32_t whence) {
    std::lock_guard lock(g_lock);
    Volume* volume;
    Slot* slot = slot_of(handle, &volume);
    if (slot == nullptr) return -1;
    int64_t target;
    switch (whence) {
        case MK_HOST_FROM_START:
            target = offset;
            break;
        case MK_HOST_FROM_CURRENT:
            target = int64_t{slot->position} + offset;
            break;
        case MK_HOST_FROM_END:
            target = int64_t{slot->size} - offset;
            break;
        default:
            target = -1;
            break;
    }
    if (target < 0 || target > INT32_MAX) {
        volume->error = MK_HOST_BAD_ARG;
        return -1;
    }
    if (fseeko(slot->file, static_cast<off_t>(target), SEEK_SET) != 0) {
        volume->error = MK_HOST_IO;
        return -1;
    }
    slot->position = static_cast<uint32_t>(target);
    slot->last = 0;
    return static_cast<int32_t>(target);
}

int32_t mk_host_file_flush(mk_host_handle handle) {
    std::lock_guard lock(g_lock);
    Volume* volume;
    Slot* slot = slot_of(handle, &volume);
    if (slot == nullptr) return MK_HOST_BAD_ARG;
    // Data that a user keeps (work files, registration files) must survive a crash once flushed.
    return io_answer(volume, flush_stream(slot->file, may_write(slot->flags)));
}

int32_t mk_host_file_length(mk_host_handle handle) {
    std::lock_guard lock(g_lock);
    Volume* volume;
    Slot* slot = slot_of(handle, &volume);
    if (slot == nullptr) return -1;
    uint32_t size = 0;
    bool ok = measure(slot->file, slot->position, &size);
    slot->last = 0;
    if (!ok) {
        fseeko(slot->file, slot->position, SEEK_SET);
        volume->error = MK_HOST_IO;
        return -1;
    }
    return static_cast<int32_t>(size);
}

int32_t mk_host_file_size(const char* path, uint32_t* size) {
    if (size == nullptr) return MK_HOST_BAD_ARG;
    std::string p = native_path(path);
    if (p.empty()) return MK_HOST_BAD_ARG;
    struct stat st;
    if (!exists(p, &st)) return MK_HOST_MISSING;
    if (!S_ISREG(st.st_mode) || st.st_size > INT32_MAX || ::access(p.c_str(), R_OK) != 0) return MK_HOST_IO;
    *size = static_cast<uint32_t>(st.st_size);
    return MK_HOST_OK;
}

int32_t mk_host_file_delete(const char* path) {
    std::string p = native_path(path);
    if (p.empty()) return MK_HOST_BAD_ARG;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return MK_HOST_MISSING;
    return ::unlink(p.c_str()) == 0 ? MK_HOST_OK : MK_HOST_IO;
}

int32_t mk_host_file_move(const char* from, const char* to) {
    std::string a = native_path(from), b = native_path(to);
    if (a.empty() || b.empty()) return MK_HOST_BAD_ARG;
    struct stat st;
    if (::lstat(a.c_str(), &st) != 0) return MK_HOST_MISSING;
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return MK_HOST_OK;
    if (errno == EEXIST) return MK_HOST_EXISTS;
    if (errno != EINVAL && errno != ENOSYS) return MK_HOST_IO;
    // A file system without the no-replace rename: a hard link fails just as atomically when the
    // target exists.
    if (S_ISDIR(st.st_mode)) return MK_HOST_IO;
    if (::link(a.c_str(), b.c_str()) != 0) return errno == EEXIST ? MK_HOST_EXISTS : MK_HOST_IO;
    if (::unlink(a.c_str()) != 0) {
        ::unlink(b.c_str());
        return MK_HOST_IO;
    }
    return MK_HOST_OK;
}

int32_t mk_host_file_exists(const char* path) {
    struct stat st;
    return exists(native_path(path), &st) ? 1 : 0;
}

int32_t mk_host_file_set_attributes(const char* path, uint32_t attributes) {
    std::string p = native_path(path);
    if (p.empty()) return MK_HOST_BAD_ARG;
    return set_attributes_locked(p, attributes);
}

int32_t mk_host_file_get_attributes(const char* path, uint32_t* attributes) {
    std::string p = native_path(path);
    if (p.empty() || attributes == nullptr) return MK_HOST_BAD_ARG;
    struct stat st;
    if (!exists(p, &st)) return MK_HOST_MISSING;
    if (S_ISDIR(st.st_mode))
        *attributes = MK_HOST_ATTR_DIRECTORY;
    else
        *attributes =
            (st.st_mode & S_IWUSR) ? MK_HOST_ATTR_NORMAL | MK_HOST_ATTR_READ_ONLY : MK_HOST_ATTR_READ_ONLY;
    return MK_HOST_OK;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Copies everything from one descriptor to the other, both at their start.
bool copy_bytes(int in, int out) {
    std::vector<char> block(64 * 1024);
    for (;;) {
        ssize_t got = ::read(in, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got == 0;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(out, block.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += put;
        }
    }
}

}  // namespace

int32_t mk_host_file_copy(const char* from, const char* to, int32_t overwrite) {
    std::string a = native_path(from), b = native_path(to);
    if (a.empty() || b.empty()) return MK_HOST_BAD_ARG;
    int in = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno == ENOENT ? MK_HOST_MISSING : MK_HOST_IO;
    struct stat source, target;
    int32_t code = MK_HOST_OK;
    if (::fstat(in, &source) != 0 || !S_ISREG(source.st_mode))
        code = MK_HOST_IO;
    else if (::stat(b.c_str(), &target) == 0 && same_file(source, target))
        code = MK_HOST_BAD_ARG;  // emptying the target would empty the source
    int out = -1;
    if (code == MK_HOST_OK) {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
        out = ::open(b.c_str(), flags, S_IRUSR | S_IWUSR);
        if (out < 0) code = errno == EEXIST ? MK_HOST_EXISTS : MK_HOST_IO;
    }
    if (out >= 0) {
        bool ok = copy_bytes(in, out) && ::fsync(out) == 0 && ::fchmod(out, source.st_mode & 07777) == 0;
        ok = ::close(out) == 0 && ok;
        if (!ok) {
            ::unlink(b.c_str());
            code = MK_HOST_IO;
        }
    }
    ::close(in);
    return code;
}

int32_t mk_host_file_same(const char* a, const char* b) {
    struct stat sa, sb;
    return exists(native_path(a), &sa) && exists(native_path(b), &sb) && same_file(sa, sb) ? 1 : 0;
}

int32_t mk_host_dir_exists(const char* path) {
    struct stat st;
    return exists(native_path(path), &st) && S_ISDIR(st.st_mode) ? 1 : 0;
}

int32_t mk_host_file_is_regular(const char* path, int32_t links, uint64_t* size) {
    std::string p = native_path(path);
    struct stat st;
    if (p.empty()) return 0;
    if ((links == MK_HOST_LINK_ITSELF ? ::lstat(p.c_str(), &st) : ::stat(p.c_str(), &st)) != 0) return 0;
    if (!S_ISREG(st.st_mode)) return 0;
    if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
    return 1;
}

std::string mk_host_folder_of(std::string_view path, int32_t form) {
    size_t cut = path.find_last_of("/\\");
    if (form == MK_HOST_FOLDER_PREFIX)
        return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut + 1));
    if (cut == std::string_view::npos) return ".";
    return cut == 0 ? std::string("/") : std::string(path.substr(0, cut));
}

int32_t mk_host_disk_space(const char* path, uint32_t* free_mib, uint32_t* total_mib) {
    std::string p = native_path(path);
    if (p.empty() || free_mib == nullptr || total_mib == nullptr) return MK_HOST_BAD_ARG;
    struct statvfs fs;
    if (::statvfs(p.c_str(), &fs) != 0) return errno == ENOENT ? MK_HOST_MISSING : MK_HOST_IO;
    auto mib = [&fs](uint64_t blocks) {
        uint64_t n = (blocks * fs.f_frsize) >> 20;
        return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    };
    *free_mib = mib(fs.f_bavail);
    *total_mib = mib(fs.f_blocks);
    return MK_HOST_OK;
}

int32_t mk_host_dir_create_path(const char* path) {
    std::string p = native_path(path);
    if (p.empty() || p[0] != '/') return MK_HOST_BAD_ARG;
    size_t from = 1;
    while (from <= p.size()) {
        size_t cut = p.find('/', from);
        if (cut == std::string::npos) cut = p.size();
        if (cut > from) {
            std::string prefix = p.substr(0, cut);
            struct stat st;
            if (!(exists(prefix, &st) && S_ISDIR(st.st_mode))) {
                if (::mkdir(prefix.c_str(), 0700) != 0) return MK_HOST_IO;
            }
        }
        from = cut + 1;
    }
    return MK_HOST_OK;
}

int32_t mk_host_dir_sync(const char* path) {
    const std::string p = native_path(path);
    if (p.empty()) return MK_HOST_BAD_ARG;
    struct stat st;
    if (!exists(p, &st) || !S_ISDIR(st.st_mode)) return MK_HOST_MISSING;
    return sync_folder(p) ? MK_HOST_OK : MK_HOST_IO;
}

int32_t mk_host_set_base_dir(int32_t index, const char* text, size_t length) {
    if (index < 0 || index > 2 || text == nullptr) return MK_HOST_BAD_ARG;
    length = strnlen(text, length);
    std::string dir(text, length);
    for (char& c : dir) {
        if (c == '\\') c = '/';
    }
    if (dir.empty() || dir.back() != '/') dir += '/';
    if (dir.size() > MK_HOST_BASE_DIR_MAX) return MK_HOST_BAD_ARG;
    std::lock_guard lock(g_lock);
    std::memset(g_base_dirs[index], 0, sizeof g_base_dirs[index]);
    std::memcpy(g_base_dirs[index], dir.data(), dir.size());
    return MK_HOST_OK;
}

int32_t mk_host_get_base_dir(int32_t index, char* out, size_t capacity) {
    if (index < 0 || index > 2 || out == nullptr) return MK_HOST_BAD_ARG;
    std::lock_guard lock(g_lock);
    size_t n = std::strlen(g_base_dirs[index]);
    if (n >= capacity) return MK_HOST_BAD_ARG;
    std::memcpy(out, g_base_dirs[index], n + 1);
    return MK_HOST_OK;
}

int32_t mk_host_take_error(int32_t volume) {
    if (volume < 0 || volume >= k_volumes) return MK_HOST_BAD_ARG;
    std::lock_guard lock(g_lock);
    int32_t code = g_volumes[volume].error;
    g_volumes[volume].error = MK_HOST_OK;
    return code;
}

int32_t mk_host_volume_start(int32_t volume) {
    if (volume < 0 || volume >= k_volumes) return MK_HOST_BAD_ARG;
    std::lock_guard lock(g_lock);
    // Slots are free from program start; files the application holds open stay open.
    if (!g_volumes[volume].started) {
        g_volumes[volume].started = true;
        g_volumes[volume].error = MK_HOST_OK;
    }
    return MK_HOST_OK;
}

void mk_host_fault_set(const mk_host_fault* fault) {
    std::lock_guard lock(g_lock);
    g_fault = fault ? *fault : mk_host_fault{MK_HOST_FAULT_NONE, 0, 0, false};
}
