// Private parts of the list database, shared by its source files only.
//
//   listdb.cpp             element types: creating and destroying them, the tables of operations
//   listdb_records.cpp     list mode 2: element records as record messages
//   listdb_fixed.cpp       the fixed big-endian layouts of the other modes
//   listdb_categories.cpp  category entries of the display-to-category map, in both forms
//   listdb_recstore.cpp    the record store over the MKDB engine, and byte-order helpers
//   listdb_chunkdir.cpp    the chunk directory of the user blob
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/localdb/listdb.h"
#include "kit/localdb/representation.h"

namespace listdb {

constexpr uint32_t kModeSingle = 2;     // the list mode of one database for every list: record messages
constexpr uint32_t kMaxCount = 0xFFFF;  // counts of a fixed-layout record

// The allocator of one unpack. protobuf-c answers null both for a message it cannot decode and for
// memory that ran out; this one remembers the second, so that it is not told as a bad record.
class Unpacking {
  public:
    ProtobufCAllocator* allocator() { return &allocator_; }
    // The code of an unpack that answered null.
    mk_error failure(mk_error undecodable) const { return out_of_memory_ ? MK_ERR_LIST_NOMEM : undecodable; }

  private:
    static void* allocate(void* self, size_t size) {
        void* block = mk_pb_allocator()->alloc(nullptr, size);
        if (!block) static_cast<Unpacking*>(self)->out_of_memory_ = true;
        return block;
    }
    static void release(void*, void* block) { mk_pb_allocator()->free(nullptr, block); }

    ProtobufCAllocator allocator_{allocate, release, this};
    bool out_of_memory_ = false;
};

// listdb.cpp
// Whether the list id is the one the typed lists that check their list compare with (always true
// for the types that do not check).
bool list_matches(mk_list_elem_type type, uint32_t list_id);
mk_error create_typed(mk_list_elem_type type, const mk_list_context* context, mk_list_elem** out);
mk_error destroy_typed(mk_list_elem_type type, mk_list_elem* element);
// Frees the ids and texts of an element's base, not its representations.
void free_ids_and_texts(mk_list_elem* element);

// listdb_records.cpp
mk_error read_record(mk_list_elem_type type, const mk_list_context* context, const uint8_t* data,
                     uint32_t length, mk_list_elem** out);

// listdb_fixed.cpp
mk_error read_fixed(mk_list_elem_type type, const mk_list_context* context, const uint8_t* data,
                    uint32_t length, mk_list_elem** out);

}  // namespace listdb
