/*
 * Checks the readers that turn parsed answer documents into data-model records: counting and
 * selecting matches, reading an album with its titles, credits, tracks and extended data, reading
 * audio works and merging extra readings into them, and completing a looked-up album with a link
 * answer. Each test parses a text or a tests/data file into a Tree, runs a reader and checks the
 * result through the kit's getters or the record's fields. Albums are released by the Album owner,
 * so the reading-cache test can see that releasing one removes its entries. Failures are checked
 * by exact error code and by outputs left null.
 */
#include "kit/online/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/localdb/phonetic.h"
#include "kit/online/compound_id.h"
#include "kit/online/merge.h"
#include "kit/online/tests/online_util.h"
#include "kit/runtime/mem.h"

namespace {

using online_test::Album;
using online_test::load;
using online_test::parse;
using online_test::response_of;
using online_test::str;
using online_test::Tree;
using online_test::xd_text;

// The parsed tree is freed on return, so every later check reads an album whose source tree is
// already gone. No work list is passed.
mk_error read_album(const std::string& album_xml, Album* out) {
    Tree element(parse(album_xml));
    return mk_album_read(element.get(), nullptr, &out->album);
}

TEST(AlbumReader, SingleMatchWithFullAlbum) {
    Tree answer(load("single_match.xml"));
    const mk_xml_elem* response = response_of(answer.get());
    uint32_t count = 99;
    // A single-match answer counts 0 matches, yet index 0 still yields its album below; starting
    // at 99 shows the count was written.
    ASSERT_EQ(mk_album_match_count(response, &count), MK_OK);
    EXPECT_EQ(count, 0u);
    mk_xml_elem* element = nullptr;
    char* tui_id = nullptr;
    char* revision = nullptr;
    // Only the wanted outs are passed. The TUI id and revision come back as texts to free with
    // mk_mem_free.
    ASSERT_EQ(
        mk_album_match_at(response, 0, &element, &tui_id, nullptr, nullptr, nullptr, nullptr, &revision),
        MK_OK);
    EXPECT_EQ(str(tui_id), "12345678");
    EXPECT_EQ(str(revision), "3");
    mk_mem_free(tui_id);
    mk_mem_free(revision);

    Album a;
    void* record = nullptr;
    // Kind 1 reads the element as an album; kind 2 refuses the same element with MK_ERR_READ_KIND.
    ASSERT_EQ(mk_record_read_by_kind(1, element, nullptr, &record), MK_OK);
    a.album = static_cast<mk_album*>(record);
    EXPECT_EQ(mk_record_read_by_kind(2, element, nullptr, &record), MK_ERR_READ_KIND);

    const char* text = nullptr;
    ASSERT_EQ(mk_album_get_title_display(a.album, &text), MK_OK);
    EXPECT_EQ(str(text), "夜明けのカラオケ");
    // Readings are chosen by source name. A source the title has no reading from gives MK_OK and a
    // null text, as aim-betsumei does below.
    ASSERT_EQ(mk_album_get_title_reading(a.album, "aim-yomi", &text), MK_OK);
    EXPECT_EQ(str(text), "ヨアケノカラオケ／ヒット");
    ASSERT_EQ(mk_album_get_title_reading(a.album, "yomi", &text), MK_OK);
    EXPECT_EQ(str(text), "ヨアケノカラオケ");
    ASSERT_EQ(mk_album_get_title_reading(a.album, "aim-betsumei", &text), MK_OK);
    EXPECT_EQ(text, nullptr);
    mk_representation_array* reps = nullptr;
    ASSERT_EQ(mk_album_get_title_reps(a.album, &reps), MK_OK);
    EXPECT_EQ(mk_rep_array_count(reps), 3u);
    mk_representation* orv = nullptr;
    // Picks from the three title forms by the key "1" and checks the display text of that form.
    ASSERT_EQ(mk_rep_array_pick(reps, "1", &orv), MK_OK);
    ASSERT_NE(orv, nullptr);
    EXPECT_EQ(str(orv->display), "Yoake no Karaoke");

    ASSERT_EQ(mk_album_get_primary_artist_name(a.album, &text), MK_OK);
    EXPECT_EQ(str(text), "星野ミナト");
    ASSERT_EQ(mk_artist_get_variant(a.album, "aim-yomi", &text), MK_OK);
    EXPECT_EQ(str(text), "ホシノミナト");
    ASSERT_EQ(mk_artist_get_variant(a.album, "aim-betsumei", &text), MK_OK);
    EXPECT_EQ(str(text), "ミナト／ホシノ");
    ASSERT_EQ(mk_artist_get_variant(a.album, "betsumei-primary", &text), MK_OK);
    EXPECT_EQ(str(text), "ミナト|ホシノ");
    mk_representation_array* names = nullptr;
    // The main artist has two name forms: the first carries sortable and family name, language and
    // one collation; the second is an alternate, not primary.
    ASSERT_EQ(mk_album_get_main_artist(a.album, &names), MK_OK);
    ASSERT_EQ(mk_rep_array_count(names), 2u);
    const mk_representation* name = names->items[0];
    EXPECT_EQ(str(name->sortable), "ホシノミナト");
    EXPECT_EQ(str(name->family), "星野");
    EXPECT_EQ(str(name->language_id), "44");
    ASSERT_NE(name->collation, nullptr);
    EXPECT_EQ(name->collation->n_collations, 1u);
    EXPECT_EQ(names->items[1]->primary, 0);
    EXPECT_EQ(names->items[1]->type, MK_REP_ALTERNATE);

    mk_credit_list* credits = nullptr;
    // The album's handle value is its credit list. Of the three credits, only the one without a
    // role id is the main artist and only the third has the trait; index 3 fails with 0x90170004.
    ASSERT_EQ(mk_handle_get_value(a.album, &credits), MK_OK);
    uint32_t credit_count = 0;
    ASSERT_EQ(mk_ptr_array_get_count(credits, &credit_count), MK_OK);
    ASSERT_EQ(credit_count, 3u);
    mk_credit* credit = nullptr;
    const char* expected_roles[] = {"123", nullptr, "77"};
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(mk_ptr_array_get_item(credits, i, &credit), MK_OK);
        ASSERT_EQ(mk_credit_get_role_id(credit, &text), MK_OK);
        EXPECT_EQ(str(text), str(expected_roles[i]));
        EXPECT_EQ(credit->main_artist, i == 1 ? 1 : 0);
        EXPECT_EQ(credit->trait, i == 2 ? 1 : 0);
    }
    EXPECT_EQ(mk_ptr_array_get_item(credits, 3, &credit), 0x90170004);

