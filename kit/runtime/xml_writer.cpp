// The XML writer: serialising a tree into text, and saving a document to a file.
//
// The walk over the tree is iterative: trees built through the API have no depth limit.
#include <cstring>
#include <new>
#include <vector>

#include "kit/runtime/fs.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/xml.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Writer: one pass measures, a second writes into a block of exactly that size.

struct Measure {
    // Total byte count of the text; mk_xml_write_document allocates this plus one byte for the
    // terminating zero.
    size_t size = 0;
    void put(const char*, size_t n) { size += n; }
    void spaces(size_t n) { size += n; }
    // Must charge exactly what Emit::escaped writes for each character, or the second pass would
    // not match the allocated block: "&lt;" and "&gt;" are 4 bytes, "&amp;" 5, "&apos;" and
    // "&quot;" 6. For example "a<b" counts 1 + 4 + 1 = 6.
    void escaped(const char* v) {
        for (; *v; ++v) {
            switch (*v) {
                case '<':
                case '>':
                    size += 4;
                    break;
                case '&':
                    size += 5;
                    break;
                case '\'':
                case '"':
                    size += 6;
                    break;
                default:
                    size += 1;
            }
        }
    }
};

// out points at the next free byte of the block sized by Measure and is advanced past everything
// written, so after the walk it lands on the byte kept for the terminator.
struct Emit {
    char* out;
    void put(const char* s, size_t n) {
        std::memcpy(out, s, n);
        out += n;
    }
    void spaces(size_t n) {
        std::memset(out, ' ', n);
        out += n;
    }
    void escaped(const char* v) {
        // Copies each run of plain characters with one put, then writes the entity for the
        // character that stopped the run; the terminating zero ends the loop.
        for (;;) {
            const char* run = v;
            while (*v && *v != '<' && *v != '>' && *v != '&' && *v != '\'' && *v != '"') ++v;
            put(run, static_cast<size_t>(v - run));
            switch (*v) {
                case '\0':
                    return;
                case '<':
                    put("&lt;", 4);
                    break;
                case '>':
                    put("&gt;", 4);
                    break;
                case '&':
                    put("&amp;", 5);
                    break;
                case '\'':
                    put("&apos;", 6);
                    break;
                // Only the double quote reaches here, because the scan stops only at zero or one
                // of the five special characters.
                default:
                    put("&quot;", 6);
                    break;
            }
            ++v;
        }
    }
};

// sizeof counts the terminator, hence the minus one where the declaration is written.
constexpr char k_declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";

