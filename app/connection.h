// Setting up the connection for a search and taking it down afterwards, from the settings of
// Wovi.ini: the system's proxy, the program's own proxy, or a dial-up connection.
#pragma once

#include <cstdint>
#include <string>

#include "app/dialup_dlg.h"

// Called by the search button on the user-interface thread. Returns 1 when the search may go on, with
// the proxy to use (empty host and port 0: none); anything else means no search (0: failed with its
// message shown, 2: the user closed the dial-up dialog). A proxy port above 65535 gives kProxyNotSet.
int ConnectForSearch(CDialUpDlg& dialup, std::string& proxy_host, uint32_t& proxy_port);
// Called when the search has ended: hangs up the program's own dial-up connection, if any.
void DisconnectAfterSearch(CDialUpDlg& dialup);
