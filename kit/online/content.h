// The content module (module 0x20): cover images of albums. A content record gathers what one
// fetch needs (the album's TUI, the content ids and tags of the cover and of the artist image) and,
// once fetched, holds the image. Records are made from the album of a session's last lookup or
// from an album's extended data (the "MKXD" cover reference the front end keeps); a fetch looks in
// the local cover-art cache first, asks the service for the content link when the cover's content
// tag is not known, and downloads the image over HTTP.
//
// Two start-up switches govern the module: switch A (start-up parameter 41, cover art) and switch
// B (parameter 62, online). The getters answer while either is on; the fetch needs switch B. A
// record made from extended data takes the content ids without tag into its switch-A fields and
// the ids with tag into its switch-B fields.
//
// Every fetch that reaches the service runs in a short-lived session of its own (so it starts
// with a key agreement); the user registration stays shared with the default session. Downloaded
// images are not written to the cover cache: this program only reads it.
#pragma once

#include <cstdint>

#include "kit/online/album.h"
#include "kit/online/session.h"
#include "kit/online/xd.h"
#include "kit/runtime/error.h"
#include "kit/runtime/params.h"

constexpr mk_error MK_ERR_CONTENT_EMPTY_BODY = 0x90200009;
constexpr mk_error MK_ERR_CONTENT_DISABLED = 0x9020000f;   // switches off
constexpr mk_error MK_ERR_CONTENT_NO_RESULT = 0x90200930;  // nothing to make a record from
constexpr mk_error MK_ERR_CONTENT_SEVERAL = 0x90200931;    // the last lookup has several matches

constexpr uint32_t MK_CONTENT_MAGIC = 0xCACACACAu;

// A content tag the service gave no value for: such a record is never downloaded.
constexpr const char* MK_CONTENT_NO_LOCAL_ID = "local_id_not_found";

// Fetch states of a record. 1 and 4 count as done as well.
constexpr uint32_t MK_CONTENT_STATE_NONE = 0;
constexpr uint32_t MK_CONTENT_STATE_CACHED = 2;
constexpr uint32_t MK_CONTENT_STATE_DOWNLOADED = 3;

// Image size codes; the default is MK_COVER_SIZE_SMALL (start-up parameter 42 replaces it).
enum mk_cover_size : uint32_t {
    MK_COVER_SIZE_THUMBNAIL = 1,
    MK_COVER_SIZE_SMALL = 2,
    MK_COVER_SIZE_MEDIUM = 3,
    MK_COVER_SIZE_LARGE = 4,
    MK_COVER_SIZE_XLARGE = 5,
    MK_COVER_SIZE_300 = 6,
};
// The name of a size code in the content URL ("thumbnail" … "300x300"), null outside 1..6.
const char* mk_cover_size_name(uint32_t code);

// Every text is an owned copy or null.
struct mk_content_record {
    uint32_t magic;  // MK_CONTENT_MAGIC
    char* toc_text;  // TOC text of the lookup the record came from
    char* album_tui_id;
    char* album_tui_tag;
    char* further_text;  // not set in this program
    char* dvd_tui_id;
    char* dvd_tui_tag;
    uint32_t co;  // content field CO of the extended data
    uint32_t primary_genre_id;
    void* metadata_session;  // back link to a local metadata session (mk_db_session); not set in this program
    char* cover_id;          // cover content id without tag (switch A)
    char* artist_id;         // artist-image content id without tag; also the AC text
    char* cover_content_id;  // cover content id and tag (switch B; the content link)
    char* cover_content_tag;
    char* artist_content_id;
    char* artist_content_tag;
    uint32_t fetch_state;  // MK_CONTENT_STATE_*
    uint8_t fetched;       // 1 while an image is held
    uint32_t size_code;    // size code of the held image
    uint32_t image_length;
    uint8_t* image;
    uint8_t flags[2];  // nothing reads them
    // Largest image a download may unpack into: the buffer the image is meant for; 0 for as
    // large as an answer can be.
    uint32_t image_limit;
};

// A zero-filled record with its magic. Out of memory 0x90200001.
mk_error mk_content_record_create(mk_content_record** out);
// Releases the record, clears the default session's link to it, and clears *record. A null
// address or record is accepted.
mk_error mk_content_record_free(mk_content_record** record);

