// Cover-art cache over little-endian cache files written by the MKDB writer: lookups by content
// id and size, the age rule with its evictions, damaged LRU chains and the file rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <unistd.h>

#include <filesystem>

#include "kit/localdb/coverart.h"
#include "kit/localdb/tests/lists_util.h"
#include "kit/localdb/tests/localdb_util.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/startup.h"
#include "tools/dbgen/testkit/cover_cache_file.h"

namespace {

using dbgen::Bytes;
using dbgen_testkit::cover_cache_file;
using dbgen_testkit::cover_key;

// fixed_clock returns kNow, so every stamp below is an offset from kNow and the age comparisons
// are exact.
constexpr uint32_t kNow = 900000000;
// The age limit as these tests rely on it: a stamp exactly kMaxAge before kNow is still found, and
// one second older is evicted.
constexpr uint32_t kMaxAge = 1209600;
uint32_t fixed_clock() { return kNow; }

// One LRU node as the tests lay it out: the numbers of its neighbours (0 for none), its stamp, and
// the 36-byte cache key of its image.
struct Node {
    uint16_t previous, next;
    uint32_t stamp;
    Bytes key;
};

// The LRU blocks of a list of nodes (node n at index n - 1), linked first..last as given.
std::vector<Bytes> lru_blocks(const std::vector<Node>& nodes, uint16_t first, uint16_t last, uint16_t linked,
                              uint16_t blocks = 0) {
    // By default there is one block per 32 nodes, rounded up, plus one block for an empty list.
    // For example, 3 nodes give (3 + 31) / 32 = 1 block, 33 nodes give 2, and 0 nodes give 0 + 1 =
    // 1.
    const uint32_t count =
        blocks ? blocks : static_cast<uint32_t>((nodes.size() + 31) / 32 + (nodes.empty() ? 1 : 0));
    // Each block is 1424 bytes: a 16-byte header, then 32 slots of 44 bytes, since 16 + 32 × 44 =
    // 1424. A slot holds two 2-byte neighbour numbers, a 4-byte stamp and a 36-byte key.
    std::vector<Bytes> out(count, Bytes(1424, 0));
    // Low byte first, the byte order of the little-endian cache files these tests write.
    auto put16 = [](Bytes& b, size_t at, uint16_t v) {
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    // Every block carries the tag. Only block 0 gets the header fields: block count at 4, node
    // count at 8, linked count at 10, first node at 12 and last node at 14.
    for (Bytes& b : out) std::memcpy(b.data(), "LRUC", 4);
    put16(out[0], 4, static_cast<uint16_t>(count));
    put16(out[0], 8, static_cast<uint16_t>(nodes.size()));
    put16(out[0], 10, linked);
    put16(out[0], 12, first);
    put16(out[0], 14, last);
    for (size_t i = 0; i < nodes.size(); ++i) {
        Bytes& b = out[i / 32];
        // Node index i goes to block i / 32, slot i % 32. For example, i = 33 lands in block 1 at
        // 16 + 44 × 1 = 60.
        const size_t at = 16 + 44 * (i % 32);
        put16(b, at, nodes[i].previous);
        put16(b, at + 2, nodes[i].next);
        for (int s = 0; s < 4; ++s) b[at + 4 + s] = static_cast<uint8_t>(nodes[i].stamp >> (8 * s));
        std::memcpy(b.data() + at + 8, nodes[i].key.data(), 36);
    }
    return out;
}

class CoverCache : public localdb_test::KitFiles {
  protected:
    void SetUp() override {
        KitFiles::SetUp();
        // The clock is installed before init so that no age is ever taken from the real time.
        mk_cover_cache_set_clock(fixed_clock);
        ASSERT_EQ(mk_cover_cache_init(nullptr), MK_OK);
    }
    void TearDown() override {
        // The row is closed before shutdown because FileRules shows that shutdown is refused while
        // a row is open.
        close();
        EXPECT_EQ(mk_cover_cache_shutdown(), MK_OK);
        mk_cover_cache_set_clock(nullptr);
        KitFiles::TearDown();
    }
    std::string write(const std::vector<std::pair<Bytes, std::string>>& images,
                      const std::vector<Bytes>& blocks, uint32_t format = 1) {
        return put("mtdb.chx", cover_cache_file(images, blocks, format));
    }
    void open(const std::string& p, bool read_only = false) {
        row_ = {};
        // Mode 1 opens read-only and 3 read-write, always as file number 1.
        ASSERT_EQ(mk_cover_cache_open_row(&row_, p.c_str(), read_only ? 1 : 3, 1), MK_OK);
    }
    void close() { mk_cover_cache_close_row(&row_, 1); }
    // The cached image, or "-" for none.
    std::string lookup(uint8_t size, const std::string& id) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(mk_cover_cache_lookup(3, 1, size, id.c_str(), &data, &length), MK_OK);
        if (!data) return "-";
        std::string s(reinterpret_cast<char*>(data), length);
        mk_mem_free(data);
        return s;
    }
    mk_db_file_desc row_{};
};

// Fetches the record straight from the open database by its 36-byte key. This bypasses lookup and
// its age rule, so it tells whether an image is still in the file.
bool present(const Bytes& key) {
    mk_db* db = mk_cover_cache_get_state()->db;
    mk_db_record* r = nullptr;
    EXPECT_EQ(mk_cover_cache_fetch(db, key.data(), 36, &r), MK_OK);
    const bool found = r != nullptr;
    mk_cover_cache_free_record(db, &r);
    return found;
}

TEST_F(CoverCache, LooksUpByContentIdAndSize) {
    // Keys combine size and content id, so A1 at sizes 1 and 3 are two records.
    const Bytes a1 = cover_key(1, "A1"), a3 = cover_key(3, "A1"), b1 = cover_key(1, "B2");
    open(write({{a1, "small"}, {a3, "large"}, {b1, "other"}},
               lru_blocks({{0, 2, kNow, a1}, {1, 3, kNow, a3}, {2, 0, kNow, b1}}, 1, 3, 3)));
    EXPECT_EQ(lookup(1, "A1"), "small");
    EXPECT_EQ(lookup(3, "A1"), "large");
    EXPECT_EQ(lookup(1, "B2"), "other");
    // Size 2 of A1 was never written, so it misses even though the id exists.
    EXPECT_EQ(lookup(2, "A1"), "-");
    EXPECT_EQ(lookup(1, "ZZ"), "-");
    uint8_t* data = nullptr;
    uint32_t length = 0;
    // A null content id is refused rather than treated as a miss.
    EXPECT_EQ(mk_cover_cache_lookup(3, 1, 1, nullptr, &data, &length), 0x90270004u);

    // A fetched record lends out its data.
    mk_db* db = mk_cover_cache_get_state()->db;
    mk_db_record* r = nullptr;
    ASSERT_EQ(mk_cover_cache_fetch(db, a3.data(), 36, &r), MK_OK);
    ASSERT_NE(r, nullptr);
    const uint8_t* bytes = nullptr;
    ASSERT_EQ(mk_cover_cache_record_data(r, &bytes, &length), MK_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), "large");
    // Both output pointers and the record are required.
    EXPECT_EQ(mk_cover_cache_record_data(r, nullptr, &length), 0x90270004u);
    EXPECT_EQ(mk_cover_cache_record_data(nullptr, &bytes, &length), 0x90270004u);
    mk_cover_cache_free_record(db, &r);
}

