/*
 * Tests the database header module against files from the dbgen writer. It covers creating a
 * header with its type's version, the check flags, and parsing and serialising whole and partial
 * buffers. It also covers reading and writing a header in an open file without moving the position
 * or touching later bytes, and the checksums of plain data files and of MKDB files that keep the
 * header in their blob. The DbHeader fixture builds a sample header, writes it before a patterned
 * body or into an MKDB blob, and can flip one bit of a written file.
 */
#include "kit/localdb/dbheader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kit/localdb/tests/localdb_util.h"
#include "kit/runtime/fs.h"

namespace {

using namespace localdb_test;
using dbgen::Bytes;

class DbHeader : public KitFiles {
  protected:
    // Three offsets make the parsed count 3, and the other values are checked back after a round
    // trip.
    dbgen::DataHeader sample(uint32_t type = 28) {
        dbgen::DataHeader h;
        h.type = type;
        h.stamp = "2026-12-01 00:00:00Z";
        h.set_id = 796;
        h.level = 3;
        h.offsets = {10, 20, 30};
        h.last_word = 4;
        return h;
    }
    std::string plain(const std::string& name, const dbgen::DataHeader& h, size_t body = 3000) {
        Bytes b(body);
        // Byte i of the body is i × 7 cut to 8 bits; for example, byte 40 is 280 − 256 = 24.
        for (size_t i = 0; i < body; ++i) b[i] = static_cast<uint8_t>(i * 7);
        return put(name, dbgen::build_data_file(h, b));
    }
    // One record and one index, with the header in the blob. blob_at receives the blob offset,
    // where MkdbChecksumAtTheBlobOffset finds the stored checksum word.
    std::string mkdb(const std::string& name, const dbgen::DataHeader& h, uint32_t* blob_at = nullptr) {
        dbgen::MkdbLayout layout;
        std::vector<dbgen::Record> rs = {record({"45404C7DC8956883"}, std::string(20, 'd'))};
        dbgen::MkdbOptions o;
        o.indexes = {{0, 1, 0, 0}};
        const std::string p = put(name, dbgen::build_mkdb_with_header(o, h, rs, &layout));
        if (blob_at) *blob_at = layout.blob_offset;
        return p;
    }
    void flip(const std::string& name, uint32_t at) {
        Bytes b = read(name);
        b[at] ^= 0x01;
        put(name, b);
    }
};

TEST_F(DbHeader, CreateTakesTheVersionOfItsType) {
    // For every type from 0 to 39, the created header takes dbgen's version for that type, the
    // fixed magic and the fixed size.
    for (uint32_t type = 0; type < 40; ++type) {
        mk_db_file_header* h = nullptr;
        ASSERT_EQ(mk_db_header_create(&h, type, 0x00030000, "stamp"), MK_OK);
        EXPECT_EQ(h->version, dbgen::header_version_for_type(type)) << type;
        EXPECT_EQ(h->magic, MK_DB_HEADER_MAGIC);
        EXPECT_EQ(h->size, MK_DB_HEADER_SIZE);
        EXPECT_STREQ(reinterpret_cast<const char*>(h->stamp), "stamp");
        mk_db_header_free(&h);
        EXPECT_EQ(h, nullptr);
    }
    mk_db_file_header* h = nullptr;
    // The stamp holds at most 31 characters: 31 succeeds, while 32 is refused and leaves h null.
    EXPECT_EQ(mk_db_header_create(&h, 28, 0, std::string(31, 'x').c_str()), MK_OK);
    mk_db_header_free(&h);
    EXPECT_EQ(mk_db_header_create(&h, 28, 0, std::string(32, 'x').c_str()), MK_ERR_DBH_STAMP);
    EXPECT_EQ(h, nullptr);
}

TEST_F(DbHeader, IoErrorIsTheFileSystemsCurrentError) {
    // Restarting the file system clears any current error, so the first case gets the header
    // module's own I/O code.
    ASSERT_EQ(mk_fs_shutdown(), MK_OK);
    ASSERT_EQ(mk_fs_init(), MK_OK);  // no current error
    struct Case {
        const char* what;
        void (*step)(const std::string& dir);
        mk_error code;
    } cases[] = {
        {"none yet", [](const std::string&) {}, MK_ERR_DBH_IO},
        {"a missing file", [](const std::string& dir) { mk_fs_open((dir + "/none").c_str(), MK_FS_READ); },
         0x90110048},
        {"a bad handle", [](const std::string&) { mk_fs_close(0x0F); }, 0x9011004C},
    };
    for (const Case& c : cases) {
        c.step(dir());
        EXPECT_EQ(mk_db_header_io_error(), c.code) << c.what;
    }
}

TEST_F(DbHeader, CheckFlags) {
    struct Case {
        uint32_t magic, version, owner, type;
        uint32_t flags;
    } cases[] = {
        {MK_DB_HEADER_MAGIC, 5, 0x00030000, 28, 0},
        {MK_DB_HEADER_MAGIC, 4, 0x00020005, 28, 0},
        {MK_DB_HEADER_MAGIC, 5, 0x00010000, 28, MK_DB_HDR_BAD_ORDER},
        {MK_DB_HEADER_MAGIC, 5, 0x00030000, 29, MK_DB_HDR_BAD_TYPE},
        {0, 5, 0x00010000, 28, MK_DB_HDR_BAD_MAGIC},  // after a bad magic only the type counts
        {MK_DB_HEADER_MAGIC, 3, 0x00010000, 29, MK_DB_HDR_BAD_VERSION | MK_DB_HDR_BAD_TYPE},
    };
    for (const Case& c : cases) {
        mk_db_file_header h{};
        h.magic = c.magic;
        h.version = c.version;
        h.owner = c.owner;
        h.type = c.type;
        // flags starts at 99 so a call that leaves it unset fails the comparison.
        uint32_t flags = 99;
        ASSERT_EQ(mk_db_header_check(&h, 28, &flags), MK_OK);
        EXPECT_EQ(flags, c.flags) << std::hex << c.owner << " " << c.version;
    }
}

TEST_F(DbHeader, ParseRoundTripAndPartialBuffers) {
    const Bytes disk = dbgen::build_data_header(sample());
    mk_db_file_header h{};
    // A full 1096-byte parse and serialise reproduce the bytes exactly.
    ASSERT_EQ(mk_db_header_parse(disk.data(), 1096, &h), MK_OK);
    EXPECT_EQ(h.type, 28u);
    EXPECT_EQ(h.set_id, 796u);
    EXPECT_EQ(h.level, 3u);
    EXPECT_EQ(h.count, 3u);
    EXPECT_EQ(h.table[2], 30u);
    EXPECT_EQ(h.last_word, 4u);
    uint8_t out[1096];
    ASSERT_EQ(mk_db_header_serialise(&h, out, sizeof out), MK_OK);
    EXPECT_EQ(std::memcmp(out, disk.data(), 1096), 0);
    // Fields that do not fit stay 0.
    ASSERT_EQ(mk_db_header_parse(disk.data(), 58, &h), MK_OK);
    EXPECT_EQ(h.type, 28u);
    EXPECT_EQ(h.stamp[0], '2');
    EXPECT_EQ(h.set_id, 0u);
    ASSERT_EQ(mk_db_header_parse(disk.data(), 40, &h), MK_OK);
    EXPECT_EQ(h.owner, 0x00030000u);
    EXPECT_EQ(h.stamp[0], 0);
    // A stamp field without a terminator is cut to 31 characters.
    Bytes full = disk;
    // All 32 stamp bytes are set to 'z', leaving no terminator.
    std::memset(full.data() + 24, 'z', 32);
    ASSERT_EQ(mk_db_header_parse(full.data(), 1096, &h), MK_OK);
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(h.stamp)), 31u);
}

