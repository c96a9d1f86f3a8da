// File manager, database set and data-files module over laid-out data folders.
#include "kit/localdb/dbset.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <vector>

#include "kit/localdb/datafiles.h"
#include "kit/localdb/dbheader.h"
#include "kit/localdb/dbmanager.h"
#include "kit/localdb/tests/dbset_util.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/hostfile.h"

namespace {

using namespace localdb_test;

// Fixture for the database manager and set tests; its helpers lay out files in the data, update
// and backup folders, start the manager from the current parameters and read back set records and
// descriptor rows.
class Manager : public DataFolder {
  protected:
    // The shipped layout: lists, inventory and the core index and data in the data folder.
    void shipped() {
        list_files(data_dir);
        core_index(data_dir);
        core_data(data_dir);
        set(MK_PARAM_ONLINE, "TRUE");
    }
    // Builds the list files once in a scratch folder, then copies them under update names into up
    // and backup names into bk; copy_file with default options fails on an existing target, so
    // callers clear up, bk and scratch before each use.
    void update_lists(const std::string& up, const std::string& bk) {
        const std::string scratch = folder("scratch");
        list_files(scratch);
        std::filesystem::copy_file(scratch + "elists.inv", up + "elists.unv");
        std::filesystem::copy_file(scratch + "elists.inv", bk + "elistsbk.unv");
        std::filesystem::copy_file(scratch + "mklists.db", up + "mklists.udb");
        std::filesystem::copy_file(scratch + "mklists.db", bk + "mklistsb.udb");
    }
    // Starts the manager from the current parameters, then opens a set in the given mode; EXPECT
    // is used because gtest's ASSERT macros work only in void functions, so a failure returns
    // nullptr for the caller's ASSERT_NE to catch. The manager stays started afterwards.
    mk_db_set* open_set(uint32_t mode = 0) {
        mk_db_set* s = nullptr;
        EXPECT_EQ(mk_db_manager_init(params()), MK_OK);
        EXPECT_EQ(mk_db_set_open(mode, &s), MK_OK);
        return s;
    }
    // Linear scan for the first record whose core file name ends with core_name, so full paths
    // match by file name; records without a core file are skipped, and nullptr means no match.
    const mk_db_set_file_record* record_of(const mk_db_set* s, const std::string& core_name) {
        for (uint32_t i = 0; i < s->count; ++i)
            if (s->records[i].core && std::string(s->records[i].core->name).ends_with(core_name))
                return &s->records[i];
        return nullptr;
    }
    // Lists a kind's core rows as "number:name", walking the row array until a zero file number
    // ends it; a null row pointer yields an empty list.
    std::vector<std::string> rows(uint32_t kind) {
        std::vector<std::string> out;
        mk_db_file_desc* r = nullptr;
        mk_db_kind_files(mk_db_descriptor_find(kind), &r);
        for (; r && r->file_number; ++r) out.push_back(std::to_string(r->file_number) + ":" + r->name);
        return out;
    }
};

TEST_F(Manager, ShippedFilesFormOneRevision) {
    shipped();
    // Mode 1 is the one the different-levels case in SetFindings also uses.
    mk_db_set* s = open_set(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->pending, 0u);
    EXPECT_EQ(s->pending2, 0u);
    // Set and record state 1 with zero core status on all four records is what a consistent
    // shipped layout yields here.
    EXPECT_EQ(s->state, 1u);
    EXPECT_EQ(s->count, 4u);  // inventory, lists, core index, core data
    for (uint32_t i = 0; i < s->count; ++i) {
        EXPECT_EQ(s->records[i].state, 1u);
        EXPECT_EQ(s->records[i].core->status, 0u) << s->records[i].core->name;
    }
    ASSERT_NE(s->agreed, nullptr);
    // Closing through the pointer's address also clears the caller's pointer.
    mk_db_set_close(&s);
    EXPECT_EQ(s, nullptr);
    // All enabled databases open; the core index and data are the data-files module's.
    ASSERT_EQ(mk_db_open_all(), MK_OK);
    EXPECT_NE(mk_datafiles_index(), nullptr);
    EXPECT_NE(mk_datafiles_data(), MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_db_descriptor_find(MK_DB_KIND_INVENTORY)->current_mode, MK_DBM_CLOSED);  // opened and closed
    EXPECT_EQ(mk_db_descriptor_find(MK_DB_KIND_CORE_INDEX)->current_mode, 1u);
    // The data-files module refuses to stop while the manager holds the core index and data.
    EXPECT_EQ(mk_datafiles_shutdown(), MK_ERR_CONTENT_STARTED);
    EXPECT_EQ(mk_db_close_all(), MK_OK);
    // Closing every kind hands both data-files slots back.
    EXPECT_EQ(mk_datafiles_index(), nullptr);
    EXPECT_EQ(mk_datafiles_data(), MK_HOST_NO_HANDLE);
}

// Each case damages one part of the shipped layout and checks the set's state and pending count.
TEST_F(Manager, SetFindings) {
    struct Case {
        const char* what;
        uint32_t mode;
        uint32_t state;
        uint32_t pending;
    } cases[] = {
        {"missing core file", 0, 6, 1},
        {"different revision levels", 1, 6, MK_DBS_PENDING_LEVELS},
        {"core data of the wrong type", 0, 6, 1},
        {"big-endian-only data", 0, 6, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The data folder is rebuilt for each case so one case's damage cannot carry into the
        // next.
        std::filesystem::remove_all(data_dir);
        folder("data");
        shipped();
        const std::string w = c.what;
        if (w == "missing core file") std::filesystem::remove(data_dir + "mtdb.cgx");
        // Rewrites only the core data at level 4, so it no longer matches the level the other
        // shipped files carry.
        if (w == "different revision levels") core_data(data_dir, "mtdb.cgm", 4);
        if (w == "core data of the wrong type") {
            dbgen::DataHeader h;
            // Type 29 is the header type core_index gives the index file, placed here on the core
            // data, which core_data writes with type 28.
            h.type = 29;
            dbgen::write_file(data_dir + "mtdb.cgm", dbgen::build_data_file(h, dbgen::Bytes(8)));
        }
        if (w == "big-endian-only data") {
            dbgen::DataHeader h;
            h.type = 28;
            // Keeps the core data's type 28 but replaces the owner word that header() sets to
            // 0x00030000.
            h.owner = 0x00010000;
            dbgen::write_file(data_dir + "mtdb.cgm", dbgen::build_data_file(h, dbgen::Bytes(8)));
        }
        // Only the different-levels case opens in mode 1; that mode is what turns its finding into
        // MK_DBS_PENDING_LEVELS.
        mk_db_set* s = open_set(c.mode);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->state, c.state);
        EXPECT_EQ(s->pending, c.pending);
        if (w == "missing core file") {
            const mk_db_set_file_record* r = record_of(s, "mtdb.cgx");
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->status, MK_DBR_CORE_BAD);
            EXPECT_EQ(r->state, 6u);
        }
        if (w == "core data of the wrong type") {
            EXPECT_EQ(record_of(s, "mtdb.cgm")->core->status, MK_DBX_WRONG_TYPE);
        }
        if (w == "big-endian-only data") {
            EXPECT_EQ(record_of(s, "mtdb.cgm")->core->status, MK_DBX_BYTE_ORDER | MK_DBX_ORDER_FLAG);
        }
        mk_db_set_close(&s);
        // Shutting down after each case makes the next open_set start a stopped manager from fresh
        // parameters.
        mk_db_manager_shutdown();
    }
}

