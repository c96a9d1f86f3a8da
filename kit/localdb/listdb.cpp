// List database records: record store, chunk directory, element and category readers.
#include "kit/localdb/listdb.h"

#include <cstring>

#include "kit/localdb/inventory.h"
#include "kit/localdb/lists.h"
#include "kit/runtime/byteorder.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {

constexpr uint32_t kModeSingle = 2;
constexpr uint32_t kMaxCount = 0xFFFF;  // counts of a fixed-layout record

// The allocator of one unpack. protobuf-c answers null both for a message it cannot decode and for
// memory that ran out; this one remembers the second, so that it is not told as a bad record.
class Unpacking {
  public:
    ProtobufCAllocator* allocator() { return &allocator_; }
    // The code of an unpack that answered null.
    mk_error failure(mk_error undecodable) const { return out_of_memory_ ? MK_ERR_LIST_NOMEM : undecodable; }

  private:
    static void* allocate(void* self, size_t size) {
        void* block = mk_pb_allocator()->alloc(nullptr, size);
        if (!block) static_cast<Unpacking*>(self)->out_of_memory_ = true;
        return block;
    }
    static void release(void*, void* block) { mk_pb_allocator()->free(nullptr, block); }

    ProtobufCAllocator allocator_{allocate, release, this};
    bool out_of_memory_ = false;
};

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

bool list_matches(mk_list_elem_type type, uint32_t list_id) {
    const char* name = checked_list(type);
    return !name || mk_lists_find_list_id(name) == list_id;
}

mk_error create_typed(mk_list_elem_type type, const mk_list_context* context, mk_list_elem** out) {
    if (!out) return MK_ERR_LIST_BAD_ARG;
    *out = nullptr;
    // The typed lists named in checked_list only create elements of their own list.
    if (checked_list(type) && (!context || !list_matches(type, context->list_id))) return MK_ERR_LIST_BAD_ARG;
    auto* e = static_cast<mk_list_elem*>(mk_mem_calloc(type_size(type)));
    if (!e) return MK_ERR_LIST_NOMEM;
    *out = e;
    return MK_OK;
}

// Destroy frees whatever list the element claims to belong to.
mk_error destroy_typed(mk_list_elem_type type, mk_list_elem* element) {
    if (!element) return MK_ERR_LIST_BAD_ARG;
    if (type == MK_LIST_TYPE_SPOKEN_LANGUAGE)
        mk_str_free(&reinterpret_cast<mk_list_elem_spoken_language*>(element)->spoken_language);
    mk_list_elem_free_base(element);
    mk_mem_free(element);
    return MK_OK;
}

// ---- list mode 2: record messages ----------------------------------------------------------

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
    x->year_start = static_cast<uint16_t>(r->year_start);
    x->year_end = static_cast<uint16_t>(r->year_end);
}

// The typed fields of a decoded message; returns its base message. Year and range fields keep
// their low 16 bits.
mk_list_elem_base_t* copy_typed_fields(mk_list_elem_type type, ProtobufCMessage* m, mk_list_elem* e) {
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
            reinterpret_cast<mk_list_elem_spoken_language*>(e)->spoken_language = r->spoken_lang;
            r->spoken_lang = nullptr;
            return r->elem_base;
        }
        case MK_LIST_TYPE_GENRE:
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
            return nullptr;
    }
}

mk_error read_record(mk_list_elem_type type, const mk_list_context* context, const uint8_t* data,
                     uint32_t length, mk_list_elem** out) {
    if (!out) return MK_ERR_LIST_BAD_ARG;
    *out = nullptr;
    if (!data || length == 0) return MK_ERR_LIST_BAD_ARG;
    mk_list_elem* e = nullptr;
    mk_error err = mk_list_elem_ops_for(type, kModeSingle)->create(context, &e);
    if (err != MK_OK) return err;
    Unpacking unpacking;
    ProtobufCMessage* m = protobuf_c_message_unpack(descriptor_of(type), unpacking.allocator(), length, data);
    if (!m) {
        destroy_typed(type, e);
        return unpacking.failure(MK_ERR_LISTELEM_DECODE);
    }
    e->list_id = context ? context->list_id : 0;
    mk_list_elem_base_t* base = copy_typed_fields(type, m, e);
    err = base ? mk_list_elem_from_record(e, base) : MK_ERR_LIST_FORMAT;
    protobuf_c_message_free_unpacked(m, mk_pb_allocator());
    if (err != MK_OK) {
        destroy_typed(type, e);
        return err;
    }
    *out = e;
    return MK_OK;
}

