// Generated readings of titles and names (module 0x23): "yomi", a katakana reading, and
// "betsumei", an alternate name, with a cache that keeps each generated text for the life of the
// record that owns the source text.
//
// The cache recognises a source by its address and by a stored copy of its text, so a text that
// reuses the address of a released one never gets the old reading. The releases of titles and
// credits drop their entries (mk_phonetic_cache_drop); the kit empties the cache when it stops.
#pragma once

#include "kit/runtime/error.h"

// "aim-yomi" for "yomi", "aim-betsumei" for "betsumei-primary" and "betsumei-all", the key itself
// for anything else, null for null.
const char* mk_phonetic_source_name(const char* key);
// The generated text of the kind that `key` names ("yomi", "betsumei-primary", "betsumei-all"),
// owned by the cache; null with code 0 when the source has no such reading.
mk_error mk_phonetic_get(const char* source, const char* key, const char** out);
void mk_phonetic_cache_drop(const char* source);
// Frees every entry.
void mk_phonetic_cache_clear();
// Number of cached entries.
unsigned mk_phonetic_cache_count();
