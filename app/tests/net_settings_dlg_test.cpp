// The network settings dialog: what it loads, its enabling rules, the save and the refused saves.
#include <gtest/gtest.h>

#include "app/net_settings_dlg.h"
#include "app/platform/dialup.h"
#include "app/platform/testkit/scripted_dialup.h"
#include "app/ui/headless/headless.h"
#include "testing/tempdir.h"

namespace {

// The seven controls of the dialog's own settings. All are disabled while the system-settings box
// is checked, and EnablingRules lists the enabled ones in this order.
constexpr int kOwn[] = {kNetLanRadio,   kNetDialUpRadio, kNetEntryCombo, kNetAutoCheck,
                        kNetProxyCheck, kNetProxyEdit,   kNetPortEdit};

// A fresh fixture per test: an ini path in a temporary folder, a headless backend and a scripted
// dial-up whose entries the test fills in.
struct Fixture {
    fixture::TempDir dir;
    std::string ini = dir.file("Wovi.ini");
    ui::HeadlessBackend backend;
    app_testkit::ScriptedDialUp dialup;

    // Runs the dialog with act as the user and returns its result.
    int Run(std::function<void(ui::Dialog&)> act) {
        // The responder is stored before the dialog is built, so it runs once DoModal enters the
        // modal run.
        backend.SetModalResponder(std::move(act));
        CNetSettingsDlg dlg(ini, dialup, nullptr);
        return dlg.DoModal();
    }
    // The texts of every message the backend showed, in order.
    std::vector<std::string> Messages() const {
        std::vector<std::string> texts;
        for (const auto& m : backend.Messages()) texts.push_back(m.text);
        return texts;
    }
};

// Compared exactly, including the CR LF inside.
const char* kProxyMissing = "プロキシの設定が行われていません。\r\n設定を行ってください。";
const char* kEntryMissing = "ダイアルアップの設定が行われていません。\r\n設定を行ってください。";

TEST(NetSettings, AFreshFileMeansSystemSettingsLanAutoAndProxy) {
    Fixture f;
    f.Run([](ui::Dialog& d) {
        EXPECT_EQ(d.Item(kNetUseSystemCheck).Text(), "システムのプロキシ設定を使用");
        EXPECT_EQ(d.Item(kNetUseSystemCheck).Check(), 1);
        EXPECT_EQ(d.Item(kNetLanRadio).Check(), 1);
        EXPECT_EQ(d.Item(kNetDialUpRadio).Check(), 0);
        EXPECT_EQ(d.Item(kNetAutoCheck).Check(), 1);
        EXPECT_EQ(d.Item(kNetProxyCheck).Check(), 1);
        for (int id : kOwn) EXPECT_FALSE(d.Item(id).IsEnabled()) << id;
        d.UserClick(ui::IDCANCEL);
    });
    EXPECT_EQ(f.dir.read("Wovi.ini"), "");  // キャンセル writes nothing
}

TEST(NetSettings, LoadsTheOwnSettings) {
    Fixture f;
    // The entries are given unsorted; a case-insensitive sort yields home, Mobile, Office.
    f.dialup.entries = {"Office", "home", "Mobile"};
    // PORT=8080abc shows as 8080 because only the leading digits are read, and ReMote picks the
    // combo entry by its name.
    f.dir.put(
        "Wovi.ini",
        "[NETCONF]\nIE=0\nLAN=0\nAUTCON=0\nPROXYEFFECT=1\nReMote=Mobile\nPROXY=proxy.test\nPORT=8080abc\n");
    f.Run([](ui::Dialog& d) {
        ui::Control& combo = d.Item(kNetEntryCombo);
        EXPECT_EQ(combo.ItemCount(), 3);
        EXPECT_EQ(combo.ItemText(0), "home");  // sorted, ignoring case
        EXPECT_EQ(combo.ItemText(combo.CurSel()), "Mobile");
        EXPECT_EQ(d.Item(kNetDialUpRadio).Check(), 1);
        EXPECT_EQ(d.Item(kNetAutoCheck).Check(), 0);
        EXPECT_EQ(d.Item(kNetProxyEdit).Text(), "proxy.test");
        EXPECT_EQ(d.Item(kNetPortEdit).Text(), "8080");
        for (int id : kOwn) EXPECT_TRUE(d.Item(id).IsEnabled()) << id;
        d.UserClick(ui::IDCANCEL);
    });

    // A port that does not begin with a digit shows empty; an entry that is gone selects the first.
    f.dir.put("Wovi.ini", "[NETCONF]\nIE=0\nReMote=Gone\nPORT=x80\n");
    f.Run([](ui::Dialog& d) {
        EXPECT_EQ(d.Item(kNetPortEdit).Text(), "");
        EXPECT_EQ(d.Item(kNetEntryCombo).CurSel(), 0);
        d.UserClick(ui::IDCANCEL);
    });
}

TEST(NetSettings, EnablingRules) {
    Fixture f;
    // The start state is system settings, LAN and no proxy, so no control of the own group is
    // enabled.
    f.dir.put("Wovi.ini", "[NETCONF]\nIE=1\nLAN=1\nPROXYEFFECT=0\n");
    f.Run([](ui::Dialog& d) {
        // Enabled controls are collected in kOwn order, so every expected list must follow that
        // order.
        auto enabled = [&](std::initializer_list<int> ids) {
            std::vector<int> on;
            for (int id : kOwn)
                if (d.Item(id).IsEnabled()) on.push_back(id);
            EXPECT_EQ(on, std::vector<int>(ids));
        };
        enabled({});
        d.UserClick(kNetUseSystemCheck);  // own settings: LAN, no proxy
        enabled({kNetLanRadio, kNetDialUpRadio, kNetProxyCheck});
        d.UserClick(kNetDialUpRadio);
        enabled({kNetLanRadio, kNetDialUpRadio, kNetEntryCombo, kNetAutoCheck, kNetProxyCheck});
        d.UserClick(kNetProxyCheck);
        enabled({kNetLanRadio, kNetDialUpRadio, kNetEntryCombo, kNetAutoCheck, kNetProxyCheck, kNetProxyEdit,
                 kNetPortEdit});
        // Going back to LAN disables the entry combo and the auto check, while the proxy fields
        // stay on.
        d.UserClick(kNetLanRadio);
        enabled({kNetLanRadio, kNetDialUpRadio, kNetProxyCheck, kNetProxyEdit, kNetPortEdit});
        d.UserClick(kNetUseSystemCheck);
        enabled({});
        d.UserClick(kNetUseSystemCheck);  // back: dial-up parts follow the radio, proxy parts the box
        enabled({kNetLanRadio, kNetDialUpRadio, kNetProxyCheck, kNetProxyEdit, kNetPortEdit});
        d.UserClick(ui::IDCANCEL);
    });
}

TEST(NetSettings, SaveWritesEverySetting) {
    Fixture f;
    f.dialup.entries = {"Office"};
    // A comment line and IE=1 only. Proxy defaults to on, Office is the only entry and becomes the
    // selection, and the auto click turns its default 1 into 0.
    f.dir.put("Wovi.ini", "; kept\n[NETCONF]\nIE=1\n");
    int result = f.Run([](ui::Dialog& d) {
        d.UserClick(kNetUseSystemCheck);
        d.UserClick(kNetDialUpRadio);
        d.UserClick(kNetAutoCheck);
        d.UserSetText(kNetProxyEdit, "proxy.test");
        d.UserSetText(kNetPortEdit, "65535");
        d.UserClick(ui::IDOK);
    });
    EXPECT_EQ(result, ui::IDOK);
    // Read back with 9 or "-" as defaults, so a key the save skipped cannot pass as a written
    // value.
    platform::IniFile ini(f.ini);
    EXPECT_EQ(ini.GetInt("NETCONF", "IE", 9), 0);
    EXPECT_EQ(ini.GetInt("NETCONF", "LAN", 9), 0);
    EXPECT_EQ(ini.GetInt("NETCONF", "AUTCON", 9), 0);
    EXPECT_EQ(ini.GetInt("NETCONF", "PROXYEFFECT", 9), 1);
    EXPECT_EQ(ini.GetString("NETCONF", "ReMote", "-"), "Office");
    EXPECT_EQ(ini.GetString("NETCONF", "PROXY", "-"), "proxy.test");
    EXPECT_EQ(ini.GetString("NETCONF", "PORT", "-"), "65535");
    // The file must still start with the comment line.
    EXPECT_EQ(f.dir.read("Wovi.ini").rfind("; kept\n", 0), 0u);
    EXPECT_TRUE(f.Messages().empty());
}

// Each case starts from valid own settings (LAN, proxy proxy.test:3128) and breaks one of them.
// Enter tries to save; the dialog must stay open, show one message and leave the file byte for
// byte, and the later Cancel yields IDCANCEL.
TEST(NetSettings, ARefusedSaveWritesNothingAndStaysOpen) {
    struct Case {
        const char* name;
        std::function<void(ui::Dialog&)> input;
        const char* message;
    };
    const Case cases[] = {
        // No phone-book entries here: dial-up cannot be chosen.
        {"dial-up without an entry", [](ui::Dialog& d) { d.UserClick(kNetDialUpRadio); }, kEntryMissing},
        {"proxy without a server", [](ui::Dialog& d) { d.UserSetText(kNetProxyEdit, ""); }, kProxyMissing},
        {"proxy without a port", [](ui::Dialog& d) { d.UserSetText(kNetPortEdit, ""); }, kProxyMissing},
        {"port above 65535", [](ui::Dialog& d) { d.UserSetText(kNetPortEdit, "65536"); }, kProxyMissing},
    };
    const std::string before =
        "[NETCONF]\nIE=0\nLAN=1\nAUTCON=1\nPROXYEFFECT=1\nPROXY=proxy.test\nPORT=3128\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case, so messages and file content do not carry over.
        Fixture f;
        f.dir.put("Wovi.ini", before);
        bool stayed = false;
        int result = f.Run([&](ui::Dialog& d) {
            c.input(d);
            d.UserEnter();
            stayed = !d.ModalEnded();
            d.UserClick(ui::IDCANCEL);
        });
        EXPECT_TRUE(stayed);
        EXPECT_EQ(result, ui::IDCANCEL);
        EXPECT_EQ(f.Messages(), std::vector<std::string>{c.message});
        EXPECT_EQ(f.dir.read("Wovi.ini"), before);
    }
}

}  // namespace
