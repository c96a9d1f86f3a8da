// Database set open and revision check (module 0x29).
//
// Before the kit opens its databases it examines the files of all enabled databases together: every
// core file, update file and backup is looked at, its header read and checked and, as the set mode
// asks, checksums verified, update files compared with their backups and the data revisions of the
// files compared. Missing, damaged or disagreeing files are not failures of the set operation: they
// show in the records, states and pending words, which the kit start-up turns into 0x90290890.
#pragma once

#include <cstdint>

#include "kit/runtime/error.h"

struct mk_offset_set {
    uint32_t id;  // the header's revision level
    char name[32];
    uint32_t count;  // the header's count word
    uint32_t kept;   // min(count, 256)
    uint32_t* entries;
};

// Examination status bits.
constexpr uint32_t MK_DBX_UNREADABLE = 0x02;
constexpr uint32_t MK_DBX_NO_HEADER = 0x04;
constexpr uint32_t MK_DBX_BAD_MAGIC = 0x08;
constexpr uint32_t MK_DBX_BAD_VERSION = 0x10;
constexpr uint32_t MK_DBX_HEADER_FAULT = 0x20;
constexpr uint32_t MK_DBX_BYTE_ORDER = 0x40;
constexpr uint32_t MK_DBX_WRONG_TYPE = 0x80;
constexpr uint32_t MK_DBX_ORDER_FLAG = 0x100;
constexpr uint32_t MK_DBX_CHECKSUM = 0x1000;

struct mk_db_file_info {
    uint32_t status;
    char* name;
    uint8_t exists;
    uint8_t checksum_row;  // the row verifies and rewrites checksums
    uint32_t checksum;     // the header's checksum word
    uint8_t verified;
    mk_offset_set* offsets;
};

// Record status bits.
constexpr uint32_t MK_DBR_CORE_BAD = 0x200;
constexpr uint32_t MK_DBR_UPDATE_MISSING = 0x400;
constexpr uint32_t MK_DBR_BACKUP_MISSING = 0x800;
constexpr uint32_t MK_DBR_REVISION_ID = 0x2000;
constexpr uint32_t MK_DBR_MORE_ENTRIES = 0x4000;
constexpr uint32_t MK_DBR_FEWER_ENTRIES = 0x8000;
constexpr uint32_t MK_DBR_OTHER_ENTRIES = 0x10000;
constexpr uint32_t MK_DBR_CONTENT = 0x20000;

// Record states.
constexpr uint32_t MK_DBR_STATE_IN_ORDER = 1;
constexpr uint32_t MK_DBR_STATE_REFRESH_BACKUP = 2;  // the backup is to be refreshed from the update file
constexpr uint32_t MK_DBR_STATE_RESTORE_UPDATE = 3;  // the update file is to be restored from its backup
constexpr uint32_t MK_DBR_STATE_NO_REVISION = 4;     // the files as a whole have no usable revision
constexpr uint32_t MK_DBR_STATE_FAULTY = 6;          // a file of the record is missing or faulty

struct mk_db_set_file_record {
    uint32_t status;
    uint32_t state;  // MK_DBR_STATE_IN_ORDER ... MK_DBR_STATE_FAULTY
    mk_db_file_info* core;
    mk_db_file_info* update;  // null when the kind has no update row or it was not examined
    mk_db_file_info* backup;  // null when backups were not examined
    uint8_t reserved;
    const mk_offset_set* revision;
};

// Set modes.
constexpr uint32_t MK_DBS_REVISIONS = 0x01;
constexpr uint32_t MK_DBS_VERIFY_UPDATES = 0x02;
constexpr uint32_t MK_DBS_VERIFY_BACKUPS = 0x04;
constexpr uint32_t MK_DBS_SAMPLE = 0x08;
constexpr uint32_t MK_DBS_COMPARE_MKDB = 0x10;
constexpr uint32_t MK_DBS_COMPARE_PLAIN = 0x20;
constexpr uint32_t MK_DBS_VERIFY_CORE_MKDB = 0x40;
constexpr uint32_t MK_DBS_VERIFY_CORE_PLAIN = 0x80;
constexpr uint32_t MK_DBS_DEFAULT = 0x100;

// States of the files, the set's state.
constexpr uint32_t MK_DBS_STATE_CONSISTENT = 1;
constexpr uint32_t MK_DBS_STATE_NO_REVISION = 4;     // no usable revision; becomes work pending
constexpr uint32_t MK_DBS_STATE_WORK_PENDING = 5;    // records to refresh or restore, no usable updates
constexpr uint32_t MK_DBS_STATE_FAULTY = 6;          // a core file missing or faulty, or levels disagree
constexpr uint32_t MK_DBS_STATE_UPDATES_DIFFER = 7;  // update files and backups differ

// Pending word: work to do about the files, and revision levels that disagree.
constexpr uint32_t MK_DBS_PENDING_WORK = 0x01;
constexpr uint32_t MK_DBS_PENDING_LEVELS = 0x40000;

struct mk_db_set {
    uint32_t mode;
    char* path1;
    char* path2;
    char* path3;
    uint8_t update_file;
    uint32_t pending;
    uint32_t state;  // MK_DBS_STATE_CONSISTENT ... MK_DBS_STATE_UPDATES_DIFFER
    uint32_t pending2;
    uint32_t count;
    mk_db_set_file_record* records;
    mk_offset_set* agreed;
};

constexpr mk_error MK_ERR_DBS_NOMEM = 0x90290001;
constexpr mk_error MK_ERR_DBS_BAD_ARG = 0x90290004;
constexpr mk_error MK_ERR_DBS_NOT_STARTED = 0x90290006;
constexpr mk_error MK_ERR_DBS_MISSING = 0x90290009;

mk_error mk_db_set_open(uint32_t mode, mk_db_set** out);
void mk_db_set_close(mk_db_set** set);

mk_error mk_db_open_file_recover(uint32_t set_mode, uint8_t checksum, const char* file_name,
                                 uint32_t row_flags, uint32_t expected_type, mk_db_file_info** out,
                                 uint8_t* version5);
mk_error mk_db_files_equal(const char* a, const char* b, uint8_t sampling, uint8_t* equal);

struct mk_db_file_header;
mk_error mk_offset_set_fill(const mk_db_file_header* header, mk_offset_set** out);
mk_error mk_offset_set_copy(const mk_offset_set* from, mk_offset_set** out);  // id and name only
mk_error mk_offset_set_equal(const mk_offset_set* a, const mk_offset_set* b, uint8_t* equal);
void mk_offset_set_free(mk_offset_set** set);
void mk_db_file_info_free(mk_db_file_info** info);
