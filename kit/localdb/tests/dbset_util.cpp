/*
 * Supplies the DataFolder fixture and the file builders the database-set tests use. SetUp makes a
 * data folder, records it as the data-folder parameter, installs the one-file list mode and the
 * inventory and list open/close callbacks, then starts the data-files module; TearDown stops the
 * manager only if it is running, then stops data-files. Parameters are kept as strings by index
 * and turned into init parameters on each params() call, so a set() takes effect at the next init.
 * The file builders share one header, varying only its type and level.
 */
#include "kit/localdb/tests/dbset_util.h"

#include <filesystem>

#include "kit/localdb/datafiles.h"
#include "kit/localdb/dbheader.h"
#include "kit/runtime/fs.h"

namespace localdb_test {

namespace {

// Shared header for every file built here; callers choose only the type and the level.
dbgen::DataHeader header(uint32_t type, uint32_t level) {
    dbgen::DataHeader h;
    h.type = type;
    h.owner = 0x00030000;
    h.stamp = "2026-12-01 00:00:00Z";
    h.set_id = 796;
    h.level = level;
    return h;
}

// Reports the one-file list mode; the hooks argument is not used.
mk_error list_mode(uint32_t* mode, mk_db_list_hooks*) {
    *mode = MK_DB_LISTS_ONE_FILE;
    return MK_OK;
}

// Opens the named file for reading and keeps its handle in the row; on failure the file layer's
// last error is returned. The last two arguments are ignored.
mk_error open_plain(mk_db_file_desc* row, const char* name, uint32_t, uint32_t) {
    row->file = mk_fs_open(name, MK_FS_READ);
    return row->file == MK_HOST_NO_HANDLE ? mk_fs_last_error() : MK_OK;
}
mk_error close_plain(mk_db_file_desc* row, uint32_t) { return mk_fs_close(row->file); }
// Opens the named file as a database into the row, read-only, with the library's conversion
// options.
mk_error open_mkdb(mk_db_file_desc* row, const char* name, uint32_t, uint32_t) {
    return mk_db_open(&row->db, name, MK_DB_READ, mk_db_conversion_options());
}
mk_error close_mkdb(mk_db_file_desc* row, uint32_t) { return mk_db_close(&row->db); }

}  // namespace

// Callbacks are installed for file numbers 1 and 2 of the inventory kind and the lists kind.
void install_list_stand_ins() {
    mk_db_manager_set_list_mode_source(list_mode);
    mk_db_manager_set_callbacks(MK_DB_KIND_INVENTORY, 1, nullptr, open_plain, close_plain);
    mk_db_manager_set_callbacks(MK_DB_KIND_INVENTORY, 2, nullptr, open_plain, close_plain);
    mk_db_manager_set_callbacks(MK_DB_KIND_LISTS, 1, nullptr, open_mkdb, close_mkdb);
    mk_db_manager_set_callbacks(MK_DB_KIND_LISTS, 2, nullptr, open_mkdb, close_mkdb);
}

void DataFolder::SetUp() {
    KitFiles::SetUp();
    data_dir = folder("data");
    set(MK_PARAM_DATA_FOLDER, data_dir);
    install_list_stand_ins();
    ASSERT_EQ(mk_datafiles_init(), MK_OK);
}

void DataFolder::TearDown() {
    // The manager is closed and stopped only if started, since a test may have stopped it or never
    // started it.
    if (mk_db_manager_state() == MK_ERR_DBM_STARTED) {
        mk_db_close_all();
        mk_db_manager_shutdown();
    }
    // The result is ignored; a test may already have stopped the module.
    mk_datafiles_shutdown();
    KitFiles::TearDown();
}

void DataFolder::set(uint32_t index, const std::string& value) { values_[index] = value; }

const mk_init_params* DataFolder::params() {
    // The entries point into the strings held by values_, so they stay valid only until that index
    // is next set.
    params_ = {};
    for (auto& [index, value] : values_) params_.entries[index] = {value.c_str(), 1};
    return &params_;
}

std::string DataFolder::folder(const std::string& sub) {
    std::filesystem::create_directories(path(sub));
    // The trailing slash lets callers append file names directly.
    return path(sub) + "/";
}

void DataFolder::core_index(const std::string& dir, const std::string& name, uint32_t level) {
    dbgen::MkdbOptions o;
    o.indexes = {{0, 1, 0, 0}};
    std::vector<dbgen::Record> rs;
    // Twenty records keyed KEY1000000000000 to KEY1000000000019, each holding 20 copies of one
    // letter from 'a' to 't'.
    for (int i = 0; i < 20; ++i)
        rs.push_back(record({"KEY" + std::to_string(1000000000000 + i)}, std::string(20, 'a' + i)));
    dbgen::write_file(dir + name, dbgen::build_mkdb_with_header(o, header(29, level), rs));
}

void DataFolder::core_data(const std::string& dir, const std::string& name, uint32_t level,
                           uint32_t body_word) {
    // A 64-byte body filled with 0xAB, with body_word big-endian at offset 0 and zero at offset 4.
    dbgen::Bytes body(64, 0xAB);
    dbgen::put_be32(body, 0, body_word);
    dbgen::put_be32(body, 4, 0);
    dbgen::write_file(dir + name, dbgen::build_data_file(header(28, level), body));
}

void DataFolder::list_files(const std::string& dir) {
    // The inventory file is 100 bytes of 1 under a type 20 header at level 3.
    dbgen::write_file(dir + "elists.inv", dbgen::build_data_file(header(20, 3), dbgen::Bytes(100, 1)));
    dbgen::MkdbOptions o;
    o.page_size = 256;
    o.format_word = 0x050c;
    o.indexes = {{3, 5, 0, 0}, {3, 5, 0, 0}};
    dbgen::Record r;
    // The one list record: a word key in the first index, an empty second key, and the data
    // "element".
    r.keys = {word_key(1), {}};
    r.data = bytes("element");
    dbgen::write_file(dir + "mklists.db", dbgen::build_mkdb_with_header(o, header(13, 3), {r}));
}

}  // namespace localdb_test
