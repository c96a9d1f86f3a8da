// The install folder: where the program keeps Wovi.ini, its work file, the local database files and
// the service registration.
//
// It is "$XDG_DATA_HOME/Sonorak/PC Tool" (XDG_DATA_HOME defaults to ~/.local/share; a relative value is
// ignored). Missing folders are made with mode 0700, and both levels, "Sonorak" and "PC Tool", are kept
// at 0700: the per-unit registration folders are made beside "PC Tool" in "Sonorak".
#pragma once

#include <string>

namespace platform {

// Longest install folder the application's path buffers take (without terminator).
inline constexpr size_t kMaxInstallFolder = 255;

// The install folder, its folders made when missing (a failure to make them is not reported, as later
// file operations report it). False when no home folder can be found or the path is too long.
bool FindInstallFolder(std::string& folder);
// The install folder, or else the folder of the running program.
std::string GetAppFolder();

}  // namespace platform
