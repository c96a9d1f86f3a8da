// Fixtures of the lookup front end's tests.
#include "frontend/tests/lookup_util.h"

#include <cstdlib>
#include <filesystem>

#include "kit/localdb/listmodules.h"
#include "kit/localdb/localdb_modules.h"
#include "kit/online/reader.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/startup.h"
#include "kit/runtime/xml.h"

namespace lookup_test {

bool copy_database_files(const std::string& dir) {
    const char* bin = std::getenv("SONORAK_BINARY_DIR");
    if (bin == nullptr) return false;
    std::error_code ec;
    for (const char* name : {"mklists.db", "elists.inv", "mtdb.cgx", "mtdb.cgm"}) {
        std::filesystem::copy_file(std::string(bin) + "/generated/db/" + name, dir + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) return false;
    }
    return true;
}

void StartedKit::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lookup-kit-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(copy_database_files(dir_));
    ASSERT_EQ(mk_localdb_install_modules(), MK_OK);
    ASSERT_EQ(mk_lists_install_modules(), MK_OK);
    auto set = [this](uint32_t index, const char* value) {
        params_.entries[index].value = value;
        params_.entries[index].present = 1;
    };
    set(MK_PARAM_DATA_FOLDER, dir_.c_str());
    set(MK_PARAM_DB_OPEN_MODE, "0");
    set(MK_PARAM_CLIENT_ID, "1234567");
    set(MK_PARAM_CLIENT_TAG, "0123456789ABCDEF");
    set(MK_PARAM_GENRE_LEVEL, "3");
    ASSERT_EQ(mk_sdk_init(&params_), MK_OK);
}

void StartedKit::TearDown() {
    mk_sdk_shutdown();
    mk_mem_init();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

Album::Album(const std::string& element) {
    mk_xml_elem* root = nullptr;
    EXPECT_EQ(mk_xml_elem_parse_buffer(element.data(), element.size(), nullptr, &root), MK_OK);
    if (root == nullptr) return;
    // External ids come with the link answer's part, as the session completes an album.
    EXPECT_EQ(mk_album_read(root, nullptr, &album), MK_OK);
    if (album != nullptr) {
        EXPECT_EQ(mk_album_read_link_extra(root, album), MK_OK);
    }
    mk_xml_elem_free(root);
}

}  // namespace lookup_test
