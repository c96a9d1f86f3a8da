// XML trees: elements, attributes, children, paths, copies and comparison.
//
// Every walk over a tree (free, copy, compare) is iterative: trees built through the API have no
// depth limit, so no walk may recurse.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"
#include "kit/runtime/xml.h"
#include "kit/runtime/xml_internal.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Owned texts.

void free_attrs(mk_xml_attr* attr) {
    // Frees the whole chain from attr onward, so callers removing a single attribute clear its
    // next link first.
    while (attr != nullptr) {
        mk_xml_attr* next = attr->next;
        mk_str_free(&attr->name);
        mk_str_free(&attr->value);
        mk_mem_free(attr);
        attr = next;
    }
}

void free_node_fields(mk_xml_elem* e) {
    mk_str_free(&e->name);
    mk_str_free(&e->value);
    free_attrs(e->attributes);
}

// Null names never match, not even two nulls.
bool same_name(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// Matches a counted name against a stored terminated one; the check at name_len rejects longer
// stored names, so "id" does not match "idx".
bool attr_named(const mk_xml_attr* a, const char* name, size_t name_len) {
    return std::strncmp(a->name, name, name_len) == 0 && a->name[name_len] == '\0';
}

}  // namespace

namespace xml {

// bytes is not read when n is 0, which gives an empty string.
char* dup_span(const char* bytes, size_t n) {
    auto* copy = static_cast<char*>(mk_mem_alloc(n + 1));
    if (copy == nullptr) return nullptr;
    if (n) std::memcpy(copy, bytes, n);
    copy[n] = '\0';
    return copy;
}

// Only the first match is removed; lists built through attach_attr hold at most one attribute per
// name.
void remove_attr(mk_xml_elem* e, const char* name, size_t name_len) {
    for (mk_xml_attr** link = &e->attributes; *link != nullptr; link = &(*link)->next) {
        mk_xml_attr* a = *link;
        if (attr_named(a, name, name_len)) {
            *link = a->next;
            a->next = nullptr;
            free_attrs(a);
            return;
        }
    }
}

// Every same-named attribute is removed on the way to the tail and the new one is appended there,
// so replacing moves it to the end: setting a, b, then a again gives the order b, a. On calloc
// failure both strings are freed, so callers never free them after this call.
mk_error attach_attr(mk_xml_elem* e, char* name, size_t name_len, char* value) {
    auto* a = static_cast<mk_xml_attr*>(mk_mem_calloc(sizeof(mk_xml_attr)));
    if (a == nullptr) {
        mk_str_free(&name);
        mk_str_free(&value);
        return MK_ERR_XML_NOMEM;
    }
    a->name = name;
    a->value = value;
    mk_xml_attr** link = &e->attributes;
    while (*link != nullptr) {
        mk_xml_attr* old = *link;
        if (attr_named(old, name, name_len)) {
            *link = old->next;
            old->next = nullptr;
            free_attrs(old);
        } else {
            link = &old->next;
        }
    }
    *link = a;
    return MK_OK;
}

}  // namespace xml

using xml::attach_attr;
using xml::dup_span;
using xml::remove_attr;

