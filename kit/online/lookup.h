// Lookups in the music-recognition service (codes of module 0x31 unless stated): one request
// document per lookup with the main query (by TOC, TUI, MUI, fingerprint or DVD), the queries the
// session's switches add (POPULARITY, LINK, EXTRA), the LISTFILESET query of every twentieth
// lookup, the match status of the answer, the AUDIO_WORK follow-up, and the readers of the last
// lookup's result: match count, the TUI of each match and the album record of each match.
//
// Every operation takes a session; null means the online module's default session (none:
// 0x90310006). A session keeps the result of its last lookup until its next lookup or release;
// the RESPONSE elements handed out are borrowed from the session's answer tree.
//
// Match status of a lookup (mk_online_match_status): 1 a single match, 2 several matches, 0 no
// match, 4, 5 and 6 other answers of the service, 7 and 8 no usable result. The front end looks
// each match up by TUI when the status is 2 or the match count exceeds 1.
#pragma once

#include <cstdint>

#include "kit/online/album.h"
#include "kit/online/query.h"
#include "kit/online/session.h"
#include "kit/runtime/error.h"
#include "kit/runtime/xml.h"

constexpr mk_error MK_ERR_LOOKUP_NO_LISTSET = 0x9031000b;      // local list-set number or id missing
constexpr mk_error MK_ERR_LOOKUP_OFFLINE = 0x9031000f;         // TOC lookup with the online switch off
constexpr mk_error MK_ERR_LOOKUP_LISTSET_STATUS = 0x903104a0;  // LISTFILESET answered other than 10000
constexpr mk_error MK_ERR_LOOKUP_NO_MEDIA_OBJECT = 0x90310607;
constexpr mk_error MK_ERR_LOOKUP_UNSUPPORTED = 0x9017000f;  // lookup kind other than 1 and 2

// Option bits of mk_online_lookup. The front end uses 0x48 for a TOC lookup (0x4C when only one
// match is wanted) and 0x88 for the lookup of each match by TUI.
constexpr uint32_t MK_LOOKUP_SINGLE = 0x4;         // TOC or fingerprint: one result, then a merge query
constexpr uint32_t MK_LOOKUP_DETAIL_CMI = 0x8;     // OUTPUT "ALBUM/CMI"
constexpr uint32_t MK_LOOKUP_DETAIL_SHORT = 0x10;  // OUTPUT "ALBUM/SHORT"
constexpr uint32_t MK_LOOKUP_DETAIL_TRACK = 0x20;  // OUTPUT "TRACK"
constexpr uint32_t MK_LOOKUP_TOC = 0x40;           // first text: TOC text
constexpr uint32_t MK_LOOKUP_TUI = 0x80;           // texts: TUI id and tag
constexpr uint32_t MK_LOOKUP_FINGERPRINT = 0x100;  // texts: data, algorithm name"version
constexpr uint32_t MK_LOOKUP_MUI = 0x200;          // texts: MUI id and media id
constexpr uint32_t MK_LOOKUP_TUI2 = 0x400;         // texts: TUI id and tag (same request)
constexpr uint32_t MK_LOOKUP_DVD_TUI = 0x1000;     // texts: DVD TUI id and tag
constexpr uint32_t MK_LOOKUP_DVD_TOC = 0x2000;     // the DVD TOC record

// Lookup kinds of a session.
constexpr uint8_t MK_LOOKUP_KIND_ALBUM = 1;
constexpr uint8_t MK_LOOKUP_KIND_DVD = 2;

// A list of text pairs (TUI id, TUI tag); both texts of each pair are owned copies.
struct mk_text_pair {
    char* first;
    char* second;
};
struct mk_pair_list {
    uint32_t count;
    mk_text_pair* pairs;
};

// One lookup: builds the document, exchanges it (the user may be registered anew), reads the main
// RESPONSE ("1") and the added ones, checks the list set when that was due and runs the AUDIO_WORK
// follow-up when the switches ask for it. *out_lists_changed is 1 when the service reports another
// list set than the local one; *out_match_status the match status of the answer (8 when the
// lookup failed before an answer gave one). A non-empty first text is required unless a DVD TOC
// record is given (0x90310004). The lookup counter advances once the exchange succeeded, also when
// the answer reports an error; a failed exchange leaves it.
mk_error mk_online_lookup(mk_online_session* session, const char* input1, const char* input2,
                          const mk_dvd_toc* dvd_toc, uint8_t dvd_disc, uint32_t options,
                          uint8_t* out_lists_changed, uint32_t* out_match_status);
// A lookup by TOC text: the TOC bit is forced, detail "ALBUM/CMI" added unless "ALBUM/SHORT" is
// asked. 0x9031000f while the online switch is off.
mk_error mk_online_lookup_by_toc(mk_online_session* session, const char* toc_text, uint32_t options,
                                 uint8_t* out_lists_changed, uint32_t* out_match_status);
