// The whole program on the headless backend against the reference services on loopback: start,
// Next, search (one match, three matches with the second chosen, none, no cover, an oversize cover,
// Japanese titles, secondary texts), save, and the unit's reading of import.dat; then the ways a
// search can go otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "app/strings.h"
#include "app/tests/wizard_util.h"
#include "testing/title_layouts.h"

namespace {

using wizard_test::CardWith;
using wizard_test::FileExists;
using wizard_test::MessageText;

// Drives page 2 of the wizard through the shared service fixture. Each helper asserts, so a failed
// step stops the test that called it.
class Road : public wizard_test::Services {
  protected:
    // Goes to the search page with the card and clicks Search; if the page is not reached, the
    // messages shown so far are printed to explain why.
    void StartSearch(const std::string& card) {
        NextWith(card);
        ASSERT_TRUE(wizard_->OnSearchPage()) << ::testing::PrintToString(TakeMessages());
        ASSERT_TRUE(Page2().UserClick(IDC_SEARCH));
    }
    // Pumps the headless backend until Searching() turns false, and fails after 60 seconds.
    void WaitSearch() {
        ASSERT_TRUE(backend_->PumpUntil([&] { return !Page2().Searching(); }, std::chrono::seconds(60)));
    }

    // Waits until the service has seen n lookups by table of contents.
    void WaitLookups(size_t n) {
        // The LOOKUP entries whose body names a TOC are counted again on each pump, so a test can
        // act while a given lookup is still pending, as the stalled lookups in the cancel tests
        // are.
        ASSERT_TRUE(backend_->PumpUntil(
            [&] {
                size_t lookups = 0;
                for (const auto& e : services_.online().entries())
                    if (e.body.find("TOC") != std::string::npos && e.kind == "LOOKUP") ++lookups;
                return lookups >= n;
            },
            std::chrono::seconds(30)));
    }

