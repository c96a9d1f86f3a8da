// Reading and writing the card package and its records through host file handles.
//
// Relies on frontend/bf.h for the sections and the current key, on the kit's CRC-16 in its
// switch-independent form, and on the installation settings for the card key.
#include "frontend/card.h"

#include <cstring>
#include <memory>

#include "frontend/bf.h"
#include "kit/runtime/byteorder.h"
#include "kit/runtime/crc16.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"

namespace {

// The package header has 46 bytes of fields, its CRC at 46, and four bytes at 48 that are written
// as zero and not read.
constexpr uint32_t k_header_size = 52;
// Disc record header: id length at 0, the field flags at 4 and 8, the TOC size at 12, the body
// section size at 16 and the body CRC at 20.
constexpr uint32_t k_disc_header_size = 22;
// Title record header: TOC size at 0, title length at 4, trailing-word flag at 8, body section
// size at 12 and body CRC at 16.
constexpr uint32_t k_title_header_size = 18;
constexpr uint32_t k_max_key = 72;
constexpr uint32_t k_max_card_key = 72;

// Lets Buffer give every allocation back to mk_plat_free, so the early returns in the readers and
// writers release what they hold.
struct PlatFree {
    void operator()(void* p) const { mk_plat_free(p); }
};
using Buffer = std::unique_ptr<uint8_t, PlatFree>;

// Asks for at least one byte, so an empty body or title still yields a non-null buffer and a zero
// size is not taken for failure.
Buffer allocate(size_t size) { return Buffer(static_cast<uint8_t*>(mk_plat_alloc(size > 0 ? size : 1))); }

uint32_t get32(const uint8_t* at) { return mk_bf_get_u32_be(at); }

uint16_t get16(const uint8_t* at) { return mk_load_be16(at); }

void put32(uint8_t* at, uint32_t value) { mk_bf_put_u32_be(at, value); }

void put16(uint8_t* at, uint16_t value) { mk_store_be16(at, value); }

uint16_t crc(const void* bytes, size_t length) { return mk_crc16_compute(bytes, length); }

// A section size that a reader can take: the length word and whole blocks.
bool section_form(uint32_t size) { return size >= 4 && (size - 4) % 8 == 0; }

// Zero-byte transfers succeed without touching the handle; any short count, and any negative
// result, counts as failure.
bool read_exactly(mk_host_handle handle, void* buffer, uint32_t count) {
    if (count == 0) return true;
    return mk_host_file_read(handle, buffer, count) == static_cast<int32_t>(count);
}

bool write_exactly(mk_host_handle handle, const void* buffer, uint32_t count) {
    if (count == 0) return true;
    return mk_host_file_write(handle, buffer, count) == static_cast<int32_t>(count);
}

// Bytes between the current position and the end of the file, or -1 when the handle cannot seek.
// Every fixed part and every stated length is measured against it before it is read, so a file
// that ends too early is told from a read that fails.
int64_t bytes_left(mk_host_handle handle) {
    // Measures by seeking to the end and back; the original position must be restored exactly,
    // else the handle is treated as unable to seek.
    int32_t here = mk_host_file_seek(handle, 0, MK_HOST_FROM_CURRENT);
    if (here < 0) return -1;
    int32_t end = mk_host_file_seek(handle, 0, MK_HOST_FROM_END);
    if (end < 0 || mk_host_file_seek(handle, here, MK_HOST_FROM_START) != here) return -1;
    return end >= here ? int64_t{end} - here : 0;
}

// Installs the card key from the installation settings as the current schedule; a missing or empty
// setting and any failure of mk_bf_set_key all come out as 2.
mk_api_result install_card_key() {
    char key[k_max_card_key + 1];
    size_t length = 0;
    if (mk_settings_get_text("card_key", key, sizeof key, &length) != MK_OK || length == 0)
        return MK_API_NOMEM;
    mk_api_result r = mk_bf_set_key(reinterpret_cast<const uint8_t*>(key), static_cast<uint32_t>(length));
    // mk_bf_set_key keeps its own copy, so the stack copy is wiped whatever the result.
    mk_plat_memset(key, 0, sizeof key);
    return r == MK_API_OK ? MK_API_OK : MK_API_NOMEM;
}

// Deciphers one section under the current key into a buffer of its own.
mk_api_result open_section(const uint8_t* section, uint32_t size, Buffer& plain, uint32_t& length) {
    // A null out makes mk_bf_decrypt_buffer allocate; plain takes whatever was allocated, also
    // when the call fails.
    uint8_t* out = nullptr;
    mk_api_result r = mk_bf_decrypt_buffer(section, size, &out, &length);
    plain.reset(out);
    return r;
}

// Copies `length` bytes into a new buffer with a NUL after them.
Buffer terminated_copy(const uint8_t* bytes, uint32_t length) {
    Buffer copy = allocate(size_t{length} + 1);
    if (copy) {
        if (length > 0) std::memcpy(copy.get(), bytes, length);
        copy.get()[length] = 0;
    }
    return copy;
}

// Enciphers one section under the current key.
mk_api_result seal_section(const uint8_t* plain, uint32_t length, Buffer& section, uint32_t& size) {
    uint8_t* out = nullptr;
    mk_api_result r = mk_bf_encrypt_buffer(plain, length, &out, &size);
    section.reset(out);
    // Missing pointers or an oversized section give 1; every other failure is reported as 2.
    if (r == MK_API_BAD_ARG) return MK_API_BAD_ARG;
    return r == MK_API_OK ? MK_API_OK : MK_API_NOMEM;
}

// Reads a plain header of `header_size` bytes (the package's or a record's) at the current
// position: 16 when the file ends before it, 3 when the read fails; `left` receives the bytes that
// follow the header.
mk_api_result read_fixed_header(mk_host_handle handle, uint8_t* header, uint32_t header_size, int64_t& left) {
    // -1 from bytes_left means the handle cannot seek, and is reported as a read failure (3)
    // rather than a format error.
    left = bytes_left(handle);
    if (left < 0) return MK_API_IO;
    if (left < header_size) return MK_API_FORMAT;
    if (!read_exactly(handle, header, header_size)) return MK_API_IO;
    left -= header_size;
    return MK_API_OK;
}

// Reads the body section of a record whose header states `size` enciphered bytes (the file holding
// `left` more bytes), deciphers it and checks its checksum.
mk_api_result read_body(mk_host_handle handle, uint32_t size, int64_t left, uint16_t expected_crc,
                        Buffer& plain, uint32_t& length) {
    // The stated size must be a readable section form and lie within the file before anything is
    // allocated: a header claiming 28 bytes with 20 left gives 16.
    if (!section_form(size) || size > left) return MK_API_FORMAT;
    Buffer section = allocate(size);
    if (!section) return MK_API_NOMEM;
    if (!read_exactly(handle, section.get(), size)) return MK_API_IO;
    mk_api_result r = open_section(section.get(), size, plain, length);
    if (r != MK_API_OK) return r;
    // The CRC covers the plain bytes up to the stated length, not the padding.
    return crc(plain.get(), length) == expected_crc ? MK_API_OK : MK_API_FORMAT;
}

// Reads a record: its plain header, then its body, whose enciphered size and checksum the header
// holds at size_at and crc_at.
mk_api_result read_record(mk_host_handle handle, uint8_t* header, uint32_t header_size, uint32_t size_at,
                          uint32_t crc_at, Buffer& plain, uint32_t& length) {
    int64_t left = 0;
    mk_api_result r = read_fixed_header(handle, header, header_size, left);
    if (r != MK_API_OK) return r;
    return read_body(handle, get32(header + size_at), left, get16(header + crc_at), plain, length);
}

// Writes a record: its plain header, then its body enciphered under the current key.
mk_api_result write_record(mk_host_handle handle, uint8_t* header, uint32_t header_size, uint32_t size_at,
                           uint32_t crc_at, const uint8_t* body, uint32_t body_length) {
    Buffer section;
    uint32_t size = 0;
    // The body is sealed first, so the header can carry the real section size and the CRC of the
    // plain body before either is written.
    mk_api_result r = seal_section(body, body_length, section, size);
    if (r != MK_API_OK) return r;
    put32(header + size_at, size);
    put16(header + crc_at, crc(body, body_length));
    if (!write_exactly(handle, header, header_size) || !write_exactly(handle, section.get(), size))
        return MK_API_IO;
    return MK_API_OK;
}

}  // namespace

