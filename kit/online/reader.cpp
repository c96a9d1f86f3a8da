// Readers of the service's answers into album records.
#include "kit/online/reader.h"

#include <cstring>
#include <initializer_list>

#include "kit/online/merge.h"
#include "kit/online/named_children.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {

mk_xml_elem* child(const mk_xml_elem* element, const char* name) {
    return mk_xml_elem_find_child(element, name);
}
const char* text_at(const mk_xml_elem* element, const char* path) {
    return mk_xml_elem_value_at_path(element, path);
}
const char* attr(const mk_xml_elem* element, const char* name) { return mk_xml_elem_get_attr(element, name); }
// An element without a name never matches.
bool name_is(const mk_xml_elem* element, const char* name) {
    return element->name != nullptr && std::strcmp(element->name, name) == 0;
}

// Copies a text into an empty field; absent texts leave the field null.
mk_error copy_into(char** field, const char* text) {
    // An absent text leaves the field as it is, null or not.
    if (text == nullptr) return MK_OK;
    char* copy = mk_str_dup(text);
    if (copy == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    // The new copy is made first, so when memory fails the field keeps its old text; a field that
    // already had text has it freed and replaced.
    if (*field != nullptr) mk_mem_free(*field);
    *field = copy;
    return MK_OK;
}

// An id of the service: decimal digits within 32 bits.
bool parse_id(const char* text, uint32_t* out) {
    // Null and empty texts are refused before parsing; the parser decides what fits in 32 bits in
    // base 10.
    return text != nullptr && *text != '\0' && mk_str_parse_u32(text, std::strlen(text), 10, out) == MK_OK;
}

// "Y" 1, "N" 0 ignoring case; absent gives the default; anything else is malformed.
mk_error read_yes_no(const char* text, uint8_t absent, uint8_t* out) {
    // The comparison ignores case, so "y" gives 1, while "yes" or "1" are malformed.
    if (text == nullptr)
        *out = absent;
    else if (mk_str_icompare(text, "Y") == 0)
        *out = 1;
    else if (mk_str_icompare(text, "N") == 0)
        *out = 0;
    else
        return MK_ERR_PROTOCOL_MALFORMED;
    return MK_OK;
}

// Each given out pointer is passed to mk_str_free by its address; null entries are skipped.
void free_texts(std::initializer_list<char**> texts) {
    for (char** t : texts)
        if (t != nullptr) mk_str_free(t);
}

// ---------------------------------------------------------------------------------------------
// Representations

mk_error rep_read(const mk_xml_elem* element, mk_representation_array* array) {
    // A representation without TYPE counts as official.
    uint32_t type = MK_REP_OFFICIAL;
    if (const char* t = attr(element, "TYPE")) {
        if (mk_str_icompare(t, "official") == 0)
            type = MK_REP_OFFICIAL;
        else if (mk_str_icompare(t, "alternate") == 0)
            type = MK_REP_ALTERNATE;
        else if (mk_str_icompare(t, "orv") == 0)
            type = MK_REP_ORV;
        else if (mk_str_icompare(t, "tls") == 0)
            type = MK_REP_TLS;
        else
            return MK_OK;  // a form this program does not know is passed over
    }
    // The DISPLAY child is preferred; the element's own text is used only when that child is
    // absent.
    const char* display = text_at(element, "DISPLAY");
    if (display == nullptr) display = element->value;
    // PRIMARY defaults to 1 here, whereas a GENRE's PRIMARY defaults to 0.
    uint8_t primary = 1;
    mk_error e = read_yes_no(attr(element, "PRIMARY"), 1, &primary);
    if (e != MK_OK) return e;
    const char* language = attr(element, "LANG");
    // A form without LANG is stored with language "0".
    if (language == nullptr) language = "0";

    mk_collation_array_int_t* collation = nullptr;
    mk_xml_cursor cursor = MK_XML_CURSOR_START;
    // Only ALPHABETIC children whose RESTRICT is exactly "N" (case sensitive) are taken; others
    // are skipped without error.
    while (const mk_xml_elem* alpha = mk_xml_elem_next_named(element, "ALPHABETIC", &cursor)) {
        const char* restrict_flag = attr(alpha, "RESTRICT");
        if (restrict_flag == nullptr || std::strcmp(restrict_flag, "N") != 0) continue;
        const char* kind = attr(alpha, "TYPE");
        // A taken collation needs both a TYPE and a text; otherwise the representation fails as
        // malformed.
        if (kind == nullptr || alpha->value == nullptr) {
            e = MK_ERR_PROTOCOL_MALFORMED;
            break;
        }
        // The collation array is made only for the first taken child, so a form without any keeps
        // it null.
        if (collation == nullptr && (e = mk_collation_array_new(&collation)) != MK_OK) break;
        e = mk_collation_array_add(
            collation,
            std::strcmp(kind, "mk-pinyin") == 0 ? MK_COLLATION_KIND_PINYIN : MK_COLLATION_KIND_OTHER,
            alpha->value);
        if (e != MK_OK) break;
    }
    if (e == MK_OK)
        e = mk_rep_array_add(array, type, display, text_at(element, "SORTABLE"), text_at(element, "FAMILY"),
                             text_at(element, "GIVEN"), text_at(element, "PREFIX"), language, primary,
                             collation);
    // Freed here in every case, after the add has used it or after a failure.
    if (collation != nullptr) mk_collation_array_free(&collation);
    return e;
}

// One representation per child of that name; the array is created with the first one.
mk_error reps_read(const mk_xml_elem* element, const char* name, mk_representation_array** array) {
    // The array is made on the first child only, so an element without such children leaves *array
    // null. On a failure the array stays in *array with the forms read so far, for its owner to
    // release.
    mk_xml_cursor cursor = MK_XML_CURSOR_START;
    while (const mk_xml_elem* rep = mk_xml_elem_next_named(element, name, &cursor)) {
        if (*array == nullptr) {
            mk_error e = mk_rep_array_create(array, 0);
            if (e != MK_OK) return e;
        }
        mk_error e = rep_read(rep, *array);
        if (e != MK_OK) return e;
    }
    return MK_OK;
}

mk_error title_read(const mk_xml_elem* element, mk_title** out) {
    // The title is zero-filled, so its reps and reading start null.
    auto* title = static_cast<mk_title*>(mk_mem_calloc(sizeof(mk_title)));
    if (title == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    *out = title;
    // *out is set before the forms are read, so a title whose forms fail is still handed to the
    // caller, who must release it.
    return reps_read(element, "TITLE", &title->reps);
}

// The first PHONETIC of a TITLE or NAME for a data source; one without DATASOURCE matches any.
const mk_xml_elem* find_phonetic(const mk_xml_elem* element, const char* source) {
    mk_xml_cursor cursor = MK_XML_CURSOR_START;
    while (const mk_xml_elem* p = mk_xml_elem_next_named(element, "PHONETIC", &cursor)) {
        const char* ds = attr(p, "DATASOURCE");
        // DATASOURCE is compared ignoring case; a PHONETIC without it matches any source.
        if (ds == nullptr || mk_str_icompare(ds, source) == 0) return p;
    }
    return nullptr;
}

mk_error title_reading_read(const mk_xml_elem* element, mk_title* title) {
    // A reading already present is kept, so a later pass such as the link-extra read never
    // replaces it.
    if (title == nullptr || title->reading != nullptr) return MK_OK;
    // Only the first TITLE child is searched.
    const mk_xml_elem* first = child(element, "TITLE");
    if (first == nullptr) return MK_OK;
    const mk_xml_elem* phonetic = find_phonetic(first, "aim-yomi");
    if (phonetic == nullptr) return MK_OK;
    // A matching PHONETIC without text is malformed rather than skipped.
    if (phonetic->value == nullptr) return MK_ERR_PROTOCOL_MALFORMED;
    return copy_into(&title->reading, phonetic->value);
}

// ---------------------------------------------------------------------------------------------
// Credits

mk_error credit_read(const mk_xml_elem* element, mk_credit** out) {
    // The element's name is checked because the caller passes every child named CREDIT through the
    // shared loop and a stray element must not become a credit.
    if (!name_is(element, "CREDIT")) return MK_ERR_PROTOCOL_NOT_FOUND;
    auto* credit = static_cast<mk_credit*>(mk_mem_calloc(sizeof(mk_credit)));
    if (credit == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    mk_error e = MK_OK;
    // With PARTICIPATION the role comes from its ID, and the trait flag is set when any TRAIT has
    // ID "1". A failed role copy still lets the loop run, but the error is kept.
    if (const mk_xml_elem* participation = child(element, "PARTICIPATION")) {
        e = copy_into(&credit->role_id, attr(participation, "ID"));
        mk_xml_cursor cursor = MK_XML_CURSOR_START;
        while (const mk_xml_elem* trait = mk_xml_elem_next_named(participation, "TRAIT", &cursor)) {
            const char* id = attr(trait, "ID");
            if (id != nullptr && std::strcmp(id, "1") == 0) credit->trait = 1;
        }
    } else if (child(element, "ROLE") == nullptr) {
        credit->main_artist = 1;
    } else {
        // Only the first ROLE from list "5" gives the role; ROLEs from other lists are ignored.
        mk_xml_cursor cursor = MK_XML_CURSOR_START;
        while (const mk_xml_elem* role = mk_xml_elem_next_named(element, "ROLE", &cursor)) {
            const char* list = attr(role, "LIST_ID");
            if (list != nullptr && std::strcmp(list, "5") == 0) {
                e = copy_into(&credit->role_id, attr(role, "ID"));
                break;
            }
        }
    }
    // A credit without NAME is not found and is released.
    if (e == MK_OK && child(element, "NAME") == nullptr) e = MK_ERR_PROTOCOL_NOT_FOUND;
    if (e == MK_OK) e = reps_read(element, "NAME", &credit->names);
    if (e != MK_OK) {
        // The half-read credit is released here, so *out is only written on success.
        mk_credit_free(&credit);
        return e;
    }
    *out = credit;
    return MK_OK;
}

// A credit that fails releases the list with the credits read before it.
constexpr online::NamedChildren kCredits{"CREDIT", MK_OK, online::PartRead::kReleased};

// No CREDIT child leaves *out null with code 0.
mk_error credit_list_read(const mk_xml_elem* element, mk_credit_list** out) {
    mk_credit_list* list = nullptr;
    const mk_error e = online::read_named_pointer_array(
        element, kCredits, &list,
        [&](const mk_xml_elem* c, uint32_t) {
            // The slot is taken from the list's own count rather than the index, and the count
            // grows only on success, so the list's release frees exactly the credits read.
            const mk_error read = credit_read(c, &list->items[list->count]);
            if (read == MK_OK) ++list->count;
            return read;
        },
        [&] { mk_credit_list_free(&list); });
    // Without CREDIT children, or on a failure after which the list was released, *out is left
    // unchanged.
    if (e == MK_OK && list != nullptr) *out = list;
    return e;
}

// The element of the main-artist credit: the first CREDIT without PARTICIPATION and without ROLE,
// the same test that sets a credit's main-artist flag.
const mk_xml_elem* main_artist_element(const mk_xml_elem* element) {
    // The first match wins, even if a later CREDIT also has neither child.
    mk_xml_cursor cursor = MK_XML_CURSOR_START;
    while (const mk_xml_elem* c = mk_xml_elem_next_named(element, "CREDIT", &cursor))
        if (child(c, "PARTICIPATION") == nullptr && child(c, "ROLE") == nullptr) return c;
    return nullptr;
}

mk_error variants_read(const mk_xml_elem* element, mk_credit_list* credits) {
    mk_credit* main = nullptr;
    // Nothing is done without credits, without a main artist, or when the main artist already has
    // variants, so a second pass never replaces them.
    if (credits == nullptr || mk_credits_find_main_artist(credits, &main) != MK_OK || main == nullptr ||
        main->variants != nullptr)
        return MK_OK;
    // The readings come from the main artist's own credit, never from another contributor's.
    const mk_xml_elem* credit = main_artist_element(element);
    const mk_xml_elem* name = credit != nullptr ? child(credit, "NAME") : nullptr;
    if (name == nullptr) return MK_OK;
    // At most two variants are taken, first the "aim-betsumei" reading and then the "aim-yomi"
    // one, each the first PHONETIC of the NAME for its source.
    const mk_xml_elem* found[2] = {find_phonetic(name, "aim-betsumei"), find_phonetic(name, "aim-yomi")};
    static const char* const sources[2] = {"aim-betsumei", "aim-yomi"};
    uint32_t count = 0;
    for (const mk_xml_elem* f : found)
        if (f != nullptr && f->value != nullptr) ++count;
    // Only readings with text are counted, so the list is made to their exact number. With only
    // "aim-yomi" present the list has one item whose source is "aim-yomi".
    if (count == 0) return MK_OK;
    auto* list = static_cast<mk_name_variant_list*>(mk_mem_calloc(sizeof(mk_name_variant_list)));
    if (list == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    list->items = static_cast<mk_name_variant*>(mk_mem_calloc(sizeof(mk_name_variant) * count));
    if (list->items == nullptr) {
        mk_mem_free(list);
        return MK_ERR_PROTOCOL_NOMEM;
    }
    main->variants = list;  // owned from here on, so a failure below is released with the credit
    for (int i = 0; i < 2; ++i) {
        if (found[i] == nullptr || found[i]->value == nullptr) continue;
        mk_name_variant& v = list->items[list->count];
        v.source = mk_str_dup(sources[i]);
        v.text = mk_str_dup(found[i]->value);
        ++list->count;
        // The count is raised before the check, so a slot whose copy failed is inside the count
        // and is released with the credit.
        if (v.source == nullptr || v.text == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    }
    return MK_OK;
}

// ---------------------------------------------------------------------------------------------
// Genre and extended data

// The ID of the first primary version-1 GENRE; every version-1 GENRE before it must say "Y" or
// "N" (or nothing) as PRIMARY.
mk_error genre_v1_read(const mk_xml_elem* element, char** out) {
    mk_xml_cursor cursor = MK_XML_CURSOR_START;
    while (const mk_xml_elem* genre = mk_xml_elem_next_named(element, "GENRE", &cursor)) {
        const char* version = attr(genre, "VERSION");
        // A GENRE without VERSION counts as version 1; other versions are skipped.
        if (version != nullptr && std::strcmp(version, "1") != 0) continue;
        uint8_t primary = 0;
        mk_error e = read_yes_no(attr(genre, "PRIMARY"), 0, &primary);
        // A malformed PRIMARY on a version-1 GENRE fails the read even if a primary one follows.
        if (e != MK_OK) return e;
        if (primary == 0) continue;
        const char* id = attr(genre, "ID");
        if (id == nullptr) return MK_ERR_PROTOCOL_NOT_FOUND;
        // The first primary version-1 GENRE decides; without one *out is left unchanged.
        return copy_into(out, id);
    }
    return MK_OK;
}

// A present element's ID, which must be a number other than 0.
mk_error read_credit_id(const mk_xml_elem* credit, const char* name, uint32_t* out, bool* found) {
    const mk_xml_elem* e = child(credit, name);
    // An absent element leaves the field and *found untouched.
    if (e == nullptr) return MK_OK;
    uint32_t id = 0;
    // A missing, non-numeric or zero ID is malformed.
    if (!parse_id(attr(e, "ID"), &id) || id == 0) return MK_ERR_PROTOCOL_MALFORMED;
    *out = id;
    *found = true;
    return MK_OK;
}

mk_error descriptors_read(const mk_xml_elem* element, mk_xd_record* xd, bool* found) {
    // All DESCRIPTOR children fill this one record, which is handed over whole or released at the
    // end.
    mk_dsp_record record{};
    bool any = false, first = true;
    mk_error e = MK_OK;
    mk_xml_cursor cursor = MK_XML_CURSOR_START;
    while (const mk_xml_elem* d = mk_xml_elem_next_named(element, "DESCRIPTOR", &cursor)) {
        // The data source is taken from the first DESCRIPTOR that has one; later ones are not
        // compared.
        if (record.ds == nullptr && attr(d, "DATASOURCE") != nullptr &&
            (e = copy_into(&record.ds, attr(d, "DATASOURCE"))) != MK_OK)
            break;
        // The version is read from the first DESCRIPTOR only, whatever its type, and defaults to
        // 1.
        if (first) {
            first = false;
            record.v = 1;
            if (const char* v = attr(d, "VERSION"); v != nullptr && !parse_id(v, &record.v)) {
                e = MK_ERR_PROTOCOL_MALFORMED;
                break;
            }
        }
        const mk_xml_elem* type = child(d, "DESCRIPTOR_TYPE");
        const char* type_id = type != nullptr ? attr(type, "ID") : nullptr;
        if (type_id == nullptr) continue;
        // Only type "3" (mood) and type "4" (tempo) are kept; other types and descriptors without
        // a type are skipped.
        const bool mood = std::strcmp(type_id, "3") == 0, tempo = std::strcmp(type_id, "4") == 0;
        if (!mood && !tempo) continue;
        any = true;
        uint32_t number = 0;
        // A mood's number is its DESCRIPTOR_ITEM's ID, a tempo's number the VALUE text; an absent
        // number stores 0, and a later descriptor of the same type replaces an earlier one's
        // number.
        const char* number_text =
            mood
                ? (child(d, "DESCRIPTOR_ITEM") != nullptr ? attr(child(d, "DESCRIPTOR_ITEM"), "ID") : nullptr)
                : text_at(d, "VALUE");
        if (number_text != nullptr && !parse_id(number_text, &number)) {
            e = MK_ERR_PROTOCOL_MALFORMED;
            break;
        }
        (mood ? record.mi : record.ti) = number;
        // A DATA text is parsed into a pair list that replaces any list an earlier descriptor of
        // the same type left.
        if (const mk_xml_elem* data = child(d, "DATA"); data != nullptr && data->value != nullptr) {
            mk_pairlist* list = nullptr;
            if ((e = mk_pairlist_parse(data->value, &list)) != MK_OK) break;
            mk_pairlist** slot = mood ? &record.md : &record.bp;
            if (*slot != nullptr) mk_pairlist_free(slot);
            *slot = list;
        }
    }
    // A record is only handed over when at least one mood or tempo descriptor was seen; a data
    // source alone makes none.
    if (e == MK_OK && any) {
        mk_dsp_array* array = nullptr;
        e = mk_dsp_array_create(&array, 1);
        if (e == MK_OK) {
            *array->items[0] = record;
            xd->descriptors = array;
            *found = true;
            return MK_OK;
        }
    }
    // Reached on a failure or when nothing was kept; everything the record gathered is released.
    if (record.ds != nullptr) mk_mem_free(record.ds);
    if (record.bp != nullptr) mk_pairlist_free(&record.bp);
    if (record.md != nullptr) mk_pairlist_free(&record.md);
    return e;
}

mk_error xd_fill(const mk_xml_elem* element, const char* genre_v1_id, mk_xd_record* xd, bool* found) {
    // The main credit element: the last CREDIT without PARTICIPATION.
    const mk_xml_elem* main = nullptr;
    mk_xml_cursor cursor = MK_XML_CURSOR_START;
    while (const mk_xml_elem* c = mk_xml_elem_next_named(element, "CREDIT", &cursor))
        if (child(c, "PARTICIPATION") == nullptr) main = c;
    mk_error e = MK_OK;
    if (main != nullptr) {
        // A main credit element with no children at all is not found and stops the whole read.
        if (main->first_child == nullptr) return MK_ERR_PROTOCOL_NOT_FOUND;
        if ((e = read_credit_id(main, "ARTIST_TYPE", &xd->artist_type, found)) != MK_OK) return e;
        if ((e = read_credit_id(main, "ORIGIN", &xd->origin, found)) != MK_OK) return e;
        mk_xml_cursor eras = MK_XML_CURSOR_START;
        // Only ERA with PRIMARY exactly "Y" counts; the first one decides, and its ID must be a
        // nonzero number.
        while (const mk_xml_elem* era = mk_xml_elem_next_named(main, "ERA", &eras)) {
            const char* primary = attr(era, "PRIMARY");
            if (primary == nullptr || std::strcmp(primary, "Y") != 0) continue;
            const char* id = attr(era, "ID");
            if (id == nullptr) return MK_ERR_PROTOCOL_NOT_FOUND;
            if (!parse_id(id, &xd->era_id) || xd->era_id == 0) return MK_ERR_PROTOCOL_MALFORMED;
            xd->era_mode = 0;
            *found = true;
            break;
        }
    }
    bool v2 = false;
    mk_xml_cursor genres = MK_XML_CURSOR_START;
    while (const mk_xml_elem* genre = mk_xml_elem_next_named(element, "GENRE", &genres)) {
        const char* version = attr(genre, "VERSION");
        const char* primary = attr(genre, "PRIMARY");
        // A version-2 GENRE is taken only when PRIMARY says "Y" ignoring case; the first one
        // decides and its ID must be a nonzero number.
        if (version == nullptr || std::strcmp(version, "2") != 0 || primary == nullptr ||
            mk_str_icompare(primary, "Y") != 0)
            continue;
        if (!parse_id(attr(genre, "ID"), &xd->primary_genre_id) || xd->primary_genre_id == 0)
            return MK_ERR_PROTOCOL_MALFORMED;
        xd->primary_genre_mode = MK_GENRE_FROM_SERVICE;
        v2 = true;
        *found = true;
        break;
    }
    // Without a primary version-2 genre, a version-1 genre id read earlier marks the mode without
    // storing an id here.
    if (!v2 && genre_v1_id != nullptr) {
        xd->primary_genre_mode = MK_GENRE_V1_ONLY;
        *found = true;
    }
    // Descriptors come last and can still set *found.
    return descriptors_read(element, xd, found);
}

// A new record in *out when the element has any extended data, else null.
mk_error xd_read_response(const mk_xml_elem* element, const char* genre_v1_id, mk_xd_record** out) {
    mk_xd_record* xd = nullptr;
    // A failure to create the record is reported as out of memory.
    if (mk_xd_create(&xd) != MK_OK) return MK_ERR_PROTOCOL_NOMEM;
    bool found = false;
    mk_error e = xd_fill(element, genre_v1_id, xd, &found);
    // The record is released on a failure and also when nothing was found, so *out is only written
    // when some extended data exists.
    if (e != MK_OK || !found) {
        mk_xd_free(&xd);
        return e;
    }
    *out = xd;
    return MK_OK;
}

// External ids of an element's XID children into the record (none is no error).
mk_error xids_into(const mk_xml_elem* element, mk_xd_record* xd) {
    mk_xid_array* xids = nullptr;
    mk_error e = mk_xid_read_all(element, &xids);
    // An element without XID children answers 0 and keeps the record's external ids.
    if (e == MK_ERR_PROTOCOL_NOT_FOUND) return MK_OK;
    if (e != MK_OK) return e;
    // Any earlier array is released and replaced by the new one.
    if (xd->xids != nullptr) mk_xid_array_free(&xd->xids);
    xd->xids = xids;
    return MK_OK;
}

// ---------------------------------------------------------------------------------------------
// Audio works

mk_audio_work* find_work(const mk_work_list* works, const char* tui_id) {
    // The first work whose descriptors hold the same TUI id is returned; works without descriptors
    // or id are passed over.
    for (uint32_t i = 0; i < works->count; ++i) {
        mk_audio_work* w = works->items[i];
        if (w != nullptr && w->descriptors != nullptr && w->descriptors->tui_id != nullptr &&
            std::strcmp(w->descriptors->tui_id, tui_id) == 0)
            return w;
    }
    return nullptr;
}

mk_error add_work_ref(mk_track* track, const mk_work_list* works, const char* tui_id) {
    mk_audio_work* work = find_work(works, tui_id);
    // A reference to a TUI id absent from the works list is malformed.
    if (work == nullptr) return MK_ERR_PROTOCOL_MALFORMED;
    // The reference list is made on the first reference, so a track without references keeps it
    // null.
    if (track->work_refs == nullptr) {
        track->work_refs = static_cast<mk_work_ref_list*>(mk_mem_calloc(sizeof(mk_work_ref_list)));
        if (track->work_refs == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    }
    return mk_work_list_append(track->work_refs, work);
}

mk_error work_refs_read(const mk_xml_elem* element, const mk_work_list* works, mk_track* track) {
    mk_xml_cursor cursor = MK_XML_CURSOR_START;
    // When any MEDIA_OBJECT child exists only those are read and AUDIO_WORK_REF children are
    // ignored; the cursor is used by whichever loop runs.
    if (child(element, "MEDIA_OBJECT") != nullptr) {
        while (const mk_xml_elem* m = mk_xml_elem_next_named(element, "MEDIA_OBJECT", &cursor)) {
            // Children without a TUI id are skipped rather than refused.
            const char* id = text_at(m, "TUI/ID");
            if (id == nullptr) continue;
            if (mk_error e = add_work_ref(track, works, id); e != MK_OK) return e;
        }
        return MK_OK;
    }
    while (const mk_xml_elem* r = mk_xml_elem_next_named(element, "AUDIO_WORK_REF", &cursor)) {
        const char* id = attr(r, "TUI");
        if (id == nullptr) continue;
        if (mk_error e = add_work_ref(track, works, id); e != MK_OK) return e;
    }
    return MK_OK;
}

void set_work_descriptor(mk_work_descriptors* d, const char* type, uint32_t id) {
    uint32_t* slot = nullptr;
    // Only descriptor types 5, 6, 7, 9 and 11 are stored; others are dropped.
    if (std::strcmp(type, "5") == 0)
        slot = &d->type5;
    else if (std::strcmp(type, "6") == 0)
        slot = &d->type6;
    else if (std::strcmp(type, "7") == 0)
        slot = &d->type7;
    else if (std::strcmp(type, "9") == 0)
        slot = &d->type9;
    else if (std::strcmp(type, "11") == 0)
        slot = &d->type11;
    // The first value of a type is kept: with type 5 items 12 and then 40, type5 stays 12. A
    // stored 0 counts as unset and can still be replaced.
    if (slot != nullptr && *slot == 0) *slot = id;
}

mk_error work_descriptors_scan(const mk_xml_elem* element, mk_work_descriptors* d) {
    // A null element is accepted so that an absent CREDIT child scans nothing.
    if (element == nullptr) return MK_OK;
    mk_xml_cursor cursor = MK_XML_CURSOR_START;
    while (const mk_xml_elem* desc = mk_xml_elem_next_named(element, "DESCRIPTOR", &cursor)) {
        const mk_xml_elem* type = child(desc, "DESCRIPTOR_TYPE");
        const mk_xml_elem* item = child(desc, "DESCRIPTOR_ITEM");
        const char* type_id = type != nullptr ? attr(type, "ID") : nullptr;
        const char* item_id = item != nullptr ? attr(item, "ID") : nullptr;
        // Descriptors missing either ID are skipped; an item ID that is not a number is malformed.
        if (type_id == nullptr || item_id == nullptr) continue;
        uint32_t id = 0;
        if (!parse_id(item_id, &id)) return MK_ERR_PROTOCOL_MALFORMED;
        set_work_descriptor(d, type_id, id);
    }
    return MK_OK;
}

// A second reading of a work of the list, found by its TUI id: its title forms and credits are
// merged in, and the work takes them whole where it has none.
mk_error work_extra_read(const mk_xml_elem* element, mk_work_list* list) {
    const char* id = text_at(element, "TUI/ID");
    // A second reading whose TUI id matches no work already read is malformed.
    mk_audio_work* work = id != nullptr ? find_work(list, id) : nullptr;
    if (work == nullptr) return MK_ERR_PROTOCOL_MALFORMED;
    mk_title* title = nullptr;
    mk_credit_list* credits = nullptr;
    mk_error e = title_read(element, &title);
    if (e == MK_OK) e = credit_list_read(element, &credits);
    // A work without a title takes the new one whole; otherwise only its forms are added, taken
    // whole when the work's title has none.
    if (e == MK_OK && work->title == nullptr) {
        work->title = title;
        title = nullptr;
    } else if (e == MK_OK && title->reps != nullptr) {
        if (work->title->reps == nullptr) {
            work->title->reps = title->reps;
            title->reps = nullptr;
        } else {
            e = mk_rep_array_merge(work->title->reps, title->reps);
        }
    }
    if (e == MK_OK && credits != nullptr) {
        // Credits are taken whole by a work without any, else merged in.
        if (work->credits == nullptr) {
            work->credits = credits;
            credits = nullptr;
        } else {
            e = mk_credit_list_merge(work->credits, credits);
        }
    }
    // What was moved into the work was set to null, so only what remains of the second reading is
    // released here; the merges leave null in what they took.
    mk_title_free(&title);
    mk_credit_list_free(&credits);
    return e;
}

mk_error work_read(const mk_xml_elem* element, mk_work_list* list) {
    // An AUDIO_WORK_EXTRA completes a work already in the list instead of adding one.
    if (name_is(element, "AUDIO_WORK_EXTRA")) return work_extra_read(element, list);
    if (!name_is(element, "AUDIO_WORK")) return MK_ERR_PROTOCOL_BAD_ARG;
    auto* work = static_cast<mk_audio_work*>(mk_mem_calloc(sizeof(mk_audio_work)));
    if (work == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    // The work is appended before it is filled, so a later failure leaves the partial work in the
    // list, whose release frees it.
    if (mk_error e = mk_work_list_append(list, work); e != MK_OK) {
        mk_mem_free(work);
        return e;
    }
    work->descriptors = static_cast<mk_work_descriptors*>(mk_mem_calloc(sizeof(mk_work_descriptors)));
    if (work->descriptors == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    mk_error e = copy_into(&work->descriptors->tui_id, text_at(element, "TUI/ID"));
    if (e == MK_OK) e = work_descriptors_scan(element, work->descriptors);
    // The element's own descriptors are scanned before its first CREDIT's, and since the first
    // value of a type is kept, the element's win.
    if (e == MK_OK) e = work_descriptors_scan(child(element, "CREDIT"), work->descriptors);
    if (e == MK_OK) e = title_read(element, &work->title);
    if (e == MK_OK) e = credit_list_read(element, &work->credits);
    return e;
}

// ---------------------------------------------------------------------------------------------
// Tracks

mk_error track_read(const mk_xml_elem* element, const mk_work_list* works, mk_track* track) {
    // The order matters: genre_v1_id must be read before the extended data that uses it, the title
    // before its reading, and the credits before their variants.
    mk_error e = credit_list_read(element, &track->credits);
    // A track whose credits cannot be read keeps its other data.
    if (e == MK_ERR_PROTOCOL_NOT_FOUND) e = MK_OK;
    if (e == MK_OK) e = genre_v1_read(element, &track->genre_v1_id);
    if (e == MK_OK) e = xd_read_response(element, track->genre_v1_id, &track->xd);
    if (e == MK_OK) e = copy_into(&track->ord, text_at(element, "ORD"));
    if (e == MK_OK) e = title_read(element, &track->title);
    if (e == MK_OK) e = copy_into(&track->tui_id, text_at(element, "TUI/ID"));
    if (e == MK_OK) e = copy_into(&track->tui_tag, text_at(element, "TUI/TAG"));
    if (e == MK_OK) e = copy_into(&track->date, text_at(element, "DATE"));
    if (e == MK_OK) e = title_reading_read(element, track->title);
    if (e == MK_OK) e = variants_read(element, track->credits);
    // Work references are read only when a works list was given.
    if (e == MK_OK && works != nullptr) e = work_refs_read(element, works, track);
    return e;
}

// No TRACK child is not found (which the album tolerates); the track array belongs to the album
// from the start, so a partly read track stays in it and the album's release frees it.
constexpr online::NamedChildren kTracks{"TRACK", MK_ERR_PROTOCOL_NOT_FOUND, online::PartRead::kKept};

mk_error tracks_read(const mk_xml_elem* element, mk_album* album) {
    uint32_t count = 0;
    const mk_error e = online::read_named_children(
        element, kTracks,
        [&](uint32_t tracks) {
            count = tracks;
            album->tracks = static_cast<mk_track**>(mk_mem_calloc(sizeof(mk_track*) * tracks));
            return album->tracks != nullptr ? MK_OK : MK_ERR_PROTOCOL_NOMEM;
        },
        [&](const mk_xml_elem* t, uint32_t) {
            // The track is stored and counted before it is read, so a track that fails is still
            // released with the album.
            auto* track = static_cast<mk_track*>(mk_mem_calloc(sizeof(mk_track)));
            if (track == nullptr) return MK_ERR_PROTOCOL_NOMEM;
            album->tracks[album->track_count++] = track;
            return track_read(t, album->works, track);
        });
    if (e != MK_OK) return e;
    // A count that differs from the tracks stored answers MK_ERR_READ_COUNT.
    return album->track_count == count ? MK_OK : MK_ERR_READ_COUNT;
}

// ---------------------------------------------------------------------------------------------
// Album

mk_error album_fill(const mk_xml_elem* element, mk_album* album) {
    mk_xml_cursor cursor = MK_XML_CURSOR_START;
    while (const mk_xml_elem* flag = mk_xml_elem_next_named(element, "FLAG", &cursor)) {
        // Every FLAG needs a NAME, even those other than CMI.
        const char* name = attr(flag, "NAME");
        if (name == nullptr) return MK_ERR_PROTOCOL_MALFORMED;
        if (std::strcmp(name, "CMI") != 0) continue;
        if (flag->value == nullptr) return MK_ERR_PROTOCOL_MALFORMED;
        // Only "Y" exactly sets the flag; when several CMI flags exist the last one decides.
        album->cmi = std::strcmp(flag->value, "Y") == 0 ? 1 : 0;
    }
    mk_error e = MK_OK;
    if (const mk_xml_elem* pkg = child(element, "PKG_LANG")) {
        // A PKG_LANG without ID is not found and stops the fill.
        if (attr(pkg, "ID") == nullptr) return MK_ERR_PROTOCOL_NOT_FOUND;
        if ((e = copy_into(&album->package_language_id, attr(pkg, "ID"))) != MK_OK) return e;
    }
    // Credits, genre and extended data are read in this order because the extended data takes the
    // version-1 genre id.
    if ((e = credit_list_read(element, &album->credits)) != MK_OK) return e;
    if ((e = genre_v1_read(element, &album->genre_v1_id)) != MK_OK) return e;
    if ((e = xd_read_response(element, album->genre_v1_id, &album->xd)) != MK_OK) return e;
    if ((e = copy_into(&album->revision_level, text_at(element, "REV/LEVEL"))) != MK_OK) return e;
    if ((e = title_read(element, &album->title)) != MK_OK) return e;
    e = tracks_read(element, album);
    // An album without TRACK children is still filled; any other failure stops it.
    if (e != MK_OK && e != MK_ERR_PROTOCOL_NOT_FOUND) return e;
    struct {
        const char* path;
        char** field;
    } texts[] = {{"TRACK_CNT", &album->stated_track_count},
                 {"TUI/ID", &album->tui_id},
                 {"TUI/TAG", &album->tui_tag},
                 {"DATE", &album->date},
                 {"LABEL", &album->label},
                 {"DISC_IN_SET", &album->disc_in_set},
                 {"TOTAL_IN_SET", &album->total_in_set}};
    // Each text is copied from its path into the album field listed beside it; absent paths leave
    // the field null.
    for (auto& t : texts)
        if ((e = copy_into(t.field, text_at(element, t.path))) != MK_OK) return e;
    // A present certifier level must be a number; an absent one leaves the field as it was.
    if (const char* level = text_at(element, "CERTIFIER/LEVEL");
        level != nullptr && !parse_id(level, &album->certifier_level))
        return MK_ERR_PROTOCOL_MALFORMED;
    // The reading needs the title and the variants need the credits read above.
    if ((e = title_reading_read(element, album->title)) != MK_OK) return e;
    return variants_read(element, album->credits);
}

const mk_xml_elem* first_album(const mk_xml_elem* answer) { return child(answer, "ALBUM"); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Matches

namespace {

// The number of `locator` children of the answer's `match` child; an answer without that child
// counts `without_match`. A match without any child is malformed, one without locators not found.
mk_error match_count(const mk_xml_elem* answer, const char* match_name, const char* locator,
                     uint32_t without_match, uint32_t* out) {
    // Arguments are checked first, so *out is never written for a null answer.
    if (answer == nullptr || out == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    const mk_xml_elem* match = child(answer, match_name);
    // Without the match child the default count applies: 0 for albums and 1 for DVDs.
    if (match == nullptr) {
        *out = without_match;
        return MK_OK;
    }
    // A match child with no children at all is malformed; one with children but no locator is not
    // found.
    if (match->first_child == nullptr) return MK_ERR_PROTOCOL_MALFORMED;
    uint32_t count = 0;
    const mk_error e = online::count_named_children(match, locator, MK_ERR_PROTOCOL_NOT_FOUND, &count);
    if (e == MK_OK) *out = count;
    return e;
}

}  // namespace

mk_error mk_album_match_count(const mk_xml_elem* answer, uint32_t* out) {
    return match_count(answer, "ALBUM_MATCH", "ALBUM_LOCATOR", 0, out);
}

mk_error mk_dvd_match_count(const mk_xml_elem* answer, uint32_t* out) {
    return match_count(answer, "DVD_MATCH", "DVD_LOCATOR", 1, out);
}

mk_error mk_album_match_at(const mk_xml_elem* answer, uint32_t index, mk_xml_elem** out_album,
                           char** out_tui_id, char** out_tui_tag, char** out_ord, char** out_track_tui_id,
                           char** out_track_tui_tag, char** out_revision) {
    if (answer == nullptr || out_album == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    // Every text out is cleared first so that fail releases only what this call copied.
    char** outs[] = {out_tui_id, out_tui_tag, out_ord, out_track_tui_id, out_track_tui_tag, out_revision};
    for (char** o : outs)
        if (o != nullptr) *o = nullptr;
    auto fail = [&](mk_error e) {
        free_texts({out_tui_id, out_tui_tag, out_ord, out_track_tui_id, out_track_tui_tag, out_revision});
        return e;
    };
    // A required text: missing is malformed.
    auto required = [](char** out, const char* text) -> mk_error {
        if (out == nullptr) return MK_OK;
        if (text == nullptr) return MK_ERR_PROTOCOL_MALFORMED;
        return copy_into(out, text);
    };

    const mk_xml_elem* match = child(answer, "ALBUM_MATCH");
    const mk_xml_elem* album = nullptr;
    // Without ALBUM_MATCH only index 0 exists, and it is the first ALBUM child.
    if (match == nullptr) {
        if (index != 0) return MK_ERR_PROTOCOL_BAD_ARG;
        album = first_album(answer);
        if (album == nullptr) return MK_ERR_PROTOCOL_MALFORMED;
    } else {
        // Walks the siblings to the index-th ALBUM_LOCATOR, skipping children of other names;
        // index 2 gives the third locator.
        const mk_xml_elem* locator = mk_xml_elem_find_child(match, "ALBUM_LOCATOR");
        for (uint32_t i = 0; locator != nullptr && i < index; ++i) {
            do locator = locator->next_sibling;
            while (locator != nullptr && !name_is(locator, "ALBUM_LOCATOR"));
        }
        if (locator == nullptr) return MK_ERR_PROTOCOL_NOT_FOUND;
        const mk_xml_elem* locator_tui = child(locator, "TUI");
        if (locator_tui == nullptr) return MK_ERR_PROTOCOL_NOT_FOUND;
        const char* ord = text_at(locator, "ORD");
        // A locator's ORD is optional and copied only when present and wanted.
        if (ord != nullptr && out_ord != nullptr) {
            if (mk_error e = copy_into(out_ord, ord); e != MK_OK) return fail(e);
        }
        mk_xml_cursor cursor = MK_XML_CURSOR_START;
        while (const mk_xml_elem* a = mk_xml_elem_next_named(answer, "ALBUM", &cursor)) {
            // The whole TUI element of the album is compared with the locator's, not only its ID
            // text.
            if (!mk_xml_elem_equal(child(a, "TUI"), locator_tui)) continue;
            // Without an ORD the first ALBUM with the same TUI is chosen.
            if (ord == nullptr) {
                album = a;
                break;
            }
            // With an ORD the ALBUM must also have a TRACK with the same ORD; otherwise the next
            // ALBUM with the same TUI is tried.
            const mk_xml_elem* track = nullptr;
            mk_xml_cursor tracks = MK_XML_CURSOR_START;
            while (const mk_xml_elem* t = mk_xml_elem_next_named(a, "TRACK", &tracks)) {
                const char* track_ord = text_at(t, "ORD");
                if (track_ord != nullptr && std::strcmp(track_ord, ord) == 0) {
                    track = t;
                    break;
                }
            }
            if (track == nullptr) continue;
            album = a;
            // The matched track's TUI id and tag become required when asked for.
            mk_error e = required(out_track_tui_id, text_at(track, "TUI/ID"));
            if (e == MK_OK) e = required(out_track_tui_tag, text_at(track, "TUI/TAG"));
            if (e != MK_OK) return fail(e);
            break;
        }
        if (album == nullptr) return fail(MK_ERR_PROTOCOL_NOT_FOUND);
    }
    // The chosen album's TUI id and tag are required when asked for; the revision is optional.
    mk_error e = required(out_tui_id, text_at(album, "TUI/ID"));
    if (e == MK_OK) e = required(out_tui_tag, text_at(album, "TUI/TAG"));
    if (e == MK_OK && out_revision != nullptr) e = copy_into(out_revision, text_at(album, "REV/LEVEL"));
    if (e != MK_OK) return fail(e);
    *out_album = const_cast<mk_xml_elem*>(album);
    return MK_OK;
}

mk_error mk_album_match_select(const mk_xml_elem* answer, const char* tui_id, const char* ord,
                               mk_xml_elem** out_album) {
    if (answer == nullptr || tui_id == nullptr || out_album == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    const mk_xml_elem* match = child(answer, "ALBUM_MATCH");
    // Without ALBUM_MATCH the first ALBUM is returned whatever `tui_id` and `ord` say.
    if (match == nullptr) {
        const mk_xml_elem* album = first_album(answer);
        if (album == nullptr) return MK_ERR_PROTOCOL_MALFORMED;
        *out_album = const_cast<mk_xml_elem*>(album);
        return MK_OK;
    }
    const mk_xml_elem* chosen = nullptr;
    mk_xml_cursor cursor = MK_XML_CURSOR_START;
    while (const mk_xml_elem* locator = mk_xml_elem_next_named(match, "ALBUM_LOCATOR", &cursor)) {
        const mk_xml_elem* tui = child(locator, "TUI");
        const char* id = tui != nullptr ? text_at(tui, "ID") : nullptr;
        // A locator without a TUI id is malformed, even one before the wanted match.
        if (id == nullptr) return MK_ERR_PROTOCOL_MALFORMED;
        if (std::strcmp(id, tui_id) != 0) continue;
        const char* locator_ord = text_at(locator, "ORD");
        // ORD narrows the choice only when both the caller and the locator give one.
        if (ord != nullptr && locator_ord != nullptr && std::strcmp(locator_ord, ord) != 0) continue;
        chosen = locator;
        break;
    }
    if (chosen == nullptr) return MK_ERR_PROTOCOL_NOT_FOUND;
    const mk_xml_elem* locator_tui = child(chosen, "TUI");
    mk_xml_cursor albums = MK_XML_CURSOR_START;
    while (const mk_xml_elem* a = mk_xml_elem_next_named(answer, "ALBUM", &albums)) {
        const mk_xml_elem* tui = child(a, "TUI");
        // Every ALBUM examined before the match must have a TUI.
        if (tui == nullptr) return MK_ERR_PROTOCOL_MALFORMED;
        if (mk_xml_elem_equal(tui, locator_tui)) {
            *out_album = const_cast<mk_xml_elem*>(a);
            return MK_OK;
        }
    }
    return MK_ERR_PROTOCOL_NOT_FOUND;
}

// ---------------------------------------------------------------------------------------------
// Albums

mk_error mk_record_read_by_kind(uint32_t kind, const mk_xml_elem* element, mk_work_list** works, void** out) {
    // Only kind 1, an album, is read; any other kind answers MK_ERR_READ_KIND.
    if (kind != 1) return MK_ERR_READ_KIND;
    if (out == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    mk_album* album = nullptr;
    mk_error e = mk_album_read(element, works, &album);
    if (e == MK_OK) *out = album;
    return e;
}

mk_error mk_album_read(const mk_xml_elem* element, mk_work_list** works, mk_album** out) {
    if (element == nullptr || out == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    mk_album* album = nullptr;
    mk_error e = mk_album_read_element(element, works, &album);
    if (e != MK_OK) return e;
    // An album that fails validation is released, so *out only ever receives a validated album.
    if ((e = mk_album_validate(album)) != MK_OK) {
        mk_album_free(&album);
        return e;
    }
    *out = album;
    return MK_OK;
}

mk_error mk_album_read_element(const mk_xml_elem* element, mk_work_list** works, mk_album** out) {
    if (element == nullptr || out == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    *out = nullptr;
    const char* version = attr(element, "VERSION");
    // An absent VERSION or "1" or "2" is read; any other version is malformed.
    if (version != nullptr && std::strcmp(version, "1") != 0 && std::strcmp(version, "2") != 0)
        return MK_ERR_PROTOCOL_MALFORMED;
    auto* album = static_cast<mk_album*>(mk_mem_calloc(sizeof(mk_album)));
    if (album == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    // The album takes the caller's works list before filling and the caller's pointer is cleared,
    // so the caller no longer holds it even when the read fails.
    if (works != nullptr && *works != nullptr) {
        album->works = *works;
        *works = nullptr;
    }
    mk_error e = album_fill(element, album);
    if (e != MK_OK) {
        mk_album_free(&album);
        return e;
    }
    *out = album;
    return MK_OK;
}

mk_error mk_album_read_link_extra(const mk_xml_elem* element, mk_album* album) {
    if (element == nullptr || album == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    // Readings and variants are added only where the album has none yet.
    mk_error e = title_reading_read(element, album->title);
    if (e == MK_OK) e = variants_read(element, album->credits);
    // An album without any extended data still takes the link answer's external ids.
    if (e == MK_OK && album->xd == nullptr && mk_xd_create(&album->xd) != MK_OK) e = MK_ERR_PROTOCOL_NOMEM;
    // The link answer's external ids replace any the record held.
    if (e == MK_OK) e = xids_into(element, album->xd);
    if (e == MK_OK && album->tracks != nullptr) {
        mk_xml_cursor cursor = MK_XML_CURSOR_START;
        while (const mk_xml_elem* t = mk_xml_elem_next_named(element, "TRACK", &cursor)) {
            const char* ord = text_at(t, "ORD");
            // A TRACK of the answer without ORD is malformed and ends the pass.
            if (ord == nullptr) {
                e = MK_ERR_PROTOCOL_MALFORMED;
                break;
            }
            mk_track* track = nullptr;
            // Tracks are matched by ORD against the album's own tracks; the first equal one is
            // completed and unmatched TRACKs are skipped.
            for (uint32_t i = 0; i < album->track_count && track == nullptr; ++i)
                if (album->tracks[i] != nullptr && album->tracks[i]->ord != nullptr &&
                    std::strcmp(album->tracks[i]->ord, ord) == 0)
                    track = album->tracks[i];
            if (track == nullptr) continue;
            mk_error te = title_reading_read(t, track->title);
            if (te == MK_OK && track->credits != nullptr) te = variants_read(t, track->credits);
            if (te == MK_OK && track->xd == nullptr && mk_xd_create(&track->xd) != MK_OK)
                te = MK_ERR_PROTOCOL_NOMEM;
            if (te == MK_OK) te = xids_into(t, track->xd);
            // A part that is not found on one track leaves the other tracks to be completed.
            if (te != MK_OK && mk_err_code(te) != MK_ERR_NOT_FOUND) {
                e = te;
                break;
            }
        }
    }
    // A final not-found, from the album part or a track, is reported as 0.
    return mk_err_code(e) == MK_ERR_NOT_FOUND ? MK_OK : e;
}

mk_error mk_work_list_read(const mk_xml_elem* answer, mk_work_list** out) {
    if (answer == nullptr || out == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    // A list already in *out is extended; otherwise one is made on the first MEDIA_OBJECT, and an
    // answer without any leaves *out as it was.
    mk_work_list* list = *out;
    const bool created = list == nullptr;
    mk_error e = MK_OK;
    mk_xml_cursor cursor = MK_XML_CURSOR_START;
    while (const mk_xml_elem* m = mk_xml_elem_next_named(answer, "MEDIA_OBJECT", &cursor)) {
        // Every MEDIA_OBJECT must hold an AUDIO_WORK.
        const mk_xml_elem* work = child(m, "AUDIO_WORK");
        if (work == nullptr) {
            e = MK_ERR_PROTOCOL_MALFORMED;
            break;
        }
        if (list == nullptr) {
            list = static_cast<mk_work_list*>(mk_mem_calloc(sizeof(mk_work_list)));
            if (list == nullptr) return MK_ERR_PROTOCOL_NOMEM;
        }
        if ((e = work_read(work, list)) != MK_OK) break;
    }
    // On a failure the list is released whether it was given or made here; *out ends null in both
    // cases, since a list made here was never stored.
    if (e != MK_OK) {
        mk_work_list_free(&list);
        if (!created) *out = nullptr;
        return e;
    }
    *out = list;
    return MK_OK;
}

mk_error mk_work_read(const mk_xml_elem* element, mk_work_list* list) {
    // Works a list that must already exist, and the element may be an AUDIO_WORK or an
    // AUDIO_WORK_EXTRA.
    if (element == nullptr || list == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    return work_read(element, list);
}

mk_error mk_album_read_any(const mk_xml_elem* answer, mk_work_list** works, mk_album* album) {
    if (answer == nullptr || album == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    // An ALBUM child is preferred; ALBUM_EXTRA is read only when there is none.
    const mk_xml_elem* element = child(answer, "ALBUM");
    if (element == nullptr) element = child(answer, "ALBUM_EXTRA");
    if (element == nullptr) return MK_ERR_PROTOCOL_NOT_FOUND;
    mk_album* extra = nullptr;
    // The second reading is read and validated as a full album before the merge.
    mk_error e = mk_album_read(element, works, &extra);
    if (e != MK_OK) return e;
    // The merge adds only what `album` lacks, and the second reading is released in any case
    // because what moved left null behind.
    e = mk_album_merge(album, extra);
    mk_album_free(&extra);
    return e;
}

mk_error mk_xid_read(const mk_xml_elem* element, const char* source, const char** out_idstr,
                     const char** out_token) {
    // The outs are checked before anything is written, and both are cleared so that every later
    // answer leaves them defined.
    if (out_idstr == nullptr || out_token == nullptr) return MK_ERR_ONLINE_BAD_ARG;
    *out_idstr = nullptr;
    *out_token = nullptr;
    if (element == nullptr) return MK_ERR_ONLINE_NOT_FOUND;
    // The element's own XID children are searched first, then those of its first ALBUM child.
    for (const mk_xml_elem* scope : {element, static_cast<const mk_xml_elem*>(child(element, "ALBUM"))}) {
        if (scope == nullptr) continue;
        mk_xml_cursor cursor = MK_XML_CURSOR_START;
        while (const mk_xml_elem* x = mk_xml_elem_next_named(scope, "XID", &cursor)) {
            // Without a source the first XID is taken; with one, an XID lacking DATASOURCE is
            // malformed and the comparison ignores case.
            if (source != nullptr) {
                const char* ds = attr(x, "DATASOURCE");
                if (ds == nullptr) return MK_ERR_LINK_XID_MALFORMED;
                if (mk_str_icompare(ds, source) != 0) continue;
            }
            const char* idstr = text_at(x, "IDSTR");
            const char* token = text_at(x, "TOKEN");
            // Both texts are required, and they are borrowed from the answer rather than copied.
            if (idstr == nullptr || token == nullptr) return MK_ERR_LINK_XID_MALFORMED;
            *out_idstr = idstr;
            *out_token = token;
            return MK_OK;
        }
    }
    // When no XID matches the answer is 0 with both outs null.
    return MK_OK;
}
