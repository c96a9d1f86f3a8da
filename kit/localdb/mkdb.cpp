// MKDB engine: open, create, close and flush of a database, its header, the user blob, and reading
// and writing records.
//
// Every length and offset read from the file is checked against the file's size before it is used:
// a corrupt file answers a code, it never makes the engine read outside the file or its buffers.
#include <cstring>
#include <new>

#include "kit/localdb/mkdb_internal.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace mkdb {

namespace {

// Read at each open and create; handles already open keep the cache they were set up with.
int32_t g_cache_size = static_cast<int32_t>(kDefaultCacheSize);

// Version 1: 44 fixed bytes plus kind, transform and root per index; version 2 adds the section
// count and two more words per index. Three indexes give 80 and 108 bytes.
uint32_t header_size_of(uint32_t version, uint32_t n) { return version == 1 ? 44 + 12 * n : 48 + 20 * n; }

mk_db* new_handle() {
    void* block = mk_mem_calloc(sizeof(mk_db));
    if (!block) return nullptr;
    // Placement new on the zeroed block constructs the vector members; free_handle pairs it with
    // an explicit destructor call.
    auto* db = new (block) mk_db();
    db->file = MK_NO_FILE;
    return db;
}

void free_handle(mk_db* db) {
    if (!db) return;
    // Cursors, then the file with its buffered bytes, then the name: everything a handle may hold
    // at any failure point.
    while (db->cursors) {
        mk_db_cursor* c = db->cursors;
        db->cursors = c->next;
        cursor_free(c);
    }
    if (db->file != MK_NO_FILE) {
        read_buffer_forget(db->file);
        mk_fs_close(db->file);
    }
    mk_mem_free(db->name);
    db->~mk_db();
    mk_mem_free(db);
}

// Write or append mode decides whether close flushes and whether open loads the chains for
// writing.
bool writable(const mk_db* db) { return (db->mode & (MK_DB_WRITE | MK_DB_APPEND)) != 0; }

// The end of an open or create: the handle keeps a copy of the file name and goes to the caller,
// or is freed with everything it holds when any step failed.
mk_error hand_out(mk_db* db, const char* file_name, mk_error e, mk_db** out) {
    if (e == MK_OK) {
        db->name = mk_str_dup(file_name);
        if (!db->name) e = MK_ERR_DB_NOMEM;
    }
    if (e != MK_OK) {
        free_handle(db);
        return e;
    }
    *out = db;
    return MK_OK;
}

// Parses and validates the header bytes (file order) into the handle.
mk_error parse_header(mk_db* db, const uint8_t* h, uint32_t length) {
    db->version = load32(db, h + 4);
    db->format_word = load32(db, h + 8);
    // Only the low 16 bits count as the index count.
    db->index_count = load32(db, h + 12) & 0xFFFFu;
    db->page_size = load32(db, h + 16);
    db->list_unit = load32(db, h + 20);
    db->granule = load32(db, h + 24);
    db->blob_length = load32(db, h + 28);
    db->free_pages_head = load32(db, h + 32);
    db->free_blocks_head = load32(db, h + 36);
    db->blob_offset = load32(db, h + 40);
    const uint32_t n = db->index_count;
    if (db->version != 1 && db->version != 2) return MK_ERR_DB_VERSION;
    if (n < 1 || n > kMaxIndexes) return MK_ERR_DB_HEADER;
    if (length < header_size_of(db->version, n)) return MK_ERR_DB_HEADER;
    // Each of the three units must lie in 1..4096; the page must also reach the minimum page size.
    auto unit_ok = [](uint32_t v) { return v >= 1 && v <= 4096; };
    if (!unit_ok(db->page_size) || db->page_size < kMinPageSize || !unit_ok(db->list_unit) ||
        !unit_ok(db->granule))
        return MK_ERR_DB_HEADER;
    if (db->free_pages_head && !in_file(db, db->free_pages_head, 8)) return MK_ERR_DB_HEADER;
    if (db->free_blocks_head && !in_file(db, db->free_blocks_head, 8)) return MK_ERR_DB_HEADER;
    if (db->blob_offset && !in_file(db, db->blob_offset, db->blob_length)) return MK_ERR_DB_HEADER;
    // Index entries that fit in a page after its 12 header bytes: a 256-byte page gives (256 - 12)
    // / 8 = 30.
    db->capacity = (db->page_size - 12) / 8;

    db->indexes.assign(n, IndexState{});
    db->sections.clear();
    // Version 1 has one section holding every index, numbered by position.
    if (db->version == 1) {
        db->section_count = 1;
        db->sections.push_back({0, n});
        for (uint32_t i = 0; i < n; ++i) {
            IndexState& ix = db->indexes[i];
            ix.kind = load32(db, h + 44 + 12 * i);
            ix.transform = load32(db, h + 48 + 12 * i);
            ix.root = load32(db, h + 52 + 12 * i);
            ix.section = 0;
            ix.number = i;
        }
    } else {
        db->section_count = load32(db, h + 44);
        if (db->section_count < 1 || db->section_count > n) return MK_ERR_DB_HEADER;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* en = h + 48 + 20 * i;
            IndexState& ix = db->indexes[i];
            ix.reserved = load32(db, en);
            ix.section = load32(db, en + 4);
            ix.kind = load32(db, en + 8);
            ix.transform = load32(db, en + 12);
            ix.root = load32(db, en + 16);
            // Sections ascend from 0 without gaps.
            const uint32_t expected = i == 0 ? 0 : db->indexes[i - 1].section;
            // Sections 0,0,1,1,2 give three sections starting at indexes 0, 2 and 4 with counts 2,
            // 2 and 1, and numbers 0,1,0,1,0; a first section other than 0, or a jump of two, is
            // refused.
            if (ix.section != expected && !(i > 0 && ix.section == expected + 1)) return MK_ERR_DB_HEADER;
            if (db->sections.size() <= ix.section) db->sections.push_back({i, 0});
            ix.number = db->sections[ix.section].count++;
        }
        // The declared section count must equal the sections actually found.
        if (db->sections.size() != db->section_count) return MK_ERR_DB_HEADER;
    }
    for (const IndexState& ix : db->indexes)
        if (ix.root && !in_file(db, ix.root, db->page_size)) return MK_ERR_DB_HEADER;
    return MK_OK;
}

