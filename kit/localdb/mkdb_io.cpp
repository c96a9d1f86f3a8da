// MKDB engine: file access through the kit file system, the engine-wide 512-byte read buffer, and
// the heads of a walk's next objects read ahead in file order.
// (The word conversion between file and host order is inline in mkdb_internal.h.)
#include <algorithm>
#include <cstring>

#include "kit/localdb/mkdb_internal.h"
#include "kit/runtime/fs.h"

namespace mkdb {

namespace {

// Remembers the last read of exactly 512 bytes, so that the "first 512 bytes" read of an object
// that follows a node read of the same offset costs nothing.
struct ReadBuffer {
    bool valid = false;
    mk_host_handle file = MK_NO_FILE;
    uint32_t offset = 0;
    uint8_t bytes[512];
};
ReadBuffer g_read_buffer;

}  // namespace

bool in_file(const mk_db* db, uint32_t offset, uint32_t length) {
    return static_cast<uint64_t>(offset) + length <= db->file_size;
}

void read_buffer_reset() { g_read_buffer.valid = false; }

void read_buffer_forget(mk_host_handle file) {
    if (g_read_buffer.file == file) g_read_buffer.valid = false;
}

mk_error read_some(mk_db* db, uint32_t offset, void* buffer, uint32_t count, uint32_t* got) {
    *got = 0;
    if (count == 0) return MK_OK;
    if (count == 512 && g_read_buffer.valid && g_read_buffer.file == db->file &&
        g_read_buffer.offset == offset) {
        std::memcpy(buffer, g_read_buffer.bytes, 512);
        *got = 512;
        return MK_OK;
    }
    int32_t n = mk_fs_read_at(db->file, offset, buffer, count);
    if (n < 0) return MK_ERR_DB_SHORT;
    *got = static_cast<uint32_t>(n);
    if (count == 512 && n == 512) {
        g_read_buffer.valid = true;
        g_read_buffer.file = db->file;
        g_read_buffer.offset = offset;
        std::memcpy(g_read_buffer.bytes, buffer, 512);
    }
    return MK_OK;
}

mk_error read_exact(mk_db* db, uint32_t offset, void* buffer, uint32_t count) {
    if (!in_file(db, offset, count)) return MK_ERR_DB_SHORT;
    uint32_t got = 0;
    mk_error e = read_some(db, offset, buffer, count, &got);
    if (e != MK_OK) return e;
    return got == count ? MK_OK : MK_ERR_DB_SHORT;
}

mk_error write_exact(mk_db* db, uint32_t offset, const void* buffer, uint32_t count) {
    ++db->writes;
    if (g_read_buffer.valid && g_read_buffer.file == db->file &&
        static_cast<uint64_t>(offset) < static_cast<uint64_t>(g_read_buffer.offset) + 512 &&
        static_cast<uint64_t>(offset) + count > g_read_buffer.offset) {
        g_read_buffer.valid = false;
    }
    if (count == 0) return MK_OK;
    int32_t n = mk_fs_write_at(db->file, offset, buffer, count);
    if (n < 0 || static_cast<uint32_t>(n) != count) return MK_ERR_DB_SHORT;
    if (offset + count > db->file_size) db->file_size = offset + count;
    return MK_OK;
}

namespace {

constexpr uint32_t kHeadWindow = 512;        // what read_object_head reads of an object
constexpr uint32_t kJoinGap = 4096;          // bytes between two objects still read in one go
constexpr uint32_t kSpanLimit = 256 * 1024;  // largest single read
constexpr size_t kHeadBytesLimit = 4u << 20;

// Sorts {offset << 32 | item} pairs by offset: three stable passes over 11 bits each, which for
// the tens of thousands of entries of a long walk costs far less than comparison sorting.
void sort_by_offset(std::vector<uint64_t>* pairs) {
    std::vector<uint64_t> spare(pairs->size());
    for (uint32_t shift = 32; shift < 64; shift += 11) {
        uint32_t start[2049] = {};
        for (uint64_t x : *pairs) ++start[((x >> shift) & 2047) + 1];
        for (uint32_t d = 1; d <= 2048; ++d) start[d] += start[d - 1];
        for (uint64_t x : *pairs) spare[start[(x >> shift) & 2047]++] = x;
        pairs->swap(spare);
    }
}

uint32_t offset_of(uint64_t pair) { return static_cast<uint32_t>(pair >> 32); }
uint32_t item_of(uint64_t pair) { return static_cast<uint32_t>(pair); }

// Reads the windows of sorted {offset, item} pairs (each `window(offset)` bytes long, inside the
// file) in file order, neighbours at most kJoinGap apart in one read of at most kSpanLimit bytes.
// `visit(begin, bytes, first, last)` gets each span read and the pairs [first, last) it covers;
// spans that cannot be read are passed over, and a visit that answers false ends the reading.
template <typename Window, typename Visit>
void read_joined(mk_db* db, const std::vector<uint64_t>& pairs, Window window, Visit visit) {
    std::vector<uint8_t> span;
    for (size_t i = 0; i < pairs.size();) {
        const uint32_t begin = offset_of(pairs[i]);
        uint32_t end = begin + window(begin);
        size_t j = i + 1;
        for (; j < pairs.size(); ++j) {
            const uint32_t v = offset_of(pairs[j]);
            const uint32_t v_end = std::max(end, v + window(v));
            if (v > end + kJoinGap || v_end - begin > kSpanLimit) break;
            end = v_end;
        }
        span.resize(end - begin);
        if (read_exact(db, begin, span.data(), end - begin) == MK_OK && !visit(begin, span, i, j)) return;
        i = j;
    }
}

// How much of an object's window a later read needs: a record whole (its header at least), of
// anything else the type word.
uint32_t head_keep(const mk_db* db, const uint8_t* p, uint32_t window) {
    if (window < 4) return 0;
    if (load32(db, p) != 0) return 4;
    if (window < 12) return window;
    const uint64_t size = static_cast<uint64_t>(load32(db, p + 4)) + load32(db, p + 8);
    return static_cast<uint32_t>(std::min<uint64_t>(window, std::max<uint64_t>(size, 12)));
}

}  // namespace

void read_heads(mk_db* db, const std::vector<Entry>& entries, Heads* out) {
    const size_t n = entries.size();
    out->writes = db->writes;
    out->at.assign(n, 0);
    out->length.assign(n, 0);
    out->bytes.clear();
    std::vector<uint64_t> order;
    order.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t v = entries[i].value;
        if (v != 0 && v < db->file_size) order.push_back(static_cast<uint64_t>(v) << 32 | i);
    }
    sort_by_offset(&order);