// ---- fixed layouts ----------------------------------------------------------------------------

struct Layout {
    uint32_t child_count_at;
    uint32_t parent_count_at;
    uint32_t ids_at;
};

Layout layout_of(mk_list_elem_type type) {
    switch (type) {
        case MK_LIST_TYPE_GENRE:
        case MK_LIST_TYPE_ARTIST:
        case MK_LIST_TYPE_ORIGIN:
        case MK_LIST_TYPE_COMPOSITION_FORM:
        case MK_LIST_TYPE_MOOD:
        case MK_LIST_TYPE_TEMPO:
            return {16, 20, 24};
        case MK_LIST_TYPE_ERA:
        case MK_LIST_TYPE_POP:
            return {12, 16, 20};
        case MK_LIST_TYPE_ERA_V2:
            return {20, 24, 28};
        default:
            return {8, 12, 16};
    }
}

// A bounded reader over one record.
struct Reader {
    const uint8_t* data;
    uint32_t length;
    uint32_t at = 0;

    bool u32(uint32_t* out) {
        if (length - at < 4) return false;
        *out = mk_load_be32(data + at);
        at += 4;
        return true;
    }
    // A NUL-terminated text inside the record; *out points into the record.
    bool text(const char** out, uint32_t* size) {
        if (at >= length) return false;
        const void* nul = std::memchr(data + at, 0, length - at);
        if (!nul) return false;
        *out = reinterpret_cast<const char*>(data + at);
        *size = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - (data + at));
        at += *size + 1;
        return true;
    }
    bool align4() {
        uint32_t next = (at + 3) & ~3u;
        if (next > length) return false;
        at = next;
        return true;
    }
};

// A copy of a text when it is not empty.
mk_error keep_text(const char* text, uint32_t size, char** out) {
    *out = nullptr;
    if (size == 0) return MK_OK;
    *out = mk_strndup(text, size);
    return *out ? MK_OK : MK_ERR_LIST_NOMEM;
}

mk_error read_ids(Reader& r, uint32_t count, uint32_t** out) {
    *out = nullptr;
    if (count == 0) return MK_OK;
    if (count > kMaxCount || (r.length - r.at) / 4 < count) return MK_ERR_LIST_FORMAT;
    *out = static_cast<uint32_t*>(mk_mem_alloc(sizeof(uint32_t) * count));
    if (!*out) return MK_ERR_LIST_NOMEM;
    for (uint32_t i = 0; i < count; ++i) r.u32(&(*out)[i]);
    return MK_OK;
}

// The representation list of a fixed-layout genre-hierarchy record.
mk_error read_fixed_reps(Reader& r, mk_list_elem* e) {
    uint32_t count = 0;
    // Each representation takes 12 bytes at least (type, a text with its zero, the transcription
    // count), so the record bounds the count before the array is made.
    if (!r.align4() || !r.u32(&count) || count > kMaxCount || (r.length - r.at) / 12 < count)
        return MK_ERR_LIST_FORMAT;
    mk_error err = mk_rep_array_create(&e->reps, count);
    if (err != MK_OK) return err == MK_ERR_REP_NOMEM ? MK_ERR_LIST_NOMEM : err;
    bool official = false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t type = 0, transcriptions = 0, size = 0;
        const char* display = nullptr;
        if (!r.u32(&type) || !r.text(&display, &size) || !r.align4() || !r.u32(&transcriptions) ||
            transcriptions > kMaxCount || (r.length - r.at) / 12 < transcriptions)
            return MK_ERR_LIST_FORMAT;
        mk_representation* rep = nullptr;
        if (mk_rep_array_append_slot(e->reps, &rep) != MK_OK) return MK_ERR_LIST_NOMEM;
        rep->type = type;
        official = official || type == MK_REP_OFFICIAL;
        if (keep_text(display, size, &rep->display) != MK_OK) return MK_ERR_LIST_NOMEM;
        if (transcriptions == 0) continue;
        rep->transcriptions =
            static_cast<mk_transcription_list*>(mk_mem_calloc(sizeof(mk_transcription_list)));
        if (!rep->transcriptions) return MK_ERR_LIST_NOMEM;
        rep->transcriptions->items =
            static_cast<mk_transcription*>(mk_mem_calloc(sizeof(mk_transcription) * transcriptions));
        if (!rep->transcriptions->items) return MK_ERR_LIST_NOMEM;
        for (uint32_t t = 0; t < transcriptions; ++t) {
            const char *text = nullptr, *language = nullptr;
            uint32_t text_size = 0, language_size = 0, f1 = 0, f2 = 0;
            if (!r.text(&text, &text_size) || !r.text(&language, &language_size) || !r.align4() ||
                !r.u32(&f1) || !r.u32(&f2))
                return MK_ERR_LIST_FORMAT;
            mk_transcription& tr = rep->transcriptions->items[rep->transcriptions->count++];
            if (keep_text(text, text_size, &tr.text) != MK_OK ||
                keep_text(language, language_size, &tr.language) != MK_OK)
                return MK_ERR_LIST_NOMEM;
            tr.flag1 = static_cast<uint8_t>(f1);
            tr.flag2 = static_cast<uint8_t>(f2);
        }
    }
    if (!official) {
        err = mk_rep_array_add_basic(e->reps, MK_REP_OFFICIAL, e->display, nullptr);
        if (err != MK_OK) return MK_ERR_LIST_NOMEM;
    }
    return MK_OK;
}