void serialise_header(const mk_db* db, std::vector<uint8_t>* out) {
    const uint32_t n = db->index_count;
    // The buffer is sized and zeroed from the current version and count, so version 1 and 2
    // handles each get their own layout, in file order through store32.
    out->assign(header_size_of(db->version, n), 0);
    uint8_t* h = out->data();
    std::memcpy(h, "MKDB", 4);
    store32(db, h + 4, db->version);
    store32(db, h + 8, db->format_word);
    store32(db, h + 12, n);
    store32(db, h + 16, db->page_size);
    store32(db, h + 20, db->list_unit);
    store32(db, h + 24, db->granule);
    store32(db, h + 28, db->blob_length);
    store32(db, h + 32, db->free_pages_head);
    store32(db, h + 36, db->free_blocks_head);
    store32(db, h + 40, db->blob_offset);
    if (db->version == 1) {
        for (uint32_t i = 0; i < n; ++i) {
            const IndexState& ix = db->indexes[i];
            store32(db, h + 44 + 12 * i, ix.kind);
            store32(db, h + 48 + 12 * i, ix.transform);
            store32(db, h + 52 + 12 * i, ix.root);
        }
    } else {
        store32(db, h + 44, db->section_count);
        for (uint32_t i = 0; i < n; ++i) {
            const IndexState& ix = db->indexes[i];
            uint8_t* en = h + 48 + 20 * i;
            store32(db, en, ix.reserved);
            store32(db, en + 4, ix.section);
            store32(db, en + 8, ix.kind);
            store32(db, en + 12, ix.transform);
            store32(db, en + 16, ix.root);
        }
    }
}

