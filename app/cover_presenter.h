// Cover presenters: how a window with a result list shows the cover of the selected row.
//
// The plain variants belong to client profiles without cover art: they hide the picture, its frame
// and the "No Image" label and give the list its full width. The art variants narrow the list by
// 180 pixels (picture 170 plus a gap of 10) and show the cover of the selected row in a 170 x 170
// area, or the grey "No Image" label when there is none. One family serves the search page's result
// list (images from its CDiscList), the other the choose-title dialog (images from the CD's
// CDiscEntry).
//
// Each family remembers, for the whole process, the list's full client size as the first Init of its
// art variant found it, so that switching between profiles with and without cover art gives the list
// its full size back. Controls are reached through app/ui, so a presenter may run on a worker thread.
#pragma once

#include "app/disc_list.h"
#include "app/ui/dialog.h"

inline constexpr int kCoverGap = 10;
inline constexpr int kListNarrowing = 180;                 // picture plus gap
inline constexpr ui::ColorRef kNoImageColor = 0x009F9F9F;  // grey
inline constexpr int kNoImageFontHeight = 14;

// The operations of both families; Model is what Show takes its images from.
template <class Model>
class CoverPresenterBase {
  public:
    virtual ~CoverPresenterBase() = default;
    // Binds the presenter to the dialog's list, picture, frame and "No Image" label; a missing control
    // makes the presenter do nothing.
    virtual void Init(ui::Dialog* dialog, int list_id, int picture_id, int frame_id, int label_id) = 0;
    // Shows the image of index in the model (null: none).
    virtual void Show(int index, const Model* model) = 0;
    // Empties the picture and shows "No Image".
    virtual void Clear() = 0;

  protected:
    void Bind(ui::Dialog* dialog, int picture_id, int frame_id, int label_id) {
        dialog_ = dialog;
        picture_id_ = picture_id;
        frame_id_ = frame_id;
        label_id_ = label_id;
    }
    ui::Dialog* dialog_ = nullptr;
    int picture_id_ = 0;
    int frame_id_ = 0;
    int label_id_ = 0;
};

// The search page's family: Show takes the current image of the CDiscList's entry at the row.
class CCoverPresenter : public CoverPresenterBase<CDiscList> {};

class CCoverPresenterPlain : public CCoverPresenter {
  public:
    void Init(ui::Dialog* dialog, int list_id, int picture_id, int frame_id, int label_id) override;
    void Show(int, const CDiscList*) override {}
    void Clear() override {}
};

class CCoverPresenterArt : public CCoverPresenterPlain {
  public:
    void Init(ui::Dialog* dialog, int list_id, int picture_id, int frame_id, int label_id) override;
    void Show(int index, const CDiscList* model) override;
    void Clear() override;
};

// The choose-title dialog's family: Show takes image index of the CD's CDiscEntry.
class CSelectCoverPresenter : public CoverPresenterBase<CDiscEntry> {};

class CSelectCoverPresenterPlain : public CSelectCoverPresenter {
  public:
    void Init(ui::Dialog* dialog, int list_id, int picture_id, int frame_id, int label_id) override;
    void Show(int, const CDiscEntry*) override {}
    void Clear() override {}
};

class CSelectCoverPresenterArt : public CSelectCoverPresenterPlain {
  public:
    void Init(ui::Dialog* dialog, int list_id, int picture_id, int frame_id, int label_id) override;
    void Show(int index, const CDiscEntry* model) override;
    void Clear() override;
};
