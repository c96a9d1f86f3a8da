// The UI layer on the headless backend: modal loops nested across threads, posted messages, message
// boxes answered by script or closed by their owner, keyboard routing, and the controls' behaviour.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "app/ui/headless/headless.h"
#include "app/ui/tests/probe_dialog.h"
#include "testing/tempdir.h"

using namespace probe;

namespace {

// A picture given these bytes is expected to measure 150 by 120 and to keep all of them,
// sizeof(kGif150x120), as its image bytes.
const uint8_t kGif150x120[] = {'G', 'I', 'F', '8', '9', 'a', 150, 0,    120,  0,    0x00, 0,    0,    0x2C, 0,
                               0,   0,   0,   150, 0,   120, 0,   0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};

// Each test gets a fresh headless backend, built in the fixture's constructor so it is in place
// before the test body makes any dialog.
class Headless : public ::testing::Test {
  protected:
    Headless() { ui.SetStallTimeout(std::chrono::milliseconds(5000)); }
    ui::HeadlessBackend ui;
};

TEST_F(Headless, WorkerDrivesControlsAsksAndRunsChooserFromItsThread) {
    ProbeDialog dlg;
    std::vector<std::string> chooser_rows;
    // The responder runs for every modal dialog the backend enters; template id 900 is treated as
    // the probe dialog itself and any other id as the chooser that the worker opens.
    ui.SetModalResponder([&](ui::Dialog& d) {
        if (d.Template().id == 900) {
            EXPECT_TRUE(d.UserClick(kStart));
            // Start must already be greyed when the click returns, before the responder gives
            // control back to the modal loop.
            EXPECT_FALSE(d.Item(kStart).IsEnabled());
        } else {
            // The chooser lists the rows in insertion order although its list box sorts, row 0 selected.
            for (int i = 0; i < d.Item(kEntries).ItemCount(); ++i)
                chooser_rows.push_back(d.Item(kEntries).ItemText(i));
            EXPECT_EQ(d.Item(kEntries).CurSel(), 0);
            // Row 2 is selected before Enter, so the chooser closes with that row chosen.
            EXPECT_TRUE(d.UserSelect(kEntries, 2));
            EXPECT_TRUE(d.UserEscape());  // Esc in the chooser does nothing
            EXPECT_TRUE(d.UserEnter());   // Enter presses the default button
        }
    });
    // Every box is answered with OK, so the worker's question goes on to the chooser; the next
    // test leaves this out and the chooser never opens.
    ui.SetMessageResponder([](const ui::ShownMessage&) { return std::optional<int>(ui::IDOK); });

    // DoModal returns only after the worker's question, its chooser and its completion have all
    // run inside the probe's loop.
    EXPECT_EQ(dlg.DoModal(), 12);
    EXPECT_FALSE(ui.Stalled());
    EXPECT_EQ(chooser_rows, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(dlg.Item(kProgress).Pos(), 3);
    EXPECT_EQ(dlg.Item(kList).ItemCount(), 3);
    EXPECT_EQ(dlg.Item(kList).ItemText(2), "row 2");
    EXPECT_EQ(dlg.Item(kStatus).Text(), "完了");
    // The log keeps one entry per box shown, with its owner, texts, style and the answer given.
    auto log = ui.Messages();
    ASSERT_EQ(log.size(), 1u);
    // The owner is the probe dialog, even though the question was asked from the worker's thread.
    EXPECT_EQ(log[0].owner, &dlg);
    EXPECT_EQ(log[0].text, "続けますか？");
    EXPECT_EQ(log[0].caption, "警告");
    EXPECT_EQ(log[0].style, 305u);
    EXPECT_EQ(log[0].result, ui::IDOK);
}

TEST_F(Headless, QuestionRefusedOnTheWorkerSkipsTheChooser) {
    ProbeDialog dlg;
    int modal_count = 0;
    ui.SetModalResponder([&](ui::Dialog& d) {
        ++modal_count;
        d.UserClick(kStart);
    });
    // No responder: the box takes its preselected button, Cancel.
    EXPECT_EQ(dlg.DoModal(), 0);
    // One modal entry only (the probe's own) shows that the refused question kept the chooser from
    // opening.
    EXPECT_EQ(modal_count, 1);
    ASSERT_EQ(ui.Messages().size(), 1u);
    EXPECT_EQ(ui.Messages()[0].result, ui::IDCANCEL);
}

TEST_F(Headless, CompletionArrivingInsideAnOpenQuestionClosesIt) {
    ProbeDialog dlg;
    dlg.worker_asks = false;
    dlg.hold_worker = true;
    ui.SetModalResponder([&](ui::Dialog& d) {
        // Dialog 901 is answered with Enter; every other modal dialog is the probe, whose Start is
        // clicked to launch the held worker.
        if (d.Template().id == 901) {
            d.UserEnter();
            return;
        }
        d.UserClick(kStart);
    });
    ui.SetMessageResponder([&](const ui::ShownMessage&) -> std::optional<int> {
        dlg.Release();  // the worker finishes while the question is open
        // Returning no answer leaves the box open, so only the worker's completion can close it.
        return std::nullopt;
    });
    // Ask once the worker's chooser has been answered.
    dlg.end_when_done = true;
    // The posted task runs inside the probe's modal loop; PumpUntil nests a loop there until the
    // chooser has gone (one modal dialog left) and Start is greyed, and only then asks the
    // question.
    ui.Post([&] {
        ui.PumpUntil([&] { return ui.ModalDialogs().size() == 1 && !dlg.Item(kStart).IsEnabled(); });
        dlg.UserClick(kAsk);
    });
    EXPECT_EQ(dlg.DoModal(), 10);
    EXPECT_EQ(dlg.ask_answer, ui::IDCANCEL);
    // closed_boxes counts boxes the dialog itself closed, and the log marks the entry as closed by
    // its owner with IDCANCEL as its result.
    EXPECT_EQ(dlg.closed_boxes, 1);
    auto log = ui.Messages();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].closed_by_owner);
    EXPECT_EQ(log[0].result, ui::IDCANCEL);
    // Zero shows that the closed box no longer counts as open for the dialog.
    EXPECT_EQ(ui::OpenMessageBoxCount(&dlg), 0);
}

