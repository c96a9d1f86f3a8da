/*
 * Runs the MKDB engine against images built by dbgen and checks what it answers. It covers key
 * values of every transform against hand-worked numbers and the generator, fetches and cursor
 * walks in both byte orders, sections and record lists, and header checks at open. It also covers
 * deletes and in-place updates that must survive a reopen, and an extension that supplies key
 * values and reads type-3 lists through the services table it is handed. Each test builds an
 * image, writes it with put, opens a handle and works only through the public mk_db calls. Reopens
 * after deletes add MK_DB_CHECK_CHAINS.
 */
#include "kit/localdb/mkdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "kit/localdb/tests/localdb_util.h"

namespace {

using namespace localdb_test;
using dbgen::Bytes;

// Keys are a fixed 16 characters; 17 gives "K000000000000017". Text order therefore equals numeric
// order, and the buffer holds the 16 characters plus the terminator.
std::string key_of(int i) {
    char b[17];
    std::snprintf(b, sizeof b, "K%015d", i);
    return b;
}

class Mkdb : public KitFiles {
  protected:
    // A one-index text-keyed database of n records "data<i>" under keys key_of(i).
    std::string make(const std::string& name, int n, dbgen::MkdbOptions o = {},
                     dbgen::MkdbLayout* layout = nullptr) {
        std::vector<dbgen::Record> records;
        for (int i = 0; i < n; ++i) records.push_back(record({key_of(i)}, "data" + std::to_string(i)));
        // A single index left at transform 0 becomes a text index with transform 1.
        // BothByteOrdersFetchAndWalk reads that 1 back through mk_db_get_info.
        if (o.indexes.size() == 1 && o.indexes[0].transform == 0) o.indexes[0] = {0, 1, 0, 0};
        return put(name, dbgen::build_mkdb(o, records, layout));
    }
    std::string fetch(mk_db* db, const std::string& key, mk_error* code = nullptr, uint32_t index = 0) {
        mk_db_record* r = nullptr;
        mk_error e = mk_db_fetch(db, &r, index, reinterpret_cast<const uint8_t*>(key.data()),
                                 static_cast<uint32_t>(key.size()));
        if (code) *code = e;
        // Errors come back as "<code>", so a miss compares as a string alongside data.
        if (e != MK_OK) return "<" + std::to_string(e) + ">";
        std::string d = data_of(r);
        mk_db_free_record(db, &r);
        return d;
    }
};

TEST_F(Mkdb, KnownKeyValues) {
    const auto kv = [](uint32_t t, const Bytes& k) {
        return mk_db_key_value(t, k.data(), static_cast<uint32_t>(k.size()));
    };
    EXPECT_EQ(kv(1, bytes("45404C7DC8956883")), 0x084d5ba3u);
    EXPECT_EQ(kv(7, Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 1u);
    EXPECT_EQ(kv(7, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}), kv(7, Bytes{1, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(kv(5, Bytes{7}), 7u);
    EXPECT_EQ(kv(13, Bytes{}), 0xFFFFFFFFu);
    // Values worked out by hand, so a misreading shared by the engine and the writer shows.
    struct Known {
        uint32_t transform;
        Bytes key;
        uint32_t value;
    } known[] = {
        {2, bytes("abc"), 294},
        {3, bytes("ab"), 131},
        {4, bytes("abcde"), 5},
        {6, bytes("abcde"), 0x64636204},
        {7, Bytes{1, 0, 0, 0, 0x81, 0, 0, 0}, 17},  // the word 0x81 in 7-bit groups: 1, then 1
        {8, Bytes{1, 2, 3, 4, 5}, 0x03020100},
        {9, Bytes{1, 2, 3}, 0x00020100},
        {14, bytes("abc"), 0x61626300},
        {16, bytes("ab"), 0x41420000},
        {18, bytes("a"), 0xe40c292c},
        {19, bytes("a"), 0xc40bf6cc},
    };
    for (const Known& k : known) EXPECT_EQ(kv(k.transform, k.key), k.value) << "transform " << k.transform;
    // The writer computes the same values for every transform.
    const Bytes samples[] = {bytes(""), bytes("a"), bytes("Hello, World"), bytes("abcdefghi"),
                             Bytes{5, 0, 0, 0, 9, 8, 7, 6, 1, 2}};
    // Transforms 0 to 20 on five samples, the empty key among them, must agree with
    // dbgen::key_value. This includes transforms that have no hand-worked value above.
    for (uint32_t t = 0; t <= 20; ++t)
        for (const Bytes& s : samples) EXPECT_EQ(kv(t, s), dbgen::key_value(t, s)) << "transform " << t;
}

TEST_F(Mkdb, BothByteOrdersFetchAndWalk) {
    for (bool big : {true, false}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        dbgen::MkdbOptions o;
        o.big_endian = big;
        o.page_size = 64;  // 6 entries a node: several levels
        const std::string p = make(big ? "big.db" : "little.db", 300, o);
        mk_db* db = nullptr;
        if (big) {
            // A big-endian file opened without options answers MK_ERR_DB_FOREIGN. The options from
            // copy_options(), which carry a conversion setting, let the same file open on the next
            // line.
            EXPECT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ, nullptr), MK_ERR_DB_FOREIGN);
        }
        ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ, copy_options()), MK_OK);
        for (int i = 0; i < 300; i += 7) EXPECT_EQ(fetch(db, key_of(i)), "data" + std::to_string(i));
        mk_error e = 0;
        // A key above every stored key misses with MK_ERR_DB_NOT_FOUND.
        EXPECT_EQ(fetch(db, "K999999999999999", &e), "<" + std::to_string(MK_ERR_DB_NOT_FOUND) + ">");
        std::vector<std::string> all = walk(db, 0, &e);
        EXPECT_EQ(e, MK_ERR_DB_NOT_FOUND);
        EXPECT_EQ(all.size(), 300u);
        // Sorting and then std::unique confirm that the 300 records came back without repeats.
        std::sort(all.begin(), all.end());
        EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
        mk_db_info info{};
        ASSERT_EQ(mk_db_get_info(db, &info), MK_OK);
        EXPECT_EQ(info.page_size, 64u);
        EXPECT_EQ(info.transforms[0], 1u);
        EXPECT_EQ(mk_db_close(&db), MK_OK);
        // mk_db_close clears the caller's pointer.
        EXPECT_EQ(db, nullptr);
    }
}

