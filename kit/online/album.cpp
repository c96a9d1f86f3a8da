// Album, track, credit, title and work records: releases and getters.
#include "kit/online/album.h"

#include <cstring>
#include <initializer_list>

#include "kit/localdb/phonetic.h"
#include "kit/online/compound_id.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {

// Frees only the pointer array and the list itself. The mk_audio_work entries it points to belong
// to the album's work list and are released by mk_work_list_free, so freeing them here would
// release them twice. The address must be valid; only the list it holds may be null.
mk_error free_work_ref_list(mk_work_ref_list** list) {
    if (*list == nullptr) return MK_OK;
    if ((*list)->items != nullptr) mk_mem_free((*list)->items);
    mk_mem_free(*list);
    *list = nullptr;
    return MK_OK;
}

// Clears *out before the other checks, so any failure leaves null behind. A missing title gives
// MK_ERR_META_MISSING, but a title without representations gives MK_ERR_META_BAD_ARG. With a null
// second argument, mk_rep_array_pick chooses the representation, and its display text is handed
// out borrowed.
mk_error title_display(const mk_title* title, const char** out) {
    if (out == nullptr) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    if (title == nullptr) return MK_ERR_META_MISSING;
    if (title->reps == nullptr) return MK_ERR_META_BAD_ARG;
    mk_representation* rep = nullptr;
    mk_error e = mk_rep_array_pick(title->reps, nullptr, &rep);
    if (e != MK_OK) return e;
    if (rep != nullptr) *out = rep->display;
    return MK_OK;
}

// Unlike title_display, a missing credit list, no main artist, or a main artist without names all
// succeed with null. The result of mk_credits_find_main_artist can be ignored because both of its
// arguments are non-null at this point.
mk_error primary_artist_name(const mk_credit_list* credits, const char** out) {
    if (out == nullptr) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    if (credits == nullptr) return MK_OK;
    mk_credit* main = nullptr;
    mk_credits_find_main_artist(credits, &main);
    if (main == nullptr || main->names == nullptr) return MK_OK;
    mk_representation* rep = nullptr;
    mk_error e = mk_rep_array_pick(main->names, nullptr, &rep);
    if (e != MK_OK) return e;
    if (rep != nullptr) *out = rep->display;
    return MK_OK;
}

// Hands out the main credit's names array itself, borrowed, or null when there is no credit list
// or no main artist.
mk_error main_artist(const mk_credit_list* credits, mk_representation_array** out) {
    if (out == nullptr) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    mk_credit* main = nullptr;
    if (credits != nullptr) mk_credits_find_main_artist(credits, &main);
    if (main != nullptr) *out = main->names;
    return MK_OK;
}

// A generated text of the key's kind, or the stored text when the key names no kind.
mk_error reading_or_stored(const char* stored, const char* key, const char** out) {
    const char* generated = nullptr;
    // Maps the outcome of mk_phonetic_get. MK_OK gives the generated text, and
    // MK_ERR_META_NO_READING gives the stored text unchanged. Any other error is returned with
    // *out untouched, which the callers have already set to null.
    mk_error e = mk_phonetic_get(stored, key, &generated);
    if (e == MK_OK) {
        *out = generated;
        return MK_OK;
    }
    if (e == MK_ERR_META_NO_READING) {
        *out = stored;
        return MK_OK;
    }
    return e;
}

