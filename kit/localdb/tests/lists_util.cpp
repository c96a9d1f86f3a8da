#include "kit/localdb/tests/lists_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kit/localdb/listmodules.h"
#include "kit/localdb/localdb_modules.h"

namespace lists_test {

std::string generated_dir() {
    const char* bin = std::getenv("SONORAK_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/generated/db";
}

void copy_generated(const std::string& dir) {
    for (const char* name : {"mklists.db", "elists.inv", "mtdb.cgx", "mtdb.cgm"}) {
        std::error_code ec;
        std::filesystem::copy_file(generated_dir() + "/" + name, dir + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << name << ": " << ec.message();
    }
}

KitParams::KitParams(const std::string& data_folder, const std::string& language_option)
    : folder(data_folder), language(language_option) {
    set(MK_PARAM_DATA_FOLDER, folder.c_str());
    set(MK_PARAM_DB_OPEN_MODE, "0");
    set(MK_PARAM_CLIENT_ID, "1234567");
    set(MK_PARAM_CLIENT_TAG, "0123456789ABCDEF");
    set(MK_PARAM_GENRE_LEVEL, "2");
    if (!language.empty()) set(MK_PARAM_INVENTORY_OPTION1, language.c_str());
}

void KitParams::set(uint32_t index, const char* value) {
    list.entries[index].value = value;
    list.entries[index].present = value ? 1 : 0;
}

void install_modules() {
    ASSERT_EQ(mk_localdb_install_modules(), MK_OK);
    ASSERT_EQ(mk_lists_install_modules(), MK_OK);
}

}  // namespace lists_test
