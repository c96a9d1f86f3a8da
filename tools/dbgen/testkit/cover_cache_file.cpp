/*
 * Builds cover-art cache images for tests. Each image and each LRU block becomes a record with a
 * single key, and all records go into the one index of a little-endian MKDB file whose user blob
 * is a type-19 data header. Image keys come from the cache's key function, while block keys are
 * built here from the block number and a fixed list name. Records keep input order, images before
 * blocks.
 */
#include "tools/dbgen/testkit/cover_cache_file.h"

#include <cstring>
#include <stdexcept>

#include "kit/localdb/coverart.h"

namespace dbgen_testkit {

namespace {

// The key of LRU block `number`: the block number (little-endian) and the list's name.
dbgen::Bytes block_key(uint32_t number) {
    // Bytes 0 to 3 stay zero, so transform 7 reads a count of 0 and every block key gets value 1;
    // the blocks then share one record list ordered bytewise.
    dbgen::Bytes key(MK_COVER_BLOCK_KEY_SIZE, 0);
    for (int i = 0; i < 4; ++i) key[4 + i] = static_cast<uint8_t>(number >> (8 * i));
    std::memcpy(key.data() + 8, "cover_lru_list", 14);
    return key;
}

dbgen::Record record(const dbgen::Bytes& key, dbgen::Bytes data) {
    dbgen::Record r;
    r.keys = {key};
    r.data = std::move(data);
    return r;
}

}  // namespace

dbgen::Bytes cover_key(uint8_t size, const std::string& content_id) {
    dbgen::Bytes key(MK_COVER_KEY_SIZE, 0);
    // Any status other than MK_OK throws, so no empty key ever reaches the file.
    if (mk_cover_cache_make_key(3, 1, size, content_id.c_str(), key.data()) != MK_OK)
        throw std::invalid_argument("no cover key for " + content_id);
    return key;
}

dbgen::Bytes cover_cache_file(const std::vector<std::pair<dbgen::Bytes, std::string>>& images,
                              const std::vector<dbgen::Bytes>& lru_blocks, uint32_t format) {
    std::vector<dbgen::Record> records;
    for (const auto& [key, image] : images)
        records.push_back(record(key, dbgen::Bytes(image.begin(), image.end())));
    for (size_t b = 0; b < lru_blocks.size(); ++b)
        records.push_back(record(block_key(static_cast<uint32_t>(b)), lru_blocks[b]));
    dbgen::MkdbOptions o;
    o.big_endian = false;
    o.format_word = format;
    o.indexes = {dbgen::IndexSpec{4, 7, 0, 0}};
    // A 128-byte page holds (128 - 12) / 8 = 14 entries per node.
    o.page_size = 128;
    o.list_unit = 64;
    o.granule = 64;
    dbgen::DataHeader h;
    h.type = 19;
    h.owner = 0x00020000;
    return dbgen::build_mkdb_with_header(o, h, records);
}

}  // namespace dbgen_testkit
