// Result codes of the card files, the lookup front end and the secondary title service client.
//
// Header-only: the secondary client uses these codes without linking the front end. The maps from
// kit codes (mk_api_map_core, mk_api_map_protocol) live in frontend/codemap.h.
#pragma once

typedef int mk_api_result;

enum : mk_api_result {
    MK_API_OK = 0,
    MK_API_BAD_ARG = 1,     // bad argument, wrong state, or another online failure
    MK_API_NOMEM = 2,       // out of memory
    MK_API_IO = 3,          // input/output failure
    MK_API_KIT = 4,         // other kit failure
    MK_API_CONNECT = 7,     // cannot connect
    MK_API_BAD_DATA = 8,    // the service sent data that cannot be used
    MK_API_CANCELLED = 9,   // cancelled
    MK_API_LENGTH = 11,     // length mismatch; empty registration file
    MK_API_NOTHING = 15,    // nothing to cancel
    MK_API_FORMAT = 16,     // card format or checksum error
    MK_API_TOO_SMALL = 20,  // image larger than the buffer
};
