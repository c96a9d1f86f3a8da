// Cover presenters and the picture control: the list's width, the cover area, and what each kind of
// image shows.
#include <gtest/gtest.h>

#include "app/cover_presenter.h"
#include "app/picture_control.h"
#include "app/tests/picture_util.h"
#include "app/ui/headless/headless.h"

namespace {

constexpr int kList = 1004, kPicture = 1046, kFrame = 1048, kLabel = 1049;

// The search page's list with its cover area, as the page lays it out.
ui::DialogTemplate PageTemplate() {
    return {131,
            "",
            345,
            264,
            {
                {kList, ui::ControlKind::ListView, "", {7, 40, 330, 130}, 0},
                {kPicture, ui::ControlKind::Picture, "", {220, 40, 113, 113}, ui::kHidden},
                {kFrame, ui::ControlKind::Frame, "", {220, 40, 113, 113}, 0},
                {kLabel, ui::ControlKind::Static, "No Image", {230, 90, 93, 12}, 0},
            }};
}

std::unique_ptr<CDiscEntry> EntryWith(const std::vector<uint8_t>& image) {
    auto entry = std::make_unique<CDiscEntry>();
    entry->Add(image.empty() ? nullptr : image.data(), uint32_t(image.size()));
    return entry;
}

TEST(CoverPresenter, ArtNarrowsTheListAndPlainGivesItsWidthBack) {
    ui::HeadlessBackend backend;
    ui::Dialog page(PageTemplate());
    const ui::Rect full = page.Item(kList).WindowRect();

    CCoverPresenterArt art;
    art.Init(&page, kList, kPicture, kFrame, kLabel);
    EXPECT_EQ(page.Item(kList).WindowRect().width, full.width - 180);
    EXPECT_EQ(page.Item(kList).WindowRect().height, full.height);
    for (int id : {kPicture, kFrame, kLabel}) EXPECT_TRUE(page.Item(id).IsVisible()) << id;
    EXPECT_EQ(page.Item(kPicture).WindowRect().width, kCoverSize);
    EXPECT_EQ(page.Item(kFrame).WindowRect().height, kCoverSize);
    EXPECT_EQ(page.Item(kLabel).TextColor(), kNoImageColor);
    EXPECT_EQ(page.Item(kLabel).GetFont().height, 14);
    EXPECT_TRUE(page.Item(kLabel).GetFont().bold);

    // A second art Init (the next Next to page 2) starts from the saved full size, not the narrowed one.
    CCoverPresenterArt again;
    again.Init(&page, kList, kPicture, kFrame, kLabel);
    EXPECT_EQ(page.Item(kList).WindowRect().width, full.width - 180);

    CCoverPresenterPlain plain;
    plain.Init(&page, kList, kPicture, kFrame, kLabel);
    EXPECT_EQ(page.Item(kList).WindowRect(), full);
    EXPECT_FALSE(page.Item(kFrame).IsVisible());
    EXPECT_FALSE(page.Item(kLabel).IsVisible());
    EXPECT_FALSE(page.Item(kPicture).IsVisible());
}

TEST(CoverPresenter, ShowDecidesByThePicture) {
    ui::HeadlessBackend backend;
    ui::Dialog page(PageTemplate());
    CCoverPresenterArt art;
    art.Init(&page, kList, kPicture, kFrame, kLabel);

    const std::vector<uint8_t> not_a_picture = {'G', 'I', 'F', 'x', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    CDiscList list;
    list.Add(EntryWith(fixture::MakeGif(150, 120)));  // row 0
    list.Add(EntryWith({}));                          // row 1: the match had no cover
    list.Add(EntryWith(not_a_picture));               // row 2
    list.Add(EntryWith(fixture::MakeGif(400, 300)));  // row 3: larger than the cover area
    list.Add(EntryWith(fixture::MakeGif(170, 170)));  // row 4: exactly the cover area

    struct Case {
        int row;
        bool image;
        int width, height;  // of picture and frame
    };
    const Case cases[] = {
        {0, true, 150, 120}, {1, false, 170, 170}, {2, false, 170, 170},
        {3, true, 170, 128}, {4, true, 170, 170},  {9, false, 170, 170},  // a row without an entry
    };
    for (const auto& c : cases) {
        // Every row starts from a shown cover, so a row without one must take it away.
        art.Show(0, &list);
        art.Show(c.row, &list);
        SCOPED_TRACE(c.row);
        EXPECT_EQ(page.Item(kPicture).HasImage(), c.image);
        EXPECT_EQ(page.Item(kLabel).IsVisible(), !c.image);
        EXPECT_EQ(page.Item(kFrame).WindowRect().width, c.width);
        EXPECT_EQ(page.Item(kFrame).WindowRect().height, c.height);
        if (c.image) {
            EXPECT_EQ(page.Item(kPicture).WindowRect().width, c.width);
            EXPECT_EQ(page.Item(kPicture).WindowRect().height, c.height);
        }
    }
    // The picture keeps the cover's own bytes; only its drawing is scaled.
    art.Show(3, &list);
    EXPECT_EQ(page.Item(kPicture).ImageBytes(), fixture::MakeGif(400, 300));

    art.Clear();
    EXPECT_FALSE(page.Item(kPicture).HasImage());
    EXPECT_TRUE(page.Item(kLabel).IsVisible());
    EXPECT_EQ(page.Item(kFrame).WindowRect().width, kCoverSize);

    // The choose-title dialog's art presenter shows a match's cover and clears it the same way.
    CSelectCoverPresenterArt select;
    select.Init(&page, kList, kPicture, kFrame, kLabel);
    auto entry = EntryWith(fixture::MakeGif(150, 120));
    select.Show(0, entry.get());
    EXPECT_TRUE(page.Item(kPicture).HasImage());
    EXPECT_EQ(page.Item(kFrame).WindowRect().width, 150);
    select.Clear();
    EXPECT_FALSE(page.Item(kPicture).HasImage());
    EXPECT_TRUE(page.Item(kLabel).IsVisible());
    EXPECT_EQ(page.Item(kFrame).WindowRect().width, kCoverSize);
}

TEST(CoverPresenter, FitCoverSizeKeepsTheAspectRatio) {
    struct Case {
        int w, h, fit_w, fit_h;
    };
    const Case cases[] = {{170, 170, 170, 170}, {1, 1, 1, 1},      {171, 170, 170, 169},
                          {300, 600, 85, 170},  {2000, 1, 170, 1}, {170, 400, 72, 170}};
    for (const auto& c : cases) {
        ui::ImageSize fit = FitCoverSize(c.w, c.h);
        EXPECT_EQ(fit.width, c.fit_w) << c.w << "x" << c.h;
        EXPECT_EQ(fit.height, c.fit_h) << c.w << "x" << c.h;
    }
}

}  // namespace
