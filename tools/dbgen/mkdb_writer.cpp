// Writer of MKDB database files and plain data files (see mkdb_writer.h).
//
// The image is laid out in one pass: header area, user blob, records, record lists, then the nodes
// of each index from the leaves up, and finally any free extents asked for. Every object starts at
// a multiple of the alignment; nodes take one page each.
#include "tools/dbgen/mkdb_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

namespace dbgen {

namespace {

// Rounds n up to the next multiple of unit; a zero unit leaves n unchanged. For example,
// round_up(45, 32) = (45 + 31) / 32 * 32 = 64.
uint32_t round_up(uint32_t n, uint32_t unit) { return unit == 0 ? n : (n + unit - 1) / unit * unit; }

// Upper-cases ASCII a to z only; every other byte, including bytes above 0x7F, passes through.
// Comparison kind 2 and transforms 3, 11, 16 and 19 use it for case-insensitive values.
uint8_t fold(uint8_t b) { return (b >= 'a' && b <= 'z') ? static_cast<uint8_t>(b - 32) : b; }

// Reads four bytes from `at` as a little-endian word, with bytes past the end of the key read as
// zero. So the short key {0x01, 0x02} gives 0x0201.
uint32_t le_word(const Bytes& key, size_t at) {
    uint32_t w = 0;
    for (size_t i = 0; i < 4; ++i) {
        uint32_t b = at + i < key.size() ? key[at + i] : 0;
        w |= b << (8 * i);
    }
    return w;
}

// One ELF-hash step: shift the byte in, move the top nibble down into bits 4 to 7, then clear it.
// This keeps h below 2^28.
uint32_t elf_step(uint32_t h, uint32_t b) {
    h = (h << 4) + b;
    uint32_t g = h & 0xF0000000u;
    if (g != 0) {
        h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// Order of two keys of one index, by its comparison kind: negative, 0 or positive.
int compare_keys(uint32_t kind, const Bytes& a, const Bytes& b) {
    // Kind 3 compares the first four bytes as an unsigned little-endian number, zero-padded, so
    // any bytes beyond the fourth are ignored.
    if (kind == 3) {
        uint32_t x = le_word(a, 0), y = le_word(b, 0);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // Every other kind compares bytes up to the length of the shorter key; kind 2 compares them
    // case-folded.
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int x = a[i], y = b[i];
        if (kind == 2) {
            x = fold(static_cast<uint8_t>(x));
            y = fold(static_cast<uint8_t>(y));
        }
        if (kind == 1 || kind == 2) {
            // Texts end at their first zero byte.
            if (x == 0 && y == 0) return 0;
        }
        if (x != y) return x < y ? -1 : 1;
    }
    // For kinds 4 and 5 a key that is a prefix of the other compares equal; for the rest the
    // shorter key sorts first.
    if (kind == 4 || kind == 5) return 0;
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Growable image buffer. take() appends a zero-filled, aligned region at the current end and
// returns its offset, so objects appear in the file in the order they are taken. w32 writes in the
// file's byte order.
class Image {
  public:
    explicit Image(bool big) : big_(big) {}
    void reserve_to(uint32_t size) {
        if (bytes_.size() < size) bytes_.resize(size, 0);
    }
    // For example, with the buffer at 520 bytes, take(100, 32) returns 544 and grows the buffer to
    // 644.
    uint32_t take(uint32_t size, uint32_t align) {
        uint32_t at = round_up(static_cast<uint32_t>(bytes_.size()), align);
        reserve_to(at + size);
        return at;
    }
    void w32(uint32_t at, uint32_t v) { put32(bytes_, at, v, big_); }
    void raw(uint32_t at, const Bytes& b) {
        if (!b.empty()) std::memcpy(bytes_.data() + at, b.data(), b.size());
    }
    Bytes& bytes() { return bytes_; }

  private:
    bool big_;
    Bytes bytes_;
};

}  // namespace

// Unknown transforms, and transform 0, fall to the default case, the first little-endian word.
// Transforms 2 and 3 sum the bytes with 32-bit wraparound; transform 4 is the key length.
uint32_t key_value(uint32_t transform, const Bytes& key) {
    const size_t n = key.size();
    uint32_t h = 0;
    switch (transform) {
        case 1:
        case 11:
            for (uint8_t b : key) h = elf_step(h, transform == 11 ? fold(b) : b);
            return h;
        case 2:
        case 3:
            for (uint8_t b : key) h += transform == 3 ? fold(b) : b;
            return h;
        case 4:
            return static_cast<uint32_t>(n);
        // Transform 6 XORs the whole little-endian words. Then the leftover one to three bytes are
        // packed four bits apart and XORed in. For example, for bytes 01 02 03 04 05 06:
        // 0x04030201 ^ ((0x05 << 4) | 0x06) = 0x04030257.
        case 6: {
            size_t i = 0;
            for (; i + 4 <= n; i += 4) h ^= le_word(key, i);
            uint32_t t = 0;
            for (; i < n; ++i) t = (t << 4) | key[i];
            return h ^ t;
        }
        case 7: {
            // The first word counts the words that follow; it is clamped to the words actually
            // present. A key shorter than four bytes has a count of 0.
            uint32_t count = n >= 4 ? le_word(key, 0) : 0;
            count = std::min<uint32_t>(count, static_cast<uint32_t>((n >= 4 ? n - 4 : 0) / 4));
            for (uint32_t c = 0; c < count; ++c) {
                uint32_t w = le_word(key, 4 + 4 * c);
                // The 7-bit groups of each word are hashed low group first, and hashing stops once
                // the rest of the word is zero. A zero word adds nothing.
                while (w != 0) {
                    h = elf_step(h, w & 0x7Fu);
                    w >>= 7;
                }
            }
            // A zero hash is reported as 1, so this transform never yields 0; a key with a count
            // of 0 therefore has the value 1.
            return h == 0 ? 1 : h;
        }
        case 8: {
            if (n == 4) return le_word(key, 0);
            if (n < 4) return 0;
            size_t at = 0;
            // For (n - 1) / 4 steps, each word is ORed in and the whole value shifted left by 8,
            // so high bits fall off. A final word is added only when exactly four bytes remain.
            // For n = 8 the result is (word0 << 8) | word1; for n = 6 it is word0 << 8.
            for (size_t s = 0; s < (n - 1) / 4; ++s, at += 4) h = (le_word(key, at) | h) << 8;
            if (n - at == 4) h |= le_word(key, at);
            return h;
        }
        case 9: {
            // Transform 9 applies the same scheme to little-endian 16-bit units.
            auto u16 = [&](size_t at) { return static_cast<uint32_t>(key[at] | (key[at + 1] << 8)); };
            if (n == 2) return u16(0);
            if (n < 2) return 0;
            size_t at = 0;
            for (size_t s = 0; s < (n - 1) / 2; ++s, at += 2) h = (u16(at) | h) << 8;
            if (n - at == 2) h |= u16(at);
            return h;
        }
        case 13:
            // Transform 13 complements the first word, so larger words get smaller values.
            return ~le_word(key, 0);
        case 14:
        case 16:
            // Transforms 14 and 16 take the first four bytes big-endian, so value order follows
            // byte order; for example, "AB" gives 0x41420000.
            for (size_t i = 0; i < 4; ++i) {
                uint32_t b = i < n ? (transform == 16 ? fold(key[i]) : key[i]) : 0;
                h |= b << (24 - 8 * i);
            }
            return h;
        case 18:
        case 19:
            // Transforms 18 and 19 are 32-bit FNV-1a (offset basis 0x811c9dc5, prime 16777619); 19
            // folds case first.
            h = 0x811c9dc5u;
            for (uint8_t b : key) h = (h ^ (transform == 19 ? fold(b) : b)) * 16777619u;
            return h;
        default:
            return le_word(key, 0);
    }
}

void put32(Bytes& image, uint32_t offset, uint32_t value, bool big_endian) {
    // Grows the image with zeros when the word runs past its end; big_endian writes the most
    // significant byte first.
    if (image.size() < static_cast<size_t>(offset) + 4) image.resize(static_cast<size_t>(offset) + 4, 0);
    for (int i = 0; i < 4; ++i) {
        int shift = big_endian ? 24 - 8 * i : 8 * i;
        image[offset + i] = static_cast<uint8_t>(value >> shift);
    }
}

uint32_t get32(const Bytes& image, uint32_t offset, bool big_endian) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        int shift = big_endian ? 24 - 8 * i : 8 * i;
        // vector::at throws std::out_of_range if the word runs past the end of the image.
        v |= static_cast<uint32_t>(image.at(offset + i)) << shift;
    }
    return v;
}

void put_be32(Bytes& image, uint32_t offset, uint32_t value) { put32(image, offset, value, true); }

Bytes build_mkdb(const MkdbOptions& o, const std::vector<Record>& records, MkdbLayout* layout_out) {
    const uint32_t n = static_cast<uint32_t>(o.indexes.size());
    // Only versions 1 and 2 exist, and a page must at least hold the 12-byte node header.
    if (o.version != 1 && o.version != 2) throw std::invalid_argument("version");
    if (o.page_size < 12) throw std::invalid_argument("page size");
    // Version 1 has one section, so every record must be in section 0; index section fields are
    // then ignored.
    const uint32_t sections = o.version == 2 ? o.section_count : 1;
    // Per section: its global index numbers in entry order.
    std::vector<std::vector<uint32_t>> section_indexes(sections);
    // An index's position in its section's list is also the position of its key in each record's
    // keys.
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t s = o.version == 2 ? o.indexes[i].section : 0;
        if (s >= sections) throw std::invalid_argument("section");
        section_indexes[s].push_back(i);
    }
    // Version 1 has 44 fixed bytes plus 12 per index (kind, transform, root). Version 2 adds the
    // section count at 44 and uses 20 bytes per index. For example, version 1 with two indexes
    // needs 68 bytes.
    const uint32_t header_size = o.version == 1 ? 44 + 12 * n : 48 + 20 * n;
    // Node capacity: the 12-byte node header is followed by 8-byte entries, so a 512-byte page
    // holds 62 entries.
    const uint32_t capacity = (o.page_size - 12) / 8;
    MkdbLayout layout;
    layout.header_size = header_size;
    Image img(o.big_endian);
    // At least 512 bytes are reserved so that the header can be filled in last, at its fixed
    // offsets, and every object starts after it.
    img.reserve_to(std::max<uint32_t>(header_size, 512));

