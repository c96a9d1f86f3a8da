// Page 1 of the wizard: where the user names the export.dat that the in-car unit wrote to the memory
// card, typed in, chosen in the file dialog or dropped on the path field.
#pragma once

#include <string>
#include <vector>

#include "app/small_controls.h"
#include "app/ui/dialog.h"

inline constexpr int IDD_EXPORT_FILE_PAGE = 105;
inline constexpr int IDC_EXPORT_PATH = 1006;
inline constexpr int IDC_BROWSE = 1005;
inline constexpr int IDC_EXPORT_INSTRUCTION = 1041;

ui::DialogTemplate ExportFilePageTemplate();

// The filter of the file dialog as the framework's filter text.
std::string ExportFileFilter();

// True for an absolute path naming a regular file (asked without opening it, so a FIFO never blocks).
bool IsAbsoluteRegularFile(const std::string& path);

class CExportFilePage : public ui::Dialog {
  public:
    explicit CExportFilePage(ui::Dialog* wizard);

    bool OnInitDialog() override;
    // Enter and Esc reach the wizard, never the page.
    void OnOK() override {}
    void OnCancel() override {}
    void OnDropFiles(int id, const std::vector<std::string>& paths) override;

    void OnBrowse();
    std::string ExportPath() { return Item(IDC_EXPORT_PATH).Text(); }

  private:
    CColorStatic instruction_;
};