    // Collects the texts of the results list in order, one string per row.
    std::vector<std::string> Rows() {
        std::vector<std::string> rows;
        for (int i = 0; i < Page2().Item(IDC_RESULTS).ItemCount(); ++i)
            rows.push_back(Page2().Item(IDC_RESULTS).ItemText(i));
        return rows;
    }
};

TEST_F(Road, MainRoadFromStartToTheCardsImportFile) {
    StartServices();
    // Six tables of contents: the third matches nothing in the services, so it is counted in the
    // progress but gives no row. That makes six searched and five rows listed.
    std::string card = PutCard(CardWith(6, {TocOf("single"),
                                            TocOf("three-a"),
                                            {150, 30000, 60000, 90000},
                                            TocOf("nocover"),
                                            TocOf("long"),
                                            TocOf("unknown-genre")}));
    StartSearch(card);
    WaitSearch();
    EXPECT_TRUE(TakeMessages().empty());
    // choices_ is 1 because only the three-a CD, with several matches, needed a choice.
    EXPECT_EQ(choices_, 1);
    EXPECT_EQ(Page2().Item(IDC_STATUS).Text(), LoadAppString(AppText::kStatusSaveHint));
    EXPECT_TRUE(Page2().Item(IDC_SAVE).IsEnabled());
    EXPECT_EQ(Page2().Item(IDC_PROGRESS_LABEL).Text(), "( 6 / 6 )");
    struct stat work {};
    ASSERT_EQ(::stat((install_ + "/Wovi.tmp").c_str(), &work), 0);
    EXPECT_EQ(work.st_mode & 0777, 0600u);  // it holds the unit's registration
    EXPECT_EQ(Rows(), (std::vector<std::string>{"[*]夜明けの港 / 星野ミナト", "[*]潮騒 (再演) / 潮見レイ",
                                                "Harbor Lights / Minato Strings", "練習曲全集 / 港ピアノ会",
                                                "[*]見知らぬ調べ / 霧島ユウ"}));
    // The selected row shows its cover, drawn within the cover area.
    EXPECT_EQ(Page2().Item(IDC_RESULTS).CurSel(), 4);
    // After the search the last row, index 4, is selected. Row 1 is the chosen match of the
    // three-a CD, which has a cover.
    ASSERT_TRUE(Page2().UserSelect(IDC_RESULTS, 1));
    EXPECT_TRUE(Page2().Item(IDC_COVER).HasImage());
    EXPECT_FALSE(Page2().Item(IDC_NO_IMAGE).IsVisible());
    // Row 2 comes from the nocover CD, so the no-image placeholder shows instead of a cover.
    ASSERT_TRUE(Page2().UserSelect(IDC_RESULTS, 2));
    EXPECT_TRUE(Page2().Item(IDC_NO_IMAGE).IsVisible());

    // Results survive Back and Next with the same card.
    ASSERT_TRUE(wizard_->UserClick(IDC_NEXT_BACK));
    // The path is the same as before, which is why the rows stay;
    // AnotherFileOrAnotherUnitGenerationStartsPage2Afresh shows a different path clearing them.
    NextWith(card);
    EXPECT_EQ(Rows().size(), 5u);
    EXPECT_TRUE(Page2().Item(IDC_SAVE).IsEnabled());

    ASSERT_TRUE(Page2().UserClick(IDC_SAVE));
    // Message 16 is expected once the save completes, and import.dat is then read back through the
    // unit simulator.
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(16)});
    EXPECT_TRUE(Page2().Saved());
    unit_sim::ImportFile import = CheckImport(card_ + "/import.dat");
    EXPECT_TRUE(import.findings.empty()) << ::testing::PrintToString(import.findings);
    // Five records, one per row; the table that found nothing adds none.
    ASSERT_EQ(import.records.size(), 5u);
    const unit_sim::Titles& single = *import.records[0].titles;
    EXPECT_EQ(single.title, "夜明けの港");
    EXPECT_EQ(single.title_reading, "ヨアケノミナト");
    EXPECT_FALSE(single.image.empty());
    ASSERT_EQ(single.tracks.size(), 3u);
    EXPECT_TRUE(single.tracks[0].secondary_text.has_value());
    const unit_sim::Titles& chosen = *import.records[1].titles;
    EXPECT_EQ(chosen.title, "潮騒 (再演)");
    EXPECT_FALSE(chosen.image.empty());
    EXPECT_TRUE(import.records[2].titles->image.empty());  // no cover
    const unit_sim::Titles& long_one = *import.records[3].titles;
    EXPECT_EQ(long_one.tracks.size(), 99u);
    EXPECT_TRUE(long_one.image.empty());  // over 102,400 bytes: left out

    // After the save, leaving asks nothing and tidies the install folder.
    ASSERT_TRUE(wizard_->UserClick(IDC_EXIT));
    EXPECT_TRUE(TakeMessages().empty());
    EXPECT_TRUE(wizard_->ModalEnded());
    EXPECT_FALSE(FileExists(install_ + "/Wovi.tmp"));
    // The listed files are checked only after CloseWizard, so the tidy-up is expected to be done
    // by the time the wizard is closed.
    CloseWizard();
    for (const char* name : {"mklists.db", "elists.inv", "mtdb.cgx", "mtdb.cgm"})
        EXPECT_FALSE(FileExists(install_ + "/" + name)) << name;
}

TEST_F(Road, NothingFoundAndUnusableTablesOfContents) {
    StartServices();
    struct Case {
        const char* name;
        std::vector<std::vector<uint32_t>> tocs;
        uint32_t message;
    };
    const Case cases[] = {
        {"nothing found", {{150, 30000, 60000, 90000}}, 20},
        // The front end refuses a table of one offset with a result that has no message of its own.
        {"a table the front end refuses", {{150}}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartSearch(PutCard(CardWith(6, c.tocs)));
        WaitSearch();
        EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(c.message)});
        EXPECT_EQ(Page2().Item(IDC_STATUS).Text(), LoadAppString(AppText::kStatusSearchHint));
        EXPECT_FALSE(Page2().Item(IDC_SAVE).IsEnabled());
        EXPECT_TRUE(Rows().empty());
        // Back returns to the first page so that the next case's StartSearch can go through Next
        // again.
        ASSERT_TRUE(wizard_->UserClick(IDC_NEXT_BACK));
    }
}

