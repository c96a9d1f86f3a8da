// Update data files (modules 0x20 and 0x26): the core and update index and data files and the
// content archive, opened and closed for the database file manager.
//
// The module keeps the handles of the open files: one core or update index (never both), one core
// or update data file, the archive index and the numbered archive parts. The rows of the database
// kinds 8, 22 and 23 name mk_datafiles_open_row and mk_datafiles_close_row. It is started by the
// content module's start and stopped by its stop.
#pragma once

#include <cstdint>

#include "kit/localdb/dbmanager.h"
#include "kit/localdb/mkdb.h"
#include "kit/runtime/error.h"
#include "kit/runtime/hostfile.h"

constexpr mk_error MK_ERR_DF_NULL = 0x90260004;
constexpr mk_error MK_ERR_DF_IN_USE = 0x90260005;
constexpr mk_error MK_ERR_DF_FORMAT = 0x9026000B;
constexpr mk_error MK_ERR_DF_NO_HANDLE = 0x9026044B;

// Archive parts have file numbers 10 + n with n below this.
constexpr uint32_t MK_DF_MAX_PARTS = 30;

mk_error mk_datafiles_init();
mk_error mk_datafiles_shutdown();
mk_error mk_datafiles_state();  // 0x90200005 started, 0x90200006 stopped
// Number of archive part slots (5 at start, doubled as needed).
uint32_t mk_datafiles_part_slots();

// The module's open and close operations by file number: 1 the archive index, 10 and up the
// archive parts, 3 and 5 the core and update index, 4 and 6 the core and update data file.
mk_error mk_datafiles_open(uint32_t file_number, const char* path, uint8_t read_only);
mk_error mk_datafiles_close(uint32_t file_number);
// The open handles (null / -1 when closed).
mk_db* mk_datafiles_index();
mk_db* mk_datafiles_archive_index();
mk_host_handle mk_datafiles_data();
mk_host_handle mk_datafiles_part(uint32_t file_number);

// Row callbacks of the descriptor table.
mk_error mk_datafiles_open_row(mk_db_file_desc* row, const char* full_name, uint32_t mode,
                               uint32_t file_number);
mk_error mk_datafiles_close_row(mk_db_file_desc* row, uint32_t file_number);

// Single files. The index opens check the format word (archive: below 3, core: exactly 1); the data
// opens check the body header behind the data-file header (its first word 1, little-endian for the
// parts, big-endian for the core data).
mk_error mk_datafile_open_archive_index(mk_db** out, const char* path, uint8_t read_only);
mk_error mk_datafile_open_core_index(mk_db** out, const char* path, uint8_t read_only);
mk_error mk_datafile_open_part(mk_host_handle* out, const char* path, uint8_t read_only);
mk_error mk_datafile_open_core_data(mk_host_handle* out, const char* path, uint8_t read_only);
// Both always release and clear the handle, and answer the close's result.
mk_error mk_datafile_close_index(mk_db** db);
mk_error mk_datafile_close(mk_host_handle* file);
