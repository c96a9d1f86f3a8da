// MKDB engine: the root slot and the record-list slot of every index, and the page cache of the
// handle. Nodes are validated as they are read and kept in host order; they go back to the file in
// the file's order when written. The page cache prefers to keep the upper levels of a tree: a new
// page displaces a page of a lower level first, then the oldest page of its own level.
#include <cstring>

#include "kit/localdb/mkdb_internal.h"
#include "kit/runtime/mem.h"

namespace mkdb {

// Turns a byte budget into a slot count, at page_size plus 36 bytes per slot. For example, 4384
// bytes with 512-byte pages gives 4384 / 548 = 8 slots. Zero asks for 8 slots, and a negative size
// leaves the cache with no slots.
mk_error cache_setup(mk_db* db, int32_t cache_size) {
    uint32_t slots = 0;
    if (cache_size == 0) {
        slots = 8;
    } else if (cache_size > 0) {
        slots = static_cast<uint32_t>(cache_size) / (db->page_size + 36);
    }
    // Replaces every slot with an empty one, without writing back any dirty page a slot might
    // hold.
    db->cache.assign(slots, Slot{});
    return MK_OK;
}

// Page layout: level, count and link words at bytes 0, 4 and 8, then count entries of {key,
// value}, 8 bytes each, from byte 12. Nothing here touches the cache.
mk_error read_node(mk_db* db, uint32_t offset, Node* out, const Pages* pages) {
    if (offset == 0 || offset > db->file_size) return MK_ERR_DB_BAD_NODE;
    if (!in_file(db, offset, db->page_size)) return MK_ERR_DB_SHORT;
    // Pages up to 512 bytes are read into the stack buffer; larger pages go into a heap buffer
    // sized to the page.
    uint8_t stack_page[512];
    std::vector<uint8_t> heap_page;
    const uint8_t* page = page_ahead(db, pages, offset);
    if (!page) {
        uint8_t* into = stack_page;
        if (db->page_size > sizeof stack_page) {
            heap_page.resize(db->page_size);
            into = heap_page.data();
        }
        mk_error e = read_exact(db, offset, into, db->page_size);
        if (e != MK_OK) return e;
        page = into;
    }
    const uint32_t level = load32(db, page);
    const uint32_t count = load32(db, page + 4);
    const uint32_t link = load32(db, page + 8);
    // A level of 0 is never valid, so a zeroed or foreign page is rejected here before any entry
    // is decoded.
    if (count > db->capacity || level == 0 || level > kMaxLevels) return MK_ERR_DB_BAD_NODE;
    if (link > db->file_size) return MK_ERR_DB_BAD_NODE;
    out->offset = offset;
    out->level = level;
    out->link = link;
    out->entries.resize(count);
    // Entry i sits at 12 + 8*i; with a count of 3, the last value occupies bytes 32 to 35. Each
    // value must lie within the file.
    for (uint32_t i = 0; i < count; ++i) {
        Entry& en = out->entries[i];
        en.key = load32(db, page + 12 + 8 * i);
        en.value = load32(db, page + 16 + 8 * i);
        if (en.value > db->file_size) return MK_ERR_DB_BAD_NODE;
    }
    return MK_OK;
}

mk_error write_node_now(mk_db* db, const Node& node) {
    // The page starts zeroed, so the bytes past the last entry always go to disk as zeros; store32
    // puts each word in the file's order.
    std::vector<uint8_t> page(db->page_size, 0);
    store32(db, page.data(), node.level);
    store32(db, page.data() + 4, node.count());
    store32(db, page.data() + 8, node.link);
    for (uint32_t i = 0; i < node.count(); ++i) {
        store32(db, page.data() + 12 + 8 * i, node.entries[i].key);
        store32(db, page.data() + 16 + 8 * i, node.entries[i].value);
    }
    return write_exact(db, node.offset, page.data(), db->page_size);
}

namespace {

// Linear scan over all slots; unused slots are skipped even if they still hold an old offset.
Slot* find_slot(mk_db* db, uint32_t offset) {
    for (Slot& s : db->cache)
        if (s.used && s.node.offset == offset) return &s;
    return nullptr;
}

// Chooses the slot for a page of `level`, or null when every slot holds a higher level.
Slot* choose_slot(mk_db* db, uint32_t level) {
    std::vector<Slot>& cache = db->cache;
    for (Slot& s : cache)
        if (!s.used) return &s;
    // With no free slot, the page of the lowest level below the new one is displaced first.
    Slot* lowest = nullptr;
    for (Slot& s : cache)
        if (s.node.level < level && (!lowest || s.node.level < lowest->node.level)) lowest = &s;
    if (lowest) return lowest;
    // Only pages of the same level age. Each search ages them by one, and the oldest is taken;
    // pages of a higher level are never displaced.
    Slot* oldest = nullptr;
    for (Slot& s : cache) {
        if (s.node.level != level) continue;
        ++s.age;
        if (!oldest || s.age > oldest->age) oldest = &s;
    }
    return oldest;
}

// Places a node into a slot of the cache, writing back the slot's old page when dirty. Sets
// *placed to false when the cache has no slot for it.
mk_error place(mk_db* db, const Node& node, bool dirty, bool* placed) {
    *placed = false;
    Slot* slot = choose_slot(db, node.level);
    if (!slot) return MK_OK;
    // If the write-back fails, the slot keeps its old dirty page and the new node is not placed.
    if (slot->used && slot->dirty) {
        mk_error e = write_node_now(db, slot->node);
        if (e != MK_OK) return e;
    }
    slot->used = true;
    slot->dirty = dirty;
    slot->age = 0;
    slot->node = node;
    *placed = true;
    return MK_OK;
}

}  // namespace

mk_error root_node(mk_db* db, uint32_t global_index, Node* out) {
    IndexState& ix = db->indexes[global_index];
    // An index with root 0 holds no tree.
    if (ix.root == 0) return MK_ERR_DB_NOT_FOUND;
    // The root lives in its own per-index slot, never in the shared page cache, and is read from
    // the file only once.
    if (!ix.root_loaded) {
        Node root;
        mk_error e = read_node(db, ix.root, &root);
        if (e != MK_OK) return e;
        ix.root_node = std::move(root);
        ix.root_loaded = true;
        ix.root_dirty = false;
    }
    // A null out only makes sure the root is loaded.
    if (out) *out = ix.root_node;
    return MK_OK;
}

mk_error load_node(mk_db* db, uint32_t global_index, uint32_t offset, Node* out, const Pages* pages) {
    IndexState& ix = db->indexes[global_index];
    if (offset == ix.root) return root_node(db, global_index, out);
    if (Slot* s = find_slot(db, offset)) {
        *out = s->node;
        return MK_OK;
    }
    mk_error e = read_node(db, offset, out, pages);
    if (e != MK_OK) return e;
    bool placed = false;
    // A page that finds no slot is still returned to the caller; it is simply not kept.
    return place(db, *out, false, &placed);
}

mk_error store_node(mk_db* db, uint32_t global_index, const Node& node) {
    // Any store, even one that goes straight to the file, changes the generation, so cursors drop
    // leaf copies that may be stale.
    ++db->generation;
    const bool through = (db->mode & MK_DB_WRITE_THROUGH) != 0;
    IndexState& ix = db->indexes[global_index];
    if (node.offset == ix.root) {
        ix.root_node = node;
        ix.root_loaded = true;
        ix.root_dirty = true;
        // In write-through mode the root is written at once and stays clean; otherwise it waits
        // for flush_slots.
        if (through) {
            mk_error e = write_node_now(db, node);
            if (e != MK_OK) return e;
            ix.root_dirty = false;
        }
        return MK_OK;
    }
    Slot* s = find_slot(db, node.offset);
    if (!s) {
        bool placed = false;
        mk_error e = place(db, node, true, &placed);
        if (e != MK_OK) return e;
        // When every slot holds a higher level, the page bypasses the cache and is written
        // immediately.
        if (!placed) return write_node_now(db, node);
        // place does not return its slot, so it is looked up again.
        s = find_slot(db, node.offset);
    } else {
        s->node = node;
        s->dirty = true;
    }
    if (through) {
        mk_error e = write_node_now(db, s->node);
        if (e != MK_OK) return e;
        s->dirty = false;
    }
    return MK_OK;
}

void cache_drop(mk_db* db, uint32_t offset) {
    // Forgets the page without writing it back, as space_return does before it frees a page.
    if (Slot* s = find_slot(db, offset)) *s = Slot{};
}

// Record lists --------------------------------------------------------------------------------

namespace {

// List header: type, capacity and count words at bytes 0, 4 and 8; entries follow from byte 12.
mk_error read_list(mk_db* db, uint32_t offset, RecordList* out) {
    if (offset == 0 || !in_file(db, offset, 12)) return MK_ERR_DB_BAD_RECORD;
    uint8_t head[20];
    const uint32_t head_len = in_file(db, offset, 20) ? 20 : 12;
    mk_error e = read_exact(db, offset, head, head_len);
    if (e != MK_OK) return e;
    const uint32_t type = load32(db, head);
    if (type < 1 || type > 3) return MK_ERR_DB_OBJECT_TYPE;
    out->offset = offset;
    out->type = type;
    out->capacity = load32(db, head + 4);
    const uint32_t count = load32(db, head + 8);
    out->members.clear();
    out->extra.clear();
    // A type 3 list keeps only its header, with no members and a space of 0.
    if (type == 3) {
        out->space = 0;
        return MK_OK;
    }
    // An entry is a 4-byte record offset, plus 8 more bytes for type 2.
    const uint64_t entry = type == 1 ? 4 : 12;
    if (count > out->capacity) return MK_ERR_DB_BAD_RECORD;
    const uint64_t capacity_bytes = 12 + entry * out->capacity;
    // The reserved space is the full capacity rounded up to list_unit. For example, a type 1 list
    // with capacity 10 needs 12 + 40 = 52 bytes, which becomes 64 with a unit of 16.
    const uint64_t space = (capacity_bytes + db->list_unit - 1) / db->list_unit * db->list_unit;
    // The whole space of the list lies inside the file: a delete that collapses the list gives
    // that space back to the block chain.
    if (static_cast<uint64_t>(offset) + space > db->file_size) return MK_ERR_DB_BAD_RECORD;
    out->space = static_cast<uint32_t>(space);
    // Only the count entries in use are read, not the whole capacity.
    std::vector<uint8_t> body(static_cast<size_t>(entry * count));
    e = read_exact(db, offset + 12, body.data(), static_cast<uint32_t>(body.size()));
    if (e != MK_OK) return e;
    out->members.resize(count);
    if (type == 2) out->extra.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = body.data() + entry * i;
        out->members[i] = load32(db, p);
        if (out->members[i] == 0 || out->members[i] > db->file_size) return MK_ERR_DB_BAD_RECORD;
        // The 8 extra bytes are copied raw, without conversion to host order, and are written back
        // the same way.
        if (type == 2) std::memcpy(&out->extra[i], p + 4, 8);
    }
    return MK_OK;
}

}  // namespace