// Reads the package from the file's start: the 52-byte header, then the key, unit id and optional
// registration sections back to back. The key section is enciphered under the card key, the others
// under the key block it holds, which then stays installed for the record functions. Out
// parameters are written only on success; *registration is left untouched when there is no
// registration.
mk_api_result mk_card_package_read(mk_host_handle handle, mk_card_package_header* header, char** unit_id,
                                   uint8_t** key_block, uint8_t** registration, uint32_t* key_block_length) {
    if (header == nullptr || unit_id == nullptr || key_block == nullptr || registration == nullptr ||
        key_block_length == nullptr) {
        return MK_API_BAD_ARG;
    }
    mk_host_file_seek(handle, 0, MK_HOST_FROM_START);
    uint8_t raw[k_header_size];
    int64_t left = 0;
    mk_api_result r = read_fixed_header(handle, raw, k_header_size, left);
    if (r != MK_API_OK) return r;

    mk_card_package_header h{};
    h.format_code = get32(raw + 0);
    h.total_size = get32(raw + 4);
    h.record_count = get32(raw + 8);
    h.reserved = get32(raw + 12);
    h.key_length = get32(raw + 16);
    h.key_section_length = get32(raw + 20);
    h.unit_id_length = get32(raw + 24);
    h.unit_id_section_length = get32(raw + 28);
    h.registration_length = get32(raw + 32);
    h.registration_section_length = get32(raw + 36);
    h.key_crc = get16(raw + 40);
    h.unit_id_crc = get16(raw + 42);
    h.registration_crc = get16(raw + 44);
    h.header_crc = get16(raw + 46);
    // The header CRC covers the 46 bytes before it, so no length above is used until it matches.
    if (crc(raw, 46) != h.header_crc) return MK_API_FORMAT;

    // A zero registration section length marks a package without registration; the key and unit id
    // sections must be readable forms, so at least 4 bytes each.
    bool has_registration = h.registration_section_length > 0;
    if (!section_form(h.key_section_length) || !section_form(h.unit_id_section_length) ||
        (has_registration && !section_form(h.registration_section_length))) {
        return MK_API_FORMAT;
    }
    // Summed in 64 bits so three large lengths cannot wrap; since left comes from 32-bit seek
    // positions, a sum that passes this test also fits the u32 read count.
    uint64_t sections =
        uint64_t{h.key_section_length} + h.unit_id_section_length + h.registration_section_length;
    if (sections > static_cast<uint64_t>(left)) return MK_API_FORMAT;

    // Installed only after the header checks pass, so a malformed header leaves the current key
    // alone.
    r = install_card_key();
    if (r != MK_API_OK) return r;
    Buffer raw_sections = allocate(static_cast<size_t>(sections));
    if (!raw_sections) return MK_API_NOMEM;
    if (!read_exactly(handle, raw_sections.get(), static_cast<uint32_t>(sections))) return MK_API_IO;
    const uint8_t* at = raw_sections.get();

    Buffer key;
    uint32_t key_length = 0;
    r = open_section(at, h.key_section_length, key, key_length);
    if (r != MK_API_OK) return r;
    // The deciphered key must match the header's length, be 1 to 72 bytes and match its CRC before
    // it becomes the schedule.
    if (key_length != h.key_length || key_length == 0 || key_length > k_max_key ||
        crc(key.get(), key_length) != h.key_crc) {
        return MK_API_FORMAT;
    }
    // From here on the key block is the installed key, even if a later step fails.
    if (mk_bf_set_key(key.get(), key_length) != MK_API_OK) return MK_API_NOMEM;
    at += h.key_section_length;

    Buffer plain;
    uint32_t length = 0;
    r = open_section(at, h.unit_id_section_length, plain, length);
    if (r != MK_API_OK) return r;
    // The unit id gets a NUL after its stated length, so callers can treat it as a C string.
    Buffer unit = terminated_copy(plain.get(), length);
    if (!unit) return MK_API_NOMEM;
    at += h.unit_id_section_length;

    Buffer reg;
    if (has_registration) {
        // plain is reused; open_section resets it, freeing the unit id's plain buffer, which was
        // already copied.
        r = open_section(at, h.registration_section_length, plain, length);
        if (r != MK_API_OK) return r;
        // A registration whose stated length differs from the header's gives the length code.
        if (length != h.registration_length) return MK_API_LENGTH;
        reg = terminated_copy(plain.get(), length);
        if (!reg) return MK_API_NOMEM;
    }

    *header = h;
    *unit_id = reinterpret_cast<char*>(unit.release());
    *key_block = key.release();
    *key_block_length = key_length;
    if (reg) *registration = reg.release();
    return MK_API_OK;
}

