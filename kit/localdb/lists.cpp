// Lists: registry, selectors, lookups, hierarchy walk and maps.
#include "kit/localdb/lists.h"

#include <cstring>

#include "kit/localdb/inventory.h"
#include "kit/runtime/md5.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {

// The mk_list_mode_get value under which ids come from the database's own description rather than
// the built-in tables.
constexpr uint32_t kModeSingle = 2;
// Index 0 holds list elements and list headers, and index 1 holds map entries and map headers.
// Keys on both are the id shifted left 24 bits, with the element or source id in the low 24.
constexpr uint32_t kElementIndex = 0;
constexpr uint32_t kMapIndex = 1;

struct BuiltIn {
    uint32_t list_id;
    uint32_t map_id;
};

// Row i pairs with g_lists[i]. use_built_in_ids copies by position, so both tables must keep the
// same order and length.
const BuiltIn kListBuiltIns[MK_LIST_COUNT] = {
    {65557, 0},        {65559, 8454167},  {262145, 0},       {262146, 0},       {262147, 0},
    {262148, 0},       {262149, 0},       {262150, 8650759}, {262152, 0},       {65563, 0},
    {65560, 8912942},  {131102, 0},       {65556, 0},        {131103, 0},       {524328, 8912949},
    {524329, 8912948}, {524330, 8912945}, {524348, 8912957}, {524331, 0},       {524332, 8912941},
    {524335, 8912944}, {524338, 8912947}, {524346, 8912955}, {524342, 8912952}, {524343, 8912953},
    {65562, 0},
};

// Ids stay 0 until use_built_in_ids or the list selectors set them, and ops stays null until
// switch_ops runs. The id lookups treat a zero id as the end of the filled entries.
mk_list_registry_entry g_lists[MK_LIST_COUNT] = {
    {0, "Genre", MK_LIST_TYPE_BASE, nullptr, 0},
    {0, "GenresV1ToV2", MK_LIST_TYPE_NONE, nullptr, 0},
    {0, "Contributors", MK_LIST_TYPE_BASE, nullptr, 0},
    {0, "Ratings", MK_LIST_TYPE_RATING, nullptr, 0},
    {0, "VideoTypes", MK_LIST_TYPE_BASE, nullptr, 0},
    {0, "RatingTypes", MK_LIST_TYPE_BASE, nullptr, 0},
    {0, "DVDRegions", MK_LIST_TYPE_DVD_REGION, nullptr, 0},
    {0, "VideoGenreDisplayHierarchy", MK_LIST_TYPE_GENRE, nullptr, 0},
    {0, "FeatureTypes", MK_LIST_TYPE_BASE, nullptr, 0},
    {0, "MediaTypes", MK_LIST_TYPE_BASE, nullptr, 0},
    {0, "GenreDisplayHierarchy", MK_LIST_TYPE_GENRE, nullptr, 0},
    {0, "Roles", MK_LIST_TYPE_BASE, nullptr, 0},
    {0, "WrittenLanguage", MK_LIST_TYPE_BASE, nullptr, 0},
    {0, "SpokenLanguage", MK_LIST_TYPE_SPOKEN_LANGUAGE, nullptr, 0},
    {0, "ArtistTypes", MK_LIST_TYPE_ARTIST, nullptr, 0},
    {0, "Eras", MK_LIST_TYPE_ERA_V2, nullptr, 0},
    {0, "Origins", MK_LIST_TYPE_ORIGIN, nullptr, 0},
    {0, "CompositionFormDisplayHierarchy", MK_LIST_TYPE_COMPOSITION_FORM, nullptr, 0},
    {0, "PopularityPercentRanges", MK_LIST_TYPE_POP, nullptr, 0},
    {0, "MacroGenres", MK_LIST_TYPE_BASE, nullptr, 0},
    {0, "MacroOrigins", MK_LIST_TYPE_BASE, nullptr, 0},
    {0, "MacroEras", MK_LIST_TYPE_BASE, nullptr, 0},
    {0, "MacroMoods", MK_LIST_TYPE_BASE, nullptr, 0},
    {0, "MoodDisplayHierarchy", MK_LIST_TYPE_MOOD, nullptr, 0},
    {0, "TempoDisplayHierarchy", MK_LIST_TYPE_TEMPO, nullptr, 0},
    {0, "ZZZCategoryToCDS", MK_LIST_TYPE_BASE, nullptr, 0},
};