TEST_F(Headless, EnterEscapeAndCloseRouting) {
    struct Case {
        const char* name;
        int focus;  // 0: none
        bool allow_esc;
        bool close_enabled;
        int key;      // 0 Enter, 1 Esc, 2 close box
        int command;  // the command the dialog receives, 0 none
        bool ends;
    };
    // Each case sets the focus, the Esc check box and the close box's state, sends one key and
    // states which command should arrive and whether the loop should end.
    const Case cases[] = {
        {"enter on a focused button runs it", kAsk, false, true, 0, kAsk, false},
        {"enter elsewhere presses the default button", kPort, false, true, 0, ui::IDOK, true},
        {"esc runs OnCancel, which may refuse", 0, false, true, 1, ui::IDCANCEL, false},
        {"esc ends when OnCancel agrees", 0, true, true, 1, ui::IDCANCEL, true},
        {"close box runs the cancel command", 0, true, true, 2, ui::IDCANCEL, true},
        {"greyed close box does nothing", 0, true, false, 2, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeDialog dlg;
        // OK answers any box that a command such as Ask raises.
        ui.SetMessageResponder([](const ui::ShownMessage&) { return std::optional<int>(ui::IDOK); });
        ui.SetModalResponder([&](ui::Dialog& d) {
            if (c.focus) d.UserFocus(c.focus);
            d.Item(kAllowEsc).SetCheck(c.allow_esc);
            d.EnableClose(c.close_enabled);
            // The list is cleared after setup so that only commands caused by the key are
            // compared.
            dlg.commands.clear();
            if (c.key == 0) d.UserEnter();
            if (c.key == 1) d.UserEscape();
            if (c.key == 2) d.UserClose();
            // A loop the key did not end is ended with -7, a value no case's key produces; any
            // other result from DoModal means the key ended it.
            if (!d.ModalEnded()) d.EndDialog(-7);
        });
        int result = dlg.DoModal();
        EXPECT_EQ(result != -7, c.ends);
        if (c.command)
            EXPECT_EQ(dlg.commands, std::vector<int>{c.command});
        else
            EXPECT_TRUE(dlg.commands.empty());
    }
}

TEST_F(Headless, ButtonsEditsAndListsBehaveLikeTheSystemControls) {
    ProbeDialog dlg;
    // Create is asked for a dialog without a modal loop, so the test calls the controls directly.
    ASSERT_TRUE(dlg.Create(true));

    // Radio buttons of a group exclude each other; a check box toggles.
    EXPECT_TRUE(dlg.UserClick(kDialUp));
    EXPECT_EQ(dlg.Item(kLan).Check(), 0);
    EXPECT_EQ(dlg.Item(kDialUp).Check(), 1);
    EXPECT_TRUE(dlg.UserClick(kAllowEsc));
    // A second click toggles the box back, so Check reads 0.
    EXPECT_TRUE(dlg.UserClick(kAllowEsc));
    EXPECT_EQ(dlg.Item(kAllowEsc).Check(), 0);

    // A digits-only edit refuses other typing; a program may still set any text.
    EXPECT_TRUE(dlg.UserSetText(kPort, "8080"));
    // The refused typing returns false and leaves the earlier text in place.
    EXPECT_FALSE(dlg.UserSetText(kPort, "80a"));
    EXPECT_EQ(dlg.Item(kPort).Text(), "8080");

    // Disabled or hidden controls take no input.
    dlg.Item(kAsk).Enable(false);
    EXPECT_FALSE(dlg.UserClick(kAsk));
    dlg.Item(kAsk).Enable(true);
    dlg.Item(kAsk).Show(false);
    // Re-enabled but hidden, Ask still refuses the click.
    EXPECT_FALSE(dlg.UserClick(kAsk));

    // Files can be dropped only where the control accepts them.
    EXPECT_FALSE(dlg.UserDropFiles(kPort, {"/tmp/x"}));
    EXPECT_TRUE(dlg.UserDropFiles(kPath, {"/tmp/x"}));

    // Sorted combo box (case-insensitive order and search); list box keeps inserted order.
    auto& combo = dlg.Item(kCombo);
    EXPECT_EQ(combo.ItemText(0), "A");
    EXPECT_EQ(combo.ItemText(1), "b");
    EXPECT_EQ(combo.ItemText(2), "c");
    // Search ignores case ("B" finds "b" at 1) but must match the whole text, so "bb" finds
    // nothing.
    EXPECT_EQ(combo.FindStringExact(-1, "B"), 1);
    EXPECT_EQ(combo.FindStringExact(-1, "bb"), -1);
    // An index past the end returns -1 and also clears the selection.
    EXPECT_EQ(combo.SetCurSel(7), -1);
    EXPECT_EQ(combo.CurSel(), -1);
    auto& entries = dlg.Item(kEntries);
    EXPECT_EQ(entries.ItemText(0), "3");
    EXPECT_EQ(entries.ItemText(2), "2");
    EXPECT_EQ(entries.AddString("0"), 0);  // a sorted add goes to its place

    // Progress: StepIt answers the previous position and starts over past the end.
    auto& bar = dlg.Item(kProgress);
    // Each StepIt returns the position it leaves: 0, 1, 2, 3; stepping from 3, the top of the
    // range, starts over at 0.
    EXPECT_EQ(bar.StepIt(), 0);
    EXPECT_EQ(bar.StepIt(), 1);
    EXPECT_EQ(bar.StepIt(), 2);
    EXPECT_EQ(bar.StepIt(), 3);
    EXPECT_EQ(bar.Pos(), 0);
    // SetPos(9) returns the previous 0 and pins the bar at its top, 3.
    EXPECT_EQ(bar.SetPos(9), 0);
    EXPECT_EQ(bar.Pos(), 3);

    // List view: one selected row; the old row's deselection is reported before the new selection.
    auto& list = dlg.Item(kList);
    for (int i = 0; i < 3; ++i) list.InsertItem(i, "row");
    EXPECT_TRUE(dlg.UserSelect(kList, 0));
    dlg.list_changes.clear();
    // Selecting row 2 while row 0 is selected yields two notifications, the deselection of row 0
    // first.
    list.SetItemState(2, ui::LVIS_SELECTED | ui::LVIS_FOCUSED, ui::LVIS_SELECTED | ui::LVIS_FOCUSED);
    ASSERT_EQ(dlg.list_changes.size(), 2u);
    EXPECT_EQ(dlg.list_changes[0].item, 0);
    EXPECT_EQ(dlg.list_changes[0].new_state & ui::LVIS_SELECTED, 0u);
    EXPECT_EQ(dlg.list_changes[1].item, 2);
    EXPECT_NE(dlg.list_changes[1].new_state & ui::LVIS_SELECTED, 0u);
    EXPECT_EQ(list.CurSel(), 2);
    list.DeleteAllItems();
    // Emptying the list view also drops its selection.
    EXPECT_EQ(list.CurSel(), -1);

    // A picture takes its image's size; bytes that are no image leave it empty.
    auto& picture = dlg.Item(kPicture);
    EXPECT_TRUE(picture.SetImage(kGif150x120));
    EXPECT_EQ(picture.WindowRect().width, 150);
    EXPECT_EQ(picture.WindowRect().height, 120);
    // Failed bytes also remove the image that was set before, so HasImage turns false.
    const uint8_t junk[] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(picture.SetImage(junk));
    EXPECT_FALSE(picture.HasImage());
    dlg.DestroyWindow();
}

TEST_F(Headless, TimersPostsAndGoneDialogs) {
    struct TimerDialog : ui::Dialog {
        TimerDialog() : ui::Dialog({1, "t", 10, 10, {}}) {}
        std::vector<int> fired;
        void OnTimer(int id) override {
            fired.push_back(id);
            // Timer 1 kills itself when it first fires, so it fires once.
            if (id == 1) KillTimer(1);
        }
    };
    auto dlg = std::make_unique<TimerDialog>();
    dlg->Create(true);
    dlg->SetTimer(1, 5000);
    dlg->SetTimer(2, 2000);
    // Timer 2 fires at 2000 and 4000 ms; timer 1 would need 5000 ms, one more than has passed.
    ui.AdvanceTime(4999);
    EXPECT_EQ(dlg->fired, (std::vector<int>{2, 2}));
    // By 14999 ms timer 1 fires once at 5000 and timer 2 at 6000, 8000, 10000, 12000 and 14000,
    // giving 1 then five 2s.
    ui.AdvanceTime(10000);
    EXPECT_EQ(dlg->fired, (std::vector<int>{2, 2, 1, 2, 2, 2, 2, 2}));

    int seen = 0;
    // The handler adds each message's second parameter to seen.
    dlg->OnMessageId(0x8002, [&](uintptr_t, intptr_t l) {
        seen += int(l);
        return intptr_t(0);
    });
    // The post comes from another thread, which is joined before the check, so only the loop can
    // run it.
    std::thread([&] { dlg->PostMessage(0x8002, 0, 5); }).join();
    EXPECT_EQ(seen, 0);  // nothing runs before the loop does
    ui.Pump();
    EXPECT_EQ(seen, 5);
    std::thread([&] { dlg->PostMessage(0x8002, 0, 5); }).join();
    dlg.reset();
    // Pump still counts the one message it takes out, although the dialog it was meant for is
    // gone.
    EXPECT_EQ(ui.Pump(), 1);  // delivered to nobody
}

TEST_F(Headless, DialogDeletedByAWorkerGoesAwayOnTheUiThread) {
    // The backend aborts on any view or timer call from another thread.
    auto dlg = std::make_unique<ProbeDialog>();
    ASSERT_TRUE(dlg->Create(true));
    dlg->SetTimer(1, 100);
    std::atomic<bool> done{false};
    // The text change and the deletion both come from the worker, so each must be carried out by
    // the user-interface thread.
    std::thread worker([&] {
        dlg->Item(kStatus).SetText("検索中");
        dlg.reset();
        done = true;
    });
    // PumpUntil runs the loop that serves the worker's calls and returns true once the worker
    // reports that it is done.
    EXPECT_TRUE(ui.PumpUntil([&] { return done.load(); }));
    worker.join();
    ui.AdvanceTime(1000);  // its timer went with it
}

TEST_F(Headless, WorkerReadsAndWritesControlsThroughTheUiThread) {
    // The backend aborts on any view call from another thread: every call of the worker below must be
    // carried out by the user-interface thread, which meanwhile runs its loop.
    ProbeDialog dlg;
    ASSERT_TRUE(dlg.Create(true));
    // Doubling happens only on the user-interface thread, so a worker sending 21 sees 42 only if
    // the call was carried there, and -1 otherwise.
    dlg.OnMessageId(0x8003, [](uintptr_t, intptr_t l) { return ui::IsUiThread() ? l * 2 : intptr_t(-1); });
    ui::Control& path = dlg.Item(kPath);
    ui::Control& entries = dlg.Item(kEntries);
    ui::Control& list = dlg.Item(kList);
    ui::Control& bar = dlg.Item(kProgress);
    ui::Control& picture = dlg.Item(kPicture);
    int added = -1, previous = -1;
    intptr_t answer = 0;
    const ui::Font bold{12, 0, true};
    const ui::Rect place{3, 4, 50, 12};
    // Each case is set on the worker, then checked on the worker and again on the user-interface thread.
    const struct Case {
        const char* name;
        std::function<void()> set;
        std::function<bool()> holds;
    } cases[] = {
        {"text", [&] { path.SetText("/media/カード/export.dat"); },
         [&] { return path.Text() == "/media/カード/export.dat"; }},
        {"enabled", [&] { path.Enable(false); }, [&] { return !path.IsEnabled(); }},
        {"visible", [&] { path.Show(false); }, [&] { return !path.IsVisible(); }},
        {"place", [&] { path.Move(place); }, [&] { return path.WindowRect() == place; }},
        {"look",
         [&] {
             path.SetFont(bold);
             path.SetTextColor(ui::RGB(0, 0, 255));
             path.SetHandCursor(true);
         },
         [&] {
             return path.GetFont() == bold && path.TextColor() == ui::RGB(0, 0, 255) && path.HandCursor();
         }},
        {"check", [&] { dlg.Item(kAllowEsc).SetCheck(5); }, [&] { return dlg.Item(kAllowEsc).Check() == 1; }},
        {"list box",
         [&] {
             // Sorting puts "0" at index 0, which moves "2" from index 2 to 3, where
             // FindStringExact finds it.
             added = entries.AddString("0");
             entries.SetCurSel(3);
         },
         [&] {
             return added == 0 && entries.ItemCount() == 4 && entries.ItemText(0) == "0" &&
                    entries.CurSel() == 3 && entries.FindStringExact(-1, "2") == 3;
         }},
        {"list view",
         [&] {
             // Index -1 appends, giving a, b, c in order.
             for (const char* s : {"a", "b", "c"}) list.InsertItem(-1, s);
             list.SetItemState(1, ui::LVIS_SELECTED, ui::LVIS_SELECTED);
             list.EnsureVisible(2);
         },
         [&] {
             return list.ItemState(1) == ui::LVIS_SELECTED && list.CurSel() == 1 && list.TopVisible() == 2;
         }},
        {"combo box", [&] { dlg.Item(kCombo).SetCurSel(7); },
         [&] { return dlg.Item(kCombo).CurSel() == -1; }},
        {"progress",
         [&] {
             bar.SetRange(0, 3);
             // SetPos(3) returns the old position 0; StepIt from the top, 3, then wraps to 0.
             previous = bar.SetPos(3);
             bar.StepIt();
         },
         [&] { return previous == 0 && bar.Pos() == 0 && bar.Range() == std::pair<int, int>(0, 3); }},
        {"picture", [&] { picture.SetImage(kGif150x120); },
         [&] {
             return picture.HasImage() && picture.PictureSize()->width == 150 &&
                    picture.ImageBytes().size() == sizeof(kGif150x120);
         }},
        {"window",
         [&] {
             dlg.SetCaption("検索中");
             dlg.Move({10, 20, 300, 200});
             dlg.EnableClose(false);
         },
         [&] {
             // After these changes the dialog is still a visible window and is not in a modal
             // loop.
             return dlg.Caption() == "検索中" && dlg.ClientSize().width == 300 && !dlg.CloseEnabled() &&
                    dlg.IsWindow() && dlg.IsVisible() && !dlg.InModalLoop();
         }},
        {"sent message", [&] { answer = dlg.SendMessage(0x8003, 0, 21); }, [&] { return answer == 42; }},
    };
    std::string failed_on_worker;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (const auto& c : cases) {
            c.set();
            // Names of failed cases are gathered in a string that is read only after join, so the
            // two threads never touch it at once.
            if (!c.holds()) failed_on_worker += std::string(c.name) + "; ";
        }
        done = true;
    });
    EXPECT_TRUE(ui.PumpUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(failed_on_worker, "");
    // Each case is checked a second time on the user-interface thread, to show that the worker's
    // writes reached the state that thread sees.
    for (const auto& c : cases) EXPECT_TRUE(c.holds()) << c.name;
    // The list view's notifications ran on the user-interface thread too.
    ASSERT_EQ(dlg.list_changes.size(), 1u);
    // Only row 1 is reported: the list had no earlier selection to clear.
    EXPECT_EQ(dlg.list_changes[0].item, 1);
    dlg.DestroyWindow();
}

