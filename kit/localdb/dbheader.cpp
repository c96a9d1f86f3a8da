// Data-file header and file checksum (see dbheader.h).
#include "kit/localdb/dbheader.h"

#include <cstring>
#include <vector>

#include "kit/runtime/byteorder.h"
#include "kit/runtime/crc32.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"

namespace {

// The checksum reads the file in blocks of this many bytes, so the stack buffer stays at 1 KiB
// whatever the file size.
constexpr uint32_t kBlock = 1024;

bool valid(mk_host_handle h) { return h != MK_HOST_NO_HANDLE; }

// Prefers the filesystem's own last error, so a caller sees why an open, seek or read failed; the
// module's fallback code is used only when the filesystem reports none.
mk_error fs_error_or(mk_error fallback) {
    mk_error e = mk_fs_last_error();
    return e != MK_OK ? e : fallback;
}

// Conversion hook that hands each record back unchanged: the output points at the input buffer and
// keeps its length.
mk_error copy_record(uint32_t, uint8_t* data, uint32_t length, uint8_t** out, uint32_t* out_length) {
    *out = data;
    *out_length = length;
    return MK_OK;
}

const mk_db_conversion kConversion = {1, copy_record, nullptr, 0};
// The open options used for every database file this module opens, through
// mk_db_conversion_options.
const mk_db_open_options kOptions = {0, &kConversion, 0, nullptr};

// Walks the fields in disk order; fn(offset, size, field) for each.
template <typename H, typename Fn>
void for_each_field(H* h, Fn fn) {
    // Disk offsets are fixed and independent of the struct's member order; for example set_id sits
    // at 56 on disk, after the 32-byte stamp, although the struct declares it before the stamp.
    fn(0, 4, &h->checksum);
    fn(4, 4, &h->magic);
    fn(8, 4, &h->size);
    fn(12, 4, &h->type);
    fn(16, 4, &h->version);
    fn(20, 4, &h->owner);
    fn(24, 32, h->stamp);
    fn(56, 4, &h->set_id);
    fn(60, 4, &h->level);
    fn(64, 4, &h->count);
    // The 256 table words take 68 to 1091 (the last one starts at 68 + 4 * 255 = 1088), so
    // last_word at 1092 ends exactly at the 1,096-byte header size.
    for (uint32_t i = 0; i < MK_DB_HEADER_TABLE; ++i) fn(68 + 4 * i, 4, &h->table[i]);
    fn(1092, 4, &h->last_word);
}

// Zero-filled, so any field a short header does not cover reads as 0 and the stamp is terminated.
mk_error alloc_header(mk_db_file_header** out) {
    *out = static_cast<mk_db_file_header*>(mk_mem_calloc(sizeof(mk_db_file_header)));
    return *out ? MK_OK : MK_ERR_DBH_NOMEM;
}

// Opens its own read handle and closes it whatever the checksum result, so the caller's handles
// and positions are untouched.
mk_error checksum_open(const char* file_name, uint32_t word_offset, uint32_t* checksum) {
    mk_host_handle h = mk_fs_open(file_name, MK_FS_READ);
    if (!valid(h)) return fs_error_or(MK_ERR_DBH_IO);
    mk_error e = mk_db_checksum_file(h, checksum, word_offset);
    mk_fs_close(h);
    return e;
}

}  // namespace

uint32_t mk_db_header_version_for(uint32_t type) {
    switch (type) {
        case 11:
        case 13:
        case 14:
        case 20:
        case 21:
        case 28:
        case 29:
            return 5;
        default:
            return 4;
    }
}

// On any failure *out stays null, so callers can free it unconditionally.
mk_error mk_db_header_create(mk_db_file_header** out, uint32_t type, uint32_t owner, const char* stamp) {
    if (!out) return MK_ERR_DBH_BAD_ARG;
    *out = nullptr;
    // The stamp must leave room for its terminator: 31 characters fit in the 32-byte field, 32 are
    // rejected.
    if (stamp && std::strlen(stamp) >= sizeof(mk_db_file_header::stamp)) return MK_ERR_DBH_STAMP;
    mk_error e = alloc_header(out);
    if (e != MK_OK) return e;
    mk_db_file_header* h = *out;
    h->magic = MK_DB_HEADER_MAGIC;
    h->size = MK_DB_HEADER_SIZE;
    h->type = type;
    h->version = mk_db_header_version_for(type);
    h->owner = owner;
    // Only the characters are copied; the terminator comes from the zero-filled allocation.
    if (stamp) std::memcpy(h->stamp, stamp, std::strlen(stamp));
    return MK_OK;
}