// Each case puts in place the index update file, its backup, both or neither and checks the index
// record's state, the set's state and its pending count.
TEST_F(Manager, UpdateFilesAgainstTheirBackups) {
    struct Case {
        uint32_t mode;
        bool update, backup;
        uint32_t record_state, set_state, pending;
    } cases[] = {
        {MK_DBS_SAMPLE, true, false, 2, 5, 1},  // the backup is to be refreshed
        {MK_DBS_SAMPLE, false, true, 3, 5, 1},  // the update file is to be restored from its backup
        {MK_DBS_SAMPLE, true, true, 1, 1, 0},
        {MK_DBS_SAMPLE, false, false, 1, 1, 0},  // no update files at all: the core files serve
        {MK_DBS_REVISIONS, true, true, 1, 1, 0},
        {MK_DBS_REVISIONS, true, false, 2, 5, 1},
        {MK_DBS_REVISIONS, false, true, 3, 5, 1},
    };
    for (const Case& c : cases) {
        // std::to_string of a bool gives "1" or "0", so an update with no backup is traced as
        // "<mode>:10".
        SCOPED_TRACE(std::to_string(c.mode) + ":" + std::to_string(c.update) + std::to_string(c.backup));
        // Removes the update, backup and scratch folders so a previous case's files are gone and
        // update_lists' copies do not meet existing targets.
        std::filesystem::remove_all(path("up"));
        std::filesystem::remove_all(path("bk"));
        std::filesystem::remove_all(path("scratch"));
        shipped();
        const std::string up = folder("up"), bk = folder("bk");
        set(MK_PARAM_UPDATE_FOLDER, up);
        set(MK_PARAM_BACKUP_FOLDER, bk);
        // Only the index pair varies between cases; the pairs below are written in full whenever
        // either index file is.
        if (c.update) core_index(up, "mtdb.ugx");
        if (c.backup) core_index(bk, "mtdb_bk.ugx");
        if (c.update || c.backup) {
            // Every other database's update pair present and in order, so only the index pair differs.
            core_data(up, "mtdb.ugm");
            core_data(bk, "mtdb_bk.ugm");
            update_lists(up, bk);
        }
        mk_db_set* s = open_set(c.mode);
        ASSERT_NE(s, nullptr);
        const mk_db_set_file_record* r = record_of(s, "mtdb.cgx");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->state, c.record_state);
        EXPECT_EQ(s->state, c.set_state);
        EXPECT_EQ(s->pending, c.pending);
        // In revisions mode the agreed revision is checked too: when nothing is pending it must
        // exist, with id 3 if the update index was present and 0 otherwise.
        if (c.mode == MK_DBS_REVISIONS && c.pending == 0) {
            ASSERT_NE(s->agreed, nullptr);
            EXPECT_EQ(s->agreed->id, c.update ? 3u : 0u);
        } else if (c.mode == MK_DBS_REVISIONS) {
            EXPECT_EQ(s->agreed, nullptr);  // a revision is kept only when no work is pending
        }
        mk_db_set_close(&s);
        mk_db_manager_shutdown();
    }
}

