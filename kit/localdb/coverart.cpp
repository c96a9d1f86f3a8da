// Cover-art cache: the cache file, lookups with the age rule, and the LRU blocks.
#include "kit/localdb/coverart.h"

#include <cstring>

#include "kit/localdb/cachefile.h"
#include "kit/localdb/dbheader.h"
#include "kit/runtime/byteorder.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"
#include "kit/runtime/timebase.h"

namespace {

// Format word of the cover file: create writes it, and open refuses any other value with
// MK_ERR_COVER_FORMAT.
constexpr uint32_t kFormatWord = 1;
constexpr uint32_t kHeaderType = 19;
// The one LRU list that lookups consult; block_key builds its block keys from this name.
constexpr const char* kLruName = "cover_lru_list";
// Each block has 16 header bytes, then 32 nodes of 44 bytes: 16 + 32 * 44 = 1424, the block size.
// The header holds the LRUC tag, the block count at offset 4 and, in block 0, list fields at 8,
// 10, 12 (first node) and 14 (last node).
constexpr uint32_t kBlockHeader = 16;

mk_cover_cache_state* g_state = nullptr;
// Clock hook for the age rule; null falls back to the kit's clock.
uint32_t (*g_clock)() = nullptr;

// Seconds since 2000; 0 means the time is unknown and turns expiry off.
uint32_t now() { return g_clock ? g_clock() : mk_time_now_since_2000(); }

// A 40-byte key: zeroes, the block number little-endian at offset 4, the list name from offset 8.
// mk_cover_lru_load caps names at 31 bytes, so byte 39 stays zero.
void block_key(const char* name, uint32_t number, uint8_t out[MK_COVER_BLOCK_KEY_SIZE]) {
    std::memset(out, 0, MK_COVER_BLOCK_KEY_SIZE);
    mk_store_le32(out + 4, number);
    std::memcpy(out + 8, name, mk_str_len(name));
}

// A block counts only with exactly 1,424 bytes and the LRUC tag; a null record is false.
bool block_ok(const mk_db_record* r) {
    return r && mk_db_record_size(r) == MK_COVER_BLOCK_SIZE &&
           std::memcmp(mk_db_record_data(r), "LRUC", 4) == 0;
}

uint8_t* block0(const mk_cover_lru* lru) { return lru->blocks[0].data; }

// Node n's bytes, or null outside the loaded blocks.
uint8_t* node_bytes(const mk_cover_lru* lru, uint32_t n) {
    // Nodes are numbered from 1, and 0 ends a chain. n = 33 gives block 1, slot 0, at offset 16. n
    // = 32 gives block 0, slot 31, at 16 + 44 * 31 = 1380, whose 44 bytes end exactly at 1,424.
    if (!lru || n == 0) return nullptr;
    const uint32_t block = (n - 1) / MK_COVER_NODES_PER_BLOCK, slot = (n - 1) % MK_COVER_NODES_PER_BLOCK;
    if (block >= lru->block_count) return nullptr;
    return lru->blocks[block].data + kBlockHeader + MK_COVER_NODE_SIZE * slot;
}

}  // namespace

// A second start is refused with MK_ERR_COVER_STARTED. Each default holds unless its _set flag is
// given; max_age 1,209,600 seconds is 14 days.
mk_error mk_cover_cache_init(const mk_cover_cache_options* options) {
    if (g_state) return MK_ERR_COVER_STARTED;
    g_state = static_cast<mk_cover_cache_state*>(mk_mem_calloc(sizeof(mk_cover_cache_state)));
    if (!g_state) return MK_ERR_COVER_NOMEM;
    g_state->limit1 = 40960;
    g_state->limit2 = 61440;
    g_state->limit3 = 65535;
    g_state->max_age = 1209600;
    if (options) {
        if (options->limit1_set) g_state->limit1 = options->limit1;
        if (options->limit2_set) g_state->limit2 = options->limit2;
        if (options->limit3_set) g_state->limit3 = options->limit3;
        if (options->max_age_set) g_state->max_age = options->max_age;
    }
    mk_db_manager_set_callbacks(MK_DB_KIND_COVER_CACHE, 1, mk_cover_cache_create_row, mk_cover_cache_open_row,
                                mk_cover_cache_close_row);
    return MK_OK;
}

