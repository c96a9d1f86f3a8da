// List database, fixed layouts: the big-endian element records of one database per list, read
// with a bounded reader that checks every count and text against the record.
#include <cstring>

#include "kit/localdb/listdb_internal.h"
#include "kit/runtime/byteorder.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace listdb {

namespace {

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

// Master id and system level of the hierarchy layouts (genre, artist, origin, composition form,
// mood, era v2, tempo), at bytes 8 and 12; returns the typed element.
template <typename Element>
Element* fixed_hierarchy(const uint8_t* d, mk_list_elem* e) {
    auto* x = reinterpret_cast<Element*>(e);
    x->master_id = mk_load_be32(d + 8);
    x->system_level = mk_load_be32(d + 12);
    return x;
}

// Two 16-bit words side by side: the years of an era, the range of a popularity.
void load_be16_pair(const uint8_t* d, uint16_t* first, uint16_t* second) {
    *first = mk_load_be16(d);
    *second = mk_load_be16(d + 2);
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
        case MK_LIST_TYPE_MOOD:
            fixed_hierarchy<mk_list_elem_hierarchy>(d, e);
            break;
        case MK_LIST_TYPE_TEMPO:
            fixed_hierarchy<mk_list_elem_tempo>(d, e);
            break;
        case MK_LIST_TYPE_ERA: {
            auto* x = reinterpret_cast<mk_list_elem_era*>(e);
            load_be16_pair(d + 8, &x->year_start, &x->year_end);
            break;
        }
        case MK_LIST_TYPE_POP: {
            auto* x = reinterpret_cast<mk_list_elem_pop*>(e);
            load_be16_pair(d + 8, &x->range_start, &x->range_end);
            break;
        }
        case MK_LIST_TYPE_ERA_V2: {
            auto* x = fixed_hierarchy<mk_list_elem_era_v2>(d, e);
            load_be16_pair(d + 16, &x->year_start, &x->year_end);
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

}  // namespace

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

}  // namespace listdb
