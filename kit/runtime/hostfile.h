// The host file layer: the program's one way to the operating system's files.
//
// Open files are held in a table of four volumes of sixteen slots and named by small handles,
// volume << 16 | (slot + 1). The layer keeps each open file's position and size itself. Results are
// host codes 0 to 7 (below); a call that answers -1 leaves its code in the volume's error cell,
// which mk_host_take_error reads and clears.
//
// Paths are full paths. A "\" in them is taken as "/", so callers may build paths either way.
// Tests can make the layer fail on demand through mk_host_fault_set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

typedef int32_t mk_host_handle;
constexpr mk_host_handle MK_HOST_NO_HANDLE = -1;

// Host codes.
enum mk_host_code : int32_t {
    MK_HOST_OK = 0,
    MK_HOST_BAD_ARG = 1,  // bad volume, handle, slot, flags, whence or path
    MK_HOST_NOMEM = 2,
    MK_HOST_IO = 3,  // the operating system refused or failed; also: no free slot
    MK_HOST_DENIED = 4,
    MK_HOST_MISSING = 5,  // the file or folder does not exist
    MK_HOST_EXISTS = 6,   // the target already exists
    MK_HOST_OTHER = 7,
};

// Open flags. 0 reads an existing file. With MK_HOST_WRITE (which decides first): write only, the
// file created or emptied; with MK_HOST_READ_WRITE: read and write, the file created or emptied.
// MK_HOST_AT_END keeps the content and starts at its end (append for MK_HOST_WRITE; the file must
// exist for MK_HOST_READ_WRITE). The bits 0x100, 0x200 and 0x400 are carried without effect here.
enum mk_host_flags : uint32_t {
    MK_HOST_READ = 0,
    MK_HOST_WRITE = 1,
    MK_HOST_READ_WRITE = 2,
    MK_HOST_AT_END = 4,
};

// Seek origins.
enum mk_host_whence : int32_t {
    MK_HOST_FROM_START = 1,
    MK_HOST_FROM_CURRENT = 2,
    MK_HOST_FROM_END = 3,  // the target is size - offset
};

// File attributes.
enum mk_host_attributes : uint32_t {
    MK_HOST_ATTR_READ_ONLY = 1,  // write bits cleared
    MK_HOST_ATTR_NORMAL = 2,     // 3 also means normal: the owner may write
    MK_HOST_ATTR_DIRECTORY = 16,
};

constexpr size_t MK_HOST_PATH_MAX = 259;      // characters of a path
constexpr size_t MK_HOST_BASE_DIR_MAX = 256;  // characters of a base folder, its separator included

// Open files. -1 with the volume's error: 1 for a bad volume, path or flags; 3 when the volume has
// no free slot or the file does not open. The lowest free slot is taken.
mk_host_handle mk_host_file_open(int32_t volume, const char* path, uint32_t flags);
// Creates or empties the file, sets its attributes, then opens it with the flags; on failure the
// file is removed again (-1, error 3).
mk_host_handle mk_host_file_create(int32_t volume, const char* path, uint32_t flags, uint32_t attributes);
// The same for a file that only its owner may read or write (mode 0600), such as a registration
// file; a file that existed is narrowed to 0600 first. Attributes normal.
mk_host_handle mk_host_file_create_private(int32_t volume, const char* path, uint32_t flags);
// 1 for a bad handle; 3 when the close fails (the slot is free afterwards all the same). Closing
// a replacement (below) abandons it.
int32_t mk_host_file_close(mk_host_handle handle);

// Replacing a file whole, so that after a crash or a power failure the target holds its old content
// or its new content, never a part. The new content goes to a temporary file beside the target,
// which the caller writes through the handle with the calls above; committing then syncs it to the
// device, closes it, renames it over the target and syncs the folder, so that the new name itself
// survives a power failure. Until the commit the target keeps what it held.
//
// Opens the temporary file `temp` (a path in the target's folder) anew: a stale file of that name,
// left by a replacement that was cut short, is removed first, and the new one is made for its owner
// only (mode 0600), as the files replaced this way hold settings or registrations. flags is
// MK_HOST_WRITE, or MK_HOST_READ_WRITE for a caller that reads back what it wrote. -1 with the
// volume's error: 1 for a bad volume, path or flags, or a temp outside the target's folder; 3 when
// the volume has no free slot or the file cannot be made.
mk_host_handle mk_host_replace_open(int32_t volume, const char* target, const char* temp, uint32_t flags);
// Syncs the temporary file, closes it, renames it over the target and syncs the folder. 1 for a
// handle that is no replacement; 3 when the sync, the close or the rename fails: the temporary file
// is removed and the target keeps its old content. 3 as well when the folder cannot be synced after
// the rename: the target then holds the new content whole, but its new name may not survive a
// power failure, so the caller must not report the file as saved. (A file system that has no sync
// for folders counts as synced.) The handle is closed in every case.
int32_t mk_host_replace_commit(mk_host_handle handle);
// Closes and removes the temporary file; the target keeps its old content. 1 for a handle that is
// no replacement, else 0.
int32_t mk_host_replace_abandon(mk_host_handle handle);

// Reads up to count bytes: the count read, 0 at the end of the file, or -1 (error 3 for a read
// error or a write-only file, 1 for a bad handle). The position moves by the count read.
int32_t mk_host_file_read(mk_host_handle handle, void* buffer, uint32_t count);
// Writes count bytes and flushes them: count, or -1 (error 3) when not all were written, the flush
// failed or the file is read-only. The position and size follow what was written.
int32_t mk_host_file_write(mk_host_handle handle, const void* buffer, uint32_t count);
// Moves to a position: the new position, or -1 (error 1 for a bad whence or a negative target).
int32_t mk_host_file_seek(mk_host_handle handle, int32_t offset, int32_t whence);
// Writes buffered data out to the device: 1 for a bad handle, 3 when that fails.
int32_t mk_host_file_flush(mk_host_handle handle);
// The size of an open file, measured on its stream (to the end and back): the size, or -1 (error 1
// for a bad handle, 3 when a seek fails). The position stays where it was.
int32_t mk_host_file_length(mk_host_handle handle);

