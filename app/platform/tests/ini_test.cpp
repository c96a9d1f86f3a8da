// The profile file against hand-made INI files: lookups, integers, writes that keep the other lines,
// and the replacement of the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/platform/ini_file.h"
#include "testing/tempdir.h"

namespace {

using platform::IniFile;

class Ini : public ::testing::Test {
  protected:
    void Write(const std::string& text) { dir_.put("Wovi.ini", text); }
    std::string Read() { return dir_.read("Wovi.ini"); }
    fixture::TempDir dir_;
    std::string path_ = dir_.file("Wovi.ini");
};

const char kHandMade[] =
    "; settings of the network\r\n"
    "[netconf]\r\n"
    "ie = 0\r\n"
    "Proxy=  proxy.example.net  \r\n"
    "PORT=8080abc\r\n"
    "ReMote=\"Home line\"\r\n"
    "LAN=yes\r\n"
    "note without equals\r\n"
    "\r\n"
    "[Other]\r\n"
    "IE=5\r\n";

TEST_F(Ini, ReadsWithProfileSemantics) {
    Write(kHandMade);
    IniFile ini(path_);
    struct Case {
        const char* key;
        int32_t fallback;
        int32_t number;
        const char* text;
    };
    const Case cases[] = {
        {"IE", 1, 0, "0"},                     // names ignore letter case
        {"PROXY", 1, 0, "proxy.example.net"},  // trimmed
        {"PORT", 1, 8080, "8080abc"},          // leading digits
        {"REMOTE", 1, 0, "Home line"},         // one pair of quotes removed
        {"LAN", 1, 0, "yes"},                  // not a number reads as 0
        {"AUTCON", 1, 1, "dflt"},              // missing: the default
        {"note without equals", 7, 7, "dflt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ini.GetInt("NETCONF", c.key, c.fallback), c.number);
        EXPECT_EQ(ini.GetString("NETCONF", c.key, "dflt"), c.text);
    }
    EXPECT_EQ(ini.GetInt("other", "ie", 1), 5);
    EXPECT_EQ(ini.GetInt("missing", "IE", 3), 3);
    EXPECT_EQ(IniFile(path_ + ".absent").GetString("NETCONF", "PROXY", ""), "");
}

TEST(IniNumbers, ParseProfileInt) {
    const std::pair<const char*, int32_t> cases[] = {
        {"12", 12},
        {" 12 ", 12},
        {"-5", -5},
        {"+7", 7},
        {"", 0},
        {"abc", 0},
        {"3128x", 3128},
        {"0x10", 0},
        {"2147483647", 2147483647},
        {"2147483648", 0},
        {"-2147483648", INT32_MIN},
        {"99999999999999999999", 0},
        {"-", 0},
    };
    for (auto [text, value] : cases) EXPECT_EQ(platform::ParseProfileInt(text), value) << text;
}

TEST_F(Ini, WritesKeepEveryOtherLine) {
    Write(kHandMade);
    IniFile ini(path_);
    ASSERT_TRUE(ini.WriteString("NETCONF", "PROXY", "cache.example.org"));
    ASSERT_TRUE(ini.WriteInt("netconf", "AUTCON", 0));
    ASSERT_TRUE(ini.WriteInt("NEW", "IE", 1));
    EXPECT_EQ(Read(),
              "; settings of the network\r\n"
              "[netconf]\r\n"
              "ie = 0\r\n"
              "Proxy=cache.example.org\r\n"
              "PORT=8080abc\r\n"
              "ReMote=\"Home line\"\r\n"
              "LAN=yes\r\n"
              "note without equals\r\n"
              "AUTCON=0\r\n"
              "\r\n"
              "[Other]\r\n"
              "IE=5\r\n"
              "[NEW]\r\n"
              "IE=1\r\n");
    EXPECT_EQ(ini.GetInt("NETCONF", "AUTCON", 1), 0);
    // Values that would break the line structure are refused and change nothing.
    std::string before = Read();
    EXPECT_FALSE(ini.WriteString("NETCONF", "PROXY", "evil\r\n[NETCONF]\r\nIE=1"));
    EXPECT_FALSE(ini.WriteString("NETCONF", "A=B", "1"));
    EXPECT_FALSE(ini.WriteString("NET]CONF", "A", "1"));
    EXPECT_EQ(Read(), before);
}

TEST_F(Ini, EveryOtherLineKeepsItsOwnBytes) {
    // Mixed terminators, a stray CR that must not turn into a section header, no final newline.
    const std::string text = "[other\r\r\nIE=9\n[NETCONF]\r\nLAN=1";
    Write(text);
    IniFile ini(path_);
    EXPECT_EQ(ini.GetInt("other", "IE", 1), 1);
    ASSERT_TRUE(ini.WriteInt("NETCONF", "IE", 0));
    EXPECT_EQ(Read(), text + "\r\nIE=0\r\n");  // added lines follow the first line's style
    EXPECT_EQ(ini.GetInt("other", "IE", 1), 1);
    EXPECT_EQ(ini.GetInt("NETCONF", "LAN", 0), 1);

    // A last line that ends in a stray CR keeps it when a line is added after it.
    Write("[netconf\r");
    ASSERT_TRUE(ini.WriteInt("NETCONF", "IE", 0));
    EXPECT_EQ(Read(), "[netconf\r\r\n[NETCONF]\nIE=0\n");
    EXPECT_EQ(ini.GetInt("NETCONF", "IE", 1), 0);
}

TEST_F(Ini, OnlyTheFirstSectionOfANameCounts) {
    Write("[NETCONF]\nIE=0\n[Other]\nX=1\n[netconf]\nLAN=0\nIE=5\n");
    IniFile ini(path_);
    EXPECT_EQ(ini.GetInt("NETCONF", "IE", 1), 0);
    EXPECT_EQ(ini.GetInt("NETCONF", "LAN", 1), 1);  // only in the second one
    ASSERT_TRUE(ini.WriteInt("NETCONF", "LAN", 0));
    EXPECT_EQ(Read(), "[NETCONF]\nIE=0\nLAN=0\n[Other]\nX=1\n[netconf]\nLAN=0\nIE=5\n");
}

TEST_F(Ini, NewFileIsPrivateAndReplacedWhole) {
    IniFile ini(path_);
    ASSERT_TRUE(ini.WriteString("NETCONF", "ReMote", "line"));
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Read(), "[NETCONF]\nReMote=line\n");
    ino_t first = st.st_ino;
    ASSERT_TRUE(ini.WriteString("NETCONF", "PROXY", "p"));
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, first);  // a new file renamed over the old one
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);  // no temporary left
    // A folder that cannot take the temporary file: the write fails and the old file stays.
    IniFile nowhere(dir_.file("missing/Wovi.ini"));
    EXPECT_FALSE(nowhere.WriteInt("NETCONF", "IE", 1));
}

}  // namespace
