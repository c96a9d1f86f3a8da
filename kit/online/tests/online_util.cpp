#include "kit/online/tests/online_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"

namespace online_test {
namespace {

// Test values of the settings that the envelope needs; never the installation's.
class OnlineEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        mk_mem_init();
        char path[] = "/tmp/online_settings_XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        std::ofstream(path) << "envelope_tag_salt = 00112233445566778899AABBCCDDEEFF\n"
                               "envelope_constant = 0F1E2D3C4B5A69788796A5B4C3D2E1F0\n";
        ASSERT_EQ(mk_settings_load(path, nullptr), MK_OK);
        unlink(path);
    }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new OnlineEnvironment);

}  // namespace

std::string data_file(const std::string& name) {
    const char* source = std::getenv("SONORAK_SOURCE_DIR");
    std::ifstream in(std::string(source != nullptr ? source : ".") + "/kit/online/tests/data/" + name,
                     std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

mk_xml_elem* parse(const std::string& text) {
    mk_xml_elem* root = nullptr;
    EXPECT_EQ(mk_xml_elem_parse_buffer(text.data(), text.size(), nullptr, &root), MK_OK)
        << text.substr(0, 200);
    return root;
}

mk_xml_elem* load(const std::string& name) { return parse(data_file(name)); }

mk_xml_elem* response_of(const mk_xml_elem* answer) { return mk_xml_elem_find_child(answer, "RESPONSE"); }

}  // namespace online_test
