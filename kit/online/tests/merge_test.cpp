/*
 * These tests check how album data from a lookup is completed from other answers. mk_album_read
 * and mk_work_list_read build the records from XML. mk_album_read_any picks an album element from
 * an answer and merges it into an existing album. mk_album_merge, mk_track_merge and
 * mk_credit_merge move to the destination whatever it lacks: whole lists and records change owner,
 * leaving null or emptied fields in the source. The two helpers read an album from text and
 * flatten a representation array into a string so the title and name forms can be compared in
 * order.
 */
#include "kit/online/merge.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/online/reader.h"
#include "kit/online/tests/online_util.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {

using online_test::Album;
using online_test::load;
using online_test::parse;
using online_test::response_of;
using online_test::str;
using online_test::Tree;

// The Tree frees the parsed text when this returns. A failed read is reported together with the
// text, and null is returned.
mk_album* read(const std::string& xml) {
    Tree element(parse(xml));
    mk_album* album = nullptr;
    EXPECT_EQ(mk_album_read(element.get(), nullptr, &album), MK_OK) << xml;
    return album;
}

// Appends each display followed by ";", so two forms give "a;b;" and a null or empty array gives
// "".
std::string displays(const mk_representation_array* reps) {
    std::string s;
    for (uint32_t i = 0; reps != nullptr && i < reps->count; ++i) s += str(reps->items[i]->display) + ";";
    return s;
}

TEST(Merge, ExtraAnswerCompletesTheLookupAlbum) {
    Tree lookup(load("single_match.xml"));
    Album a;
    ASSERT_EQ(mk_album_read(mk_xml_elem_find_child(response_of(lookup.get()), "ALBUM"), nullptr, &a.album),
              MK_OK);
    Tree extra(load("extra_answer.xml"));
    const mk_xml_elem* response = response_of(extra.get());
    mk_work_list* works = nullptr;
    ASSERT_EQ(mk_work_list_read(response, &works), MK_OK);
    ASSERT_EQ(works->count, 2u);
    // The works list is handed over: afterwards the caller's pointer is null and the album owns
    // the two works.
    ASSERT_EQ(mk_album_read_any(response, &works, a.album), MK_OK);
    EXPECT_EQ(works, nullptr);
    ASSERT_NE(a->works, nullptr);
    EXPECT_EQ(a->works->count, 2u);

    // Title: the extra "tls" form is added, the official one is not.
    mk_representation_array* reps = nullptr;
    ASSERT_EQ(mk_album_get_title_reps(a.album, &reps), MK_OK);
    // The album's existing forms come first, then the extra answer's "tls" form; the extra
    // official title is not added.
    EXPECT_EQ(displays(reps), "夜明けのカラオケ;Karaoke at Dawn;Yoake no Karaoke;Dawn Karaoke;");

    // Credits: the main artist (no role) and role 123 take the extra forms, role 999 is appended.
    mk_credit_list* credits = a->credits;
    // Four credits: the album's three, with the role-999 credit from the extra answer appended
    // last.
    ASSERT_EQ(credits->count, 4u);
    EXPECT_EQ(str(credits->items[0]->role_id), "123");
    // Items 0 and 1 each gain the extra answer's forms after their own.
    EXPECT_EQ(displays(credits->items[0]->names), "川端ケイ;Kei Kawabata;");
    EXPECT_EQ(displays(credits->items[1]->names), "星野ミナト;Minato Hoshino;HOSHINO Minato;");
    EXPECT_EQ(str(credits->items[3]->role_id), "999");
    EXPECT_EQ(displays(credits->items[3]->names), "海野トオル;");

    // Track 3: work reference, reading and extended data from its first audio work.
    mk_track* track = nullptr;
    // Track 3 is found by ORD. It gains a reference to its work, a reading for its title and
    // extended data taken from that work.
    ASSERT_EQ(mk_album_find_track_by_ord(a.album, 3, &track), MK_OK);
    ASSERT_NE(track->work_refs, nullptr);
    ASSERT_EQ(track->work_refs->count, 1u);
    EXPECT_EQ(str(track->work_refs->items[0]->descriptors->tui_id), "90000003");
    const char* text = nullptr;
    ASSERT_EQ(mk_track_get_title_reading(track, "aim-yomi", &text), MK_OK);
    EXPECT_EQ(str(text), "エービーシー");
    ASSERT_NE(track->xd, nullptr);
    EXPECT_EQ(track->xd->primary_genre_id, 104201u);  // the work's own descriptor before its credit's
    EXPECT_EQ(track->xd->primary_genre_mode, MK_GENRE_FROM_SERVICE);
    EXPECT_EQ(track->xd->era_id, 2000u);
    // The era is copied with mode 0, while the genre mode is the service one.
    EXPECT_EQ(track->xd->era_mode, 0u);
    EXPECT_EQ(track->xd->origin, 31u);
    EXPECT_EQ(track->xd->work_descriptor9, 9001u);
    // Track 1 names its work by AUDIO_WORK_REF and takes that work's genre.
    ASSERT_EQ(mk_album_find_track_by_ord(a.album, 1, &track), MK_OK);
    ASSERT_NE(track->xd, nullptr);
    // Track 1 is linked by AUDIO_WORK_REF rather than by an embedded work, and takes that work's
    // genre.
    EXPECT_EQ(track->xd->primary_genre_id, 101102u);
    // Track 2 has no counterpart and keeps what it had.
    ASSERT_EQ(mk_album_find_track_by_ord(a.album, 2, &track), MK_OK);
    // Track 2 has no counterpart, so it gains no work references and keeps its own genre.
    EXPECT_EQ(track->work_refs, nullptr);
    EXPECT_EQ(track->xd->primary_genre_id, 102101u);
}