TEST_F(Manager, UnsetFoldersAreNeverLookedUp) {
    // Update files in the working directory must not stand in for an unset update folder.
    shipped();
    const auto cwd = std::filesystem::current_path();
    // Makes the test root the working directory so that any relative lookup of mtdb.ugx would find
    // the file written next.
    std::filesystem::current_path(path(""));
    // path("") plus "/" names the test root with the trailing slash folder() gives other folders.
    core_index(path("") + "/", "mtdb.ugx");
    mk_db_set* s = open_set(0);
    ASSERT_NE(s, nullptr);
    // The set records no update file, and the index record has no update entry.
    EXPECT_EQ(s->update_file, 0);
    EXPECT_EQ(record_of(s, "mtdb.cgx")->update, nullptr);
    mk_db_set_close(&s);
    // The core index still opens for reading from the data folder and yields its info.
    ASSERT_EQ(mk_db_open_kind(MK_DB_KIND_CORE_INDEX, MK_DBM_READ), MK_OK);
    mk_db_info info{};
    ASSERT_EQ(mk_db_get_info(mk_datafiles_index(), &info), MK_OK);
    EXPECT_EQ(mk_db_close_kind(MK_DB_KIND_CORE_INDEX), MK_OK);
    std::filesystem::current_path(cwd);
}

