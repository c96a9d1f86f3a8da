// Reads the pixel size of a GIF or JPEG image from its header, without decoding the picture.
//
// The headless backend uses it where the Qt backend decodes: a picture control takes the size of its
// image, and bytes that are no GIF or JPEG give no size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace ui {

struct ProbedSize {
    int width = 0;
    int height = 0;
};

// GIF: the logical screen size of a "GIF87a"/"GIF89a" header followed by at least one image
// descriptor. JPEG: the size of the first start-of-frame segment. Zero sizes give nothing.
std::optional<ProbedSize> ProbeImageSize(std::span<const uint8_t> bytes);

}  // namespace ui
