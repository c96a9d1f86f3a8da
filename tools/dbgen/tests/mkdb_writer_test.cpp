/*
 * Tests the dbgen mkdb writer: how each key transform turns key bytes into a 32-bit value, how the
 * file checksum leaves out one stored word, and how build_mkdb lays out a multi-level index whose
 * leaves chain in key order.
 */
#include "tools/dbgen/mkdb_writer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using dbgen::Bytes;

// Copies the characters without the terminating zero, so text("") is an empty key.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(MkdbWriter, KeyValuesOfKnownKeys) {
    struct Case {
        uint32_t transform;
        Bytes key;
        uint32_t value;
    } cases[] = {
        {1, text("45404C7DC8956883"), 0x084d5ba3u},
        {4, text("abc"), 3},
        {2, text("ab"), 'a' + 'b'},
        {3, text("ab"), 'A' + 'B'},
        {14, text("AB"), 0x41420000u},
        {16, text("ab"), 0x41420000u},
        {18, text(""), 0x811c9dc5u},
        {18, text("a"), 0xe40c292cu},  // the published FNV-1a value of "a"
        {7, Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
        {7, Bytes{9, 0, 0, 0}, 1},  // a count beyond the key adds nothing
        {5, Bytes{1, 2}, 0x0201u},
        {13, Bytes{0, 0, 0, 0}, 0xFFFFFFFFu},
    };
    // Streams the transform code so that a failing row names its case.
    for (const Case& c : cases) EXPECT_EQ(dbgen::key_value(c.transform, c.key), c.value) << c.transform;
}

TEST(MkdbWriter, ChecksumIsTheContinuedCrc32) {
    // Reflected CRC-32 whose register starts at 0, complemented at the end (computed bit by bit).
    Bytes b = text("123456789");
    EXPECT_EQ(dbgen::file_checksum(b, 1000), 0xD202D277u);
    Bytes with_word = b;
    dbgen::put_be32(with_word, 9, 0x12345678u);
    Bytes zero_word = b;
    dbgen::put_be32(zero_word, 9, 0);
    // The checksum must not depend on the word at the given offset, so a nonzero and a zero word
    // there give the same result.
    EXPECT_EQ(dbgen::file_checksum(with_word, 9), dbgen::file_checksum(zero_word, 9));
}

TEST(MkdbWriter, MultiLevelTreeLinksEveryLeafInKeyOrder) {
    dbgen::MkdbOptions o;
    o.big_endian = false;
    // A 12-byte node header plus four 8-byte entries fills 44 bytes.
    o.page_size = 44;  // capacity 4
    o.indexes = {{3, 5, 0, 0}};
    std::vector<dbgen::Record> records;
    for (uint32_t i = 0; i < 40; ++i) {
        dbgen::Record r;
        r.keys.push_back(Bytes{static_cast<uint8_t>(i), 0, 0, 0});
        records.push_back(r);
    }
    dbgen::MkdbLayout layout;
    Bytes img = dbgen::build_mkdb(o, records, &layout);
    ASSERT_EQ(layout.indexes.size(), 1u);
    const auto& il = layout.indexes[0];
    // 40 keys at four per node give 10 leaves, then 3 parents, then 1 root.
    EXPECT_EQ(il.levels, 3u);
    // The root offset sits in the header at byte 52, read little-endian here.
    EXPECT_EQ(dbgen::get32(img, 52, false), il.root);
    // Walk the leaf chain: 40 ascending key values.
    uint32_t leaf = il.nodes[0][0], expect = 0;
    // A next-leaf link of 0 ends the chain.
    while (leaf != 0) {
        EXPECT_EQ(dbgen::get32(img, leaf, false), 1u);
        uint32_t count = dbgen::get32(img, leaf + 4, false);
        for (uint32_t e = 0; e < count; ++e) EXPECT_EQ(dbgen::get32(img, leaf + 12 + 8 * e, false), expect++);
        leaf = dbgen::get32(img, leaf + 8, false);
    }
    EXPECT_EQ(expect, 40u);
}

}  // namespace
