// Hostile MKDB files: every broken field answers its code; nothing reads outside the file, loops or
// crashes (these also run under AddressSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "kit/localdb/dbheader.h"
#include "kit/localdb/mkdb.h"
#include "kit/localdb/tests/localdb_util.h"
#include "testing/tempdir.h"

namespace {

using namespace localdb_test;
using dbgen::Bytes;

// Every case starts from one well-formed image of 60 records in two indexes, with free blocks and
// free pages, and changes a single 32-bit word of a copy of it. A failing case therefore points at
// that one field, and layout tells where dbgen placed each part.
class Corrupt : public KitFiles {
  protected:
    void SetUp() override {
        KitFiles::SetUp();
        dbgen::MkdbOptions o;
        // A node is a 12-byte head (level, count, link) followed by 8-byte entries, as the patched
        // node offsets below use them: 12 + 6 * 8 = 60.
        o.page_size = 60;  // capacity 6
        // Index 0 is keyed by words whose key value is the word itself (kind 3, transform 5).
        // Index 1 uses text keys valued by their length (transform 4), so equal-length keys share
        // one value.
        o.indexes = {{3, 5, 0, 0}, {0, 4, 0, 0}};
        o.free_blocks = {64, 96};
        o.free_pages = 2;
        for (uint32_t i = 1; i <= 60; ++i) {
            dbgen::Record r;
            // Numbers that are not a multiple of 3 get "ab" and the rest get "xyz": 40 and 20
            // records under the values 2 and 3.
            r.keys = {word_key(i), bytes(i % 3 ? "ab" : "xyz")};  // index 1: two record lists
            r.data = bytes("data" + std::to_string(i));
            records.push_back(r);
        }
        image = dbgen::build_mkdb(o, records, &layout);
    }
    // Opens the image (optionally patched), then runs fetch of key 7, a fetch in index 1 and full
    // walks of both indexes; returns the first code that is not a plain success or end.
    mk_error run(const Bytes& img, uint32_t mode = MK_DB_READ) {
        const std::string p = put("c.db", img);
        mk_db* db = nullptr;
        // A failed open is the case's answer, since no fetch or walk can run without a handle.
        mk_error e = mk_db_open(&db, p.c_str(), mode, copy_options());
        if (e != MK_OK) return e;
        mk_error first = MK_OK;
        auto note = [&](mk_error x) {
            // Only the first code that is neither MK_OK nor MK_ERR_DB_NOT_FOUND is kept. A miss
            // and the end of a walk both answer MK_ERR_DB_NOT_FOUND, so the intact image yields
            // MK_OK, and a later step cannot replace the first error's code.
            if (first == MK_OK && x != MK_OK && x != MK_ERR_DB_NOT_FOUND) first = x;
        };
        mk_db_record* r = nullptr;
        const Bytes k = word_key(7);
        // Key 7 is the record at record_offsets[6], the one the record cases patch, so those cases
        // meet the broken record here.
        note(mk_db_fetch(db, &r, 0, k.data(), 4));
        mk_db_free_record(db, &r);
        // This fetch goes through a record list, because 40 records share the value of "ab".
        note(mk_db_fetch(db, &r, 1, reinterpret_cast<const uint8_t*>("ab"), 2));
        mk_db_free_record(db, &r);
        for (uint32_t index : {0u, 1u}) {
            mk_error end = MK_OK;
            walk(db, index, &end);
            note(end);
        }
        mk_db_close(&db);
        return first;
    }
    uint32_t leaf(size_t i) const { return layout.indexes[0].nodes[0].at(i); }
    // Each call copies the intact image, so no case builds on another case's patch.
    Bytes patched(uint32_t at, uint32_t value) const {
        Bytes b = image;
        dbgen::put32(b, at, value, true);
        return b;
    }
    std::vector<dbgen::Record> records;
    dbgen::MkdbLayout layout;
    Bytes image;
};

TEST_F(Corrupt, EachBrokenFieldAnswersItsCode) {
    const uint32_t size = static_cast<uint32_t>(image.size());
    const uint32_t rec = layout.record_offsets[6];  // key 7
    const uint32_t list = layout.list_offsets.at(0);
    // This is the first node of the level above the leaves. With at least three levels it is
    // neither a leaf nor the root, so its broken child is met while reading rather than when the
    // root is checked at open.
    const uint32_t inner = layout.indexes[0].nodes[1].at(0);
    ASSERT_GE(layout.indexes[0].levels, 3u);
    // Offsets follow the node layout: +4 is the count, +8 the link (for an inner node, its first
    // child), and +16 the first entry's child or record. "child page cut by the end" points at
    // size - 20, which leaves 20 bytes of a 60-byte page.
    struct Case {
        const char* what;
        Bytes img;
        mk_error code;
        // The free-chain cases set MK_DB_READ_WRITE or MK_DB_CHECK_CHAINS, the modes under which
        // they expect the chains to be read.
        uint32_t mode = MK_DB_READ;
    } cases[] = {
        {"intact", image, MK_OK},
        {"leaf count above capacity", patched(leaf(1) + 4, 7), MK_ERR_DB_BAD_NODE},
        {"leaf value past the end", patched(leaf(1) + 16, size + 1), MK_ERR_DB_BAD_NODE},
        {"leaf link past the end", patched(leaf(0) + 8, size + 1), MK_ERR_DB_BAD_NODE},
        {"child page cut by the end", patched(inner + 8, size - 20), MK_ERR_DB_SHORT},
        {"child loops back to its parent", patched(inner + 8, inner), MK_ERR_DB_BAD_NODE},
        {"child of level 0", patched(leaf(0), 0), MK_ERR_DB_BAD_NODE},
        {"record larger than the file", patched(rec + 8, 0xFFFFFFF0u), MK_ERR_DB_BAD_RECORD},
        {"record size overflows", patched(rec + 4, 0xFFFFFFFFu), MK_ERR_DB_BAD_RECORD},
        {"key outside the record", patched(rec + 12, 400), MK_ERR_DB_BAD_RECORD},
        {"word key of 3 bytes", patched(rec + 16, 3), MK_ERR_DB_BAD_RECORD},
        {"record of unknown type", patched(rec, 9), MK_ERR_DB_OBJECT_TYPE},
        {"list count above capacity", patched(list + 8, 50), MK_ERR_DB_BAD_RECORD},
        {"list member past the end", patched(list + 12, size + 8), MK_ERR_DB_BAD_RECORD},
        {"list space past the end", patched(list + 4, 0x10000000), MK_ERR_DB_BAD_RECORD},
        {"list of type 3 without extension", patched(list, 3), MK_ERR_DB_NO_EXTENSION},
        {"free block of length 0", patched(layout.free_block_offsets[0], 0), MK_ERR_DB_BAD_CHAIN,
         MK_DB_READ_WRITE},
        {"free chain looping back", patched(layout.free_block_offsets[1] + 4, layout.free_block_offsets[0]),
         MK_ERR_DB_BAD_CHAIN, MK_DB_READ | MK_DB_CHECK_CHAINS},
        {"free page past the end", patched(layout.free_page_offsets[1], 4096), MK_ERR_DB_BAD_CHAIN,
         MK_DB_READ_WRITE},
        {"free extents overlapping",
         patched(layout.free_page_offsets[0] + 4, layout.free_page_offsets[0] + 8), MK_ERR_DB_BAD_CHAIN,
         MK_DB_READ_WRITE},
    };
    // EXPECT is used so every case runs, and each failure is labelled with its what text.
    for (const Case& c : cases) EXPECT_EQ(run(c.img, c.mode), c.code) << c.what;
}

// The fuzz seeds, read as the fuzz targets read them: every step answers success or a code of its
// own module.
TEST_F(Corrupt, FuzzSeedsAnswerCodes) {
    // The seeds directory comes from SONORAK_SOURCE_DIR, and the test stops if that is unset.
    const char* src = std::getenv("SONORAK_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const std::filesystem::path seeds = std::filesystem::path(src) / "fuzz" / "seeds";
    int files = 0;
    for (const auto& f : std::filesystem::directory_iterator(seeds / "mkdb")) {
        const Bytes b = fixture::read_bytes(f.path().string());
        // Each MKDB seed runs in both modes, so the chain checks see it as well.
        for (uint32_t mode : {MK_DB_READ, MK_DB_READ | MK_DB_CHECK_CHAINS}) {
            const mk_error e = run(b, mode);
            EXPECT_TRUE(e == MK_OK || mk_err_module(e) == 0x02) << f.path() << " " << std::hex << e;
        }
        ++files;
    }
    for (const auto& f : std::filesystem::directory_iterator(seeds / "dbheader")) {
        uint8_t ok = 0;
        const mk_error e = mk_db_checksum_verify_data(f.path().c_str(), &ok);
        EXPECT_TRUE(e == MK_OK || mk_err_module(e) == 0x28) << f.path() << " " << std::hex << e;
        ++files;
    }
    // At least four seeds across both directories, so an empty or moved seed tree cannot pass
    // unnoticed.
    EXPECT_GE(files, 4);
}

// The first link of an inner node is made to point at itself. The fetch and delete of key 40 must
// still succeed, so its path avoids that link. A cursor from the first key runs into the loop and
// must answer MK_ERR_DB_BAD_NODE.
TEST_F(Corrupt, DeleteThroughABrokenTreeFailsCleanly) {
    Bytes b = patched(layout.indexes[0].nodes[1].at(0) + 8, layout.indexes[0].nodes[1].at(0));
    const std::string p = put("d.db", b);
    mk_db* db = nullptr;
    ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ_WRITE, copy_options()), MK_OK);
    mk_db_cursor* c = nullptr;
    const Bytes k = word_key(40);
    mk_db_record* r = nullptr;
    ASSERT_EQ(mk_db_fetch(db, &r, 0, k.data(), 4), MK_OK);
    EXPECT_EQ(mk_db_delete_record(db, r), MK_OK);
    mk_db_free_record(db, &r);
    ASSERT_EQ(mk_db_cursor_open(db, &c, 0, nullptr, 0, 0), MK_OK);
    EXPECT_EQ(mk_db_cursor_next(db, &r, c), MK_ERR_DB_BAD_NODE);
    EXPECT_EQ(mk_db_close(&db), MK_OK);  // the open cursor is released with the handle
}

