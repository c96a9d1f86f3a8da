// List inventory: the inventory file, its load and the getters.
#include "kit/localdb/inventory.h"

#include "kit/localdb/dbheader.h"
#include "kit/runtime/decimal.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {

// Every wrapper made by mk_inventory_file_open carries this tag, and close and read_all refuse a
// wrapper with any other tag with MK_ERR_LIST_BAD_ARG before touching its handle.
constexpr uint32_t kWrapperTag = 0x4D4B4C49u;  // tag of every inventory file wrapper
// Values of list_mode: init sets undecided, and each body load sets single or multiple from
// LIST_FILE_MODE, taking multiple when that element is absent.
constexpr uint32_t kModeUndecided = 1;
constexpr uint32_t kModeSingle = 2;
constexpr uint32_t kModeMultiple = 3;

// One hierarchy's entry for one language: the EXT_ID attribute of a LANGUAGE child and the text of
// that child's DESCRIPTION element.
struct HierarchyLanguage {
    char* ext_id;
    char* description;
};
struct Hierarchy {
    char* list_id;
    uint8_t is_default;
    HierarchyLanguage* languages;  // one per language, in the order of the language table
};

// The module's whole state, allocated zeroed by init and held in g_state until shutdown. The
// tables (hierarchies, languages, their counts and current indexes) and the identity (cds_id,
// lfs_id, level, various-artists names) are cleared separately, because in single mode the tables
// come from apply_description and must outlive a reload of the body.
struct State {
    mk_list_inventory_options options;
    // The one open inventory file; files 1 and 2 share this slot, so open_file refuses a second
    // open with MK_ERR_LIST_STARTED until close_file empties it.
    mk_inventory_file* file;
    uint32_t list_mode;
    uint32_t hierarchy_count;
    // Indexes into the tables: first the entry marked DEFAULT, then replaced by a match for the
    // init options if one was given.
    uint32_t current_hierarchy;
    Hierarchy* hierarchies;
    uint32_t language_count;
    uint32_t current_language;
    mk_list_language* languages;
    char* cds_id;
    uint32_t lfs_id;
    uint32_t level;
    uint32_t va_count;
    char** va_names;
};

State* g_state = nullptr;

void free_languages(mk_list_language* languages, uint32_t count) {
    if (!languages) return;
    for (uint32_t i = 0; i < count; ++i) {
        mk_str_free(&languages[i].ext_id);
        mk_str_free(&languages[i].name);
        mk_str_free(&languages[i].id);
    }
    mk_mem_free(languages);
}

// Every hierarchy's languages array has language_count entries, because read_hierarchies demands
// it; the count passed here must still be the one the arrays were built with.
void free_hierarchies(Hierarchy* hierarchies, uint32_t count, uint32_t language_count) {
    if (!hierarchies) return;
    for (uint32_t i = 0; i < count; ++i) {
        mk_str_free(&hierarchies[i].list_id);
        if (hierarchies[i].languages) {
            for (uint32_t l = 0; l < language_count; ++l) {
                mk_str_free(&hierarchies[i].languages[l].ext_id);
                mk_str_free(&hierarchies[i].languages[l].description);
            }
            mk_mem_free(hierarchies[i].languages);
        }
    }
    mk_mem_free(hierarchies);
}

void clear_tables(State& s) {
    // Hierarchies go first, while language_count still gives the size of their per-language
    // arrays; resetting the count before this would leave those strings unfreed.
    free_hierarchies(s.hierarchies, s.hierarchy_count, s.language_count);
    s.hierarchies = nullptr;
    s.hierarchy_count = s.current_hierarchy = 0;
    free_languages(s.languages, s.language_count);
    s.languages = nullptr;
    s.language_count = s.current_language = 0;
}

void clear_identity(State& s) {
    // Called before every body load and after a failed one, so identity values from an earlier
    // load never mix with a new body.
    mk_str_free(&s.cds_id);
    s.lfs_id = s.level = 0;
    if (s.va_names) {
        for (uint32_t i = 0; i < s.va_count; ++i) mk_str_free(&s.va_names[i]);
        mk_mem_free(s.va_names);
    }
    s.va_names = nullptr;
    s.va_count = 0;
}

