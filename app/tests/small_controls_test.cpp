// Coloured statics, links, the message-box closer, the built-in key block and the built-in images.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/images.h"
#include "app/key_block.h"
#include "app/msgbox_closer.h"
#include "app/platform/links.h"
#include "app/small_controls.h"
#include "app/ui/headless/headless.h"
#include "app/ui/headless/image_probe.h"
#include "app/winver.h"
#include "kit/runtime/settings.h"
#include "testing/tempdir.h"

namespace {

// Both tests that use it build a fresh dialog from this template: item 1041 is a plain static for
// the colour test, and item 1018 carries ui::kNotify and holds a link text for the link test.
ui::DialogTemplate Template() {
    return {
        100,
        "ソノラクのバージョン情報",
        200,
        100,
        {{1041, ui::ControlKind::Static, "指定してください。", {5, 5, 150, 20}, 0},
         {1018, ui::ControlKind::Static, "https://www.example.com/about", {5, 30, 150, 10}, ui::kNotify}}};
}

TEST(SmallControls, ColorStaticFontAndColour) {
    ui::Dialog dlg(Template());
    CColorStatic text;
    text.Attach(dlg, 1041);
    text.SetTextColor(0x00FF0000);
    // A height of -16 is read back as 16, and a width of -1 leaves the width as it was, here 0; a
    // last argument of 1 turns bold on.
    text.SetFontParams(-16, -1, 0, 0, 1);
    ui::Font font = dlg.Item(1041).GetFont();
    EXPECT_EQ(font.height, 16);
    EXPECT_EQ(font.width, 0);  // -1 keeps it
    EXPECT_TRUE(font.bold);
    EXPECT_FALSE(font.underline);
    EXPECT_EQ(text.GetTextColor(), kWindowTextColor);  // the font change resets the colour to black
    // The colour is set again because the font change reset it, and this time it is read from the
    // dialog item itself rather than through the control.
    text.SetTextColor(0x00FF0000);
    EXPECT_EQ(dlg.Item(1041).TextColor(), 0x00FF0000u);
    text.SetFontParams(14, 7, 1, 1, 0);
    font = dlg.Item(1041).GetFont();
    EXPECT_EQ(font.height, 14);
    EXPECT_EQ(font.width, 7);
    EXPECT_TRUE(font.underline && font.italic && font.bold);  // bold stays from before
}

// A stand-in for the desktop's opener that records its arguments, one per line.
class LinkOpener : public ::testing::Test {
  protected:
    // Each test gets a shell script in its own temporary folder as the opener. It writes every
    // argument on its own line to a .part file and then renames that file, so the log appears
    // whole or not at all.
    void SetUp() override {
        log_ = dir_.file("args");
        std::string script =
            dir_.put("open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + log_ +
                                 ".part\nmv " + log_ + ".part " + log_ + "\n");
        ::chmod(script.c_str(), 0700);
        platform::SetLinkOpener(script);
    }
    // The opener goes back to xdg-open so that later tests in the same process use the desktop's
    // opener again.
    void TearDown() override { platform::SetLinkOpener("xdg-open"); }
    // Polls up to 800 times at 25 ms, about 20 seconds, because the opener runs apart from the
    // test; an empty result means the script never finished.
    std::string WaitForLog() {
        for (int i = 0; i < 800; ++i) {
            std::string s = dir_.read("args");
            if (!s.empty()) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return {};
    }
    fixture::TempDir dir_;
    std::string log_;
};

TEST_F(LinkOpener, LinkStaticLooksLikeALinkAndOpensItsText) {
    ui::HeadlessBackend backend;
    ui::Dialog dlg(Template());
    CLinkStatic link;
    link.Attach(dlg, 1018);
    // Creation of the window is asserted first, and the hand cursor, underline and link colour are
    // then checked on the created item.
    ASSERT_TRUE(dlg.Create(true));
    EXPECT_TRUE(dlg.Item(1018).HandCursor());
    EXPECT_TRUE(dlg.Item(1018).GetFont().underline);
    EXPECT_EQ(dlg.Item(1018).TextColor(), kLinkColor);

    // Shell characters reach the opener as plain text of its one argument.
    dlg.Item(1018).SetText("https://www.example.com/a;b&c=$(id)");
    EXPECT_TRUE(dlg.UserClick(1018));
    EXPECT_TRUE(link.LastOpenSucceeded());
    // The log holds exactly one line, so the whole text arrived as a single argument, neither
    // split nor substituted.
    EXPECT_EQ(WaitForLog(), "https://www.example.com/a;b&c=$(id)\n");

    // Each refused text is judged by LastOpenSucceeded alone; the opener's log is not read in this
    // loop.
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "-https://x", "https://",
                                "http://a b", "ftp://example.com/"}) {
        dlg.Item(1018).SetText(refused);
        dlg.UserClick(1018);
        EXPECT_FALSE(link.LastOpenSucceeded()) << refused;
    }
    // The check accepts an upper-case scheme and host, so case alone does not refuse a link.
    EXPECT_TRUE(platform::IsOpenableLink("HTTP://Example.com"));
    dlg.DestroyWindow();
}

