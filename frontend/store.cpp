// The lookup result store: slot array, album parsing, cover-art references and field getters.
//
// Relies on the album model (kit/online/album.h) for every text it copies, on the lists for genre
// names and categories, and on the content module for cover-art links and images. Every text the
// store keeps is its own mk_str_dup copy, so albums can be released right after parsing.
#include "frontend/store.h"

#include <array>
#include <climits>
#include <initializer_list>

#include "frontend/compound_id.h"
#include "kit/localdb/lists.h"
#include "kit/online/content.h"
#include "kit/online/xd.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/socket.h"
#include "kit/runtime/str.h"

namespace {

// A slot array: pointers to stored albums, null for an empty slot, and whether the albums were
// stored with their tracks.
struct slot_array {
    mk_stored_album** slots = nullptr;
    uint32_t count = 0;
    uint32_t with_tracks = 0;
};

// The store the interface reads, and the pending array that a transfer makes the store.
slot_array g_store;
slot_array g_pending;

constexpr const char* k_reading_key = "aim-yomi";
constexpr const char* k_alias_key = "aim-betsumei";
constexpr const char* k_secondary_source = "discotrove";
constexpr const char* k_genre_list = "Genre";
constexpr uint32_t k_link_fields_only = 2;  // MKXD text of the content links alone

// The number written by the leading decimal digits of a text, after blanks and one sign; 0 for a
// text without such digits. Values beyond 32 bits saturate rather than wrap.
int32_t leading_decimal(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int32_t>(value);
}

bool present(const char* text) { return text != nullptr && *text != '\0'; }

// Copies a non-empty text into an empty field; false only when memory fails.
bool copy_text(const char* text, char** field) {
    if (!present(text)) return true;
    *field = mk_str_dup(text);
    return *field != nullptr;
}

// A getter that ran out of memory: the text it could not give is not an absent text, so the parse
// fails instead of storing the album without it.
bool out_of_memory(mk_error e) { return mk_err_code(e) == MK_ERR_NOMEM; }

// A text from a getter, or null when the getter has none; `nomem` is raised when it ran out of memory.
template <typename Record, typename Getter>
const char* text_of(Record* record, Getter getter, bool& nomem) {
    const char* text = nullptr;
    const mk_error e = getter(record, &text);
    if (e == MK_OK) return text;
    nomem = nomem || out_of_memory(e);
    return nullptr;
}
template <typename Record>
const char* variant_of(Record* record, const char* key, bool& nomem) {
    return text_of(
        record, [key](Record* r, const char** out) { return mk_artist_get_variant(r, key, out); }, nomem);
}
template <typename Record, typename Getter>
const char* reading_of(Record* record, Getter getter, bool& nomem) {
    return text_of(
        record, [getter](Record* r, const char** out) { return getter(r, k_reading_key, out); }, nomem);
}

// Genre id, its name from the "Genre" list and the category of the display text. An id or a
// display text the lists do not know leaves the name or category empty. False when memory fails,
// in a list lookup or a copy.
bool fill_genre(const char* id_text, const char* display, int32_t* id, char** name, char** display_copy,
                int32_t* category) {
    if (present(id_text)) {
        *id = leading_decimal(id_text);
        mk_list_elem* element = nullptr;
        const mk_error e =
            mk_lists_get_element_by_id_string(mk_lists_find_list_id(k_genre_list), id_text, &element);
        if (out_of_memory(e)) return false;
        if (e == MK_OK && element != nullptr) {
            const char* text = nullptr;
            const bool copied = mk_list_elem_get_display(element, &text) != MK_OK || copy_text(text, name);
            mk_list_elem_release(nullptr, element);
            if (!copied) return false;
        }
    }
    if (present(display)) {
        if (!copy_text(display, display_copy)) return false;
        uint8_t found = 0;
        uint32_t category_id = 0;
        const mk_error e = mk_lists_display_to_category_id(display, &found, &category_id);
        if (out_of_memory(e)) return false;
        if (e == MK_OK && found) *category = static_cast<int32_t>(category_id);
    }
    return true;
}

// TUI id and tag from a compound identifier; a token that does not split leaves both empty. False
// when memory fails.
bool split_into(const char* token, char** tui_id, char** tui_tag) {
    const mk_api_result r = mk_api_compound_id_split_checked(token, tui_id, tui_tag);
    if (r == MK_API_OK) return true;
    *tui_id = nullptr;
    *tui_tag = nullptr;
    return r != MK_API_NOMEM;
}

bool release(char** text) {
    if (*text == nullptr) return true;
    const bool ok = mk_mem_free(*text) == MK_OK;
    *text = nullptr;
    return ok;
}

// The text fields of a track entry and of an album, so that releasing and copying miss none.
std::array<char**, 9> text_fields(mk_stored_track* t) {
    return {&t->title,         &t->artist, &t->title_reading, &t->artist_reading, &t->genre_name,
            &t->genre_display, &t->tui_id, &t->tui_tag,       &t->artist_alias};
}
std::array<char**, 11> text_fields(mk_stored_album* a) {
    return {&a->title,  &a->artist,     &a->title_reading, &a->artist_reading, &a->artist_alias, &a->tui_tag,
            &a->tui_id, &a->genre_name, &a->genre_display, &a->cover_ref,      &a->secondary_id};
}

bool release_track(mk_stored_track* t) {
    bool ok = true;
    for (char** text : text_fields(t)) ok = release(text) && ok;
    t->genre_id = 0;
    t->genre_category_id = 0;
    return ok;
}

bool release_tracks(mk_stored_album* a) {
    bool ok = true;
    for (mk_stored_track& t : a->tracks) ok = release_track(&t) && ok;
    return ok;
}

// Releases every text of the album and the album itself, and empties its slot.
bool release_album(mk_stored_album** slot) {
    mk_stored_album* a = *slot;
    if (a == nullptr) return true;
    bool ok = true;
    for (char** text : text_fields(a)) ok = release(text) && ok;
    ok = release_tracks(a) && ok;
    ok = mk_mem_free(a) == MK_OK && ok;
    *slot = nullptr;
    return ok;
}

bool fill_track(mk_track* track, mk_stored_track* entry) {
    bool nomem = false;
    if (!copy_text(text_of(track, mk_track_get_title_display, nomem), &entry->title) ||
        !copy_text(text_of(track, mk_track_get_primary_artist_name, nomem), &entry->artist) ||
        !copy_text(reading_of(track, mk_track_get_title_reading, nomem), &entry->title_reading) ||
        !copy_text(variant_of(track, k_reading_key, nomem), &entry->artist_reading) ||
        !copy_text(variant_of(track, k_alias_key, nomem), &entry->artist_alias))
        return false;
    const char* genre_id = text_of(track, mk_track_get_genre_id, nomem);
    const char* genre_display = text_of(track, mk_track_get_genre_display, nomem);
    if (!fill_genre(genre_id, genre_display, &entry->genre_id, &entry->genre_name, &entry->genre_display,
                    &entry->genre_category_id))
        return false;
    if (!split_into(text_of(track, mk_track_get_compound_id, nomem), &entry->tui_id, &entry->tui_tag))
        return false;
    return !nomem;
}

// The number of track records the album holds, at most 99.
uint32_t track_records(mk_album* album) {
    uint32_t records = 0;
    if (mk_album_get_track_count(album, &records) != MK_OK) records = 0;
    return records > MK_MAX_TRACKS ? MK_MAX_TRACKS : records;
}

// The entries of the album's track records; false when memory fails.
bool fill_tracks(mk_album* album, mk_stored_album* a) {
    const uint32_t records = track_records(album);
    for (uint32_t t = 1; t <= records; ++t) {
        mk_track* track = nullptr;
        const mk_error e = mk_album_get_track(album, t - 1, &track);
        if (out_of_memory(e)) return false;
        if (e != MK_OK || track == nullptr) continue;
        if (!fill_track(track, &a->tracks[t - 1])) return false;
    }
    return true;
}

// Everything but the slot search: false when memory fails, in a getter or a copy.
bool fill_album(mk_album* album, mk_stored_album* a, bool with_tracks, const char* tui_id,
                const char* tui_tag) {
    bool nomem = false;
    if (!copy_text(text_of(album, mk_album_get_title_display, nomem), &a->title) ||
        !copy_text(text_of(album, mk_album_get_primary_artist_name, nomem), &a->artist) ||
        !copy_text(reading_of(album, mk_album_get_title_reading, nomem), &a->title_reading) ||
        !copy_text(variant_of(album, k_reading_key, nomem), &a->artist_reading) ||
        !copy_text(variant_of(album, k_alias_key, nomem), &a->artist_alias))
        return false;

    if (tui_id != nullptr) {
        if (!copy_text(tui_id, &a->tui_id) || !copy_text(tui_tag, &a->tui_tag)) return false;
    } else if (!split_into(text_of(album, mk_album_get_compound_id, nomem), &a->tui_id, &a->tui_tag)) {
        return false;
    }

    // The stated count when it is a usable number, else the records the answer really holds.
    const uint32_t records = track_records(album);
    const int32_t stated = leading_decimal(text_of(album, mk_album_get_track_cnt, nomem));
    if (stated > static_cast<int32_t>(MK_MAX_TRACKS))
        a->track_count = MK_MAX_TRACKS;
    else if (stated > 0)
        a->track_count = stated;
    else
        a->track_count = static_cast<int32_t>(records);

    const char* genre_id = text_of(album, mk_album_get_genre_id, nomem);
    const char* genre_display = text_of(album, mk_album_get_genre_display, nomem);
    if (!fill_genre(genre_id, genre_display, &a->genre_id, &a->genre_name, &a->genre_display,
                    &a->genre_category_id))
        return false;
    a->year = leading_decimal(text_of(album, mk_album_get_date, nomem));

    const char* secondary = text_of(
        album,
        [](mk_album* r, const char** out) {
            return mk_album_get_source_id(r, k_secondary_source, nullptr, out);
        },
        nomem);
    if (!copy_text(secondary, &a->secondary_id) || nomem) return false;

    return !with_tracks || fill_tracks(album, a);
}

mk_stored_album* album_in(const slot_array& array, int32_t slot) {
    if (slot < 0 || static_cast<uint32_t>(slot) >= array.count) return nullptr;
    return array.slots[slot];
}
mk_stored_album* album_in(int32_t slot) { return album_in(g_store, slot); }

// A slot array of n empty slots in place of the one given, which must be released already.
mk_api_result alloc_array(slot_array* array, uint32_t n) {
    *array = {};
    if (n == 0) return MK_API_OK;
    array->slots = static_cast<mk_stored_album**>(mk_mem_calloc(sizeof(mk_stored_album*) * n));
    if (array->slots == nullptr) return MK_API_NOMEM;
    array->count = n;
    return MK_API_OK;
}

// Releases every album of the array and the array itself; 2 when a release fails.
mk_api_result release_array(slot_array* array) {
    for (uint32_t slot = 0; slot < array->count; ++slot)
        if (!release_album(&array->slots[slot])) return MK_API_NOMEM;
    const bool ok = array->slots == nullptr || mk_mem_free(array->slots) == MK_OK;
    *array = {};
    return ok ? MK_API_OK : MK_API_NOMEM;
}

mk_api_result parse_into(slot_array* array, mk_album* album, int32_t slot_count, int with_tracks,
                         const char* tui_id, const char* tui_tag, int32_t* stored_slot) {
    if (stored_slot != nullptr) *stored_slot = -1;
    if (album == nullptr || slot_count < 0) return MK_API_BAD_ARG;
    if (tui_id != nullptr && *tui_id == '\0') return MK_API_BAD_ARG;
    array->with_tracks = with_tracks != 0 ? 1 : 0;

    // Never past the array that really exists, whatever the caller counts.
    const uint32_t limit = static_cast<uint32_t>(slot_count) < array->count ? slot_count : array->count;
    uint32_t slot = 0;
    while (slot < limit && array->slots[slot] != nullptr) ++slot;
    if (slot == limit) return MK_API_OK;

    mk_stored_album*& a = array->slots[slot];
    a = static_cast<mk_stored_album*>(mk_mem_calloc(sizeof(mk_stored_album)));
    if (a == nullptr) return MK_API_NOMEM;
    if (!fill_album(album, a, array->with_tracks != 0, tui_id, tui_tag)) {
        release_album(&a);
        return MK_API_NOMEM;
    }
    if (stored_slot != nullptr) *stored_slot = static_cast<int32_t>(slot);
    return MK_API_OK;
}

// Gives each empty text field of `to` a copy of the same field of `from`; false when a copy fails.
template <typename Record>
bool copy_texts(Record* from, Record* to) {
    const auto source = text_fields(from);
    const auto target = text_fields(to);
    for (size_t i = 0; i < source.size(); ++i)
        if (!copy_text(*source[i], target[i])) return false;
    return true;
}

// Copies every field of one stored album, its track entries included, into an empty one; false
// when a copy fails.
bool copy_album(mk_stored_album* from, mk_stored_album* to) {
    to->year = from->year;
    to->genre_id = from->genre_id;
    to->genre_category_id = from->genre_category_id;
    to->track_count = from->track_count;
    if (!copy_texts(from, to)) return false;
    for (uint32_t t = 0; t < MK_MAX_TRACKS; ++t) {
        to->tracks[t].genre_id = from->tracks[t].genre_id;
        to->tracks[t].genre_category_id = from->tracks[t].genre_category_id;
        if (!copy_texts(&from->tracks[t], &to->tracks[t])) return false;
    }
    return true;
}

}  // namespace