// Case-insensitive match, so "true" and "True" count; an absent attribute counts as false.
bool is_true(const char* value) { return value && mk_str_icompare(value, "TRUE") == 0; }

// A copy of a text that must be present; MK_ERR_LIST_FORMAT when absent, MK_ERR_LIST_NOMEM when memory
// fails.
mk_error copy_required(const char* text, char** out) {
    if (!text) return MK_ERR_LIST_FORMAT;
    *out = mk_str_dup(text);
    return *out ? MK_OK : MK_ERR_LIST_NOMEM;
}

// Only a nonempty run of ASCII digits passes: "12" gives 12, while "", " 3", "-1" and "1a" fail
// with MK_ERR_LIST_FORMAT, as does any text mk_parse_decimal itself refuses.
mk_error parse_unsigned(const char* text, uint32_t* out) {
    if (!text || !*text) return MK_ERR_LIST_FORMAT;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return MK_ERR_LIST_FORMAT;
    return mk_parse_decimal(text, out) == MK_OK ? MK_OK : MK_ERR_LIST_FORMAT;
}

// Every child of LANGUAGES becomes one language, whatever its element name: its text is the name
// and its EXT_ID and ID attributes are required. Exactly one child may say DEFAULT="TRUE"; none or
// two give MK_ERR_LIST_DESCRIPTION.
mk_error read_languages(State& s, const mk_xml_elem* root) {
    const mk_xml_elem* langs = mk_xml_elem_find_child(root, "LANGUAGES");
    const uint32_t n = langs ? mk_xml_elem_child_count(langs) : 0;
    if (n == 0) return MK_ERR_LIST_FORMAT;
    s.languages = static_cast<mk_list_language*>(mk_mem_calloc(sizeof(mk_list_language) * n));
    if (!s.languages) return MK_ERR_LIST_NOMEM;
    // The count is set right after allocation, so when a later child fails, clear_tables in
    // apply_tables frees the strings already copied.
    s.language_count = n;
    uint32_t defaults = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const mk_xml_elem* c = mk_xml_elem_child_at(langs, i);
        mk_list_language& l = s.languages[i];
        mk_error e = copy_required(mk_xml_elem_value(c), &l.name);
        if (e == MK_OK) e = copy_required(mk_xml_elem_get_attr(c, "EXT_ID"), &l.ext_id);
        if (e == MK_OK) e = copy_required(mk_xml_elem_get_attr(c, "ID"), &l.id);
        if (e != MK_OK) return e;
        if (is_true(mk_xml_elem_get_attr(c, "DEFAULT"))) {
            l.is_default = 1;
            // With several defaults the last one wins here, but the call fails anyway at the count
            // check below.
            s.current_language = i;
            ++defaults;
        }
    }
    return defaults == 1 ? MK_OK : MK_ERR_LIST_DESCRIPTION;
}