TEST_F(CoverCache, EntriesOlderThanTheMaximumAgeAreEvicted) {
    const Bytes fresh = cover_key(1, "FRESH"), edge = cover_key(1, "EDGE"), stale = cover_key(1, "STALE"),
                future = cover_key(1, "FUTURE");
    // The chain is 1→2→3→4. FRESH is 10 seconds old and EDGE exactly kMaxAge old. STALE is one
    // second older than kMaxAge, and FUTURE lies ahead of the clock. Only STALE is past the limit.
    open(write({{fresh, "f"}, {edge, "e"}, {stale, "s"}, {future, "u"}},
               lru_blocks({{0, 2, kNow - 10, fresh},
                           {1, 3, kNow - kMaxAge, edge},
                           {2, 4, kNow - kMaxAge - 1, stale},
                           {3, 0, kNow + 5000, future}},
                          1, 4, 4)));
    EXPECT_EQ(lookup(1, "EDGE"), "e");
    EXPECT_EQ(lookup(1, "FUTURE"), "u");
    EXPECT_EQ(lookup(1, "STALE"), "-");
    // In a read-write cache, a stale lookup also removes the image from the file.
    EXPECT_FALSE(present(stale));
    EXPECT_EQ(lookup(1, "FRESH"), "f");

    mk_cover_lru* lru = nullptr;
    ASSERT_EQ(mk_cover_lru_load(mk_cover_cache_get_state()->db, "cover_lru_list", &lru), MK_OK);
    ASSERT_NE(lru, nullptr);
    mk_cover_lru_node n2{}, n4{};
    ASSERT_TRUE(mk_cover_lru_node_get(lru, 2, &n2));
    ASSERT_TRUE(mk_cover_lru_node_get(lru, 4, &n4));
    EXPECT_EQ(n2.next, 4);  // the evicted node 3 is unlinked
    EXPECT_EQ(n4.previous, 2);
    // The stale key no longer maps to any node, shown by 0.
    EXPECT_EQ(mk_cover_lru_find(lru, stale.data()), 0u);
    EXPECT_EQ(lru->blocks[0].data[10], 3);  // linked nodes
    mk_cover_lru_free(&lru);
}

