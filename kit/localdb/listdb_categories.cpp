// List database: category entries of the display-to-category map, as record messages in list
// mode 2 and in their fixed layout otherwise.
#include <cstring>

#include "kit/localdb/listdb_internal.h"
#include "kit/runtime/byteorder.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

using namespace listdb;

mk_error mk_list_category_read(uint32_t list_mode, const uint8_t* data, uint32_t length,
                               mk_list_category_entry* out) {
    if (!data || !out) return MK_ERR_LIST_BAD_ARG;
    *out = {};
    if (list_mode == kModeSingle) {
        Unpacking unpacking;
        auto* m = mk_display_hierarchy_string_to_category_id_t__unpack(unpacking.allocator(), length, data);
        if (!m) return unpacking.failure(MK_ERR_LIST_FORMAT);
        out->level = m->display_level;
        out->category_id = m->category_id;
        out->display = m->display_string;
        m->display_string = nullptr;
        out->language_count = static_cast<uint32_t>(m->n_language_id);
        out->language_ids = m->language_id;
        m->language_id = nullptr;
        m->n_language_id = 0;
        mk_display_hierarchy_string_to_category_id_t__free_unpacked(m, mk_pb_allocator());
        return MK_OK;
    }
    // Level, category id, one byte not interpreted, then the text up to the record's last byte.
    if (length < 11 || data[length - 1] != 0 || std::memchr(data + 9, 0, length - 9) != data + length - 1)
        return MK_ERR_LIST_FORMAT;
    out->level = mk_load_be32(data);
    out->category_id = mk_load_be32(data + 4);
    out->display = mk_strndup(reinterpret_cast<const char*>(data + 9), length - 10);
    return out->display ? MK_OK : MK_ERR_LIST_NOMEM;
}

void mk_list_category_free(mk_list_category_entry* entry) {
    if (!entry) return;
    mk_str_free(&entry->display);
    if (entry->language_ids) mk_mem_free(entry->language_ids);
    *entry = {};
}