TEST(Merge, AnAlbumWithoutOfficialTitleCannotTakeOne) {
    Album dst, src;
    dst.album = read("<ALBUM><TITLE TYPE=\"alternate\">Alt</TITLE></ALBUM>");
    src.album = read("<ALBUM><TITLE TYPE=\"alternate\">Alt 2</TITLE><TITLE>Official</TITLE></ALBUM>");
    // The destination has no official title, so merging fails with MK_ERR_META_REQUIRED. The merge
    // is not undone, so the alternate form copied before the failure stays.
    EXPECT_EQ(mk_album_merge(dst.album, src.album), MK_ERR_META_REQUIRED);
    // What came before the failure is merged; the official form is not.
    EXPECT_EQ(displays(dst->title->reps), "Alt;Alt 2;");
}

TEST(Merge, MovesWhatTheDestinationLacks) {
    Album dst, src;
    // The destination's track ORD is written "03" and the source's "3"; they still pair up as the
    // same track.
    dst.album = read("<ALBUM><TITLE>T</TITLE><TRACK><ORD>03</ORD><TITLE>t</TITLE></TRACK></ALBUM>");
    src.album = read(
        "<ALBUM><TITLE><DISPLAY>T</DISPLAY><PHONETIC>ティー</PHONETIC></TITLE>"
        "<CREDIT><NAME><DISPLAY>A</DISPLAY><PHONETIC DATASOURCE=\"aim-yomi\">エー</PHONETIC></NAME></CREDIT>"
        "<TRACK><ORD>3</ORD><TITLE>t</TITLE><GENRE VERSION=\"2\" PRIMARY=\"Y\" ID=\"5\"></GENRE>"
        "<CREDIT><NAME>B</NAME></CREDIT></TRACK></ALBUM>");
    // Pointers are captured before the merge to show that the records themselves change owner
    // rather than being copied.
    mk_credit_list* moved = src->credits;
    mk_xd_record* track_xd = src->tracks[0]->xd;
    ASSERT_EQ(mk_album_merge(dst.album, src.album), MK_OK);
    EXPECT_EQ(dst->credits, moved);
    EXPECT_EQ(src->credits, nullptr);
    // The title reading moves across and is nulled in the source.
    EXPECT_EQ(str(dst->title->reading), "ティー");
    EXPECT_EQ(src->title->reading, nullptr);
    const char* text = nullptr;
    // The album credit's "aim-yomi" name form is now readable from the destination.
    ASSERT_EQ(mk_artist_get_variant(dst.album, "aim-yomi", &text), MK_OK);
    EXPECT_EQ(str(text), "エー");
    // The ORD "03" reads as 3.
    EXPECT_EQ(dst->tracks[0]->xd, track_xd);
    EXPECT_EQ(src->tracks[0]->xd, nullptr);
    // The track's credit list moves as well, and its primary artist name is B.
    ASSERT_NE(dst->tracks[0]->credits, nullptr);
    ASSERT_EQ(mk_track_get_primary_artist_name(dst->tracks[0], &text), MK_OK);
    EXPECT_EQ(str(text), "B");
}

