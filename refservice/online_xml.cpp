// The reference service's XML reader and writer.
#include "refservice/online_xml.h"

#include <cstdint>

namespace refservice {

namespace {

// The root counts as depth 1, so at most 64 nested element levels are read. Deeper input fails
// instead of recursing further.
constexpr int k_max_depth = 64;

// Any of these characters may appear anywhere in a name, so a name may start with a digit, '-' or
// '.'.
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':';
}

// Only these four characters count as white space; other control bytes count as text.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Encodes one code point in 1 to 4 bytes, so 0xE9 gives C3 A9. reference() passes only values from
// 1 to 0x10FFFF that are not surrogates.
void append_utf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A recursive-descent reader over a borrowed string, with at_ as its only cursor. A helper that
// fails calls bad() to store a reason, and document() turns that reason into the error text
// together with the byte offset. The text must outlive the parser, since s_ is a reference.
class Parser {
  public:
    explicit Parser(const std::string& text) : s_(text) {}

    bool document(std::unique_ptr<XmlNode>* root, std::string* error) {
        skip_space();
        // The declaration is skipped up to its "?>" without its contents being checked.
        if (s_.compare(at_, 5, "<?xml") == 0) {
            const size_t end = s_.find("?>", at_);
            if (end == std::string::npos) return fail("unterminated declaration", error);
            at_ = end + 2;
        }
        skip_space();
        auto node = std::make_unique<XmlNode>();
        if (!element(node.get(), 1)) return fail(why_, error);
        while (at_ < s_.size() && (is_space(s_[at_]) || s_[at_] == '\0')) ++at_;
        // Only white space and NUL bytes may follow the root element.
        if (at_ != s_.size()) return fail("content after the root element", error);
        *root = std::move(node);
        return true;
    }

  private:
    bool fail(const std::string& why, std::string* error) {
        if (error != nullptr) *error = why + " at byte " + std::to_string(at_);
        return false;
    }
    bool bad(const char* why) {
        why_ = why;
        return false;
    }
    void skip_space() {
        while (at_ < s_.size() && is_space(s_[at_])) ++at_;
    }
    // Reads the longest run of name characters. An empty run fails and leaves at_ where it was.
    bool name(std::string* out) {
        const size_t start = at_;
        while (at_ < s_.size() && is_name_char(s_[at_])) ++at_;
        if (at_ == start) return bad("a name was expected");
        out->assign(s_, start, at_ - start);
        return true;
    }
    // Reads character data up to `stop`, resolving references.
    bool chars(char stop, std::string* out) {
        // With stop '<' this reads element text, where '>' is kept as it is. With stop '"' it
        // reads an attribute value, where '<' and '>' are refused. On success at_ rests on stop.
        while (at_ < s_.size() && s_[at_] != stop) {
            const char c = s_[at_];
            if (c == '<' && stop != '<') return bad("'<' inside an attribute value");
            if (c == '&') {
                if (!reference(out)) return false;
                continue;
            }
            if (c == '>' && stop == '"') return bad("'>' inside an attribute value");
            out->push_back(c);
            ++at_;
        }
        if (at_ >= s_.size()) return bad("the document ends early");
        return true;
    }
    // at_ is on '&' when this is called. For example, "&#x41;" gives 'A', "&#233;" gives C3 A9,
    // and "&amp;" gives '&'.
    bool reference(std::string* out) {
        const size_t end = s_.find(';', at_);
        // The ';' must come within 10 characters of the '&'.
        if (end == std::string::npos || end - at_ > 10) return bad("bad character reference");
        const std::string ref = s_.substr(at_ + 1, end - at_ - 1);
        at_ = end + 1;
        if (ref == "amp") return out->push_back('&'), true;
        if (ref == "lt") return out->push_back('<'), true;
        if (ref == "gt") return out->push_back('>'), true;
        if (ref == "quot") return out->push_back('"'), true;
        if (ref == "apos") return out->push_back('\''), true;
        if (ref.size() < 2 || ref[0] != '#') return bad("unknown entity");
        uint32_t cp = 0;
        // Only a lower-case 'x' marks hex, so "&#X41;" fails at the digit 'X'.
        const bool hex = ref[1] == 'x';
        const size_t first = hex ? 2 : 1;
        if (first >= ref.size()) return bad("empty character reference");
        for (size_t i = first; i < ref.size(); ++i) {
            const char c = ref[i];
            uint32_t digit;
            if (c >= '0' && c <= '9')
                digit = static_cast<uint32_t>(c - '0');
            else if (hex && c >= 'a' && c <= 'f')
                digit = static_cast<uint32_t>(c - 'a' + 10);
            else if (hex && c >= 'A' && c <= 'F')
                digit = static_cast<uint32_t>(c - 'A' + 10);
            else
                return bad("bad digit in a character reference");
            cp = cp * (hex ? 16 : 10) + digit;
            // Checking after each digit keeps cp from overflowing on a long run of digits.
            if (cp > 0x10FFFF) return bad("character reference out of range");
        }
        // Zero and UTF-16 surrogate values are refused.
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return bad("character reference out of range");
        append_utf8(cp, out);
        return true;
    }
    // On success at_ is just past the element, whether it was self-closed or closed by a matching
    // end tag.
    bool element(XmlNode* node, int depth) {
        if (depth > k_max_depth) return bad("elements nest too deep");
        if (at_ >= s_.size() || s_[at_] != '<') return bad("'<' was expected");
        ++at_;
        // Comments, CDATA sections, doctypes and processing instructions are all refused.
        if (at_ < s_.size() && (s_[at_] == '!' || s_[at_] == '?')) return bad("markup other than elements");
        if (!name(&node->name)) return false;
        for (;;) {
            const size_t before = at_;
            skip_space();
            if (at_ >= s_.size()) return bad("the document ends early");
            if (s_[at_] == '/') {
                if (s_.compare(at_, 2, "/>") != 0) return bad("'/>' was expected");
                at_ += 2;
                return true;
            }
            if (s_[at_] == '>') {
                ++at_;
                break;
            }
            // Attributes must be separated from the name and from each other by white space, so
            // `<a b="1"c="2">` fails here.
            if (at_ == before) return bad("white space was expected before an attribute");
            std::string attribute_name, value;
            if (!name(&attribute_name)) return false;
            if (node->attribute(attribute_name) != nullptr) return bad("duplicate attribute");
            // Only double-quoted values are taken, with no space around '='.
            if (s_.compare(at_, 2, "=\"") != 0) return bad("'=\"' was expected after an attribute name");
            at_ += 2;
            if (!chars('"', &value)) return false;
            // Steps over the closing quote, where chars stopped.
            ++at_;
            node->attributes.emplace_back(std::move(attribute_name), std::move(value));
        }
        // Content: either text or child elements (white space between children is ignored).
        std::string text;
        for (;;) {
            // Text before each child must be only white space. It is cleared before each child, so
            // at the end tag only the text after the last child remains.
            if (!chars('<', &text)) return false;
            if (s_.compare(at_, 2, "</") == 0) break;
            if (s_.compare(at_, 2, "<!") == 0 || s_.compare(at_, 2, "<?") == 0)
                return bad("markup other than elements");
            for (char c : text)
                if (!is_space(c)) return bad("text mixed with child elements");
            text.clear();
            auto child = std::make_unique<XmlNode>();
            if (!element(child.get(), depth + 1)) return false;
            node->children.push_back(std::move(child));
        }
        // A node with children keeps no text. A leaf keeps its text exactly, including leading and
        // trailing white space.
        if (!node->children.empty()) {
            for (char c : text)
                if (!is_space(c)) return bad("text mixed with child elements");
        } else {
            node->text = std::move(text);
        }
        at_ += 2;
        std::string end_name;
        if (!name(&end_name)) return false;
        if (end_name != node->name) return bad("end tag does not match");
        // White space is allowed between the end tag's name and its '>'.
        skip_space();
        if (at_ >= s_.size() || s_[at_] != '>') return bad("'>' was expected");
        ++at_;
        return true;
    }