void mk_db_header_free(mk_db_file_header** header) {
    if (!header || !*header) return;
    mk_mem_free(*header);
    *header = nullptr;
}

// Collects every fault as a flag rather than stopping at the first; a null flags pointer is the
// only failure.
mk_error mk_db_header_check(const mk_db_file_header* h, uint32_t expected_type, uint32_t* flags) {
    if (!h || !flags) return MK_ERR_DBH_BAD_ARG;
    uint32_t f = 0;
    if (h->magic != MK_DB_HEADER_MAGIC) f |= MK_DB_HDR_BAD_MAGIC;
    if (h->version != 4 && h->version != 5) f |= MK_DB_HDR_BAD_VERSION;
    if (f == 0) {
        // The byte-order class is tested only when magic and version are sound; class 3 passes,
        // otherwise it must equal this system's class, so owner 0x00010005 (class 1) gets
        // MK_DB_HDR_BAD_ORDER.
        const uint32_t order = h->owner >> 16;
        if (order != 3 && order != mk_db_header_state()) f |= MK_DB_HDR_BAD_ORDER;
    }
    if (h->type != expected_type) f |= MK_DB_HDR_BAD_TYPE;
    *flags = f;
    return MK_OK;
}

uint32_t mk_db_header_state() { return 2; }

mk_error mk_db_header_parse(const uint8_t* bytes, uint32_t length, mk_db_file_header* out) {
    if (!bytes || !out) return MK_ERR_DBH_BAD_ARG;
    std::memset(out, 0, sizeof *out);
    bool fits = true;
    for_each_field(out, [&](uint32_t at, uint32_t size, void* field) {
        // Once one field runs past length, it and every later field are skipped and stay zero,
        // because the fields are walked in increasing offset.
        fits = fits && at + size <= length;
        if (!fits) return;
        if (size == 4)
            *static_cast<uint32_t*>(field) = mk_load_be32(bytes + at);
        else
            std::memcpy(field, bytes + at, size);
    });
    // Forces termination even when the 32 stamp bytes on disk hold no zero.
    out->stamp[sizeof out->stamp - 1] = 0;
    return MK_OK;
}

mk_error mk_db_header_serialise(const mk_db_file_header* h, uint8_t* out, uint32_t length) {
    if (!h || !out) return MK_ERR_DBH_BAD_ARG;
    // Bytes past the last field that fits stay zero, so a short length yields a shorter,
    // zero-padded image.
    std::memset(out, 0, length);
    for_each_field(h, [&](uint32_t at, uint32_t size, const void* field) {
        if (at + size > length) return;
        if (size == 4)
            mk_store_be32(out + at, *static_cast<const uint32_t*>(field));
        else
            std::memcpy(out + at, field, size);
    });
    return MK_OK;
}

uint32_t mk_db_header_length(const mk_db_file_header* h) {
    return h->size < MK_DB_HEADER_SIZE ? h->size : MK_DB_HEADER_SIZE;
}

mk_error mk_db_header_read_file(mk_host_handle file, mk_db_file_header** out) {
    if (!out) return MK_ERR_DBH_BAD_ARG;
    *out = nullptr;
    // Reads use absolute offsets; the saved position is restored afterwards so the caller's file
    // position does not move.
    const int32_t position = mk_fs_tell(file);
    if (position < 0) return fs_error_or(MK_ERR_DBH_IO);
    uint8_t word[4];
    mk_error e = MK_OK;
    // The size word at offset 8 says how many header bytes to read; it is capped at 1,096, and
    // fewer than 12 bytes cannot even hold that word, so they count as short.
    if (mk_fs_read_at(file, 8, word, 4) != 4) e = MK_ERR_DBH_SHORT;
    uint8_t bytes[MK_DB_HEADER_SIZE];
    uint32_t want = 0;
    if (e == MK_OK) {
        const uint32_t size = mk_load_be32(word);
        want = size < MK_DB_HEADER_SIZE ? size : MK_DB_HEADER_SIZE;
        if (want < 12 || mk_fs_read_at(file, 0, bytes, want) != static_cast<int32_t>(want))
            e = MK_ERR_DBH_SHORT;
    }
    if (e == MK_OK) e = alloc_header(out);
    if (e == MK_OK) e = mk_db_header_parse(bytes, want, *out);
    if (e != MK_OK) mk_db_header_free(out);
    // The position is restored on every path, but a seek failure replaces the result only when
    // everything else succeeded, and then also drops the parsed header.
    if (mk_fs_seek(file, position, MK_FS_SEEK_START) < 0 && e == MK_OK) {
        mk_db_header_free(out);
        e = fs_error_or(MK_ERR_DBH_IO);
    }
    return e;
}

