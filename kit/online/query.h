// The queries of a lookup document (module 0x17): one builder per kind of REQUEST that a lookup
// puts into its REQUESTS document, the TOC text of a CD and the TOC element of a DVD.
//
// Every builder appends its REQUEST to `requests` (when given) and hands it out through `out`
// (optional; borrowed from the document). With neither a document nor an out the request is built
// and freed again. A builder that fails leaves the document as it was. Attributes and texts that
// are null or empty are left out.
//
// Two input forms recur: by TUI, a child TUI { ID, TAG }; chained, a child
// INPUT_LOCATOR { INPUT_TYPE "TUI_ID", IDENT } naming an earlier query of the same document whose
// result is the input. The builders that take either form use the TUI form when a TUI id is given
// and the locator otherwise.
//
// Codes: 0x90170004 for a missing argument, 0x90170001 when memory fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/online/xd.h"
#include "kit/runtime/error.h"
#include "kit/runtime/types.h"
#include "kit/runtime/xml.h"

// Longest algorithm name or version of a fingerprint input.
constexpr size_t MK_FINGERPRINT_PART_MAX = 255;

// LOOKUP ALBUM by TOC: TOC { OFFSETS toc_text }, then OPTION LIMIT "25", or with `single_match`
// OPTION LIMIT "1" and OPTION PARTIAL_RESULT "0". `detail` is the OUTPUT.
mk_error mk_request_lookup_toc(mk_xml_elem* requests, const char* ident, const char* toc_text,
                               const char* detail, uint8_t single_match, mk_xml_elem** out);
// LOOKUP by TUI id and tag with the caller's TYPE ("ALBUM", or "MEDIA" in the follow-up) and
// OUTPUT. TUI id and tag are required.
mk_error mk_request_lookup_tui(mk_xml_elem* requests, const char* ident, const char* type, const char* tui_id,
                               const char* tui_tag, const char* output, mk_xml_elem** out);
// LOOKUP ALBUM CHAINED "ALBUM/MERGE/CMI": OPTION ALLOW_MULTIPLE "1", then the locator naming
// query `input_ident`.
mk_error mk_request_lookup_chained(mk_xml_elem* requests, const char* ident, const char* input_ident,
                                   mk_xml_elem** out);
// POPULARITY (no TYPE) of a TUI or of the result of query `input_ident`; OUTPUT `result_type`.
mk_error mk_request_popularity(mk_xml_elem* requests, const char* ident, const char* result_type,
                               const char* tui_id, const char* tui_tag, const char* input_ident,
                               mk_xml_elem** out);
// LINK of `link_type` ("ALBUMCONTENT" or "DVDCASECONTENT") of a TUI or of the result of query
// `input_ident`, then DATASOURCE and DATATYPE when given, then OPTION ALLOW_MULTIPLE "Y" when
// asked. `output` is none in lookups.
mk_error mk_request_link(mk_xml_elem* requests, const char* ident, const char* link_type, const char* output,
                         const char* tui_id, const char* tui_tag, const char* input_ident,
                         const char* data_source, const char* data_type, uint8_t allow_multiple,
                         mk_xml_elem** out);
// EXTRA of `result_kind` ("ALBUM" or "DVD_SET"), OUTPUT `result_type`, of a TUI or of the result
// of query `input_ident`; OPTION ALLOW_MULTIPLE "Y" when asked.
mk_error mk_request_extra(mk_xml_elem* requests, const char* ident, const char* result_kind,
                          const char* result_type, const char* tui_id, const char* tui_tag,
                          const char* input_ident, uint8_t allow_multiple, mk_xml_elem** out);
// LIST of `type` ("LISTFILESET") with ITEM_ID the number in decimal. Ident and type are required.
mk_error mk_request_list_item(mk_xml_elem* requests, const char* ident, const char* type, uint32_t item,
                              mk_xml_elem** out);
// LOOKUP ALBUM by MUI_ID: children MUI_ID and MEDIA_ID. Both texts are required.
mk_error mk_request_lookup_mui(mk_xml_elem* requests, const char* ident, const char* mui_id,
                               const char* media_id, const char* detail, mk_xml_elem** out);
// LOOKUP ALBUM by FINGERPRINT { ALGORITHM_NAME, ALGORITHM_VERSION, DATA }. `algorithm` is the
// name and the version joined by a double quote ('"'), each at most 255 characters; a name that
// begins with "Philips" adds OPTION MULTI_PARTIAL_ONLY "1" and lowers the limit to "10".
mk_error mk_request_lookup_fingerprint(mk_xml_elem* requests, const char* ident, const char* data,
                                       const char* algorithm, const char* detail, uint8_t single_match,
                                       mk_xml_elem** out);

// One title of a DVD: its offsets, its frame-rate text, the offset count the disc states and the
// title's number.
struct mk_dvd_title {
    uint32_t offset_count;
    const uint32_t* offsets;
    const char* rate;
    uint16_t stated_offset_count;
    uint16_t title_number;
};
// One layer of a DVD: its book type, counted only when `present` is set.
struct mk_dvd_layer {
    uint8_t book_type;
    uint8_t present;
};
// What a DVD lookup knows of the disc. Texts that are null or empty are not sent.
struct mk_dvd_toc {
    const mk_dvd_title* titles;
    uint32_t title_count;
    const char* rate;  // the disc's frame rate, or its sample rate when `type` is "3"
    const char* type;
    uint8_t angles;
    uint32_t stated_title_count;
    const char* tv_system;
    const char* region_code;
    const char* media_type;
    const mk_xid_array* xids;
    const uint8_t* volume_label;
    uint32_t volume_label_length;
    const mk_dvd_layer* layers;
    uint32_t layer_count;
};

// The TOC element of a DVD: TYPE "angles" and ORIGINALCOUNT on the element, one OFFSETS child per
// title with the title's offsets separated by blanks. A new element (mk_xml_elem_free).
mk_error mk_dvd_toc_to_xml(const mk_dvd_toc* toc, mk_xml_elem** out);
// LOOKUP DVD by TOC: the TOC element, OPTION AGGRESSIVE_MATCHING "1" and the disc's descriptors
// (REGION_CODE, MEDIA_TYPE ID, TV_SYSTEM, XID per external id, BOOK_TYPE per present layer,
// VOL_LABEL in Base64). OUTPUT "DVD_SET/DISC" with `disc` 1, else "DVD_SET".
mk_error mk_request_lookup_dvd_toc(mk_xml_elem* requests, const char* ident, const mk_dvd_toc* toc,
                                   uint8_t disc, mk_xml_elem** out);
// LOOKUP DVD by TUI; OUTPUT as for the DVD TOC lookup.
mk_error mk_request_lookup_dvd_tui(mk_xml_elem* requests, const char* ident, const char* tui_id,
                                   const char* tui_tag, uint8_t disc, mk_xml_elem** out);

// The TOC text of a CD: the frame offsets in decimal separated by single blanks. 0, or -1 when the
// text and its terminator do not fit `size` bytes (the buffer then holds the start of the text,
// cut at a number, and is terminated) or when the record holds more offsets than it can; an empty
// text for no offsets. Nothing is written for a null record or buffer or size 0 (-1).
int32_t mk_toc_to_text(const mk_toc* toc, char* buffer, size_t size);