// Must run after read_languages: each HIERARCHY child needs a LIST_ID and exactly language_count
// LANGUAGE children, and the l-th child is paired with the l-th language by position, not by
// EXT_ID. HIERARCHY is matched case-insensitively, LANGUAGE case-sensitively.
mk_error read_hierarchies(State& s, const mk_xml_elem* root) {
    const mk_xml_elem* hs = mk_xml_elem_find_child(root, "HIERARCHIES");
    const uint32_t n = hs ? mk_xml_elem_child_count(hs) : 0;
    if (n == 0) return MK_ERR_LIST_FORMAT;
    s.hierarchies = static_cast<Hierarchy*>(mk_mem_calloc(sizeof(Hierarchy) * n));
    if (!s.hierarchies) return MK_ERR_LIST_NOMEM;
    // Set before the children are read, for the same reason as language_count: a failure partway
    // still leaves every allocated entry reachable for clear_tables.
    s.hierarchy_count = n;
    uint32_t defaults = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const mk_xml_elem* c = mk_xml_elem_child_at(hs, i);
        Hierarchy& h = s.hierarchies[i];
        const char* name = mk_xml_elem_name(c);
        if (!name || mk_str_icompare(name, "HIERARCHY") != 0) return MK_ERR_LIST_FORMAT;
        mk_error e = copy_required(mk_xml_elem_get_attr(c, "LIST_ID"), &h.list_id);
        if (e != MK_OK) return e;
        // For example, with three languages read, a hierarchy holding two LANGUAGE children fails
        // with MK_ERR_LIST_FORMAT before anything is allocated for it.
        if (mk_xml_elem_child_count(c) != s.language_count) return MK_ERR_LIST_FORMAT;
        h.languages =
            static_cast<HierarchyLanguage*>(mk_mem_calloc(sizeof(HierarchyLanguage) * s.language_count));
        if (!h.languages) return MK_ERR_LIST_NOMEM;
        for (uint32_t l = 0; l < s.language_count; ++l) {
            const mk_xml_elem* lang = mk_xml_elem_child_at(c, l);
            const char* lname = mk_xml_elem_name(lang);
            if (!lname || mk_str_compare(lname, "LANGUAGE") != 0) return MK_ERR_LIST_FORMAT;
            e = copy_required(mk_xml_elem_get_attr(lang, "EXT_ID"), &h.languages[l].ext_id);
            if (e == MK_OK) {
                const mk_xml_elem* d = mk_xml_elem_find_child(lang, "DESCRIPTION");
                e = copy_required(d ? mk_xml_elem_value(d) : nullptr, &h.languages[l].description);
            }
            if (e != MK_OK) return e;
        }
        if (is_true(mk_xml_elem_get_attr(c, "DEFAULT"))) {
            h.is_default = 1;
            s.current_hierarchy = i;
            ++defaults;
        }
    }
    return defaults == 1 ? MK_OK : MK_ERR_LIST_DESCRIPTION;
}

// A language option matches a language's EXT_ID or ID, a hierarchy option a LIST_ID, both
// case-insensitively. When nothing matches, the result is MK_ERR_LIST_NO_MATCH and the current
// index stays at the default.
mk_error select_options(State& s) {
    if (s.options.language_present) {
        uint32_t i = 0;
        for (; i < s.language_count; ++i) {
            const mk_list_language& l = s.languages[i];
            if (mk_str_icompare(l.ext_id, s.options.language) == 0 ||
                mk_str_icompare(l.id, s.options.language) == 0)
                break;
        }
        if (i == s.language_count) return MK_ERR_LIST_NO_MATCH;
        s.current_language = i;
    }
    if (s.options.hierarchy_present) {
        uint32_t i = 0;
        while (i < s.hierarchy_count && mk_str_icompare(s.hierarchies[i].list_id, s.options.hierarchy) != 0)
            ++i;
        if (i == s.hierarchy_count) return MK_ERR_LIST_NO_MATCH;
        s.current_hierarchy = i;
    }
    return MK_OK;
}

// Languages, language selection, hierarchies, hierarchy selection, in this order.
mk_error apply_tables(State& s, const mk_xml_elem* root) {
    clear_tables(s);
    mk_error e = read_languages(s, root);
    if (e == MK_OK && s.options.language_present) {
        // The language is chosen before the hierarchies are read, so that an option naming
        // nothing fails the same way whatever the hierarchies hold.
        uint8_t keep = s.options.hierarchy_present;
        s.options.hierarchy_present = 0;
        e = select_options(s);
        s.options.hierarchy_present = keep;
    }
    if (e == MK_OK) e = read_hierarchies(s, root);
    if (e == MK_OK && s.options.hierarchy_present) {
        uint8_t keep = s.options.language_present;
        s.options.language_present = 0;
        e = select_options(s);
        s.options.language_present = keep;
    }
    if (e != MK_OK) clear_tables(s);
    return e;
}