// Converts the record image between file and host order. The header words are converted first
// when going to the host (so the slots can be read) and last when going to the file.
mk_error convert_record(mk_db* db, uint32_t section, uint8_t* image, uint32_t direction) {
    const Section& s = db->sections[section];
    // Tag, data offset and data length, then an offset and length per key: two keys give 7 words.
    const uint32_t words = 3 + 2 * s.count;
    auto swap_header = [&] {
        if (db->swap)
            for (uint32_t w = 0; w < words; ++w) put_host32(image + 4 * w, swap32(host32(image + 4 * w)));
    };
    if (direction == MK_DB_TO_HOST) swap_header();
    for (uint32_t k = 0; k < s.count; ++k) {
        const uint32_t off = host32(image + 12 + 8 * k), len = host32(image + 16 + 8 * k);
        if (len == 0) continue;
        const IndexState& ix = db->indexes[s.first + k];
        // A kind 3 key is a single 4-byte value, swapped only when file and host orders differ;
        // keys of kinds 0, 4 and 5 go to the key converter with an id in the form resolve_index
        // reads.
        if (ix.kind == 3) {
            if (db->swap) put_host32(image + off, swap32(host32(image + off)));
        } else if ((ix.kind == 0 || ix.kind == 4 || ix.kind == 5) && db->convert && db->key_convert) {
            mk_error e = db->key_convert(direction, section << 16 | k, image + off, len);
            if (e != MK_OK) return e;
        }
    }
    if (db->convert && db->record_convert) {
        const uint32_t off = host32(image + 4), len = host32(image + 8);
        uint8_t* out = nullptr;
        uint32_t out_len = 0;
        mk_error e = db->record_convert(direction, image + off, len, &out, &out_len);
        if (e != MK_OK) return e;
        // A converter may work in place or return a new buffer; a new one is copied back only when
        // its length matches, freed either way, and any length change fails the record.
        if (out && out != image + off) {
            if (out_len == len) std::memcpy(image + off, out, len);
            mk_mem_free(out);
        }
        if (out_len != len) return MK_ERR_DB_BAD_RECORD;
    }
    if (direction == MK_DB_TO_FILE) swap_header();
    return MK_OK;
}

// Offsets are summed in 64 bits so an offset such as 0xFFFFFFF0 with length 0x20 cannot wrap to a
// small end; a kind 3 key must be exactly 4 bytes because conversion swaps 4 bytes.
bool valid_record_layout(const uint8_t* image, uint32_t size, uint32_t keys,
                         const std::vector<IndexState>& ix, uint32_t first) {
    for (uint32_t k = 0; k < keys; ++k) {
        const uint32_t off = host32(image + 12 + 8 * k), len = host32(image + 16 + 8 * k);
        if (len == 0) continue;
        if (static_cast<uint64_t>(off) + len > size) return false;
        if (ix[first + k].kind == 3 && len != 4) return false;
    }
    return true;
}

}  // namespace

mk_error resolve_index(mk_db* db, uint32_t index_id, uint32_t* global_index) {
    // The high 16 bits pick the section, the low 16 the index within it: 0x00010002 with sections
    // starting at 0 and 3 gives global index 3 + 2 = 5.
    const uint32_t section = index_id >> 16, number = index_id & 0xFFFFu;
    if (section >= db->sections.size() || number >= db->sections[section].count) return MK_ERR_DB_BAD_ARG;
    *global_index = db->sections[section].first + number;
    return MK_OK;
}

namespace {

// The first 512 bytes of the object at offset, or what the file holds of them. Objects are always
// read this way, so the record read that follows a type check is served from the read buffer.
mk_error read_object_head(mk_db* db, uint32_t offset, uint8_t (&head)[512], uint32_t* got) {
    // Near the end of the file only the bytes that remain are asked for.
    const uint32_t want = in_file(db, offset, 512) ? 512 : db->file_size - offset;
    return read_some(db, offset, head, want, got);
}

// The object's first bytes, at least `need` of them: those of the head given, else those read into
// the buffer. An offset of 0, or one with no room for them in the file, holds no object.
mk_error first_bytes(mk_db* db, uint32_t offset, uint32_t need, const Head* head, uint8_t (&buffer)[512],
                     const uint8_t** bytes, uint32_t* got) {
    if (offset == 0 || !in_file(db, offset, need)) return MK_ERR_DB_BAD_RECORD;
    if (head) {
        *bytes = head->bytes;
        *got = head->length;
    } else {
        *bytes = buffer;
        mk_error e = read_object_head(db, offset, buffer, got);
        if (e != MK_OK) return e;
    }
    return *got < need ? MK_ERR_DB_SHORT : MK_OK;
}

}  // namespace

