// Representations of titles, names and list elements (module 0x23).
//
// A title or name arrives in several forms (official, alternate, transliterations); each form is one
// mk_representation, and the forms of one owner live in an mk_representation_array. The collation
// forms of a representation are the record message mk_collation_array_int_t of the list database,
// built and released through the protocol-buffer runtime with the kit's allocator, so that a
// decoded message and one built here are released the same way.
#pragma once

#include <cstdint>

#include "kit/localdb/listrecords.pb-c.h"
#include "kit/runtime/error.h"

// The record messages under the names of their descriptors.
typedef MkListElemBaseT mk_list_elem_base_t;
typedef MkListElemSpokenlangT mk_list_elem_spokenlang_t;
typedef MkListElemRatingT mk_list_elem_rating_t;
typedef MkListElemDvdRegionT mk_list_elem_dvd_region_t;
typedef MkListElemGenreT mk_list_elem_genre_t;
typedef MkListElemOriginT mk_list_elem_origin_t;
typedef MkListElemCompositionFormT mk_list_elem_composition_form_t;
typedef MkListElemArtistT mk_list_elem_artist_t;
typedef MkListElemMoodT mk_list_elem_mood_t;
typedef MkListElemEraT mk_list_elem_era_t;
typedef MkListElemPopT mk_list_elem_pop_t;
typedef MkListElemEraV2T mk_list_elem_era_v2_t;
typedef MkListElemTempoT mk_list_elem_tempo_t;
typedef MkRepArrayIntT mk_rep_array_int_t;
typedef MkRepresentationDataIntT mk_representation_data_int_t;
typedef MkCollationArrayIntT mk_collation_array_int_t;
typedef MkCollationDataIntT mk_collation_data_int_t;
typedef MkDisplayHierarchyStringToCategoryIdT mk_display_hierarchy_string_to_category_id_t;

// The protocol-buffer allocator over mk_mem_alloc / mk_mem_free: texts of a message decoded with it
// can be moved out and later released with mk_mem_free.
ProtobufCAllocator* mk_pb_allocator();

constexpr mk_error MK_ERR_COLLATION_BAD_ARG = 0x90380004;

// Representation types.
constexpr uint32_t MK_REP_OFFICIAL = 2;
constexpr uint32_t MK_REP_ALTERNATE = 3;
constexpr uint32_t MK_REP_ORV = 4;
constexpr uint32_t MK_REP_TLS = 5;

struct mk_transcription {
    char* text;
    char* language;
    uint8_t flag1;
    uint8_t flag2;
};
struct mk_transcription_list {
    uint32_t count;
    mk_transcription* items;
};

struct mk_representation {
    uint32_t type;
    char* display;
    mk_transcription_list* transcriptions;
    char* language_id;  // "0" means none
    uint8_t primary;
    mk_collation_array_int_t* collation;
    char* sortable;
    char* family;
    char* given;
    char* prefix;
};

struct mk_representation_array {
    uint32_t capacity;
    uint32_t count;
    mk_representation** items;
};

// 0x90230004 when out is null or already holds an array.
mk_error mk_rep_array_create(mk_representation_array** out, uint32_t capacity);
// Appends a zero-filled representation; the slot array doubles (to 2 from 0) when full.
mk_error mk_rep_array_append_slot(mk_representation_array* array, mk_representation** out);
// Appends a representation with copies of the texts and of the collation (any text may be null).
mk_error mk_rep_array_add(mk_representation_array* array, uint32_t type, const char* display,
                          const char* sortable, const char* family, const char* given, const char* prefix,
                          const char* language_id, uint8_t primary,
                          const mk_collation_array_int_t* collation);
mk_error mk_rep_array_add_basic(mk_representation_array* array, uint32_t type, const char* display,
                                const mk_collation_array_int_t* collation);
// Appends a deep copy of every field but the transcriptions.
mk_error mk_rep_array_add_copy(const mk_representation* rep, mk_representation_array* array);
uint32_t mk_rep_array_count(const mk_representation_array* array);
mk_error mk_rep_array_item(const mk_representation_array* array, uint32_t index, mk_representation** out);
bool mk_rep_is_official(const mk_representation* rep);
// The language id, or null when absent or "0".
const char* mk_rep_get_language(const mk_representation* rep);
mk_error mk_rep_array_find_official(const mk_representation_array* array, mk_representation** out);
// Without language: the first official form; with one: the first "orv" form in that language.
// Nothing found is success with *out null.
mk_error mk_rep_array_pick(const mk_representation_array* array, const char* language,
                           mk_representation** out);
void mk_rep_free(mk_representation** rep);
void mk_rep_array_free_ref(mk_representation_array** array);

// Collation kinds at this interface: 2 Hanyu Pinyin, 1 anything else.
constexpr uint32_t MK_COLLATION_KIND_OTHER = 1;
constexpr uint32_t MK_COLLATION_KIND_PINYIN = 2;
mk_error mk_collation_array_new(mk_collation_array_int_t** out);
mk_error mk_collation_array_add(mk_collation_array_int_t* array, uint32_t kind, const char* text);
mk_error mk_collation_array_copy(const mk_collation_array_int_t* array, mk_collation_array_int_t** out);
// 0x90380004 when the message is not a collation array; a null array is success.
mk_error mk_collation_array_free(mk_collation_array_int_t** array);
