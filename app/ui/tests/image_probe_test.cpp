// Sizes read from GIF and JPEG headers, and the headers that give none.
#include <gtest/gtest.h>

#include "app/ui/headless/image_probe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a GIF89a header: the six signature bytes, then screen width and height as little-endian
// pairs (300 would become 44, 1), then three zero bytes. Byte 10 is therefore the flags byte, and
// rest follows the 13-byte header.
Bytes Gif(uint16_t w, uint16_t h, Bytes rest) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
               0,   0,   0};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// An image descriptor whose width and height fields hold 7 and 9. These are the sizes the probe
// must fall back to when the screen size is zero.
const Bytes kDescriptor = {0x2C, 0, 0, 0, 0, 7, 0, 9, 0, 0};

// Prefixes the start-of-image marker, so each case lists only the segments that follow it.
Bytes Jpeg(Bytes segments) {
    Bytes b = {0xFF, 0xD8};
    b.insert(b.end(), segments.begin(), segments.end());
    return b;
}

// An APP0 segment whose length of 4 counts its own two length bytes plus 'J' and 'F'. The probe
// must step over exactly these bytes to reach the next marker.
const Bytes kApp0 = {0xFF, 0xE0, 0x00, 0x04, 'J', 'F'};
// A progressive frame header (0xC2) of length 11: precision 8, then height 0x0078 = 120 and width
// 0x0096 = 150 as big-endian pairs, then one component.
const Bytes kSof2 = {0xFF, 0xC2, 0x00, 0x0B, 8, 0x00, 120, 0x00, 150, 1, 1, 0x11, 0};

TEST(ImageProbe, SizesAndRefusals) {
    Bytes gct = Gif(20, 10, {});
    gct[10] = 0x80;  // global colour table of 2 entries
    // The two three-byte colour entries sit between the header and the descriptor, so the probe
    // must skip 6 bytes to find it.
    gct.insert(gct.end(), {0, 0, 0, 255, 255, 255});
    gct.insert(gct.end(), kDescriptor.begin(), kDescriptor.end());
    Bytes extension = Gif(20, 10, {0x21, 0xF9, 4, 1, 0, 0, 0, 0});
    extension.insert(extension.end(), kDescriptor.begin(), kDescriptor.end());
    Bytes app_then_sof = kApp0;
    app_then_sof.insert(app_then_sof.end(), kSof2.begin(), kSof2.end());

    struct Case {
        const char* name;
        Bytes bytes;
        int width, height;  // 0: no size
    };
    // A width of 0 marks data the probe must refuse; any other width means both sizes are
    // compared.
    const Case cases[] = {
        {"gif screen size", Gif(150, 120, kDescriptor), 150, 120},
        {"gif without screen size takes the first image's", Gif(0, 0, kDescriptor), 7, 9},
        {"gif after its colour table", gct, 20, 10},
        {"gif after an extension", extension, 20, 10},
        {"gif without any image", Gif(20, 10, {0x3B}), 0, 0},
        {"gif with a cut extension", Gif(20, 10, {0x21, 0xF9, 4, 1}), 0, 0},
        {"gif colour table past the end",
         [] {
             Bytes g = Gif(2, 2, {});
             // Sets the colour table flag with size bits 7, which announces 256 entries (768
             // bytes) that the 13 bytes of data cannot hold.
             g[10] = 0x87;
             return g;
         }(),
         0, 0},
        {"jpeg progressive frame after an app segment", Jpeg(app_then_sof), 150, 120},
        {"jpeg scan before any frame", Jpeg({0xFF, 0xDA, 0x00, 0x02}), 0, 0},
        {"jpeg segment longer than the data", Jpeg({0xFF, 0xE0, 0x40, 0x00, 1, 2}), 0, 0},
        {"jpeg frame of zero width", Jpeg({0xFF, 0xC0, 0x00, 0x0B, 8, 0, 5, 0, 0, 1, 1, 0x11, 0}), 0, 0},
        {"png is not taken", {0x89, 'P', 'N', 'G', 13, 10, 26, 10}, 0, 0},
        {"empty", {}, 0, 0},
    };
    // SCOPED_TRACE tags any failure with the case name, since every case runs inside one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto size = ui::ProbeImageSize(c.bytes);
        if (c.width == 0) {
            EXPECT_FALSE(size);
            continue;
        }
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, c.width);
        EXPECT_EQ(size->height, c.height);
    }
}

}  // namespace