mk_error object_type(mk_db* db, uint32_t offset, uint32_t* type, const Head* head) {
    uint8_t buffer[512];
    const uint8_t* bytes = nullptr;
    uint32_t got = 0;
    mk_error e = first_bytes(db, offset, 4, head, buffer, &bytes, &got);
    if (e != MK_OK) return e;
    *type = load32(db, bytes);
    // Types 0 to 3 are accepted; read_record takes only type 0.
    return *type <= 3 ? MK_OK : MK_ERR_DB_OBJECT_TYPE;
}

mk_error read_record(mk_db* db, uint32_t section, uint32_t offset, mk_db_record** out, const Head* head) {
    *out = nullptr;
    if (section >= db->sections.size()) return MK_ERR_DB_BAD_ARG;
    const uint32_t keys = db->sections[section].count;
    // Two keys give a 28-byte record head.
    const uint32_t head_size = 12 + 8 * keys;
    uint8_t buffer[512];
    const uint8_t* first = nullptr;
    uint32_t got = 0;
    mk_error e = first_bytes(db, offset, 12, head, buffer, &first, &got);
    if (e != MK_OK) return e;
    const uint32_t tag = load32(db, first);
    if (tag != 0) return MK_ERR_DB_OBJECT_TYPE;  // a record list, or no object at all
    // The record ends where its data ends, at data offset plus data length; the sum is kept in 64
    // bits so values past 4 GiB are refused rather than wrapped.
    const uint64_t size = static_cast<uint64_t>(load32(db, first + 4)) + load32(db, first + 8);
    if (size < head_size ||
        !in_file(db, offset, size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size)) ||
        size > 0xFFFFFFFFu)
        return MK_ERR_DB_BAD_RECORD;
    const uint32_t rsize = static_cast<uint32_t>(size);
    auto* image = static_cast<uint8_t*>(mk_mem_alloc(rsize));
    if (!image) return MK_ERR_DB_NOMEM;
    // Bytes already read with the head are reused; only the rest comes from the file.
    const uint32_t have = got < rsize ? got : rsize;
    std::memcpy(image, first, have);
    if (have < rsize) e = read_exact(db, offset + have, image + have, rsize - have);
    // Keys and data must lie inside the record before anything is converted.
    if (e == MK_OK) {
        uint8_t header[12 + 8 * kMaxIndexes];
        // Validation reads a host-order copy of the head words, so the image stays in file order
        // until convert_record turns it.
        for (uint32_t w = 0; w < head_size / 4; ++w) put_host32(header + 4 * w, load32(db, image + 4 * w));
        if (!valid_record_layout(header, rsize, keys, db->indexes, db->sections[section].first))
            e = MK_ERR_DB_BAD_RECORD;
    }
    if (e == MK_OK) e = convert_record(db, section, image, MK_DB_TO_HOST);
    if (e == MK_OK) {
        auto* r = static_cast<mk_db_record*>(mk_mem_calloc(sizeof(mk_db_record)));
        if (!r) {
            e = MK_ERR_DB_NOMEM;
        } else {
            r->kind_tag = 16;
            r->section = section;
            r->offset = offset;
            r->size = rsize;
            r->one = 1;
            r->image = image;
            *out = r;
            return MK_OK;
        }
    }
    // On any failure the image is freed and *out stays null.
    mk_mem_free(image);
    return e;
}

mk_error header_write(mk_db* db) {
    std::vector<uint8_t> h;
    serialise_header(db, &h);
    mk_error e = write_exact(db, 0, h.data(), static_cast<uint32_t>(h.size()));
    // The dirty flag is cleared only after a successful write, so a failed write is retried at the
    // next flush.
    if (e == MK_OK) db->flags &= ~MK_DB_FLAG_HEADER_DIRTY;
    return e;
}

}  // namespace mkdb

