// The kit file system (module 0x11): the kit's view of files on volume 0 of the host file layer.
//
// Every call but mk_fs_init and mk_fs_set_base_dir needs the module started (else 0x90110006).
// A failure is returned (as -1 or a code) and also kept as the current error, which
// mk_fs_last_error reads. The first failure other than "not found" is kept as the sticky error
// until it is taken or cleared, so a caller can ask once after a whole operation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/runtime/error.h"
#include "kit/runtime/hostfile.h"

// Module codes.
constexpr mk_error MK_FS_ERR_IO = mk_err(MK_MOD_FS, 0x47);
constexpr mk_error MK_FS_ERR_NOT_FOUND = mk_err(MK_MOD_FS, 0x48);
constexpr mk_error MK_FS_ERR_EXISTS = mk_err(MK_MOD_FS, 0x49);
constexpr mk_error MK_FS_ERR_OTHER = mk_err(MK_MOD_FS, 0x4A);
constexpr mk_error MK_FS_ERR_BAD_HANDLE = mk_err(MK_MOD_FS, 0x4C);  // also: access refused

// Kit open flags.
enum mk_fs_flags : uint32_t {
    MK_FS_READ = 1,  // the default when no other access bit is given
    MK_FS_WRITE = 2,
    MK_FS_READ_WRITE = 4,     // without MK_FS_AT_END the file is emptied
    MK_FS_AT_END = 8,         // keep the content, start at the end
    MK_FS_NO_CHECK = 0x100,   // open without checking first that the file exists
    MK_FS_PASS = 0x200,       // carried to the host layer, no further effect
    MK_FS_EXCLUSIVE = 0x400,  // mk_fs_create fails when the file exists
};

// Seek origins of the kit.
enum mk_fs_whence : int32_t {
    MK_FS_SEEK_START = 0,
    MK_FS_SEEK_CURRENT = 1,
    MK_FS_SEEK_END = 2,
};

mk_error mk_fs_init();
mk_error mk_fs_shutdown();  // open files stay open
mk_error mk_fs_state();     // 0x90110005 started, 0x90110006 stopped

// Records the data folder as base folder 0 ("/" appended). Works before mk_fs_init: the front end
// sets it before the kit starts. 0x90110004 for a null path, 0x90110047 when it does not fit.
mk_error mk_fs_set_base_dir(const char* path, size_t length);

// The host code map of the module: 0 -> 0, 1 -> 0x90110004, 2 -> 0x90110001, 4 -> 0x9011004C,
// 5 -> 0x90110048, 6 -> 0x90110049, 7 -> 0x9011004A, anything else -> 0x90110047.
mk_error mk_fs_map_host_code(int32_t host_code);

// -1 on failure: 0x90110048 for a missing file (unless MK_FS_NO_CHECK), 0x90110047 when the host
// refuses.
mk_host_handle mk_fs_open(const char* path, uint32_t flags);
// attribute 1 read-only, 2 or 3 normal. -1 on failure: 0x90110049 for an existing file with
// MK_FS_EXCLUSIVE, 0x90110047 when the host refuses.
mk_host_handle mk_fs_create(const char* path, uint32_t flags, uint32_t attribute);
mk_error mk_fs_close(mk_host_handle handle);
mk_error mk_fs_flush(mk_host_handle handle);

// Count or -1 (0x9011004C for a bad handle, else 0x90110047).
int32_t mk_fs_read(mk_host_handle handle, void* buffer, uint32_t count);
int32_t mk_fs_write(mk_host_handle handle, const void* buffer, uint32_t count);
int32_t mk_fs_read_at(mk_host_handle handle, uint32_t offset, void* buffer, uint32_t count);
int32_t mk_fs_write_at(mk_host_handle handle, uint32_t offset, const void* buffer, uint32_t count);
// Position or -1 (0x90110004 for a bad origin or target, 0x9011004C for a bad handle).
int32_t mk_fs_seek(mk_host_handle handle, int32_t offset, int32_t whence);
int32_t mk_fs_tell(mk_host_handle handle);
// The size of an open file (its position is kept), or -1.
int32_t mk_fs_size(mk_host_handle handle);
// Grows the file with zero bytes to `length`: length, or -1 when it is larger already or a write
// fails.
int32_t mk_fs_extend(mk_host_handle handle, uint32_t length);
// Reads one text line: at most size - 1 bytes, up to and including the first line feed, always
// terminated; the file is left just behind the bytes taken. Answers their count, 0 at the end of
// the file, or -1 (0x90110004 for a null buffer or a size below 2). A longer line comes in parts.
int32_t mk_fs_read_line(mk_host_handle handle, char* buffer, uint32_t size);
// The same, with the line end ("\n" or "\r\n") removed from the buffer; the count still includes it.
int32_t mk_fs_read_line_stripped(mk_host_handle handle, char* buffer, uint32_t size);

mk_error mk_fs_delete(const char* path);
mk_error mk_fs_set_attributes(const char* path, uint32_t attribute);
// 1 or 0; a missing path is kept as current error 0x90110048.
int32_t mk_fs_exists(const char* path);
// 16 for a folder, 1 for a read-only file, else 3.
mk_error mk_fs_get_attributes(const char* path, uint32_t* attribute);
// The size of a file given by its path.
mk_error mk_fs_path_size(const char* path, uint32_t* size);
// Renames a file; never replaces: 0x90110049 when `to` exists.
mk_error mk_fs_move(const char* from, const char* to);
// Copies a file in blocks of 512 KiB taken from mk_mem_alloc (0x90110001 when that fails). With
// fail_if_exists an existing target gives 0x90110049. The target is created writable, removed
// again when the copy fails, and gets the source's attributes at the end. 0x90110048 for a missing
// source, 0x90110004 when both paths name the same file.
mk_error mk_fs_copy(const char* from, const char* to, int32_t fail_if_exists);
// Copies base folder 0 with its terminator: 0x90110004 for a null out, 0x9011000A when it does not
// fit.
mk_error mk_fs_get_base_dir(char* out, size_t capacity);

mk_error mk_fs_last_error();
mk_error mk_fs_take_first_error();  // the sticky error, then cleared
void mk_fs_clear_first_error();
