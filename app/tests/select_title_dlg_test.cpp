// The choose-title dialog: its rows, the ways to choose, the ways that must not end it, and the covers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/select_title_dlg.h"
#include "app/tests/picture_util.h"
#include "app/ui/headless/headless.h"
#include "frontend/profile.h"

namespace {

// Client profiles with and without covers.
constexpr uint32_t kCoverProfile = 4;
constexpr uint32_t kPlainProfile = 5;

// Three matches as the front end hands them out; the last has no texts at all.
struct ThreeMatches {
    ThreeMatches() {
        zeta.title = const_cast<char*>("Zeta");
        zeta.artist = const_cast<char*>("Artist A");
        alpha.title = const_cast<char*>("アルファ");
        alpha.artist = const_cast<char*>("歌手");
    }
    mk_api_album zeta{}, alpha{}, empty{};
    const mk_api_album* list[3] = {&zeta, &alpha, &empty};
};

// Covers of the three matches: the second one has none.
std::unique_ptr<CDiscEntry> Covers() {
    auto entry = std::make_unique<CDiscEntry>();
    auto a = fixture::MakeGif(150, 120);
    auto c = fixture::MakeGif(60, 60);
    entry->Add(a.data(), uint32_t(a.size()));
    entry->Add(nullptr, 0);
    entry->Add(c.data(), uint32_t(c.size()));
    return entry;
}

TEST(SelectTitle, RowsInMatchOrderWithCoverMarks) {
    ASSERT_NE(mk_profile_cover_art_enabled(kCoverProfile), 0u);
    ASSERT_EQ(mk_profile_cover_art_enabled(kPlainProfile), 0u);
    ui::HeadlessBackend backend;
    ThreeMatches matches;
    auto covers = Covers();
    std::vector<std::string> rows;
    int selected = -2;
    backend.SetModalResponder([&](ui::Dialog& d) {
        ui::Control& list = d.Item(kSelectList);
        for (int i = 0; i < list.ItemCount(); ++i) rows.push_back(list.ItemText(i));
        selected = list.CurSel();
        d.UserClick(ui::IDOK);
    });
    CSelectTitleDlg dlg(matches.list, 3, kCoverProfile, covers.get(), nullptr);
    EXPECT_EQ(dlg.DoModal(), 0);
    // The list sorts what is added; the rows must still come in the front end's order.
    EXPECT_EQ(rows, (std::vector<std::string>{"[*]Zeta / Artist A", "アルファ / 歌手", "[*] / "}));
    EXPECT_EQ(selected, 0);
    EXPECT_EQ(dlg.Caption(), "タイトルの選択");

    // Without a disc entry no row is marked.
    rows.clear();
    CSelectTitleDlg bare(matches.list, 3, kPlainProfile, nullptr, nullptr);
    EXPECT_EQ(bare.DoModal(), 0);
    EXPECT_EQ(rows[0], "Zeta / Artist A");
}

TEST(SelectTitle, ChoosingEndsTheDialogAndEscOrCloseDoNot) {
    struct Case {
        const char* name;
        std::function<void(ui::Dialog&)> act;
        int result;
    };
    const Case cases[] = {
        {"button untouched", [](ui::Dialog& d) { d.UserClick(ui::IDOK); }, 0},
        {"select then Enter",
         [](ui::Dialog& d) {
             d.UserSelect(kSelectList, 2);
             d.UserEnter();
         },
         2},
        {"double click", [](ui::Dialog& d) { d.UserDoubleClick(kSelectList, 1); }, 1},
        {"Esc and close first",
         [](ui::Dialog& d) {
             d.UserEscape();
             d.UserClose();
             EXPECT_FALSE(d.ModalEnded());
             d.UserSelect(kSelectList, 1);
             d.UserClick(ui::IDOK);
         },
         1},
        {"selection cleared",
         [](ui::Dialog& d) {
             d.Item(kSelectList).SetCurSel(-1);
             d.UserClick(ui::IDOK);
         },
         0},
    };
    for (const auto& c : cases) {
        ui::HeadlessBackend backend;
        backend.SetModalResponder(c.act);
        ThreeMatches matches;
        CSelectTitleDlg dlg(matches.list, 3, kPlainProfile, nullptr, nullptr);
        EXPECT_EQ(dlg.DoModal(), c.result) << c.name;
        EXPECT_TRUE(backend.Messages().empty()) << c.name;
    }
}

TEST(SelectTitle, RunFromTheWorkerWithCovers) {
    ui::HeadlessBackend backend;
    auto covers = Covers();
    int list_width = 0;
    struct Seen {
        bool image, label;
        int frame_width;
    };
    std::vector<Seen> seen;
    auto look = [&](ui::Dialog& d) {
        seen.push_back({d.Item(kSelectPicture).HasImage(), d.Item(kSelectNoImage).IsVisible(),
                        d.Item(kSelectFrame).WindowRect().width});
    };
    backend.SetModalResponder([&](ui::Dialog& d) {
        list_width = d.Item(kSelectList).WindowRect().width;
        look(d);  // match 0's cover at the start
        d.UserSelect(kSelectList, 1);
        look(d);
        d.UserSelect(kSelectList, 2);
        look(d);
        d.UserClick(ui::IDOK);
    });

    // The search worker runs the dialog from its own thread while the user-interface thread pumps.
    int result = -1;
    std::atomic<bool> done{false};
    ThreeMatches matches;
    CSelectTitleDlg dlg(matches.list, 3, kCoverProfile, covers.get(), nullptr);
    std::thread worker([&] {
        result = dlg.DoModal();
        done = true;
    });
    EXPECT_TRUE(backend.PumpUntil([&] { return done.load(); }));
    worker.join();

    EXPECT_EQ(result, 2);
    EXPECT_EQ(list_width, ui::DluToPixels(286) - 180);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].image);
    EXPECT_FALSE(seen[0].label);
    EXPECT_EQ(seen[0].frame_width, 150);
    EXPECT_FALSE(seen[1].image);  // no cover: "No Image" in an empty 170 x 170 frame
    EXPECT_TRUE(seen[1].label);
    EXPECT_EQ(seen[1].frame_width, 170);
    EXPECT_TRUE(seen[2].image);
    EXPECT_EQ(seen[2].frame_width, 60);
}

}  // namespace