using namespace mkdb;

// The first argument is ignored; the size reaches only databases opened or created afterwards.
mk_error mk_db_set_defaults(uint32_t, int32_t cache_size) {
    g_cache_size = cache_size;
    return MK_OK;
}

mk_error mk_db_open(mk_db** out, const char* file_name, uint32_t mode, const mk_db_open_options* options) {
    if (!out || !file_name) return MK_ERR_DB_BAD_ARG;
    *out = nullptr;
    mk_db* db = new_handle();
    if (!db) return MK_ERR_DB_NOMEM;
    db->mode = mode;
    read_buffer_reset();
    db->file = mk_fs_open(file_name, kit_flags_for_mode(mode));
    if (db->file == MK_NO_FILE) {
        mk_error e = mk_fs_last_error();
        free_handle(db);
        // With no code from the file system the open answers MK_ERR_DB_SHORT.
        return e != MK_OK ? e : MK_ERR_DB_SHORT;
    }
    mk_error e = MK_OK;
    const int32_t size = mk_fs_size(db->file);
    if (size < 0) e = MK_ERR_DB_HEADER_UNREADABLE;
    db->file_size = size < 0 ? 0 : static_cast<uint32_t>(size);

    std::vector<uint8_t> head(512);
    uint32_t got = 0;
    if (e == MK_OK) {
        e = read_some(db, 0, head.data(), 512, &got);
        // 68 bytes is the smallest version 2 header, 48 + 20 for one index; a version 1 header
        // with one index needs only 56.
        if (e != MK_OK || got < 68) e = MK_ERR_DB_HEADER_UNREADABLE;
    }
    if (e == MK_OK && std::memcmp(head.data(), "MKDB", 4) != 0) e = MK_ERR_DB_MAGIC;
    if (e == MK_OK) {
        // The version word read in host order tells the byte order: 1 or 2 as is means native, 1
        // or 2 once swapped means the other order, which is refused unless options are given.
        const uint32_t v = host32(head.data() + 4);
        if (v == 1 || v == 2) {
            db->swap = false;
        } else if (swap32(v) == 1 || swap32(v) == 2) {
            if (!options) e = MK_ERR_DB_FOREIGN;
            db->swap = true;
        } else {
            e = MK_ERR_DB_VERSION;
        }
        db->file_order = db->swap ? 3 - kHostOrder : kHostOrder;
        const bool forced = options && options->conversion && (options->conversion->flags & MK_DB_CONV_FORCE);
        // Conversion runs for a swapped file or when the caller forces it.
        db->convert = db->swap || forced;
    }
    if (e == MK_OK) {
        // A header longer than the first read is read whole.
        const uint32_t version = load32(db, head.data() + 4);
        const uint32_t n = load32(db, head.data() + 12) & 0xFFFFu;
        if (n < 1 || n > kMaxIndexes) {
            e = MK_ERR_DB_HEADER;
        } else {
            const uint32_t need = header_size_of(version, n);
            // A version 2 header with 24 indexes needs 48 + 20 × 24 = 528 bytes, more than the 512
            // first read.
            if (need > got) {
                head.resize(need);
                uint32_t more = 0;
                e = read_some(db, 0, head.data(), need, &more);
                if (e != MK_OK || more < need) e = MK_ERR_DB_HEADER;
                got = more;
            }
        }
    }
    if (e == MK_OK) e = parse_header(db, head.data(), got);
    if (e == MK_OK && options) {
        if (options->conversion) {
            db->record_convert = options->conversion->record_convert;
            db->key_convert = options->conversion->key_convert;
        }
        db->extension_count = options->extensions ? options->extension_count : 0;
        // The handle keeps pointers into the caller's extension array, so that array must outlive
        // the handle; extensions naming an index past the count are attached to none.
        db->extensions = options->extensions;
        for (uint32_t i = 0; i < db->extension_count; ++i) {
            const mk_db_extension& x = db->extensions[i];
            if (x.index < db->indexes.size()) db->indexes[x.index].extension = &x;
        }
    }
    if (e == MK_OK) e = cache_setup(db, g_cache_size);
    // Chains are loaded once to check them when asked, and again for writing on a writable handle.
    if (e == MK_OK && (mode & MK_DB_CHECK_CHAINS)) e = chains_load(db, false);
    if (e == MK_OK && writable(db)) e = chains_load(db, true);
    return hand_out(db, file_name, e, out);
}

