// The unit registration store under a writer that is killed or whose files fail: after the
// recovery of the next start the registration is the old one or the new one, never lost, and no
// tmp.reg or old.reg is left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/registration.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/mem.h"
#include "testing/crash_util.h"

namespace {

std::string Registration(const std::string& user) {
    return "<VALIDATION><CLIENT><IDENT>6120411</IDENT><IDENT_TAG>1A2B3C4D</IDENT_TAG></CLIENT><USER><IDENT>" +
           user + "</IDENT><IDENT_TAG>T" + user + "</IDENT_TAG></USER></VALIDATION>";
}

const std::string kOld = Registration("U-1001");
const std::string kNew = Registration("U-2002-renewed");

class CrashUnitReg : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(mk_unitreg_set_path(path_.c_str()), MK_API_OK); }
    void TearDown() override { mk_host_fault_set(nullptr); }

    void Prepare(bool with_old) {
        crash::EmptyFolder(dir_.path());
        if (with_old) crash::WriteAll(path_, kOld, 0400);
    }
    static bool Save() {
        return mk_unitreg_write(reinterpret_cast<const uint8_t*>(kNew.data()), uint32_t(kNew.size())) ==
               MK_API_OK;
    }
    // The registration as the next start finds it, after its recovery; "" when there is none.
    std::string AfterRecovery() {
        EXPECT_EQ(mk_unitreg_recover(), MK_API_OK);
        uint8_t* data = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(mk_unitreg_read(&data, &length), MK_API_OK);
        std::string text(reinterpret_cast<const char*>(data), length);
        mk_plat_free(data);
        return text;
    }
    std::vector<std::string> Files() const { return crash::FolderEntries(dir_.path()); }

    crash::RunFolder dir_;
    std::string path_ = dir_.file("vuvov.reg");
};

TEST_F(CrashUnitReg, KilledAtEveryStepTheRegistrationIsTheOldOrTheNewOne) {
    const std::vector<std::string> only_reg = {"vuvov.reg"};
    for (bool with_old : {true, false}) {
        SCOPED_TRACE(with_old ? "replacing a registration" : "the first registration");
        const std::string old = with_old ? kOld : "";
        crash::Sweep sweep =
            crash::KillAtSteps([&] { Prepare(with_old); }, [&] { return Save(); },
                               [&](uint32_t step) {
                                   SCOPED_TRACE("killed at step " + std::to_string(step));
                                   std::string found = AfterRecovery();
                                   EXPECT_TRUE(found == old || found == kNew) << found;
                                   EXPECT_EQ(Files(), found.empty() ? std::vector<std::string>{} : only_reg);
                                   // The next write goes through from whatever the recovery left.
                                   EXPECT_TRUE(Save());
                                   EXPECT_EQ(AfterRecovery(), kNew);
                                   EXPECT_EQ(Files(), only_reg);
                                   return found == kNew;
                               });
        EXPECT_EQ(crash::SweepShortfall(sweep), "");
    }
}

TEST_F(CrashUnitReg, AFailingFileStepKeepsTheOldRegistration) {
    const std::vector<std::string> only_reg = {"vuvov.reg"};
    const std::string wrong = crash::FailEachFileStep(
        50, [&] { Prepare(true); }, [&] { return Save(); },
        [&](mk_host_fault_kind kind, uint32_t n, bool saved) {
            SCOPED_TRACE("fault kind " + std::to_string(kind) + ", failing call " + std::to_string(n));
            EXPECT_EQ(AfterRecovery(), saved ? kNew : kOld);
            EXPECT_EQ(Files(), only_reg);
        });
    EXPECT_EQ(wrong, "");
}

}  // namespace