mk_error mk_cover_cache_shutdown() {
    if (!g_state) return MK_OK;
    // Shutdown is refused while the cover file is open, so the open handle is never dropped with
    // the state.
    if (g_state->db) return MK_ERR_COVER_STARTED;
    mk_mem_free(g_state);
    g_state = nullptr;
    return MK_OK;
}

mk_error mk_cover_cache_started() { return g_state ? MK_ERR_COVER_STARTED : MK_ERR_COVER_NOT_STARTED; }
const mk_cover_cache_state* mk_cover_cache_get_state() { return g_state; }
void mk_cover_cache_set_clock(uint32_t (*clock)()) { g_clock = clock; }

mk_error mk_cover_cache_create_row(mk_db_file_desc* row, const char* full_name) {
    if (!g_state) return MK_ERR_COVER_NOT_STARTED;
    if (!row) return MK_ERR_COVER_BAD_ARG;
    // The manager opens the new file through the open row afterwards.
    mk_error e = mk_cover_cache_create(&row->db, full_name);
    if (e == MK_OK) mk_cover_cache_close(&row->db);
    return e;
}

mk_error mk_cover_cache_open_row(mk_db_file_desc* row, const char* full_name, uint32_t mode,
                                 uint32_t file_number) {
    if (!g_state) return MK_ERR_COVER_NOT_STARTED;
    if (file_number != 1 || !row) return MK_ERR_COVER_BAD_ARG;
    // Only one open cover file is held; a second open is refused rather than replacing it.
    if (g_state->db) return MK_ERR_COVER_STARTED;
    mk_db* db = nullptr;
    mk_error e = mk_cover_cache_open(&db, full_name, (mode & MK_DBM_WRITE) ? 0 : 1);
    if (e != MK_OK) return e;
    if (!db) return MK_ERR_COVER_NO_HANDLE;
    // State and row share the handle; close_row closes it through the state.
    g_state->db = row->db = db;
    return MK_OK;
}

mk_error mk_cover_cache_close_row(mk_db_file_desc* row, uint32_t file_number) {
    if (!g_state) return MK_ERR_COVER_NOT_STARTED;
    if (file_number != 1) return MK_ERR_COVER_BAD_ARG;
    // Closes whatever the state holds, whichever row is passed; a null row is allowed.
    mk_error e = mk_cover_cache_close(&g_state->db);
    if (row) row->db = nullptr;
    return e;
}

mk_error mk_cover_cache_make_key(uint8_t selector1, uint8_t selector2, uint8_t selector3,
                                 const char* content_id, uint8_t key[MK_COVER_KEY_SIZE]) {
    // The 36-byte key is zeroes, then the three selectors at offsets 4 to 6, then the content id
    // from offset 7. A 29-byte id fills the key to its last byte with no terminating zero, and 30
    // or more is refused with MK_ERR_COVER_MISSING.
    if (!content_id || !key) return MK_ERR_COVER_BAD_ARG;
    const size_t n = mk_str_len(content_id);
    if (n > MK_COVER_ID_MAX) return MK_ERR_COVER_MISSING;
    std::memset(key, 0, MK_COVER_KEY_SIZE);
    key[4] = selector1;
    key[5] = selector2;
    key[6] = selector3;
    std::memcpy(key + 7, content_id, n);
    return MK_OK;
}

mk_error mk_cover_cache_create(mk_db** out, const char* path) {
    if (!out || !path) return MK_ERR_COVER_BAD_ARG;
    *out = nullptr;
    if (mk_fs_exists(path)) return MK_ERR_COVER_EXISTS;
    const uint32_t kinds[] = {4}, transforms[] = {7};
    const mk_db_create_params p{kFormatWord, 1, kinds, transforms, 128, 64, 64, 0};
    // The owner word puts the header module's state in the high 16 bits and leaves the low 16 bits
    // 0.
    return mk_cache_file_create(out, path, &p, kHeaderType, mk_db_header_state() << 16);
}

mk_error mk_cover_cache_open(mk_db** out, const char* path, uint32_t read_only) {
    // read_only must be 0 or 1. A file whose format word is not exactly kFormatWord is closed
    // again before the error returns.
    if (!out || !path || read_only > 1) return MK_ERR_COVER_BAD_ARG;
    *out = nullptr;
    mk_db* db = nullptr;
    mk_error e = mk_db_open(&db, path, read_only ? MK_DB_READ : MK_DB_READ_WRITE, nullptr);
    if (e != MK_OK) return e;
    mk_db_info info{};
    e = mk_db_get_info(db, &info);
    if (e == MK_OK && info.format_word != kFormatWord) e = MK_ERR_COVER_FORMAT;
    if (e != MK_OK) {
        mk_db_close(&db);
        return e;
    }
    *out = db;
    return MK_OK;
}