mk_error write_list_now(mk_db* db, const RecordList& list) {
    const uint32_t entry = list.type == 1 ? 4 : 12;
    // Writes the header and the members in use; the rest of the reserved space is left untouched.
    std::vector<uint8_t> bytes(12 + static_cast<size_t>(entry) * list.members.size(), 0);
    store32(db, bytes.data(), list.type);
    store32(db, bytes.data() + 4, list.capacity);
    store32(db, bytes.data() + 8, static_cast<uint32_t>(list.members.size()));
    for (size_t i = 0; i < list.members.size(); ++i) {
        uint8_t* p = bytes.data() + 12 + entry * i;
        store32(db, p, list.members[i]);
        if (list.type == 2) std::memcpy(p + 4, &list.extra[i], 8);
    }
    return write_exact(db, list.offset, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

mk_error load_list(mk_db* db, uint32_t global_index, uint32_t offset, RecordList* out) {
    ListSlot& slot = db->indexes[global_index].list_slot;
    // Each index caches a single list; a hit returns a copy of it.
    if (slot.used && slot.list.offset == offset) {
        *out = slot.list;
        return MK_OK;
    }
    RecordList list;
    mk_error e = read_list(db, offset, &list);
    if (e != MK_OK) return e;
    // Type 3 lists never enter the slot, so a dirty cached list is not displaced by them.
    if (list.type != 3) {
        // If writing back the displaced list fails, the list just read is discarded and the slot
        // is left as it was.
        if (slot.used && slot.dirty) {
            e = write_list_now(db, slot.list);
            if (e != MK_OK) return e;
        }
        slot.used = true;
        slot.dirty = false;
        slot.list = list;
    }
    *out = std::move(list);
    return MK_OK;
}

mk_error store_list(mk_db* db, uint32_t global_index, const RecordList& list) {
    ListSlot& slot = db->indexes[global_index].list_slot;
    // Storing over the same offset only replaces the cached list; a different list first writes
    // back a dirty predecessor.
    if (slot.used && slot.list.offset != list.offset && slot.dirty) {
        mk_error e = write_list_now(db, slot.list);
        if (e != MK_OK) return e;
    }
    slot.used = true;
    slot.list = list;
    slot.dirty = true;
    if (db->mode & MK_DB_WRITE_THROUGH) {
        mk_error e = write_list_now(db, list);
        if (e != MK_OK) return e;
        slot.dirty = false;
    }
    return MK_OK;
}

void list_slot_forget(mk_db* db, uint32_t global_index, uint32_t offset) {
    ListSlot& slot = db->indexes[global_index].list_slot;
    // Drops the cached list without writing it back.
    if (slot.used && slot.list.offset == offset) slot = ListSlot{};
}

// Writes back every dirty root, record list and cached page. A slot whose write fails stays dirty.
mk_error flush_slots(mk_db* db) {
    // Roots and record lists are written before cached pages, and the first failure stops the
    // flush with the remaining slots still dirty.
    for (IndexState& ix : db->indexes) {
        if (ix.root_loaded && ix.root_dirty) {
            mk_error e = write_node_now(db, ix.root_node);
            if (e != MK_OK) return e;
            ix.root_dirty = false;
        }
        if (ix.list_slot.used && ix.list_slot.dirty) {
            mk_error e = write_list_now(db, ix.list_slot.list);
            if (e != MK_OK) return e;
            ix.list_slot.dirty = false;
        }
    }
    for (Slot& s : db->cache) {
        if (!s.used || !s.dirty) continue;
        mk_error e = write_node_now(db, s.node);
        if (e != MK_OK) return e;
        s.dirty = false;
    }
    return MK_OK;
}

}  // namespace mkdb
