// The search page without a service to talk to: the card checks of the search button, a refused
// connection, a service that cannot be reached, a work file that cannot be made, and the page's
// state while the worker runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "app/strings.h"
#include "app/tests/wizard_util.h"
#include "frontend/profile.h"

namespace {

using wizard_test::CardWith;
using wizard_test::FileExists;
using wizard_test::MessageText;
const std::vector<uint32_t>& kToc = wizard_test::kFourTracks;

// A loopback port that nothing listens on.
uint32_t ClosedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class SearchPage : public wizard_test::Installation {
  protected:
    void SetUp() override {
        Installation::SetUp();
        OpenWizard();
        SetProxyPort(std::to_string(ClosedPort()));
    }
    void SetProxyPort(const std::string& port) {
        std::ofstream(install_ + "/Wovi.ini")
            << "[NETCONF]\nIE=0\nLAN=1\nPROXYEFFECT=1\nPROXY=127.0.0.1\nPORT=" << port << "\n";
    }
    // Next with the card, then the search button; waits until the search has ended.
    void Search(const std::string& card) {
        NextWith(card);
        ASSERT_TRUE(wizard_->OnSearchPage()) << ::testing::PrintToString(TakeMessages());
        ASSERT_TRUE(Page2().UserClick(IDC_SEARCH));
        ASSERT_TRUE(backend_->PumpUntil([&] { return !Page2().Searching(); }));
    }
    void ExpectIdleWithoutResults() {
        EXPECT_EQ(Page2().Item(IDC_STATUS).Text(), LoadAppString(AppText::kStatusSearchHint));
        EXPECT_EQ(Page2().Item(IDC_SEARCH).Text(), "タイトル検索");
        EXPECT_FALSE(Page2().Item(IDC_SAVE).IsEnabled());
        EXPECT_FALSE(Page2().ResultsReady());
        EXPECT_TRUE(wizard_->Item(IDC_NEXT_BACK).IsEnabled());
        EXPECT_TRUE(wizard_->CloseEnabled());
    }
};

TEST_F(SearchPage, CardChecksBeforeAnySearch) {
    struct Case {
        const char* name;
        std::function<std::string()> card;  // answers the path given to Next
        std::function<void(const std::string&)> after_next;
        uint32_t message;
    };
    const Case cases[] = {
        {"no discs", [&] { return PutCard(CardWith(6, {})); }, nullptr, 11},
        {"another key block",
         [&] {
             unit_sim::Keys other = keys_;
             other.key_block[17] ^= 0x40;
             auto bytes = unit_sim::write_export(CardWith(6, {kToc}), other).bytes;
             std::string path = card_ + "/export.dat";
             std::ofstream(path, std::ios::binary)
                 .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
             return path;
         },
         nullptr, 2},
        {"a format without import format, written after Next", [&] { return PutCard(CardWith(6, {kToc})); },
         [&](const std::string&) { PutCard(CardWith(2, {kToc})); }, 15},
        {"the file gone after Next", [&] { return PutCard(CardWith(6, {kToc})); },
         [&](const std::string& path) { ::unlink(path.c_str()); }, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(card_ + "/import.dat") << "old answer";
        std::string path = c.card();
        NextWith(path);
        ASSERT_TRUE(wizard_->OnSearchPage()) << ::testing::PrintToString(TakeMessages());
        if (c.after_next) c.after_next(path);
        TakeMessages();
        ASSERT_TRUE(Page2().UserClick(IDC_SEARCH));
        EXPECT_FALSE(Page2().Searching());
        EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(c.message)});
        ExpectIdleWithoutResults();
        EXPECT_TRUE(FileExists(card_ + "/import.dat"));
        ASSERT_TRUE(wizard_->UserClick(IDC_NEXT_BACK));
    }
}

TEST_F(SearchPage, ARefusedConnectionKeepsTheOldImportFile) {
    SetProxyPort("70000");
    std::ofstream(card_ + "/import.dat") << "old answer";
    NextWith(PutCard(CardWith(6, {kToc})));
    ASSERT_TRUE(Page2().UserClick(IDC_SEARCH));
    EXPECT_FALSE(Page2().Searching());
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(24)});
    EXPECT_TRUE(FileExists(card_ + "/import.dat"));
    ExpectIdleWithoutResults();
}