    // The heads land in file order as they are read, then move into the walk's order so that the
    // walk reads them front to back.
    const auto window = [db](uint32_t offset) {
        return std::min<uint32_t>(kHeadWindow, db->file_size - offset);
    };
    std::vector<uint8_t> in_file_order;
    std::vector<uint32_t> from(n, 0);
    read_joined(db, order, window, [&](uint32_t begin, const std::vector<uint8_t>& span, size_t i, size_t j) {
        for (size_t k = i; k < j; ++k) {
            const uint32_t v = offset_of(order[k]);
            const uint8_t* p = span.data() + (v - begin);
            const uint32_t keep = head_keep(db, p, window(v));
            if (in_file_order.size() + keep > kHeadBytesLimit) return false;
            from[item_of(order[k])] = static_cast<uint32_t>(in_file_order.size());
            out->length[item_of(order[k])] = keep;
            in_file_order.insert(in_file_order.end(), p, p + keep);
        }
        return true;
    });
    out->bytes.resize(in_file_order.size());
    uint32_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        if (out->length[i] == 0) continue;
        std::memcpy(out->bytes.data() + at, in_file_order.data() + from[i], out->length[i]);
        out->at[i] = at;
        at += out->length[i];
    }
}

void read_pages_ahead(mk_db* db, const std::vector<uint32_t>& offsets, Pages* out) {
    out->writes = db->writes;
    out->spans.clear();
    std::vector<uint64_t> order;
    order.reserve(offsets.size());
    for (uint32_t v : offsets)
        if (v != 0 && in_file(db, v, db->page_size)) order.push_back(static_cast<uint64_t>(v) << 32);
    sort_by_offset(&order);
    read_joined(
        db, order, [db](uint32_t) { return db->page_size; },
        [&](uint32_t begin, const std::vector<uint8_t>& span, size_t, size_t) {
            out->spans.push_back({begin, span});
            return true;
        });
}

const uint8_t* page_ahead(const mk_db* db, const Pages* pages, uint32_t offset) {
    if (!pages || pages->writes != db->writes) return nullptr;
    for (const Pages::Span& s : pages->spans)
        if (offset >= s.offset && static_cast<uint64_t>(offset) + db->page_size <= s.offset + s.bytes.size())
            return s.bytes.data() + (offset - s.offset);
    return nullptr;
}

// Kit open flags of an engine mode. Every mode that writes opens the file for reading and writing
// with its content kept, so that an open never empties a database.
uint32_t kit_flags_for_mode(uint32_t mode) {
    if (mode & (MK_DB_WRITE | MK_DB_APPEND)) return MK_FS_READ_WRITE | MK_FS_AT_END;
    return MK_FS_READ;
}

}  // namespace mkdb