TEST(SmallControls, MessageBoxCloserClosesTheBoxOfTheWindowOrItsParent) {
    ui::HeadlessBackend backend;
    // The stall timeout bounds how long the shown box may wait, so Stalled() being false at the
    // end shows that the closer ended the box.
    backend.SetStallTimeout(std::chrono::milliseconds(3000));
    ui::Dialog wizard({102, "ソノラク", 10, 10, {}});
    // The page is created with the wizard as its parent, and that parent link is what lets
    // CloseFor(&page) reach the wizard's box.
    ui::Dialog page({131, "", 10, 10, {}}, &wizard);
    ui::Dialog other({1, "", 10, 10, {}});
    wizard.Create(true);
    page.Create(true);
    std::vector<bool> closed;
    // The responder gives no answer of its own, so the box can end only through CloseFor. Both
    // calls happen while the box is shown, and only the second, through the page's parent, is
    // expected to close it.
    backend.SetMessageResponder([&](const ui::ShownMessage&) -> std::optional<int> {
        closed.push_back(CMsgBoxCloser::CloseFor(&other));  // not its box
        closed.push_back(CMsgBoxCloser::CloseFor(&page));   // the box of the page's parent
        return std::nullopt;
    });
    EXPECT_EQ(ui::MessageBox(&wizard, "q", "警告", 305), ui::IDCANCEL);
    EXPECT_EQ(closed, (std::vector<bool>{false, true}));
    EXPECT_TRUE(backend.Messages().back().closed_by_owner);
    EXPECT_FALSE(backend.Stalled());
    EXPECT_EQ(GetWinVersionClass(), 2);
}

TEST(SmallControls, KeyBlockComesFromTheSettings) {
    fixture::TempDir dir;
    std::string path = dir.file("settings.conf");
    std::string hex;
    for (int i = 0; i < 64; ++i) {
        char b[3];
        // Byte i is (i*7+3) & 0xFF, so byte 0 is 3 and byte 63 is 444 & 0xFF, which is 188.
        std::snprintf(b, sizeof b, "%02X", (i * 7 + 3) & 0xFF);
        hex += b;
    }
    // 126 hex digits give 63 bytes, and the comment line in front of the key must not disturb the
    // load.
    std::ofstream(path) << "# test values\ncard_key_block = " << hex.substr(0, 126) << "\n";
    ASSERT_EQ(mk_settings_load(path.c_str(), nullptr), 0u);
    // data and length start as junk values so the test can see that a refusal resets them to
    // nullptr and 0.
    const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
    uint32_t length = 9;
    EXPECT_FALSE(GetBuiltInKeyBlock(&data, &length));  // 63 bytes are no key block
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);

    std::ofstream(path) << "card_key_block = " << hex << "\n";
    ASSERT_EQ(mk_settings_load(path.c_str(), nullptr), 0u);
    ASSERT_TRUE(GetBuiltInKeyBlock(&data, &length));
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(data[0], 3);
    EXPECT_EQ(data[63], uint8_t(63 * 7 + 3));
    // The loaded settings are cleared so that the key block does not reach other tests in the
    // process.
    mk_settings_clear();
}

TEST(SmallControls, BuiltInImagesAreGifsOfTheirSizes) {
    struct Case {
        uint32_t id;
        int width, height;
    };
    for (const Case& c : {Case{kIconImage, 32, 32}, Case{kSavingAnimation, 160, 40},
                          Case{kSearchLogo, 200, 60}, Case{kAboutLogo, 240, 84}}) {
        auto bytes = FindImageResource(c.id);
        // At least 6 bytes are asserted before the first six are read as the GIF signature.
        ASSERT_GE(bytes.size(), 6u) << c.id;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 6), "GIF89a");
        auto size = ui::ProbeImageSize(bytes);
        ASSERT_TRUE(size) << c.id;
        EXPECT_EQ(size->width, c.width);
        EXPECT_EQ(size->height, c.height);
    }
    // An id with no built-in image gives an empty result rather than a failure.
    EXPECT_TRUE(FindImageResource(999).empty());
}

}  // namespace
