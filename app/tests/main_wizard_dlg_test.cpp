// The main wizard and page 1: opening and closing (database files, front end, start failures), the
// Next and Back rules, dropped files, the file dialog, Enter/Esc/close routing and the exit questions,
// and the single-instance rule of the program's start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "app/about_dlg.h"
#include "app/app_startup.h"
#include "app/db_files.h"
#include "app/platform/install_folder.h"
#include "app/platform/single_instance.h"
#include "app/strings.h"
#include "app/tests/wizard_util.h"
#include "kit/runtime/crc16.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"

namespace {

using wizard_test::CardWith;
using wizard_test::FileExists;
using wizard_test::MessageText;
// One four-track table of contents, shared by every card these tests build with CardWith.
const std::vector<uint32_t>& kToc = wizard_test::kFourTracks;

using fixture::read_file;

// The suite only renames the Installation fixture, so each test gets its folders (dir_, install_,
// card_, settings_), its backend and its wizard helpers as they are.
class Wizard : public wizard_test::Installation {};

// A read-only mklists.db with stale content and a Wovi.tmp work file are planted before opening.
// Opening must replace the first with the embedded database. The exit click must remove the work
// file before CloseWizard runs, and closing removes the four database files.
TEST_F(Wizard, OpeningWritesTheDatabaseFilesAndClosingRemovesThem) {
    // A read-only copy left by an earlier run is replaced.
    ::mkdir((dir_.file("xdg") + "/Sonorak").c_str(), 0700);
    ::mkdir(install_.c_str(), 0700);
    { std::ofstream(install_ + "/mklists.db") << "stale"; }
    ::chmod((install_ + "/mklists.db").c_str(), 0400);
    { std::ofstream(install_ + "/Wovi.tmp") << "work"; }
    // An empty message list after opening means the start succeeded, and both services must then
    // report that they started.
    OpenWizard();
    EXPECT_TRUE(TakeMessages().empty());
    EXPECT_TRUE(wizard_->Services().front_end_started);
    EXPECT_TRUE(wizard_->Services().secondary_started);
    // The expected bytes come from the embedded resource, so a file still holding "stale" would
    // fail the comparison.
    auto db = FindDbResource(kDbMklists);
    EXPECT_EQ(read_file(install_ + "/mklists.db"), std::string(db.begin(), db.end()));
    for (const char* name : {"elists.inv", "mtdb.cgx", "mtdb.cgm"})
        EXPECT_TRUE(FileExists(install_ + "/" + name)) << name;
    EXPECT_TRUE(Page1().IsVisible());
    EXPECT_FALSE(Page2().IsVisible());

    // The exit button first shows message 22; with the answer given here the modal ends, and the
    // work file is already gone at that point.
    ASSERT_TRUE(wizard_->UserClick(IDC_EXIT));
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(22)});
    EXPECT_TRUE(wizard_->ModalEnded());
    EXPECT_FALSE(FileExists(install_ + "/Wovi.tmp"));
    CloseWizard();
    for (const char* name : {"mklists.db", "elists.inv", "mtdb.cgx", "mtdb.cgm"})
        EXPECT_FALSE(FileExists(install_ + "/" + name)) << name;
}

// Each case breaks one start condition. Every one must show message 5 and nothing else, and must
// leave the front end unstarted.
TEST_F(Wizard, StartFailuresShowMessage5WithTheChecksumsOn) {
    struct Case {
        const char* name;
        std::function<void()> setup;
    };
    const Case cases[] = {
        {"settings without the card key block",
         [&] {
             // A settings file holding only a card_key line, so the card key block is absent.
             std::ofstream(settings_) << "card_key = Wz7kQp3T\n";
             LoadInstallationSettings();
         }},
        {"no settings file",
         [&] {
             ::unlink(settings_.c_str());
             LoadInstallationSettings();
         }},
        {"a database file that cannot be written",
         [&] {
             ::mkdir((dir_.file("xdg") + "/Sonorak").c_str(), 0700);
             ::mkdir(install_.c_str(), 0700);
             ::mkdir((install_ + "/elists.inv").c_str(), 0700);
         }},
    };
    // Settings are rewritten and reloaded before each case, and the folder that the third case
    // plants at elists.inv is removed, so no case inherits the previous one's damage.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keys_ = wizard_test::WriteSettings(settings_);
        LoadInstallationSettings();
        ::rmdir((install_ + "/elists.inv").c_str());
        c.setup();
        // Checksums are switched off before the failing start. The nonzero mk_crc16 result
        // afterwards is how the test sees that the start turned them back on.
        mk_crc16_disable();
        OpenWizard();
        EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(5)});
        EXPECT_FALSE(wizard_->Services().front_end_started);
        EXPECT_NE(mk_crc16("card", 4), 0);
        CloseWizard();
    }
}

