// The connection setup for a search and the dial-up dialog over a scripted dial-up service: proxies
// from the settings, dialling with its progress, refusals, an existing connection, and the hang-up.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/connection.h"
#include "app/platform/testkit/scripted_dialup.h"
#include "app/strings.h"
#include "app/ui/headless/headless.h"
#include "testing/tempdir.h"

namespace {

// The hang-up confirmation's text; the tests compare each shown message against it to count how
// often the question was asked.
const char* kHangUpQuestion = "切断してよろしいですか？";

// Members are built in declaration order, so `dir` and `dialup` exist before `dlg` takes the ini
// path and the dial-up service. `host` and `port` start at sentinel values so a test can tell
// whether ConnectForSearch wrote them.
struct Fixture {
    fixture::TempDir dir;
    ui::HeadlessBackend backend;
    app_testkit::ScriptedDialUp dialup;
    CDialUpDlg dlg{dir.file("Wovi.ini"), dialup, nullptr};
    std::string host = "unset";
    uint32_t port = 99;

    // The `[NETCONF]` header puts every given line under that section. Of the two phone-book
    // entries only "Office" has stored credentials, which is why dials read "dial Office taro".
    Fixture(const std::string& netconf) {
        dir.put("Wovi.ini", "[NETCONF]\n" + netconf);
        dialup.entries = {"Office", "Home"};
        dialup.stored["Office"] = {"Office", "taro", "secret"};
    }
    // One search's connection setup with the user's actions inside the dial-up dialog.
    ConnectResult Connect(std::function<void(CDialUpDlg&)> act = {}) {
        // The responder runs once the dialog is modal. Pumping first delivers the progress of a
        // dial started at opening before `act` checks anything. The cast relies on the dial-up
        // dialog being the one shown.
        backend.SetModalResponder([this, act](ui::Dialog& d) {
            backend.Pump();  // the progress of a dial that started at the opening
            if (act) act(static_cast<CDialUpDlg&>(d));
        });
        // ConnectForSearch fills `host` and `port`; the tests read them afterwards through the
        // fixture.
        return ConnectForSearch(dlg, host, port);
    }
    std::string Status() { return dlg.Item(kDialStatus).Text(); }
    // The texts of every message shown so far, in the order shown.
    std::vector<std::string> Texts() const {
        std::vector<std::string> t;
        for (const auto& m : backend.Messages()) t.push_back(m.text);
        return t;
    }
};

// A dial that runs through to Connected with no error at any step.
const std::vector<std::pair<uint32_t, uint32_t>> kGoodDial = {
    {platform::RASCS_ConnectDevice, 0},
    {platform::RASCS_Authenticate, 0},
    {platform::RASCS_Authenticated, 0},
    {platform::RASCS_Connected, 0},
};

// Both spellings of the proxy variable are saved and removed, so a proxy in the test machine's
// environment cannot change a case. TearDown restores whatever was saved.
class Connection : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        ::unsetenv("http_proxy");
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

  private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(Connection, ProxiesWithoutDialling) {
    struct Case {
        const char* netconf;
        const char* env;  // http_proxy, or null
        ConnectResult result;
        std::string host;
        uint32_t port;
        size_t messages;
    };
    // An empty NETCONF takes the environment's proxy, dropping the credentials and path. When the
    // ini's own proxy is in effect, the environment is ignored. PORT keeps only its leading digits
    // ("8080abc" gives 8080, "x" gives 0). A port of 70000 fails with one message.
    const Case cases[] = {
        {"", "http://user:pw@proxy.test:3128/", ConnectResult::kConnected, "proxy.test", 3128,
         0},  // the system's proxy
        {"IE=1\n", nullptr, ConnectResult::kConnected, "", 0, 0},
        {"IE=0\nLAN=1\nPROXYEFFECT=1\nPROXY=own.test\nPORT=8080abc\n", "http://other.test:1/",
         ConnectResult::kConnected, "own.test", 8080, 0},
        {"IE=0\nPROXYEFFECT=1\nPROXY=own.test\nPORT=x\n", nullptr, ConnectResult::kConnected, "own.test", 0,
         0},
        {"IE=0\nPROXYEFFECT=0\nPROXY=own.test\nPORT=8080\n", nullptr, ConnectResult::kConnected, "", 0, 0},
        {"IE=0\nPROXYEFFECT=1\nPROXY=own.test\nPORT=70000\n", nullptr, ConnectResult::kFailed, "", 0,
         1},  // message 24
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.netconf);
        if (c.env) {
            ::setenv("http_proxy", c.env, 1);
        } else {
            ::unsetenv("http_proxy");
        }
        Fixture f(c.netconf);
        EXPECT_EQ(f.Connect(), c.result);
        EXPECT_EQ(f.host, c.host);
        EXPECT_EQ(f.port, c.port);
        // None of these settings ask for a dial, so the scripted service is never called.
        EXPECT_TRUE(f.dialup.calls.empty());
        ASSERT_EQ(f.backend.Messages().size(), c.messages);
        if (c.messages) {
            EXPECT_EQ(f.backend.Messages()[0].text, LoadAppString(AppText::kProxyNotSet));
        }
    }
}

