// Answer documents written here from the element tables of the readers, apart from the shared
// documents in tests/data: each is read the way a lookup reads it, and the getters must give the
// titles, readings, names, genre display texts and compound ids that the documents state.
#include <gtest/gtest.h>

#include <string>

#include "kit/localdb/lists.h"
#include "kit/online/compound_id.h"
#include "kit/online/document.h"
#include "kit/online/reader.h"
#include "kit/online/tests/online_util.h"
#include "kit/runtime/mem.h"

namespace {

using online_test::Album;
using online_test::parse;
using online_test::str;
using online_test::Tree;
using online_test::xd_text;

using Answers = online_test::StartedKit;

// One album found by a TOC lookup: a composer credit before the main artist, a guest credit by
// participation, genres of both versions, tempo and mood descriptors, three title forms, and two
// tracks of which the second knows only its V1 genre.
const char kSingle[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<RESPONSES>
 <RESPONSE IDENT="7" CODE="10000" SCOPE="ITEM">
  <ALBUM VERSION="2">
   <FLAG NAME="CMI">N</FLAG>
   <PKG_LANG ID="44"/>
   <CREDIT>
    <ROLE LIST_ID="5" ID="300"/>
    <NAME><DISPLAY>波多野ケン</DISPLAY><PHONETIC DATASOURCE="aim-yomi">ハタノケン</PHONETIC></NAME>
   </CREDIT>
   <CREDIT>
    <NAME TYPE="official" LANG="44" PRIMARY="Y"><DISPLAY>北浜ソラ</DISPLAY>
     <SORTABLE>キタハマソラ</SORTABLE><FAMILY>北浜</FAMILY><GIVEN>ソラ</GIVEN>
     <PHONETIC DATASOURCE="aim-yomi">キタハマソラ</PHONETIC>
     <PHONETIC DATASOURCE="AIM-BETSUMEI">ソラ</PHONETIC></NAME>
    <NAME TYPE="alternate" LANG="1" PRIMARY="N"><DISPLAY>Sora Kitahama</DISPLAY></NAME>
    <ARTIST_TYPE ID="1"/>
    <ORIGIN ID="44"/>
    <ERA PRIMARY="N" ID="1980"/>
    <ERA PRIMARY="Y" ID="2010"/>
   </CREDIT>
   <CREDIT>
    <PARTICIPATION ID="55"><TRAIT ID="1"/></PARTICIPATION>
    <NAME>ゲスト</NAME>
   </CREDIT>
   <GENRE VERSION="1" PRIMARY="N" ID="1"/>
   <GENRE PRIMARY="y" ID="4"/>
   <GENRE VERSION="2" PRIMARY="Y" ID="102102"/>
   <DESCRIPTOR DATASOURCE="mk-tempo" VERSION="2">
    <DESCRIPTOR_TYPE ID="4"/><VALUE>96</VALUE><DATA>96:70,120:30</DATA>
   </DESCRIPTOR>
   <DESCRIPTOR DATASOURCE="mk-mood" VERSION="1">
    <DESCRIPTOR_TYPE ID="3"/><DESCRIPTOR_ITEM ID="12"/>
   </DESCRIPTOR>
   <REV><LEVEL>5</LEVEL></REV>
   <TITLE TYPE="official" LANG="44" PRIMARY="Y"><DISPLAY>風の通り道</DISPLAY>
    <PHONETIC DATASOURCE="aim-yomi">カゼノトオリミチ</PHONETIC>
    <ALPHABETIC RESTRICT="N" TYPE="mk-hepburn">kaze no toorimichi</ALPHABETIC></TITLE>
   <TITLE TYPE="alternate" LANG="1"><DISPLAY>Path of the Wind</DISPLAY></TITLE>
   <TITLE TYPE="orv" LANG="1"><DISPLAY>Kaze no Toorimichi</DISPLAY></TITLE>
   <TRACK>
    <CREDIT><NAME><DISPLAY>北浜ソラ</DISPLAY><PHONETIC DATASOURCE="aim-yomi">キタハマソラ</PHONETIC></NAME></CREDIT>
    <ORD>1</ORD>
    <TITLE><DISPLAY>朝凪</DISPLAY><PHONETIC>アサナギ</PHONETIC></TITLE>
    <TUI><ID>70000011</ID><TAG>C0FFEE</TAG></TUI>
   </TRACK>
   <TRACK>
    <GENRE VERSION="1" PRIMARY="Y" ID="6"/>
    <ORD>2</ORD>
    <TITLE>夕凪</TITLE>
    <TUI><ID>70000012</ID><TAG>D00D</TAG></TUI>
   </TRACK>
   <TRACK_CNT>2</TRACK_CNT>
   <TUI><ID>70000010</ID><TAG>BADA55</TAG></TUI>
   <CERTIFIER><LEVEL>4</LEVEL></CERTIFIER>
   <DATE>2011-04-06</DATE>
   <LABEL>港南レコード</LABEL>
   <DISC_IN_SET>1</DISC_IN_SET>
   <TOTAL_IN_SET>2</TOTAL_IN_SET>
  </ALBUM>
 </RESPONSE>
</RESPONSES>
)";

// Reads the album of the RESPONSE "7" of an answer the way a lookup does.
mk_error read_single(const mk_xml_elem* answer, Album* out) {
    // status and count start at 99, so the checks below show that the calls actually wrote them.
    mk_xml_elem* response = nullptr;
    uint32_t status = 99;
    mk_error e = mk_response_find(answer, &response, "7", &status);
    if (e != MK_OK) return e;
    EXPECT_EQ(status, 0u);
    uint32_t count = 99;
    EXPECT_EQ(mk_album_match_count(response, &count), MK_OK);
    // A single answer has no ALBUM_MATCH, so the count is 0. Index 0 still gives its one ALBUM.
    EXPECT_EQ(count, 0u);
    mk_xml_elem* element = nullptr;
    // Only the element is wanted here, so every text out pointer is null.
    if ((e = mk_album_match_at(response, 0, &element, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr)) != MK_OK)
        return e;
    return mk_album_read(element, nullptr, &out->album);
}

TEST_F(Answers, SingleMatchGivesTitlesNamesGenresAndIds) {
    Tree answer(parse(kSingle));
    Album a;
    ASSERT_EQ(read_single(answer.get(), &a), MK_OK);
    const char* text = nullptr;

    ASSERT_EQ(mk_album_get_title_display(a.album, &text), MK_OK);
    EXPECT_EQ(str(text), "風の通り道");
    ASSERT_EQ(mk_album_get_title_reading(a.album, "aim-yomi", &text), MK_OK);
    EXPECT_EQ(str(text), "カゼノトオリミチ");
    mk_representation_array* reps = nullptr;
    ASSERT_EQ(mk_album_get_title_reps(a.album, &reps), MK_OK);
    // The three TITLE forms are kept in document order, official first. The official one carries a
    // collation form from its readings.
    ASSERT_EQ(mk_rep_array_count(reps), 3u);
    EXPECT_EQ(reps->items[1]->type, MK_REP_ALTERNATE);
    ASSERT_NE(reps->items[0]->collation, nullptr);
    mk_representation* orv = nullptr;
    // Two forms have LANG 1. Picking "1" gives the orv form, not the alternate at index 1.
    ASSERT_EQ(mk_rep_array_pick(reps, "1", &orv), MK_OK);
    ASSERT_NE(orv, nullptr);
    EXPECT_EQ(str(orv->display), "Kaze no Toorimichi");

    // The main artist is the credit without role or participation, with its own readings.
    ASSERT_EQ(mk_album_get_primary_artist_name(a.album, &text), MK_OK);
    EXPECT_EQ(str(text), "北浜ソラ");
    ASSERT_EQ(mk_artist_get_variant(a.album, "aim-yomi", &text), MK_OK);
    EXPECT_EQ(str(text), "キタハマソラ");
    // "aim-betsumei" finds the DATASOURCE "AIM-BETSUMEI", so the reading source is matched without
    // regard to case.
    ASSERT_EQ(mk_artist_get_variant(a.album, "aim-betsumei", &text), MK_OK);
    EXPECT_EQ(str(text), "ソラ");
    mk_representation_array* names = nullptr;
    ASSERT_EQ(mk_album_get_main_artist(a.album, &names), MK_OK);
    ASSERT_EQ(mk_rep_array_count(names), 2u);
    EXPECT_EQ(str(names->items[0]->family), "北浜");
    EXPECT_EQ(str(names->items[0]->given), "ソラ");
    // The alternate name has PRIMARY="N" and reads back as 0.
    EXPECT_EQ(names->items[1]->primary, 0);
    mk_representation_array* credit_names = nullptr;
    // The credit's names and the album's main artist are the same array, so the test compares
    // pointers.
    ASSERT_EQ(mk_ref_copy(a->credits->items[1], &credit_names), MK_OK);
    EXPECT_EQ(credit_names, names) << "the main artist's credit names, borrowed";
    // The composer credit gives its ROLE 300. The guest credit's PARTICIPATION 55 is reported as
    // its role id. The main artist has no role. Only credit 1 is the main artist, and only credit
    // 2, whose participation has a TRAIT, has trait set.
    const char* roles[] = {"300", nullptr, "55"};
    ASSERT_EQ(a->credits->count, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(mk_credit_get_role_id(a->credits->items[i], &text), MK_OK);
        EXPECT_EQ(str(text), str(roles[i])) << i;
        EXPECT_EQ(a->credits->items[i]->main_artist, i == 1) << i;
        EXPECT_EQ(a->credits->items[i]->trait, i == 2) << i;
    }

    // The V1 id is the first primary version-1 genre ("y" counts, a GENRE without VERSION is
    // version 1); the V2 genre of the service is shown at the configured level.
    ASSERT_EQ(mk_album_get_genre_id(a.album, &text), MK_OK);
    // "1" is passed over because its PRIMARY is "N". The GENRE without VERSION and with
    // PRIMARY="y" gives "4".
    EXPECT_EQ(str(text), "4");
    ASSERT_EQ(mk_album_get_genre_display(a.album, &text), MK_OK);
    EXPECT_EQ(str(text), "クラシック・ロック");
    // At display level 1 the same V2 genre 102102 is shown as ロック instead of クラシック・ロック.
    ASSERT_EQ(mk_lists_set_display_level(1), MK_OK);
    ASSERT_EQ(mk_album_get_genre_display(a.album, &text), MK_OK);
    EXPECT_EQ(str(text), "ロック");
    ASSERT_EQ(mk_lists_set_display_level(3), MK_OK);
    ASSERT_NE(a->xd, nullptr);
    // The V2 GENRE is present, so the primary genre is taken from the service and not translated
    // from V1.
    EXPECT_EQ(a->xd->primary_genre_mode, MK_GENRE_FROM_SERVICE);
    // Of the two ERA elements, the one with PRIMARY="Y" gives 2010; 1980 is dropped.
    EXPECT_EQ(
        xd_text(a->xd),
        "genre 102102, type 1, origin 44, era 2010; mk-tempo v2: mood 12 none, tempo 96 [96:70,120:30]");

    // Compound ids: the album with number 0, each track with its ORD.
    ASSERT_EQ(mk_album_get_tui_id(a.album, &text), MK_OK);
    EXPECT_EQ(str(text), "70000010");
    ASSERT_EQ(mk_album_get_tui_tag(a.album, &text), MK_OK);
    EXPECT_EQ(str(text), "BADA55");
    ASSERT_EQ(mk_album_get_compound_id(a.album, &text), MK_OK);
    EXPECT_EQ(str(text), "31Z1X0O1R70000010V2RBADA55L3S9P4");
    // The built id must pass validation, and parsing must give back the TUI id and tag it was
    // built from.
    EXPECT_TRUE(mk_compound_id_validate(text));
    char* id = nullptr;
    char* tag = nullptr;
    ASSERT_EQ(mk_compound_id_parse(text, &id, &tag), MK_OK);
    EXPECT_EQ(str(id) + "/" + str(tag), "70000010/BADA55");
    mk_mem_free(id);
    mk_mem_free(tag);

    // The CMI FLAG "N" reads as 0.
    EXPECT_EQ(a->cmi, 0);
    EXPECT_EQ(str(a->package_language_id), "44");
    // The revision level stays text, while the certifier level is read as a number.
    EXPECT_EQ(str(a->revision_level), "5");
    EXPECT_EQ(a->certifier_level, 4u);
    EXPECT_EQ(str(a->label), "港南レコード");
    EXPECT_EQ(str(a->total_in_set), "2");
    ASSERT_EQ(mk_album_get_date(a.album, &text), MK_OK);
    EXPECT_EQ(str(text), "2011-04-06");
    ASSERT_EQ(mk_album_get_track_cnt(a.album, &text), MK_OK);
    EXPECT_EQ(str(text), "2");

    mk_track* track = nullptr;
    ASSERT_EQ(mk_album_find_track_by_ord(a.album, 1, &track), MK_OK);
    ASSERT_NE(track, nullptr);
    ASSERT_EQ(mk_track_get_title_display(track, &text), MK_OK);
    EXPECT_EQ(str(text), "朝凪");
    ASSERT_EQ(mk_track_get_title_reading(track, "aim-yomi", &text), MK_OK);
    EXPECT_EQ(str(text), "アサナギ");  // a PHONETIC without DATASOURCE is the reading
    ASSERT_EQ(mk_track_get_primary_artist_name(track, &text), MK_OK);
    EXPECT_EQ(str(text), "北浜ソラ");
    ASSERT_EQ(mk_artist_get_variant(track, "aim-yomi", &text), MK_OK);
    EXPECT_EQ(str(text), "キタハマソラ");
    ASSERT_EQ(mk_track_get_compound_id(track, &text), MK_OK);
    EXPECT_EQ(str(text), "31Z1X1O1R70000011V2RC0FFEEL3S9P4");
    // Track 1 has no GENRE. The display getter still succeeds and gives null.
    ASSERT_EQ(mk_track_get_genre_display(track, &text), MK_OK);
    EXPECT_EQ(text, nullptr);
    ASSERT_EQ(mk_track_get_ord(track, &text), MK_OK);
    EXPECT_EQ(str(text), "1");
    ASSERT_EQ(mk_track_get_main_artist(track, &names), MK_OK);
    ASSERT_EQ(mk_rep_array_count(names), 1u);
    EXPECT_EQ(str(names->items[0]->display), "北浜ソラ");

    ASSERT_EQ(mk_album_find_track_by_ord(a.album, 2, &track), MK_OK);
    ASSERT_NE(track, nullptr);
    ASSERT_EQ(mk_track_get_title_display(track, &text), MK_OK);
    EXPECT_EQ(str(text), "夕凪");
    // Track 2 has no CREDIT. The primary artist name is null, and the getter returns MK_OK rather
    // than an error.
    ASSERT_EQ(mk_track_get_primary_artist_name(track, &text), MK_OK);
    EXPECT_EQ(text, nullptr);
    ASSERT_EQ(mk_track_get_main_artist(track, &names), MK_OK);
    EXPECT_EQ(names, nullptr) << "a track without credits has no main artist";
    ASSERT_EQ(mk_track_get_genre_id(track, &text), MK_OK);
    EXPECT_EQ(str(text), "6");
    ASSERT_EQ(mk_track_get_compound_id(track, &text), MK_OK);
    EXPECT_EQ(str(text), "31Z1X2O1R70000012V2TD00DL3S9P4");
    // Only the V1 genre "6": translated through the list map when first shown.
    ASSERT_EQ(mk_track_get_genre_display(track, &text), MK_OK);
    EXPECT_EQ(str(text), "ジャズ (一般)");
    // Showing the genre stored the translation. The V1 id 6 became the V2 id 106101 with the mode
    // set to translated.
    EXPECT_EQ(track->xd->primary_genre_mode, MK_GENRE_TRANSLATED);
    EXPECT_EQ(track->xd->primary_genre_id, 106101u);
}

// The getters refuse a missing record or out pointer.
TEST(AlbumGetters, RefuseMissingArguments) {
    // Zeroed records let each getter be called with a present but empty argument. The cases are
    // evaluated as the array is built.
    mk_album album{};
    mk_track track{};
    mk_credit credit{};
    const char* text = nullptr;
    mk_representation_array* reps = nullptr;
    const struct {
        const char* name;
        mk_error result;
    } cases[] = {
        {"track main artist, no track", mk_track_get_main_artist(nullptr, &reps)},
        {"track main artist, no out", mk_track_get_main_artist(&track, nullptr)},
        {"track ORD, no track", mk_track_get_ord(nullptr, &text)},
        {"track ORD, no out", mk_track_get_ord(&track, nullptr)},
        {"track genre id, no out", mk_track_get_genre_id(&track, nullptr)},
        {"album TUI id, no album", mk_album_get_tui_id(nullptr, &text)},
        {"album TUI tag, no out", mk_album_get_tui_tag(&album, nullptr)},
        {"credit names, no credit", mk_ref_copy(nullptr, &reps)},
        {"credit names, no out", mk_ref_copy(&credit, nullptr)},
    };
    // Every case, whether the record or the out pointer is missing, gives MK_ERR_META_BAD_ARG.
    for (const auto& c : cases) EXPECT_EQ(c.result, MK_ERR_META_BAD_ARG) << c.name;
}

// Two candidates of a lookup. The albums come in another order than their locators, and an album
// whose TUI has the first locator's id but another tag is no match for it.
const char kSeveral[] = R"(<RESPONSES>
 <RESPONSE IDENT="3" CODE="10003" SCOPE="ITEM">
  <ALBUM_MATCH>
   <ALBUM_LOCATOR><TUI><ID>71000001</ID><TAG>AA01</TAG></TUI></ALBUM_LOCATOR>
   <ALBUM_LOCATOR><TUI><ID>71000002</ID><TAG>BB02</TAG></TUI><ORD>3</ORD></ALBUM_LOCATOR>
  </ALBUM_MATCH>
  <ALBUM>
   <TITLE><DISPLAY>第二の候補</DISPLAY><PHONETIC DATASOURCE="aim-yomi">ダイニノコウホ</PHONETIC></TITLE>
   <TRACK><ORD>1</ORD><TITLE>一</TITLE><TUI><ID>71000201</ID><TAG>E1</TAG></TUI></TRACK>
   <TRACK><ORD>3</ORD><TITLE>三</TITLE><TUI><ID>71000203</ID><TAG>E3</TAG></TUI></TRACK>
   <TUI><ID>71000002</ID><TAG>BB02</TAG></TUI>
   <REV><LEVEL>1</LEVEL></REV>
  </ALBUM>
  <ALBUM>
   <TITLE>よく似た別盤</TITLE>
   <TUI><ID>71000001</ID><TAG>AA99</TAG></TUI>
  </ALBUM>
  <ALBUM>
   <TITLE>第一の候補</TITLE>
   <CREDIT><NAME>港町バンド</NAME></CREDIT>
   <TUI><ID>71000001</ID><TAG>AA01</TAG></TUI>
  </ALBUM>
 </RESPONSE>
</RESPONSES>
)";