// Writes the package at the file's start. format_code, total_size, record_count and reserved come
// from the caller's header; every length, section length and CRC is computed here and written back
// into *header. The key block is sealed under the card key, then installed so the unit id and
// registration are sealed under it, and it stays the current key afterwards.
mk_api_result mk_card_package_write(mk_host_handle handle, mk_card_package_header* header,
                                    const char* unit_id, const uint8_t* key_block,
                                    const uint8_t* registration, uint32_t key_block_length,
                                    uint32_t registration_length) {
    if (unit_id == nullptr || header == nullptr || key_block == nullptr || key_block_length == 0 ||
        key_block_length > k_max_key || (registration == nullptr && registration_length > 0)) {
        return MK_API_BAD_ARG;
    }
    if (mk_host_file_seek(handle, 0, MK_HOST_FROM_START) < 0) return MK_API_IO;
    uint8_t raw[k_header_size] = {};
    put32(raw + 0, header->format_code);
    put32(raw + 4, header->total_size);
    put32(raw + 8, header->record_count);
    put32(raw + 12, header->reserved);

    mk_api_result r = install_card_key();
    if (r != MK_API_OK) return r;
    Buffer key_section;
    uint32_t key_size = 0;
    if ((r = seal_section(key_block, key_block_length, key_section, key_size)) != MK_API_OK) return r;
    header->key_length = key_block_length;
    header->key_section_length = key_size;

    // Switching the schedule here puts the unit id and registration under the key block, matching
    // the order in which mk_card_package_read opens them.
    if (mk_bf_set_key(key_block, key_block_length) != MK_API_OK) return MK_API_NOMEM;
    // The unit id is stored without its NUL; the reader adds one back.
    auto unit_length = static_cast<uint32_t>(std::strlen(unit_id));
    Buffer unit_section;
    uint32_t unit_size = 0;
    r = seal_section(reinterpret_cast<const uint8_t*>(unit_id), unit_length, unit_section, unit_size);
    if (r != MK_API_OK) return r;
    header->unit_id_length = unit_length;
    header->unit_id_section_length = unit_size;

    Buffer reg_section;
    uint32_t reg_size = 0;
    // Without a registration no section is written, and both registration lengths and its CRC are
    // 0, which the reader takes as none.
    if (registration_length > 0) {
        if ((r = seal_section(registration, registration_length, reg_section, reg_size)) != MK_API_OK)
            return r;
    }
    header->registration_length = registration_length;
    header->registration_section_length = reg_size;

    // CRCs are taken over the plain bytes, as the reader checks them after deciphering.
    header->key_crc = crc(key_block, key_block_length);
    header->unit_id_crc = crc(unit_id, unit_length);
    header->registration_crc = registration_length > 0 ? crc(registration, registration_length) : 0;
    put32(raw + 16, header->key_length);
    put32(raw + 20, header->key_section_length);
    put32(raw + 24, header->unit_id_length);
    put32(raw + 28, header->unit_id_section_length);
    put32(raw + 32, header->registration_length);
    put32(raw + 36, header->registration_section_length);
    put16(raw + 40, header->key_crc);
    put16(raw + 42, header->unit_id_crc);
    put16(raw + 44, header->registration_crc);
    // Computed after bytes 16 to 45 are filled, since it covers the first 46 bytes; bytes 48 to 51
    // stay zero.
    header->header_crc = crc(raw, 46);
    put16(raw + 46, header->header_crc);

    uint64_t total = uint64_t{key_size} + unit_size + reg_size;
    // write_exactly compares the written count as an int32, so the joined sections must stay
    // within INT32_MAX.
    if (total > INT32_MAX) return MK_API_BAD_ARG;
    Buffer sections = allocate(static_cast<size_t>(total));
    if (!sections) return MK_API_NOMEM;
    std::memcpy(sections.get(), key_section.get(), key_size);
    std::memcpy(sections.get() + key_size, unit_section.get(), unit_size);
    if (reg_size > 0) std::memcpy(sections.get() + key_size + unit_size, reg_section.get(), reg_size);
    if (!write_exactly(handle, raw, k_header_size) ||
        !write_exactly(handle, sections.get(), static_cast<uint32_t>(total))) {
        return MK_API_IO;
    }
    return MK_API_OK;
}