// With AUTCON=1 the dialog dials "ReMote" as it opens. Once connected it disables its controls and
// closes itself on a 1000 ms timer: still open at 999 ms, ended at 1000 ms. An automatic dial
// hangs up without asking and clears the handle.
TEST(DialUp, AutoDialConnectsAndHangsUpWithoutAsking) {
    Fixture f("IE=0\nLAN=0\nAUTCON=1\nPROXYEFFECT=0\nReMote=Office\n");
    f.dialup.dial_progress = kGoodDial;
    ConnectResult result = f.Connect([&](CDialUpDlg& d) {
        EXPECT_EQ(f.Status(), LoadAppString(AppText::kDialConnected));
        EXPECT_EQ(d.Item(kDialEntryCombo).ItemText(d.Item(kDialEntryCombo).CurSel()), "Office");
        EXPECT_EQ(d.Item(kDialUserEdit).Text(), "taro");
        EXPECT_FALSE(d.Item(kDialConnectButton).IsEnabled());
        EXPECT_FALSE(d.CloseEnabled());
        f.backend.AdvanceTime(999);
        EXPECT_FALSE(d.ModalEnded());  // the connected wait runs on a timer
        f.backend.AdvanceTime(1);
    });
    EXPECT_EQ(result, ConnectResult::kConnected);
    EXPECT_EQ(f.dialup.calls, std::vector<std::string>{"dial Office taro"});
    uint64_t handle = f.dlg.Handle();
    EXPECT_NE(handle, 0u);

    DisconnectAfterSearch(f.dlg);
    EXPECT_TRUE(f.backend.Messages().empty());
    EXPECT_EQ(f.dialup.calls.back(), "hangup " + std::to_string(handle));
    EXPECT_EQ(f.dlg.Handle(), 0u);

    // The next search right after the hang-up dials only once the line has settled.
    f.dialup.calls.clear();
    // A dial right after a hang-up waits 3000 ms: no call before then and exactly one at 3000. The
    // further 1000 ms lets the connected wait end the dialog.
    result = f.Connect([&](CDialUpDlg&) {
        EXPECT_TRUE(f.dialup.calls.empty());
        f.backend.AdvanceTime(3000);
        EXPECT_EQ(f.dialup.calls.size(), 1u);
        f.backend.AdvanceTime(1000);
    });
    EXPECT_EQ(result, ConnectResult::kConnected);
}