TEST_F(Mkdb, SectionsAndKindThreeKeys) {
    dbgen::MkdbOptions o;
    o.big_endian = true;
    o.version = 2;
    o.section_count = 2;
    // Section 0 has two indexes and section 1 has one. An index number carries its section in the
    // upper 16 bits, so index 1 << 16 names the third entry, the kind-2 index.
    o.indexes = {{3, 5, 0, 7}, {0, 18, 0, 0}, {2, 11, 1, 0}};
    std::vector<dbgen::Record> rs;
    for (uint32_t i = 1; i <= 40; ++i) {
        dbgen::Record r;
        // Odd i gets a name key and even i an empty one. That puts 20 records in index 1, and key
        // 30 (i = 10) has field 1 of length 0.
        r.keys = {word_key(i * 3), i % 2 ? bytes("name" + std::to_string(i)) : Bytes{}};
        r.data = bytes("s0-" + std::to_string(i));
        rs.push_back(r);
    }
    // The third argument places this record in section 1.
    rs.push_back(record({"MiXeD"}, "s1-a", 1));
    const std::string p = put("v2.db", dbgen::build_mkdb(o, rs));
    mk_db* db = nullptr;
    ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ, copy_options()), MK_OK);
    const Bytes k = word_key(30);
    mk_db_record* r = nullptr;
    ASSERT_EQ(mk_db_fetch(db, &r, 0, k.data(), 4), MK_OK);
    EXPECT_EQ(data_of(r), "s0-10");
    EXPECT_EQ(mk_db_record_field_length(r, 1), 0u);
    // Index 2 is past the section's two key slots: its "slot" is the key and data bytes, which
    // name no key inside the record.
    EXPECT_EQ(mk_db_record_field(r, 2), nullptr);
    EXPECT_EQ(mk_db_record_field_length(r, 2), 0u);
    mk_db_free_record(db, &r);
    EXPECT_EQ(mk_db_fetch(db, &r, 0, k.data(), 3), MK_ERR_DB_BAD_ARG);  // a word key has 4 bytes
    EXPECT_EQ(fetch(db, "name7", nullptr, 1), "s0-7");
    EXPECT_EQ(fetch(db, "mixed", nullptr, 1 << 16), "s1-a");  // kind 2 ignores letter case
    EXPECT_EQ(walk(db, 1).size(), 20u);
    mk_error e = 0;
    walk(db, 2, &e);
    // Section 0 has no index 2, so a walk of it answers MK_ERR_DB_BAD_ARG.
    EXPECT_EQ(e, MK_ERR_DB_BAD_ARG);
    mk_db_close(&db);
}

