// Compound identifiers of the records handed out: a round trip, and the refusals of each side.
#include "frontend/compound_id.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/runtime/mem.h"

namespace {

TEST(CompoundIds, MakeAndSplit) {
    mk_mem_init();  // already up when another test ran first
    char* token = nullptr;
    ASSERT_EQ(mk_api_compound_id_make(7, "30000001", "CC0001", &token), MK_API_OK);
    char* id = nullptr;
    char* tag = nullptr;
    for (auto split : {mk_api_compound_id_split, mk_api_compound_id_split_checked}) {
        ASSERT_EQ(split(token, &id, &tag), MK_API_OK);
        EXPECT_STREQ(id, "30000001");
        EXPECT_STREQ(tag, "CC0001");
        mk_mem_free(id);
        mk_mem_free(tag);
    }
    mk_mem_free(token);

    struct {
        int32_t number;
        const char* id;
        const char* tag;
    } refused[] = {{-1, "1", "T"},    {100, "1", "T"}, {0, "", "T"},
                   {0, nullptr, "T"}, {0, "1", ""},    {0, "1", nullptr}};
    for (auto c : refused) {
        token = reinterpret_cast<char*>(1);
        EXPECT_EQ(mk_api_compound_id_make(c.number, c.id, c.tag, &token), MK_API_BAD_ARG) << c.number;
        EXPECT_EQ(token, nullptr);
    }
    // A value too long for the identifier is the build's failure, through the core map.
    EXPECT_EQ(mk_api_compound_id_make(0, std::string(80, '1').c_str(), "T", &token), MK_API_KIT);

    EXPECT_EQ(mk_api_compound_id_split(nullptr, &id, &tag), MK_API_BAD_ARG);
    EXPECT_EQ(mk_api_compound_id_split("", &id, &tag), MK_API_BAD_ARG);
    EXPECT_EQ(mk_api_compound_id_split("3CD3ZZZZ", &id, &tag), MK_API_KIT);
    EXPECT_EQ(mk_api_compound_id_split_checked("3CD3ZZZZ", &id, &tag), MK_API_BAD_ARG);
    EXPECT_EQ(mk_api_compound_id_split_checked("lower-case", &id, &tag), MK_API_BAD_ARG);
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(tag, nullptr);
}

}  // namespace
