// The card package: the container shared by export.dat (written by the in-car unit, one disc record
// per CD whose titles it lacks) and import.dat / Wovi.tmp (written here, one title record per CD
// found).
//
// A file is a 52-byte big-endian header, three enciphered sections (key block under the card key;
// unit id and registration under the key block) and then the records, each a small plain header and
// one enciphered body under the key block. Sections are those of frontend/bf.h; every checksum is
// the card CRC-16, computed whatever the kit's checksum switch says.
//
// The package functions install the key block as the current cipher key and leave it there; the
// record functions read or write at the current file position under that key. Not re-entrant.
// Every fixed part and every length read from a file is checked against the bytes the file still
// holds before anything is read or allocated: a file that breaks the layout or ends early answers
// 16, a read that fails answers 3. Memory comes from mk_plat_alloc.
#pragma once

#include <cstdint>

#include "frontend/result.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/types.h"

// The package header in native byte order. The file holds the total size at offset 4, the record
// count at 8 and the reserved word at 12.
struct mk_card_package_header {
    uint32_t format_code;
    uint32_t record_count;
    uint32_t reserved;
    uint32_t total_size;
    uint32_t key_length;  // plain and enciphered lengths of the three sections
    uint32_t key_section_length;
    uint32_t unit_id_length;
    uint32_t unit_id_section_length;
    uint32_t registration_length;
    uint32_t registration_section_length;  // 0: no registration section
    uint16_t key_crc;
    uint16_t unit_id_crc;
    uint16_t registration_crc;
    uint16_t header_crc;
};

struct mk_card_disc_record {
    uint32_t id_length;
    uint8_t* id;      // null when id_length is 0; released with mk_card_disc_id_free
    uint32_t field1;  // optional fields, 0 when absent
    uint32_t field2;
    mk_toc toc;
};

struct mk_card_title_record {
    mk_toc toc;
    uint32_t trailing;  // always 0 in what this program writes
    uint8_t* title_data;
    uint32_t title_length;
};

// Reads the header and the three sections from the start of the file. On success hands out the
// header, the unit id as a NUL-terminated text, the key block and its length, and, when the file
// has a registration section, the registration data with a NUL after them (*registration is left as
// the caller set it otherwise). On failure nothing is handed out. Leaves the key block installed
// for the disc records that follow. 0; 2 out of memory or no card key in the settings; 3 a failed
// or short read; 11 registration length mismatch; 16 a header, section or checksum that breaks the
// layout, or a file that ends early.
mk_api_result mk_card_package_read(mk_host_handle handle, mk_card_package_header* header, char** unit_id,
                                   uint8_t** key_block, uint8_t** registration, uint32_t* key_block_length);

// Owns what one mk_card_package_read hands out and releases it in one place: the unit id, the key
// block and the registration go with the owner, unless the key block was taken by an owner of its
// own. The key block stays installed as the cipher key, so it must outlive the record reads under it.
class mk_card_package {
  public:
    mk_card_package() = default;
    ~mk_card_package() { release(); }
    mk_card_package(const mk_card_package&) = delete;
    mk_card_package& operator=(const mk_card_package&) = delete;

    // mk_card_package_read into this owner, after releasing what an earlier read handed out.
    mk_api_result read(mk_host_handle handle) {
        release();
        return mk_card_package_read(handle, &header_, &unit_id_, &key_block_, &registration_,
                                    &key_block_length_);
    }

    const mk_card_package_header& header() const { return header_; }
    const char* unit_id() const { return unit_id_; }
    const uint8_t* key_block() const { return key_block_; }
    uint32_t key_block_length() const { return key_block_length_; }
    // Null when the file has no registration section.
    const uint8_t* registration() const { return registration_; }
    // Hands the key block on, to be released with mk_card_key_block_free; its length stays here.
    uint8_t* take_key_block() {
        uint8_t* taken = key_block_;
        key_block_ = nullptr;
        return taken;
    }

  private:
    void release();

    mk_card_package_header header_{};
    char* unit_id_ = nullptr;
    uint8_t* key_block_ = nullptr;
    uint8_t* registration_ = nullptr;
    uint32_t key_block_length_ = 0;
};

// Writes the header and the three sections at the start of the file. The caller sets the format
// code, record count, reserved word and total size (0 and 0 for the first write); the lengths and
// checksums are filled in here. Leaves the key block installed for the title records that follow.
// 0; 1 missing unit id, key block or registration data, or a key block outside 1..72 bytes; 2 out
// of memory or no card key in the settings; 3 seek failure or short write.
mk_api_result mk_card_package_write(mk_host_handle handle, mk_card_package_header* header,
                                    const char* unit_id, const uint8_t* key_block,
                                    const uint8_t* registration, uint32_t key_block_length,
                                    uint32_t registration_length);

// Reads the disc record at the current position. 0; 1 missing record; 2 out of memory; 3 a failed
// or short read; 16 a record that breaks the layout, fails its checksum or is cut off by the end of
// the file (the record is then untouched).
mk_api_result mk_card_disc_record_read(mk_host_handle handle, mk_card_disc_record* record);

// Appends one title record at the current position. 0; 1 missing record or data, or more than 100
// offsets; 2 out of memory; 3 short write.
mk_api_result mk_card_title_record_write(mk_host_handle handle, const mk_card_title_record* record);

// The reverse direction, for tools and tests: a disc record with both optional fields present, and
// a title record read back (its title data in a new buffer, null when empty, released with
// mk_plat_free). Results as for the live direction.
mk_api_result mk_card_disc_record_write(mk_host_handle handle, const mk_card_disc_record* record);
mk_api_result mk_card_title_record_read(mk_host_handle handle, mk_card_title_record* record);

// Release functions; each accepts null.
void mk_card_unit_id_free(char* unit_id);
void mk_card_key_block_free(uint8_t* key_block);
void mk_card_registration_free(uint8_t* registration);
void mk_card_disc_id_free(uint8_t* id);
