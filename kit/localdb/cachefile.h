// New cache files: an MKDB file whose user blob holds a data-file header, as the cover-art cache
// (mtdb.chx) and the content cache's index (mtdb.cdx) are created.
#pragma once

#include <cstdint>

#include "kit/localdb/mkdb.h"
#include "kit/runtime/error.h"

// Creates the MKDB file `path` read-write with `params` and stores a new data-file header of `type`
// and `owner` (no revision stamp) in its user blob. On failure a file that this call created is
// removed again and *out stays null. Callers refuse an existing file before calling.
mk_error mk_cache_file_create(mk_db** out, const char* path, const mk_db_create_params* params, uint32_t type,
                              uint32_t owner);
