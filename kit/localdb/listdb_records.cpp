// List database, list mode 2: element records as record messages, decoded by protobuf-c with the
// kit's allocator and moved into elements.
#include <cstring>

#include "kit/localdb/inventory.h"
#include "kit/localdb/listdb_internal.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace listdb {

namespace {

// Returns the protobuf-c descriptor that each type's record decodes with. Any value outside the
// listed types yields null.
const ProtobufCMessageDescriptor* descriptor_of(mk_list_elem_type type) {
    switch (type) {
        case MK_LIST_TYPE_BASE:
            return &mk_list_elem_base_t__descriptor;
        case MK_LIST_TYPE_RATING:
            return &mk_list_elem_rating_t__descriptor;
        case MK_LIST_TYPE_DVD_REGION:
            return &mk_list_elem_dvd_region_t__descriptor;
        case MK_LIST_TYPE_SPOKEN_LANGUAGE:
            return &mk_list_elem_spokenlang_t__descriptor;
        case MK_LIST_TYPE_GENRE:
            return &mk_list_elem_genre_t__descriptor;
        case MK_LIST_TYPE_ARTIST:
            return &mk_list_elem_artist_t__descriptor;
        case MK_LIST_TYPE_ORIGIN:
            return &mk_list_elem_origin_t__descriptor;
        case MK_LIST_TYPE_COMPOSITION_FORM:
            return &mk_list_elem_composition_form_t__descriptor;
        case MK_LIST_TYPE_ERA:
            return &mk_list_elem_era_t__descriptor;
        case MK_LIST_TYPE_ERA_V2:
            return &mk_list_elem_era_v2_t__descriptor;
        case MK_LIST_TYPE_POP:
            return &mk_list_elem_pop_t__descriptor;
        case MK_LIST_TYPE_MOOD:
            return &mk_list_elem_mood_t__descriptor;
        case MK_LIST_TYPE_TEMPO:
            return &mk_list_elem_tempo_t__descriptor;
        default:
            return nullptr;
    }
}

// Master id and system level of the hierarchy messages (genre, artist, origin, composition form,
// mood, era v2, tempo); returns the message's base.
template <typename Message, typename Element>
mk_list_elem_base_t* hierarchy_fields(ProtobufCMessage* m, mk_list_elem* e, Message** message = nullptr,
                                      Element** element = nullptr) {
    // Assumes Message has master_id, system_level and elem_base, and that Element begins with the
    // hierarchy fields. The out pointers give callers with more fields the typed views.
    auto* r = reinterpret_cast<Message*>(m);
    auto* x = reinterpret_cast<Element*>(e);
    x->master_id = r->master_id;
    x->system_level = r->system_level;
    if (message) *message = r;
    if (element) *element = x;
    return r->elem_base;
}

// The years of the era messages, of which the element keeps the low 16 bits.
template <typename Message, typename Element>
void copy_years(const Message* r, Element* x) {
    // Only the low 16 bits survive: a year_start of 70000 becomes 70000 - 65536 = 4464.
    x->year_start = static_cast<uint16_t>(r->year_start);
    x->year_end = static_cast<uint16_t>(r->year_end);
}

// The typed fields of a decoded message; returns its base message. Year and range fields keep
// their low 16 bits.
mk_list_elem_base_t* copy_typed_fields(mk_list_elem_type type, ProtobufCMessage* m, mk_list_elem* e) {
    // Must cover the same types as descriptor_of, since m was decoded with that descriptor and is
    // cast back here by type.
    switch (type) {
        case MK_LIST_TYPE_BASE:
            return reinterpret_cast<mk_list_elem_base_t*>(m);
        case MK_LIST_TYPE_RATING: {
            auto* r = reinterpret_cast<mk_list_elem_rating_t*>(m);
            reinterpret_cast<mk_list_elem_rating*>(e)->rating_type_id = r->rating_type_id;
            return r->elem_base;
        }
        case MK_LIST_TYPE_DVD_REGION: {
            auto* r = reinterpret_cast<mk_list_elem_dvd_region_t*>(m);
            reinterpret_cast<mk_list_elem_dvd_region*>(e)->media_type_id = r->media_type_id;
            return r->elem_base;
        }
        case MK_LIST_TYPE_SPOKEN_LANGUAGE: {
            auto* r = reinterpret_cast<mk_list_elem_spokenlang_t*>(m);
            // The text is moved, not copied. Clearing the message's pointer keeps free_unpacked
            // from freeing the string the element now owns; destroy_typed frees it later.
            reinterpret_cast<mk_list_elem_spoken_language*>(e)->spoken_language = r->spoken_lang;
            r->spoken_lang = nullptr;
            return r->elem_base;
        }
        case MK_LIST_TYPE_GENRE:
            // Both template arguments are named because, without the out pointers, nothing deduces
            // them.
            return hierarchy_fields<mk_list_elem_genre_t, mk_list_elem_hierarchy>(m, e);
        case MK_LIST_TYPE_ARTIST:
            return hierarchy_fields<mk_list_elem_artist_t, mk_list_elem_hierarchy>(m, e);
        case MK_LIST_TYPE_ORIGIN:
            return hierarchy_fields<mk_list_elem_origin_t, mk_list_elem_hierarchy>(m, e);
        case MK_LIST_TYPE_COMPOSITION_FORM:
            return hierarchy_fields<mk_list_elem_composition_form_t, mk_list_elem_hierarchy>(m, e);
        case MK_LIST_TYPE_MOOD:
            return hierarchy_fields<mk_list_elem_mood_t, mk_list_elem_hierarchy>(m, e);
        case MK_LIST_TYPE_ERA: {
            auto* r = reinterpret_cast<mk_list_elem_era_t*>(m);
            copy_years(r, reinterpret_cast<mk_list_elem_era*>(e));
            return r->elem_base;
        }
        case MK_LIST_TYPE_ERA_V2: {
            mk_list_elem_era_v2_t* r = nullptr;
            mk_list_elem_era_v2* x = nullptr;
            // Here the out pointers deduce Message and Element, giving the case typed views for
            // its extra fields.
            mk_list_elem_base_t* base = hierarchy_fields(m, e, &r, &x);
            copy_years(r, x);
            return base;
        }
        case MK_LIST_TYPE_POP: {
            auto* r = reinterpret_cast<mk_list_elem_pop_t*>(m);
            auto* x = reinterpret_cast<mk_list_elem_pop*>(e);
            x->range_start = static_cast<uint16_t>(r->range_start);
            x->range_end = static_cast<uint16_t>(r->range_end);
            return r->elem_base;
        }
        case MK_LIST_TYPE_TEMPO: {
            mk_list_elem_tempo_t* r = nullptr;
            mk_list_elem_tempo* x = nullptr;
            mk_list_elem_base_t* base = hierarchy_fields(m, e, &r, &x);
            x->bpm_start = r->bpm_start;
            x->bpm_end = r->bpm_end;
            return base;
        }
        default:
            // A null base tells read_record the type is unknown, which it reports as a format
            // error.
            return nullptr;
    }
}

}  // namespace