TEST_F(Corrupt, NodesSharingChildrenCannotStallAWalk) {
    // 40 levels of 28-byte pages, each node sending its link and both entries to the one node below,
    // down to an empty leaf: a walk that tried every child would visit that leaf 3^39 times.
    const uint32_t levels = 40, page = 28, first = 512;
    // 512 bytes go to the header, then the 40 pages back to back; 28 = a 12-byte head plus two
    // 8-byte entries.
    Bytes b(first + levels * page, 0);
    std::copy_n("MKDB", 4, b.begin());
    // Header words as the open cases use them: 12 is the index count, 16 the page size, 20 the
    // list unit, 24 the granule, 48 index 0's transform and 52 its root, here the first page.
    for (auto [at, v] : {std::pair<uint32_t, uint32_t>{4, 1},
                         {8, 1},
                         {12, 1},
                         {16, page},
                         {20, 32},
                         {24, 32},
                         {44, 3},
                         {48, 5},
                         {52, first}})
        dbgen::put32(b, at, v, true);
    for (uint32_t i = 0; i < levels; ++i) {
        // Level 40 sits at the first page and each lower level one page later, down to the level-1
        // leaf at the last page.
        const uint32_t node = first + i * page, below = node + page, level = levels - i;
        dbgen::put32(b, node, level, true);
        if (level == 1) continue;
        dbgen::put32(b, node + 4, 2, true);
        // The link and both entries (keys 1 and 2) all name the page below, so every node is
        // reached along three paths.
        dbgen::put32(b, node + 8, below, true);
        for (uint32_t e = 0; e < 2; ++e) {
            dbgen::put32(b, node + 12 + 8 * e, e + 1, true);
            dbgen::put32(b, node + 16 + 8 * e, below, true);
        }
    }
    mk_db* db = nullptr;
    ASSERT_EQ(mk_db_open(&db, put("dag.db", b).c_str(), MK_DB_READ, copy_options()), MK_OK);
    mk_error end = MK_OK;
    EXPECT_TRUE(walk(db, 0, &end).empty());
    // The walk must stop with MK_ERR_DB_BAD_NODE instead of following the shared children.
    EXPECT_EQ(end, MK_ERR_DB_BAD_NODE);
    mk_db_close(&db);
}

TEST_F(Corrupt, WalkEndsAtTheLastKeyValue) {
    // Key values 0 and 0xFFFFFFFF: the step past the last one must end the walk, not restart it.
    dbgen::MkdbOptions o;
    o.indexes = {{3, 5, 0, 0}};
    std::vector<dbgen::Record> rs;
    for (uint32_t v : {0u, 5u, 0xFFFFFFFFu}) {
        dbgen::Record r;
        r.keys = {word_key(v)};
        r.data = bytes(std::to_string(v));
        rs.push_back(r);
    }
    mk_db* db = nullptr;
    ASSERT_EQ(mk_db_open(&db, put("w.db", dbgen::build_mkdb(o, rs)).c_str(), MK_DB_READ, copy_options()),
              MK_OK);
    mk_error end = MK_OK;
    // Records come back in key-value order, 0 first and 0xFFFFFFFF last, each one once.
    EXPECT_EQ(walk(db, 0, &end), (std::vector<std::string>{"0", "5", "4294967295"}));
    EXPECT_EQ(end, MK_ERR_DB_NOT_FOUND);
    mk_db_close(&db);
}

}  // namespace
