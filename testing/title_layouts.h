// The unit's reading of the title data inside a title record of import.dat.
//
// Each generation of the unit reads its own layout (import format codes 2, 5, 7 and 257): a plain
// run of big-endian fields, texts as a length word and bytes, numbers and years as a length word 4
// and four bytes, per-track secondary texts as a length word 258 (or 0) and the bytes, a cover
// image as a length word and the bytes. Written from the layout tables alone, apart from the
// program's encoder, so that a misreading on either side shows up in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace unit_sim {

struct TrackTitles {
    std::string title, artist, title_reading, artist_reading;
    std::string tui_id, tui_tag;     // layout 5
    std::string compound_id;         // layouts 7 and 257
    uint32_t genre_id = 0;           // layout 257
    uint32_t genre_category_id = 0;  // layout 7
    std::string genre_display;       // layout 7
    // The 258 bytes of the secondary service's text (layouts 2, 5 and 7); absent when empty.
    std::optional<std::vector<uint8_t>> secondary_text;
};

struct Titles {
    uint32_t import_code = 0;
    std::string secondary_id;  // layouts 2, 5 and 7
    std::string title, artist, title_reading, artist_reading;
    std::string year;                // the digits, without the zero bytes that fill the field
    uint32_t genre_id = 0;           // layouts 2, 5 and 257
    uint32_t genre_category_id = 0;  // layout 7
    std::string genre_display;       // layout 7
    std::string tui_id, tui_tag;     // layout 5
    std::string compound_id;         // layout 7 (written twice; both must agree)
    std::vector<uint8_t> image;      // layout 7; empty when none
    std::vector<TrackTitles> tracks;
};

// The most tracks one block may carry.
constexpr uint32_t k_max_title_tracks = 99;

// Reads the title data of one record as the unit of `import_code` does. Every rule the bytes break
// is appended to findings; the result is empty when the code has no layout or the bytes cannot be
// read to their end.
std::optional<Titles> decode_titles(uint32_t import_code, std::span<const uint8_t> data,
                                    std::vector<std::string>& findings);

}  // namespace unit_sim