TEST_F(Mkdb, OpenFailures) {
    dbgen::MkdbLayout layout;
    const Bytes good = [&] {
        dbgen::MkdbOptions o;
        // The image is little-endian, so the patches below write with false.
        o.big_endian = false;
        std::vector<dbgen::Record> rs = {record({"a"}, "1"), record({"b"}, "2")};
        return dbgen::build_mkdb(o, rs, &layout);
    }();
    // Each case overwrites one header word: 0 is the magic, 4 the version, 12 the index count, 16
    // the page size, 20 the list unit, 24 the granule, 32 the free chain head, 40 the blob offset
    // and 52 index 0's root.
    struct Case {
        const char* what;
        uint32_t offset;
        uint32_t value;
        mk_error code;
    } cases[] = {
        {"bad magic", 0, 0x4244414D, MK_ERR_DB_MAGIC},
        {"unknown version", 4, 3, MK_ERR_DB_VERSION},
        {"121 indexes", 12, 121, MK_ERR_DB_HEADER},
        {"no index", 12, 0, MK_ERR_DB_HEADER},
        {"page size 0", 16, 0, MK_ERR_DB_HEADER},
        {"page size 4097", 16, 4097, MK_ERR_DB_HEADER},
        {"page size 27", 16, 27, MK_ERR_DB_HEADER},
        {"list unit 0", 20, 0, MK_ERR_DB_HEADER},
        {"granule 5000", 24, 5000, MK_ERR_DB_HEADER},
        {"root past the end", 52, static_cast<uint32_t>(good.size()), MK_ERR_DB_HEADER},
        {"root page cut by the end", 52, static_cast<uint32_t>(good.size()) - 100, MK_ERR_DB_HEADER},
        {"blob past the end", 40, static_cast<uint32_t>(good.size()) - 4, MK_ERR_DB_HEADER},
        {"free chain past the end", 32, static_cast<uint32_t>(good.size()) + 32, MK_ERR_DB_HEADER},
        {"100 indexes, header longer than the file", 12, 100, MK_ERR_DB_HEADER},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        dbgen::put32(b, c.offset, c.value, false);
        // The blob case also sets the blob length at 28 to 64, so a blob that starts 4 bytes
        // before the end runs past it.
        if (std::string(c.what) == "blob past the end") dbgen::put32(b, 28, 64, false);
        // Cutting the file to 600 bytes leaves a 100-index header longer than the file, since 45
        // indexes already take 584 bytes.
        if (std::string(c.what) == "100 indexes, header longer than the file") b.resize(600);
        const std::string p = put("bad.db", b);
        mk_db* db = nullptr;
        EXPECT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ, copy_options()), c.code) << c.what;
        // A failed open leaves the handle pointer null.
        EXPECT_EQ(db, nullptr);
    }
    // 67 bytes are too few to read the header at all, which answers its own code rather than
    // MK_ERR_DB_HEADER.
    Bytes tiny(good.begin(), good.begin() + 67);
    mk_db* db = nullptr;
    EXPECT_EQ(mk_db_open(&db, put("tiny.db", tiny).c_str(), MK_DB_READ, nullptr),
              MK_ERR_DB_HEADER_UNREADABLE);
    EXPECT_EQ(mk_db_open(&db, path("missing.db").c_str(), MK_DB_READ, nullptr), 0x90110048u);
}

TEST_F(Mkdb, EmptyIndex) {
    dbgen::MkdbOptions o;
    o.big_endian = false;
    // There are two indexes, but the record gives only one key, so index 1 has no entries.
    o.indexes = {{0, 1, 0, 0}, {0, 1, 0, 0}};
    std::vector<dbgen::Record> rs = {record({"a"}, "1")};
    mk_db* db = nullptr;
    ASSERT_EQ(mk_db_open(&db, put("e.db", dbgen::build_mkdb(o, rs)).c_str(), MK_DB_READ, nullptr), MK_OK);
    mk_db_cursor* c = nullptr;
    // An index without entries answers MK_ERR_DB_NOT_FOUND at cursor open, and a fetch in it
    // misses the same way.
    EXPECT_EQ(mk_db_cursor_open(db, &c, 1, nullptr, 0, 0), MK_ERR_DB_NOT_FOUND);
    EXPECT_EQ(fetch(db, "a", nullptr, 1), "<" + std::to_string(MK_ERR_DB_NOT_FOUND) + ">");
    // With no cursor open, releasing a pointer that was never a cursor answers
    // MK_ERR_DB_NO_CURSORS.
    EXPECT_EQ(mk_db_cursor_release(db, reinterpret_cast<mk_db_cursor*>(&o)), MK_ERR_DB_NO_CURSORS);
    mk_db_close(&db);
}

