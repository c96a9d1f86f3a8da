// The choose-title dialog.
#include "app/select_title_dlg.h"

#include "app/images.h"
#include "frontend/profile.h"

namespace {

// Blue of the instruction text.
constexpr ui::ColorRef kInstructionColor = 0x00FF0000;

}  // namespace

// The "[*]" mark needs a disc, an image at the same index and at least one byte in it; for example
// a match titled "A" with no artist and a 10-byte image 0 gives "[*]A / ".
std::string SelectTitleRowText(const mk_api_album& match, const CDiscEntry* disc, int index) {
    std::string row;
    const CByteBuffer* image = disc ? disc->GetAt(index) : nullptr;
    if (image && image->GetData() && image->GetSize() > 0) row = "[*]";
    if (match.title) row += match.title;
    row += " / ";
    if (match.artist) row += match.artist;
    return row;
}

ui::DialogTemplate CSelectTitleDlg::MakeTemplate() {
    using ui::ControlKind;
    // The right part holds the cover area (170 x 170 pixels from x = 270) beside the narrowed list.
    return {kSelectTitleDialog,
            "タイトルの選択",
            300,
            172,
            {
                {ui::IDOK, ControlKind::PushButton, "選択", {243, 152, 50, 14}, ui::kDefaultButton},
                {kSelectInstruction,
                 ControlKind::Static,
                 "タイトルが複数見つかりました。\r\n以下のリストからタイトルを選択してください。",
                 {7, 7, 286, 24},
                 ui::kMultiline},
                {kSelectList, ControlKind::ListBox, "", {7, 34, 286, 112}, ui::kNotify | ui::kSorted},
                {kSelectPicture, ControlKind::Picture, "", {180, 34, 113, 113}, ui::kHidden},
                {kSelectFrame, ControlKind::Frame, "", {180, 34, 113, 113}, 0},
                {kSelectNoImage, ControlKind::Static, "No Image", {190, 84, 93, 14}, ui::kCentered},
            }};
}

// A null match array forces the count to 0, so OnInitDialog then inserts no rows and the list
// stays empty.
CSelectTitleDlg::CSelectTitleDlg(const mk_api_album* const* matches, uint32_t count, uint32_t profile,
                                 const CDiscEntry* disc, ui::Dialog* parent)
    : ui::Dialog(MakeTemplate(), parent),
      disc_(disc),
      count_(matches ? count : 0),
      matches_(matches),
      profile_(profile) {
    // The presenter only exists once OnInitDialog has run ChooseSelectPresenter, so the guard
    // covers a change notice arriving before that. Each change shows the cover of the newly
    // selected row.
    OnCommandId(kSelectList, ui::LBN_SELCHANGE, [this] {
        if (presenter_) presenter_->Show(Item(kSelectList).CurSel(), disc_);
    });
    // A double click ends the dialog exactly as the select button does, with the row under the
    // selection.
    OnCommandId(kSelectList, ui::LBN_DBLCLK, [this] { OnOK(); });
}

CSelectTitleDlg::~CSelectTitleDlg() = default;

bool CSelectTitleDlg::OnInitDialog() {
    SetIcon(FindImageResource(kIconImage));
    instruction_.Attach(*this, kSelectInstruction);
    label_.Attach(*this, kSelectNoImage);
    instruction_.SetTextColor(kInstructionColor);

    // Rows go in at their match index so row i stays match i, which OnOK's index relies on; a null
    // match still takes its place as " / ".
    ui::Control& list = Item(kSelectList);
    list.DeleteAllItems();
    // Inserting by index keeps the front end's order although the list sorts what is added.
    for (uint32_t i = 0; i < count_; ++i)
        list.InsertItem(int(i), matches_[i] ? SelectTitleRowText(*matches_[i], disc_, int(i)) : " / ");
    // Row 0 is selected before the presenter shows match 0's cover, so the list and the cover
    // agree from the start.
    list.SetCurSel(0);

    picture_.Attach(*this, kSelectPicture);
    frame_.Attach(*this, kSelectFrame);
    ChooseSelectPresenter(profile_);
    return false;
}

// Assigning presenter_ destroys any earlier presenter, so calling this again swaps the cover
// variant cleanly for the new profile.
void CSelectTitleDlg::ChooseSelectPresenter(uint32_t profile) {
    if (mk_profile_cover_art_enabled(profile) != 0)
        presenter_ = std::make_unique<CSelectCoverPresenterArt>();
    else
        presenter_ = std::make_unique<CSelectCoverPresenterPlain>();
    presenter_->Init(this, kSelectList, kSelectPicture, kSelectFrame, kSelectNoImage);
    presenter_->Show(0, disc_);
}

// With no selection CurSel is negative and the dialog ends with 0, so the worker always gets an
// index that is never negative.
void CSelectTitleDlg::OnOK() {
    int selected = Item(kSelectList).CurSel();
    EndDialog(selected < 0 ? 0 : selected);
}