TEST_F(SearchPage, AServiceThatCannotBeReachedEndsTheSearchWithMessage9) {
    std::ofstream(card_ + "/import.dat") << "old answer";
    NextWith(PutCard(CardWith(6, {kToc, {150, 30000, 50000}})));
    ASSERT_TRUE(Page2().UserClick(IDC_SEARCH));
    // The worker waits for the user-interface thread, which has not run yet: the page is searching.
    EXPECT_TRUE(Page2().Searching());
    EXPECT_EQ(Page2().Item(IDC_SEARCH).Text(), "キャンセル");
    EXPECT_EQ(Page2().Item(IDC_STATUS).Text(), LoadAppString(AppText::kStatusSearching));
    for (int id : {IDC_NEXT_BACK, IDC_EXIT, IDC_NET_SETTINGS, IDC_ABOUT})
        EXPECT_FALSE(wizard_->Item(id).IsEnabled());
    EXPECT_FALSE(wizard_->CloseEnabled());
    EXPECT_FALSE(Page2().Item(IDC_SAVE).IsEnabled());
    // A new search never leaves the answer of an earlier one beside export.dat.
    EXPECT_FALSE(FileExists(card_ + "/import.dat"));

    ASSERT_TRUE(backend_->PumpUntil([&] { return !Page2().Searching(); }));
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(9)});
    EXPECT_EQ(Page2().Item(IDC_PROGRESS_LABEL).Text(), "( 0 / 2 )");
    EXPECT_EQ(Page2().Item(IDC_RESULTS).ItemCount(), 0);
    ExpectIdleWithoutResults();
    EXPECT_TRUE(Page2().Item(IDC_SEARCH_LOGO).IsVisible());
    // The logo, at the size its picture is shown at, stays inside the page and covers no other control.
    EXPECT_TRUE(Page2().Item(IDC_SEARCH_LOGO).HasImage());
    ui::Rect logo = Page2().Item(IDC_SEARCH_LOGO).WindowRect();
    ui::Rect page = Page2().WindowRect();
    EXPECT_TRUE(logo.x >= 0 && logo.y >= 0 && logo.x + logo.width <= page.width &&
                logo.y + logo.height <= page.height);
    for (const auto& control : Page2().Controls()) {
        ui::Rect r = control->WindowRect();
        bool apart = r.x >= logo.x + logo.width || logo.x >= r.x + r.width || r.y >= logo.y + logo.height ||
                     logo.y >= r.y + r.height;
        EXPECT_TRUE(control->Id() == IDC_SEARCH_LOGO || apart) << "control " << control->Id();
    }
    backend_->AdvanceTime(5000);
    EXPECT_FALSE(Page2().Item(IDC_SEARCH_LOGO).IsVisible());

    // Without results the exit asks the plain question.
    ASSERT_TRUE(wizard_->UserClick(IDC_EXIT));
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(22)});
}

TEST_F(SearchPage, AWorkFileThatCannotBeMadeGivesMessage7) {
    ASSERT_EQ(::mkdir((install_ + "/Wovi.tmp").c_str(), 0700), 0);
    std::ofstream(install_ + "/Wovi.tmp/keep") << "x";
    Search(PutCard(CardWith(6, {kToc})));
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(7)});
    ExpectIdleWithoutResults();
}

// A search page of its own, destroyed while its worker is busy: the destruction cancels the search,
// releases the worker from what it waits for and waits for it, promptly; nothing the worker still
// reports reaches the page once it is gone (the sanitizers would see it).
class SearchPageStall : public wizard_test::Services {
  protected:
    size_t Requests() const { return services_.online().entries().size(); }
    // Until the service has heard nothing more for half a second.
    void WaitQuiet() {
        for (size_t before = Requests();; before = Requests()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (Requests() == before) return;
        }
    }
};

TEST_F(SearchPageStall, ThePageDestroyedMidSearchStopsItsWorker) {
    struct Case {
        const char* what;
        const char* faults;
        const char* album;
    };
    const Case cases[] = {
        {"a lookup that stalls", "TOC 1 stall 30000\n", "single"},
        // Three matches: the worker asks the page which one and waits for the answer.
        {"a choice the worker waits for", "", "three-a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartServices(c.faults);
        const std::string card = PutCard(CardWith(6, {TocOf(c.album), TocOf("nocover")}));
        NextWith(card);
        ASSERT_TRUE(wizard_->OnSearchPage()) << ::testing::PrintToString(TakeMessages());
        auto page = std::make_unique<CSearchPage>(nullptr, install_);
        ASSERT_TRUE(page->Create(true));
        page->SetExportPath(card);
        page->ChooseCoverPresenter(mk_profile_current());
        const size_t before = Requests();
        page->OnSearch();
        ASSERT_TRUE(page->Searching());
        // The user-interface thread runs nothing of the worker's here: it only waits for the service.
        while (Requests() == before) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        WaitQuiet();

        const auto started = std::chrono::steady_clock::now();
        page.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        backend_->Pump();
        EXPECT_TRUE(TakeMessages().empty());
        EXPECT_EQ(choices_, 0);
        StopServices();
    }
}

TEST_F(SearchPage, EnterOnAFocusedButtonOfThePagePressesIt) {
    NextWith(PutCard(CardWith(6, {})));
    ASSERT_TRUE(Page2().UserFocus(IDC_SEARCH));
    ASSERT_TRUE(wizard_->UserEnter());
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(11)});
}

}  // namespace