// Row i pairs with g_maps[i] and is copied by position, like kListBuiltIns.
const BuiltIn kMapBuiltIns[MK_MAP_COUNT] = {
    {0, 8912921},      {0, 8454167},      {65560, 8912942},  {524332, 8912941}, {524330, 8912945},
    {524348, 8912957}, {524335, 8912944}, {524329, 8912948}, {524338, 8912947}, {524346, 8912955},
    {524328, 8912949}, {524342, 8912952}, {524343, 8912953}, {262150, 8650759},
};

mk_map_registry_entry g_maps[MK_MAP_COUNT] = {
    {"ZZZGEN_GENRE_DISPLAY_TO_CATEGORY_ID_MAP", 0, 0},
    {"ZZZGEN_V1_TO_V2_MUSIC_GENRE_MAP", 0, 0},
    {"ZZZPLAYLIST_MICRO_TO_GENRE_DISPLAY_MAP", 0, 0},
    {"ZZZPLAYLIST_MICRO_TO_MACRO_GENRE_MAP", 0, 0},
    {"ZZZPLAYLIST_MICRO_TO_ORIGIN_DISPLAY_MAP", 0, 0},
    {"ZZZPLAYLIST_MICRO_TO_COMPOSITION_FORM_DISPLAY_MAP", 0, 0},
    {"ZZZPLAYLIST_MICRO_TO_MACRO_ORIGIN_MAP", 0, 0},
    {"ZZZPLAYLIST_MICRO_TO_ERA_DISPLAY_MAP", 0, 0},
    {"ZZZPLAYLIST_MICRO_TO_MACRO_ERA_MAP", 0, 0},
    {"ZZZPLAYLIST_MICRO_TO_MACRO_MOOD_MAP", 0, 0},
    {"ZZZPLAYLIST_MICRO_TO_ARTIST_TYPE_DISPLAY_MAP", 0, 0},
    {"ZZZPLAYLIST_MICRO_TO_MOOD_DISPLAY_MAP", 0, 0},
    {"ZZZPLAYLIST_MICRO_TO_TEMPO_DISPLAY_MAP", 0, 0},
    {"ZZZDVD_MICRO_TO_GENRE_DISPLAY_MAP", 0, 0},
};

// Holds the database that every lookup reads through store(). It is allocated zeroed by
// mk_lists_module_init and freed by mk_lists_module_shutdown.
struct StoreHolder {
    mk_db* db;
    uint32_t reserved;
    bool row_owned;  // db was opened through a file-manager row, which closes it
};
StoreHolder* g_holder = nullptr;
bool g_started = false;

// level runs from 1 up to level_count, which is word 4 of the GenreDisplayHierarchy header.
struct DisplayState {
    uint32_t level_count;
    uint32_t level;
};
DisplayState* g_display = nullptr;

// Ops depend on both type and mode, so this runs again after every database open.
void switch_ops(uint32_t list_mode) {
    for (mk_list_registry_entry& e : g_lists) e.ops = mk_list_elem_ops_for(e.type, list_mode);
}

// Overwrites every id, including any that a description set earlier.
void use_built_in_ids() {
    for (uint32_t i = 0; i < MK_LIST_COUNT; ++i)
        g_lists[i].list_id = kListBuiltIns[i].list_id, g_lists[i].map_id = kListBuiltIns[i].map_id;
    for (uint32_t i = 0; i < MK_MAP_COUNT; ++i)
        g_maps[i].list_id = kMapBuiltIns[i].list_id, g_maps[i].map_id = kMapBuiltIns[i].map_id;
}