// Reads one disc record at the current position and leaves the handle at the record's end, so
// calls can follow one another.
mk_api_result mk_card_disc_record_read(mk_host_handle handle, mk_card_disc_record* record) {
    if (record == nullptr) return MK_API_BAD_ARG;
    uint8_t raw[k_disc_header_size];
    Buffer body;
    uint32_t length = 0;
    mk_api_result r = read_record(handle, raw, k_disc_header_size, 16, 20, body, length);
    if (r != MK_API_OK) return r;
    uint32_t id_length = get32(raw + 0);
    // A flag word of 4 marks a field as present in the body; any other value means it is absent.
    bool has_field1 = get32(raw + 4) == 4;
    bool has_field2 = get32(raw + 8) == 4;

    // The identifier, the optional fields and the count must fit the plain body, then the offsets.
    uint64_t fixed = uint64_t{id_length} + (has_field1 ? 4 : 0) + (has_field2 ? 4 : 0) + 4;
    // Example: an 8-byte id with both fields gives fixed = 8 + 4 + 4 + 4 = 20; with count 3 the
    // check below then needs 20 + 12 = 32 plain bytes.
    if (fixed > length) return MK_API_FORMAT;
    const uint8_t* at = body.get() + id_length;
    mk_card_disc_record out{};
    out.id_length = id_length;
    if (has_field1) {
        out.field1 = get32(at);
        at += 4;
    }
    if (has_field2) {
        out.field2 = get32(at);
        at += 4;
    }
    out.toc.count = get32(at);
    at += 4;
    // The count is bounded before the loop so the offsets cannot run past the TOC array, and the
    // product is 64-bit so it cannot wrap.
    if (out.toc.count > MK_TOC_MAX_OFFSETS || fixed + uint64_t{4} * out.toc.count > length)
        return MK_API_FORMAT;
    for (uint32_t i = 0; i < out.toc.count; ++i) out.toc.offsets[i] = get32(at + 4 * i);
    // The id gets its own allocation, given back through mk_card_disc_id_free; a zero length
    // leaves it null.
    if (id_length > 0) {
        Buffer id = allocate(id_length);
        if (!id) return MK_API_NOMEM;
        std::memcpy(id.get(), body.get(), id_length);
        out.id = id.release();
    }
    *record = out;
    return MK_API_OK;
}