// The archive header's last word gives the part count, which decides the archive kind's rows at
// init.
TEST_F(Manager, ArchivePartsFollowTheArchiveHeader) {
    const std::string content = folder("content");
    set(MK_PARAM_CONTENT_FOLDER, content);
    set(MK_PARAM_COVER_ART, "TRUE");
    for (uint32_t parts : {3u, 31u}) {
        dbgen::DataHeader h;
        h.type = 16;
        // The part count the manager reads from the archive header.
        h.last_word = parts;
        dbgen::MkdbOptions o;
        // Format word 2 is below the value the core index needs; the archive slot takes it, as the
        // data-files test shows.
        o.format_word = 2;
        dbgen::write_file(content + "mtdb.cax", dbgen::build_mkdb_with_header(o, h, {record({"k"}, "v")}));
        if (parts == 3) {
            ASSERT_EQ(mk_db_manager_init(params()), MK_OK);
            // With three parts the archive is file 1 and its parts are files 10 to 12, the first
            // unnumbered and the rest numbered 2 and 3.
            EXPECT_EQ(rows(MK_DB_KIND_ARCHIVE), (std::vector<std::string>{"1:mtdb.cax", "10:mtdb.cam",
                                                                          "11:mtdb2.cam", "12:mtdb3.cam"}));
            mk_db_manager_shutdown();
        } else {
            // With 31 parts init fails and leaves the manager stopped, so no shutdown is needed.
            EXPECT_EQ(mk_db_manager_init(params()), MK_ERR_DBM_PARTS);
            EXPECT_EQ(mk_db_manager_state(), MK_ERR_DBM_NOT_STARTED);
        }
    }
}

TEST_F(Manager, ParametersAndNames) {
    set(MK_PARAM_DATA_FOLDER, std::string(236, 'd'));
    EXPECT_EQ(mk_db_manager_init(params()), MK_ERR_DBM_NAME);
    set(MK_PARAM_DATA_FOLDER, data_dir);
    set(MK_PARAM_ONLINE, "yes");
    EXPECT_EQ(mk_db_manager_init(params()), MK_ERR_CONFIG_BAD);
    set(MK_PARAM_ONLINE, "false");
    set(MK_PARAM_COVER_ART, "true");
    ASSERT_EQ(mk_db_manager_init(params()), MK_OK);
    EXPECT_EQ(mk_db_manager_init(params()), MK_OK);                       // already started
    EXPECT_EQ(mk_db_descriptor_find(MK_DB_KIND_CORE_INDEX)->enabled, 1);  // through the cover-art switch
    EXPECT_EQ(mk_db_descriptor_find(MK_DB_KIND_METADATA)->enabled, 0);
    EXPECT_EQ(mk_db_descriptor_find(MK_DB_KIND_INVENTORY)->enabled, 1);
    EXPECT_EQ(mk_db_descriptor_find(MK_DB_KIND_CONTENT_CACHE)->enabled, 0);
    // A switch kind that is not enabled stays closed without error.
    EXPECT_EQ(mk_db_open_kind(MK_DB_KIND_METADATA, MK_DBM_READ), MK_OK);
    EXPECT_EQ(mk_db_descriptor_find(MK_DB_KIND_METADATA)->current_mode, MK_DBM_CLOSED);

    // Holds at most 21 characters plus the terminator, the limit the length checks below exercise.
    char base[22];
    ASSERT_EQ(mk_list_db_base_name(base, "genre", "jp"), MK_OK);
    EXPECT_STREQ(base, "mklists");  // one file for all lists
    mk_db_manager_shutdown();

    // A lambda without captures converts to the plain function pointer the manager takes; it sets
    // the per-list mode, which the next init picks up.
    static const auto per_list = [](uint32_t* mode, mk_db_list_hooks*) {
        *mode = MK_DB_LISTS_PER_LIST;
        return MK_OK;
    };
    mk_db_manager_set_list_mode_source(per_list);
    ASSERT_EQ(mk_db_manager_init(params()), MK_OK);
    const mk_db_list_hooks* hooks = nullptr;
    ASSERT_EQ(mk_db_list_hooks_get(&hooks), MK_OK);
    ASSERT_EQ(mk_list_db_base_name(base, "genre_main", "jp"), MK_OK);
    EXPECT_STREQ(base, "ljpgenre_main");
    // List "abcdefghij" in language "abcde" gives base "labcdeabcdefghij", 16 characters; the
    // backup name adds "b.udb" for 21. One more list character makes 22, which no longer fits.
    EXPECT_EQ(mk_list_db_base_name(base, "abcdefghij", "abcde"), MK_OK);  // backup name of 21 characters
    EXPECT_EQ(mk_list_db_base_name(base, "abcdefghijk", "abcde"), MK_ERR_DBM_NAME);  // 22 characters
    // Names with path separators or dots are refused.
    EXPECT_EQ(mk_list_db_base_name(base, "../x", "jp"), MK_ERR_DBM_NAME);
    EXPECT_EQ(mk_list_db_base_name(base, "a.b", "jp"), MK_ERR_DBM_NAME);
    // After naming the lists kind "ljpgenre", its update file is ljpgenre.udb, the backup
    // ljpgenreb.udb, and its single core row ljpgenre.db.
    ASSERT_EQ(mk_list_db_names(mk_db_descriptor_find(MK_DB_KIND_LISTS), "ljpgenre"), MK_OK);
    mk_db_file_desc* up = nullptr;
    mk_db_kind_update_files(mk_db_descriptor_find(MK_DB_KIND_LISTS), &up);
    EXPECT_STREQ(up->name, "ljpgenre.udb");
    EXPECT_STREQ(up->backup_name, "ljpgenreb.udb");
    EXPECT_EQ(rows(MK_DB_KIND_LISTS), (std::vector<std::string>{"1:ljpgenre.db"}));
    mk_db_manager_shutdown();
    // Restores the one-file list mode source and the list and inventory callbacks replaced above.
    install_list_stand_ins();
}