void mk_store_reset() {
    g_store = {};
    g_pending = {};
    mk_net_set_last_error(0);
}

mk_api_result mk_store_alloc(uint32_t n) {
    if (g_store.slots != nullptr) release_array(&g_store);
    return alloc_array(&g_store, n);
}

mk_api_result mk_store_parse_album(mk_album* album, int32_t slot_count, int with_tracks, const char* tui_id,
                                   const char* tui_tag, int32_t* stored_slot) {
    return parse_into(&g_store, album, slot_count, with_tracks, tui_id, tui_tag, stored_slot);
}

mk_api_result mk_store_set_cover_ref(const mk_content_record* content, int32_t slot) {
    mk_stored_album* a = album_in(slot);
    if (content == nullptr || a == nullptr) return MK_API_BAD_ARG;
    if (a->cover_ref != nullptr) return MK_API_OK;

    mk_xd_record* xd = nullptr;
    char* text = nullptr;
    mk_error e = mk_xd_create(&xd);
    if (e == MK_OK) e = mk_content_to_xd(content, xd);
    if (e == MK_OK) e = mk_xd_encode(xd, k_link_fields_only, &text);
    if (e == MK_OK && present(text)) {
        a->cover_ref = mk_str_dup(text);
        if (a->cover_ref == nullptr) e = MK_ERR_LOCAL_LOOKUP_NOMEM;
    }
    mk_xd_blob_free(&text);
    mk_xd_free(&xd);
    return mk_err_code(e) == MK_ERR_NOMEM ? MK_API_NOMEM : MK_API_OK;
}

