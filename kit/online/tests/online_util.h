// Shared fixtures of the data-model tests: the memory layer and test settings for every program,
// answer documents from tests/data, and owners that release trees and albums.
#pragma once

#include <string>

#include "kit/online/album.h"
#include "kit/runtime/xml.h"

namespace online_test {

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

struct Album {
    mk_album* album = nullptr;
    Album() = default;
    Album(const Album&) = delete;
    Album& operator=(const Album&) = delete;
    ~Album() { mk_album_free(&album); }
    mk_album* operator->() const { return album; }
};

}  // namespace online_test
