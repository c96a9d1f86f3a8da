// Private layout of the MKDB engine, shared by its source files only.
//
//   mkdb_io.cpp     file access, the engine-wide read buffer and the reads ahead of a walk (word
//                   conversion: inline below)
//   mkdb_cache.cpp  root slots, record-list slots and the page cache; loading and storing nodes
//   mkdb_space.cpp  the two free chains
//   mkdb_tree.cpp   key values and key order, fetch, cursors and their runs, delete and rebalancing
//   mkdb.cpp        open, create, close, flush, header, user blob, records
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "kit/localdb/mkdb.h"
#include "kit/runtime/hostfile.h"

namespace mkdb {

constexpr uint32_t kHostOrder = 2;  // byte-order code of the host: little-endian
constexpr uint32_t kMaxIndexes = 120;
constexpr uint32_t kMaxLevels = 64;  // a tree deeper than this cannot hold 2^32 records
constexpr uint32_t kMinPageSize = 28;
constexpr uint32_t kDefaultCacheSize = 4384;

struct Entry {
    uint32_t key;
    uint32_t value;
};

// A node in host order.
struct Node {
    uint32_t offset = 0;
    uint32_t level = 0;
    uint32_t link = 0;
    std::vector<Entry> entries;
    uint32_t count() const { return static_cast<uint32_t>(entries.size()); }
};

struct Slot {
    bool used = false;
    bool dirty = false;
    uint32_t age = 0;
    Node node;
};

// A record list (types 1 and 2) in host order; type 3 lists keep only their header.
struct RecordList {
    uint32_t offset = 0;
    uint32_t type = 0;
    uint32_t capacity = 0;
    std::vector<uint32_t> members;  // record offsets
    std::vector<uint64_t> extra;    // type 2: the 8 bytes beside each member, as read
    uint32_t space = 0;             // bytes of the list's space
};

struct ListSlot {
    bool used = false;
    bool dirty = false;
    RecordList list;
};

struct IndexState {
    uint32_t kind = 0;
    uint32_t transform = 0;
    uint32_t root = 0;
    uint32_t section = 0;
    uint32_t number = 0;    // number within its section
    uint32_t reserved = 0;  // version 2
    bool root_loaded = false;
    bool root_dirty = false;
    Node root_node;
    ListSlot list_slot;
    const mk_db_extension* extension = nullptr;
};

struct Section {
    uint32_t first = 0;  // global number of its first index
    uint32_t count = 0;
};

struct Extent {
    uint32_t offset;
    uint32_t length;
};

struct Chain {
    std::vector<Extent> extents;  // ascending offsets, never overlapping
    bool dirty = false;
};

// The first bytes of many objects, read ahead in file order. Entry i holds `length[i]` bytes at
// `at[i]` in `bytes`; a length of 0 means the object was not read ahead and is read on its own.
struct Heads {
    uint64_t writes = 0;  // the handle's write count when they were read
    std::vector<uint32_t> at;
    std::vector<uint32_t> length;
    std::vector<uint8_t> bytes;
};

// Pages of the file read ahead in a few large reads, valid while nothing was written.
struct Pages {
    struct Span {
        uint32_t offset;
        std::vector<uint8_t> bytes;
    };
    uint64_t writes = 0;
    std::vector<Span> spans;
};

// An object's first bytes as read_object_head gives them: at least the whole record, or its first
// 512 bytes when it is larger.
struct Head {
    const uint8_t* bytes;
    uint32_t length;
};

// The leaf entries a walk goes through next: those of the leaf it is in from its position on,
// followed by those of the leaves after it, with the heads of their objects when read ahead.
struct Run {
    std::vector<Entry> entries;
    Heads heads;   // empty, or one per entry
    Pages leaves;  // the leaves the gathering goes to next
};

}  // namespace mkdb

struct mk_db_cursor {
    mk_db_cursor* next;
    uint8_t scan;
    uint32_t global_index;
    uint32_t index;  // within its section
    uint32_t section;
    uint8_t search_lists;
    uint8_t* key;
    uint32_t key_length;
    uint8_t started;
    uint8_t ended;
    uint8_t keyed_done;       // keyed cursor without scan: the key value has been entered
    uint32_t returned_value;  // key value already returned
    uint32_t position;        // next key value to visit
    uint32_t list_returned;   // records returned from the current list
    uint32_t list_offset;     // 0 when not inside a list
    uint32_t list_key;        // key value of that list
    // The run the walk took its last entry from, so the next step can go on from there instead of
    // descending again. Valid while the handle's generation is unchanged.
    mkdb::Run* run;
    uint32_t run_at;  // position of that entry
    uint64_t run_generation;
    uint32_t run_target;  // entries the next run gathers; grows while the walk goes on
};

