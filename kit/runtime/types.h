// Plain types shared by the kit, the front end, the secondary client and the application.
#pragma once

#include <cstdint>

// Most tracks a CD holds (track numbers 1 to 99): the one limit of every track array, from the
// lookup front end's answers to the card's title data and the secondary service's slots.
constexpr uint32_t MK_MAX_TRACKS = 99;
// Most frame offsets a table of contents holds: one per track and the lead-out.
constexpr uint32_t MK_TOC_MAX_OFFSETS = MK_MAX_TRACKS + 1;

// Table of contents of one CD: its frame offsets, one per track and then the lead-out, and their count.
struct mk_toc {
    uint32_t count;
    uint32_t offsets[MK_TOC_MAX_OFFSETS];
};

// The proxy pair handed to every online call: a host text (null or empty for a direct connection)
// and a port (0 for none).
struct mk_proxy_options {
    char* host;
    uint32_t port;
};
