// Title data encoders of the four unit generations.
//
// Each encoder lists its fields once into a work area, adding up their sizes as it goes (the sizing
// pass), allocates the block in one piece and then writes the listed fields in order (the writing
// pass). Texts, years, slots and images are copied as they stand; only length words and numbers
// are stored big-endian.
#include "frontend/title_data.h"

#include <cstdio>
#include <cstring>

#include "frontend/api.h"
#include "frontend/compound_id.h"
#include "frontend/profile.h"
#include "frontend/result_slots.h"
#include "kit/runtime/byteorder.h"
#include "kit/runtime/mem.h"

namespace {

// One listed field: either a run of bytes held by pointer, or a number held by value. The writing
// pass reads nothing else, so every pointer must stay valid until write returns.
struct Field {
    // For a number this is always 4, matching the 4 bytes stored after the length word.
    uint32_t length;       // bytes after the length word
    const uint8_t* bytes;  // null for a number or an empty field
    uint32_t number;
    bool is_number;
};

// Fields of the largest layout (7): 11 album fields, 8 per track, 2 after the tracks.
constexpr uint32_t k_max_fields = 11 + 8 * MK_MAX_TRACKS + 2;
// Split parts of layout 5: TUI id and tag of the album and of every track.
constexpr uint32_t k_max_parts = 2 * (1 + MK_MAX_TRACKS);

// Everything one encoder call lists, allocated once and zeroed. count and total grow together, and
// each field adds its 4-byte length word plus its length to total.
struct WorkArea {
    Field fields[k_max_fields];
    uint32_t count;
    // Kept as 64 bits so the sum of length words and a large image cannot wrap before write
    // compares it with the 32-bit block length.
    uint64_t total;
    // Zeroed with the area, so a year of fewer than 4 digits is followed by zero bytes: 7 becomes
    // "7" and three zeros. Every year field points here, so one encoder call lists at most one
    // year.
    char year[8];  // the year's digits; the field takes the first 4 bytes
    // Texts returned by split, released by the destructor with mk_mem_free.
    char* parts[k_max_parts];
    uint32_t part_count;
};

// The work area of one encoder call, released with everything it owns on every exit.
class Work {
  public:
    // The allocation can fail, so ok() must be checked before any other member is used; the
    // destructor then does nothing.
    Work() : area_(static_cast<WorkArea*>(mk_plat_alloc(sizeof(WorkArea)))) {
        if (area_) std::memset(area_, 0, sizeof(WorkArea));
    }
    ~Work() {
        if (area_ == nullptr) return;
        // Parts are released even when an encoder stopped early on a failed split.
        for (uint32_t i = 0; i < area_->part_count; ++i) mk_mem_free(area_->parts[i]);
        mk_plat_free(area_);
    }
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

    bool ok() const { return area_ != nullptr; }

    // Records a pointer, not a copy: the bytes are read only in write, so the caller's texts,
    // slots and image must outlive the call. count is not bounded here; the layouts stay within
    // k_max_fields because begin caps the track count at MK_MAX_TRACKS.
    void add(uint32_t length, const void* bytes) {
        area_->fields[area_->count++] = {length, static_cast<const uint8_t*>(bytes), 0, false};
        area_->total += 4 + uint64_t{length};
    }
    void text(const char* s) {
        uint32_t length = 0;
        // A null text gives length 0 and a null pointer, which write turns into a lone length
        // word.
        mk_card_text_length(s, &length);
        add(length, s);
    }
    void number(uint32_t value) {
        // Example: 12 is written as 00 00 00 04 00 00 00 0C, the 8 bytes added to total.
        area_->fields[area_->count++] = {4, nullptr, value, true};
        area_->total += 8;
    }
    // A year the 4-byte field cannot hold is written as the year 0.
    void year(uint32_t value) {
        // Read as signed, so a huge unsigned value such as 0xFFFFFFFF (-1) falls into the
        // out-of-range case and gives 0, as 20000 does. 1999 is written as the four bytes "1999".
        int32_t y = static_cast<int32_t>(value);
        if (y < 0 || y > 9999) y = 0;
        std::snprintf(area_->year, sizeof area_->year, "%d", static_cast<int>(y));
        add(4, area_->year);
    }
    // A track without a slot gets only the length word 0.
    void slot(const char* bytes) { add(bytes ? DTDB_SLOT_SIZE : 0, bytes); }
    void image(const uint8_t* bytes, uint32_t length) {
        // A non-null image with length 0 and a null image with any length both give an empty
        // field.
        bool present = bytes != nullptr && length > 0;
        add(present ? length : 0, present ? bytes : nullptr);
    }

    // Splits a compound identifier into two texts that the work area owns. An absent identifier
    // gives two empty texts.
    mk_api_result split(const char* token, const char** id, const char** tag) {
        *id = *tag = nullptr;
        if (token == nullptr) return MK_API_OK;
        char* a = nullptr;
        char* b = nullptr;
        mk_api_result r = mk_api_compound_id_split(token, &a, &b);
        // Each part is recorded before r is looked at, so parts returned together with a failure
        // are still released by the destructor.
        if (a) area_->parts[area_->part_count++] = a;
        if (b) area_->parts[area_->part_count++] = b;
        *id = a;
        *tag = b;
        return r;
    }