TEST_F(Road, CancelBeforeTheFirstMatchShowsNothing) {
    // The first lookup's answer is held for 4 seconds, long enough for both cancel clicks to land
    // while it is pending.
    StartServices("TOC 1 stall 4000\n");
    StartSearch(PutCard(CardWith(6, {TocOf("single"), TocOf("nocover")})));
    // Waiting for the first lookup makes sure the cancel arrives during the search and not before
    // it starts.
    WaitLookups(1);
    ASSERT_TRUE(Page2().UserClick(IDC_SEARCH));  // asks message 6; the responder says OK
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(6)});
    ASSERT_TRUE(Page2().UserClick(IDC_SEARCH));  // the cancel is asked once
    EXPECT_TRUE(TakeMessages().empty());
    WaitSearch();
    EXPECT_TRUE(TakeMessages().empty());
    EXPECT_EQ(Page2().Item(IDC_STATUS).Text(), LoadAppString(AppText::kStatusSearchHint));
    EXPECT_FALSE(Page2().Item(IDC_SAVE).IsEnabled());
    EXPECT_TRUE(Rows().empty());
}

TEST_F(Road, CancelAfterThreeRecordsKeepsThem) {
    // Only the fourth lookup stalls, so three CDs are written to the work file before the cancel.
    StartServices("TOC 4 stall 4000\n");
    std::string card =
        PutCard(CardWith(6, {TocOf("single"), TocOf("nocover"), TocOf("unknown-genre"), TocOf("long")}));
    StartSearch(card);
    WaitLookups(4);
    ASSERT_TRUE(Page2().UserClick(IDC_SEARCH));
    WaitSearch();
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(6)});
    EXPECT_EQ(Rows().size(), 3u);
    EXPECT_EQ(Page2().Item(IDC_STATUS).Text(), LoadAppString(AppText::kStatusSaveHint));
    ASSERT_TRUE(Page2().Item(IDC_SAVE).IsEnabled());
    // The work file is read directly because nothing has been saved; it holds the three records
    // that were kept.
    unit_sim::ImportFile work = CheckImport(install_ + "/Wovi.tmp");
    EXPECT_TRUE(work.findings.empty()) << ::testing::PrintToString(work.findings);
    EXPECT_EQ(work.record_count, 3u);
    // Unsaved results: leaving asks the question of unsaved results.
    backend_->SetMessageResponder([](const ui::ShownMessage&) { return ui::IDCANCEL; });
    ASSERT_TRUE(wizard_->UserClick(IDC_EXIT));
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(21)});
    EXPECT_FALSE(wizard_->ModalEnded());
}

TEST_F(Road, ServiceFaultsEndTheSearch) {
    struct Case {
        const char* faults;
        uint32_t message;
    };
    const Case cases[] = {
        {"TOC * http-500\n", 10},
        {"TOC * error-root\n", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        // Each case starts fresh services with its own fault script. The wizard is closed and the
        // server stopped at the end so that the next case starts clean.
        StartServices(c.faults);
        StartSearch(PutCard(CardWith(6, {TocOf("single")})));
        WaitSearch();
        EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(c.message)});
        EXPECT_FALSE(Page2().Item(IDC_SAVE).IsEnabled());
        CloseWizard();
        services_.server().stop();
    }
}

TEST_F(Road, ASecondaryServiceFaultWritesTheCDWithoutItsTexts) {
    // The secondary catalogue makes the album's text request end on a closed connection, yet the
    // search is expected to finish without a message.
    StartServices("", dir_.put("dtdb.catalogue", "album SK-1001 3 close\n"));
    StartSearch(PutCard(CardWith(6, {TocOf("single")})));
    WaitSearch();
    EXPECT_TRUE(TakeMessages().empty());
    ASSERT_TRUE(Page2().Item(IDC_SAVE).IsEnabled());
    unit_sim::ImportFile work = CheckImport(install_ + "/Wovi.tmp");
    EXPECT_TRUE(work.findings.empty()) << ::testing::PrintToString(work.findings);
    ASSERT_EQ(work.records.size(), 1u);
    const unit_sim::Titles& titles = *work.records[0].titles;
    EXPECT_EQ(titles.title, "夜明けの港");
    ASSERT_EQ(titles.tracks.size(), 3u);
    for (const auto& track : titles.tracks) EXPECT_FALSE(track.secondary_text.has_value());
}

