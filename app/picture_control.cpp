// Picture control and picture frame over the controls of app/ui.
#include "app/picture_control.h"

#include <algorithm>
#include <span>

#include "app/ui/backend.h"

std::optional<ui::ImageSize> LoadPictureFromMemory(const uint8_t* data, uint32_t size) {
    if (data == nullptr || size < 1 || !ui::HasBackend()) return std::nullopt;
    return ui::CurrentBackend().DecodeImage(std::span<const uint8_t>(data, size));
}

ui::ImageSize FitCoverSize(int width, int height) {
    if (width <= kCoverSize && height <= kCoverSize) return {width, height};
    // The longer side becomes 170; the other is rounded to the nearest pixel.
    int w, h;
    if (width >= height) {
        w = kCoverSize;
        h = int((int64_t(height) * kCoverSize + width / 2) / width);
    } else {
        h = kCoverSize;
        w = int((int64_t(width) * kCoverSize + height / 2) / height);
    }
    return {std::max(1, w), std::max(1, h)};
}

void CPictureControl::Attach(ui::Dialog& dialog, int id) { control_ = &dialog.Item(id); }

bool CPictureControl::SetImage(const uint8_t* data, uint32_t size) {
    if (!control_) return false;
    auto decoded = LoadPictureFromMemory(data, size);
    if (!decoded) {
        control_->SetImage({});
        control_->Invalidate();
        return false;
    }
    // The control takes the image's own size; a large cover is then drawn scaled into the cover area.
    if (!control_->SetImage(std::span<const uint8_t>(data, size))) return false;
    ui::ImageSize shown = FitCoverSize(decoded->width, decoded->height);
    if (shown.width != decoded->width || shown.height != decoded->height)
        control_->SetClientSize(shown.width, shown.height);
    control_->Invalidate();
    return true;
}

void CPictureControl::SetClientSize(int width, int height) {
    if (control_) control_->SetClientSize(width, height);
}

void CPictureFrame::Attach(ui::Dialog& dialog, int id) { control_ = &dialog.Item(id); }

void CPictureFrame::SetClientSize(int width, int height) {
    if (control_) control_->SetClientSize(width, height);
}
