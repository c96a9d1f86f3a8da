/*
 * Runs each build-text getter from a table of function pointers and checks that it returns exactly
 * its expected string.
 */
#include "kit/runtime/kitbuild.h"

#include <gtest/gtest.h>

namespace {

TEST(KitBuild, BuildTexts) {
    struct Case {
        const char* (*getter)();
        const char* text;
    } cases[] = {
        {mk_kit_build_string, "zade-var-uda-5.3"},
        {mk_kit_build_string2, "zedo-var-izuduz-5.3"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.getter(), c.text);
}

}  // namespace