mk_error read_record(mk_list_elem_type type, const mk_list_context* context, const uint8_t* data,
                     uint32_t length, mk_list_elem** out) {
    if (!out) return MK_ERR_LIST_BAD_ARG;
    *out = nullptr;
    if (!data || length == 0) return MK_ERR_LIST_BAD_ARG;
    mk_list_elem* e = nullptr;
    // Creation goes through the mode-2 table. Its create refuses a checked type whose context is
    // null or belongs to another list.
    mk_error err = mk_list_elem_ops_for(type, kModeSingle)->create(context, &e);
    if (err != MK_OK) return err;
    Unpacking unpacking;
    // The Unpacking allocator only notes an allocation failure and takes its blocks from
    // mk_pb_allocator. That is why the message can be freed with mk_pb_allocator below.
    ProtobufCMessage* m = protobuf_c_message_unpack(descriptor_of(type), unpacking.allocator(), length, data);
    if (!m) {
        destroy_typed(type, e);
        // A null unpack is reported as out of memory when an allocation failed, and as a decode
        // error otherwise. The empty element is freed either way.
        return unpacking.failure(MK_ERR_LISTELEM_DECODE);
    }
    e->list_id = context ? context->list_id : 0;
    // The base message lives inside m, so any text the element keeps must be moved out of it
    // before free_unpacked runs.
    mk_list_elem_base_t* base = copy_typed_fields(type, m, e);
    err = base ? mk_list_elem_from_record(e, base) : MK_ERR_LIST_FORMAT;
    // The message is freed on success and failure alike; only the strings whose pointers were
    // cleared survive it.
    protobuf_c_message_free_unpacked(m, mk_pb_allocator());
    if (err != MK_OK) {
        destroy_typed(type, e);
        return err;
    }
    *out = e;
    return MK_OK;
}

}  // namespace listdb

using namespace listdb;

