// Lookup pieces that need no service: the match-status table, the list-set check, the media
// objects of the follow-up and the pair list, and the readers of a session's last result.
#include "kit/online/lookup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kit/online/tests/online_util.h"
#include "kit/online/tests/protocol_util.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {

using online_test::parse;
using online_test::str;
using online_test::Tree;

// Each row pairs a status the service reports with the match status that mk_online_match_status
// gives back. Status 12 maps to 5 and is listed out of order. Statuses 7, 8, 11 and 13, an
// unrelated 99999 and the largest uint32_t all expect 8, so the table checks the listed values and
// also unlisted values up to the top of the range.
TEST(MatchStatus, TableOfTheServiceStatuses) {
    const struct {
        uint32_t status, match;
    } rows[] = {{0, 1},  {1, 1}, {2, 6}, {3, 2},  {4, 0},  {5, 7},     {6, 4},
                {12, 5}, {7, 8}, {8, 8}, {11, 8}, {13, 8}, {99999, 8}, {0xFFFFFFFFu, 8}};
    // The status is streamed after the check so that a failing row names itself in the output.
    for (const auto& r : rows) EXPECT_EQ(mk_online_match_status(r.status), r.match) << r.status;
}

// A session record holding nothing, as the list-set check and the readers see it.
struct BareSession {
    // Value-initialised, so every pointer in the session starts null and every number starts at
    // zero, which the readers below treat as a session with no lookup yet.
    mk_online_session s{};
    // Frees the strings that the list-set check and the match readers may store in the session, so
    // each test block can let a BareSession go out of scope without freeing by hand.
    ~BareSession() {
        mk_mem_free(s.listset_idstr);
        mk_mem_free(s.listset_filemd5);
        mk_mem_free(s.match_tui_id);
        mk_mem_free(s.match_tui_tag);
        mk_mem_free(s.match_value1);
        mk_mem_free(s.match_value2);
    }
};

// The check compares the service's IDSTR with the caller's list-set id and stores the service's
// IDSTR, FILEMD5 and FILESIZE in the session only when they differ. A malformed ITEM is refused
// before anything is stored.
TEST(ListSetCheck, ChangedSameAndMalformed) {
    const char* good =
        "<RESPONSE IDENT=\"3\" CODE=\"10000\" SCOPE=\"ITEM\"><ITEM><IDSTR>ABC</IDSTR>"
        "<FILEMD5>0123</FILEMD5><FILESIZE>4096</FILESIZE></ITEM></RESPONSE>";
    Tree response(parse(good));
    // Starts at 9, a value the check never writes, so an output left untouched would show in the
    // expectations below.
    uint8_t changed = 9;
    {
        BareSession b;
        // The caller's id equals the response's IDSTR, so nothing has changed and the session
        // keeps no list-set fields.
        ASSERT_EQ(mk_online_listfileset_check(&b.s, response.get(), 0, "ABC", &changed), MK_OK);
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(b.s.listset_idstr, nullptr);
        // Here "abc" differs from "ABC" only in case, which counts as a change, so the three ITEM
        // fields are copied into the session, FILESIZE parsed to 4096.
        ASSERT_EQ(mk_online_listfileset_check(&b.s, response.get(), 0, "abc", &changed), MK_OK);
        EXPECT_EQ(changed, 1) << "the ids compare case-sensitively";
        EXPECT_EQ(str(b.s.listset_idstr), "ABC");
        EXPECT_EQ(str(b.s.listset_filemd5), "0123");
        EXPECT_EQ(b.s.listset_filesize, 4096u);
        // The third argument is a status. With a nonzero value such as 4 the call fails with its
        // own list-set error even though the response itself is well formed.
        EXPECT_EQ(mk_online_listfileset_check(&b.s, response.get(), 4, "ABC", &changed),
                  MK_ERR_LOOKUP_LISTSET_STATUS);
    }
    // The five cases are: no FILESIZE, a FILESIZE of 0, a FILESIZE with a non-digit ("12k"), no
    // IDSTR, and the fields placed directly under RESPONSE with no ITEM.
    const char* malformed[] = {
        "<RESPONSE><ITEM><IDSTR>A</IDSTR><FILEMD5>1</FILEMD5></ITEM></RESPONSE>",
        "<RESPONSE><ITEM><IDSTR>A</IDSTR><FILEMD5>1</FILEMD5><FILESIZE>0</FILESIZE></ITEM></RESPONSE>",
        "<RESPONSE><ITEM><IDSTR>A</IDSTR><FILEMD5>1</FILEMD5><FILESIZE>12k</FILESIZE></ITEM></RESPONSE>",
        "<RESPONSE><ITEM><FILEMD5>1</FILEMD5><FILESIZE>1</FILESIZE></ITEM></RESPONSE>",
        "<RESPONSE><IDSTR>A</IDSTR><FILEMD5>1</FILEMD5><FILESIZE>1</FILESIZE></RESPONSE>",
    };
    for (const char* text : malformed) {
        BareSession b;
        Tree bad(parse(text));
        // Every malformed case gives the same protocol error, and the session must still hold no
        // IDSTR afterwards.
        EXPECT_EQ(mk_online_listfileset_check(&b.s, bad.get(), 0, "B", &changed), MK_ERR_PROTOCOL_MALFORMED)
            << text;
        EXPECT_EQ(b.s.listset_idstr, nullptr);
    }
}

