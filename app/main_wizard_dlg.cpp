/*
 * Runs the wizard window, which hosts the export-file page and the search page as child dialogs in
 * the same place and switches between them with one Next/Back button. Going forward validates the
 * chosen export.dat, has the unit registration take it over, and keeps the search page's results
 * only for the same profile and file. The window also forwards the pages' button commands to them.
 * It opens the wizard services at initialisation, closes them at destruction, and deletes Wovi.tmp
 * on exit.
 */
#include "app/main_wizard_dlg.h"

#include "app/about_dlg.h"
#include "app/export_file_page.h"
#include "app/images.h"
#include "app/message_catalogue.h"
#include "app/net_settings_dlg.h"
#include "app/platform/dialup.h"
#include "app/search_page.h"
#include "app/strings.h"
#include "frontend/profile.h"
#include "frontend/unitreg.h"
#include "kit/runtime/hostfile.h"

ui::DialogTemplate MainWizardTemplate() {
    using ui::ControlKind;
    return {IDD_MAIN_WIZARD,
            "ソノラク",
            358,
            312,
            {
                {IDC_ABOUT, ControlKind::PushButton, "バージョン情報", {7, 287, 68, 16}, 0},
                {IDC_NET_SETTINGS, ControlKind::PushButton, "接続設定", {81, 287, 62, 16}, 0},
                {IDC_HIDDEN_BACK, ControlKind::PushButton, "戻る", {156, 287, 60, 16}, ui::kHidden},
                {IDC_NEXT_BACK, ControlKind::PushButton, "次へ", {222, 287, 60, 16}, 0},
                {IDC_EXIT, ControlKind::PushButton, "終了", {290, 287, 60, 16}, 0},
                {-1, ControlKind::EtchedLine, "", {7, 278, 344, 1}, 0},
            }};
}

CMainWizardDlg::CMainWizardDlg(std::string install_folder, ui::Dialog* parent)
    : ui::Dialog(MainWizardTemplate(), parent), install_folder_(std::move(install_folder)) {
    OnCommandId(IDC_ABOUT, ui::BN_CLICKED, [this] { OnAbout(); });
    OnCommandId(IDC_NET_SETTINGS, ui::BN_CLICKED, [this] { OnNetSettings(); });
    OnCommandId(IDC_NEXT_BACK, ui::BN_CLICKED, [this] { OnNextBack(); });
    OnCommandId(IDC_EXIT, ui::BN_CLICKED, [this] { OnExitApp(); });
    OnCommandId(IDC_HIDDEN_BACK, ui::BN_CLICKED, [] {});
}

CMainWizardDlg::~CMainWizardDlg() = default;

// Centres a page horizontally and puts it at the top. Example: a client width of 700 and a page
// width of 690 give x = 5.
void CMainWizardDlg::PlacePage(ui::Dialog& page) {
    ui::Rect rect = page.WindowRect();
    int x = (ClientSize().width - rect.width) / 2;
    page.Move({x, 0, rect.width, rect.height});
}

bool CMainWizardDlg::OnInitDialog() {
    SetIcon(FindImageResource(kIconImage));
    page1_ = std::make_unique<CExportFilePage>(this);
    page1_->Create(true);
    PlacePage(*page1_);
    page2_ = std::make_unique<CSearchPage>(this, install_folder_);
    page2_->Create(false);
    PlacePage(*page2_);
    on_page2_ = false;
    OpenWizardServices(this, install_folder_, services_);
    return false;
}

// With focus on page 1's browse button, Enter arrives as IDOK and opens the file dialog instead of
// any default action. Search, save and browse clicks reach the wizard and are passed to their
// page.
bool CMainWizardDlg::OnCommand(int id, int code) {
    if (code == ui::BN_CLICKED) {
        ui::Control* focus = Focus();
        if (id == ui::IDOK && focus && page1_ && &focus->Owner() == page1_.get() &&
            focus->Id() == IDC_BROWSE) {
            page1_->OnBrowse();
            return true;
        }
        if (id == IDC_SEARCH && page2_) {
            page2_->OnSearch();
            return true;
        }
        if (id == IDC_SAVE && page2_) {
            page2_->OnSave();
            return true;
        }
        if (id == IDC_BROWSE && page1_) {
            page1_->OnBrowse();
            return true;
        }
    }
    return ui::Dialog::OnCommand(id, code);
}