// Writes the tree; false (with the output incomplete) when an element has no name, as an element
// made with mk_xml_elem_alloc and never named has.
template <class Sink>
bool write_tree(Sink& out, const mk_xml_elem* root, bool declaration, bool indent, bool breaks,
                std::vector<const mk_xml_elem*>& stack) {
    // Helpers shared by both sinks, so Measure and Emit see the same sequence of puts and agree on
    // the size.
    auto line_break = [&] {
        if (breaks) out.put("\n", 1);
    };
    auto pad = [&](size_t level) {
        if (indent) out.spaces(2 * level);
    };
    // End tags for leaves and for parents reached while climbing both go through here, so each is
    // followed by a line break when breaks is set.
    auto end_tag = [&](const mk_xml_elem* e) {
        out.put("</", 2);
        out.put(e->name, std::strlen(e->name));
        out.put(">", 1);
        line_break();
    };
    if (declaration) {
        out.put(k_declaration, sizeof k_declaration - 1);
        line_break();
    }
    // stack holds the ancestors of cur, so its size is cur's depth and sets the indent at two
    // spaces per level.
    const mk_xml_elem* cur = root;
    for (;;) {
        // Checked before any of this element is output; on the measuring pass a false return stops
        // the caller before anything is allocated.
        if (cur->name == nullptr || *cur->name == '\0') return false;
        size_t level = stack.size();
        pad(level);
        out.put("<", 1);
        out.put(cur->name, std::strlen(cur->name));
        // Attribute names are written as stored; only the values are escaped.
        for (const mk_xml_attr* a = cur->attributes; a != nullptr; a = a->next) {
            out.put(" ", 1);
            out.put(a->name, std::strlen(a->name));
            out.put("=\"", 2);
            out.escaped(a->value);
            out.put("\"", 1);
        }
        out.put(">", 1);
        // A parent puts its value on its own indented line before the first child, while a leaf
        // keeps value and end tag on the start tag's line, as in "<a>x</a>".
        if (cur->first_child != nullptr) {
            line_break();
            if (cur->value != nullptr) {
                pad(level + 1);
                out.escaped(cur->value);
                line_break();
            }
            stack.push_back(cur);
            cur = cur->first_child;
            continue;
        }
        if (cur->value != nullptr) out.escaped(cur->value);
        end_tag(cur);
        // Climb until an element with a further sibling is found.
        for (;;) {
            // An empty stack means cur is the root and its end tag is written; siblings of the
            // root are never visited.
            if (stack.empty()) return true;
            if (cur->next_sibling != nullptr) {
                cur = cur->next_sibling;
                break;
            }
            // No further sibling, so the parent is complete: it is popped and its end tag is
            // padded to the parent's own depth.
            cur = stack.back();
            stack.pop_back();
            pad(stack.size());
            end_tag(cur);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Saving.

// Writes the text through a replacement handle and commits it; a failed write abandons it.
mk_error write_replacement(mk_host_handle h, const char* text, size_t length) {
    mk_error err = MK_OK;
    // Writes go in chunks of at most 1 MiB, so each length fits the uint32_t count that
    // mk_fs_write takes.
    constexpr size_t k_step = 1u << 20;
    for (size_t done = 0; done < length && err == MK_OK;) {
        uint32_t step = static_cast<uint32_t>(length - done < k_step ? length - done : k_step);
        int32_t n = mk_fs_write(h, text + done, step);
        // A short write counts as failure; when the file layer records no error, MK_FS_ERR_IO is
        // returned instead.
        if (n != static_cast<int32_t>(step)) {
            err = mk_fs_last_error();
            if (err == MK_OK) err = MK_FS_ERR_IO;
        }
        done += step;
    }
    if (err != MK_OK) {
        // On any write error the handle is abandoned and never committed.
        mk_host_replace_abandon(h);
    } else if (mk_host_replace_commit(h) != MK_HOST_OK) {
        // The host error is taken and discarded; the caller sees only MK_FS_ERR_IO.
        mk_host_take_error(0);
        err = MK_FS_ERR_IO;
    }
    return err;
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Writing.

char* mk_xml_write_document(const mk_xml_elem* tree, int with_declaration, int indent, int line_breaks) {
    // A null tree gives nullptr, as do an unnamed element, a failed allocation and a bad_alloc
    // from growing the stack vector.
    if (tree == nullptr) return nullptr;
    try {
        std::vector<const mk_xml_elem*> stack;
        Measure m;
        if (!write_tree(m, tree, with_declaration != 0, indent != 0, line_breaks != 0, stack)) return nullptr;
        // One byte beyond the measured size for the terminating zero.
        auto* text = static_cast<char*>(mk_mem_alloc(m.size + 1));
        if (text == nullptr) return nullptr;
        Emit e{text};
        // The second walk must start with no ancestors; clearing keeps the vector's capacity for
        // reuse.
        stack.clear();
        // The result is not checked: the same tree already passed the name check on the measuring
        // walk, and both walks put exactly m.size bytes.
        write_tree(e, tree, with_declaration != 0, indent != 0, line_breaks != 0, stack);
        *e.out = '\0';
        return text;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// -------------------------------------------------------------------------------------------------
// Files.

mk_error mk_xml_save_file(const mk_xml_elem* tree, const char* path) {
    if (tree == nullptr || path == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    // Saved files always carry the declaration, two-space indentation and line breaks.
    char* text = mk_xml_write_document(tree, 1, 1, 1);
    // Every failure of mk_xml_write_document, an unnamed element included, is reported as
    // MK_ERR_PROTOCOL_NOMEM.
    if (text == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    size_t length = std::strlen(text);
    size_t path_len = std::strlen(path);
    // Room for the path, ".tmp" and its terminator: "a.xml" (5 bytes) needs 10 for "a.xml.tmp".
    auto* temp = static_cast<char*>(mk_mem_alloc(path_len + 5));
    if (temp == nullptr) {
        mk_mem_free(text);
        return MK_ERR_PROTOCOL_NOMEM;
    }
    std::memcpy(temp, path, path_len);
    std::memcpy(temp + path_len, ".tmp", 5);

    // The document holds the user's registration: the replacement's temporary file is its owner's
    // only from the moment it exists.
    mk_error err = MK_OK;
    // The final path and the temporary name go to the host together; writing and commit or abandon
    // happen in write_replacement.
    mk_host_handle h = mk_host_replace_open(0, path, temp, MK_HOST_WRITE);
    if (h == MK_HOST_NO_HANDLE) {
        mk_host_take_error(0);
        err = MK_FS_ERR_IO;
    } else {
        err = write_replacement(h, text, length);
    }
    // Both buffers are freed whether the open and the write succeeded or not.
    mk_mem_free(temp);
    mk_mem_free(text);
    return err;
}
