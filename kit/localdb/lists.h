// Lists (module 0x19): the registry of descriptor lists and maps, element and map lookups, the
// genre display hierarchy and the search from a genre display text to its category id.
//
// The registry names 26 lists and 14 maps; their ids are chosen when the list database opens, from
// the selector tables of its description (one list database) or from built-in ids (one database
// per list). Element ids and map source ids occupy the low 24 bits of a record key, so ids above
// 0xFFFFFF are refused as not found. Elements handed out belong to the caller until released
// through mk_list_elem_release.
#pragma once

#include <cstdint>

#include "kit/localdb/dbmanager.h"
#include "kit/localdb/listdb.h"
#include "kit/runtime/error.h"
#include "kit/runtime/xml.h"

constexpr uint32_t MK_LIST_COUNT = 26;
constexpr uint32_t MK_MAP_COUNT = 14;
constexpr uint32_t MK_LIST_MAX_ID = 0xFFFFFF;  // largest element or source id of a record key

struct mk_list_registry_entry {
    uint32_t list_id;
    const char* name;
    mk_list_elem_type type;
    const mk_list_elem_ops* ops;  // of the current list mode; null for a map-only entry
    uint32_t map_id;              // selected map id, kept
};

struct mk_map_registry_entry {
    const char* name;
    uint32_t map_id;
    uint32_t list_id;  // selected list id, kept
};

// The genre of an album or track record as the lists read it: its V2 genre id (the record types
// themselves live above this library).
struct mk_lists_genre {
    uint32_t id;
};

mk_error mk_lists_module_init(const void* options);
mk_error mk_lists_module_shutdown();
mk_error mk_lists_started();

mk_error mk_lists_display_init();
mk_error mk_lists_display_shutdown();
mk_error mk_lists_set_display_level(uint32_t level);
mk_error mk_lists_get_display_level(uint32_t* out);
mk_error mk_lists_get_level_count(uint32_t* out);

// The list database's file rows (kind 2).
mk_error mk_lists_open_database(mk_db** out, const char* path, uint8_t read_only, uint32_t file_number);
mk_error mk_lists_close_database(uint32_t file_number);
mk_error mk_lists_open_row(mk_db_file_desc* row, const char* full_name, uint32_t mode, uint32_t file_number);
mk_error mk_lists_close_row(mk_db_file_desc* row, uint32_t file_number);
// Applies the selector tables of a list description (exposed for the open and for tests).
mk_error mk_lists_apply_map_selectors(const mk_xml_elem* table);
mk_error mk_lists_apply_list_selectors(const mk_xml_elem* table);

// Registry.
uint32_t mk_lists_find_list_id(const char* name);
uint32_t mk_lists_find_map(const char* name);
const mk_list_registry_entry* mk_lists_registry_entry(uint32_t list_id);
const mk_list_registry_entry* mk_lists_registry();     // MK_LIST_COUNT entries
const mk_map_registry_entry* mk_lists_map_registry();  // MK_MAP_COUNT entries

mk_error mk_lists_get_element(uint32_t list_id, uint32_t element_id, mk_list_elem** out);
mk_error mk_lists_get_element_by_id_string(uint32_t list_id, const char* id, mk_list_elem** out);
mk_error mk_list_elem_release(const mk_list_context* context, mk_list_elem* element);
mk_error mk_list_elem_get_display(const mk_list_elem* element, const char** out);
mk_error mk_list_elem_get_parents(const mk_list_elem* element, uint16_t* count, const uint32_t** ids);
mk_error mk_lists_read_list_header(uint32_t list_id, mk_list_header* out);
mk_error mk_lists_map_id(uint32_t map_id, uint32_t source_id, uint32_t* out);
mk_error mk_lists_map_id_string(uint32_t map_id, const char* source, uint32_t* out);
// A new text (mk_mem_free) of the genre at the current display level; none for genre id 0.
mk_error mk_lists_genre_display_string(const mk_lists_genre* genre, char** out);
mk_error mk_lists_display_to_category_id(const char* text, uint8_t* found, uint32_t* category_id);

// A counted table {count, items} whose items each begin with a representation array pointer.
struct mk_list_table_item {
    mk_representation_array* reps;
};
struct mk_list_table {
    uint32_t count;
    mk_list_table_item** items;
};
void mk_list_table_free(mk_list_table** table);
