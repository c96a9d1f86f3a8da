// The failure paths of Next, the search, the save and the network settings that a failing disk or a
// file gone from its place brings about, through the whole program on the headless backend: the
// message the user sees, the state of page 2, the card and the work file afterwards. Each row starts
// from a fresh installation with a card of two CDs, the first with several matches: the choice among
// them is the moment a fault goes in half-way through a search.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "app/message_catalogue.h"
#include "app/net_settings_dlg.h"
#include "app/platform/volume.h"
#include "app/save_progress_dlg.h"
#include "app/select_title_dlg.h"
#include "app/strings.h"
#include "app/tests/wizard_util.h"
#include "kit/runtime/hostfile.h"

namespace {

namespace fs = std::filesystem;
using wizard_test::CardWith;
using wizard_test::FileExists;
using wizard_test::MessageText;

// The volume of the card as the save sees it, its free space unreadable; its mount point is the
// real one.
class FreeSpaceUnreadable : public platform::FileSystem {
  public:
    int StatVfs(const std::string&, struct statvfs&) override { return EIO; }
};

// Where a row's failure is met.
enum class Step {
    kNext,      // Next from page 1
    kSearch,    // the search, the fault armed at the choice of the first CD's match
    kSave,      // the save after a search that went well
    kSettings,  // the network settings dialog's save
};

// The work file after the row: none, left as the search wrote it without its final header, or
// finished (the unit takes it).
enum class Work { kNone, kUnfinished, kFinished };

// import.dat on the card after the row.
enum class Import { kNone, kOld, kNew };

class FailurePaths : public wizard_test::Services {
  protected:
    struct Row {
        const char* what;
        Step step;
        std::function<void()> arm;  // makes the failure
        uint32_t message;
        bool ready;  // page 2 offers the results for saving
        int rows;    // of the result list
        Work work;
        int records;  // title records in the work file
        Import import;
        bool copied = false;  // the saving dialog ran
    };

    void TearDown() override {
        mk_host_fault_set(nullptr);
        volume_.reset();
        Services::TearDown();
    }

    // A fresh installation, both services and the card.
    void StartRow() {
        fs::remove_all(dir_.file("xdg"));
        fs::create_directory(dir_.file("xdg"));
        fs::remove_all(card_);
        fs::remove_all(dir_.file("kept"));
        fs::create_directories(card_ + "/UNIT");
        seen_messages_ = backend_->Messages().size();
        StartServices();
        export_path_ = PutCard(CardWith(6, {TocOf("three-a"), TocOf("single")}), "UNIT/export.dat");
        export_bytes_ = fixture::read_bytes(export_path_);
        ini_before_ = fixture::read_file(install_ + "/Wovi.ini");
        dialogs_.clear();
        settings_open_after_save_ = false;
        arm_at_choice_ = nullptr;
        backend_->SetModalResponder([this](ui::Dialog& dialog) {
            dialogs_.push_back(dialog.Template().id);
            if (dialog.Template().id == kSelectTitleDialog) {
                if (arm_at_choice_) arm_at_choice_();
                dialog.UserClick(ui::IDOK);
            } else if (dialog.Template().id == kNetSettingsDialog) {
                dialog.UserSetText(kNetProxyEdit, "proxy.sonorak.test");
                dialog.UserClick(ui::IDOK);
                settings_open_after_save_ = !dialog.ModalEnded();
                if (settings_open_after_save_) dialog.UserClick(ui::IDCANCEL);
            }
        });
    }

    bool Search() {
        if (!Page2().UserClick(IDC_SEARCH)) return false;
        return backend_->PumpUntil([&] { return !Page2().Searching(); }, std::chrono::seconds(20));
    }