// Every path in the table is refused with its own message, and page 1 stays up. Only a real export
// for a known card moves the wizard to the search page.
TEST_F(Wizard, NextRefusesWhatIsNoUsableExportFile) {
    OpenWizard();
    std::string fifo = card_ + "/fifo.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A valid export for card 6, which then has byte 9 flipped.
    auto broken = unit_sim::write_export(CardWith(6, {kToc}), keys_).bytes;
    broken[9] ^= 1;  // the header checksum no longer fits
    std::string broken_path = card_ + "/broken.dat";
    std::ofstream(broken_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(broken.data()), std::streamsize(broken.size()));
    struct Case {
        std::string path;
        uint32_t message;
    };
    // Message 3 is for an empty field. Message 4 is for anything that is not an absolute path to a
    // regular file (relative, missing, a folder, a FIFO). Message 2 is for a regular file that
    // fails its own check.
    const Case cases[] = {
        {"", 3},
        {"export.dat", 4},  // not absolute
        {card_ + "/missing.dat", 4},
        {card_, 4},
        {fifo, 4},  // must not block
        {broken_path, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        NextWith(c.path);
        EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(c.message)});
        EXPECT_TRUE(Page1().IsVisible());
        EXPECT_FALSE(wizard_->OnSearchPage());
    }

    // A good export switches to page 2. The shared button takes the back label, the status shows
    // the search hint, and saving stays disabled because nothing has been searched yet.
    NextWith(PutCard(CardWith(6, {kToc})));
    EXPECT_TRUE(TakeMessages().empty());
    EXPECT_TRUE(wizard_->OnSearchPage());
    EXPECT_TRUE(Page2().IsVisible());
    EXPECT_FALSE(Page1().IsVisible());
    EXPECT_EQ(wizard_->Item(IDC_NEXT_BACK).Text(), "戻る");
    EXPECT_EQ(Page2().Item(IDC_STATUS).Text(), LoadAppString(AppText::kStatusSearchHint));
    EXPECT_FALSE(Page2().Item(IDC_SAVE).IsEnabled());

    // The same button leads back, and its label returns to the next label.
    ASSERT_TRUE(wizard_->UserClick(IDC_NEXT_BACK));
    EXPECT_FALSE(wizard_->OnSearchPage());
    EXPECT_TRUE(Page1().IsVisible());
    EXPECT_EQ(wizard_->Item(IDC_NEXT_BACK).Text(), "次へ");
}

// Of the dropped items, the first that is an absolute path to a regular file wins. If none
// qualifies, message 27 is shown and the field is left as it was.
TEST_F(Wizard, DroppedItemsGiveTheFirstRegularFile) {
    OpenWizard();
    std::string file = PutCard(CardWith(6, {kToc}));
    std::string fifo = card_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A slash plus 300 characters, 301 in all, which is too long to be taken.
    std::string long_path = "/" + std::string(300, 'a');
    // The file by a name relative to the working folder: every path of the program is absolute.
    std::string relative = std::filesystem::relative(file).string();
    ASSERT_TRUE(wizard_test::FileExists(relative));
    struct Case {
        std::vector<std::string> dropped;
        std::string path;  // empty: message 27 and the field unchanged
    };
    // Traced cases: the folder is skipped and the file taken; the FIFO and /dev/null are skipped
    // and the file taken; a folder alone gives message 27; a FIFO, a device and the over-long path
    // give 27; an existing file named relatively also gives 27.
    const Case cases[] = {
        {{card_, file}, file}, {{fifo, "/dev/null", file}, file},
        {{card_}, ""},         {{fifo, "/dev/null", long_path}, ""},
        {{relative}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dropped.size());
        // The field is reset to "before" each round, so an unchanged field can be told from a
        // changed one.
        ASSERT_TRUE(Page1().UserSetText(IDC_EXPORT_PATH, "before"));
        ASSERT_TRUE(Page1().UserDropFiles(IDC_EXPORT_PATH, c.dropped));
        if (c.path.empty()) {
            EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(27)});
            EXPECT_EQ(Page1().ExportPath(), "before");
        } else {
            EXPECT_TRUE(TakeMessages().empty());
            EXPECT_EQ(Page1().ExportPath(), c.path);
        }
    }
}

