// Opening web links with the desktop's opener.
//
// Only http and https links are opened. The opener (xdg-open) runs as a process of its own with the
// link as its one argument: no shell reads the text.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// True for "http://" or "https://" (any letter case) followed by a host, with no spaces or control
// characters anywhere.
bool IsOpenableLink(std::string_view url);
// Starts the opener for the link; false when the link is refused or the process cannot start.
bool OpenLink(std::string_view url);
// The program started by OpenLink ("xdg-open", looked up in PATH); tests point it at a stand-in.
void SetLinkOpener(std::string program);

}  // namespace platform