// Operations on paths, answering host codes.
int32_t mk_host_file_size(const char* path, uint32_t* size);  // 5 missing, 3 not a readable file
int32_t mk_host_file_delete(const char* path);                // 5 missing, 3 failed
// Renames; never replaces: 5 when `from` is missing, 6 when `to` exists (checked atomically).
int32_t mk_host_file_move(const char* from, const char* to);
// 1 when a file or folder of exactly that name exists, else 0.
int32_t mk_host_file_exists(const char* path);
// 5 missing, 1 for attributes other than 1, 2, 3 or 16, 3 when they cannot be set (16 only holds
// for a folder).
int32_t mk_host_file_set_attributes(const char* path, uint32_t attributes);
// The attributes of a file or folder: 16 for a folder, 1 for a file its owner may not write, else
// 3 (normal). 5 missing, 1 for a null out.
int32_t mk_host_file_get_attributes(const char* path, uint32_t* attributes);
// Copies a file with the source's permission bits: 5 when `from` is missing, 6 when `to` exists
// and overwrite is 0 (checked atomically), 1 when both name the same file, 3 when the copy fails
// (the incomplete target is removed).
int32_t mk_host_file_copy(const char* from, const char* to, int32_t overwrite);
// 1 when both paths name one existing file (the same file under two names included), else 0.
int32_t mk_host_file_same(const char* a, const char* b);
// 1 when a folder of exactly that name exists, else 0.
int32_t mk_host_dir_exists(const char* path);

// How a path check takes a symbolic link.
enum mk_host_links : int32_t {
    MK_HOST_FOLLOW_LINKS = 0,  // as the file it leads to
    MK_HOST_LINK_ITSELF = 1,   // as the link itself, which is no regular file
};
// 1 when the path names a regular file, else 0: missing, a folder, a device, a FIFO, a socket, or
// a path this layer cannot take. Asked of the name without opening the file, so that a FIFO never
// blocks. size, when not null, receives the file's size in bytes (left as it was for 0).
int32_t mk_host_file_is_regular(const char* path, int32_t links, uint64_t* size);

// What mk_host_folder_of answers.
enum mk_host_folder_form : int32_t {
    // The folder itself, a name that always names one: "/a/b" of "/a/b/c", "/" of "/c", "." of "c".
    MK_HOST_FOLDER = 0,
    // What a name is put after to name a file beside the path: "/a/b/" of "/a/b/c", "/" of "/c",
    // "" of "c".
    MK_HOST_FOLDER_PREFIX = 1,
};
// The folder part of a path, cut at its last separator ("\" counts as "/"); the text before the
// cut is kept as it was given.
std::string mk_host_folder_of(std::string_view path, int32_t form);

// The free space (for the user) and the total space of the file system that holds the path, in
// MiB (at most 0xFFFFFFFF): 5 missing, 1 for a null out, 3 when the system does not answer.
int32_t mk_host_disk_space(const char* path, uint32_t* free_mib, uint32_t* total_mib);
// Creates every missing folder of an absolute path (mode 0700): 1 for a path without a leading
// "/", 3 when a creation fails, else 0.
int32_t mk_host_dir_create_path(const char* path);
// Makes a folder's entries durable, so that the renames and creations made in it survive a power
// failure: 5 missing, 3 when the sync fails (a file system that has no sync for folders counts as
// synced), else 0.
int32_t mk_host_dir_sync(const char* path);

// Base folders 0 to 2 (0 is the kit's data folder): the text with "/" appended unless it ends with
// one. 1 for a bad index, a null text or a folder that does not fit. Works at any time.
int32_t mk_host_set_base_dir(int32_t index, const char* text, size_t length);
// Copies a base folder with its terminator: 1 for a bad index or when it does not fit.
int32_t mk_host_get_base_dir(int32_t index, char* out, size_t capacity);

// Reads and clears a volume's error cell (1 for a bad volume).
int32_t mk_host_take_error(int32_t volume);
// Starts a volume: the first start in a run clears its error cell. Answers 0, or 1 for a bad volume.
int32_t mk_host_volume_start(int32_t volume);

// Fault injection for tests. A fault lets `skip` matching calls pass, then strikes once, or on
// every later matching call when persistent. Short reads end as at the end of the file after
// `bytes`; read errors and short writes transfer `bytes` first.
enum mk_host_fault_kind : int32_t {
    MK_HOST_FAULT_NONE = 0,
    MK_HOST_FAULT_OPEN,         // the open (or the create) fails
    MK_HOST_FAULT_SHORT_READ,   // the read comes back short, as at the end of the file
    MK_HOST_FAULT_READ_ERROR,   // the read fails
    MK_HOST_FAULT_SHORT_WRITE,  // the write stops after `bytes`
    MK_HOST_FAULT_FLUSH,        // the flush fails (the one inside every write too)
    MK_HOST_FAULT_CLOSE,        // the close reports a failure
    MK_HOST_FAULT_RENAME,       // a replacement's commit cannot rename its file over the target
    MK_HOST_FAULT_FOLDER_SYNC,  // the folder sync after a replacement's rename fails
};

struct mk_host_fault {
    mk_host_fault_kind kind;
    uint32_t skip;
    uint32_t bytes;
    bool persistent;
};

// Installs a fault (null or MK_HOST_FAULT_NONE removes it).
void mk_host_fault_set(const mk_host_fault* fault);