TEST_F(Road, ARegistrationRenewedDuringTheSearchIsTheOneWritten) {
    // The second lookup's HELLO is refused: the client registers again in the middle of the search.
    // The card carries a registration of its own, from an earlier import: the store's is written.
    StartServices("HELLO 3 hello-50006\n");
    unit_sim::Export card = CardWith(6, {TocOf("single"), TocOf("nocover"), TocOf("unknown-genre")});
    // The card carries a registration of its own, 64 bytes of 0x5A; the work file is expected to
    // hold the store's registration instead.
    card.registration = std::vector<uint8_t>(64, 0x5A);
    StartSearch(PutCard(card));
    WaitSearch();
    auto shown = TakeMessages();
    EXPECT_TRUE(shown.empty()) << ::testing::PrintToString(shown);
    unit_sim::ImportFile work = CheckImport(install_ + "/Wovi.tmp");
    EXPECT_TRUE(work.findings.empty()) << ::testing::PrintToString(work.findings);
    EXPECT_EQ(work.record_count, 3u);
    // The unit's registration as the store holds it after the search.
    std::vector<uint8_t> stored = fixture::read_bytes(dir_.file("xdg") + "/Sonorak/13/UNIT_7/vuvov.reg");
    // The store's file is read after the search, so it is the renewed registration that the work
    // file is compared with.
    ASSERT_FALSE(stored.empty());
    ASSERT_TRUE(work.registration.has_value());
    EXPECT_EQ(*work.registration, stored);
    size_t registers = 0;
    for (const auto& e : services_.online().entries()) registers += e.kind == "REGISTER";
    // At least two REGISTER requests are expected: the first registration and the renewal after
    // the refused HELLO.
    EXPECT_GE(registers, 2u);
}

TEST_F(Road, AnotherFileOrAnotherUnitGenerationStartsPage2Afresh) {
    StartServices();
    // The first search leaves rows and a work file, and each case below expects them to be
    // discarded.
    std::string first = PutCard(CardWith(6, {TocOf("single")}));
    StartSearch(first);
    WaitSearch();
    ASSERT_EQ(Rows().size(), 1u);
    ASSERT_TRUE(FileExists(install_ + "/Wovi.tmp"));

    struct Case {
        const char* name;
        std::string path;
    };
    // The first argument of CardWith is the unit generation: 6 for the same generation as the
    // first card, 0 for another.
    const Case cases[] = {
        {"another file of the same generation", PutCard(CardWith(6, {TocOf("nocover")}), "other.dat")},
        {"another generation", PutCard(CardWith(0, {TocOf("nocover")}), "older.dat")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wizard_->UserClick(IDC_NEXT_BACK));
        NextWith(c.path);
        ASSERT_TRUE(wizard_->OnSearchPage());
        EXPECT_TRUE(Rows().empty());
        EXPECT_FALSE(Page2().Item(IDC_SAVE).IsEnabled());
        EXPECT_FALSE(Page2().ResultsReady());
        // Switching cards removes the earlier search's work file before any new search starts.
        EXPECT_FALSE(FileExists(install_ + "/Wovi.tmp"));
        // A search of the new file saves next to it.
        ASSERT_TRUE(Page2().UserClick(IDC_SEARCH));
        WaitSearch();
        ASSERT_EQ(Rows().size(), 1u);
        ASSERT_TRUE(Page2().UserClick(IDC_SAVE));
        EXPECT_EQ(TakeMessages(), std::vector<std::string>{MessageText(16)});
    }
    // Both saves write import.dat in card_, next to the card files.
    EXPECT_TRUE(FileExists(card_ + "/import.dat"));
}

}  // namespace