    if (o.has_blob) {
        // The blob's space is padded to the granule; header word 28 records the unpadded size.
        layout.blob_offset = img.take(round_up(static_cast<uint32_t>(o.blob.size()), o.granule), o.align);
        img.raw(layout.blob_offset, o.blob);
    }

    // Records: header, key slots, keys, data.
    for (const Record& r : records) {
        if (r.section >= sections) throw std::invalid_argument("record section");
        const auto& idx = section_indexes[r.section];
        // A record may have fewer keys than its section has indexes; the missing keys count as
        // empty.
        if (r.keys.size() > idx.size()) throw std::invalid_argument("record keys");
        // Record layout: a 12-byte header (zero word, data offset, data size), then one {offset,
        // length} slot per index of the section, then the packed key bytes, then the data. For
        // example, two indexes, keys of 4 and 0 bytes and 10 data bytes give data_off 32 and size
        // 42, taken as 64 with granule 32.
        uint32_t pos = 12 + 8 * static_cast<uint32_t>(idx.size());
        std::vector<std::pair<uint32_t, uint32_t>> slots(idx.size(), {0, 0});
        for (size_t k = 0; k < r.keys.size(); ++k) {
            if (r.keys[k].empty()) continue;
            slots[k] = {pos, static_cast<uint32_t>(r.keys[k].size())};
            pos += static_cast<uint32_t>(r.keys[k].size());
        }
        const uint32_t data_off = pos;
        const uint32_t size = data_off + static_cast<uint32_t>(r.data.size());
        // A record of exactly one page is not rounded; other sizes are rounded up to the granule.
        const uint32_t at = img.take(size == o.page_size ? size : round_up(size, o.granule), o.align);
        img.w32(at, 0);
        img.w32(at + 4, data_off);
        img.w32(at + 8, static_cast<uint32_t>(r.data.size()));
        for (size_t k = 0; k < slots.size(); ++k) {
            img.w32(at + 12 + 8 * static_cast<uint32_t>(k), slots[k].first);
            img.w32(at + 16 + 8 * static_cast<uint32_t>(k), slots[k].second);
            if (slots[k].second == 0) continue;
            // A four-byte key of kind 3 is stored as a word in the file's byte order; every other
            // key is copied as given.
            if (o.indexes[idx[k]].kind == 3 && slots[k].second == 4) {
                img.w32(at + slots[k].first, le_word(r.keys[k], 0));
            } else {
                img.raw(at + slots[k].first, r.keys[k]);
            }
        }
        img.raw(at + data_off, r.data);
        layout.record_offsets.push_back(at);
    }