TEST_F(CoverCache, EvictingTheOnlyNodeEmptiesTheList) {
    const Bytes key = cover_key(2, "ONLY");
    // The only node is older than the limit, so its lookup evicts it and the header counts fall to
    // 0.
    open(write({{key, "x"}}, lru_blocks({{0, 0, kNow - kMaxAge - 100, key}}, 1, 1, 1)));
    EXPECT_EQ(lookup(2, "ONLY"), "-");
    mk_cover_lru* lru = nullptr;
    ASSERT_EQ(mk_cover_lru_load(mk_cover_cache_get_state()->db, "cover_lru_list", &lru), MK_OK);
    const uint8_t* b = lru->blocks[0].data;
    EXPECT_EQ(b[8] | b[9] << 8, 0);    // highest node in use
    EXPECT_EQ(b[10] | b[11] << 8, 0);  // linked nodes
    EXPECT_EQ(b[12] | b[13] << 8, 0);  // first
    EXPECT_EQ(b[14] | b[15] << 8, 0);  // last
    mk_cover_lru_free(&lru);
}

TEST_F(CoverCache, ContentIdsOfTwentyNineCharactersFillTheKey) {
    // A 29-character id ends at the key's last byte, index 35, so a 30-character id cannot fit and
    // is refused by both make_key and lookup.
    const std::string id29(29, 'k'), id30(30, 'k');
    uint8_t key[36];
    ASSERT_EQ(mk_cover_cache_make_key(3, 1, 1, id29.c_str(), key), MK_OK);
    EXPECT_EQ(key[35], 'k');
    EXPECT_EQ(mk_cover_cache_make_key(3, 1, 1, id30.c_str(), key), 0x90270009u);
    // With no LRU blocks the image is returned without any age check.
    open(write({{cover_key(1, id29), "long"}}, {}));
    EXPECT_EQ(lookup(1, id29), "long");
    uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(mk_cover_cache_lookup(3, 1, 1, id30.c_str(), &data, &length), 0x90270009u);
}

TEST_F(CoverCache, AReadOnlyCacheNeverEvicts) {
    const Bytes key = cover_key(1, "OLD");
    // Read-only: the stale image is hidden from lookup but stays in the file.
    open(write({{key, "x"}}, lru_blocks({{0, 0, kNow - kMaxAge - 1, key}}, 1, 1, 1)), true);
    EXPECT_EQ(lookup(1, "OLD"), "-");
    EXPECT_TRUE(present(key));
}