    // Allocates the block and writes every listed field into it.
    mk_api_result write(uint8_t** data, uint32_t* length) const {
        // In layout 7 with no tracks and no texts the other fields take 64 bytes. An image of
        // 4,294,967,290 bytes then makes a total of 4,294,967,354, and the call fails with BAD_ARG
        // before allocating.
        if (area_->total > UINT32_MAX) return MK_API_BAD_ARG;
        // A zero total still gets one byte, so success never hands back a null block; the reported
        // length stays 0.
        auto* out = static_cast<uint8_t*>(mk_plat_alloc(area_->total ? area_->total : 1));
        if (out == nullptr) return MK_API_NOMEM;
        uint8_t* p = out;
        for (uint32_t i = 0; i < area_->count; ++i) {
            const Field& f = area_->fields[i];
            // Writes exactly total bytes. Each field gets its length word and then either 4 number
            // bytes or its length in bytes, mirroring the sizing in add and number.
            mk_store_be32(p, f.length);
            p += 4;
            if (f.is_number) {
                mk_store_be32(p, f.number);
                p += 4;
            } else {
                p = mk_card_put_bytes(p, f.bytes, f.length);
            }
        }
        *data = out;
        *length = static_cast<uint32_t>(area_->total);
        return MK_API_OK;
    }

  private:
    WorkArea* area_;
};

// A null array means no track has a slot. Otherwise slots needs an entry for each index below
// tracks->count.
const char* slot_of(char* const* slots, uint32_t i) { return slots ? slots[i] : nullptr; }

// Clears the outs and checks what every encoder needs.
mk_api_result begin(uint8_t** data, uint32_t* length, const mk_api_album* album,
                    const mk_api_tracks* tracks) {
    // The outs are cleared before the argument check, so every failure, early or late, leaves null
    // and 0 wherever the caller gave outs.
    if (data) *data = nullptr;
    if (length) *length = 0;
    if (data == nullptr || length == nullptr || album == nullptr || tracks == nullptr) return MK_API_BAD_ARG;
    // Capping the count at MK_MAX_TRACKS keeps fields and parts within their fixed arrays.
    return tracks->count > MK_MAX_TRACKS ? MK_API_BAD_ARG : MK_API_OK;
}

// Fields 1 to 7 of layouts 2, 5 and 7.
void album_head(Work& w, const mk_api_album* album) {
    // The first field is always an empty text: a length word 0 alone.
    w.text(nullptr);
    w.text(album->secondary_id);
    w.text(album->title);
    w.text(album->artist);
    w.text(album->title_reading);
    w.text(album->artist_reading);
    w.year(album->year);
}

// Track texts shared by layouts 2, 5 and 7; layout 257 lists the same four in another order.
void track_names(Work& w, const mk_api_tracks* tracks, uint32_t i) {
    w.text(tracks->title[i]);
    w.text(tracks->artist[i]);
    w.text(tracks->title_reading[i]);
    w.text(tracks->artist_reading[i]);
}

// Runs one encoder: the checks, the work area, the fields the layout lists, then the block.
template <typename ListFields>
mk_api_result encode(uint8_t** data, uint32_t* length, const mk_api_album* album, const mk_api_tracks* tracks,
                     ListFields list_fields) {
    mk_api_result r = begin(data, length, album, tracks);
    if (r != MK_API_OK) return r;
    // The destructor runs on every return below, including after a successful write has copied all
    // bytes into the new block.
    Work w;
    if (!w.ok()) return MK_API_NOMEM;
    // A failing field list, which only layout 5's split produces, ends the call with no block.
    if ((r = list_fields(w)) != MK_API_OK) return r;
    return w.write(data, length);
}

}  // namespace

uint32_t mk_card_text_length(const char* text, uint32_t* length) {
    uint32_t n = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
    if (length) *length = n;
    return n;
}

uint8_t* mk_card_put_bytes(uint8_t* out, const void* bytes, uint32_t length) {
    // Skipping length 0 lets the null pointer of an empty field through without a copy.
    if (length > 0) std::memcpy(out, bytes, length);
    return out + length;
}

mk_api_result mk_card_encode_layout2(uint8_t** data, uint32_t* length, const mk_api_album* album,
                                     const mk_api_tracks* tracks, char* const* slots) {
    return encode(data, length, album, tracks, [&](Work& w) -> mk_api_result {
        album_head(w, album);
        w.number(album->genre_id);
        // The count precedes the per-track groups. With two tracks the block has 9 + 2 × 5 = 19
        // fields.
        w.number(tracks->count);
        for (uint32_t i = 0; i < tracks->count; ++i) {
            track_names(w, tracks, i);
            w.slot(slot_of(slots, i));
        }
        return MK_API_OK;
    });
}

