// The kit's registration file under a writer that is killed or whose files fail: the next start
// reads the old user or the new one, never a file it has to move aside, and the next write leaves
// no temporary file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kit/online/registration.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/mem.h"
#include "testing/crash_util.h"
#include "testing/tempdir.h"

namespace {

// Records the exact file text the writer makes for each user, so the checks can tell the old file
// from the new one by comparing bytes.
class CrashRegistration : public ::testing::Test {
  protected:
    void SetUp() override {
        mk_mem_init();
        ASSERT_EQ(mk_fs_init(), MK_OK);
        ASSERT_EQ(mk_credentials_create("6120411", "1A2B3C4D", "U-1001", "T-1001", "1", "S-1", &old_), MK_OK);
        ASSERT_EQ(mk_credentials_create("6120411", "1A2B3C4D", "U-2002", "T-2002", "1", "S-2", &new_), MK_OK);
        // The two files as the writer makes them.
        ASSERT_EQ(mk_credentials_write_validation(old_, path_.c_str()), MK_OK);
        old_text_ = fixture::read_file(path_);
        ASSERT_EQ(mk_credentials_write_validation(new_, path_.c_str()), MK_OK);
        new_text_ = fixture::read_file(path_);
        // The two texts must differ, or the old-or-new checks could not tell them apart.
        ASSERT_NE(old_text_, new_text_);
    }
    void TearDown() override {
        // Clears any fault left set before the credentials and file system are released.
        mk_host_fault_set(nullptr);
        mk_credentials_free_ref(&old_);
        mk_credentials_free_ref(&new_);
        mk_fs_shutdown();
    }

    void Prepare() {
        crash::EmptyFolder(dir_.path());
        // Each run starts from a folder that holds only the old file, made read-only.
        crash::WriteAll(path_, old_text_, 0400);
    }
    bool Save() { return mk_credentials_write_validation(new_, path_.c_str()) == MK_OK; }
    // The user the next start of the registration reads; "" when it found none it could use.
    std::string UserAtNextStart() {
        // Runs a whole init, open, read and shutdown on each call, so it sees only what is on
        // disk; any failing step leaves "".
        std::string user;
        EXPECT_EQ(mk_registration_init("6120411", "1A2B3C4D", path_.c_str()), MK_OK);
        mk_reg_handle* handle = nullptr;
        mk_credentials* current = nullptr;
        if (mk_reg_handle_open(&handle) == MK_OK && mk_reg_handle_get_user(handle, &current) == MK_OK &&
            current->user_id != nullptr)
            user = current->user_id;
        mk_credentials_free_ref(&current);
        mk_reg_handle_close(&handle);
        mk_registration_shutdown();
        return user;
    }
    std::vector<std::string> Files() const { return crash::FolderEntries(dir_.path()); }

    crash::RunFolder dir_;
    std::string path_ = dir_.file("vuvov.reg");
    mk_credentials* old_ = nullptr;
    mk_credentials* new_ = nullptr;
    std::string old_text_, new_text_;
};

TEST_F(CrashRegistration, KilledAtEveryStepTheFileIsTheOldOrTheNewOne) {
    const std::vector<std::string> only_reg = {"vuvov.reg"};
    // After each kill, the file must be old or new and the next start must read the matching user;
    // a second save must then succeed and leave only the registration file. The returned flag
    // tells the sweep which file each step left.
    crash::Sweep sweep = crash::KillAtSteps([&] { Prepare(); }, [&] { return Save(); },
                                            [&](uint32_t step) {
                                                SCOPED_TRACE("killed at step " + std::to_string(step));
                                                std::string text = fixture::read_file(path_);
                                                EXPECT_TRUE(text == old_text_ || text == new_text_) << text;
                                                bool is_new = text == new_text_;
                                                EXPECT_EQ(UserAtNextStart(), is_new ? "U-2002" : "U-1001");
                                                EXPECT_TRUE(Save());
                                                EXPECT_EQ(fixture::read_file(path_), new_text_);
                                                EXPECT_EQ(Files(), only_reg);
                                                return is_new;
                                            });
    // SweepShortfall must report nothing, which the test takes to mean every step was covered.
    EXPECT_EQ(crash::SweepShortfall(sweep), "");
}

TEST_F(CrashRegistration, AFailingFileStepKeepsTheOldFile) {
    const std::vector<std::string> only_reg = {"vuvov.reg"};
    // Makes file calls fail one at a time for each fault kind; saved says whether the save still
    // went through.
    const std::string wrong = crash::FailEachFileStep(
        50, [&] { Prepare(); }, [&] { return Save(); },
        [&](mk_host_fault_kind kind, uint32_t n, bool saved) {
            SCOPED_TRACE("fault kind " + std::to_string(kind) + ", failing call " + std::to_string(n));
            EXPECT_EQ(fixture::read_file(path_), saved ? new_text_ : old_text_);
            // Kept read-only whether the save went through or not.
            struct stat st {};
            ASSERT_EQ(::stat(path_.c_str(), &st), 0);
            // No one may write to the file, matching the 0400 file that Prepare writes.
            EXPECT_EQ(st.st_mode & 0222, 0u);
            EXPECT_EQ(UserAtNextStart(), saved ? "U-2002" : "U-1001");
            EXPECT_EQ(Files(), only_reg);
        });
    // FailEachFileStep must return an empty string.
    EXPECT_EQ(wrong, "");
}

}  // namespace