mk_error mk_db_header_write_file(mk_host_handle file, const mk_db_file_header* h) {
    if (!h) return MK_ERR_DBH_BAD_ARG;
    // Exactly the bytes the header occupies, so nothing behind it is overwritten.
    const uint32_t length = mk_db_header_length(h);
    uint8_t bytes[MK_DB_HEADER_SIZE];
    mk_db_header_serialise(h, bytes, length);
    if (mk_fs_write_at(file, 0, bytes, length) != static_cast<int32_t>(length))
        return fs_error_or(MK_ERR_DBH_IO);
    mk_error e = mk_fs_flush(file);
    return e;
}

// MKDB files keep the header in their user blob; a missing blob maps to MK_ERR_DBH_NO_HEADER, and
// a blob without the magic at byte 4 counts as short.
mk_error mk_db_header_parse_record(mk_db* db, mk_db_file_header** out) {
    if (!db || !out) return MK_ERR_DBH_BAD_ARG;
    *out = nullptr;
    uint8_t* blob = nullptr;
    uint32_t length = 0;
    mk_error e = mk_db_read_user_blob(db, &blob, &length);
    if (e != MK_OK) return e == MK_ERR_DB_NOT_FOUND ? MK_ERR_DBH_NO_HEADER : e;
    if (length < 12 || mk_load_be32(blob + 4) != MK_DB_HEADER_MAGIC) {
        e = MK_ERR_DBH_SHORT;
    } else {
        const uint32_t size = mk_load_be32(blob + 8);
        const uint32_t want = size < MK_DB_HEADER_SIZE ? size : MK_DB_HEADER_SIZE;
        // A size word claiming more bytes than the blob holds is rejected instead of being read
        // past its end.
        if (want > length) e = MK_ERR_DBH_SHORT;
        if (e == MK_OK) e = alloc_header(out);
        if (e == MK_OK) e = mk_db_header_parse(blob, want, *out);
    }
    if (e != MK_OK) mk_db_header_free(out);
    // The blob is handed back to the database on success and failure alike.
    mk_db_free_user_blob(db, blob);
    return e;
}

// Writes only the header's own length into the user blob, then flushes so the bytes reach the file
// before any checksum is taken.
mk_error mk_db_header_store(mk_db* db, const mk_db_file_header* h) {
    if (!db || !h) return MK_ERR_DBH_BAD_ARG;
    const uint32_t length = mk_db_header_length(h);
    if (length == 0) return MK_ERR_DBH_BAD_ARG;
    uint8_t bytes[MK_DB_HEADER_SIZE];
    mk_db_header_serialise(h, bytes, length);
    mk_error e = mk_db_write_user_blob(db, bytes, length);
    if (e == MK_OK) e = mk_db_flush(db);
    return e;
}

mk_error mk_db_header_load_file(const char* file_name, mk_db_file_header** out) {
    if (!file_name || !out) return MK_ERR_DBH_BAD_ARG;
    *out = nullptr;
    mk_db* db = nullptr;
    mk_error e = mk_db_open(&db, file_name, MK_DB_READ, mk_db_conversion_options());
    if (e != MK_OK) return e;
    e = mk_db_header_parse_record(db, out);
    mk_db_close(&db);
    return e;
}

mk_error mk_db_header_io_error() { return fs_error_or(MK_ERR_DBH_IO); }

const mk_db_open_options* mk_db_conversion_options() { return &kOptions; }

