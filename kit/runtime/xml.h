// XML trees, the parser of the restricted XML the kit exchanges, and the writer.
//
// The grammar: elements, attributes (double-quoted, or unquoted when the value is made of name
// characters), one text run per element, the five named entities and numeric character
// references, and an optional leading declaration. No comments, CDATA, DOCTYPE or processing
// instructions. Names are ASCII letters, digits and "_". All texts are UTF-8 byte strings owned by
// the tree and allocated from the guarded family (mk_mem_*). Errors are of module 0x03, except the
// file functions, which answer with module 0x17 codes or the kit file system's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/runtime/error.h"

struct mk_xml_attr {
    char* name;
    char* value;  // never empty: an attribute with an empty value is not kept
    mk_xml_attr* next;
};

struct mk_xml_elem {
    char* name;               // never empty
    char* value;              // null when the element has no text (an empty text is null too)
    mk_xml_attr* attributes;  // in order of insertion, names unique
    mk_xml_elem* first_child;
    mk_xml_elem* next_sibling;
};

// Names of elements whose whole subtree the parser passes over. A name matches an entry when the
// two are equal ignoring ASCII letter case.
struct mk_xml_skip_list {
    uint32_t count;
    const char* const* names;
};

constexpr mk_error MK_ERR_XML_NOMEM = 0x90030001;
constexpr mk_error MK_ERR_XML_NO_PATH = 0x90030002;  // a path step is missing and not created
constexpr mk_error MK_ERR_XML_BAD_ARG = 0x90030004;
constexpr mk_error MK_ERR_XML_MALFORMED = 0x90030361;  // unexpected token, wrong end tag, too deep
constexpr mk_error MK_ERR_XML_BAD_CHAR = 0x90030362;   // character not allowed at this point
constexpr mk_error MK_ERR_XML_TRUNCATED = 0x90030363;  // document ends inside an element

// Elements nest at most this deep in a parsed document (the root is level 1).
constexpr uint32_t MK_XML_MAX_DEPTH = 256;

// Elements and attributes.
mk_xml_elem* mk_xml_elem_create(const char* name, const char* value);  // null for a null/empty name
mk_xml_elem* mk_xml_elem_alloc();                                      // all fields null
mk_xml_elem* mk_xml_elem_copy(const mk_xml_elem* element, int deep);   // siblings are not copied
void mk_xml_elem_free(mk_xml_elem* element);       // the element and its subtree, not its siblings
void mk_xml_elem_free_ref(mk_xml_elem** element);  // frees and sets *element to null
const char* mk_xml_elem_name(const mk_xml_elem* element);
const char* mk_xml_elem_value(const mk_xml_elem* element);
mk_error mk_xml_elem_set_name(mk_xml_elem* element, const char* name);
mk_error mk_xml_elem_set_value(mk_xml_elem* element, const char* text);  // null/empty: no value

uint32_t mk_xml_elem_attr_count(const mk_xml_elem* element);
const char* mk_xml_elem_attr_name_at(const mk_xml_elem* element, uint32_t index);
const char* mk_xml_elem_attr_value_at(const mk_xml_elem* element, uint32_t index);
const char* mk_xml_elem_get_attr(const mk_xml_elem* element, const char* name);
// Removes an attribute of that name, then appends the new one unless value is null or empty.
mk_error mk_xml_elem_set_attr(mk_xml_elem* element, const char* name, const char* value);
mk_error mk_xml_elem_set_attr_long(mk_xml_elem* element, const char* name, int32_t number);

// Children.
uint32_t mk_xml_elem_child_count(const mk_xml_elem* element);
mk_xml_elem* mk_xml_elem_child_at(const mk_xml_elem* element, uint32_t index);
mk_xml_elem* mk_xml_elem_next_sibling(const mk_xml_elem* element);
mk_xml_elem* mk_xml_elem_find_child(const mk_xml_elem* element, const char* name);
uint32_t mk_xml_elem_count_named(const mk_xml_elem* element, const char* name);