mk_error mk_cover_cache_close(mk_db** db) {
    // A null or already cleared handle succeeds without a close.
    if (!db || !*db) return MK_OK;
    return mk_db_close(db);
}

mk_error mk_cover_cache_fetch(mk_db* db, const uint8_t* key, uint32_t key_length, mk_db_record** out) {
    if (!db || !key || !out) return MK_ERR_COVER_BAD_ARG;
    *out = nullptr;
    // A missing key is not an error: the answer is MK_OK with *out null, so callers must test the
    // record, not only the code.
    mk_error e = mk_db_fetch(db, out, 0, key, key_length);
    return e == MK_ERR_DB_NOT_FOUND ? MK_OK : e;
}

mk_error mk_cover_cache_record_data(const mk_db_record* record, const uint8_t** data, uint32_t* length) {
    if (!record || !data || !length) return MK_ERR_COVER_BAD_ARG;
    *data = mk_db_record_data(record);
    *length = mk_db_record_size(record);
    return MK_OK;
}

mk_error mk_cover_cache_free_record(mk_db* db, mk_db_record** record) {
    if (!record || !*record) return MK_OK;
    return mk_db_free_record(db, record);
}

mk_error mk_cover_lru_load(mk_db* db, const char* list_name, mk_cover_lru** out) {
    if (!out) return MK_ERR_COVER_BAD_ARG;
    *out = nullptr;
    // A name over 31 bytes would not fit the 40-byte block key with a trailing zero.
    if (!db || !list_name || mk_str_len(list_name) > 31) return MK_ERR_COVER_BAD_ARG;
    uint8_t key[MK_COVER_BLOCK_KEY_SIZE];
    block_key(list_name, 0, key);
    mk_db_record* first = nullptr;
    mk_error e = mk_cover_cache_fetch(db, key, sizeof key, &first);
    if (e != MK_OK) return e;
    // A missing or malformed block 0 means there is no LRU: MK_OK with *out null.
    if (!block_ok(first)) {
        mk_cover_cache_free_record(db, &first);
        return MK_OK;
    }
    // Block 0 states the block count at offset 4; a count of 3 loads blocks 0, 1 and 2.
    const uint32_t count = mk_load_le16(mk_db_record_data(first) + 4);
    if (count == 0) {
        // A list without blocks: there is no LRU.
        mk_cover_cache_free_record(db, &first);
        return MK_OK;
    }
    // The block array grows with the blocks found in the file, not with the count the first block
    // states.
    uint32_t capacity = count < 8 ? count : 8;
    // Both allocations are zeroed. If either fails, nothing is kept and block 0's record is
    // released.
    auto* lru = static_cast<mk_cover_lru*>(mk_mem_calloc(sizeof(mk_cover_lru)));
    auto* blocks =
        lru ? static_cast<mk_cover_lru_block*>(mk_mem_calloc(sizeof(mk_cover_lru_block) * capacity))
            : nullptr;
    if (!blocks) {
        if (lru) mk_mem_free(lru);
        mk_cover_cache_free_record(db, &first);
        return MK_ERR_COVER_NOMEM;
    }
    lru->db = db;
    std::memcpy(lru->block0_key, key, sizeof key);
    lru->blocks = blocks;
    lru->block_count = 1;
    // Each block keeps its record alive. data points into that record and is edited in place, then
    // written back by mk_cover_lru_store.
    blocks[0] = {first, const_cast<uint8_t*>(mk_db_record_data(first))};
    // For a stated count of 20, the array starts with 8 entries, grows to 16 at block 8 and to 20
    // at block 16, and stops at the count.
    for (uint32_t b = 1; b < count; ++b) {
        block_key(list_name, b, key);
        mk_db_record* r = nullptr;
        e = mk_cover_cache_fetch(db, key, sizeof key, &r);
        // Unlike block 0, a missing or malformed later block fails the whole load.
        if (e == MK_OK && !block_ok(r)) e = MK_ERR_COVER_MISSING;
        if (e == MK_OK && b == capacity) {
            const uint32_t grown = capacity * 2 < count ? capacity * 2 : count;
            auto* more = static_cast<mk_cover_lru_block*>(
                mk_mem_realloc(lru->blocks, sizeof(mk_cover_lru_block) * grown));
            if (more) {
                lru->blocks = more;
                capacity = grown;
            } else {
                e = MK_ERR_COVER_NOMEM;
            }
        }
        // On failure every block loaded so far, its record and the list are freed, and *out stays
        // null.
        if (e != MK_OK) {
            mk_cover_cache_free_record(db, &r);
            mk_cover_lru_free(&lru);
            return e;
        }
        lru->blocks[b] = {r, const_cast<uint8_t*>(mk_db_record_data(r))};
        // block_count follows the blocks actually stored, so mk_cover_lru_free releases exactly
        // those if a later block fails.
        lru->block_count = b + 1;
    }
    *out = lru;
    return MK_OK;
}