// An absent or empty VA leaves the names cleared and succeeds. Slots are counted from REP
// children; for VA holding REP, REP and ARTIST there are two slots and the third child fails with
// MK_ERR_LIST_MISSING. A REP without text keeps a null slot but still counts in va_count.
mk_error read_va(State& s, const mk_xml_elem* root) {
    const mk_xml_elem* va = mk_xml_elem_find_child(root, "VA");
    const uint32_t children = va ? mk_xml_elem_child_count(va) : 0;
    if (children == 0) return MK_OK;
    const uint32_t slots = mk_xml_elem_count_named(va, "REP");
    if (slots) {
        s.va_names = static_cast<char**>(mk_mem_calloc(sizeof(char*) * slots));
        if (!s.va_names) return MK_ERR_LIST_NOMEM;
    }
    s.va_count = slots;
    uint32_t n = 0;
    for (uint32_t i = 0; i < children; ++i) {
        const mk_xml_elem* c = mk_xml_elem_child_at(va, i);
        const char* name = mk_xml_elem_name(c);
        if (!name) return MK_ERR_LIST_FORMAT;
        // Only REP children have slots; any other child would run past them.
        if (mk_str_compare(name, "REP") != 0 || n >= slots) return MK_ERR_LIST_MISSING;
        if (const char* text = mk_xml_elem_value(c)) {
            s.va_names[n] = mk_str_dup(text);
            if (!s.va_names[n]) return MK_ERR_LIST_NOMEM;
        }
        ++n;
    }
    return MK_OK;
}

// VERSION must be 1 or 2, and only version 2 carries the LFS block with CDS_ID text and digit-only
// LFS_ID and REVISION/LEVEL values. Single mode stops after the VA names, because its tables come
// from apply_description; multiple mode reads them from this body.
mk_error load_tree(State& s, const mk_xml_elem* root) {
    uint32_t version = 0;
    if (parse_unsigned(mk_xml_elem_get_attr(root, "VERSION"), &version) != MK_OK ||
        (version != 1 && version != 2))
        return MK_ERR_LIST_FORMAT;
    uint32_t mode = kModeMultiple;
    if (const mk_xml_elem* m = mk_xml_elem_find_child(root, "LIST_FILE_MODE")) {
        const char* v = mk_xml_elem_get_attr(m, "VALUE");
        if (v && mk_str_icompare(v, "SINGLE") == 0)
            mode = kModeSingle;
        else if (v && mk_str_icompare(v, "MULTIPLE") == 0)
            mode = kModeMultiple;
        else
            return MK_ERR_LIST_FORMAT;
    }
    // The mode is stored before the rest is checked, so a body that fails later still leaves its
    // mode in list_mode; load then clears only identity and, for multiple mode, tables.
    s.list_mode = mode;
    clear_identity(s);
    // In single mode the tables are kept, since they belong to the list database's description and
    // not to this body.
    if (mode == kModeMultiple) clear_tables(s);
    if (version == 2) {
        const mk_xml_elem* lfs = mk_xml_elem_find_child(root, "LFS");
        const mk_xml_elem* cds = lfs ? mk_xml_elem_find_child(lfs, "CDS_ID") : nullptr;
        const mk_xml_elem* id = lfs ? mk_xml_elem_find_child(lfs, "LFS_ID") : nullptr;
        const mk_xml_elem* rev = lfs ? mk_xml_elem_find_child(lfs, "REVISION") : nullptr;
        const mk_xml_elem* level = rev ? mk_xml_elem_find_child(rev, "LEVEL") : nullptr;
        mk_error e = copy_required(cds ? mk_xml_elem_value(cds) : nullptr, &s.cds_id);
        if (e == MK_OK) e = parse_unsigned(id ? mk_xml_elem_value(id) : nullptr, &s.lfs_id);
        if (e == MK_OK) e = parse_unsigned(level ? mk_xml_elem_value(level) : nullptr, &s.level);
        if (e != MK_OK) return e;
    }
    mk_error e = read_va(s, root);
    if (e != MK_OK || mode == kModeSingle) return e;
    return apply_tables(s, root);
}

// The raw body is freed as soon as it is parsed, and the tree is freed whatever load_tree returns,
// so nothing from the file outlives the call apart from the copies kept in the state.
mk_error load(State& s) {
    uint8_t* body = nullptr;
    uint32_t length = 0;
    mk_error e = mk_inventory_file_read_all(s.file, &body, &length);
    if (e != MK_OK) return e;
    mk_xml_elem* tree = nullptr;
    e = mk_xml_elem_parse_buffer(reinterpret_cast<const char*>(body), length, nullptr, &tree);
    mk_mem_free(body);
    if (e == MK_OK) e = load_tree(s, tree);
    mk_xml_elem_free_ref(&tree);
    if (e != MK_OK) {
        clear_identity(s);
        if (s.list_mode == kModeMultiple) clear_tables(s);
    }
    return e;
}

