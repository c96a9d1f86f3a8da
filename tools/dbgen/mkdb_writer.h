// Writer of MKDB database files and plain data files.
//
// Builds whole file images in memory from a list of records: the header in either byte order, one
// or more B-tree indexes built bottom-up from the sorted key values, type-1 record lists for key
// values that several records share, version-2 sections, the user blob (usually a data-file
// header) and the file checksum. It is written from the file formats alone and shares no code with
// the engine that reads the files, so that a misreading on one side shows up as a failing test.
//
// The layout of every image is handed back as well, so tests can break single fields on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dbgen {

using Bytes = std::vector<uint8_t>;

struct IndexSpec {
    uint32_t kind = 0;       // key comparison kind
    uint32_t transform = 0;  // key-value transform
    uint32_t section = 0;    // version 2 only
    uint32_t reserved = 0;   // version 2 only: the entry's first word
};

struct Record {
    uint32_t section = 0;
    // One key per index of the record's section; an empty key leaves the record out of that index.
    // Keys of kind 3 are given in host order (little-endian) and stored in the file's order.
    std::vector<Bytes> keys;
    Bytes data;  // stored as given
};

struct MkdbOptions {
    bool big_endian = true;
    uint32_t version = 1;
    uint32_t format_word = 1;
    uint32_t section_count = 1;  // version 2
    std::vector<IndexSpec> indexes{IndexSpec{}};
    uint32_t page_size = 512;
    uint32_t list_unit = 32;
    uint32_t granule = 32;
    uint32_t align = 32;               // every object starts at a multiple of this
    uint32_t leaf_fill = 0;            // entries per leaf; 0 takes the node capacity
    uint32_t inner_fill = 0;           // entries per inner node (children - 1); 0 takes the capacity
    std::vector<uint32_t> leaf_sizes;  // explicit entry counts of the first leaves (any index)
    uint32_t list_spare = 0;           // extra units of space behind each record list
    bool empty_root_leaf = false;      // an index without records gets an empty leaf instead of root 0
    bool has_blob = false;
    Bytes blob;
    std::vector<uint32_t> free_blocks;  // lengths of free block extents appended at the end
    uint32_t free_pages = 0;            // free page extents (one page each) appended at the end
};

struct IndexLayout {
    uint32_t root = 0;
    uint32_t levels = 0;
    std::vector<std::vector<uint32_t>> nodes;  // nodes[level - 1]: node offsets in key order
};

struct MkdbLayout {
    uint32_t header_size = 0;
    uint32_t blob_offset = 0;
    std::vector<uint32_t> record_offsets;  // in the order of the records given
    std::vector<uint32_t> list_offsets;    // every record list written
    std::vector<IndexLayout> indexes;
    std::vector<uint32_t> free_block_offsets;
    std::vector<uint32_t> free_page_offsets;
};

// Key value of a key under a transform, as the B-tree orders it.
uint32_t key_value(uint32_t transform, const Bytes& key);

// Builds an MKDB image. Records with no key in any index are still written (they are reachable
// through no index). Throws std::invalid_argument on options that cannot describe a file.
Bytes build_mkdb(const MkdbOptions& options, const std::vector<Record>& records,
                 MkdbLayout* layout = nullptr);

// The 1,096-byte data-file header (always big-endian).
struct DataHeader {
    uint32_t checksum = 0;
    uint32_t magic = 0xCA55E77Eu;
    uint32_t size = 1096;
    uint32_t type = 0;
    uint32_t version = 0;  // 0 takes the version of the type
    uint32_t owner = 0x00030000u;
    std::string stamp;  // at most 31 characters
    uint32_t set_id = 0;
    uint32_t level = 0;
    std::vector<uint32_t> offsets;  // the offset table; count taken from its size unless set
    int64_t count = -1;
    uint32_t last_word = 0;
};
constexpr uint32_t kDataHeaderSize = 1096;
uint32_t header_version_for_type(uint32_t type);
Bytes build_data_header(const DataHeader& header);

// A plain data file: the header followed by the body; checksum word at 0 filled in.
Bytes build_data_file(const DataHeader& header, const Bytes& body);

// An MKDB file whose user blob is the given header, with the checksum word at the blob offset.
Bytes build_mkdb_with_header(MkdbOptions options, const DataHeader& header,
                             const std::vector<Record>& records, MkdbLayout* layout = nullptr);

// File checksum: CRC-32 over the image with the four bytes at word_offset read as zero.
uint32_t file_checksum(const Bytes& image, uint32_t word_offset);
// Computes the checksum and stores it big-endian at word_offset.
void seal(Bytes& image, uint32_t word_offset);

// Field access for tests that break files on purpose.
void put32(Bytes& image, uint32_t offset, uint32_t value, bool big_endian);
uint32_t get32(const Bytes& image, uint32_t offset, bool big_endian);
void put_be32(Bytes& image, uint32_t offset, uint32_t value);

// Writes an image to a file; false on failure.
bool write_file(const std::string& path, const Bytes& image);

}  // namespace dbgen
