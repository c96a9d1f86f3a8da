// MKDB engine: the two chains of free space, pages (header offset 32) and blocks (offset 36).
//
// On disk each free extent starts with {length, offset of the next extent}; in memory a chain is
// kept sorted by offset. Returned extents merge with their neighbours; space is taken best fit,
// and the file grows at its end when nothing fits.
#include <algorithm>

#include "kit/localdb/mkdb_internal.h"

namespace mkdb {

namespace {

// The smallest free extent worth keeping: it must hold its own 8-byte chain node.
constexpr uint32_t kChainNode = 8;

Chain& chain_of(mk_db* db, bool pages) { return pages ? db->pages : db->blocks; }

void mirror_head(mk_db* db, bool pages) {
    Chain& c = chain_of(db, pages);
    const uint32_t head = c.extents.empty() ? 0 : c.extents.front().offset;
    (pages ? db->free_pages_head : db->free_blocks_head) = head;
    c.dirty = true;
    db->flags |= MK_DB_FLAG_HEADER_DIRTY;
}

// Walks one chain from its head. The nodes must lie inside the file, have a non-zero length and
// ascend without overlapping, so a corrupt chain can neither loop nor point outside the file.
mk_error walk(mk_db* db, uint32_t head, std::vector<Extent>* out) {
    uint32_t at = head;
    uint64_t floor = 0;
    while (at != 0) {
        if (at < floor || !in_file(db, at, kChainNode)) return MK_ERR_DB_BAD_CHAIN;
        uint8_t node[8];
        mk_error e = read_exact(db, at, node, sizeof node);
        if (e != MK_OK) return e;
        const uint32_t length = load32(db, node);
        const uint32_t next = load32(db, node + 4);
        if (length == 0 || !in_file(db, at, length)) return MK_ERR_DB_BAD_CHAIN;
        if (out) out->push_back({at, length});
        floor = static_cast<uint64_t>(at) + length;
        if (next != 0 && next < floor) return MK_ERR_DB_BAD_CHAIN;
        at = next;
    }
    return MK_OK;
}

}  // namespace

mk_error chains_load(mk_db* db, bool keep) {
    std::vector<Extent> pages, blocks;
    mk_error e = walk(db, db->free_pages_head, keep ? &pages : nullptr);
    if (e == MK_OK) e = walk(db, db->free_blocks_head, keep ? &blocks : nullptr);
    if (e != MK_OK) return e;
    if (keep) {
        db->pages.extents = std::move(pages);
        db->blocks.extents = std::move(blocks);
        db->pages.dirty = db->blocks.dirty = false;
        db->chains_loaded = true;
    }
    return MK_OK;
}

uint32_t block_request(const mk_db* db, uint32_t size) {
    if (size == db->page_size) return size;
    const uint64_t rounded = (static_cast<uint64_t>(size) + db->granule - 1) / db->granule * db->granule;
    return rounded > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(rounded);
}

mk_error space_take(mk_db* db, bool pages, uint32_t size, uint32_t* offset) {
    if (size == 0) return MK_ERR_DB_BAD_ARG;
    Chain& c = chain_of(db, pages);
    const uint32_t minimum = std::max(pages ? db->page_size : db->granule, kChainNode);
    size_t best = c.extents.size();
    for (size_t i = 0; i < c.extents.size(); ++i) {
        const uint32_t len = c.extents[i].length;
        if (len < size) continue;
        if (len == size) {
            best = i;
            break;
        }
        if (best == c.extents.size() || len < c.extents[best].length) best = i;
    }
    if (best == c.extents.size()) {
        if (static_cast<uint64_t>(db->file_size) + size > 0xFFFFFFFFu) return MK_ERR_DB_NOMEM;
        *offset = db->file_size;
        db->file_size += size;
        return MK_OK;
    }
    Extent& ex = c.extents[best];
    *offset = ex.offset;
    if (ex.length - size >= minimum) {
        ex.offset += size;
        ex.length -= size;
    } else {
        c.extents.erase(c.extents.begin() + static_cast<long>(best));
    }
    mirror_head(db, pages);
    return MK_OK;
}

mk_error space_return(mk_db* db, bool pages, uint32_t offset, uint32_t size) {
    if (offset == 0 || size == 0) return MK_ERR_DB_BAD_ARG;
    if (pages) cache_drop(db, offset);
    Chain& c = chain_of(db, pages);
    auto it = std::lower_bound(c.extents.begin(), c.extents.end(), offset,
                               [](const Extent& e, uint32_t off) { return e.offset < off; });
    const uint64_t end = static_cast<uint64_t>(offset) + size;
    // Space that is already free cannot be returned twice.
    if (it != c.extents.end() && end > it->offset) return MK_ERR_DB_BAD_CHAIN;
    if (it != c.extents.begin() &&
        static_cast<uint64_t>(std::prev(it)->offset) + std::prev(it)->length > offset)
        return MK_ERR_DB_BAD_CHAIN;
    const bool join_prev = it != c.extents.begin() && std::prev(it)->offset + std::prev(it)->length == offset;
    const bool join_next = it != c.extents.end() && end == it->offset;
    if (join_prev && join_next) {
        std::prev(it)->length += size + it->length;
        c.extents.erase(it);
    } else if (join_prev) {
        std::prev(it)->length += size;
    } else if (join_next) {
        it->offset = offset;
        it->length += size;
    } else {
        c.extents.insert(it, Extent{offset, size});
    }
    mirror_head(db, pages);
    return MK_OK;
}

mk_error chains_flush(mk_db* db) {
    for (bool pages : {true, false}) {
        Chain& c = chain_of(db, pages);
        if (!c.dirty) continue;
        for (size_t i = 0; i < c.extents.size(); ++i) {
            uint8_t node[8];
            store32(db, node, c.extents[i].length);
            store32(db, node + 4, i + 1 < c.extents.size() ? c.extents[i + 1].offset : 0);
            mk_error e = write_exact(db, c.extents[i].offset, node, sizeof node);
            if (e != MK_OK) return e;
        }
        c.dirty = false;
    }
    return MK_OK;
}

}  // namespace mkdb