mk_api_result mk_store_copy_image(const mk_content_record* content, uint8_t* buffer, uint32_t size,
                                  uint32_t* length) {
    if (length != nullptr) *length = 0;
    if (content == nullptr || buffer == nullptr || length == nullptr || size < 1) return MK_API_BAD_ARG;
    uint8_t fetched = 0;
    if (mk_cover_get_fetched(content, &fetched) != MK_OK || !fetched) return MK_API_OK;
    uint32_t image_length = 0;
    const uint8_t* image = nullptr;
    if (mk_cover_get_image_size(content, &image_length) != MK_OK ||
        mk_cover_get_image(content, &image) != MK_OK || image == nullptr)
        return MK_API_OK;
    if (image_length > size) return MK_API_TOO_SMALL;
    mk_mem_copy(buffer, image, image_length);
    *length = image_length;
    return MK_API_OK;
}

int mk_store_has_tracks(uint32_t* with_tracks) {
    if (with_tracks != nullptr) *with_tracks = g_store.with_tracks;
    return g_store.slots != nullptr ? 1 : 0;
}

uint32_t mk_store_slot_count() { return g_store.count; }

mk_api_result mk_store_get_album_field(uint32_t index, int32_t slot, const void** value) {
    if (value == nullptr) return MK_API_BAD_ARG;
    *value = nullptr;
    const mk_stored_album* a = album_in(slot);
    if (a == nullptr) return MK_API_BAD_ARG;
    switch (index) {
        // clang-format off
        case MK_STORE_ALBUM_TITLE: *value = a->title; break;
        case MK_STORE_ALBUM_TITLE_READING: *value = a->title_reading; break;
        case MK_STORE_ALBUM_ARTIST: *value = a->artist; break;
        case MK_STORE_ALBUM_ARTIST_READING: *value = a->artist_reading; break;
        case MK_STORE_ALBUM_ARTIST_ALIAS: *value = a->artist_alias; break;
        case MK_STORE_ALBUM_SECONDARY_ID: *value = a->secondary_id; break;
        case MK_STORE_ALBUM_GENRE_ID: *value = &a->genre_id; break;
        case MK_STORE_ALBUM_GENRE_NAME: *value = a->genre_name; break;
        case MK_STORE_ALBUM_GENRE_CATEGORY_ID: *value = &a->genre_category_id; break;
        case MK_STORE_ALBUM_GENRE_DISPLAY: *value = a->genre_display; break;
        case MK_STORE_ALBUM_YEAR: *value = &a->year; break;
        case MK_STORE_ALBUM_TUI_ID: *value = a->tui_id; break;
        case MK_STORE_ALBUM_TUI_TAG: *value = a->tui_tag; break;
        case MK_STORE_ALBUM_COVER_REF: *value = a->cover_ref; break;
        default: return MK_API_BAD_ARG;
            // clang-format on
    }
    return MK_API_OK;
}