// The key is checked before the title. A key whose source is not "aim-yomi", or that names no
// source, therefore succeeds with null even on a record without a title. Only reading keys report
// a missing title.
mk_error title_reading(const mk_title* title, const char* key, const char** out) {
    if (key == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    const char* source = mk_phonetic_source_name(key);
    if (source == nullptr || std::strcmp(source, "aim-yomi") != 0) return MK_OK;
    if (title == nullptr) return MK_ERR_META_MISSING;
    return reading_or_stored(title->reading, key, out);
}

// Searches the main artist's variants for the first one whose source equals the key's source name;
// later duplicates are never reached. Variants without a source are skipped. For example, a key of
// source "aim-betsumei" selects the "aim-betsumei" variant, and reading_or_stored returns its
// stored text when no reading is generated.
mk_error artist_variant(const mk_credit_list* credits, const char* key, const char** out) {
    if (key == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    const char* source = mk_phonetic_source_name(key);
    mk_credit* main = nullptr;
    if (credits != nullptr) mk_credits_find_main_artist(credits, &main);
    if (main == nullptr || main->variants == nullptr || source == nullptr) return MK_OK;
    for (uint32_t i = 0; i < main->variants->count; ++i) {
        const mk_name_variant& v = main->variants->items[i];
        if (v.source != nullptr && std::strcmp(v.source, source) == 0)
            return reading_or_stored(v.text, key, out);
    }
    return MK_OK;
}

// Translates a genre known only by its V1 id into its V2 id through the list map.
mk_error translate_genre(mk_xd_record* xd, const char* genre_v1_id) {
    // Acts only while the record is MK_GENRE_V1_ONLY. After one successful mapping the mode
    // becomes MK_GENRE_TRANSLATED, so later getter calls skip the lookup. If the mapping fails,
    // the mode and id stay as they were and the error is returned. xd must be non-null; both
    // callers check this.
    if (xd->primary_genre_mode != MK_GENRE_V1_ONLY || genre_v1_id == nullptr) return MK_OK;
    uint32_t v2 = 0;
    mk_error e =
        mk_lists_map_id_string(mk_lists_find_map("ZZZGEN_V1_TO_V2_MUSIC_GENRE_MAP"), genre_v1_id, &v2);
    if (e != MK_OK) return e;
    xd->primary_genre_mode = MK_GENRE_TRANSLATED;
    xd->primary_genre_id = v2;
    return MK_OK;
}

// Frees the previous cached text first, so any string handed out earlier stops being valid. The
// new text is stored both in the cache and in *out, and the record's release frees it. A missing
// record or a primary_genre_id of 0 leaves both null and succeeds.
mk_error genre_display(char** cache, const mk_xd_record* xd, const char** out) {
    mk_str_free(cache);
    *out = nullptr;
    if (xd == nullptr || xd->primary_genre_id == 0) return MK_OK;
    const mk_lists_genre genre{xd->primary_genre_id};
    char* text = nullptr;
    mk_error e = mk_lists_genre_display_string(&genre, &text);
    if (e != MK_OK) return e;
    *cache = text;
    *out = text;
    return MK_OK;
}

// Shared getter for albums, tracks, xids and credits. It selects the text field through a pointer
// to member and hands it out borrowed. The field may be null, which still counts as success; only
// a null record or output is an error.
template <typename T>
mk_error get_field(const T* record, char* const T::*field, const char** out) {
    if (record == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    *out = record->*field;
    return MK_OK;
}

// Returns false only when duplication fails. An already set field is never overwritten, and a null
// text has nothing to copy, so both count as success.
bool copy_if_empty(char** field, const char* text) {
    if (*field != nullptr || text == nullptr) return true;
    *field = mk_str_dup(text);
    return *field != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Releases

mk_error mk_credit_free(mk_credit** credit) {
    // Releases the names, each variant's source and text, the variant list and the role id. It
    // then nulls the caller's pointer, so a second call on the same address does nothing.
    if (credit == nullptr || *credit == nullptr) return MK_OK;
    mk_credit* c = *credit;
    mk_rep_array_free_ref(&c->names);
    if (c->variants != nullptr) {
        for (uint32_t i = 0; i < c->variants->count; ++i) {
            mk_name_variant& v = c->variants->items[i];
            // The reading cache keys on the text's address: drop it before the text goes.
            mk_phonetic_cache_drop(v.text);
            mk_str_free(&v.source);
            mk_str_free(&v.text);
        }
        // A variant list may exist with count 0 and no items array.
        if (c->variants->items != nullptr) mk_mem_free(c->variants->items);
        mk_mem_free(c->variants);
    }
    mk_str_free(&c->role_id);
    mk_mem_free(c);
    *credit = nullptr;
    return MK_OK;
}

// Each slot goes through mk_credit_free, which accepts null entries and clears the slot.
mk_error mk_credit_list_free(mk_credit_list** list) {
    if (list == nullptr || *list == nullptr) return MK_OK;
    mk_credit_list* l = *list;
    if (l->items != nullptr) {
        for (uint32_t i = 0; i < l->count; ++i) mk_credit_free(&l->items[i]);
        mk_mem_free(l->items);
    }
    mk_mem_free(l);
    *list = nullptr;
    return MK_OK;
}

mk_error mk_title_free(mk_title** title) {
    if (title == nullptr || *title == nullptr) return MK_OK;
    mk_title* t = *title;
    mk_rep_array_free_ref(&t->reps);
    // The reading is dropped from the phonetic cache before it is freed, for the same
    // address-keyed reason as the credit variants.
    mk_phonetic_cache_drop(t->reading);
    mk_str_free(&t->reading);
    mk_mem_free(t);
    *title = nullptr;
    return MK_OK;
}

// For each work, releases its descriptors, credits and title; null slots are skipped. Tracks only
// borrow these entries, so this list must be released after every track.
mk_error mk_work_list_free(mk_work_list** list) {
    if (list == nullptr || *list == nullptr) return MK_OK;
    mk_work_list* l = *list;
    if (l->items != nullptr) {
        for (uint32_t i = 0; i < l->count; ++i) {
            mk_audio_work* w = l->items[i];
            if (w == nullptr) continue;
            if (w->descriptors != nullptr) {
                mk_str_free(&w->descriptors->tui_id);
                mk_mem_free(w->descriptors);
            }
            mk_credit_list_free(&w->credits);
            mk_title_free(&w->title);
            mk_mem_free(w);
        }
        mk_mem_free(l->items);
    }
    mk_mem_free(l);
    *list = nullptr;
    return MK_OK;
}

mk_error mk_track_free(mk_track** track) {
    if (track == nullptr || *track == nullptr) return MK_OK;
    mk_track* t = *track;
    mk_credit_list_free(&t->credits);
    mk_str_free(&t->genre_v1_id);
    mk_str_free(&t->genre_display);
    mk_str_free(&t->ord);
    mk_str_free(&t->date);
    mk_title_free(&t->title);
    mk_str_free(&t->tui_id);
    mk_str_free(&t->tui_tag);
    mk_str_free(&t->compound_id);
    mk_xd_free(&t->xd);
    mk_list_table_free(&t->list_refs);
    // Releases only the borrowed reference list, never the works it points to.
    free_work_ref_list(&t->work_refs);
    mk_mem_free(t);
    *track = nullptr;
    return MK_OK;
}

mk_error mk_album_free(mk_album** album) {
    if (album == nullptr || *album == nullptr) return MK_OK;
    mk_album* a = *album;
    mk_credit_list_free(&a->credits);
    mk_str_free(&a->genre_v1_id);
    mk_str_free(&a->genre_display);
    mk_str_free(&a->revision_level);
    mk_str_free(&a->package_language_id);
    mk_title_free(&a->title);
    if (a->tracks != nullptr) {
        // Each slot is released through mk_track_free, which nulls it; null slots are accepted.
        for (uint32_t i = a->track_count; i > 0; --i) mk_track_free(&a->tracks[i - 1]);
        mk_mem_free(a->tracks);
    }
    // The address list lets one mk_str_free call cover each plain text field.
    for (char** text : {&a->stated_track_count, &a->tui_id, &a->tui_tag, &a->compound_id, &a->date, &a->label,
                        &a->disc_in_set, &a->total_in_set})
        mk_str_free(text);
    mk_xd_free(&a->xd);
    // Runs after every track has been released, because their work_refs point into this list.
    mk_work_list_free(&a->works);
    mk_list_table_free(&a->list_refs);
    mk_mem_free(a);
    *album = nullptr;
    return MK_OK;
}

// Grows the array by exactly one pointer per call. For example, count 2 becomes an array of 3 with
// the work at index 2 and count 3. If reallocation fails, the old array and count stay valid and
// the caller keeps ownership of the work; on success the list owns it.
mk_error mk_work_list_append(mk_work_list* list, mk_audio_work* work) {
    if (list == nullptr || work == nullptr) return MK_ERR_META_BAD_ARG;
    auto* items =
        static_cast<mk_audio_work**>(mk_mem_realloc(list->items, sizeof(mk_audio_work*) * (list->count + 1)));
    if (items == nullptr) return MK_ERR_META_NOMEM;
    items[list->count++] = work;
    list->items = items;
    return MK_OK;
}

// Same one-slot growth and ownership rule as mk_work_list_append.
mk_error mk_credit_list_append(mk_credit_list* list, mk_credit* credit) {
    if (list == nullptr || credit == nullptr) return MK_ERR_META_BAD_ARG;
    auto* items =
        static_cast<mk_credit**>(mk_mem_realloc(list->items, sizeof(mk_credit*) * (list->count + 1)));
    if (items == nullptr) return MK_ERR_META_NOMEM;
    items[list->count++] = credit;
    list->items = items;
    return MK_OK;
}

// ---------------------------------------------------------------------------------------------
// Titles and names

mk_error mk_album_get_title_display(const mk_album* album, const char** out) {
    if (album == nullptr) return MK_ERR_META_BAD_ARG;
    return title_display(album->title, out);
}

mk_error mk_track_get_title_display(const mk_track* track, const char** out) {
    if (track == nullptr) return MK_ERR_META_BAD_ARG;
    return title_display(track->title, out);
}

mk_error mk_album_get_primary_artist_name(const mk_album* album, const char** out) {
    if (album == nullptr) return MK_ERR_META_BAD_ARG;
    return primary_artist_name(album->credits, out);
}

mk_error mk_track_get_primary_artist_name(const mk_track* track, const char** out) {
    if (track == nullptr) return MK_ERR_META_BAD_ARG;
    return primary_artist_name(track->credits, out);
}

// Returns the whole representation array, borrowed, without picking one the way title_display
// does.
mk_error mk_album_get_title_reps(const mk_album* album, mk_representation_array** out) {
    if (album == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    if (album->title == nullptr) return MK_ERR_META_MISSING;
    *out = album->title->reps;
    return MK_OK;
}

mk_error mk_track_get_title_reps(const mk_track* track, mk_representation_array** out) {
    if (track == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    if (track->title == nullptr) return MK_ERR_META_MISSING;
    *out = track->title->reps;
    return MK_OK;
}

// Same borrowed names array as main_artist; an album without credits succeeds with null.
mk_error mk_album_get_main_artist(const mk_album* album, mk_representation_array** out) {
    if (album == nullptr) return MK_ERR_META_BAD_ARG;
    return main_artist(album->credits, out);
}

mk_error mk_track_get_main_artist(const mk_track* track, mk_representation_array** out) {
    if (track == nullptr) return MK_ERR_META_BAD_ARG;
    return main_artist(track->credits, out);
}

// Returns the first non-null credit whose main_artist is exactly 1; any later ones are ignored.
// Having no such credit is not an error and yields null.
mk_error mk_credits_find_main_artist(const mk_credit_list* list, mk_credit** out) {
    if (list == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->items[i] != nullptr && list->items[i]->main_artist == 1) {
            *out = list->items[i];
            break;
        }
    }
    return MK_OK;
}

mk_error mk_album_get_title_reading(const mk_album* album, const char* key, const char** out) {
    if (album == nullptr) return MK_ERR_META_BAD_ARG;
    return title_reading(album->title, key, out);
}

mk_error mk_track_get_title_reading(const mk_track* track, const char* key, const char** out) {
    if (track == nullptr) return MK_ERR_META_BAD_ARG;
    return title_reading(track->title, key, out);
}

// The album and track overloads differ only in which credit list they pass on.
mk_error mk_artist_get_variant(const mk_album* album, const char* key, const char** out) {
    if (album == nullptr) return MK_ERR_META_BAD_ARG;
    return artist_variant(album->credits, key, out);
}

mk_error mk_artist_get_variant(const mk_track* track, const char* key, const char** out) {
    if (track == nullptr) return MK_ERR_META_BAD_ARG;
    return artist_variant(track->credits, key, out);
}

// ---------------------------------------------------------------------------------------------
// Genre

mk_error mk_album_get_genre(mk_album* album, mk_xd_record** out) {
    // Before translating, copies the album's TUI id and tag into the extended record's atu fields
    // when those are empty; the copies are owned by the record. The returned record is borrowed
    // and may have been changed by this call. The track version copies no ids.
    if (album == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    mk_xd_record* xd = album->xd;
    if (xd == nullptr) return MK_OK;
    // If the id copy succeeds but the tag copy fails, the id stays set, and a later call fills in
    // only the tag.
    if (!copy_if_empty(&xd->atu_id, album->tui_id) || !copy_if_empty(&xd->atu_tag, album->tui_tag))
        return MK_ERR_META_NOMEM;
    mk_error e = translate_genre(xd, album->genre_v1_id);
    if (e != MK_OK) return e;
    *out = xd;
    return MK_OK;
}

mk_error mk_track_get_genre(mk_track* track, mk_xd_record** out) {
    if (track == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    if (track->xd == nullptr) return MK_OK;
    mk_error e = translate_genre(track->xd, track->genre_v1_id);
    if (e != MK_OK) return e;
    *out = track->xd;
    return MK_OK;
}

// Clears the cached display first. An error from mk_album_get_genre then leaves both the cache and
// *out null.
mk_error mk_album_get_genre_display(mk_album* album, const char** out) {
    if (album == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    mk_str_free(&album->genre_display);
    *out = nullptr;
    mk_xd_record* xd = nullptr;
    mk_error e = mk_album_get_genre(album, &xd);
    if (e != MK_OK) return e;
    return genre_display(&album->genre_display, xd, out);
}

mk_error mk_track_get_genre_display(mk_track* track, const char** out) {
    if (track == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    mk_str_free(&track->genre_display);
    *out = nullptr;
    mk_xd_record* xd = nullptr;
    mk_error e = mk_track_get_genre(track, &xd);
    if (e != MK_OK) return e;
    return genre_display(&track->genre_display, xd, out);
}

// Returns the raw V1 genre id text as received, even after translation has set a V2 id in the
// extended record.
mk_error mk_album_get_genre_id(const mk_album* album, const char** out) {
    return get_field(album, &mk_album::genre_v1_id, out);
}

mk_error mk_track_get_genre_id(const mk_track* track, const char** out) {
    return get_field(track, &mk_track::genre_v1_id, out);
}

// ---------------------------------------------------------------------------------------------
// Album fields and tracks

bool mk_ord_number(const char* ord, uint32_t* out) {
    // An empty text is rejected before parsing, and the parse is decimal over the whole string
    // length. "7" gives 7, while null and "" give false without touching *out.
    return ord != nullptr && *ord != '\0' && mk_str_parse_u32(ord, std::strlen(ord), 10, out) == MK_OK;
}

mk_error mk_album_get_date(const mk_album* album, const char** out) {
    return get_field(album, &mk_album::date, out);
}

// The track count as stated in the answer text, which can differ from the number of track records
// counted by mk_album_get_track_count.
mk_error mk_album_get_track_cnt(const mk_album* album, const char** out) {
    return get_field(album, &mk_album::stated_track_count, out);
}

mk_error mk_album_get_track_count(const mk_album* album, uint32_t* out) {
    if (album == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    *out = album->tracks != nullptr ? album->track_count : 0;
    return MK_OK;
}

mk_error mk_album_get_track(const mk_album* album, uint32_t index, mk_track** out) {
    if (album == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    // An album without a tracks array succeeds with null for any index; with an array, an index at
    // or past track_count is a bad argument.
    if (album->tracks == nullptr) return MK_OK;
    if (index >= album->track_count) return MK_ERR_META_BAD_ARG;
    *out = album->tracks[index];
    return MK_OK;
}

// Searches linearly for the first track whose ORD parses to the number; tracks without a numeric
// ORD never match. No tracks array gives MK_ERR_META_REQUIRED, while no match succeeds with null.
mk_error mk_album_find_track_by_ord(const mk_album* album, uint32_t number, mk_track** out) {
    if (album == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    if (album->tracks == nullptr) return MK_ERR_META_REQUIRED;
    for (uint32_t i = 0; i < album->track_count; ++i) {
        uint32_t ord = 0;
        mk_track* t = album->tracks[i];
        if (t != nullptr && mk_ord_number(t->ord, &ord) && ord == number) {
            *out = t;
            break;
        }
    }
    return MK_OK;
}

mk_error mk_track_get_ord(const mk_track* track, const char** out) {
    return get_field(track, &mk_track::ord, out);
}

mk_error mk_album_get_tui_id(const mk_album* album, const char** out) {
    return get_field(album, &mk_album::tui_id, out);
}

mk_error mk_album_get_tui_tag(const mk_album* album, const char** out) {
    return get_field(album, &mk_album::tui_tag, out);
}

// Built once with number 0 and cached on the album. mk_compound_id_build rejects a null or empty
// TUI id or tag with MK_ERR_CID_BAD_ARG. A failed build leaves the cache null, so the next call
// tries again.
mk_error mk_album_get_compound_id(mk_album* album, const char** out) {
    if (album == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    if (album->compound_id == nullptr) {
        mk_error e = mk_compound_id_build(0, album->tui_id, album->tui_tag, &album->compound_id);
        if (e != MK_OK) return e;
    }
    *out = album->compound_id;
    return MK_OK;
}

// Built once from the track number and cached, after the same TUI id and tag checks as the album.
// For example, ORD "12" puts "12" into the 'Y' field. A value that parses but exceeds INT32_MAX
// cannot pass to the int32_t builder and gives MK_ERR_CID_FORMAT.
mk_error mk_track_get_compound_id(mk_track* track, const char** out) {
    if (track == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    if (track->compound_id == nullptr) {
        if (track->ord == nullptr) return MK_ERR_META_REQUIRED;
        uint32_t number = 0;
        // An ORD that is no track number makes no identifier.
        if (!mk_ord_number(track->ord, &number) || number > INT32_MAX) return MK_ERR_CID_FORMAT;
        mk_error e = mk_compound_id_build(static_cast<int32_t>(number), track->tui_id, track->tui_tag,
                                          &track->compound_id);
        if (e != MK_OK) return e;
    }
    *out = track->compound_id;
    return MK_OK;
}

// ---------------------------------------------------------------------------------------------
// External ids

mk_error mk_album_find_data_source(const mk_album* album, const char* source, const char* type,
                                   mk_xid** out) {
    // Returns the first non-null xid that passes both filters, comparing case-insensitively; a
    // null filter accepts every entry. An album without extended data or xids succeeds with null.
    if (album == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    if (album->xd == nullptr || album->xd->xids == nullptr) return MK_OK;
    const mk_xid_array* xids = album->xd->xids;
    for (uint32_t i = 0; i < xids->count; ++i) {
        mk_xid* x = xids->items[i];
        if (x == nullptr) continue;
        if (source != nullptr && x->datasource != nullptr && mk_str_icompare(x->datasource, source) != 0)
            continue;
        if (type != nullptr && x->datatype != nullptr && mk_str_icompare(x->datatype, type) != 0) continue;
        *out = x;
        break;
    }
    return MK_OK;
}

// *out is cleared before the album is checked. Errors from the search pass through unchanged, and
// a search without a match succeeds with null.
mk_error mk_album_get_source_id(const mk_album* album, const char* source, const char* type,
                                const char** out) {
    if (out == nullptr) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    mk_xid* x = nullptr;
    mk_error e = mk_album_find_data_source(album, source, type, &x);
    if (e == MK_OK && x != nullptr) *out = x->idstr;
    return e;
}

mk_error mk_xid_get_idstr(const mk_xid* xid, const char** out) { return get_field(xid, &mk_xid::idstr, out); }

mk_error mk_xid_get_token(const mk_xid* xid, const char** out) { return get_field(xid, &mk_xid::token, out); }

// ---------------------------------------------------------------------------------------------
// Credits

mk_error mk_handle_get_value(const mk_album* album, mk_credit_list** out) {
    // These list accessors report protocol codes instead of metadata codes. An absent credit list
    // sets *out to null and returns MK_ERR_PROTOCOL_NOT_FOUND.
    if (album == nullptr || out == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    *out = album->credits;
    return album->credits != nullptr ? MK_OK : MK_ERR_PROTOCOL_NOT_FOUND;
}

mk_error mk_handle_get_value(const mk_track* track, mk_credit_list** out) {
    if (track == nullptr || out == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    *out = track->credits;
    return track->credits != nullptr ? MK_OK : MK_ERR_PROTOCOL_NOT_FOUND;
}

// Hands out the credit's names array itself, borrowed.
mk_error mk_ref_copy(const mk_credit* credit, mk_representation_array** out) {
    if (credit == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    *out = credit->names;
    return MK_OK;
}

mk_error mk_ptr_array_get_count(const mk_credit_list* list, uint32_t* out) {
    if (list == nullptr || out == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    *out = list->count;
    return MK_OK;
}

// An index at or past count is a bad argument and leaves *out untouched. A null slot sets *out to
// null and gives MK_ERR_PROTOCOL_NOT_FOUND.
mk_error mk_ptr_array_get_item(const mk_credit_list* list, uint32_t index, mk_credit** out) {
    if (list == nullptr || out == nullptr || index >= list->count) return MK_ERR_PROTOCOL_BAD_ARG;
    *out = list->items[index];
    return *out != nullptr ? MK_OK : MK_ERR_PROTOCOL_NOT_FOUND;
}

mk_error mk_credit_get_role_id(const mk_credit* credit, const char** out) {
    return get_field(credit, &mk_credit::role_id, out);
}

// Stores the state as given, with no range check; mk_album_get_fetch_state reads it back
// unchanged.
mk_error mk_album_set_fetch_state(mk_album* album, uint32_t state) {
    if (album == nullptr) return MK_ERR_META_BAD_ARG;
    album->fetch_state = state;
    return MK_OK;
}

mk_error mk_album_get_fetch_state(const mk_album* album, uint32_t* out) {
    if (album == nullptr || out == nullptr) return MK_ERR_META_BAD_ARG;
    *out = album->fetch_state;
    return MK_OK;
}