mk_error mk_db_create(mk_db** out, const char* file_name, uint32_t mode, const mk_db_create_params* params) {
    if (!out || !file_name) return MK_ERR_DB_BAD_ARG;
    *out = nullptr;
    static const uint32_t zero = 0;
    mk_db_create_params p{};
    if (params) {
        p = *params;
    } else {
        p.index_count = 1;
        p.kinds = &zero;
        p.transforms = &zero;
    }
    // Null params mean one index of kind 0 and transform 0.
    if (p.index_count < 1 || p.index_count > MK_DB_INFO_MAX || !p.kinds || !p.transforms)
        return MK_ERR_DB_BAD_ARG;
    auto clamp = [](uint32_t v, uint32_t dflt) {
        // 0 takes the default; other values are clamped to 32..1024, so 20 becomes 32 and 2000
        // becomes 1024.
        return v == 0 ? dflt : (v < 32 ? 32 : (v > 1024 ? 1024 : v));
    };
    mk_db* db = new_handle();
    if (!db) return MK_ERR_DB_NOMEM;
    // A created database is always version 1, native order and read-write.
    db->mode = mode | MK_DB_READ_WRITE;
    db->version = 1;
    db->format_word = p.format_word;
    db->index_count = p.index_count;
    db->page_size = clamp(p.page_size, 256);
    db->list_unit = clamp(p.list_unit, 128);
    db->granule = clamp(p.granule, 128);
    db->capacity = (db->page_size - 12) / 8;
    db->section_count = 1;
    db->sections.push_back({0, p.index_count});
    db->indexes.assign(p.index_count, IndexState{});
    for (uint32_t i = 0; i < p.index_count; ++i) {
        db->indexes[i].kind = p.kinds[i];
        db->indexes[i].transform = p.transforms[i];
        db->indexes[i].number = i;
    }
    db->swap = false;
    db->file_order = kHostOrder;
    read_buffer_reset();
    db->file = mk_fs_create(file_name, kit_flags_for_mode(db->mode) | 0x300, 2);
    mk_error e = MK_OK;
    if (db->file == MK_NO_FILE) {
        e = mk_fs_last_error();
        if (e == MK_OK) e = MK_ERR_DB_SHORT;
    }
    if (e == MK_OK) {
        const uint32_t hsize = header_size_of(1, p.index_count);
        // At least 512 zero bytes are written first, so the header area exists before any space is
        // taken after it.
        const uint32_t reserve = hsize > 512 ? hsize : 512;
        std::vector<uint8_t> zeros(reserve, 0);
        db->file_size = 0;
        e = write_exact(db, 0, zeros.data(), reserve);
    }
    if (e == MK_OK) e = cache_setup(db, g_cache_size);
    if (e == MK_OK) {
        // A new file has no chains to read.
        db->chains_loaded = true;
        uint32_t root = 0;
        // Only the first index receives a root page; the others keep root 0.
        e = space_take(db, true, db->page_size, &root);
        if (e == MK_OK) {
            IndexState& ix = db->indexes[0];
            ix.root = root;
            ix.root_loaded = true;
            ix.root_dirty = true;
            ix.root_node = Node{};
            ix.root_node.offset = root;
            ix.root_node.level = 1;
            db->flags |= MK_DB_FLAG_HEADER_DIRTY;
        }
    }
    if (e == MK_OK && p.blob_length > 0) {
        std::vector<uint8_t> blob(p.blob_length, 0);
        e = mk_db_write_user_blob(db, blob.data(), p.blob_length);
    }
    // The flush writes the dirty header holding the new root and blob offset.
    if (e == MK_OK) e = mk_db_flush(db);
    return hand_out(db, file_name, e, out);
}