TEST(SeveralMatches, LocatorsChooseTheirAlbums) {
    Tree answer(parse(kSeveral));
    mk_xml_elem* response = nullptr;
    uint32_t status = 0;
    ASSERT_EQ(mk_response_find(answer.get(), &response, "3", &status), MK_OK);
    // CODE 10003 gives status 3, as CODE 10000 gives 0 in the single answer.
    EXPECT_EQ(status, 3u);
    uint32_t count = 0;
    ASSERT_EQ(mk_album_match_count(response, &count), MK_OK);
    ASSERT_EQ(count, 2u);

    const struct {
        const char* title;
        const char* compound_id;
        const char* ord;
        const char* track_id;
        const char* track_tag;
        const char* revision;
    } expected[] = {
        {"第一の候補", "31Z1X0O1R71000001V2TAA01L3S9P4", nullptr, nullptr, nullptr, nullptr},
        {"第二の候補", "31Z1X0O1R71000002V2TBB02L3S9P4", "3", "71000203", "E3", "1"},
    };
    for (uint32_t i = 0; i < count; ++i) {
        mk_xml_elem* element = nullptr;
        char *id = nullptr, *tag = nullptr, *ord = nullptr, *track_id = nullptr, *track_tag = nullptr,
             *rev = nullptr;
        ASSERT_EQ(mk_album_match_at(response, i, &element, &id, &tag, &ord, &track_id, &track_tag, &rev),
                  MK_OK);
        EXPECT_EQ(str(ord), str(expected[i].ord)) << i;
        EXPECT_EQ(str(track_id), str(expected[i].track_id)) << i;
        EXPECT_EQ(str(track_tag), str(expected[i].track_tag)) << i;
        EXPECT_EQ(str(rev), str(expected[i].revision)) << i;
        mk_xml_elem* selected = nullptr;
        // Selecting by the locator's id and ord must give the same ALBUM element as
        // mk_album_match_at. Matching uses the tag too, since the AA99 album is skipped.
        ASSERT_EQ(mk_album_match_select(response, id, ord, &selected), MK_OK);
        EXPECT_EQ(selected, element) << i;
        for (char* t : {id, tag, ord, track_id, track_tag, rev}) mk_mem_free(t);

        Album a;
        ASSERT_EQ(mk_album_read(element, nullptr, &a.album), MK_OK) << i;
        const char* text = nullptr;
        ASSERT_EQ(mk_album_get_title_display(a.album, &text), MK_OK);
        EXPECT_EQ(str(text), expected[i].title);
        ASSERT_EQ(mk_album_get_compound_id(a.album, &text), MK_OK);
        EXPECT_EQ(str(text), expected[i].compound_id);
    }
    mk_xml_elem* element = nullptr;
    // There are only two locators, so index 2 is not found even though the response has three
    // ALBUM elements.
    EXPECT_EQ(mk_album_match_at(response, 2, &element, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              MK_ERR_PROTOCOL_NOT_FOUND);
}

// The link answer of the album of kSingle: its cover and secondary-service ids, and per-track ids.
const char kLink[] = R"(<RESPONSES>
 <RESPONSE IDENT="8" CODE="10000" SCOPE="ITEM">
  <ALBUM>
   <TITLE><DISPLAY>風の通り道</DISPLAY><PHONETIC DATASOURCE="aim-yomi">カゼノトオリミチ</PHONETIC></TITLE>
   <XID DATASOURCE="mk-content" DATATYPE="image-front"><IDSTR>img-70000010</IDSTR><TOKEN>tk-70000010</TOKEN></XID>
   <XID DATASOURCE="discotrove"><IDSTR>DT-2011-0406</IDSTR></XID>
   <TRACK><ORD>2</ORD><XID DATASOURCE="discotrove"><IDSTR>DT-2011-0406-02</IDSTR></XID></TRACK>
  </ALBUM>
 </RESPONSE>
</RESPONSES>
)";