// A selector id: a non-empty run of decimal digits that fits 32 bits.
bool parse_id(const char* text, uint32_t* out) {
    if (!text || !*text) return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checking after each digit keeps v far from 64-bit overflow: 4294967295 passes and
        // 4294967296 fails on its last digit. Leading zeros are accepted; signs are not.
        if (v > 0xFFFFFFFFu) return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Chooses the selector of one set: by hierarchy ident when `by_ident`, else the one marked default.
mk_error choose_selector(const mk_xml_elem* set, bool by_ident, const char* ident, const mk_xml_elem** out) {
    *out = nullptr;
    // The first matching SELECTOR_VALUE wins and other children are skipped. With by_ident, a
    // selector lacking LIST_IDENT that comes before the match fails the whole description, and a
    // null ident matches nothing. No match returns MK_OK with *out null, and the caller leaves
    // that entry as it was.
    for (uint32_t i = 0, n = mk_xml_elem_child_count(set); i < n; ++i) {
        const mk_xml_elem* s = mk_xml_elem_child_at(set, i);
        const char* name = mk_xml_elem_name(s);
        if (!name || mk_str_icompare(name, "SELECTOR_VALUE") != 0) continue;
        if (by_ident) {
            const char* li = mk_xml_elem_get_attr(s, "LIST_IDENT");
            if (!li) return MK_ERR_LIST_DESCRIPTION;
            if (ident && mk_str_icompare(li, ident) == 0) return *out = s, MK_OK;
        } else {
            const char* d = mk_xml_elem_get_attr(s, "DEFAULT");
            if (d && mk_str_icompare(d, "Y") == 0) return *out = s, MK_OK;
        }
    }
    return MK_OK;
}

// One selector table: `maps` selects map entries (MAP_SET / MAP_NAME, MAP_ID required), else list
// entries (LIST_SET / LIST_TYPE, LIST_ID required).
mk_error apply_selectors(const mk_xml_elem* table, bool maps) {
    if (!table) return MK_ERR_LIST_DESCRIPTION;
    const char* ident = nullptr;
    // The current hierarchy ident is fetched once and used for every set.
    mk_list_inventory_current_ident(&ident);
    const char* set_name = maps ? "MAP_SET" : "LIST_SET";
    const char* name_attr = maps ? "MAP_NAME" : "LIST_TYPE";
    for (uint32_t i = 0, n = mk_xml_elem_child_count(table); i < n; ++i) {
        const mk_xml_elem* set = mk_xml_elem_child_at(table, i);
        const char* tag = mk_xml_elem_name(set);
        if (!tag || mk_str_icompare(tag, set_name) != 0) continue;
        const char* target = mk_xml_elem_get_attr(set, name_attr);
        if (!target || mk_xml_elem_child_count(set) == 0) return MK_ERR_LIST_DESCRIPTION;
        // Only the two genre display maps and GenreDisplayHierarchy are chosen by hierarchy ident.
        // Map names compare without regard to case; the list name compares with case.
        const bool by_ident =
            maps ? (mk_str_icompare(target, "ZZZGEN_GENRE_DISPLAY_TO_CATEGORY_ID_MAP") == 0 ||
                    mk_str_icompare(target, "ZZZPLAYLIST_MICRO_TO_GENRE_DISPLAY_MAP") == 0)
                 : mk_str_compare(target, "GenreDisplayHierarchy") == 0;
        const mk_xml_elem* selector = nullptr;
        mk_error e = choose_selector(set, by_ident, ident, &selector);
        if (e != MK_OK) return e;
        if (!selector) continue;
        const char* list_text = mk_xml_elem_get_attr(selector, "LIST_ID");
        const char* map_text = mk_xml_elem_get_attr(selector, "MAP_ID");
        uint32_t list_id = 0, map_id = 0;
        // The id the table is about must be present and must parse. The other id is optional and
        // stays 0 when absent: LIST_ID="12" with no MAP_ID gives list_id 12 and map_id 0.
        const char* required = maps ? map_text : list_text;
        const char* optional = maps ? list_text : map_text;
        uint32_t* required_out = maps ? &map_id : &list_id;
        uint32_t* optional_out = maps ? &list_id : &map_id;
        if (!parse_id(required, required_out)) return MK_ERR_LIST_DESCRIPTION;
        if (optional && !parse_id(optional, optional_out)) return MK_ERR_LIST_DESCRIPTION;
        // Every registry entry with the target name is updated. A name not in the registry fails
        // with MK_ERR_LIST_BAD_ARG.
        bool found = false;
        if (maps) {
            for (mk_map_registry_entry& m : g_maps)
                if (mk_str_compare(m.name, target) == 0) m.map_id = map_id, m.list_id = list_id, found = true;
        } else {
            for (mk_list_registry_entry& l : g_lists)
                if (mk_str_compare(l.name, target) == 0) l.list_id = list_id, l.map_id = map_id, found = true;
        }
        if (!found) return MK_ERR_LIST_BAD_ARG;
    }
    return MK_OK;
}

// Null before mk_lists_module_init, after shutdown, and while no database is held.
mk_db* store() { return g_holder ? g_holder->db : nullptr; }

mk_error ready() {
    if (!g_started || !g_holder || !g_holder->db) return MK_ERR_LIST_NOT_STARTED;
    return MK_OK;
}

// Matches on the low 16 bits only, so 0x00AB0010 finds an entry holding 0x00CD0010. The scan stops
// at the first entry without an id, so entries after it are never reached.
const mk_map_registry_entry* map_entry(uint32_t map_id) {
    if (map_id == 0) return nullptr;
    for (const mk_map_registry_entry& m : g_maps) {
        if (m.map_id == 0) break;
        if ((m.map_id & 0xFFFF) == (map_id & 0xFFFF)) return &m;
    }
    return nullptr;
}

mk_error parse_text_id(const char* text, uint32_t* out) {
    if (!text || !*text) return MK_ERR_LIST_BAD_ARG;
    return parse_id(text, out) ? MK_OK : MK_ERR_LIST_BAD_ARG;
}

// Opens the description of a single list database and applies it.
mk_error apply_description(mk_db* db) {
    // Reads the list chunk of the database as XML and hands its HIERARCHIES and LANGUAGES to the
    // inventory. It then applies the map selectors before the list selectors; description and
    // directory are freed on every path.
    mk_chunk_directory* dir = nullptr;
    mk_error e = mk_chunkdir_open(db, &dir);
    mk_xml_elem* description = nullptr;
    if (e == MK_OK) {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        e = mk_chunkdir_find(dir, MK_CHUNK_LIST, &data, &length);
        // A null chunk pointer is replaced by an empty literal, so the parser is never given null.
        if (e == MK_OK)
            e = mk_xml_elem_parse_buffer(
                reinterpret_cast<const char*>(data ? data : reinterpret_cast<const uint8_t*>("")), length,
                nullptr, &description);
    }
    if (e == MK_OK) {
        const mk_xml_elem* h = mk_xml_elem_find_child(description, "HIERARCHIES");
        const mk_xml_elem* l = mk_xml_elem_find_child(description, "LANGUAGES");
        if (!h || !l) e = MK_ERR_LIST_DESCRIPTION;
        mk_xml_elem* inventory = e == MK_OK ? mk_xml_elem_create("INVENTORY", nullptr) : nullptr;
        if (e == MK_OK && !inventory) e = MK_ERR_LIST_NOMEM;
        if (e == MK_OK) {
            mk_xml_elem* hc = mk_xml_elem_copy(h, 1);
            mk_xml_elem* lc = mk_xml_elem_copy(l, 1);
            // Copies are freed only while they are not yet appended; appended ones are left to be
            // released with inventory. That is why only hc is freed when the second append fails.
            if (!hc || !lc || mk_xml_elem_append_child(inventory, lc) != MK_OK) {
                mk_xml_elem_free(hc);
                mk_xml_elem_free(lc);
                e = MK_ERR_LIST_NOMEM;
            } else if (mk_xml_elem_append_child(inventory, hc) != MK_OK) {
                mk_xml_elem_free(hc);
                e = MK_ERR_LIST_NOMEM;
            }
        }
        if (e == MK_OK) e = mk_list_inventory_apply_description(inventory);
        mk_xml_elem_free_ref(&inventory);
    }
    if (e == MK_OK)
        e = mk_lists_apply_map_selectors(mk_xml_elem_find_child(description, "MAP_SELECTOR_TABLE"));
    if (e == MK_OK)
        e = mk_lists_apply_list_selectors(mk_xml_elem_find_child(description, "LIST_SELECTOR_TABLE"));
    mk_xml_elem_free_ref(&description);
    mk_chunkdir_free(&dir);
    return e;
}

// Exact, case-sensitive name match.
const mk_list_registry_entry* entry_named(const char* name) {
    for (const mk_list_registry_entry& e : g_lists)
        if (mk_str_compare(e.name, name) == 0) return &e;
    return nullptr;
}

}  // namespace

