// Fixtures of the lookup front end's tests: a kit started on copies of the generated list files,
// and albums read from small answer texts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kit/online/album.h"
#include "kit/runtime/params.h"

namespace lookup_test {

// A kit started with copies of the generated database files in a private folder, genre display
// level 3; stopped and the folder removed afterwards. The memory layer stays up for the rest of
// the program.
class StartedKit : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    const std::string& folder() const { return dir_; }

  private:
    std::string dir_;
    mk_init_params params_{};
};

// Owns an album read from an ALBUM element text with its external ids; the test fails when it
// does not read.
struct Album {
    mk_album* album = nullptr;
    explicit Album(const std::string& element);
    Album(const Album&) = delete;
    Album& operator=(const Album&) = delete;
    ~Album() { mk_album_free(&album); }
};

// Copies the generated database files into dir; false when one is missing.
bool copy_database_files(const std::string& dir);

}  // namespace lookup_test
