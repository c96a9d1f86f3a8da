// Opening list databases whose description is incomplete or malformed. The kit case comes first:
// it needs a registry that no earlier open has filled.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kit/localdb/dbheader.h"
#include "kit/localdb/inventory.h"
#include "kit/localdb/lists.h"
#include "kit/localdb/tests/lists_util.h"
#include "kit/localdb/tests/localdb_util.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/startup.h"
#include "kit/runtime/xml.h"

namespace {

// Each test rebuilds list files from the data sources under SONORAK_SOURCE_DIR. It gives them the
// type, owner, stamp, set id and level of the generated mklists.db, so the rebuilt files pass as
// the same set.
class ListSets : public localdb_test::KitFiles {
  protected:
    void SetUp() override {
        KitFiles::SetUp();
        source_ = dbgen::load_list_source(std::string(std::getenv("SONORAK_SOURCE_DIR")) + "/data");
        mk_db_file_header* h = nullptr;
        ASSERT_EQ(mk_db_header_load_file((lists_test::generated_dir() + "/mklists.db").c_str(), &h), MK_OK);
        header_.type = h->type;
        header_.owner = h->owner;
        // The stamp is copied into a std::string before the header is freed, because it points
        // into that header.
        header_.stamp = reinterpret_cast<const char*>(h->stamp);
        header_.set_id = h->set_id;
        header_.level = h->level;
        mk_db_header_free(&h);
    }
    dbgen::DataHeader header_;
    dbgen::ListSource source_;
};

TEST_F(ListSets, KitStartFailsWhenTheHierarchyListSetIsMissing) {
    // The generated files are copied first, then mklists.db is overwritten with a database built
    // without the hierarchy's selector.
    lists_test::copy_generated(dir());
    auto& sets = source_.list_selectors;
    sets.erase(std::remove_if(sets.begin(), sets.end(),
                              [](const dbgen::Selector& s) { return s.name == "GenreDisplayHierarchy"; }),
               sets.end());
    put("mklists.db", dbgen::build_list_database(source_, header_));
    lists_test::install_modules();
    lists_test::KitParams params(dir());
    // The hierarchy keeps no id, so the display start cannot read its header.
    EXPECT_EQ(mk_sdk_init(&params.list), 0x90190004u);
    // The hierarchy got no id, and the lists module reports that it is not started.
    EXPECT_EQ(mk_lists_find_list_id("GenreDisplayHierarchy"), 0u);
    EXPECT_EQ(mk_lists_started(), 0x90190006u);
    mk_sdk_shutdown();
}

// Builds an inventory file with type 20, as the generated inventory has, opens and closes it
// through the inventory module, then starts the lists module on it. TearDown stops the two modules
// in the reverse order before the base teardown.
class OpenedInventory : public ListSets {
  protected:
    void SetUp() override {
        ListSets::SetUp();
        dbgen::DataHeader h = header_;
        h.type = 20;
        const std::string inv = put("elists.inv", dbgen::build_list_inventory(source_, h));
        ASSERT_EQ(mk_list_inventory_init(nullptr), MK_OK);
        mk_host_handle handle = MK_HOST_NO_HANDLE;
        ASSERT_EQ(mk_list_inventory_open_file(&handle, inv.c_str(), 1, 1), MK_OK);
        ASSERT_EQ(mk_list_inventory_close_file(1), MK_OK);
        ASSERT_EQ(mk_lists_module_init(nullptr), MK_OK);
    }
    void TearDown() override {
        mk_lists_module_shutdown();
        mk_list_inventory_shutdown();
        ListSets::TearDown();
    }
};

TEST_F(OpenedInventory, SelectorTables) {
    mk_xml_elem* d = nullptr;
    ASSERT_EQ(mk_xml_elem_parse_text(dbgen::list_description_xml(source_).c_str(), nullptr, &d), MK_OK);
    // The full description is applied first, so every list and map has its selected id before the
    // malformed tables are tried.
    ASSERT_EQ(mk_list_inventory_apply_description(d), MK_OK);
    mk_xml_elem_free_ref(&d);
    struct Case {
        const char* xml;
        mk_error result;
    } cases[] = {
        {"<T><LIST_SET LIST_TYPE=\"Nope\"><SELECTOR_VALUE DEFAULT=\"Y\" LIST_ID=\"1\"/></LIST_SET></T>",
         0x90190004u},
        {"<T><LIST_SET LIST_TYPE=\"Genre\"><SELECTOR_VALUE DEFAULT=\"Y\" "
         "LIST_ID=\"4294967296\"/></LIST_SET></T>",
         0x90190701u},
        {"<T><LIST_SET LIST_TYPE=\"Genre\"><SELECTOR_VALUE DEFAULT=\"Y\" LIST_ID=\"12a\"/></LIST_SET></T>",
         0x90190701u},
        {"<T><LIST_SET LIST_TYPE=\"Genre\"><SELECTOR_VALUE DEFAULT=\"Y\" LIST_ID=\"\"/></LIST_SET></T>",
         0x90190701u},
        {"<T><LIST_SET LIST_TYPE=\"Genre\"></LIST_SET></T>", 0x90190701u},
        {"<T><LIST_SET><SELECTOR_VALUE DEFAULT=\"Y\" LIST_ID=\"1\"/></LIST_SET></T>", 0x90190701u},
        {"<T><LIST_SET LIST_TYPE=\"GenreDisplayHierarchy\"><SELECTOR_VALUE DEFAULT=\"Y\" "
         "LIST_ID=\"1\"/></LIST_SET></T>",
         0x90190701u},
        // Nothing qualifies: the ids stay as they are.
        {"<T><LIST_SET LIST_TYPE=\"Genre\"><SELECTOR_VALUE LIST_ID=\"1\"/></LIST_SET><OTHER/></T>", MK_OK},
        {"<T><LIST_SET LIST_TYPE=\"GenreDisplayHierarchy\"><SELECTOR_VALUE LIST_IDENT=\"xyz\" LIST_ID=\"1\"/>"
         "<SELECTOR_VALUE LIST_IDENT=\"JPS\" LIST_ID=\"4294967295\"/></LIST_SET></T>",
         MK_OK},
    };
    const uint32_t genre = mk_lists_find_list_id("Genre");
    for (const Case& c : cases) {
        mk_xml_elem* t = nullptr;
        ASSERT_EQ(mk_xml_elem_parse_text(c.xml, nullptr, &t), MK_OK) << c.xml;
        EXPECT_EQ(mk_lists_apply_list_selectors(t), c.result) << c.xml;
        mk_xml_elem_free_ref(&t);
    }
    // None of the cases changed Genre's id from the one set by the full description.
    EXPECT_EQ(mk_lists_find_list_id("Genre"), genre);
    // Of the two hierarchy entries only the JPS one was taken, which puts the largest 32-bit value
    // in the registry.
    EXPECT_EQ(mk_lists_find_list_id("GenreDisplayHierarchy"), 4294967295u);

    mk_xml_elem* t = nullptr;
    ASSERT_EQ(mk_xml_elem_parse_text("<T><MAP_SET MAP_NAME=\"ZZZGEN_V1_TO_V2_MUSIC_GENRE_MAP\">"
                                     "<SELECTOR_VALUE DEFAULT=\"y\" MAP_ID=\"77\"/></MAP_SET></T>",
                                     nullptr, &t),
              MK_OK);
    // A lowercase "y" is accepted as DEFAULT for a map selector.
    EXPECT_EQ(mk_lists_apply_map_selectors(t), MK_OK);
    EXPECT_EQ(mk_lists_find_map("ZZZGEN_V1_TO_V2_MUSIC_GENRE_MAP"), 77u);
    mk_xml_elem_free_ref(&t);
    EXPECT_EQ(mk_lists_apply_map_selectors(nullptr), 0x90190701u);
}

TEST_F(OpenedInventory, DatabaseWithoutDescriptionChunkFailsWithTheParsersCode) {
    dbgen::MkdbOptions o;
    o.format_word = 0x050C;
    o.indexes = {dbgen::IndexSpec{3, 5, 0, 0}, dbgen::IndexSpec{3, 5, 0, 0}};
    o.page_size = 256;
    // The header's size word points at the end of the blob: there is no chunk to find.
    const std::string p = put("mklists.db", dbgen::build_mkdb_with_header(o, header_, {}));
    mk_xml_elem* none = nullptr;
    // The expected code is taken from the parser itself on empty input rather than written down,
    // and it must be a failure.
    const mk_error empty_input = mk_xml_elem_parse_buffer("", 0, nullptr, &none);
    ASSERT_NE(empty_input, MK_OK);
    // db starts non-null so the test sees that the failed open writes null to it.
    mk_db* db = reinterpret_cast<mk_db*>(1);
    EXPECT_EQ(mk_lists_open_database(&db, p.c_str(), 1, 1), empty_input);
    EXPECT_EQ(db, nullptr);
    mk_list_elem* e = nullptr;
    // After the failed open, element lookups fail with the code that mk_lists_started gives when
    // lists are not started.
    EXPECT_EQ(mk_lists_get_element(65557, 1, &e), 0x90190006u);
    EXPECT_EQ(mk_lists_open_database(&db, p.c_str(), 1, 3), 0x90190004u);
}

// A list database in one file: the data-file header and a LIST chunk with `xml` in its user blob,
// and `records` in its two indexes.
dbgen::Bytes list_database(const dbgen::DataHeader& header, const std::string& xml,
                           const std::vector<dbgen::Record>& records) {
    // Same layout as the generated mklists.db: format word 0x050C, two indexes of kind 3 with
    // transform 5, 256-byte pages.
    dbgen::MkdbOptions o;
    o.format_word = 0x050C;
    o.indexes = {dbgen::IndexSpec{3, 5, 0, 0}, dbgen::IndexSpec{3, 5, 0, 0}};
    o.page_size = 256;
    o.has_blob = true;
    o.blob = dbgen::build_data_header(header);
    // The chunk header is 8 bytes: the big-endian chunk type and then the big-endian length of the
    // XML that follows.
    dbgen::Bytes chunk(8);
    dbgen::put_be32(chunk, 0, MK_CHUNK_LIST);
    dbgen::put_be32(chunk, 4, static_cast<uint32_t>(xml.size()));
    o.blob.insert(o.blob.end(), chunk.begin(), chunk.end());
    o.blob.insert(o.blob.end(), xml.begin(), xml.end());
    return dbgen::build_mkdb(o, records);
}

// The record has two key slots but only the one for `index` is filled; the other stays empty.
// word_key writes the key low byte first, so a list's key byte in bits 24 to 31 becomes the last
// key byte.
dbgen::Record keyed(uint32_t index, uint32_t key, const dbgen::Bytes& data) {
    dbgen::Record r;
    r.keys.resize(2);
    r.keys[index] = localdb_test::word_key(key);
    r.data = data;
    return r;
}

TEST_F(OpenedInventory, HierarchyWalkStopsAtBadParentsAndNeverRunsAway) {
    // These are the key bytes of the two selected ids; they are shifted into bits 24 to 31 of each
    // key.
    constexpr uint32_t kHierarchy = 0x50, kDisplayMap = 0x52;  // key bytes of the selected ids
    struct Element {
        uint32_t id;
        std::vector<uint32_t> parents;
        const char* text;
    };
    // A branch 3 -> 2 -> 1, an element with two parents, and two elements that are each other's
    // parent.
    const Element elements[] = {{1, {}, "one"},      {2, {1}, "two"},      {3, {2}, "three"},
                                {10, {1, 2}, "ten"}, {20, {21}, "twenty"}, {21, {20}, "twenty-one"}};
    // Builds the database for one level count. It holds a 60-byte header record under the
    // hierarchy key byte with a zero low part, with the level count at offset 16. For each element
    // it adds a genre record under its id in index 0 and a display-map record in index 1, which
    // maps 100000 plus the id to the big-endian id.
    auto records = [&](uint32_t level_count) {
        std::vector<dbgen::Record> r;
        dbgen::Bytes header(60, 0);
        dbgen::put_be32(header, 0, 1);
        dbgen::put_be32(header, 4, 6);
        dbgen::put_be32(header, 16, level_count);
        r.push_back(keyed(0, kHierarchy << 24, header));
        for (const Element& e : elements) {
            lists_test::PbMessage base;
            // Base message: fields 1 and 2 carry the id, field 4 is repeated once per parent, and
            // field 6 nests one representation with language id "44".
            base.uint(1, e.id).uint(2, e.id);
            for (uint32_t p : e.parents) base.uint(4, p);
            base.message(6, lists_test::PbMessage().message(1, lists_test::representation(2, e.text, "44")));
            const lists_test::PbMessage genre =
                lists_test::PbMessage().message(1, base).uint(2, e.id).uint(3, 1);
            r.push_back(keyed(0, kHierarchy << 24 | e.id, genre.bytes()));
            dbgen::Bytes target(4);
            dbgen::put_be32(target, 0, e.id);
            r.push_back(keyed(1, kDisplayMap << 24 | (100000 + e.id), target));
        }
        return r;
    };
    // The walk takes count minus level steps up. For genre 100003 with count 3: level 1 takes two
    // steps, 3 to 2 to 1, and gives "one"; level 3 takes none and gives "three".
    struct Case {
        uint32_t level_count, level, genre;
        mk_error result;
        const char* text;
    } cases[] = {
        {3, 1, 100003, MK_OK, "one"},
        {3, 3, 100003, MK_OK, "three"},
        {3, 2, 100010, 0x9019000Bu, nullptr},  // two parents on the way up
        {3, 2, 100001, 0x9019000Bu, nullptr},  // a root has no parent to step to
        {3, 1, 100020, MK_OK, "twenty"},       // two hops around the cycle
        // A hierarchy that claims no levels: the walk takes no step at the default level 1, where
        // the count minus the level would otherwise wrap around.
        {0, 1, 100020, MK_OK, "twenty"},
        {0, 1, 100003, MK_OK, "three"},
    };
    const std::string xml = dbgen::list_description_xml(source_);
    for (const Case& c : cases) {
        // Each case builds its own file, opens it, starts the display module, and stops both again
        // before the next case.
        const std::string p = put("mklists.db", list_database(header_, xml, records(c.level_count)));
        mk_db* db = nullptr;
        ASSERT_EQ(mk_lists_open_database(&db, p.c_str(), 1, 1), MK_OK);
        ASSERT_EQ(mk_lists_display_init(), MK_OK);
        // With a count of 0 the level is never set, so the default level 1 is used.
        if (c.level_count) {
            ASSERT_EQ(mk_lists_set_display_level(c.level), MK_OK);
        }
        const mk_lists_genre genre{c.genre};
        char* text = nullptr;
        EXPECT_EQ(mk_lists_genre_display_string(&genre, &text), c.result) << c.genre << " level " << c.level;
        EXPECT_STREQ(text, c.text) << c.genre << " level " << c.level;
        if (text) mk_mem_free(text);
        mk_lists_display_shutdown();
        EXPECT_EQ(mk_lists_close_database(1), MK_OK);
    }
}

TEST_F(OpenedInventory, ListsShutdownFreesTheTablesOfTheListDatabase) {
    mk_xml_elem* d = nullptr;
    ASSERT_EQ(mk_xml_elem_parse_text(dbgen::list_description_xml(source_).c_str(), nullptr, &d), MK_OK);
    ASSERT_EQ(mk_list_inventory_apply_description(d), MK_OK);
    mk_xml_elem_free_ref(&d);
    const char* id = nullptr;
    // Language id "44" comes from the applied description.
    ASSERT_EQ(mk_list_inventory_language_id(&id), MK_OK);
    EXPECT_STREQ(id, "44");
    ASSERT_EQ(mk_lists_module_shutdown(), MK_OK);
    // The tables are gone and the inventory knows it: no getter reaches a freed table.
    EXPECT_EQ(mk_list_inventory_language_id(&id), 0x90190009u);
    EXPECT_EQ(mk_list_inventory_current_ident(&id), 0x90190009u);
    // n starts at 7 so the test sees the failed call reset it to 0.
    uint32_t n = 7;
    mk_list_language* languages = nullptr;
    EXPECT_EQ(mk_list_inventory_get_languages(&n, &languages), 0x90190009u);
    EXPECT_EQ(n, 0u);
    // The lists module is started again, so TearDown's shutdown runs on a started module.
    ASSERT_EQ(mk_lists_module_init(nullptr), MK_OK);
}

TEST_F(OpenedInventory, DescriptionWithoutATableFails) {
    // Cuts the named table out of the description, from its opening tag to the end of its closing
    // tag.
    auto without = [&](const char* cut) {
        std::string xml = dbgen::list_description_xml(source_);
        const std::string open = std::string("<") + cut + ">", close = std::string("</") + cut + ">";
        const size_t a = xml.find(open), b = xml.find(close);
        xml.erase(a, b + close.size() - a);
        return xml;
    };
    // A missing table of any of the four kinds fails the open with the code that malformed
    // selector tables give.
    for (const char* cut : {"HIERARCHIES", "LANGUAGES", "MAP_SELECTOR_TABLE", "LIST_SELECTOR_TABLE"}) {
        const std::string p = put("mklists.db", list_database(header_, without(cut), {}));
        mk_db* db = nullptr;
        EXPECT_EQ(mk_lists_open_database(&db, p.c_str(), 1, 1), 0x90190701u) << cut;
    }
}

}  // namespace