// A second call fails with MK_ERR_LIST_STARTED. The zeroed holder starts with no database and
// row_owned false. Row callbacks are registered for file numbers 1 and 2, the only ones the open
// and close functions accept.
mk_error mk_lists_module_init(const void*) {
    if (g_started) return MK_ERR_LIST_STARTED;
    g_holder = static_cast<StoreHolder*>(mk_mem_calloc(sizeof(StoreHolder)));
    if (!g_holder) return MK_ERR_LIST_NOMEM;
    g_started = true;
    mk_db_manager_set_callbacks(MK_DB_KIND_LISTS, 1, nullptr, mk_lists_open_row, mk_lists_close_row);
    mk_db_manager_set_callbacks(MK_DB_KIND_LISTS, 2, nullptr, mk_lists_open_row, mk_lists_close_row);
    return MK_OK;
}

mk_error mk_lists_module_shutdown() {
    uint32_t mode = 0;
    // A mode error is returned, but the holder is still freed and the module marked stopped.
    mk_error e = mk_list_mode_get(&mode);
    // In one list database the inventory's tables came from that database.
    if (e == MK_OK && mode == kModeSingle) mk_list_inventory_free_tables();
    if (g_holder) {
        // A database opened through a file-manager row stays with that row, which closes it when
        // the manager closes its databases; closing it here would leave the row pointing at freed
        // memory.
        if (g_holder->db && !g_holder->row_owned) mk_recstore_close(&g_holder->db);
        mk_mem_free(g_holder);
    }
    g_holder = nullptr;
    g_started = false;
    return e;
}

