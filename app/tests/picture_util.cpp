// A minimal GIF writer: one colour, coded so that the code width never grows (a clear code after
// every second pixel), which keeps it short and valid for any decoder.
#include "app/tests/picture_util.h"

#include <algorithm>

namespace fixture {

std::vector<uint8_t> MakeGif(int width, int height) {
    std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
    auto u16 = [&](int v) {
        g.push_back(uint8_t(v & 0xFF));
        g.push_back(uint8_t(v >> 8 & 0xFF));
    };
    u16(width);
    u16(height);
    g.insert(g.end(), {0x80, 0, 0, 0x30, 0x60, 0xA0, 0xFF, 0xFF, 0xFF});  // two colours
    g.push_back(0x2C);
    u16(0);
    u16(0);
    u16(width);
    u16(height);
    g.push_back(0);
    g.push_back(2);  // minimum code size: literals 0..3, clear 4, end 5, 3-bit codes

    std::vector<uint8_t> data;
    uint32_t bits = 0;
    int count = 0;
    auto put = [&](uint32_t code) {
        bits |= code << count;
        count += 3;
        while (count >= 8) {
            data.push_back(uint8_t(bits & 0xFF));
            bits >>= 8;
            count -= 8;
        }
    };
    long pixels = long(width) * height;
    for (long i = 0; i < pixels; ++i) {
        if (i % 2 == 0) put(4);
        put(0);
    }
    put(5);
    if (count > 0) data.push_back(uint8_t(bits & 0xFF));
    for (size_t at = 0; at < data.size(); at += 255) {
        size_t n = std::min<size_t>(255, data.size() - at);
        g.push_back(uint8_t(n));
        g.insert(g.end(), data.begin() + long(at), data.begin() + long(at + n));
    }
    g.push_back(0);
    g.push_back(0x3B);
    return g;
}

}  // namespace fixture