// Records that share key values: transform 4 (the key length) puts every key of one length under
// one key value, so each length becomes a record list.
class SharedKeys : public Mkdb {
  protected:
    std::string make_lists(const std::string& name, bool big) {
        dbgen::MkdbOptions o;
        o.big_endian = big;
        o.page_size = 64;
        o.indexes = {{0, 4, 0, 0}};
        std::vector<dbgen::Record> rs;
        // Key lengths form the lists: value 1 holds x and y; value 2 holds bb, aa, cc, dd and bb
        // again; value 3 holds zzz. Each data string ends with the record's position, so the two
        // bb records are v-bb0 and v-bb7.
        for (const char* k : {"bb", "aa", "cc", "dd", "x", "y", "zzz", "bb"})
            rs.push_back(record({k}, std::string("v-") + k + std::to_string(rs.size())));
        return put(name, dbgen::build_mkdb(o, rs));
    }
};

TEST_F(SharedKeys, FetchAndCursorsOverRecordLists) {
    for (bool big : {true, false}) {
        mk_db* db = nullptr;
        ASSERT_EQ(
            mk_db_open(&db, make_lists(big ? "lb.db" : "ll.db", big).c_str(), MK_DB_READ, copy_options()),
            MK_OK);
        // A fetch inside a list matches the whole key, not only its value: cc is found among the
        // five records of value 2.
        EXPECT_EQ(fetch(db, "cc"), "v-cc2");
        EXPECT_EQ(fetch(db, "x"), "v-x4");
        EXPECT_EQ(fetch(db, "zzz"), "v-zzz6");
        mk_error e = 0;
        fetch(db, "ee", &e);
        EXPECT_EQ(e, MK_ERR_DB_NOT_FOUND);
        // A walk gives every member of every list, lists in key-value order.
        EXPECT_EQ(walk(db, 0), (std::vector<std::string>{"v-x4", "v-y5", "v-aa1", "v-bb0", "v-bb7", "v-cc2",
                                                         "v-dd3", "v-zzz6"}));
        // Opens a cursor at key with the given scan mode, collects records until mk_db_cursor_next
        // stops, then releases the cursor.
        const auto cursor = [&](const std::string& key, uint8_t scan) {
            std::vector<std::string> out;
            mk_db_cursor* c = nullptr;
            EXPECT_EQ(mk_db_cursor_open(db, &c, 0, reinterpret_cast<const uint8_t*>(key.data()),
                                        static_cast<uint32_t>(key.size()), scan),
                      MK_OK);
            mk_db_record* r = nullptr;
            while (mk_db_cursor_next(db, &r, c) == MK_OK) {
                out.push_back(data_of(r));
                mk_db_free_record(db, &r);
            }
            EXPECT_EQ(mk_db_cursor_release(db, c), MK_OK);
            return out;
        };
        // Scan 0 returns only the records whose key equals the start key. Scan 1 goes on from
        // there to the end of the index.
        EXPECT_EQ(cursor("bb", 0), (std::vector<std::string>{"v-bb0", "v-bb7"}));
        EXPECT_EQ(cursor("bb", 1), (std::vector<std::string>{"v-bb0", "v-bb7", "v-cc2", "v-dd3", "v-zzz6"}));
        EXPECT_EQ(cursor("zzz", 0), (std::vector<std::string>{"v-zzz6"}));
        // qqqq has value 4, above every key, and q has value 1 with no equal key. Both cursors
        // open with MK_OK and return nothing.
        EXPECT_EQ(cursor("qqqq", 1), (std::vector<std::string>{}));
        EXPECT_EQ(cursor("q", 0), (std::vector<std::string>{}));
        mk_db_close(&db);
    }
}

