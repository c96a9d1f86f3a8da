// The in-car unit's side of the memory-card files: its own byte packing, sections and records, over
// the shared CRC-16 and Blowfish block cipher.
#include "testing/unit_sim.h"

#include <algorithm>
#include <memory>

#include "kit/runtime/blowfish.h"
#include "kit/runtime/crc16.h"

namespace unit_sim {
namespace {

// Big-endian packing, done here byte by byte rather than through the program's swap helpers.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    // Most significant byte first: 0x01020304 appends 01 02 03 04, the order get32 reads back.
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Overwrites four bytes that already exist, with no bounds check, so at + 3 must lie inside out;
// write_export uses it to fill the total-size word at offset 4 once every record is appended.
void poke32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v >> 24);
    out[at + 1] = static_cast<uint8_t>(v >> 16);
    out[at + 2] = static_cast<uint8_t>(v >> 8);
    out[at + 3] = static_cast<uint8_t>(v);
}

void poke16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v);
}

// No bounds check: callers keep at + 3 inside in, as read_section and check_import do by testing
// sizes first.
uint32_t get32(std::span<const uint8_t> in, size_t at) {
    return (uint32_t{in[at]} << 24) | (uint32_t{in[at + 1]} << 16) | (uint32_t{in[at + 2]} << 8) | in[at + 3];
}

// in[at] is promoted to int before the shift, so the high byte survives; the cast then keeps the
// low 16 bits.
uint16_t get16(std::span<const uint8_t> in, size_t at) {
    return static_cast<uint16_t>((in[at] << 8) | in[at + 1]);
}

// Views the string's characters as bytes in place; the span is valid only while s lives unchanged.
std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ECB over the shared block cipher, each block as two big-endian halves.
class Cipher {
  public:
    // The key schedule lives on the heap behind a unique_ptr, which also makes Cipher move-only.
    explicit Cipher(std::span<const uint8_t> key) : schedule_(std::make_unique<mk_blowfish>()) {
        mk_blowfish_set_key(schedule_.get(), key.data(), key.size());
    }

    void encrypt(uint8_t* block) const { run(block, true); }
    void decrypt(uint8_t* block) const { run(block, false); }

  private:
    // Works in place on exactly eight bytes at block: bytes 0-3 become the left half and 4-7 the
    // right, both big-endian, and the output halves are written back the same way.
    void run(uint8_t* block, bool forward) const {
        std::span<const uint8_t> in(block, 8);
        uint32_t left = get32(in, 0);
        uint32_t right = get32(in, 4);
        if (forward) {
            mk_blowfish_encrypt_block(schedule_.get(), &left, &right);
        } else {
            mk_blowfish_decrypt_block(schedule_.get(), &left, &right);
        }
        for (int i = 0; i < 4; ++i) {
            block[i] = static_cast<uint8_t>(left >> (24 - 8 * i));
            block[4 + i] = static_cast<uint8_t>(right >> (24 - 8 * i));
        }
    }

    std::unique_ptr<mk_blowfish> schedule_;
};

// Appends one enciphered section: the plain length, then the zero-padded blocks.
void put_section(std::vector<uint8_t>& out, const Cipher& cipher, std::span<const uint8_t> plain) {
    // The plain length word stays in the clear; only the bytes after it are enciphered.
    put32(out, static_cast<uint32_t>(plain.size()));
    size_t start = out.size();
    out.insert(out.end(), plain.begin(), plain.end());
    // Pads with zeros to whole blocks: 13 plain bytes give section_size 20, so 16 body bytes,
    // three of them zero padding.
    out.resize(start + section_size(plain.size()) - 4, 0);
    // ECB: each 8-byte block is enciphered in place on its own; the body is a multiple of 8 bytes,
    // so the loop ends exactly at out.size().
    for (size_t at = start; at < out.size(); at += 8) cipher.encrypt(out.data() + at);
}

// Bundles the file under check with the findings list every check appends to; findings is a
// reference, so a Reader must not outlive that list.
struct Reader {
    std::span<const uint8_t> file;
    std::vector<std::string>& findings;

    void find(std::string text) { findings.push_back(std::move(text)); }
};