// The four bytes of the checksum word are counted as zero, so storing the result back into that
// word keeps the sum valid. An empty file skips the loop and answers the register's starting
// complement.
mk_error mk_db_checksum_file(mk_host_handle file, uint32_t* checksum, uint32_t word_offset) {
    if (!checksum) return MK_ERR_DBH_BAD_ARG;
    const int32_t position = mk_fs_tell(file);
    if (position < 0) return fs_error_or(MK_ERR_DBH_IO);
    const int32_t size = mk_fs_size(file);
    if (size < 0) return fs_error_or(MK_ERR_DBH_IO);
    uint8_t block[kBlock];
    uint32_t state = 0;  // the register starts at 0; the answer is its complement
    uint32_t value = ~0u;
    mk_error e = MK_OK;
    for (uint32_t at = 0; at < static_cast<uint32_t>(size); at += kBlock) {
        const uint32_t want =
            static_cast<uint32_t>(size) - at < kBlock ? static_cast<uint32_t>(size) - at : kBlock;
        if (mk_fs_read_at(file, at, block, want) != static_cast<int32_t>(want)) {
            e = fs_error_or(MK_ERR_DBH_IO);
            break;
        }
        // Clears whichever of the word's four bytes fall inside this block, so a word that
        // straddles a block works: offset 1022 clears bytes 1022 and 1023 of block 0 and bytes 0
        // and 1 of block 1. The 64-bit sum keeps offsets near 2^32 from wrapping.
        for (uint32_t i = 0; i < 4; ++i) {
            const uint64_t b = static_cast<uint64_t>(word_offset) + i;
            if (b >= at && b < static_cast<uint64_t>(at) + want) block[b - at] = 0;
        }
        value = mk_crc32(block, want, &state);
    }
    // As in the header read, the caller's position is restored, and a seek failure matters only if
    // the sum itself succeeded.
    if (mk_fs_seek(file, position, MK_FS_SEEK_START) < 0 && e == MK_OK) e = fs_error_or(MK_ERR_DBH_IO);
    if (e == MK_OK) *checksum = value;
    return e;
}

mk_error mk_db_checksum_compute(const char* file_name, uint32_t* checksum, uint32_t word_offset) {
    if (!file_name || !checksum) return MK_ERR_DBH_BAD_ARG;
    return checksum_open(file_name, word_offset, checksum);
}

namespace {

// The header of a plain data file and the checksum of the file with its word at offset 0; a file
// without a readable header answers MK_ERR_DBH_NO_HEADER.
mk_error data_header_and_sum(mk_host_handle h, mk_db_file_header** header, uint32_t* sum) {
    mk_error e = mk_db_header_read_file(h, header);
    // A header that reads in full but lacks the magic, or a file too short to hold one, both count
    // as having no header.
    if (e == MK_OK && (*header)->magic != MK_DB_HEADER_MAGIC) e = MK_ERR_DBH_NO_HEADER;
    if (e == MK_ERR_DBH_SHORT) e = MK_ERR_DBH_NO_HEADER;
    if (e == MK_OK) e = mk_db_checksum_file(h, sum, 0);
    return e;
}

}  // namespace

mk_error mk_db_checksum_verify_data(const char* file_name, uint8_t* ok) {
    if (!file_name || !ok) return MK_ERR_DBH_BAD_ARG;
    *ok = 0;
    mk_host_handle h = mk_fs_open(file_name, MK_FS_READ);
    if (!valid(h)) return fs_error_or(MK_ERR_DBH_IO);
    mk_db_file_header* header = nullptr;
    uint32_t sum = 0;
    mk_error e = data_header_and_sum(h, &header, &sum);
    // The stored checksum is compared with the sum taken with offset 0 read as zero, which is
    // where a plain data file keeps its checksum word.
    if (e == MK_OK) *ok = sum == header->checksum ? 1 : 0;
    mk_db_header_free(&header);
    mk_fs_close(h);
    return e;
}

