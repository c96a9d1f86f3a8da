// Cover-art cache (module 0x27): cover images by content id and image size, in the MKDB file
// mtdb.chx (database kind 17), with entries older than a maximum age dropped at lookup.
//
// Image records are keyed by a 36-byte cover key; an LRU list kept in 1,424-byte block records of
// the same file stamps each entry. This system only reads and expires entries; it never adds any.
#pragma once

#include <cstdint>

#include "kit/localdb/dbmanager.h"
#include "kit/localdb/mkdb.h"
#include "kit/runtime/error.h"

constexpr mk_error MK_ERR_COVER_NOMEM = 0x90270001;
constexpr mk_error MK_ERR_COVER_BAD_ARG = 0x90270004;
constexpr mk_error MK_ERR_COVER_STARTED = 0x90270005;
constexpr mk_error MK_ERR_COVER_NOT_STARTED = 0x90270006;
constexpr mk_error MK_ERR_COVER_MISSING = 0x90270009;
constexpr mk_error MK_ERR_COVER_FORMAT = 0x9027000B;
constexpr mk_error MK_ERR_COVER_EXISTS = 0x90270049;
constexpr mk_error MK_ERR_COVER_NO_HANDLE = 0x9027044B;

constexpr uint32_t MK_COVER_KEY_SIZE = 36;
constexpr uint32_t MK_COVER_ID_MAX = 29;
constexpr uint32_t MK_COVER_BLOCK_KEY_SIZE = 40;
constexpr uint32_t MK_COVER_BLOCK_SIZE = 1424;
constexpr uint32_t MK_COVER_NODES_PER_BLOCK = 32;
constexpr uint32_t MK_COVER_NODE_SIZE = 44;

struct mk_cover_cache_options {
    uint32_t limit1;
    uint8_t limit1_set;
    uint32_t limit2;
    uint8_t limit2_set;
    uint32_t limit3;
    uint8_t limit3_set;
    uint32_t max_age;
    uint8_t max_age_set;
};

struct mk_cover_cache_state {
    mk_db* db;
    uint32_t limit1;
    uint32_t limit2;
    uint32_t limit3;
    uint32_t max_age;  // seconds
};

// A node as stored (little-endian numbers decoded).
struct mk_cover_lru_node {
    uint16_t previous;
    uint16_t next;
    uint32_t stamp;  // seconds since 2000
    uint8_t key[MK_COVER_KEY_SIZE];
};

struct mk_cover_lru_block {
    mk_db_record* record;
    uint8_t* data;  // the record's 1,424 data bytes
};
struct mk_cover_lru {
    mk_db* db;
    uint8_t block0_key[MK_COVER_BLOCK_KEY_SIZE];
    uint32_t block_count;
    mk_cover_lru_block* blocks;
};

mk_error mk_cover_cache_init(const mk_cover_cache_options* options);
mk_error mk_cover_cache_shutdown();
mk_error mk_cover_cache_started();
const mk_cover_cache_state* mk_cover_cache_get_state();

// Row callbacks of kind 17.
mk_error mk_cover_cache_create_row(mk_db_file_desc* row, const char* full_name);
mk_error mk_cover_cache_open_row(mk_db_file_desc* row, const char* full_name, uint32_t mode,
                                 uint32_t file_number);
mk_error mk_cover_cache_close_row(mk_db_file_desc* row, uint32_t file_number);

// A new copy (mk_mem_alloc) of the cached image, or nothing (*data and *length unchanged).
mk_error mk_cover_cache_lookup(uint8_t selector1, uint8_t selector2, uint8_t selector3,
                               const char* content_id, uint8_t** data, uint32_t* length);
mk_error mk_cover_cache_make_key(uint8_t selector1, uint8_t selector2, uint8_t selector3,
                                 const char* content_id, uint8_t key[MK_COVER_KEY_SIZE]);
mk_error mk_cover_cache_create(mk_db** out, const char* path);
mk_error mk_cover_cache_open(mk_db** out, const char* path, uint32_t read_only);
mk_error mk_cover_cache_close(mk_db** db);
mk_error mk_cover_cache_fetch(mk_db* db, const uint8_t* key, uint32_t key_length, mk_db_record** out);
mk_error mk_cover_cache_record_data(const mk_db_record* record, const uint8_t** data, uint32_t* length);
mk_error mk_cover_cache_free_record(mk_db* db, mk_db_record** record);

mk_error mk_cover_lru_load(mk_db* db, const char* list_name, mk_cover_lru** out);
uint32_t mk_cover_lru_find(const mk_cover_lru* lru, const uint8_t key[MK_COVER_KEY_SIZE]);
// Decodes node n; false for 0 or a node beyond the loaded blocks.
bool mk_cover_lru_node_get(const mk_cover_lru* lru, uint32_t n, mk_cover_lru_node* out);
mk_error mk_cover_lru_evict(mk_cover_lru* lru, uint32_t n);
mk_error mk_cover_lru_store(mk_cover_lru* lru);
void mk_cover_lru_free(mk_cover_lru** lru);

// The clock of the age rule (seconds since 2000, 0 when unknown); null restores the kit's clock.
void mk_cover_cache_set_clock(uint32_t (*now)());