TEST(LinkAnswers, AddCoverAndSecondaryIds) {
    // The lookup's album without readings or extended data.
    Tree lookup(
        parse("<ALBUM><TITLE>風の通り道</TITLE><TRACK><ORD>1</ORD><TITLE>朝凪</TITLE></TRACK>"
              "<TRACK><ORD>2</ORD><TITLE>夕凪</TITLE></TRACK><TUI><ID>70000010</ID><TAG>BADA55</TAG></TUI></"
              "ALBUM>"));
    Album a;
    // An album read from a lookup without readings has no extended data yet.
    ASSERT_EQ(mk_album_read(lookup.get(), nullptr, &a.album), MK_OK);
    ASSERT_EQ(a->xd, nullptr);

    Tree answer(parse(kLink));
    mk_xml_elem* response = nullptr;
    uint32_t status = 0;
    ASSERT_EQ(mk_response_find(answer.get(), &response, "8", &status), MK_OK);
    ASSERT_EQ(mk_album_read_link_extra(mk_xml_elem_find_child(response, "ALBUM"), a.album), MK_OK);

    const char* text = nullptr;
    // The reading comes from the link answer's TITLE, because the lookup's own TITLE had none.
    ASSERT_EQ(mk_album_get_title_reading(a.album, "aim-yomi", &text), MK_OK);
    EXPECT_EQ(str(text), "カゼノトオリミチ");
    ASSERT_EQ(mk_album_get_source_id(a.album, "discotrove", nullptr, &text), MK_OK);
    EXPECT_EQ(str(text), "DT-2011-0406");
    mk_xid* cover = nullptr;
    // "MK-Content" and "IMAGE-FRONT" find the XID written as mk-content and image-front, so both
    // are matched without regard to case.
    ASSERT_EQ(mk_album_find_data_source(a.album, "MK-Content", "IMAGE-FRONT", &cover), MK_OK);
    ASSERT_NE(cover, nullptr);
    ASSERT_EQ(mk_xid_get_token(cover, &text), MK_OK);
    EXPECT_EQ(str(text), "tk-70000010");
    const char* token = nullptr;
    // Read straight from the response, the mk-content XID gives both its IDSTR and its TOKEN.
    ASSERT_EQ(mk_xid_read(response, "mk-content", &text, &token), MK_OK);
    EXPECT_EQ(str(text) + " " + str(token), "img-70000010 tk-70000010");

    mk_track* track = nullptr;
    ASSERT_EQ(mk_album_find_track_by_ord(a.album, 2, &track), MK_OK);
    // Only ORD 2 has a TRACK in the link answer, so track 2 gets the external id and track 1 keeps
    // no extended data.
    ASSERT_NE(track->xd, nullptr);
    ASSERT_NE(track->xd->xids, nullptr);
    EXPECT_EQ(str(track->xd->xids->items[0]->idstr), "DT-2011-0406-02");
    ASSERT_EQ(mk_album_find_track_by_ord(a.album, 1, &track), MK_OK);
    EXPECT_EQ(track->xd, nullptr);
}