// The flag words of the shipped table as the descriptor table states them: row flags and header
// type of every file, default mode and group flags of every kind.
TEST_F(Manager, ShippedTableCarriesItsFlagWords) {
    ASSERT_EQ(mk_db_manager_init(params()), MK_OK);
    // Each row gives a kind, its default mode, and its core and update rows as file number, row
    // flags and header type.
    const struct {
        uint32_t kind, default_mode;
        std::vector<std::array<uint32_t, 3>> core, update;  // file number, row flags, header type
    } kinds[] = {
        {25, 0xa2, {}, {{1, 0x5d, 36}, {2, 0x1e, 35}}},
        {9, 0x81, {{1, 0x45, 2}, {2, 0x46, 1}}, {}},
        {3, 0x40, {{1, 0x14, 20}}, {{2, 0xde, 20}}},
        {2, 0x01, {{1, 0x0d, 13}}, {{2, 0xdd, 13}}},
        {8, 0x01, {{1, 0x45, 16}}, {}},
        {22, 0x01, {{3, 0x45, 29}}, {{5, 0xdd, 29}}},
        {23, 0x01, {{4, 0x46, 28}}, {{6, 0xde, 28}}},
        {17, 0xa2, {}, {{1, 0x5d, 19}}},
    };
    // Rows end at the first zero file number, as in rows().
    const auto rows_of = [](mk_db_file_desc* r) {
        std::vector<std::array<uint32_t, 3>> out;
        for (; r && r->file_number; ++r) out.push_back({r->file_number, r->flags, r->header_type});
        return out;
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        mk_db_descriptor* d = mk_db_descriptor_find(k.kind);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->default_mode, k.default_mode);
        mk_db_file_desc* core = nullptr;
        mk_db_file_desc* update = nullptr;
        mk_db_kind_files(d, &core);
        mk_db_kind_update_files(d, &update);
        EXPECT_EQ(rows_of(core), k.core);
        EXPECT_EQ(rows_of(update), k.update);
        // Every numbered group whose rows are the kind's update table carries flags 0x38, and
        // every other numbered group carries 0; the rows are matched by pointer identity.
        for (const auto& g : d->groups) {
            if (g.number) {
                EXPECT_EQ(g.flags, g.rows == update ? 0x38u : 0u);
            }
        }
    }
}

TEST_F(Manager, QuietCacheWithoutFilesStaysClosed) {
    // A cache folder and its backup folder, both empty at first.
    const std::string cache = folder("cache"), cbk = folder("cachebk");
    set(MK_PARAM_CACHE_FOLDER2, cache);
    set(MK_PARAM_CACHE_FOLDER3, cbk);
    ASSERT_EQ(mk_db_manager_init(params()), MK_OK);
    mk_db_descriptor* d = mk_db_descriptor_find(MK_DB_KIND_CONTENT_CACHE);
    // With no cache files, opening in the default mode succeeds, leaves the kind closed and
    // creates nothing in the folder.
    EXPECT_EQ(mk_db_open_kind_mode(d->default_mode, d), MK_OK);
    EXPECT_EQ(d->current_mode, MK_DBM_CLOSED);
    EXPECT_TRUE(std::filesystem::is_empty(cache));
    // With one of its two files and one backup present, the group and its backups are both incomplete;
    // the finding comes back as a code of the cache's module.
    dbgen::DataHeader h;
    h.type = 36;
    dbgen::MkdbOptions o;
    dbgen::write_file(cache + "mtdb.cdx", dbgen::build_mkdb_with_header(o, h, {record({"k"}, "v")}));
    dbgen::write_file(cbk + "mtdb_bk.cdx", dbgen::build_mkdb_with_header(o, h, {record({"k"}, "v")}));
    EXPECT_EQ(mk_db_open_kind_mode(d->default_mode, d), 0x903A020Du);
}

