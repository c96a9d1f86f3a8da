/*
 * Test helpers for the online module. A global gtest environment sets up memory and loads fixed
 * envelope settings before any test runs. The free helpers read XML fixtures from the source tree,
 * parse them, and render trees, pair lists and xd records as strings for assertions. StartedKit
 * creates a temporary data folder, copies in the generated database files, installs modules, fills
 * the kit parameters and starts the kit. Its TearDown stops the kit, sets memory up again and
 * deletes the folder.
 */
#include "kit/online/tests/online_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kit/localdb/listmodules.h"
#include "kit/localdb/localdb_modules.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"
#include "kit/runtime/startup.h"
#include "testing/tempdir.h"

namespace online_test {
namespace {

// Test values of the settings that the envelope needs; never the installation's.
class OnlineEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        mk_mem_init();
        load_settings_text(
            "envelope_tag_salt = 00112233445566778899AABBCCDDEEFF\n"
            "envelope_constant = 0F1E2D3C4B5A69788796A5B4C3D2E1F0\n");
    }
};

// Registering during static initialisation means the environment's SetUp runs before any test;
// gtest owns the object from here on.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new OnlineEnvironment);

}  // namespace

void load_settings_text(const std::string& text) {
    const std::string path = fixture::process_temp_file("online_settings.conf");
    // Truncating means a second call replaces the earlier settings text instead of appending to
    // it. The temporary stream is flushed and closed at the end of this statement, before the load
    // reads the file.
    std::ofstream(path, std::ios::trunc) << text;
    // In a void helper, a failed ASSERT returns only from this function, not from the calling
    // test.
    ASSERT_EQ(mk_settings_load(path.c_str(), nullptr), MK_OK);
}

std::string data_file(const std::string& name) {
    const char* source = std::getenv("SONORAK_SOURCE_DIR");
    // Without the variable, the path is relative to the current directory, e.g. "a.xml" becomes
    // "./kit/online/tests/data/a.xml".
    const std::string path = std::string(source != nullptr ? source : ".") + "/kit/online/tests/data/" + name;
    // EXPECT rather than ASSERT, so the file is still read after a failure.
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << name;
    return fixture::read_file(path);
}

mk_xml_elem* parse(const std::string& text) {
    mk_xml_elem* root = nullptr;
    // On failure the first 200 characters are logged, and root may stay nullptr.
    EXPECT_EQ(mk_xml_elem_parse_buffer(text.data(), text.size(), nullptr, &root), MK_OK)
        << text.substr(0, 200);
    return root;
}

mk_xml_elem* load(const std::string& name) { return parse(data_file(name)); }

mk_xml_elem* response_of(const mk_xml_elem* answer) { return mk_xml_elem_find_child(answer, "RESPONSE"); }

// Substitutes a placeholder so that concatenating a null C string never dereferences it.
std::string str(const char* s) { return s != nullptr ? s : "(null)"; }

std::string write(const mk_xml_elem* tree) {
    char* text = mk_xml_write_document(tree, 0, 0, 0);
    // A null document becomes an empty string; the buffer is released with the kit's allocator.
    std::string s = text != nullptr ? text : "";
    mk_mem_free(text);
    return s;
}

std::string pairs_text(const mk_pairlist* list) {
    if (list == nullptr) return "";
    char* text = nullptr;
    EXPECT_EQ(mk_pairlist_format(list, &text), MK_OK);
    std::string s = text != nullptr ? text : "";
    mk_mem_free(text);
    return s;
}

std::string xd_text(const mk_xd_record* xd) {
    if (xd == nullptr) return "(null)";
    auto pairs = [](const mk_pairlist* list) {
        // Tells an absent list ("none") apart from an empty one ("[]").
        return list != nullptr ? "[" + pairs_text(list) + "]" : "none";
    };
    std::string t = "genre " + std::to_string(xd->primary_genre_id) + ", type " +
                    std::to_string(xd->artist_type) + ", origin " + std::to_string(xd->origin) + ", era " +
                    std::to_string(xd->era_id);
    // The null check sits in the loop condition, so a record without descriptors prints only its
    // header.
    for (uint32_t i = 0; xd->descriptors != nullptr && i < xd->descriptors->count; ++i) {
        const mk_dsp_record* d = xd->descriptors->items[i];
        t += "; " + str(d->ds) + " v" + std::to_string(d->v) + ": mood " + std::to_string(d->mi) + " " +
             pairs(d->md) + ", tempo " + std::to_string(d->ti) + " " + pairs(d->bp);
    }
    return t;
}

void StartedKit::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "online-kit-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX suffix in place, so pattern then holds the created directory.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const char* bin = std::getenv("SONORAK_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    for (const char* name : {"mklists.db", "elists.inv", "mtdb.cgx", "mtdb.cgm"})
        std::filesystem::copy_file(std::string(bin) + "/generated/db/" + name, dir_ + "/" + name);
    ASSERT_EQ(mk_localdb_install_modules(), MK_OK);
    ASSERT_EQ(mk_lists_install_modules(), MK_OK);
    set(MK_PARAM_DATA_FOLDER, dir_.c_str());
    set(MK_PARAM_DB_OPEN_MODE, "0");
    set(MK_PARAM_CLIENT_ID, "1234567");
    set(MK_PARAM_CLIENT_TAG, "0123456789ABCDEF");
    set(MK_PARAM_GENRE_LEVEL, "3");
    ASSERT_EQ(mk_sdk_init(&params_), MK_OK);
}

void StartedKit::TearDown() {
    mk_sdk_shutdown();
    mk_mem_init();  // the other tests of a program use the memory layer after the kit's stop
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void StartedKit::set(uint32_t index, const char* value) {
    // Each entry counts only when present is set; index must lie within entries.
    params_.entries[index].value = value;
    params_.entries[index].present = 1;
}

}  // namespace online_test