mk_api_result mk_store_get_track_field(uint32_t index, int32_t match, int32_t track, const void** value) {
    if (value == nullptr) return MK_API_BAD_ARG;
    *value = nullptr;
    const mk_stored_album* a = match >= 1 ? album_in(match - 1) : nullptr;
    if (a == nullptr || track < 1 || track > static_cast<int32_t>(MK_MAX_TRACKS)) return MK_API_BAD_ARG;
    const mk_stored_track& t = a->tracks[track - 1];
    switch (index) {
        // clang-format off
        case MK_STORE_TRACK_ARTIST_READING: *value = t.artist_reading; break;
        case MK_STORE_TRACK_COUNT: *value = &a->track_count; break;
        case MK_STORE_TRACK_TITLE: *value = t.title; break;
        case MK_STORE_TRACK_TITLE_READING: *value = t.title_reading; break;
        case MK_STORE_TRACK_ARTIST: *value = t.artist; break;
        case MK_STORE_TRACK_GENRE_ID: *value = &t.genre_id; break;
        case MK_STORE_TRACK_GENRE_NAME: *value = t.genre_name; break;
        case MK_STORE_TRACK_GENRE_CATEGORY_ID: *value = &t.genre_category_id; break;
        case MK_STORE_TRACK_GENRE_DISPLAY: *value = t.genre_display; break;
        case MK_STORE_TRACK_TUI_ID: *value = t.tui_id; break;
        case MK_STORE_TRACK_TUI_TAG: *value = t.tui_tag; break;
        default: return MK_API_BAD_ARG;
            // clang-format on
    }
    return MK_API_OK;
}

