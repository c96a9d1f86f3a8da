// Cover-art cache files (mtdb.chx) for tests: images under their cover keys and LRU block records,
// written by the MKDB writer of tools/dbgen in this system's byte order, as the cache reads them.
//
// It relies on the writer for the file and on the cache's own mk_cover_cache_make_key for the keys
// of images, so that a test names an image by its size and content id alone.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/dbgen/mkdb_writer.h"

namespace dbgen_testkit {

// The key of a cover image of that size (MK_COVER_SIZE_*) and content id (at most MK_COVER_ID_MAX
// bytes; a longer one throws std::invalid_argument).
dbgen::Bytes cover_key(uint8_t size, const std::string& content_id);

// A cache file of the images ({key, image bytes}) and LRU blocks (the data of block 0, 1, ... as
// given), with the file format word `format`.
dbgen::Bytes cover_cache_file(const std::vector<std::pair<dbgen::Bytes, std::string>>& images,
                              const std::vector<dbgen::Bytes>& lru_blocks = {}, uint32_t format = 1);

}  // namespace dbgen_testkit