// Builds the plain body as the TOC count, the offsets, the title bytes and the trailing word, then
// writes the header and the sealed body at the current position.
mk_api_result mk_card_title_record_write(mk_host_handle handle, const mk_card_title_record* record) {
    if (record == nullptr || record->toc.count > MK_TOC_MAX_OFFSETS ||
        (record->title_data == nullptr && record->title_length > 0)) {
        return MK_API_BAD_ARG;
    }
    uint32_t toc_size = 4 * record->toc.count + 4;
    // Example: 2 offsets give toc_size 12; with a 5-byte title the body is 12 + 5 + 4 = 21 bytes,
    // sealed into 4 + 24 = 28.
    uint64_t plain = uint64_t{toc_size} + record->title_length + 4;
    if (plain > INT32_MAX) return MK_API_BAD_ARG;
    Buffer body = allocate(static_cast<size_t>(plain));
    if (!body) return MK_API_NOMEM;
    uint8_t* at = body.get();
    put32(at, record->toc.count);
    for (uint32_t i = 0; i < record->toc.count; ++i) put32(at + 4 + 4 * i, record->toc.offsets[i]);
    if (record->title_length > 0) std::memcpy(at + toc_size, record->title_data, record->title_length);
    put32(at + toc_size + record->title_length, record->trailing);

    uint8_t raw[k_title_header_size] = {};
    put32(raw + 0, toc_size);
    put32(raw + 4, record->title_length);
    put32(raw + 8, 4);
    return write_record(handle, raw, k_title_header_size, 12, 16, body.get(), static_cast<uint32_t>(plain));
}

