// Compound identifiers (module 0x22): a number, a TUI id and a TUI tag packed into one text of
// digits and capital letters, the identifier of an album (number 0) or a track (its ORD) that the
// front end hands to the application.
//
// The text is a length digit ('0' plus the prefix length), the prefix "1Z1" ("CD3" is accepted
// when read), then fields of one letter and a value, the letter being a base letter minus the
// value's length. Built fields, by base letter: 'Y' number, 'P' "1", 'Z' TUI id, 'W' "2",
// 'X' TUI tag, 'M' "3", 'T' "9", 'Q' "4"; a "CD3" text has no 'Y' field.
#pragma once

#include <cstdint>

#include "kit/runtime/error.h"

constexpr mk_error MK_ERR_CID_NOMEM = 0x90220001;
constexpr mk_error MK_ERR_CID_BAD_ARG = 0x90220004;
constexpr mk_error MK_ERR_CID_FORMAT = 0x9022000B;

// A value may have at most this many characters; a built text at most MK_CID_MAX_BUILT, a text
// read at most MK_CID_MAX_TEXT.
constexpr uint32_t MK_CID_MAX_VALUE = 58;
constexpr uint32_t MK_CID_MAX_BUILT = 127;
constexpr uint32_t MK_CID_MAX_TEXT = 255;

// A new text (mk_mem_free). 0x90220004 for a missing or empty id or tag or a null out,
// 0x9022000B for a value or a whole text that is too long.
mk_error mk_compound_id_build(int32_t number, const char* tui_id, const char* tui_tag, char** out);
// Two new texts (mk_mem_free); on failure nothing is handed out. 0x90220004 for a missing or empty
// text or null outs, 0x9022000B for a malformed text.
mk_error mk_compound_id_parse(const char* text, char** out_tui_id, char** out_tui_tag);
// True for a well-formed text of digits and capital letters.
bool mk_compound_id_validate(const char* text);
