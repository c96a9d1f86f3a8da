// The about box: the program's logo, version, the project's web link and the use terms.
#pragma once

#include "app/small_controls.h"
#include "app/ui/dialog.h"

inline constexpr int IDD_ABOUT = 100;
inline constexpr int IDC_ABOUT_LOGO = 1053;
inline constexpr int IDC_ABOUT_LINK = 1018;
inline constexpr int IDC_ABOUT_NOTICE = 1038;
inline constexpr int IDC_ABOUT_TERMS = 1044;

// The web address that the link opens.
inline constexpr const char* kProjectLink = "https://sonorak.example.org/";

ui::DialogTemplate AboutTemplate();

class CAboutDlg : public ui::Dialog {
  public:
    explicit CAboutDlg(ui::Dialog* parent);
    bool OnInitDialog() override;

  private:
    CLinkStatic link_;
};
