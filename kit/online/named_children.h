// Reading the children of one name of an element into an array, for the answer readers and the
// extended-data readers of the online side. The children are counted first, so that the array is
// made once for all of them; what a count of 0 gives and what becomes of an array that a child
// failed to fill are each reader's rule, given to the one loop below.
#pragma once

#include <cstdint>

#include "kit/runtime/error.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/xml.h"

namespace online {

// What becomes of an array that a child failed to fill.
enum class PartRead {
    kReleased,  // the reader releases the array and answers the child's code
    kKept,      // the array already belongs to its owner, whose release frees it with what was read
};

struct NamedChildren {
    const char* name;
    mk_error when_none;  // the answer for an element without such children; no array is made
    PartRead part_read;
};

// The number of children named `name`; none answers `when_none` (with *count 0).
inline mk_error count_named_children(const mk_xml_elem* element, const char* name, mk_error when_none,
                                     uint32_t* count) {
    *count = mk_xml_elem_count_named(element, name);
    return *count == 0 ? when_none : MK_OK;
}

// The release of a reader whose arrays are kept.
struct KeepArray {
    void operator()() const {}
};

// Reads every child named `rule.name` of `element`, in order: `make(count)` makes the array for
// all of them, `read(child, index)` fills slot index (0, 1, ...), and `release()` frees the array
// when a child fails and the rule releases it.
template <typename Make, typename Read, typename Release = KeepArray>
mk_error read_named_children(const mk_xml_elem* element, const NamedChildren& rule, Make make, Read read,
                             Release release = {}) {
    uint32_t count = 0;
    mk_error e = count_named_children(element, rule.name, rule.when_none, &count);
    if (e != MK_OK || count == 0) return e;
    if ((e = make(count)) != MK_OK) return e;
    uint32_t index = 0;
    mk_xml_cursor cursor = MK_XML_CURSOR_START;
    while (const mk_xml_elem* child = mk_xml_elem_next_named(element, rule.name, &cursor)) {
        if (index == count) break;  // the slots were made for the children counted
        if ((e = read(child, index++)) != MK_OK) {
            if (rule.part_read == PartRead::kReleased) release();
            return e;
        }
    }
    return MK_OK;
}

// The same for an array record with `count` and `items` members, made here zero-filled with room
// for every child (out of memory: the protocol module's code); *array holds it, null without
// children.
template <typename Array, typename Read, typename Release>
mk_error read_named_pointer_array(const mk_xml_elem* element, const NamedChildren& rule, Array** array,
                                  Read read, Release release) {
    auto make = [array](uint32_t count) {
        auto* made = static_cast<Array*>(mk_mem_calloc(sizeof(Array)));
        if (made == nullptr) return MK_ERR_PROTOCOL_NOMEM;
        made->items = static_cast<decltype(made->items)>(mk_mem_calloc(sizeof(*made->items) * count));
        if (made->items == nullptr) {
            mk_mem_free(made);
            return MK_ERR_PROTOCOL_NOMEM;
        }
        *array = made;
        return MK_OK;
    };
    return read_named_children(element, rule, make, read, release);
}

}  // namespace online