TEST_F(SharedKeys, DeleteFromListsCollapsesThemAndKeepsTheRest) {
    const std::string p = make_lists("del.db", true);
    mk_db* db = nullptr;
    ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ_WRITE, copy_options()), MK_OK);
    // The fetch of bb returns v-bb0, the first of the two, so v-bb7 remains. Deleting x leaves y
    // alone in its list.
    for (const char* k : {"x", "aa", "bb"}) {
        mk_db_record* r = nullptr;
        ASSERT_EQ(mk_db_fetch(db, &r, 0, reinterpret_cast<const uint8_t*>(k),
                              static_cast<uint32_t>(std::strlen(k))),
                  MK_OK);
        ASSERT_EQ(mk_db_delete_record(db, r), MK_OK);
        // A delete clears the record's offset, so the second delete answers MK_ERR_DB_NOT_FOUND.
        EXPECT_EQ(r->offset, 0u);
        EXPECT_EQ(mk_db_delete_record(db, r), MK_ERR_DB_NOT_FOUND);
        mk_db_free_record(db, &r);
    }
    EXPECT_EQ(mk_db_close(&db), MK_OK);
    // Reopening with MK_DB_CHECK_CHAINS also checks the free chains the deletes wrote.
    ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ | MK_DB_CHECK_CHAINS, copy_options()), MK_OK);
    EXPECT_EQ(walk(db, 0), (std::vector<std::string>{"v-y5", "v-bb7", "v-cc2", "v-dd3", "v-zzz6"}));
    EXPECT_EQ(fetch(db, "y"), "v-y5");
    EXPECT_EQ(fetch(db, "bb"), "v-bb7");
    mk_db_close(&db);
}

TEST_F(Mkdb, UpdateInPlaceSurvivesReopen) {
    for (bool big : {true, false}) {
        const std::string p = make("upd.db", 50, [&] {
            dbgen::MkdbOptions o;
            o.big_endian = big;
            return o;
        }());
        mk_db* db = nullptr;
        ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ_WRITE, copy_options()), MK_OK);
        mk_db_record* r = nullptr;
        const std::string k = key_of(17);
        ASSERT_EQ(mk_db_fetch(db, &r, 0, reinterpret_cast<const uint8_t*>(k.data()), 16), MK_OK);
        // The replacement must fit the record's data. 9 bytes against the 6 of "data17" answer
        // MK_ERR_DB_BAD_ARG, while 6 bytes are accepted.
        EXPECT_EQ(mk_db_update_record(db, r, reinterpret_cast<const uint8_t*>("toolong!!"), 9),
                  MK_ERR_DB_BAD_ARG);
        ASSERT_EQ(mk_db_update_record(db, r, reinterpret_cast<const uint8_t*>("DATA17"), 6), MK_OK);
        mk_db_free_record(db, &r);
        ASSERT_EQ(mk_db_close(&db), MK_OK);
        ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ, copy_options()), MK_OK);
        EXPECT_EQ(fetch(db, k), "DATA17");
        // The handle is read-only here, and the update answers MK_ERR_DB_BAD_ARG.
        EXPECT_EQ(mk_db_update_record(db, r, nullptr, 0), MK_ERR_DB_BAD_ARG);
        mk_db_close(&db);
    }
}

}  // namespace

