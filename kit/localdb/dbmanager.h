// Database descriptor table and file manager (module 0x0E).
//
// The manager knows every local database of the kit: which files make it up, in which folders they
// lie, which may be created, which have backups, which header type each carries and which module
// opens and closes them. It is started with the kit's start-up parameter list, opens and closes the
// databases one kind at a time or all together, and rewrites the checksums of writable files when
// they are closed. The database set reads the same table to examine the files before anything is
// opened.
//
// Folders: path 1 holds the core files, path 2 the update files, path 3 the backups. An unset
// folder means that group is absent: its files are never examined, opened, created or checksummed.
#pragma once

#include <cstdint>

#include "kit/localdb/mkdb.h"
#include "kit/runtime/error.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/params.h"

struct mk_db_file_desc;

// Creates a new empty file (the two caches only).
typedef mk_error (*mk_db_create_fn)(mk_db_file_desc* row, const char* full_name);
// Opens the file for its module: fills row->db (MKDB rows) or row->file (plain rows).
typedef mk_error (*mk_db_open_fn)(mk_db_file_desc* row, const char* full_name, uint32_t mode,
                                  uint32_t file_number);
// Closes it. The manager clears the row's handles afterwards whatever the answer.
typedef mk_error (*mk_db_close_fn)(mk_db_file_desc* row, uint32_t file_number);

// Row flags.
constexpr uint32_t MK_DB_ROW_MKDB = 0x01;
constexpr uint32_t MK_DB_ROW_PLAIN = 0x02;
constexpr uint32_t MK_DB_ROW_HEADER = 0x04;
constexpr uint32_t MK_DB_ROW_CREATE = 0x08;
constexpr uint32_t MK_DB_ROW_BACKUP = 0x10;
constexpr uint32_t MK_DB_ROW_CHECKSUM = 0x40;
constexpr uint32_t MK_DB_ROW_REPLACES_CORE = 0x80;

struct mk_db_file_desc {
    uint32_t file_number;  // 0 ends the rows
    const char* name;
    const char* backup_name;
    uint32_t reserved;
    uint32_t flags;
    uint32_t header_type;
    mk_db_create_fn create;
    mk_db_open_fn open;
    mk_db_close_fn close;
    void* extra;
    mk_db* db;
    mk_host_handle file;
};

// Group flags.
constexpr uint32_t MK_DB_GROUP_UPDATE = 0x08;
constexpr uint32_t MK_DB_GROUP_BACKUP_FINDINGS = 0x10;
constexpr uint32_t MK_DB_GROUP_OPTIONAL = 0x20;

struct mk_db_file_group {
    uint32_t number;  // 1 or 2; 0 for no group
    mk_db_file_desc* rows;
    uint32_t flags;
    mk_error finding;
    uint32_t check_mode;
};

constexpr uint32_t MK_DB_PATH_MAX = 236;  // characters of a folder text

struct mk_db_descriptor {
    uint32_t kind;  // 0 ends the table
    mk_db_file_group groups[2];
    uint32_t default_mode;
    uint32_t current_mode;  // 512 while closed
    uint8_t enabled;
    uint8_t backups_off;
    char path1[MK_DB_PATH_MAX + 1];
    uint8_t path1_set;
    char path2[MK_DB_PATH_MAX + 1];
    uint8_t path2_set;
    char path3[MK_DB_PATH_MAX + 1];
    uint8_t path3_set;
    uint32_t module;
    uint32_t number1;  // page-cache size for reading
    uint32_t number2;  // page-cache size for writing
};

// Database kinds.
enum mk_db_kind : uint32_t {
    MK_DB_KIND_ALL = 1,
    MK_DB_KIND_LISTS = 2,
    MK_DB_KIND_INVENTORY = 3,
    MK_DB_KIND_ARCHIVE = 8,
    MK_DB_KIND_METADATA = 9,
    MK_DB_KIND_COVER_CACHE = 17,
    MK_DB_KIND_CORE_INDEX = 22,
    MK_DB_KIND_CORE_DATA = 23,
    MK_DB_KIND_CONTENT_CACHE = 25,
};

