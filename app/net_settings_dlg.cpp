// The network settings dialog: loading, the enabling rules and the checked save.
#include "app/net_settings_dlg.h"

#include "app/images.h"
#include "app/message_catalogue.h"

namespace {

// Starts at 0, so an index the config rejects reads as unchecked.
int32_t IntSetting(const CNetConfig& config, int index) {
    int32_t value = 0;
    config.GetNetSetting(index, value);
    return value;
}

std::string TextSetting(const CNetConfig& config, int index) {
    std::string value;
    config.GetNetSetting(index, value);
    return value;
}

}  // namespace

ui::DialogTemplate CNetSettingsDlg::MakeTemplate() {
    using ui::ControlKind;
    return {
        kNetSettingsDialog,
        "ネットワーク接続設定",
        250,
        190,
        {
            {ui::IDOK, ControlKind::PushButton, "設定", {137, 170, 50, 14}, ui::kDefaultButton},
            {ui::IDCANCEL, ControlKind::PushButton, "キャンセル", {193, 170, 50, 14}, 0},
            {0, ControlKind::Static, "インターネットへ接続する方法を設定してください。", {7, 7, 236, 12}, 0},
            {kNetUseSystemCheck, ControlKind::CheckBox, "システムのプロキシ設定を使用", {7, 24, 236, 12}, 0},
            {kNetLanRadio, ControlKind::RadioButton, "LAN接続を使用", {17, 41, 220, 12}, ui::kGroup},
            {kNetDialUpRadio, ControlKind::RadioButton, "ダイアルアップ接続を使用", {17, 56, 220, 12}, 0},
            {kNetEntryCombo, ControlKind::ComboBox, "", {29, 71, 190, 14}, ui::kSorted | ui::kGroup},
            {kNetAutoCheck,
             ControlKind::CheckBox,
             "タイトル取得の完了時に回線を自動で切断",
             {29, 89, 210, 12},
             0},
            {kNetProxyCheck, ControlKind::CheckBox, "プロキシサーバーを使用", {17, 106, 220, 12}, 0},
            {0, ControlKind::Static, "サーバー", {29, 124, 44, 12}, 0},
            {kNetProxyEdit, ControlKind::Edit, "", {77, 122, 142, 14}, 0},
            {0, ControlKind::Static, "ポート番号", {29, 142, 44, 12}, 0},
            {kNetPortEdit, ControlKind::Edit, "", {77, 140, 50, 14}, ui::kDigitsOnly},
        }};
}

CNetSettingsDlg::CNetSettingsDlg(std::string ini_path, platform::DialUp& dialup, ui::Dialog* parent)
    : ui::Dialog(MakeTemplate(), parent), config_(std::move(ini_path), dialup) {}

// The phone-book combo and the auto-hang-up box need both the master enable and the dial-up radio.
// The proxy fields need the master enable and the proxy check. Example: enable true, LAN checked,
// proxy unchecked leaves only the two radios and the proxy check enabled.
void CNetSettingsDlg::EnableOwnSettings(bool enable) {
    Item(kNetLanRadio).Enable(enable);
    Item(kNetDialUpRadio).Enable(enable);
    Item(kNetProxyCheck).Enable(enable);
    bool dial_up = enable && Item(kNetDialUpRadio).Check() == 1;
    Item(kNetEntryCombo).Enable(dial_up);
    Item(kNetAutoCheck).Enable(dial_up);
    bool proxy = enable && Item(kNetProxyCheck).Check() == 1;
    Item(kNetProxyEdit).Enable(proxy);
    Item(kNetPortEdit).Enable(proxy);
}

