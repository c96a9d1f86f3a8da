// The kit start with the generated database files in the data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kit/localdb/datafiles.h"
#include "kit/localdb/dbmanager.h"
#include "kit/localdb/dbset.h"
#include "kit/localdb/localdb_modules.h"
#include "kit/localdb/tests/dbset_util.h"
#include "kit/runtime/startup.h"

namespace {

using namespace localdb_test;

// The content module (another library) starts and stops the data-files module; its row is stood
// in for here.
mk_error content_start(const mk_init_params*) { return mk_datafiles_init(); }

// SetUp stops the data-files module so each start is observed from stopped, installs the database
// modules, puts `content_start` in the content slot and copies the generated core files into the
// data folder. TearDown clears the three slots so later tests do not run these modules.
class KitStart : public DataFolder {
  protected:
    void SetUp() override {
        DataFolder::SetUp();
        mk_datafiles_shutdown();
        ASSERT_EQ(mk_localdb_install_modules(), MK_OK);
        ASSERT_EQ(
            mk_kit_set_module(MK_SLOT_CONTENT, mk_datafiles_state, content_start, mk_datafiles_shutdown),
            MK_OK);
        // The generated files are found only through this environment variable, so without it
        // SetUp fails.
        const char* bin = std::getenv("SONORAK_BINARY_DIR");
        ASSERT_NE(bin, nullptr);
        for (const char* name : {"mtdb.cgx", "mtdb.cgm"})
            std::filesystem::copy_file(std::string(bin) + "/generated/db/" + name, data_dir + name);
        list_files(data_dir);
        set(MK_PARAM_DB_OPEN_MODE, "0");
        set(MK_PARAM_CLIENT_ID, "client");
        set(MK_PARAM_CLIENT_TAG, "tag");
        set(MK_PARAM_ONLINE, "TRUE");
    }
    void TearDown() override {
        mk_sdk_shutdown();
        mk_kit_set_module(MK_SLOT_CONTENT, nullptr, nullptr, nullptr);
        mk_kit_set_module(MK_SLOT_DB_MANAGER, nullptr, nullptr, nullptr);
        mk_kit_set_module(MK_SLOT_DB_SET, nullptr, nullptr, nullptr);
        DataFolder::TearDown();
    }
};

// A full start brings up the manager and the index database: one index of kind 0 with transform 1
// and 48 records. A stop shuts down both modules, and a second start succeeds.
TEST_F(KitStart, GeneratedFilesPassTheSetAndOpen) {
    ASSERT_EQ(mk_sdk_init(params()), MK_OK);
    EXPECT_EQ(mk_db_manager_state(), MK_ERR_DBM_STARTED);
    mk_db* index = mk_datafiles_index();
    ASSERT_NE(index, nullptr);
    mk_db_info info{};
    ASSERT_EQ(mk_db_get_info(index, &info), MK_OK);
    EXPECT_EQ(info.format_word, 1u);
    EXPECT_EQ(info.index_count, 1u);
    EXPECT_EQ(info.kinds[0], 0u);
    EXPECT_EQ(info.transforms[0], 1u);
    EXPECT_EQ(walk(index, 0).size(), 48u);
    EXPECT_NE(mk_datafiles_data(), MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_sdk_shutdown(), MK_OK);
    EXPECT_EQ(mk_datafiles_state(), MK_ERR_CONTENT_NOT_STARTED);
    EXPECT_EQ(mk_db_manager_state(), MK_ERR_DBM_NOT_STARTED);
    // And again after a stop, as a switch of client profile does.
    ASSERT_EQ(mk_sdk_init(params()), MK_OK);
    EXPECT_NE(mk_datafiles_index(), nullptr);
}

// The set's strictest checks on the generated core files: checksums verified, one revision.
TEST_F(KitStart, GeneratedCoreFilesPassChecksumAndRevisionChecks) {
    // Only the manager is started here, and the set is opened with revision checks and both core
    // verifications; every core file must show status 0 and offset id 3, and both generated files
    // must count as verified.
    ASSERT_EQ(mk_db_manager_init(params()), MK_OK);
    mk_db_set* s = nullptr;
    ASSERT_EQ(mk_db_set_open(MK_DBS_REVISIONS | MK_DBS_VERIFY_CORE_MKDB | MK_DBS_VERIFY_CORE_PLAIN, &s),
              MK_OK);
    EXPECT_EQ(s->pending, 0u);
    EXPECT_EQ(s->state, 1u);
    int verified = 0;
    for (uint32_t i = 0; i < s->count; ++i) {
        const mk_db_file_info* core = s->records[i].core;
        EXPECT_EQ(core->status, 0u) << core->name;
        ASSERT_NE(core->offsets, nullptr);
        EXPECT_EQ(core->offsets->id, 3u);
        const std::string name = core->name;
        if (name.ends_with("mtdb.cgx") || name.ends_with("mtdb.cgm")) verified += core->verified;
    }
    EXPECT_EQ(verified, 2);
    mk_db_set_close(&s);
    EXPECT_EQ(mk_db_manager_shutdown(), MK_OK);
}

TEST_F(KitStart, PendingWorkStopsTheStart) {
    const std::string up = folder("up"), bk = folder("bk");
    set(MK_PARAM_UPDATE_FOLDER, up);
    set(MK_PARAM_BACKUP_FOLDER, bk);
    // An update file with no backup counts as pending work, so the start fails before the manager
    // or the data-files module is started.
    std::filesystem::copy_file(data_dir + "mtdb.cgx", up + "mtdb.ugx");  // without its backup
    EXPECT_EQ(mk_sdk_init(params()), MK_ERR_SDK_DB_PENDING);
    EXPECT_EQ(mk_db_manager_state(), MK_ERR_DBM_NOT_STARTED);
    EXPECT_EQ(mk_datafiles_state(), MK_ERR_CONTENT_NOT_STARTED);
}

TEST_F(KitStart, MissingCoreFileStopsTheStart) {
    // A missing core file is also reported as pending work, and the manager stays stopped.
    std::filesystem::remove(data_dir + "mtdb.cgm");
    EXPECT_EQ(mk_sdk_init(params()), MK_ERR_SDK_DB_PENDING);
    EXPECT_EQ(mk_db_manager_state(), MK_ERR_DBM_NOT_STARTED);
}

}  // namespace