// The EXTRA answer of the album of kSingle: one audio work for its first track, with genre and era
// descriptors, and an extra title form of that track.
const char kExtra[] = R"(<RESPONSES>
 <RESPONSE IDENT="9" CODE="10000" SCOPE="ITEM">
  <MEDIA_OBJECT>
   <AUDIO_WORK>
    <TUI><ID>9100</ID></TUI>
    <DESCRIPTOR><DESCRIPTOR_TYPE ID="5"/><DESCRIPTOR_ITEM ID="102101"/></DESCRIPTOR>
    <DESCRIPTOR><DESCRIPTOR_TYPE ID="7"/><DESCRIPTOR_ITEM ID="1970"/></DESCRIPTOR>
    <TITLE>朝凪</TITLE>
    <CREDIT><ROLE LIST_ID="5" ID="300"/><NAME>波多野ケン</NAME></CREDIT>
   </AUDIO_WORK>
  </MEDIA_OBJECT>
  <ALBUM_EXTRA>
   <TITLE><DISPLAY>風の通り道</DISPLAY></TITLE>
   <TRACK>
    <ORD>1</ORD>
    <TITLE TYPE="alternate" LANG="1"><DISPLAY>Morning Calm</DISPLAY></TITLE>
    <MEDIA_OBJECT><TUI><ID>9100</ID></TUI></MEDIA_OBJECT>
   </TRACK>
  </ALBUM_EXTRA>
 </RESPONSE>