mk_error require_started() { return g_state ? MK_OK : MK_ERR_LIST_NOT_STARTED; }

// Falls back to MK_ERR_LIST_IO when the file layer reports zero, so a failed file call never turns
// into MK_OK.
mk_error layer_error() {
    mk_error e = mk_fs_last_error();
    return e ? e : MK_ERR_LIST_IO;
}

}  // namespace

// A second init fails with MK_ERR_LIST_STARTED. The options' strings are cut at their last byte so
// each is terminated within its 15 bytes, and a presence flag counts only when it is exactly 1.
// The callbacks of rows 1 and 2 and the list-mode source route the database manager's opens
// through open_row.
mk_error mk_list_inventory_init(const mk_list_inventory_options* options) {
    if (g_state) return MK_ERR_LIST_STARTED;
    g_state = static_cast<State*>(mk_mem_calloc(sizeof(State)));
    if (!g_state) return MK_ERR_LIST_NOMEM;
    g_state->list_mode = kModeUndecided;
    if (options) {
        g_state->options = *options;
        g_state->options.language[14] = g_state->options.hierarchy[14] = '\0';
        g_state->options.language_present = options->language_present == 1;
        g_state->options.hierarchy_present = options->hierarchy_present == 1;
    }
    mk_db_manager_set_callbacks(MK_DB_KIND_INVENTORY, 1, nullptr, mk_list_inventory_open_row,
                                mk_list_inventory_close_row);
    mk_db_manager_set_callbacks(MK_DB_KIND_INVENTORY, 2, nullptr, mk_list_inventory_open_row,
                                mk_list_inventory_close_row);
    mk_db_manager_set_list_mode_source(mk_list_inventory_list_mode_source);
    return MK_OK;
}

// Frees identity and tables; the files themselves are left to the database manager.
mk_error mk_list_inventory_shutdown() {
    if (!g_state) return MK_ERR_LIST_NOT_STARTED;
    clear_identity(*g_state);
    clear_tables(*g_state);
    // The file is closed by the database manager's close; a wrapper still held here is only freed.
    if (g_state->file) mk_mem_free(g_state->file);
    mk_mem_free(g_state);
    g_state = nullptr;
    return MK_OK;
}

// Answers with error codes: MK_ERR_LIST_STARTED means the state exists.
mk_error mk_list_inventory_started() { return g_state ? MK_ERR_LIST_STARTED : MK_ERR_LIST_NOT_STARTED; }

// The file number is only checked to be 1 or 2; both share the one file slot. A read-only open
// loads the body at once and on failure closes the file and empties the slot; a writable open
// loads nothing, so the state keeps what it held. The handle is written only on success.
mk_error mk_list_inventory_open_file(mk_host_handle* out, const char* path, uint8_t read_only,
                                     uint32_t file_number) {
    if (!g_state) return MK_ERR_LIST_NOT_STARTED;
    if ((file_number != 1 && file_number != 2) || !out || !path) return MK_ERR_LIST_BAD_ARG;
    if (g_state->file) return MK_ERR_LIST_STARTED;
    mk_inventory_file* file = nullptr;
    mk_host_handle handle = MK_HOST_NO_HANDLE;
    mk_error e = mk_inventory_file_open(&file, path, read_only, &handle);
    if (e != MK_OK) return e;
    if (file->file == MK_HOST_NO_HANDLE) {
        mk_inventory_file_close(&file);
        return MK_ERR_LIST_NO_HANDLE;
    }
    g_state->file = file;
    if (read_only) {
        e = load(*g_state);
        if (e != MK_OK) {
            mk_inventory_file_close(&g_state->file);
            return e;
        }
    }
    *out = handle;
    return MK_OK;
}

