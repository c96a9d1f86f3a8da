// Representation arrays and collation arrays.
#include "kit/localdb/representation.h"

#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {

// Rounds a zero-byte request up to one byte; the unused first argument is ProtobufCAllocator's
// allocator_data.
void* pb_alloc(void*, size_t size) { return mk_mem_alloc(size ? size : 1); }
void pb_free(void*, void* block) {
    if (block) mk_mem_free(block);
}
// Routes protobuf-c allocation through mk_mem, so collation arrays built here with mk_mem_alloc
// can be released by protobuf_c_message_free_unpacked.
ProtobufCAllocator g_allocator = {pb_alloc, pb_free, nullptr};

// Copies a text that may be null; false only when a non-null text could not be copied.
bool copy_text(const char* from, char** to) {
    *to = nullptr;
    // Null is success with a null copy, which keeps optional fields null.
    if (!from) return true;
    *to = mk_str_dup(from);
    return *to != nullptr;
}

void free_transcriptions(mk_transcription_list** list) {
    // Frees each item's text and language, then the item array and the list, and nulls the
    // caller's pointer.
    if (!*list) return;
    for (uint32_t i = 0; i < (*list)->count; ++i) {
        mk_str_free(&(*list)->items[i].text);
        mk_str_free(&(*list)->items[i].language);
    }
    if ((*list)->items) mk_mem_free((*list)->items);
    mk_mem_free(*list);
    *list = nullptr;
}

}  // namespace

ProtobufCAllocator* mk_pb_allocator() { return &g_allocator; }

mk_error mk_rep_array_create(mk_representation_array** out, uint32_t capacity) {
    // *out must start null, so an existing array is never overwritten.
    if (!out || *out) return MK_ERR_META_BAD_ARG;
    auto* a = static_cast<mk_representation_array*>(mk_mem_calloc(sizeof(mk_representation_array)));
    if (!a) return MK_ERR_META_NOMEM;
    // A capacity of 0 leaves items null; the first append grows it to 2.
    if (capacity) {
        a->items = static_cast<mk_representation**>(mk_mem_calloc(sizeof(mk_representation*) * capacity));
        if (!a->items) {
            mk_mem_free(a);
            return MK_ERR_META_NOMEM;
        }
        a->capacity = capacity;
    }
    *out = a;
    return MK_OK;
}

mk_error mk_rep_array_append_slot(mk_representation_array* array, mk_representation** out) {
    if (!array || !out) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    if (array->count + 1 > array->capacity) {
        // Doubles the capacity, 2 to 4 to 8; a capacity of 2^31 or more wraps to a smaller number,
        // which grown < capacity catches.
        uint32_t grown = array->capacity ? array->capacity * 2 : 2;
        if (grown < array->capacity) return MK_ERR_META_NOMEM;
        auto* items = static_cast<mk_representation**>(
            mk_mem_realloc(array->items, sizeof(mk_representation*) * grown));
        if (!items) return MK_ERR_META_NOMEM;
        // realloc leaves the new slots undefined; nulling them lets pick skip unused slots.
        for (uint32_t i = array->capacity; i < grown; ++i) items[i] = nullptr;
        array->items = items;
        array->capacity = grown;
    }
    // If this fails the array keeps its larger capacity but count is unchanged.
    auto* rep = static_cast<mk_representation*>(mk_mem_calloc(sizeof(mk_representation)));
    if (!rep) return MK_ERR_META_NOMEM;
    array->items[array->count++] = rep;
    *out = rep;
    return MK_OK;
}

namespace {

// Fills a zero-filled representation with copies; on failure everything copied is freed again.
mk_error fill(mk_representation* r, uint32_t type, const char* display, const char* sortable,
              const char* family, const char* given, const char* prefix, const char* language_id,
              uint8_t primary, const mk_collation_array_int_t* collation) {
    r->type = type;
    r->primary = primary;
    // The && chain stops at the first failed copy, leaving the later fields null.
    bool ok = copy_text(display, &r->display) && copy_text(sortable, &r->sortable) &&
              copy_text(family, &r->family) && copy_text(given, &r->given) && copy_text(prefix, &r->prefix) &&
              copy_text(language_id, &r->language_id);
    mk_error e = ok ? MK_OK : MK_ERR_META_NOMEM;
    if (e == MK_OK && collation) e = mk_collation_array_copy(collation, &r->collation);
    if (e != MK_OK) {
        mk_str_free(&r->display);
        mk_str_free(&r->sortable);
        mk_str_free(&r->family);
        mk_str_free(&r->given);
        mk_str_free(&r->prefix);
        mk_str_free(&r->language_id);
        mk_collation_array_free(&r->collation);
    }
    return e;
}

// Removes the last slot again after a failed fill.
void drop_last(mk_representation_array* array) {
    // Only the struct is freed, since fill has already freed its copies on failure.
    mk_representation*& last = array->items[--array->count];
    mk_mem_free(last);
    last = nullptr;
}

}  // namespace

