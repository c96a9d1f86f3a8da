// Cover presenters of the search page and of the choose-title dialog.
//
// Both families do the same with their controls; they differ in where the image comes from and in the
// list size they remember. The shared work is done by the helpers below on the controls by id.
#include "app/cover_presenter.h"

#include <optional>

#include "app/picture_control.h"

namespace {

// The list's full client size of each family, saved by the first Init of its art variant.
std::optional<ui::ImageSize> g_page_list_size;
std::optional<ui::ImageSize> g_select_list_size;

struct CoverControls {
    ui::Control* picture = nullptr;
    ui::Control* frame = nullptr;
    ui::Control* label = nullptr;
    bool Complete() const { return picture && frame && label; }
};

CoverControls Find(ui::Dialog* dialog, int picture_id, int frame_id, int label_id) {
    if (!dialog) return {};
    return {dialog->FindItem(picture_id), dialog->FindItem(frame_id), dialog->FindItem(label_id)};
}

void InitPlain(ui::Dialog* dialog, int list_id, int picture_id, int frame_id, int label_id,
               const std::optional<ui::ImageSize>& saved) {
    if (!dialog) return;
    ui::Control* list = dialog->FindItem(list_id);
    ui::Control* frame = dialog->FindItem(frame_id);
    if (!list || !frame) return;
    if (saved) list->SetClientSize(saved->width, saved->height);
    if (ui::Control* label = dialog->FindItem(label_id)) label->Show(false);
    frame->Show(false);
    // After an art presenter the picture still shows its last cover.
    if (ui::Control* picture = dialog->FindItem(picture_id)) picture->Show(false);
}

void InitArt(ui::Dialog* dialog, int list_id, int picture_id, int frame_id, int label_id,
             std::optional<ui::ImageSize>& saved) {
    CoverControls c = Find(dialog, picture_id, frame_id, label_id);
    ui::Control* list = dialog ? dialog->FindItem(list_id) : nullptr;
    if (!c.Complete() || !list) return;
    if (!saved) {
        ui::Rect r = list->WindowRect();
        saved = ui::ImageSize{r.width, r.height};
    }
    list->SetClientSize(saved->width - kListNarrowing, saved->height);
    c.picture->SetClientSize(kCoverSize, kCoverSize);
    c.picture->Show(true);
    c.frame->SetClientSize(kCoverSize, kCoverSize);
    c.frame->Show(true);
    ui::Font font = c.label->GetFont();
    font.height = kNoImageFontHeight;
    font.bold = true;
    c.label->SetFont(font);
    c.label->SetTextColor(kNoImageColor);
    c.label->Show(true);
}

// Shows image (null: none) in the cover area. The picture decides: bytes that are no picture show
// "No Image" like a match without a cover.
void ShowImage(ui::Dialog* dialog, int picture_id, int frame_id, int label_id, const CByteBuffer* image) {
    CoverControls c = Find(dialog, picture_id, frame_id, label_id);
    if (!c.Complete()) return;
    CPictureControl picture;
    picture.Attach(*dialog, picture_id);
    const uint8_t* data = image ? image->GetData() : nullptr;
    uint32_t size = image ? image->GetSize() : 0;
    if (picture.SetImage(data, size)) {
        c.label->Show(false);
        ui::Rect shown = c.picture->WindowRect();
        c.frame->SetClientSize(shown.width, shown.height);
        dialog->Invalidate();
        return;
    }
    c.frame->SetClientSize(kCoverSize, kCoverSize);
    c.label->Show(true);
    dialog->Invalidate();
}

}  // namespace

void CCoverPresenterPlain::Init(ui::Dialog* dialog, int list_id, int picture_id, int frame_id, int label_id) {
    Bind(dialog, picture_id, frame_id, label_id);
    InitPlain(dialog, list_id, picture_id, frame_id, label_id, g_page_list_size);
}

void CCoverPresenterArt::Init(ui::Dialog* dialog, int list_id, int picture_id, int frame_id, int label_id) {
    Bind(dialog, picture_id, frame_id, label_id);
    InitArt(dialog, list_id, picture_id, frame_id, label_id, g_page_list_size);
}

void CCoverPresenterArt::Show(int index, const CDiscList* model) {
    if (!model || index < 0 || index >= model->GetSize()) {
        ShowImage(dialog_, picture_id_, frame_id_, label_id_, nullptr);
        return;
    }
    ShowImage(dialog_, picture_id_, frame_id_, label_id_, model->CurrentImageAt(index));
}

void CCoverPresenterArt::Clear() { ShowImage(dialog_, picture_id_, frame_id_, label_id_, nullptr); }

void CSelectCoverPresenterPlain::Init(ui::Dialog* dialog, int list_id, int picture_id, int frame_id,
                                      int label_id) {
    Bind(dialog, picture_id, frame_id, label_id);
    InitPlain(dialog, list_id, picture_id, frame_id, label_id, g_select_list_size);
}

void CSelectCoverPresenterArt::Init(ui::Dialog* dialog, int list_id, int picture_id, int frame_id,
                                    int label_id) {
    Bind(dialog, picture_id, frame_id, label_id);
    InitArt(dialog, list_id, picture_id, frame_id, label_id, g_select_list_size);
}

void CSelectCoverPresenterArt::Show(int index, const CDiscEntry* model) {
    if (!model || index < 0 || index >= model->GetSize()) {
        ShowImage(dialog_, picture_id_, frame_id_, label_id_, nullptr);
        return;
    }
    ShowImage(dialog_, picture_id_, frame_id_, label_id_, model->GetAt(index));
}

void CSelectCoverPresenterArt::Clear() { ShowImage(dialog_, picture_id_, frame_id_, label_id_, nullptr); }