// Closes whatever file the slot holds, whichever number is given; with no file open it returns
// MK_OK.
mk_error mk_list_inventory_close_file(uint32_t file_number) {
    if (!g_state) return MK_ERR_LIST_NOT_STARTED;
    if (file_number != 1 && file_number != 2) return MK_ERR_LIST_BAD_ARG;
    return mk_inventory_file_close(&g_state->file);
}

// The getters hand out pointers into the state, not copies; they stay valid until the next load,
// table change or shutdown. A null output is reported before the started check.
mk_error mk_list_inventory_get_cds_id(const char** out) {
    if (!out) return MK_ERR_LIST_BAD_ARG;
    if (mk_error e = require_started()) return e;
    *out = g_state->cds_id;
    return MK_OK;
}

mk_error mk_list_inventory_get_lfs_id(uint32_t* out) {
    if (!out) return MK_ERR_LIST_BAD_ARG;
    if (mk_error e = require_started()) return e;
    *out = g_state->lfs_id;
    return MK_OK;
}

mk_error mk_list_inventory_get_level(uint32_t* out) {
    if (!out) return MK_ERR_LIST_BAD_ARG;
    if (mk_error e = require_started()) return e;
    *out = g_state->level;
    return MK_OK;
}

mk_error mk_list_mode_get(uint32_t* out) {
    if (!out) return MK_ERR_LIST_BAD_ARG;
    if (mk_error e = require_started()) return e;
    *out = g_state->list_mode;
    return MK_OK;
}

mk_error mk_list_inventory_current_ident(const char** out) {
    if (!out) return MK_ERR_LIST_BAD_ARG;
    if (mk_error e = require_started()) return e;
    // The current index is in range whenever the table exists, since clear_tables resets it
    // together with the pointer and count.
    if (!g_state->hierarchies) return MK_ERR_LIST_MISSING;
    *out = g_state->hierarchies[g_state->current_hierarchy].list_id;
    return MK_OK;
}

mk_error mk_list_inventory_language_ext_id(const char** out) {
    if (!out) return MK_ERR_LIST_BAD_ARG;
    if (mk_error e = require_started()) return e;
    if (!g_state->languages) return MK_ERR_LIST_MISSING;
    *out = g_state->languages[g_state->current_language].ext_id;
    return MK_OK;
}

mk_error mk_list_inventory_language_id(const char** out) {
    if (!out) return MK_ERR_LIST_BAD_ARG;
    if (mk_error e = require_started()) return e;
    if (!g_state->languages) return MK_ERR_LIST_MISSING;
    *out = g_state->languages[g_state->current_language].id;
    return MK_OK;
}

mk_error mk_list_inventory_various_artists(uint32_t* count, char* const** names) {
    if (!count || !names) return MK_ERR_LIST_BAD_ARG;
    if (mk_error e = require_started()) return e;
    *count = g_state->va_count;
    *names = g_state->va_names;
    return MK_OK;
}

// Used in single mode, with the same validation and option selection as a multiple-mode body.
mk_error mk_list_inventory_apply_description(const mk_xml_elem* description) {
    if (mk_error e = require_started()) return e;
    if (!description) return MK_ERR_LIST_BAD_ARG;
    return apply_tables(*g_state, description);
}

void mk_list_inventory_free_tables() {
    if (g_state) clear_tables(*g_state);
}

// Deep copy the caller owns and releases with mk_list_inventory_free_languages and the returned
// count. The outputs are zeroed first, so any failure leaves count 0 and a null array; an
// allocation failure frees the partial copy.
mk_error mk_list_inventory_get_languages(uint32_t* count, mk_list_language** out) {
    if (!count || !out) return MK_ERR_LIST_BAD_ARG;
    if (mk_error e = require_started()) return e;
    *count = 0;
    *out = nullptr;
    const State& s = *g_state;
    if (!s.languages) return MK_ERR_LIST_MISSING;
    auto* copy = static_cast<mk_list_language*>(mk_mem_calloc(sizeof(mk_list_language) * s.language_count));
    if (!copy) return MK_ERR_LIST_NOMEM;
    for (uint32_t i = 0; i < s.language_count; ++i) {
        copy[i].ext_id = mk_str_dup(s.languages[i].ext_id);
        copy[i].name = mk_str_dup(s.languages[i].name);
        copy[i].id = mk_str_dup(s.languages[i].id);
        copy[i].is_default = s.languages[i].is_default;
        if (!copy[i].ext_id || !copy[i].name || !copy[i].id) {
            free_languages(copy, s.language_count);
            return MK_ERR_LIST_NOMEM;
        }
    }
    *count = s.language_count;
    *out = copy;
    return MK_OK;
}

