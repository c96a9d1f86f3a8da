// Client profiles, unit format codes and the stored configuration.
#include "frontend/profile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "frontend/core_params.h"
#include "kit/runtime/settings.h"
#include "testing/tempdir.h"

namespace {

// Settings for generations 2 to 5. Generations 2 and 3 have seven-digit ids and 4 and 5 have
// eight, the two lengths the identity test accepts.
const char* k_identities =
    "profile2_client_id = 1111111\n"
    "profile2_client_tag = 0123456789ABCDEF0123456789ABCDEF\n"
    "profile3_client_id = 2222222\n"
    "profile3_client_tag = 11111111111111111111111111111111\n"
    "profile4_client_id = 33333333\n"
    "profile4_client_tag = FEDCBA9876543210FEDCBA9876543210\n"
    "profile5_client_id = 44444444\n"
    "profile5_client_tag = ABCDEFABCDEFABCDEFABCDEFABCDEFAB\n";

// Each test starts from these identities plus a stored configuration whose client id "9999999"
// marks what a selection did not overwrite.
class Profiles : public ::testing::Test {
  protected:
    // The temporary stream is destroyed at the end of the statement, which flushes the file before
    // it is loaded. An ASSERT failure returns only from this helper, so callers continue after it.
    void load(const std::string& text) {
        std::ofstream(dir_.file("settings.conf")) << text;
        ASSERT_EQ(mk_settings_load(dir_.file("settings.conf").c_str(), nullptr), 0);
    }
    void SetUp() override {
        load(k_identities);
        // Positional fields: mode 4, the two folders, id, tag, then option words 6 to 9. Option
        // word 7 is 1, which the selection test checks survives.
        mk_api_config config{4, "/data", "/second", "9999999", "00000000000000000000000000000000",
                             0, 1,       0,         0};
        ASSERT_EQ(mk_api_config_store(&config), MK_API_OK);
    }
    // Clears the loaded settings so the next test's load starts without them.
    void TearDown() override { mk_settings_clear(); }

    fixture::TempDir dir_;
};

// Each row gives an export code, the import code it maps to (-1 when there is none), and the
// generation. For example, export 4 gives import 5, and both give generation 3. Codes with no
// mapping give generation 1.
TEST_F(Profiles, FormatCodesNameTheGenerations) {
    struct Row {
        uint32_t export_code;
        int32_t import_code;
        uint32_t profile;
    };
    const Row rows[] = {{0, 2, 2}, {4, 5, 3},  {6, 7, 4},  {256, 257, 5},
                        {1, 3, 1}, {5, -1, 1}, {2, -1, 1}, {257, -1, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.export_code);
        EXPECT_EQ(mk_unit_format_from_code(r.export_code), r.import_code);
        EXPECT_EQ(mk_profile_from_export_code(r.export_code), r.profile);
        // Rows without an import code skip the import lookup, since -1 is not a valid argument.
        if (r.import_code >= 0) {
            EXPECT_EQ(mk_profile_from_import_code(static_cast<uint32_t>(r.import_code)), r.profile);
        }
    }
    // Import codes are not export codes.
    EXPECT_EQ(mk_profile_from_import_code(0), 1u);
    // 6 is generation 4's export code, but read as an import code it gives generation 1.
    EXPECT_EQ(mk_profile_from_import_code(6), 1u);
}

TEST_F(Profiles, TableRows) {
    struct Row {
        uint32_t number;
        const char* subfolder;
        uint32_t secondary, cover;
    };
    // Only generation 4 has cover art, and only generation 5 has no secondary service.
    const Row rows[] = {{2, "06", 1, 0}, {3, "08", 1, 0}, {4, "13", 1, 1}, {5, "13QXR", 0, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.number);
        // A null subfolder ends the whole test here, so the string compare below never receives
        // null.
        ASSERT_NE(mk_profile_subfolder(r.number), nullptr);
        EXPECT_STREQ(mk_profile_subfolder(r.number), r.subfolder);
        EXPECT_EQ(mk_profile_secondary_enabled(r.number), r.secondary);
        EXPECT_EQ(mk_profile_cover_art_enabled(r.number), r.cover);
    }
    // Numbers outside 2 to 5 answer null and zero for every column.
    for (uint32_t unknown : {0u, 1u, 6u}) {
        EXPECT_EQ(mk_profile_subfolder(unknown), nullptr);
        EXPECT_EQ(mk_profile_secondary_enabled(unknown), 0u);
        EXPECT_EQ(mk_profile_cover_art_enabled(unknown), 0u);
    }
    mk_profile_set_current(3);
    EXPECT_EQ(mk_profile_current(), 3u);
    // Leaves the current generation at 1 when the test ends.
    mk_profile_set_current(1);
}

TEST_F(Profiles, SelectIntoAConfigurationOrTheStoredCopy) {
    mk_api_config config{};
    // Given a configuration, select fills its id and tag from generation 4's settings, and the
    // stored copy keeps the baseline id.
    ASSERT_EQ(mk_profile_select(4, &config), MK_API_OK);
    EXPECT_STREQ(config.client_id, "33333333");
    EXPECT_STREQ(config.client_tag, "FEDCBA9876543210FEDCBA9876543210");
    mk_api_config stored{};
    ASSERT_EQ(mk_api_config_view(&stored), MK_API_OK);
    EXPECT_STREQ(stored.client_id, "9999999");  // a given configuration leaves the stored copy alone

    // Given null, select writes generation 3's id and tag into the stored copy, keeps the other
    // stored fields such as the data folder and option word 7, and marks the client id as present
    // in the init parameters.
    ASSERT_EQ(mk_profile_select(3, nullptr), MK_API_OK);
    ASSERT_EQ(mk_api_config_view(&stored), MK_API_OK);
    EXPECT_STREQ(stored.client_id, "2222222");
    EXPECT_STREQ(stored.client_tag, "11111111111111111111111111111111");
    EXPECT_STREQ(stored.data_folder, "/data");
    EXPECT_EQ(stored.option_word7, 1u);
    const mk_init_params* params = mk_api_params();
    EXPECT_EQ(params->entries[MK_PARAM_CLIENT_ID].present, 1);
    EXPECT_STREQ(params->entries[MK_PARAM_CLIENT_ID].value, "2222222");
    EXPECT_STREQ(params->entries[MK_PARAM_CLIENT_TAG].value, "11111111111111111111111111111111");

    // Generations 1 and 6 are refused whether or not a configuration is given.
    EXPECT_EQ(mk_profile_select(1, nullptr), MK_API_BAD_ARG);
    EXPECT_EQ(mk_profile_select(6, &config), MK_API_BAD_ARG);
}

// An id is accepted only as 7 or 8 decimal digits, and a tag only as exactly 32 uppercase hex
// digits. A lowercase digit, 31 or 33 characters, a 'G', a non-digit in the id or a missing line
// is refused.
TEST_F(Profiles, UnusableIdentitiesAreRefusedAndChangeNothing) {
    struct Row {
        const char* id;
        const char* tag;
        bool accepted;
    };
    const Row rows[] = {
        {"1234567", "0123456789ABCDEF0123456789ABCDEF", true},
        {"12345678", "0123456789ABCDEF0123456789ABCDEF", true},
        {"123456", "0123456789ABCDEF0123456789ABCDEF", false},
        {"123456789", "0123456789ABCDEF0123456789ABCDEF", false},
        {"12345a7", "0123456789ABCDEF0123456789ABCDEF", false},
        {"1234567", "0123456789abcdef0123456789ABCDEF", false},
        {"1234567", "0123456789ABCDEF0123456789ABCDE", false},
        {"1234567", "0123456789ABCDEF0123456789ABCDEF0", false},
        {"1234567", "0123456789ABCDEG0123456789ABCDEF", false},
        {nullptr, "0123456789ABCDEF0123456789ABCDEF", false},
        {"1234567", nullptr, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.id ? r.id : "(none)") + " " + (r.tag ? r.tag : "(none)"));
        std::string text;
        if (r.id) text += std::string("profile5_client_id = ") + r.id + "\n";
        if (r.tag) text += std::string("profile5_client_tag = ") + r.tag + "\n";
        load(text);
        mk_api_config before{};
        // Accepted rows change the stored copy, so the baseline moves. After the second row, for
        // example, the stored id is "12345678", and refused rows are compared against that.
        mk_api_config_view(&before);
        std::string before_id = before.client_id;
        EXPECT_EQ(mk_profile_select(5, nullptr), r.accepted ? MK_API_OK : MK_API_BAD_ARG);
        mk_api_config after{};
        mk_api_config_view(&after);
        // A refused row must leave the stored id exactly as it was before the call.
        EXPECT_EQ(std::string(after.client_id), r.accepted ? std::string(r.id) : before_id);
    }
}