    // Every file and folder on the card with its content.
    std::map<std::string, std::string> CardFiles() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(card_)) {
            std::string name = fs::relative(entry.path(), card_).string();
            files[name] = entry.is_directory() ? "(folder)" : fixture::read_file(entry.path().string());
        }
        return files;
    }

    void Fault(mk_host_fault_kind kind, bool persistent = false) {
        const mk_host_fault fault{kind, 0, 0, persistent};
        mk_host_fault_set(&fault);
    }

    // Gives a work file's first header the record count and size of the final one.
    static void FinalHeader(std::vector<uint8_t>& file, uint32_t records) {
        auto put32 = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) file[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
        };
        put32(4, uint32_t(file.size()));
        put32(8, records);
        unit_sim::reseal_header(file);
    }

    // The card in the slot lacks the folder of export.dat, and a file stands where it would be made.
    void FolderInTheWay() {
        fs::create_directory(dir_.file("kept"));
        fs::rename(card_ + "/UNIT", dir_.file("kept/UNIT"));
        export_path_ = dir_.file("kept/UNIT/export.dat");
        dir_.put("card/UNIT", "a file of the same name");
    }

    std::string export_path_;
    std::vector<uint8_t> export_bytes_;
    std::string ini_before_;
    std::vector<int> dialogs_;  // modal dialogs run, by template id
    bool settings_open_after_save_ = false;
    std::function<void()> arm_at_choice_;
    FreeSpaceUnreadable unreadable_;
    std::optional<platform::ScopedFileSystem> volume_;
};

