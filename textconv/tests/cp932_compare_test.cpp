// The Shift-JIS converter against two independent code page 932 encoders, unit by unit over
// U+0001-U+FFFF (surrogates left out), and the 16-bit JIS arithmetic against an independent
// Shift-JIS to EUC-JP decoder.
//
// Each reference answers the bytes of a unit, or a space where it has no code (as the converter
// does). The units where the converter deliberately answers otherwise are listed, by class, in
// tests/data/*_differences.txt; a difference outside those lists, or a listed unit that no longer
// differs, fails the test.
#include <gtest/gtest.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "kit/runtime/mem.h"
#include "textconv/conv.h"
#include "textconv/tests/textconv_util.h"

namespace {

using reference = std::string (*)(char16_t unit);

std::string iconv_cp932(char16_t unit) {
    static iconv_t cd = iconv_open("CP932", "UTF-16LE");
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    char out[8];
    char* ip = in;
    char* op = out;
    size_t il = 2, ol = sizeof(out);
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return " ";
    return std::string(out, sizeof(out) - ol);
}

std::string icu_windows_31j(char16_t unit) {
    static UConverter* cnv = [] {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* c = ucnv_open("windows-31j", &status);
        if (U_FAILURE(status)) return static_cast<UConverter*>(nullptr);
        ucnv_setFromUCallBack(c, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        return c;
    }();
    if (cnv == nullptr) return "no converter";
    ucnv_reset(cnv);
    UErrorCode status = U_ZERO_ERROR;
    char out[8];
    const UChar in[1] = {static_cast<UChar>(unit)};
    const int32_t n = ucnv_fromUChars(cnv, out, sizeof(out), in, 1, &status);
    if (U_FAILURE(status)) return " ";
    return std::string(out, static_cast<size_t>(n));
}

std::string ours(char16_t unit) {
    const uint8_t in[2] = {static_cast<uint8_t>(unit & 0xFF), static_cast<uint8_t>(unit >> 8)};
    uint8_t* out = nullptr;
    size_t length = 0;
    if (mk_conv_utf16_to_sjis(in, 2, &out, &length) != MK_CONV_OK) return "failed";
    std::string s(reinterpret_cast<char*>(out), length);
    mk_conv_free(out);
    return s;
}

// Units of a differences file: lines "XXXX" or "XXXX-YYYY" and a class word; "#" starts a comment.
std::map<uint32_t, std::string> load_differences(const std::string& name) {
    const char* source = std::getenv("SONORAK_SOURCE_DIR");
    std::ifstream file(std::string(source ? source : ".") + "/textconv/tests/data/" + name);
    EXPECT_TRUE(file.good()) << "cannot read " << name;
    std::map<uint32_t, std::string> units;
    std::string line;
    while (std::getline(file, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string range, cls;
        if (!(fields >> range >> cls)) continue;
        const size_t dash = range.find('-');
        const uint32_t first = std::stoul(range.substr(0, dash), nullptr, 16);
        const uint32_t last =
            dash == std::string::npos ? first : std::stoul(range.substr(dash + 1), nullptr, 16);
        for (uint32_t u = first; u <= last; ++u) units[u] = cls;
    }
    return units;
}

void compare_with(reference theirs, const std::string& differences_file) {
    const auto expected = load_differences(differences_file);
    ASSERT_FALSE(expected.empty());
    std::set<uint32_t> differing;
    std::ostringstream unexplained;
    int shown = 0;
    for (uint32_t u = 1; u <= 0xFFFF; ++u) {
        if (u >= 0xD800 && u <= 0xDFFF) continue;
        const std::string a = ours(static_cast<char16_t>(u));
        const std::string b = theirs(static_cast<char16_t>(u));
        if (a == b) continue;
        differing.insert(u);
        if (!expected.count(u) && shown++ < 40) {
            char head[16];
            std::snprintf(head, sizeof(head), "U+%04X", u);
            unexplained << head << " ours " << to_hex(a) << ", reference " << to_hex(b) << "\n";
        }
    }
    EXPECT_EQ(shown, 0) << "unexplained differences:\n" << unexplained.str();
    std::ostringstream stale;
    int stale_count = 0;
    for (const auto& [u, cls] : expected) {
        if (differing.count(u)) continue;
        if (stale_count++ < 40) {
            char head[16];
            std::snprintf(head, sizeof(head), "U+%04X", u);
            stale << head << " (" << cls << ")\n";
        }
    }
    EXPECT_EQ(stale_count, 0) << "listed but equal:\n" << stale.str();
}

using Cp932CompareTest = TextLayerTest;

TEST_F(Cp932CompareTest, AgainstIconv) { compare_with(iconv_cp932, "iconv_cp932_differences.txt"); }

TEST_F(Cp932CompareTest, AgainstIcu) { compare_with(icu_windows_31j, "icu_windows31j_differences.txt"); }

// Every JIS X 0208 character of an independent Shift-JIS decoder: its EUC-JP form less 0x8080 is the
// code the converter computes, and the inverse arithmetic gives the Shift-JIS pair back.
TEST_F(Cp932CompareTest, JisArithmeticForEveryJisX0208Code) {
    iconv_t cd = iconv_open("EUC-JP", "SHIFT_JIS");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    int codes = 0;
    for (int lead = 0x81; lead <= 0xEF; ++lead) {
        if (lead >= 0xA0 && lead <= 0xDF) continue;
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            if (trail == 0x7F) continue;
            char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
            unsigned char euc[8];
            char* ip = in;
            char* op = reinterpret_cast<char*>(euc);
            size_t il = 2, ol = sizeof(euc);
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) continue;
            if (sizeof(euc) - ol != 2 || euc[0] < 0xA1 || euc[1] < 0xA1) continue;
            const uint16_t expected = static_cast<uint16_t>((euc[0] << 8 | euc[1]) - 0x8080);
            const uint8_t pair[2] = {static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)};
            uint8_t* out = nullptr;
            size_t length = 0;
            ASSERT_EQ(mk_conv_sjis_to_jis16(pair, 2, &out, &length), MK_CONV_OK);
            ASSERT_EQ(length, 2u);
            EXPECT_EQ(out[0] << 8 | out[1], expected) << std::hex << lead << " " << trail;
            mk_conv_free(out);
            EXPECT_EQ(mk_conv_jis_to_sjis(expected), lead << 8 | trail) << std::hex << expected;
            ++codes;
        }
    }
    iconv_close(cd);
    EXPECT_GE(codes, 6879) << "JIS X 0208 has 6,879 characters";
}

}  // namespace
