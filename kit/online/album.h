// The online data model of one album: album, tracks, credits, titles, audio works (module 0x23;
// the credit-list accessors that the readers share answer module 0x17 codes).
//
// Records are plain zero-filled structures from the guarded allocator; every text is a UTF-8 copy
// owned by its record, or null when the answer did not carry it. A record owns everything it points
// to, except the work references of a track, which borrow the album's works. Releases take the
// address of the owning pointer; getters hand out borrowed pointers.
#pragma once

#include <cstdint>

#include "kit/localdb/lists.h"
#include "kit/localdb/representation.h"
#include "kit/online/xd.h"
#include "kit/runtime/error.h"

struct mk_name_variant {
    char* source;  // data-source name: "aim-betsumei" or "aim-yomi"
    char* text;
};
struct mk_name_variant_list {
    uint32_t count;
    mk_name_variant* items;
};

struct mk_credit {
    mk_representation_array* names;
    char* role_id;
    uint8_t trait;
    uint8_t main_artist;  // no PARTICIPATION and no ROLE child
    mk_name_variant_list* variants;
};
struct mk_credit_list {
    uint32_t count;
    mk_credit** items;
};

struct mk_title {
    mk_representation_array* reps;
    char* reading;  // "aim-yomi" reading of the first TITLE
};

// Descriptor ids of an audio work by descriptor type.
struct mk_work_descriptors {
    char* tui_id;
    uint32_t type6;
    uint32_t type7;
    uint32_t type9;
    uint32_t type11;
    uint32_t type5;
};
struct mk_audio_work {
    mk_work_descriptors* descriptors;
    mk_title* title;
    mk_credit_list* credits;
};
struct mk_work_list {
    mk_audio_work** items;
    uint32_t count;
};
// Same layout; the entries are borrowed from the album's work list.
typedef mk_work_list mk_work_ref_list;

struct mk_track {
    mk_credit_list* credits;
    char* genre_v1_id;
    char* genre_display;  // cache
    mk_title* title;
    char* tui_id;
    char* tui_tag;
    char* compound_id;  // cache
    char* date;
    mk_xd_record* xd;
    mk_list_table* list_refs;
    char* ord;
    mk_work_ref_list* work_refs;
};

struct mk_album {
    mk_credit_list* credits;
    char* genre_v1_id;
    char* genre_display;  // cache
    uint32_t certifier_level;
    char* package_language_id;
    char* revision_level;
    mk_title* title;
    mk_track** tracks;
    uint32_t track_count;
    char* stated_track_count;
    char* tui_id;
    char* tui_tag;
    char* compound_id;  // cache
    char* date;
    char* label;
    char* disc_in_set;
    char* total_in_set;
    mk_xd_record* xd;
    mk_list_table* list_refs;
    uint8_t cmi;
    mk_work_list* works;
    uint32_t fetch_state;
};

// Releases: a null address or pointer is accepted.
mk_error mk_album_free(mk_album** album);
mk_error mk_track_free(mk_track** track);
mk_error mk_credit_list_free(mk_credit_list** list);
mk_error mk_credit_free(mk_credit** credit);
mk_error mk_title_free(mk_title** title);
mk_error mk_work_list_free(mk_work_list** list);

// Growing lists: one slot per append.
mk_error mk_work_list_append(mk_work_list* list, mk_audio_work* work);
mk_error mk_credit_list_append(mk_credit_list* list, mk_credit* credit);

// Titles and names.
mk_error mk_album_get_title_display(const mk_album* album, const char** out);
mk_error mk_track_get_title_display(const mk_track* track, const char** out);
mk_error mk_album_get_primary_artist_name(const mk_album* album, const char** out);
mk_error mk_track_get_primary_artist_name(const mk_track* track, const char** out);
mk_error mk_album_get_title_reps(const mk_album* album, mk_representation_array** out);
mk_error mk_track_get_title_reps(const mk_track* track, mk_representation_array** out);
mk_error mk_album_get_main_artist(const mk_album* album, mk_representation_array** out);
mk_error mk_track_get_main_artist(const mk_track* track, mk_representation_array** out);
mk_error mk_credits_find_main_artist(const mk_credit_list* list, mk_credit** out);
// Keys: "yomi" gives the generated reading of the stored one, other keys of the "aim-yomi" source
// the stored reading; keys of other sources give null.
mk_error mk_album_get_title_reading(const mk_album* album, const char* key, const char** out);
mk_error mk_track_get_title_reading(const mk_track* track, const char* key, const char** out);
// The main artist's variant of the key's data source; a reading key gives the generated text.
mk_error mk_artist_get_variant(const mk_album* album, const char* key, const char** out);
mk_error mk_artist_get_variant(const mk_track* track, const char* key, const char** out);

// Genre.
mk_error mk_album_get_genre_display(mk_album* album, const char** out);
mk_error mk_track_get_genre_display(mk_track* track, const char** out);
mk_error mk_album_get_genre(mk_album* album, mk_xd_record** out);
mk_error mk_track_get_genre(mk_track* track, mk_xd_record** out);
mk_error mk_album_get_genre_id(const mk_album* album, const char** out);
mk_error mk_track_get_genre_id(const mk_track* track, const char** out);

// Album fields and tracks.
mk_error mk_album_get_date(const mk_album* album, const char** out);
mk_error mk_album_get_track_cnt(const mk_album* album, const char** out);
mk_error mk_album_get_track_count(const mk_album* album, uint32_t* out);
mk_error mk_album_get_track(const mk_album* album, uint32_t index, mk_track** out);
mk_error mk_album_find_track_by_ord(const mk_album* album, uint32_t number, mk_track** out);
mk_error mk_track_get_ord(const mk_track* track, const char** out);
mk_error mk_album_get_tui_id(const mk_album* album, const char** out);
mk_error mk_album_get_tui_tag(const mk_album* album, const char** out);
mk_error mk_album_get_compound_id(mk_album* album, const char** out);
mk_error mk_track_get_compound_id(mk_track* track, const char** out);

// External ids of the album's extended data: filters match entries without the field as well.
mk_error mk_album_get_source_id(const mk_album* album, const char* source, const char* type,
                                const char** out);
mk_error mk_album_find_data_source(const mk_album* album, const char* source, const char* type, mk_xid** out);
mk_error mk_xid_get_idstr(const mk_xid* xid, const char** out);
mk_error mk_xid_get_token(const mk_xid* xid, const char** out);

// Credits (module 0x17 for the list accessors).
mk_error mk_handle_get_value(const mk_album* album, mk_credit_list** out);
mk_error mk_handle_get_value(const mk_track* track, mk_credit_list** out);
mk_error mk_ref_copy(const mk_credit* credit, mk_representation_array** out);
mk_error mk_ptr_array_get_count(const mk_credit_list* list, uint32_t* out);
mk_error mk_ptr_array_get_item(const mk_credit_list* list, uint32_t index, mk_credit** out);
mk_error mk_credit_get_role_id(const mk_credit* credit, const char** out);

mk_error mk_album_set_fetch_state(mk_album* album, uint32_t state);
mk_error mk_album_get_fetch_state(const mk_album* album, uint32_t* out);

// Strict decimal reading of an ORD text; false for anything but digits within 32 bits.
bool mk_ord_number(const char* ord, uint32_t* out);