namespace {

char* dup_text(const char* text) { return dup_span(text, std::strlen(text)); }

// ---------------------------------------------------------------------------------------------
// Copies.

mk_xml_elem* copy_node(const mk_xml_elem* src) {
    // Copies name, value and attributes only; children and sibling links stay null from calloc.
    // Each attribute is linked before its strings are copied, so a failure frees the partial list
    // through free_node_fields.
    auto* e = static_cast<mk_xml_elem*>(mk_mem_calloc(sizeof(mk_xml_elem)));
    if (e == nullptr) return nullptr;
    bool ok = true;
    if (src->name != nullptr) ok = (e->name = dup_text(src->name)) != nullptr;
    if (ok && src->value != nullptr) ok = (e->value = dup_text(src->value)) != nullptr;
    mk_xml_attr** link = &e->attributes;
    for (const mk_xml_attr* a = src->attributes; ok && a != nullptr; a = a->next) {
        auto* c = static_cast<mk_xml_attr*>(mk_mem_calloc(sizeof(mk_xml_attr)));
        if (c == nullptr) {
            ok = false;
            break;
        }
        *link = c;
        link = &c->next;
        c->name = dup_text(a->name);
        c->value = dup_text(a->value);
        ok = c->name != nullptr && c->value != nullptr;
    }
    if (!ok) {
        free_node_fields(e);
        mk_mem_free(e);
        return nullptr;
    }
    return e;
}

bool node_equal(const mk_xml_elem* a, const mk_xml_elem* b) {
    // Compares one element's own data and its child count, not the children themselves. Names
    // match when both are null or both equal; attributes must match in the same order, so a, b and
    // b, a are unequal.
    if (!same_name(a->name, b->name) && !(a->name == nullptr && b->name == nullptr)) return false;
    if ((a->value == nullptr) != (b->value == nullptr)) return false;
    if (a->value != nullptr && std::strcmp(a->value, b->value) != 0) return false;
    const mk_xml_attr* x = a->attributes;
    const mk_xml_attr* y = b->attributes;
    for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
        if (std::strcmp(x->name, y->name) != 0 || std::strcmp(x->value, y->value) != 0) return false;
    }
    if (x != nullptr || y != nullptr) return false;
    return mk_xml_elem_child_count(a) == mk_xml_elem_child_count(b);
}

// Splits a path into its steps; false when a step is empty.
bool next_step(const char*& path, const char** step, size_t* len) {
    // Example: "a/b" yields "a" and leaves path at "b", then "b" with path at the end. "a//b"
    // yields an empty second step and false. A trailing slash in "a/" is not caught here, since
    // path is then already at its end.
    const char* slash = std::strchr(path, '/');
    *step = path;
    *len = slash ? static_cast<size_t>(slash - path) : std::strlen(path);
    path = slash ? slash + 1 : path + *len;
    return *len > 0;
}