// The stored copy accepts folders of up to 256 characters, a 12-character id and a 64-character
// tag. The option words 1 + 2 + 3 + 4 = 10 show all four were copied.
TEST_F(Profiles, StoredCopyLimits) {
    std::string folder256(256, 'f'), folder257(257, 'f');
    std::string id12(12, '1'), id13(13, '1'), tag64(64, 'A'), tag65(65, 'A');
    mk_api_config fits{0, folder256.c_str(), folder256.c_str(), id12.c_str(), tag64.c_str(), 1, 2, 3, 4};
    ASSERT_EQ(mk_api_config_store(&fits), MK_API_OK);
    mk_api_config view{};
    ASSERT_EQ(mk_api_config_view(&view), MK_API_OK);
    EXPECT_EQ(std::string(view.data_folder), folder256);
    EXPECT_EQ(std::string(view.client_tag), tag64);
    EXPECT_EQ(view.option_word6 + view.option_word7 + view.option_word8 + view.option_word9, 10u);

    // Each entry exceeds one limit by exactly one character and keeps every other field short.
    mk_api_config too_long[] = {
        {0, folder257.c_str(), "/s", "1", "2", 0, 0, 0, 0},
        {0, "/d", folder257.c_str(), "1", "2", 0, 0, 0, 0},
        {0, "/d", "/s", id13.c_str(), "2", 0, 0, 0, 0},
        {0, "/d", "/s", "1", tag65.c_str(), 0, 0, 0, 0},
    };
    for (const mk_api_config& c : too_long) EXPECT_EQ(mk_api_config_store(&c), MK_API_BAD_ARG);
    EXPECT_EQ(mk_api_config_store(nullptr), MK_API_BAD_ARG);
    EXPECT_EQ(mk_api_config_view(nullptr), MK_API_BAD_ARG);
    ASSERT_EQ(mk_api_config_view(&view), MK_API_OK);
    // Neither the four over-long configurations nor the null pointers changed what the first store
    // left.
    EXPECT_EQ(std::string(view.client_id), id12);  // unchanged by the refusals
}

}  // namespace