// With AUTCON=0 only the Connect button dials, and a manual dial asks before hanging up. A refusal
// keeps the line, and a second DisconnectAfterSearch does not ask again.
TEST(DialUp, TheHangUpQuestionComesOncePerDial) {
    Fixture f("IE=0\nLAN=0\nAUTCON=0\nReMote=Office\n");
    f.dialup.dial_progress = kGoodDial;
    auto dial = [&](CDialUpDlg& d) {
        d.UserClick(kDialConnectButton);
        f.backend.Pump();
        f.backend.AdvanceTime(1000);
    };
    EXPECT_EQ(f.Connect(dial), ConnectResult::kConnected);
    EXPECT_EQ(f.dialup.calls.size(), 1u);  // AUTCON=0: only the button dials

    f.backend.SetMessageResponder([](const ui::ShownMessage&) { return std::optional<int>(ui::IDCANCEL); });
    DisconnectAfterSearch(f.dlg);
    DisconnectAfterSearch(f.dlg);
    EXPECT_EQ(f.Texts(), std::vector<std::string>{kHangUpQuestion});
    EXPECT_EQ(f.dialup.calls.size(), 1u);  // refused: the line stays

    // The line was dropped elsewhere; the next dial asks again, and OK hangs up.
    f.dialup.connections.clear();
    EXPECT_EQ(f.Connect(dial), ConnectResult::kConnected);
    f.backend.SetMessageResponder([](const ui::ShownMessage&) { return std::optional<int>(ui::IDOK); });
    DisconnectAfterSearch(f.dlg);
    EXPECT_EQ(f.Texts(), (std::vector<std::string>{kHangUpQuestion, kHangUpQuestion}));
    EXPECT_EQ(f.dialup.calls.back().rfind("hangup", 0), 0u);
}

// When the service already lists a connection, the dialog ends at once with no handle of its own.
// DisconnectAfterSearch then neither asks nor hangs up a line it did not dial.
TEST(DialUp, AnExistingConnectionEndsAtOnceAndIsNotHungUp) {
    Fixture f("IE=0\nLAN=0\nAUTCON=0\nReMote=Office\n");
    f.dialup.connections = {{77, "Elsewhere"}};
    EXPECT_EQ(f.Connect(), ConnectResult::kConnected);
    EXPECT_EQ(f.dlg.Handle(), 0u);
    DisconnectAfterSearch(f.dlg);
    EXPECT_TRUE(f.dialup.calls.empty());
    EXPECT_TRUE(f.backend.Messages().empty());
}

TEST(DialUp, FailedDials) {
    {
        SCOPED_TRACE("refused by the service, then closed by the user");
        Fixture f("IE=0\nLAN=0\nAUTCON=1\nPROXYEFFECT=1\nPROXY=own.test\nPORT=8080\nReMote=Office\n");
        // A refused dial shows the cannot-connect status and gives back the Connect button and
        // Close. The failed dial's handle 1 is still hung up. Closing returns kDialUpClosed and
        // clears the proxy host, since no search follows.
        f.dialup.dial_result = 633;
        ConnectResult result = f.Connect([&](CDialUpDlg& d) {
            EXPECT_EQ(f.Status(), LoadAppString(AppText::kDialCannotConnect));
            EXPECT_TRUE(d.Item(kDialConnectButton).IsEnabled());
            EXPECT_TRUE(d.CloseEnabled());
            d.UserEscape();
        });
        EXPECT_EQ(result, ConnectResult::kDialUpClosed);
        EXPECT_EQ(f.host, "");  // no search: the proxy is dropped
        EXPECT_EQ(f.dialup.calls, (std::vector<std::string>{"dial Office taro", "hangup 1"}));
        EXPECT_TRUE(f.backend.Messages().empty());
    }
    {
        SCOPED_TRACE("connected, but the connection is gone after the wait");
        Fixture f("IE=0\nLAN=0\nAUTCON=1\nReMote=Office\n");
        // Connected is reported with an error value, so after the 1000 ms wait the result is a
        // failure shown as the dial-up-failed message.
        f.dialup.dial_progress = {{platform::RASCS_Connected, 678}};
        EXPECT_EQ(f.Connect([&](CDialUpDlg&) { f.backend.AdvanceTime(1000); }), ConnectResult::kFailed);
        EXPECT_EQ(f.Texts(), std::vector<std::string>{LoadAppString(AppText::kDialUpFailed)});  // message 19
    }
    {
        SCOPED_TRACE("no phone-book entry");
        // With an empty phone book the entry combo is disabled. Clicking Connect shows the not-set
        // message and leaves the dialog open, and no dial is made.
        Fixture f("IE=0\nLAN=0\nAUTCON=0\n");
        f.dialup.entries.clear();
        EXPECT_EQ(f.Connect([&](CDialUpDlg& d) {
            EXPECT_FALSE(d.Item(kDialEntryCombo).IsEnabled());
            d.UserClick(kDialConnectButton);
            EXPECT_FALSE(d.ModalEnded());
            d.UserClose();
        }),
                  ConnectResult::kDialUpClosed);
        EXPECT_EQ(f.Texts(), std::vector<std::string>{LoadAppString(AppText::kDialUpNotSet)});  // message 25
        EXPECT_TRUE(f.dialup.calls.empty());
    }
}

