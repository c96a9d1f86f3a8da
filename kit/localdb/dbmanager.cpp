// Database descriptor table and file manager (see dbmanager.h).
#include "kit/localdb/dbmanager.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kit/localdb/datafiles.h"
#include "kit/localdb/dbheader.h"
#include "kit/localdb/dbset.h"
#include "kit/runtime/fs.h"

namespace {

constexpr uint32_t kClosed = MK_DBM_CLOSED;

// One shipped file row: its file number, file and backup names, MK_DB_ROW flag word and the header
// type that the presence check expects.
struct RowTemplate {
    uint32_t number;
    const char* name;
    const char* backup;
    uint32_t flags;
    uint32_t type;
};

// Flag words of the shipped rows. Core files carry a header whose checksum is verified; update
// files may be created, have backups and stand in for their core partner; the caches' files are
// created by their own modules.
constexpr uint32_t kCoreMkdb = MK_DB_ROW_MKDB | MK_DB_ROW_HEADER | MK_DB_ROW_CHECKSUM;
constexpr uint32_t kCorePlain = MK_DB_ROW_PLAIN | MK_DB_ROW_HEADER | MK_DB_ROW_CHECKSUM;
constexpr uint32_t kUpdateMkdb = MK_DB_ROW_MKDB | MK_DB_ROW_HEADER | MK_DB_ROW_CREATE | MK_DB_ROW_BACKUP |
                                 MK_DB_ROW_CHECKSUM | MK_DB_ROW_REPLACES_CORE;
constexpr uint32_t kUpdatePlain = MK_DB_ROW_PLAIN | MK_DB_ROW_HEADER | MK_DB_ROW_CREATE | MK_DB_ROW_BACKUP |
                                  MK_DB_ROW_CHECKSUM | MK_DB_ROW_REPLACES_CORE;
constexpr uint32_t kCacheMkdb =
    MK_DB_ROW_MKDB | MK_DB_ROW_HEADER | MK_DB_ROW_CREATE | MK_DB_ROW_BACKUP | MK_DB_ROW_CHECKSUM;
constexpr uint32_t kCachePlain = MK_DB_ROW_PLAIN | MK_DB_ROW_HEADER | MK_DB_ROW_CREATE | MK_DB_ROW_BACKUP;
constexpr uint32_t kInventoryCoreRow = MK_DB_ROW_HEADER | MK_DB_ROW_BACKUP;
constexpr uint32_t kListsCoreRow = MK_DB_ROW_MKDB | MK_DB_ROW_HEADER | MK_DB_ROW_CREATE;

// The rows of each kind, as shipped. A null name is computed by the manager.
const RowTemplate kContentCacheRows[] = {{1, "mtdb.cdx", "mtdb_bk.cdx", kCacheMkdb, 36},
                                         {2, "mtdb.cdt", "mtdb_bk.cdt", kCachePlain, 35}};
// Kinds with only core rows never get backup names; only update and cache rows name a backup file.
const RowTemplate kMetadataRows[] = {{1, "mtdb.idx", nullptr, kCoreMkdb, 2},
                                     {2, "mtdb.mdt", nullptr, kCorePlain, 1}};
const RowTemplate kInventoryCore[] = {{1, "elists.inv", nullptr, kInventoryCoreRow, 20}};
const RowTemplate kInventoryUpdate[] = {{2, "elists.unv", "elistsbk.unv", kUpdatePlain, 20}};
// The lists kind's names are filled in later by mk_list_db_names, from the list module's set and
// list names.
const RowTemplate kListsCore[] = {{1, nullptr, nullptr, kListsCoreRow, 13}};
const RowTemplate kListsUpdate[] = {{2, nullptr, nullptr, kUpdateMkdb, 13}};
const RowTemplate kArchiveCore[] = {{1, "mtdb.cax", nullptr, kCoreMkdb, 16}};
// Template of every archive part row: the parts get file numbers 10, 11, … and their names from
// build_archive_parts.
const RowTemplate kArchivePart = {10, nullptr, nullptr, kCorePlain, 15};
const RowTemplate kCoreIndexCore[] = {{3, "mtdb.cgx", nullptr, kCoreMkdb, 29}};
const RowTemplate kCoreIndexUpdate[] = {{5, "mtdb.ugx", "mtdb_bk.ugx", kUpdateMkdb, 29}};
const RowTemplate kCoreDataCore[] = {{4, "mtdb.cgm", nullptr, kCorePlain, 28}};
const RowTemplate kCoreDataUpdate[] = {{6, "mtdb.ugm", "mtdb_bk.ugm", kUpdatePlain, 28}};
const RowTemplate kCoverCacheRows[] = {{1, "mtdb.chx", "mtdb_bk.chx", kCacheMkdb, 19}};

// Each descriptor group points straight at rows.data(), and each row's name may point into names;
// after rows is rebuilt the group pointer has to be refreshed, and names must not reallocate once
// rows point into it.
struct Rows {
    std::vector<mk_db_file_desc> rows;  // ended by a row with file number 0
    std::vector<std::string> names;     // storage of computed names
};

// A callback set registered for one file number of one kind; number 10 of kind 8 stands for every
// archive part.
struct Callbacks {
    uint32_t kind;
    uint32_t number;
    mk_db_create_fn create;
    mk_db_open_fn open;
    mk_db_close_fn close;
};

// The manager's single state, reached only through mgr().
struct Manager {
    bool started = false;
    mk_db_manager_settings settings{0, 1, 0, MK_DB_LISTS_UNDECIDED, 11};
    // Eight descriptors plus a zeroed ninth whose kind 0 ends the walks in mk_db_descriptor_find
    // and the open and close loops.
    mk_db_descriptor table[9];
    // Row storage by kind slot and group index; group 0 is the core group when the kind has one,
    // otherwise the update group.
    Rows rows[8][2];
    std::vector<Callbacks> callbacks;
    mk_db_list_mode_fn list_mode_source = nullptr;
    mk_db_list_hooks list_hooks{};
    // Set once the list hooks have been chosen; cleared when the source changes or the manager
    // starts or stops, so they are chosen again.
    bool hooks_ready = false;
};

Manager& mgr() {
    static Manager m;
    return m;
}

// Single-file list layout: both counts are 1 and both names are the literal "all", so the free
// hooks have nothing to release.
mk_error one_file_count(uint32_t* count) {
    *count = 1;
    return MK_OK;
}
mk_error one_file_name(uint32_t, const char** name) {
    *name = "all";
    return MK_OK;
}
void one_file_free(const char*) {}
const mk_db_list_hooks kOneFileHooks = {one_file_count, one_file_count, one_file_name,
                                        one_file_name,  one_file_free,  one_file_free};

// Rebuilds a group's rows from its template and appends the terminating row with file number 0;
// the old names are dropped, so any name pointers into them must be set again.
void fill_rows(Rows& r, const RowTemplate* t, size_t n) {
    r.rows.clear();
    r.names.clear();
    for (size_t i = 0; i < n; ++i) {
        mk_db_file_desc d{};
        d.file_number = t[i].number;
        d.name = t[i].name;
        d.backup_name = t[i].backup;
        d.reserved = 1;
        d.flags = t[i].flags;
        d.header_type = t[i].type;
        d.file = MK_HOST_NO_HANDLE;
        r.rows.push_back(d);
    }
    // The end row carries no handle either, so code that tests handles sees it as closed.
    mk_db_file_desc end{};
    end.file = MK_HOST_NO_HANDLE;
    r.rows.push_back(end);
}

struct KindTemplate {
    uint32_t kind;
    uint32_t module;
    uint32_t default_mode;
    bool preset;
    const RowTemplate* core;
    size_t core_n;
    const RowTemplate* update;
    size_t update_n;
};

// Default modes: the caches are opened for writing and may be absent; the metadata index is
// skipped on request; the inventory is only looked at.
constexpr uint32_t kCacheMode = MK_DBM_WRITE | MK_DBM_QUIET | MK_DBM_SKIPPABLE;

// One entry per descriptor slot, in table order; the preset kinds take the shared data, update and
// backup folders, while the two caches read their own.
const KindTemplate kKinds[8] = {
    {MK_DB_KIND_CONTENT_CACHE, 0x3a, kCacheMode, false, nullptr, 0, kContentCacheRows, 2},
    {MK_DB_KIND_METADATA, 0x06, MK_DBM_READ | MK_DBM_SKIPPABLE, true, kMetadataRows, 2, nullptr, 0},
    {MK_DB_KIND_INVENTORY, 0x19, MK_DBM_OPEN_CLOSE, true, kInventoryCore, 1, kInventoryUpdate, 1},
    {MK_DB_KIND_LISTS, 0x19, MK_DBM_READ, true, kListsCore, 1, kListsUpdate, 1},
    {MK_DB_KIND_ARCHIVE, 0x26, MK_DBM_READ, true, kArchiveCore, 1, nullptr, 0},
    {MK_DB_KIND_CORE_INDEX, 0x26, MK_DBM_READ, true, kCoreIndexCore, 1, kCoreIndexUpdate, 1},
    {MK_DB_KIND_CORE_DATA, 0x26, MK_DBM_READ, true, kCoreDataCore, 1, kCoreDataUpdate, 1},
    {MK_DB_KIND_COVER_CACHE, 0x27, kCacheMode, false, nullptr, 0, kCoverCacheRows, 1},
};

// Kinds 0x26's three file kinds default to this module's datafiles open and close; any registered
// callbacks then override create, open and close for matching rows. Runs again after every table
// rebuild and registration, so registrations survive a reset.
void apply_callbacks(Manager& m) {
    for (size_t k = 0; k < 8; ++k) {
        for (auto& g : m.rows[k]) {
            for (mk_db_file_desc& row : g.rows) {
                if (row.file_number == 0) continue;
                const uint32_t kind = kKinds[k].kind;
                if (kind == MK_DB_KIND_ARCHIVE || kind == MK_DB_KIND_CORE_INDEX ||
                    kind == MK_DB_KIND_CORE_DATA) {
                    row.open = mk_datafiles_open_row;
                    row.close = mk_datafiles_close_row;
                }
                for (const Callbacks& c : m.callbacks) {
                    if (c.kind == kind &&
                        (c.number == row.file_number || (c.number == 10 && row.file_number >= 10))) {
                        row.create = c.create;
                        row.open = c.open;
                        row.close = c.close;
                    }
                }
            }
        }
    }
}

// Lays the shipped table out again: rows, groups and closed descriptors without paths.
void reset_table(Manager& m) {
    // Zeroing the whole table also clears the ninth descriptor, which ends the table walks.
    std::memset(m.table, 0, sizeof m.table);
    for (size_t k = 0; k < 8; ++k) {
        const KindTemplate& t = kKinds[k];
        mk_db_descriptor& d = m.table[k];
        d.kind = t.kind;
        d.module = t.module;
        d.default_mode = t.default_mode;
        d.current_mode = kClosed;
        // Only kinds 3 and 2 start enabled; read_kind_params sets the enabled switch of several
        // other kinds from the start-up parameters.
        d.enabled = (t.kind == 3 || t.kind == 2) ? 1 : 0;
        size_t g = 0;
        if (t.core) {
            fill_rows(m.rows[k][g], t.core, t.core_n);
            // Group numbers follow position: a kind with core rows gets core group 1 and update
            // group 2, while a cache kind's only group is an update group numbered 1.
            d.groups[g] = {static_cast<uint32_t>(g + 1), m.rows[k][g].rows.data(), 0, MK_OK, 0};
            ++g;
        }
        if (t.update) {
            fill_rows(m.rows[k][g], t.update, t.update_n);
            d.groups[g] = {static_cast<uint32_t>(g + 1), m.rows[k][g].rows.data(),
                           MK_DB_GROUP_UPDATE | MK_DB_GROUP_BACKUP_FINDINGS | MK_DB_GROUP_OPTIONAL, MK_OK, 0};
        }
    }
    apply_callbacks(m);
}

int kind_slot(uint32_t kind) {
    for (int k = 0; k < 8; ++k)
        if (kKinds[k].kind == kind) return k;
    return -1;
}

// Needed after any change that can reallocate a kind's row vectors, since each group keeps a raw
// pointer to its rows.
void refresh_group_rows(Manager& m, int k) {
    for (int g = 0; g < 2; ++g)
        if (m.table[k].groups[g].number) m.table[k].groups[g].rows = m.rows[k][g].rows.data();
}

// A folder from the parameter list: absent or empty leaves it unset.
mk_error folder_param(const mk_init_params* p, uint32_t index, std::string* out, bool* set) {
    // Room for the longest host path and its terminator; a missing or empty value leaves the
    // folder unset and the string empty.
    char buf[MK_HOST_PATH_MAX + 1];
    uint8_t present = 0;
    mk_error e = mk_config_copy_string(mk_init_param_value(p, index), buf, sizeof buf, &present);
    if (e != MK_OK) return e;
    *set = present && buf[0] != 0;
    *out = *set ? buf : "";
    return MK_OK;
}

mk_error bool_param(const mk_init_params* p, uint32_t index, uint8_t* out, uint8_t* present) {
    *out = 0;
    return mk_config_parse_bool(mk_init_param_value(p, index), out, present);
}

mk_error int_param(const mk_init_params* p, uint32_t index, uint32_t* out, uint8_t* present) {
    *out = 0;
    return mk_config_parse_int(mk_init_param_value(p, index), out, present);
}

bool is_group_update(const mk_db_file_group& g) { return (g.flags & MK_DB_GROUP_UPDATE) != 0; }

// Core groups use the first path and update groups the second; an unset path yields null, which
// open_row and the presence check treat as an absent group.
const char* group_path(const mk_db_descriptor& d, const mk_db_file_group& g) {
    if (is_group_update(g)) return d.path2_set ? d.path2 : nullptr;
    return d.path1_set ? d.path1 : nullptr;
}

// Builds the archive's part rows from the last word of mtdb.cax's header.
mk_error build_archive_parts(Manager& m) {
    // Kind 8's core group is rebuilt from kArchiveCore and then grown by one row per part, so the
    // part list always matches the current header.
    const int k = kind_slot(8);
    mk_db_descriptor& d = m.table[k];
    Rows& r = m.rows[k][0];
    fill_rows(r, kArchiveCore, 1);
    uint32_t parts = 0;
    char full[MK_HOST_PATH_MAX + 1];
    // Without a first folder or an existing mtdb.cax there are no part rows at all; a header that
    // cannot be loaded fails the whole start-up.
    if (d.path1_set && mk_db_full_name(d.path1, "mtdb.cax", full) == MK_OK && mk_fs_exists(full)) {
        mk_db_file_header* h = nullptr;
        mk_error e = mk_db_header_load_file(full, &h);
        if (e != MK_OK) return e;
        // A last word of 0 still means one part; more than MK_DF_MAX_PARTS (30) parts is refused,
        // since part file numbers must stay below 40.
        parts = h->last_word == 0 ? 1 : h->last_word;
        mk_db_header_free(&h);
        if (parts > MK_DF_MAX_PARTS) return MK_ERR_DBM_PARTS;
    }
    // Reserving first keeps each c_str pointer stable while later names are pushed.
    r.names.reserve(parts);
    for (uint32_t i = 1; i <= parts; ++i) {
        // Part 1 is "mtdb.cam" and part n is "mtdbn.cam"; with a last word of 3 the rows are
        // mtdb.cam (10), mtdb2.cam (11) and mtdb3.cam (12).
        char name[22];
        if (i == 1)
            std::snprintf(name, sizeof name, "mtdb.cam");
        else
            std::snprintf(name, sizeof name, "mtdb%u.cam", static_cast<unsigned>(i));
        r.names.push_back(name);
    }
    // The end row is lifted off and put back after the parts, so the rows stay terminated.
    mk_db_file_desc end = r.rows.back();
    r.rows.pop_back();
    for (uint32_t i = 0; i < parts; ++i) {
        mk_db_file_desc row{};
        row.file_number = kArchivePart.number + i;
        row.name = r.names[i].c_str();
        row.reserved = 1;
        row.flags = kArchivePart.flags;
        row.header_type = kArchivePart.type;
        row.file = MK_HOST_NO_HANDLE;
        r.rows.push_back(row);
    }
    r.rows.push_back(end);
    // The row vector grew, so the group pointer is refreshed and the callbacks are applied to the
    // new part rows.
    refresh_group_rows(m, k);
    apply_callbacks(m);
    return MK_OK;
}

// The start-up parameters that several kinds share: the three folders and the cover-art and online
// switches.
struct SharedParams {
    std::string data, update, backup;
    bool data_set = false, update_set = false, backup_set = false;
    uint8_t cover = 0, online = 0;
};

// What the parameters give one descriptor: its three folders, its backup switch and its two numbers.
struct KindWork {
    // Index 0 to 2 become the descriptor's path1 to path3: data, update and backup folders for the
    // preset kinds.
    std::string path[3];
    bool set[3] = {false, false, false};
    uint8_t backups_off = 0;
    uint32_t n1 = 0, n2 = 0;
};

// The shared parameters, and the manager's own settings among them.
mk_error read_shared_params(Manager& m, const mk_init_params* p, SharedParams* s) {
    uint8_t present = 0;
    mk_error e = folder_param(p, MK_PARAM_DATA_FOLDER, &s->data, &s->data_set);
    if (e == MK_OK) e = folder_param(p, MK_PARAM_UPDATE_FOLDER, &s->update, &s->update_set);
    if (e == MK_OK) e = folder_param(p, MK_PARAM_BACKUP_FOLDER, &s->backup, &s->backup_set);
    if (e == MK_OK) e = bool_param(p, MK_PARAM_DB_SKIP, &m.settings.skip, &present);
    if (e == MK_OK) e = bool_param(p, MK_PARAM_BACKUPS_OFF, &m.settings.backups_off, &present);
    uint32_t number = 0;
    if (e == MK_OK) e = int_param(p, MK_PARAM_DB_OPEN_MODE, &number, &present);
    // An absent open-mode number leaves 1 and an absent unused number leaves 11, the same values
    // the settings are reset to.
    if (e == MK_OK) m.settings.set_mode = present ? number : 1;
    if (e == MK_OK) e = int_param(p, MK_PARAM_UNUSED_NUMBER, &number, &present);
    if (e == MK_OK) m.settings.unused_number = present ? number : 11;
    if (e == MK_OK) e = bool_param(p, MK_PARAM_COVER_ART, &s->cover, &present);
    if (e == MK_OK) e = bool_param(p, MK_PARAM_ONLINE, &s->online, &present);
    return e;
}

// The parameters of one kind into its work, and its enabled switch into the descriptor.
mk_error read_kind_params(mk_db_descriptor& d, const mk_init_params* p, const SharedParams& s, KindWork& w) {
    mk_error e = MK_OK;
    uint8_t present = 0, flag = 0;
    switch (d.kind) {
        case MK_DB_KIND_LISTS:
            e = int_param(p, MK_PARAM_LISTS_OPTION, &w.n1, &present);
            break;
        case MK_DB_KIND_INVENTORY:
            break;
        case MK_DB_KIND_ARCHIVE:
            e = bool_param(p, MK_PARAM_COVER_ART, &flag, &present);
            // The archive is enabled by the cover-art switch, and its first folder is the content
            // folder instead of the shared data folder.
            d.enabled = flag;
            if (e == MK_OK) {
                bool set = false;
                std::string folder;
                e = folder_param(p, MK_PARAM_CONTENT_FOLDER, &folder, &set);
                w.path[0] = folder, w.set[0] = set;
            }
            if (e == MK_OK) e = int_param(p, MK_PARAM_CONTENT_OPTION, &w.n1, &present);
            break;
        case MK_DB_KIND_METADATA:
            e = bool_param(p, MK_PARAM_LOCAL_LOOKUP, &flag, &present);
            d.enabled = flag;
            if (e == MK_OK) e = int_param(p, MK_PARAM_INDEX_OPTION1, &w.n1, &present);
            if (e == MK_OK) e = int_param(p, MK_PARAM_INDEX_OPTION2, &w.n2, &present);
            break;
        case MK_DB_KIND_COVER_CACHE:
            e = folder_param(p, MK_PARAM_COVER_FOLDER2, &w.path[1], &w.set[1]);
            if (e == MK_OK) e = folder_param(p, MK_PARAM_COVER_FOLDER3, &w.path[2], &w.set[2]);
            if (e == MK_OK) e = int_param(p, MK_PARAM_COVER_DB_OPTION, &w.n1, &present);
            // The cover cache uses one number for both read and write modes, so set_cache_for
            // gives it the same cache size either way.
            w.n2 = w.n1;
            break;
        case MK_DB_KIND_CORE_INDEX:
        case MK_DB_KIND_CORE_DATA:
            w.path[0] = s.data, w.set[0] = s.data_set;
            // The core index and core data are enabled whenever online is on, and otherwise follow
            // the cover-art switch.
            d.enabled = s.online ? 1 : s.cover;
            if (d.kind == MK_DB_KIND_CORE_INDEX) e = int_param(p, MK_PARAM_CONTENT_OPTION, &w.n1, &present);
            break;
        case MK_DB_KIND_CONTENT_CACHE:
            e = folder_param(p, MK_PARAM_CACHE_FOLDER2, &w.path[1], &w.set[1]);
            if (e == MK_OK) e = folder_param(p, MK_PARAM_CACHE_FOLDER3, &w.path[2], &w.set[2]);
            if (e == MK_OK) e = int_param(p, MK_PARAM_CACHE_OPTION1, &w.n1, &present);
            if (e == MK_OK) e = int_param(p, MK_PARAM_CACHE_OPTION2, &w.n2, &present);
            break;
        default:
            // A descriptor whose kind has no case here fails the start-up.
            return MK_ERR_DBM_UNKNOWN_KIND;
    }
    return e;
}

// A kind's work into its descriptor, once its groups are known to describe a database.
mk_error store_kind_work(mk_db_descriptor& d, const KindWork& w) {
    // Two groups of one sort cannot describe a database.
    if (d.groups[0].number && d.groups[1].number) {
        // A kind's two groups must be one core and one update group, since mk_db_kind_files and
        // mk_db_kind_update_files each return a single group.
        const bool u0 = is_group_update(d.groups[0]), u1 = is_group_update(d.groups[1]);
        if (!u0 && !u1) return MK_ERR_DBM_TWO_CORE;
        if (u0 && u1) return MK_ERR_DBM_TWO_UPDATE;
    }
    d.number1 = w.n1;
    d.number2 = w.n2;
    d.backups_off = w.backups_off;
    char* paths[3] = {d.path1, d.path2, d.path3};
    uint8_t* sets[3] = {&d.path1_set, &d.path2_set, &d.path3_set};
    for (int i = 0; i < 3; ++i) {
        // Paths must leave room for the terminator; each is zero-filled before the copy, so a
        // shorter path leaves no earlier bytes behind.
        if (w.path[i].size() >= MK_DB_PATH_MAX) return MK_ERR_DBM_NAME;
        std::memset(paths[i], 0, MK_DB_PATH_MAX + 1);
        std::memcpy(paths[i], w.path[i].data(), w.path[i].size());
        *sets[i] = w.set[i] ? 1 : 0;
    }
    return MK_OK;
}

// Reads the shared parameters once, then each kind's own parameters in table order, stopping at
// the first error.
mk_error init_descriptors(Manager& m, const mk_init_params* p) {
    SharedParams shared;
    mk_error e = read_shared_params(m, p, &shared);
    if (e != MK_OK) return e;
    for (int k = 0; k < 8; ++k) {
        mk_db_descriptor& d = m.table[k];
        KindWork w;
        // The kinds of the shipped files take the shared folders, the caches folders of their own.
        if (kKinds[k].preset) {
            w.path[0] = shared.data, w.set[0] = shared.data_set;
            w.path[1] = shared.update, w.set[1] = shared.update_set;
            w.path[2] = shared.backup, w.set[2] = shared.backup_set;
            w.backups_off = m.settings.backups_off;
        }
        e = read_kind_params(d, p, shared, w);
        if (e == MK_OK) e = store_kind_work(d, w);
        if (e != MK_OK) return e;
    }
    // Runs last because it needs the archive descriptor's first folder stored above.
    return build_archive_parts(m);
}

// The page-cache size handed to the engine for a mode.
void set_cache_for(const mk_db_descriptor& d, uint32_t mode) {
    // Write modes hand number2 to the engine and all other modes number1; only MKDB rows trigger
    // this, just before they are created or opened.
    mk_db_set_defaults(0, static_cast<int32_t>((mode & MK_DBM_WRITE) ? d.number2 : d.number1));
}

// MKDB rows count as open while they hold a database, plain rows while they hold a host handle.
bool row_open(const mk_db_file_desc& r) {
    return (r.flags & MK_DB_ROW_MKDB) ? r.db != nullptr : r.file != MK_HOST_NO_HANDLE;
}

// Result of examining one file of the presence check.
struct Look {
    bool exists = false;
    mk_error finding = MK_OK;
};

// The first flag in the order magic, version, byte order, type decides the finding; flags 0x0C,
// for example, report the byte order.
mk_error header_finding(uint32_t flags) {
    if (flags & MK_DB_HDR_BAD_MAGIC) return MK_ERR_DBM_BAD_MAGIC;
    if (flags & MK_DB_HDR_BAD_VERSION) return MK_ERR_DBM_BAD_VERSION;
    if (flags & MK_DB_HDR_BAD_ORDER) return MK_ERR_DBM_BYTE_ORDER;
    if (flags & MK_DB_HDR_BAD_TYPE) return MK_ERR_DBM_WRONG_TYPE;
    return flags ? MK_ERR_DBM_HEADER_OTHER : MK_OK;
}

// A missing name or file gives exists=false and no finding; a row without the header flag only has
// its existence noted.
Look look_at(const char* full, const mk_db_file_desc& row, uint32_t mode) {
    Look l;
    if (!full || !mk_fs_exists(full)) return l;
    l.exists = true;
    if (!(row.flags & MK_DB_ROW_HEADER)) return l;
    mk_db_file_header* h = nullptr;
    mk_error e = MK_OK;
    if (row.flags & MK_DB_ROW_MKDB) {
        e = mk_db_header_load_file(full, &h);
    } else {
        mk_host_handle f = mk_fs_open(full, MK_FS_READ);
        if (f == MK_HOST_NO_HANDLE) {
            l.finding = mk_fs_last_error();
            return l;
        }
        e = mk_db_header_read_file(f, &h);
        mk_fs_close(f);
    }
    if (e != MK_OK) {
        // Filesystem errors pass through unchanged; any other header read failure becomes
        // MK_ERR_DBM_HEADER_FAULT.
        l.finding = (mk_err_module(e) == MK_MOD_FS) ? e : MK_ERR_DBM_HEADER_FAULT;
        return l;
    }
    uint32_t flags = 0;
    mk_db_header_check(h, row.header_type, &flags);
    l.finding = header_finding(flags);
    mk_db_header_free(&h);
    const uint32_t both = MK_DB_ROW_CREATE | MK_DB_ROW_CHECKSUM;
    // Checksums are verified only in write modes and only for rows that may be created and carry
    // checksums, which are the update and cache rows.
    if (l.finding == MK_OK && (mode & MK_DBM_WRITE) && (row.flags & both) == both) {
        if (row.flags & MK_DB_ROW_MKDB) {
            e = mk_db_checksum_check_file(full);
            if (e != MK_OK) l.finding = e;
        } else {
            uint8_t ok = 0;
            e = mk_db_checksum_verify_data(full, &ok);
            if (e != MK_OK)
                l.finding = e;
            else if (!ok)
                l.finding = MK_ERR_DBM_CHECKSUM;
        }
    }
    return l;
}

// The file presence check. *absent is set when every group is absent.
mk_error presence_check(mk_db_descriptor& d, uint32_t mode, bool* absent) {
    *absent = false;
    // Backups are examined only in write modes, with backups not switched off and a backup folder
    // set.
    const bool backups_on = !d.backups_off && d.path3_set && (mode & MK_DBM_WRITE);
    mk_error result = MK_OK;
    int groups = 0, absent_groups = 0;
    bool absent_all_optional = true;
    for (mk_db_file_group& g : d.groups) {
        if (!g.number) continue;
        ++groups;
        g.finding = MK_OK;
        g.check_mode = mode;
        const char* folder = group_path(d, g);
        int rows = 0, missing = 0, backups = 0, backups_missing = 0, present_updates_without_backup = 0;
        mk_error backup_finding = MK_OK;
        bool backups_examined = false;
        // Each group is scanned up to its end row; the first finding among its files is kept, and
        // later ones are ignored.
        for (mk_db_file_desc* r = g.rows; r && r->file_number; ++r) {
            ++rows;
            char full[MK_HOST_PATH_MAX + 1];
            // A group without a folder counts every file as missing.
            const bool named = folder && mk_db_full_name(folder, r->name, full) == MK_OK;
            Look file = look_at(named ? full : nullptr, *r, mode);
            if (!file.exists) ++missing;
            if (file.finding && !g.finding) g.finding = file.finding;
            // The backup is looked at with the same row, so it must pass the same header and
            // checksum checks as the file it backs up.
            if ((r->flags & MK_DB_ROW_BACKUP) && backups_on && r->backup_name) {
                backups_examined = true;
                ++backups;
                char bfull[MK_HOST_PATH_MAX + 1];
                const bool bnamed = mk_db_full_name(d.path3, r->backup_name, bfull) == MK_OK;
                Look b = look_at(bnamed ? bfull : nullptr, *r, mode);
                if (!b.exists) {
                    ++backups_missing;
                    if (file.exists) ++present_updates_without_backup;
                }
                if (b.finding && !backup_finding) backup_finding = b.finding;
                // When both copies are present and sound they must match, or the backup finding
                // becomes MK_ERR_DBM_BACKUP_DIFFERS.
                if (file.exists && b.exists && !file.finding && !b.finding) {
                    uint8_t equal = 0;
                    if (mk_db_files_equal(full, bfull, 1, &equal) != MK_OK || !equal) {
                        if (!backup_finding) backup_finding = MK_ERR_DBM_BACKUP_DIFFERS;
                    }
                }
            }
        }
        const bool optional = (g.flags & MK_DB_GROUP_OPTIONAL) != 0;
        const bool update = is_group_update(g);
        bool group_absent = false;
        // All files missing makes the group absent, which is a finding only for a group that is
        // not optional; a partly missing group always gets one.
        if (rows == 0 || missing == rows) {
            group_absent = true;
            ++absent_groups;
            if (!optional) {
                absent_all_optional = false;
                if (!g.finding) g.finding = update ? MK_ERR_DBM_UPDATE_ABSENT : MK_ERR_DBM_CORE_ABSENT;
            }
        } else if (missing > 0 && !g.finding) {
            g.finding = update ? MK_ERR_DBM_SOME_UPDATES_MISSING : MK_ERR_DBM_SOME_MISSING;
        }
        // The backup finding is derived in order, each step only while none is set yet, such as
        // all backups missing in a mandatory group or some missing in any group.
        if (backups_examined) {
            const bool all_missing = backups_missing == backups;
            if (all_missing && !optional && !backup_finding)
                backup_finding = MK_ERR_DBM_BACKUPS_ABSENT;
            else if (!all_missing && backups_missing > 0 && !backup_finding)
                backup_finding = MK_ERR_DBM_SOME_BACKUPS_MISSING;
            if (update && present_updates_without_backup > 0 && all_missing && !backup_finding)
                backup_finding = MK_ERR_DBM_BACKUPS_ABSENT;
            if (update && group_absent && backups_missing < backups && !backup_finding)
                backup_finding = MK_ERR_DBM_UPDATE_ABSENT;
            // A group that already has a fault and faulty or absent backups is marked
            // MK_ERR_DBM_BACKUPS_FAULTY; a sound group adopts the backup finding only when its
            // flags ask for backup findings.
            if (g.finding && (backup_finding || all_missing))
                g.finding = MK_ERR_DBM_BACKUPS_FAULTY;
            else if (!g.finding && (g.flags & MK_DB_GROUP_BACKUP_FINDINGS))
                g.finding = backup_finding;
        }
        if (g.finding && !result) result = g.finding;
    }
    // Some groups absent and others present is a fault only when an absent group was not optional.
    if (!result && absent_groups > 0 && absent_groups < groups && !absent_all_optional)
        result = MK_ERR_DBM_GROUPS_DIFFER;
    // A descriptor with no groups counts as absent as well, since 0 of 0 groups are present.
    if (absent_groups == groups) *absent = true;
    return result;
}

// Opens one file of a row, creating it first when that is allowed.
mk_error open_row(mk_db_descriptor& d, mk_db_file_desc& row, const char* folder, uint32_t mode) {
    if (!folder) return MK_OK;  // an unset folder: the group is absent
    char full[MK_HOST_PATH_MAX + 1];
    mk_error e = mk_db_full_name(folder, row.name, full);
    if (e != MK_OK) return e;
    const bool writing = (mode & MK_DBM_WRITE) != 0;
    if (!mk_fs_exists(full)) {
        // A missing file is left closed without error unless the mode writes, is not quiet and the
        // row may be created.
        if (!writing || (mode & MK_DBM_QUIET) || !(row.flags & MK_DB_ROW_CREATE)) return MK_OK;
        if (row.create) {
            // A row's create callback takes precedence; without one, an empty file is created and
            // closed at once.
            if (row.flags & MK_DB_ROW_MKDB) set_cache_for(d, mode);
            e = row.create(&row, full);
            if (e != MK_OK) return e;
        } else {
            mk_host_handle h = mk_fs_create(full, MK_FS_READ_WRITE, MK_HOST_ATTR_NORMAL);
            if (h == MK_HOST_NO_HANDLE) return mk_fs_last_error() ? mk_fs_last_error() : MK_ERR_DBM_IO;
            mk_fs_close(h);
        }
        // MK_DBM_CREATE_ONLY stops after creation, leaving the new file closed.
        if (mode & MK_DBM_CREATE_ONLY) return MK_OK;
    } else if (writing && (row.flags & MK_DB_ROW_CREATE)) {
        // An existing writable file is set back to normal attributes before it is opened.
        mk_fs_set_attributes(full, MK_HOST_ATTR_NORMAL);
    }
    if (!row.open) return MK_ERR_DBM_NO_CALLBACK;
    if (row.flags & MK_DB_ROW_MKDB) set_cache_for(d, mode);
    e = row.open(&row, full, mode, row.file_number);
    if (e != MK_OK) return e;
    // A plain row must come back with a handle; MKDB rows are not checked here.
    if (!(row.flags & MK_DB_ROW_MKDB) && row.file == MK_HOST_NO_HANDLE) return MK_ERR_DBM_MISSING;
    return MK_OK;
}

bool any_open(const mk_db_descriptor& d) {
    for (const mk_db_file_group& g : d.groups)
        for (const mk_db_file_desc* r = g.rows; g.number && r && r->file_number; ++r)
            if (row_open(*r)) return true;
    return false;
}

mk_error close_descriptor(mk_db_descriptor& d) {
    // A descriptor that is marked closed and holds no open file is left alone, so closing twice is
    // harmless.
    if (d.current_mode == kClosed && !any_open(d)) return MK_OK;
    mk_error first = MK_OK;
    const bool writing = d.current_mode != kClosed && (d.current_mode & MK_DBM_WRITE);
    const uint32_t rewrite = MK_DB_ROW_HEADER | MK_DB_ROW_CREATE | MK_DB_ROW_CHECKSUM;
    for (mk_db_file_group& g : d.groups) {
        for (mk_db_file_desc* r = g.rows; g.number && r && r->file_number; ++r) {
            if (!row_open(*r)) continue;
            // The row's handles are cleared even if its close fails, and only the first error is
            // kept while closing continues.
            mk_error e = r->close ? r->close(r, r->file_number) : MK_ERR_DBM_NO_CALLBACK;
            r->db = nullptr;
            r->file = MK_HOST_NO_HANDLE;
            if (!first) first = e;
            // Writable files get their checksum rewritten; they live in the update folder.
            if (writing && (r->flags & rewrite) == rewrite && d.path2_set) {
                char full[MK_HOST_PATH_MAX + 1];
                if (mk_db_full_name(d.path2, r->name, full) == MK_OK && mk_fs_exists(full)) {
                    e = (r->flags & MK_DB_ROW_MKDB) ? mk_db_checksum_write_mkdb(full)
                                                    : mk_db_checksum_write_data(full);
                    if (!first) first = e;
                }
            }
        }
    }
    // Marked closed whatever the close results were.
    d.current_mode = kClosed;
    return first;
}

// Chooses the list hooks once: the inventory is opened for reading and closed again if it is not
// already open, then the registered source is asked for the mode.
mk_error ensure_list_hooks(Manager& m) {
    if (m.hooks_ready) return MK_OK;
    // The inventory decides the list mode; it is opened and closed once for that.
    if (mk_db_descriptor* inv = mk_db_descriptor_find(MK_DB_KIND_INVENTORY)) {
        if (inv->current_mode == kClosed) {
            mk_error e = mk_db_open_kind_mode(MK_DBM_READ, inv);
            if (e == MK_OK) close_descriptor(*inv);
        }
    }
    uint32_t mode = MK_DB_LISTS_UNDECIDED;
    mk_db_list_hooks hooks{};
    if (m.list_mode_source) {
        mk_error e = m.list_mode_source(&mode, &hooks);
        if (e != MK_OK) return e;
    }
    // Only the two known modes are accepted; with no source the mode stays undecided and the call
    // fails, with hooks_ready still false so a later call retries.
    if (mode == MK_DB_LISTS_ONE_FILE) {
        m.list_hooks = kOneFileHooks;
    } else if (mode == MK_DB_LISTS_PER_LIST) {
        m.list_hooks = hooks;
    } else {
        return MK_ERR_DBM_LIST_MODE;
    }
    m.settings.list_mode = mode;
    m.hooks_ready = true;
    return MK_OK;
}

// Only ASCII letters, digits and underscore pass; an empty string passes as well.
bool name_chars_ok(const char* s) {
    for (; *s; ++s) {
        const char c = *s;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

}  // namespace

// A new source forces the hooks to be chosen again on next use.
void mk_db_manager_set_list_mode_source(mk_db_list_mode_fn source) {
    mgr().list_mode_source = source;
    mgr().hooks_ready = false;
}

// Registers create, open and close for one shipped file number of a kind and applies them at once;
// the list survives reset_table and shutdown.
mk_error mk_db_manager_set_callbacks(uint32_t kind, uint32_t file_number, mk_db_create_fn create,
                                     mk_db_open_fn open, mk_db_close_fn close) {
    const int k = kind_slot(kind);
    if (k < 0 || file_number == 0) return MK_ERR_DBM_BAD_ARG;
    bool known = false;
    const KindTemplate& t = kKinds[k];
    for (size_t i = 0; i < t.core_n; ++i) known = known || t.core[i].number == file_number;
    for (size_t i = 0; i < t.update_n; ++i) known = known || t.update[i].number == file_number;
    // Any number of 10 or above for kind 8 is stored as 10, so one registration serves every
    // archive part.
    if (kind == 8 && file_number >= 10) known = true, file_number = 10;
    if (!known) return MK_ERR_DBM_BAD_ARG;
    Manager& m = mgr();
    // Registering the same kind and number again replaces the earlier callbacks.
    for (Callbacks& c : m.callbacks) {
        if (c.kind == kind && c.number == file_number) {
            c = {kind, file_number, create, open, close};
            apply_callbacks(m);
            return MK_OK;
        }
    }
    m.callbacks.push_back({kind, file_number, create, open, close});
    apply_callbacks(m);
    return MK_OK;
}

mk_error mk_db_manager_init(const mk_init_params* params) {
    Manager& m = mgr();
    // A second start is a no-op, so parameters passed then are ignored.
    if (m.started) return MK_OK;
    if (!params) return MK_ERR_DBM_BAD_ARG;
    reset_table(m);
    m.settings = {0, 1, 0, MK_DB_LISTS_UNDECIDED, 11};
    m.hooks_ready = false;
    m.started = true;
    mk_error e = init_descriptors(m, params);
    // On failure the manager is shut down again, leaving it not started.
    if (e != MK_OK) mk_db_manager_shutdown();
    return e;
}

mk_error mk_db_manager_shutdown() {
    Manager& m = mgr();
    if (!m.started) return MK_ERR_DBM_NOT_STARTED;
    // All descriptors are closed before the table is rebuilt; their close errors are not reported.
    for (int k = 0; k < 8; ++k) close_descriptor(m.table[k]);
    reset_table(m);
    m.settings = {0, 1, 0, MK_DB_LISTS_UNDECIDED, 11};
    m.hooks_ready = false;
    m.started = false;
    return MK_OK;
}

mk_error mk_db_manager_state() { return mgr().started ? MK_ERR_DBM_STARTED : MK_ERR_DBM_NOT_STARTED; }

// Reports the skip setting along with success, for callers that honour it.
mk_error mk_db_manager_started(uint8_t* skip) {
    if (!mgr().started) return MK_ERR_DBM_NOT_STARTED;
    if (skip) *skip = mgr().settings.skip;
    return MK_OK;
}

const mk_db_manager_settings* mk_db_manager_get_settings() { return &mgr().settings; }

mk_db_descriptor* mk_db_descriptor_table() { return mgr().table; }

// Walks until the zeroed descriptor, so only the eight shipped kinds can be found.
mk_db_descriptor* mk_db_descriptor_find(uint32_t kind) {
    for (mk_db_descriptor* d = mgr().table; d->kind; ++d)
        if (d->kind == kind) return d;
    return nullptr;
}

// Joins folder and name with '/' unless the folder is empty or already ends in a separator; "data"
// and "mtdb.cax" give "data/mtdb.cax". The result must fit MK_HOST_PATH_MAX characters and out
// must hold one more.
mk_error mk_db_full_name(const char* folder, const char* name, char* out) {
    if (!folder || !name || !*name || !out) return MK_ERR_DBM_BAD_ARG;
    const size_t fl = std::strlen(folder), nl = std::strlen(name);
    const bool sep = fl > 0 && folder[fl - 1] != '/' && folder[fl - 1] != '\\';
    if (fl + (sep ? 1 : 0) + nl > MK_HOST_PATH_MAX) return MK_ERR_DBM_BAD_ARG;
    std::memcpy(out, folder, fl);
    size_t at = fl;
    if (sep) out[at++] = '/';
    std::memcpy(out + at, name, nl + 1);
    return MK_OK;
}

mk_error mk_db_kind_files(const mk_db_descriptor* d, mk_db_file_desc** rows) {
    if (!d || !rows) return MK_ERR_DBM_BAD_ARG;
    *rows = nullptr;
    // The last matching group wins; store_kind_work makes sure there is at most one core and one
    // update group.
    for (const mk_db_file_group& g : d->groups)
        if (g.number && !is_group_update(g)) *rows = g.rows;
    return MK_OK;
}

mk_error mk_db_kind_update_files(const mk_db_descriptor* d, mk_db_file_desc** rows) {
    if (!d || !rows) return MK_ERR_DBM_BAD_ARG;
    *rows = nullptr;
    for (const mk_db_file_group& g : d->groups)
        if (g.number && is_group_update(g)) *rows = g.rows;
    return MK_OK;
}

mk_error mk_list_db_base_name(char* out, const char* first, const char* second) {
    if (!out) return MK_ERR_DBM_BAD_ARG;
    Manager& m = mgr();
    // Outside per-list mode every list shares one base name, "mklists".
    if (m.settings.list_mode != MK_DB_LISTS_PER_LIST) {
        std::snprintf(out, 22, "mklists");
        return MK_OK;
    }
    if (!first || !second || !name_chars_ok(first) || !name_chars_ok(second)) return MK_ERR_DBM_NAME;
    // "l" + second + first, and room for "b.udb" and the terminator in 22 bytes.
    const size_t base = 1 + std::strlen(second) + std::strlen(first);
    // The base is "l" + second + first and must leave room for "b.udb" and the terminator in 22
    // bytes: second "ab" and first "cd" give "labcd", 11 bytes with the longest suffix.
    if (base + 5 + 1 > 22) return MK_ERR_DBM_NAME;
    std::snprintf(out, 22, "l%s%s", second, first);
    return MK_OK;
}

mk_error mk_list_db_names(mk_db_descriptor* d, const char* base) {
    if (!d || !base) return MK_ERR_DBM_BAD_ARG;
    // The same 16-character limit as the base name; the kind must have a core group, whose rows
    // get the names.
    if (!*base || !name_chars_ok(base) || std::strlen(base) + 5 > 21) return MK_ERR_DBM_NAME;
    const int k = kind_slot(d->kind);
    if (k < 0) return MK_ERR_DBM_BAD_ARG;
    Manager& m = mgr();
    mk_db_file_desc* core = nullptr;
    mk_db_kind_files(d, &core);
    if (!core || !core->file_number) return MK_ERR_DBM_MISSING;
    for (int g = 0; g < 2; ++g) {
        if (!d->groups[g].number) continue;
        Rows& r = m.rows[k][g];
        const bool update = is_group_update(d->groups[g]);
        r.names.clear();
        r.names.reserve(2);
        // Core rows become base.db, update rows base.udb with backup baseb.udb, so "labcd" gives
        // labcd.db, labcd.udb and labcdb.udb. Reserving two entries keeps the c_str pointers
        // stable.
        r.names.push_back(std::string(base) + (update ? ".udb" : ".db"));
        if (update) r.names.push_back(std::string(base) + "b.udb");
        for (mk_db_file_desc& row : r.rows) {
            if (!row.file_number) continue;
            row.name = r.names[0].c_str();
            row.backup_name = update ? r.names[1].c_str() : nullptr;
        }
    }
    return MK_OK;
}

// The manager has to be started; the hooks are chosen on first use and the pointer is null when
// that fails.
mk_error mk_db_list_hooks_get(const mk_db_list_hooks** hooks) {
    if (!hooks) return MK_ERR_DBM_BAD_ARG;
    if (!mgr().started) return MK_ERR_DBM_NOT_STARTED;
    mk_error e = ensure_list_hooks(mgr());
    *hooks = e == MK_OK ? &mgr().list_hooks : nullptr;
    return e;
}

// Opens a closed descriptor's files in the given mode; a descriptor already open is refused.
mk_error mk_db_open_kind_mode(uint32_t mode, mk_db_descriptor* d) {
    if (!mgr().started) return MK_ERR_DBM_NOT_STARTED;
    if (!d || d->current_mode != kClosed) return MK_ERR_DBM_BAD_ARG;
    const uint32_t k = d->kind;
    // These kinds are skipped quietly while disabled, and nothing is opened for them.
    const bool switchable = k == 9 || k == 8 || k == 3 || k == 2 || k == 22 || k == 23;
    if (switchable && !d->enabled) return MK_OK;
    for (mk_db_file_group& g : d->groups) {
        for (mk_db_file_desc* r = g.rows; g.number && r && r->file_number; ++r) {
            // Every row starts from closed, so any_open and row_open later see only what this call
            // opened.
            r->db = nullptr;
            r->file = MK_HOST_NO_HANDLE;
        }
    }
    // The presence check runs only for disabled descriptors; its finding is reported under the
    // descriptor's own module, keeping the code.
    if (!d->enabled) {
        bool absent = false;
        mk_error finding = presence_check(*d, mode, &absent);
        if (finding) return mk_err(d->module, mk_err_code(finding));
        // Absent files in a quiet mode leave the descriptor closed without error.
        if (absent && (mode & MK_DBM_QUIET)) return MK_OK;
    }
    mk_db_file_desc* core = nullptr;
    mk_db_file_desc* update = nullptr;
    mk_db_kind_files(d, &core);
    mk_db_kind_update_files(d, &update);
    const char* core_folder = d->path1_set ? d->path1 : nullptr;
    const char* update_folder = d->path2_set ? d->path2 : nullptr;
    mk_error e = MK_OK;
    if (core && update) {
        // Pairs of core and update rows: the update file first; its core partner is skipped when the
        // update file exists and its row says so.
        for (mk_db_file_desc *c = core, *u = update; e == MK_OK && c->file_number; ++c) {
            const bool has_update = u && u->file_number;
            if (has_update) {
                e = open_row(*d, *u, update_folder, mode);
                if (e != MK_OK) break;
            }
            char full[MK_HOST_PATH_MAX + 1];
            // The core file is skipped only if its update partner exists after open_row, which may
            // just have created it; core and update rows are paired by position, and extra core
            // rows open alone.
            const bool replaced = has_update && (u->flags & MK_DB_ROW_REPLACES_CORE) && update_folder &&
                                  mk_db_full_name(update_folder, u->name, full) == MK_OK &&
                                  mk_fs_exists(full);
            if (!replaced) e = open_row(*d, *c, core_folder, mode);
            if (has_update) ++u;
        }
    } else if (core) {
        for (mk_db_file_desc* c = core; e == MK_OK && c->file_number; ++c)
            e = open_row(*d, *c, core_folder, mode);
    } else if (update) {
        for (mk_db_file_desc* u = update; e == MK_OK && u->file_number; ++u)
            e = open_row(*d, *u, update_folder, mode);
    }
    // The mode is recorded only when something actually opened; otherwise the descriptor stays
    // closed.
    if (e == MK_OK && any_open(*d)) d->current_mode = mode;
    if (e != MK_OK) {
        // On failure the mode is recorded so close_descriptor treats writable files as written,
        // then everything opened is closed; the open error is returned, not the close result.
        d->current_mode = mode;
        close_descriptor(*d);
        return e;
    }
    // MK_DBM_OPEN_CLOSE opens only to check or create the files and closes again at once,
    // returning the close result.
    if (mode & MK_DBM_OPEN_CLOSE) return close_descriptor(*d);
    return MK_OK;
}

mk_error mk_db_open_kind(uint32_t kind, uint32_t mode) {
    if (!mgr().started) return MK_ERR_DBM_NOT_STARTED;
    mk_db_descriptor* d = mk_db_descriptor_find(kind);
    if (!d) return MK_ERR_DBM_UNKNOWN_KIND;
    return mk_db_open_kind_mode(mode, d);
}

namespace {

// The file names of the lists kind come from the names that the lists module reports; they are
// computed before the kind is opened.
mk_error name_list_files(Manager& m, mk_db_descriptor* d) {
    // The lists kind is named from the first set and list names the hooks report; the names are
    // released through the hooks even when a later step fails.
    if (d->kind != MK_DB_KIND_LISTS || !d->enabled) return MK_OK;
    mk_error e = ensure_list_hooks(m);
    const char* set_name = nullptr;
    const char* list_name = nullptr;
    if (e == MK_OK) e = m.list_hooks.set_name(0, &set_name);
    if (e == MK_OK) e = m.list_hooks.list_name(0, &list_name);
    char base[22];
    if (e == MK_OK) e = mk_list_db_base_name(base, list_name, set_name);
    if (list_name) m.list_hooks.free_list_name(list_name);
    if (set_name) m.list_hooks.free_set_name(set_name);
    if (e == MK_OK) e = mk_list_db_names(d, base);
    return e;
}

}  // namespace

// With MK_DB_KIND_ALL every enabled descriptor is opened, otherwise only the named kind;
// MK_DBM_DEFAULT uses each descriptor's default mode. The first error stops the loop, leaving
// earlier kinds open.
mk_error mk_db_open_kinds(uint32_t mode, uint32_t kind) {
    Manager& m = mgr();
    if (!m.started) return MK_ERR_DBM_NOT_STARTED;
    if (kind != MK_DB_KIND_ALL && !mk_db_descriptor_find(kind)) return MK_ERR_DBM_UNKNOWN_KIND;
    for (mk_db_descriptor* d = mk_db_descriptor_table(); d->kind; ++d) {
        if (kind == MK_DB_KIND_ALL ? !d->enabled : d->kind != kind) continue;
        mk_error e = name_list_files(m, d);
        if (e == MK_OK) e = mk_db_open_kind_mode(mode == MK_DBM_DEFAULT ? d->default_mode : mode, d);
        if (e != MK_OK) return e;
    }
    return MK_OK;
}

// Every descriptor is visited whether enabled or not, so the lists kind is named even when it ends
// up skipped.
mk_error mk_db_open_all() {
    Manager& m = mgr();
    if (!m.started) return MK_ERR_DBM_NOT_STARTED;
    for (mk_db_descriptor* d = mk_db_descriptor_table(); d->kind; ++d) {
        if (mk_error e = name_list_files(m, d); e != MK_OK) return e;
        // Kinds whose default mode is closed are never opened here, and skippable kinds are passed
        // over when the skip setting is on.
        if (d->default_mode == kClosed) continue;
        if ((d->default_mode & MK_DBM_SKIPPABLE) && m.settings.skip) continue;
        mk_error e = mk_db_open_kind_mode(d->default_mode, d);
        if (e != MK_OK) return e;
    }
    return MK_OK;
}

mk_error mk_db_close_kind(uint32_t kind) {
    if (!mgr().started) return MK_ERR_DBM_NOT_STARTED;
    mk_db_descriptor* d = mk_db_descriptor_find(kind);
    if (!d) return MK_ERR_DBM_UNKNOWN_KIND;
    return close_descriptor(*d);
}

// Closing continues past errors, and the first error is the one reported.
mk_error mk_db_close_kinds(uint32_t kind) {
    if (!mgr().started) return MK_ERR_DBM_NOT_STARTED;
    if (kind != MK_DB_KIND_ALL && !mk_db_descriptor_find(kind)) return MK_ERR_DBM_UNKNOWN_KIND;
    mk_error first = MK_OK;
    for (mk_db_descriptor* d = mk_db_descriptor_table(); d->kind; ++d) {
        if (kind == MK_DB_KIND_ALL ? !d->enabled : d->kind != kind) continue;
        mk_error e = close_descriptor(*d);
        if (!first) first = e;
    }
    return first;
}

// Closes every descriptor, enabled or not, and reports the first close error.
mk_error mk_db_close_all() {
    if (!mgr().started) return MK_ERR_DBM_NOT_STARTED;
    mk_error first = MK_OK;
    for (mk_db_descriptor* d = mk_db_descriptor_table(); d->kind; ++d) {
        mk_error e = close_descriptor(*d);
        if (!first) first = e;
    }
    return first;
}