TEST_F(Headless, FileDialogFilterPatternAndMustExist) {
    ui::FileDialogRequest request;
    // The description and the pattern lose the spaces around the bar, and the closing "||" ends
    // the filter.
    ui::ParseFileFilter("ｱﾙﾊﾞﾑ情報ﾌｧｲﾙ(export.dat) | export.dat||", request);
    EXPECT_EQ(request.description, "ｱﾙﾊﾞﾑ情報ﾌｧｲﾙ(export.dat)");
    EXPECT_EQ(request.patterns, std::vector<std::string>{"export.dat"});
    // Matching ignores case, takes any one of several patterns, and must cover the whole name, so
    // "export.dat.bak" fails.
    EXPECT_TRUE(ui::MatchesFilePattern("EXPORT.DAT", {"export.dat"}));
    EXPECT_TRUE(ui::MatchesFilePattern("a.Txt", {"*.gif", "*.txt"}));
    EXPECT_FALSE(ui::MatchesFilePattern("export.dat.bak", {"export.dat"}));

    fixture::TempDir dir;
    std::string present = dir.put("EXPORT.DAT", "x");
    request.initial_name = "export.dat";
    std::string answer;
    // The responder returns whatever path answer holds when the dialog is opened; OpenFileDialog
    // then vets it.
    ui.SetFileResponder([&](const ui::FileDialogRequest&) { return std::optional<std::string>(answer); });
    answer = present;
    EXPECT_EQ(ui::OpenFileDialog(request), present);
    answer = dir.file("missing/export.dat");
    // A path to a file that does not exist is refused.
    EXPECT_EQ(ui::OpenFileDialog(request), std::nullopt);
    answer = dir.put("export.txt", "x");
    // The file exists but its name matches no pattern, so it is refused as well.
    EXPECT_EQ(ui::OpenFileDialog(request), std::nullopt);
    // The backend receives the request's initial name unchanged, as its log of file dialogs shows.
    EXPECT_EQ(ui.FileDialogs().back().initial_name, "export.dat");
}

TEST(Messages, RegisteredIdsAreStablePerName) {
    // Registered ids start at 0xC000; the same name yields the same id again, and a different name
    // yields a different one.
    uint32_t a = ui::RegisterMessage("RasDialEvent");
    EXPECT_GE(a, 0xC000u);
    EXPECT_EQ(ui::RegisterMessage("RasDialEvent"), a);
    EXPECT_NE(ui::RegisterMessage("Other"), a);
}

}  // namespace
