#include "app/search_page.h"

#include <sys/stat.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/connection.h"
#include "app/cover_presenter.h"
#include "app/dialup_dlg.h"
#include "app/export_file_page.h"
#include "app/images.h"
#include "app/key_block.h"
#include "app/main_wizard_dlg.h"
#include "app/message_catalogue.h"
#include "app/msgbox_closer.h"
#include "app/platform/dialup.h"
#include "app/platform/volume.h"
#include "app/resource_images.h"
#include "app/save_import.h"
#include "app/search_worker.h"
#include "app/select_title_dlg.h"
#include "app/strings.h"
#include "app/ui/backend.h"
#include "dtdb/client.h"
#include "frontend/api.h"
#include "frontend/card.h"
#include "frontend/profile.h"
#include "kit/runtime/socket.h"

namespace {

constexpr ui::ColorRef kStatusColor = 0x00FF0000;  // blue
// Character height of the status line in pixels. The page was laid out for a proportional Gothic;
// our CJK font sets kana and punctuation a full em wide, so at 16 pixels the save hint alone is wider
// than the whole page. At 14 every status line fits the label on the lines its own text gives.
constexpr int kStatusFontHeight = 14;

// The resolved path, device and inode of a file; false when it cannot be found.
bool FileIdentity(const std::string& path, std::string& resolved, dev_t& device, ino_t& inode) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return false;
    resolved = real;
    std::free(real);
    struct stat st;
    if (::stat(resolved.c_str(), &st) != 0) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

}  // namespace

// A choice the worker asked for. The user-interface thread answers it, or abandons it when the page
// goes; the worker waits until one of the two has happened.
struct CSearchPage::PendingChoice {
    std::condition_variable answered;
    std::optional<int> answer;  // under the page's choice_mutex_
    bool abandoned = false;     // likewise
};

ui::DialogTemplate SearchPageTemplate() {
    using ui::ControlKind;
    // clang-format off
    return {IDD_SEARCH_PAGE,
            "",
            345,
            264,
            {
                {IDC_STATUS, ControlKind::Static,
                 "タイトル検索ボタンを押し、音楽情報データベースから\r\nタイトル情報を取得してください。",
                 {10, 4, 325, 38}, ui::kMultiline},
                {IDC_RESULTS, ControlKind::ListView, "", {10, 46, 325, 144}, 0},
                {IDC_COVER_FRAME, ControlKind::Frame, "", {222, 46, 113, 113}, ui::kHidden},
                {IDC_COVER, ControlKind::Picture, "", {222, 46, 113, 113}, ui::kHidden},
                {IDC_NO_IMAGE, ControlKind::Static, "No Image", {222, 97, 113, 12}, ui::kCentered | ui::kHidden},
                // Below the progress label, left of the buttons: it covers no row of the list.
                {IDC_SEARCH_LOGO, ControlKind::Picture, "", {10, 224, 134, 40}, ui::kHidden},
                {IDC_PROGRESS, ControlKind::Progress, "", {10, 198, 325, 12}, 0},
                {IDC_PROGRESS_LABEL, ControlKind::Static, "", {10, 213, 325, 10}, ui::kCentered},
                {IDC_SEARCH, ControlKind::PushButton, "タイトル検索", {194, 236, 70, 18}, 0},
                {IDC_SAVE, ControlKind::PushButton, "保存", {268, 236, 66, 18}, ui::kDisabled},
            }};
    // clang-format on
}

CSearchPage::CSearchPage(CMainWizardDlg* wizard, std::string install_folder)
    : ui::Dialog(SearchPageTemplate(), wizard), wizard_(wizard), install_folder_(std::move(install_folder)) {
    OnCommandId(IDC_SEARCH, ui::BN_CLICKED, [this] { OnSearch(); });
    OnCommandId(IDC_SAVE, ui::BN_CLICKED, [this] { OnSave(); });
    OnNotifyId(IDC_RESULTS, ui::LVN_ITEMCHANGED, [this](const ui::Notify& n) { OnResultItemChanged(n); });
    OnMessageId(kSearchDoneMessage, [this](uintptr_t, intptr_t result) { return OnSearchDone(result); });
    dialup_ = std::make_unique<CDialUpDlg>(install_folder_ + "/Wovi.ini", platform::SystemDialUp(), this);
}

CSearchPage::~CSearchPage() { StopWorker(); }