mk_error parse_fixed(mk_list_elem_type type, Reader& r, mk_list_elem* e) {
    const Layout l = layout_of(type);
    if (r.length < l.ids_at) return MK_ERR_LIST_FORMAT;
    e->item_id = mk_load_be32(r.data);
    e->ordinal = mk_load_be32(r.data + 4);
    const uint8_t* d = r.data;
    switch (type) {
        case MK_LIST_TYPE_GENRE:
        case MK_LIST_TYPE_ARTIST:
        case MK_LIST_TYPE_ORIGIN:
        case MK_LIST_TYPE_COMPOSITION_FORM:
        case MK_LIST_TYPE_MOOD: {
            auto* h = reinterpret_cast<mk_list_elem_hierarchy*>(e);
            h->master_id = mk_load_be32(d + 8);
            h->system_level = mk_load_be32(d + 12);
            break;
        }
        case MK_LIST_TYPE_TEMPO: {
            auto* t = reinterpret_cast<mk_list_elem_tempo*>(e);
            t->master_id = mk_load_be32(d + 8);
            t->system_level = mk_load_be32(d + 12);
            break;
        }
        case MK_LIST_TYPE_ERA: {
            auto* x = reinterpret_cast<mk_list_elem_era*>(e);
            x->year_start = mk_load_be16(d + 8);
            x->year_end = mk_load_be16(d + 10);
            break;
        }
        case MK_LIST_TYPE_POP: {
            auto* x = reinterpret_cast<mk_list_elem_pop*>(e);
            x->range_start = mk_load_be16(d + 8);
            x->range_end = mk_load_be16(d + 10);
            break;
        }
        case MK_LIST_TYPE_ERA_V2: {
            auto* x = reinterpret_cast<mk_list_elem_era_v2*>(e);
            x->master_id = mk_load_be32(d + 8);
            x->system_level = mk_load_be32(d + 12);
            x->year_start = mk_load_be16(d + 16);
            x->year_end = mk_load_be16(d + 18);
            break;
        }
        default:
            break;
    }
    const uint32_t children = mk_load_be32(d + l.child_count_at), parents = mk_load_be32(d + l.parent_count_at);
    if (children > kMaxCount || parents > kMaxCount) return MK_ERR_LIST_FORMAT;
    r.at = l.ids_at;
    mk_error err = read_ids(r, children, &e->child_ids);
    if (err != MK_OK) return err;
    e->child_count = children;
    err = read_ids(r, parents, &e->parent_ids);
    if (err != MK_OK) return err;
    e->parent_count = parents;
    const char* text = nullptr;
    uint32_t size = 0;
    if (!r.text(&text, &size)) return MK_ERR_LIST_FORMAT;
    if ((err = keep_text(text, size, &e->display)) != MK_OK) return err;
    if (!r.text(&text, &size)) return MK_ERR_LIST_FORMAT;
    if ((err = keep_text(text, size, &e->second)) != MK_OK) return err;

    switch (type) {
        case MK_LIST_TYPE_RATING:
            if (!r.u32(&reinterpret_cast<mk_list_elem_rating*>(e)->rating_type_id)) return MK_ERR_LIST_FORMAT;
            break;
        case MK_LIST_TYPE_DVD_REGION:
            if (!r.u32(&reinterpret_cast<mk_list_elem_dvd_region*>(e)->media_type_id))
                return MK_ERR_LIST_FORMAT;
            break;
        case MK_LIST_TYPE_SPOKEN_LANGUAGE:
            if (!r.text(&text, &size)) return MK_ERR_LIST_FORMAT;
            return keep_text(text, size,
                             &reinterpret_cast<mk_list_elem_spoken_language*>(e)->spoken_language);
        case MK_LIST_TYPE_TEMPO:
            if (r.length - r.at >= 8) {
                auto* t = reinterpret_cast<mk_list_elem_tempo*>(e);
                r.u32(&t->bpm_start);
                r.u32(&t->bpm_end);
            }
            break;
        case MK_LIST_TYPE_GENRE:
            return read_fixed_reps(r, e);
        default:
            break;
    }
    return MK_OK;
}

