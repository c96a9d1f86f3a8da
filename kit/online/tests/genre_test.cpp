// Genre getters of albums on a kit started with the generated list files: translation of a V1
// genre through the list map and display texts at the configured level.
#include <gtest/gtest.h>

#include "kit/localdb/lists.h"
#include "kit/online/reader.h"
#include "kit/online/tests/online_util.h"

namespace {

using online_test::Album;
using online_test::parse;
using online_test::Tree;

using Genre = online_test::StartedKit;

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
    // A fill that fails leaves no text of the call before.
    a->xd->primary_genre_id = 999999;
    EXPECT_NE(mk_album_get_genre_display(a.album, &text), MK_OK);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(a->genre_display, nullptr);
    a->xd->primary_genre_id = 101101;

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