TEST_F(Wizard, BrowseOffersExportFilesAndKeepsTheCurrentFolder) {
    OpenWizard();
    std::string file = PutCard(CardWith(6, {kToc}));
    char before[4096];
    ASSERT_TRUE(::getcwd(before, sizeof before));
    // The responder changes the working folder during the dialog. Because getcwd must match
    // afterwards, Browse has to restore the working folder itself.
    backend_->SetFileResponder([&](const ui::FileDialogRequest&) -> std::optional<std::string> {
        EXPECT_EQ(::chdir(card_.c_str()), 0);  // the dialog moves around
        return file;
    });
    ASSERT_TRUE(Page1().UserClick(IDC_BROWSE));
    ASSERT_EQ(backend_->FileDialogs().size(), 1u);
    // The request is copied so its filter description, single pattern, initial name and must-exist
    // flag can be checked after the call.
    const ui::FileDialogRequest request = backend_->FileDialogs()[0];
    EXPECT_EQ(request.description, "ｱﾙﾊﾞﾑ情報ﾌｧｲﾙ(export.dat)");
    EXPECT_EQ(request.patterns, std::vector<std::string>{"export.dat"});
    EXPECT_EQ(request.initial_name, "export.dat");
    EXPECT_TRUE(request.must_exist);
    EXPECT_EQ(Page1().ExportPath(), file);
    char after[4096];
    ASSERT_TRUE(::getcwd(after, sizeof after));
    EXPECT_STREQ(after, before);

    // A cancelled dialog returns nullopt, and the typed text must survive it.
    backend_->SetFileResponder([](const ui::FileDialogRequest&) { return std::nullopt; });
    ASSERT_TRUE(Page1().UserSetText(IDC_EXPORT_PATH, "typed"));
    ASSERT_TRUE(Page1().UserClick(IDC_BROWSE));
    EXPECT_EQ(Page1().ExportPath(), "typed");
}

TEST_F(Wizard, EnterEscAndCloseRouting) {
    OpenWizard();
    // Enter on the focused browse button opens the file dialog; elsewhere Enter and Esc do nothing.
    ASSERT_TRUE(Page1().UserFocus(IDC_BROWSE));
    // Enter while the browse button has focus acts as a click on it, so exactly one file dialog
    // has been requested.
    ASSERT_TRUE(wizard_->UserEnter());
    EXPECT_EQ(backend_->FileDialogs().size(), 1u);
    ASSERT_TRUE(Page1().UserFocus(IDC_EXPORT_PATH));
    ASSERT_TRUE(wizard_->UserEnter());
    ASSERT_TRUE(wizard_->UserEscape());
    // Still one dialog: Enter on the path field and Esc open nothing, show nothing and do not end
    // the modal.
    EXPECT_EQ(backend_->FileDialogs().size(), 1u);
    EXPECT_TRUE(TakeMessages().empty());
    EXPECT_FALSE(wizard_->ModalEnded());

    // The close box asks as the exit button does; Cancel keeps the wizard.
    backend_->SetMessageResponder([](const ui::ShownMessage&) { return ui::IDCANCEL; });
    ASSERT_TRUE(wizard_->UserClose());
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(22)});
    EXPECT_FALSE(wizard_->ModalEnded());
    backend_->SetMessageResponder([](const ui::ShownMessage&) { return ui::IDOK; });
    ASSERT_TRUE(wizard_->UserClose());
    EXPECT_TRUE(wizard_->ModalEnded());
}

TEST_F(Wizard, AboutBoxShowsTheLogoAndOurLink) {
    OpenWizard();
    bool shown = false;
    // shown becomes true only when the modal run is the template with id 100, so a different
    // dialog leaves the check false.
    backend_->SetModalResponder([&](ui::Dialog& dialog) {
        shown = dialog.Template().id == 100;
        EXPECT_EQ(dialog.Caption(), "ソノラクのバージョン情報");
        EXPECT_TRUE(dialog.Item(1053).HasImage());
        EXPECT_EQ(dialog.Item(1018).Text(), kProjectLink);
        EXPECT_FALSE(dialog.Item(1044).Text().empty());
        // The OK click inside the responder ends the about box, so the wizard's click returns.
        dialog.UserClick(ui::IDOK);
    });
    ASSERT_TRUE(wizard_->UserClick(IDC_ABOUT));
    EXPECT_TRUE(shown);
}

