// Long cursor walks, which read leaves and records ahead in file order: records still come in key
// order wherever they lie in the file, changes made during the walk are seen, and a fault ahead of
// the walk is met only where the walk gets to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kit/localdb/mkdb.h"
#include "kit/localdb/tests/localdb_util.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/hostfile.h"

namespace {

using namespace localdb_test;
using dbgen::Bytes;

class Walk : public KitFiles {
  protected:
    // Records keyed by the words 1..n (kind 3: the key value is the word), written to the
    // file in shuffled order on 252-byte pages (30 entries a node, three levels). Every 97th record
    // is larger than a head read ahead; every 50th key has a second record, so its leaf entry is a
    // record list (whose members keep the order of the file, their keys being equal). `expected`
    // receives the data of a full walk.
    std::string make(const std::string& name, bool lists = true, uint32_t n = 6000) {
        std::vector<dbgen::Record> rs;
        for (uint32_t i = 1; i <= n; ++i) {
            dbgen::Record r;
            r.keys = {word_key(i)};
            r.data = bytes(data(i));
            rs.push_back(r);
            if (lists && i % 50 == 0) {
                r.data = bytes(data(i) + "b");
                rs.push_back(r);
            }
        }
        std::shuffle(rs.begin(), rs.end(), std::mt19937(16));
        std::vector<std::vector<std::string>> by_key(n + 1);
        for (const dbgen::Record& r : rs)
            by_key[dbgen::get32(r.keys[0], 0, false)].emplace_back(r.data.begin(), r.data.end());
        expected.clear();
        for (const auto& same : by_key) expected.insert(expected.end(), same.begin(), same.end());
        dbgen::MkdbOptions o;
        o.page_size = 252;
        o.indexes = {{3, 5, 0, 0}};
        image = dbgen::build_mkdb(o, rs, &layout);
        records = rs;
        return put(name, image);
    }
    static std::string data(uint32_t i) {
        return "r" + std::to_string(i) + std::string(i % 97 == 0 ? 700 : 0, '.');
    }
    // Offset of the record of key i (the first one, for a key with two).
    uint32_t record_at(uint32_t i) const {
        for (size_t k = 0; k < records.size(); ++k)
            if (dbgen::get32(records[k].keys[0], 0, false) == i) return layout.record_offsets[k];
        ADD_FAILURE() << "no record " << i;
        return 0;
    }
    mk_db* open(const std::string& p, uint32_t mode = MK_DB_READ) {
        mk_db* db = nullptr;
        EXPECT_EQ(mk_db_open(&db, p.c_str(), mode, copy_options()), MK_OK);
        return db;
    }