// Runs once before the dialog shows. The combo is filled before anything else, because
// FindStringExact below searches only the listed names.
bool CNetSettingsDlg::OnInitDialog() {
    SetIcon(FindImageResource(kIconImage));
    ui::Control& combo = Item(kNetEntryCombo);
    combo.DeleteAllItems();
    std::vector<std::string> entries;
    if (config_.EnumRasEntries(entries))
        for (const auto& entry : entries) combo.AddString(entry);

    // Exactly one radio is checked: any value other than 1 selects dial-up.
    bool lan = IntSetting(config_, kNetLan) == 1;
    Item(kNetLanRadio).SetCheck(lan);
    Item(kNetDialUpRadio).SetCheck(!lan);
    Item(kNetAutoCheck).SetCheck(IntSetting(config_, kNetAutoConnect) == 1);
    Item(kNetProxyCheck).SetCheck(IntSetting(config_, kNetUseProxy) == 1);

    int at = combo.FindStringExact(-1, TextSetting(config_, kNetRemote));
    // A stored entry missing from the phone book, or an empty one, falls back to the first listed
    // entry.
    combo.SetCurSel(at >= 0 ? at : 0);

    Item(kNetProxyEdit).SetText(TextSetting(config_, kNetProxy));
    // The stored port is shown normalised: "08080x" appears as "8080", and a text not starting
    // with a digit appears empty.
    auto port = LeadingPortDigits(TextSetting(config_, kNetPort));
    Item(kNetPortEdit).SetText(port ? std::to_string(*port) : std::string());

    // Applied last, because EnableOwnSettings reads the radio and proxy checks set above.
    bool use_system = IntSetting(config_, kNetUseSystem) == 1;
    Item(kNetUseSystemCheck).SetCheck(use_system);
    EnableOwnSettings(!use_system);
    return true;
}

bool CNetSettingsDlg::OnCommand(int id, int code) {
    if (code == ui::BN_CLICKED) {
        switch (id) {
            case kNetUseSystemCheck:
                EnableOwnSettings(Item(kNetUseSystemCheck).Check() != 1);
                return true;
            // This case does not consult the system-proxy check. It relies on the radios being
            // clickable only while own settings are enabled.
            case kNetLanRadio:
            case kNetDialUpRadio: {
                bool dial_up = id == kNetDialUpRadio;
                Item(kNetEntryCombo).Enable(dial_up);
                Item(kNetAutoCheck).Enable(dial_up);
                return true;
            }
            case kNetProxyCheck: {
                bool proxy = Item(kNetProxyCheck).Check() == 1;
                Item(kNetProxyEdit).Enable(proxy);
                Item(kNetPortEdit).Enable(proxy);
                return true;
            }
            default:
                break;
        }
    }
    // Other commands, including the IDOK and IDCANCEL buttons, go to the base dialog.
    return ui::Dialog::OnCommand(id, code);
}

void CNetSettingsDlg::OnOK() {
    // Every check first: a refused save leaves Wovi.ini as it was.
    ui::Control& combo = Item(kNetEntryCombo);
    bool has_entry = combo.CurSel() >= 0;
    // A missing entry blocks saving only when the combo is enabled, that is, when dial-up is
    // chosen and system settings are off.
    if (!has_entry && combo.IsEnabled()) {
        ShowAppMessage(this, AppMessage::kDialUpNotSet);
        return;
    }
    ui::Control& proxy = Item(kNetProxyEdit);
    ui::Control& port = Item(kNetPortEdit);
    std::string proxy_text = proxy.Text();
    std::string port_text = port.Text();
    if (proxy.IsEnabled() && proxy_text.empty()) {
        ShowAppMessage(this, AppMessage::kProxyNotSet);
        return;
    }
    if (port.IsEnabled()) {
        auto value = LeadingPortDigits(port_text);
        // Example: "70000" parses to 70000, which exceeds 65535, so it is refused with the proxy
        // message, the same one used for an empty server.
        if (port_text.empty() || !value || *value > kMaxProxyPort) {
            ShowAppMessage(this, AppMessage::kProxyNotSet);
            return;
        }
    }

    // Each setting replaces Wovi.ini whole. One that cannot be stored stops the save with the file
    // access message and keeps the dialog open, so that a full or failing disk is not taken for a
    // save; the settings stored before it stay stored.
    bool stored = (!has_entry || config_.SetNetSetting(kNetRemote, combo.ItemText(combo.CurSel()))) &&
                  config_.SetNetSetting(kNetLan, int32_t(Item(kNetLanRadio).Check())) &&
                  config_.SetNetSetting(kNetAutoConnect, int32_t(Item(kNetAutoCheck).Check())) &&
                  config_.SetNetSetting(kNetProxy, proxy_text) &&
                  config_.SetNetSetting(kNetPort, port_text) &&
                  config_.SetNetSetting(kNetUseProxy, int32_t(Item(kNetProxyCheck).Check())) &&
                  config_.SetNetSetting(kNetUseSystem, int32_t(Item(kNetUseSystemCheck).Check()));
    if (!stored) {
        ShowAppMessage(this, AppMessage::kFileAccessFailed);
        return;
    }
    // Reached only after every write succeeded.
    EndDialog(ui::IDOK);
}
