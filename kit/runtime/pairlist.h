// Lists of number pairs in the text form "a:b,c:d" (module 0x22).
#pragma once

#include <cstdint>

#include "kit/runtime/error.h"

struct mk_pair {
    uint32_t first;
    uint32_t second;
};

struct mk_pairlist {
    uint32_t count;
    mk_pair* pairs;  // owned, count entries
};

// A list of count zeroed pairs (0x9022000B for count 0, 0x90220001 when memory fails).
mk_error mk_pairlist_create(uint32_t count, mk_pairlist** out);

// Parses pairs of unsigned decimal numbers (1 to 10 digits, at most 0xFFFFFFFF) joined by ":" and
// separated by ",". 0x90220004 for null arguments; 0x9022000B for a text of more than 5,632
// characters, a text without ":", a bad number, a missing ":" or a pair not followed by "," or the
// end (a trailing "," included). The caller owns the list.
mk_error mk_pairlist_parse(const char* text, mk_pairlist** out);

// The text form of a list, from mk_mem_alloc. 0x90220004 for null arguments, 0x9022000B for an
// empty list.
mk_error mk_pairlist_format(const mk_pairlist* list, char** out_text);

// Frees the list and clears the caller's pointer (0x90220004 for a null pointer or list).
mk_error mk_pairlist_free(mk_pairlist** list);