// Open modes of the manager.
constexpr uint32_t MK_DBM_READ = 0x01;
constexpr uint32_t MK_DBM_WRITE = 0x02;
constexpr uint32_t MK_DBM_CREATE_ONLY = 0x08;
constexpr uint32_t MK_DBM_QUIET = 0x20;
constexpr uint32_t MK_DBM_OPEN_CLOSE = 0x40;
constexpr uint32_t MK_DBM_SKIPPABLE = 0x80;
constexpr uint32_t MK_DBM_DEFAULT = 0x100;  // mk_db_open_kinds: each descriptor's default mode
constexpr uint32_t MK_DBM_CLOSED = 0x200;

// List storage modes.
constexpr uint32_t MK_DB_LISTS_UNDECIDED = 1;
constexpr uint32_t MK_DB_LISTS_ONE_FILE = 2;
constexpr uint32_t MK_DB_LISTS_PER_LIST = 3;

// Hooks through which the lists kind learns its list databases: the number of list file sets and
// of lists, and the name of each (names stay valid until given back through the free hooks).
struct mk_db_list_hooks {
    mk_error (*count_sets)(uint32_t* count);
    mk_error (*count_lists)(uint32_t* count);
    mk_error (*set_name)(uint32_t set, const char** name);
    mk_error (*list_name)(uint32_t list, const char** name);
    void (*free_set_name)(const char* name);
    void (*free_list_name)(const char* name);
};

// The list inventory answers the list mode and, for one file per list, its hooks. Installed by the
// inventory module; without it the list mode stays undecided.
typedef mk_error (*mk_db_list_mode_fn)(uint32_t* mode, mk_db_list_hooks* hooks);
void mk_db_manager_set_list_mode_source(mk_db_list_mode_fn source);

// Installs the callbacks of the module that owns a row (the rows of kinds 8, 22 and 23 are wired
// to the data-files module here). 0x900e0004 for an unknown kind or file number.
mk_error mk_db_manager_set_callbacks(uint32_t kind, uint32_t file_number, mk_db_create_fn create,
                                     mk_db_open_fn open, mk_db_close_fn close);

struct mk_db_manager_settings {
    uint8_t skip;
    uint32_t set_mode;  // default mode of the database set
    uint8_t backups_off;
    uint32_t list_mode;
    uint32_t unused_number;
};

