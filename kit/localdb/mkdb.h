// MKDB database engine (module 0x02).
//
// An MKDB file is paged: a header, one or more B-tree indexes mapping a 32-bit key value to the
// file offset of a record (or of a record list when several records share the key value),
// variable-length records that carry their own keys, two chains of free space and one opaque user
// blob. Files are big- or little-endian as a whole; a file in the other order than the host's is
// converted word by word when it is opened with options.
//
// The engine reads, updates in place, deletes and walks records and creates empty databases; it has
// no insert. Every operation answers 0 or 0x9002cccc. The engine is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/runtime/error.h"

struct mk_db;         // an open database (owned by the caller between open and close)
struct mk_db_cursor;  // a cursor of one handle

// A fetched record: the record image (header, keys and data) in host order.
struct mk_db_record {
    uint32_t kind_tag;  // 16
    uint32_t section;
    uint32_t offset;  // file offset of the record, 0 after a delete
    uint32_t size;    // data offset + data length
    uint32_t one;     // 1
    uint8_t* image;
};

// Converts record data of a section between file and host order. direction is MK_DB_TO_HOST or
// MK_DB_TO_FILE. The callback answers the converted data in *out (the same buffer, or a new block
// from mk_mem_alloc that the engine frees) with *out_length equal to length.
typedef mk_error (*mk_db_record_convert_fn)(uint32_t direction, uint8_t* data, uint32_t length, uint8_t** out,
                                            uint32_t* out_length);
// Converts a key of kind 0, 4 or 5 in place; index_id is section << 16 | index within the section.
typedef mk_error (*mk_db_key_convert_fn)(uint32_t direction, uint32_t index_id, uint8_t* key,
                                         uint32_t length);
constexpr uint32_t MK_DB_TO_HOST = 1;
constexpr uint32_t MK_DB_TO_FILE = 2;

struct mk_db_conversion {
    uint32_t flags;  // bits 0-1: byte order of files this engine creates (1 big, 2 little); 0x400 force
    mk_db_record_convert_fn record_convert;
    mk_db_key_convert_fn key_convert;
    uint32_t reserved;
};
constexpr uint32_t MK_DB_CONV_FORCE = 0x400;

// Services handed to extension hooks.
struct mk_db_services {
    void* (*alloc)(size_t size);
    void* (*realloc)(void* block, size_t size);
    mk_error (*free)(void* block);
    uint32_t (*round_list)(mk_db* db, uint32_t size);
    mk_error (*alloc_space)(mk_db* db, uint32_t size, uint32_t* offset);
    mk_error (*free_space)(mk_db* db, uint32_t offset, uint32_t size);
    mk_error (*read_at)(mk_db* db, uint32_t offset, void* buffer, uint32_t count);
    mk_error (*fetch_at)(mk_db* db, uint32_t index_id, uint32_t offset, mk_db_record** out);
    uint32_t (*record_offset)(const mk_db_record* record);
    mk_error (*free_record_space)(mk_db* db, mk_db_record* record);
};

// An extension serving one index (its transform has bit 0x200000).
struct mk_db_extension {
    uint32_t index;  // global index number served
    mk_error (*init)(const mk_db_services* services, mk_db* db, uint32_t index);
    mk_error (*close)(const mk_db_services* services, mk_db* db, uint32_t index);
    // Key value of a key (used when the transform also has bit 0x100000).
    mk_error (*key_value)(mk_db* db, uint32_t index, const uint8_t* key, uint32_t length, uint32_t* value);
    // Type-3 record lists: the offset of the member whose key equals the given key, and the
    // member at position `at` of the list (0x90020002 past its end).
    mk_error (*list_search)(mk_db* db, uint32_t index, uint32_t list_offset, const uint8_t* key,
                            uint32_t length, uint32_t* record_offset);
    mk_error (*list_read)(mk_db* db, uint32_t index, uint32_t list_offset, uint32_t at,
                          uint32_t* record_offset);
};
constexpr uint32_t MK_DB_TRANSFORM_EXTENSION = 0x200000;
constexpr uint32_t MK_DB_TRANSFORM_EXT_VALUE = 0x100000;

struct mk_db_open_options {
    uint32_t reserved;
    const mk_db_conversion* conversion;
    uint32_t extension_count;
    const mk_db_extension* extensions;
};

struct mk_db_create_params {
    uint32_t format_word;
    uint32_t index_count;  // at most 30
    const uint32_t* kinds;
    const uint32_t* transforms;
    uint32_t page_size;  // 0 for 256; clamped to 32..1024
    uint32_t list_unit;  // 0 for 128; clamped to 32..1024
    uint32_t granule;    // 0 for 128; clamped to 32..1024
    uint32_t blob_length;
};