    // Per index: the leaf entries {key value, record or list offset}.
    layout.indexes.resize(n);
    // A root left at 0 marks an index without nodes.
    std::vector<uint32_t> roots(n, 0);
    for (uint32_t s = 0; s < sections; ++s) {
        for (size_t k = 0; k < section_indexes[s].size(); ++k) {
            const uint32_t gi = section_indexes[s][k];
            const IndexSpec& ix = o.indexes[gi];
            // std::map groups the records by key value in ascending unsigned order, which becomes
            // the leaf order. Records with no key here are skipped.
            std::map<uint32_t, std::vector<size_t>> by_value;
            for (size_t r = 0; r < records.size(); ++r) {
                if (records[r].section != s || k >= records[r].keys.size() || records[r].keys[k].empty())
                    continue;
                by_value[key_value(ix.transform, records[r].keys[k])].push_back(r);
            }
            std::vector<std::pair<uint32_t, uint32_t>> entries;
            for (auto& [value, members] : by_value) {
                // A value held by one record points straight at that record; a shared value gets a
                // type-1 record list instead.
                if (members.size() == 1) {
                    entries.push_back({value, layout.record_offsets[members[0]]});
                    continue;
                }
                // List members are ordered by the index's comparison kind, and stable_sort keeps
                // input order among keys that compare equal.
                std::stable_sort(members.begin(), members.end(), [&](size_t a, size_t b) {
                    return compare_keys(ix.kind, records[a].keys[k], records[b].keys[k]) < 0;
                });
                const uint32_t count = static_cast<uint32_t>(members.size());
                // List layout: type word 1, capacity in slots, member count, then the record
                // offsets. For example, 3 members with list_unit 32 and no spare take 32 bytes,
                // and the capacity is (32 - 12) / 4 = 5.
                const uint32_t space = round_up(12 + 4 * count, o.list_unit) + o.list_spare * o.list_unit;
                const uint32_t at = img.take(space, o.align);
                img.w32(at, 1);
                img.w32(at + 4, (space - 12) / 4);
                img.w32(at + 8, count);
                for (uint32_t m = 0; m < count; ++m)
                    img.w32(at + 12 + 4 * m, layout.record_offsets[members[m]]);
                layout.list_offsets.push_back(at);
                entries.push_back({value, at});
            }
            IndexLayout& il = layout.indexes[gi];
            // Without entries the index gets no nodes unless empty_root_leaf is set; the do-while
            // loop then makes one empty leaf.
            if (entries.empty() && !o.empty_root_leaf) continue;

            // Leaves, chained in key order.
            const uint32_t leaf_fill = o.leaf_fill ? std::min(o.leaf_fill, capacity) : capacity;
            std::vector<std::pair<uint32_t, uint32_t>> level_nodes;  // {first key value, offset}
            std::vector<std::vector<std::pair<uint32_t, uint32_t>>> leaf_groups;
            size_t pos = 0, leaf_no = 0;
            do {
                // leaf_sizes sets the entry counts of the first leaves, cut to the entries left;
                // later leaves use leaf_fill.
                size_t take = leaf_no < o.leaf_sizes.size() ? o.leaf_sizes[leaf_no] : leaf_fill;
                take = std::min(take, entries.size() - pos);
                leaf_groups.emplace_back(entries.begin() + static_cast<long>(pos),
                                         entries.begin() + static_cast<long>(pos + take));
                pos += take;
                ++leaf_no;
            } while (pos < entries.size());
            std::vector<uint32_t> leaf_offsets;
            // Every leaf page is taken before any leaf is written, so each leaf can store the
            // offset of the next. Leaf layout: level 1, count, next-leaf offset (0 on the last),
            // then {key value, offset} pairs.
            for (size_t g = 0; g < leaf_groups.size(); ++g)
                leaf_offsets.push_back(img.take(o.page_size, o.align));
            for (size_t g = 0; g < leaf_groups.size(); ++g) {
                const uint32_t at = leaf_offsets[g];
                img.w32(at, 1);
                img.w32(at + 4, static_cast<uint32_t>(leaf_groups[g].size()));
                img.w32(at + 8, g + 1 < leaf_groups.size() ? leaf_offsets[g + 1] : 0);
                for (size_t e = 0; e < leaf_groups[g].size(); ++e) {
                    img.w32(at + 12 + 8 * static_cast<uint32_t>(e), leaf_groups[g][e].first);
                    img.w32(at + 16 + 8 * static_cast<uint32_t>(e), leaf_groups[g][e].second);
                }
                // Each node carries its first key value up to its parent; an empty leaf carries 0.
                level_nodes.push_back({leaf_groups[g].empty() ? 0 : leaf_groups[g][0].first, at});
            }
            il.nodes.push_back(leaf_offsets);

            // Inner levels: each node takes a link child and up to inner_fill further children.
            const uint32_t inner_fill = o.inner_fill ? std::min(o.inner_fill, capacity) : capacity;
            uint32_t level = 1;
            // Levels are built upward until one node is left, so a single leaf is the root with
            // levels 1.
            while (level_nodes.size() > 1) {
                ++level;
                std::vector<std::pair<uint32_t, uint32_t>> upper;
                std::vector<uint32_t> offsets;
                // Each inner node takes inner_fill + 1 children. The first child goes into the
                // link word at 8 without a key, and the rest are stored as {first key value,
                // offset} pairs. For example, 5 leaves with inner_fill 2 give two level-2 nodes
                // with counts 2 and 1, under one level-3 root with count 1.
                for (size_t c = 0; c < level_nodes.size(); c += inner_fill + 1) {
                    const size_t end = std::min(level_nodes.size(), c + inner_fill + 1);
                    const uint32_t at = img.take(o.page_size, o.align);
                    img.w32(at, level);
                    img.w32(at + 4, static_cast<uint32_t>(end - c - 1));
                    img.w32(at + 8, level_nodes[c].second);
                    for (size_t e = c + 1; e < end; ++e) {
                        const uint32_t slot = 12 + 8 * static_cast<uint32_t>(e - c - 1);
                        img.w32(at + slot, level_nodes[e].first);
                        img.w32(at + slot + 4, level_nodes[e].second);
                    }
                    upper.push_back({level_nodes[c].first, at});
                    offsets.push_back(at);
                }
                il.nodes.push_back(offsets);
                level_nodes = std::move(upper);
            }
            il.levels = level;
            il.root = level_nodes[0].second;
            roots[gi] = il.root;
        }
    }