// Codes of module 0x0E.
constexpr mk_error MK_ERR_DBM_NOMEM = 0x900E0001;
constexpr mk_error MK_ERR_DBM_IO = 0x900E0003;
constexpr mk_error MK_ERR_DBM_BAD_ARG = 0x900E0004;
constexpr mk_error MK_ERR_DBM_STARTED = 0x900E0005;
constexpr mk_error MK_ERR_DBM_NOT_STARTED = 0x900E0006;
constexpr mk_error MK_ERR_DBM_MISSING = 0x900E0009;
constexpr mk_error MK_ERR_DBM_PARTS = 0x900E0201;
constexpr mk_error MK_ERR_DBM_UPDATE_ABSENT = 0x900E0205;
constexpr mk_error MK_ERR_DBM_BACKUPS_ABSENT = 0x900E0206;
constexpr mk_error MK_ERR_DBM_BACKUP_DIFFERS = 0x900E0209;
constexpr mk_error MK_ERR_DBM_SOME_MISSING = 0x900E020A;
constexpr mk_error MK_ERR_DBM_SOME_UPDATES_MISSING = 0x900E020B;
constexpr mk_error MK_ERR_DBM_SOME_BACKUPS_MISSING = 0x900E020C;
constexpr mk_error MK_ERR_DBM_BACKUPS_FAULTY = 0x900E020D;
constexpr mk_error MK_ERR_DBM_BAD_VERSION = 0x900E0218;
constexpr mk_error MK_ERR_DBM_CORE_ABSENT = 0x900E021B;
constexpr mk_error MK_ERR_DBM_GROUPS_DIFFER = 0x900E021C;
constexpr mk_error MK_ERR_DBM_UNKNOWN_KIND = 0x900E021E;
constexpr mk_error MK_ERR_DBM_NO_CALLBACK = 0x900E021F;
constexpr mk_error MK_ERR_DBM_TWO_CORE = 0x900E0222;
constexpr mk_error MK_ERR_DBM_TWO_UPDATE = 0x900E0223;
constexpr mk_error MK_ERR_DBM_NO_CORE_ROWS = 0x900E0224;
constexpr mk_error MK_ERR_DBM_NAME = 0x900E0227;
constexpr mk_error MK_ERR_DBM_HEADER_OTHER = 0x900E0232;
constexpr mk_error MK_ERR_DBM_WRONG_TYPE = 0x900E0233;
constexpr mk_error MK_ERR_DBM_HEADER_FAULT = 0x900E0234;
constexpr mk_error MK_ERR_DBM_BAD_MAGIC = 0x900E0235;
constexpr mk_error MK_ERR_DBM_BYTE_ORDER = 0x900E0416;
constexpr mk_error MK_ERR_DBM_CHECKSUM = 0x900E04A4;
constexpr mk_error MK_ERR_DBM_LIST_MODE = 0x900E0991;
constexpr mk_error MK_ERR_DBM_NO_LIST_HOOKS = 0x9005044C;

mk_error mk_db_manager_init(const mk_init_params* params);
mk_error mk_db_manager_shutdown();
mk_error mk_db_manager_state();  // 0x900e0005 started, 0x900e0006 stopped
mk_error mk_db_manager_started(uint8_t* skip);
const mk_db_manager_settings* mk_db_manager_get_settings();

// The descriptor table (ended by kind 0) and one descriptor by kind (null when unknown).
mk_db_descriptor* mk_db_descriptor_table();
mk_db_descriptor* mk_db_descriptor_find(uint32_t kind);

mk_error mk_db_open_all();
mk_error mk_db_open_kind(uint32_t kind, uint32_t mode);
// Kind MK_DB_KIND_ALL opens every enabled descriptor, any other kind its own (0x900e021e for a kind
// that is not in the table); mode MK_DBM_DEFAULT takes each descriptor's default mode. The lists
// kind gets its file names first, as in mk_db_open_all.
mk_error mk_db_open_kinds(uint32_t mode, uint32_t kind);
mk_error mk_db_open_kind_mode(uint32_t mode, mk_db_descriptor* descriptor);
mk_error mk_db_close_kind(uint32_t kind);
mk_error mk_db_close_kinds(uint32_t kind);  // MK_DB_KIND_ALL: every enabled descriptor
mk_error mk_db_close_all();

mk_error mk_db_kind_files(const mk_db_descriptor* descriptor, mk_db_file_desc** rows);
mk_error mk_db_kind_update_files(const mk_db_descriptor* descriptor, mk_db_file_desc** rows);

// Folder + file name into out (MK_HOST_PATH_MAX + 1 bytes): 0x900e0004 for an empty name or a
// joined text longer than 259 characters.
mk_error mk_db_full_name(const char* folder, const char* name, char* out);

// Names of list databases: "mklists" in one-file mode, else "l" + second + first; the names may
// only use [A-Za-z0-9_] and the backup name base + "b.udb" must fit 21 characters.
mk_error mk_list_db_base_name(char* out, const char* first, const char* second);
mk_error mk_list_db_names(mk_db_descriptor* descriptor, const char* base);
// The lists kind's hooks after the list mode is known (decided on first use).
mk_error mk_db_list_hooks_get(const mk_db_list_hooks** hooks);