// Iterates the children called `name`: set *cursor to MK_XML_CURSOR_START before the first call;
// each call returns the next such child and stores its next sibling in the cursor; at the end the
// result is null and the cursor 0.
typedef uintptr_t mk_xml_cursor;
constexpr mk_xml_cursor MK_XML_CURSOR_START = ~mk_xml_cursor{0};
mk_xml_elem* mk_xml_elem_next_named(const mk_xml_elem* element, const char* name, mk_xml_cursor* cursor);

// The parent takes ownership. 0x90030004 for a null parent or child.
mk_error mk_xml_elem_append_child(mk_xml_elem* parent, mk_xml_elem* child);
// Unlinks the child (and frees it when free_child is non-zero). 0x90030002 when it is not a child.
mk_error mk_xml_elem_remove_child(mk_xml_elem* parent, mk_xml_elem* child, int free_child);

// Paths are "/"-separated child names; each step takes the first child of that name. An empty path
// names the element itself.
const char* mk_xml_elem_value_at_path(const mk_xml_elem* element, const char* path);
mk_error mk_xml_elem_set_value_at_path(mk_xml_elem* element, const char* path, const char* text, int create);
mk_error mk_xml_elem_set_uint_at_path(mk_xml_elem* element, const char* path, uint32_t number, int create);

bool mk_xml_elem_equal(const mk_xml_elem* a, const mk_xml_elem* b);

// Parsing. *out is null first and stays null on failure; on success it is the root (null when the
// root itself was skipped). The skip list may be null.
mk_error mk_xml_elem_parse_buffer(const char* text, size_t length, const mk_xml_skip_list* skip,
                                  mk_xml_elem** out);
mk_error mk_xml_elem_parse_text(const char* text, const mk_xml_skip_list* skip, mk_xml_elem** out);

// Files, through the kit file system. Loading parses the file up to its first zero byte. Saving
// writes the document (declaration, indentation, line breaks) to a temporary file beside the path
// and renames it over the path, so the old file stays whole until the new one is complete.
mk_error mk_xml_load_file(mk_xml_elem** out, const char* path);
mk_error mk_xml_save_file(const mk_xml_elem* tree, const char* path);

// Serialises the tree into a new zero-terminated text (free it with mk_mem_free); null when the tree
// is null, an element in it has no name, or memory fails. Elements are always written with start
// and end tag.
char* mk_xml_write_document(const mk_xml_elem* tree, int with_declaration, int indent, int line_breaks);

// Convenience layer of the online protocol.
mk_xml_elem* mk_xml_new_node(const char* name, const char* value);
// Returns previous_error when it is non-zero; else creates the element, appends it and hands it out.
mk_error mk_xml_add_new_child(mk_xml_elem* parent, mk_error previous_error, const char* name,
                              const char* value, mk_xml_elem** out_child);
mk_error mk_xml_append_child(mk_xml_elem* parent, mk_xml_elem* child);
mk_error mk_xml_remove_child(mk_xml_elem* parent, mk_xml_elem* child, int free_child);
void mk_xml_free_tree(mk_xml_elem** tree);
void mk_xml_free_node(mk_xml_elem* node);
mk_xml_elem* mk_xml_clone(const mk_xml_elem* element, int deep);
mk_error mk_xml_set_attribute(mk_xml_elem* element, const char* name, const char* value);
mk_error mk_xml_set_attribute_chained(mk_xml_elem* element, mk_error previous_error, const char* name,
                                      const char* value);
const char* mk_xml_get_attribute(const mk_xml_elem* element, const char* name);
mk_xml_elem* mk_xml_find_child(const mk_xml_elem* element, const char* name);
mk_xml_elem* mk_xml_child_at(const mk_xml_elem* element, uint32_t index);
uint32_t mk_xml_child_count(const mk_xml_elem* element);
const char* mk_xml_child_name_at(const mk_xml_elem* element, uint32_t index);
const char* mk_xml_node_name(const mk_xml_elem* element);
const char* mk_xml_node_text(const mk_xml_elem* element);
const char* mk_xml_text_at_path(const mk_xml_elem* element, const char* path);
mk_error mk_xml_parse(const char* text, mk_xml_elem** out);
char* mk_xml_to_text(const mk_xml_elem* tree, int with_declaration, int indent, int line_breaks);
