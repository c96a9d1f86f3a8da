// Shared fixtures of the data-model tests: the memory layer and test settings for every program,
// answer documents from tests/data, owners that release trees and albums, and a kit started on the
// generated list files for the genre getters.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kit/online/album.h"
#include "kit/runtime/pairlist.h"
#include "kit/runtime/params.h"
#include "kit/runtime/xml.h"

namespace online_test {

// Loads settings from this text as from a settings file (a temporary one, removed again).
void load_settings_text(const std::string& text);

// The text of tests/data/<name>.
std::string data_file(const std::string& name);

// Owns a parsed tree.
struct Tree {
    mk_xml_elem* root = nullptr;
    explicit Tree(mk_xml_elem* r = nullptr) : root(r) {}
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    ~Tree() { mk_xml_elem_free(root); }
    mk_xml_elem* get() const { return root; }
};

// Parses a text; the test fails (and the tree is null) when it does not parse.
mk_xml_elem* parse(const std::string& text);
mk_xml_elem* load(const std::string& name);  // tests/data/<name>
// The RESPONSE child of an answer document.
mk_xml_elem* response_of(const mk_xml_elem* answer);

// A text for comparisons: "(null)" for a null pointer.
std::string str(const char* s);
// A tree written without declaration, line breaks or indentation.
std::string write(const mk_xml_elem* tree);
// The text form of a pair list; "" for none.
std::string pairs_text(const mk_pairlist* list);
// The fields of extended data that the readers fill, as one text: V2 genre id, artist type, origin
// and era, then each descriptor's source and version, mood item and pairs, tempo and pairs.
std::string xd_text(const mk_xd_record* xd);

struct Album {
    mk_album* album = nullptr;
    Album() = default;
    Album(const Album&) = delete;
    Album& operator=(const Album&) = delete;
    ~Album() { mk_album_free(&album); }
    mk_album* operator->() const { return album; }
};

// A kit started with copies of the generated database files (genre lists, maps and display
// texts) in a private folder, at genre display level 3; stopped and the folder removed afterwards.
class StartedKit : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

  private:
    void set(uint32_t index, const char* value);
    std::string dir_;
    mk_init_params params_{};
};

}  // namespace online_test