</RESPONSES>
)";

TEST_F(Answers, ExtraAnswerGivesTheTrackItsWorkAndGenre) {
    Tree single(parse(kSingle));
    Album a;
    ASSERT_EQ(read_single(single.get(), &a), MK_OK);
    Tree answer(parse(kExtra));
    mk_xml_elem* response = nullptr;
    uint32_t status = 0;
    ASSERT_EQ(mk_response_find(answer.get(), &response, "9", &status), MK_OK);
    mk_work_list* works = nullptr;
    // The works are read from the MEDIA_OBJECT first and passed by address to mk_album_read_any,
    // which attaches them to the album.
    ASSERT_EQ(mk_work_list_read(response, &works), MK_OK);
    ASSERT_EQ(mk_album_read_any(response, &works, a.album), MK_OK);
    ASSERT_NE(a->works, nullptr);
    EXPECT_EQ(a->works->count, 1u);

    mk_track* track = nullptr;
    ASSERT_EQ(mk_album_find_track_by_ord(a.album, 1, &track), MK_OK);
    ASSERT_NE(track->work_refs, nullptr);
    // The track's MEDIA_OBJECT TUI 9100 names the work. The track refers to the very work object
    // the album holds.
    EXPECT_EQ(track->work_refs->items[0], a->works->items[0]);
    mk_representation_array* reps = nullptr;
    ASSERT_EQ(mk_track_get_title_reps(track, &reps), MK_OK);
    // The ALBUM_EXTRA title form is added after the track's own title, and the display stays the
    // original 朝凪.
    ASSERT_EQ(mk_rep_array_count(reps), 2u);
    EXPECT_EQ(str(reps->items[1]->display), "Morning Calm");
    const char* text = nullptr;
    ASSERT_EQ(mk_track_get_title_display(track, &text), MK_OK);
    EXPECT_EQ(str(text), "朝凪");
    // The work's genre becomes the track's genre.
    ASSERT_EQ(mk_track_get_genre_display(track, &text), MK_OK);
    EXPECT_EQ(str(text), "ロック (一般)");
    // The era 1970 also comes from the work's descriptors.
    EXPECT_EQ(track->xd->era_id, 1970u);
    // The album keeps its own title and genre.
    ASSERT_EQ(mk_album_get_title_reps(a.album, &reps), MK_OK);
    // The ALBUM_EXTRA TITLE adds no form to the album, which keeps its three.
    EXPECT_EQ(mk_rep_array_count(reps), 3u);
    ASSERT_EQ(mk_album_get_genre_display(a.album, &text), MK_OK);
    EXPECT_EQ(str(text), "クラシック・ロック");
}

}  // namespace