mk_api_result mk_card_encode_layout5(uint8_t** data, uint32_t* length, const mk_api_album* album,
                                     const mk_api_tracks* tracks, char* const* slots) {
    return encode(data, length, album, tracks, [&](Work& w) -> mk_api_result {
        const char* id;
        const char* tag;
        // The album's identifier is split before anything is listed; its two parts follow the two
        // numbers, id first, then tag.
        mk_api_result r = w.split(album->compound_id, &id, &tag);
        if (r != MK_API_OK) return r;
        album_head(w, album);
        w.number(album->genre_id);
        w.number(tracks->count);
        w.text(id);
        w.text(tag);
        for (uint32_t i = 0; i < tracks->count; ++i) {
            // A failed split of any track ends the encoder; the parts taken so far are released by
            // Work.
            if ((r = w.split(tracks->compound_id[i], &id, &tag)) != MK_API_OK) return r;
            track_names(w, tracks, i);
            w.text(id);
            w.text(tag);
            w.slot(slot_of(slots, i));
        }
        return MK_API_OK;
    });
}

mk_api_result mk_card_encode_layout7(uint8_t** data, uint32_t* length, const mk_api_album* album,
                                     const mk_api_tracks* tracks, char* const* slots, const uint8_t* image,
                                     uint32_t image_length) {
    return encode(data, length, album, tracks, [&](Work& w) -> mk_api_result {
        album_head(w, album);
        w.number(album->genre_category_id);
        w.text(album->genre_display);
        w.number(tracks->count);
        // The compound identifier goes in whole here, unlike layout 5, and is repeated after the
        // tracks just before the image.
        w.text(album->compound_id);
        for (uint32_t i = 0; i < tracks->count; ++i) {
            track_names(w, tracks, i);
            w.number(tracks->genre_category_id[i]);
            w.text(tracks->genre_display[i]);
            w.text(tracks->compound_id[i]);
            w.slot(slot_of(slots, i));
        }
        w.text(album->compound_id);
        w.image(image, image_length);
        return MK_API_OK;
    });
}

mk_api_result mk_card_encode_layout257(uint8_t** data, uint32_t* length, const mk_api_album* album,
                                       const mk_api_tracks* tracks) {
    return encode(data, length, album, tracks, [&](Work& w) -> mk_api_result {
        // Its own order: title, title reading, artist, artist reading, year. There is no leading
        // empty text, no slot and no image.
        w.text(album->title);
        w.text(album->title_reading);
        w.text(album->artist);
        w.text(album->artist_reading);
        w.year(album->year);
        w.number(album->genre_id);
        w.number(tracks->count);
        for (uint32_t i = 0; i < tracks->count; ++i) {
            w.text(tracks->title[i]);
            w.text(tracks->title_reading[i]);
            w.text(tracks->artist[i]);
            w.text(tracks->artist_reading[i]);
            w.number(tracks->genre_id[i]);
            w.text(tracks->compound_id[i]);
        }
        return MK_API_OK;
    });
}

mk_api_result mk_card_title_data_encode(uint8_t** data, uint32_t* length, const mk_api_album* album,
                                        const mk_api_tracks* tracks, char* const* slots, const uint8_t* image,
                                        uint32_t image_length, int32_t import_code) {
    // Checked here as well, so missing arguments give BAD_ARG before the import code is mapped,
    // instead of FORMAT for an unknown code.
    mk_api_result r = begin(data, length, album, tracks);
    if (r != MK_API_OK) return r;
    // The import code is mapped to a profile number, and the number picks the layout: profiles 2,
    // 3, 4 and 5 go to layouts 2, 5, 7 and 257.
    switch (mk_profile_from_import_code(static_cast<uint32_t>(import_code))) {
        case 2:
            return mk_card_encode_layout2(data, length, album, tracks, slots);
        case 3:
            return mk_card_encode_layout5(data, length, album, tracks, slots);
        case 4:
            return mk_card_encode_layout7(data, length, album, tracks, slots, image, image_length);
        case 5:
            return mk_card_encode_layout257(data, length, album, tracks);
        default:
            // The outs were already cleared by begin.
            return MK_API_FORMAT;
    }
}

void mk_card_title_data_free(uint8_t* data) {
    if (data) mk_plat_free(data);
}

void mk_card_album_record_free(mk_api_album* album) {
    if (album == nullptr) return;
    // The album's nine texts are released first, then the record.
    char* texts[] = {album->secondary_id, album->title,          album->title_reading,
                     album->artist,       album->artist_reading, album->compound_id,
                     album->genre_name,   album->genre_display,  album->cover_ref};
    for (char* t : texts) {
        if (t) mk_plat_free(t);
    }
    mk_plat_free(album);
}

void mk_card_tracks_record_free(mk_api_tracks* tracks) {
    if (tracks == nullptr) return;
    char** arrays[] = {tracks->artist,      tracks->title,      tracks->title_reading, tracks->artist_reading,
                       tracks->compound_id, tracks->genre_name, tracks->genre_display};
    for (char** a : arrays) {
        // All MK_MAX_TRACKS entries of each array are visited whatever the track count, so unused
        // entries must be null.
        for (uint32_t i = 0; i < MK_MAX_TRACKS; ++i) {
            if (a[i]) mk_plat_free(a[i]);
        }
    }
    mk_plat_free(tracks);
}
