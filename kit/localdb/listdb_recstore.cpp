// List database: the record store over the MKDB engine (records keyed by a 32-bit word, handed out
// unconverted), and the byte-order helpers of its readers.
#include <cstring>

#include "kit/localdb/listdb.h"
#include "kit/runtime/byteorder.h"
#include "kit/runtime/mem.h"

namespace {

// Record data is handed out unchanged: every reader converts its big-endian fields itself.
mk_error copy_record(uint32_t, uint8_t* data, uint32_t length, uint8_t** out, uint32_t* out_length) {
    *out = data;
    *out_length = length;
    return MK_OK;
}
mk_error keep_key(uint32_t, uint32_t, uint8_t*, uint32_t) { return MK_OK; }
// The engine gets these callbacks through kOptions: copy_record passes each record's buffer and
// length straight through and keep_key accepts every key as it is, so readers see the stored
// bytes.
const mk_db_conversion kConversion = {1, copy_record, keep_key, 0};
const mk_db_open_options kOptions = {0, &kConversion, 0, nullptr};

// memcpy keeps the key in host memory order, as mk_recstore_cursor_open does too, so keys built by
// callers must match that layout.
mk_error fetch(mk_db* db, uint32_t index, uint32_t key, mk_db_record** out) {
    uint8_t k[4];
    std::memcpy(k, &key, 4);
    return mk_db_fetch(db, out, index, k, 4);
}

}  // namespace

// Accepts the file only if the low byte of its format word is 12 and the next byte equals version,
// for example 0x050C with version 5, which mk_lists_open_database passes. On any failure the
// handle is closed again and *out stays null.
mk_error mk_recstore_open(mk_db** out, const char* path, uint32_t version, uint8_t read_only) {
    if (!out || !path) return MK_ERR_LIST_BAD_ARG;
    *out = nullptr;
    mk_db* db = nullptr;
    mk_error e = mk_db_open(&db, path, read_only ? MK_DB_READ : MK_DB_READ_WRITE, &kOptions);
    if (e != MK_OK) return e;
    mk_db_info info{};
    e = mk_db_get_info(db, &info);
    if (e == MK_OK && (info.format_word & 0xFF) != 12) e = MK_ERR_DB_VERSION;
    if (e == MK_OK && ((info.format_word >> 8) & 0xFF) != version) e = MK_ERR_LIST_DESCRIPTION;
    if (e != MK_OK) {
        mk_db_close(&db);
        return e;
    }
    *out = db;
    return MK_OK;
}

mk_error mk_recstore_close(mk_db** db) {
    if (!db || !*db) return MK_OK;
    return mk_db_close(db);
}

mk_error mk_recstore_read_header(mk_db* db, uint32_t index, uint32_t key, mk_list_header* out) {
    if (!db || !out) return MK_ERR_LIST_BAD_ARG;
    mk_db_record* r = nullptr;
    mk_error e = fetch(db, index, key, &r);
    if (e != MK_OK) return e;
    // Six 4-byte words fill bytes 0 to 23 and a 36-byte name fills bytes 24 to 59, hence the
    // 60-byte minimum. The name is terminated at name[36], and the record is freed on both paths.
    if (mk_db_record_size(r) < 60) {
        e = MK_ERR_LIST_FORMAT;
    } else {
        const uint8_t* d = mk_db_record_data(r);
        for (int i = 0; i < 6; ++i) out->words[i] = mk_load_be32(d + 4 * i);
        std::memcpy(out->name, d + 24, 36);
        out->name[36] = '\0';
    }
    mk_db_free_record(db, &r);
    return e;
}

namespace {

mk_error copy_data(const mk_db_record* r, uint8_t** out, uint32_t* length) {
    const uint32_t n = mk_db_record_size(r);
    // At least one byte is allocated, so a zero-length record still yields a non-null buffer with
    // length 0 for the caller to free.
    auto* copy = static_cast<uint8_t*>(mk_mem_alloc(n ? n : 1));
    if (!copy) return MK_ERR_LIST_NOMEM;
    if (n) std::memcpy(copy, mk_db_record_data(r), n);
    *out = copy;
    *length = n;
    return MK_OK;
}

}  // namespace

mk_error mk_recstore_read_record(mk_db* db, uint32_t index, uint32_t key, uint8_t** out, uint32_t* length) {
    if (!db || !out || !length) return MK_ERR_LIST_BAD_ARG;
    *out = nullptr;
    *length = 0;
    mk_db_record* r = nullptr;
    mk_error e = fetch(db, index, key, &r);
    if (e != MK_OK) return e;
    e = copy_data(r, out, length);
    mk_db_free_record(db, &r);
    return e;
}

mk_error mk_recstore_cursor_open(mk_db* db, uint32_t index, uint32_t key, mk_db_cursor** out) {
    if (!db || !out) return MK_ERR_LIST_BAD_ARG;
    uint8_t k[4];
    std::memcpy(k, &key, 4);
    return mk_db_cursor_open(db, out, index, k, 4, 1);
}

// Each call consumes one record from the cursor. A key field that is not 4 bytes, or whose masked
// value differs from value, gives MK_ERR_LIST_NOT_FOUND, which ends a scan. With mask 0xFFFFFFFF
// this is an exact key match.
mk_error mk_recstore_read_masked(mk_db* db, uint32_t index, uint32_t mask, uint32_t value,
                                 mk_db_cursor* cursor, uint32_t* key_out, uint8_t** out, uint32_t* length) {
    if (!db || !cursor || !out || !length) return MK_ERR_LIST_BAD_ARG;
    *out = nullptr;
    *length = 0;
    mk_db_record* r = nullptr;
    mk_error e = mk_db_cursor_next(db, &r, cursor);
    if (e != MK_OK) return e;
    uint32_t key = 0;
    if (mk_db_record_field_length(r, index) == 4) std::memcpy(&key, mk_db_record_field(r, index), 4);
    if (mk_db_record_field_length(r, index) != 4 || (key & mask) != value) {
        e = MK_ERR_LIST_NOT_FOUND;
    } else {
        e = copy_data(r, out, length);
        if (e == MK_OK && key_out) *key_out = key;
    }
    mk_db_free_record(db, &r);
    return e;
}

mk_error mk_recstore_release(mk_db* db, uint32_t, mk_db_cursor* cursor) {
    if (!db || !cursor) return MK_ERR_LIST_BAD_ARG;
    return mk_db_cursor_release(db, cursor);
}

// Order 1 is big-endian and order 0 little-endian. Any other order, or a null pointer, gives 0.
uint32_t mk_bytes_to_u32(const uint8_t* b, uint32_t order) {
    if (!b) return 0;
    if (order == 1) return mk_load_be32(b);
    if (order == 0) return mk_load_le32(b);
    return 0;
}

uint16_t mk_bytes_to_u16(const uint8_t* b, uint32_t order) {
    if (!b) return 0;
    if (order == 1) return mk_load_be16(b);
    if (order == 0) return mk_load_le16(b);
    return 0;
}

// The host's own byte layout of word is read back. Depending on the host, one order returns word
// unchanged and the other reverses its bytes.
uint32_t mk_u32_reorder(uint32_t word, uint32_t order) {
    uint8_t b[4];
    std::memcpy(b, &word, 4);
    return mk_bytes_to_u32(b, order);
}