    // Free extents, chained in ascending order.
    auto chain = [&](const std::vector<uint32_t>& lengths, std::vector<uint32_t>& offsets) {
        for (uint32_t len : lengths) offsets.push_back(img.take(len, o.align));
        for (size_t i = 0; i < offsets.size(); ++i) {
            img.w32(offsets[i], lengths[i]);
            img.w32(offsets[i] + 4, i + 1 < offsets.size() ? offsets[i + 1] : 0);
        }
    };
    chain(std::vector<uint32_t>(o.free_pages, o.page_size), layout.free_page_offsets);
    chain(o.free_blocks, layout.free_block_offsets);

    // Header.
    Bytes& b = img.bytes();
    // The magic is copied as bytes, so it reads the same in either byte order.
    std::memcpy(b.data(), "MKDB", 4);
    img.w32(4, o.version);
    img.w32(8, o.format_word);
    img.w32(12, n);
    img.w32(16, o.page_size);
    img.w32(20, o.list_unit);
    img.w32(24, o.granule);
    img.w32(28, o.has_blob ? static_cast<uint32_t>(o.blob.size()) : 0);
    img.w32(32, layout.free_page_offsets.empty() ? 0 : layout.free_page_offsets[0]);
    img.w32(36, layout.free_block_offsets.empty() ? 0 : layout.free_block_offsets[0]);
    img.w32(40, layout.blob_offset);
    if (o.version == 1) {
        for (uint32_t i = 0; i < n; ++i) {
            img.w32(44 + 12 * i, o.indexes[i].kind);
            img.w32(48 + 12 * i, o.indexes[i].transform);
            img.w32(52 + 12 * i, roots[i]);
        }
    } else {
        img.w32(44, sections);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t at = 48 + 20 * i;
            img.w32(at, o.indexes[i].reserved);
            img.w32(at + 4, o.indexes[i].section);
            img.w32(at + 8, o.indexes[i].kind);
            img.w32(at + 12, o.indexes[i].transform);
            img.w32(at + 16, roots[i]);
        }
    }
    if (layout_out) *layout_out = std::move(layout);
    return std::move(b);
}