// The cases run in order on the state the previous one left, so each expected mode pair follows
// from the case before it.
TEST_F(Manager, OpenAndCloseByKindOrAll) {
    shipped();
    // Before init, opening and closing by kind both report that the manager has not started.
    EXPECT_EQ(mk_db_open_kinds(MK_DBM_READ, MK_DB_KIND_CORE_INDEX), MK_ERR_DBM_NOT_STARTED);
    EXPECT_EQ(mk_db_close_kinds(MK_DB_KIND_ALL), MK_ERR_DBM_NOT_STARTED);
    ASSERT_EQ(mk_db_manager_init(params()), MK_OK);
    auto mode = [](uint32_t kind) { return mk_db_descriptor_find(kind)->current_mode; };
    struct Case {
        const char* what;
        bool open;
        uint32_t mode, kind;
        mk_error code;
        uint32_t index_mode, data_mode;  // of the core index and the core data afterwards
    } cases[] = {
        {"one kind", true, MK_DBM_READ, MK_DB_KIND_CORE_INDEX, MK_OK, MK_DBM_READ, MK_DBM_CLOSED},
        {"close that kind", false, 0, MK_DB_KIND_CORE_INDEX, MK_OK, MK_DBM_CLOSED, MK_DBM_CLOSED},
        {"an unknown kind", true, MK_DBM_READ, 77, MK_ERR_DBM_UNKNOWN_KIND, MK_DBM_CLOSED, MK_DBM_CLOSED},
        {"every enabled kind, default modes", true, MK_DBM_DEFAULT, MK_DB_KIND_ALL, MK_OK, MK_DBM_READ,
         MK_DBM_READ},
        {"close an unknown kind", false, 0, 77, MK_ERR_DBM_UNKNOWN_KIND, MK_DBM_READ, MK_DBM_READ},
        {"close every enabled kind", false, 0, MK_DB_KIND_ALL, MK_OK, MK_DBM_CLOSED, MK_DBM_CLOSED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.open ? mk_db_open_kinds(c.mode, c.kind) : mk_db_close_kinds(c.kind), c.code) << c.what;
        EXPECT_EQ(mode(MK_DB_KIND_CORE_INDEX), c.index_mode) << c.what;
        EXPECT_EQ(mode(MK_DB_KIND_CORE_DATA), c.data_mode) << c.what;
    }
    // Closing every kind also released the data-files index slot.
    EXPECT_EQ(mk_datafiles_index(), nullptr);
}

TEST_F(Manager, WritableCloseRewritesTheChecksum) {
    shipped();
    const std::string up = folder("up");
    set(MK_PARAM_UPDATE_FOLDER, up);
    // An update index in the update folder, which the writable open below works on.
    core_index(up, "mtdb.ugx");
    ASSERT_EQ(mk_db_manager_init(params()), MK_OK);
    ASSERT_EQ(mk_db_open_kind(MK_DB_KIND_CORE_INDEX, MK_DBM_READ | MK_DBM_WRITE), MK_OK);
    mk_db* db = mk_datafiles_index();
    ASSERT_NE(db, nullptr);
    mk_db_cursor* c = nullptr;
    ASSERT_EQ(mk_db_cursor_open(db, &c, 0, nullptr, 0, 0), MK_OK);
    mk_db_record* r = nullptr;
    // Deleting the first record changes the file, so the checksum check afterwards passes only if
    // the close rewrote it; the record and cursor are released before the close.
    ASSERT_EQ(mk_db_cursor_next(db, &r, c), MK_OK);
    ASSERT_EQ(mk_db_delete_record(db, r), MK_OK);
    mk_db_free_record(db, &r);
    mk_db_cursor_release(db, c);
    ASSERT_EQ(mk_db_close_kind(MK_DB_KIND_CORE_INDEX), MK_OK);
    EXPECT_EQ(mk_db_checksum_check_file((up + "mtdb.ugx").c_str()), MK_OK);
    EXPECT_EQ(mk_db_checksum_check_file((data_dir + "mtdb.cgx").c_str()), MK_OK);  // not opened: bit 7
}

