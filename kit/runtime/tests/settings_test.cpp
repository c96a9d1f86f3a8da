/*
 * Tests loading a key = value settings file and reading values either as text or as hexadecimal
 * bytes of exact length. Loaded settings stay in shared state until mk_settings_clear, and the
 * getters load the file named by SONORAK_SETTINGS on first use, so the fixture clears both after
 * each test. A malformed file reports its line number and leaves nothing loaded.
 */
#include "kit/runtime/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/tempdir.h"

namespace {

class Settings : public ::testing::Test {
  protected:
    void TearDown() override {
        mk_settings_clear();
        unsetenv("SONORAK_SETTINGS");
    }
    // Keeps the path in path_ so that the returned pointer stays valid until the next write.
    const char* write(const std::string& text) {
        path_ = tmp_.put("settings.conf", text);
        return path_.c_str();
    }
    fixture::TempDir tmp_;
    // Bound after tmp_ exists, since members are initialised in declaration order.
    const std::string& dir_ = tmp_.path();
    std::string path_;
};

TEST_F(Settings, ReadsTextsAndHexValues) {
    const char* path = write(
        "# comment\n"
        "\n"
        "  card_key   =  Ab cd#9  \r\n"
        "blob=00ff7Fa1\n"
        "empty =\n"
        "Card_Key = other");
    uint32_t line = 99;
    ASSERT_EQ(mk_settings_load(path, &line), 0u);
    // A successful load sets the line out-value to 0, overwriting 99.
    EXPECT_EQ(line, 0u);

    char text[16];
    size_t length = 0;
    ASSERT_EQ(mk_settings_get_text("card_key", text, sizeof text, &length), 0u);
    // Spaces around the key and the value are trimmed, and so is the CR, while a # inside the
    // value stays part of it.
    EXPECT_STREQ(text, "Ab cd#9");
    EXPECT_EQ(length, 7u);
    ASSERT_EQ(mk_settings_get_text("Card_Key", text, sizeof text, nullptr), 0u);
    EXPECT_STREQ(text, "other");
    ASSERT_EQ(mk_settings_get_text("empty", text, sizeof text, &length), 0u);
    EXPECT_EQ(length, 0u);
    // Seven characters need eight bytes with the terminator, so a buffer of 7 is too small.
    EXPECT_EQ(mk_settings_get_text("card_key", text, 7, nullptr), 0x900D000Au);
    // Keys match by case: Card_Key is a key of its own, and CARD_KEY is missing.
    EXPECT_EQ(mk_settings_get_text("CARD_KEY", text, sizeof text, nullptr), 0x900D0002u);

    uint8_t bytes[4] = {};
    ASSERT_EQ(mk_settings_get_bytes("blob", bytes, 4), 0u);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 0x7F);
    EXPECT_EQ(bytes[3], 0xA1);
    // The length is exact, and a text value is not hexadecimal.
    EXPECT_EQ(mk_settings_get_bytes("blob", bytes, 3), 0x900D000Bu);
    EXPECT_EQ(mk_settings_get_bytes("card_key", bytes, 3), 0x900D000Bu);
    EXPECT_EQ(mk_settings_get_bytes("missing", bytes, 4), 0x900D0002u);
}

TEST_F(Settings, StrictHexValues) {
    // Each value breaks one rule: an odd digit count, a sign, an inner space, a 0x prefix, or
    // non-hex digits after a valid pair.
    const char* path = write("odd = abc\nsign = +1ab\nblank = 0 1a\nx = 0x\nhalf = A5zz\n");
    ASSERT_EQ(mk_settings_load(path, nullptr), 0u);
    uint8_t bytes[2];
    EXPECT_EQ(mk_settings_get_bytes("odd", bytes, 2), 0x900D000Bu);
    EXPECT_EQ(mk_settings_get_bytes("sign", bytes, 2), 0x900D000Bu);
    EXPECT_EQ(mk_settings_get_bytes("blank", bytes, 2), 0x900D000Bu);
    EXPECT_EQ(mk_settings_get_bytes("x", bytes, 1), 0x900D000Bu);
    // A value that goes wrong half way leaves no part of itself behind.
    EXPECT_EQ(mk_settings_get_bytes("half", bytes, 2), 0x900D000Bu);
    // Both bytes read 0 after the failure, not the A5 that comes before the bad digits.
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 0);
}

TEST_F(Settings, MalformedLinesNameTheLineAndLoadNothing) {
    struct Case {
        const char* text;
        uint32_t line;
    } cases[] = {
        {"a = 1\nno equals sign here\n", 2},
        {"a = 1\n\n# c\n = value\n", 4},
        {"a = 1\nb c = 2\n", 2},
        {"a = 1\na = 2\n", 2},
    };
    for (const Case& c : cases) {
        uint32_t line = 0;
        EXPECT_EQ(mk_settings_load(write(c.text), &line), 0x900D000Bu) << c.text;
        EXPECT_EQ(line, c.line) << c.text;
        // Nothing of a bad file stays loaded, and the getters do not fall back to another file.
        setenv("SONORAK_SETTINGS", "/nonexistent/settings.conf", 1);
        char text[8];
        // The missing environment file gives the same code as loading a missing path.
        EXPECT_EQ(mk_settings_get_text("a", text, sizeof text, nullptr), 0x900D0003u);
        unsetenv("SONORAK_SETTINGS");
    }
    EXPECT_EQ(mk_settings_load((dir_ + "/none").c_str(), nullptr), 0x900D0003u);
}

TEST_F(Settings, LoadsTheFileNamedByTheEnvironmentOnFirstUse) {
    setenv("SONORAK_SETTINGS", write("name = from env\n"), 1);
    char text[16];
    ASSERT_EQ(mk_settings_get_text("name", text, sizeof text, nullptr), 0u);
    EXPECT_STREQ(text, "from env");
    mk_settings_clear();
    // A null key returns a code of its own rather than a lookup result.
    EXPECT_EQ(mk_settings_get_text(nullptr, text, sizeof text, nullptr), 0x900D0004u);
}

// The project's own default file holds the card key and the 64-byte key block.
TEST_F(Settings, ProjectDefaultsAreWellFormed) {
    std::string source = std::getenv("SONORAK_SOURCE_DIR") ? std::getenv("SONORAK_SOURCE_DIR") : "";
    if (source.empty()) GTEST_SKIP() << "SONORAK_SOURCE_DIR not set";
    ASSERT_EQ(mk_settings_load((source + "/data/settings.conf").c_str(), nullptr), 0u);
    char key[16];
    size_t length = 0;
    ASSERT_EQ(mk_settings_get_text("card_key", key, sizeof key, &length), 0u);
    // The default card key is 8 characters long, and the key block decodes to exactly 64 bytes.
    EXPECT_EQ(length, 8u);
    uint8_t block[64];
    EXPECT_EQ(mk_settings_get_bytes("card_key_block", block, sizeof block), 0u);
}

}  // namespace
