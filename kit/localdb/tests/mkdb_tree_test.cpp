// Deletes through the B-tree: rebalancing at the threshold, merges, root collapse, free space.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "kit/localdb/mkdb.h"
#include "kit/localdb/tests/localdb_util.h"
#include "kit/runtime/hostfile.h"

namespace {

using namespace localdb_test;
using dbgen::Bytes;

// The shape of an index as it stands in the file, checked on the way: levels fall by one per step,
// keys ascend, every key lies in its parent's range, and the leaf chain visits the leaves in order.
struct Shape {
    uint32_t root_level = 0;
    std::vector<uint32_t> leaf_sizes;
    std::vector<uint32_t> keys;
    std::string fault;
};

void visit(const Bytes& img, bool big, uint32_t node, uint32_t level, uint64_t lo, uint64_t hi, Shape& s,
           std::vector<uint32_t>& leaves) {
    if (!s.fault.empty()) return;
    const uint32_t lv = dbgen::get32(img, node, big), count = dbgen::get32(img, node + 4, big);
    if (lv != level) s.fault = "level";
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < count; ++i) keys.push_back(dbgen::get32(img, node + 12 + 8 * i, big));
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] < lo || keys[i] >= hi || (i && keys[i] <= keys[i - 1])) s.fault = "key order";
    }
    if (lv == 1) {
        s.leaf_sizes.push_back(count);
        s.keys.insert(s.keys.end(), keys.begin(), keys.end());
        leaves.push_back(node);
        return;
    }
    visit(img, big, dbgen::get32(img, node + 8, big), level - 1, lo, count ? keys[0] : hi, s, leaves);
    for (uint32_t i = 0; i < count; ++i)
        visit(img, big, dbgen::get32(img, node + 16 + 8 * i, big), level - 1, keys[i],
              i + 1 < count ? keys[i + 1] : hi, s, leaves);
}

Shape shape(const Bytes& img, bool big, uint32_t root) {
    Shape s;
    s.root_level = dbgen::get32(img, root, big);
    std::vector<uint32_t> leaves;
    visit(img, big, root, s.root_level, 0, 1ull << 32, s, leaves);
    for (size_t i = 0; s.fault.empty() && i < leaves.size(); ++i) {
        const uint32_t next = dbgen::get32(img, leaves[i] + 8, big);
        if (next != (i + 1 < leaves.size() ? leaves[i + 1] : 0)) s.fault = "leaf chain";
    }
    return s;
}

std::vector<uint32_t> free_chain(const Bytes& img, bool big, uint32_t head_at) {
    std::vector<uint32_t> out;  // {offset, length} pairs
    for (uint32_t at = dbgen::get32(img, head_at, big); at && out.size() < 2000;
         at = dbgen::get32(img, at + 4, big)) {
        out.push_back(at);
        out.push_back(dbgen::get32(img, at, big));
    }
    return out;
}

class Tree : public KitFiles {
  protected:
    // Records keyed by the words 1..n (kind 3, transform 5: the key value is the word itself).
    std::string make(const std::string& name, uint32_t n, dbgen::MkdbOptions o,
                     dbgen::MkdbLayout* layout = nullptr) {
        o.indexes = {{3, 5, 0, 0}};
        std::vector<dbgen::Record> rs;
        for (uint32_t i = 1; i <= n; ++i) {
            dbgen::Record r;
            r.keys = {word_key(i)};
            r.data = bytes("r" + std::to_string(i));
            rs.push_back(r);
        }
        return put(name, dbgen::build_mkdb(o, rs, layout));
    }
    void remove(mk_db* db, uint32_t key) {
        const Bytes k = word_key(key);
        mk_db_record* r = nullptr;
        ASSERT_EQ(mk_db_fetch(db, &r, 0, k.data(), 4), MK_OK) << key;
        ASSERT_EQ(mk_db_delete_record(db, r), MK_OK) << key;
        mk_db_free_record(db, &r);
    }
    uint32_t root_of(const std::string& name, bool big) { return dbgen::get32(read(name), 52, big); }
};

