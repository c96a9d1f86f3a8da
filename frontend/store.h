// The lookup result store: what the application needs of each match of the last lookup, copied out
// of the kit's album records before the lookup driver releases them.
//
// One slot per match, each an mk_stored_album of plain UTF-8 texts (mk_mem_alloc copies, null when
// the album did not carry the text) and signed numbers, with the genre names already resolved
// through the local lists and the album's cover-art reference as an MKXD text. The interface reads
// the store by field index to build the records it hands out; the next lookup clears it.
//
// Used only on the search worker, and at start and shutdown while no search runs: no lock.
// Results are mk_api_result codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frontend/result.h"
#include "kit/online/album.h"
#include "kit/runtime/types.h"

struct mk_content_record;

struct mk_stored_track {
    char* title;
    char* artist;
    char* title_reading;
    char* artist_reading;
    int32_t genre_id;
    char* genre_name;
    int32_t genre_category_id;
    char* genre_display;
    char* tui_id;
    char* tui_tag;
    char* artist_alias;
};

struct mk_stored_album {
    char* title;
    char* artist;
    char* title_reading;
    char* artist_reading;
    char* artist_alias;
    int32_t year;
    int32_t genre_id;
    int32_t genre_category_id;
    char* tui_tag;
    char* tui_id;
    int32_t track_count;  // 0..99
    char* genre_name;
    char* genre_display;
    char* cover_ref;                        // MKXD text of the cover-art links
    char* secondary_id;                     // the album's id at the secondary title service
    mk_stored_track tracks[MK_MAX_TRACKS];  // entry t - 1 for track t
};

// Forgets the slot array and the pending array without releasing them and clears the network
// layer's last error; for a store that mk_store_clear has emptied, or one that was never filled.
void mk_store_reset();
// A slot array of n empty slots; 2 when it cannot be allocated (count 0).
mk_api_result mk_store_alloc(uint32_t n);
// Copies one album into the first empty slot below min(slot_count, array size). A TUI id given by
// the caller (with its tag) is taken as it stands; without one the album's own compound identifier
// is split. *stored_slot (may be null) receives the slot used, or -1 when every slot was filled
// (0, nothing stored). 1 for a missing album, a negative slot count or an empty TUI id; 2 when a
// copy fails, the half-filled slot then released and emptied.
mk_api_result mk_store_parse_album(mk_album* album, int32_t slot_count, int with_tracks, const char* tui_id,
                                   const char* tui_tag, int32_t* stored_slot = nullptr);
// Gives the slot the MKXD text of the content record's link fields, unless it has one already.
// 1 for a negative slot, a missing record or an empty slot; 2 when the kit runs out of memory; any
// other kit failure leaves the slot without reference and answers 0.
mk_api_result mk_store_set_cover_ref(const mk_content_record* content, int32_t slot);
// Copies the record's fetched image into the buffer: *length the image length, 0 when none was
// fetched. 1 for a missing record, buffer or length, or a size below 1; 20 when the image is larger
// than the buffer (nothing copied).
mk_api_result mk_store_copy_image(const mk_content_record* content, uint8_t* buffer, uint32_t size,
                                  uint32_t* length);
// 1 when a slot array exists, else 0; *with_tracks (may be null) the with-tracks flag.
int mk_store_has_tracks(uint32_t* with_tracks);
// Size of the slot array.
uint32_t mk_store_slot_count();

// Field indexes of the album getter; the numbers between them have no field.
enum mk_store_album_field : uint32_t {
    MK_STORE_ALBUM_TITLE = 0,
    MK_STORE_ALBUM_TITLE_READING = 1,
    MK_STORE_ALBUM_ARTIST = 2,
    MK_STORE_ALBUM_ARTIST_READING = 3,
    MK_STORE_ALBUM_ARTIST_ALIAS = 4,
    MK_STORE_ALBUM_SECONDARY_ID = 5,
    MK_STORE_ALBUM_GENRE_ID = 8,  // number
    MK_STORE_ALBUM_GENRE_NAME = 9,
    MK_STORE_ALBUM_GENRE_CATEGORY_ID = 10,  // number
    MK_STORE_ALBUM_GENRE_DISPLAY = 11,
    MK_STORE_ALBUM_YEAR = 12,  // number
    MK_STORE_ALBUM_TUI_ID = 18,
    MK_STORE_ALBUM_TUI_TAG = 19,
    MK_STORE_ALBUM_COVER_REF = 24,  // the cover-art reference
};

