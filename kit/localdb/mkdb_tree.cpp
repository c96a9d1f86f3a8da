// MKDB engine: key values, key order, fetch, cursors, delete and rebalancing of the B-trees.
//
// Descent always requires a child's level to be its parent's level minus one, so a corrupt tree
// cannot send a search round in circles; the cursor's "key value + 1" step ends the walk instead of
// wrapping to its start.
#include <algorithm>
#include <cstring>

#include "kit/localdb/mkdb_internal.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace mkdb {

namespace {

// The first four bytes as a host-order word; a shorter key is padded with zero bytes.
uint32_t first_word(const uint8_t* key, uint32_t n) {
    uint8_t w[4] = {0, 0, 0, 0};
    std::memcpy(w, key, n < 4 ? n : 4);
    return host32(w);
}

uint32_t hash_step(uint32_t h, uint32_t b) {
    h = (h << 4) + b;
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) {
        h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

int text_compare(const uint8_t* a, const uint8_t* b, uint32_t n, bool ignore_case) {
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t x = ignore_case ? mk_ascii_upper(a[i]) : a[i];
        uint8_t y = ignore_case ? mk_ascii_upper(b[i]) : b[i];
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
    return 0;
}

}  // namespace

}  // namespace mkdb

uint32_t mk_db_key_value(uint32_t transform, const uint8_t* key, uint32_t n) {
    using namespace mkdb;
    static const uint8_t empty[1] = {0};
    if (!key) {
        key = empty;
        n = 0;
    }
    uint32_t h = 0;
    switch (transform) {
        case 1:
        case 11:
            for (uint32_t i = 0; i < n; ++i)
                h = hash_step(h, transform == 11 ? mk_ascii_upper(key[i]) : key[i]);
            return h;
        case 2:
        case 3:
            for (uint32_t i = 0; i < n; ++i) h += transform == 3 ? mk_ascii_upper(key[i]) : key[i];
            return h;
        case 4:
            return n;
        case 6: {
            uint32_t i = 0;
            for (; i + 4 <= n; i += 4) h ^= host32(key + i);
            uint32_t t = 0;
            for (; i < n; ++i) t = (t << 4) | key[i];
            return h ^ t;
        }
        case 7: {
            // A count followed by that many words; the count cannot reach past the key.
            uint32_t count = n >= 4 ? host32(key) : 0;
            const uint32_t room = n >= 4 ? (n - 4) / 4 : 0;
            if (count > room) count = room;
            for (uint32_t c = 0; c < count; ++c) {
                for (uint32_t w = host32(key + 4 + 4 * c); w != 0; w >>= 7) h = hash_step(h, w & 0x7Fu);
            }
            return h == 0 ? 1 : h;
        }
        case 8: {
            if (n == 4) return host32(key);
            if (n < 4) return 0;
            uint32_t at = 0;
            for (uint32_t s = 0; s < (n - 1) / 4; ++s, at += 4) h = (host32(key + at) | h) << 8;
            if (n - at == 4) h |= host32(key + at);
            return h;
        }
        case 9: {
            auto unit = [&](uint32_t at) { return static_cast<uint32_t>(key[at] | (key[at + 1] << 8)); };
            if (n == 2) return unit(0);
            if (n < 2) return 0;
            uint32_t at = 0;
            for (uint32_t s = 0; s < (n - 1) / 2; ++s, at += 2) h = (unit(at) | h) << 8;
            if (n - at == 2) h |= unit(at);
            return h;
        }
        case 13:
            return ~first_word(key, n);
        case 14:
        case 16:
            for (uint32_t i = 0; i < 4 && i < n; ++i)
                h |= static_cast<uint32_t>(transform == 16 ? mk_ascii_upper(key[i]) : key[i]) << (24 - 8 * i);
            return h;
        case 18:
        case 19:
            h = 0x811c9dc5u;
            for (uint32_t i = 0; i < n; ++i)
                h = (h ^ (transform == 19 ? mk_ascii_upper(key[i]) : key[i])) * 16777619u;
            return h;
        default:
            return first_word(key, n);
    }
}

