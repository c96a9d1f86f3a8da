// The fault script of the reference music-recognition service: read strictly, and drawn per kind of
// query, numbered occurrences and "*" in the order the script gives them.
#include <gtest/gtest.h>

#include <string>

#include "refservice/online_faults.h"

namespace {

using refservice::Fault;
using refservice::FaultScript;
using refservice::QueryKind;

// Each script must be refused with an error containing the expected text. Line numbers count
// comment lines, and kind and fault names are matched case-sensitively.
TEST(FaultScript, RefusesWhatIsNotAFault) {
    struct Case {
        const char* script;
        const char* error;
    } cases[] = {
        {"TOC 1", "line 1: a fault is <kind> <occurrence> <fault> [<milliseconds>]"},
        {"# a comment\nMEDIA 1 close", "line 2: unknown kind MEDIA"},
        {"toc 1 close", "unknown kind toc"},
        {"TOC 0 close", "the occurrence is a number from 1 or '*'"},
        {"TOC 1x close", "the occurrence is a number from 1 or '*'"},
        {"TOC 1 Close", "unknown fault Close"},
        {"TOC 1 stall 60001", "milliseconds are 1 to 60000"},
        {"TOC 1 stall 20 30", "milliseconds are 1 to 60000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        FaultScript script;
        std::string error;
        EXPECT_FALSE(script.parse(c.script, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// A numbered occurrence takes precedence over "*" for its own draw. The first TOC draw gets
// http-500, the second close and the third http-500 again. CONTENT, HELLO and LINK keep their own
// counts.
TEST(FaultScript, DrawsEachKindByItsOwnCount) {
    FaultScript script;
    std::string error;
    ASSERT_TRUE(
        script.parse("# the second TOC closes, every other one fails\n\nTOC 2 close\nTOC * http-500\n"
                     "CONTENT 1 stall 250\nHELLO 3 hello-50006\n",
                     &error))
        << error;
    EXPECT_EQ(script.next(QueryKind::toc).fault, Fault::http_500);
    EXPECT_EQ(script.next(QueryKind::toc).fault, Fault::close);
    EXPECT_EQ(script.next(QueryKind::toc).fault, Fault::http_500);
    const refservice::FaultHit stall = script.next(QueryKind::content);
    EXPECT_EQ(stall.fault, Fault::stall);
    EXPECT_EQ(stall.milliseconds, 250);
    // A numbered fault without a "*" line draws none after its occurrence, and a kind the script
    // never names always draws none.
    EXPECT_EQ(script.next(QueryKind::content).fault, Fault::none);
    EXPECT_EQ(script.next(QueryKind::hello).fault, Fault::none);
    EXPECT_EQ(script.next(QueryKind::hello).fault, Fault::none);
    EXPECT_EQ(script.next(QueryKind::hello).fault, Fault::hello_50006);
    EXPECT_EQ(script.next(QueryKind::link).fault, Fault::none);

    // The transcript's texts are the script's.
    EXPECT_STREQ(refservice::fault_name(Fault::hello_50006), "hello-50006");
    EXPECT_STREQ(refservice::fault_name(Fault::none), "");
    EXPECT_STREQ(refservice::query_kind_name(QueryKind::register_user), "REGISTER");
    EXPECT_TRUE(refservice::changes_one_response(Fault::hello_50006));
    EXPECT_FALSE(refservice::changes_one_response(Fault::cut));

    // Reading a script again starts the counts again.
    ASSERT_TRUE(script.parse("TOC 1 reset", &error));
    // Three TOC draws came before, yet after reading the new script "TOC 1" hits the very next
    // one.
    EXPECT_EQ(script.next(QueryKind::toc).fault, Fault::reset);
}

}  // namespace