mk_api_result mk_store_clear() {
    const mk_api_result pending = release_array(&g_pending);
    const mk_api_result store = release_array(&g_store);
    return pending != MK_API_OK ? pending : store;
}

mk_api_result mk_store_free_array() {
    const bool ok = g_store.slots == nullptr || mk_mem_free(g_store.slots) == MK_OK;
    g_store = {};
    return ok ? MK_API_OK : MK_API_NOMEM;
}

mk_api_result mk_store_copy_album(int32_t from, int32_t to) {
    mk_stored_album* source = album_in(from);
    if (source == nullptr || to < 0 || static_cast<uint32_t>(to) >= g_store.count || from == to)
        return MK_API_BAD_ARG;
    auto* copy = static_cast<mk_stored_album*>(mk_mem_calloc(sizeof(mk_stored_album)));
    if (copy == nullptr) return MK_API_NOMEM;
    if (!copy_album(source, copy)) {
        release_album(&copy);
        return MK_API_NOMEM;
    }
    if (!release_album(&g_store.slots[to])) {
        release_album(&copy);
        return MK_API_NOMEM;
    }
    g_store.slots[to] = copy;
    return MK_API_OK;
}

mk_api_result mk_store_parse_tracks(mk_album* album, int32_t slot) {
    mk_stored_album* a = album_in(slot);
    if (album == nullptr || a == nullptr) return MK_API_BAD_ARG;
    if (!release_tracks(a)) return MK_API_NOMEM;
    if (!fill_tracks(album, a)) {
        release_tracks(a);
        return MK_API_NOMEM;
    }
    return MK_API_OK;
}

