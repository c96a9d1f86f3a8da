// The program's own images, drawn at build time and built into the program: the icon (128), the saving
// animation (136), the search logo (146) and the about-box logo (147), all GIF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint32_t kIconImage = 128;
inline constexpr uint32_t kSavingAnimation = 136;
inline constexpr uint32_t kSearchLogo = 146;
inline constexpr uint32_t kAboutLogo = 147;

// The bytes of an image resource; empty for an id without one.
std::span<const uint8_t> FindImageResource(uint32_t id);