TEST_F(CoverCache, WithoutAUsableLruEveryImageIsReturned) {
    const Bytes key = cover_key(1, "X");
    // Each variant makes the LRU unusable: a wrong tag, a block count of 0, node 1 linked to
    // itself, or a next node of 900 outside the list. The cache then skips the age rule, so X is
    // returned even when its stamp is 1.
    std::vector<Bytes> not_lruc = lru_blocks({{0, 0, 1, key}}, 1, 1, 1);
    std::memcpy(not_lruc[0].data(), "LRUX", 4);
    std::vector<Bytes> no_blocks = lru_blocks({{0, 0, 1, key}}, 1, 1, 1);
    no_blocks[0][4] = 0;
    std::vector<Bytes> cycle = lru_blocks({{1, 1, 1, cover_key(1, "Y")}}, 1, 1, 1);  // node 1 follows itself
    std::vector<Bytes> outside = lru_blocks({{0, 900, 1, cover_key(1, "Y")}}, 1, 1, 1);
    for (const auto& blocks : {std::vector<Bytes>{}, not_lruc, no_blocks, cycle, outside}) {
        close();
        open(write({{key, "img"}}, blocks));
        EXPECT_EQ(lookup(1, "X"), "img");
    }
}

TEST_F(CoverCache, ADamagedLaterBlockCountsAsAMiss) {
    const Bytes key = cover_key(1, "X");
    // Two blocks are forced for one node, and then the second block is cut to 100 bytes. Unlike
    // the unusable lists above, this makes the lookup miss and the load fail.
    std::vector<Bytes> blocks = lru_blocks({{0, 0, kNow, key}}, 1, 1, 1, 2);
    blocks[1].resize(100);
    open(write({{key, "img"}}, blocks));
    EXPECT_EQ(lookup(1, "X"), "-");
    // lru starts non-null to show that a failed load clears it.
    mk_cover_lru* lru = reinterpret_cast<mk_cover_lru*>(1);
    EXPECT_EQ(mk_cover_lru_load(mk_cover_cache_get_state()->db, "cover_lru_list", &lru), 0x90270009u);
    EXPECT_EQ(lru, nullptr);
}

TEST_F(CoverCache, FileRules) {
    const std::string p = write({}, {}, 2);
    mk_db* db = reinterpret_cast<mk_db*>(1);
    // A format-2 file is refused under mode 1, and db is cleared.
    EXPECT_EQ(mk_cover_cache_open(&db, p.c_str(), 1), 0x9027000Bu);
    EXPECT_EQ(db, nullptr);
    // Mode 2 gets the argument error instead.
    EXPECT_EQ(mk_cover_cache_open(&db, p.c_str(), 2), 0x90270004u);
    const Bytes before = read("mtdb.chx");
    // Create refuses an existing file and leaves its bytes unchanged.
    EXPECT_EQ(mk_cover_cache_create(&db, p.c_str()), 0x90270049u);
    EXPECT_EQ(read("mtdb.chx"), before);

    ASSERT_EQ(mk_cover_cache_create(&db, path("new.chx").c_str()), MK_OK);
    EXPECT_EQ(mk_cover_cache_close(&db), MK_OK);
    ASSERT_EQ(mk_cover_cache_open(&db, path("new.chx").c_str(), 1), MK_OK);
    mk_cover_cache_close(&db);

    // The manager's create row makes the file and leaves it closed for the open row.
    mk_db_file_desc created{};
    ASSERT_EQ(mk_cover_cache_create_row(&created, path("row.chx").c_str()), MK_OK);
    EXPECT_EQ(created.db, nullptr);
    ASSERT_EQ(mk_cover_cache_open(&db, path("row.chx").c_str(), 1), MK_OK);
    mk_cover_cache_close(&db);
    EXPECT_EQ(mk_cover_cache_create_row(&created, path("row.chx").c_str()), 0x90270049u);
    EXPECT_EQ(mk_cover_cache_create_row(nullptr, path("other.chx").c_str()), 0x90270004u);

    open(path("new.chx"));
    // Shutdown is refused while a row is open; TearDown closes the row before its own shutdown.
    EXPECT_EQ(mk_cover_cache_shutdown(), 0x90270005u);
    // The open row accepts only file number 1.
    EXPECT_EQ(mk_cover_cache_open_row(&row_, path("new.chx").c_str(), 1, 2), 0x90270004u);
}