constexpr uint32_t MK_DB_INFO_MAX = 30;
struct mk_db_info {
    uint32_t format_word;
    uint32_t index_count;
    const uint32_t* kinds;  // engine-owned arrays, overwritten by the next call
    const uint32_t* transforms;
    uint32_t page_size;
    uint32_t list_unit;
    uint32_t granule;
    uint32_t blob_length;
};

// Open modes.
constexpr uint32_t MK_DB_READ = 0x01;
constexpr uint32_t MK_DB_WRITE = 0x02;
constexpr uint32_t MK_DB_READ_WRITE = 0x03;
constexpr uint32_t MK_DB_WRITE_THROUGH = 0x10;
constexpr uint32_t MK_DB_APPEND = 0x40;
constexpr uint32_t MK_DB_CHECK_CHAINS = 0xF000;

// Codes of module 0x02.
constexpr mk_error MK_ERR_DB_NOMEM = 0x90020001;
constexpr mk_error MK_ERR_DB_NOT_FOUND = 0x90020002;
constexpr mk_error MK_ERR_DB_SHORT = 0x90020003;
constexpr mk_error MK_ERR_DB_BAD_ARG = 0x90020004;
constexpr mk_error MK_ERR_DB_NO_EXTENSION = 0x9002000F;
constexpr mk_error MK_ERR_DB_HEADER_UNREADABLE = 0x90020403;
constexpr mk_error MK_ERR_DB_VERSION = 0x90020405;
constexpr mk_error MK_ERR_DB_MAGIC = 0x90020406;
constexpr mk_error MK_ERR_DB_OBJECT_TYPE = 0x90020408;
constexpr mk_error MK_ERR_DB_BAD_NODE = 0x9002040B;
constexpr mk_error MK_ERR_DB_BAD_CHAIN = 0x9002040C;
constexpr mk_error MK_ERR_DB_BAD_RECORD = 0x9002040D;
constexpr mk_error MK_ERR_DB_FOREIGN = 0x90020416;
constexpr mk_error MK_ERR_DB_NO_CURSORS = 0x90020418;
constexpr mk_error MK_ERR_DB_HEADER = 0x90020419;

mk_error mk_db_create(mk_db** out, const char* file_name, uint32_t mode, const mk_db_create_params* params);
mk_error mk_db_open(mk_db** out, const char* file_name, uint32_t mode, const mk_db_open_options* options);
// Always releases the handle and nulls *db, even when the final flush or close reports an error.
mk_error mk_db_close(mk_db** db);
mk_error mk_db_flush(mk_db* db);
mk_error mk_db_get_info(mk_db* db, mk_db_info* info);
mk_error mk_db_set_defaults(uint32_t reserved, int32_t cache_size);

mk_error mk_db_read_user_blob(mk_db* db, uint8_t** buffer, uint32_t* length);
mk_error mk_db_free_user_blob(mk_db* db, uint8_t* buffer);
mk_error mk_db_user_blob_offset(mk_db* db, uint32_t* offset);
mk_error mk_db_write_user_blob(mk_db* db, const uint8_t* data, uint32_t length);

mk_error mk_db_fetch(mk_db* db, mk_db_record** out, uint32_t index_id, const uint8_t* key,
                     uint32_t key_length);
uint32_t mk_db_record_size(const mk_db_record* record);
const uint8_t* mk_db_record_data(const mk_db_record* record);
const uint8_t* mk_db_record_field(const mk_db_record* record, uint32_t index);
uint32_t mk_db_record_field_length(const mk_db_record* record, uint32_t index);
mk_error mk_db_update_record(mk_db* db, mk_db_record* record, const uint8_t* data, uint32_t length);
mk_error mk_db_delete_record(mk_db* db, mk_db_record* record);
mk_error mk_db_free_record(mk_db* db, mk_db_record** record);

mk_error mk_db_cursor_open(mk_db* db, mk_db_cursor** out, uint32_t index_id, const uint8_t* key,
                           uint32_t key_length, uint8_t scan);
mk_error mk_db_cursor_next(mk_db* db, mk_db_record** out, mk_db_cursor* cursor);
mk_error mk_db_cursor_release(mk_db* db, mk_db_cursor* cursor);

// The key value of a key under a transform (no extension).
uint32_t mk_db_key_value(uint32_t transform, const uint8_t* key, uint32_t length);
