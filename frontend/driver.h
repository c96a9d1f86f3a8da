// The workers behind the lookup interface: the lookup driver, which looks one CD up online and
// fills the lookup result store; the cover driver, which turns a cover-art reference back into a
// content record and gets its image; and the proxy setting, which brings the default online
// session's proxy in line with the application's before every online operation.
//
// All three run on the search worker against the kit's default online session and answer
// mk_api_result codes (kit codes through the protocol map). The cancel flags of frontend/cancel.h
// are read between steps; a failure seen while the operation's flag is raised is reported as 9.
#pragma once

#include <cstdint>

#include "frontend/result.h"
#include "kit/runtime/types.h"

// Most matches one lookup looks up and hands out.
constexpr uint32_t MK_API_MAX_MATCHES = 10;

// Lookup option bits: several matches, or exactly one.
constexpr uint32_t MK_API_LOOKUP_SEVERAL = 0x48;
constexpr uint32_t MK_API_LOOKUP_SINGLE = 0x4C;

// Size of the TOC text buffer, terminator included.
constexpr uint32_t MK_API_TOC_TEXT_SIZE = 1024;

// Longest proxy text "host:port".
constexpr uint32_t MK_API_PROXY_TEXT_MAX = 254;

struct mk_api_lookup_pair {
    mk_api_result result;
    uint32_t stored;  // albums stored in the result store
};

// One lookup of a CD for at most `maximum` (1 to 10) matches. One match is stored as the TOC
// lookup returned it; several are each looked up again by TUI id and tag, in the service's order.
// A TOC whose text does not fit MK_API_TOC_TEXT_SIZE bytes answers 1 before any traffic.
mk_api_lookup_pair mk_api_lookup_driver(const mk_toc* toc, uint32_t maximum);

// Fetches the image of a cover-art reference (local cover cache first, then download) into the
// buffer: 0 with *length the image length (0 when there is none), 1 for a missing argument or a size
// below 1, 9 cancelled, 20 image larger than the buffer, else the mapped kit code.
mk_api_result mk_api_cover_driver(const char* cover_ref, uint8_t* buffer, uint32_t size, uint32_t* length);

// Makes the default session's proxy "host:port" from the options, or none without options, host
// or port; nothing changes when it already is. 1 for a text over MK_API_PROXY_TEXT_MAX characters
// or a port above 65535 (nothing changes); 2 out of memory; else the mapped code of the session's
// proxy calls (a failed set leaves the session without proxy).
mk_api_result mk_api_set_proxy(const mk_proxy_options* options);
