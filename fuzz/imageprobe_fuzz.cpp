// Any bytes through the GIF/JPEG size probe: no read past the end, and a size is never zero.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/ui/headless/image_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    auto probed = ui::ProbeImageSize(bytes);
    if (probed && (probed->width <= 0 || probed->height <= 0)) std::abort();
    return 0;
}
