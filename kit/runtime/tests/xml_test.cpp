/*
 * Drives the kit's XML element tree through gtest: parsing a buffer into a tree, reading names,
 * text, attributes and children back, editing them, writing the tree as text, and saving or
 * loading it as a file. Each test starts with mk_mem_init and ends with tree_ freed before
 * mk_mem_shutdown, so any tree a test builds outside tree_ is the test's own to free. The parse
 * helper frees the previous tree before each parse, so one test can parse many documents into
 * tree_. A final section generates random documents inside the grammar the parser accepts and
 * checks the trees against libxml2, both for the generated text and for what the kit writes back.
 */
#include "kit/runtime/xml.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kit/runtime/fs.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/mem.h"
#include "testing/tempdir.h"

namespace {

using fixture::read_file;

// Fixture for every test here: tree_ is the only tree it owns, which parse replaces and TearDown
// frees.
class Xml : public ::testing::Test {
  protected:
    // The allocator starts first so every allocation made by the xml calls goes through it.
    void SetUp() override { mk_mem_init(); }
    // The tree is freed before the allocator shuts down, since its memory came from that
    // allocator.
    void TearDown() override {
        mk_xml_elem_free(tree_);
        mk_mem_shutdown();
    }
    // mk_xml_elem_free_ref frees and nulls tree_ first, so a failed parse leaves tree_ null, which
    // RefusesMalformedDocuments checks; exactly text.size() bytes are parsed.
    mk_error parse(const std::string& text, const mk_xml_skip_list* skip = nullptr) {
        mk_xml_elem_free_ref(&tree_);
        return mk_xml_elem_parse_buffer(text.data(), text.size(), skip, &tree_);
    }
    // By default there is no declaration, but indentation and line breaks are on; a null result
    // becomes the string "<null>" so failures compare as text, and the written buffer is copied
    // before it is released with mk_mem_free.
    std::string write(const mk_xml_elem* e, int decl = 0, int indent = 1, int breaks = 1) {
        char* text = mk_xml_write_document(e, decl, indent, breaks);
        std::string s = text ? text : "<null>";
        mk_mem_free(text);
        return s;
    }
    // Owned by the fixture; tests may assign trees to it directly so TearDown frees them.
    mk_xml_elem* tree_ = nullptr;
};

const char* value_or(const char* v) { return v ? v : "<none>"; }

TEST_F(Xml, ParsesValuesAndReferences) {
    // The cases show that leading blanks are dropped while trailing ones stay, all-blank text
    // counts as none, the five predefined entities and decimal or lowercase-x hex references
    // become UTF-8, and any other sequence starting with & is kept exactly as written.
    struct Case {
        const char* doc;
        const char* value;
    } cases[] = {
        {"<A>x</A>", "x"},
        {"<A>  \n\t </A>", "<none>"},
        {"<A>  lead and trail  </A>", "lead and trail  "},
        {"<A>1 &lt; 2 &gt; 0 &amp; &apos;&quot;</A>", "1 < 2 > 0 & '\""},
        {"<A>&#x263A;</A>", "\xE2\x98\xBA"},
        {"<A>&#65;&#x10FFFF;</A>", "A\xF4\x8F\xBF\xBF"},
        {"<A>&foo; & &LT; &#; &#x; &#65 &#X41;</A>", "&foo; & &LT; &#; &#x; &#65 &#X41;"},
        // References that name no character produce nothing; long digit runs do not wrap around.
        {"<A>a&#0;b&#xD800;c&#x110000;d&#4294967361;e&#x0000000000000041;</A>", "abcdeA"},
        {"<A>&#0;</A>", "<none>"},
    };
    for (const Case& c : cases) {
        // ASSERT ends the test at the first document that fails to parse; streaming the document
        // names the failing case.
        ASSERT_EQ(parse(c.doc), 0u) << c.doc;
        EXPECT_STREQ(value_or(mk_xml_elem_value(tree_)), c.value) << c.doc;
    }
}

TEST_F(Xml, ParsesDeclarationAttributesAndChildren) {
    // The declaration in front of the root is accepted and skipped; the root keeps its attribute
    // and its text.
    ASSERT_EQ(parse("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<A b=\"1\">x</A>"), 0u);
    EXPECT_STREQ(mk_xml_elem_name(tree_), "A");
    EXPECT_STREQ(mk_xml_elem_get_attr(tree_, "b"), "1");
    EXPECT_STREQ(mk_xml_elem_value(tree_), "x");

    // The value v1 is accepted without quotes; the repeated a replaces the first value and its
    // place, so the order becomes b, a, c; the blanks between children leave the root with no
    // value.
    ASSERT_EQ(parse("<R a=v1 b=\"x &amp; y\" a=\"v2\" e=\"\" c=\"&lt;\"><S/><T>t</T>\n<S k=\"1\"/></R>"), 0u);
    ASSERT_EQ(mk_xml_elem_attr_count(tree_), 3u);  // a replaced (moves to the end), e not kept
    EXPECT_STREQ(mk_xml_elem_attr_name_at(tree_, 0), "b");
    EXPECT_STREQ(mk_xml_elem_attr_value_at(tree_, 0), "x & y");
    EXPECT_STREQ(mk_xml_elem_attr_name_at(tree_, 1), "a");
    EXPECT_STREQ(mk_xml_elem_attr_value_at(tree_, 1), "v2");
    EXPECT_STREQ(mk_xml_elem_attr_value_at(tree_, 2), "<");
    EXPECT_EQ(mk_xml_elem_value(tree_), nullptr);
    EXPECT_EQ(mk_xml_elem_child_count(tree_), 3u);
    // The path finds the first child named T.
    EXPECT_STREQ(mk_xml_elem_value_at_path(tree_, "T"), "t");
    // child_at counts from zero, so index 2 is the second S.
    EXPECT_STREQ(mk_xml_elem_get_attr(mk_xml_elem_child_at(tree_, 2), "k"), "1");

    // Blanks before the root are skipped and anything after the root closes is never read.
    ASSERT_EQ(parse("  <Solo z=\"1\"/>trailing junk < ignored"), 0u);
    EXPECT_STREQ(mk_xml_elem_name(tree_), "Solo");
    EXPECT_EQ(mk_xml_elem_value(tree_), nullptr);
    EXPECT_EQ(mk_xml_elem_child_count(tree_), 0u);

    // A text run after a self-closing child is the parent's text like any other.
    ASSERT_EQ(parse("<A><B/>1 &lt; 2, ok</A>"), 0u);
    // Compare "<A>x<B/>y</A>" below: one text run per element is accepted, a second one is
    // refused.
    EXPECT_STREQ(mk_xml_elem_value(tree_), "1 < 2, ok");
}

TEST_F(Xml, RefusesMalformedDocuments) {
    struct Case {
        const char* doc;
        mk_error code;
    } cases[] = {
        {"<A>x</a>", MK_ERR_XML_MALFORMED},
        {"<A>", MK_ERR_XML_TRUNCATED},
        {"<A><B>x</B>", MK_ERR_XML_TRUNCATED},
        {"<A b=\"open", MK_ERR_XML_TRUNCATED},
        {"<A>x<B/>y</A>", MK_ERR_XML_MALFORMED},
        {"<my-name/>", MK_ERR_XML_BAD_CHAR},
        {"<a:b/>", MK_ERR_XML_BAD_CHAR},
        {"<A.b/>", MK_ERR_XML_BAD_CHAR},
        {"<\xC3\xA4/>", MK_ERR_XML_BAD_CHAR},
        {"x<A/>", MK_ERR_XML_MALFORMED},
        {"   ", MK_ERR_XML_MALFORMED},
        {"<?php ?><A/>", MK_ERR_XML_MALFORMED},
        {"<?xml version=\"1.0\"><A/>", MK_ERR_XML_MALFORMED},
        {"<?xml ?>  ", MK_ERR_XML_MALFORMED},
        {"</A>", MK_ERR_XML_MALFORMED},
        {"<A b></A>", MK_ERR_XML_MALFORMED},
        {"<A b=></A>", MK_ERR_XML_MALFORMED},
        {"<\"A\"></A>", MK_ERR_XML_MALFORMED},
        {"<A \"b\"=\"1\"></A>", MK_ERR_XML_MALFORMED},
        {"<A></\"A\"></A>", MK_ERR_XML_MALFORMED},
        {"<A></A b>", MK_ERR_XML_MALFORMED},
    };
    // The cases show that closing tags must match case-sensitively, input ending inside an element
    // or an attribute is TRUNCATED, names with '-', ':', '.' or non-ASCII bytes are BAD_CHAR, and
    // text before the root, an empty document, a processing instruction other than the
    // declaration, an unclosed declaration, a declaration without a root, or an attribute without
    // a value or with a quoted name are MALFORMED.
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.doc), c.code) << c.doc;
        // Every refused document leaves no tree behind.
        EXPECT_EQ(tree_, nullptr) << c.doc;
    }
    // out starts at a non-null dummy so the next check shows that a refused call still clears it.
    mk_xml_elem* out = reinterpret_cast<mk_xml_elem*>(1);
    // A zero length is a bad argument even though the buffer pointer is valid.
    EXPECT_EQ(mk_xml_elem_parse_buffer("<A/>", 0, nullptr, &out), MK_ERR_XML_BAD_ARG);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(mk_xml_elem_parse_text(nullptr, nullptr, &out), MK_ERR_XML_BAD_ARG);
    EXPECT_EQ(mk_xml_elem_parse_text("<A/>", nullptr, nullptr), MK_ERR_XML_BAD_ARG);
}

