// The connection setup before a search and the hang-up after it.
#include "app/connection.h"

#include "app/message_catalogue.h"
#include "app/net_config.h"
#include "app/platform/system_proxy.h"
#include "kit/runtime/socket.h"

ConnectResult ConnectForSearch(CDialUpDlg& dialup, std::string& proxy_host, uint32_t& proxy_port) {
    CNetConfig config(dialup.IniPath(), dialup.DialUpService());
    proxy_host.clear();
    proxy_port = 0;
    std::string entry;
    bool dial = false;

    int32_t use_system = 1;
    config.GetNetSetting(kNetUseSystem, use_system);
    if (use_system == 1) {
        mk_net_set_proxy_flag(1);
        if (auto proxy = platform::SystemProxy()) {
            proxy_host = proxy->host;
            proxy_port = proxy->port;
        }
        // The system never dials on its own here, so there is no default entry to dial.
        dial = platform::SystemAutodialEnabled();
    } else {
        mk_net_set_proxy_flag(0);
        int32_t use_proxy = 1, lan = 1;
        config.GetNetSetting(kNetUseProxy, use_proxy);
        config.GetNetSetting(kNetLan, lan);
        if (use_proxy == 1) {
            std::string host, port;
            config.GetNetSetting(kNetProxy, host);
            config.GetNetSetting(kNetPort, port);
            uint32_t value = LeadingPortDigits(port).value_or(0);
            if (value > kMaxProxyPort) {
                ShowAppMessage(dialup.Parent(), AppMessage::kProxyNotSet);
                return ConnectResult::kFailed;
            }
            proxy_host = host;
            proxy_port = value;
        }
        if (lan == 1) {
            config.DisableAutodial();
        } else {
            config.GetNetSetting(kNetRemote, entry);
            dial = true;
        }
    }
    if (!dial) return ConnectResult::kConnected;

    dialup.SetEntryToPreselect(entry);
    // The dial-up dialog ends connected, failed or closed, with the values of these names.
    const ConnectResult result = ConnectResult(dialup.DoModal());
    if (result != ConnectResult::kConnected) {
        proxy_host.clear();
        proxy_port = 0;
    }
    return result;
}

void DisconnectAfterSearch(CDialUpDlg& dialup) {
    if (dialup.Handle()) dialup.HangUpConnection();
    dialup.ClearHandle();
}