// Built in a block of the guarded family (mk_mem_calloc) and value-initialised there, so every field
// starts at zero and the containers empty; the handle's end destroys it and returns the block.
struct mk_db {
    uint32_t flags;
    uint32_t mode;
    mk_host_handle file;  // kit file handle, MK_NO_FILE when closed
    // In-memory header (host order).
    uint32_t version;
    uint32_t format_word;
    uint32_t index_count;
    uint32_t page_size;
    uint32_t list_unit;
    uint32_t granule;
    uint32_t blob_length;
    uint32_t free_pages_head;
    uint32_t free_blocks_head;
    uint32_t blob_offset;
    uint32_t section_count;
    char* name;
    uint32_t file_size;
    mkdb::Chain pages;
    mkdb::Chain blocks;
    bool chains_loaded;
    bool swap;     // the file's order differs from the host's
    bool convert;  // conversion path on (swap, or forced by the options)
    uint32_t file_order;
    mk_db_record_convert_fn record_convert;
    mk_db_key_convert_fn key_convert;
    uint32_t extension_count;
    const mk_db_extension* extensions;
    mk_db_services services;
    bool extensions_started;  // init hooks called
    uint32_t capacity;        // entries per node
    uint64_t generation;      // changes whenever a node is stored, so cursors drop stale leaf copies
    uint64_t writes;          // counts writes to the file, so cursors drop stale heads read ahead
    std::vector<mkdb::Slot> cache;
    mk_db_cursor* cursors;
    std::vector<mkdb::Section> sections;
    std::vector<mkdb::IndexState> indexes;
};

constexpr uint32_t MK_DB_FLAG_HEADER_DIRTY = 0x02;
constexpr uint32_t MK_DB_FLAG_CURSORS = 0x200;
constexpr mk_host_handle MK_NO_FILE = MK_HOST_NO_HANDLE;

namespace mkdb {

// Words in host order, and in the file's order of a handle.
inline uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint32_t host32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void put_host32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint32_t load32(const mk_db* db, const uint8_t* p) { return db->swap ? swap32(host32(p)) : host32(p); }
inline void store32(const mk_db* db, uint8_t* p, uint32_t v) { put_host32(p, db->swap ? swap32(v) : v); }

// mkdb_io.cpp
// Reads exactly count bytes at offset; short or failed reads answer 0x90020003.
mk_error read_exact(mk_db* db, uint32_t offset, void* buffer, uint32_t count);
// Reads up to count bytes; *got receives what came.
mk_error read_some(mk_db* db, uint32_t offset, void* buffer, uint32_t count, uint32_t* got);
mk_error write_exact(mk_db* db, uint32_t offset, const void* buffer, uint32_t count);
void read_buffer_reset();
void read_buffer_forget(mk_host_handle file);
uint32_t kit_flags_for_mode(uint32_t mode);
bool in_file(const mk_db* db, uint32_t offset, uint32_t length);
// Reads the heads of the objects the entries point to, in file order and with neighbours joined
// into one read. Objects it cannot read are left out; their own reads later give the error.
void read_heads(mk_db* db, const std::vector<Entry>& entries, Heads* out);
// Reads the pages at the offsets the same way.
void read_pages_ahead(mk_db* db, const std::vector<uint32_t>& offsets, Pages* out);
// The page at offset when it was read ahead and nothing was written since, else null.
const uint8_t* page_ahead(const mk_db* db, const Pages* pages, uint32_t offset);

// mkdb_cache.cpp
mk_error cache_setup(mk_db* db, int32_t cache_size);
// With pages, a page read ahead there is taken instead of reading the file.
mk_error read_node(mk_db* db, uint32_t offset, Node* out, const Pages* pages = nullptr);
mk_error load_node(mk_db* db, uint32_t global_index, uint32_t offset, Node* out,
                   const Pages* pages = nullptr);
mk_error store_node(mk_db* db, uint32_t global_index, const Node& node);
mk_error write_node_now(mk_db* db, const Node& node);
mk_error root_node(mk_db* db, uint32_t global_index, Node* out);
void cache_drop(mk_db* db, uint32_t offset);
mk_error load_list(mk_db* db, uint32_t global_index, uint32_t offset, RecordList* out);
mk_error store_list(mk_db* db, uint32_t global_index, const RecordList& list);
void list_slot_forget(mk_db* db, uint32_t global_index, uint32_t offset);
mk_error write_list_now(mk_db* db, const RecordList& list);
mk_error flush_slots(mk_db* db);

// mkdb_space.cpp
mk_error chains_load(mk_db* db, bool keep);
mk_error space_take(mk_db* db, bool pages, uint32_t size, uint32_t* offset);
mk_error space_return(mk_db* db, bool pages, uint32_t offset, uint32_t size);
mk_error chains_flush(mk_db* db);
uint32_t block_request(const mk_db* db, uint32_t size);

// mkdb_tree.cpp
int compare_order(uint32_t kind, const uint8_t* a, uint32_t a_len, const uint8_t* b, uint32_t b_len);
bool keys_equal(uint32_t kind, const uint8_t* a, uint32_t a_len, const uint8_t* b, uint32_t b_len);
mk_error index_key_value(mk_db* db, uint32_t global_index, const uint8_t* key, uint32_t length,
                         uint32_t* value);
mk_error extension_ready(mk_db* db, uint32_t global_index);
void cursor_free(mk_db_cursor* cursor);

// mkdb.cpp
// With a head, the object's first bytes come from it instead of the file.
mk_error read_record(mk_db* db, uint32_t section, uint32_t offset, mk_db_record** out,
                     const Head* head = nullptr);
mk_error object_type(mk_db* db, uint32_t offset, uint32_t* type, const Head* head = nullptr);
mk_error header_write(mk_db* db);
mk_error resolve_index(mk_db* db, uint32_t index_id, uint32_t* global_index);

}  // namespace mkdb