void mk_list_inventory_free_languages(uint32_t count, mk_list_language* languages) {
    free_languages(languages, count);
}

// Each description is the one for the current language; is_default reflects the DEFAULT attribute,
// not which hierarchy is current.
mk_error mk_list_inventory_get_hierarchies(uint32_t* count, mk_list_hierarchy_info** out) {
    if (!count || !out) return MK_ERR_LIST_BAD_ARG;
    if (mk_error e = require_started()) return e;
    *count = 0;
    *out = nullptr;
    const State& s = *g_state;
    if (!s.hierarchies || !s.languages) return MK_ERR_LIST_MISSING;
    auto* copy = static_cast<mk_list_hierarchy_info*>(
        mk_mem_calloc(sizeof(mk_list_hierarchy_info) * s.hierarchy_count));
    if (!copy) return MK_ERR_LIST_NOMEM;
    for (uint32_t i = 0; i < s.hierarchy_count; ++i) {
        copy[i].list_id = mk_str_dup(s.hierarchies[i].list_id);
        copy[i].description = mk_str_dup(s.hierarchies[i].languages[s.current_language].description);
        copy[i].is_default = s.hierarchies[i].is_default;
        if (!copy[i].list_id || !copy[i].description) {
            mk_list_inventory_free_hierarchies(s.hierarchy_count, copy);
            return MK_ERR_LIST_NOMEM;
        }
    }
    *count = s.hierarchy_count;
    *out = copy;
    return MK_OK;
}

void mk_list_inventory_free_hierarchies(uint32_t count, mk_list_hierarchy_info* hierarchies) {
    if (!hierarchies) return;
    for (uint32_t i = 0; i < count; ++i) {
        mk_str_free(&hierarchies[i].list_id);
        mk_str_free(&hierarchies[i].description);
    }
    mk_mem_free(hierarchies);
}

// Read-only opens for reading; otherwise the file opens for reading and writing at its end. On
// failure the wrapper is freed and the file layer's error returned.
mk_error mk_inventory_file_open(mk_inventory_file** out, const char* path, uint8_t read_only,
                                mk_host_handle* handle) {
    if (!out || !path || !handle) return MK_ERR_LIST_BAD_ARG;
    *out = nullptr;
    *handle = MK_HOST_NO_HANDLE;
    auto* w = static_cast<mk_inventory_file*>(mk_mem_calloc(sizeof(mk_inventory_file)));
    if (!w) return MK_ERR_LIST_NOMEM;
    w->tag = kWrapperTag;
    w->file = mk_fs_open(path, read_only ? MK_FS_READ : (MK_FS_READ_WRITE | MK_FS_AT_END));
    if (w->file == MK_HOST_NO_HANDLE) {
        mk_mem_free(w);
        return layer_error();
    }
    *handle = w->file;
    *out = w;
    return MK_OK;
}

// A null pointer or null wrapper is MK_OK. The wrapper is freed even when closing the handle
// fails, and that failure is returned.
mk_error mk_inventory_file_close(mk_inventory_file** file) {
    if (!file || !*file) return MK_OK;
    if ((*file)->tag != kWrapperTag) return MK_ERR_LIST_BAD_ARG;
    mk_error e = (*file)->file != MK_HOST_NO_HANDLE ? mk_fs_close((*file)->file) : MK_OK;
    mk_mem_free(*file);
    *file = nullptr;
    return e;
}

