// The answer readers with every allocation failing in turn, on a large answer: three matches of
// thirty tracks, each with credits, title forms and readings, genres, descriptors and ids, and the
// link answer's readings and external ids. Every run answers a failure, or albums that read back
// exactly as those of the unfaulted run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/online/document.h"
#include "kit/online/reader.h"
#include "kit/online/tests/online_util.h"
#include "kit/runtime/mem.h"
#include "testing/alloc_sweep.h"

namespace {

using alloc_sweep::Outcome;
using online_test::str;

// Each album m repeats locator m's TUI (ID 7000000m, TAG AB00m), so every locator finds its album.
// The albums carry the credits, title forms, genres and descriptors of the single-match answer,
// with m added to the artist and album titles so the three fingerprints differ.
std::string LargeAnswer() {
    std::string a =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RESPONSES><RESPONSE IDENT=\"1\" CODE=\"10003\" "
        "SCOPE=\"ITEM\"><ALBUM_MATCH>";
    // Locator m gets ORD m. For m=2 this gives ID 70000002, TAG AB002 and ORD 2.
    for (int m = 1; m <= 3; ++m)
        a += "<ALBUM_LOCATOR><TUI><ID>7000000" + std::to_string(m) + "</ID><TAG>AB00" + std::to_string(m) +
             "</TAG></TUI><ORD>" + std::to_string(m) + "</ORD></ALBUM_LOCATOR>";
    a += "</ALBUM_MATCH>";
    for (int m = 1; m <= 3; ++m) {
        const std::string n = std::to_string(m);
        a += "<ALBUM VERSION=\"2\"><FLAG NAME=\"CMI\">N</FLAG><PKG_LANG ID=\"44\"/>"
             "<CREDIT><ROLE LIST_ID=\"5\" ID=\"300\"/><NAME><DISPLAY>波多野ケン</DISPLAY>"
             "<PHONETIC DATASOURCE=\"aim-yomi\">ハタノケン</PHONETIC></NAME></CREDIT>"
             "<CREDIT><NAME TYPE=\"official\" LANG=\"44\" PRIMARY=\"Y\"><DISPLAY>北浜ソラ " +
             n +
             "</DISPLAY><SORTABLE>キタハマソラ</SORTABLE><FAMILY>北浜</FAMILY><GIVEN>ソラ</GIVEN>"
             "<PHONETIC DATASOURCE=\"aim-yomi\">キタハマソラ</PHONETIC>"
             "<PHONETIC DATASOURCE=\"AIM-BETSUMEI\">ソラ</PHONETIC></NAME>"
             "<NAME TYPE=\"alternate\" LANG=\"1\" PRIMARY=\"N\"><DISPLAY>Sora Kitahama</DISPLAY></NAME>"
             "<ARTIST_TYPE ID=\"1\"/><ORIGIN ID=\"44\"/><ERA PRIMARY=\"Y\" ID=\"2010\"/></CREDIT>"
             "<GENRE VERSION=\"1\" PRIMARY=\"Y\" ID=\"4\"/><GENRE VERSION=\"2\" PRIMARY=\"Y\" ID=\"102102\"/>"
             "<DESCRIPTOR DATASOURCE=\"mk-tempo\" VERSION=\"2\"><DESCRIPTOR_TYPE ID=\"4\"/><VALUE>96</VALUE>"
             "<DATA>96:70,120:30</DATA></DESCRIPTOR>"
             "<DESCRIPTOR DATASOURCE=\"mk-mood\" VERSION=\"1\"><DESCRIPTOR_TYPE ID=\"3\"/>"
             "<DESCRIPTOR_ITEM ID=\"12\"/></DESCRIPTOR><REV><LEVEL>5</LEVEL></REV>"
             "<TITLE TYPE=\"official\" LANG=\"44\" PRIMARY=\"Y\"><DISPLAY>風の通り道 " +
             n +
             "</DISPLAY><PHONETIC DATASOURCE=\"aim-yomi\">カゼノトオリミチ</PHONETIC>"
             "<ALPHABETIC RESTRICT=\"N\" TYPE=\"mk-hepburn\">kaze no toorimichi</ALPHABETIC></TITLE>"
             "<TITLE TYPE=\"alternate\" LANG=\"1\"><DISPLAY>Path of the Wind</DISPLAY></TITLE>";
        // Track t of album n gets the title "曲 n-t" and the TUI id "7" + n + "0000" + t. For n=3
        // and t=30 that is 73000030 with tag C0FF30, so the ids of all ninety tracks differ.
        for (int t = 1; t <= 30; ++t) {
            const std::string o = std::to_string(t);
            a += "<TRACK><CREDIT><NAME><DISPLAY>奏者 " + o +
                 "</DISPLAY><PHONETIC DATASOURCE=\"aim-yomi\">ソウシャ" + "</PHONETIC></NAME></CREDIT>" +
                 (t % 4 == 0 ? "<GENRE VERSION=\"1\" PRIMARY=\"Y\" ID=\"6\"/>" : "") + "<ORD>" + o +
                 "</ORD><TITLE><DISPLAY>曲 " + n + "-" + o +
                 "</DISPLAY><PHONETIC DATASOURCE=\"aim-yomi\">キョク</PHONETIC></TITLE><TUI><ID>7" + n +
                 "0000" + o + "</ID><TAG>C0FF" + o + "</TAG></TUI></TRACK>";
        }
        // The album's TUI must equal its locator's ID and TAG, or the match would not select this
        // album.
        a += "<TRACK_CNT>30</TRACK_CNT><TUI><ID>7000000" + n + "</ID><TAG>AB00" + n +
             "</TAG></TUI><CERTIFIER><LEVEL>4</LEVEL></CERTIFIER><DATE>2011-04-06</DATE><LABEL>港南レコード</"
             "LABEL>"
             "<DISC_IN_SET>1</DISC_IN_SET><TOTAL_IN_SET>2</TOTAL_IN_SET></ALBUM>";
    }
    return a + "</RESPONSE></RESPONSES>\n";
}

// What the getters of the search give for an album and its tracks.
std::string Fingerprint(mk_album* album) {
    std::string f;
    const char* t = nullptr;
    auto get = [&](mk_error e) {
        f += e == MK_OK ? str(t) + "|" : "error|";
        t = nullptr;
    };
    get(mk_album_get_title_display(album, &t));
    get(mk_album_get_title_reading(album, "aim-yomi", &t));
    get(mk_album_get_primary_artist_name(album, &t));
    get(mk_artist_get_variant(album, "aim-yomi", &t));
    get(mk_artist_get_variant(album, "aim-betsumei", &t));
    get(mk_album_get_genre_id(album, &t));
    get(mk_album_get_genre_display(album, &t));
    get(mk_album_get_date(album, &t));
    get(mk_album_get_track_cnt(album, &t));
    get(mk_album_get_compound_id(album, &t));
    get(mk_album_get_source_id(album, "mk-content", "cover", &t));
    get(mk_album_get_source_id(album, "discotrove", nullptr, &t));
    // The label, revision level and certifier level are joined without separators. They are
    // compared only as a whole against the unfaulted run.
    f += str(album->label) + str(album->revision_level) + std::to_string(album->certifier_level);
    // The credit count is 0 when the album has no credit array.
    f += " credits " + std::to_string(album->credits ? album->credits->count : 0);
    // Extended data enters the fingerprint only when xd exists. Its absence is itself part of what
    // is compared.
    if (album->xd)
        f += " xd " + std::to_string(album->xd->primary_genre_id) + " " + std::to_string(album->xd->era_id) +
             " " + std::to_string(album->xd->descriptors ? album->xd->descriptors->count : 0);
    uint32_t tracks = 0;
    // tracks starts at 0, so no track lines are added unless this getter sets a count.
    mk_album_get_track_count(album, &tracks);
    for (uint32_t i = 0; i < tracks; ++i) {
        mk_track* track = nullptr;
        // A track that cannot be fetched is marked "no track" and the loop goes on. The count of
        // lines still matches the track count, and the mismatch shows up in the comparison.
        if (mk_album_get_track(album, i, &track) != MK_OK) {
            f += "\nno track";
            continue;
        }
        f += "\n";
        get(mk_track_get_ord(track, &t));
        get(mk_track_get_title_display(track, &t));
        get(mk_track_get_title_reading(track, "aim-yomi", &t));
        get(mk_track_get_primary_artist_name(track, &t));
        get(mk_track_get_genre_id(track, &t));
        get(mk_track_get_genre_display(track, &t));
        get(mk_track_get_compound_id(track, &t));
    }
    return f;
}

using Sweep = online_test::StartedKit;

TEST_F(Sweep, AnswerReadersOnALargeAnswer) {
    const std::string answer_text = LargeAnswer();
    const std::string link_text = online_test::data_file("link_answer.xml");

    // Parses both answers and reads every match the way a lookup does; the albums are read back
    // after the failure is removed.
    auto read = [&](mk_error* result, uint32_t k) {
        mk_xml_elem* answer = nullptr;
        mk_xml_elem* link = nullptr;
        std::vector<mk_album*> albums;
        std::vector<std::string> ids;
        // The fault is armed before the first parse, so allocation k may fall in either parse, in
        // the match reading or in the link extras. A k of 0 is the unfaulted run that gives the
        // expected text.
        mk_mem_fault_set(k);
        mk_error e = mk_xml_elem_parse_buffer(answer_text.data(), answer_text.size(), nullptr, &answer);
        if (e == MK_OK) e = mk_xml_elem_parse_buffer(link_text.data(), link_text.size(), nullptr, &link);
        mk_xml_elem* response = nullptr;
        uint32_t status = 0;
        if (e == MK_OK) e = mk_response_find(answer, &response, "1", &status);
        uint32_t count = 0;
        if (e == MK_OK) e = mk_album_match_count(response, &count);
        // The loop stops at the first error. e is then the result that Verdict judges.
        for (uint32_t m = 0; m < count && e == MK_OK; ++m) {
            mk_xml_elem* element = nullptr;
            char *id = nullptr, *tag = nullptr, *ord = nullptr, *track_id = nullptr, *track_tag = nullptr,
                 *rev = nullptr;
            e = mk_album_match_at(response, m, &element, &id, &tag, &ord, &track_id, &track_tag, &rev);
            if (e == MK_OK)
                ids.push_back(str(id) + str(tag) + str(ord) + str(track_id) + str(track_tag) + str(rev));
            // All six texts start null and are freed whether or not mk_album_match_at succeeded.
            // Partial results cannot leak.
            for (char* text : {id, tag, ord, track_id, track_tag, rev}) mk_mem_free(text);
            void* record = nullptr;
            // On failure mk_record_read_by_kind must leave record null. Nothing is pushed, and
            // only the albums already read are freed.
            if (e == MK_OK) e = mk_record_read_by_kind(1, element, nullptr, &record);
            if (e != MK_OK) {
                EXPECT_EQ(record, nullptr);
                break;
            }
            albums.push_back(static_cast<mk_album*>(record));
            // The same ALBUM of the link answer is applied to every match, so each album gets the
            // same readings and external ids.
            const mk_xml_elem* link_album = mk_xml_elem_find_child(online_test::response_of(link), "ALBUM");
            e = mk_album_read_link_extra(link_album, albums.back());
        }
        // The failure is switched off before the fingerprints are taken, so reading the results
        // cannot itself fail.
        mk_mem_fault_set(0);
        *result = e;
        std::string f;
        // A failed run yields an empty text. Only a successful run must reproduce the expected ids
        // and fingerprints.
        if (e == MK_OK) {
            for (const std::string& id : ids) f += id + "\n";
            for (mk_album* album : albums) f += Fingerprint(album) + "\n\n";
        }
        // Albums and trees are freed on success and on failure alike, so that a leak is charged to
        // the readers.
        for (mk_album* album : albums) mk_album_free(&album);
        mk_xml_elem_free(answer);
        mk_xml_elem_free(link);
        return f;
    };
    mk_error e = MK_OK;
    const std::string expected = read(&e, 0);
    ASSERT_EQ(e, MK_OK);
    // The expected text must hold the last track of the third album and no failed getter.
    // Otherwise a shortened or faulty baseline would let broken runs pass.
    ASSERT_NE(expected.find("曲 3-30|"), std::string::npos) << expected;
    ASSERT_EQ(expected.find("error|"), std::string::npos) << expected;

    auto run = [&](uint32_t k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        std::string got = read(&e, k);
        // Verdict gets success, whether the error is out-of-memory, the text and the baseline. An
        // empty string means the run was acceptable: a clean out-of-memory failure, or albums that
        // read back exactly as in the unfaulted run.
        EXPECT_EQ(alloc_sweep::Verdict(e == MK_OK, mk_err_code(e) == MK_ERR_NOMEM, got, expected), "")
            << std::hex << e;
        return e == MK_OK ? Outcome::kSucceeded : Outcome::kFailed;
    };
    // The sweep must reach a failing index at which the whole read succeeds (clean_at), and must
    // report no leak over all runs.
    alloc_sweep::Report report = alloc_sweep::Sweep("answer readers", alloc_sweep::Step(13), run);
    EXPECT_NE(report.clean_at, 0u);
    EXPECT_FALSE(report.leaked);
}

}  // namespace