// A running module is reported as MK_ERR_LIST_STARTED, not MK_OK.
mk_error mk_lists_started() { return g_started ? MK_ERR_LIST_STARTED : MK_ERR_LIST_NOT_STARTED; }

// Needs the module started and the list database open with ids set, since it reads the
// GenreDisplayHierarchy header. On failure the state is freed, so a later call can try again.
mk_error mk_lists_display_init() {
    if (g_display) return MK_ERR_LIST_STARTED;
    if (!g_started) return MK_ERR_LIST_NOT_STARTED;
    g_display = static_cast<DisplayState*>(mk_mem_calloc(sizeof(DisplayState)));
    if (!g_display) return MK_ERR_LIST_NOMEM;
    g_display->level = 1;
    mk_list_header header{};
    mk_error e = mk_lists_read_list_header(mk_lists_find_list_id("GenreDisplayHierarchy"), &header);
    if (e != MK_OK) {
        mk_lists_display_shutdown();
        return e;
    }
    g_display->level_count = header.words[4];
    return MK_OK;
}

mk_error mk_lists_display_shutdown() {
    if (!g_display) return MK_ERR_LIST_NOT_STARTED;
    mk_mem_free(g_display);
    g_display = nullptr;
    return MK_OK;
}

mk_error mk_lists_set_display_level(uint32_t level) {
    if (!g_display) return MK_ERR_LIST_NOT_STARTED;
    // With level_count 3, levels 1 to 3 pass and 0 or 4 fail; a level_count of 0 rejects every
    // level.
    if (level < 1 || level > g_display->level_count) return MK_ERR_LIST_BAD_ARG;
    g_display->level = level;
    return MK_OK;
}

mk_error mk_lists_get_display_level(uint32_t* out) {
    if (!out) return MK_ERR_LIST_BAD_ARG;
    if (!g_display) return MK_ERR_LIST_NOT_STARTED;
    *out = g_display->level;
    return MK_OK;
}

mk_error mk_lists_get_level_count(uint32_t* out) {
    if (!out) return MK_ERR_LIST_BAD_ARG;
    if (!g_display) return MK_ERR_LIST_NOT_STARTED;
    *out = g_display->level_count;
    return MK_OK;
}

mk_error mk_lists_apply_map_selectors(const mk_xml_elem* table) { return apply_selectors(table, true); }
mk_error mk_lists_apply_list_selectors(const mk_xml_elem* table) { return apply_selectors(table, false); }

// Opens at version 5. Outside kModeSingle the built-in ids are used; in kModeSingle the database's
// description sets them. Ops are switched in both cases, even when the description fails, and that
// failure closes the database just opened and returns the error with *out null.
mk_error mk_lists_open_database(mk_db** out, const char* path, uint8_t read_only, uint32_t file_number) {
    if ((file_number != 1 && file_number != 2) || !out || !path) return MK_ERR_LIST_BAD_ARG;
    *out = nullptr;
    if (!g_started || !g_holder) return MK_ERR_LIST_NOT_STARTED;
    mk_db* db = nullptr;
    mk_error e = mk_recstore_open(&db, path, 5, read_only);
    if (e != MK_OK) return e;
    if (!db) return MK_ERR_LIST_NO_HANDLE;
    // Cleared here and set again by mk_lists_open_row after success, so a direct open leaves the
    // holder responsible for closing.
    g_holder->row_owned = false;
    // With one database per list the holder keeps the one opened last; the others stay with the
    // rows that opened them and are closed through those rows.
    g_holder->db = db;
    uint32_t mode = 0;
    mk_list_mode_get(&mode);
    if (mode != kModeSingle) {
        use_built_in_ids();
        switch_ops(mode);
        *out = db;
        return MK_OK;
    }
    e = apply_description(db);
    switch_ops(kModeSingle);
    if (e != MK_OK) {
        mk_lists_close_database(file_number);
        return e;
    }
    *out = db;
    return MK_OK;
}

mk_error mk_lists_close_database(uint32_t file_number) {
    if (file_number != 1 && file_number != 2) return MK_ERR_LIST_BAD_ARG;
    if (!g_started || !g_holder) return MK_ERR_LIST_NOT_STARTED;
    // file_number is only checked; the database the holder keeps is what gets closed.
    return mk_recstore_close(&g_holder->db);
}

