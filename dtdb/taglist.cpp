// The tag and value list.
#include "dtdb/taglist.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "kit/runtime/mem.h"

namespace {

// exchange answers the previous value: a second start answers 1, and so does a stop while stopped.
std::atomic<bool> g_started{false};

// Copies n bytes and adds a terminator, so the source need not be zero-terminated.
char* copy_of(const char* bytes, size_t n) {
    auto* out = static_cast<char*>(mk_plat_alloc(n + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, bytes, n);
    out[n] = '\0';
    return out;
}

}  // namespace

int dtdb_taglist_start() { return g_started.exchange(true) ? 1 : 0; }

int dtdb_taglist_stop() { return g_started.exchange(false) ? 0 : 1; }

int dtdb_taglist_parse(const char* text, dtdb_taglist_node** list) {
    // An empty text gives an empty chain: *list becomes null and the answer is 0.
    if (!g_started.load() || text == nullptr || list == nullptr) return 1;
    dtdb_taglist_node* head = nullptr;
    dtdb_taglist_node** tail = &head;
    auto fail = [&](int code) {
        dtdb_taglist_free(&head);
        return code;
    };
    const char* p = text;
    while (*p != '\0') {
        // Each pair must begin at '<' with an opening tag, so any byte between pairs, even a
        // blank, makes the text malformed.
        if (*p != '<' || p[1] == '/') return fail(1);
        const char* tag = p + 1;
        const char* tag_end = std::strchr(tag, '>');
        // Rejects an empty tag "<>" and a tag that contains '<'; any other byte may appear in a
        // tag.
        if (tag_end == nullptr || tag_end == tag || std::memchr(tag, '<', static_cast<size_t>(tag_end - tag)))
            return fail(1);
        const size_t tag_length = static_cast<size_t>(tag_end - tag);
        const char* value = tag_end + 1;
        // The value runs up to the first '<', so a value cannot contain '<', but it may be empty.
        const char* value_end = std::strchr(value, '<');
        // The '>' check after the name rejects a longer closing name: "<a>x</ab>" fails. Example:
        // "<a>1</a><b>2</b>" takes the tag "a", the value "1", then moves 3 + 1 bytes past "</" to
        // "<b>".
        if (value_end == nullptr || value_end[1] != '/' ||
            std::strncmp(value_end + 2, tag, tag_length) != 0 || value_end[2 + tag_length] != '>')
            return fail(1);
        auto* node = static_cast<dtdb_taglist_node*>(mk_plat_alloc(sizeof(dtdb_taglist_node)));
        if (node == nullptr) return fail(2);
        node->tag = copy_of(tag, tag_length);
        node->value = copy_of(value, static_cast<size_t>(value_end - value));
        node->next = nullptr;
        *tail = node;
        tail = &node->next;
        if (node->tag == nullptr || node->value == nullptr) return fail(2);
        p = value_end + 3 + tag_length;
    }
    *list = head;
    return 0;
}

int dtdb_taglist_write(const dtdb_taglist_node* list, char** text) {
    if (!g_started.load() || text == nullptr) return 1;
    try {
        // A null chain writes an allocated empty text. An allocation failure inside std::string is
        // caught below and answered with 2.
        std::string out;
        for (const dtdb_taglist_node* n = list; n != nullptr; n = n->next)
            out.append("<").append(n->tag).append(">").append(n->value).append("</").append(n->tag).append(
                ">");
        char* copy = copy_of(out.data(), out.size());
        if (copy == nullptr) return 2;
        *text = copy;
        return 0;
    } catch (const std::bad_alloc&) {
        return 2;
    }
}

const char* dtdb_taglist_find(const dtdb_taglist_node* list, const char* tag) {
    if (!g_started.load() || tag == nullptr) return nullptr;
    // Tags may repeat; only the first node with a matching tag is found.
    for (const dtdb_taglist_node* n = list; n != nullptr; n = n->next)
        if (std::strcmp(n->tag, tag) == 0) return n->value;
    return nullptr;
}

void dtdb_taglist_free(dtdb_taglist_node** list) {
    // Does not depend on the started flag, so a chain can still be released after
    // dtdb_taglist_stop.
    if (list == nullptr) return;
    dtdb_taglist_node* n = *list;
    while (n != nullptr) {
        dtdb_taglist_node* next = n->next;
        if (n->tag != nullptr) mk_plat_free(n->tag);
        if (n->value != nullptr) mk_plat_free(n->value);
        mk_plat_free(n);
        n = next;
    }
    *list = nullptr;
}
