// The in-car audio unit, as far as its memory-card files go.
//
// Tests use it as the other side of the card files: it writes export.dat the way the unit does and
// reads import.dat (or a finished Wovi.tmp) the way the unit does, reporting every rule a file
// breaks. It is written from the card file layout on its own, sharing only the CRC-16 and the
// Blowfish block cipher with the program, so that a misreading of the layout in the program shows
// up here instead of being mirrored. Keys are parameters: tests pass the values of their own
// settings file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/title_layouts.h"

namespace unit_sim {

struct Keys {
    std::string card_key;            // enciphers the key section
    std::vector<uint8_t> key_block;  // the key section's content; enciphers everything after it
};

// Sizes of the fixed parts of the files.
constexpr size_t k_header_size = 52;
constexpr size_t k_disc_header_size = 22;
constexpr size_t k_title_header_size = 18;

// Bytes an enciphered section of `plain` bytes takes in a file: the length word and the padded blocks.
size_t section_size(size_t plain);

// CRC-16 of the card files, whatever the program's checksum switch says.
uint16_t card_crc(std::span<const uint8_t> bytes);

struct Disc {
    std::vector<uint8_t> identifier;  // may be empty
    std::optional<uint32_t> field1;   // written with size 4 when present, size 0 when absent
    std::optional<uint32_t> field2;
    std::vector<uint32_t> offsets;  // frame offsets of the table of contents
    // Malformed records: words stated in place of the true identifier length and track count.
    std::optional<uint32_t> stated_id_length;
    std::optional<uint32_t> stated_count;
};

struct Export {
    uint32_t format_code = 0;  // 0, 1, 4, 6 or 256
    uint32_t reserved = 0;
    std::string unit_id;
    std::optional<std::vector<uint8_t>> registration;  // absent: no registration section
    std::vector<Disc> discs;
};

struct ExportFile {
    std::vector<uint8_t> bytes;
    std::vector<size_t> record_offsets;  // where each disc record starts
};

ExportFile write_export(const Export& content, const Keys& keys);

// Puts a fresh header checksum over bytes 0 to 45, for tests that change header words on purpose.
void reseal_header(std::vector<uint8_t>& file);

struct TitleRecord {
    std::vector<uint32_t> offsets;
    std::vector<uint8_t> title_data;
    uint32_t trailing = 0;
    std::optional<Titles> titles;  // read when CheckOptions::titles asks for it
};

struct CheckOptions {
    bool final = true;                    // the header states the file's size and record count
    std::optional<uint32_t> format_code;  // the import code the unit expects
    std::optional<std::string> unit_id;   // the unit's own identifier
    bool titles = false;                  // also read every record's title data in the layout of the
                                          // file's format code and report what breaks it
};

struct ImportFile {
    uint32_t format_code = 0;
    uint32_t total_size = 0;
    uint32_t record_count = 0;
    std::vector<uint8_t> key_block;
    std::string unit_id;
    std::optional<std::vector<uint8_t>> registration;
    std::vector<TitleRecord> records;
    std::vector<std::string> findings;  // every rule the file breaks; empty when the unit takes it
};

ImportFile check_import(std::span<const uint8_t> file, const Keys& keys, const CheckOptions& options = {});

}  // namespace unit_sim
