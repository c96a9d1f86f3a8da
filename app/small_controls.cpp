/*
 * Binds static controls to dialog items and gives them their looks. CColorStatic keeps its own
 * copy of the item's font and colour and pushes them to the control once it is attached.
 * CStaticBasic remembers the dialog and item and turns on the hand cursor. CLinkStatic builds on
 * that with an underline, the link colour and a click handler that records whether the open
 * succeeded.
 */
#include "app/small_controls.h"

#include <cstdlib>

#include "app/platform/links.h"

void CColorStatic::Attach(ui::Dialog& dialog, int id) {
    control_ = &dialog.Item(id);
    font_ = control_->GetFont();
}

// The height is stored as its absolute value, so -12 becomes 12. Bold is only ever switched on
// here, never cleared. Without an attached control the values are kept but not applied.
void CColorStatic::SetFontParams(int height, int width, int underline, int italic, int bold) {
    if (height != -1) font_.height = std::abs(height);
    if (width != -1) font_.width = width;
    font_.underline = underline != 0;
    font_.italic = italic != 0;
    if (bold == 1) font_.bold = true;
    color_ = kWindowTextColor;
    if (!control_) return;
    control_->SetFont(font_);
    control_->SetTextColor(color_);
}

void CColorStatic::SetTextColor(ui::ColorRef color) {
    color_ = color;
    if (!control_) return;
    control_->SetTextColor(color);
    control_->Invalidate();
}

CStaticBasic::~CStaticBasic() = default;

void CStaticBasic::Attach(ui::Dialog& dialog, int id) {
    dialog_ = &dialog;
    control_ = &dialog.Item(id);
    control_->SetHandCursor(true);
}

void CLinkStatic::Attach(ui::Dialog& dialog, int id) {
    CStaticBasic::Attach(dialog, id);
    ui::Font font = control_->GetFont();
    font.underline = true;
    control_->SetFont(font);
    control_->SetTextColor(kLinkColor);
    control_->Invalidate();
    dialog.OnCommandId(id, ui::STN_CLICKED, [this] { last_open_ = platform::OpenLink(control_->Text()); });
}