mk_error mk_db_checksum_write_data(const char* file_name) {
    if (!file_name) return MK_ERR_DBH_BAD_ARG;
    mk_host_handle h = mk_fs_open(file_name, MK_FS_READ_WRITE | MK_FS_AT_END);
    if (!valid(h)) return fs_error_or(MK_ERR_DBH_IO);
    mk_db_file_header* header = nullptr;
    uint32_t sum = 0;
    mk_error e = data_header_and_sum(h, &header, &sum);
    if (e == MK_OK) {
        // The sum was taken with the checksum word zeroed, so writing it into that word leaves the
        // sum unchanged.
        header->checksum = sum;
        e = mk_db_header_write_file(h, header);
    }
    mk_db_header_free(&header);
    mk_error c = mk_fs_close(h);
    // A checksum or write error wins over the close result.
    return e != MK_OK ? e : c;
}

mk_error mk_db_checksum_verify_mkdb(mk_db* db, const char* file_name, uint8_t* ok) {
    if (!db || !file_name || !ok) return MK_ERR_DBH_BAD_ARG;
    *ok = 0;
    // Flushes first so the file on disk matches the open database before a second handle reads it
    // for the sum.
    mk_error e = mk_db_flush(db);
    if (e != MK_OK) return e;
    mk_db_file_header* header = nullptr;
    e = mk_db_header_parse_record(db, &header);
    if (e == MK_ERR_DBH_SHORT) e = MK_ERR_DBH_NO_HEADER;
    uint32_t offset = 0, sum = 0;
    // In an MKDB file the checksum word is the first header word, so the sum zeroes the four bytes
    // at the user blob offset.
    if (e == MK_OK) e = mk_db_user_blob_offset(db, &offset);
    if (e == MK_OK) e = checksum_open(file_name, offset, &sum);
    if (e == MK_OK) *ok = sum == header->checksum ? 1 : 0;
    mk_db_header_free(&header);
    return e;
}

mk_error mk_db_checksum_write_mkdb(const char* file_name) {
    if (!file_name) return MK_ERR_DBH_BAD_ARG;
    mk_db* db = nullptr;
    mk_error e = mk_db_open(&db, file_name, MK_DB_READ, mk_db_conversion_options());
    if (e != MK_OK) return e;
    uint32_t offset = 0;
    // The first, read-only open only finds the blob offset; the database is closed again before
    // the file is summed through a plain handle.
    mk_db_user_blob_offset(db, &offset);
    mk_db_close(&db);
    // An offset of 0 means the file has no user blob and therefore no header to hold a checksum.
    if (offset == 0) return MK_ERR_DBH_NO_HEADER;
    uint32_t sum = 0;
    e = checksum_open(file_name, offset, &sum);
    if (e != MK_OK) return e;
    // Reopened for writing only after the sum is known, to store it into the parsed header's
    // checksum word.
    e = mk_db_open(&db, file_name, MK_DB_READ_WRITE, mk_db_conversion_options());
    if (e != MK_OK) return e;
    mk_db_file_header* header = nullptr;
    e = mk_db_header_parse_record(db, &header);
    if (e == MK_ERR_DBH_SHORT) e = MK_ERR_DBH_NO_HEADER;
    if (e == MK_OK) {
        header->checksum = sum;
        e = mk_db_header_store(db, header);
    }
    mk_db_header_free(&header);
    mk_error c = mk_db_close(&db);
    return e != MK_OK ? e : c;
}

mk_error mk_db_checksum_check_file(const char* file_name) {
    if (!file_name) return MK_ERR_DBH_BAD_ARG;
    mk_db* db = nullptr;
    mk_error e = mk_db_open(&db, file_name, MK_DB_READ, mk_db_conversion_options());
    if (e != MK_OK) return e;
    mk_db_file_header* header = nullptr;
    e = mk_db_header_parse_record(db, &header);
    if (e == MK_ERR_DBH_SHORT) e = MK_ERR_DBH_NO_HEADER;
    uint32_t offset = 0;
    // The blob offset and header are taken before closing; the sum then reads the closed file
    // through its own handle.
    mk_db_user_blob_offset(db, &offset);
    mk_db_close(&db);
    uint32_t sum = 0;
    if (e == MK_OK) e = checksum_open(file_name, offset, &sum);
    // A header that parses but disagrees with the recomputed sum gives MK_ERR_DBH_MISMATCH;
    // *header is never read when an earlier step failed.
    if (e == MK_OK && sum != header->checksum) e = MK_ERR_DBH_MISMATCH;
    mk_db_header_free(&header);
    return e;
}