TEST_F(Tree, LeafAtThresholdStaysAndBelowItBorrows) {
    dbgen::MkdbOptions o;
    o.page_size = 252;  // 30 entries: a leaf is rebalanced below 14
    o.leaf_sizes = {15, 20};
    const std::string p = make("t.db", 35, o);
    mk_db* db = nullptr;
    ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ_WRITE, copy_options()), MK_OK);
    remove(db, 1);
    ASSERT_EQ(mk_db_flush(db), MK_OK);
    Shape s = shape(read("t.db"), true, root_of("t.db", true));
    EXPECT_EQ(s.fault, "");
    EXPECT_EQ(s.leaf_sizes, (std::vector<uint32_t>{14, 20}));
    remove(db, 2);
    ASSERT_EQ(mk_db_close(&db), MK_OK);
    s = shape(read("t.db"), true, root_of("t.db", true));
    EXPECT_EQ(s.fault, "");
    EXPECT_EQ(s.leaf_sizes, (std::vector<uint32_t>{17, 16}));
    EXPECT_EQ(s.keys.front(), 3u);
    EXPECT_EQ(s.keys.size(), 33u);
}

TEST_F(Tree, RightLeafBorrowsFromALargerLeft) {
    dbgen::MkdbOptions o;
    o.big_endian = false;
    o.page_size = 252;
    o.leaf_sizes = {25, 14};
    const std::string p = make("r.db", 39, o);
    mk_db* db = nullptr;
    ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ_WRITE, copy_options()), MK_OK);
    remove(db, 39);
    ASSERT_EQ(mk_db_close(&db), MK_OK);
    const Shape s = shape(read("r.db"), false, root_of("r.db", false));
    EXPECT_EQ(s.fault, "");
    EXPECT_EQ(s.leaf_sizes, (std::vector<uint32_t>{19, 19}));
}

TEST_F(Tree, MergeCollapsesTheRootIntoItsPage) {
    dbgen::MkdbOptions o;
    o.page_size = 252;
    o.leaf_sizes = {14, 15};
    o.align = 4;  // the leaf pages touch
    dbgen::MkdbLayout layout;
    const std::string p = make("m.db", 29, o, &layout);
    const uint32_t root = layout.indexes[0].root;
    mk_db* db = nullptr;
    ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ_WRITE, copy_options()), MK_OK);
    remove(db, 5);
    ASSERT_EQ(mk_db_close(&db), MK_OK);
    const Bytes img = read("m.db");
    EXPECT_EQ(root_of("m.db", true), root);
    const Shape s = shape(img, true, root);
    EXPECT_EQ(s.fault, "");
    EXPECT_EQ(s.root_level, 1u);
    EXPECT_EQ(s.leaf_sizes, (std::vector<uint32_t>{28}));
    // Both leaf pages went back to the page chain, adjacent pages as one extent.
    const auto& leaves = layout.indexes[0].nodes[0];
    ASSERT_EQ(leaves[1], leaves[0] + 252);
    EXPECT_EQ(free_chain(img, true, 32), (std::vector<uint32_t>{leaves[0], 2 * 252}));
    ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ, copy_options()), MK_OK);
    EXPECT_EQ(walk(db, 0).size(), 28u);
    mk_db_close(&db);
}

// Deleting every record of a deep tree of small pages in random order keeps the tree well formed
// and every remaining record reachable, in either byte order and in write-through mode.
TEST_F(Tree, RandomDeletesKeepTheTreeSound) {
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        const bool big = variant != 1;
        dbgen::MkdbOptions o;
        o.big_endian = big;
        o.page_size = 60;  // 6 entries: rebalanced below 2
        const uint32_t n = 400;
        dbgen::MkdbLayout layout;
        const std::string p = make("d.db", n, o, &layout);
        ASSERT_GE(layout.indexes[0].levels, 4u);
        std::vector<uint32_t> order(n);
        for (uint32_t i = 0; i < n; ++i) order[i] = i + 1;
        std::shuffle(order.begin(), order.end(), std::mt19937(7 + variant));
        std::set<uint32_t> left(order.begin(), order.end());
        mk_db* db = nullptr;
        const uint32_t mode = MK_DB_READ_WRITE | (variant == 2 ? MK_DB_WRITE_THROUGH : 0);
        ASSERT_EQ(mk_db_open(&db, p.c_str(), mode, copy_options()), MK_OK);
        for (uint32_t i = 0; i < n; ++i) {
            remove(db, order[i]);
            left.erase(order[i]);
            if (HasFatalFailure()) return;
            if (i % 37 != 0 && i != n - 1) continue;
            ASSERT_EQ(mk_db_flush(db), MK_OK);
            const Shape s = shape(read("d.db"), big, root_of("d.db", big));
            ASSERT_EQ(s.fault, "") << "after " << i + 1 << " deletes";
            ASSERT_EQ(s.keys, std::vector<uint32_t>(left.begin(), left.end()));
            ASSERT_EQ(walk(db, 0).size(), left.size());
        }
        ASSERT_EQ(mk_db_close(&db), MK_OK);
        ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ | MK_DB_CHECK_CHAINS, copy_options()), MK_OK);
        mk_error end = 0;
        EXPECT_TRUE(walk(db, 0, &end).empty());
        mk_db_close(&db);
    }
}

