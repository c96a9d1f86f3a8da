// The kit on the four generated database files: start-up, the database set, the registry,
// genre display texts, category ids and maps.
#include <gtest/gtest.h>

#include <string>

#include "kit/localdb/dbheader.h"
#include "kit/localdb/dbset.h"
#include "kit/localdb/inventory.h"
#include "kit/localdb/lists.h"
#include "kit/localdb/phonetic.h"
#include "kit/localdb/tests/lists_util.h"
#include "kit/localdb/tests/localdb_util.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/startup.h"

namespace {

// The fixture copies the generated files and installs the modules but leaves start-up to each
// test, which calls start with the language it needs. TearDown stops the kit before
// KitFiles::TearDown removes the folder and shuts down the file system and memory layer the kit
// runs on.
class ListsKit : public localdb_test::KitFiles {
  protected:
    void SetUp() override {
        KitFiles::SetUp();
        // The files have to be in dir() before start() points the kit's data folder at it.
        lists_test::copy_generated(dir());
        lists_test::install_modules();
    }
    void TearDown() override {
        mk_sdk_shutdown();
        KitFiles::TearDown();
    }
    // The parameters are kept in params_ because their entries point into strings owned by the
    // KitParams, and those must stay valid for the rest of the test. A failed ASSERT_EQ here
    // returns only from start.
    void start(const std::string& language = "") {
        params_ = std::make_unique<lists_test::KitParams>(dir(), language);
        ASSERT_EQ(mk_sdk_init(&params_->list), MK_OK);
    }
    // Sets the level first, because the text depends on it, then copies the kit-allocated text and
    // frees it with mk_mem_free. A null text gives "". For example, display(101101, 2) on the
    // default language returns "J-ポップ".
    std::string display(uint32_t genre, uint32_t level) {
        EXPECT_EQ(mk_lists_set_display_level(level), MK_OK);
        mk_lists_genre g{genre};
        char* text = nullptr;
        mk_error e = mk_lists_genre_display_string(&g, &text);
        EXPECT_EQ(e, MK_OK) << std::hex << e;
        std::string s = text ? text : "";
        if (text) mk_mem_free(text);
        return s;
    }
    std::unique_ptr<lists_test::KitParams> params_;
};

TEST_F(ListsKit, StartsOnTheGeneratedFilesAndTheSetIsConsistent) {
    start();
    mk_db_set* set = nullptr;
    // The default set, opened right after start-up, has both pending counts at zero and state 1.
    ASSERT_EQ(mk_db_set_open(MK_DBS_DEFAULT, &set), MK_OK);
    EXPECT_EQ(set->pending, 0u);
    EXPECT_EQ(set->pending2, 0u);
    EXPECT_EQ(set->state, 1u);
    mk_db_set_close(&set);

    // These values tie to the generated files. The lfs id 796 and level 3 match the set_id and
    // level in the file headers. The display level 2 is the MK_PARAM_GENRE_LEVEL that KitParams
    // sets.
    uint32_t mode = 0, lfs = 0, level = 0, display_level = 0, count = 0;
    const char *cds = nullptr, *ext = nullptr, *ident = nullptr;
    EXPECT_EQ(mk_list_mode_get(&mode), MK_OK);
    EXPECT_EQ(mode, 2u);
    EXPECT_EQ(mk_list_inventory_get_cds_id(&cds), MK_OK);
    EXPECT_STREQ(cds, "5A17C3E90B4D2F68");
    EXPECT_EQ(mk_list_inventory_get_lfs_id(&lfs), MK_OK);
    EXPECT_EQ(lfs, 796u);
    EXPECT_EQ(mk_list_inventory_get_level(&level), MK_OK);
    EXPECT_EQ(level, 3u);
    EXPECT_EQ(mk_list_inventory_language_ext_id(&ext), MK_OK);
    EXPECT_STREQ(ext, "jpn");
    EXPECT_EQ(mk_list_inventory_current_ident(&ident), MK_OK);
    EXPECT_STREQ(ident, "jps");
    EXPECT_EQ(mk_lists_get_display_level(&display_level), MK_OK);
    EXPECT_EQ(display_level, 2u);
    // Three levels, matching the level 1 to 3 texts that the genre display test expects.
    EXPECT_EQ(mk_lists_get_level_count(&count), MK_OK);
    EXPECT_EQ(count, 3u);
}

TEST_F(ListsKit, ShutdownEmptiesTheReadingCache) {
    start();
    const char* reading = nullptr;
    // One lookup puts one entry in the reading cache, so the count before shutdown shows the cache
    // was filled.
    ASSERT_EQ(mk_phonetic_get("ヴァイオリン", "yomi", &reading), MK_OK);
    EXPECT_STREQ(reading, "バイオリン");
    EXPECT_EQ(mk_phonetic_cache_count(), 1u);
    mk_sdk_shutdown();
    EXPECT_EQ(mk_phonetic_cache_count(), 0u);
}

// A plain test with no fixture: it starts and stops the memory and file layers itself and reads
// the generated files where they are, without copying them.
TEST(GeneratedListFiles, CarryTheRevisionOfTheSetAndACorrectChecksum) {
    ASSERT_EQ(mk_mem_init(), MK_OK);
    ASSERT_EQ(mk_fs_init(), MK_OK);
    const std::string db = lists_test::generated_dir() + "/mklists.db";
    const std::string inv = lists_test::generated_dir() + "/elists.inv";
    mk_db_file_header* h = nullptr;
    ASSERT_EQ(mk_db_header_load_file(db.c_str(), &h), MK_OK);
    EXPECT_EQ(h->type, 13u);
    EXPECT_EQ(h->version, 5u);
    // The owner and set id are the same in the database and the inventory header.
    EXPECT_EQ(h->owner, 0x00030000u);
    EXPECT_EQ(h->set_id, 796u);
    EXPECT_EQ(h->level, 3u);
    mk_db_header_free(&h);
    EXPECT_EQ(mk_db_checksum_check_file(db.c_str()), MK_OK);
    mk_db* handle = nullptr;
    // The layout read back here (format word 0x050C, two kind-3 transform-5 indexes, page size
    // 256) is the one list_database in the list-set tests gives to its hand-built files.
    ASSERT_EQ(mk_db_open(&handle, db.c_str(), MK_DB_READ, mk_db_conversion_options()), MK_OK);
    mk_db_info info{};
    ASSERT_EQ(mk_db_get_info(handle, &info), MK_OK);
    EXPECT_EQ(info.format_word, 0x050Cu);
    ASSERT_EQ(info.index_count, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(info.kinds[i], 3u);
        EXPECT_EQ(info.transforms[i], 5u);
    }
    EXPECT_EQ(info.page_size, 256u);
    mk_db_close(&handle);

    // The inventory header is read through an open handle rather than by path; the handle is
    // closed before the fields are checked. Type 20 is the type those tests give to their rebuilt
    // inventory.
    const mk_host_handle f = mk_fs_open(inv.c_str(), MK_FS_READ);
    ASSERT_NE(f, MK_HOST_NO_HANDLE);
    ASSERT_EQ(mk_db_header_read_file(f, &h), MK_OK);
    mk_fs_close(f);
    EXPECT_EQ(h->type, 20u);
    EXPECT_EQ(h->owner, 0x00030000u);
    EXPECT_EQ(h->set_id, 796u);
    EXPECT_EQ(h->level, 3u);
    mk_db_header_free(&h);
    uint8_t ok = 0;
    // This check reports its verdict in ok, separately from the returned error code.
    EXPECT_EQ(mk_db_checksum_verify_data(inv.c_str(), &ok), MK_OK);
    EXPECT_EQ(ok, 1);
    mk_fs_shutdown();
    mk_mem_shutdown();
}

TEST_F(ListsKit, RegistryTakesTheSelectedIds) {
    start();
    // Names are matched case-sensitively: "genre" finds nothing while "Genre" finds 65557. A null
    // name also gives 0.
    EXPECT_EQ(mk_lists_find_list_id("genre"), 0u);
    EXPECT_EQ(mk_lists_find_list_id("Genre"), 65557u);
    EXPECT_EQ(mk_lists_find_list_id("GenreDisplayHierarchy"), 65616u);
    EXPECT_EQ(mk_lists_find_list_id(nullptr), 0u);
    EXPECT_EQ(mk_lists_find_map("ZZZPLAYLIST_MICRO_TO_GENRE_DISPLAY_MAP"), 8912978u);
    EXPECT_EQ(mk_lists_find_map("ZZZGEN_GENRE_DISPLAY_TO_CATEGORY_ID_MAP"), 8912977u);
    // The tables behind the lookups.
    const mk_list_registry_entry* lists = mk_lists_registry();
    // Every registry entry must be found again by its own name; on failure the message names the
    // entry.
    for (uint32_t i = 0; i < MK_LIST_COUNT; ++i) {
        EXPECT_EQ(mk_lists_find_list_id(lists[i].name), lists[i].list_id) << lists[i].name;
    }
    const mk_map_registry_entry* maps = mk_lists_map_registry();
    for (uint32_t i = 0; i < MK_MAP_COUNT; ++i)
        EXPECT_EQ(mk_lists_find_map(maps[i].name), maps[i].map_id) << maps[i].name;

    mk_list_elem* e = nullptr;
    EXPECT_EQ(mk_lists_get_element(65560, 1101, &e), 0x90190002u);  // the built-in id is not selected
    // Only the low 16 bits of a list id are compared.
    ASSERT_EQ(mk_lists_get_element(0x7F0050, 1101, &e), MK_OK);
    EXPECT_STREQ(e->display, "J-ポップ (一般)");
    EXPECT_EQ(e->list_id, 65616u);
    EXPECT_EQ(mk_list_elem_release(nullptr, e), MK_OK);

    // The id string "3" is read as element 3 of the Genre list.
    ASSERT_EQ(mk_lists_get_element_by_id_string(65557, "3", &e), MK_OK);
    EXPECT_STREQ(e->display, "J-ポップ");
    e->list_id = 0x999999;  // no such list: the element is still freed (the leak checker watches)
    EXPECT_EQ(mk_list_elem_release(nullptr, e), MK_OK);
    EXPECT_EQ(mk_lists_get_element_by_id_string(65557, "", &e), 0x90190004u);
    // Element 999 is not in the list.
    EXPECT_EQ(mk_lists_get_element(65557, 999, &e), 0x90020002u);
    // An id above 24 bits would otherwise reach into the key of another list.
    EXPECT_EQ(mk_lists_get_element(65557, (0x50u << 24) | 1101, &e), 0x90020002u);
    // The last failed lookup leaves the output pointer null.
    EXPECT_EQ(e, nullptr);
}

TEST_F(ListsKit, GenreDisplayAtEveryLevelInBothLanguages) {
    struct Case {
        const char* language;
        uint32_t level;
        const char* text;
    } cases[] = {
        {"", 3, "J-ポップ (一般)"},    {"", 2, "J-ポップ"}, {"", 1, "ポップス"},
        {"eng", 3, "J-Pop (General)"}, {"eng", 2, "J-Pop"}, {"eng", 1, "Pop"},
    };
    std::string started = "?";
    // The cases are grouped by language, so the kit restarts only when the language changes. "?"
    // matches no language, so the first case starts the kit without a shutdown first.
    for (const Case& c : cases) {
        if (started != c.language) {
            if (started != "?") mk_sdk_shutdown();
            start(c.language);
            started = c.language;
        }
        // Genre 101101 is element 1101 plus 100000. Going from level 3 to level 1 the text goes
        // from the specific name to the broadest one.
        EXPECT_EQ(display(100000 + 1101, c.level), c.text) << c.language << " level " << c.level;
    }
    // This runs after the loop, so the kit here is the one started with "eng".
    EXPECT_EQ(display(100000 + 2202, 3), "Visual Kei");

    mk_lists_genre none{0};
    // The output is set to a non-null value first, so the test sees that genre 0 succeeds and
    // writes null.
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(mk_lists_genre_display_string(&none, &text), MK_OK);
    EXPECT_EQ(text, nullptr);
    // With a level count of 3, levels 0 and 4 are both refused.
    EXPECT_EQ(mk_lists_set_display_level(0), 0x90190004u);
    EXPECT_EQ(mk_lists_set_display_level(4), 0x90190004u);
}

TEST_F(ListsKit, DisplayTextsFindTheirCategoryIds) {
    start();
    struct Case {
        uint32_t level;
        const char* text;
        uint8_t found;
        uint32_t id;
    } cases[] = {
        {2, "J-ポップ", 1, 901100},
        {1, "ロック", 1, 902000},  // the same text at level 2 shares its key
        {2, "ロック", 1, 902100},
        {3, "ロック", 0, 0},
        {2, "R&B", 1, 905200},  // one text for both languages
        {2, "J-Pop", 0, 0},     // English while Japanese is the language
        {2, "", 0, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(mk_lists_set_display_level(c.level), MK_OK);
        // found and id start at 9 so that a miss is seen to write 0 to both, not just leave them
        // alone.
        uint8_t found = 9;
        uint32_t id = 9;
        EXPECT_EQ(mk_lists_display_to_category_id(c.text, &found, &id), MK_OK) << c.text;
        EXPECT_EQ(found, c.found) << c.text << " level " << c.level;
        EXPECT_EQ(id, c.id) << c.text << " level " << c.level;
    }
}

TEST_F(ListsKit, MapsV1ToV2AndV2ToDisplay) {
    start();
    const uint32_t v1 = mk_lists_find_map("ZZZGEN_V1_TO_V2_MUSIC_GENRE_MAP");
    const uint32_t v2 = mk_lists_find_map("ZZZPLAYLIST_MICRO_TO_GENRE_DISPLAY_MAP");
    uint32_t out = 7;
    // The maps chain: v1 takes 3 to 101101, and v2 takes that to 1101, the element id the display
    // and element tests use for genre 101101.
    EXPECT_EQ(mk_lists_map_id(v1, 3, &out), MK_OK);
    EXPECT_EQ(out, 101101u);
    EXPECT_EQ(mk_lists_map_id(v2, out, &out), MK_OK);
    EXPECT_EQ(out, 1101u);
    EXPECT_EQ(mk_lists_map_id_string(v1, "29", &out), MK_OK);
    EXPECT_EQ(out, 103301u);
    // A missing id fails and writes 0 to out.
    EXPECT_EQ(mk_lists_map_id(v1, 31, &out), 0x90020002u);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(mk_lists_map_id(v1, 0, &out), 0x90190004u);
    // An unknown map id fails with the same code as the unselected list id in the registry test.
    EXPECT_EQ(mk_lists_map_id(12345, 3, &out), 0x90190002u);
    // An id with bits above 24 fails with the same code as a missing id.
    EXPECT_EQ(mk_lists_map_id(v1, 0x1000003, &out), 0x90020002u);
}

}  // namespace

// The list database is opened through its file-manager row; stopping the lists module first must
// leave it to that row, which closes it once when the kit stops.
TEST_F(ListsKit, ListsStoppedBeforeTheKitLeaveTheDatabaseToItsRow) {
    start();
    // Only the lists module is stopped here; the kit stays up until mk_sdk_shutdown below.
    EXPECT_EQ(mk_lists_module_shutdown(), MK_OK);
    EXPECT_EQ(mk_lists_started(), mk_err(MK_MOD_LISTS, MK_ERR_NOT_STARTED));
    EXPECT_EQ(mk_sdk_shutdown(), MK_OK);
}
