// List inventory (module 0x19): which descriptor lists are installed and how they are stored.
//
// The inventory files elists.inv (file number 1) and elists.unv (2) hold a data-file header of
// type 20 followed by an XML body: the format version, the list file mode (one list database or one
// per hierarchy and language), the identity of the list file set, the names that mean various
// artists and, when there is one database per list, the languages and genre display hierarchies.
// A read-only open loads the body; with one list database the languages and hierarchies come later
// from that database's description through mk_list_inventory_apply_description.
#pragma once

#include <cstdint>

#include "kit/localdb/dbmanager.h"
#include "kit/runtime/error.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/xml.h"

constexpr mk_error MK_ERR_LIST_IO = 0x90190003;

struct mk_list_inventory_options {
    char language[15];
    uint8_t language_present;
    char hierarchy[15];
    uint8_t hierarchy_present;
};

// Inventory file wrapper: a tag and the kit file handle.
struct mk_inventory_file {
    uint32_t tag;
    mk_host_handle file;
};

struct mk_list_language {
    char* ext_id;
    char* name;
    uint8_t is_default;
    char* id;
};

struct mk_list_hierarchy_info {
    char* list_id;
    char* description;  // in the current language
    uint8_t is_default;
};

mk_error mk_list_inventory_init(const mk_list_inventory_options* options);
mk_error mk_list_inventory_shutdown();
mk_error mk_list_inventory_started();

mk_error mk_list_inventory_open_file(mk_host_handle* out, const char* path, uint8_t read_only,
                                     uint32_t file_number);
mk_error mk_list_inventory_close_file(uint32_t file_number);

mk_error mk_list_inventory_get_cds_id(const char** out);
mk_error mk_list_inventory_get_lfs_id(uint32_t* out);
mk_error mk_list_inventory_get_level(uint32_t* out);
mk_error mk_list_mode_get(uint32_t* out);
mk_error mk_list_inventory_current_ident(const char** out);
mk_error mk_list_inventory_language_ext_id(const char** out);
mk_error mk_list_inventory_language_id(const char** out);
// The various-artists names (borrowed).
mk_error mk_list_inventory_various_artists(uint32_t* count, char* const** names);

// Fills the language and hierarchy tables from an element holding LANGUAGES and HIERARCHIES.
mk_error mk_list_inventory_apply_description(const mk_xml_elem* description);
// Frees the language and hierarchy tables and clears their pointers and counts.
void mk_list_inventory_free_tables();

mk_error mk_list_inventory_get_languages(uint32_t* count, mk_list_language** out);
void mk_list_inventory_free_languages(uint32_t count, mk_list_language* languages);
mk_error mk_list_inventory_get_hierarchies(uint32_t* count, mk_list_hierarchy_info** out);
void mk_list_inventory_free_hierarchies(uint32_t count, mk_list_hierarchy_info* hierarchies);

mk_error mk_inventory_file_open(mk_inventory_file** out, const char* path, uint8_t read_only,
                                mk_host_handle* handle);
mk_error mk_inventory_file_close(mk_inventory_file** file);
// The body behind the data-file header, in a new buffer from mk_mem_alloc.
mk_error mk_inventory_file_read_all(const mk_inventory_file* file, uint8_t** out, uint32_t* length);

// Row callbacks of database kind 3 and the list-mode source of the database manager; installed by
// mk_list_inventory_init.
mk_error mk_list_inventory_open_row(mk_db_file_desc* row, const char* full_name, uint32_t mode,
                                    uint32_t file_number);
mk_error mk_list_inventory_close_row(mk_db_file_desc* row, uint32_t file_number);
mk_error mk_list_inventory_list_mode_source(uint32_t* mode, mk_db_list_hooks* hooks);
