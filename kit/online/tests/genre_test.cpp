// Genre getters of albums on a kit started with the generated list files: translation of a V1
// genre through the list map and display texts at the configured level.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kit/localdb/listmodules.h"
#include "kit/localdb/lists.h"
#include "kit/localdb/localdb_modules.h"
#include "kit/online/reader.h"
#include "kit/online/tests/online_util.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/startup.h"

namespace {

using online_test::Album;
using online_test::parse;
using online_test::Tree;

class Genre : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "online-genre-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        const char* bin = std::getenv("SONORAK_BINARY_DIR");
        ASSERT_NE(bin, nullptr);
        for (const char* name : {"mklists.db", "elists.inv", "mtdb.cgx", "mtdb.cgm"})
            std::filesystem::copy_file(std::string(bin) + "/generated/db/" + name, dir_ + "/" + name);
        ASSERT_EQ(mk_localdb_install_modules(), MK_OK);
        ASSERT_EQ(mk_lists_install_modules(), MK_OK);
        set(MK_PARAM_DATA_FOLDER, dir_.c_str());
        set(MK_PARAM_DB_OPEN_MODE, "0");
        set(MK_PARAM_CLIENT_ID, "1234567");
        set(MK_PARAM_CLIENT_TAG, "0123456789ABCDEF");
        set(MK_PARAM_GENRE_LEVEL, "3");
        ASSERT_EQ(mk_sdk_init(&params_), MK_OK);
    }
    void TearDown() override {
        mk_sdk_shutdown();
        mk_mem_init();  // the other tests of this program use the memory layer after the kit's stop
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void set(uint32_t index, const char* value) {
        params_.entries[index].value = value;
        params_.entries[index].present = 1;
    }
    std::string dir_;
    mk_init_params params_{};
};

TEST_F(Genre, V1GenreIsTranslatedOnceAndShown) {
    Album a;
    Tree element(
        parse("<ALBUM><TITLE>T</TITLE><GENRE VERSION=\"1\" PRIMARY=\"Y\" ID=\"3\"></GENRE>"
              "<TUI><ID>12345678</ID><TAG>ABCDEF</TAG></TUI>"
              "<TRACK><ORD>1</ORD><TITLE>t</TITLE><GENRE PRIMARY=\"Y\" ID=\"6\"></GENRE></TRACK></ALBUM>"));
    ASSERT_EQ(mk_album_read(element.get(), nullptr, &a.album), MK_OK);
    ASSERT_NE(a->xd, nullptr);
    ASSERT_EQ(a->xd->primary_genre_mode, MK_GENRE_V1_ONLY);

    const char* text = nullptr;
    ASSERT_EQ(mk_album_get_genre_display(a.album, &text), MK_OK);
    EXPECT_STREQ(text, "J-ポップ (一般)");
    EXPECT_EQ(a->xd->primary_genre_mode, MK_GENRE_TRANSLATED);
    EXPECT_EQ(a->xd->primary_genre_id, 101101u);
    // The genre record also carries the album's TUI for its text form.
    EXPECT_STREQ(a->xd->atu_id, "12345678");
    EXPECT_STREQ(a->xd->atu_tag, "ABCDEF");
    // A second call frees the first text and gives the same display at another level.
    ASSERT_EQ(mk_lists_set_display_level(1), MK_OK);
    ASSERT_EQ(mk_album_get_genre_display(a.album, &text), MK_OK);
    EXPECT_STREQ(text, "ポップス");
    EXPECT_EQ(a->xd->primary_genre_id, 101101u);

    mk_track* track = a->tracks[0];
    ASSERT_EQ(mk_lists_set_display_level(3), MK_OK);
    ASSERT_EQ(mk_track_get_genre_display(track, &text), MK_OK);
    EXPECT_STREQ(text, "ジャズ (一般)");
    EXPECT_EQ(track->xd->primary_genre_mode, MK_GENRE_TRANSLATED);
}

TEST_F(Genre, AlbumsWithoutGenreShowNone) {
    Album a;
    Tree element(
        parse("<ALBUM><TITLE>T</TITLE><GENRE VERSION=\"1\" PRIMARY=\"Y\" ID=\"31\"></GENRE></ALBUM>"));
    ASSERT_EQ(mk_album_read(element.get(), nullptr, &a.album), MK_OK);
    const char* text = nullptr;
    // A V1 id that the map does not know is the list's failure.
    EXPECT_NE(mk_album_get_genre_display(a.album, &text), MK_OK);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(a->xd->primary_genre_mode, MK_GENRE_V1_ONLY);

    Album plain;
    Tree bare(parse("<ALBUM><TITLE>T</TITLE></ALBUM>"));
    ASSERT_EQ(mk_album_read(bare.get(), nullptr, &plain.album), MK_OK);
    ASSERT_EQ(mk_album_get_genre_display(plain.album, &text), MK_OK);
    EXPECT_EQ(text, nullptr);
    mk_xd_record* xd = nullptr;
    ASSERT_EQ(mk_album_get_genre(plain.album, &xd), MK_OK);
    EXPECT_EQ(xd, nullptr);
}

}  // namespace