// Fixed-layout reads that check the context's list.
bool fixed_read_checks(mk_list_elem_type type) {
    return type == MK_LIST_TYPE_RATING || type == MK_LIST_TYPE_DVD_REGION || type == MK_LIST_TYPE_ARTIST ||
           type == MK_LIST_TYPE_ORIGIN || type == MK_LIST_TYPE_COMPOSITION_FORM ||
           type == MK_LIST_TYPE_MOOD || type == MK_LIST_TYPE_TEMPO;
}

mk_error read_fixed(mk_list_elem_type type, const mk_list_context* context, const uint8_t* data,
                    uint32_t length, mk_list_elem** out) {
    if (!out) return MK_ERR_LIST_BAD_ARG;
    *out = nullptr;
    if (!data) return MK_ERR_LIST_BAD_ARG;
    if (length < 16) return MK_ERR_LIST_FORMAT;
    if (fixed_read_checks(type) && (!context || !list_matches(type, context->list_id)))
        return MK_ERR_LIST_BAD_ARG;
    mk_list_elem* e = nullptr;
    mk_error err = create_typed(type, context, &e);
    if (err != MK_OK) return err;
    Reader r{data, length};
    err = parse_fixed(type, r, e);
    if (err != MK_OK) {
        destroy_typed(type, e);
        return err;
    }
    e->list_id = context ? context->list_id : 0;
    *out = e;
    return MK_OK;
}

// One table of operations per type and storage form.
template <mk_list_elem_type T>
struct Ops {
    static mk_error create(const mk_list_context* c, mk_list_elem** out) { return create_typed(T, c, out); }
    static mk_error destroy(const mk_list_context*, mk_list_elem* e) { return destroy_typed(T, e); }
    static mk_error read_msg(const mk_list_context* c, const uint8_t* d, uint32_t n, mk_list_elem** out) {
        return read_record(T, c, d, n, out);
    }
    static mk_error read_fix(const mk_list_context* c, const uint8_t* d, uint32_t n, mk_list_elem** out) {
        return read_fixed(T, c, d, n, out);
    }
    static constexpr mk_list_elem_ops record{create, destroy, read_msg, {nullptr, nullptr}};
    static constexpr mk_list_elem_ops fixed{create, destroy, read_fix, {nullptr, nullptr}};
};

template <mk_list_elem_type... T>
struct Table {
    static constexpr const mk_list_elem_ops* record[] = {&Ops<T>::record...};
    static constexpr const mk_list_elem_ops* fixed[] = {&Ops<T>::fixed...};
};
using AllOps =
    Table<MK_LIST_TYPE_BASE, MK_LIST_TYPE_RATING, MK_LIST_TYPE_DVD_REGION, MK_LIST_TYPE_SPOKEN_LANGUAGE,
          MK_LIST_TYPE_GENRE, MK_LIST_TYPE_ARTIST, MK_LIST_TYPE_ORIGIN, MK_LIST_TYPE_COMPOSITION_FORM,
          MK_LIST_TYPE_ERA, MK_LIST_TYPE_ERA_V2, MK_LIST_TYPE_POP, MK_LIST_TYPE_MOOD, MK_LIST_TYPE_TEMPO>;

}  // namespace