// Collection walks every TRACK under the root. It takes AUDIO_WORK media objects (the VIDEO one is
// skipped) and AUDIO_WORK_REF elements, and it keeps one pair per id.
TEST(MediaObjects, CollectedOnceEachWithTheirRules) {
    Tree album(
        parse("<ALBUM_EXTRA><TRACK>"
              "<MEDIA_OBJECT TYPE=\"AUDIO_WORK\"><TUI><ID>W1</ID><TAG>T1</TAG></TUI></MEDIA_OBJECT>"
              "<MEDIA_OBJECT TYPE=\"VIDEO\"><TUI><ID>V1</ID><TAG>X</TAG></TUI></MEDIA_OBJECT>"
              "<AUDIO_WORK_REF TUI=\"W2\"/><AUDIO_WORK_REF/></TRACK><TRACK>"
              "<MEDIA_OBJECT TYPE=\"AUDIO_WORK\"><TUI><ID>W1</ID><TAG>OTHER</TAG></TUI></MEDIA_OBJECT>"
              "</TRACK></ALBUM_EXTRA>"));
    mk_pair_list list{};
    ASSERT_EQ(mk_media_objects_collect(album.get(), "AUDIO_WORK", &list), MK_OK);
    // Traced: W1/T1 from the first track, W2 from the reference. The reference with no TUI
    // attribute adds nothing, and the second track's W1 is a repeated id, so its tag OTHER is
    // dropped: two pairs.
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(str(list.pairs[0].first) + "/" + str(list.pairs[0].second), "W1/T1");
    // A reference carries only an id, and that id also stands as the pair's second value.
    EXPECT_EQ(str(list.pairs[1].first) + "/" + str(list.pairs[1].second), "W2/W2");
    mk_pair_list_clear(&list);

    Tree no_tag(
        parse("<ALBUM><TRACK><MEDIA_OBJECT TYPE=\"AUDIO_WORK\"><TUI><ID>W1</ID></TUI></MEDIA_OBJECT>"
              "</TRACK></ALBUM>"));
    // An AUDIO_WORK whose TUI has an ID but no TAG makes the whole collection malformed.
    EXPECT_EQ(mk_media_objects_collect(no_tag.get(), "AUDIO_WORK", &list), MK_ERR_PROTOCOL_MALFORMED);
    Tree other(parse("<TRACK/>"));
    // A bare TRACK root is refused as malformed as well.
    EXPECT_EQ(mk_media_objects_collect(other.get(), "AUDIO_WORK", &list), MK_ERR_PROTOCOL_MALFORMED);
    // Cleared again because the same list was passed to the failing calls above.
    mk_pair_list_clear(&list);

    // Heap-allocated and zeroed, because mk_pair_list_free takes the pointer's address, releases
    // the list and nulls the caller's pointer, as the checks below confirm.
    auto* owned = static_cast<mk_pair_list*>(mk_mem_calloc(sizeof(mk_pair_list)));
    ASSERT_EQ(mk_pair_list_add_unique(owned, "A", "B"), MK_OK);
    // Uniqueness goes by the first value only: "A" with a new second value is accepted with MK_OK
    // but not added, so the count stays at 1.
    EXPECT_EQ(mk_pair_list_add_unique(owned, "A", "C"), MK_OK);
    EXPECT_EQ(owned->count, 1u);
    // A null first value is refused.
    EXPECT_EQ(mk_pair_list_add_unique(owned, nullptr, "C"), MK_ERR_ONLINE_BAD_ARG);
    EXPECT_EQ(mk_pair_list_free(&owned), MK_OK);
    EXPECT_EQ(owned, nullptr);
}

