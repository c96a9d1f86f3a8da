// List database elements: their types, creating and destroying them, and the tables of operations
// of both storage forms.
#include "kit/localdb/listdb.h"

#include "kit/localdb/listdb_internal.h"
#include "kit/localdb/lists.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace listdb {

namespace {

// Gives the allocation size create_typed uses, so a base pointer can later be cast to its typed
// struct. Genre, artist, origin, composition form and mood share the hierarchy struct. Base, and
// any value outside the listed cases, get only the base struct.
size_t type_size(mk_list_elem_type type) {
    switch (type) {
        case MK_LIST_TYPE_RATING:
            return sizeof(mk_list_elem_rating);
        case MK_LIST_TYPE_DVD_REGION:
            return sizeof(mk_list_elem_dvd_region);
        case MK_LIST_TYPE_SPOKEN_LANGUAGE:
            return sizeof(mk_list_elem_spoken_language);
        case MK_LIST_TYPE_GENRE:
        case MK_LIST_TYPE_ARTIST:
        case MK_LIST_TYPE_ORIGIN:
        case MK_LIST_TYPE_COMPOSITION_FORM:
        case MK_LIST_TYPE_MOOD:
            return sizeof(mk_list_elem_hierarchy);
        case MK_LIST_TYPE_ERA:
            return sizeof(mk_list_elem_era);
        case MK_LIST_TYPE_ERA_V2:
            return sizeof(mk_list_elem_era_v2);
        case MK_LIST_TYPE_POP:
            return sizeof(mk_list_elem_pop);
        case MK_LIST_TYPE_TEMPO:
            return sizeof(mk_list_elem_tempo);
        default:
            return sizeof(mk_list_elem);
    }
}

// The list whose id some typed operations compare with, or null.
const char* checked_list(mk_list_elem_type type) {
    // Genre, era, era v2, pop and base fall to the default and get null, so list_matches accepts
    // any list id for them.
    switch (type) {
        case MK_LIST_TYPE_RATING:
            return "Ratings";
        case MK_LIST_TYPE_DVD_REGION:
            return "DVDRegions";
        case MK_LIST_TYPE_SPOKEN_LANGUAGE:
            return "SpokenLanguage";
        case MK_LIST_TYPE_ARTIST:
            return "ArtistTypes";
        case MK_LIST_TYPE_ORIGIN:
            return "Origins";
        case MK_LIST_TYPE_COMPOSITION_FORM:
            return "CompositionFormDisplayHierarchy";
        case MK_LIST_TYPE_MOOD:
            return "MoodDisplayHierarchy";
        case MK_LIST_TYPE_TEMPO:
            return "TempoDisplayHierarchy";
        default:
            return nullptr;
    }
}

}  // namespace

// A type without a checked name matches every id. For the others the name is looked up on each
// call, so a rating element matches only the id mk_lists_find_list_id gives for "Ratings".
bool list_matches(mk_list_elem_type type, uint32_t list_id) {
    const char* name = checked_list(type);
    return !name || mk_lists_find_list_id(name) == list_id;
}

mk_error create_typed(mk_list_elem_type type, const mk_list_context* context, mk_list_elem** out) {
    // Only a null out is refused before *out is cleared; every later failure leaves the caller
    // with null.
    if (!out) return MK_ERR_LIST_BAD_ARG;
    *out = nullptr;
    // The typed lists named in checked_list only create elements of their own list.
    if (checked_list(type) && (!context || !list_matches(type, context->list_id))) return MK_ERR_LIST_BAD_ARG;
    // calloc zeroes the whole typed struct, so every pointer and count starts null or 0. That lets
    // destroy_typed run on an element whose reading stopped part way.
    auto* e = static_cast<mk_list_elem*>(mk_mem_calloc(type_size(type)));
    if (!e) return MK_ERR_LIST_NOMEM;
    *out = e;
    return MK_OK;
}