// The file helpers of the start and of the wizard: a buffer written in place of an old file or not
// at all, the install folder's registration file deleted, the wizard's path operations, and the
// kit's reallocation reported to the program's hook.
TEST_F(Wizard, FileHelpersWriteWholeOrNothing) {
    const std::string path = dir_.file("out.bin");
    const std::string data = "buffer bytes";
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    struct Case {
        const char* what;
        std::function<void()> before;
        const uint8_t* data;
        uint32_t size;
        const char* at;  // the path written, null for none
        FileResult result;
        const char* content;  // what the path then holds as a file, null for no file
    };
    // Returns a setup that arms one host fault of the given kind. It stays armed until the
    // mk_host_fault_set(nullptr) call after the write.
    auto fault = [](mk_host_fault_kind kind) {
        return [kind] {
            const mk_host_fault f{kind, 0, 3, false};
            mk_host_fault_set(&f);
        };
    };
    // In the read-only case the 32-character old content becomes just "buffer" (6 bytes): the file
    // is replaced whole, so no old tail remains. Each failure case, including a null path or null
    // bytes with size 12, must return kFileFailed and leave no regular file.
    const Case cases[] = {
        {"a new file", [] {}, bytes, 12, path.c_str(), FileResult::kOk, "buffer bytes"},
        {"a read-only old file is replaced",
         [&] {
             std::ofstream(path) << "old content, longer than the new";
             ::chmod(path.c_str(), 0400);
         },
         bytes, 6, path.c_str(), FileResult::kOk, "buffer"},
        {"an empty buffer leaves an empty file", [&] { std::ofstream(path) << "old"; }, bytes, 0,
         path.c_str(), FileResult::kOk, ""},
        {"a folder in the way", [&] { ::mkdir(path.c_str(), 0700); }, bytes, 12, path.c_str(),
         FileResult::kFileFailed, nullptr},
        {"a write cut short leaves no file", fault(MK_HOST_FAULT_SHORT_WRITE), bytes, 12, path.c_str(),
         FileResult::kFileFailed, nullptr},
        {"a failing flush leaves no file", fault(MK_HOST_FAULT_FLUSH), bytes, 12, path.c_str(),
         FileResult::kFileFailed, nullptr},
        {"a file that cannot be created", fault(MK_HOST_FAULT_OPEN), bytes, 12, path.c_str(),
         FileResult::kFileFailed, nullptr},
        {"no path", [] {}, bytes, 12, nullptr, FileResult::kFileFailed, nullptr},
        {"no bytes for a size", [] {}, nullptr, 12, path.c_str(), FileResult::kFileFailed, nullptr},
    };
    // Whatever the previous case left at the path, a folder or a file, is cleared before its setup
    // runs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::rmdir(path.c_str());
        ::unlink(path.c_str());
        c.before();
        EXPECT_EQ(WriteMemoryToFile(c.data, c.size, c.at), c.result);
        // The fault is cleared right after the write, so the stat and read_file checks run without
        // it.
        mk_host_fault_set(nullptr);
        struct stat st {};
        // Only a regular file counts, so the folder case is counted as no file.
        const bool file = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        EXPECT_EQ(file, c.content != nullptr);
        if (c.content && file) {
            EXPECT_EQ(read_file(path), c.content);
            // A written file is mode 0600, even where a 0400 file stood before.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
    ::rmdir(path.c_str());

    // The registration file is deleted read-only as it is kept; a folder of its name is not.
    ::mkdir((dir_.file("xdg") + "/Sonorak").c_str(), 0700);
    ::mkdir(install_.c_str(), 0700);
    const std::string reg = install_ + "/vuvov.reg";
    std::ofstream(reg) << "<VALIDATION/>";
    ::chmod(reg.c_str(), 0400);
    // Deleting a second time also returns kOk, so an absent registration file counts as success;
    // only a folder of that name fails.
    EXPECT_EQ(DeleteRegistrationFile(install_), FileResult::kOk);
    EXPECT_FALSE(FileExists(reg));
    EXPECT_EQ(DeleteRegistrationFile(install_), FileResult::kOk);
    ::mkdir(reg.c_str(), 0700);
    EXPECT_EQ(DeleteRegistrationFile(install_), FileResult::kFileFailed);
    ::rmdir(reg.c_str());

    // The wizard's path operations.
    const std::string plain = dir_.put("plain.txt", "x");
    // Null is refused by both helpers. FileExists also accepts a folder. Unlike
    // DeleteRegistrationFile, DeleteFile returns false when the file is already gone.
    EXPECT_FALSE(CMainWizardDlg::FileExists(nullptr));
    EXPECT_FALSE(CMainWizardDlg::DeleteFile(nullptr));
    EXPECT_TRUE(CMainWizardDlg::FileExists(plain.c_str()));
    EXPECT_TRUE(CMainWizardDlg::FileExists(dir_.path().c_str()));
    EXPECT_TRUE(CMainWizardDlg::DeleteFile(plain.c_str()));
    EXPECT_FALSE(CMainWizardDlg::FileExists(plain.c_str()));
    EXPECT_FALSE(CMainWizardDlg::DeleteFile(plain.c_str()));

    // The reallocation hook hands the caller the new block, whatever became of the old one.
    int block = 0;
    // The hook returns its second argument: old 0x1000 with new &block gives &block, and 0 with
    // null gives null.
    EXPECT_EQ(ReallocHook(uintptr_t{0x1000}, &block), &block);
    EXPECT_EQ(ReallocHook(0, nullptr), nullptr);
    // With the hooks installed, growing a 4-byte block to 4096 must keep "abc". The hooks are
    // removed at the end so they do not outlive this test.
    InstallAllocHooks();
    auto* grown = static_cast<char*>(mk_plat_alloc(4));
    ASSERT_NE(grown, nullptr);
    std::memcpy(grown, "abc", 4);
    grown = static_cast<char*>(mk_plat_realloc(grown, 4096));
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "abc");
    mk_plat_free(grown);
    mk_plat_set_hooks(nullptr);
}