// Builds a new representation array from the base message and swaps it in only when everything
// succeeded; on failure the element keeps its previous array.
mk_error mk_list_elem_reps_from_record(mk_list_elem* e, mk_list_elem_base_t* m) {
    if (!e || !m) return MK_ERR_LIST_BAD_ARG;
    const char* language = nullptr;
    const mk_error language_error = mk_list_inventory_language_id(&language);
    // Without an inventory language no filtering is done, but language_error is kept and returned
    // after the loop.
    if (language_error != MK_OK) language = nullptr;
    mk_representation_array* reps = nullptr;
    const size_t n = m->rep_array ? m->rep_array->n_representations : 0;
    // The array is sized for every representation in the message, though the language filter may
    // skip some of them.
    if (mk_rep_array_create(&reps, static_cast<uint32_t>(n)) != MK_OK) return MK_ERR_LIST_NOMEM;
    mk_error err = MK_OK;
    for (size_t i = 0; i < n && err == MK_OK; ++i) {
        mk_representation_data_int_t* d = m->rep_array->representations[i];
        // With a language, a representation is kept only when its language id equals it; one with
        // no language id is skipped.
        if (language && (!d->language_id || std::strcmp(d->language_id, language) != 0)) continue;
        // An official representation with a text also replaces the element's display. When there
        // are several, the last one kept wins.
        if (d->rep_type == MK_REP_OFFICIAL && d->display_string) {
            char* copy = mk_str_dup(d->display_string);
            if (!copy) {
                err = MK_ERR_LIST_NOMEM;
                break;
            }
            mk_str_free(&e->display);
            e->display = copy;
        }
        mk_representation* rep = nullptr;
        if (mk_rep_array_append_slot(reps, &rep) != MK_OK) {
            err = MK_ERR_LIST_NOMEM;
            break;
        }
        rep->type = static_cast<uint32_t>(d->rep_type);
        rep->primary = d->primary_display_flag ? 1 : 0;
        // Each text moves from the message into the representation, and the message's pointer is
        // cleared so freeing the message leaves it alone.
        rep->display = d->display_string, d->display_string = nullptr;
        rep->language_id = d->language_id, d->language_id = nullptr;
        rep->sortable = d->sortable, d->sortable = nullptr;
        rep->family = d->family, d->family = nullptr;
        rep->given = d->given, d->given = nullptr;
        rep->prefix = d->prefix, d->prefix = nullptr;
    }
    // A failed language lookup fails the whole call here, after the loop, and the new array is
    // discarded.
    if (err == MK_OK) err = language_error;
    if (err != MK_OK) {
        mk_rep_array_free_ref(&reps);
        return err;
    }
    mk_rep_array_free_ref(&e->reps);
    e->reps = reps;
    return MK_OK;
}

// Representations are taken first, then the id lists are copied and the description moved. Item id
// and ordinal are copied last.
mk_error mk_list_elem_from_record(mk_list_elem* e, mk_list_elem_base_t* m) {
    if (!e || !m) return MK_ERR_LIST_BAD_ARG;
    mk_error err = MK_OK;
    if (m->rep_array) err = mk_list_elem_reps_from_record(e, m);
    if (err != MK_OK) return err;
    auto copy_ids = [](const uint32_t* from, size_t count, uint32_t** to, uint32_t* n) -> bool {
        *to = nullptr;
        *n = 0;
        if (count == 0) return true;
        if (count > kMaxCount) return false;
        *to = static_cast<uint32_t*>(mk_mem_alloc(sizeof(uint32_t) * count));
        if (!*to) return false;
        std::memcpy(*to, from, sizeof(uint32_t) * count);
        *n = static_cast<uint32_t>(count);
        return true;
    };
    if (!copy_ids(m->children_ids_list, m->n_children_ids_list, &e->child_ids, &e->child_count) ||
        !copy_ids(m->parents_ids_list, m->n_parents_ids_list, &e->parent_ids, &e->parent_count)) {
        // copy_ids returns false both for a count over kMaxCount and for an allocation failure, so
        // the counts pick the error: 70000 children gives a format error.
        err = m->n_children_ids_list > kMaxCount || m->n_parents_ids_list > kMaxCount ? MK_ERR_LIST_FORMAT
                                                                                      : MK_ERR_LIST_NOMEM;
        // Only ids and texts are freed; representations already taken stay on the element for
        // destroy_typed.
        free_ids_and_texts(e);
        return err;
    }
    // The description is moved like the representation texts, so the element still owns it after
    // the message is freed.
    e->second = m->item_description;
    m->item_description = nullptr;
    e->item_id = m->item_id;
    e->ordinal = m->ordinal;
    return MK_OK;
}