// Reads the section at `at` of `size` bytes (as stated by a header) and hands out its plain bytes.
// The program writes every section in its tightest form, so the unit accepts no other.
std::optional<std::vector<uint8_t>> read_section(Reader& r, const Cipher& cipher, size_t at, size_t size,
                                                 const std::string& what) {
    // Testing size < 4 first keeps size - 4 from wrapping; 20 passes, while 0, 19 or 24 is
    // refused.
    if (size < 4 || (size - 4) % 8 != 0) {
        r.find(what + ": section size " + std::to_string(size) + " is not 4 plus whole blocks");
        return std::nullopt;
    }
    // Written as a subtraction so that at + size cannot overflow.
    if (at > r.file.size() || r.file.size() - at < size) {
        r.find(what + ": section runs past the end of the file");
        return std::nullopt;
    }
    uint32_t plain = get32(r.file, at);
    // Only the tightest form is taken: 13 plain bytes need exactly 20, so a stated 28 is refused
    // although the bytes would fit.
    if (section_size(plain) != size) {
        r.find(what + ": plain length " + std::to_string(plain) + " does not fill section size " +
               std::to_string(size));
        return std::nullopt;
    }
    std::vector<uint8_t> body(r.file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                              r.file.begin() + static_cast<std::ptrdiff_t>(at + size));
    // Deciphered in place block by block with whichever cipher the caller chose for this section.
    for (size_t b = 0; b < body.size(); b += 8) cipher.decrypt(body.data() + b);
    // Padding past the plain length must be zero; only the first bad byte is reported, and the
    // body is still handed back.
    for (size_t i = plain; i < body.size(); ++i) {
        if (body[i] != 0) {
            r.find(what + ": padding byte " + std::to_string(i) + " is not zero");
            break;
        }
    }
    // Drops the padding so callers see just the plain bytes.
    body.resize(plain);
    return body;
}

// Advances at past the record; on a fault that leaves the next record's position unknown it sets
// at to the file's end, which ends check_import's record loop. Expects at <= file size.
void check_title_record(Reader& r, const Cipher& cipher, size_t& at, size_t index, ImportFile& out) {
    std::string what = "title record " + std::to_string(index);
    // The header is four words (table-of-contents part size, title data length, trailing field
    // size, body section size) and the body CRC, 18 bytes.
    if (r.file.size() - at < k_title_header_size) {
        r.find(what + ": header runs past the end of the file");
        at = r.file.size();
        return;
    }
    uint32_t toc_size = get32(r.file, at);
    uint32_t data_length = get32(r.file, at + 4);
    uint32_t trailing_size = get32(r.file, at + 8);
    uint32_t body_size = get32(r.file, at + 12);
    uint16_t crc = get16(r.file, at + 16);
    at += k_title_header_size;

    auto body = read_section(r, cipher, at, body_size, what);
    if (!body) {
        // Without a readable body the next record's start is unknown, so reading stops here.
        at = r.file.size();
        return;
    }
    at += body_size;
    // The CRC covers the deciphered plain body; a mismatch is reported but reading goes on.
    if (card_crc(*body) != crc) r.find(what + ": body checksum does not match");
    if (trailing_size != 4) r.find(what + ": trailing field size is " + std::to_string(trailing_size));

    // The body is the table-of-contents part, the title data and a 4-byte trailing word; the
    // 64-bit sum cannot wrap. Example: 12 and 100 give 116.
    uint64_t expected = uint64_t{toc_size} + data_length + 4;
    if (body->size() != expected) {
        r.find(what + ": body of " + std::to_string(body->size()) + " bytes, header says " +
               std::to_string(expected));
        // The record is not stored, but at already points past it, so the next record is still
        // read.
        return;
    }
    // Fewer than 4 bytes would leave no room for the track-count word.
    if (toc_size < 4) {
        r.find(what + ": table of contents part of " + std::to_string(toc_size) + " bytes");
        return;
    }
    std::span<const uint8_t> plain(*body);
    uint32_t count = get32(plain, 0);
    // Reported only; parsing continues as long as the size check below holds.
    if (count < 1 || count > 100) r.find(what + ": track count " + std::to_string(count));
    // The part holds the count word plus one offset word per track: count 2 needs 12; the 64-bit
    // product cannot wrap for a huge count.
    if (uint64_t{count} * 4 + 4 != toc_size) {
        r.find(what + ": table of contents part size " + std::to_string(toc_size) + " for " +
               std::to_string(count) + " offsets");
        return;
    }
    TitleRecord record;
    for (uint32_t i = 0; i < count; ++i) record.offsets.push_back(get32(plain, 4 + 4 * i));
    // The title data sits right after the table-of-contents part and the trailing word right after
    // that, both inside the size checked above.
    record.title_data.assign(plain.begin() + toc_size, plain.begin() + toc_size + data_length);
    record.trailing = get32(plain, toc_size + data_length);
    if (record.trailing != 0) r.find(what + ": trailing field is " + std::to_string(record.trailing));
    out.records.push_back(std::move(record));
}

}  // namespace