    EXPECT_EQ(a->cmi, 1);
    EXPECT_EQ(str(a->package_language_id), "44");
    EXPECT_EQ(str(a->revision_level), "3");
    EXPECT_EQ(a->certifier_level, 2u);
    EXPECT_EQ(str(a->label), "みなと音楽工房");
    EXPECT_EQ(str(a->disc_in_set), "1");
    ASSERT_EQ(mk_album_get_track_cnt(a.album, &text), MK_OK);
    EXPECT_EQ(str(text), "3");
    ASSERT_EQ(mk_album_get_date(a.album, &text), MK_OK);
    EXPECT_EQ(str(text), "1994");
    ASSERT_EQ(mk_album_get_compound_id(a.album, &text), MK_OK);
    EXPECT_EQ(str(text), "31Z1X0O1R12345678V2RABCDEFL3S9P4");
    ASSERT_EQ(mk_album_get_genre_id(a.album, &text), MK_OK);
    EXPECT_EQ(str(text), "3");

    // Extended data: V2 genre, the main credit's artist type, origin and primary era, descriptors.
    ASSERT_NE(a->xd, nullptr);
    EXPECT_EQ(a->xd->primary_genre_mode, MK_GENRE_FROM_SERVICE);
    // The extended data of the album: V2 genre, type, origin and era, then the one descriptor
    // source with its mood and tempo items and their pairs.
    EXPECT_EQ(
        xd_text(a->xd),
        "genre 101101, type 2, origin 31, era 1990; mk-mood v1: mood 42 [42:80,17:20], tempo 120 [120:100]");

    uint32_t tracks = 0;
    ASSERT_EQ(mk_album_get_track_count(a.album, &tracks), MK_OK);
    ASSERT_EQ(tracks, 3u);
    mk_track* track = nullptr;
    // Track 0 has a yomi reading, the album's primary artist name and no extended data; the track
    // at ORD 2 has its own V2 genre but no primary artist name.
    ASSERT_EQ(mk_album_get_track(a.album, 0, &track), MK_OK);
    ASSERT_EQ(mk_track_get_title_reading(track, "yomi", &text), MK_OK);
    EXPECT_EQ(str(text), "バイオリンノアサ");
    ASSERT_EQ(mk_track_get_primary_artist_name(track, &text), MK_OK);
    EXPECT_EQ(str(text), "星野ミナト");
    ASSERT_EQ(mk_track_get_compound_id(track, &text), MK_OK);
    EXPECT_EQ(str(text), "31Z1X1O1R12345679V2RA1B2C3L3S9P4");
    EXPECT_EQ(track->xd, nullptr);
    ASSERT_EQ(mk_album_find_track_by_ord(a.album, 2, &track), MK_OK);
    ASSERT_NE(track, nullptr);
    ASSERT_NE(track->xd, nullptr);
    EXPECT_EQ(track->xd->primary_genre_id, 102101u);
    ASSERT_EQ(mk_track_get_primary_artist_name(track, &text), MK_OK);
    EXPECT_EQ(text, nullptr);
    // An index past the three tracks is an error, while an ORD no track has gives MK_OK with a
    // null track.
    EXPECT_EQ(mk_album_get_track(a.album, 3, &track), MK_ERR_META_BAD_ARG);
    ASSERT_EQ(mk_album_find_track_by_ord(a.album, 4, &track), MK_OK);
    EXPECT_EQ(track, nullptr);
}

TEST(AlbumReader, ReadingCacheHoldsNothingOfAReleasedAlbum) {
    Tree answer(load("single_match.xml"));
    // The cache count is compared against its value before this album, not against zero.
    const unsigned before = mk_phonetic_cache_count();
    {
        Album a;
        ASSERT_EQ(
            mk_album_read(mk_xml_elem_find_child(response_of(answer.get()), "ALBUM"), nullptr, &a.album),
            MK_OK);
        const char* first = nullptr;
        const char* again = nullptr;
        ASSERT_EQ(mk_album_get_title_reading(a.album, "yomi", &first), MK_OK);
        ASSERT_EQ(mk_album_get_title_reading(a.album, "yomi", &again), MK_OK);
        // Asking for the same reading twice returns the same pointer, so the second call adds no
        // entry.
        EXPECT_EQ(first, again);
        ASSERT_EQ(mk_artist_get_variant(a.album, "betsumei-all", &first), MK_OK);
        mk_track* track = nullptr;
        ASSERT_EQ(mk_album_get_track(a.album, 1, &track), MK_OK);
        ASSERT_EQ(mk_track_get_title_reading(track, "yomi", &first), MK_OK);
        // Three distinct readings were asked for (title yomi, artist betsumei-all, track 1 yomi),
        // so the cache grew by exactly three.
        EXPECT_EQ(mk_phonetic_cache_count(), before + 3);
    }
    // Releasing the album at the end of the block removed its three entries.
    EXPECT_EQ(mk_phonetic_cache_count(), before);
}