// The test holds the instance lock first, with a callback that counts raises. RunApplication is
// then the second start: it returns 0 without any message or dialog, and the first holder's
// callback must fire once.
TEST_F(Wizard, ASecondStartRaisesTheFirstAndEnds) {
    std::string folder;
    ASSERT_TRUE(platform::FindInstallFolder(folder));
    EXPECT_EQ(folder, install_);
    std::atomic<int> raised{0};
    // The program looks in its default lock folder; point it at the same one.
    ::setenv("XDG_RUNTIME_DIR", dir_.file("xdg").c_str(), 1);
    // The lock name is built from the install folder, which FindInstallFolder must resolve to
    // install_.
    platform::SingleInstance first_default(InstanceLockName(folder));
    ASSERT_EQ(first_default.Acquire([&] { ++raised; }), platform::SingleInstance::Result::First);
    EXPECT_EQ(RunApplication(), 0);
    // The raise arrives on another thread, hence the atomic counter and a poll of up to 200 × 10
    // ms = 2 s.
    for (int i = 0; i < 200 && raised == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(raised, 1);
    EXPECT_TRUE(backend_->Messages().empty());
    EXPECT_TRUE(backend_->ModalDialogs().empty());
}

// The headless backend, counting the raises of each window.
class RaiseCounter : public ui::HeadlessBackend {
  public:
    // Only Raise changes aimed at the window itself (no control) are counted. Every change is
    // still passed to the headless base, so the backend behaves as before.
    void Update(ui::Dialog& dialog, ui::Control* control, ui::Change change) override {
        if (change == ui::Change::Raise && !control) ++raises_[&dialog];
        HeadlessBackend::Update(dialog, control, change);
    }
    // operator[] makes an unseen dialog read as 0.
    int Raises(ui::Dialog* dialog) { return raises_[dialog]; }

  private:
    std::map<ui::Dialog*, int> raises_;
};

// Here RunApplication is the first instance. While the main wizard is modal, a second acquire must
// report Second and must raise the wizard within 10 s; the exit click then ends the run.
TEST_F(Wizard, ASecondStartBringsTheRunningWizardToTheFront) {
    backend_.reset();
    auto counter = std::make_unique<RaiseCounter>();
    // The reference is taken before the move because counter is empty afterwards, while backend_
    // owns the object.
    RaiseCounter& backend = *counter;
    backend_ = std::move(counter);
    // OK answers message 22, so the exit click inside the responder ends the run.
    backend.SetMessageResponder([](const ui::ShownMessage&) { return ui::IDOK; });
    ::setenv("XDG_RUNTIME_DIR", dir_.file("xdg").c_str(), 1);
    std::string folder;
    ASSERT_TRUE(platform::FindInstallFolder(folder));
    bool raised = false;
    backend.SetModalResponder([&](ui::Dialog& dialog) {
        // Other modal dialogs pass through untouched.
        if (dialog.Template().id != IDD_MAIN_WIZARD) return;
        platform::SingleInstance second(InstanceLockName(folder));
        EXPECT_EQ(second.Acquire([] {}), platform::SingleInstance::Result::Second);
        raised = backend.PumpUntil([&] { return backend.Raises(&dialog) > 0; }, std::chrono::seconds(10));
        dialog.UserClick(IDC_EXIT);
    });
    EXPECT_EQ(RunApplication(), 0);
    EXPECT_TRUE(raised);
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(22)});
}

}  // namespace