TEST_F(DbHeader, ReadFileCapsTheSizeWordAndKeepsThePosition) {
    dbgen::DataHeader big = sample();
    // The size word claims 2000 bytes, and the read returns it unchanged along with the last word.
    big.size = 2000;
    const std::string p = plain("big.dat", big);
    mk_host_handle f = mk_fs_open(p.c_str(), MK_FS_READ);
    ASSERT_NE(f, MK_HOST_NO_HANDLE);
    ASSERT_EQ(mk_fs_seek(f, 77, MK_FS_SEEK_START), 77);
    mk_db_file_header* h = nullptr;
    ASSERT_EQ(mk_db_header_read_file(f, &h), MK_OK);
    EXPECT_EQ(h->size, 2000u);
    EXPECT_EQ(h->last_word, 4u);
    // The position set before the read, 77, is restored.
    EXPECT_EQ(mk_fs_tell(f), 77);
    mk_db_header_free(&h);
    mk_fs_close(f);

    Bytes shortfile = dbgen::build_data_header(sample());
    // A 500-byte file is shorter than a header, so the read fails and h stays null.
    shortfile.resize(500);
    f = mk_fs_open(put("short.dat", shortfile).c_str(), MK_FS_READ);
    EXPECT_EQ(mk_db_header_read_file(f, &h), MK_ERR_DBH_SHORT);
    EXPECT_EQ(h, nullptr);
    mk_fs_close(f);
}