// Rounds up to whole 8-byte blocks and adds the length word: 0 gives 4, 1 and 8 give 12, 9 gives
// 20.
size_t section_size(size_t plain) { return 4 + (plain + 7) / 8 * 8; }

uint16_t card_crc(std::span<const uint8_t> bytes) { return mk_crc16_compute(bytes.data(), bytes.size()); }

ExportFile write_export(const Export& content, const Keys& keys) {
    // The card key enciphers only the key section; the key block itself enciphers every section
    // after it, disc records included.
    Cipher card_cipher(bytes_of(keys.card_key));
    Cipher block_cipher(keys.key_block);

    // The sections are built first so that their sizes are known when the header that states them
    // is written.
    std::vector<uint8_t> sections;
    put_section(sections, card_cipher, keys.key_block);
    // Sizes here are whole section sizes, length word included, the second word of each header
    // pair.
    size_t key_size = sections.size();
    put_section(sections, block_cipher, bytes_of(content.unit_id));
    size_t unit_size = sections.size() - key_size;
    size_t registration_size = 0;
    if (content.registration) {
        put_section(sections, block_cipher, *content.registration);
        registration_size = sections.size() - key_size - unit_size;
    }

    ExportFile file;
    std::vector<uint8_t>& out = file.bytes;
    // Header: ten words at bytes 0-39, three content CRCs at 40-45, the header CRC at 46-47 and a
    // zero word at 48-51, 52 bytes in all.
    put32(out, content.format_code);
    put32(out, 0);  // total size, known at the end
    put32(out, static_cast<uint32_t>(content.discs.size()));
    put32(out, content.reserved);
    put32(out, static_cast<uint32_t>(keys.key_block.size()));
    put32(out, static_cast<uint32_t>(key_size));
    put32(out, static_cast<uint32_t>(content.unit_id.size()));
    put32(out, static_cast<uint32_t>(unit_size));
    put32(out, content.registration ? static_cast<uint32_t>(content.registration->size()) : 0);
    put32(out, static_cast<uint32_t>(registration_size));
    // The CRCs are over the plain contents, not the enciphered sections; an absent registration
    // gets 0.
    put16(out, card_crc(keys.key_block));
    put16(out, card_crc(bytes_of(content.unit_id)));
    put16(out, content.registration ? card_crc(*content.registration) : 0);
    put16(out, 0);  // header checksum, below
    // Bytes 48 to 51 stay zero, which check_import requires.
    put32(out, 0);
    out.insert(out.end(), sections.begin(), sections.end());

    for (const Disc& disc : content.discs) {
        // A disc body is the identifier, each present field word, the track count and the offsets;
        // the 22-byte record header states the sizes of these parts.
        std::vector<uint8_t> body(disc.identifier);
        if (disc.field1) put32(body, *disc.field1);
        if (disc.field2) put32(body, *disc.field2);
        // stated_count lets a test write a count that disagrees with the offsets that follow.
        put32(body, disc.stated_count.value_or(static_cast<uint32_t>(disc.offsets.size())));
        for (uint32_t offset : disc.offsets) put32(body, offset);

        file.record_offsets.push_back(out.size());
        put32(out, disc.stated_id_length.value_or(static_cast<uint32_t>(disc.identifier.size())));
        put32(out, disc.field1 ? 4 : 0);
        put32(out, disc.field2 ? 4 : 0);
        // The table-of-contents part size comes from the true offsets, whatever count was stated.
        put32(out, static_cast<uint32_t>(disc.offsets.size() * 4 + 4));
        put32(out, static_cast<uint32_t>(section_size(body.size())));
        put16(out, card_crc(body));
        put_section(out, block_cipher, body);
    }

    // The total size is known only now that every record is appended.
    poke32(out, 4, static_cast<uint32_t>(out.size()));
    // Sealed last, because the header CRC covers the total-size word just written.
    reseal_header(out);
    return file;
}

void reseal_header(std::vector<uint8_t>& file) {
    // CRC of bytes 0 to 45 written into bytes 46 and 47; the file must hold at least 48 bytes.
    poke16(file, 46, card_crc(std::span<const uint8_t>(file).first(46)));
}

