// Setting up the connection for a search and taking it down afterwards, from the settings of
// Wovi.ini: the system's proxy, the program's own proxy, or a dial-up connection.
#pragma once

#include <cstdint>
#include <string>

#include "app/dialup_dlg.h"

// What the connection setup answers: only kConnected lets the search go on.
enum class ConnectResult : int {
    kFailed = 0,  // its message is shown
    kConnected = 1,
    kDialUpClosed = ui::IDCANCEL,  // the user closed the dial-up dialog
};

// Called by the search button on the user-interface thread. kConnected comes with the proxy to use
// (empty host and port 0: none). A proxy port above 65535 gives kProxyNotSet.
ConnectResult ConnectForSearch(CDialUpDlg& dialup, std::string& proxy_host, uint32_t& proxy_port);
// Called when the search has ended: hangs up the program's own dial-up connection, if any.
void DisconnectAfterSearch(CDialUpDlg& dialup);
