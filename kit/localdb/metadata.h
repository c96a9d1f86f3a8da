// Local metadata engine (module 0x06) and its database sessions (module 0x05).
//
// A session holds the open files of one local database: for the metadata index database (kind 9)
// the index mtdb.idx (file number 1) and the data file mtdb.mdt (2), plus their update partners
// (3, 4). The file rows of kind 9 open and close their files in the session 0x201001, which the
// kit registers only when local lookup is switched on.
#pragma once

#include <cstdint>

#include "kit/localdb/dbmanager.h"
#include "kit/localdb/mkdb.h"
#include "kit/runtime/error.h"
#include "kit/runtime/hostfile.h"

constexpr mk_error MK_ERR_ENGINE_BAD_ARG = 0x90060004;
constexpr mk_error MK_ERR_ENGINE_STARTED = 0x90060005;
constexpr mk_error MK_ERR_ENGINE_NOT_STARTED = 0x90060006;
constexpr mk_error MK_ERR_SESSION_NOMEM = 0x90050001;
constexpr mk_error MK_ERR_SESSION_BAD_ARG = 0x90050004;
constexpr mk_error MK_ERR_SESSION_EXISTS = 0x90050005;  // also: still has open files
constexpr mk_error MK_ERR_SESSION_NONE = 0x90050006;
constexpr mk_error MK_ERR_SESSION_NO_HANDLE = 0x9005044B;
constexpr mk_error MK_ERR_SESSION_READ_ONLY = 0x90050446;
constexpr mk_error MK_ERR_SESSION_READ_WRITE = 0x90050447;

constexpr uint32_t MK_LOCAL_LOOKUP_SESSION = 0x201001;

struct mk_local_engine_options {
    uint32_t cache_size;
    uint8_t cache_size_present;
    uint8_t option;
};

// Options a session copies at registration when their present bytes are set.
struct mk_db_session_desc {
    uint32_t value1;
    uint8_t value1_present;
    uint32_t value2;
    uint8_t value2_present;
    uint8_t flag;
    uint8_t flag_present;
    char short_id[16];
    uint8_t short_id_present;
};

struct mk_db_session {
    mk_db_session* next;
    uint32_t state;  // 0 nothing open, 1 opened read-only, 2 opened read-write (last open wins)
    uint32_t database_id;
    mk_host_handle data;
    mk_db* index;
    mk_host_handle update_data;
    mk_db* update_index;
    mk_host_handle reserved;
    void* record;
    mk_db_session_desc options;
};

mk_error mk_local_engine_init(const mk_local_engine_options* options, uint8_t local_lookup);
mk_error mk_local_engine_shutdown();
mk_error mk_local_engine_started();
mk_error mk_local_get_lookup_flag(uint8_t* out);

mk_error mk_db_session_register(uint32_t database_id, const mk_db_session_desc* desc, mk_db_session** out);
// The session of an id; id 0 gives the first session whose id differs from the one found last.
mk_db_session* mk_db_session_find(uint32_t database_id);
// Refused (0x90050005) while the session's data file and index, or both update files, are open.
mk_error mk_db_session_close(mk_db_session* session);
// Access bits: 1 read, 2 write. Writing is refused on a session opened read-only; reading is allowed
// in both states.
mk_error mk_db_session_check_access(const mk_db_session* session, uint32_t access);

// Row callbacks of kind 9.
mk_error mk_local_open_row(mk_db_file_desc* row, const char* full_name, uint32_t mode, uint32_t file_number);
mk_error mk_local_close_row(mk_db_file_desc* row, uint32_t file_number);