TEST_F(FailurePaths, EachFailureShowsItsMessageAndLeavesTheFilesWhole) {
    const std::string work = install_ + "/Wovi.tmp";
    const Row rows[] = {
        // The kit restarts for the unit's registration and cannot open its database files.
        {"Next while the kit cannot be started again", Step::kNext,
         [this] { fs::remove(install_ + "/mklists.db"); }, 5, false, 0, Work::kNone, 0, Import::kNone},
        // The second CD's record: the first stays listed, the work file keeps it without its final
        // header and nothing is offered for saving.
        {"a disc record of export.dat cannot be read", Step::kSearch,
         [this] { Fault(MK_HOST_FAULT_READ_ERROR); }, 7, false, 1, Work::kUnfinished, 1, Import::kNone},
        {"the work file's disk is full", Step::kSearch, [this] { Fault(MK_HOST_FAULT_SHORT_WRITE, true); }, 7,
         false, 0, Work::kUnfinished, 0, Import::kNone},
        {"the finished work file cannot be renamed into place", Step::kSearch,
         [this] { Fault(MK_HOST_FAULT_RENAME); }, 7, false, 2, Work::kUnfinished, 2, Import::kNone},
        {"the card's folder cannot be made", Step::kSave, [this] { FolderInTheWay(); }, 7, true, 2,
         Work::kFinished, 2, Import::kNone},
        {"the card's free space cannot be read", Step::kSave, [this] { volume_.emplace(unreadable_); }, 7,
         true, 2, Work::kFinished, 2, Import::kOld},
        // Gone from the install folder since the search.
        {"the work file's size cannot be read", Step::kSave, [work] { fs::remove(work); }, 7, true, 2,
         Work::kNone, 0, Import::kOld},
        {"import.dat cannot be renamed into place", Step::kSave, [this] { Fault(MK_HOST_FAULT_RENAME); }, 7,
         true, 2, Work::kFinished, 2, Import::kOld, true},
        // The new import.dat stands in place, but its name may not survive a power failure.
        {"the card's folder cannot be synced after the rename", Step::kSave,
         [this] { Fault(MK_HOST_FAULT_FOLDER_SYNC); }, 7, true, 2, Work::kFinished, 2, Import::kNew, true},
        {"Wovi.ini cannot be renamed into place", Step::kSettings, [this] { Fault(MK_HOST_FAULT_RENAME); }, 7,
         false, 0, Work::kNone, 0, Import::kNone},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StartRow();
        if (HasFatalFailure()) return;

        std::map<std::string, std::string> card_before;
        std::vector<uint8_t> work_before;
        switch (row.step) {
            case Step::kNext:
                card_before = CardFiles();
                row.arm();
                NextWith(export_path_);
                break;
            case Step::kSearch:
                NextWith(export_path_);
                card_before = CardFiles();
                arm_at_choice_ = row.arm;
                ASSERT_TRUE(Search());
                break;
            case Step::kSave:
                NextWith(export_path_);
                ASSERT_TRUE(Search());
                ASSERT_TRUE(Shown().empty());
                ASSERT_TRUE(Page2().Item(IDC_SAVE).IsEnabled());
                dir_.put("card/UNIT/import.dat", "the answer of an earlier search");
                work_before = fixture::read_bytes(work);
                row.arm();
                card_before = CardFiles();
                ASSERT_TRUE(Page2().UserClick(IDC_SAVE));
                break;
            case Step::kSettings:
                card_before = CardFiles();
                row.arm();
                ASSERT_TRUE(wizard_->UserClick(IDC_NET_SETTINGS));
                EXPECT_TRUE(settings_open_after_save_);
                break;
        }
        mk_host_fault_set(nullptr);
        volume_.reset();

        EXPECT_EQ(Shown(), std::vector<std::string>{Expected(row.message)});

        // The wizard stays where the user was; page 2 shows what it can still offer.
        const bool on_page2 = row.step == Step::kSearch || row.step == Step::kSave;
        EXPECT_EQ(wizard_->OnSearchPage(), on_page2);
        EXPECT_EQ(Page1().IsVisible(), !on_page2);
        EXPECT_EQ(Page2().Item(IDC_STATUS).Text(),
                  LoadAppString(row.ready ? AppText::kStatusSaveHint : AppText::kStatusSearchHint));
        EXPECT_EQ(Page2().Item(IDC_RESULTS).ItemCount(), row.rows);
        EXPECT_EQ(Page2().Item(IDC_SAVE).IsEnabled(), row.ready);
        EXPECT_EQ(Page2().ResultsReady(), row.ready);
        EXPECT_FALSE(Page2().Saved());
        EXPECT_EQ(std::count(dialogs_.begin(), dialogs_.end(), kSaveProgressDialog), row.copied ? 1 : 0);

        // The card: export.dat as the unit wrote it, nothing added beside it, an old import.dat whole.
        EXPECT_EQ(fixture::read_bytes(export_path_), export_bytes_);
        std::map<std::string, std::string> card_after = CardFiles();
        std::map<std::string, std::string> card_expected = card_before;
        if (row.import == Import::kNew) card_expected["UNIT/import.dat"] = fixture::read_file(work);
        EXPECT_EQ(card_after, card_expected);
        EXPECT_EQ(card_after.count("UNIT/import.dat") == 1, row.import != Import::kNone);

        // The work file, and no replacement of it left behind.
        EXPECT_EQ(FileExists(work), row.work != Work::kNone);
        EXPECT_FALSE(FileExists(work + ".new"));
        if (row.work != Work::kNone) {
            std::vector<uint8_t> bytes = fixture::read_bytes(work);
            unit_sim::CheckOptions first;
            first.final = false;
            if (row.work == Work::kUnfinished) {
                // The first header (no count, no size) is still in place: the unit would take none of
                // the records behind it.
                EXPECT_EQ(unit_sim::check_import(bytes, keys_, first).record_count, 0u);
                ASSERT_GE(bytes.size(), unit_sim::k_header_size);
                FinalHeader(bytes, uint32_t(row.records));
            }
            // The records are whole.
            unit_sim::ImportFile file = unit_sim::check_import(bytes, keys_);
            EXPECT_TRUE(file.findings.empty()) << ::testing::PrintToString(file.findings);
            EXPECT_EQ(file.records.size(), size_t(row.records));
        }
        if (!work_before.empty() && row.work == Work::kFinished) {
            EXPECT_EQ(fixture::read_bytes(work), work_before);
        }

        EXPECT_EQ(fixture::read_file(install_ + "/Wovi.ini"), ini_before_);
        EXPECT_FALSE(FileExists(install_ + "/Wovi.ini.tmp"));
        StopServices();
    }
}

}  // namespace