mk_xml_elem* find_child_span(const mk_xml_elem* e, const char* name, size_t len) {
    // Exact, case-sensitive match; the first such child in order is returned.
    for (mk_xml_elem* c = e->first_child; c != nullptr; c = c->next_sibling) {
        if (c->name != nullptr && std::strlen(c->name) == len && std::memcmp(c->name, name, len) == 0)
            return c;
    }
    return nullptr;
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Elements and attributes.

mk_xml_elem* mk_xml_elem_alloc() { return static_cast<mk_xml_elem*>(mk_mem_calloc(sizeof(mk_xml_elem))); }

mk_xml_elem* mk_xml_elem_create(const char* name, const char* value) {
    // A null or empty name gives no element; an empty value is stored as null, as
    // mk_xml_elem_set_value does.
    if (name == nullptr || *name == '\0') return nullptr;
    mk_xml_elem* e = mk_xml_elem_alloc();
    if (e == nullptr) return nullptr;
    e->name = dup_text(name);
    if (e->name != nullptr && value != nullptr && *value != '\0') {
        e->value = dup_text(value);
        if (e->value == nullptr) {
            mk_xml_elem_free(e);
            return nullptr;
        }
    }
    if (e->name == nullptr) {
        mk_xml_elem_free(e);
        return nullptr;
    }
    return e;
}

// With deep 0 only the element itself is copied. Otherwise a work list of (source, copy) pairs is
// used: each popped pair has its source's children copied in order, and copies whose source has
// children are pushed. The element's next_sibling is never copied.
mk_xml_elem* mk_xml_elem_copy(const mk_xml_elem* element, int deep) {
    if (element == nullptr) return nullptr;
    mk_xml_elem* root = copy_node(element);
    if (root == nullptr || !deep) return root;
    // The work list may throw std::bad_alloc; it is caught so callers only see a null result.
    try {
        std::vector<std::pair<const mk_xml_elem*, mk_xml_elem*>> work{{element, root}};
        while (!work.empty()) {
            auto [src, dst] = work.back();
            work.pop_back();
            mk_xml_elem** link = &dst->first_child;
            for (const mk_xml_elem* c = src->first_child; c != nullptr; c = c->next_sibling) {
                mk_xml_elem* copy = copy_node(c);
                if (copy == nullptr) {
                    // Every copy made so far is already linked under root, so this frees the
                    // partial tree.
                    mk_xml_elem_free(root);
                    return nullptr;
                }
                *link = copy;
                link = &copy->next_sibling;
                if (c->first_child != nullptr) work.emplace_back(c, copy);
            }
        }
    } catch (const std::bad_alloc&) {
        mk_xml_elem_free(root);
        return nullptr;
    }
    return root;
}

void mk_xml_elem_free(mk_xml_elem* element) {
    if (element == nullptr) return;
    // Splices each element's children into the chain in front of its own siblings, so the whole
    // subtree is freed in one loop without recursion or a stack. The element's own siblings are
    // not part of its subtree.
    element->next_sibling = nullptr;
    mk_xml_elem* cur = element;
    // Example: a has children b, c and b has child d. At a the chain becomes a, b, c and a is
    // freed; at b it becomes b, d, c; then d and c are freed.
    while (cur != nullptr) {
        if (cur->first_child != nullptr) {
            mk_xml_elem* last = cur->first_child;
            while (last->next_sibling != nullptr) last = last->next_sibling;
            last->next_sibling = cur->next_sibling;
            cur->next_sibling = cur->first_child;
            cur->first_child = nullptr;
        }
        mk_xml_elem* next = cur->next_sibling;
        free_node_fields(cur);
        mk_mem_free(cur);
        cur = next;
    }
}

void mk_xml_elem_free_ref(mk_xml_elem** element) {
    // Also sets the caller's pointer to null, so it cannot be used after the free.
    if (element == nullptr) return;
    mk_xml_elem_free(*element);
    *element = nullptr;
}

const char* mk_xml_elem_name(const mk_xml_elem* element) { return element ? element->name : nullptr; }

const char* mk_xml_elem_value(const mk_xml_elem* element) { return element ? element->value : nullptr; }

mk_error mk_xml_elem_set_name(mk_xml_elem* element, const char* name) {
    if (element == nullptr || name == nullptr || *name == '\0') return MK_ERR_XML_BAD_ARG;
    char* copy = dup_text(name);
    if (copy == nullptr) return MK_ERR_XML_NOMEM;
    mk_str_free(&element->name);
    element->name = copy;
    return MK_OK;
}

// A null or empty text clears the value. The copy is made before the old value is freed, so a
// failed allocation leaves the old value in place.
mk_error mk_xml_elem_set_value(mk_xml_elem* element, const char* text) {
    if (element == nullptr) return MK_ERR_XML_BAD_ARG;
    char* copy = nullptr;
    if (text != nullptr && *text != '\0') {
        copy = dup_text(text);
        if (copy == nullptr) return MK_ERR_XML_NOMEM;
    }
    mk_str_free(&element->value);
    element->value = copy;
    return MK_OK;
}

uint32_t mk_xml_elem_attr_count(const mk_xml_elem* element) {
    uint32_t n = 0;
    for (const mk_xml_attr* a = element ? element->attributes : nullptr; a != nullptr; a = a->next) ++n;
    return n;
}

// An index past the last attribute gives null.
static const mk_xml_attr* attr_at(const mk_xml_elem* element, uint32_t index) {
    const mk_xml_attr* a = element ? element->attributes : nullptr;
    while (a != nullptr && index-- > 0) a = a->next;
    return a;
}

const char* mk_xml_elem_attr_name_at(const mk_xml_elem* element, uint32_t index) {
    const mk_xml_attr* a = attr_at(element, index);
    return a ? a->name : nullptr;
}

const char* mk_xml_elem_attr_value_at(const mk_xml_elem* element, uint32_t index) {
    const mk_xml_attr* a = attr_at(element, index);
    return a ? a->value : nullptr;
}

// Case-sensitive match; the first attribute of that name wins.
const char* mk_xml_elem_get_attr(const mk_xml_elem* element, const char* name) {
    if (element == nullptr || name == nullptr) return nullptr;
    for (const mk_xml_attr* a = element->attributes; a != nullptr; a = a->next) {
        if (std::strcmp(a->name, name) == 0) return a->value;
    }
    return nullptr;
}

// A null or empty value removes the attribute, matching what the parser does with empty values.
mk_error mk_xml_elem_set_attr(mk_xml_elem* element, const char* name, const char* value) {
    if (element == nullptr || name == nullptr || *name == '\0') return MK_ERR_XML_BAD_ARG;
    size_t len = std::strlen(name);
    if (value == nullptr || *value == '\0') {
        remove_attr(element, name, len);
        return MK_OK;
    }
    char* name_copy = dup_span(name, len);
    char* value_copy = dup_text(value);
    if (name_copy == nullptr || value_copy == nullptr) {
        mk_str_free(&name_copy);
        mk_str_free(&value_copy);
        return MK_ERR_XML_NOMEM;
    }
    return attach_attr(element, name_copy, len, value_copy);
}

mk_error mk_xml_elem_set_attr_long(mk_xml_elem* element, const char* name, int32_t number) {
    // 16 bytes hold the longest int32_t, "-2147483648", with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%" PRId32, number);
    return mk_xml_elem_set_attr(element, name, text);
}

// -------------------------------------------------------------------------------------------------
// Children.

uint32_t mk_xml_elem_child_count(const mk_xml_elem* element) {
    uint32_t n = 0;
    for (const mk_xml_elem* c = element ? element->first_child : nullptr; c != nullptr; c = c->next_sibling)
        ++n;
    return n;
}

mk_xml_elem* mk_xml_elem_child_at(const mk_xml_elem* element, uint32_t index) {
    mk_xml_elem* c = element ? element->first_child : nullptr;
    while (c != nullptr && index-- > 0) c = c->next_sibling;
    return c;
}

mk_xml_elem* mk_xml_elem_next_sibling(const mk_xml_elem* element) {
    return element ? element->next_sibling : nullptr;
}

mk_xml_elem* mk_xml_elem_find_child(const mk_xml_elem* element, const char* name) {
    if (element == nullptr || name == nullptr) return nullptr;
    return find_child_span(element, name, std::strlen(name));
}

uint32_t mk_xml_elem_count_named(const mk_xml_elem* element, const char* name) {
    if (element == nullptr || name == nullptr) return 0;
    uint32_t n = 0;
    for (const mk_xml_elem* c = element->first_child; c != nullptr; c = c->next_sibling) {
        if (same_name(c->name, name)) ++n;
    }
    return n;
}

// The cursor stores the address of the next sibling to examine, or MK_XML_CURSOR_START for the
// first child, so that sibling must stay in the tree between calls. At the end null is returned
// and the cursor is set to 0.
mk_xml_elem* mk_xml_elem_next_named(const mk_xml_elem* element, const char* name, mk_xml_cursor* cursor) {
    if (element == nullptr || name == nullptr || cursor == nullptr) return nullptr;
    mk_xml_elem* c =
        *cursor == MK_XML_CURSOR_START ? element->first_child : reinterpret_cast<mk_xml_elem*>(*cursor);
    while (c != nullptr && !same_name(c->name, name)) c = c->next_sibling;
    *cursor = c ? reinterpret_cast<mk_xml_cursor>(c->next_sibling) : 0;
    return c;
}

// Appends at the end by walking the sibling chain. The child's own next_sibling is kept, so a
// child that still has siblings brings them along.
mk_error mk_xml_elem_append_child(mk_xml_elem* parent, mk_xml_elem* child) {
    if (parent == nullptr || child == nullptr) return MK_ERR_XML_BAD_ARG;
    mk_xml_elem** link = &parent->first_child;
    while (*link != nullptr) link = &(*link)->next_sibling;
    *link = child;
    return MK_OK;
}

// Only direct children are searched; a child not found gives MK_ERR_XML_NO_PATH. When free_child
// is 0, the detached subtree belongs to the caller.
mk_error mk_xml_elem_remove_child(mk_xml_elem* parent, mk_xml_elem* child, int free_child) {
    if (parent == nullptr || child == nullptr) return MK_ERR_XML_BAD_ARG;
    for (mk_xml_elem** link = &parent->first_child; *link != nullptr; link = &(*link)->next_sibling) {
        if (*link == child) {
            *link = child->next_sibling;
            child->next_sibling = nullptr;
            if (free_child) mk_xml_elem_free(child);
            return MK_OK;
        }
    }
    return MK_ERR_XML_NO_PATH;
}

// -------------------------------------------------------------------------------------------------
// Paths.

const char* mk_xml_elem_value_at_path(const mk_xml_elem* element, const char* path) {
    // An empty path returns the element's own value. With "a/b", the value of the first b under
    // the first a is returned; an empty step or a missing child gives null.
    if (element == nullptr || path == nullptr) return nullptr;
    const mk_xml_elem* cur = element;
    while (*path != '\0') {
        const char* step;
        size_t len;
        if (!next_step(path, &step, &len)) return nullptr;
        cur = find_child_span(cur, step, len);
        if (cur == nullptr) return nullptr;
    }
    return cur->value;
}

mk_error mk_xml_elem_set_value_at_path(mk_xml_elem* element, const char* path, const char* text, int create) {
    // Every step is checked first, so a bad path such as "a//b" or "a/" creates nothing.
    if (element == nullptr || path == nullptr || *path == '\0') return MK_ERR_XML_BAD_ARG;
    // Every step is checked before anything is created.
    for (const char* p = path; *p != '\0';) {
        const char* step;
        size_t len;
        if (!next_step(p, &step, &len)) return MK_ERR_XML_BAD_ARG;
        // The previous byte exists because a step was just read; a '/' there with nothing after it
        // means a trailing slash.
        if (*p == '\0' && p[-1] == '/') return MK_ERR_XML_BAD_ARG;
    }
    mk_xml_elem* cur = element;
    while (*path != '\0') {
        const char* step;
        size_t len;
        next_step(path, &step, &len);
        mk_xml_elem* next = find_child_span(cur, step, len);
        // A missing step gets a child with only a name, appended at the end. With create 0,
        // nothing changes. If an allocation fails, the children created for earlier steps stay in
        // the tree.
        if (next == nullptr) {
            if (!create) return MK_ERR_XML_NO_PATH;
            next = mk_xml_elem_alloc();
            if (next == nullptr || (next->name = dup_span(step, len)) == nullptr) {
                mk_xml_elem_free(next);
                return MK_ERR_XML_NOMEM;
            }
            mk_xml_elem_append_child(cur, next);
        }
        cur = next;
    }
    // A null or empty text clears the value of the last element.
    return mk_xml_elem_set_value(cur, text);
}

mk_error mk_xml_elem_set_uint_at_path(mk_xml_elem* element, const char* path, uint32_t number, int create) {
    char text[16];
    std::snprintf(text, sizeof text, "%" PRIu32, number);
    return mk_xml_elem_set_value_at_path(element, path, text, create);
}

bool mk_xml_elem_equal(const mk_xml_elem* a, const mk_xml_elem* b) {
    // Two nulls are equal; a null and a non-null are not.
    if (a == nullptr || b == nullptr) return a == b;
    if (!node_equal(a, b)) return false;
    try {
        std::vector<std::pair<const mk_xml_elem*, const mk_xml_elem*>> work{{a, b}};
        while (!work.empty()) {
            auto [x, y] = work.back();
            work.pop_back();
            const mk_xml_elem* cx = x->first_child;
            const mk_xml_elem* cy = y->first_child;
            // node_equal has already matched the child counts of x and y, so both lists are walked
            // in lockstep to the same length. A std::bad_alloc from the work list reports the
            // trees as unequal.
            for (; cx != nullptr && cy != nullptr; cx = cx->next_sibling, cy = cy->next_sibling) {
                if (!node_equal(cx, cy)) return false;
                if (cx->first_child != nullptr) work.emplace_back(cx, cy);
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
