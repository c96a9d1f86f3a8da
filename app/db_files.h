// The four local database files, generated from data/ at build time and built into the program. The
// wizard writes them to the install folder when it opens and deletes them when it closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint32_t kDbMtdbCgm = 141;
inline constexpr uint32_t kDbMtdbCgx = 142;
inline constexpr uint32_t kDbMklists = 144;
inline constexpr uint32_t kDbElists = 145;

// The bytes of a database resource; empty for an id without one.
std::span<const uint8_t> FindDbResource(uint32_t id);
