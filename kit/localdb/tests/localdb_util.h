// Shared fixture of the local database tests: the memory layer and the kit file system started, a
// fresh temporary folder, and helpers to put writer-made files into it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/localdb/mkdb.h"
#include "tools/dbgen/mkdb_writer.h"

namespace localdb_test {

class KitFiles : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Full path of a file in the temporary folder.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }
    std::string put(const std::string& name, const dbgen::Bytes& bytes) const;
    dbgen::Bytes read(const std::string& name) const;

  private:
    std::string dir_;
};

// A record with one key per index of its section.
dbgen::Record record(std::vector<std::string> keys, const std::string& data, uint32_t section = 0);
dbgen::Bytes bytes(const std::string& text);
dbgen::Bytes word_key(uint32_t value);  // a kind-3 key in host order

// Open options that convert a file of either byte order and copy record data unchanged, made here
// from the engine's own interface alone.
const mk_db_open_options* copy_options();

// The data of a record as text.
std::string data_of(const mk_db_record* r);
// Every record of a cursor walk over an index, as data texts, in the order returned.
std::vector<std::string> walk(mk_db* db, uint32_t index_id, mk_error* end = nullptr);

}  // namespace localdb_test