bool CSearchPage::OnInitDialog() {
    status_.Attach(*this, IDC_STATUS);
    status_.SetFontParams(-kStatusFontHeight, -1, 0, 0, 1);
    status_.SetTextColor(kStatusColor);
    ui::Font fixed;
    fixed.fixed = true;
    Item(IDC_PROGRESS_LABEL).SetFont(fixed);
    Item(IDC_COVER).Show(false);
    cover_.Attach(*this, IDC_COVER);
    frame_.Attach(*this, IDC_COVER_FRAME);
    no_image_.Attach(*this, IDC_NO_IMAGE);
    logo_.Attach(*this, IDC_SEARCH_LOGO);
    return true;
}

void CSearchPage::OnDestroy() {
    StopWorker();
    presenter_.reset();
}

void CSearchPage::CancelSearch() {
    mk_api_cancel_lookup();
    if (mk_profile_cover_art_enabled(profile_)) mk_api_cancel_cover_art();
    mk_net_cancel();
    cancel_.store(1);
    if (mk_profile_secondary_enabled(profile_)) dtdb_cancel();
}

void CSearchPage::StopWorker() {
    if (!worker_.joinable()) return;
    CancelSearch();
    {
        std::lock_guard lock(choice_mutex_);
        if (choice_) {
            choice_->abandoned = true;
            choice_->answered.notify_all();
        }
    }
    // What the worker still reports is posted to the page and dropped once the page is gone.
    worker_.join();
}

bool CSearchPage::ResultsBelongTo(const std::string& path) const {
    if (searched_path_.empty()) return true;
    std::string resolved;
    dev_t device = 0;
    ino_t inode = 0;
    return FileIdentity(path, resolved, device, inode) && resolved == searched_path_ &&
           device == searched_device_ && inode == searched_inode_;
}

void CSearchPage::OnSearch() {
    if (searching_) {
        // A search runs: the button asks whether to cancel it, once.
        AskToCancelSearch();
        return;
    }

    auto job = std::make_unique<CSearchJob>();
    mk_api_reset_cancel();
    if (presenter_) presenter_->Clear();
    AppMessage code = OpenExportFile(*job);
    if (code == AppMessage::kNone) code = ReadExportPackage(*job);
    if (code != AppMessage::kNone) {
        job.reset();  // export.dat is closed before the message shows
        ShowAppMessage(this, code);
        return;
    }
    ClearCoverPicture();
    if (ConnectForSearch(*dialup_, job->proxy_host, job->proxy_port) != ConnectResult::kConnected) return;
    StartWorker(std::move(job));
    ShowSearchRunning();
    DeleteOldImportFile();
}

void CSearchPage::AskToCancelSearch() {
    if (cancel_.load() == 1) return;
    if (ShowAppMessage(this, AppMessage::kCancelSearchQuestion) != ui::IDOK || !searching_) return;
    CancelSearch();
}

AppMessage CSearchPage::OpenExportFile(CSearchJob& job) {
    if (!IsAbsoluteRegularFile(export_path_)) return AppMessage::kExportFileMissing;
    job.export_file = mk_host_file_open(0, export_path_.c_str(), MK_HOST_READ);
    if (job.export_file == MK_HOST_NO_HANDLE) {
        mk_host_take_error(0);
        return AppMessage::kFileAccessFailed;
    }
    return AppMessage::kNone;
}

AppMessage CSearchPage::ReadExportPackage(CSearchJob& job) {
    // The package owner releases the unit id and the card's registration (the search uses the unit's
    // stored one instead); the key block goes with the job.
    mk_card_package package;
    mk_api_result read = package.read(job.export_file);
    job.key_block.reset(package.take_key_block());
    job.key_block_length = package.key_block_length();
    if (read != MK_API_OK) return MapSdkResult(read);
    const uint8_t* built_in = nullptr;
    uint32_t built_in_length = 0;
    if (!GetBuiltInKeyBlock(&built_in, &built_in_length) || job.key_block_length != built_in_length ||
        std::memcmp(job.key_block.get(), built_in, built_in_length) != 0)
        return AppMessage::kExportFileUnusable;
    const mk_card_package_header& header = package.header();
    if (mk_unit_format_from_code(header.format_code) < 0) return AppMessage::kNoImportFormat;

    job.import_format = mk_unit_format_from_code(header.format_code);
    unit_id_ = package.unit_id() ? package.unit_id() : "";
    mk_net_set_unit_id(unit_id_.c_str());
    // No memory for the copy that the search's requests carry.
    if (!mk_net_unit_id()) return AppMessage::kOutOfMemory;
    if (header.record_count == 0) return AppMessage::kNoDiscsInExport;
    job.disc_count = header.record_count;
    return AppMessage::kNone;
}

