// Every fault the reference services can be told to make, through the whole program on the headless
// backend: the message the user sees (or none), the state of page 2 and of the card afterwards. Each
// row starts from a fresh installation, so its fault meets the first lookup of an unregistered unit.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "app/message_catalogue.h"
#include "app/strings.h"
#include "app/tests/wizard_util.h"
#include "dtdb/http.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/socket.h"

namespace {

using wizard_test::CardWith;
using wizard_test::FileExists;
using wizard_test::MessageText;

// What a row expects. message 0: no message box; the search then ends with one CD written, with or
// without its cover and its secondary texts.
struct Row {
    const char* faults;  // online fault script
    const char* dtdb;    // secondary catalogue line for the album of the CD, "" for the usual one
    uint32_t message;
    bool cover = true;
    bool texts = true;
    const char* album = "single";      // the one CD of the card; "three-a" has three matches
    const char* title = "夜明けの港";  // the title written
    const char* second = nullptr;      // a second CD behind the first
};

class WizardFaults : public wizard_test::Services {
  protected:
    void SetUp() override {
        Installation::SetUp();
        net_timeout_ = mk_net_timeout_ms();
        dtdb_timeout_ = dtdb_http_timeout_ms();
        // A peer that never answers costs a row a second, not half a minute.
        mk_net_set_timeout_ms(2000);
        dtdb_http_set_timeout_ms(1000);
    }
    void TearDown() override {
        StopServices();
        mk_net_set_timeout_ms(net_timeout_);
        dtdb_http_set_timeout_ms(dtdb_timeout_);
        Services::TearDown();
    }

    // A fresh installation folder and both services, the online one with the row's fault script.
    void StartRow(const Row& row) {
        std::string xdg = dir_.file("xdg");
        std::filesystem::remove_all(xdg);
        std::filesystem::create_directory(xdg);
        std::filesystem::remove(card_ + "/import.dat");
        seen_messages_ = backend_->Messages().size();

        StartServices(row.faults, *row.dtdb ? dir_.put("dtdb.catalogue", std::string(row.dtdb) + "\n") : "");
    }

    // The requests the service saw, one line each, for a failing row's trace.
    std::string Transcript() {
        std::ostringstream out;
        for (const auto& e : services_.online().entries())
            out << e.kind << " " << e.status << (e.fault.empty() ? "" : " fault=" + e.fault) << "\n";
        return out.str();
    }