const mk_list_elem_ops* mk_list_elem_ops_for(mk_list_elem_type type, uint32_t list_mode) {
    if (type >= MK_LIST_TYPE_COUNT) return nullptr;
    return list_mode == kModeSingle ? AllOps::record[type] : AllOps::fixed[type];
}

void mk_list_elem_free_base(mk_list_elem* e) {
    if (!e) return;
    mk_rep_array_free_ref(&e->reps);
    if (e->child_ids) mk_mem_free(e->child_ids);
    if (e->parent_ids) mk_mem_free(e->parent_ids);
    e->child_ids = e->parent_ids = nullptr;
    e->child_count = e->parent_count = 0;
    mk_str_free(&e->display);
    mk_str_free(&e->second);
}

mk_error mk_list_elem_reps_from_record(mk_list_elem* e, mk_list_elem_base_t* m) {
    if (!e || !m) return MK_ERR_LIST_BAD_ARG;
    const char* language = nullptr;
    const mk_error language_error = mk_list_inventory_language_id(&language);
    if (language_error != MK_OK) language = nullptr;
    mk_representation_array* reps = nullptr;
    const size_t n = m->rep_array ? m->rep_array->n_representations : 0;
    if (mk_rep_array_create(&reps, static_cast<uint32_t>(n)) != MK_OK) return MK_ERR_LIST_NOMEM;
    mk_error err = MK_OK;
    for (size_t i = 0; i < n && err == MK_OK; ++i) {
        mk_representation_data_int_t* d = m->rep_array->representations[i];
        if (language && (!d->language_id || std::strcmp(d->language_id, language) != 0)) continue;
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
        rep->display = d->display_string, d->display_string = nullptr;
        rep->language_id = d->language_id, d->language_id = nullptr;
        rep->sortable = d->sortable, d->sortable = nullptr;
        rep->family = d->family, d->family = nullptr;
        rep->given = d->given, d->given = nullptr;
        rep->prefix = d->prefix, d->prefix = nullptr;
    }
    if (err == MK_OK) err = language_error;
    if (err != MK_OK) {
        mk_rep_array_free_ref(&reps);
        return err;
    }
    mk_rep_array_free_ref(&e->reps);
    e->reps = reps;
    return MK_OK;
}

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
        err = m->n_children_ids_list > kMaxCount || m->n_parents_ids_list > kMaxCount ? MK_ERR_LIST_FORMAT
                                                                                      : MK_ERR_LIST_NOMEM;
        if (e->child_ids) mk_mem_free(e->child_ids);
        if (e->parent_ids) mk_mem_free(e->parent_ids);
        e->child_ids = e->parent_ids = nullptr;
        e->child_count = e->parent_count = 0;
        mk_str_free(&e->display);
        mk_str_free(&e->second);
        return err;
    }
    e->second = m->item_description;
    m->item_description = nullptr;
    e->item_id = m->item_id;
    e->ordinal = m->ordinal;
    return MK_OK;
}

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

// ---- record store -------------------------------------------------------------------------------

namespace {

// Record data is handed out unchanged: every reader converts its big-endian fields itself.
mk_error copy_record(uint32_t, uint8_t* data, uint32_t length, uint8_t** out, uint32_t* out_length) {
    *out = data;
    *out_length = length;
    return MK_OK;
}
mk_error keep_key(uint32_t, uint32_t, uint8_t*, uint32_t) { return MK_OK; }
const mk_db_conversion kConversion = {1, copy_record, keep_key, 0};
const mk_db_open_options kOptions = {0, &kConversion, 0, nullptr};

mk_error fetch(mk_db* db, uint32_t index, uint32_t key, mk_db_record** out) {
    uint8_t k[4];
    std::memcpy(k, &key, 4);
    return mk_db_fetch(db, out, index, k, 4);
}

}  // namespace

mk_error mk_recstore_open(mk_db** out, const char* path, uint32_t version, uint8_t read_only) {
    if (!out || !path) return MK_ERR_LIST_BAD_ARG;
    *out = nullptr;
    mk_db* db = nullptr;
    mk_error e = mk_db_open(&db, path, read_only ? MK_DB_READ : MK_DB_READ_WRITE, &kOptions);
    if (e != MK_OK) return e;
    mk_db_info info{};
    e = mk_db_get_info(db, &info);
    if (e == MK_OK && (info.format_word & 0xFF) != 12) e = MK_ERR_RECSTORE_TYPE;
    if (e == MK_OK && ((info.format_word >> 8) & 0xFF) != version) e = MK_ERR_LIST_DESCRIPTION;
    if (e != MK_OK) {
        mk_db_close(&db);
        return e;
    }
    *out = db;
    return MK_OK;
}