// Two offset sets compare equal only with equal count words, equal kept counts and the same
// entries with none repeated, whatever their order.
TEST(OffsetSets, EqualWhenTheyHoldTheSameEntriesOnce) {
    struct Case {
        const char* what;
        std::vector<uint32_t> a, b;
        uint32_t count_a, count_b;  // the headers' count words
        uint8_t equal;
    } cases[] = {
        {"same order", {1, 2, 3}, {1, 2, 3}, 3, 3, 1},
        {"other order", {3, 1, 2}, {1, 2, 3}, 3, 3, 1},
        {"both empty", {}, {}, 0, 0, 1},
        {"one entry differs", {1, 2, 4}, {1, 2, 3}, 3, 3, 0},
        {"kept counts differ", {1, 2}, {1, 2, 3}, 3, 3, 0},
        {"count words differ", {1, 2, 3}, {1, 2, 3}, 300, 3, 0},
        {"a repeated entry", {1, 1, 2}, {1, 2, 1}, 3, 3, 0},
    };
    for (Case& c : cases) {
        // The count word comes from the case, and the kept count and entries from its vector.
        mk_offset_set a{0, {}, c.count_a, static_cast<uint32_t>(c.a.size()), c.a.data()};
        mk_offset_set b{0, {}, c.count_b, static_cast<uint32_t>(c.b.size()), c.b.data()};
        // 9 is neither answer, so a call that did not write the result shows up.
        uint8_t equal = 9;
        EXPECT_EQ(mk_offset_set_equal(&a, &b, &equal), MK_OK) << c.what;
        EXPECT_EQ(equal, c.equal) << c.what;
        // Each case is also checked with the arguments swapped.
        EXPECT_EQ(mk_offset_set_equal(&b, &a, &equal), MK_OK) << c.what;
        EXPECT_EQ(equal, c.equal) << c.what << " (swapped)";
    }
    mk_offset_set a{};
    uint8_t equal = 0;
    // A null set or a null result pointer is refused.
    EXPECT_EQ(mk_offset_set_equal(&a, nullptr, &equal), MK_ERR_DBS_BAD_ARG);
    EXPECT_EQ(mk_offset_set_equal(&a, &a, nullptr), MK_ERR_DBS_BAD_ARG);
}

class DataFiles : public DataFolder {};