// The services are closed before the pages are destroyed; the pages are then released.
void CMainWizardDlg::OnDestroy() {
    CloseWizardServices(install_folder_, services_);
    if (page1_) page1_->DestroyWindow();
    if (page2_) page2_->DestroyWindow();
    page1_.reset();
    page2_.reset();
}

// Going back clears the cover picture and keeps the search results for a later forward step.
void CMainWizardDlg::OnNextBack() {
    if (!page1_ || !page2_) return;
    if (on_page2_) {
        page2_->ClearCoverPicture();
        page1_->Show(true);
        page2_->Show(false);
        Item(IDC_NEXT_BACK).SetText(LoadAppString(AppText::kNextButton));
        on_page2_ = false;
        return;
    }

    // The profile is read before the take-over, so a profile change caused by the take-over is
    // detected below.
    uint32_t profile_before = mk_profile_current();
    std::string path = page1_->ExportPath();
    if (path.empty()) {
        ShowAppMessage(this, AppMessage::kNoExportFileChosen);
        return;
    }
    // Only a regular file is read: a folder, a device or a FIFO would fail or block the take-over.
    if (!IsAbsoluteRegularFile(path)) {
        ShowAppMessage(this, AppMessage::kExportFileMissing);
        return;
    }
    mk_api_result taken = mk_unitreg_take_over(path.c_str());
    // MK_API_KIT is reported as a start failure and any other non-OK result as an unusable file.
    // In both cases the wizard stays on page 1.
    if (taken == MK_API_KIT) {
        ShowAppMessage(this, AppMessage::kStartFailed);
        return;
    }
    if (taken != MK_API_OK) {
        ShowAppMessage(this, AppMessage::kExportFileUnusable);
        return;
    }
    page2_->SetExportPath(path);
    // The results belong to the unit and to the file their search read.
    uint32_t profile = mk_profile_current();
    // Results survive only when the profile is unchanged and they were searched from this same
    // file; otherwise the search page starts over.
    if (profile != profile_before || !page2_->ResultsBelongTo(path)) page2_->ResetSearchPage();
    page2_->ChooseCoverPresenter(profile);

    page1_->Show(false);
    page2_->Show(true);
    Item(IDC_NEXT_BACK).SetText(LoadAppString(AppText::kBackButton));
    // Save is enabled only when results are ready; otherwise the status line shows the search
    // hint.
    if (!page2_->ResultsReady()) {
        page2_->Item(IDC_STATUS).SetText(LoadAppString(AppText::kStatusSearchHint));
        page2_->Item(IDC_SAVE).Enable(false);
    } else {
        page2_->Item(IDC_SAVE).Enable(true);
    }
    on_page2_ = true;
}

// With no unsaved results, kExitQuestion is asked. With unsaved results not yet saved,
// kExitUnsavedQuestion is asked. With results that are unsaved yet already saved, the program
// exits without asking.
void CMainWizardDlg::OnExitApp() {
    bool unsaved = page2_ && page2_->UnsavedResults();
    bool saved = page2_ && page2_->Saved();
    if (!unsaved) {
        if (ShowAppMessage(this, AppMessage::kExitQuestion) != ui::IDOK) return;
    } else if (!saved) {
        if (ShowAppMessage(this, AppMessage::kExitUnsavedQuestion) != ui::IDOK) return;
    }
    // Wovi.tmp is deleted without checking whether it exists, and the result is ignored.
    mk_host_file_delete((install_folder_ + "/Wovi.tmp").c_str());
    EndDialog(ui::IDOK);
}

void CMainWizardDlg::OnAbout() {
    CAboutDlg about(this);
    about.DoModal();
}

void CMainWizardDlg::OnNetSettings() {
    CNetSettingsDlg settings(install_folder_ + "/Wovi.ini", platform::SystemDialUp(), this);
    settings.DoModal();
}

// A null path gives false, and only a result of exactly 1 counts as existing.
bool CMainWizardDlg::FileExists(const char* path) { return path && mk_host_file_exists(path) == 1; }

// A null path gives false; success means the host delete returned MK_HOST_OK.
bool CMainWizardDlg::DeleteFile(const char* path) { return path && mk_host_file_delete(path) == MK_HOST_OK; }