    const std::string& s_;
    size_t at_ = 0;
    // Holds the reason from the latest bad(), or "malformed" if none was set.
    const char* why_ = "malformed";
};

// Each element goes on its own line, indented two spaces per level, with a leaf's escaped text on
// the same line. So `<a><b>x</b></a>` is written as "<a>\n  <b>x</b>\n</a>\n".
void write_node(const XmlNode& node, int depth, std::string* out) {
    out->append(static_cast<size_t>(depth) * 2, ' ');
    *out += '<' + node.name;
    for (const auto& [name, value] : node.attributes) *out += ' ' + name + "=\"" + xml_escape(value) + '"';
    *out += '>';
    if (node.children.empty()) {
        *out += xml_escape(node.text);
    } else {
        *out += '\n';
        for (const auto& child : node.children) write_node(*child, depth + 1, out);
        out->append(static_cast<size_t>(depth) * 2, ' ');
    }
    *out += "</" + node.name + ">\n";
}

}  // namespace

// Returns the first child of that name in document order, or null.
const XmlNode* XmlNode::child(const std::string& child_name) const {
    for (const auto& c : children)
        if (c->name == child_name) return c.get();
    return nullptr;
}

std::vector<const XmlNode*> XmlNode::children_named(const std::string& child_name) const {
    std::vector<const XmlNode*> out;
    for (const auto& c : children)
        if (c->name == child_name) out.push_back(c.get());
    return out;
}

// Follows '/'-separated names, taking the first matching child at each step. So "a/b" looks only
// under the first a, even if a later a has a b. An empty path returns this node's own text.
const std::string* XmlNode::text_at(const std::string& path) const {
    const XmlNode* node = this;
    size_t start = 0;
    while (start < path.size()) {
        const size_t slash = path.find('/', start);
        const std::string step =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        node = node->child(step);
        if (node == nullptr) return nullptr;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return &node->text;
}

const std::string* XmlNode::attribute(const std::string& attribute_name) const {
    for (const auto& [name, value] : attributes)
        if (name == attribute_name) return &value;
    return nullptr;
}

// Returns the new child so calls can be chained. The reference stays valid as more children are
// added, because each child is held by its own unique_ptr.
XmlNode& XmlNode::add(std::string child_name, std::string child_text) {
    auto node = std::make_unique<XmlNode>();
    node->name = std::move(child_name);
    node->text = std::move(child_text);
    children.push_back(std::move(node));
    return *children.back();
}

// Appends even when the name is already present; attribute() then finds the first one.
XmlNode& XmlNode::set(std::string attribute_name, std::string value) {
    attributes.emplace_back(std::move(attribute_name), std::move(value));
    return *this;
}

// The temporary Parser lives only for this call, so borrowing text is enough.
bool xml_parse(const std::string& text, std::unique_ptr<XmlNode>* root, std::string* error) {
    return Parser(text).document(root, error);
}

std::string xml_write(const XmlNode& root) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
    write_node(root, 0, &out);
    return out;
}

// Apostrophes are left as they are; attribute values are written inside double quotes, and '"' is
// escaped.
std::string xml_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace refservice