TEST_F(DataFiles, SlotsAndFormats) {
    core_index(data_dir);
    core_index(data_dir, "mtdb.ugx");
    core_data(data_dir);
    // A core data file at level 3 whose first body word is 2.
    core_data(data_dir, "bad.cgm", 3, 2);
    dbgen::Bytes cut = read("data/mtdb.cgm");
    // Truncates a copy of the good core data file.
    cut.resize(1096 + 5);
    put("data/cut.cgm", cut);
    dbgen::DataHeader part;
    part.type = 15;
    dbgen::Bytes body(8, 0);
    body[0] = 1;  // little-endian word 1
    put("data/mtdb.cam", dbgen::build_data_file(part, body));

    // Slot 3 holds the core index; a second index in slot 5 is refused while it is held, and the
    // module will not stop with it open.
    EXPECT_EQ(mk_datafiles_open(3, (data_dir + "mtdb.cgx").c_str(), 1), MK_OK);
    EXPECT_EQ(mk_datafiles_open(5, (data_dir + "mtdb.ugx").c_str(), 1), MK_ERR_DF_IN_USE);
    EXPECT_EQ(mk_datafiles_shutdown(), MK_ERR_CONTENT_STARTED);
    EXPECT_EQ(mk_datafiles_close(3), MK_OK);
    // Both the bad and the truncated core data fail the format check and leave no data handle.
    EXPECT_EQ(mk_datafiles_open(4, (data_dir + "bad.cgm").c_str(), 1), MK_ERR_DF_FORMAT);
    EXPECT_EQ(mk_datafiles_open(4, (data_dir + "cut.cgm").c_str(), 1), MK_ERR_DF_FORMAT);
    EXPECT_EQ(mk_datafiles_data(), MK_HOST_NO_HANDLE);
    // Slot 6 opens the core data with a last argument of 0; slot 4 is then refused, so both slots
    // claim the same data.
    EXPECT_EQ(mk_datafiles_open(6, (data_dir + "mtdb.cgm").c_str(), 0), MK_OK);
    EXPECT_EQ(mk_datafiles_open(4, (data_dir + "mtdb.cgm").c_str(), 1), MK_ERR_DF_IN_USE);
    EXPECT_EQ(mk_datafiles_close(6), MK_OK);
    // The core index must carry format word 1.
    dbgen::MkdbOptions o;
    o.format_word = 2;
    dbgen::DataHeader h;
    h.type = 29;
    put("data/fmt.cgx", dbgen::build_mkdb_with_header(o, h, {record({"k"}, "v")}));
    // The same file that slot 3 rejects for its format word opens in slot 1.
    EXPECT_EQ(mk_datafiles_open(3, (data_dir + "fmt.cgx").c_str(), 1), MK_ERR_DF_FORMAT);
    EXPECT_EQ(mk_datafiles_index(), nullptr);
    EXPECT_EQ(mk_datafiles_open(1, (data_dir + "fmt.cgx").c_str(), 1), MK_OK);  // the archive allows below 3
    EXPECT_EQ(mk_datafiles_close(1), MK_OK);
    // Part slots double as needed; file numbers stop with the last part the archive can have.
    EXPECT_EQ(mk_datafiles_part_slots(), 5u);
    EXPECT_EQ(mk_datafiles_open(17, (data_dir + "mtdb.cam").c_str(), 1), MK_OK);
    EXPECT_EQ(mk_datafiles_part_slots(), 10u);
    EXPECT_NE(mk_datafiles_part(17), MK_HOST_NO_HANDLE);
    // File 40 is past the last part the archive can have, and 2 is not a part number.
    EXPECT_EQ(mk_datafiles_open(40, (data_dir + "mtdb.cam").c_str(), 1), MK_ERR_CONTENT_BAD_ARG);
    EXPECT_EQ(mk_datafiles_open(2, (data_dir + "mtdb.cam").c_str(), 1), MK_ERR_CONTENT_BAD_ARG);
    EXPECT_EQ(mk_datafiles_close(17), MK_OK);
    // A close that reports a failure still lets go of the handle, so the module can stop.
    ASSERT_EQ(mk_datafiles_open(3, (data_dir + "mtdb.cgx").c_str(), 1), MK_OK);
    ASSERT_EQ(mk_datafiles_open(4, (data_dir + "mtdb.cgm").c_str(), 1), MK_OK);
    // Makes the host's file close report a failure until the fault is cleared.
    const mk_host_fault close_fault = {MK_HOST_FAULT_CLOSE, 0, 0, true};
    mk_host_fault_set(&close_fault);
    EXPECT_NE(mk_datafiles_close(3), MK_OK);
    EXPECT_NE(mk_datafiles_close(4), MK_OK);
    mk_host_fault_set(nullptr);
    EXPECT_EQ(mk_datafiles_index(), nullptr);
    EXPECT_EQ(mk_datafiles_data(), MK_HOST_NO_HANDLE);
    // The failed closes still released both handles, so the module stops; opens are then refused
    // until init, and a second init is refused.
    EXPECT_EQ(mk_datafiles_shutdown(), MK_OK);
    EXPECT_EQ(mk_datafiles_open(3, (data_dir + "mtdb.cgx").c_str(), 1), MK_ERR_CONTENT_NOT_STARTED);
    EXPECT_EQ(mk_datafiles_init(), MK_OK);
    EXPECT_EQ(mk_datafiles_init(), MK_ERR_CONTENT_STARTED);
    mk_db* none = nullptr;
    // Closing a null index is accepted; opening the core index with a null target is refused.
    EXPECT_EQ(mk_datafile_close_index(&none), MK_OK);
    EXPECT_EQ(mk_datafile_open_core_index(nullptr, "x", 1), MK_ERR_DF_NULL);
}

}  // namespace