mk_error mk_lists_open_row(mk_db_file_desc* row, const char* full_name, uint32_t mode, uint32_t file_number) {
    if (!row) return MK_ERR_LIST_BAD_ARG;
    // Read-only unless mode has the write bit; the handle lands in row->db.
    mk_error e = mk_lists_open_database(&row->db, full_name, (mode & MK_DBM_WRITE) ? 0 : 1, file_number);
    // Marks the holder's database as the row's, so module shutdown leaves it for the row to close.
    if (e == MK_OK && g_holder) g_holder->row_owned = true;
    return e;
}

mk_error mk_lists_close_row(mk_db_file_desc* row, uint32_t file_number) {
    if (!row) return MK_ERR_LIST_BAD_ARG;
    if (file_number != 1 && file_number != 2) return MK_ERR_LIST_BAD_ARG;
    // Each row closes the database it opened, and only that one; the holder lets go of it when it
    // is the one it keeps. (With one database per list the holder keeps only the last one opened.)
    if (!row->db) return MK_OK;
    if (g_holder && g_holder->db == row->db) g_holder->db = nullptr;
    return mk_recstore_close(&row->db);
}

// Returns 0 both for an unknown name and for a list whose id is not set yet.
uint32_t mk_lists_find_list_id(const char* name) {
    if (!name) return 0;
    const mk_list_registry_entry* e = entry_named(name);
    return e ? e->list_id : 0;
}

uint32_t mk_lists_find_map(const char* name) {
    if (!name) return 0;
    for (const mk_map_registry_entry& m : g_maps)
        if (mk_str_compare(m.name, name) == 0) return m.map_id;
    return 0;
}

// Uses the same low-16-bit match, stopping at the first unset id, as map_entry.
const mk_list_registry_entry* mk_lists_registry_entry(uint32_t list_id) {
    if (list_id == 0) return nullptr;
    for (const mk_list_registry_entry& e : g_lists) {
        if (e.list_id == 0) break;
        if ((e.list_id & 0xFFFF) == (list_id & 0xFFFF)) return &e;
    }
    return nullptr;
}

const mk_list_registry_entry* mk_lists_registry() { return g_lists; }
const mk_map_registry_entry* mk_lists_map_registry() { return g_maps; }

// The key shifts the registered id left 24 bits, so only its low 8 bits remain: list id 0x12 with
// element 0x345 gives key 0x12000345. Element 0 is refused because key 0x12000000 is where the
// list header lives.
mk_error mk_lists_get_element(uint32_t list_id, uint32_t element_id, mk_list_elem** out) {
    if (!out) return MK_ERR_LIST_BAD_ARG;
    *out = nullptr;
    if (element_id == 0) return MK_ERR_LIST_BAD_ARG;
    if (mk_error e = ready()) return e;
    const mk_list_registry_entry* entry = mk_lists_registry_entry(list_id);
    if (!entry || !entry->ops) return MK_ERR_LIST_NOT_FOUND;
    // The element id fills the low 24 bits of the key; a larger one would reach another list.
    if (element_id > MK_LIST_MAX_ID) return MK_ERR_DB_NOT_FOUND;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    mk_error e =
        mk_recstore_read_record(store(), kElementIndex, (entry->list_id << 24) | element_id, &data, &length);
    if (e != MK_OK) return e;
    const mk_list_context context{entry->list_id, entry};
    // The record buffer is freed as soon as read returns, so the element must not point into it.
    e = entry->ops->read(&context, data, length, out);
    mk_mem_free(data);
    return e;
}

mk_error mk_lists_get_element_by_id_string(uint32_t list_id, const char* id, mk_list_elem** out) {
    // Cleared before parsing, so a bad id string leaves *out null.
    if (out) *out = nullptr;
    uint32_t element_id = 0;
    mk_error e = parse_text_id(id, &element_id);
    if (e != MK_OK) return e;
    return mk_lists_get_element(list_id, element_id, out);
}

mk_error mk_list_elem_release(const mk_list_context* context, mk_list_elem* element) {
    if (!element) return MK_ERR_LIST_BAD_ARG;
    // The caller's context entry wins; otherwise the entry is found from the element's own list
    // id.
    const mk_list_registry_entry* entry =
        context && context->entry ? context->entry : mk_lists_registry_entry(element->list_id);
    if (entry && entry->ops) return entry->ops->destroy(context, element);
    // An element of a list that is not registered (any more) still gives its memory back.
    mk_list_elem_free_base(element);
    mk_mem_free(element);
    return MK_OK;
}

mk_error mk_list_elem_get_display(const mk_list_elem* element, const char** out) {
    // A null out is a no-op returning MK_OK, and a null element yields null.
    if (!out) return MK_OK;
    *out = element ? element->display : nullptr;
    return MK_OK;
}

