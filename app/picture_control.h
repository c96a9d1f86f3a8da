// The picture control that shows a cover image from memory bytes, and the black frame drawn around it.
//
// Both wrap a control of a dialog (a Picture and a Frame control of app/ui). A picture takes the
// decoded image's pixel size as its client size; an image larger than the cover area (170 x 170) is
// drawn scaled down to fit it, keeping its aspect ratio. The bytes themselves are never changed.
#pragma once

#include <cstdint>
#include <optional>

#include "app/ui/dialog.h"

// Side of the square area a cover is shown in, in pixels.
inline constexpr int kCoverSize = 170;

// The pixel size of GIF or JPEG bytes, or nothing for null, empty or undecodable bytes.
std::optional<ui::ImageSize> LoadPictureFromMemory(const uint8_t* data, uint32_t size);

// The size an image of width x height is drawn at: its own up to 170 x 170, otherwise scaled down to
// fit 170 x 170 with the aspect ratio kept (never below 1 pixel).
ui::ImageSize FitCoverSize(int width, int height);

class CPictureControl {
  public:
    CPictureControl() = default;
    virtual ~CPictureControl() = default;
    void Attach(ui::Dialog& dialog, int id);
    ui::Control* GetControl() const { return control_; }

    // Shows the picture of the bytes and gives the control its drawing size; (null, 0) empties it.
    // True when a picture is shown now; false for empty bytes and for bytes that are no picture (the
    // control is then empty).
    bool SetImage(const uint8_t* data, uint32_t size);
    // Resizes the control so that its client area is width x height, keeping its position.
    void SetClientSize(int width, int height);

  private:
    ui::Control* control_ = nullptr;
};

class CPictureFrame {
  public:
    CPictureFrame() = default;
    virtual ~CPictureFrame() = default;
    void Attach(ui::Dialog& dialog, int id);
    ui::Control* GetControl() const { return control_; }
    void SetClientSize(int width, int height);

  private:
    ui::Control* control_ = nullptr;
};