void CSearchPage::StartWorker(std::unique_ptr<CSearchJob> job) {
    job->work_path = install_folder_ + "/Wovi.tmp";
    job->unit_id = unit_id_;
    job->profile = profile_ = mk_profile_current();
    // The page's state for the new search is set up here, before the worker runs: it only appends.
    Item(IDC_RESULTS).DeleteAllItems();
    disc_list_.reset();
    if (mk_profile_cover_art_enabled(profile_)) disc_list_ = std::make_unique<CDiscList>();
    if (!FileIdentity(export_path_, searched_path_, searched_device_, searched_inode_))
        searched_path_ = export_path_;
    searched_card_root_ = platform::MountPointOf(searched_path_);
    searching_ = true;
    unsaved_results_ = false;
    saved_ = false;
    cancel_.store(0);
    if (worker_.joinable()) worker_.join();
    worker_ =
        std::thread(SearchThreadProc, std::move(job), std::ref<SearchReporter>(*this), std::cref(cancel_));
}

void CSearchPage::ShowSearchRunning() {
    Item(IDC_SEARCH).SetText(LoadAppString(AppText::kCancelButton));
    EnableWizardButtons(false);
    Item(IDC_SAVE).Enable(false);
    Item(IDC_STATUS).SetText(LoadAppString(AppText::kStatusSearching));
}

void CSearchPage::DeleteOldImportFile() {
    // The unit must not find an answer of an earlier search beside the new export.dat.
    mk_host_file_delete((mk_host_folder_of(searched_path_, MK_HOST_FOLDER_PREFIX) + "import.dat").c_str());
}

void CSearchPage::OnSave() {
    saved_ = false;
    std::string export_path = searched_path_.empty() ? export_path_ : searched_path_;
    std::string card_root =
        searched_path_.empty() ? platform::MountPointOf(export_path_) : searched_card_root_;
    saved_ = SaveImportFile(this, install_folder_ + "/Wovi.tmp", export_path, card_root, save_hold_) == 1;
}

intptr_t CSearchPage::OnSearchDone(intptr_t result) {
    // The worker posted this as its last step, its job released; the wizard is still disabled while
    // the search's message is shown.
    if (worker_.joinable()) worker_.join();
    ShowAppMessage(this, AppMessage(result));
    DisconnectAfterSearch(*dialup_);
    searching_ = false;
    CMsgBoxCloser::CloseFor(this);
    disc_total_ = 0;
    Item(IDC_PROGRESS).SetPos(0);
    Item(IDC_SEARCH).SetText(LoadAppString(AppText::kSearchButton));
    if (AppMessage(result) != AppMessage::kNone) {
        Item(IDC_STATUS).SetText(LoadAppString(AppText::kStatusSearchHint));
        results_ready_ = false;
        unsaved_results_ = false;
    } else {
        Item(IDC_STATUS).SetText(LoadAppString(AppText::kStatusSaveHint));
        Item(IDC_SAVE).Enable(true);
        results_ready_ = true;
        unsaved_results_ = true;
    }
    EnableWizardButtons(true);
    return 0;
}

void CSearchPage::OnResultItemChanged(const ui::Notify& notify) {
    if ((notify.changed & ui::LVIF_STATE) && (notify.new_state & ui::LVIS_SELECTED) && presenter_)
        presenter_->Show(notify.item, disc_list_.get());
}

void CSearchPage::EnableWizardButtons(bool enable) {
    if (!wizard_) return;
    for (int id : {IDC_NEXT_BACK, IDC_EXIT, IDC_NET_SETTINGS, IDC_ABOUT}) wizard_->Item(id).Enable(enable);
    wizard_->EnableClose(enable);
}

void CSearchPage::OnTimer(int id) {
    if (id == kLogoTimer) {
        Item(IDC_SEARCH_LOGO).Show(false);
        KillTimer(kLogoTimer);
    }
}