// The rarer moves: works when both albums have some, a descriptor array into extended data that
// has none, an empty work-reference list, and a credit whose source has no names.
TEST(Merge, WorksDescriptorsAndEmptyReferences) {
    Tree dst_works(
        parse("<R><MEDIA_OBJECT><AUDIO_WORK><TUI><ID>W1</ID></TUI></AUDIO_WORK></MEDIA_OBJECT></R>"));
    Tree src_works(
        parse("<R><MEDIA_OBJECT><AUDIO_WORK><TUI><ID>W2</ID></TUI></AUDIO_WORK></MEDIA_OBJECT></R>"));
    Album dst, src;
    dst.album = read("<ALBUM><TITLE>T</TITLE></ALBUM>");
    src.album = read("<ALBUM><TITLE>T</TITLE></ALBUM>");
    // Each album is given a works list read from a MEDIA_OBJECT root.
    ASSERT_EQ(mk_work_list_read(dst_works.get(), &dst->works), MK_OK);
    ASSERT_EQ(mk_work_list_read(src_works.get(), &src->works), MK_OK);
    ASSERT_EQ(mk_album_merge(dst.album, src.album), MK_OK);
    // W2 is appended after W1. The source keeps its now-empty list rather than losing it.
    ASSERT_EQ(dst->works->count, 2u);
    EXPECT_EQ(str(dst->works->items[1]->descriptors->tui_id), "W2");
    ASSERT_NE(src->works, nullptr);
    EXPECT_EQ(src->works->count, 0u) << "the entries moved, the list stays with the source";

    // Zeroed tracks, each given extended data. Only the source also has a descriptor array, which
    // moves across as a whole.
    auto* to = static_cast<mk_track*>(mk_mem_calloc(sizeof(mk_track)));
    auto* from = static_cast<mk_track*>(mk_mem_calloc(sizeof(mk_track)));
    ASSERT_EQ(mk_xd_create(&to->xd), MK_OK);
    ASSERT_EQ(mk_xd_create(&from->xd), MK_OK);
    ASSERT_EQ(mk_dsp_array_create(&from->xd->descriptors, 1), MK_OK);
    mk_dsp_array* descriptors = from->xd->descriptors;
    ASSERT_EQ(mk_track_merge(to, from), MK_OK);
    EXPECT_EQ(to->xd->descriptors, descriptors);
    EXPECT_EQ(from->xd->descriptors, nullptr);
    mk_track_free(&to);
    mk_track_free(&from);

    // An empty reference list leaves the track without extended data.
    to = static_cast<mk_track*>(mk_mem_calloc(sizeof(mk_track)));
    from = static_cast<mk_track*>(mk_mem_calloc(sizeof(mk_track)));
    from->work_refs = static_cast<mk_work_ref_list*>(mk_mem_calloc(sizeof(mk_work_ref_list)));
    ASSERT_EQ(mk_track_merge(to, from), MK_OK);
    ASSERT_NE(to->work_refs, nullptr);
    EXPECT_EQ(to->xd, nullptr);
    mk_track_free(&to);
    mk_track_free(&from);

    // The credits live on the stack. The variants list that moves to credit_to is freed by hand
    // because nothing else owns it.
    mk_credit credit_to{}, credit_from{};
    credit_from.variants = static_cast<mk_name_variant_list*>(mk_mem_calloc(sizeof(mk_name_variant_list)));
    mk_name_variant_list* variants = credit_from.variants;
    ASSERT_EQ(mk_credit_merge(&credit_to, &credit_from), MK_OK);
    EXPECT_EQ(credit_to.variants, variants);
    EXPECT_EQ(credit_from.variants, nullptr);
    mk_mem_free(variants);
}

// read_any prefers the first ALBUM even when ALBUM_EXTRA comes first. Without an ALBUM it uses
// ALBUM_EXTRA after validating it. An empty DISPLAY is malformed and adds nothing, and an answer
// with neither element is not found. In every case the existing title "T" stays.
TEST(Merge, ReadAnyTakesTheFirstAlbumElseTheExtraThroughValidation) {
    const struct {
        const char* answer;
        mk_error code;
        const char* added;  // the title forms afterwards
    } cases[] = {
        {"<R><ALBUM_EXTRA><TITLE TYPE=\"tls\">Extra</TITLE></ALBUM_EXTRA>"
         "<ALBUM><TITLE TYPE=\"tls\">First</TITLE></ALBUM></R>",
         MK_OK, "T;First;"},
        {"<R><ALBUM_EXTRA><TITLE TYPE=\"tls\">Extra</TITLE></ALBUM_EXTRA></R>", MK_OK, "T;Extra;"},
        {"<R><ALBUM_EXTRA><TITLE TYPE=\"tls\"><DISPLAY></DISPLAY></TITLE></ALBUM_EXTRA></R>",
         MK_ERR_PROTOCOL_MALFORMED, "T;"},
        {"<R><TRACK></TRACK></R>", MK_ERR_PROTOCOL_NOT_FOUND, "T;"},
    };
    for (const auto& c : cases) {
        Album a;
        a.album = read("<ALBUM><TITLE>T</TITLE></ALBUM>");
        Tree answer(parse(c.answer));
        EXPECT_EQ(mk_album_read_any(answer.get(), nullptr, a.album), c.code) << c.answer;
        EXPECT_EQ(displays(a->title->reps), c.added) << c.answer;
    }
}

}  // namespace