namespace {

// An extension that gives key values (the key's length) and reads record lists of type 3, whose
// members it keeps as plain offsets from byte 12.
struct ExtensionLog {
    // Counts calls to ext_init and ext_close. services is kept from ext_init for ext_member,
    // ext_search and the space checks in the test.
    int inits = 0, closes = 0;
    const mk_db_services* services = nullptr;
} g_ext;

mk_error ext_init(const mk_db_services* s, mk_db*, uint32_t) {
    ++g_ext.inits;
    g_ext.services = s;
    return MK_OK;
}
mk_error ext_close(const mk_db_services*, mk_db*, uint32_t) {
    ++g_ext.closes;
    return MK_OK;
}
// The key value is the key's length, the same as transform 4 used to build the image, so the tree
// finds the values the extension gives.
mk_error ext_value(mk_db*, uint32_t, const uint8_t*, uint32_t length, uint32_t* value) {
    *value = length;
    return MK_OK;
}
// Reads the 12-byte list head and takes the member count from bytes 8 to 11 as a big-endian word.
// It returns member at, read from byte 12 + 4 * at. A failed head read or an at past the count
// answers MK_ERR_DB_NOT_FOUND.
mk_error ext_member(mk_db* db, uint32_t, uint32_t list, uint32_t at, uint32_t* record) {
    uint8_t head[12];
    mk_error e = g_ext.services->read_at(db, list, head, sizeof head);
    const uint32_t count = static_cast<uint32_t>(head[8]) << 24 | head[9] << 16 | head[10] << 8 | head[11];
    if (e != MK_OK || at >= count) return MK_ERR_DB_NOT_FOUND;
    uint8_t w[4];
    e = g_ext.services->read_at(db, list + 12 + 4 * at, w, 4);
    *record = static_cast<uint32_t>(w[0]) << 24 | w[1] << 16 | w[2] << 8 | w[3];
    return e;
}
// Tries the members in order, fetching each through fetch_at and comparing its field 0 with key.
// The first equal member is returned. Running past the last member ends the loop with the
// MK_ERR_DB_NOT_FOUND from ext_member.
mk_error ext_search(mk_db* db, uint32_t index, uint32_t list, const uint8_t* key, uint32_t length,
                    uint32_t* record) {
    for (uint32_t at = 0;; ++at) {
        mk_error e = ext_member(db, index, list, at, record);
        if (e != MK_OK) return e;
        mk_db_record* r = nullptr;
        e = g_ext.services->fetch_at(db, index, *record, &r);
        if (e != MK_OK) return e;
        const bool equal = mk_db_record_field_length(r, 0) == length &&
                           std::memcmp(mk_db_record_field(r, 0), key, length) == 0;
        mk_db_free_record(db, &r);
        if (equal) return MK_OK;
    }
}

TEST_F(SharedKeys, ExtensionServesKeyValuesAndTypeThreeLists) {
    dbgen::MkdbOptions o;
    o.page_size = 64;
    o.indexes = {{0, 4, 0, 0}};
    std::vector<dbgen::Record> rs;
    for (const char* k : {"bb", "aa", "x"}) rs.push_back(record({k}, std::string("v-") + k));
    dbgen::MkdbLayout layout;
    Bytes img = dbgen::build_mkdb(o, rs, &layout);
    // Word 48 is index 0's transform; it now asks the extension for key values.
    dbgen::put32(img, 48, MK_DB_TRANSFORM_EXTENSION | MK_DB_TRANSFORM_EXT_VALUE, true);
    // The first record list becomes type 3, which the engine reads only through an extension.
    dbgen::put32(img, layout.list_offsets.at(0), 3, true);
    const mk_db_extension ext = {0, ext_init, ext_close, ext_value, ext_search, ext_member};
    const mk_db_open_options with_ext = {0, copy_options()->conversion, 1, &ext};
    mk_db* db = nullptr;
    const std::string p = put("ext.db", img);
    ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ, copy_options()), MK_OK);
    // Without the extension the key value falls back to the key's first bytes.
    EXPECT_EQ(fetch(db, "bb"), "<" + std::to_string(MK_ERR_DB_NOT_FOUND) + ">");
    mk_db_close(&db);
    // The counts and saved services are reset before the handle that uses the extension.
    g_ext = {};
    ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ, &with_ext), MK_OK);
    EXPECT_EQ(fetch(db, "bb"), "v-bb");
    EXPECT_EQ(fetch(db, "aa"), "v-aa");
    EXPECT_EQ(fetch(db, "x"), "v-x");
    // x (value 1) comes before aa and bb (value 2), and the list members appear in the order
    // ext_member gives them.
    EXPECT_EQ(walk(db, 0), (std::vector<std::string>{"v-x", "v-aa", "v-bb"}));
    EXPECT_EQ(g_ext.inits, 1);
    mk_db_close(&db);
    // Closing the handle closes the extension exactly once.
    EXPECT_EQ(g_ext.closes, 1);

    // The space services of a writable file, as an extension keeps lists of its own.
    ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ_WRITE, &with_ext), MK_OK);
    EXPECT_EQ(fetch(db, "x"), "v-x");  // the first use of the index starts the extension
    const mk_db_services* s = g_ext.services;
    // round_list rounds a size up: 33 becomes 64, while 32 stays 32.
    EXPECT_EQ(s->round_list(db, 33), 64u);
    EXPECT_EQ(s->round_list(db, 32), 32u);
    uint32_t first = 0, second = 0;
    ASSERT_EQ(s->alloc_space(db, 40, &first), MK_OK);
    ASSERT_EQ(s->alloc_space(db, 40, &second), MK_OK);
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    ASSERT_EQ(s->free_space(db, first, 40), MK_OK);
    uint32_t again = 0;
    ASSERT_EQ(s->alloc_space(db, 40, &again), MK_OK);
    EXPECT_EQ(again, first);  // the space given back is taken first
    mk_db_record* r = nullptr;
    ASSERT_EQ(mk_db_fetch(db, &r, 0, reinterpret_cast<const uint8_t*>("aa"), 2), MK_OK);
    EXPECT_EQ(s->record_offset(r), r->offset);
    // A null record reports offset 0.
    EXPECT_EQ(s->record_offset(nullptr), 0u);
    r->offset = 0;  // a record without a place in the file
    EXPECT_EQ(s->free_record_space(db, r), MK_ERR_DB_NOT_FOUND);
    mk_db_free_record(db, &r);
    EXPECT_EQ(mk_db_close(&db), MK_OK);
}

}  // namespace

