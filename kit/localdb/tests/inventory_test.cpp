// List inventory: loading inventory bodies, the language and hierarchy tables, the options and the
// file wrapper.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kit/localdb/inventory.h"
#include "kit/localdb/lists.h"
#include "kit/localdb/tests/localdb_util.h"

namespace {

// Two languages, English with ID 1 and Japanese with ID 44 marked DEFAULT by a lowercase "true",
// and two hierarchies, "jps" marked default and "alt" written with a lowercase tag and no DEFAULT,
// each described in both languages. Later tests build broken variants by searching this text for
// "ID=\"1\"", " DEFAULT=\"true\"", "<HIERARCHIES>", the Japanese description of "jps" and
// "</HIERARCHY>", so an edit must keep each search landing on the same place.
constexpr const char* kTables =
    "<LANGUAGES><L EXT_ID=\"eng\" ID=\"1\">English</L><L EXT_ID=\"jpn\" ID=\"44\" DEFAULT=\"true\">日本語</L>"
    "</LANGUAGES><HIERARCHIES><HIERARCHY LIST_ID=\"jps\" DEFAULT=\"TRUE\"><LANGUAGE EXT_ID=\"eng\">"
    "<DESCRIPTION>Genres</DESCRIPTION></LANGUAGE><LANGUAGE EXT_ID=\"jpn\"><DESCRIPTION>ジャンル</DESCRIPTION>"
    "</LANGUAGE></HIERARCHY><hierarchy LIST_ID=\"alt\"><LANGUAGE "
    "EXT_ID=\"eng\"><DESCRIPTION>Other</DESCRIPTION>"
    "</LANGUAGE><LANGUAGE EXT_ID=\"jpn\"><DESCRIPTION>他</DESCRIPTION></LANGUAGE></hierarchy></HIERARCHIES>";

// Fixture that writes an inventory data file into the temporary folder and loads it through a
// fresh init, open and close cycle. The inventory is reached through free functions with no
// handle, so its state carries over from one load to the next unless it is shut down.
class Inventory : public localdb_test::KitFiles {
  protected:
    // Shuts the inventory before the base clean-up, so the next test, which may call init
    // directly, starts from a shut-down inventory even when a test such as FileRules left it
    // initialised.
    void TearDown() override {
        mk_list_inventory_shutdown();
        KitFiles::TearDown();
    }
    // Wraps the body in a data-file header of type 20 and writes it as elists.inv, replacing any
    // earlier one, then returns its path. Open accepts the default size field of 1096 for these
    // bodies, and FileRules shows 1095 and 5000 refused.
    std::string file(const std::string& body, uint32_t size_field = 1096) {
        dbgen::DataHeader h;
        h.type = 20;
        h.size = size_field;
        return put("elists.inv", dbgen::build_data_file(h, dbgen::Bytes(body.begin(), body.end())));
    }
    // Shutting down first lets init succeed on every call, since a second init without shutdown
    // returns 0x90190005 (see FileRules). The file is closed at once and the close result is
    // ignored; the parsed mode, ids and tables stay readable afterwards, and that is what the
    // tests then query.
    mk_error load(const std::string& body, const mk_list_inventory_options* options = nullptr) {
        mk_list_inventory_shutdown();
        EXPECT_EQ(mk_list_inventory_init(options), MK_OK);
        mk_host_handle h = MK_HOST_NO_HANDLE;
        mk_error e = mk_list_inventory_open_file(&h, file(body).c_str(), 1, 1);
        mk_list_inventory_close_file(1);
        return e;
    }
};

// Each case gives a body, the open result and the list mode read back afterwards. Version 1 needs
// no LFS block, version 2 needs one with CDS_ID, a numeric LFS_ID and REVISION/LEVEL, and version
// 3 or no version fails. The mode keeps what was read before the failure: version-2 bodies that
// fail on their LFS block still report 2, a bad version or LIST_FILE_MODE leaves 1, and tables
// with no mode element give 3.
TEST_F(Inventory, Bodies) {
    const std::string lfs =
        "<LFS><CDS_ID>ABC</CDS_ID><LFS_ID>796</LFS_ID><REVISION><LEVEL>3</LEVEL></REVISION></LFS>";
    const std::string single = "<LIST_FILE_MODE VALUE=\"single\"/>";
    struct Case {
        std::string body;
        mk_error result;
        uint32_t mode;
    } cases[] = {
        {"<I VERSION=\"1\">" + single + "</I>", MK_OK, 2},
        {"<I VERSION=\"2\">" + single + lfs + "</I>", MK_OK, 2},
        {"<I VERSION=\"2\">" + single + "</I>", 0x9019000Bu, 2},
        {"<I VERSION=\"2\">" + single + "<LFS><CDS_ID>A</CDS_ID><LFS_ID>1</LFS_ID></LFS></I>", 0x9019000Bu,
         2},
        {"<I VERSION=\"2\">" + single +
             "<LFS><CDS_ID>A</CDS_ID><LFS_ID>x1</LFS_ID><REVISION><LEVEL>3</LEVEL>"
             "</REVISION></LFS></I>",
         0x9019000Bu, 2},
        {"<I VERSION=\"3\">" + single + "</I>", 0x9019000Bu, 1},
        {"<I>" + single + "</I>", 0x9019000Bu, 1},
        {"<I VERSION=\"1\"><LIST_FILE_MODE/></I>", 0x9019000Bu, 1},
        {"<I VERSION=\"1\"><LIST_FILE_MODE VALUE=\"BOTH\"/></I>", 0x9019000Bu, 1},
        {"<I VERSION=\"1\">" + std::string(kTables) + "</I>", MK_OK, 3},
        {"<I VERSION=\"1\">" + single + "<VA><REP>V.A.</REP><REP/><REP>オムニバス</REP></VA></I>", MK_OK, 2},
        {"<I VERSION=\"1\">" + single + "<VA><REP>V.A.</REP><OTHER>x</OTHER><REP>VA</REP></VA></I>",
         0x90190009u, 2},
        {"<I VERSION=\"1\"><LANGUAGES/>" +
             std::string(kTables).substr(std::string(kTables).find("<HIERARCHIES>")) + "</I>",
         0x9019000Bu, 3},
        {"<I VERSION=\"1\" x", 0x90030363u, 1},
    };
    for (const Case& c : cases) {
        const mk_error e = load(c.body);
        // For the unfinished body only the upper 16 bits are compared, so any code from that group
        // passes.
        if (c.result == 0x90030363u) {
            EXPECT_EQ(e >> 16, 0x9003u) << c.body;  // the parser's own code
        } else {
            EXPECT_EQ(e, c.result) << c.body;
        }
        // The mode is checked after failures too, which pins down how far the body was read before
        // the error.
        uint32_t mode = 0;
        EXPECT_EQ(mk_list_mode_get(&mode), MK_OK);
        EXPECT_EQ(mode, c.mode) << c.body;
        // Pre-set to a non-null value, so a null afterwards must have been written by the getter;
        // its return value is not checked here.
        const char* cds = reinterpret_cast<const char*>(1);
        mk_list_inventory_get_cds_id(&cds);
        // A failed load or a body without an LFS block must leave no CDS id; successful LFS bodies
        // are checked after the loop.
        if (e != MK_OK || c.body.find("<LFS>") == std::string::npos) {
            EXPECT_EQ(cds, nullptr) << c.body;
        }
    }

    ASSERT_EQ(
        load("<I VERSION=\"2\">" + single + lfs + "<VA><REP>V.A.</REP><REP/><REP>オムニバス</REP></VA></I>"),
        MK_OK);
    const char* cds = nullptr;
    uint32_t lfs_id = 0, count = 0;
    char* const* names = nullptr;
    EXPECT_EQ(mk_list_inventory_get_cds_id(&cds), MK_OK);
    EXPECT_STREQ(cds, "ABC");
    EXPECT_EQ(mk_list_inventory_get_lfs_id(&lfs_id), MK_OK);
    EXPECT_EQ(lfs_id, 796u);
    // The empty <REP/> keeps its place as a null entry, so three names come back and the third is
    // the Japanese one.
    ASSERT_EQ(mk_list_inventory_various_artists(&count, &names), MK_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(names[1], nullptr);
    EXPECT_STREQ(names[2], "オムニバス");
    const char* ident = nullptr;
    EXPECT_EQ(mk_list_inventory_current_ident(&ident), 0x90190009u);  // tables come later in one-file mode
}

// Options select the language by ID or by EXT_ID in any case, and the hierarchy by LIST_ID in any
// case; without options the DEFAULT entries are taken. An unknown name fails the load with
// 0x90190702. After that failure both getters return 0x90190009, the code Bodies sees when no
// tables were loaded.
TEST_F(Inventory, LanguagesHierarchiesAndOptions) {
    // Copies into the option struct's fixed char arrays and sets the matching present flag; the
    // comma operator keeps both steps under one if.
    auto options = [](const char* language, const char* hierarchy) {
        mk_list_inventory_options o{};
        if (language) std::strcpy(o.language, language), o.language_present = 1;
        if (hierarchy) std::strcpy(o.hierarchy, hierarchy), o.hierarchy_present = 1;
        return o;
    };
    struct Case {
        mk_list_inventory_options options;
        mk_error result;
        const char* ext_id;
        const char* ident;
    } cases[] = {
        {options(nullptr, nullptr), MK_OK, "jpn", "jps"},
        {options("1", nullptr), MK_OK, "eng", "jps"},  // by ID
        {options("ENG", "ALT"), MK_OK, "eng", "alt"},  // by EXT_ID, any case
        {options("fra", nullptr), 0x90190702u, nullptr, nullptr},
        {options(nullptr, "udf"), 0x90190702u, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(load("<I VERSION=\"1\">" + std::string(kTables) + "</I>", &c.options), c.result);
        const char *ext = nullptr, *ident = nullptr;
        EXPECT_EQ(mk_list_inventory_language_ext_id(&ext), c.ext_id ? MK_OK : 0x90190009u);
        EXPECT_EQ(mk_list_inventory_current_ident(&ident), c.ident ? MK_OK : 0x90190009u);
        if (c.ext_id) {
            EXPECT_STREQ(ext, c.ext_id);
        }
        if (c.ident) {
            EXPECT_STREQ(ident, c.ident);
        }
    }

    // After a reload with defaults the hierarchies come back in document order, described in the
    // default language. So hs[0] is "jps" with its Japanese text, and hs[1], "alt", is not the
    // default.
    ASSERT_EQ(load("<I VERSION=\"1\">" + std::string(kTables) + "</I>"), MK_OK);
    uint32_t n = 0;
    mk_list_hierarchy_info* hs = nullptr;
    ASSERT_EQ(mk_list_inventory_get_hierarchies(&n, &hs), MK_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(hs[0].description, "ジャンル");
    EXPECT_EQ(hs[1].is_default, 0);
    // Each array is freed with the count its getter returned.
    mk_list_inventory_free_hierarchies(n, hs);
    mk_list_language* ls = nullptr;
    ASSERT_EQ(mk_list_inventory_get_languages(&n, &ls), MK_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(ls[1].id, "44");
    mk_list_inventory_free_languages(n, ls);

    // The hooks that name the list files when each list has a file of its own: the hierarchies as
    // the sets, the languages as the lists.
    uint32_t mode = 0;
    mk_db_list_hooks hooks{};
    // Sets follow the hierarchies in document order (jps, alt) and lists follow the languages
    // (eng, jpn).
    ASSERT_EQ(mk_list_inventory_list_mode_source(&mode, &hooks), MK_OK);
    uint32_t sets = 0, lists = 0;
    EXPECT_EQ(hooks.count_sets(&sets), MK_OK);
    EXPECT_EQ(hooks.count_lists(&lists), MK_OK);
    EXPECT_EQ(sets, 2u);
    EXPECT_EQ(lists, 2u);
    // Index 2 is one past the last of the two entries. The hook returns MK_ERR_LIST_BAD_ARG and
    // leaves the name at its preset "", which the STREQ check confirms.
    struct Name {
        mk_error (*hook)(uint32_t, const char**);
        uint32_t index;
        mk_error code;
        const char* name;
    } names[] = {{hooks.set_name, 0, MK_OK, "jps"},
                 {hooks.set_name, 1, MK_OK, "alt"},
                 {hooks.set_name, 2, MK_ERR_LIST_BAD_ARG, ""},
                 {hooks.list_name, 0, MK_OK, "eng"},
                 {hooks.list_name, 1, MK_OK, "jpn"},
                 {hooks.list_name, 2, MK_ERR_LIST_BAD_ARG, ""}};
    for (const Name& c : names) {
        const char* name = "";
        EXPECT_EQ(c.hook(c.index, &name), c.code) << c.index;
        EXPECT_STREQ(name, c.name) << c.index;
        hooks.free_set_name(name);  // the names are borrowed: nothing to free
        hooks.free_list_name(name);
    }

    // Marking English default as well gives 0x90190701, and so does removing the Japanese default,
    // so only exactly one default language is accepted; the uppercase "TRUE" counts like the
    // lowercase one.
    std::string two_defaults = kTables;
    two_defaults.replace(two_defaults.find("ID=\"1\""), 6, "ID=\"1\" DEFAULT=\"TRUE\"");
    EXPECT_EQ(load("<I VERSION=\"1\">" + two_defaults + "</I>"), 0x90190701u);
    std::string no_default = kTables;
    no_default.erase(no_default.find(" DEFAULT=\"true\""), 15);
    EXPECT_EQ(load("<I VERSION=\"1\">" + no_default + "</I>"), 0x90190701u);
    // Cuts the Japanese description out of "jps", from its LANGUAGE element up to "</HIERARCHY>",
    // so that hierarchy is described in English only and the load is refused.
    std::string one_language = kTables;
    const size_t cut = one_language.find("<LANGUAGE EXT_ID=\"jpn\"><DESCRIPTION>ジャンル");
    one_language.erase(cut, one_language.find("</HIERARCHY>") - cut);
    EXPECT_EQ(load("<I VERSION=\"1\">" + one_language + "</I>"), 0x9019000Bu);
    // A null out-pointer is refused with 0x90190004, the same code FileRules gets for a bad open
    // argument and for a changed tag.
    EXPECT_EQ(mk_list_inventory_language_ext_id(nullptr), 0x90190004u);
}

TEST_F(Inventory, FileRules) {
    ASSERT_EQ(mk_list_inventory_init(nullptr), MK_OK);
    // A second init without shutdown is refused.
    EXPECT_EQ(mk_list_inventory_init(nullptr), 0x90190005u);
    mk_host_handle h = MK_HOST_NO_HANDLE;
    const std::string body = "<I VERSION=\"1\"><LIST_FILE_MODE VALUE=\"SINGLE\"/></I>";
    // The size field must lie between a whole header and the end of the file.
    EXPECT_EQ(mk_list_inventory_open_file(&h, file(body, 1095).c_str(), 1, 1), 0x9019000Bu);
    EXPECT_EQ(mk_list_inventory_open_file(&h, file(body, 5000).c_str(), 1, 1), 0x9019000Bu);
    // A last argument of 3 makes open refuse, while 1 is accepted below.
    EXPECT_EQ(mk_list_inventory_open_file(&h, file(body).c_str(), 1, 3), 0x90190004u);
    ASSERT_EQ(mk_list_inventory_open_file(&h, file(body).c_str(), 1, 1), MK_OK);
    EXPECT_NE(h, MK_HOST_NO_HANDLE);
    // Opening again while the first open is still live gives 0x90190005, the code of the double
    // init; closing twice then succeeds both times.
    EXPECT_EQ(mk_list_inventory_open_file(&h, path("elists.inv").c_str(), 1, 2), 0x90190005u);
    EXPECT_EQ(mk_list_inventory_close_file(1), MK_OK);
    EXPECT_EQ(mk_list_inventory_close_file(1), MK_OK);

    // For a missing file the wrapper passes the file system's error through and leaves the
    // out-pointer null.
    mk_inventory_file* w = nullptr;
    EXPECT_EQ(mk_inventory_file_open(&w, path("none.inv").c_str(), 1, &h), 0x90110048u);  // the file system's
    EXPECT_EQ(w, nullptr);
    ASSERT_EQ(mk_inventory_file_open(&w, path("elists.inv").c_str(), 1, &h), MK_OK);
    // Changing the tag makes read_all and close refuse the object with 0x90190004. The refused
    // close must leave the object allocated, because the test writes the tag back and calls close
    // again, which then frees it and nulls the pointer.
    const uint32_t tag = w->tag;
    w->tag = tag + 1;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(mk_inventory_file_read_all(w, &data, &length), 0x90190004u);
    EXPECT_EQ(mk_inventory_file_close(&w), 0x90190004u);
    w->tag = tag;
    EXPECT_EQ(mk_inventory_file_close(&w), MK_OK);
    EXPECT_EQ(w, nullptr);
}

// Loads a MULTIPLE-mode body with the tables, then opens a generator-made record store through the
// lists module. The store has format word 0x050C, two identical index specs, 256-byte pages and no
// records; 0x050C is the format that RecordStoreRefusesOtherFormats shows being accepted.
TEST_F(Inventory, OneDatabasePerListTakesTheBuiltInIds) {
    // With one database per list the inventory carries the tables itself.
    ASSERT_EQ(load("<I VERSION=\"1\"><LIST_FILE_MODE VALUE=\"MULTIPLE\"/>" + std::string(kTables) + "</I>"),
              MK_OK);
    ASSERT_EQ(mk_lists_module_init(nullptr), MK_OK);
    dbgen::MkdbOptions o;
    o.format_word = 0x050C;
    o.indexes = {dbgen::IndexSpec{3, 5, 0, 0}, dbgen::IndexSpec{3, 5, 0, 0}};
    o.page_size = 256;
    mk_db* db = nullptr;
    ASSERT_EQ(mk_lists_open_database(&db, put("ljpgenre.db", dbgen::build_mkdb(o, {})).c_str(), 1, 1), MK_OK);
    EXPECT_NE(db, nullptr);
    // Such a database carries no selector tables: the lists and maps take their built-in ids.
    EXPECT_EQ(mk_lists_find_list_id("Genre"), 65557u);
    EXPECT_EQ(mk_lists_find_list_id("GenreDisplayHierarchy"), 65560u);
    EXPECT_EQ(mk_lists_find_map("ZZZGEN_GENRE_DISPLAY_TO_CATEGORY_ID_MAP"), 8912921u);
    EXPECT_EQ(mk_lists_module_shutdown(), MK_OK);  // closes the database it holds
}

}  // namespace