// The answers of several matches, read through a session that holds them as a lookup would.
TEST(LastResult, ReadersOfASessionsAnswer) {
    // A fresh session has no main, link or extra response, so each reader reports not found.
    BareSession b;
    uint32_t count = 0;
    EXPECT_EQ(mk_online_match_count(&b.s, &count), MK_ERR_ONLINE_NOT_FOUND);
    mk_xml_elem* out = nullptr;
    EXPECT_EQ(mk_online_link_response(&b.s, &out), MK_ERR_ONLINE_NOT_FOUND);
    EXPECT_EQ(mk_online_extra_response(&b.s, &out), MK_ERR_ONLINE_NOT_FOUND);
    uint8_t kind = 0;
    // The lookup kind reader answers a bad argument, not "not found", while no kind has been set.
    EXPECT_EQ(mk_online_lookup_kind(&b.s, &kind), MK_ERR_ONLINE_BAD_ARG) << "no lookup yet";
    uint32_t status = 9;
    // A null session means the default one, and with no kit started there is none.
    EXPECT_EQ(mk_online_lookup_status(nullptr, &status), MK_ERR_ONLINE_NOT_STARTED) << "no default session";
    EXPECT_EQ(mk_online_lookup_status(&b.s, nullptr), MK_ERR_ONLINE_BAD_ARG);
    // The status reader only copies the field; it does not need a response.
    b.s.lookup_status = 3;
    ASSERT_EQ(mk_online_lookup_status(&b.s, &status), MK_OK);
    EXPECT_EQ(status, 3u);

    Tree answer(online_test::load("several_matches.xml"));
    // Borrowed from the Tree, which must outlive the session's use of it below.
    b.s.main_response = online_test::response_of(answer.get());
    // Kind 16 is not one the match counter reads, yet the kind reader still reports it unchanged.
    b.s.lookup_kind = 16;
    EXPECT_EQ(mk_online_match_count(&b.s, &count), MK_ERR_LOOKUP_UNSUPPORTED);
    EXPECT_EQ(mk_online_lookup_kind(&b.s, &kind), MK_OK);
    EXPECT_EQ(kind, 16);
    // Set to the album kind, the count comes out as 3, the matches in the fixture.
    b.s.lookup_kind = MK_LOOKUP_KIND_ALBUM;
    ASSERT_EQ(mk_online_match_count(&b.s, &count), MK_OK);
    EXPECT_EQ(count, 3u);

    char *id = nullptr, *tag = nullptr, *ord = nullptr;
    // Reading match 1 also stores its id in the session's match_tui_id, while the caller receives
    // separate copies that it frees with mk_mem_free.
    ASSERT_EQ(mk_online_match_ids(&b.s, 1, &id, &tag, &ord), MK_OK);
    EXPECT_NE(id, nullptr);
    EXPECT_NE(tag, nullptr);
    EXPECT_EQ(str(b.s.match_tui_id), str(id)) << "the session keeps the match last read";
    EXPECT_NE(id, b.s.match_tui_id) << "the caller gets copies";
    mk_mem_free(id);
    mk_mem_free(tag);
    mk_mem_free(ord);
    // Index 3 is one past the last of three matches. The call returns an error and leaves the id
    // output null.
    EXPECT_EQ(mk_online_match_ids(&b.s, 3, &id, &tag, nullptr), 0x90170002u);
    EXPECT_EQ(id, nullptr);

    mk_album* album = nullptr;
    // An album read for match 2 comes back with fetch state 1.
    ASSERT_EQ(mk_online_get_album(&b.s, 2, &album), MK_OK);
    uint32_t state = 0;
    EXPECT_EQ(mk_album_get_fetch_state(album, &state), MK_OK);
    EXPECT_EQ(state, 1u);
    mk_album_free(&album);
}