bool mk_cover_lru_node_get(const mk_cover_lru* lru, uint32_t n, mk_cover_lru_node* out) {
    const uint8_t* p = node_bytes(lru, n);
    if (!p || !out) return false;
    // Node layout: previous at 0, next at 2, the stamp at 4, all little-endian, then the 36-byte
    // key at 8.
    out->previous = mk_load_le16(p);
    out->next = mk_load_le16(p + 2);
    out->stamp = mk_load_le32(p + 4);
    std::memcpy(out->key, p + 8, MK_COVER_KEY_SIZE);
    return true;
}

uint32_t mk_cover_lru_find(const mk_cover_lru* lru, const uint8_t key[MK_COVER_KEY_SIZE]) {
    if (!lru || !key) return 0;
    // A damaged chain can neither loop nor leave the loaded blocks.
    const uint32_t limit = lru->block_count * MK_COVER_NODES_PER_BLOCK;
    // The chain starts at block 0's first-node field, offset 12, and follows each node's next
    // field. The first node whose key matches is returned, or 0 if none does.
    uint32_t n = mk_load_le16(block0(lru) + 12);
    for (uint32_t steps = 0; n && steps < limit; ++steps) {
        const uint8_t* p = node_bytes(lru, n);
        // A link outside the loaded blocks ends the search as not found.
        if (!p) return 0;
        if (std::memcmp(p + 8, key, MK_COVER_KEY_SIZE) == 0) return n;
        n = mk_load_le16(p + 2);
    }
    return 0;
}

// The image record is deleted first, and the node is unlinked only if that succeeds. A node whose
// image is already gone stays linked, and MK_OK is returned.
mk_error mk_cover_lru_evict(mk_cover_lru* lru, uint32_t n) {
    uint8_t* p = node_bytes(lru, n);
    if (!p) return MK_ERR_COVER_BAD_ARG;
    mk_db_record* image = nullptr;
    mk_error e = mk_cover_cache_fetch(lru->db, p + 8, MK_COVER_KEY_SIZE, &image);
    if (e != MK_OK || !image) return e;
    e = mk_db_delete_record(lru->db, image);
    mk_cover_cache_free_record(lru->db, &image);
    if (e != MK_OK) return e;
    uint8_t* head = block0(lru);
    const uint16_t previous = mk_load_le16(p), next = mk_load_le16(p + 2);
    // Without a previous node, next becomes the list's first node (offset 12). Without a next
    // node, previous becomes its last node (offset 14).
    if (uint8_t* pp = node_bytes(lru, previous))
        mk_store_le16(pp + 2, next);
    else
        mk_store_le16(head + 12, next);
    if (uint8_t* np = node_bytes(lru, next))
        mk_store_le16(np, previous);
    else
        mk_store_le16(head + 14, previous);
    // The node is detached but keeps its stamp and key.
    mk_store_le16(p, 0);
    mk_store_le16(p + 2, 0);
    // The count at offset 10 drops by one and never goes below 0. The field at offset 8 is lowered
    // to n - 1 only when it equals n.
    const uint16_t linked = mk_load_le16(head + 10);
    if (linked) mk_store_le16(head + 10, static_cast<uint16_t>(linked - 1));
    if (mk_load_le16(head + 8) == n) mk_store_le16(head + 8, static_cast<uint16_t>(n - 1));
    return MK_OK;
}

// Edits live only in memory until this runs. Every loaded block is written back, stopping at the
// first failure; blocks already written stay written.
mk_error mk_cover_lru_store(mk_cover_lru* lru) {
    if (!lru) return MK_ERR_COVER_BAD_ARG;
    for (uint32_t b = 0; b < lru->block_count; ++b) {
        mk_error e =
            mk_db_update_record(lru->db, lru->blocks[b].record, lru->blocks[b].data, MK_COVER_BLOCK_SIZE);
        if (e != MK_OK) return e;
    }
    return MK_OK;
}