namespace mkdb {

int compare_order(uint32_t kind, const uint8_t* a, uint32_t a_len, const uint8_t* b, uint32_t b_len) {
    if (kind == 3) {
        const uint32_t x = first_word(a, a_len), y = first_word(b, b_len);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    const uint32_t n = a_len < b_len ? a_len : b_len;
    int c = 0;
    if (kind == 1 || kind == 2) {
        c = text_compare(a, b, n, kind == 2);
    } else if (n > 0) {
        c = std::memcmp(a, b, n);
        c = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (c != 0 || kind == 4 || kind == 5) return c;
    if (a_len == b_len) return 0;
    return a_len < b_len ? -1 : 1;
}

bool keys_equal(uint32_t kind, const uint8_t* a, uint32_t a_len, const uint8_t* b, uint32_t b_len) {
    if (a_len != b_len) return false;
    switch (kind) {
        case 0:
        case 4:
        case 5:
            return a_len == 0 || std::memcmp(a, b, a_len) == 0;
        case 1:
            return text_compare(a, b, a_len, false) == 0;
        case 2:
            return text_compare(a, b, a_len, true) == 0;
        case 3:
            return a_len == 4 && host32(a) == host32(b);
        default:
            return false;
    }
}

mk_error extension_ready(mk_db* db, uint32_t global_index) {
    IndexState& ix = db->indexes[global_index];
    if (!(ix.transform & MK_DB_TRANSFORM_EXTENSION) || db->extensions_started) return MK_OK;
    db->extensions_started = true;
    db->services.alloc = mk_mem_alloc;
    db->services.realloc = mk_mem_realloc;
    db->services.free = mk_mem_free;
    db->services.round_list = [](mk_db* d, uint32_t size) {
        return (size + d->list_unit - 1) / d->list_unit * d->list_unit;
    };
    db->services.alloc_space = [](mk_db* d, uint32_t size, uint32_t* offset) {
        return space_take(d, false, block_request(d, size), offset);
    };
    db->services.free_space = [](mk_db* d, uint32_t offset, uint32_t size) {
        return space_return(d, false, offset, block_request(d, size));
    };
    db->services.read_at = [](mk_db* d, uint32_t offset, void* buffer, uint32_t count) {
        return read_exact(d, offset, buffer, count);
    };
    db->services.fetch_at = [](mk_db* d, uint32_t index_id, uint32_t offset, mk_db_record** out) {
        uint32_t gi = 0;
        mk_error e = resolve_index(d, index_id, &gi);
        if (e != MK_OK) return e;
        return read_record(d, d->indexes[gi].section, offset, out);
    };
    db->services.record_offset = [](const mk_db_record* r) { return r ? r->offset : 0u; };
    db->services.free_record_space = [](mk_db* d, mk_db_record* r) {
        if (!r || r->offset == 0) return MK_ERR_DB_NOT_FOUND;
        return space_return(d, false, r->offset, block_request(d, r->size));
    };
    for (uint32_t i = 0; i < db->extension_count; ++i) {
        const mk_db_extension& x = db->extensions[i];
        if (x.init) {
            mk_error e = x.init(&db->services, db, x.index);
            if (e != MK_OK) return e;
        }
    }
    return MK_OK;
}

mk_error index_key_value(mk_db* db, uint32_t global_index, const uint8_t* key, uint32_t length,
                         uint32_t* value) {
    IndexState& ix = db->indexes[global_index];
    if (ix.transform & (MK_DB_TRANSFORM_EXTENSION | MK_DB_TRANSFORM_EXT_VALUE)) {
        mk_error e = extension_ready(db, global_index);
        if (e != MK_OK) return e;
        if ((ix.transform & MK_DB_TRANSFORM_EXT_VALUE) && ix.extension && ix.extension->key_value &&
            ix.extension->key_value(db, global_index, key, length, value) == MK_OK) {
            return MK_OK;
        }
        *value = first_word(key, length);
        return MK_OK;
    }
    *value = mk_db_key_value(ix.transform, key, length);
    return MK_OK;
}

namespace {

// Position in a node by halving: 0 for an empty node or a value not above entry 0's key, the last
// position for a value not below the last key, else the largest key not above the value.
uint32_t halve(const Node& n, uint32_t value) {
    const uint32_t count = n.count();
    if (count == 0 || value <= n.entries[0].key) return 0;
    if (value >= n.entries[count - 1].key) return count - 1;
    uint32_t lo = 0, hi = count - 1;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo + 1) / 2;
        const uint32_t k = n.entries[mid].key;
        if (k == value) return mid;
        if (k < value)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

mk_error child_of(mk_db* db, uint32_t gi, const Node& parent, uint32_t offset, Node* out,
                  const Pages* pages = nullptr) {
    mk_error e = load_node(db, gi, offset, out, pages);
    if (e != MK_OK) return e;
    return out->level + 1 == parent.level ? MK_OK : MK_ERR_DB_BAD_NODE;
}

// Position taken in an inner node: -1 for the link, else the entry.
int32_t inner_position(const Node& n, uint32_t value) {
    if (n.count() == 0 || value < n.entries[0].key) return -1;
    return static_cast<int32_t>(halve(n, value));
}

uint32_t child_offset(const Node& n, int32_t pos) { return pos < 0 ? n.link : n.entries[pos].value; }

// Descends to the leaf that holds `value`; *path receives every node from the root down and
// *positions the position taken in each inner node.
mk_error descend(mk_db* db, uint32_t gi, uint32_t value, std::vector<Node>* path,
                 std::vector<int32_t>* positions) {
    Node node;
    mk_error e = root_node(db, gi, &node);
    if (e != MK_OK) return e;
    path->clear();
    if (positions) positions->clear();
    while (node.level > 1) {
        const int32_t pos = inner_position(node, value);
        Node child;
        e = child_of(db, gi, node, child_offset(node, pos), &child);
        if (e != MK_OK) return e;
        path->push_back(std::move(node));
        if (positions) positions->push_back(pos);
        node = std::move(child);
    }
    path->push_back(std::move(node));
    return MK_OK;
}

// Finds the leaf entry of exactly `value`.
mk_error leaf_lookup(mk_db* db, uint32_t gi, uint32_t value, uint32_t* object) {
    Node node;
    mk_error e = root_node(db, gi, &node);
    if (e != MK_OK) return e;
    while (node.level > 1) {
        Node child;
        e = child_of(db, gi, node, child_offset(node, inner_position(node, value)), &child);
        if (e != MK_OK) return e;
        node = std::move(child);
    }
    if (node.count() == 0) return MK_ERR_DB_NOT_FOUND;
    const Entry& en = node.entries[halve(node, value)];
    if (en.key != value) return MK_ERR_DB_NOT_FOUND;
    *object = en.value;
    return MK_OK;
}

// The first leaf entry at or above `position` below `node`; *leaf and *at receive the entries of
// the leaf it lies in and its position there. Subtrees without such an entry send the search on to
// the next sibling, so a corrupt file whose nodes share children could make the search visit one
// page an exponential number of times: *budget counts the child loads left, and a tree cannot have
// more nodes than the file has pages. With `ahead`, the leaves below a parent of leaves are read
// ahead together from the one the search enters on, for the searches of the walk's next leaves.
mk_error seek_from(mk_db* db, uint32_t gi, const Node& node, uint32_t position, bool* found,
                   std::vector<Entry>* leaf, uint32_t* at, uint32_t* budget, Pages* ahead = nullptr) {
    *found = false;
    if (node.level == 1) {
        for (uint32_t i = 0; i < node.count(); ++i) {
            if (node.entries[i].key >= position) {
                *found = true;
                *leaf = node.entries;
                *at = i;
                return MK_OK;
            }
        }
        return MK_OK;
    }
    int32_t start = inner_position(node, position);
    if (ahead && node.level == 2 && !page_ahead(db, ahead, child_offset(node, start))) {
        std::vector<uint32_t> leaves;
        for (int32_t pos = start; pos < static_cast<int32_t>(node.count()); ++pos)
            leaves.push_back(child_offset(node, pos));
        read_pages_ahead(db, leaves, ahead);
    }
    for (int32_t pos = start; pos < static_cast<int32_t>(node.count()); ++pos) {
        if (*budget == 0) return MK_ERR_DB_BAD_NODE;
        --*budget;
        Node child;
        mk_error e = child_of(db, gi, node, child_offset(node, pos), &child, ahead);
        if (e != MK_OK) return e;
        e = seek_from(db, gi, child, position, found, leaf, at, budget, ahead);
        if (e != MK_OK || *found) return e;
    }
    return MK_OK;
}

const uint8_t* record_key(const mk_db_record* r, uint32_t number, uint32_t* length) {
    const uint8_t* slot = r->image + 12 + 8 * number;
    *length = host32(slot + 4);
    return r->image + host32(slot);
}

// Compares the key of the record at `offset` with the given key: *order receives the order of
// the record's key against it.
mk_error member_order(mk_db* db, uint32_t gi, uint32_t offset, const uint8_t* key, uint32_t length,
                      int* order, bool* equal, mk_db_record** keep) {
    const IndexState& ix = db->indexes[gi];
    mk_db_record* r = nullptr;
    mk_error e = read_record(db, ix.section, offset, &r);
    if (e != MK_OK) return e;
    uint32_t rlen = 0;
    const uint8_t* rkey = record_key(r, ix.number, &rlen);
    *order = compare_order(ix.kind, rkey, rlen, key, length);
    *equal = keys_equal(ix.kind, rkey, rlen, key, length);
    if (keep && *equal)
        *keep = r;
    else
        mk_db_free_record(db, &r);
    return MK_OK;
}

// The first member of a list whose key is not ordered before the key (by halving).
mk_error list_lower_bound(mk_db* db, uint32_t gi, const RecordList& list, const uint8_t* key, uint32_t length,
                          uint32_t* at) {
    uint32_t lo = 0, hi = static_cast<uint32_t>(list.members.size());
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        int order = 0;
        bool equal = false;
        mk_error e = member_order(db, gi, list.members[mid], key, length, &order, &equal, nullptr);
        if (e != MK_OK) return e;
        if (order < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *at = lo;
    return MK_OK;
}

// The record at `offset` when its key in the index equals the given key.
mk_error record_if_equal(mk_db* db, uint32_t gi, uint32_t offset, const uint8_t* key, uint32_t length,
                         mk_db_record** out) {
    int order = 0;
    bool equal = false;
    mk_db_record* r = nullptr;
    mk_error e = member_order(db, gi, offset, key, length, &order, &equal, &r);
    if (e != MK_OK) return e;
    if (!equal) return MK_ERR_DB_NOT_FOUND;
    *out = r;
    return MK_OK;
}

// The member at `at` when its key equals the given key.
mk_error list_member_if_equal(mk_db* db, uint32_t gi, const RecordList& list, uint32_t at, const uint8_t* key,
                              uint32_t length, mk_db_record** out) {
    if (at >= list.members.size()) return MK_ERR_DB_NOT_FOUND;
    return record_if_equal(db, gi, list.members[at], key, length, out);
}

mk_error type3_search(mk_db* db, uint32_t gi, uint32_t offset, const uint8_t* key, uint32_t length,
                      mk_db_record** out) {
    const IndexState& ix = db->indexes[gi];
    if (!ix.extension || !ix.extension->list_search) return MK_ERR_DB_NO_EXTENSION;
    mk_error e = extension_ready(db, gi);
    if (e != MK_OK) return e;
    uint32_t member = 0;
    e = ix.extension->list_search(db, gi, offset, key, length, &member);
    if (e != MK_OK) return e;
    return read_record(db, ix.section, member, out);
}

mk_error type3_member(mk_db* db, uint32_t gi, uint32_t offset, uint32_t at, uint32_t* member) {
    const IndexState& ix = db->indexes[gi];
    if (!ix.extension || !ix.extension->list_read) return MK_ERR_DB_NO_EXTENSION;
    mk_error e = extension_ready(db, gi);
    if (e != MK_OK) return e;
    return ix.extension->list_read(db, gi, offset, at, member);
}

bool key_allowed(const IndexState& ix, uint32_t length) { return ix.kind != 3 || length == 4; }

}  // namespace

}  // namespace mkdb

using namespace mkdb;

mk_error mk_db_fetch(mk_db* db, mk_db_record** out, uint32_t index_id, const uint8_t* key,
                     uint32_t key_length) {
    if (!db || !out) return MK_ERR_DB_BAD_ARG;
    *out = nullptr;
    uint32_t gi = 0;
    mk_error e = resolve_index(db, index_id, &gi);
    if (e != MK_OK) return e;
    const IndexState& ix = db->indexes[gi];
    if (ix.root == 0 || !key) return MK_ERR_DB_NOT_FOUND;
    if (!key_allowed(ix, key_length)) return MK_ERR_DB_BAD_ARG;
    uint32_t value = 0, object = 0, type = 0;
    e = index_key_value(db, gi, key, key_length, &value);
    if (e == MK_OK) e = leaf_lookup(db, gi, value, &object);
    if (e == MK_OK) e = object_type(db, object, &type);
    if (e != MK_OK) return e;
    if (type == 0) return record_if_equal(db, gi, object, key, key_length, out);
    if (type == 3) return type3_search(db, gi, object, key, key_length, out);
    RecordList list;
    e = load_list(db, gi, object, &list);
    if (e != MK_OK) return e;
    uint32_t at = 0;
    e = list_lower_bound(db, gi, list, key, key_length, &at);
    if (e != MK_OK) return e;
    return list_member_if_equal(db, gi, list, at, key, key_length, out);
}

mk_error mk_db_cursor_open(mk_db* db, mk_db_cursor** out, uint32_t index_id, const uint8_t* key,
                           uint32_t key_length, uint8_t scan) {
    if (!db || !out) return MK_ERR_DB_BAD_ARG;
    *out = nullptr;
    uint32_t gi = 0;
    mk_error e = resolve_index(db, index_id, &gi);
    if (e != MK_OK) return e;
    const IndexState& ix = db->indexes[gi];
    if (ix.root == 0) return MK_ERR_DB_NOT_FOUND;
    if (key && !key_allowed(ix, key_length)) return MK_ERR_DB_BAD_ARG;
    auto* c = static_cast<mk_db_cursor*>(mk_mem_calloc(sizeof(mk_db_cursor)));
    if (!c) return MK_ERR_DB_NOMEM;
    if (key) {
        c->key = static_cast<uint8_t*>(mk_mem_alloc(key_length ? key_length : 1));
        if (!c->key) {
            mk_mem_free(c);
            return MK_ERR_DB_NOMEM;
        }
        if (key_length) std::memcpy(c->key, key, key_length);
        c->key_length = key_length;
    }
    c->scan = scan;
    c->global_index = gi;
    c->index = ix.number;
    c->section = ix.section;
    c->search_lists = 1;
    c->next = db->cursors;
    db->cursors = c;
    db->flags |= MK_DB_FLAG_CURSORS;
    *out = c;
    return MK_OK;
}

namespace {

// Moves the walk past `value`; the walk ends when no key value follows.
void advance_past(mk_db_cursor* c, uint32_t value) {
    c->returned_value = value;
    if (value == 0xFFFFFFFFu)
        c->ended = 1;
    else
        c->position = value + 1;
}

// Next member of the list the cursor is in, or false when the list is done.
mk_error list_step(mk_db* db, mk_db_cursor* c, mk_db_record** out, bool* done) {
    *done = false;
    uint32_t type = 0;
    mk_error e = object_type(db, c->list_offset, &type);
    if (e != MK_OK) return e;
    uint32_t member = 0;
    if (type == 3) {
        e = type3_member(db, c->global_index, c->list_offset, c->list_returned, &member);
        if (e == MK_ERR_DB_NOT_FOUND) {
            *done = true;
            return MK_OK;
        }
        if (e != MK_OK) return e;
    } else {
        RecordList list;
        e = load_list(db, c->global_index, c->list_offset, &list);
        if (e != MK_OK) return e;
        if (c->list_returned >= list.members.size()) {
            *done = true;
            return MK_OK;
        }
        member = list.members[c->list_returned];
    }
    e = read_record(db, c->section, member, out);
    if (e != MK_OK) return e;
    ++c->list_returned;
    return MK_OK;
}

// Steps to the entry after the walk's last one inside the run the cursor holds. That is the entry
// a descent from the position would find, as long as no node has been stored since the run was
// gathered, the walk moved just past the last entry and the next key is above it; otherwise the
// walk descends again.
bool step_in_run(const mk_db* db, mk_db_cursor* c) {
    if (!c->run || c->run_generation != db->generation) return false;
    const std::vector<Entry>& entries = c->run->entries;
    const uint32_t next = c->run_at + 1;
    if (next >= entries.size() || entries[c->run_at].key + 1 != c->position) return false;
    if (entries[next].key < c->position) return false;
    c->run_at = next;
    return true;
}

// A walk's first run is the rest of one leaf; the next gathers kFirstRunTarget entries, each later
// one eight times as many up to kRunLimit, and each reads its objects ahead in file order. A short
// scan so reads no more than it needs, and a long walk reads its records in a few large reads
// instead of one small read each.
constexpr uint32_t kFirstRunTarget = 64;
constexpr uint32_t kRunLimit = 16384;

// Gathers the run from the walk's position: the leaf entries a descent finds there, then those
// that descents from the key after each leaf's last one would find. Only the first descent can
// fail the walk; a later one that fails or finds nothing ends the run, and the walk meets the same
// fault when it gets there.
mk_error gather_run(mk_db* db, mk_db_cursor* c, bool* found) {
    Run& run = *c->run;
    run.entries.clear();
    run.heads = Heads{};
    std::vector<Entry> leaf;
    uint32_t position = c->position;
    for (;;) {
        Node root;
        mk_error e = root_node(db, c->global_index, &root);
        uint32_t at = 0;
        bool here = false;
        uint32_t budget = db->file_size / db->page_size;
        if (e == MK_OK)
            e = seek_from(db, c->global_index, root, position, &here, &leaf, &at, &budget,
                          c->run_target != 0 ? &run.leaves : nullptr);
        if (run.entries.empty()) {
            if (e != MK_OK) return e;
            *found = here;
            if (!here) return MK_OK;
        } else if (e != MK_OK || !here) {
            break;
        }
        run.entries.insert(run.entries.end(), leaf.begin() + at, leaf.end());
        const uint32_t last = run.entries.back().key;
        if (c->run_target == 0 || run.entries.size() >= c->run_target || last == 0xFFFFFFFFu) break;
        position = last + 1;
    }
    c->run_at = 0;
    c->run_generation = db->generation;
    if (c->run_target != 0) read_heads(db, run.entries, &run.heads);
    c->run_target = c->run_target == 0 ? kFirstRunTarget : std::min(8 * c->run_target, kRunLimit);
    return MK_OK;
}

// The read-ahead head of the run's current entry, when there is one and nothing was written since.
bool run_head(const mk_db* db, const mk_db_cursor* c, Head* head) {
    const Heads& h = c->run->heads;
    if (h.length.empty() || h.writes != db->writes || h.length[c->run_at] == 0) return false;
    head->bytes = h.bytes.data() + h.at[c->run_at];
    head->length = h.length[c->run_at];
    return true;
}

mk_error walk_next(mk_db* db, mk_db_cursor* c, mk_db_record** out) {
    for (;;) {
        if (c->list_offset != 0) {
            bool done = false;
            mk_error e = list_step(db, c, out, &done);
            if (e != MK_OK || !done) return e;
            c->list_offset = 0;
            advance_past(c, c->list_key);
        }
        if (c->ended) return MK_ERR_DB_NOT_FOUND;
        if (!step_in_run(db, c)) {
            if (!c->run) {
                c->run = mk_new_nothrow<Run>();
                if (!c->run) return MK_ERR_DB_NOMEM;
            }
            bool found = false;
            mk_error e = gather_run(db, c, &found);
            if (e != MK_OK || !found) {
                c->run->entries.clear();
                c->run->heads = Heads{};
                c->run->leaves = Pages{};
                if (e != MK_OK) return e;
                c->ended = 1;
                return MK_ERR_DB_NOT_FOUND;
            }
        }
        const Entry en = c->run->entries[c->run_at];
        Head head;
        const Head* known = run_head(db, c, &head) ? &head : nullptr;
        uint32_t type = 0;
        mk_error e = object_type(db, en.value, &type, known);
        if (e != MK_OK) return e;
        if (type == 0) {
            e = read_record(db, c->section, en.value, out, known);
            if (e != MK_OK) return e;
            advance_past(c, en.key);
            return MK_OK;
        }
        c->list_offset = en.value;
        c->list_key = en.key;
        c->list_returned = 0;
    }
}

// Keyed cursor: enters the key's value and positions inside a list at the first equal member.
mk_error keyed_enter(mk_db* db, mk_db_cursor* c, mk_db_record** out) {
    c->keyed_done = 1;
    uint32_t value = 0, object = 0, type = 0;
    mk_error e = index_key_value(db, c->global_index, c->key, c->key_length, &value);
    if (e != MK_OK) return e;
    e = leaf_lookup(db, c->global_index, value, &object);
    if (e == MK_ERR_DB_NOT_FOUND && c->scan) {
        c->position = value;
        return walk_next(db, c, out);
    }
    if (e == MK_OK) e = object_type(db, object, &type);
    if (e != MK_OK) return e;
    if (type == 0) {
        // Without the scan flag the record counts only when its key is the cursor's; with it the
        // key value alone places the cursor.
        if (!c->scan) {
            c->ended = 1;
            return record_if_equal(db, c->global_index, object, c->key, c->key_length, out);
        }
        e = read_record(db, c->section, object, out);
        if (e != MK_OK) return e;
        advance_past(c, value);
        return MK_OK;
    }
    c->list_offset = object;
    c->list_key = value;
    if (type == 3) {
        // A list of an extension: walked from its start, or searched once for the equal member.
        c->list_returned = 0;
        if (c->scan) return walk_next(db, c, out);
        c->ended = 1;
        return type3_search(db, c->global_index, object, c->key, c->key_length, out);
    }
    RecordList list;
    e = load_list(db, c->global_index, object, &list);
    if (e != MK_OK) return e;
    uint32_t at = 0;
    e = list_lower_bound(db, c->global_index, list, c->key, c->key_length, &at);
    if (e != MK_OK) return e;
    c->list_returned = at;
    if (c->scan) return walk_next(db, c, out);
    e = list_member_if_equal(db, c->global_index, list, at, c->key, c->key_length, out);
    if (e == MK_OK)
        c->list_returned = at + 1;
    else
        c->ended = 1;
    return e;
}

}  // namespace

mk_error mk_db_cursor_next(mk_db* db, mk_db_record** out, mk_db_cursor* cursor) {
    if (!db || !out || !cursor) return MK_ERR_DB_BAD_ARG;
    *out = nullptr;
    bool linked = false;
    for (mk_db_cursor* c = db->cursors; c; c = c->next) linked = linked || c == cursor;
    if (!linked) return MK_ERR_DB_BAD_ARG;
    mk_db_cursor* c = cursor;
    if (!c->key) return walk_next(db, c, out);
    if (!c->keyed_done) return keyed_enter(db, c, out);
    if (c->scan) return walk_next(db, c, out);
    // Keyed without scan: the following members of the list while their key stays equal.
    if (c->ended || c->list_offset == 0) return MK_ERR_DB_NOT_FOUND;
    RecordList list;
    mk_error e = load_list(db, c->global_index, c->list_offset, &list);
    if (e != MK_OK) return e;
    e = list_member_if_equal(db, c->global_index, list, c->list_returned, c->key, c->key_length, out);
    if (e == MK_OK)
        ++c->list_returned;
    else
        c->ended = 1;
    return e;
}

namespace mkdb {

void cursor_free(mk_db_cursor* cursor) {
    delete cursor->run;
    mk_mem_free(cursor->key);
    mk_mem_free(cursor);
}

}  // namespace mkdb

mk_error mk_db_cursor_release(mk_db* db, mk_db_cursor* cursor) {
    if (!db || !cursor) return MK_ERR_DB_BAD_ARG;
    if (!db->cursors) return MK_ERR_DB_NO_CURSORS;
    for (mk_db_cursor** link = &db->cursors; *link; link = &(*link)->next) {
        if (*link != cursor) continue;
        *link = cursor->next;
        cursor_free(cursor);
        if (!db->cursors) db->flags &= ~MK_DB_FLAG_CURSORS;
        return MK_OK;
    }
    return MK_ERR_DB_BAD_ARG;
}

// Delete and rebalancing ------------------------------------------------------------------------

namespace {

// Rebalances `child` (at position `pos` of `parent`, -1 for the link) with a sibling.
mk_error rebalance(mk_db* db, uint32_t gi, Node& child, Node& parent, int32_t pos) {
    const uint32_t cap = db->capacity;
    Node left, right;
    uint32_t sep;  // entry of the parent that separates the pair
    if (pos < 0) {
        if (parent.count() == 0) return store_node(db, gi, child);
        left = child;
        mk_error e = child_of(db, gi, parent, parent.entries[0].value, &right);
        if (e != MK_OK) return e;
        sep = 0;
    } else {
        right = child;
        const uint32_t left_off = pos == 0 ? parent.link : parent.entries[pos - 1].value;
        mk_error e = child_of(db, gi, parent, left_off, &left);
        if (e != MK_OK) return e;
        sep = static_cast<uint32_t>(pos);
    }
    const bool inner = left.level > 1;
    const uint32_t total = left.count() + right.count() + (inner ? 1 : 0);
    Entry& separator = parent.entries[sep];
    if (total > cap) {
        const uint32_t lc = left.count(), rc = right.count();
        if ((lc > rc ? lc - rc : rc - lc) <= 1) return MK_OK;
        if (lc < rc) {
            if (inner) left.entries.push_back({separator.key, right.link});
            size_t moved = 0;
            while (left.count() < right.count() - moved) {
                left.entries.push_back(right.entries[moved]);
                ++moved;
            }
            right.entries.erase(right.entries.begin(), right.entries.begin() + static_cast<long>(moved));
            separator.key = right.entries[0].key;
            if (inner) {
                right.link = right.entries[0].value;
                right.entries.erase(right.entries.begin());
            }
        } else {
            const uint32_t d = (lc - rc) / 2;
            if (!inner) {
                right.entries.insert(right.entries.begin(), left.entries.end() - d, left.entries.end());
                left.entries.resize(lc - d);
                separator.key = right.entries[0].key;
            } else {
                std::vector<Entry> front(left.entries.end() - (d - 1), left.entries.end());
                front.push_back({separator.key, right.link});
                left.entries.resize(lc - (d - 1));
                const Entry last = left.entries.back();
                left.entries.pop_back();
                right.link = last.value;
                separator.key = last.key;
                right.entries.insert(right.entries.begin(), front.begin(), front.end());
            }
        }
        mk_error e = store_node(db, gi, left);
        if (e == MK_OK) e = store_node(db, gi, right);
        if (e == MK_OK) e = store_node(db, gi, parent);
        if (e == MK_OK) child = pos < 0 ? left : right;
        return e;
    }
    // Merge into the left node; the right page goes back to the page chain.
    if (inner) {
        left.entries.push_back({separator.key, right.link});
    } else {
        left.link = right.link;
    }
    left.entries.insert(left.entries.end(), right.entries.begin(), right.entries.end());
    parent.entries.erase(parent.entries.begin() + sep);
    mk_error e = space_return(db, true, right.offset, db->page_size);
    if (e == MK_OK) e = store_node(db, gi, left);
    if (e == MK_OK) e = store_node(db, gi, parent);
    if (e == MK_OK) child = left;
    return e;
}

mk_error delete_from_index(mk_db* db, uint32_t gi, mk_db_record* record) {
    const IndexState& ix = db->indexes[gi];
    uint32_t klen = 0;
    const uint8_t* key = record_key(record, ix.number, &klen);
    uint32_t value = 0;
    mk_error e = index_key_value(db, gi, key, klen, &value);
    if (e != MK_OK) return e;
    std::vector<Node> path;
    std::vector<int32_t> positions;
    e = descend(db, gi, value, &path, &positions);
    if (e != MK_OK) return e;
    Node& leaf = path.back();
    if (leaf.count() == 0) return MK_ERR_DB_NOT_FOUND;
    const uint32_t at = halve(leaf, value);
    if (leaf.entries[at].key != value) return MK_ERR_DB_NOT_FOUND;
    const uint32_t object = leaf.entries[at].value;
    if (object == record->offset) {
        leaf.entries.erase(leaf.entries.begin() + at);
    } else {
        uint32_t type = 0;
        e = object_type(db, object, &type);
        if (e != MK_OK) return e;
        if (type == 0) return MK_ERR_DB_NOT_FOUND;
        if (type == 3) return MK_ERR_DB_NO_EXTENSION;
        RecordList list;
        e = load_list(db, gi, object, &list);
        if (e != MK_OK) return e;
        size_t m = 0;
        while (m < list.members.size() && list.members[m] != record->offset) ++m;
        if (m == list.members.size()) return MK_ERR_DB_NOT_FOUND;
        if (list.members.size() == 2) {
            // The list collapses into a plain leaf entry.
            leaf.entries[at].value = list.members[1 - m];
            list_slot_forget(db, gi, object);
            e = space_return(db, false, object, list.space);
            if (e != MK_OK) return e;
        } else {
            list.members.erase(list.members.begin() + static_cast<long>(m));
            if (list.type == 2) list.extra.erase(list.extra.begin() + static_cast<long>(m));
            e = store_list(db, gi, list);
            if (e != MK_OK) return e;
        }
    }
    e = store_node(db, gi, leaf);
    if (e != MK_OK) return e;
    const uint32_t threshold = db->capacity / 2 - 1;
    for (size_t i = path.size() - 1; i > 0; --i) {
        if (path[i].count() >= threshold) break;
        e = rebalance(db, gi, path[i], path[i - 1], positions[i - 1]);
        if (e != MK_OK) return e;
    }
    Node& root = path.front();
    if (root.level > 1 && root.count() == 0) {
        Node child;
        e = child_of(db, gi, root, root.link, &child);
        if (e != MK_OK) return e;
        const uint32_t child_offset = child.offset;
        child.offset = root.offset;
        e = space_return(db, true, child_offset, db->page_size);
        if (e == MK_OK) e = store_node(db, gi, child);
        if (e != MK_OK) return e;
    }
    return MK_OK;
}

}  // namespace

mk_error mk_db_delete_record(mk_db* db, mk_db_record* record) {
    if (!db || !record || !record->image) return MK_ERR_DB_BAD_ARG;
    if (record->offset == 0) return MK_ERR_DB_NOT_FOUND;
    if (!(db->mode & (MK_DB_WRITE | MK_DB_APPEND))) return MK_ERR_DB_BAD_ARG;
    if (record->section >= db->sections.size()) return MK_ERR_DB_BAD_ARG;
    const Section& s = db->sections[record->section];
    for (uint32_t n = s.count; n-- > 0;) {
        uint32_t klen = host32(record->image + 16 + 8 * n);
        if (klen == 0) continue;
        mk_error e = delete_from_index(db, s.first + n, record);
        if (e != MK_OK) return e;
    }
    mk_error e = space_return(db, false, record->offset, block_request(db, record->size));
    if (e != MK_OK) return e;
    record->offset = 0;
    return MK_OK;
}
