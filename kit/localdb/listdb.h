// List database: record store over the MKDB engine, chunk directory of the user blob, and the
// element records of the descriptor lists (module 0x19; chunk directory 0x39).
//
// One list database holds every list as protocol-buffer element records (list mode 2); with one
// database per list the records have fixed big-endian layouts (list mode 3). Index 0 of the file
// holds list headers and elements, keyed (list id << 24) | element id; index 1 holds map headers,
// map entries and category entries. Every reader checks each length, count and text against the
// bytes it was given.
#pragma once

#include <cstdint>

#include "kit/localdb/mkdb.h"
#include "kit/localdb/representation.h"
#include "kit/runtime/error.h"

constexpr mk_error MK_ERR_LIST_NOT_FOUND = 0x90190002;
constexpr mk_error MK_ERR_CHUNK_NOMEM = 0x90390001;
constexpr mk_error MK_ERR_CHUNK_BAD_ARG = 0x90390004;
constexpr mk_error MK_ERR_LISTELEM_DECODE = 0x9038000B;  // a record message that does not decode

// The chunk id of the list description ("LIST").
constexpr uint32_t MK_CHUNK_LIST = 0x4C495354u;

// Element types.
enum mk_list_elem_type : uint32_t {
    MK_LIST_TYPE_BASE = 0,
    MK_LIST_TYPE_RATING,
    MK_LIST_TYPE_DVD_REGION,
    MK_LIST_TYPE_SPOKEN_LANGUAGE,
    MK_LIST_TYPE_GENRE,
    MK_LIST_TYPE_ARTIST,
    MK_LIST_TYPE_ORIGIN,
    MK_LIST_TYPE_COMPOSITION_FORM,
    MK_LIST_TYPE_ERA,
    MK_LIST_TYPE_ERA_V2,
    MK_LIST_TYPE_POP,
    MK_LIST_TYPE_MOOD,
    MK_LIST_TYPE_TEMPO,
    MK_LIST_TYPE_COUNT,
    MK_LIST_TYPE_NONE = MK_LIST_TYPE_COUNT,  // a map-only registry entry
};

struct mk_list_elem {
    uint32_t item_id;
    uint32_t list_id;
    uint32_t ordinal;
    uint32_t child_count;
    uint32_t* child_ids;
    uint32_t parent_count;
    uint32_t* parent_ids;
    char* display;
    char* second;
    uint32_t reserved;
    mk_representation_array* reps;
};
struct mk_list_elem_rating {
    mk_list_elem base;
    uint32_t rating_type_id;
};
struct mk_list_elem_dvd_region {
    mk_list_elem base;
    uint32_t media_type_id;
};
struct mk_list_elem_spoken_language {
    mk_list_elem base;
    char* spoken_language;
};
// Genre hierarchy, artist, origin, composition form and mood.
struct mk_list_elem_hierarchy {
    mk_list_elem base;
    uint32_t master_id;
    uint32_t system_level;
};
struct mk_list_elem_era {
    mk_list_elem base;
    uint16_t year_start;
    uint16_t year_end;
};
struct mk_list_elem_era_v2 {
    mk_list_elem base;
    uint32_t master_id;
    uint32_t system_level;
    uint16_t year_start;
    uint16_t year_end;
};
struct mk_list_elem_pop {
    mk_list_elem base;
    uint16_t range_start;
    uint16_t range_end;
};
struct mk_list_elem_tempo {
    mk_list_elem base;
    uint32_t master_id;
    uint32_t system_level;
    uint32_t bpm_start;
    uint32_t bpm_end;
};

struct mk_list_registry_entry;
struct mk_list_context {
    uint32_t list_id;
    const mk_list_registry_entry* entry;
};

struct mk_list_elem_ops {
    mk_error (*create)(const mk_list_context* context, mk_list_elem** out);
    mk_error (*destroy)(const mk_list_context* context, mk_list_elem* element);
    mk_error (*read)(const mk_list_context* context, const uint8_t* data, uint32_t length,
                     mk_list_elem** out);
    void* reserved[2];
};

// The operations of a type: list mode 2 the record messages, any other mode the fixed layouts.
const mk_list_elem_ops* mk_list_elem_ops_for(mk_list_elem_type type, uint32_t list_mode);

// Base fields of an element from a decoded base message (texts are moved out of the message).
mk_error mk_list_elem_from_record(mk_list_elem* element, mk_list_elem_base_t* message);
mk_error mk_list_elem_reps_from_record(mk_list_elem* element, mk_list_elem_base_t* message);
// Frees the base fields of an element (not the element).
void mk_list_elem_free_base(mk_list_elem* element);

// One category entry of the display-to-category map.
struct mk_list_category_entry {
    uint32_t level;
    uint32_t category_id;
    char* display;
    uint32_t language_count;
    uint32_t* language_ids;
};
mk_error mk_list_category_read(uint32_t list_mode, const uint8_t* data, uint32_t length,
                               mk_list_category_entry* out);
void mk_list_category_free(mk_list_category_entry* entry);

// In-memory list header: the six words in host order and the name field.
struct mk_list_header {
    uint32_t words[6];
    char name[37];
};

// Record store.
mk_error mk_recstore_open(mk_db** out, const char* path, uint32_t version, uint8_t read_only);
mk_error mk_recstore_close(mk_db** db);
mk_error mk_recstore_read_header(mk_db* db, uint32_t index, uint32_t key, mk_list_header* out);
// A new copy of the record's data (mk_mem_free).
mk_error mk_recstore_read_record(mk_db* db, uint32_t index, uint32_t key, uint8_t** out, uint32_t* length);
mk_error mk_recstore_cursor_open(mk_db* db, uint32_t index, uint32_t key, mk_db_cursor** out);
mk_error mk_recstore_read_masked(mk_db* db, uint32_t index, uint32_t mask, uint32_t value,
                                 mk_db_cursor* cursor, uint32_t* key_out, uint8_t** out, uint32_t* length);
mk_error mk_recstore_release(mk_db* db, uint32_t index, mk_db_cursor* cursor);
// order 0 little-endian, 1 big-endian; any other order gives 0.
uint32_t mk_bytes_to_u32(const uint8_t* bytes, uint32_t order);
uint16_t mk_bytes_to_u16(const uint8_t* bytes, uint32_t order);
uint32_t mk_u32_reorder(uint32_t word, uint32_t order);

// Chunk directory of the user blob.
struct mk_chunk_entry {
    const uint8_t* data;
    uint32_t length;
    uint32_t id;
};
struct mk_chunk_directory {
    uint8_t* blob;
    uint32_t length;
    mk_chunk_entry entries[10];
};
mk_error mk_chunkdir_open(mk_db* db, mk_chunk_directory** out);
// The chunk's data inside the blob; none and 0 when there is no such chunk or the blob is damaged.
mk_error mk_chunkdir_find(const mk_chunk_directory* dir, uint32_t id, const uint8_t** data, uint32_t* length);
void mk_chunkdir_free(mk_chunk_directory** dir);
