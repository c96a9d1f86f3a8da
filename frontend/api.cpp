// The lookup front end's interface: the operation-state cell, the cancels, and the conversion of
// stored albums and tracks into the records the application receives.
//
// The state cell and the two cancel flags are the only cells another thread touches. An operation
// takes the cell with a compare-and-exchange from 0 and every exit writes 0 again (an Operation
// guard), so a failure can never leave the front end busy. A cancel moves 5 to 6 or 19 to 20 in one
// compare-and-exchange: once the operation has ended it finds 0 and changes nothing.
#include "frontend/api.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "frontend/cancel.h"
#include "frontend/codemap.h"
#include "frontend/compound_id.h"
#include "frontend/core.h"
#include "frontend/driver.h"
#include "frontend/store.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/socket.h"
#include "kit/runtime/str.h"
#include "kit/runtime/timebase.h"
#include "textconv/text.h"

namespace {

// Starts as not started. mk_api_init sets it to idle, and an operation can take it only after a
// start has finished.
std::atomic<uint32_t> g_state{MK_API_STATE_NOT_STARTED};
std::atomic<uint32_t>& g_lookup_cancel = mk_api_lookup_cancel_cell();
std::atomic<uint32_t>& g_cover_cancel = mk_api_cover_cancel_cell();
// Becomes true only at the end of mk_api_init and false again at shutdown. Operation checks it
// before the compare-and-exchange, so every operation is refused until a start has finished.
std::atomic<bool> g_started{false};

// Worker-side cells: only the operation that holds the state cell touches them.
uint32_t g_mode = MK_TEXT_UTF16LE;
// The list the last lookup handed out, with its length. mk_api_free_albums accepts only this exact
// pointer and count.
mk_api_album** g_albums = nullptr;
uint32_t g_album_count = 0;
int32_t* g_match_map = nullptr;  // slot of the stored album behind each handed-out match
// The one tracks record last handed out. The next mk_api_get_tracks frees it before building
// another.
mk_api_tracks* g_tracks = nullptr;

// Longest folder, counting the separator the kit adds when the folder has none.
constexpr size_t k_folder_max = 127;

// Holds the state cell for one operation; every way out writes 0 and lowers the operation's flag.
class Operation {
  public:
    Operation(uint32_t state, std::atomic<uint32_t>* flag = nullptr) : flag_(flag) {
        uint32_t idle = MK_API_STATE_IDLE;
        // The state moves only from idle. An operation started while another holds the cell finds
        // taken_ false and returns without touching the cell.
        taken_ = g_started.load() && g_state.compare_exchange_strong(idle, state);
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    ~Operation() {
        // Only the guard that took the cell writes idle and lowers the flag, so a refused call
        // never resets another operation's state.
        if (!taken_) return;
        g_state.store(MK_API_STATE_IDLE);
        if (flag_ != nullptr) flag_->store(0);
    }
    bool taken() const { return taken_; }

  private:
    std::atomic<uint32_t>* flag_;
    bool taken_ = false;
};

// Start of a lookup or cover fetch: the flag and the network layer's cancel cell and last error go
// down, so nothing left over from an earlier operation stops this one. A cancel that moved the
// state in the meantime has its flag raised again.
void begin_cancellable(std::atomic<uint32_t>* flag, uint32_t cancelled_state) {
    flag->store(0);
    mk_net_cancel_clear();
    mk_net_set_last_error(0);
    // A cancel that lands between taking the cell and this point has already moved the state, for
    // example to MK_API_STATE_LOOKUP_CANCEL. The flag and the network cancel go up again, so the
    // cancel is not lost.
    if (g_state.load() == cancelled_state) {
        flag->store(1);
        mk_net_cancel();
    }
}

bool folder_fits(const char* folder) {
    if (folder == nullptr || *folder == '\0') return false;
    const size_t length = std::strlen(folder);
    const char last = folder[length - 1];
    const bool has_separator = last == '/' || last == '\\';
    // A 4-byte folder with no separator counts as 5 and fits. A 127-byte folder ending in '/'
    // fits, but one without the separator counts as 128 and is refused. A null or empty folder is
    // always refused.
    return length + (has_separator ? 0 : 1) <= k_folder_max;
}

bool release(char** text) {
    if (*text == nullptr) return true;
    // A null text counts as released. The pointer is nulled even when the free fails, so it is
    // never freed twice.
    const bool ok = mk_mem_free(*text) == MK_OK;
    *text = nullptr;
    return ok;
}

bool release_album(mk_api_album** slot) {
    mk_api_album* a = *slot;
    if (a == nullptr) return true;
    bool ok = true;
    for (char** text : {&a->secondary_id, &a->title, &a->title_reading, &a->artist, &a->artist_reading,
                        &a->compound_id, &a->genre_name, &a->genre_display, &a->cover_ref})
        ok = release(text) && ok;
    // On any failure the record and its slot stay in place, and the caller sees false.
    if (!ok) return false;
    *slot = nullptr;
    return mk_mem_free(a) == MK_OK;
}

// Every album, then the list; the list goes only when every album went.
bool release_albums() {
    bool ok = true;
    for (uint32_t i = 0; i < g_album_count && g_albums != nullptr; ++i)
        ok = release_album(&g_albums[i]) && ok;
    if (!ok) return false;
    if (g_albums != nullptr && mk_mem_free(g_albums) != MK_OK) return false;
    g_albums = nullptr;
    g_album_count = 0;
    // The match map goes last. If it cannot be freed the call reports false, although the album
    // list is already gone.
    if (g_match_map != nullptr && mk_mem_free(g_match_map) != MK_OK) return false;
    g_match_map = nullptr;
    return true;
}

bool release_tracks() {
    mk_api_tracks* t = g_tracks;
    if (t == nullptr) return true;
    bool ok = true;
    // All MK_MAX_TRACKS rows are walked, not just count. Rows past count stay null from the zeroed
    // allocation and count as released.
    for (uint32_t i = 0; i < MK_MAX_TRACKS; ++i)
        for (char** text : {&t->artist[i], &t->title[i], &t->title_reading[i], &t->artist_reading[i],
                            &t->compound_id[i], &t->genre_name[i], &t->genre_display[i]})
            ok = release(text) && ok;
    if (!ok) return false;
    g_tracks = nullptr;
    return mk_mem_free(t) == MK_OK;
}

// Keeps the first failure of a record that is filled all the same.
void keep(mk_api_result* kept, mk_api_result r) {
    // Later failures are dropped: a NOMEM followed by a BAD_ARG leaves NOMEM.
    if (*kept == MK_API_OK) *kept = r;
}

mk_api_result convert(const void* text, char** out) {
    const char* utf8 = static_cast<const char*>(text);
    // Absent or empty text leaves *out as it was, null in a freshly zeroed record, and counts as
    // no failure. The converted length is not used.
    if (utf8 == nullptr || *utf8 == '\0') return MK_API_OK;
    uint32_t length = 0;
    return static_cast<mk_api_result>(
        mk_text_convert(utf8, static_cast<uint32_t>(std::strlen(utf8)), out, &length, g_mode));
}

mk_api_result copy(const void* text, char** out) {
    // Unlike convert, an empty string is copied as an empty string. Only a null field leaves *out
    // alone.
    if (text == nullptr) return MK_API_OK;
    *out = mk_str_dup(static_cast<const char*>(text));
    return *out != nullptr ? MK_API_OK : MK_API_NOMEM;
}

// The secondary id with its first mark replaced, as the secondary service expects it.
mk_api_result copy_secondary_id(const void* text, char** out) {
    mk_api_result r = copy(text, out);
    // Only a successful copy is rewritten. The new length is not kept because the rewrite writes
    // its own terminator.
    if (r == MK_API_OK && *out != nullptr) mk_api_replace_secondary_mark(*out, std::strlen(*out));
    return r;
}

uint32_t number(const void* value) {
    // The field is read as int32_t and reinterpreted, so -1 becomes 4294967295. An absent field
    // gives 0.
    return value != nullptr ? static_cast<uint32_t>(*static_cast<const int32_t*>(value)) : 0;
}

// A record without TUI id or tag simply has no compound identifier.
mk_api_result make_compound_id(int32_t n, const void* id, const void* tag, char** out) {
    const char* i = static_cast<const char*>(id);
    const char* t = static_cast<const char*>(tag);
    if (i == nullptr || *i == '\0' || t == nullptr || *t == '\0') return MK_API_OK;
    // n is 0 for an album and the track number for a track.
    return mk_api_compound_id_make(n, i, t, out);
}

mk_api_result fill_album(int32_t slot, mk_api_album* a) {
    mk_api_result kept = MK_API_OK;
    auto field = [slot](mk_store_album_field index) {
        // The getter's result is ignored. A field it cannot give leaves value null, which convert,
        // copy and number treat as absent.
        const void* value = nullptr;
        mk_store_get_album_field(index, slot, &value);
        return value;
    };
    keep(&kept, convert(field(MK_STORE_ALBUM_TITLE), &a->title));
    keep(&kept, convert(field(MK_STORE_ALBUM_TITLE_READING), &a->title_reading));
    keep(&kept, convert(field(MK_STORE_ALBUM_ARTIST), &a->artist));
    keep(&kept, convert(field(MK_STORE_ALBUM_ARTIST_READING), &a->artist_reading));
    a->year = number(field(MK_STORE_ALBUM_YEAR));
    a->genre_id = number(field(MK_STORE_ALBUM_GENRE_ID));
    a->genre_category_id = number(field(MK_STORE_ALBUM_GENRE_CATEGORY_ID));
    keep(&kept, convert(field(MK_STORE_ALBUM_GENRE_NAME), &a->genre_name));
    keep(&kept, convert(field(MK_STORE_ALBUM_GENRE_DISPLAY), &a->genre_display));
    keep(&kept, copy(field(MK_STORE_ALBUM_COVER_REF), &a->cover_ref));
    keep(&kept, copy_secondary_id(field(MK_STORE_ALBUM_SECONDARY_ID), &a->secondary_id));
    keep(&kept,
         make_compound_id(0, field(MK_STORE_ALBUM_TUI_ID), field(MK_STORE_ALBUM_TUI_TAG), &a->compound_id));
    return kept;
}

mk_api_result build_albums(uint32_t n, mk_api_album*** list, uint32_t* count) {
    // One map entry and one list entry for each of the n albums to hand out.
    g_match_map = static_cast<int32_t*>(mk_mem_calloc(sizeof(int32_t) * n));
    g_albums = static_cast<mk_api_album**>(mk_mem_calloc(sizeof(mk_api_album*) * n));
    if (g_match_map == nullptr || g_albums == nullptr) {
        mk_mem_free(g_match_map);
        mk_mem_free(g_albums);
        g_match_map = nullptr;
        g_albums = nullptr;
        return MK_API_NOMEM;
    }
    mk_api_result kept = MK_API_OK;
    uint32_t built = 0;
    const uint32_t slots = mk_store_slot_count();
    // Example: with slot 0 empty and slots 1 and 3 filled, album 0 comes from slot 1 and album 1
    // from slot 3, so the map holds {1, 3}. The walk ends when n albums are built or the slots run
    // out.
    for (uint32_t slot = 0; slot < slots && built < n; ++slot) {
        const void* probe = nullptr;
        // A slot whose title cannot be read counts as empty.
        if (mk_store_get_album_field(MK_STORE_ALBUM_TITLE, static_cast<int32_t>(slot), &probe) != MK_API_OK)
            continue;  // empty
        mk_api_album* a = static_cast<mk_api_album*>(mk_mem_calloc(sizeof(mk_api_album)));
        if (a == nullptr) {
            // With nothing built there is nothing to hand out, so both arrays go and the list
            // stays null.
            if (built == 0) {
                mk_mem_free(g_match_map);
                mk_mem_free(g_albums);
                g_match_map = nullptr;
                g_albums = nullptr;
                return MK_API_NOMEM;
            }
            kept = MK_API_NOMEM;  // the albums built so far are handed out, but the list is short
            break;
        }
        g_albums[built] = a;
        g_match_map[built] = static_cast<int32_t>(slot);
        ++built;
        // A field that failed still leaves its album in the list. The first such failure becomes
        // the result.
        keep(&kept, fill_album(static_cast<int32_t>(slot), a));
    }
    // Can be below n when an allocation ran out.
    g_album_count = built;
    *list = g_albums;
    *count = built;
    return kept;
}

}  // namespace

mk_api_result mk_api_init(const mk_api_config* config) {
    // A second init while started returns OK without applying the new configuration.
    if (g_started.load()) return MK_API_OK;
    // g_started is still false here, so no operation can take the idle cell during the checks that
    // follow.
    g_state.store(MK_API_STATE_IDLE);
    if (config == nullptr || !folder_fits(config->data_folder) || !folder_fits(config->second_folder))
        return MK_API_BAD_ARG;
    if (config->mode != MK_TEXT_UTF16LE && config->mode != MK_TEXT_UTF8) return MK_API_BAD_ARG;
    if (mk_api_config_store(config) != MK_API_OK) return MK_API_BAD_ARG;
    if (mk_fs_set_base_dir(config->data_folder, std::strlen(config->data_folder)) != MK_OK)
        return MK_API_BAD_ARG;
    g_mode = config->mode;

    // g_started becomes true even when the core start fails, and that start's result is what the
    // caller gets.
    g_state.store(MK_API_STATE_STARTING);
    mk_store_clear();
    mk_store_reset();
    const mk_api_result started = mk_api_core_start();
    mk_text_init(1);
    g_albums = nullptr;
    g_album_count = 0;
    g_match_map = nullptr;
    g_tracks = nullptr;
    g_started.store(true);
    g_state.store(MK_API_STATE_IDLE);
    return started;
}

mk_api_result mk_api_shutdown() {
    if (!g_started.load()) return MK_API_OK;
    uint32_t idle = MK_API_STATE_IDLE;
    // Refused while any operation holds the cell. While the state is STOPPING, every operation is
    // refused until idle is written back.
    if (!g_state.compare_exchange_strong(idle, MK_API_STATE_STOPPING)) return MK_API_BAD_ARG;
    mk_text_shutdown();
    // The release results are ignored; shutdown goes on regardless.
    release_albums();
    release_tracks();
    mk_net_free_unit_id();
    mk_store_clear();
    mk_api_core_stop();
    g_started.store(false);
    g_state.store(MK_API_STATE_IDLE);
    return MK_API_OK;
}

mk_api_result mk_api_lookup_toc(const mk_toc* toc, mk_api_album*** list, int32_t max_matches, uint32_t* count,
                                const mk_proxy_options* proxy) {
    // The outputs are cleared before the state checks, so even a refused call leaves count 0 and
    // the list null.
    if (toc == nullptr || list == nullptr || count == nullptr) return MK_API_BAD_ARG;
    *count = 0;
    *list = nullptr;
    if (!g_started.load() || g_state.load() != MK_API_STATE_IDLE) return MK_API_BAD_ARG;
    if (toc->count < 2 || toc->count > MK_TOC_MAX_OFFSETS) return MK_API_BAD_ARG;
    // Zero matches returns OK without taking the cell and leaves earlier results in place.
    if (max_matches == 0) return MK_API_OK;
    if (max_matches < 0) return MK_API_BAD_ARG;
    // The smaller of the request and MK_API_MAX_MATCHES, e.g. 50 requested with a lower cap gives
    // the cap.
    const uint32_t maximum =
        static_cast<uint32_t>(max_matches) > MK_API_MAX_MATCHES ? MK_API_MAX_MATCHES : max_matches;

    Operation op(MK_API_STATE_LOOKUP, &g_lookup_cancel);
    if (!op.taken()) return MK_API_BAD_ARG;
    begin_cancellable(&g_lookup_cancel, MK_API_STATE_LOOKUP_CANCEL);

    // Earlier albums and tracks are freed and the store emptied, so pointers from an earlier
    // lookup are no longer valid even if this one fails.
    release_albums();
    release_tracks();
    mk_store_clear();

    const mk_api_result proxied = mk_api_set_proxy(proxy);
    // The guard still writes idle on this early return, and the earlier results are already gone.
    if (proxied != MK_API_OK) return proxied;

    const mk_api_lookup_pair pair = mk_api_lookup_driver(toc, maximum);
    // Nothing stored: the driver's result is returned with an empty list.
    if (pair.stored == 0) return pair.result;
    // A cancel that comes after matches were stored discards them.
    if (pair.result == MK_API_CANCELLED) {
        mk_store_clear();
        return MK_API_CANCELLED;
    }
    // With 7 stored and a maximum of 5, 5 albums are built.
    const uint32_t n = pair.stored < maximum ? pair.stored : maximum;
    const mk_api_result built = build_albums(n, list, count);
    // A service failure after some matches still offers those; memory that ran out lost matches
    // that were there, which is no success.
    return pair.result == MK_API_NOMEM ? MK_API_NOMEM : built;
}

mk_api_result mk_api_get_tracks(int32_t match, mk_api_tracks** out) {
    // Cleared before taking the cell, so a refused call leaves no stale pointer.
    if (out != nullptr) *out = nullptr;
    Operation op(MK_API_STATE_TRACKS);
    if (!op.taken() || g_albums == nullptr || match < 1) return MK_API_BAD_ARG;
    // The previous tracks record is freed before the remaining checks, so even a refused call
    // invalidates it.
    if (!release_tracks()) return MK_API_NOMEM;

    uint32_t with_tracks = 0;
    if (!mk_store_has_tracks(&with_tracks) || !with_tracks || out == nullptr ||
        static_cast<uint32_t>(match) > g_album_count || g_match_map == nullptr)
        return MK_API_BAD_ARG;
    // Example: match 2 mapped to slot 5 asks the store for 6.
    const int32_t stored = g_match_map[match - 1] + 1;  // the store counts matches from 1
    const void* value = nullptr;
    // Track 1's count field must be present, or the match has no tracks to give.
    if (mk_store_get_track_field(MK_STORE_TRACK_COUNT, stored, 1, &value) != MK_API_OK) return MK_API_BAD_ARG;

    mk_api_tracks* t = static_cast<mk_api_tracks*>(mk_mem_calloc(sizeof(mk_api_tracks)));
    if (t == nullptr) return MK_API_NOMEM;
    const uint32_t stated = number(value);
    // A stated count above MK_MAX_TRACKS is cut to the array size.
    t->count = stated > MK_MAX_TRACKS ? MK_MAX_TRACKS : stated;

    mk_api_result kept = MK_API_OK;
    // Tracks are numbered from 1 in the store and fill row n-1 of the record; n is also the
    // compound id number.
    for (uint32_t n = 1; n <= t->count; ++n) {
        const uint32_t i = n - 1;
        auto field = [stored, n](mk_store_track_field index) {
            const void* v = nullptr;
            mk_store_get_track_field(index, stored, static_cast<int32_t>(n), &v);
            return v;
        };
        keep(&kept, convert(field(MK_STORE_TRACK_ARTIST), &t->artist[i]));
        keep(&kept, convert(field(MK_STORE_TRACK_TITLE), &t->title[i]));
        keep(&kept, convert(field(MK_STORE_TRACK_TITLE_READING), &t->title_reading[i]));
        keep(&kept, convert(field(MK_STORE_TRACK_ARTIST_READING), &t->artist_reading[i]));
        t->genre_id[i] = number(field(MK_STORE_TRACK_GENRE_ID));
        t->genre_category_id[i] = number(field(MK_STORE_TRACK_GENRE_CATEGORY_ID));
        keep(&kept, convert(field(MK_STORE_TRACK_GENRE_NAME), &t->genre_name[i]));
        keep(&kept, convert(field(MK_STORE_TRACK_GENRE_DISPLAY), &t->genre_display[i]));
        keep(&kept, make_compound_id(static_cast<int32_t>(n), field(MK_STORE_TRACK_TUI_ID),
                                     field(MK_STORE_TRACK_TUI_TAG), &t->compound_id[i]));
    }
    // Recorded so mk_api_free_tracks and the next mk_api_get_tracks can find and free it.
    g_tracks = t;
    *out = t;
    return kept;
}

mk_api_result mk_api_free_albums(mk_api_album** list, uint32_t count) {
    Operation op(MK_API_STATE_FREE_ALBUMS);
    if (!op.taken() || list == nullptr) return MK_API_BAD_ARG;
    // A list other than the one last handed out gives NOMEM, not BAD_ARG.
    if (list != g_albums) return MK_API_NOMEM;
    if (count != g_album_count) return MK_API_BAD_ARG;
    return release_albums() ? MK_API_OK : MK_API_NOMEM;
}

mk_api_result mk_api_free_tracks(mk_api_tracks* tracks) {
    Operation op(MK_API_STATE_FREE_TRACKS);
    if (!op.taken() || tracks == nullptr) return MK_API_BAD_ARG;
    // Likewise, tracks other than the last record handed out give NOMEM.
    if (tracks != g_tracks) return MK_API_NOMEM;
    return release_tracks() ? MK_API_OK : MK_API_NOMEM;
}

mk_api_result mk_api_fetch_cover_art(const char* cover_ref, int32_t size, uint8_t* buffer, uint32_t* length,
                                     const mk_proxy_options* proxy) {
    // Zeroed first, so even a refused call reports no bytes.
    if (length != nullptr) *length = 0;
    if (cover_ref == nullptr || *cover_ref == '\0' || buffer == nullptr || length == nullptr || size < 1)
        return MK_API_BAD_ARG;
    Operation op(MK_API_STATE_COVER, &g_cover_cancel);
    if (!op.taken()) return MK_API_BAD_ARG;
    begin_cancellable(&g_cover_cancel, MK_API_STATE_COVER_CANCEL);
    const mk_api_result proxied = mk_api_set_proxy(proxy);
    if (proxied != MK_API_OK) return proxied;
    // size is at least 1 by the check above, so the cast keeps its value.
    return mk_api_cover_driver(cover_ref, buffer, static_cast<uint32_t>(size), length);
}

mk_api_result mk_api_cancel_lookup() {
    uint32_t running = MK_API_STATE_LOOKUP;
    // Only a running lookup can be cancelled. An idle state, another operation, or a lookup
    // already cancelled gives NOTHING.
    if (!g_state.compare_exchange_strong(running, MK_API_STATE_LOOKUP_CANCEL)) return MK_API_NOTHING;
    // Raised whatever the flag said before, so the network cell always follows.
    g_lookup_cancel.store(1);
    mk_net_cancel();
    return MK_API_OK;
}

mk_api_result mk_api_cancel_cover_art() {
    uint32_t running = MK_API_STATE_COVER;
    if (!g_state.compare_exchange_strong(running, MK_API_STATE_COVER_CANCEL)) return MK_API_NOTHING;
    g_cover_cancel.store(1);
    mk_net_cancel();
    return MK_API_OK;
}

mk_api_result mk_api_reset_cancel() {
    // Lowers both flags and the network cancel without touching the state, so a cancelled state
    // stays until its operation ends.
    g_lookup_cancel.store(0);
    g_cover_cancel.store(0);
    mk_net_cancel_clear();
    return MK_API_OK;
}

size_t mk_api_replace_secondary_mark(char* text, size_t length) {
    if (text == nullptr) return 0;
    const std::string_view s(text, length);
    // The second three-byte sequence is sought only when the first is absent.
    size_t at = s.find("\xEF\xBF\xBD");
    if (at == std::string_view::npos) at = s.find("\xEF\xBD\xA5");
    // Without either sequence the text is unchanged and its length is returned.
    if (at == std::string_view::npos) return length;
    text[at] = static_cast<char>(0xA5);
    // Example: length 10 with the sequence at 4: byte 4 becomes 0xA5, bytes 7..9 move to 5..7, the
    // terminator goes at 8, and 8 is returned.
    std::memmove(text + at + 1, text + at + 3, length - at - 3);
    text[length - 2] = '\0';
    return length - 2;
}

mk_api_result mk_api_toc_disc_id(const mk_toc* toc, uint32_t* id) {
    // Takes no state cell and does not need a started front end.
    if (toc == nullptr || id == nullptr) return MK_API_BAD_ARG;
    *id = mk_toc_disc_id(toc->offsets, toc->count);
    return MK_API_OK;
}

// Read without taking the cell, so it may change right after it is returned.
uint32_t mk_api_state() { return g_state.load(); }