// The cache as the kit opens it: from its configured folder only, and with the open-on-demand switch
// for each lookup alone, read-only.
class CoverCacheInKit : public localdb_test::KitFiles {
  protected:
    // Copies the generated databases, installs the modules and writes covers/mtdb.chx with one
    // stale and one fresh image. The file's bytes are kept to show that lookups never write it.
    void SetUp() override {
        KitFiles::SetUp();
        lists_test::copy_generated(dir());
        lists_test::install_modules();
        mk_cover_cache_set_clock(fixed_clock);
        std::filesystem::create_directory(path("covers"));
        const Bytes stale = cover_key(1, "OLD"), fresh = cover_key(1, "NEW");
        put("covers/mtdb.chx",
            cover_cache_file({{stale, "old"}, {fresh, "new"}},
                             lru_blocks({{0, 2, kNow - kMaxAge - 1, stale}, {1, 0, kNow, fresh}}, 1, 2, 2)));
        cache_ = read("covers/mtdb.chx");
    }
    void TearDown() override {
        mk_sdk_shutdown();
        mk_cover_cache_set_clock(nullptr);
        // Restores the working directory that WithoutAFolderNothingIsProbedInTheWorkingDirectory
        // changes.
        if (!cwd_.empty()) {
            EXPECT_EQ(chdir(cwd_.c_str()), 0);
        }
        KitFiles::TearDown();
    }
    std::string lookup(const char* id) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(mk_cover_cache_lookup(3, 1, 1, id, &data, &length), MK_OK);
        if (!data) return "-";
        std::string s(reinterpret_cast<char*>(data), length);
        mk_mem_free(data);
        return s;
    }
    std::string cwd_;
    Bytes cache_;
};

TEST_F(CoverCacheInKit, OpenOnDemandLeavesTheFileClosedAndUnchanged) {
    lists_test::KitParams params(dir());
    const std::string covers = path("covers");
    params.set(MK_PARAM_COVER_FOLDER2, covers.c_str());
    params.set(MK_PARAM_DB_SKIP, "TRUE");
    ASSERT_EQ(mk_sdk_init(&params.list), MK_OK);
    // After init the cache stays closed. Each lookup leaves the state's db null again, so the file
    // is opened only for that lookup.
    EXPECT_EQ(mk_cover_cache_get_state()->db, nullptr);
    EXPECT_EQ(lookup("NEW"), "new");
    EXPECT_EQ(mk_cover_cache_get_state()->db, nullptr);
    // A stale entry is not found, and the read-only file keeps it.
    EXPECT_EQ(lookup("OLD"), "-");
    EXPECT_EQ(mk_cover_cache_get_state()->db, nullptr);
    EXPECT_EQ(read("covers/mtdb.chx"), cache_);
}

TEST_F(CoverCacheInKit, WithoutAFolderNothingIsProbedInTheWorkingDirectory) {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    cwd_ = here;
    ASSERT_EQ(chdir(path("covers").c_str()), 0);
    // The working directory holds mtdb.chx, yet with no folder configured no cache is opened,
    // whichever DB_SKIP value is set.
    for (const char* skip : {"FALSE", "TRUE"}) {
        lists_test::KitParams params(dir());
        params.set(MK_PARAM_DB_SKIP, skip);
        ASSERT_EQ(mk_sdk_init(&params.list), MK_OK) << skip;
        EXPECT_EQ(mk_cover_cache_get_state()->db, nullptr) << skip;
        EXPECT_EQ(lookup("NEW"), "-") << skip;
        mk_sdk_shutdown();
    }
}

}  // namespace
