// The helpers that the files of the XML module share; callers see kit/runtime/xml.h only.
//
//   xml_tree.cpp         elements, attributes, children, paths, copies and comparison
//   xml_parser.cpp       entity decoding, the tokeniser, the parser and loading a file
//   xml_writer.cpp       serialisation and saving a file
//   xml_convenience.cpp  the convenience layer of the online protocol, forwarding to the tree
#pragma once

#include <cstddef>

#include "kit/runtime/xml.h"

namespace xml {

// A zero-terminated copy of n bytes, from the guarded family; null when memory fails.
char* dup_span(const char* bytes, size_t n);

// Unlinks and frees the attribute called `name`, when there is one.
void remove_attr(mk_xml_elem* e, const char* name, size_t name_len);

// Takes ownership of name and value (value non-empty): an attribute of the same name is removed and
// the new one appended, in one walk over the list.
mk_error attach_attr(mk_xml_elem* e, char* name, size_t name_len, char* value);

}  // namespace xml
