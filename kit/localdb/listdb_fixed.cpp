// List database, fixed layouts: the big-endian element records of one database per list, read
// with a bounded reader that checks every count and text against the record.
#include <cstring>
#include <iterator>

#include "kit/localdb/listdb_internal.h"
#include "kit/runtime/byteorder.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace listdb {

namespace {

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
    if (err != MK_OK) return err == MK_ERR_META_NOMEM ? MK_ERR_LIST_NOMEM : err;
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

// Where a fixed layout keeps its two counts and where its ids begin, from the record's start.
struct Layout {
    uint32_t child_count_at;
    uint32_t parent_count_at;
    uint32_t ids_at;
};
constexpr Layout kLayoutPlain{8, 12, 16};       // nothing between the ordinal and the counts
constexpr Layout kLayoutHierarchy{16, 20, 24};  // master id and system level
constexpr Layout kLayoutPair{12, 16, 20};       // two 16-bit words
constexpr Layout kLayoutEraV2{20, 24, 28};      // master id, system level and two 16-bit words

// Master id and system level of the hierarchy layouts, at bytes 8 and 12.
template <typename Element>
void read_hierarchy(const uint8_t* d, mk_list_elem* e) {
    auto* x = reinterpret_cast<Element*>(e);
    x->master_id = mk_load_be32(d + 8);
    x->system_level = mk_load_be32(d + 12);
}

// Two 16-bit words side by side: the years of an era, the range of a popularity.
void load_be16_pair(const uint8_t* d, uint16_t* first, uint16_t* second) {
    *first = mk_load_be16(d);
    *second = mk_load_be16(d + 2);
}

void read_era(const uint8_t* d, mk_list_elem* e) {
    auto* x = reinterpret_cast<mk_list_elem_era*>(e);
    load_be16_pair(d + 8, &x->year_start, &x->year_end);
}

void read_era_v2(const uint8_t* d, mk_list_elem* e) {
    read_hierarchy<mk_list_elem_era_v2>(d, e);
    auto* x = reinterpret_cast<mk_list_elem_era_v2*>(e);
    load_be16_pair(d + 16, &x->year_start, &x->year_end);
}

void read_pop(const uint8_t* d, mk_list_elem* e) {
    auto* x = reinterpret_cast<mk_list_elem_pop*>(e);
    load_be16_pair(d + 8, &x->range_start, &x->range_end);
}

mk_error read_rating_tail(Reader& r, mk_list_elem* e) {
    return r.u32(&reinterpret_cast<mk_list_elem_rating*>(e)->rating_type_id) ? MK_OK : MK_ERR_LIST_FORMAT;
}

mk_error read_dvd_region_tail(Reader& r, mk_list_elem* e) {
    return r.u32(&reinterpret_cast<mk_list_elem_dvd_region*>(e)->media_type_id) ? MK_OK : MK_ERR_LIST_FORMAT;
}

mk_error read_spoken_language_tail(Reader& r, mk_list_elem* e) {
    const char* text = nullptr;
    uint32_t size = 0;
    if (!r.text(&text, &size)) return MK_ERR_LIST_FORMAT;
    return keep_text(text, size, &reinterpret_cast<mk_list_elem_spoken_language*>(e)->spoken_language);
}

// The bpm range, when the record holds it; else both stay 0.
mk_error read_tempo_tail(Reader& r, mk_list_elem* e) {
    if (r.length - r.at >= 8) {
        auto* t = reinterpret_cast<mk_list_elem_tempo*>(e);
        r.u32(&t->bpm_start);
        r.u32(&t->bpm_end);
    }
    return MK_OK;
}

// The fixed layout of each list type: where its counts and ids are, the fields between the
// ordinal and the counts, what follows the second text, and whether a read refuses a context of
// another list.
struct FixedType {
    mk_list_elem_type type;
    Layout layout;
    void (*fields)(const uint8_t* record, mk_list_elem* e);  // null: none
    mk_error (*tail)(Reader& r, mk_list_elem* e);            // null: none
    bool checks_list;
};

constexpr FixedType kFixedTypes[] = {
    {MK_LIST_TYPE_BASE, kLayoutPlain, nullptr, nullptr, false},
    {MK_LIST_TYPE_RATING, kLayoutPlain, nullptr, read_rating_tail, true},
    {MK_LIST_TYPE_DVD_REGION, kLayoutPlain, nullptr, read_dvd_region_tail, true},
    {MK_LIST_TYPE_SPOKEN_LANGUAGE, kLayoutPlain, nullptr, read_spoken_language_tail, false},
    {MK_LIST_TYPE_GENRE, kLayoutHierarchy, read_hierarchy<mk_list_elem_hierarchy>, read_fixed_reps, false},
    {MK_LIST_TYPE_ARTIST, kLayoutHierarchy, read_hierarchy<mk_list_elem_hierarchy>, nullptr, true},
    {MK_LIST_TYPE_ORIGIN, kLayoutHierarchy, read_hierarchy<mk_list_elem_hierarchy>, nullptr, true},
    {MK_LIST_TYPE_COMPOSITION_FORM, kLayoutHierarchy, read_hierarchy<mk_list_elem_hierarchy>, nullptr, true},
    {MK_LIST_TYPE_ERA, kLayoutPair, read_era, nullptr, false},
    {MK_LIST_TYPE_ERA_V2, kLayoutEraV2, read_era_v2, nullptr, false},
    {MK_LIST_TYPE_POP, kLayoutPair, read_pop, nullptr, false},
    {MK_LIST_TYPE_MOOD, kLayoutHierarchy, read_hierarchy<mk_list_elem_hierarchy>, nullptr, true},
    {MK_LIST_TYPE_TEMPO, kLayoutHierarchy, read_hierarchy<mk_list_elem_tempo>, read_tempo_tail, true},
};

constexpr bool rows_in_type_order() {
    for (size_t i = 0; i < std::size(kFixedTypes); ++i)
        if (kFixedTypes[i].type != i) return false;
    return std::size(kFixedTypes) == MK_LIST_TYPE_COUNT;
}
static_assert(rows_in_type_order(), "one row per list type, in the order of the types");

const FixedType& fixed_type(mk_list_elem_type type) {
    return type < MK_LIST_TYPE_COUNT ? kFixedTypes[type] : kFixedTypes[MK_LIST_TYPE_BASE];
}

mk_error parse_fixed(const FixedType& t, Reader& r, mk_list_elem* e) {
    const Layout& l = t.layout;
    if (r.length < l.ids_at) return MK_ERR_LIST_FORMAT;
    e->item_id = mk_load_be32(r.data);
    e->ordinal = mk_load_be32(r.data + 4);
    const uint8_t* d = r.data;
    if (t.fields) t.fields(d, e);
    const uint32_t children = mk_load_be32(d + l.child_count_at),
                   parents = mk_load_be32(d + l.parent_count_at);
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
    return t.tail ? t.tail(r, e) : MK_OK;
}

}  // namespace

mk_error read_fixed(mk_list_elem_type type, const mk_list_context* context, const uint8_t* data,
                    uint32_t length, mk_list_elem** out) {
    if (!out) return MK_ERR_LIST_BAD_ARG;
    *out = nullptr;
    if (!data) return MK_ERR_LIST_BAD_ARG;
    if (length < 16) return MK_ERR_LIST_FORMAT;
    const FixedType& t = fixed_type(type);
    if (t.checks_list && (!context || !list_matches(type, context->list_id))) return MK_ERR_LIST_BAD_ARG;
    mk_list_elem* e = nullptr;
    mk_error err = create_typed(type, context, &e);
    if (err != MK_OK) return err;
    Reader r{data, length};
    err = parse_fixed(t, r, e);
    if (err != MK_OK) {
        destroy_typed(type, e);
        return err;
    }
    e->list_id = context ? context->list_id : 0;
    *out = e;
    return MK_OK;
}

}  // namespace listdb