mk_error mk_db_flush(mk_db* db) {
    if (!db) return MK_ERR_DB_BAD_ARG;
    // Everything the header points at goes out before the header itself.
    mk_error e = flush_slots(db);
    if (e == MK_OK) e = chains_flush(db);
    if (e == MK_OK && (db->flags & MK_DB_FLAG_HEADER_DIRTY)) e = header_write(db);
    // A failing file system flush answers MK_ERR_DB_SHORT.
    if (e == MK_OK && mk_fs_flush(db->file) != MK_OK) e = MK_ERR_DB_SHORT;
    return e;
}

mk_error mk_db_close(mk_db** handle) {
    if (!handle || !*handle) return MK_ERR_DB_BAD_ARG;
    mk_db* db = *handle;
    *handle = nullptr;
    mk_error first = MK_OK;
    if (db->extensions_started) {
        for (uint32_t i = 0; i < db->extension_count; ++i) {
            const mk_db_extension& x = db->extensions[i];
            if (!x.close) continue;
            mk_error e = x.close(&db->services, db, x.index);
            if (first == MK_OK) first = e;
        }
    }
    if (writable(db) && db->file != MK_NO_FILE) {
        mk_error e = mk_db_flush(db);
        if (first == MK_OK) first = e;
    }
    if (db->file != MK_NO_FILE) {
        read_buffer_forget(db->file);
        mk_error e = mk_fs_close(db->file);
        if (first == MK_OK) first = e;
        db->file = MK_NO_FILE;
    }
    free_handle(db);
    return first;
}

mk_error mk_db_get_info(mk_db* db, mk_db_info* info) {
    // The arrays are shared between calls, so the pointers handed out show the last database asked
    // about.
    static uint32_t kinds[MK_DB_INFO_MAX];
    static uint32_t transforms[MK_DB_INFO_MAX];
    if (!db || !info) return MK_ERR_DB_BAD_ARG;
    if (db->version != 1 && db->version != 2) return MK_ERR_DB_VERSION;
    if (db->index_count > MK_DB_INFO_MAX) return MK_ERR_DB_BAD_ARG;
    for (uint32_t i = 0; i < db->index_count; ++i) {
        kinds[i] = db->indexes[i].kind;
        transforms[i] = db->indexes[i].transform;
    }
    info->format_word = db->format_word;
    info->index_count = db->index_count;
    info->kinds = kinds;
    info->transforms = transforms;
    info->page_size = db->page_size;
    info->list_unit = db->list_unit;
    info->granule = db->granule;
    info->blob_length = db->blob_length;
    return MK_OK;
}

mk_error mk_db_read_user_blob(mk_db* db, uint8_t** buffer, uint32_t* length) {
    if (!db || !buffer || !length) return MK_ERR_DB_BAD_ARG;
    *buffer = nullptr;
    *length = 0;
    // A database without a blob answers MK_ERR_DB_NOT_FOUND; the buffer is the caller's until
    // mk_db_free_user_blob.
    if (db->blob_offset == 0 || db->blob_length == 0) return MK_ERR_DB_NOT_FOUND;
    if (!in_file(db, db->blob_offset, db->blob_length)) return MK_ERR_DB_SHORT;
    auto* b = static_cast<uint8_t*>(mk_mem_alloc(db->blob_length));
    if (!b) return MK_ERR_DB_NOMEM;
    mk_error e = read_exact(db, db->blob_offset, b, db->blob_length);
    if (e != MK_OK) {
        mk_mem_free(b);
        return e;
    }
    *buffer = b;
    *length = db->blob_length;
    return MK_OK;
}

mk_error mk_db_free_user_blob(mk_db* db, uint8_t* buffer) {
    if (!db) return MK_ERR_DB_BAD_ARG;
    mk_mem_free(buffer);
    return MK_OK;
}

mk_error mk_db_user_blob_offset(mk_db* db, uint32_t* offset) {
    if (!db || !offset) return MK_ERR_DB_BAD_ARG;
    *offset = db->blob_offset;
    return MK_OK;
}

