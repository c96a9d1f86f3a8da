// Small real GIF images for the tests of the picture control, the presenters and the dialogs.
#pragma once

#include <cstdint>
#include <vector>

namespace fixture {

// A valid one-colour GIF of width x height pixels.
std::vector<uint8_t> MakeGif(int width, int height);

}  // namespace fixture