    uint32_t net_timeout_ = 0;
    uint32_t dtdb_timeout_ = 0;
};

TEST_F(WizardFaults, EveryFaultOfTheServicesEndsAsTheUserShouldSeeIt) {
    // The expected message is the fault's client result through the front end's protocol map and
    // the catalogue; a result without a message of its own ends the search with message 8.
    const Row rows[] = {
        // Faults the kit repeats its way out of.
        {"KA 1 ka-no-key", "", 0},
        {"TOC 1 mkep-key", "", 0},
        {"TOC 1 other-key", "", 0},
        {"TOC 1 http-404", "", 0},
        {"TOC 1 bad-tag", "", 0},
        {"TOC 1 redirect", "", 0},
        {"TOC 1 rotate", "", 0},
        {"HELLO 1 hello-50006", "", 0},
        {"HELLO 2 hello-50006", "", 0},  // the cover's content link registers anew as a lookup does
        {"REGISTER 1 register-no-user", "", 0},
        {"REGISTER 1 register-no-tag", "", 0},
        {"LINK 1 scope-request", "", 0},
        // Online protocol and transport failures (kit modules 0x08, 0x17): no connection, 9.
        {"TOC * mkep-key", "", 9},
        {"TOC * mkep-compression", "", 9},
        {"TOC * http-404", "", 9},
        {"TOC * no-protocol", "", 9},
        {"TOC * no-colon", "", 9},
        {"TOC 1 reset", "", 9},
        // A fault at the second CD: the first one's row stays listed, but nothing can be saved.
        {"TOC 2 reset", "", 9, true, true, "single", "", "nocover"},
        {"TOC * error-root", "", 9},
        {"TOC 1 scope-request", "", 9},
        {"REGISTER * register-no-user", "", 9},
        // Unusable data: 0x129 and 0x4A0 are the service's data fault, 10. A connection that ends
        // without an answer leaves 0x129 as the network layer's last error, which decides.
        {"TOC * http-500", "", 10},
        {"TOC 1 bare-lf", "", 10},
        {"TOC 1 close", "", 10},
        {"TOC 1 stall 300", "", 10},
        {"LIST 1 list-code", "", 10},
        {"LIST 1 item-no-size", "", 9},
        // Results the protocol map leaves as "another failure" (1): no message of their own.
        {"TOC * bad-tag", "", 8},
        {"TOC * bad-zip", "", 8},
        {"TOC 1 code-50005", "", 8},
        // The follow-up lookups of a CD with several matches.
        {"TUI 2 mkep-key", "", 0, true, false, "three-a", "潮騒 (再演)"},
        {"TUI 1 code-50005", "", 8, true, false, "three-a"},
        // A follow-up failing after the first match was stored still hands that match out alone.
        {"TUI 2 scope-request", "", 0, true, true, "three-a", "潮騒"},
        // The cover download.
        {"CONTENT 1 http-404", "", 9},
        {"CONTENT 1 empty", "", 8},
        {"CONTENT 1 bad-envelope", "", 8},
        {"CONTENT 1 oversize", "", 0, false},
        // A cover longer than the transport takes, stated or sent, is left out the same way.
        {"CONTENT 1 huge-length", "", 0, false},
        {"CONTENT 1 huge-body", "", 0, false},
        // The secondary service: a failure writes the CD without its texts; answers the client can
        // still read (a record cut to its slot, the later of two texts, padding behind the
        // document, a stray record beside a good one) keep them.
        {"", "album SK-1001 3 delay 200\ntrack 1 a", 0, true, true},
        {"", "album SK-1001 3 silence", 0, true, false},
        {"", "album SK-1001 3 close", 0, true, false},
        {"", "album SK-1001 3 404", 0, true, false},
        {"", "album SK-1001 3 wrong-client\ntrack 1 a", 0, true, false},
        {"", "album SK-1001 3 records-first\ntrack 1 a", 0, true, false},
        {"", "album SK-1001 3 long-record", 0, true, true},
        {"", "album SK-1001 3 slot0\ntrack 2 a", 0, true, true},
        {"", "album SK-1001 3 slot100\ntrack 2 a", 0, true, true},
        {"", "album SK-1001 3 duplicate\ntrack 1 a", 0, true, true},
        {"", "album SK-1001 3 bad-base64\ntrack 1 a", 0, true, false},
        {"", "album SK-1001 3 padding\ntrack 1 a", 0, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.faults) + row.dtdb);
        StartRow(row);
        if (HasFatalFailure()) return;
        std::vector<std::vector<uint32_t>> tocs = {TocOf(row.album)};
        if (row.second) tocs.push_back(TocOf(row.second));
        std::string card = PutCard(CardWith(6, tocs));
        NextWith(card);
        ASSERT_TRUE(wizard_->OnSearchPage());
        ASSERT_TRUE(Page2().UserClick(IDC_SEARCH));
        ASSERT_TRUE(backend_->PumpUntil([&] { return !Page2().Searching(); }, std::chrono::seconds(20)))
            << Transcript();

        // The row's fault was met.
        if (*row.faults) {
            std::string name = std::string(row.faults).substr(std::string(row.faults).find(' ', 0));
            name = name.substr(name.find(' ', 1) + 1);
            name = name.substr(0, name.find(' '));
            bool met = false;
            for (const auto& e : services_.online().entries())
                met = met || e.fault.find(name) != std::string::npos;
            EXPECT_TRUE(met) << Transcript();
        }

        std::vector<std::string> shown = Shown();
        if (row.message == 0) {
            EXPECT_TRUE(shown.empty()) << ::testing::PrintToString(shown) << Transcript();
            EXPECT_EQ(Page2().Item(IDC_STATUS).Text(), LoadAppString(AppText::kStatusSaveHint));
            EXPECT_EQ(Page2().Item(IDC_RESULTS).ItemCount(), 1);
            ASSERT_TRUE(Page2().Item(IDC_SAVE).IsEnabled()) << Transcript();
            ASSERT_TRUE(Page2().UserClick(IDC_SAVE));
            EXPECT_EQ(Shown(), std::vector<std::string>{Expected(16)});
            unit_sim::ImportFile import = CheckImport(card_ + "/import.dat");
            EXPECT_TRUE(import.findings.empty()) << ::testing::PrintToString(import.findings);
            if (import.records.size() == 1 && import.records[0].titles) {
                const unit_sim::Titles& titles = *import.records[0].titles;
                EXPECT_EQ(titles.title, row.title);
                EXPECT_EQ(!titles.image.empty(), row.cover);
                bool texts = false;
                for (const auto& track : titles.tracks) texts = texts || track.secondary_text.has_value();
                EXPECT_EQ(texts, row.texts);
            } else {
                ADD_FAILURE() << "import.dat holds " << import.records.size() << " records";
            }
        } else {
            EXPECT_EQ(shown, std::vector<std::string>{Expected(row.message)}) << Transcript();
            EXPECT_EQ(Page2().Item(IDC_STATUS).Text(), LoadAppString(AppText::kStatusSearchHint));
            EXPECT_EQ(Page2().Item(IDC_RESULTS).ItemCount(), row.second ? 1 : 0);
            EXPECT_FALSE(Page2().Item(IDC_SAVE).IsEnabled());
            EXPECT_FALSE(Page2().ResultsReady());
            EXPECT_FALSE(FileExists(card_ + "/import.dat"));
        }
        StopServices();
    }
}