namespace {

TEST_F(Mkdb, LongHeaderIsReadWhole) {
    // 45 indexes: a 584-byte header, longer than the first read.
    dbgen::MkdbOptions o;
    o.big_endian = false;
    o.indexes.assign(45, {0, 18, 0, 0});
    dbgen::Record r;
    // Only the last of the 45 keys is set, so only index 44 holds the record.
    r.keys.assign(45, {});
    r.keys[44] = bytes("last");
    r.data = bytes("found");
    mk_db* db = nullptr;
    ASSERT_EQ(mk_db_open(&db, put("wide.db", dbgen::build_mkdb(o, {r})).c_str(), MK_DB_READ, nullptr), MK_OK);
    EXPECT_EQ(fetch(db, "last", nullptr, 44), "found");
    mk_db_info info{};
    EXPECT_EQ(mk_db_get_info(db, &info), MK_ERR_DB_BAD_ARG);  // more indexes than its arrays hold
    mk_db_close(&db);
}

TEST_F(Mkdb, DeleteInSectionsTakesEveryIndexOfTheRecord) {
    dbgen::MkdbOptions o;
    o.version = 2;
    o.section_count = 2;
    // Section 0 has indexes 0 and 1 (transforms 1 and 4), and section 1 has one index with
    // transform 18.
    o.indexes = {{0, 1, 0, 0}, {0, 4, 0, 0}, {1, 18, 1, 0}};
    std::vector<dbgen::Record> rs = {record({"alpha", "aa"}, "s0-alpha"), record({"beta", "bb"}, "s0-beta"),
                                     record({"gamma", "cc"}, "s0-gamma"), record({"alpha"}, "s1-alpha", 1)};
    const std::string p = put("sec.db", dbgen::build_mkdb(o, rs));
    mk_db* db = nullptr;
    ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ_WRITE, copy_options()), MK_OK);
    // An alpha record is deleted from each section: through index 0 of section 0, and through
    // index 0 of section 1 (1 << 16).
    for (uint32_t index : {0u, 1u << 16}) {
        mk_db_record* r = nullptr;
        ASSERT_EQ(mk_db_fetch(db, &r, index, reinterpret_cast<const uint8_t*>("alpha"), 5), MK_OK);
        // The record reports the section given in the upper 16 bits of the index number.
        EXPECT_EQ(r->section, index >> 16);
        ASSERT_EQ(mk_db_delete_record(db, r), MK_OK);
        mk_db_free_record(db, &r);
    }
    ASSERT_EQ(mk_db_close(&db), MK_OK);
    ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ | MK_DB_CHECK_CHAINS, copy_options()), MK_OK);
    EXPECT_EQ(walk(db, 0).size(), 2u);
    // Index 1 still lists beta and gamma, because the delete through index 0 also removed alpha's
    // aa key.
    EXPECT_EQ(walk(db, 1), (std::vector<std::string>{"s0-beta", "s0-gamma"}));
    mk_error end = 0;
    // Section 1 held only the alpha record, so its walk ends at once with MK_ERR_DB_NOT_FOUND.
    EXPECT_TRUE(walk(db, 1 << 16, &end).empty());
    EXPECT_EQ(end, MK_ERR_DB_NOT_FOUND);
    EXPECT_EQ(fetch(db, "aa", &end, 1), "<" + std::to_string(MK_ERR_DB_NOT_FOUND) + ">");
    mk_db_close(&db);
}

}  // namespace