// A match that names a track: its ids are the track's unless the ORD is asked for; and an album
// whose completion from the LINK answer fails is not handed out.
TEST(LastResult, TrackMatchAndAFailedCompletion) {
    BareSession b;
    Tree answer(
        parse("<RESPONSES><RESPONSE IDENT=\"1\" CODE=\"10003\" SCOPE=\"ITEM\"><ALBUM_MATCH>"
              "<ALBUM_LOCATOR><TUI><ID>A1</ID><TAG>AT</TAG></TUI><ORD>3</ORD></ALBUM_LOCATOR></ALBUM_MATCH>"
              "<ALBUM><TITLE>X</TITLE><TUI><ID>A1</ID><TAG>AT</TAG></TUI><TRACK><ORD>3</ORD><TITLE>t</TITLE>"
              "<TUI><ID>T3</ID><TAG>TT3</TAG></TUI></TRACK></ALBUM></RESPONSE></RESPONSES>"));
    // The single RESPONSE has an ALBUM_LOCATOR whose ORD is 3, so the match points at track 3 of
    // its album.
    b.s.main_response = online_test::response_of(answer.get());
    b.s.lookup_kind = MK_LOOKUP_KIND_ALBUM;
    char *id = nullptr, *tag = nullptr, *ord = nullptr;
    // When an ORD output is passed, the album's own TUI and the locator's ORD are returned:
    // A1/AT/3.
    ASSERT_EQ(mk_online_match_ids(&b.s, 0, &id, &tag, &ord), MK_OK);
    EXPECT_EQ(str(id) + "/" + str(tag) + "/" + str(ord), "A1/AT/3");
    for (char* t : {id, tag, ord}) mk_mem_free(t);
    // Without the ORD output, the ids of the track whose ORD equals the locator's are returned
    // instead: T3/TT3. The session keeps that id too.
    ASSERT_EQ(mk_online_match_ids(&b.s, 0, &id, &tag, nullptr), MK_OK);
    EXPECT_EQ(str(id) + "/" + str(tag), "T3/TT3");
    EXPECT_EQ(str(b.s.match_tui_id), "T3") << "the session keeps the track's id";
    mk_mem_free(id);
    mk_mem_free(tag);

    // The LINK answer names a track without its ORD.
    Tree link(parse("<RESPONSE><ALBUM><TRACK><TITLE>t</TITLE></TRACK></ALBUM></RESPONSE>"));
    // The session borrows the LINK answer; the link Tree is destroyed before b, whose destructor
    // does not touch link_response.
    b.s.link_response = link.get();
    mk_album* album = nullptr;
    // The track in the LINK answer lacks ORD, so completing the album fails and no album is handed
    // out.
    EXPECT_EQ(mk_online_get_album(&b.s, 0, &album), MK_ERR_PROTOCOL_MALFORMED);
    EXPECT_EQ(album, nullptr);
}