mk_error mk_db_write_user_blob(mk_db* db, const uint8_t* data, uint32_t length) {
    if (!db || !data || length == 0) return MK_ERR_DB_BAD_ARG;
    if (!writable(db)) return MK_ERR_DB_BAD_ARG;
    // An existing blob is rewritten in place and may not grow; a shorter write leaves the recorded
    // length as it was.
    if (db->blob_offset != 0) {
        if (length > db->blob_length) return MK_ERR_DB_BAD_ARG;
        return write_exact(db, db->blob_offset, data, length);
    }
    // A new blob gets a block of the size block_request rounds to, zero-padded past the data, and
    // its space is returned when the write fails.
    const uint32_t space = block_request(db, length);
    uint32_t at = 0;
    mk_error e = space_take(db, false, space, &at);
    if (e != MK_OK) return e;
    std::vector<uint8_t> padded(space, 0);
    std::memcpy(padded.data(), data, length);
    e = write_exact(db, at, padded.data(), space);
    if (e != MK_OK) {
        space_return(db, false, at, space);
        return e;
    }
    db->blob_offset = at;
    db->blob_length = length;
    db->flags |= MK_DB_FLAG_HEADER_DIRTY;
    // The header is written at once only in write-through mode; otherwise it waits for the next
    // flush.
    if (db->mode & MK_DB_WRITE_THROUGH) return header_write(db);
    return MK_OK;
}

// Data length sits at byte 8 of the image and the data offset at byte 4; a null record or image
// gives 0 or null.
uint32_t mk_db_record_size(const mk_db_record* r) { return r && r->image ? host32(r->image + 8) : 0; }

const uint8_t* mk_db_record_data(const mk_db_record* r) {
    return r && r->image ? r->image + host32(r->image + 4) : nullptr;
}

namespace {

// The key slot of an index in a record image. The record does not know its section's index count,
// so a slot asked for past the last one is read from whatever follows; it counts only when the key
// it names lies inside the record.
bool field_slot(const mk_db_record* r, uint32_t index, uint32_t* offset, uint32_t* length) {
    // The slot test runs in 64 bits, so a large index cannot wrap past the record size.
    if (!r || !r->image || 12 + 8 * static_cast<uint64_t>(index) + 8 > r->size) return false;
    *offset = host32(r->image + 12 + 8 * index);
    *length = host32(r->image + 16 + 8 * index);
    return static_cast<uint64_t>(*offset) + *length <= r->size;
}

}  // namespace

const uint8_t* mk_db_record_field(const mk_db_record* r, uint32_t index) {
    uint32_t offset = 0, length = 0;
    return field_slot(r, index, &offset, &length) ? r->image + offset : nullptr;
}

uint32_t mk_db_record_field_length(const mk_db_record* r, uint32_t index) {
    uint32_t offset = 0, length = 0;
    return field_slot(r, index, &offset, &length) ? length : 0;
}

mk_error mk_db_update_record(mk_db* db, mk_db_record* r, const uint8_t* data, uint32_t length) {
    if (!db || !r || !r->image) return MK_ERR_DB_BAD_ARG;
    if (r->offset == 0) return MK_ERR_DB_NOT_FOUND;
    if (!writable(db) || r->section >= db->sections.size()) return MK_ERR_DB_BAD_ARG;
    // New data must have the record's current data length; length 0 rewrites the image as it
    // stands.
    if (length != 0) {
        if (!data || length != mk_db_record_size(r)) return MK_ERR_DB_BAD_ARG;
        std::memcpy(r->image + host32(r->image + 4), data, length);
    }
    // Conversion runs on a copy so the caller's image stays in host order; the record is rewritten
    // whole at its own offset.
    std::vector<uint8_t> copy(r->image, r->image + r->size);
    mk_error e = convert_record(db, r->section, copy.data(), MK_DB_TO_FILE);
    if (e != MK_OK) return e;
    return write_exact(db, r->offset, copy.data(), r->size);
}

mk_error mk_db_free_record(mk_db* db, mk_db_record** record) {
    (void)db;
    if (!record) return MK_ERR_DB_BAD_ARG;
    // A null *record is accepted; the database argument is not used.
    if (*record) {
        mk_mem_free((*record)->image);
        mk_mem_free(*record);
        *record = nullptr;
    }
    return MK_OK;
}