TEST_F(Xml, SkipListDropsWholeSubtrees) {
    const char* names[] = {"EXTRA"};
    // The initializer order gives the count first and then the names array.
    mk_xml_skip_list skip{1, names};
    ASSERT_EQ(parse("<R><EXTRA a=\"1\"><X><EXTRA/><Y>t</Y></X><EXTRA b=\"2\"/></EXTRA>"
                    "<extra/><Extra k=\"v\"/><EXTRAS/><EXT/><Next>n</Next></R>",
                    &skip),
              0u);
    // Only EXTRAS, EXT and Next remain, so extra and Extra were dropped as well: matching ignores
    // letter case, and each skipped element takes its whole subtree, nested EXTRA included.
    ASSERT_EQ(mk_xml_elem_child_count(tree_), 3u);
    EXPECT_STREQ(mk_xml_child_name_at(tree_, 0), "EXTRAS");  // names match whole, not as prefixes
    EXPECT_STREQ(mk_xml_child_name_at(tree_, 1), "EXT");
    EXPECT_STREQ(mk_xml_elem_value_at_path(tree_, "Next"), "n");

    // When the root itself is skipped, the parse succeeds and yields no tree at all, so callers
    // must handle a null result.
    ASSERT_EQ(parse("<extra><A/></extra>", &skip), 0u);
    EXPECT_EQ(tree_, nullptr);

    // A skip cut short by a broken document leaves nothing behind for the next parse.
    EXPECT_NE(parse("<R><EXTRA><A>", &skip), 0u);
    // Without a list every EXTRA is kept, which shows the interrupted skip left no state behind.
    ASSERT_EQ(parse("<R><EXTRA/><EXTRA>x</EXTRA><B/></R>"), 0u);
    EXPECT_EQ(mk_xml_elem_child_count(tree_), 3u);
    mk_xml_skip_list empty{0, nullptr};
    // An empty list skips nothing.
    ASSERT_EQ(parse("<R><EXTRA/></R>", &empty), 0u);
    EXPECT_EQ(mk_xml_elem_child_count(tree_), 1u);
}

