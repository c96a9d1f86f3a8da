// Compound identifiers of the records the front end hands out, over the kit's builder and parser
// (kit/online/compound_id.h): one token per album (number 0) and per track (its number), split back
// into TUI id and tag by the result store and the title data encoders.
#pragma once

#include <cstdint>

#include "frontend/result.h"

// make: 0 with a new token (mk_mem_free); 1 for a number outside 0..99 or a missing or empty text;
// the core-mapped code of the build; 2 when no token was made. split: 0 with two new texts; 1 for a
// missing or empty token; the core-mapped code of the parse; 2 when either part is empty (both outs
// are then null). split_checked refuses a malformed token with 1, maps failures with the protocol
// map and accepts an empty tag (its out is then null).
mk_api_result mk_api_compound_id_make(int32_t number, const char* tui_id, const char* tui_tag, char** out);
mk_api_result mk_api_compound_id_split(const char* token, char** tui_id, char** tui_tag);
mk_api_result mk_api_compound_id_split_checked(const char* token, char** tui_id, char** tui_tag);