// Module start and stop. The start starts the update data files first; with switch B and a size
// given, the size becomes the default (checked at fetch).
mk_error mk_content_init(uint8_t switch_a, uint8_t switch_b, uint8_t size_present, uint32_t size);
mk_error mk_content_shutdown();
mk_error mk_content_state();  // 0x90200005 started, 0x90200006 stopped
mk_error mk_content_switch_a(uint8_t* out);
mk_error mk_content_switch_b(uint8_t* out);
// The module's default image size code.
uint32_t mk_content_default_size();
// Installs the content module's start-up row (parameters 41, 62 and 42); the kit's start runs it
// only when 41 or 62 is TRUE.
mk_error mk_content_install_module();

// The held image. Both switches off 0x9020000f; a null record or out 0x90200004.
mk_error mk_cover_get_fetched(const mk_content_record* record, uint8_t* out);
mk_error mk_cover_get_image_size(const mk_content_record* record, uint32_t* out);
mk_error mk_cover_get_image(const mk_content_record* record, const uint8_t** out);  // borrowed

// A record for the session's last lookup (null: the default session): its match status must not
// be 0 (0x90200930) and it must have at most one match (0x90200931). A record the session already
// links is handed out again. The record stays linked to the session; the caller owns it.
mk_error mk_content_from_lookup(mk_online_session* session, mk_content_record** out);
// A new record from an album's cover and artist-image ids, primary genre and TUI.
mk_error mk_content_record_from_album(const mk_album* album, mk_content_record** out);
// A new record from extended data. Extended data without primary genre, ATU id and content ids
// gives 0x90200930.
mk_error mk_content_from_xd(const mk_xd_record* xd, mk_content_record** out);
// Copies the record's TUIs, primary genre, CO and AC into the extended data (not the content
// ids). Both switches off 0x9020000f.
mk_error mk_content_to_xd(const mk_content_record* record, mk_xd_record* xd);

// Gets the record's cover image: nothing when it holds one already (*out_fetched 1); else the
// cover cache, then the download, in a short-lived session with the configuration of `session`
// (null: the default session). Without a known content tag the content link is asked first and
// the try repeated once. A record whose tag is "local_id_not_found" is not fetched (0 and
// *out_fetched 0). A failed download clears the cover's content id and tag. Switch B off
// 0x9020000f.
mk_error mk_cover_fetch(mk_online_session* session, mk_content_record* record, uint8_t* out_fetched);

// The content URL: "http://c<client id>.<class><content_host_suffix>/content?id=…&class=…&origin=…
// &size=…&type=…&tag=…". Each value is percent-encoded: '&', '=', '#', '%', '+', '?' and every byte
// outside 0x21..0x7E ('/' is kept). A missing part 0x90200004. A new text (mk_mem_free).
mk_error mk_content_url(const char* client_id, const char* content_class, const char* content_id,
                        const char* content_tag, const char* origin, const char* size_name, const char* type,
                        char** out_url);
// Downloads one content: GET of the content URL (User-Agent "CDS 1.0") through the session's
// proxy. Class "12tonesmfmf" is handed out as it came; every other class comes in an XG1
// envelope under the installation's "content_key", whose content may unpack to at most
// max_length bytes (0x90150004 for more). An empty body 0x90200009; no client id 0x90310244.
// `override_config`, when given, supplies the proxy fields it has present. *out_bytes
// (mk_mem_free) is followed by a zero byte that *out_length does not count.
mk_error mk_content_fetch(mk_online_session* session, const char* content_class, const char* content_id,
                          const char* content_tag, const char* origin, const char* size_name,
                          const char* type, uint8_t** out_bytes, uint32_t* out_length, uint32_t max_length,
                          const mk_online_config* override_config = nullptr);

// The content link of a session (null: the default session; none 0x90310006, null out
// 0x90310004): the record made from its last lookup.
mk_error mk_online_content_link(mk_online_session* session, mk_content_record* record, uint8_t owned);
// Hands out the linked record; with `take` 1 the session gives up owning it.
mk_error mk_online_content_linked(mk_online_session* session, uint8_t take, mk_content_record** out);
mk_error mk_online_content_is_linked(mk_online_session* session, uint8_t* out);
// Clears the link (the record itself is not freed).
mk_error mk_online_content_unlink(mk_online_session* session);
// The TOC text of the session's last TOC lookup (borrowed; null when none).
mk_error mk_online_toc_text(mk_online_session* session, const char** out);
