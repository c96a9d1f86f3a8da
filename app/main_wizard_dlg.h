// The main wizard: the program's only top-level window. It hosts page 1 (choosing export.dat) and
// page 2 (search and save) in one place, moves between them with one button, and carries the
// connection settings, the about box and the exit with its question. Leaving page 1 takes the unit's
// registration over from export.dat and selects the client profile of the unit's generation.
#pragma once

#include <memory>
#include <string>

#include "app/app_startup.h"
#include "app/ui/dialog.h"

class CExportFilePage;
class CSearchPage;

inline constexpr int IDD_MAIN_WIZARD = 102;
inline constexpr int IDC_ABOUT = 1018;
inline constexpr int IDC_NET_SETTINGS = 1017;
inline constexpr int IDC_NEXT_BACK = 1025;
inline constexpr int IDC_EXIT = 1026;
inline constexpr int IDC_HIDDEN_BACK = 1027;

// The dialog template of the wizard.
ui::DialogTemplate MainWizardTemplate();

class CMainWizardDlg : public ui::Dialog {
  public:
    explicit CMainWizardDlg(std::string install_folder, ui::Dialog* parent = nullptr);
    ~CMainWizardDlg() override;

    bool OnInitDialog() override;
    // Enter and Esc do not end the wizard.
    void OnOK() override {}
    void OnCancel() override {}
    // The keyboard path: a focused push button of a page reports its command here.
    bool OnCommand(int id, int code) override;
    // The close box asks as the exit button does.
    void OnClose() override { OnExitApp(); }
    void OnDestroy() override;

    void OnNextBack();
    void OnExitApp();
    void OnAbout();
    void OnNetSettings();

    CExportFilePage* ExportPage() const { return page1_.get(); }
    CSearchPage* SearchPage() const { return page2_.get(); }
    bool OnSearchPage() const { return on_page2_; }
    const std::string& InstallFolder() const { return install_folder_; }
    const WizardServices& Services() const { return services_; }

    // Path operations of the wizard, each doing nothing for a null path: whether a file or folder of
    // that name exists, and deleting a file (true when it was deleted).
    static bool FileExists(const char* path);
    static bool DeleteFile(const char* path);

  private:
    void PlacePage(ui::Dialog& page);

    std::string install_folder_;
    std::unique_ptr<CExportFilePage> page1_;
    std::unique_ptr<CSearchPage> page2_;
    bool on_page2_ = false;
    WizardServices services_;
};