ImportFile check_import(std::span<const uint8_t> file, const Keys& keys, const CheckOptions& options) {
    ImportFile out;
    Reader r{file, out.findings};
    // Nothing else is read from a file shorter than the 52-byte header.
    if (file.size() < k_header_size) {
        r.find("file of " + std::to_string(file.size()) + " bytes is shorter than the header");
        return out;
    }
    // Reported only; the remaining header checks still run.
    if (card_crc(file.first(46)) != get16(file, 46)) r.find("header checksum does not match");

    out.format_code = get32(file, 0);
    out.total_size = get32(file, 4);
    out.record_count = get32(file, 8);
    uint32_t reserved = get32(file, 12);
    uint32_t key_plain = get32(file, 16), key_size = get32(file, 20);
    uint32_t unit_plain = get32(file, 24), unit_size = get32(file, 28);
    uint32_t reg_plain = get32(file, 32), reg_size = get32(file, 36);
    uint16_t key_crc = get16(file, 40), unit_crc = get16(file, 42), reg_crc = get16(file, 44);

    const uint32_t import_codes[] = {2, 5, 7, 257};
    if (std::find(std::begin(import_codes), std::end(import_codes), out.format_code) ==
        std::end(import_codes)) {
        r.find("format code " + std::to_string(out.format_code) + " is no import format");
    }
    if (options.format_code && *options.format_code != out.format_code) {
        r.find("format code " + std::to_string(out.format_code) + " is not the unit's " +
               std::to_string(*options.format_code));
    }
    // A finished file states its own size; a first header (final false) must instead state zero
    // size and zero records.
    if (options.final && out.total_size != file.size()) {
        r.find("header states " + std::to_string(out.total_size) + " bytes, file has " +
               std::to_string(file.size()));
    }
    if (!options.final && (out.total_size != 0 || out.record_count != 0)) {
        r.find("first header states a size or records");
    }
    if (reserved != 0) r.find("reserved word is " + std::to_string(reserved));
    if (get32(file, 48) != 0) r.find("bytes 48 to 51 are not zero");

    Cipher card_cipher(bytes_of(keys.card_key));
    size_t at = k_header_size;
    // A key section that cannot be read ends the check, since every later section's position
    // follows from it.
    auto key_block = read_section(r, card_cipher, at, key_size, "key section");
    if (!key_block) return out;
    at += key_size;
    out.key_block = *key_block;
    if (key_block->size() != key_plain) r.find("key section length differs from the header");
    if (card_crc(*key_block) != key_crc) r.find("key block checksum does not match");
    if (*key_block != keys.key_block) r.find("key block is not the unit's");

    // Later sections are deciphered with the expected key block, not the one read from the file.
    Cipher block_cipher(keys.key_block);
    auto unit_id = read_section(r, block_cipher, at, unit_size, "unit-id section");
    if (!unit_id) return out;
    at += unit_size;
    out.unit_id.assign(unit_id->begin(), unit_id->end());
    if (unit_id->size() != unit_plain) r.find("unit-id section length differs from the header");
    if (card_crc(*unit_id) != unit_crc) r.find("unit id checksum does not match");
    if (options.unit_id && *options.unit_id != out.unit_id) r.find("unit id is not the unit's");

    // A zero section size means no registration section; its length and CRC words must then be
    // zero too.
    if (reg_size == 0) {
        if (reg_plain != 0 || reg_crc != 0)
            r.find("no registration section, but its length or checksum is set");
    } else {
        auto registration = read_section(r, block_cipher, at, reg_size, "registration section");
        if (!registration) return out;
        at += reg_size;
        if (registration->size() != reg_plain) r.find("registration section length differs from the header");
        if (card_crc(*registration) != reg_crc) r.find("registration checksum does not match");
        out.registration = std::move(*registration);
    }

    // Stops at the stated count or the end of the file; a fatal record fault moves at to the end
    // and so also stops it.
    for (size_t i = 0; i < out.record_count && at < file.size(); ++i)
        check_title_record(r, block_cipher, at, i, out);
    // Records dropped for faults count as missing here too.
    if (out.records.size() != out.record_count) {
        r.find("header states " + std::to_string(out.record_count) + " records, file holds " +
               std::to_string(out.records.size()));
    }
    if (at < file.size()) r.find(std::to_string(file.size() - at) + " bytes after the last record");
    if (options.titles) {
        for (size_t i = 0; i < out.records.size(); ++i) {
            std::vector<std::string> findings;
            // Decoded with the header's format code; each finding gets its record number in front.
            out.records[i].titles = decode_titles(out.format_code, out.records[i].title_data, findings);
            for (const std::string& f : findings) r.find("title record " + std::to_string(i) + ": " + f);
        }
    }
    return out;
}

}  // namespace unit_sim