// Releases each block record, then the array and the list, and nulls the caller's pointer. A null
// or already freed list is ignored.
void mk_cover_lru_free(mk_cover_lru** lru) {
    if (!lru || !*lru) return;
    for (uint32_t b = 0; b < (*lru)->block_count; ++b)
        mk_cover_cache_free_record((*lru)->db, &(*lru)->blocks[b].record);
    mk_mem_free((*lru)->blocks);
    mk_mem_free(*lru);
    *lru = nullptr;
}

namespace {

// True when the entry of `key` has outlived the maximum age (and was evicted where allowed). Any
// failure of the LRU counts as "not expired is unknown": the entry is treated as a miss.
bool expired(mk_db* db, const uint8_t key[MK_COVER_KEY_SIZE], bool may_evict) {
    // With an unknown time (0), no entry expires.
    const uint32_t t = now();
    if (t == 0) return false;
    mk_cover_lru* lru = nullptr;
    // A failed load counts as expired, so the entry becomes a miss. A list that does not exist
    // counts as fresh.
    if (mk_cover_lru_load(db, kLruName, &lru) != MK_OK) return true;
    if (!lru) return false;
    bool stale = false;
    mk_cover_lru_node node{};
    const uint32_t n = mk_cover_lru_find(lru, key);
    // An entry stamped in the future counts as fresh.
    if (n && mk_cover_lru_node_get(lru, n, &node) && t > node.stamp && t - node.stamp > g_state->max_age) {
        // With max_age 1,209,600, t = 2,000,000 and a stamp of 700,000, the age is 1,300,000, so
        // the entry is stale. An entry missing from the list is never stale.
        stale = true;
        // Eviction and its write-back may fail; the entry is still reported stale and stays in the
        // file.
        if (may_evict && mk_cover_lru_evict(lru, n) == MK_OK) mk_cover_lru_store(lru);
    }
    mk_cover_lru_free(&lru);
    return stale;
}

}  // namespace

mk_error mk_cover_cache_lookup(uint8_t selector1, uint8_t selector2, uint8_t selector3,
                               const char* content_id, uint8_t** data, uint32_t* length) {
    // Arguments are checked before the started check, so a null argument answers
    // MK_ERR_COVER_BAD_ARG even before init.
    if (!content_id || !data || !length) return MK_ERR_COVER_BAD_ARG;
    if (!g_state) return MK_ERR_COVER_NOT_STARTED;
    bool opened_here = false;
    uint8_t on_demand = 0;
    // With no open file and the manager in on-demand mode, the manager opens the file read-only
    // for this lookup alone. opened_here is true only if that open also set the state's handle.
    if (!g_state->db && mk_db_manager_started(&on_demand) == MK_OK && on_demand) {
        opened_here = mk_db_open_kind(MK_DB_KIND_COVER_CACHE, MK_DBM_READ) == MK_OK && g_state->db;
    }
    // No cover file: MK_OK with nothing found.
    if (!g_state->db) return MK_OK;
    mk_db* db = g_state->db;
    uint8_t key[MK_COVER_KEY_SIZE];
    mk_error e = mk_cover_cache_make_key(selector1, selector2, selector3, content_id, key);
    mk_db_record* record = nullptr;
    if (e == MK_OK) e = mk_cover_cache_fetch(db, key, sizeof key, &record);
    // A file opened only for this lookup is never changed: a stale entry there is just not found.
    if (e == MK_OK && record && !expired(db, key, !opened_here)) {
        // n may be 0: one byte is still allocated, so a found empty image gives a non-null pointer
        // with length 0.
        const uint32_t n = mk_db_record_size(record);
        auto* copy = static_cast<uint8_t*>(mk_mem_alloc(n ? n : 1));
        if (!copy) {
            e = MK_ERR_COVER_NOMEM;
        } else {
            if (n) std::memcpy(copy, mk_db_record_data(record), n);
            *data = copy;
            *length = n;
        }
    }
    // Released on every path; a null record is ignored.
    mk_cover_cache_free_record(db, &record);
    // A file opened for this lookup alone is closed again, leaving the open state as it was.
    if (opened_here) mk_db_close_kind(MK_DB_KIND_COVER_CACHE);
    return e;
}