TEST_F(DbHeader, WriteFileWritesOnlyTheHeaderBytes) {
    dbgen::DataHeader small = sample();
    // The size word of 100 together with an open at the end shows that writing goes to the
    // header's place. set_id at 56 changes, while every byte from 100 onward and the file length
    // stay the same.
    small.size = 100;
    const std::string p = plain("small.dat", small);
    const Bytes before = read("small.dat");
    mk_host_handle f = mk_fs_open(p.c_str(), MK_FS_READ_WRITE | MK_FS_AT_END);
    mk_db_file_header* h = nullptr;
    ASSERT_EQ(mk_db_header_read_file(f, &h), MK_OK);
    h->set_id = 797;
    ASSERT_EQ(mk_db_header_write_file(f, h), MK_OK);
    mk_db_header_free(&h);
    mk_fs_close(f);
    const Bytes after = read("small.dat");
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(dbgen::get32(after, 56, true), 797u);
    EXPECT_TRUE(std::equal(before.begin() + 100, before.end(), after.begin() + 100));
}

TEST_F(DbHeader, PlainChecksumVerifiesAndIsRewritten) {
    const std::string p = plain("d.dat", sample());
    uint8_t ok = 0;
    ASSERT_EQ(mk_db_checksum_verify_data(p.c_str(), &ok), MK_OK);
    EXPECT_EQ(ok, 1);
    uint32_t a = 0, b = 0;
    ASSERT_EQ(mk_db_checksum_compute(p.c_str(), &a, 0), MK_OK);
    flip("d.dat", 2);  // inside the checksum word: the computed value stays
    ASSERT_EQ(mk_db_checksum_compute(p.c_str(), &b, 0), MK_OK);
    EXPECT_EQ(a, b);
    // Offsets 12 and 1095 lie in the header, and 1096 and 3000 in the body. Each flip fails
    // verification, and writing the checksum again makes the file verify.
    for (uint32_t at : {12u, 1095u, 1096u, 3000u}) {
        plain("d.dat", sample());
        flip("d.dat", at);
        ASSERT_EQ(mk_db_checksum_verify_data(p.c_str(), &ok), MK_OK);
        EXPECT_EQ(ok, 0) << at;
        ASSERT_EQ(mk_db_checksum_write_data(p.c_str()), MK_OK);
        ASSERT_EQ(mk_db_checksum_verify_data(p.c_str(), &ok), MK_OK);
        EXPECT_EQ(ok, 1) << at;
    }
    // A 10-byte file has no header to verify.
    EXPECT_EQ(mk_db_checksum_verify_data(put("none.dat", Bytes(10)).c_str(), &ok), MK_ERR_DBH_NO_HEADER);
}