TEST_F(Xml, HostileShapesFailCleanlyOrStayLinear) {
    // Builds depth opening tags followed by the same number of closing tags.
    auto nested = [](size_t depth) {
        std::string s;
        for (size_t i = 0; i < depth; ++i) s += "<a>";
        for (size_t i = 0; i < depth; ++i) s += "</a>";
        return s;
    };
    // MK_XML_MAX_DEPTH levels are allowed, and one more is refused.
    EXPECT_EQ(parse(nested(MK_XML_MAX_DEPTH)), 0u);
    EXPECT_EQ(parse(nested(MK_XML_MAX_DEPTH + 1)), MK_ERR_XML_MALFORMED);
    // A run of two million '<' and a million-level nesting must both return MALFORMED, the same
    // code as one level past the limit.
    EXPECT_EQ(parse(std::string(2000000, '<')), MK_ERR_XML_MALFORMED);
    EXPECT_EQ(parse(nested(1000000)), MK_ERR_XML_MALFORMED);

    // 200,000 siblings: quadratic appends would take minutes.
    std::string wide = "<R>";
    for (int i = 0; i < 200000; ++i) wide += "<c a=\"1\">v</c>";
    wide += "</R>";
    // Only the parse and the count are timed, against a ten-second bound.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(parse(wide), 0u);
    EXPECT_EQ(mk_xml_elem_child_count(tree_), 200000u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(Xml, DeepTreesBuiltInCodeAreWalkedWithoutRecursion) {
    // The root has no text; each of the 300,000 descendants holds "v" and has exactly one child,
    // except the last.
    mk_xml_elem* root = mk_xml_elem_create("d", nullptr);
    mk_xml_elem* cur = root;
    for (int i = 0; i < 300000; ++i) {
        mk_xml_elem* child = mk_xml_elem_create("d", "v");
        mk_xml_elem_append_child(cur, child);
        cur = child;
    }
    // The second argument 1 asks for a deep copy, as the shallow copy made with 0 in
    // ChildrenIterationAndRemoval shows.
    mk_xml_elem* copy = mk_xml_elem_copy(root, 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(mk_xml_elem_equal(root, copy));
    // cur is the deepest element, so this change can only be seen if the comparison walks to the
    // bottom of the chain.
    mk_xml_elem_set_value(cur, "changed");
    EXPECT_FALSE(mk_xml_elem_equal(root, copy));
    // The call asks for a declaration and line breaks without indentation; only a non-null result
    // is checked.
    char* text = mk_xml_write_document(root, 1, 0, 1);
    ASSERT_NE(text, nullptr);
    mk_mem_free(text);
    // The root and the copy are separate trees, and each is freed once.
    mk_xml_elem_free(root);
    mk_xml_elem_free(copy);
}

TEST_F(Xml, WritesTheDocumentLayout) {
    mk_xml_elem* a = mk_xml_elem_create("A", "val");
    mk_xml_elem* b = mk_xml_elem_create("B", "x<y");
    // The value holds both quote kinds, &, < and >, so every attribute escape gets exercised.
    mk_xml_elem_set_attr(b, "q", "\"it's\" & <more>");
    mk_xml_elem_append_child(a, b);
    mk_xml_elem_append_child(b, mk_xml_elem_create("C", nullptr));
    // With indentation each level adds two spaces, an element with children puts its text on its
    // own line, and an empty element is written as an open and close pair; attribute values escape
    // all five special characters, and the text escapes its '<'.
    EXPECT_EQ(write(a),
              "<A>\n  val\n  <B q=\"&quot;it&apos;s&quot; &amp; &lt;more&gt;\">\n    x&lt;y\n"
              "    <C></C>\n  </B>\n</A>\n");
    // With a declaration but no indentation or breaks, everything sits on one line, including the
    // join between the declaration and the root.
    EXPECT_EQ(write(a, 1, 0, 0),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><A>val<B q=\"&quot;it&apos;s&quot; "
              "&amp; &lt;more&gt;\">x&lt;y<C></C></B></A>");
    // Writing a subtree starts at that element alone.
    EXPECT_EQ(write(mk_xml_elem_child_at(b, 0), 0, 0, 0), "<C></C>");
    EXPECT_EQ(write(nullptr), "<null>");
    // An element that was never named cannot be written.
    mk_xml_elem* unnamed = mk_xml_elem_alloc();
    // The unnamed element sits deep inside the tree, yet the whole write fails.
    mk_xml_elem_append_child(mk_xml_elem_child_at(b, 0), unnamed);
    EXPECT_EQ(write(a), "<null>");
    // Flag 1 also frees the removed element, which restores the tree before the round trip.
    mk_xml_elem_remove_child(mk_xml_elem_child_at(b, 0), unnamed, 1);

    // A written tree reads back equal (without indentation: a text in front of children keeps the
    // line break and indentation that follow it).
    std::string text = write(a, 1, 0, 0);
    ASSERT_EQ(parse(text), 0u);
    EXPECT_TRUE(mk_xml_elem_equal(a, tree_));
    // a was never tree_, so the test frees it here.
    mk_xml_elem_free(a);
}

TEST_F(Xml, AttributesAndPaths) {
    // Empty text counts as no text, so the value reads as null.
    tree_ = mk_xml_elem_create("R", "");
    EXPECT_EQ(mk_xml_elem_value(tree_), nullptr);
    // An empty name is refused with a null element.
    EXPECT_EQ(mk_xml_elem_create("", "x"), nullptr);
    EXPECT_EQ(mk_xml_elem_set_attr(tree_, "", "x"), MK_ERR_XML_BAD_ARG);
    EXPECT_EQ(mk_xml_elem_set_attr(nullptr, "a", "x"), MK_ERR_XML_BAD_ARG);
    EXPECT_EQ(mk_xml_elem_set_attr(tree_, "a", "1"), 0u);
    EXPECT_EQ(mk_xml_elem_set_attr(tree_, "ab", "2"), 0u);
    // Setting an existing name replaces it and moves it behind ab, so index 0 becomes ab; the
    // number is written in decimal, and the most negative 32-bit value checks the sign and the
    // full magnitude.
    EXPECT_EQ(mk_xml_elem_set_attr_long(tree_, "a", -2147483647 - 1), 0u);
    EXPECT_STREQ(mk_xml_elem_attr_name_at(tree_, 0), "ab");
    EXPECT_STREQ(mk_xml_elem_get_attr(tree_, "a"), "-2147483648");
    // Attribute lookup is case-sensitive.
    EXPECT_EQ(mk_xml_elem_get_attr(tree_, "A"), nullptr);
    // A null value removes the attribute; one remains, and index 1 is past the end.
    EXPECT_EQ(mk_xml_elem_set_attr(tree_, "ab", nullptr), 0u);
    EXPECT_EQ(mk_xml_elem_attr_count(tree_), 1u);
    EXPECT_EQ(mk_xml_elem_attr_name_at(tree_, 1), nullptr);

    // With the create flag 0, a path that does not exist is NO_PATH, and nothing is added along
    // the way.
    EXPECT_EQ(mk_xml_elem_set_value_at_path(tree_, "A/B/C", "v", 0), MK_ERR_XML_NO_PATH);
    EXPECT_EQ(mk_xml_elem_child_count(tree_), 0u);
    // Empty paths, a leading or trailing slash and empty segments are refused even with create
    // set, and none of them adds an element.
    for (const char* bad : {"", "/A", "A//B", "A/B/"}) {
        EXPECT_EQ(mk_xml_elem_set_value_at_path(tree_, bad, "v", 1), MK_ERR_XML_BAD_ARG) << bad;
    }
    EXPECT_EQ(mk_xml_elem_child_count(tree_), 0u);
    // With create set to 1, every missing level is made.
    EXPECT_EQ(mk_xml_elem_set_value_at_path(tree_, "A/B/C", "v", 1), 0u);
    EXPECT_STREQ(mk_xml_elem_value_at_path(tree_, "A/B/C"), "v");
    // Flag 0 is enough because the path now exists; 4294967295 is written in decimal with no sign.
    EXPECT_EQ(mk_xml_elem_set_uint_at_path(tree_, "A/B/C", 4294967295u, 0), 0u);
    EXPECT_STREQ(mk_xml_elem_value_at_path(tree_, "A/B/C"), "4294967295");
    // The existing A is reused rather than duplicated, so A now holds B and D.
    EXPECT_EQ(mk_xml_elem_set_value_at_path(tree_, "A/D", "d", 1), 0u);
    EXPECT_EQ(mk_xml_elem_child_count(mk_xml_elem_find_child(tree_, "A")), 2u);
    EXPECT_EQ(mk_xml_elem_value_at_path(tree_, "A/X"), nullptr);
    EXPECT_EQ(mk_xml_elem_value_at_path(tree_, ""), nullptr);  // the root has no text
    mk_xml_elem_set_value(tree_, "root");
    EXPECT_STREQ(mk_xml_elem_value_at_path(tree_, ""), "root");
}

TEST_F(Xml, ChildrenIterationAndRemoval) {
    ASSERT_EQ(parse("<R><t>1</t><u/><t>2</t><t>3</t></R>"), 0u);
    // Only direct children named t are counted; the u between them is skipped.
    EXPECT_EQ(mk_xml_elem_count_named(tree_, "t"), 3u);
    // The cursor holds the walk's place between calls: after the last match it reads 0, and a
    // cursor at 0 yields nothing more.
    mk_xml_cursor cursor = MK_XML_CURSOR_START;
    std::string seen;
    while (mk_xml_elem* c = mk_xml_elem_next_named(tree_, "t", &cursor)) seen += mk_xml_elem_value(c);
    EXPECT_EQ(seen, "123");
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(mk_xml_elem_next_named(tree_, "t", &cursor), nullptr);

    mk_xml_elem* u = mk_xml_elem_find_child(tree_, "u");
    // stranger has the same name as a child but is a different element; removal goes by identity
    // and answers NO_PATH.
    mk_xml_elem* stranger = mk_xml_elem_create("u", nullptr);
    EXPECT_EQ(mk_xml_elem_remove_child(tree_, stranger, 1), MK_ERR_XML_NO_PATH);
    mk_xml_elem_free(stranger);
    // Flag 1 detaches and frees u, so u must not be used afterwards.
    EXPECT_EQ(mk_xml_elem_remove_child(tree_, u, 1), 0u);
    EXPECT_EQ(mk_xml_elem_child_count(tree_), 3u);
    mk_xml_elem* first = mk_xml_elem_child_at(tree_, 0);
    // Flag 0 only detaches: first stays alive with no sibling link and can be appended again, this
    // time landing last.
    EXPECT_EQ(mk_xml_elem_remove_child(tree_, first, 0), 0u);
    EXPECT_EQ(mk_xml_elem_next_sibling(first), nullptr);
    mk_xml_elem_append_child(tree_, first);
    EXPECT_STREQ(mk_xml_elem_value(mk_xml_elem_child_at(tree_, 2)), "1");

    // Flag 0 copies the element without its children.
    mk_xml_elem* shallow = mk_xml_elem_copy(tree_, 0);
    EXPECT_EQ(mk_xml_elem_child_count(shallow), 0u);
    // free_ref frees the element and nulls the caller's pointer.
    mk_xml_elem_free_ref(&shallow);
    EXPECT_EQ(shallow, nullptr);

    mk_xml_elem* out = nullptr;
    // The chained form passes a nonzero incoming error through unchanged and creates nothing,
    // leaving out null.
    EXPECT_EQ(mk_xml_add_new_child(tree_, 0x90030001u, "n", "v", &out), 0x90030001u);
    EXPECT_EQ(out, nullptr);
    // With 0 coming in, the new child is appended at the end, at index 3.
    EXPECT_EQ(mk_xml_add_new_child(tree_, 0, "n", "v", &out), 0u);
    EXPECT_EQ(mk_xml_elem_child_at(tree_, 3), out);
    // The attribute setter follows the same rule: error 7 passes through and no attribute is set.
    EXPECT_EQ(mk_xml_set_attribute_chained(out, 7, "a", "b"), 7u);
    EXPECT_EQ(mk_xml_elem_attr_count(out), 0u);
}

TEST_F(Xml, ConvenienceLayerAndRenaming) {
    // mk_xml_parse takes only a string and the output, with no length argument.
    ASSERT_EQ(mk_xml_parse("<R a=\"1\"><A>x</A><B><C>y</C></B></R>", &tree_), 0u);
    // The getters, each against what the element layer answers.
    mk_xml_elem* b = mk_xml_elem_find_child(tree_, "B");
    // Each row holds a wrapper's result next to the element layer's answer, compared as pointers.
    struct Getter {
        const char* what;
        const void* got;
        const void* want;
    } getters[] = {
        {"find_child", mk_xml_find_child(tree_, "B"), b},
        {"child_at", mk_xml_child_at(tree_, 1), b},
        {"child_at past the end", mk_xml_child_at(tree_, 2), nullptr},
    };
    for (const Getter& g : getters) EXPECT_EQ(g.got, g.want) << g.what;
    EXPECT_EQ(mk_xml_child_count(tree_), 2u);
    EXPECT_STREQ(mk_xml_child_name_at(tree_, 0), "A");
    EXPECT_STREQ(mk_xml_node_name(b), "B");
    EXPECT_STREQ(mk_xml_node_text(mk_xml_child_at(tree_, 0)), "x");
    EXPECT_STREQ(mk_xml_text_at_path(tree_, "B/C"), "y");
    EXPECT_STREQ(mk_xml_get_attribute(tree_, "a"), "1");
    EXPECT_EQ(mk_xml_set_attribute(tree_, "a", "2"), 0u);
    EXPECT_EQ(mk_xml_set_attribute(tree_, "", "2"), MK_ERR_XML_BAD_ARG);
    // This parse goes into b rather than tree_, so tree_ is left untouched by the failure.
    EXPECT_EQ(mk_xml_parse("<R>", &b), MK_ERR_XML_TRUNCATED);

    // Appending and removing answer the element layer's result.
    mk_xml_elem* d = mk_xml_new_node("D", "z");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(mk_xml_new_node("", "z"), nullptr);
    EXPECT_EQ(mk_xml_append_child(nullptr, d), MK_ERR_XML_BAD_ARG);  // d stays ours
    EXPECT_EQ(mk_xml_append_child(tree_, d), 0u);
    mk_xml_elem* stranger = mk_xml_new_node("S", nullptr);
    EXPECT_EQ(mk_xml_remove_child(tree_, stranger, 1), MK_ERR_XML_NO_PATH);
    mk_xml_free_node(stranger);
    // Flag 1 removes and frees A, so the written text below holds only B and D.
    EXPECT_EQ(mk_xml_remove_child(tree_, mk_xml_find_child(tree_, "A"), 1), 0u);

    // Renaming, and the written text of the result and of its deep copy.
    EXPECT_EQ(mk_xml_elem_set_name(tree_, "Root"), 0u);
    EXPECT_EQ(mk_xml_elem_set_name(tree_, ""), MK_ERR_XML_BAD_ARG);
    EXPECT_EQ(mk_xml_elem_set_name(tree_, nullptr), MK_ERR_XML_BAD_ARG);
    EXPECT_EQ(mk_xml_elem_set_name(nullptr, "X"), MK_ERR_XML_BAD_ARG);
    const std::string want = "<Root a=\"2\"><B><C>y</C></B><D>z</D></Root>";
    // to_text takes the same three flags as write.
    char* text = mk_xml_to_text(tree_, 0, 0, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), want);
    mk_mem_free(text);
    // Flag 1 makes the clone deep, so it writes the same text; free_tree then nulls the pointer.
    mk_xml_elem* copy = mk_xml_clone(tree_, 1);
    EXPECT_EQ(write(copy, 0, 0, 0), want);
    mk_xml_free_tree(&copy);
    EXPECT_EQ(copy, nullptr);
}

TEST_F(Xml, SaveReplacesTheFileWholeAndLoadReadsItBack) {
    // The file layer must be started before saving or loading, and it is shut down at the end of
    // the test.
    ASSERT_EQ(mk_fs_init(), 0u);
    const fixture::TempDir folder;
    const std::string& dir = folder.path();
    std::string path = folder.file("vuvov.reg");
    // The file already exists with other content, so the save has to replace it whole.
    std::ofstream(path) << "old registration";

    ASSERT_EQ(parse("<VALIDATION><USER id=\"7\">a &amp; b</USER></VALIDATION>"), 0u);
    ASSERT_EQ(mk_xml_save_file(tree_, path.c_str()), 0u);
    // A saved file always has the declaration, two-space indentation and line breaks; an element
    // without children keeps its text on the tag's line.
    EXPECT_EQ(read_file(path),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<VALIDATION>\n"
              "  <USER id=\"7\">a &amp; b</USER>\n</VALIDATION>\n");
    // No path.tmp remains after a successful save.
    EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The saved file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    mk_xml_elem* loaded = nullptr;
    ASSERT_EQ(mk_xml_load_file(&loaded, path.c_str()), 0u);
    EXPECT_TRUE(mk_xml_elem_equal(loaded, tree_));
    mk_xml_elem_free(loaded);

    // A write that fails half-way or a refused rename leaves the old file as it was, and no
    // temporary file behind. A folder that cannot be synced after the rename is a failure as well:
    // the new document is in place, but its name may not outlast a power failure.
    std::string before = read_file(path);
    ASSERT_EQ(parse("<VALIDATION><USER id=\"8\"/></VALIDATION>"), 0u);
    // Each row injects one host fault and says whether the new document should reach the final
    // name; only the fault kind is read by this test.
    const struct {
        const char* what;
        mk_host_fault fault;
        bool renamed;
    } failures[] = {
        {"a short write", {MK_HOST_FAULT_SHORT_WRITE, 0, 10, false}, false},
        {"the rename is refused", {MK_HOST_FAULT_RENAME, 0, 0, false}, false},
        {"the folder sync fails", {MK_HOST_FAULT_FOLDER_SYNC, 0, 0, false}, true},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        // The fault is set just before the save and cleared right after, so the checks that follow
        // run without it.
        mk_host_fault_set(&f.fault);
        EXPECT_EQ(mk_xml_save_file(tree_, path.c_str()), MK_FS_ERR_IO);
        mk_host_fault_set(nullptr);
        // After a completed rename the file holds the new document; otherwise it still has the old
        // bytes.
        if (f.renamed) {
            ASSERT_EQ(mk_xml_load_file(&loaded, path.c_str()), 0u);
            EXPECT_TRUE(mk_xml_elem_equal(loaded, tree_));
            mk_xml_elem_free(loaded);
        } else {
            EXPECT_EQ(read_file(path), before);
        }
        EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
    }
    // Restores the old text and tree for the checks that follow.
    std::ofstream(path) << before;
    ASSERT_EQ(parse("<VALIDATION><USER id=\"7\">a &amp; b</USER></VALIDATION>"), 0u);

    // A stale temporary file readable by others gets the owner-only mode before the text goes in.
    std::ofstream(path + ".tmp") << "stale";
    chmod((path + ".tmp").c_str(), 0644);
    // The same file named with a backslash before its name; the checks on path below show the save
    // wrote to that file.
    std::string backslashed = dir + "\\vuvov.reg";
    ASSERT_EQ(mk_xml_save_file(tree_, backslashed.c_str()), 0u);
    // The text equals before because tree_ holds that document again, and the mode is owner-only
    // despite the stale file's 0644.
    EXPECT_EQ(read_file(path), before);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);

    // A missing folder fails with IO; a missing file is NOT_FOUND and leaves loaded null.
    EXPECT_EQ(mk_xml_save_file(tree_, (dir + "/missing/x.reg").c_str()), MK_FS_ERR_IO);
    EXPECT_EQ(mk_xml_load_file(&loaded, (dir + "/none.reg").c_str()), MK_FS_ERR_NOT_FOUND);
    EXPECT_EQ(loaded, nullptr);
    // Null arguments answer MK_ERR_PROTOCOL_BAD_ARG rather than an xml error code.
    EXPECT_EQ(mk_xml_load_file(nullptr, path.c_str()), MK_ERR_PROTOCOL_BAD_ARG);
    EXPECT_EQ(mk_xml_save_file(nullptr, path.c_str()), MK_ERR_PROTOCOL_BAD_ARG);

    // The text ends at the file's first zero byte.
    std::ofstream(path, std::ios::binary).write("<A>x</A>\0garbage", 16);
    ASSERT_EQ(mk_xml_load_file(&loaded, path.c_str()), 0u);
    EXPECT_STREQ(mk_xml_elem_value(loaded), "x");
    mk_xml_elem_free(loaded);

    mk_fs_shutdown();
}

// ---------------------------------------------------------------------------------------------
// Against libxml2 on documents inside the kit's grammar.

struct Generator {
    // Seeded, so the same seed yields the same documents on every run.
    std::mt19937 rng;
    explicit Generator(uint32_t seed) : rng(seed) {}
    // Uniform in [0, n-1]; n must be at least 1.
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    // Names are 1 to 8 characters: a letter or underscore first, then letters, digits or
    // underscores.
    std::string name() {
        static const char first[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_";
        static const char rest[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_0123456789";
        // sizeof - 1 leaves out the terminating zero of each table.
        std::string s(1, first[pick(sizeof first - 1)]);
        for (uint32_t i = pick(8); i > 0; --i) s += rest[pick(sizeof rest - 1)];
        return s;
    }
    // Text without a leading blank; may contain references and multi-byte characters.
    std::string text(bool in_attribute) {
        static const char* pieces[] = {
            "x",      "Yz",    "42",       " ",         "  ",           "&amp;",    "&lt;", "&gt;", "&quot;",
            "&apos;", "&#65;", "&#x263A;", "&#x1F600;", "\xE3\x81\x82", "\xC3\xA9", "-",    ".",    ":",
            "/",      "=",     "'",        "\t"};
        // Element text starts with "t", so there is no leading blank for the kit to drop.
        std::string s = in_attribute ? "" : "t";
        // pick(6) adds 0 to 5 pieces.
        for (uint32_t i = pick(6); i > 0; --i) {
            const char* p = pieces[pick(sizeof pieces / sizeof *pieces)];
            // Tabs are left out of element text and are only used inside attribute values.
            if (!in_attribute && std::string(p) == "\t") continue;
            s += p;
        }
        if (in_attribute) {
            // An empty value becomes "v", because the kit drops attributes with empty values.
            if (s.empty()) s = "v";
            for (char& c : s) {
                if (c == ' ' || c == '\t') c = '_';  // attribute values are normalised by XML parsers
            }
        }
        return s;
    }
    // Writes one element with up to three distinct attributes, each preceded by either a space or
    // a newline plus indentation, then either closes it at once or adds optional text and up to
    // three children.
    void element(std::string& out, int depth) {
        std::string n = name();
        out += "<" + n;
        std::vector<std::string> used;
        for (uint32_t i = pick(4); i > 0; --i) {
            std::string a = name();
            bool dup = false;
            for (const auto& u : used) dup |= u == a;
            // A repeated name is skipped, since XML forbids duplicate attributes on one element.
            if (dup) continue;
            used.push_back(a);
            out += (pick(2) ? " " : "\n  ") + a + "=\"" + text(true) + "\"";
        }
        // Past depth 6 every element closes, which ends the recursion; otherwise one in four
        // elements is empty, written either self-closing or as an open and close pair.
        if (depth > 6 || pick(4) == 0) {
            out += pick(2) ? "/>" : "></" + n + ">";
            return;
        }
        out += ">";
        uint32_t children = pick(4);
        // Text only comes before the first child, and everything between children is blank, so
        // each element has at most one non-blank run.
        if (children == 0 || pick(3) == 0) out += text(false);
        for (uint32_t i = 0; i < children; ++i) {
            if (pick(2)) out += pick(2) ? "\n" : "\n    ";
            element(out, depth + 1);
        }
        if (pick(2)) out += "\n";
        out += "</" + n + ">";
    }
};

// Takes the element's direct text nodes, skipping blank ones and stripping leading whitespace as
// the kit does; a second non-blank run sets *ok false, because the kit refuses that shape.
std::string libxml_text(xmlNode* n, bool* ok) {
    std::string value;
    bool have = false;
    for (xmlNode* c = n->children; c != nullptr; c = c->next) {
        if (c->type != XML_TEXT_NODE) continue;
        std::string t = reinterpret_cast<const char*>(c->content);
        size_t lead = t.find_first_not_of(" \t\n\v\f\r");
        if (lead == std::string::npos) continue;
        if (have) *ok = false;  // two runs: outside the grammar
        value = t.substr(lead);
        have = true;
    }
    return value;
}

// Compares the kit's element with libxml2's recursively: the name, the text, the attributes in
// order, and the element children in order, skipping libxml2's non-element nodes; both lists must
// end together.
void expect_same(const mk_xml_elem* ours, xmlNode* theirs, const std::string& doc) {
    ASSERT_EQ(std::string(ours->name), reinterpret_cast<const char*>(theirs->name)) << doc;
    bool ok = true;
    std::string text = libxml_text(theirs, &ok);
    ASSERT_TRUE(ok) << doc;
    EXPECT_EQ(std::string(value_or(ours->value)), text.empty() ? "<none>" : text) << doc;
    const mk_xml_attr* a = ours->attributes;
    for (xmlAttr* p = theirs->properties; p != nullptr; p = p->next, a = a ? a->next : nullptr) {
        ASSERT_NE(a, nullptr) << doc;
        // xmlNodeGetContent returns the attribute's decoded value as a new string, which is freed
        // with xmlFree.
        xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNode*>(p));
        EXPECT_EQ(std::string(a->name), reinterpret_cast<const char*>(p->name)) << doc;
        EXPECT_EQ(std::string(a->value), reinterpret_cast<const char*>(v)) << doc;
        xmlFree(v);
    }
    EXPECT_EQ(a, nullptr) << doc;
    const mk_xml_elem* c = ours->first_child;
    for (xmlNode* t = theirs->children; t != nullptr; t = t->next) {
        if (t->type != XML_ELEMENT_NODE) continue;
        ASSERT_NE(c, nullptr) << doc;
        expect_same(c, t, doc);
        c = c->next_sibling;
    }
    EXPECT_EQ(c, nullptr) << doc;
}

TEST_F(Xml, AgreesWithLibxml2OnTheGrammar) {
    // A fixed seed makes any failing document repeat on the next run.
    Generator gen(20261216);
    for (int i = 0; i < 400; ++i) {
        // Half of the documents start with a declaration.
        std::string doc = gen.pick(2) ? "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n" : "";
        gen.element(doc, 0);
        // XML_PARSE_NONET keeps libxml2 off the network; a null result means the generated text is
        // not XML.
        xmlDoc* ref =
            xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "x.xml", "UTF-8", XML_PARSE_NONET);
        ASSERT_NE(ref, nullptr) << doc;
        ASSERT_EQ(parse(doc), 0u) << doc;
        expect_same(tree_, xmlDocGetRootElement(ref), doc);
        xmlFreeDoc(ref);
        // And what we write, libxml2 reads back the same.
        std::string again = write(tree_, 1, 0, 0);
        xmlDoc* ref2 =
            xmlReadMemory(again.data(), static_cast<int>(again.size()), "y.xml", "UTF-8", XML_PARSE_NONET);
        ASSERT_NE(ref2, nullptr) << again;
        expect_same(tree_, xmlDocGetRootElement(ref2), again);
        xmlFreeDoc(ref2);
        // Stops after the first failing document, so the output shows one case.
        if (HasFailure()) break;
    }
}

}  // namespace
