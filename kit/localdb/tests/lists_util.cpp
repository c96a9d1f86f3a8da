/*
 * Helpers for the list tests: they find the build-time database files, copy them into a test
 * folder, fill a start-up parameter list and install the modules, and encode protocol-buffer
 * messages by hand. A PbMessage only grows. Each of uint, text and message appends a key and then
 * its payload, and returns the message so calls can be chained. representation uses that chaining
 * to build one element representation from four fields in a fixed order.
 */
#include "kit/localdb/tests/lists_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kit/localdb/listmodules.h"
#include "kit/localdb/localdb_modules.h"

namespace lists_test {

std::string generated_dir() {
    // When the variable is unset the path is relative, ./generated/db, so the result then depends
    // on the working directory.
    const char* bin = std::getenv("SONORAK_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/generated/db";
}

void copy_generated(const std::string& dir) {
    for (const char* name : {"mklists.db", "elists.inv", "mtdb.cgx", "mtdb.cgm"}) {
        std::error_code ec;
        // The error_code overload reports a failure instead of throwing. The fatal assertion
        // returns from this helper only, so the remaining files are not copied and the caller goes
        // on.
        std::filesystem::copy_file(generated_dir() + "/" + name, dir + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << name << ": " << ec.message();
    }
}

// The entries store c_str pointers into this object's own folder and language strings, so the
// object must stay alive while the kit reads the list. An empty language leaves that parameter
// unset.
KitParams::KitParams(const std::string& data_folder, const std::string& language_option)
    : folder(data_folder), language(language_option) {
    set(MK_PARAM_DATA_FOLDER, folder.c_str());
    set(MK_PARAM_DB_OPEN_MODE, "0");
    set(MK_PARAM_CLIENT_ID, "1234567");
    set(MK_PARAM_CLIENT_TAG, "0123456789ABCDEF");
    set(MK_PARAM_GENRE_LEVEL, "2");
    if (!language.empty()) set(MK_PARAM_INVENTORY_OPTION1, language.c_str());
}

void KitParams::set(uint32_t index, const char* value) {
    // The present flag follows the pointer: a null value marks the entry as absent.
    list.entries[index].value = value;
    list.entries[index].present = value ? 1 : 0;
}

void install_modules() {
    ASSERT_EQ(mk_localdb_install_modules(), MK_OK);
    ASSERT_EQ(mk_lists_install_modules(), MK_OK);
}

// Example: 300 splits into the groups 0x2C and 0x02 and is written as 0xAC 0x02. The do-while
// writes a single 0x00 for zero, and ten groups cover all 64 bits.
void PbMessage::base128(uint64_t value) {
    // Seven bits a byte, lowest group first; every byte but the last has its top bit set.
    uint8_t groups[10];
    int n = 0;
    do {
        groups[n++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<uint8_t>(groups[i] | (i + 1 < n ? 0x80 : 0)));
}

// The key is the field number shifted left by three with the wire type in the low bits; field 2
// with wire type 2 gives 0x12.
void PbMessage::key(uint32_t field, uint8_t wire_type) { base128(uint64_t{field} * 8 + wire_type); }

void PbMessage::delimited(uint32_t field, const uint8_t* data, size_t size) {
    key(field, 2);
    base128(size);
    bytes_.insert(bytes_.end(), data, data + size);
}

PbMessage& PbMessage::uint(uint32_t field, uint64_t value) {
    key(field, 0);
    base128(value);
    return *this;
}

PbMessage& PbMessage::text(uint32_t field, const std::string& value) {
    delimited(field, reinterpret_cast<const uint8_t*>(value.data()), value.size());
    return *this;
}

PbMessage& PbMessage::message(uint32_t field, const PbMessage& value) {
    delimited(field, value.bytes().data(), value.bytes().size());
    return *this;
}

// Field 3 is never written; fields 1, 2, 4 and 5 appear in that order.
PbMessage representation(uint32_t type, const std::string& display, const std::string& language,
                         bool primary) {
    return PbMessage().uint(1, type).text(2, display).text(4, language).uint(5, primary ? 1 : 0);
}

}  // namespace lists_test