void CSearchPage::ResetSearchPage() {
    cancel_.store(0);
    results_ready_ = false;
    unsaved_results_ = false;
    saved_ = false;
    unit_id_.clear();
    presenter_.reset();
    disc_total_ = 0;
    Item(IDC_PROGRESS).SetPos(0);
    Item(IDC_PROGRESS_LABEL).SetText("");
    disc_list_.reset();
    Item(IDC_RESULTS).DeleteAllItems();
    Item(IDC_RESULTS).Invalidate();
    searched_path_.clear();
    searched_card_root_.clear();
    mk_host_file_delete((install_folder_ + "/Wovi.tmp").c_str());
}

void CSearchPage::ChooseCoverPresenter(uint32_t profile) {
    presenter_.reset();
    if (mk_profile_cover_art_enabled(profile))
        presenter_ = std::make_unique<CCoverPresenterArt>();
    else
        presenter_ = std::make_unique<CCoverPresenterPlain>();
    presenter_->Init(this, IDC_RESULTS, IDC_COVER, IDC_COVER_FRAME, IDC_NO_IMAGE);
}

void CSearchPage::ClearCoverPicture() {
    if (mk_profile_cover_art_enabled(mk_profile_current())) cover_.SetImage(nullptr, 0);
    Invalidate();
}

void CSearchPage::SearchStarted(uint32_t disc_count) {
    PostTask([this, disc_count] {
        InitProgress(disc_count);
        ShowSearchLogo();
    });
}

void CSearchPage::DiscWritten(int row, std::string text, std::unique_ptr<CDiscEntry> entry) {
    // A task is copied as it is posted: the entry travels in a shared holder, and goes with the task
    // when the page is gone first.
    auto images = std::make_shared<std::unique_ptr<CDiscEntry>>(std::move(entry));
    PostTask([this, row, text = std::move(text), images] {
        // The disc list's index is the row's, so the entry goes in before the row is shown.
        if (disc_list_ && *images) disc_list_->Add(std::move(*images));
        Item(IDC_RESULTS).InsertItem(row, text);
        SelectResultRow(row);
    });
}

void CSearchPage::DiscDone() {
    PostTask([this] { StepProgress(); });
}

int CSearchPage::ChooseMatch(const mk_api_album* const* albums, uint32_t count, uint32_t profile,
                             const CDiscEntry* entry) {
    auto choice = std::make_shared<PendingChoice>();
    std::unique_lock lock(choice_mutex_);
    choice_ = choice;
    lock.unlock();
    PostTask([this, choice, albums, count, profile, entry] {
        // An abandoned choice's matches may be gone already.
        {
            std::lock_guard guard(choice_mutex_);
            if (choice->abandoned) return;
        }
        CSelectTitleDlg select(albums, count, profile, entry, this);
        int chosen = select.DoModal();
        std::lock_guard guard(choice_mutex_);
        choice->answer = chosen;
        choice->answered.notify_all();
    });
    lock.lock();
    choice->answered.wait(lock, [&] { return choice->answer.has_value() || choice->abandoned; });
    choice_.reset();
    return choice->answer.value_or(0);
}

void CSearchPage::SearchEnded(AppMessage code) { PostMessage(kSearchDoneMessage, 0, intptr_t(code)); }

void CSearchPage::InitProgress(uint32_t count) {
    disc_total_ = uint16_t(count & 0xFFFF);
    ui::Control& bar = Item(IDC_PROGRESS);
    bar.SetPos(0);
    bar.SetRange(0, disc_total_);
    bar.SetStep(1);
    Item(IDC_PROGRESS_LABEL).SetText("( 0 / " + std::to_string(disc_total_) + " )");
}

void CSearchPage::StepProgress() {
    int previous = Item(IDC_PROGRESS).StepIt();
    Item(IDC_PROGRESS_LABEL)
        .SetText("( " + std::to_string(previous + 1) + " / " + std::to_string(disc_total_) + " )");
}

void CSearchPage::ShowSearchLogo() {
    if (const CResourceImage* logo = ResourceImageStore().Find(kSearchLogo))
        logo_.SetImage(logo->data.get(), logo->size);
    Item(IDC_SEARCH_LOGO).Show(true);
    SetTimer(kLogoTimer, kLogoMilliseconds);
}

void CSearchPage::SelectResultRow(int row) {
    ui::Control& list = Item(IDC_RESULTS);
    list.SetFocus();
    list.SetItemState(row, ui::LVIS_SELECTED | ui::LVIS_FOCUSED, ui::LVIS_SELECTED | ui::LVIS_FOCUSED);
    if (presenter_) presenter_->Show(row, disc_list_.get());
    list.EnsureVisible(row);
    list.Invalidate();
}