mk_api_result mk_store_free_tracks() {
    bool ok = true;
    for (uint32_t slot = 0; slot < g_store.count; ++slot)
        if (g_store.slots[slot] != nullptr) ok = release_tracks(g_store.slots[slot]) && ok;
    g_store.with_tracks = 0;
    return ok ? MK_API_OK : MK_API_NOMEM;
}

mk_api_result mk_store_pending_alloc(uint32_t n) {
    if (g_pending.slots != nullptr) release_array(&g_pending);
    return alloc_array(&g_pending, n);
}

mk_api_result mk_store_pending_parse_album(mk_album* album, int32_t slot_count, int with_tracks,
                                           const char* tui_id, const char* tui_tag, int32_t* stored_slot) {
    return parse_into(&g_pending, album, slot_count, with_tracks, tui_id, tui_tag, stored_slot);
}

uint32_t mk_store_pending_count() { return g_pending.count; }

mk_api_result mk_store_pending_release(int32_t slot) {
    if (slot < 0 || static_cast<uint32_t>(slot) >= g_pending.count) return MK_API_BAD_ARG;
    return release_album(&g_pending.slots[slot]) ? MK_API_OK : MK_API_NOMEM;
}

mk_api_result mk_store_pending_release_last() {
    for (uint32_t slot = g_pending.count; slot > 0; --slot)
        if (g_pending.slots[slot - 1] != nullptr)
            return release_album(&g_pending.slots[slot - 1]) ? MK_API_OK : MK_API_NOMEM;
    return MK_API_OK;
}

mk_api_result mk_store_pending_release_all() { return release_array(&g_pending); }

mk_api_result mk_store_pending_transfer(const int32_t* ranks, uint32_t count) {
    if (g_pending.slots == nullptr || ranks == nullptr || count != g_pending.count) return MK_API_BAD_ARG;
    slot_array ordered;
    if (alloc_array(&ordered, count) != MK_API_OK) return MK_API_NOMEM;
    ordered.with_tracks = g_pending.with_tracks;
    // The filled pending slots by ascending rank, equal ranks in pending order: each round takes the
    // smallest (rank, slot) after the one taken last. A result has at most a few slots.
    auto before = [&](uint32_t a, uint32_t b) {
        return ranks[a] < ranks[b] || (ranks[a] == ranks[b] && a < b);
    };
    uint32_t placed = 0;
    for (int64_t last = -1;; ++placed) {
        int64_t best = -1;
        for (uint32_t slot = 0; slot < count; ++slot) {
            if (g_pending.slots[slot] == nullptr) continue;
            if (last >= 0 && !before(static_cast<uint32_t>(last), slot)) continue;
            if (best < 0 || before(slot, static_cast<uint32_t>(best))) best = slot;
        }
        if (best < 0) break;
        ordered.slots[placed] = g_pending.slots[best];
        last = best;
    }

    if (release_array(&g_store) != MK_API_OK) {
        mk_mem_free(ordered.slots);
        return MK_API_NOMEM;
    }
    g_store = ordered;
    mk_mem_free(g_pending.slots);
    g_pending = {};
    return MK_API_OK;
}