mk_error mk_rep_array_add(mk_representation_array* array, uint32_t type, const char* display,
                          const char* sortable, const char* family, const char* given, const char* prefix,
                          const char* language_id, uint8_t primary,
                          const mk_collation_array_int_t* collation) {
    mk_representation* r = nullptr;
    mk_error e = mk_rep_array_append_slot(array, &r);
    if (e != MK_OK) return e;
    e = fill(r, type, display, sortable, family, given, prefix, language_id, primary, collation);
    // A failed fill removes the slot, so count is back to its value before the call.
    if (e != MK_OK) drop_last(array);
    return e;
}

mk_error mk_rep_array_add_basic(mk_representation_array* array, uint32_t type, const char* display,
                                const mk_collation_array_int_t* collation) {
    return mk_rep_array_add(array, type, display, nullptr, nullptr, nullptr, nullptr, nullptr, 0, collation);
}

// Deep-copies every field that fill takes into a new slot of array.
mk_error mk_rep_array_add_copy(const mk_representation* rep, mk_representation_array* array) {
    if (!rep) return MK_ERR_META_BAD_ARG;
    return mk_rep_array_add(array, rep->type, rep->display, rep->sortable, rep->family, rep->given,
                            rep->prefix, rep->language_id, rep->primary, rep->collation);
}

uint32_t mk_rep_array_count(const mk_representation_array* array) { return array ? array->count : 0; }

mk_error mk_rep_array_item(const mk_representation_array* array, uint32_t index, mk_representation** out) {
    if (!array || !out) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    // The index is checked before items, so an out-of-range index is a bad argument even on an
    // array without items.
    if (index >= array->count) return MK_ERR_META_BAD_ARG;
    if (!array->items) return MK_ERR_META_MISSING;
    *out = array->items[index];
    return MK_OK;
}

bool mk_rep_is_official(const mk_representation* rep) { return rep && rep->type == MK_REP_OFFICIAL; }

const char* mk_rep_get_language(const mk_representation* rep) {
    // A language id of "0" counts as no language.
    if (!rep || !rep->language_id || mk_str_compare(rep->language_id, "0") == 0) return nullptr;
    return rep->language_id;
}

mk_error mk_rep_array_find_official(const mk_representation_array* array, mk_representation** out) {
    if (!out) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    // A null array, or one without items, gives the same code as an array with no official entry.
    if (!array || !array->items) return MK_ERR_META_REQUIRED;
    for (uint32_t i = 0; i < array->count; ++i) {
        if (mk_rep_is_official(array->items[i])) {
            *out = array->items[i];
            return MK_OK;
        }
    }
    return MK_ERR_META_REQUIRED;
}

mk_error mk_rep_array_pick(const mk_representation_array* array, const char* language,
                           mk_representation** out) {
    if (!array || !out) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    if (array->count && !array->items) return MK_ERR_META_MISSING;
    for (uint32_t i = 0; i < array->count; ++i) {
        mk_representation* r = array->items[i];
        if (!r) continue;
        // Without a language the first official entry wins; with one, the first ORV entry whose
        // language matches, and an id of "0" never matches.
        if (!language) {
            if (r->type == MK_REP_OFFICIAL) return *out = r, MK_OK;
        } else if (r->type == MK_REP_ORV) {
            const char* l = mk_rep_get_language(r);
            if (l && mk_str_compare(l, language) == 0) return *out = r, MK_OK;
        }
    }
    // No match is success with a null out.
    return MK_OK;
}

void mk_rep_free(mk_representation** rep) {
    if (!rep || !*rep) return;
    mk_representation* r = *rep;
    // Frees every owned member, including the transcriptions and collation, then the struct.
    mk_str_free(&r->display);
    free_transcriptions(&r->transcriptions);
    mk_collation_array_free(&r->collation);
    mk_str_free(&r->language_id);
    mk_str_free(&r->sortable);
    mk_str_free(&r->family);
    mk_str_free(&r->given);
    mk_str_free(&r->prefix);
    mk_mem_free(r);
    *rep = nullptr;
}

