// Fixture of the file manager, database set and start-up tests: a data folder laid out with
// writer-made database files, a start-up parameter list, and stand-ins for the list inventory and
// the lists module, so that these tests rest on the manager and the set alone.
#pragma once

#include <map>
#include <string>

#include "kit/localdb/dbmanager.h"
#include "kit/localdb/tests/localdb_util.h"
#include "kit/runtime/params.h"

namespace localdb_test {

class DataFolder : public KitFiles {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Parameters: set(index, text); folders get a trailing "/".
    void set(uint32_t index, const std::string& value);
    const mk_init_params* params();
    std::string folder(const std::string& sub);  // made below the temporary folder

    // Writer-made files with the shipped revision (set id 796, level 3 unless given).
    void core_index(const std::string& dir, const std::string& name = "mtdb.cgx", uint32_t level = 3);
    void core_data(const std::string& dir, const std::string& name = "mtdb.cgm", uint32_t level = 3,
                   uint32_t body_word = 1);
    void list_files(const std::string& dir);

    std::string data_dir;

  private:
    std::map<uint32_t, std::string> values_;
    mk_init_params params_{};
};

// One-file list mode and open/close callbacks for the inventory and the lists database.
void install_list_stand_ins();

}  // namespace localdb_test