TEST(AlbumReader, SeveralMatchesWithLocators) {
    Tree answer(load("several_matches.xml"));
    const mk_xml_elem* response = response_of(answer.get());
    uint32_t count = 0;
    ASSERT_EQ(mk_album_match_count(response, &count), MK_OK);
    EXPECT_EQ(count, 3u);

    mk_xml_elem* album = nullptr;
    char *id = nullptr, *tag = nullptr, *ord = nullptr, *track_id = nullptr, *track_tag = nullptr,
         *rev = nullptr;
    // Index 1 fills all six outs, compared as one joined text.
    ASSERT_EQ(mk_album_match_at(response, 1, &album, &id, &tag, &ord, &track_id, &track_tag, &rev), MK_OK);
    EXPECT_EQ(str(id) + str(tag) + str(ord) + str(track_id) + str(track_tag) + str(rev),
              "20000002AA00022"
              "20000202BB0202"
              "2");
    for (char* t : {id, tag, ord, track_id, track_tag, rev}) mk_mem_free(t);
    // The third match has no ORD and no revision, so those outs come back null while the id is
    // set.
    ASSERT_EQ(mk_album_match_at(response, 2, &album, &id, nullptr, &ord, nullptr, nullptr, &rev), MK_OK);
    EXPECT_EQ(str(id), "20000003");
    EXPECT_EQ(ord, nullptr);
    EXPECT_EQ(rev, nullptr);
    mk_mem_free(id);
    // Index 3 is past the three matches: MK_ERR_PROTOCOL_NOT_FOUND, with the id out left null.
    EXPECT_EQ(mk_album_match_at(response, 3, &album, &id, nullptr, nullptr, nullptr, nullptr, nullptr),
              MK_ERR_PROTOCOL_NOT_FOUND);
    EXPECT_EQ(id, nullptr);

    // Selection is by TUI id, narrowed by ORD when given; the element handed out is the album
    // itself. An id no match has gives NOT_FOUND.
    ASSERT_EQ(mk_album_match_select(response, "20000003", nullptr, &album), MK_OK);
    EXPECT_STREQ(mk_xml_elem_value_at_path(album, "TITLE/DISPLAY"), "潮騒 ライブ");
    ASSERT_EQ(mk_album_match_select(response, "20000002", "2", &album), MK_OK);
    EXPECT_STREQ(mk_xml_elem_value_at_path(album, "TUI/TAG"), "AA0002");
    EXPECT_EQ(mk_album_match_select(response, "29999999", nullptr, &album), MK_ERR_PROTOCOL_NOT_FOUND);

    Tree none(load("no_match.xml"));
    ASSERT_EQ(mk_album_match_count(response_of(none.get()), &count), MK_OK);
    EXPECT_EQ(count, 0u);
    // With no match, index 0 is a malformed answer and index 1 a bad argument.
    EXPECT_EQ(mk_album_match_at(response_of(none.get()), 0, &album, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr),
              MK_ERR_PROTOCOL_MALFORMED);
    EXPECT_EQ(mk_album_match_at(response_of(none.get()), 1, &album, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr),
              MK_ERR_PROTOCOL_BAD_ARG);
}