// The work file cannot take the card package at the first CD found (every write to the disc
// fails, or the unit's stored registration cannot be read): message 7 once, no CD written or
// looked up after it, nothing to save and the card as it was. The unit is registered by a first
// search, as a user's second search would find it.
TEST_F(WizardFaults, AWorkFileThatCannotTakeThePackageEndsTheSearchWithOneMessage) {
    const mk_host_fault every_write{MK_HOST_FAULT_SHORT_WRITE, 0, 0, true};
    struct Case {
        const char* what;
        std::function<void()> before;  // just before the second search
    } cases[] = {
        {"every write fails", [&] { mk_host_fault_set(&every_write); }},
        {"the registration cannot be read",
         [&] {
             const std::string reg = dir_.file("xdg") + "/Sonorak/13/UNIT_7/vuvov.reg";
             ASSERT_TRUE(FileExists(reg));
             std::filesystem::remove(reg);
             std::filesystem::create_directory(reg);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartRow(Row{"", "", 0});
        if (HasFatalFailure()) return;
        const std::vector<uint32_t> second = TocOf("nocover");
        const std::string card = PutCard(CardWith(6, {TocOf("single"), second}));
        NextWith(card);
        ASSERT_TRUE(Page2().UserClick(IDC_SEARCH));
        ASSERT_TRUE(backend_->PumpUntil([&] { return !Page2().Searching(); }, std::chrono::seconds(20)));
        ASSERT_TRUE(Shown().empty()) << Transcript();
        ASSERT_EQ(Page2().Item(IDC_RESULTS).ItemCount(), 2);
        const std::vector<uint8_t> card_before = fixture::read_bytes(card);

        const size_t requests_before = services_.online().entries().size();
        c.before();
        ASSERT_TRUE(Page2().UserClick(IDC_SEARCH));
        const bool ended =
            backend_->PumpUntil([&] { return !Page2().Searching(); }, std::chrono::seconds(20));
        mk_host_fault_set(nullptr);
        ASSERT_TRUE(ended);

        EXPECT_EQ(Shown(), std::vector<std::string>{Expected(7)}) << Transcript();
        EXPECT_EQ(Page2().Item(IDC_STATUS).Text(), LoadAppString(AppText::kStatusSearchHint));
        EXPECT_EQ(Page2().Item(IDC_RESULTS).ItemCount(), 0);
        EXPECT_FALSE(Page2().Item(IDC_SAVE).IsEnabled());
        EXPECT_FALSE(Page2().ResultsReady());
        EXPECT_TRUE(std::filesystem::is_empty(install_ + "/Wovi.tmp"));
        // The first CD was looked up, the second not.
        std::string offsets;
        for (uint32_t offset : second) offsets += (offsets.empty() ? "" : " ") + std::to_string(offset);
        const auto entries = services_.online().entries();
        int lookups = 0;
        for (size_t i = requests_before; i < entries.size(); ++i) {
            lookups += entries[i].kind == "LOOKUP";
            EXPECT_EQ(entries[i].body.find(offsets), std::string::npos) << entries[i].kind;
        }
        EXPECT_GT(lookups, 0);
        EXPECT_EQ(fixture::read_bytes(card), card_before);
        EXPECT_FALSE(FileExists(card_ + "/import.dat"));
        StopServices();
    }
}

// The finished work file cannot be written out at the end, once the CD with several matches has
// been chosen (no file opens any more, one of its files does not open, or its commit fails):
// message 7 once, the CD's row listed but nothing to save, no half-written replacement of the work
// file and the card as it was.
TEST_F(WizardFaults, AWorkFileThatCannotBeFinishedLeavesNothingToSave) {
    // The opens after the choice: the unit's registration, the replacement, the old work file.
    const struct {
        const char* what;
        mk_host_fault fault;
    } cases[] = {
        {"no file opens", {MK_HOST_FAULT_OPEN, 0, 0, true}},
        {"the replacement cannot be created", {MK_HOST_FAULT_OPEN, 1, 0, false}},
        {"the old work file cannot be read again", {MK_HOST_FAULT_OPEN, 2, 0, false}},
        {"the replacement cannot be committed", {MK_HOST_FAULT_CLOSE, 0, 0, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const mk_host_fault& fault = c.fault;
        StartRow(Row{"", "", 0});
        if (HasFatalFailure()) return;
        const std::string card = PutCard(CardWith(6, {TocOf("three-a")}));
        const std::vector<uint8_t> card_before = fixture::read_bytes(card);
        NextWith(card);
        bool chosen = false;
        backend_->SetModalResponder([&](ui::Dialog& dialog) {
            if (dialog.Template().id != 133) return;
            mk_host_fault_set(&fault);
            chosen = true;
            dialog.UserClick(ui::IDOK);
        });
        ASSERT_TRUE(Page2().UserClick(IDC_SEARCH));
        const bool ended =
            backend_->PumpUntil([&] { return !Page2().Searching(); }, std::chrono::seconds(20));
        mk_host_fault_set(nullptr);
        ASSERT_TRUE(ended);
        ASSERT_TRUE(chosen);

        EXPECT_EQ(Shown(), std::vector<std::string>{Expected(7)}) << Transcript();
        EXPECT_EQ(Page2().Item(IDC_STATUS).Text(), LoadAppString(AppText::kStatusSearchHint));
        EXPECT_EQ(Page2().Item(IDC_RESULTS).ItemCount(), 1);
        EXPECT_FALSE(Page2().Item(IDC_SAVE).IsEnabled());
        EXPECT_FALSE(Page2().ResultsReady());
        EXPECT_FALSE(FileExists(install_ + "/Wovi.tmp.new"));
        EXPECT_EQ(fixture::read_bytes(card), card_before);
        EXPECT_FALSE(FileExists(card_ + "/import.dat"));
        backend_->SetModalResponder(nullptr);
        StopServices();
    }
}

}  // namespace