// Used when DataHeader::version is 0: the listed types get 5, every other type 4.
uint32_t header_version_for_type(uint32_t type) {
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

// Every field is big-endian at a fixed offset. The stamp fills at most 31 of bytes 24 to 55, so a
// zero byte always follows it. The offset table starts at 68 and its 256 words end exactly at
// 1092; a negative count stores the table's size.
Bytes build_data_header(const DataHeader& h) {
    Bytes b(kDataHeaderSize, 0);
    put_be32(b, 0, h.checksum);
    put_be32(b, 4, h.magic);
    put_be32(b, 8, h.size);
    put_be32(b, 12, h.type);
    put_be32(b, 16, h.version ? h.version : header_version_for_type(h.type));
    put_be32(b, 20, h.owner);
    if (h.stamp.size() > 31) throw std::invalid_argument("stamp");
    std::memcpy(b.data() + 24, h.stamp.data(), h.stamp.size());
    put_be32(b, 56, h.set_id);
    put_be32(b, 60, h.level);
    if (h.offsets.size() > 256) throw std::invalid_argument("offsets");
    put_be32(b, 64, h.count >= 0 ? static_cast<uint32_t>(h.count) : static_cast<uint32_t>(h.offsets.size()));
    for (size_t i = 0; i < h.offsets.size(); ++i)
        put_be32(b, 68 + 4 * static_cast<uint32_t>(i), h.offsets[i]);
    put_be32(b, 1092, h.last_word);
    return b;
}

Bytes build_data_file(const DataHeader& header, const Bytes& body) {
    Bytes b = build_data_header(header);
    b.insert(b.end(), body.begin(), body.end());
    // The checksum covers header and body, with word 0 read as zero while it is computed.
    seal(b, 0);
    return b;
}

// options is taken by value, so setting the blob does not touch the caller's copy. The checksum is
// the header's own first word at the blob offset, and it covers the whole image.
Bytes build_mkdb_with_header(MkdbOptions options, const DataHeader& header,
                             const std::vector<Record>& records, MkdbLayout* layout_out) {
    options.has_blob = true;
    options.blob = build_data_header(header);
    MkdbLayout layout;
    Bytes b = build_mkdb(options, records, &layout);
    seal(b, layout.blob_offset);
    if (layout_out) *layout_out = std::move(layout);
    return b;
}

uint32_t file_checksum(const Bytes& image, uint32_t word_offset) {
    // Zeroing happens on a copy, so the stored checksum word is left as it is. A word lying past
    // the end of the image is not zeroed.
    Bytes copy = image;
    if (copy.size() >= static_cast<size_t>(word_offset) + 4) std::memset(copy.data() + word_offset, 0, 4);
    // Standard CRC-32 continued from 0xFFFFFFFF: the register starts at 0 and the result is its complement.
    return static_cast<uint32_t>(crc32(0xFFFFFFFFul, copy.data(), static_cast<uInt>(copy.size())));
}

// Must run after every other byte is final; any later change makes the stored checksum wrong.
void seal(Bytes& image, uint32_t word_offset) {
    put_be32(image, word_offset, file_checksum(image, word_offset));
}

bool write_file(const std::string& path, const Bytes& image) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
    // fclose is checked too, so failures that surface when buffered output is flushed count. On
    // failure, whatever was written stays on disk.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

}  // namespace dbgen