// The header's size word gives the offset of the body, which runs to the end of the file. For
// example, a 1000-byte file with a 128-byte header gives a 872-byte body read from offset 128. An
// empty body still gets a one-byte buffer, so a non-null pointer is returned with length 0.
mk_error mk_inventory_file_read_all(const mk_inventory_file* file, uint8_t** out, uint32_t* length) {
    if (!file || !out || !length) return MK_ERR_LIST_BAD_ARG;
    if (file->tag != kWrapperTag) return MK_ERR_LIST_BAD_ARG;
    *out = nullptr;
    *length = 0;
    const int32_t size = mk_fs_size(file->file);
    if (size < 0) return layer_error();
    mk_db_file_header* header = nullptr;
    mk_error e = mk_db_header_read_file(file->file, &header);
    if (e != MK_OK) return e;
    const uint32_t body_at = header->size;
    mk_db_header_free(&header);
    // The body lies behind a whole header and inside the file.
    if (body_at < MK_DB_HEADER_SIZE || body_at > static_cast<uint32_t>(size)) return MK_ERR_LIST_FORMAT;
    if (mk_fs_seek(file->file, static_cast<int32_t>(body_at), MK_FS_SEEK_START) < 0) return layer_error();
    const uint32_t n = static_cast<uint32_t>(size) - body_at;
    auto* buffer = static_cast<uint8_t*>(mk_mem_alloc(n ? n : 1));
    if (!buffer) return MK_ERR_LIST_NOMEM;
    // A short read counts as failure, and the buffer is freed.
    if (n && mk_fs_read(file->file, buffer, n) != static_cast<int32_t>(n)) {
        mk_mem_free(buffer);
        return layer_error();
    }
    *out = buffer;
    *length = n;
    return MK_OK;
}

// The write bit of the manager's mode chooses a writable open; otherwise the open is read-only and
// loads the body. The row gets the handle only on success.
mk_error mk_list_inventory_open_row(mk_db_file_desc* row, const char* full_name, uint32_t mode,
                                    uint32_t file_number) {
    if (!row) return MK_ERR_LIST_BAD_ARG;
    mk_host_handle h = MK_HOST_NO_HANDLE;
    mk_error e = mk_list_inventory_open_file(&h, full_name, (mode & MK_DBM_WRITE) ? 0 : 1, file_number);
    row->file = e == MK_OK ? h : MK_HOST_NO_HANDLE;
    return e;
}

// The row itself is not used; the one file slot is closed.
mk_error mk_list_inventory_close_row(mk_db_file_desc*, uint32_t file_number) {
    return mk_list_inventory_close_file(file_number);
}

namespace {

// Hooks for the database manager; they report MK_ERR_LIST_MISSING until the tables are loaded.
mk_error count_hierarchies(uint32_t* count) {
    if (!g_state || !g_state->hierarchies) return MK_ERR_LIST_MISSING;
    *count = g_state->hierarchy_count;
    return MK_OK;
}
mk_error count_languages(uint32_t* count) {
    if (!g_state || !g_state->languages) return MK_ERR_LIST_MISSING;
    *count = g_state->language_count;
    return MK_OK;
}
// The index is checked against the count; the name returned points into the state's table.
mk_error hierarchy_name(uint32_t index, const char** name) {
    if (!g_state || index >= g_state->hierarchy_count) return MK_ERR_LIST_BAD_ARG;
    *name = g_state->hierarchies[index].list_id;
    return MK_OK;
}
mk_error language_name(uint32_t index, const char** name) {
    if (!g_state || index >= g_state->language_count) return MK_ERR_LIST_BAD_ARG;
    *name = g_state->languages[index].ext_id;
    return MK_OK;
}
// Takes a name and does nothing with it, because the names handed out by the hooks above are not
// copies.
void borrowed_name(const char*) {}

}  // namespace

// Reports the current list mode together with the six hooks over this module's tables; fails with
// MK_ERR_LIST_NOT_STARTED before init.
mk_error mk_list_inventory_list_mode_source(uint32_t* mode, mk_db_list_hooks* hooks) {
    if (!mode || !hooks) return MK_ERR_LIST_BAD_ARG;
    if (mk_error e = require_started()) return e;
    *mode = g_state->list_mode;
    *hooks = {count_hierarchies, count_languages, hierarchy_name,
              language_name,     borrowed_name,   borrowed_name};
    return MK_OK;
}
