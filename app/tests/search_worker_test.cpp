// The secondary album id as the search hands it to the secondary service.
#include <gtest/gtest.h>

#include "app/search_worker.h"

namespace {

TEST(SearchWorker, SecondaryIdLosesOneMarkOfItsOwn) {
    const std::string fffd = "\xEF\xBF\xBD", ff65 = "\xEF\xBD\xA5";
    struct Case {
        std::string id, sent;
    };
    const Case cases[] = {
        {"SK-1001", "SK-1001"},
        {"A" + fffd + "B",
         "A\xA5"
         "B"},
        // The replacement character goes first, wherever the middle dot stands.
        {"A" + ff65 + "B" + fffd, "A" + ff65 + "B\xA5"},
        {"A" + ff65 + "B" + ff65,
         "A\xA5"
         "B" +
             ff65},
        {fffd + fffd, "\xA5" + fffd},
        {"\xEF\xBF", "\xEF\xBF"},  // a cut sequence stays
    };
    for (const Case& c : cases) EXPECT_EQ(ReplaceSecondaryMark(c.id), c.sent) << c.id;
}

}  // namespace
