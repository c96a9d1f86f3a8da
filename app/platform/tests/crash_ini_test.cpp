// Wovi.ini under a writer that is killed or runs out of room: the file is always the old one or the
// new one, whole, and the next write leaves no temporary file behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/platform/ini_file.h"
#include "testing/crash_util.h"
#include "testing/tempdir.h"

namespace {

const char kOld[] =
    "; network settings\r\n"
    "[netconf]\r\n"
    "IE=0\r\n"
    "PROXY=old-proxy.sonorak.test\r\n"
    "PORT=8080\r\n"
    "\r\n"
    "[Other]\r\n"
    "KEY=kept\r\n";

class CrashIni : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::IniDocument doc = platform::IniDocument::Parse(kOld);
        ASSERT_TRUE(doc.Set("netconf", "Proxy", kNewProxy));
        new_ = doc.Serialize();
        ASSERT_NE(new_, kOld);
    }
    void Prepare() {
        crash::EmptyFolder(dir_.path());
        crash::WriteAll(path_, kOld);
    }
    bool Save() { return platform::IniFile(path_).WriteString("netconf", "Proxy", kNewProxy); }
    // The next write after a broken one completes it and leaves only the file itself.
    void ExpectNextSaveCleans() {
        ASSERT_TRUE(Save());
        EXPECT_EQ(fixture::read_file(path_), new_);
        EXPECT_EQ(crash::FolderEntries(dir_.path()), std::vector<std::string>{"Wovi.ini"});
    }

    static constexpr const char* kNewProxy = "proxy.sonorak.test";
    crash::RunFolder dir_;
    std::string path_ = dir_.file("Wovi.ini");
    std::string new_;
};

TEST_F(CrashIni, KilledAtEveryStepLeavesTheOldOrTheNewFile) {
    crash::Sweep sweep = crash::KillAtSteps([&] { Prepare(); }, [&] { return Save(); },
                                            [&](uint32_t step) {
                                                SCOPED_TRACE("killed at step " + std::to_string(step));
                                                std::string content = fixture::read_file(path_);
                                                EXPECT_TRUE(content == kOld || content == new_) << content;
                                                ExpectNextSaveCleans();
                                                return content == new_;
                                            });
    // Every step killed, and the kills fell on both sides of the replacement.
    EXPECT_EQ(crash::SweepShortfall(sweep), "");
}

TEST_F(CrashIni, FullMediumKeepsTheOldFile) {
    // The text goes out in one write, so these limits reach every way it can end.
    const uint64_t size = new_.size();
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, size / 2, size - 1, size}) {
        SCOPED_TRACE("room for " + std::to_string(limit) + " bytes");
        Prepare();
        crash::ChildRun run = crash::RunWithFileLimit([&] { return Save(); }, limit);
        bool fits = limit >= new_.size();
        ASSERT_EQ(run.outcome, fits ? crash::Outcome::kSaved : crash::Outcome::kFailed);
        EXPECT_EQ(fixture::read_file(path_), fits ? new_ : std::string(kOld));
        EXPECT_EQ(crash::FolderEntries(dir_.path()), std::vector<std::string>{"Wovi.ini"});
    }
}

}  // namespace
