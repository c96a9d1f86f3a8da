// The choose-title dialog (133): a CD has several matches, and the user picks one of them.
//
// The search worker builds it and runs DoModal from its own thread (app/ui hands the dialog to the
// user-interface thread while the worker waits); DoModal returns the chosen 0-based index. A choice is
// always made: Esc and the close box do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/cover_presenter.h"
#include "app/disc_list.h"
#include "app/picture_control.h"
#include "app/small_controls.h"
#include "app/ui/dialog.h"
#include "frontend/api.h"

// Control ids of dialog 133.
inline constexpr int kSelectTitleDialog = 133;
inline constexpr int kSelectInstruction = 1039;
inline constexpr int kSelectList = 1029;
inline constexpr int kSelectPicture = 1047;
inline constexpr int kSelectFrame = 1050;
inline constexpr int kSelectNoImage = 1051;

// The row of match i: "[*]" when the CD's image i has bytes, then "title / artist" in the front
// end's texts (UTF-8); a missing text counts as empty.
std::string SelectTitleRowText(const mk_api_album& match, const CDiscEntry* disc, int index);

class CSelectTitleDlg : public ui::Dialog {
  public:
    // matches: count albums in the front end's order (borrowed). profile: the client profile, which
    // decides whether covers are shown. disc: the CD's cover images, one per match (borrowed; may
    // be null). Both must outlive the dialog.
    CSelectTitleDlg(const mk_api_album* const* matches, uint32_t count, uint32_t profile,
                    const CDiscEntry* disc, ui::Dialog* parent);
    ~CSelectTitleDlg() override;

    static ui::DialogTemplate MakeTemplate();

    bool OnInitDialog() override;
    // "選択", Enter and a double click: ends with the selected row, or 0 when none is selected.
    void OnOK() override;
    // Esc and the close box: nothing.
    void OnCancel() override {}

    // Replaces the presenter by the variant for the profile, binds it and shows match 0's cover.
    void ChooseSelectPresenter(uint32_t profile);

  private:
    CColorStatic instruction_;
    CPictureControl picture_;
    CPictureFrame frame_;
    CColorStatic label_;
    const CDiscEntry* disc_;
    std::unique_ptr<CSelectCoverPresenter> presenter_;
    uint32_t count_;
    const mk_api_album* const* matches_;
    uint32_t profile_;
};
