// Readers of the service's answers (module 0x17): match counting and selection, albums with their
// tracks, credits, titles and extended data, the link answer, the audio works of an "ALBUM_EXTRA"
// answer, and the external id of a content link (module 0x31).
//
// The readers take a parsed answer tree and keep no state between calls. Elements they hand out
// are borrowed from the tree; every text stored in a record is a copy. A reader never returns a
// half-filled album: on failure it releases what it allocated.
#pragma once

#include <cstdint>

#include "kit/online/album.h"
#include "kit/runtime/error.h"
#include "kit/runtime/xml.h"

constexpr mk_error MK_ERR_READ_COUNT = 0x90170009;
constexpr mk_error MK_ERR_READ_KIND = 0x90040008;
constexpr mk_error MK_ERR_LINK_XID_MALFORMED = 0x90310243;

// Number of ALBUM_LOCATOR children of ALBUM_MATCH (0 without ALBUM_MATCH).
mk_error mk_album_match_count(const mk_xml_elem* answer, uint32_t* out);
// The same for DVD_MATCH / DVD_LOCATOR; 1 without DVD_MATCH.
mk_error mk_dvd_match_count(const mk_xml_elem* answer, uint32_t* out);
// The ALBUM of the index-th locator (the single ALBUM without ALBUM_MATCH). The text outs are
// optional and receive new copies (mk_mem_free); on failure all of them are null.
mk_error mk_album_match_at(const mk_xml_elem* answer, uint32_t index, mk_xml_elem** out_album,
                           char** out_tui_id, char** out_tui_tag, char** out_ord, char** out_track_tui_id,
                           char** out_track_tui_tag, char** out_revision);
// The ALBUM of the first locator with this TUI id (and ORD, when both are given).
mk_error mk_album_match_select(const mk_xml_elem* answer, const char* tui_id, const char* ord,
                               mk_xml_elem** out_album);

// Kind 1 reads an album with mk_album_read; *out then is an mk_album*.
mk_error mk_record_read_by_kind(uint32_t kind, const mk_xml_elem* element, mk_work_list** works, void** out);
// Reads and validates an ALBUM. A given work list is taken over by the album (*works cleared).
mk_error mk_album_read(const mk_xml_elem* element, mk_work_list** works, mk_album** out);
mk_error mk_album_read_element(const mk_xml_elem* element, mk_work_list** works, mk_album** out);
// Completes an album from the ALBUM of a link answer: readings, name variants, external ids of
// the album and of its tracks.
mk_error mk_album_read_link_extra(const mk_xml_elem* element, mk_album* album);
// The audio works of the answer's MEDIA_OBJECT children, appended to *out (created when null).
mk_error mk_work_list_read(const mk_xml_elem* answer, mk_work_list** out);
// One AUDIO_WORK appended to the list; or an AUDIO_WORK_EXTRA, whose title forms and credits are
// merged into the list's work of the same TUI id (none 0x90170281). Another element 0x90170004.
mk_error mk_work_read(const mk_xml_elem* element, mk_work_list* list);
// Reads the answer's first ALBUM, else its first ALBUM_EXTRA, with mk_album_read into a temporary
// album and merges that into `album`.
mk_error mk_album_read_any(const mk_xml_elem* answer, mk_work_list** works, mk_album* album);
// The IDSTR and TOKEN (borrowed) of the first XID of the element whose DATASOURCE matches (any,
// when source is null), else of its first ALBUM. No match: null outs and 0.
mk_error mk_xid_read(const mk_xml_elem* element, const char* source, const char** out_idstr,
                     const char** out_token);
