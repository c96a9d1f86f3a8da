// Generator of the list database mklists.db and the list inventory elists.inv from data/lists/.
//
// The element, map and category records are packed here by a small protocol-buffer encoder of our
// own, written from the wire format, so that the reader's decoder is checked against a separate
// implementation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/dbgen/mkdb_writer.h"

namespace dbgen {

struct GenreNode {
    uint32_t id = 0;
    uint32_t level = 0;   // 1 for the roots
    uint32_t parent = 0;  // 0 for the roots
    std::string ja, en;
    std::vector<uint32_t> children;
};

struct V1Genre {
    uint32_t id = 0;
    std::string ja, en;
    uint32_t v2 = 0;
};

struct Language {
    std::string ext_id, id, name;
    bool is_default = false;
};

struct Hierarchy {
    std::string list_id;
    bool is_default = false;
    std::vector<std::pair<std::string, std::string>> descriptions;  // {EXT_ID, text}
};

struct Selector {
    std::string name, ident;
    uint32_t list_id = 0;  // 0: absent
    uint32_t map_id = 0;   // 0: absent
};

struct ListSource {
    std::vector<GenreNode> hierarchy;  // in file order
    std::vector<V1Genre> v1;
    std::vector<Language> languages;
    std::vector<Hierarchy> hierarchies;
    std::vector<Selector> list_selectors;
    std::vector<Selector> map_selectors;
    std::string cds_id;
    std::vector<std::string> various_artists;
};

// Micro genre of a third-level display entry.
constexpr uint32_t kMicroGenreBase = 100000;
// Category id of a display entry.
constexpr uint32_t kCategoryBase = 900000;

// Reads data/lists/ below the data folder; throws std::runtime_error on malformed data.
ListSource load_list_source(const std::string& data_dir);

// The description XML of the LIST chunk.
std::string list_description_xml(const ListSource& source);
// mklists.db with `header` (type 13) at the start of the user blob.
Bytes build_list_database(const ListSource& source, const DataHeader& header);
// elists.inv: `header` (type 20) and the inventory XML; LFS_ID and LEVEL from the header.
Bytes build_list_inventory(const ListSource& source, const DataHeader& header);

// The 24-bit text key of a category entry: bytes 1 to 3 of MD5(four zero bytes, text, NUL).
uint32_t category_text_key(const std::string& text);

}  // namespace dbgen