mk_error mk_list_elem_get_parents(const mk_list_elem* element, uint16_t* count, const uint32_t** ids) {
    // parent_count is cut to 16 bits.
    if (count) *count = element ? static_cast<uint16_t>(element->parent_count) : 0;
    if (ids) *ids = element ? element->parent_ids : nullptr;
    return MK_OK;
}

mk_error mk_lists_read_list_header(uint32_t list_id, mk_list_header* out) {
    if (!out) return MK_ERR_LIST_BAD_ARG;
    const mk_list_registry_entry* entry = mk_lists_registry_entry(list_id);
    if (!entry) return MK_ERR_LIST_BAD_ARG;
    if (mk_error e = ready()) return e;
    // The header is the record with element id 0 in the list's key range.
    return mk_recstore_read_header(store(), kElementIndex, entry->list_id << 24, out);
}

mk_error mk_lists_map_id(uint32_t map_id, uint32_t source_id, uint32_t* out) {
    if (!out) return MK_ERR_LIST_BAD_ARG;
    *out = 0;
    if (source_id == 0) return MK_ERR_LIST_BAD_ARG;
    if (mk_error e = ready()) return e;
    const mk_map_registry_entry* map = map_entry(map_id);
    if (!map) return MK_ERR_LIST_NOT_FOUND;
    // Source ids above MK_LIST_MAX_ID would spill into the map id byte of the key.
    if (source_id > MK_LIST_MAX_ID) return MK_ERR_DB_NOT_FOUND;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    // The key uses the registered map_id rather than the caller's, which may differ above the low
    // 16 bits.
    mk_error e = mk_recstore_read_record(store(), kMapIndex, (map->map_id << 24) | source_id, &data, &length);
    if (e != MK_OK) return e;
    // A mapping is exactly one 4-byte big-endian target id; any other length means there is no
    // mapping.
    if (length == 4)
        *out = mk_bytes_to_u32(data, 1);
    else
        e = MK_ERR_LIST_NOT_FOUND;
    mk_mem_free(data);
    return e;
}

mk_error mk_lists_map_id_string(uint32_t map_id, const char* source, uint32_t* out) {
    if (out) *out = 0;
    uint32_t source_id = 0;
    mk_error e = parse_text_id(source, &source_id);
    if (e != MK_OK) return e;
    return mk_lists_map_id(map_id, source_id, out);
}

// Maps the genre to its finest display element, then walks up level_count minus level parents.
// With 3 levels, level 1 climbs 2 steps to the top and level 3 stays put. Each step needs exactly
// one parent, or the result is MK_ERR_LIST_FORMAT. A genre id of 0 returns MK_OK with *out null;
// otherwise the caller gets a duplicated string.
mk_error mk_lists_genre_display_string(const mk_lists_genre* genre, char** out) {
    if (!genre || !out) return MK_ERR_LIST_BAD_ARG;
    *out = nullptr;
    if (!g_display) return MK_ERR_LIST_NOT_STARTED;
    if (genre->id == 0) return MK_OK;
    // Steps up from the finest level; never more than the hierarchy has levels, so a cycle of
    // parents cannot keep the walk going.
    const uint32_t steps =
        g_display->level_count > g_display->level ? g_display->level_count - g_display->level : 0;
    const uint32_t list = mk_lists_find_list_id("GenreDisplayHierarchy");
    const uint32_t map = mk_lists_find_map("ZZZPLAYLIST_MICRO_TO_GENRE_DISPLAY_MAP");
    uint32_t target = 0;
    mk_error e = mk_lists_map_id(map, genre->id, &target);
    if (e != MK_OK) return e;
    mk_list_elem* element = nullptr;
    e = mk_lists_get_element(list, target, &element);
    for (uint32_t i = 0; e == MK_OK && i < steps; ++i) {
        if (element->parent_count != 1) {
            e = MK_ERR_LIST_FORMAT;
            break;
        }
        const uint32_t parent = element->parent_ids[0];
        // The parent id is read before the element is released, since parent_ids belongs to the
        // element.
        mk_list_elem_release(nullptr, element);
        element = nullptr;
        e = mk_lists_get_element(list, parent, &element);
    }
    if (e == MK_OK) {
        if (!element->display || !*element->display)
            e = MK_ERR_LIST_MISSING;
        else if (!(*out = mk_str_dup(element->display)))
            e = MK_ERR_LIST_NOMEM;
    }
    // Released whenever one is held, including after a failed parent check.
    if (element) mk_list_elem_release(nullptr, element);
    return e;
}

