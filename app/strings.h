// The application's texts: button labels, status lines, dial-up progress and every message.
#pragma once

#include <cstdint>

inline constexpr uint32_t kFirstAppString = 101;
inline constexpr uint32_t kLastAppString = 148;

// The text of a string id (UTF-8, line breaks "\r\n"), or null for an id outside the table.
const char* LoadAppString(uint32_t id);
