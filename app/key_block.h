// The built-in key block: the 64 bytes that the key section of every genuine export.dat holds in
// plain text. Its value is configuration shared with the in-car unit: the "card_key_block" line of the
// installation settings.
#pragma once

#include <cstdint>

inline constexpr uint32_t kKeyBlockLength = 64;

// The key block (pointer and length 64), read from the settings at the first call; false when the
// settings lack a valid value (the pointer and length are then null and 0).
bool GetBuiltInKeyBlock(const uint8_t** data, uint32_t* length);