// The stand-alone LINK query on transport state of its own, against the scripted service: what it
// refuses, and one query whose document names the TUI and the data source and whose RESPONSE is
// handed out with the match status of its code.
TEST(LinkLookup, RefusalsAndOneQuery) {
    // Loads the protocol settings that the transport below relies on.
    protocol_test::load_settings();
    mk_http_request_desc desc{};
    desc.method = mk_str_dup("POST");
    desc.url = mk_str_dup("http://c1.album.link.mksp.test.invalid:80/mksp/1.0");
    mk_transport_settings settings{};
    // Fills the transport settings with defaults; they are freed at the end with
    // mk_transport_settings_free.
    ASSERT_EQ(mk_online_transport_defaults(&settings), MK_OK);
    mk_credentials* user = nullptr;
    ASSERT_EQ(mk_credentials_create("5120467", "7C0A", "U9", "T9", nullptr, nullptr, &user), MK_OK);
    mk_xml_elem* response = nullptr;
    uint32_t status = 99;
    const struct {
        mk_credentials* credentials;
        const char *tui_id, *tui_tag;
        mk_xml_elem** out_response;
        uint32_t* out_status;
    } refused[] = {
        {nullptr, "1000001", "AAAA0001", &response, &status}, {user, "", "AAAA0001", &response, &status},
        {user, "1000001", nullptr, &response, &status},       {user, "1000001", "AAAA0001", nullptr, &status},
        {user, "1000001", "AAAA0001", &response, nullptr},
    };
    // Each row drops one input: null credentials, an empty TUI id, a null TUI tag, or a null
    // output for the response or for the status. Every row is refused with the same code.
    for (const auto& r : refused)
        EXPECT_EQ(mk_link_lookup(&desc, &settings, r.credentials, "ALBUMCONTENT", r.tui_id, r.tui_tag,
                                 "mk-content", "cover", r.out_response, r.out_status),
                  0x90170004u);

    // The scripted service is started only after the refusals.
    protocol_test::ScriptedService service;
    ASSERT_EQ(mk_link_lookup(&desc, &settings, user, "ALBUMCONTENT", "1000001", "AAAA0001", "mk-content",
                             "cover", &response, &status),
              MK_OK);
    // The returned response belongs to the caller, and the Tree takes ownership of it.
    Tree owned(response);
    EXPECT_STREQ(mk_xml_elem_name(response), "RESPONSE");
    EXPECT_EQ(status, 1u);
    // One key agreement, then a single request carrying both LINK and HELLO.
    EXPECT_EQ(service.sequence(), "KA LINK+HELLO");
    ASSERT_EQ(service.calls().size(), 2u);
    // The second recorded call is the request carrying LINK and HELLO; its REQUEST element is
    // checked field by field.
    Tree sent(parse(service.calls()[1].body));
    const mk_xml_elem* link = protocol_test::find_path(sent.get(), "REQUEST");
    ASSERT_NE(link, nullptr);
    // The request's IDENT must begin with "linklookup".
    EXPECT_EQ(str(mk_xml_elem_get_attr(link, "IDENT")).rfind("linklookup", 0), 0u);
    EXPECT_EQ(str(mk_xml_elem_value_at_path(link, "TUI/ID")), "1000001");
    EXPECT_EQ(str(mk_xml_elem_value_at_path(link, "TUI/TAG")), "AAAA0001");
    EXPECT_EQ(str(mk_xml_elem_value_at_path(link, "DATASOURCE")), "mk-content");
    EXPECT_EQ(str(mk_xml_elem_value_at_path(link, "DATATYPE")), "cover");

    // A transaction without a document of the caller's sends the handshake alone.
    mk_xml_elem* answer = nullptr;
    // With no document of its own, the transaction reuses the agreed key: only a HELLO is added,
    // with no second key agreement.
    ASSERT_EQ(mk_online_transact(&desc, &settings, user, nullptr, &answer), MK_OK);
    Tree handshake(answer);
    EXPECT_EQ(service.sequence(), "KA LINK+HELLO HELLO");

    // Releases the credentials, the transport settings and the request description built above.
    mk_credentials_free_ref(&user);
    mk_transport_settings_free(&settings);
    mk_transaction_free(&desc);
}

}  // namespace
