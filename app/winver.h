// The operating-system class that chooses where the connection setup reads the browser's default
// dial-up entry: 2 stands for the current systems, the only kind this program runs on.
#pragma once

constexpr int GetWinVersionClass() { return 2; }