    std::vector<std::string> expected;
    std::vector<dbgen::Record> records;
    dbgen::MkdbLayout layout;
    Bytes image;
};

TEST_F(Walk, ReturnsEveryRecordInKeyOrderWhereverItLies) {
    mk_db* db = open(make("w.db"));
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(layout.indexes[0].levels, 3u);
    mk_error end = MK_OK;
    EXPECT_EQ(walk(db, 0, &end), expected);
    EXPECT_EQ(end, MK_ERR_DB_NOT_FOUND);
    // A second walk on the same handle, with the upper levels now in the page cache.
    EXPECT_EQ(walk(db, 0), expected);
    mk_db_close(&db);
}

// Records changed through the handle after the walk read them ahead are returned as changed.
TEST_F(Walk, SeesRecordsUpdatedAheadOfIt) {
    mk_db* db = open(make("u.db"), MK_DB_READ_WRITE);
    ASSERT_NE(db, nullptr);
    mk_db_cursor* c = nullptr;
    ASSERT_EQ(mk_db_cursor_open(db, &c, 0, nullptr, 0, 0), MK_OK);
    std::vector<std::string> seen;
    mk_db_record* r = nullptr;
    while (mk_db_cursor_next(db, &r, c) == MK_OK) {
        seen.push_back(data_of(r));
        mk_db_free_record(db, &r);
        for (uint32_t step : {200u, 2000u}) {
            if (seen.size() != step) continue;
            const uint32_t key = step + 1501;  // a key of one record
            const Bytes k = word_key(key);
            ASSERT_EQ(mk_db_fetch(db, &r, 0, k.data(), 4), MK_OK);
            std::string changed = data(key);
            changed[0] = 'X';
            ASSERT_EQ(mk_db_update_record(db, r, reinterpret_cast<const uint8_t*>(changed.data()),
                                          static_cast<uint32_t>(changed.size())),
                      MK_OK);
            mk_db_free_record(db, &r);
            std::replace(expected.begin(), expected.end(), data(key), changed);
        }
    }
    EXPECT_EQ(seen, expected);
    mk_db_cursor_release(db, c);
    mk_db_close(&db);
}

// A broken object or leaf deep in the walk: every record before it comes, then the fault's code.
TEST_F(Walk, MeetsAFaultAheadWhereItGetsThere) {
    const std::string clean = make("f.db", false);
    const uint32_t broken_key = 4321;  // in leaf (4321 - 1) / 30 = 144
    const uint32_t broken_leaf = 150;  // holds keys 4501..4530
    struct Case {
        const char* what;
        uint32_t at;
        uint32_t value;
        size_t records_before;
        mk_error code;
    } cases[] = {
        {"record type", record_at(broken_key), 9, broken_key - 1, MK_ERR_DB_OBJECT_TYPE},
        {"record data length", record_at(broken_key) + 8, 0x00FFFFFF, broken_key - 1, MK_ERR_DB_BAD_RECORD},
        {"leaf level", layout.indexes[0].nodes[0].at(broken_leaf), 0, broken_leaf * 30, MK_ERR_DB_BAD_NODE},
        {"leaf count", layout.indexes[0].nodes[0].at(broken_leaf) + 4, 31, broken_leaf * 30,
         MK_ERR_DB_BAD_NODE},
    };
    for (const Case& k : cases) {
        Bytes b = image;
        dbgen::put32(b, k.at, k.value, true);
        mk_db* db = open(put("f.db", b));
        ASSERT_NE(db, nullptr);
        mk_error end = MK_OK;
        const std::vector<std::string> got = walk(db, 0, &end);
        EXPECT_EQ(end, k.code) << k.what;
        EXPECT_EQ(got, std::vector<std::string>(expected.begin(), expected.begin() + k.records_before))
            << k.what;
        mk_db_close(&db);
    }
}

// The Nth read of the walk fails, for every N: a failed read ahead costs nothing but the time, and
// a failed read of the walk's own ends it. Either way no record is lost, doubled or wrong.
TEST_F(Walk, AFailedReadNeverGivesAWrongRecord) {
    const std::string p = make("r.db", true, 1500);
    uint32_t completed_despite_fault = 0;
    for (uint32_t n = 0;; ++n) {
        ASSERT_LT(n, 5000u) << "the walk never ran out of reads";
        mk_db* db = open(p);
        ASSERT_NE(db, nullptr);
        const mk_host_fault fault = {MK_HOST_FAULT_READ_ERROR, n, 0, false};
        mk_host_fault_set(&fault);
        mk_error end = MK_OK;
        const std::vector<std::string> got = walk(db, 0, &end);
        // A read after the walk fails only when the fault has not struck yet.
        mk_host_handle probe = mk_fs_open(p.c_str(), MK_FS_READ);
        uint8_t word[4];
        const bool struck = mk_fs_read(probe, word, 4) == 4;
        mk_fs_close(probe);
        mk_host_fault_set(nullptr);
        mk_db_close(&db);
        ASSERT_LE(got.size(), expected.size()) << n;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << n;
        if (!struck) {
            EXPECT_EQ(got, expected);
            break;
        }
        if (end == MK_ERR_DB_NOT_FOUND) {
            EXPECT_EQ(got.size(), expected.size()) << n;
            ++completed_despite_fault;
        } else {
            EXPECT_EQ(end, MK_ERR_DB_SHORT) << n;
        }
    }
    EXPECT_GT(completed_despite_fault, 0u);
}

}  // namespace