mk_error mk_recstore_close(mk_db** db) {
    if (!db || !*db) return MK_OK;
    return mk_db_close(db);
}

mk_error mk_recstore_read_header(mk_db* db, uint32_t index, uint32_t key, mk_list_header* out) {
    if (!db || !out) return MK_ERR_LIST_BAD_ARG;
    mk_db_record* r = nullptr;
    mk_error e = fetch(db, index, key, &r);
    if (e != MK_OK) return e;
    if (mk_db_record_size(r) < 60) {
        e = MK_ERR_LIST_FORMAT;
    } else {
        const uint8_t* d = mk_db_record_data(r);
        for (int i = 0; i < 6; ++i) out->words[i] = mk_load_be32(d + 4 * i);
        std::memcpy(out->name, d + 24, 36);
        out->name[36] = '\0';
    }
    mk_db_free_record(db, &r);
    return e;
}

namespace {

mk_error copy_data(const mk_db_record* r, uint8_t** out, uint32_t* length) {
    const uint32_t n = mk_db_record_size(r);
    auto* copy = static_cast<uint8_t*>(mk_mem_alloc(n ? n : 1));
    if (!copy) return MK_ERR_LIST_NOMEM;
    if (n) std::memcpy(copy, mk_db_record_data(r), n);
    *out = copy;
    *length = n;
    return MK_OK;
}

}  // namespace

mk_error mk_recstore_read_record(mk_db* db, uint32_t index, uint32_t key, uint8_t** out, uint32_t* length) {
    if (!db || !out || !length) return MK_ERR_LIST_BAD_ARG;
    *out = nullptr;
    *length = 0;
    mk_db_record* r = nullptr;
    mk_error e = fetch(db, index, key, &r);
    if (e != MK_OK) return e;
    e = copy_data(r, out, length);
    mk_db_free_record(db, &r);
    return e;
}

mk_error mk_recstore_cursor_open(mk_db* db, uint32_t index, uint32_t key, mk_db_cursor** out) {
    if (!db || !out) return MK_ERR_LIST_BAD_ARG;
    uint8_t k[4];
    std::memcpy(k, &key, 4);
    return mk_db_cursor_open(db, out, index, k, 4, 1);
}

mk_error mk_recstore_read_masked(mk_db* db, uint32_t index, uint32_t mask, uint32_t value,
                                 mk_db_cursor* cursor, uint32_t* key_out, uint8_t** out, uint32_t* length) {
    if (!db || !cursor || !out || !length) return MK_ERR_LIST_BAD_ARG;
    *out = nullptr;
    *length = 0;
    mk_db_record* r = nullptr;
    mk_error e = mk_db_cursor_next(db, &r, cursor);
    if (e != MK_OK) return e;
    uint32_t key = 0;
    if (mk_db_record_field_length(r, index) == 4) std::memcpy(&key, mk_db_record_field(r, index), 4);
    if (mk_db_record_field_length(r, index) != 4 || (key & mask) != value) {
        e = MK_ERR_LIST_NOT_FOUND;
    } else {
        e = copy_data(r, out, length);
        if (e == MK_OK && key_out) *key_out = key;
    }
    mk_db_free_record(db, &r);
    return e;
}

mk_error mk_recstore_release(mk_db* db, uint32_t, mk_db_cursor* cursor) {
    if (!db || !cursor) return MK_ERR_LIST_BAD_ARG;
    return mk_db_cursor_release(db, cursor);
}

uint32_t mk_bytes_to_u32(const uint8_t* b, uint32_t order) {
    if (!b) return 0;
    if (order == 1) return mk_load_be32(b);
    if (order == 0) return mk_load_le32(b);
    return 0;
}

uint16_t mk_bytes_to_u16(const uint8_t* b, uint32_t order) {
    if (!b) return 0;
    if (order == 1) return mk_load_be16(b);
    if (order == 0) return mk_load_le16(b);
    return 0;
}

uint32_t mk_u32_reorder(uint32_t word, uint32_t order) {
    uint8_t b[4];
    std::memcpy(b, &word, 4);
    return mk_bytes_to_u32(b, order);
}

// ---- chunk directory ------------------------------------------------------------------------------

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
