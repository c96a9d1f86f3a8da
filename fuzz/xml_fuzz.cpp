// Parses arbitrary bytes, with or without a skip list (first byte). Whatever parses must write out
// as a document that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/runtime/mem.h"
#include "kit/runtime/xml.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mk_mem_init();
    return 0;
}

// Bit 0 of the first byte turns the skip list on and bits 1 to 3 go to the writer; at least one
// byte of text must follow.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const char* const names[] = {"EXTRA", "skip", "a"};
    const mk_xml_skip_list skip{3, names};
    mk_xml_elem* tree = nullptr;
    mk_error err = mk_xml_elem_parse_buffer(reinterpret_cast<const char*>(data + 1), size - 1,
                                            (data[0] & 1) ? &skip : nullptr, &tree);
    // A failed parse must leave no tree behind.
    if (err != 0 && tree != nullptr) std::abort();
    if (tree == nullptr) return 0;
    char* text = mk_xml_write_document(tree, data[0] & 2, data[0] & 4, data[0] & 8);
    if (text == nullptr) std::abort();
    mk_xml_elem* again = nullptr;
    // The written text must parse again without a skip list; the second tree itself is only freed,
    // not compared.
    if (mk_xml_elem_parse_text(text, nullptr, &again) != 0) std::abort();
    mk_xml_elem* copy = mk_xml_elem_copy(tree, 1);
    // The copy must compare equal to the tree it was made from.
    if (!mk_xml_elem_equal(copy, tree)) std::abort();
    mk_xml_elem_free(copy);
    mk_xml_elem_free(again);
    mk_mem_free(text);
    mk_xml_elem_free(tree);
    return 0;
}