// A lookup by TUI id and tag, detail "ALBUM/CMI", or "ALBUM/SHORT" with the short flag.
mk_error mk_online_lookup_by_tui(mk_online_session* session, const char* tui_id, const char* tui_tag,
                                 uint8_t short_detail, uint8_t* out_lists_changed,
                                 uint32_t* out_match_status);
// The same with the second TUI input form (bit 0x400 for 0x80) when `second_form` is 1.
mk_error mk_online_lookup_tui_kind(mk_online_session* session, const char* tui_id, const char* tui_tag,
                                   uint8_t short_detail, uint8_t second_form, uint8_t* out_lists_changed,
                                   uint32_t* out_match_status);

// The match status of a RESPONSE's status (its CODE through the document's code table).
uint32_t mk_online_match_status(uint32_t status);

// Checks the LIST RESPONSE of a lookup against the local list-set id: `status` must be 0 (else
// 0x903104a0); ITEM must carry IDSTR, FILEMD5 and a non-zero FILESIZE (else 0x90170281). When
// IDSTR differs (case-sensitive), *out_lists_changed is 1 and the session keeps the three values
// as its list-set update; else 0 and nothing is kept.
mk_error mk_online_listfileset_check(mk_online_session* session, const mk_xml_elem* response, uint32_t status,
                                     const char* local_id, uint8_t* out_lists_changed);

// The follow-up of a lookup with EXTRA: every media object of `type` ("AUDIO_WORK") that the
// EXTRA RESPONSE's album names is looked up by TUI in one document and appended to that RESPONSE,
// where the album reading finds it. Nothing to do without an EXTRA album or without pairs.
mk_error mk_online_audio_work_followup(mk_online_session* session, const char* type);
// Adds the (TUI id, TUI tag) pairs of the media objects of `type` of an ALBUM or ALBUM_EXTRA
// element to `list`: MEDIA_OBJECT children of its tracks with that TYPE attribute (a missing
// TUI, ID or TAG 0x90170281), and AUDIO_WORK_REF children's TUI attribute (as id and tag).
mk_error mk_media_objects_collect(const mk_xml_elem* album, const char* type, mk_pair_list* list);
// Appends copies of the texts unless a pair with this first text is in the list (0x90310004 for a
// missing argument, 0x90310001 when memory fails).
mk_error mk_pair_list_add_unique(mk_pair_list* list, const char* first, const char* second);
// Frees the list's texts and pairs; with `list` itself from mk_mem_alloc use the address form.
void mk_pair_list_clear(mk_pair_list* list);
mk_error mk_pair_list_free(mk_pair_list** list);

// Readers of the last lookup. No main RESPONSE: 0x90310002; a kind other than 1 and 2:
// 0x9017000f.
mk_error mk_online_match_count(mk_online_session* session, uint32_t* out_count);
// New copies (mk_mem_free) of the TUI id and tag of match `index` (0-based) and, when asked, its
// ORD. Without the ORD out, a match that names a track gives the track's TUI instead.
mk_error mk_online_match_ids(mk_online_session* session, uint32_t index, char** out_tui_id,
                             char** out_tui_tag, char** out_ord);
// The album of match `index`, completed from the LINK and EXTRA answers, with fetch state 1. The
// caller releases it with mk_album_free. After a lookup by TUI the one album is read whatever the
// index.
mk_error mk_online_get_album(mk_online_session* session, uint32_t index, mk_album** out);
mk_error mk_online_lookup_status(mk_online_session* session, uint32_t* out_status);
// The kind of the last lookup, checked against 1, 2, 16, 32, 48, 64 and 80 (else 0x90310004).
mk_error mk_online_lookup_kind(mk_online_session* session, uint8_t* out_kind);
mk_error mk_online_link_response(mk_online_session* session, mk_xml_elem** out);
mk_error mk_online_extra_response(mk_online_session* session, mk_xml_elem** out);

// One LINK query on its own: prepares the session for a main exchange, builds the URL with the
// operation "link" unless the configuration has one, and runs mk_link_lookup on the session's
// exchange copies; the session keeps what the exchange learnt. *out_response is owned by the
// caller (mk_xml_elem_free).
mk_error mk_online_link_lookup(mk_online_session* session, const char* link_type, const char* tui_id,
                               const char* tui_tag, const char* data_source, const char* data_type,
                               mk_xml_elem** out_response, uint32_t* out_match_status);
// The document ("linklookup<n>") and transaction of a stand-alone LINK query. Missing credentials,
// TUI id, tag or out RESPONSE 0x90170004. The RESPONSE is unlinked from the answer and handed out.
mk_error mk_link_lookup(const mk_http_request_desc* desc, mk_transport_settings* settings,
                        mk_credentials* credentials, const char* link_type, const char* tui_id,
                        const char* tui_tag, const char* data_source, const char* data_type,
                        mk_xml_elem** out_response, uint32_t* out_match_status);
