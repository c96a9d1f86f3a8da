// List database: the chunk directory of the user blob, a copy of the blob scanned for chunks of an id.
#include <cstring>

#include "kit/localdb/listdb.h"
#include "kit/runtime/byteorder.h"
#include "kit/runtime/mem.h"

mk_error mk_chunkdir_open(mk_db* db, mk_chunk_directory** out) {
    if (!db || !out) return MK_ERR_CHUNK_BAD_ARG;
    *out = nullptr;
    uint8_t* blob = nullptr;
    uint32_t length = 0;
    mk_error e = mk_db_read_user_blob(db, &blob, &length);
    if (e != MK_OK) return e;
    auto* dir = static_cast<mk_chunk_directory*>(mk_mem_calloc(sizeof(mk_chunk_directory)));
    uint8_t* copy = dir ? static_cast<uint8_t*>(mk_mem_alloc(length ? length : 1)) : nullptr;
    if (!dir || !copy) {
        if (dir) mk_mem_free(dir);
        mk_db_free_user_blob(db, blob);
        return MK_ERR_CHUNK_NOMEM;
    }
    if (length) std::memcpy(copy, blob, length);
    mk_db_free_user_blob(db, blob);
    dir->blob = copy;
    dir->length = length;
    dir->entries[0] = {copy, length, 0};
    *out = dir;
    return MK_OK;
}

mk_error mk_chunkdir_find(const mk_chunk_directory* dir, uint32_t id, const uint8_t** data,
                          uint32_t* length) {
    if (!dir || !data || !length) return MK_ERR_CHUNK_BAD_ARG;
    *data = nullptr;
    *length = 0;
    if (dir->length < 12) return MK_OK;
    // The scan starts at the header's size word and stays inside the blob; a chunk that claims more
    // than what remains ends it with nothing found.
    uint64_t at = mk_load_be32(dir->blob + 8);
    while (at + 8 <= dir->length) {
        const uint32_t chunk_id = mk_load_be32(dir->blob + at), n = mk_load_be32(dir->blob + at + 4);
        if (n > dir->length - at - 8) return MK_OK;
        if (chunk_id == id) {
            *data = dir->blob + at + 8;
            *length = n;
            return MK_OK;
        }
        at += 8 + static_cast<uint64_t>(n);
    }
    return MK_OK;
}

void mk_chunkdir_free(mk_chunk_directory** dir) {
    if (!dir || !*dir) return;
    if ((*dir)->blob) mk_mem_free((*dir)->blob);
    mk_mem_free(*dir);
    *dir = nullptr;
}
