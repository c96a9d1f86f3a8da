// The network settings dialog (130): how the program reaches the Internet, kept in [NETCONF] of
// Wovi.ini. Opened by the wizard's connection-settings button.
//
// "設定" checks every input first and writes only when all of them pass; "キャンセル" and a failed
// check write nothing. A setting that cannot be written shows the file access message and keeps the
// dialog open.
#pragma once

#include <string>

#include "app/net_config.h"
#include "app/ui/dialog.h"

inline constexpr int kNetSettingsDialog = 130;
inline constexpr int kNetUseSystemCheck = 1009;
inline constexpr int kNetLanRadio = 1010;
inline constexpr int kNetDialUpRadio = 1011;
inline constexpr int kNetEntryCombo = 1012;
inline constexpr int kNetAutoCheck = 1013;
inline constexpr int kNetProxyCheck = 1014;
inline constexpr int kNetProxyEdit = 1015;
inline constexpr int kNetPortEdit = 1016;

class CNetSettingsDlg : public ui::Dialog {
  public:
    // ini_path: Wovi.ini of the install folder; dialup: the phone book's service
    // (platform::SystemDialUp() in the program).
    CNetSettingsDlg(std::string ini_path, platform::DialUp& dialup, ui::Dialog* parent);

    static ui::DialogTemplate MakeTemplate();

    bool OnInitDialog() override;
    bool OnCommand(int id, int code) override;
    void OnOK() override;

  private:
    void EnableOwnSettings(bool enable);
    CNetConfig config_;
};
