// Helpers of the list tests: the generated database files, a kit started on them, and small
// builders of list records.
#pragma once

#include <string>

#include "kit/runtime/params.h"
#include "tools/dbgen/lists_gen.h"

namespace lists_test {

// Folder of the files that sonorak-dbgen wrote at build time.
std::string generated_dir();
// Copies the four generated files into `dir`.
void copy_generated(const std::string& dir);

// A start-up parameter list for a kit on the files in `folder`: client id and tag, open mode "0",
// display level 2, and optionally the language option (parameter 7).
struct KitParams {
    mk_init_params list{};
    std::string folder;
    std::string language;
    explicit KitParams(const std::string& data_folder, const std::string& language_option = "");
    void set(uint32_t index, const char* value);
};

// Installs the modules of the local database library and of the lists.
void install_modules();

}  // namespace lists_test
