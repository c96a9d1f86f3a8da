// Writing import.dat with every allocation failing in turn: the search of a card whose CDs have one
// match and three matches with their covers (the second chosen), then the save. Every run either
// ends without import.dat, or with the very import.dat of the unfaulted run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/strings.h"
#include "app/tests/wizard_util.h"
#include "kit/runtime/mem.h"
#include "testing/alloc_sweep.h"

namespace {

using alloc_sweep::Outcome;
using wizard_test::CardWith;
using wizard_test::FileExists;

class Sweep : public wizard_test::Services {
  protected:
    void TearDown() override {
        mk_mem_fault_set(0);
        Services::TearDown();
    }

    // The records of import.dat as the unit reads them: each table of contents and title data.
    std::string ImportFingerprint() {
        unit_sim::ImportFile import = CheckImport(card_ + "/import.dat");
        std::string f = std::to_string(import.format_code) + " " + import.unit_id + " " +
                        std::to_string(import.record_count);
        for (const std::string& finding : import.findings) f += "\nfinding: " + finding;
        for (const unit_sim::TitleRecord& record : import.records) {
            f += "\n";
            for (uint32_t offset : record.offsets) f += std::to_string(offset) + " ";
            f += std::string(record.title_data.begin(), record.title_data.end());
        }
        return f;
    }

    // One search and save of the card from page 1, the failure armed at k (0: none) from the search
    // button to the end of the save. True when import.dat was saved.
    bool SearchAndSave(const std::string& card, uint32_t k) {
        std::remove((card_ + "/import.dat").c_str());
        if (wizard_->OnSearchPage()) {
            EXPECT_TRUE(wizard_->UserClick(IDC_NEXT_BACK));
        }
        NextWith(card);
        EXPECT_TRUE(wizard_->OnSearchPage());
        mk_mem_fault_set(k);
        EXPECT_TRUE(Page2().UserClick(IDC_SEARCH));
        EXPECT_TRUE(backend_->PumpUntil([&] { return !Page2().Searching(); }, std::chrono::seconds(60)));
        if (Page2().Item(IDC_SAVE).IsEnabled()) {
            EXPECT_TRUE(Page2().UserClick(IDC_SAVE));
        }
        mk_mem_fault_set(0);
        return Page2().Saved();
    }
};

TEST_F(Sweep, WritingImportDat) {
    StartServices();
    const std::string card = PutCard(CardWith(6, {TocOf("three-a"), TocOf("single")}));
    ASSERT_TRUE(SearchAndSave(card, 0));
    TakeMessages();
    const std::string expected = ImportFingerprint();
    ASSERT_EQ(expected.find("finding"), std::string::npos) << expected;
    ASSERT_EQ(choices_, 1);

    auto run = [&](uint32_t k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        bool saved = SearchAndSave(card, k);
        std::vector<std::string> shown = TakeMessages();
        if (saved) {
            EXPECT_EQ(alloc_sweep::Difference(ImportFingerprint(), expected), "");
        } else {
            EXPECT_FALSE(FileExists(card_ + "/import.dat"));
            EXPECT_FALSE(shown.empty());  // the user is told
        }
        return saved ? Outcome::kSucceeded : Outcome::kFailed;
    };
    // Points where a fault was found, as they fell when it was fixed: the copy of the unit id at the
    // search's start (7), the first match's image taken by the disc entry (3889, 3890) and the
    // secondary search of the second CD (5703).
    const std::vector<uint32_t> regressions = {7, 3889, 3890, 5703};
    alloc_sweep::Report report =
        alloc_sweep::Sweep("writing import.dat", alloc_sweep::Step(97), run, regressions);
    EXPECT_NE(report.clean_at, 0u);
    EXPECT_FALSE(report.leaked);
}

}  // namespace