// A walk goes on from the leaf it is in; deletes between its steps (with merges and borrowing that
// move entries between leaves) must neither hide a remaining record nor return one twice.
TEST_F(Tree, WalkSeesDeletesMadeBetweenItsSteps) {
    dbgen::MkdbOptions o;
    o.page_size = 60;
    const uint32_t n = 120;
    const std::string p = make("wd.db", n, o);
    mk_db* db = nullptr;
    ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ_WRITE, copy_options()), MK_OK);
    mk_db_cursor* c = nullptr;
    ASSERT_EQ(mk_db_cursor_open(db, &c, 0, nullptr, 0, 0), MK_OK);
    std::vector<std::string> seen, expected;
    std::set<uint32_t> gone;
    mk_db_record* r = nullptr;
    while (mk_db_cursor_next(db, &r, c) == MK_OK) {
        seen.push_back(data_of(r));
        const uint32_t at = static_cast<uint32_t>(std::stoul(seen.back().substr(1)));
        mk_db_free_record(db, &r);
        // The two records after this one go; so does the one just returned, every fourth step.
        for (uint32_t k : {at + 1, at + 2})
            if (k <= n && gone.insert(k).second) remove(db, k);
        if (at % 4 == 0) remove(db, at);
        if (HasFatalFailure()) return;
    }
    for (uint32_t k = 1; k <= n; k += 3) expected.push_back("r" + std::to_string(k));
    EXPECT_EQ(seen, expected);
    mk_db_cursor_release(db, c);
    mk_db_close(&db);
}

TEST_F(Tree, FreedBlocksCoalesceAndAreReusedBestFit) {
    for (bool reverse : {false, true}) {
        dbgen::MkdbOptions o;
        o.granule = 32;
        dbgen::MkdbLayout layout;
        const std::string p = make("f.db", 6, o, &layout);
        const auto& rec = layout.record_offsets;  // each record takes one 32-byte granule
        ASSERT_EQ(rec[1], rec[0] + 32);
        mk_db* db = nullptr;
        ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ_WRITE, copy_options()), MK_OK);
        for (uint32_t k : reverse ? std::vector<uint32_t>{2, 1, 5} : std::vector<uint32_t>{1, 2, 5})
            remove(db, k);
        ASSERT_EQ(mk_db_flush(db), MK_OK);
        EXPECT_EQ(free_chain(read("f.db"), true, 36), (std::vector<uint32_t>{rec[0], 64, rec[4], 32}));
        // A blob of exactly one granule takes the single extent whole, not a cut of the larger one.
        const uint8_t blob[20] = {1, 2, 3};
        ASSERT_EQ(mk_db_write_user_blob(db, blob, sizeof blob), MK_OK);
        uint32_t at = 0;
        mk_db_user_blob_offset(db, &at);
        EXPECT_EQ(at, rec[4]);
        const uint8_t longer[24] = {};
        EXPECT_EQ(mk_db_write_user_blob(db, longer, sizeof longer), MK_ERR_DB_BAD_ARG);
        ASSERT_EQ(mk_db_close(&db), MK_OK);
        const Bytes img = read("f.db");
        EXPECT_EQ(free_chain(img, true, 36), (std::vector<uint32_t>{rec[0], 64}));
        EXPECT_EQ(dbgen::get32(img, 40, true), rec[4]);
        EXPECT_EQ(dbgen::get32(img, 28, true), 20u);
    }
}

