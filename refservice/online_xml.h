// The small XML tree of the reference music-recognition service: a strict parser for the request
// documents it receives and a writer for the answers it sends.
//
// The service reads documents on its own instead of through the kit's parser, so a misreading on
// the client's side shows up here as a refusal rather than being mirrored. The grammar is the one
// the protocol uses: an optional leading declaration, elements with double-quoted attributes, text,
// the five named entities and numeric character references. Comments, CDATA, DOCTYPE and
// processing instructions are refused, as are mixed content, duplicate attributes and nesting
// deeper than 64 levels.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace refservice {

struct XmlNode {
    std::string name;
    std::string text;  // the element's text with entities resolved; "" when it has none
    std::vector<std::pair<std::string, std::string>> attributes;  // in document order
    std::vector<std::unique_ptr<XmlNode>> children;

    const XmlNode* child(const std::string& child_name) const;  // the first of that name, or null
    std::vector<const XmlNode*> children_named(const std::string& child_name) const;
    // The text at a "/"-separated path of first children ("" names this node); null when a step is
    // missing.
    const std::string* text_at(const std::string& path) const;
    const std::string* attribute(const std::string& attribute_name) const;

    XmlNode& add(std::string child_name, std::string child_text = {});
    XmlNode& set(std::string attribute_name, std::string value);
};

// Parses a whole document; trailing white space (and NUL bytes a client may add) is allowed after
// the root. false with *error saying where and why.
bool xml_parse(const std::string& text, std::unique_ptr<XmlNode>* root, std::string* error);

// Writes the document with the declaration line and two-space indentation.
std::string xml_write(const XmlNode& root);

// The text with &, <, > and " escaped.
std::string xml_escape(const std::string& text);

}  // namespace refservice