mk_api_result mk_card_disc_record_write(mk_host_handle handle, const mk_card_disc_record* record) {
    if (record == nullptr || record->toc.count > MK_TOC_MAX_OFFSETS ||
        (record->id == nullptr && record->id_length > 0)) {
        return MK_API_BAD_ARG;
    }
    uint32_t toc_size = 4 * record->toc.count + 4;
    // The id, two 4-byte fields and the TOC: an 8-byte id with 3 offsets gives 8 + 8 + 16 = 32
    // bytes.
    uint64_t plain = uint64_t{record->id_length} + 8 + toc_size;
    if (plain > INT32_MAX) return MK_API_BAD_ARG;
    Buffer body = allocate(static_cast<size_t>(plain));
    if (!body) return MK_API_NOMEM;
    uint8_t* at = body.get();
    if (record->id_length > 0) std::memcpy(at, record->id, record->id_length);
    at += record->id_length;
    put32(at, record->field1);
    put32(at + 4, record->field2);
    put32(at + 8, record->toc.count);
    for (uint32_t i = 0; i < record->toc.count; ++i) put32(at + 12 + 4 * i, record->toc.offsets[i]);

    uint8_t raw[k_disc_header_size] = {};
    put32(raw + 0, record->id_length);
    // Both fields are always written, so both flags are 4 and the reader takes them as present.
    put32(raw + 4, 4);
    put32(raw + 8, 4);
    put32(raw + 12, toc_size);
    return write_record(handle, raw, k_disc_header_size, 16, 20, body.get(), static_cast<uint32_t>(plain));
}

// The header's TOC size is not consulted here; the count at the start of the body decides the
// layout.
mk_api_result mk_card_title_record_read(mk_host_handle handle, mk_card_title_record* record) {
    if (record == nullptr) return MK_API_BAD_ARG;
    uint8_t raw[k_title_header_size];
    Buffer body;
    uint32_t length = 0;
    mk_api_result r = read_record(handle, raw, k_title_header_size, 12, 16, body, length);
    if (r != MK_API_OK) return r;
    uint32_t title_length = get32(raw + 4);
    bool has_trailing = get32(raw + 8) == 4;
    if (length < 4) return MK_API_FORMAT;
    mk_card_title_record out{};
    out.toc.count = get32(body.get());
    uint64_t toc_size = uint64_t{4} * out.toc.count + 4;
    // toc_size is 64-bit and the count bounded, so the sum cannot wrap; the trailing word is
    // required only when flagged, and otherwise stays 0.
    if (out.toc.count > MK_TOC_MAX_OFFSETS || toc_size + title_length + (has_trailing ? 4 : 0) > length) {
        return MK_API_FORMAT;
    }
    for (uint32_t i = 0; i < out.toc.count; ++i) out.toc.offsets[i] = get32(body.get() + 4 + 4 * i);
    const uint8_t* data = body.get() + toc_size;
    if (has_trailing) out.trailing = get32(data + title_length);
    if (title_length > 0) {
        Buffer copy = allocate(title_length);
        if (!copy) return MK_API_NOMEM;
        std::memcpy(copy.get(), data, title_length);
        out.title_data = copy.release();
    }
    out.title_length = title_length;
    *record = out;
    return MK_API_OK;
}

void mk_card_unit_id_free(char* unit_id) {
    if (unit_id != nullptr) mk_plat_free(unit_id);
}

// The key block was allocated by mk_bf_decrypt_buffer, so it goes back through the cipher's
// release; the other buffers go through mk_plat_free.
void mk_card_key_block_free(uint8_t* key_block) {
    if (key_block != nullptr) mk_bf_buffer_free(key_block);
}

void mk_card_registration_free(uint8_t* registration) {
    if (registration != nullptr) mk_plat_free(registration);
}

void mk_card_disc_id_free(uint8_t* id) {
    if (id != nullptr) mk_plat_free(id);
}

// Frees all three buffers and clears every field, so a second call finds null pointers and frees
// nothing.
void mk_card_package::release() {
    mk_card_key_block_free(key_block_);
    mk_card_unit_id_free(unit_id_);
    mk_card_registration_free(registration_);
    header_ = {};
    unit_id_ = nullptr;
    key_block_ = nullptr;
    registration_ = nullptr;
    key_block_length_ = 0;
}