TEST_F(DbHeader, MkdbChecksumAtTheBlobOffset) {
    uint32_t blob = 0;
    const std::string p = mkdb("i.cgx", sample(29), &blob);
    ASSERT_NE(blob, 0u);
    EXPECT_EQ(mk_db_checksum_check_file(p.c_str()), MK_OK);
    mk_db* db = nullptr;
    ASSERT_EQ(mk_db_open(&db, p.c_str(), MK_DB_READ, mk_db_conversion_options()), MK_OK);
    uint8_t ok = 0;
    ASSERT_EQ(mk_db_checksum_verify_mkdb(db, p.c_str(), &ok), MK_OK);
    EXPECT_EQ(ok, 1);
    mk_db_file_header* h = nullptr;
    ASSERT_EQ(mk_db_header_parse_record(db, &h), MK_OK);
    EXPECT_EQ(h->type, 29u);
    mk_db_header_free(&h);
    mk_db_close(&db);

    // Flips a bit of the file's last byte.
    flip("i.cgx", static_cast<uint32_t>(read("i.cgx").size()) - 1);
    EXPECT_EQ(mk_db_checksum_check_file(p.c_str()), MK_ERR_DBH_MISMATCH);
    ASSERT_EQ(mk_db_checksum_write_mkdb(p.c_str()), MK_OK);
    EXPECT_EQ(mk_db_checksum_check_file(p.c_str()), MK_OK);
    // The writer's independent CRC agrees with what the engine stored.
    const Bytes img = read("i.cgx");
    EXPECT_EQ(dbgen::get32(img, blob, true), dbgen::file_checksum(img, blob));

    // A blob that does not start with a header.
    dbgen::MkdbOptions o;
    o.has_blob = true;
    o.blob = Bytes(40, 0x55);
    const std::string q = put("nohdr.db", dbgen::build_mkdb(o, {record({"k"}, "v")}));
    // A blob of 40 bytes of 0x55 is too short to hold a header. With no blob at all, the checksum
    // check reports that there is no header.
    EXPECT_EQ(mk_db_header_load_file(q.c_str(), &h), MK_ERR_DBH_SHORT);
    const std::string r = put("noblob.db", dbgen::build_mkdb(dbgen::MkdbOptions{}, {record({"k"}, "v")}));
    EXPECT_EQ(mk_db_checksum_check_file(r.c_str()), MK_ERR_DBH_NO_HEADER);
}

TEST_F(DbHeader, GeneratedFilesVerify) {
    // The build tree with the generated databases comes from this environment variable, and the
    // test fails without it.
    const char* bin = std::getenv("SONORAK_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    const std::string dir = std::string(bin) + "/generated/db/";
    EXPECT_EQ(mk_db_checksum_check_file((dir + "mtdb.cgx").c_str()), MK_OK);
    uint8_t ok = 0;
    ASSERT_EQ(mk_db_checksum_verify_data((dir + "mtdb.cgm").c_str(), &ok), MK_OK);
    EXPECT_EQ(ok, 1);
    mk_db_file_header* h = nullptr;
    ASSERT_EQ(mk_db_header_load_file((dir + "mtdb.cgx").c_str(), &h), MK_OK);
    // The generated index carries the same type, set id and level that sample() uses.
    EXPECT_EQ(h->type, 29u);
    EXPECT_EQ(h->owner, 0x00030000u);
    EXPECT_EQ(h->set_id, 796u);
    EXPECT_EQ(h->level, 3u);
    mk_db_header_free(&h);
}

}  // namespace