// Field indexes of the track getter; the numbers between them have no field.
enum mk_store_track_field : uint32_t {
    MK_STORE_TRACK_ARTIST_READING = 3,
    MK_STORE_TRACK_COUNT = 14,  // number: the album's track count, the same for every track
    MK_STORE_TRACK_TITLE = 15,
    MK_STORE_TRACK_TITLE_READING = 16,
    MK_STORE_TRACK_ARTIST = 17,
    MK_STORE_TRACK_GENRE_ID = 20,  // number
    MK_STORE_TRACK_GENRE_NAME = 21,
    MK_STORE_TRACK_GENRE_CATEGORY_ID = 22,  // number
    MK_STORE_TRACK_GENRE_DISPLAY = 23,
    MK_STORE_TRACK_TUI_ID = 25,
    MK_STORE_TRACK_TUI_TAG = 26,
};

// Field getters, by the indexes above. Texts come out as borrowed pointers (null when absent),
// numbers as pointers to the stored int32_t. 1 for an index without a field, a slot outside the
// array or an empty slot, a match outside 1..slot count, a track outside 1..99.
mk_api_result mk_store_get_album_field(uint32_t index, int32_t slot, const void** value);
mk_api_result mk_store_get_track_field(uint32_t index, int32_t match, int32_t track, const void** value);

// Releases every stored album and the slot array (count 0), and a pending array with its albums;
// 2 when a release fails.
mk_api_result mk_store_clear();
// Releases the slot array alone (the albums in it must already be gone); count 0.
mk_api_result mk_store_free_array();

// Gives slot `to` a copy of every field of the album in slot `from`, track entries included; an
// album in `to` is released first. 1 for an empty or missing source, a target outside the array or
// the same slot; 2 when a copy fails (the target then unchanged).
mk_api_result mk_store_copy_album(int32_t from, int32_t to);
// Fills the track entries of the album in the slot anew from an album record, as a parse with
// tracks does; the album's other fields and the with-tracks flag stay. 1 for a missing album or an
// empty slot; 2 when a copy fails (the entries are then empty).
mk_api_result mk_store_parse_tracks(mk_album* album, int32_t slot);
// Releases the texts of every track entry of every stored album; the albums stay, the with-tracks
// flag becomes 0. 2 when a release fails.
mk_api_result mk_store_free_tracks();

// The pending array: albums gathered apart from the store, which a transfer then makes the store in
// the order of their ranks. Slots are 0-based as in the store.
// A pending array of n empty slots (a previous one is released first); 2 when it cannot be had.
mk_api_result mk_store_pending_alloc(uint32_t n);
// mk_store_parse_album into the pending array.
mk_api_result mk_store_pending_parse_album(mk_album* album, int32_t slot_count, int with_tracks,
                                           const char* tui_id, const char* tui_tag,
                                           int32_t* stored_slot = nullptr);
uint32_t mk_store_pending_count();
// Releases the album of one pending slot (0 also for an empty one); 1 for a slot outside the array.
mk_api_result mk_store_pending_release(int32_t slot);
// Releases the album of the last filled pending slot; 0 also when none is filled.
mk_api_result mk_store_pending_release_last();
// Releases every pending album and the pending array (count 0).
mk_api_result mk_store_pending_release_all();
// Makes the pending array the store: the filled slots in ascending order of ranks[slot] (equal
// ranks keep their pending order) from slot 0, the rest empty, the pending with-tracks flag with
// them. The previous store is released and the pending array is gone (count 0). 1 without a pending
// array, for null ranks or a count other than the pending count; 2 when the new array cannot be had
// (nothing changes).
mk_api_result mk_store_pending_transfer(const int32_t* ranks, uint32_t count);
