// Data-file header and file checksum (module 0x28).
//
// Every database file carries one 1,096-byte big-endian header naming its type, format version,
// data revision and a checksum over the whole file. Plain data files begin with it; MKDB files keep
// it at the start of their user blob. The checksum is a CRC-32 over the whole file with the four
// bytes of the checksum word (offset 0, or the user blob offset in an MKDB file) read as zero.
#pragma once

#include <cstdint>

#include "kit/localdb/mkdb.h"
#include "kit/runtime/error.h"
#include "kit/runtime/hostfile.h"

constexpr uint32_t MK_DB_HEADER_SIZE = 1096;
constexpr uint32_t MK_DB_HEADER_MAGIC = 0xCA55E77Eu;
constexpr uint32_t MK_DB_HEADER_TABLE = 256;

struct mk_db_file_header {
    uint32_t checksum;
    uint32_t magic;
    uint32_t size;
    uint32_t type;
    uint32_t version;
    uint32_t owner;  // high 16 bits: byte-order class of the data (1 big, 2 little, 3 either)
    uint32_t set_id;
    uint8_t stamp[32];  // revision stamp, always terminated
    uint32_t level;     // revision level
    uint32_t count;     // entries of the offset table
    uint32_t table[MK_DB_HEADER_TABLE];
    uint32_t last_word;
};

// Flags of mk_db_header_check.
constexpr uint32_t MK_DB_HDR_BAD_MAGIC = 0x01;
constexpr uint32_t MK_DB_HDR_BAD_VERSION = 0x02;
constexpr uint32_t MK_DB_HDR_BAD_ORDER = 0x04;
constexpr uint32_t MK_DB_HDR_BAD_TYPE = 0x08;

// Codes of module 0x28.
constexpr mk_error MK_ERR_DBH_NOMEM = 0x90280001;
constexpr mk_error MK_ERR_DBH_IO = 0x90280003;
constexpr mk_error MK_ERR_DBH_BAD_ARG = 0x90280004;
constexpr mk_error MK_ERR_DBH_NO_HEADER = 0x90280009;
constexpr mk_error MK_ERR_DBH_SHORT = 0x9028021A;
constexpr mk_error MK_ERR_DBH_STAMP = 0x9028023B;
constexpr mk_error MK_ERR_DBH_MISMATCH = 0x902804A4;

// Header version of a file type: 5 for the types 11, 13, 14, 20, 21, 28 and 29, else 4.
uint32_t mk_db_header_version_for(uint32_t type);

// Headers come from the guarded allocator; mk_db_header_free nulls the pointer.
mk_error mk_db_header_create(mk_db_file_header** out, uint32_t type, uint32_t owner, const char* stamp);
void mk_db_header_free(mk_db_file_header** header);
mk_error mk_db_header_check(const mk_db_file_header* header, uint32_t expected_type, uint32_t* flags);
uint32_t mk_db_header_state();  // the byte-order class of this system, 2
mk_error mk_db_header_parse(const uint8_t* bytes, uint32_t length, mk_db_file_header* out);
mk_error mk_db_header_serialise(const mk_db_file_header* header, uint8_t* out, uint32_t length);
// The number of header bytes a file holds: the size word, capped at 1,096.
uint32_t mk_db_header_length(const mk_db_file_header* header);

mk_error mk_db_header_read_file(mk_host_handle file, mk_db_file_header** out);
mk_error mk_db_header_write_file(mk_host_handle file, const mk_db_file_header* header);
mk_error mk_db_header_parse_record(mk_db* db, mk_db_file_header** out);
mk_error mk_db_header_store(mk_db* db, const mk_db_file_header* header);
mk_error mk_db_header_load_file(const char* file_name, mk_db_file_header** out);
mk_error mk_db_header_io_error();

// Open options for database files of this system: files made here are big-endian and record data
// is copied unchanged, so a file in either byte order opens.
const mk_db_open_options* mk_db_conversion_options();

mk_error mk_db_checksum_file(mk_host_handle file, uint32_t* checksum, uint32_t word_offset);
mk_error mk_db_checksum_compute(const char* file_name, uint32_t* checksum, uint32_t word_offset);
mk_error mk_db_checksum_verify_data(const char* file_name, uint8_t* ok);
mk_error mk_db_checksum_write_data(const char* file_name);
mk_error mk_db_checksum_verify_mkdb(mk_db* db, const char* file_name, uint8_t* ok);
mk_error mk_db_checksum_write_mkdb(const char* file_name);
mk_error mk_db_checksum_check_file(const char* file_name);