void mk_rep_array_free_ref(mk_representation_array** array) {
    if (!array || !*array) return;
    mk_representation_array* a = *array;
    if (a->items) {
        // mk_rep_free nulls each slot as it frees it.
        for (uint32_t i = 0; i < a->count; ++i) mk_rep_free(&a->items[i]);
        mk_mem_free(a->items);
    }
    mk_mem_free(a);
    *array = nullptr;
}

mk_error mk_collation_array_new(mk_collation_array_int_t** out) {
    if (!out || *out) return MK_ERR_META_BAD_ARG;
    auto* a = static_cast<mk_collation_array_int_t*>(mk_mem_alloc(sizeof(mk_collation_array_int_t)));
    if (!a) return MK_ERR_META_NOMEM;
    // The init call sets the descriptor that mk_collation_array_free checks before freeing.
    mk_collation_array_int_t__init(a);
    *out = a;
    return MK_OK;
}

mk_error mk_collation_array_add(mk_collation_array_int_t* array, uint32_t kind, const char* text) {
    if (!array) return MK_ERR_META_BAD_ARG;
    auto* item = static_cast<mk_collation_data_int_t*>(mk_mem_alloc(sizeof(mk_collation_data_int_t)));
    if (!item) return MK_ERR_META_NOMEM;
    mk_collation_data_int_t__init(item);
    // Only the pinyin kind maps to the pinyin type; every other kind is stored as unknown.
    item->coll_type = kind == MK_COLLATION_KIND_PINYIN
                          ? MK_COLLATION_ELEMENT_TYPE_INTERNAL_T__MK_COLLATION_DATA_INTERNAL_HANYU_PINYIN
                          : MK_COLLATION_ELEMENT_TYPE_INTERNAL_T__MK_COLLATION_DATA_INTERNAL_UNKNOWN;
    // A null text leaves the string as init set it; a failed copy frees the item and leaves the
    // array unchanged.
    if (text && !(item->collation_string = mk_str_dup(text))) {
        mk_mem_free(item);
        return MK_ERR_META_NOMEM;
    }
    // Grows by one slot per add; on failure the item is freed and the array is untouched.
    auto* grown = static_cast<mk_collation_data_int_t**>(
        mk_mem_realloc(array->collations, sizeof(mk_collation_data_int_t*) * (array->n_collations + 1)));
    if (!grown) {
        mk_str_free(&item->collation_string);
        mk_mem_free(item);
        return MK_ERR_META_NOMEM;
    }
    array->collations = grown;
    array->collations[array->n_collations++] = item;
    return MK_OK;
}

mk_error mk_collation_array_copy(const mk_collation_array_int_t* array, mk_collation_array_int_t** out) {
    if (!array || !out) return MK_ERR_META_BAD_ARG;
    *out = nullptr;
    mk_collation_array_int_t* copy = nullptr;
    // If creation fails the loop never runs and the free below sees a null copy.
    mk_error e = mk_collation_array_new(&copy);
    for (size_t i = 0; e == MK_OK && i < array->n_collations; ++i) {
        const mk_collation_data_int_t* item = array->collations[i];
        // Any type other than pinyin comes back as the unknown type in the copy.
        uint32_t kind =
            item->coll_type == MK_COLLATION_ELEMENT_TYPE_INTERNAL_T__MK_COLLATION_DATA_INTERNAL_HANYU_PINYIN
                ? MK_COLLATION_KIND_PINYIN
                : MK_COLLATION_KIND_OTHER;
        e = mk_collation_array_add(copy, kind, item->collation_string);
    }
    if (e != MK_OK) {
        mk_collation_array_free(&copy);
        return e;
    }
    *out = copy;
    return MK_OK;
}

mk_error mk_collation_array_free(mk_collation_array_int_t** array) {
    if (!array || !*array) return MK_OK;
    // Rejects any message that is not a collation array, since the free walks fields by
    // descriptor.
    if ((*array)->base.descriptor != &mk_collation_array_int_t__descriptor) return MK_ERR_COLLATION_BAD_ARG;
    // Frees the nested items and their strings through g_allocator, and so through mk_mem.
    protobuf_c_message_free_unpacked(&(*array)->base, &g_allocator);
    *array = nullptr;
    return MK_OK;
}