// Looks a display string up at the current display level. *found stays 0 with MK_OK when nothing
// matches, when the cursor finds no key, or when in kModeSingle the inventory language id is
// missing or not numeric.
mk_error mk_lists_display_to_category_id(const char* text, uint8_t* found, uint32_t* category_id) {
    if (!text || !found || !category_id) return MK_ERR_LIST_BAD_ARG;
    *found = 0;
    *category_id = 0;
    uint32_t mode = 0;
    mk_error e = mk_list_mode_get(&mode);
    if (e != MK_OK) return e;
    uint32_t language = 0;
    if (mode == kModeSingle) {
        const char* id = nullptr;
        if (mk_list_inventory_language_id(&id) != MK_OK || !id || !parse_id(id, &language)) return MK_OK;
    }
    uint32_t level = 0;
    if ((e = mk_lists_get_display_level(&level)) != MK_OK) return e;
    if ((e = ready()) != MK_OK) return e;

    mk_md5_ctx md5;
    // The key hashes four zero bytes followed by the text with its terminator, then takes digest
    // bytes 1 to 3 as 24 bits: bytes 0xAB, 0xCD, 0xEF give 0xABCDEF. Changing the prefix or
    // dropping the terminator changes every key.
    const uint8_t zeros[4] = {0, 0, 0, 0};
    mk_md5_op(MK_MD5_INIT, &md5, nullptr, 0);
    mk_md5_op(MK_MD5_UPDATE, &md5, zeros, 4);
    mk_md5_op(MK_MD5_UPDATE, &md5, text, static_cast<uint32_t>(mk_str_len(text) + 1));
    mk_md5_op(MK_MD5_FINISH, &md5, nullptr, 0);
    const uint32_t text_key = static_cast<uint32_t>(md5.digest[1]) << 16 | md5.digest[2] << 8 | md5.digest[3];

    const mk_map_registry_entry* map =
        map_entry(mk_lists_find_map("ZZZGEN_GENRE_DISPLAY_TO_CATEGORY_ID_MAP"));
    if (!map) return MK_ERR_LIST_NOT_FOUND;
    mk_list_header header{};
    if ((e = mk_recstore_read_header(store(), kMapIndex, map->map_id << 24, &header)) != MK_OK) return e;
    if (header.words[1] == 0) return MK_ERR_LIST_NO_MATCH;
    // Several entries can share a key, since the text is cut to 24 hash bits and one text can sit
    // at several levels, so each entry is checked below.
    const uint32_t key = (map->map_id << 24) | text_key;
    mk_db_cursor* cursor = nullptr;
    if ((e = mk_recstore_cursor_open(store(), kMapIndex, key, &cursor)) != MK_OK)
        return e == MK_ERR_DB_NOT_FOUND ? MK_OK : e;
    // Reads entries until one matches the display text exactly, the current level and, in
    // kModeSingle, the inventory language. The MK_ERR_LIST_NOT_FOUND that read_masked returns at
    // the first different key ends the loop.
    while (!*found) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        e = mk_recstore_read_masked(store(), kMapIndex, 0xFFFFFFFFu, key, cursor, nullptr, &data, &length);
        if (e != MK_OK) break;
        mk_list_category_entry entry{};
        e = mk_list_category_read(mode, data, length, &entry);
        mk_mem_free(data);
        if (e != MK_OK) break;
        bool match = entry.display && mk_str_compare(entry.display, text) == 0 && entry.level == level;
        if (match && mode == kModeSingle) {
            bool has = false;
            for (uint32_t i = 0; i < entry.language_count; ++i)
                has = has || entry.language_ids[i] == language;
            match = has;
        }
        if (match) {
            *found = 1;
            *category_id = entry.category_id;
        }
        mk_list_category_free(&entry);
    }
    // The cursor is released on every exit from the loop.
    mk_recstore_release(store(), kMapIndex, cursor);
    // Running out of the entries of the key ends the search without a match.
    if (e == MK_ERR_LIST_NOT_FOUND || e == MK_ERR_DB_NOT_FOUND) e = MK_OK;
    return e;
}

// Does nothing on a null pointer. Otherwise it frees each item's reps array and the item itself,
// skipping null items, then clears the caller's pointer.
void mk_list_table_free(mk_list_table** table) {
    if (!table || !*table) return;
    mk_list_table* t = *table;
    if (t->items) {
        for (uint32_t i = 0; i < t->count; ++i) {
            if (!t->items[i]) continue;
            mk_rep_array_free_ref(&t->items[i]->reps);
            mk_mem_free(t->items[i]);
        }
        mk_mem_free(t->items);
    }
    mk_mem_free(t);
    *table = nullptr;
}
