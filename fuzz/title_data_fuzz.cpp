// Title data both ways. An input whose first byte is even describes an album that goes through the
// encoder; whatever the encoder accepts must read back through the unit simulator's reader without
// a finding and with the same texts. An odd first byte hands the rest, after an import code, to the
// unit simulator's reader as a title record's data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/api.h"
#include "frontend/result_slots.h"
#include "frontend/title_data.h"
#include "kit/runtime/mem.h"
#include "testing/title_layouts.h"

namespace {

const int32_t k_codes[] = {2, 5, 7, 257, 3, 0};

// Takes bytes off the front of the input.
struct Input {
    const uint8_t* data;
    size_t size;

    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
    // A text of up to 15 bytes without NUL, or none.
    std::string* text(std::vector<std::string>& keep) {
        uint8_t n = byte();
        if (n == 0xFF) return nullptr;
        std::string s;
        for (uint8_t i = 0; i < (n & 15) && size > 0; ++i) {
            uint8_t c = byte();
            s += static_cast<char>(c ? c : '0');
        }
        keep.push_back(s);
        return &keep.back();
    }
};

char* c(std::string* s) { return s ? s->data() : nullptr; }
std::string str(const char* s) { return s ? s : ""; }

void check(bool ok) {
    if (!ok) std::abort();
}

void round_trip(Input in) {
    std::vector<std::string> keep;
    keep.reserve(4 + 12 + MK_MAX_TRACKS * 9);
    mk_api_album album{};
    album.secondary_id = c(in.text(keep));
    album.title = c(in.text(keep));
    album.title_reading = c(in.text(keep));
    album.artist = c(in.text(keep));
    album.artist_reading = c(in.text(keep));
    album.year = in.word();
    album.compound_id = c(in.text(keep));
    album.genre_id = in.word();
    album.genre_category_id = in.word();
    album.genre_display = c(in.text(keep));
    int32_t code = k_codes[in.byte() % 6];
    mk_api_tracks tracks{};
    tracks.count = in.byte() % 102;
    static char slot_bytes[MK_MAX_TRACKS][DTDB_SLOT_SIZE];
    char* slots[MK_MAX_TRACKS] = {};
    for (uint32_t i = 0; i < tracks.count && i < MK_MAX_TRACKS; ++i) {
        tracks.title[i] = c(in.text(keep));
        tracks.artist[i] = c(in.text(keep));
        tracks.title_reading[i] = c(in.text(keep));
        tracks.artist_reading[i] = c(in.text(keep));
        tracks.compound_id[i] = c(in.text(keep));
        tracks.genre_id[i] = in.word();
        tracks.genre_category_id[i] = in.word();
        tracks.genre_display[i] = c(in.text(keep));
        if (in.byte() & 1) {
            std::memset(slot_bytes[i], in.byte(), DTDB_SLOT_SIZE);
            slots[i] = slot_bytes[i];
        }
    }
    std::vector<uint8_t> image(in.byte());
    for (uint8_t& b : image) b = in.byte();

    uint8_t* data = nullptr;
    uint32_t length = 0;
    mk_api_result r = mk_card_title_data_encode(&data, &length, &album, &tracks, slots, image.data(),
                                                static_cast<uint32_t>(image.size()), code);
    if (r != MK_API_OK) {
        check(data == nullptr && length == 0);
        return;
    }
    std::vector<std::string> findings;
    auto titles = unit_sim::decode_titles(static_cast<uint32_t>(code), std::span<const uint8_t>(data, length),
                                          findings);
    mk_card_title_data_free(data);
    check(findings.empty() && titles.has_value());
    check(titles->title == str(album.title) && titles->artist_reading == str(album.artist_reading));
    int32_t year = static_cast<int32_t>(album.year);
    check(titles->year == std::to_string(year >= 0 && year <= 9999 ? year : 0));
    check(titles->tracks.size() == tracks.count);
    for (uint32_t i = 0; i < tracks.count; ++i) {
        check(titles->tracks[i].title == str(tracks.title[i]));
        check(titles->tracks[i].artist == str(tracks.artist[i]));
        if (code != 257) check(titles->tracks[i].secondary_text.has_value() == (slots[i] != nullptr));
    }
    if (code == 7) check(titles->image == image && titles->compound_id == str(album.compound_id));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Layout 5 splits compound identifiers with the kit's allocator.
    mk_mem_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    if ((in.byte() & 1) == 0) {
        round_trip(in);
        return 0;
    }
    uint32_t code = static_cast<uint32_t>(k_codes[in.byte() % 6]);
    std::vector<std::string> findings;
    unit_sim::decode_titles(code, std::span<const uint8_t>(in.data, in.size), findings);
    return 0;
}