// Cancel hangs up at once and clears the handle. Connect, the entry combo and Close stay disabled
// until the 3000 ms settle time has passed: still disabled at 2999 ms, back at 3000 ms.
TEST(DialUp, CancelHangsUpAndTheControlsComeBackAfterTheWait) {
    Fixture f("IE=0\nLAN=0\nAUTCON=1\nReMote=Office\n");
    f.dialup.dial_progress = {{platform::RASCS_ConnectDevice, 0}};
    ConnectResult result = f.Connect([&](CDialUpDlg& d) {
        EXPECT_EQ(f.Status(), LoadAppString(AppText::kDialConnecting));
        d.UserClick(kDialCancelButton);
        EXPECT_EQ(f.dialup.calls.back(), "hangup 1");
        EXPECT_EQ(d.Handle(), 0u);
        f.backend.AdvanceTime(2999);
        EXPECT_FALSE(d.Item(kDialConnectButton).IsEnabled());
        f.backend.AdvanceTime(1);
        EXPECT_TRUE(d.Item(kDialConnectButton).IsEnabled());
        EXPECT_TRUE(d.Item(kDialEntryCombo).IsEnabled());
        EXPECT_TRUE(d.CloseEnabled());
        d.UserEscape();
    });
    EXPECT_EQ(result, ConnectResult::kDialUpClosed);
}

TEST(DialUp, ProgressStatuses) {
    struct Case {
        uint32_t state, error;
        uint32_t text;  // 0: the status stays as it was
        bool aborts;
    };
    // Each state/error pair maps to a text id, turned into an AppText. For example {0, 5} shows
    // 118 and aborts, while {1, 5} shows the same text and keeps dialling. A text of 0 means the
    // status is left alone.
    const Case cases[] = {
        {0, 0, 0, false},    {0, 5, 118, true},   {1, 0, 119, false},     {1, 5, 118, false},
        {2, 0, 120, false},  {4, 0, 0, false},    {4, 5, 118, false},     {5, 0, 121, false},
        {5, 5, 121, false},  {6, 0, 0, false},    {6, 5, 122, false},     {9, 0, 123, false},
        {14, 5, 124, false}, {15, 0, 126, false}, {0x2001, 0, 127, true}, {77, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << "/" << c.error);
        Fixture f("IE=0\nLAN=0\nAUTCON=1\nReMote=Office\n");
        f.Connect([&](CDialUpDlg& d) {
            // The status is set to "-" before each event, so an event that leaves it alone can be
            // told from one that writes.
            d.Item(kDialStatus).SetText("-");
            d.OnRasDialEvent(c.state, c.error);
            EXPECT_EQ(f.Status(), c.text ? LoadAppString(AppText(c.text)) : "-");
            // An abort shows as a cleared handle.
            EXPECT_EQ(d.Handle() == 0, c.aborts);
            d.UserEscape();
        });
    }
}

// When the connection list cannot be read at hang-up, the service's own error text is shown with
// an empty caption, an OK button and the exclamation icon.
TEST(DialUp, UnreadableConnectionsAtHangUpShowTheSystemText) {
    Fixture f("IE=0\nLAN=0\nAUTCON=1\nReMote=Office\n");
    f.dialup.dial_progress = kGoodDial;
    EXPECT_EQ(f.Connect([&](CDialUpDlg&) { f.backend.AdvanceTime(1000); }), ConnectResult::kConnected);
    f.dialup.connections_fail = true;
    f.dialup.error_text = "The connection list cannot be read.";
    DisconnectAfterSearch(f.dlg);
    ASSERT_EQ(f.backend.Messages().size(), 1u);
    EXPECT_EQ(f.backend.Messages()[0].text, f.dialup.error_text);
    EXPECT_EQ(f.backend.Messages()[0].caption, "");
    EXPECT_EQ(f.backend.Messages()[0].style, ui::MB_OK | ui::MB_ICONEXCLAMATION);
}

}  // namespace
