// Fixtures of the lookup front end's tests: a private installation with the tests' own settings,
// and albums read from small answer texts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "frontend/api.h"
#include "kit/online/album.h"
#include "testing/tempdir.h"
#include "testing/unit_sim.h"

namespace lookup_test {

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

// The tests' own client identity of unit generation n (2 to 5) as the settings file names it.
struct Identity {
    std::string client_id, client_tag;
};
Identity test_identity(uint32_t profile);

// Writes the tests' own installation settings to path and loads them: card keys, envelope and
// content keys, host suffixes, the four unit generations' identities, the service's user secret,
// and the secondary service's identity with `dtdb_host` as its host. Answers the card keys.
unit_sim::Keys load_front_end_settings(const std::string& path,
                                       const std::string& dtdb_host = "dtdb.sonorak.test");

// A private installation for the front end: <root>/data with the generated database files,
// <root>/PC Tool as the second folder, the tests' settings loaded. The front end is started by
// the test (start()); TearDown shuts it down.
class FrontEnd : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Text mode 4 (UTF-8), online lookups on, the identity of generation 2.
    mk_api_config config() const;
    mk_api_result start();

    fixture::TempDir dir_;
    std::string data_, install_;
    unit_sim::Keys keys_;
    Identity identity_;
};

}  // namespace lookup_test
