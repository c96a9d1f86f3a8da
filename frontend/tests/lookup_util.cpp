// Fixtures of the lookup front end's tests.
#include "frontend/tests/lookup_util.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kit/online/reader.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"
#include "kit/runtime/xml.h"

namespace lookup_test {

// Copies four fixed database files from the "generated/db" folder under the directory named by
// SONORAK_BINARY_DIR, overwriting any file already there. An unset variable or the first failed
// copy returns false at once, and files copied before the failure stay in dir.
bool copy_database_files(const std::string& dir) {
    const char* bin = std::getenv("SONORAK_BINARY_DIR");
    if (bin == nullptr) return false;
    std::error_code ec;
    for (const char* name : {"mklists.db", "elists.inv", "mtdb.cgx", "mtdb.cgm"}) {
        std::filesystem::copy_file(std::string(bin) + "/generated/db/" + name, dir + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) return false;
    }
    return true;
}

// Generations 2, 3 and 4 have their own cases; 5 and every other number fall to the default, so
// even an out-of-range profile gets an identity.
Identity test_identity(uint32_t profile) {
    switch (profile) {
        case 2:
            return {"6120467", "5A0B1C2D3E4F50617283940A1B2C3D4E"};
        case 3:
            return {"6120468", "6B1C2D3E4F50617283940A1B2C3D4E5F"};
        case 4:
            return {"46251730", "7C2D3E4F50617283940A1B2C3D4E5F60"};
        default:
            return {"82960341", "8D3E4F50617283940A1B2C3D4E5F6071"};
    }
}

unit_sim::Keys load_front_end_settings(const std::string& path, const std::string& dtdb_host) {
    std::string block;
    // Builds a 64-byte key block as 128 uppercase hex digits, each byte being (i * 41 + 7) mod
    // 256. For example, i = 0 gives 7, written "07"; i = 1 gives 48, written "30"; i = 6 gives
    // 253, written "FD".
    for (int i = 0; i < 64; ++i) {
        static const char digits[] = "0123456789ABCDEF";
        const unsigned v = static_cast<unsigned>(i * 41 + 7) & 0xFF;
        block += digits[v >> 4];
        block += digits[v & 15];
    }
    {
        // The inner scope closes the stream, so the file is complete on disk before chmod and the
        // load read it.
        std::ofstream out(path);
        out << "card_key = Rk4pWz9Q\n"
            << "card_key_block = " << block << "\n"
            << "dtdb_service_host = " << dtdb_host << "\n"
            << "dtdb_product_id = Tprod77ABX\n"
            << "dtdb_client_key_prefix = C_Tprod77ABX\n"
            << "crypt2_wrap_key = 0123456789ABCDEF0123456789ABCDEF\n"
            << "envelope_constant = 0F1E2D3C4B5A69788796A5B4C3D2E1F0\n"
            << "envelope_tag_salt = 00112233445566778899AABBCCDDEEFF\n"
            << "content_key = 8899AABBCCDDEEFF0011223344556677\n"
            << "online_host_suffix = .mksp.sonorak.test\n"
            << "content_host_suffix = .content.sonorak.test\n"
            << "refservice_user_secret = 11223344556677889900AABBCCDDEEFF\n";
        // Writes the identities of generations 2 to 5 from test_identity, so the settings file and
        // the fixture's identity_ always agree.
        for (uint32_t p = 2; p <= 5; ++p) {
            const Identity id = test_identity(p);
            out << "profile" << p << "_client_id = " << id.client_id << "\n"
                << "profile" << p << "_client_tag = " << id.client_tag << "\n";
        }
    }
    // Restricts the file to owner read and write before the loader opens it.
    chmod(path.c_str(), 0600);
    uint32_t bad_line = 0;
    // Uses EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a
    // function that returns a value. On failure the message carries the line the loader rejected.
    EXPECT_EQ(mk_settings_load(path.c_str(), &bad_line), MK_OK) << "line " << bad_line;
    // The returned keys are rebuilt from the same literal and block that were written, not read
    // back from the loaded settings.
    unit_sim::Keys keys;
    keys.card_key = "Rk4pWz9Q";
    // Turns each pair of hex digits back into one byte, so 128 digits give 64 bytes; "07" becomes
    // 7.
    for (size_t i = 0; i < block.size(); i += 2)
        keys.key_block.push_back(static_cast<uint8_t>(std::stoi(block.substr(i, 2), nullptr, 16)));
    return keys;
}

// mkdir fails on an existing path, so each test needs a fresh TempDir. A failed ASSERT stops SetUp
// before the settings are loaded.
void FrontEnd::SetUp() {
    data_ = dir_.file("data");
    install_ = dir_.file("PC Tool");
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(install_.c_str(), 0700), 0);
    ASSERT_TRUE(copy_database_files(data_));
    keys_ = load_front_end_settings(dir_.file("settings.conf"));
    // Generation 2's identity is the one config() hands to the front end.
    identity_ = test_identity(2);
}

// Expects shutdown to succeed and the API to report idle, then calls mk_mem_init only after both
// checks.
void FrontEnd::TearDown() {
    EXPECT_EQ(mk_api_shutdown(), MK_API_OK);
    EXPECT_EQ(mk_api_state(), MK_API_STATE_IDLE);
    mk_mem_init();
}

// The folder and identity pointers borrow the fixture's strings. The result is only valid while
// the fixture lives and data_, install_ and identity_ stay unchanged.
mk_api_config FrontEnd::config() const {
    mk_api_config c{};
    c.mode = 4;
    c.data_folder = data_.c_str();
    c.second_folder = install_.c_str();
    c.client_id = identity_.client_id.c_str();
    c.client_tag = identity_.client_tag.c_str();
    c.option_word7 = 1;  // online lookups; covers come through the online switch as well
    return c;
}

mk_api_result FrontEnd::start() {
    const mk_api_config c = config();
    return mk_api_init(&c);
}

// Parses the element into a tree, reads the album from it, then adds the link-answer extras to
// that album. The tree is freed afterwards, and only album is kept; the destructor frees it.
Album::Album(const std::string& element) {
    mk_xml_elem* root = nullptr;
    EXPECT_EQ(mk_xml_elem_parse_buffer(element.data(), element.size(), nullptr, &root), MK_OK);
    // A parse failure has already been recorded by the EXPECT; album stays null and nothing else
    // is read.
    if (root == nullptr) return;
    // External ids come with the link answer's part, as the session completes an album.
    EXPECT_EQ(mk_album_read(root, nullptr, &album), MK_OK);
    // The extras are read only when the album read produced an album to add them to.
    if (album != nullptr) {
        EXPECT_EQ(mk_album_read_link_extra(root, album), MK_OK);
    }
    mk_xml_elem_free(root);
}

}  // namespace lookup_test
