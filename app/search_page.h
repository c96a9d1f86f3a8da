// Page 2 of the wizard: the search and the save. The search button reads the package of export.dat on
// the user-interface thread, sets up the connection and starts one search worker, which looks every
// CD up, lets the user choose among several matches and writes one title record per CD found to the
// work file Wovi.tmp. Each CD written becomes a row of the result list; the completion shows the
// search's message, re-enables the wizard and, after a search that ended well, the save button.
//
// The worker owns its job and reaches the page only through the page's SearchReporter, whose calls
// the page hands to the user-interface thread; so the page may be destroyed while a search runs: it
// cancels the search, answers a question the worker waits on, and waits for the worker to end.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/copy_worker.h"
#include "app/disc_list.h"
#include "app/picture_control.h"
#include "app/search_worker.h"
#include "app/small_controls.h"
#include "app/ui/dialog.h"

class CCoverPresenter;
class CDialUpDlg;
class CMainWizardDlg;

inline constexpr int IDD_SEARCH_PAGE = 131;
inline constexpr int IDC_STATUS = 1036;
inline constexpr int IDC_RESULTS = 1004;
inline constexpr int IDC_COVER = 1046;
inline constexpr int IDC_COVER_FRAME = 1048;
inline constexpr int IDC_NO_IMAGE = 1049;
inline constexpr int IDC_PROGRESS = 1007;
inline constexpr int IDC_PROGRESS_LABEL = 1008;
inline constexpr int IDC_SEARCH = 1000;
inline constexpr int IDC_SAVE = 1024;
inline constexpr int IDC_SEARCH_LOGO = 1052;

// The worker's result, posted to the page when it ends.
inline constexpr uint32_t kSearchDoneMessage = 0x8001;
// The search logo is shown this long at each search start.
inline constexpr int kLogoTimer = 1;
inline constexpr int kLogoMilliseconds = 5000;

ui::DialogTemplate SearchPageTemplate();

class CSearchPage : public ui::Dialog, private SearchReporter {
  public:
    CSearchPage(CMainWizardDlg* wizard, std::string install_folder);
    ~CSearchPage() override;

    bool OnInitDialog() override;
    // Enter and Esc reach the wizard, never the page.
    void OnOK() override {}
    void OnCancel() override {}
    void OnTimer(int id) override;
    void OnDestroy() override;

    // Starts a search, or asks whether to cancel the running one.
    void OnSearch();
    void OnSave();
    intptr_t OnSearchDone(intptr_t result);
    void OnResultItemChanged(const ui::Notify& notify);
    // Enables or disables the wizard's buttons and its close item.
    void EnableWizardButtons(bool enable);

    // Called by the wizard's Next when the unit's client profile (or the file) changed.
    void ResetSearchPage();
    void ChooseCoverPresenter(uint32_t profile);
    void ClearCoverPicture();

    void SetExportPath(std::string path) { export_path_ = std::move(path); }
    const std::string& ExportPath() const { return export_path_; }
    // True when no search has run since the last reset, or when path names the file that the last
    // search read (the same file, also through another name).
    bool ResultsBelongTo(const std::string& path) const;

    bool ResultsReady() const { return results_ready_; }
    bool UnsavedResults() const { return unsaved_results_; }
    bool Saved() const { return saved_; }
    bool Searching() const { return searching_; }
    const std::string& InstallFolder() const { return install_folder_; }
    // The wait of the saving dialog after a quick copy; tests make it instant.
    void SetSaveHold(HoldFunction hold) { save_hold_ = std::move(hold); }

  private:
    struct PendingChoice;

    // SearchReporter: called on the worker's thread, carried out on the user-interface thread.
    void SearchStarted(uint32_t disc_count) override;
    void DiscWritten(int row, std::string text, std::unique_ptr<CDiscEntry> entry) override;
    void DiscDone() override;
    int ChooseMatch(const mk_api_album* const* albums, uint32_t count, uint32_t profile,
                    const CDiscEntry* entry) override;
    void SearchEnded(AppMessage code) override;

    // The search button's steps: the cancel question while a search runs; else export.dat opened
    // and its package read into the job (a catalogue code when the search cannot start), the worker
    // started on the job, the page shown searching, and the import.dat of an earlier search deleted.
    void AskToCancelSearch();
    AppMessage OpenExportFile(CSearchJob& job);
    AppMessage ReadExportPackage(CSearchJob& job);
    void StartWorker(std::unique_ptr<CSearchJob> job);
    void ShowSearchRunning();
    void DeleteOldImportFile();
    // Cancels a running search as the cancel question's OK does.
    void CancelSearch();
    // Ends a running worker before the page goes: cancels its search, answers a choice it waits for
    // and waits for it. User-interface thread, not from inside the page's own choose-title dialog.
    void StopWorker();
    void InitProgress(uint32_t count);
    void StepProgress();
    void ShowSearchLogo();
    void SelectResultRow(int row);

    CMainWizardDlg* wizard_;
    std::string install_folder_;
    std::thread worker_;
    std::atomic<int> cancel_{0};
    std::string export_path_;
    std::atomic<bool> results_ready_{false};
    std::atomic<bool> unsaved_results_{false};
    std::atomic<bool> saved_{false};
    CColorStatic status_;
    std::unique_ptr<CDialUpDlg> dialup_;
    std::string unit_id_;
    std::unique_ptr<CCoverPresenter> presenter_;
    uint16_t disc_total_ = 0;
    bool searching_ = false;  // from the search's start to its completion
    uint32_t profile_ = 1;    // the client profile of the running search
    // The choice the worker waits for, while it waits.
    std::mutex choice_mutex_;
    std::shared_ptr<PendingChoice> choice_;
    std::unique_ptr<CDiscList> disc_list_;
    CPictureControl logo_;
    CPictureControl cover_;
    CPictureFrame frame_;
    CColorStatic no_image_;
    HoldFunction save_hold_;
    // The export.dat the results were read from (resolved path, device, inode); empty: no search.
    std::string searched_path_;
    dev_t searched_device_ = 0;
    ino_t searched_inode_ = 0;
    // Mount point of the volume that held it then: the card the save writes to.
    std::string searched_card_root_;
};
