// The lookup front end's interface: the one small procedural surface through which the application
// reaches the recognition kit.
//
// Start and stop; look one CD up by its table of contents; get the tracks of one match; fetch the
// cover image of a match; cancel from another thread; give handed-out lists back. One operation at
// a time, tracked in the operation-state cell; every operation but the cancels needs the front end
// started and idle (state 0), and every exit of an operation writes 0 again. Kit results come out
// as mk_api_result codes (frontend/codemap.h).
//
// Texts marked "converted" are new texts made by mk_text_convert in the configured mode (UTF-16LE
// with two zero bytes at the end for mode 0, UTF-8 for mode 4), null when absent. Records are
// allocated with mk_mem_alloc and belong to the front end: the application gives them back through
// mk_api_free_albums and mk_api_free_tracks, and the next lookup or mk_api_shutdown releases what is
// still out.
//
// Lookups, track lists and cover fetches run on the search worker; the cancels may come from any
// other thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frontend/profile.h"
#include "frontend/result.h"
#include "kit/runtime/types.h"

// Values of the operation-state cell.
enum : uint32_t {
    MK_API_STATE_IDLE = 0,
    MK_API_STATE_STARTING = 1,
    MK_API_STATE_LOOKUP = 5,
    MK_API_STATE_LOOKUP_CANCEL = 6,
    MK_API_STATE_TRACKS = 7,
    MK_API_STATE_FREE_ALBUMS = 8,
    MK_API_STATE_FREE_TRACKS = 9,
    MK_API_STATE_COVER = 19,
    MK_API_STATE_COVER_CANCEL = 20,
    MK_API_STATE_NOT_STARTED = 22,
    MK_API_STATE_STOPPING = 23,
};

// One match as the application receives it; title and artist make its row.
struct mk_api_album {
    char* secondary_id;  // raw UTF-8; its first U+FFFD, else its first U+FF65, is the byte 0xA5
    char* title;         // converted
    char* title_reading;
    char* artist;
    char* artist_reading;
    uint32_t year;
    char* compound_id;  // token of number 0; null when the album has no TUI id and tag
    uint32_t genre_id;
    char* genre_name;  // converted
    uint32_t genre_category_id;
    char* genre_display;  // converted
    char* cover_ref;      // raw MKXD text, the argument of mk_api_fetch_cover_art
};

// The secondary service's form of an id, in place: the first U+FFFD of the UTF-8 text
// text[0..length), or failing that its first U+FF65, becomes the single byte 0xA5. Answers the new
// length and writes a NUL there when the text got shorter. One call replaces one mark: the front end
// replaces the first in the secondary id it hands out, the search the next before it asks the
// service.
size_t mk_api_replace_secondary_mark(char* text, size_t length);

// The tracks of one match; entry i belongs to track i + 1.
struct mk_api_tracks {
    uint32_t count;               // at most 99
    char* artist[MK_MAX_TRACKS];  // converted
    char* title[MK_MAX_TRACKS];
    char* title_reading[MK_MAX_TRACKS];
    char* artist_reading[MK_MAX_TRACKS];
    char* compound_id[MK_MAX_TRACKS];  // token of the track number
    uint32_t genre_id[MK_MAX_TRACKS];
    char* genre_name[MK_MAX_TRACKS];  // converted
    uint32_t genre_category_id[MK_MAX_TRACKS];
    char* genre_display[MK_MAX_TRACKS];  // converted
};

// Starts the front end: 0 (also when already started); 1 for a missing configuration or folder, a
// folder that is empty or longer than 127 characters with the separator the kit adds, a data folder
// the kit file system refuses, a text mode other than 0 and 4 or a configuration that does not fit
// the stored copy; otherwise the core-mapped result of the core start. The front end counts as
// started even when the core start failed.
mk_api_result mk_api_init(const mk_api_config* config);
// 0 (also when not started); 1 while an operation runs.
mk_api_result mk_api_shutdown();

// Looks one CD up. On 0, *list is a list of *count records (at most min(max_matches, 10)), or null
// with count 0 when nothing matched or max_matches is 0. 1 for a missing argument, a TOC count
// outside 2..100, a negative maximum, a TOC that does not fit the lookup's text, not started or
// busy; 9 when cancelled (no list); otherwise the mapped code of the proxy setting or the lookup.
// A lookup that fails after some albums were stored still hands them out, with the lookup's result
// when memory ran out (2), else with 0 or the first conversion failure. proxy may be null.
mk_api_result mk_api_lookup_toc(const mk_toc* toc, mk_api_album*** list, int32_t max_matches, uint32_t* count,
                                const mk_proxy_options* proxy);
// The tracks of match n (1-based) of the last lookup as a new record. 1 for no lookup result, n
// outside 1..count, no stored tracks, a missing out, not started or busy; 2 out of memory; or the
// first conversion failure (the record is then handed out all the same).
mk_api_result mk_api_get_tracks(int32_t match, mk_api_tracks** out);
// Give a handed-out list back. 1 when not started, busy, the list is missing or (albums) the count
// is not the handed-out count; 2 when the list is not the one handed out or a release fails.
mk_api_result mk_api_free_albums(mk_api_album** list, uint32_t count);
mk_api_result mk_api_free_tracks(mk_api_tracks* tracks);

// Fetches the cover image of a match into the buffer; *length is its length, 0 when the album has
// none. 1 for a missing or empty reference, a missing buffer or length, a size below 1, not started
// or busy; 9 when cancelled; 20 when the image is larger than the buffer; otherwise the mapped code.
mk_api_result mk_api_fetch_cover_art(const char* cover_ref, int32_t size, uint8_t* buffer, uint32_t* length,
                                     const mk_proxy_options* proxy);

// From any thread. cancel_lookup: 0, or 15 when no lookup runs; cancel_cover_art: 0, or 15 when no
// download runs. Both also raise the network cancel cell, which stops a transfer in progress.
mk_api_result mk_api_cancel_lookup();
mk_api_result mk_api_cancel_cover_art();
// Lowers both cancel flags and the network cancel cell: 0. The flags' own setters and getters are
// in frontend/cancel.h.
mk_api_result mk_api_reset_cancel();

// The disc id of a table of contents: 0, or 1 for a missing argument.
mk_api_result mk_api_toc_disc_id(const mk_toc* toc, uint32_t* id);

// The operation-state cell.
uint32_t mk_api_state();
