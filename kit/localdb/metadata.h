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
constexpr mk_error MK_ERR_SESSION_EXISTS = 0x90050005;  // also: still has open files
constexpr mk_error MK_ERR_SESSION_NONE = 0x90050006;
constexpr mk_error MK_ERR_SESSION_NO_HANDLE = 0x9005044B;
constexpr mk_error MK_ERR_SESSION_READ_ONLY = 0x90050446;
constexpr mk_error MK_ERR_SESSION_READ_WRITE = 0x90050447;

constexpr uint32_t MK_LOCAL_LOOKUP_SESSION = 0x201001;

struct mk_content_record;  // a record of the content module (kit/online), held here by pointer only
struct mk_xml_elem;

// An object of the engine or of a session: a record reference into a session database, two owned
// texts and an owned XML tree. Nothing in this program creates one.
struct mk_local_object {
    mk_db* db;  // the database the record comes from; null once detached
    mk_db_record* record;
    char* texts[2];  // from mk_mem_alloc
    mk_xml_elem* tree;
};

// Releases an object: its record while attached, its texts and its tree; clears *object. A null
// address or object is accepted.
void mk_local_object_free(mk_local_object** object);

// The engine's object table. The start empties it, the stop releases every object in it.
constexpr uint32_t MK_LOCAL_OBJECT_TABLE_SIZE = 10;
struct mk_local_object_table {
    mk_local_object* objects[MK_LOCAL_OBJECT_TABLE_SIZE];
    uint32_t count;
};
mk_local_object_table* mk_local_engine_objects();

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
    void* record;  // from mk_mem_alloc, freed at close
    // A content record linked to the session, with the byte that says so; the owned flag makes the
    // session release the record at close.
    mk_content_record* content;
    uint8_t content_linked;
    uint8_t content_owned;
    mk_db_session_desc options;
    // From mk_mem_alloc: released at close; their records are detached when the index closes.
    mk_local_object** objects;
    uint32_t object_count;
};

mk_error mk_local_engine_init(const mk_local_engine_options* options, uint8_t local_lookup);
mk_error mk_local_engine_shutdown();
mk_error mk_local_engine_started();
mk_error mk_local_engine_ready();  // always success
mk_error mk_local_get_lookup_flag(uint8_t* out);

mk_error mk_db_session_register(uint32_t database_id, const mk_db_session_desc* desc, mk_db_session** out);
// The session of an id; id 0 gives the first session whose id differs from the one found last.
mk_db_session* mk_db_session_find(uint32_t database_id);
// Refused (0x90050005) while the session's data file and index, or both update files, are open.
mk_error mk_db_session_close(mk_db_session* session);
// The content module installs the release of its records here while either of its switches is on;
// only then does a session's close release a content record that it owns.
typedef mk_error (*mk_db_content_release_fn)(mk_content_record** record);
void mk_db_session_set_content_release(mk_db_content_release_fn release);

// The session's content record: the unlink clears the record, the linked byte and the owned flag;
// `linked` hands out the record (null when none) and with take 1 clears the owned flag, so that the
// caller owns it; `is_linked` answers the linked byte. 0x90050004 for a null session or out.
mk_error mk_db_session_content_unlink(mk_db_session* session);
mk_error mk_db_session_content_linked(mk_db_session* session, uint8_t take, mk_content_record** out);
mk_error mk_db_session_content_is_linked(const mk_db_session* session, uint8_t* out);

// Access bits: 1 read, 2 write. Writing is refused on a session opened read-only; reading is allowed
// in both states.
mk_error mk_db_session_check_access(const mk_db_session* session, uint32_t access);

// Row callbacks of kind 9.
mk_error mk_local_open_row(mk_db_file_desc* row, const char* full_name, uint32_t mode, uint32_t file_number);
mk_error mk_local_close_row(mk_db_file_desc* row, uint32_t file_number);