TEST_F(Tree, CreatedDatabaseReopensWithItsBlob) {
    mk_db* db = nullptr;
    const uint32_t kinds[2] = {0, 3}, transforms[2] = {1, 5};
    mk_db_create_params cp{7, 2, kinds, transforms, 20, 0, 2000, 0};
    ASSERT_EQ(mk_db_create(&db, path("new.db").c_str(), MK_DB_READ_WRITE, &cp), MK_OK);
    const uint8_t blob[40] = {9};
    ASSERT_EQ(mk_db_write_user_blob(db, blob, sizeof blob), MK_OK);
    ASSERT_EQ(mk_db_close(&db), MK_OK);
    ASSERT_EQ(mk_db_open(&db, path("new.db").c_str(), MK_DB_READ, nullptr), MK_OK);
    mk_db_info info{};
    ASSERT_EQ(mk_db_get_info(db, &info), MK_OK);
    EXPECT_EQ(info.format_word, 7u);
    EXPECT_EQ(info.page_size, 32u);   // clamped up
    EXPECT_EQ(info.list_unit, 128u);  // default
    EXPECT_EQ(info.granule, 1024u);   // clamped down
    EXPECT_EQ(info.kinds[1], 3u);
    uint8_t* b = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(mk_db_read_user_blob(db, &b, &len), MK_OK);
    EXPECT_EQ(len, 40u);
    EXPECT_EQ(b[0], 9);
    mk_db_free_user_blob(db, b);
    mk_error end = 0;
    EXPECT_TRUE(walk(db, 0, &end).empty());
    EXPECT_EQ(end, MK_ERR_DB_NOT_FOUND);
    mk_db_cursor* c = nullptr;
    EXPECT_EQ(mk_db_cursor_open(db, &c, 1, nullptr, 0, 0), MK_ERR_DB_NOT_FOUND);  // only index 0 has a root
    mk_db_close(&db);
    mk_db_create_params too_many{0, 31, kinds, transforms, 0, 0, 0, 0};
    EXPECT_EQ(mk_db_create(&db, path("x.db").c_str(), MK_DB_READ_WRITE, &too_many), MK_ERR_DB_BAD_ARG);
}

}  // namespace

namespace {

// A failed write-back leaves everything dirty and the header as it was, so the file never points
// at pages that did not reach it; the next flush completes the work.
TEST_F(Tree, FailedFlushKeepsTheHeaderBehindItsPages) {
    dbgen::MkdbOptions o;
    o.page_size = 60;
    const std::string p = make("ff.db", 60, o);
    const Bytes before = read("ff.db");
    mk_db* db = nullptr;
    ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ_WRITE, copy_options()), MK_OK);
    for (uint32_t k = 1; k <= 20; ++k) remove(db, k);
    const mk_host_fault fault = {MK_HOST_FAULT_SHORT_WRITE, 1, 3, false};
    mk_host_fault_set(&fault);
    EXPECT_EQ(mk_db_flush(db), MK_ERR_DB_SHORT);
    mk_host_fault_set(nullptr);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 64, read("ff.db").begin()));  // header untouched
    ASSERT_EQ(mk_db_flush(db), MK_OK);
    // A failing close still releases the handle.
    const mk_host_fault close_fault = {MK_HOST_FAULT_CLOSE, 0, 0, false};
    mk_host_fault_set(&close_fault);
    EXPECT_NE(mk_db_close(&db), MK_OK);
    mk_host_fault_set(nullptr);
    EXPECT_EQ(db, nullptr);
    ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ | MK_DB_CHECK_CHAINS, copy_options()), MK_OK);
    const Shape s = shape(read("ff.db"), true, root_of("ff.db", true));
    EXPECT_EQ(s.fault, "");
    EXPECT_EQ(s.keys.size(), 40u);
    EXPECT_EQ(walk(db, 0).size(), 40u);
    // A read-only handle changes nothing.
    const Bytes k = word_key(30);
    mk_db_record* r = nullptr;
    ASSERT_EQ(mk_db_fetch(db, &r, 0, k.data(), 4), MK_OK);
    EXPECT_EQ(mk_db_delete_record(db, r), MK_ERR_DB_BAD_ARG);
    EXPECT_EQ(mk_db_update_record(db, r, nullptr, 0), MK_ERR_DB_BAD_ARG);
    mk_db_free_record(db, &r);
    mk_db_close(&db);
}

}  // namespace
