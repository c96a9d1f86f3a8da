// GIF and JPEG header walk: every length is checked against the bytes that are there.
#include "app/ui/headless/image_probe.h"

#include <cstring>

namespace ui {

namespace {

std::optional<ProbedSize> ProbeGif(std::span<const uint8_t> b) {
    // Six signature bytes and the seven-byte screen descriptor come first; sizes are
    // little-endian.
    if (b.size() < 13) return std::nullopt;
    if (std::memcmp(b.data(), "GIF87a", 6) != 0 && std::memcmp(b.data(), "GIF89a", 6) != 0)
        return std::nullopt;
    int width = b[6] | b[7] << 8;
    int height = b[8] | b[9] << 8;
    size_t at = 13;
    // The flags byte's top bit marks a global colour table of 3 × 2^(n+1) bytes, where n is its
    // low three bits: n = 7 skips 768 bytes. A table running past the end leaves at beyond the
    // data, and the loop ends with no size.
    if (b[10] & 0x80) at += 3u * (2u << (b[10] & 7));
    while (at < b.size()) {
        uint8_t kind = b[at++];
        if (kind == 0x2C) {  // image descriptor: left, top, width, height, flags
            if (b.size() - at < 9) return std::nullopt;
            // A zero screen size falls back to the first image's own size, read after its left and
            // top fields.
            if (width == 0 || height == 0) {
                width = b[at + 4] | b[at + 5] << 8;
                height = b[at + 6] | b[at + 7] << 8;
            }
            if (width == 0 || height == 0) return std::nullopt;
            return ProbedSize{width, height};
        }
        if (kind != 0x21) return std::nullopt;  // trailer or garbage before any image
        if (at >= b.size()) return std::nullopt;
        ++at;       // extension label
        for (;;) {  // data sub-blocks up to the empty one
            if (at >= b.size()) return std::nullopt;
            uint8_t n = b[at++];
            if (n == 0) break;
            // at never exceeds b.size() here, so the subtraction cannot wrap.
            if (b.size() - at < n) return std::nullopt;
            at += n;
        }
    }
    return std::nullopt;
}

std::optional<ProbedSize> ProbeJpeg(std::span<const uint8_t> b) {
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    size_t at = 2;
    for (;;) {
        if (at >= b.size() || b[at] != 0xFF) return std::nullopt;
        while (at < b.size() && b[at] == 0xFF) ++at;  // fill bytes
        if (at >= b.size()) return std::nullopt;
        uint8_t marker = b[at++];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // end or scan before a frame
        if (b.size() - at < 2) return std::nullopt;
        // The big-endian length counts its own two bytes, so at += length lands on the next
        // marker. A length below 2 could not do that.
        size_t length = size_t(b[at]) << 8 | b[at + 1];
        if (length < 2 || b.size() - at < length) return std::nullopt;
        bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // The frame begins with a precision byte, then height, then width.
            if (length < 7) return std::nullopt;
            int height = b[at + 3] << 8 | b[at + 4];
            int width = b[at + 5] << 8 | b[at + 6];
            if (width == 0 || height == 0) return std::nullopt;
            return ProbedSize{width, height};
        }
        at += length;
    }
}

}  // namespace

std::optional<ProbedSize> ProbeImageSize(std::span<const uint8_t> bytes) {
    // A first byte of 'G' commits to the GIF reader. Anything else goes to the JPEG reader, which
    // refuses data not starting with FF D8.
    if (bytes.size() >= 3 && bytes[0] == 'G') return ProbeGif(bytes);
    return ProbeJpeg(bytes);
}

}  // namespace ui