TEST(AlbumReader, MatchFrames) {
    const struct {
        const char* answer;
        mk_error album_count;
        mk_error dvd_count;
        uint32_t dvds;
    } cases[] = {
        {"<R><ALBUM_MATCH></ALBUM_MATCH></R>", MK_ERR_PROTOCOL_MALFORMED, MK_OK, 1},
        {"<R><ALBUM_MATCH><X></X></ALBUM_MATCH></R>", MK_ERR_PROTOCOL_NOT_FOUND, MK_OK, 1},
        {"<R><DVD_MATCH><DVD_LOCATOR></DVD_LOCATOR><DVD_LOCATOR></DVD_LOCATOR></DVD_MATCH></R>", MK_OK, MK_OK,
         2},
        {"<R><DVD_MATCH><X></X></DVD_MATCH></R>", MK_OK, MK_ERR_PROTOCOL_NOT_FOUND, 0},
    };
    // Each frame is counted both ways. An empty ALBUM_MATCH is malformed and one with only an
    // unknown child gives NOT_FOUND; an answer without DVD_MATCH counts 1 DVD, two DVD locators
    // count 2, and a DVD_MATCH without locators gives NOT_FOUND.
    for (const auto& c : cases) {
        Tree answer(parse(c.answer));
        uint32_t count = 0;
        EXPECT_EQ(mk_album_match_count(answer.get(), &count), c.album_count) << c.answer;
        count = 0;
        EXPECT_EQ(mk_dvd_match_count(answer.get(), &count), c.dvd_count) << c.answer;
        if (c.dvd_count == MK_OK) {
            EXPECT_EQ(count, c.dvds) << c.answer;
        }
    }
    // A locator without TUI names no album.
    Tree answer(parse("<R><ALBUM_MATCH><ALBUM_LOCATOR><ORD>1</ORD></ALBUM_LOCATOR></ALBUM_MATCH></R>"));
    mk_xml_elem* album = nullptr;
    // A locator with only an ORD: reading it by index gives NOT_FOUND, selecting by id gives
    // MALFORMED.
    EXPECT_EQ(
        mk_album_match_at(answer.get(), 0, &album, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        MK_ERR_PROTOCOL_NOT_FOUND);
    EXPECT_EQ(mk_album_match_select(answer.get(), "1", nullptr, &album), MK_ERR_PROTOCOL_MALFORMED);
}

// A match that fails after some outs were filled leaves none of them set; the selection by TUI
// without locators takes the answer's album.
TEST(AlbumReader, FailedMatchSelectionLeavesNoOuts) {
    const std::string locator =
        "<ALBUM_MATCH><ALBUM_LOCATOR><TUI><ID>A1</ID><TAG>AT</TAG></TUI><ORD>3</ORD>"
        "</ALBUM_LOCATOR></ALBUM_MATCH>";
    const struct {
        std::string answer;
        mk_error code;
    } cases[] = {
        {"<R>" + locator +
             "<ALBUM><TUI><ID>A1</ID><TAG>AT</TAG></TUI><TRACK><ORD>3</ORD></TRACK></ALBUM></R>",
         MK_ERR_PROTOCOL_MALFORMED},  // the track of the ORD has no TUI
        {"<R>" + locator +
             "<ALBUM><TUI><ID>A1</ID><TAG>AT</TAG></TUI><TRACK><ORD>1</ORD></TRACK></ALBUM></R>",
         MK_ERR_PROTOCOL_NOT_FOUND},  // no track of that ORD
        {"<R><ALBUM_MATCH><ALBUM_LOCATOR><TUI><ID>A1</ID></TUI></ALBUM_LOCATOR></ALBUM_MATCH>"
         "<ALBUM><TUI><ID>A1</ID></TUI></ALBUM></R>",
         MK_ERR_PROTOCOL_MALFORMED},  // the album's TUI has no TAG
    };
    // Each case fails after the locator's id, tag and ORD were there to copy, yet every out must
    // still be null afterwards.
    for (const auto& c : cases) {
        Tree answer(parse(c.answer));
        mk_xml_elem* album = nullptr;
        char *id = nullptr, *tag = nullptr, *ord = nullptr, *track_id = nullptr, *track_tag = nullptr,
             *rev = nullptr;
        EXPECT_EQ(mk_album_match_at(answer.get(), 0, &album, &id, &tag, &ord, &track_id, &track_tag, &rev),
                  c.code)
            << c.answer;
        for (char* t : {id, tag, ord, track_id, track_tag, rev}) EXPECT_EQ(t, nullptr) << c.answer;
    }

    // An answer with an ALBUM and no ALBUM_MATCH: selection takes that album whatever id is asked
    // for.
    Tree single(parse("<R><ALBUM><TITLE>only</TITLE></ALBUM></R>"));
    mk_xml_elem* album = nullptr;
    ASSERT_EQ(mk_album_match_select(single.get(), "any", nullptr, &album), MK_OK);
    EXPECT_EQ(album, single.get()->first_child);
    // No album at all is malformed; a tag that differs from the locator's gives NOT_FOUND; an
    // album without TUI is malformed.
    Tree empty(parse("<R><X>1</X></R>"));
    EXPECT_EQ(mk_album_match_select(empty.get(), "any", nullptr, &album), MK_ERR_PROTOCOL_MALFORMED);
    Tree unmatched(parse("<R>" + locator + "<ALBUM><TUI><ID>A1</ID><TAG>OTHER</TAG></TUI></ALBUM></R>"));
    EXPECT_EQ(mk_album_match_select(unmatched.get(), "A1", "3", &album), MK_ERR_PROTOCOL_NOT_FOUND);
    Tree without_tui(parse("<R>" + locator + "<ALBUM><TITLE>x</TITLE></ALBUM></R>"));
    EXPECT_EQ(mk_album_match_select(without_tui.get(), "A1", nullptr, &album), MK_ERR_PROTOCOL_MALFORMED);
}

// A title with display text, so a case fails only on what it adds.
const char kTitle[] = "<TITLE><DISPLAY>T</DISPLAY></TITLE>";

// From the cases: VERSION 2 or empty is read, 0 or 3 refused; a FLAG needs a NAME and a value; an
// empty PKG_LANG, a primary genre without ID, a credit with a role but no NAME and a primary ERA
// without ID give NOT_FOUND; an ORIGIN or V2 GENRE of ID 0 is malformed.
TEST(AlbumReader, RefusalsAndTolerances) {
    const struct {
        std::string album;
        mk_error code;
    } cases[] = {
        {"<ALBUM VERSION=\"3\">" + std::string(kTitle) + "</ALBUM>", MK_ERR_PROTOCOL_MALFORMED},
        {"<ALBUM VERSION=\"0\">" + std::string(kTitle) + "</ALBUM>", MK_ERR_PROTOCOL_MALFORMED},
        {"<ALBUM VERSION=\"2\">" + std::string(kTitle) + "</ALBUM>", MK_OK},
        {"<ALBUM VERSION=\"\">" + std::string(kTitle) + "</ALBUM>", MK_OK},
        {"<ALBUM><FLAG>Y</FLAG></ALBUM>", MK_ERR_PROTOCOL_MALFORMED},
        {"<ALBUM><FLAG NAME=\"CMI\"></FLAG></ALBUM>", MK_ERR_PROTOCOL_MALFORMED},
        {"<ALBUM><PKG_LANG></PKG_LANG></ALBUM>", MK_ERR_PROTOCOL_NOT_FOUND},
        {"<ALBUM><GENRE VERSION=\"1\" PRIMARY=\"X\" ID=\"3\"></GENRE></ALBUM>", MK_ERR_PROTOCOL_MALFORMED},
        {"<ALBUM><GENRE PRIMARY=\"N\" ID=\"1\"></GENRE><GENRE PRIMARY=\"y\"></GENRE></ALBUM>",
         MK_ERR_PROTOCOL_NOT_FOUND},
        // Only the genres up to the first primary one are checked.
        {"<ALBUM><GENRE PRIMARY=\"Y\" ID=\"3\"></GENRE><GENRE PRIMARY=\"X\" ID=\"4\"></GENRE></ALBUM>",
         MK_OK},
        {"<ALBUM><GENRE VERSION=\"2\" PRIMARY=\"Y\" ID=\"0\"></GENRE></ALBUM>", MK_ERR_PROTOCOL_MALFORMED},
        {"<ALBUM><CREDIT><ROLE LIST_ID=\"5\" ID=\"1\"></ROLE></CREDIT></ALBUM>", MK_ERR_PROTOCOL_NOT_FOUND},
        {"<ALBUM><CREDIT><NAME>A</NAME><ORIGIN ID=\"0\"></ORIGIN></CREDIT></ALBUM>",
         MK_ERR_PROTOCOL_MALFORMED},
        {"<ALBUM><CREDIT><NAME>A</NAME><ERA PRIMARY=\"Y\"></ERA></CREDIT></ALBUM>",
         MK_ERR_PROTOCOL_NOT_FOUND},
        {"<ALBUM><CREDIT><NAME PRIMARY=\"maybe\">A</NAME></CREDIT></ALBUM>", MK_ERR_PROTOCOL_MALFORMED},
        {"<ALBUM><CREDIT><NAME>A<ALPHABETIC RESTRICT=\"N\">x</ALPHABETIC></NAME></CREDIT></ALBUM>",
         MK_ERR_PROTOCOL_MALFORMED},
        {"<ALBUM><DESCRIPTOR><DESCRIPTOR_TYPE "
         "ID=\"3\"></DESCRIPTOR_TYPE><DATA>1:</DATA></DESCRIPTOR></ALBUM>",
         0x9022000B},
        {"<ALBUM><TITLE><DISPLAY>T</DISPLAY><PHONETIC></PHONETIC></TITLE></ALBUM>",
         MK_ERR_PROTOCOL_MALFORMED},
        // A reading of another source is no reading.
        {"<ALBUM><TITLE><DISPLAY>T</DISPLAY><PHONETIC DATASOURCE=\"other\"></PHONETIC></TITLE></ALBUM>",
         MK_OK},
        {"<ALBUM><DESCRIPTOR VERSION=\"v2\"><DESCRIPTOR_TYPE ID=\"3\"/></DESCRIPTOR></ALBUM>",
         MK_ERR_PROTOCOL_MALFORMED},
        {"<ALBUM><DESCRIPTOR><DESCRIPTOR_TYPE ID=\"3\"/><DESCRIPTOR_ITEM ID=\"x\"/></DESCRIPTOR></ALBUM>",
         MK_ERR_PROTOCOL_MALFORMED},
        {"<ALBUM><CERTIFIER><LEVEL>two</LEVEL></CERTIFIER></ALBUM>", MK_ERR_PROTOCOL_MALFORMED},
        // Validation: a name or a track title without display text.
        {"<ALBUM><CREDIT><NAME><DISPLAY></DISPLAY></NAME></CREDIT></ALBUM>", MK_ERR_PROTOCOL_MALFORMED},
        {"<ALBUM><TRACK><ORD>1</ORD><TITLE><SORTABLE>x</SORTABLE></TITLE></TRACK></ALBUM>",
         MK_ERR_PROTOCOL_MALFORMED},
        {"<ALBUM><TRACK><ORD>1</ORD><MEDIA_OBJECT><TUI><ID>5</ID></TUI></MEDIA_OBJECT></TRACK></ALBUM>",
         MK_OK},
    };
    // Each case reads alone, and an album is handed out exactly when the code is MK_OK.
    for (const auto& c : cases) {
        Album a;
        EXPECT_EQ(read_album(c.album, &a), c.code) << c.album;
        EXPECT_EQ(c.code == MK_OK, a.album != nullptr) << c.album;
    }
}

TEST(AlbumReader, TitlesCreditsAndExtendedDataSources) {
    Album a;
    ASSERT_EQ(read_album("<ALBUM><TITLE TYPE=\"ORV\" LANG=\"1\">Romaji</TITLE><TITLE TYPE=\"sub\">X</TITLE>"
                         "<TITLE>Kanji</TITLE><GENRE VERSION=\"1\" PRIMARY=\"Y\" ID=\"3\"></GENRE>"
                         "<CREDIT><PARTICIPATION ID=\"9\"></PARTICIPATION><NAME>P</NAME></CREDIT>"
                         "<TRACK><CREDIT><NAME></NAME><ROLE LIST_ID=\"5\" ID=\"1\"></ROLE></CREDIT>"
                         "<CREDIT><ROLE LIST_ID=\"5\" ID=\"2\"></ROLE></CREDIT><ORD>1</ORD>"
                         "<TITLE>One</TITLE></TRACK></ALBUM>",
                         &a),
              MK_OK);
    // An unknown TYPE adds nothing; no TYPE is official.
    mk_representation_array* reps = nullptr;
    // Two forms remain: the ORV title first, then the untyped one, which gives the display text
    // and language "0".
    ASSERT_EQ(mk_album_get_title_reps(a.album, &reps), MK_OK);
    ASSERT_EQ(mk_rep_array_count(reps), 2u);
    EXPECT_EQ(reps->items[0]->type, MK_REP_ORV);
    EXPECT_EQ(str(reps->items[1]->display), "Kanji");
    EXPECT_EQ(str(reps->items[1]->language_id), "0");
    const char* text = nullptr;
    ASSERT_EQ(mk_album_get_title_display(a.album, &text), MK_OK);
    EXPECT_EQ(str(text), "Kanji");
    // Only a V1 genre: extended data waiting for translation, without a V2 id.
    ASSERT_NE(a->xd, nullptr);
    EXPECT_EQ(a->xd->primary_genre_mode, MK_GENRE_V1_ONLY);
    EXPECT_EQ(a->xd->primary_genre_id, 0u);
    // Participation credits only: no main artist.
    ASSERT_EQ(mk_album_get_primary_artist_name(a.album, &text), MK_OK);
    EXPECT_EQ(text, nullptr);
    // A track credit without NAME drops the track's credits, not the album.
    mk_track* track = nullptr;
    ASSERT_EQ(mk_album_get_track(a.album, 0, &track), MK_OK);
    EXPECT_EQ(track->credits, nullptr);
    mk_credit_list* credits = nullptr;
    // With its credits dropped, the track's handle value has no list: MK_ERR_PROTOCOL_NOT_FOUND.
    EXPECT_EQ(mk_handle_get_value(track, &credits), MK_ERR_PROTOCOL_NOT_FOUND);

    Album plain;
    ASSERT_EQ(read_album("<ALBUM><TITLE>T</TITLE><CREDIT><NAME>A</NAME></CREDIT></ALBUM>", &plain), MK_OK);
    // An album of one title and one credit has no extended data and no track array; index 0 then
    // gives MK_OK with a null track, while a lookup by ORD fails with MK_ERR_META_REQUIRED.
    EXPECT_EQ(plain->xd, nullptr);
    EXPECT_EQ(plain->tracks, nullptr);
    ASSERT_EQ(mk_album_get_track(plain.album, 0, &track), MK_OK);
    EXPECT_EQ(track, nullptr);
    EXPECT_EQ(mk_album_find_track_by_ord(plain.album, 1, &track), MK_ERR_META_REQUIRED);

    Album no_ord;
    ASSERT_EQ(read_album("<ALBUM><TRACK><TITLE>T</TITLE><TUI><ID>1</ID><TAG>A</TAG></TUI></TRACK></ALBUM>",
                         &no_ord),
              MK_OK);
    ASSERT_EQ(mk_album_get_track(no_ord.album, 0, &track), MK_OK);
    // A track without ORD is read, but its compound id needs the ORD: MK_ERR_META_REQUIRED.
    EXPECT_EQ(mk_track_get_compound_id(track, &text), MK_ERR_META_REQUIRED);

    Album bad_ord;
    ASSERT_EQ(read_album("<ALBUM><TRACK><ORD>A1</ORD><TITLE>T</TITLE><TUI><ID>1</ID><TAG>A</TAG></TUI>"
                         "</TRACK></ALBUM>",
                         &bad_ord),
              MK_OK);
    ASSERT_EQ(mk_album_get_track(bad_ord.album, 0, &track), MK_OK);
    // A non-numeric ORD passes the reader and is refused only when the compound id is built, which
    // then stays unset.
    EXPECT_EQ(mk_track_get_compound_id(track, &text), MK_ERR_CID_FORMAT);
    EXPECT_EQ(track->compound_id, nullptr);
}

TEST(AlbumReader, NameVariantsComeFromTheMainArtistsOwnCredit) {
    Album a;
    ASSERT_EQ(read_album("<ALBUM><CREDIT><NAME><DISPLAY>Main</DISPLAY>"
                         "<PHONETIC DATASOURCE=\"aim-yomi\">メイン</PHONETIC></NAME></CREDIT>"
                         "<CREDIT><ROLE LIST_ID=\"5\" ID=\"3\"></ROLE><NAME><DISPLAY>Composer</DISPLAY>"
                         "<PHONETIC DATASOURCE=\"aim-yomi\">サッカ</PHONETIC></NAME></CREDIT></ALBUM>",
                         &a),
              MK_OK);
    const char* text = nullptr;
    // The variant comes from the credit without a role, the main artist's, not from the composer's
    // credit of ROLE 3; a source the main credit lacks gives null.
    ASSERT_EQ(mk_artist_get_variant(a.album, "aim-yomi", &text), MK_OK);
    EXPECT_EQ(str(text), "メイン");
    ASSERT_EQ(mk_artist_get_variant(a.album, "aim-betsumei", &text), MK_OK);
    EXPECT_EQ(text, nullptr);
}

TEST(AlbumReader, WorkReferencesMustNameAWork) {
    Tree works_answer(
        parse("<R><MEDIA_OBJECT><AUDIO_WORK><TUI><ID>90</ID></TUI></AUDIO_WORK></MEDIA_OBJECT></R>"));
    const std::string track = "<ALBUM><TRACK><ORD>1</ORD><TITLE>T</TITLE>";
    // Each pass reads a fresh work list and gives its address to the album reader.
    for (const auto& [body, code] :
         {std::pair{std::string("<AUDIO_WORK_REF TUI=\"90\"></AUDIO_WORK_REF>"), MK_OK},
          std::pair{std::string("<MEDIA_OBJECT><TUI><ID>91</ID></TUI></MEDIA_OBJECT>"),
                    MK_ERR_PROTOCOL_MALFORMED}}) {
        mk_work_list* works = nullptr;
        ASSERT_EQ(mk_work_list_read(works_answer.get(), &works), MK_OK);
        Tree element(parse(track + body + "</TRACK></ALBUM>"));
        Album a;
        EXPECT_EQ(mk_album_read(element.get(), &works, &a.album), code) << body;
        EXPECT_EQ(works, nullptr);  // taken over by the album in both cases
        if (code == MK_OK) {
            ASSERT_NE(a->tracks[0]->work_refs, nullptr);
            // The track's reference to TUI 90 points at the very work object in the album's list.
            EXPECT_EQ(a->tracks[0]->work_refs->items[0], a->works->items[0]);
        }
    }
    mk_work_list* works = nullptr;
    Tree bad(parse("<R><MEDIA_OBJECT><TITLE>x</TITLE></MEDIA_OBJECT></R>"));
    // A MEDIA_OBJECT without AUDIO_WORK makes the list malformed, and no list is handed out.
    EXPECT_EQ(mk_work_list_read(bad.get(), &works), MK_ERR_PROTOCOL_MALFORMED);
    EXPECT_EQ(works, nullptr);
}

// The works of a list: "<id>: <title forms> | <role>:<names> ..." per work, "; " between works.
std::string works_text(const mk_work_list* list) {
    // Display texts of the forms joined by commas; a null array gives "".
    auto forms = [](const mk_representation_array* reps) {
        std::string out;
        for (uint32_t i = 0; reps != nullptr && i < reps->count; ++i)
            out += (i ? "," : "") + str(reps->items[i]->display);
        return out;
    };
    std::string out;
    // Example: work 90 titled "Official" with one credit of role 123 named "Comp", then work 80
    // with neither, gives "90: Official | 123:Comp; 80:  |"; a credit without role shows "(null)".
    for (uint32_t i = 0; i < list->count; ++i) {
        const mk_audio_work* w = list->items[i];
        out += (i ? "; " : "") + str(w->descriptors->tui_id) + ": " +
               forms(w->title ? w->title->reps : nullptr) + " |";
        for (uint32_t c = 0; w->credits != nullptr && c < w->credits->count; ++c)
            out += " " + str(w->credits->items[c]->role_id) + ":" + forms(w->credits->items[c]->names);
    }
    return out;
}

TEST(WorkReader, ExtraReadingMergesIntoTheWorkOfItsId) {
    const std::string works =
        "<R><MEDIA_OBJECT><AUDIO_WORK><TUI><ID>90</ID></TUI><TITLE>Official</TITLE>"
        "<CREDIT><PARTICIPATION ID=\"123\"/><NAME>Comp</NAME></CREDIT></AUDIO_WORK></MEDIA_OBJECT>"
        "<MEDIA_OBJECT><AUDIO_WORK><TUI><ID>80</ID></TUI></AUDIO_WORK></MEDIA_OBJECT>"
        "<MEDIA_OBJECT><AUDIO_WORK><TUI><ID>70</ID></TUI><TITLE TYPE=\"alternate\">Alt70</TITLE></AUDIO_WORK>"
        "</MEDIA_OBJECT></R>";
    const std::string before = "90: Official | 123:Comp; 80:  |; 70: Alt70 |";
    // Work 90 already has an official title, so "Other" is dropped while "Alt" is added; the
    // credit of participation 123 gains "CompAlt", and 999 becomes a new credit. Work 80 had no
    // title and takes "Eighty" as official. Work 70, which has only an alternate, refuses an
    // official title with 0x90230558.
    const struct {
        const char* element;
        mk_error code;
        const char* after;
    } cases[] = {
        {"<AUDIO_WORK_EXTRA><TUI><ID>90</ID></TUI><TITLE>Other</TITLE><TITLE TYPE=\"alternate\">Alt</TITLE>"
         "<CREDIT><PARTICIPATION ID=\"123\"/><NAME TYPE=\"alternate\">CompAlt</NAME></CREDIT>"
         "<CREDIT><PARTICIPATION ID=\"999\"/><NAME>Lyr</NAME></CREDIT></AUDIO_WORK_EXTRA>",
         MK_OK, "90: Official,Alt | 123:Comp,CompAlt 999:Lyr; 80:  |; 70: Alt70 |"},
        {"<AUDIO_WORK_EXTRA><TUI><ID>80</ID></TUI><TITLE>Eighty</TITLE>"
         "<CREDIT><NAME>Artist</NAME></CREDIT></AUDIO_WORK_EXTRA>",
         MK_OK, "90: Official | 123:Comp; 80: Eighty | (null):Artist; 70: Alt70 |"},
        {"<AUDIO_WORK_EXTRA><TUI><ID>70</ID></TUI><TITLE>Official70</TITLE></AUDIO_WORK_EXTRA>", 0x90230558,
         nullptr},
        {"<AUDIO_WORK_EXTRA><TUI><ID>91</ID></TUI><TITLE>X</TITLE></AUDIO_WORK_EXTRA>",
         MK_ERR_PROTOCOL_MALFORMED, nullptr},
        {"<AUDIO_WORK_EXTRA><TITLE>X</TITLE></AUDIO_WORK_EXTRA>", MK_ERR_PROTOCOL_MALFORMED, nullptr},
        {"<AUDIO_WORK_EXTRA><TUI><ID>90</ID></TUI><CREDIT><PARTICIPATION "
         "ID=\"5\"/></CREDIT></AUDIO_WORK_EXTRA>",
         MK_ERR_PROTOCOL_NOT_FOUND, nullptr},
        {"<AUDIO_WORK_OTHER><TUI><ID>90</ID></TUI></AUDIO_WORK_OTHER>", MK_ERR_PROTOCOL_BAD_ARG, nullptr},
        {"<AUDIO_WORK><TUI><ID>60</ID></TUI><TITLE>Sixty</TITLE></AUDIO_WORK>", MK_OK,
         "90: Official | 123:Comp; 80:  |; 70: Alt70 |; 60: Sixty |"},
    };
    // Each case merges into a fresh list of the three works. A TUI no work has or no TUI is
    // malformed, a credit without NAME gives NOT_FOUND, another element name is a bad argument,
    // and a plain AUDIO_WORK is appended as work 60.
    for (const auto& c : cases) {
        Tree answer(parse(works));
        mk_work_list* list = nullptr;
        ASSERT_EQ(mk_work_list_read(answer.get(), &list), MK_OK);
        ASSERT_EQ(works_text(list), before);
        Tree element(parse(c.element));
        EXPECT_EQ(mk_work_read(element.get(), list), c.code) << c.element;
        if (c.after != nullptr) {
            EXPECT_EQ(works_text(list), c.after) << c.element;
        }
        mk_work_list_free(&list);
    }
    mk_work_list list{};
    // A null element is refused even with a list.
    EXPECT_EQ(mk_work_read(nullptr, &list), MK_ERR_PROTOCOL_BAD_ARG);

    // Descriptor ids: the work's own first, then those of its first credit; the first of a type wins.
    Tree described(
        parse("<R><MEDIA_OBJECT><AUDIO_WORK><TUI><ID>60</ID></TUI>"
              "<DESCRIPTOR><DESCRIPTOR_TYPE ID=\"11\"/><DESCRIPTOR_ITEM ID=\"42\"/></DESCRIPTOR>"
              "<CREDIT><NAME>N</NAME><DESCRIPTOR><DESCRIPTOR_TYPE ID=\"11\"/><DESCRIPTOR_ITEM "
              "ID=\"43\"/></DESCRIPTOR>"
              "<DESCRIPTOR><DESCRIPTOR_TYPE ID=\"5\"/><DESCRIPTOR_ITEM ID=\"7\"/></DESCRIPTOR></CREDIT>"
              "</AUDIO_WORK></MEDIA_OBJECT></R>"));
    mk_work_list* read = nullptr;
    ASSERT_EQ(mk_work_list_read(described.get(), &read), MK_OK);
    // The work's own type 11 item (42) wins over its credit's type 11 item (43); type 5 comes only
    // from the credit, giving 7.
    EXPECT_EQ(read->items[0]->descriptors->type11, 42u);
    EXPECT_EQ(read->items[0]->descriptors->type5, 7u);
    mk_work_list_free(&read);
}

TEST(LinkAnswer, CompletesTheLookupAlbum) {
    Album a;
    // The credits come in another order than in the link answer.
    ASSERT_EQ(
        read_album(
            "<ALBUM><CREDIT><NAME>潮見レイ</NAME></CREDIT>"
            "<CREDIT><ROLE LIST_ID=\"5\" ID=\"200\"></ROLE><NAME>作曲家</NAME></CREDIT><TITLE>青い港</TITLE>"
            "<TRACK><ORD>1</ORD><TITLE>灯台</TITLE></TRACK><TRACK><ORD>2</ORD><TITLE>波</TITLE></TRACK>"
            "<TUI><ID>30000001</ID><TAG>CC0001</TAG></TUI></ALBUM>",
            &a),
        MK_OK);
    // The album read from the lookup starts without extended data.
    ASSERT_EQ(a->xd, nullptr);
    Tree answer(load("link_answer.xml"));
    const mk_xml_elem* response = response_of(answer.get());
    // The link answer's ALBUM is merged in: title and artist readings and external ids for the
    // album and for each track of a matching ORD.
    ASSERT_EQ(mk_album_read_link_extra(mk_xml_elem_find_child(response, "ALBUM"), a.album), MK_OK);

    const char* text = nullptr;
    ASSERT_EQ(mk_album_get_title_reading(a.album, "aim-yomi", &text), MK_OK);
    EXPECT_EQ(str(text), "アオイミナト");
    ASSERT_EQ(mk_artist_get_variant(a.album, "aim-yomi", &text), MK_OK);
    EXPECT_EQ(str(text), "シオミレイ");
    ASSERT_EQ(mk_artist_get_variant(a.album, "aim-betsumei", &text), MK_OK);
    EXPECT_EQ(str(text), "レイ、シオミ");
    // The album had no extended data; the link answer's external ids are kept all the same, and its
    // genre and the other extended fields stay empty.
    ASSERT_NE(a->xd, nullptr);
    EXPECT_EQ(xd_text(a->xd), "genre 0, type 0, origin 0, era 0");
    EXPECT_EQ(a->xd->descriptors, nullptr);
    EXPECT_EQ(a->genre_v1_id, nullptr);
    mk_xid* x = nullptr;
    // The lookup by source and type hands out the external id entry, whose id text and token are
    // read next.
    ASSERT_EQ(mk_album_find_data_source(a.album, "MK-CONTENT", "cover", &x), MK_OK);
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(mk_xid_get_idstr(x, &text), MK_OK);
    EXPECT_EQ(str(text), "cover-30000001");
    ASSERT_EQ(mk_xid_get_token(x, &text), MK_OK);
    EXPECT_EQ(str(text), "tok-cover-1");
    ASSERT_EQ(mk_album_get_source_id(a.album, "mk-content", "image-artist", &text), MK_OK);
    EXPECT_EQ(str(text), "artist-30000001");
    // No DATATYPE on the entry matches any type filter.
    ASSERT_EQ(mk_album_get_source_id(a.album, "discotrove", "anything", &text), MK_OK);
    EXPECT_EQ(str(text), "DT-884512");
    ASSERT_EQ(mk_album_get_source_id(a.album, "elsewhere", nullptr, &text), MK_OK);
    // A source without an entry gives MK_OK with a null id.
    EXPECT_EQ(text, nullptr);

    mk_track* track = nullptr;
    // Each track found by ORD gets its own external id in new extended data.
    ASSERT_EQ(mk_album_find_track_by_ord(a.album, 1, &track), MK_OK);
    ASSERT_EQ(mk_track_get_title_reading(track, "aim-yomi", &text), MK_OK);
    EXPECT_EQ(str(text), "トウダイ");
    ASSERT_NE(track->xd, nullptr);
    ASSERT_NE(track->xd->xids, nullptr);
    EXPECT_EQ(str(track->xd->xids->items[0]->idstr), "DT-884512-01");
    ASSERT_EQ(mk_album_find_track_by_ord(a.album, 2, &track), MK_OK);
    ASSERT_NE(track->xd, nullptr);
    EXPECT_EQ(str(track->xd->xids->items[0]->idstr), "DT-884512-02");

    // The cover id of a stand-alone link answer: the RESPONSE's XIDs, else its ALBUM's.
    const char* token = nullptr;
    ASSERT_EQ(mk_xid_read(response, "mk-content", &text, &token), MK_OK);
    EXPECT_EQ(str(text) + "/" + str(token), "cover-30000001/tok-cover-1");
    Tree direct(parse(
        "<RESPONSE><XID DATASOURCE=\"mk-content\"><IDSTR>c9</IDSTR><TOKEN>t9</TOKEN></XID>"
        "<ALBUM><XID DATASOURCE=\"mk-content\"><IDSTR>c1</IDSTR><TOKEN>t1</TOKEN></XID></ALBUM></RESPONSE>"));
    // Without a source filter, the RESPONSE's XID "c9" wins over the ALBUM's "c1".
    ASSERT_EQ(mk_xid_read(direct.get(), nullptr, &text, &token), MK_OK);
    EXPECT_EQ(str(text), "c9");
    Tree bad(parse("<RESPONSE><XID><IDSTR>c9</IDSTR></XID></RESPONSE>"));
    // An XID without DATASOURCE is malformed with or without a filter; a null token out is refused
    // with MK_ERR_ONLINE_BAD_ARG.
    EXPECT_EQ(mk_xid_read(bad.get(), "mk-content", &text, &token), MK_ERR_LINK_XID_MALFORMED);
    EXPECT_EQ(mk_xid_read(bad.get(), nullptr, &text, &token), MK_ERR_LINK_XID_MALFORMED);
    ASSERT_EQ(mk_xid_read(bad.get(), nullptr, &text, nullptr), MK_ERR_ONLINE_BAD_ARG);
    Tree empty(parse("<RESPONSE><X>1</X></RESPONSE>"));
    // No XID at all: MK_OK with a null id.
    ASSERT_EQ(mk_xid_read(empty.get(), "mk-content", &text, &token), MK_OK);
    EXPECT_EQ(text, nullptr);
}

TEST(LinkAnswer, ATrackPartNotFoundLeavesTheOtherTracksToBeCompleted) {
    Album a;
    ASSERT_EQ(read_album("<ALBUM><TITLE>A</TITLE><TRACK><ORD>1</ORD><TITLE>x</TITLE></TRACK>"
                         "<TRACK><ORD>2</ORD><TITLE>y</TITLE></TRACK></ALBUM>",
                         &a),
              MK_OK);
    // The album's own external id and the first track's lack their DATASOURCE.
    Tree link(
        parse("<ALBUM><XID><IDSTR>no-source</IDSTR></XID>"
              "<TRACK><ORD>1</ORD><XID><IDSTR>no-source</IDSTR></XID></TRACK>"
              "<TRACK><ORD>9</ORD></TRACK>"
              "<TRACK><ORD>2</ORD><XID DATASOURCE=\"discotrove\"><IDSTR>t2</IDSTR></XID></TRACK></ALBUM>"));
    // Despite the unknown ORD 9 and the XIDs without DATASOURCE, the merge succeeds and track 2 at
    // index 1 still gets t2.
    ASSERT_EQ(mk_album_read_link_extra(link.get(), a.album), MK_OK);
    ASSERT_NE(a->tracks[1]->xd, nullptr);
    ASSERT_NE(a->tracks[1]->xd->xids, nullptr);
    EXPECT_EQ(str(a->tracks[1]->xd->xids->items[0]->idstr), "t2");

    Tree no_ord(parse("<ALBUM><TRACK><TITLE>x</TITLE></TRACK></ALBUM>"));
    // A link track without ORD cannot be matched, so the merge is malformed.
    EXPECT_EQ(mk_album_read_link_extra(no_ord.get(), a.album), MK_ERR_PROTOCOL_MALFORMED);
}

}  // namespace