// Destroy frees whatever list the element claims to belong to.
mk_error destroy_typed(mk_list_elem_type type, mk_list_elem* element) {
    if (!element) return MK_ERR_LIST_BAD_ARG;
    // The spoken language text is the only pointer a typed struct adds to the base, so it is the
    // only one freed here before the base fields.
    if (type == MK_LIST_TYPE_SPOKEN_LANGUAGE)
        mk_str_free(&reinterpret_cast<mk_list_elem_spoken_language*>(element)->spoken_language);
    mk_list_elem_free_base(element);
    mk_mem_free(element);
    return MK_OK;
}

void free_ids_and_texts(mk_list_elem* e) {
    // The id pointers are nulled and the counts zeroed, so a later call does not free the arrays
    // again.
    if (e->child_ids) mk_mem_free(e->child_ids);
    if (e->parent_ids) mk_mem_free(e->parent_ids);
    e->child_ids = e->parent_ids = nullptr;
    e->child_count = e->parent_count = 0;
    mk_str_free(&e->display);
    mk_str_free(&e->second);
}

namespace {

// One table of operations per type and storage form.
template <mk_list_elem_type T>
struct Ops {
    // Each type gets its own static functions with the type fixed at compile time, because the
    // table's function pointers carry no type argument.
    static mk_error create(const mk_list_context* c, mk_list_elem** out) { return create_typed(T, c, out); }
    static mk_error destroy(const mk_list_context*, mk_list_elem* e) { return destroy_typed(T, e); }
    static mk_error read_msg(const mk_list_context* c, const uint8_t* d, uint32_t n, mk_list_elem** out) {
        return read_record(T, c, d, n, out);
    }
    static mk_error read_fix(const mk_list_context* c, const uint8_t* d, uint32_t n, mk_list_elem** out) {
        return read_fixed(T, c, d, n, out);
    }
    // The two tables differ only in their reader: record messages for list mode 2, fixed layouts
    // for every other mode. Their reserved slots stay null.
    static constexpr mk_list_elem_ops record{create, destroy, read_msg, {nullptr, nullptr}};
    static constexpr mk_list_elem_ops fixed{create, destroy, read_fix, {nullptr, nullptr}};
};

template <mk_list_elem_type... T>
struct Table {
    // Pack expansion keeps the order of the template arguments. An entry's index equals its type
    // only while AllOps lists the types in enum order.
    static constexpr const mk_list_elem_ops* record[] = {&Ops<T>::record...};
    static constexpr const mk_list_elem_ops* fixed[] = {&Ops<T>::fixed...};
};
using AllOps =
    Table<MK_LIST_TYPE_BASE, MK_LIST_TYPE_RATING, MK_LIST_TYPE_DVD_REGION, MK_LIST_TYPE_SPOKEN_LANGUAGE,
          MK_LIST_TYPE_GENRE, MK_LIST_TYPE_ARTIST, MK_LIST_TYPE_ORIGIN, MK_LIST_TYPE_COMPOSITION_FORM,
          MK_LIST_TYPE_ERA, MK_LIST_TYPE_ERA_V2, MK_LIST_TYPE_POP, MK_LIST_TYPE_MOOD, MK_LIST_TYPE_TEMPO>;

}  // namespace

}  // namespace listdb

using namespace listdb;

const mk_list_elem_ops* mk_list_elem_ops_for(mk_list_elem_type type, uint32_t list_mode) {
    // MK_LIST_TYPE_NONE equals MK_LIST_TYPE_COUNT, so a map-only registry entry gets no
    // operations.
    if (type >= MK_LIST_TYPE_COUNT) return nullptr;
    return list_mode == kModeSingle ? AllOps::record[type] : AllOps::fixed[type];
}

void mk_list_elem_free_base(mk_list_elem* e) {
    if (!e) return;
    // free_ids_and_texts leaves representations alone, so they are released through their
    // reference here first.
    mk_rep_array_free_ref(&e->reps);
    free_ids_and_texts(e);
}
