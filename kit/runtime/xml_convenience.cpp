// The convenience layer of the online protocol: short names that forward to the element functions.
#include "kit/runtime/xml.h"

mk_xml_elem* mk_xml_new_node(const char* name, const char* value) { return mk_xml_elem_create(name, value); }

// Chained form: a non-OK previous_error is returned unchanged and nothing is created, so a run of
// calls can pass each result into the next and check only the last. On success the new element is
// appended at the end of parent's children and, when out_child is given, also handed back through
// it.
mk_error mk_xml_add_new_child(mk_xml_elem* parent, mk_error previous_error, const char* name,
                              const char* value, mk_xml_elem** out_child) {
    if (previous_error != MK_OK) return previous_error;
    if (parent == nullptr) return MK_ERR_XML_BAD_ARG;
    mk_xml_elem* child = mk_xml_elem_create(name, value);
    if (child == nullptr) return MK_ERR_XML_NOMEM;
    // mk_xml_elem_append_child fails only on a null parent or child, and both are ruled out above,
    // so its result is not checked here.
    mk_xml_elem_append_child(parent, child);
    if (out_child != nullptr) *out_child = child;
    return MK_OK;
}

// Both answer the element operation's result: a child that was not appended stays the caller's to
// free, so a failure must not read as success.
mk_error mk_xml_append_child(mk_xml_elem* parent, mk_xml_elem* child) {
    return mk_xml_elem_append_child(parent, child);
}

mk_error mk_xml_remove_child(mk_xml_elem* parent, mk_xml_elem* child, int free_child) {
    return mk_xml_elem_remove_child(parent, child, free_child);
}

void mk_xml_free_tree(mk_xml_elem** tree) { mk_xml_elem_free_ref(tree); }
void mk_xml_free_node(mk_xml_elem* node) { mk_xml_elem_free(node); }
mk_xml_elem* mk_xml_clone(const mk_xml_elem* element, int deep) { return mk_xml_elem_copy(element, deep); }

mk_error mk_xml_set_attribute(mk_xml_elem* element, const char* name, const char* value) {
    return mk_xml_elem_set_attr(element, name, value);
}

// Same chaining as mk_xml_add_new_child: an earlier error passes through without touching element.
mk_error mk_xml_set_attribute_chained(mk_xml_elem* element, mk_error previous_error, const char* name,
                                      const char* value) {
    if (previous_error != MK_OK) return previous_error;
    return mk_xml_elem_set_attr(element, name, value);
}

const char* mk_xml_get_attribute(const mk_xml_elem* element, const char* name) {
    return mk_xml_elem_get_attr(element, name);
}
mk_xml_elem* mk_xml_find_child(const mk_xml_elem* element, const char* name) {
    return mk_xml_elem_find_child(element, name);
}
mk_xml_elem* mk_xml_child_at(const mk_xml_elem* element, uint32_t index) {
    return mk_xml_elem_child_at(element, index);
}
uint32_t mk_xml_child_count(const mk_xml_elem* element) { return mk_xml_elem_child_count(element); }
// An index past the last child gives a null child, and mk_xml_elem_name answers null for it, so
// the result is null rather than an error.
const char* mk_xml_child_name_at(const mk_xml_elem* element, uint32_t index) {
    return mk_xml_elem_name(mk_xml_elem_child_at(element, index));
}
const char* mk_xml_node_name(const mk_xml_elem* element) { return mk_xml_elem_name(element); }
const char* mk_xml_node_text(const mk_xml_elem* element) { return mk_xml_elem_value(element); }
const char* mk_xml_text_at_path(const mk_xml_elem* element, const char* path) {
    return mk_xml_elem_value_at_path(element, path);
}
// No skip list is passed, so every element of the document is kept.
mk_error mk_xml_parse(const char* text, mk_xml_elem** out) {
    return mk_xml_elem_parse_text(text, nullptr, out);
}
char* mk_xml_to_text(const mk_xml_elem* tree, int with_declaration, int indent, int line_breaks) {
    return mk_xml_write_document(tree, with_declaration, indent, line_breaks);
}
