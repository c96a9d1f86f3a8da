// The reference music-recognition service in conversation with a client written from the protocol
// forms: key agreement, registration, lookups, links, extra data and its follow-up, the list set,
// cover downloads, refusals, faults, wire notes and the strict mode.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kit/online/reader.h"
#include "kit/online/xd.h"
#include "kit/runtime/http.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"
#include "refservice/online_service.h"
#include "refservice/testkit/services.h"
#include "refservice/tests/online_client_util.h"
#include "testing/tempdir.h"

namespace {

using refservice_test::Answer;
using refservice_test::attr;
using refservice_test::KitTree;
using refservice_test::parse_answer;
using refservice_test::response;
using refservice_test::TestClient;
using refservice_test::text;

// Each table of contents has one offset more than its album has tracks. k_none is expected to give
// no locators at all.
const std::vector<uint32_t> k_single = {150, 18000, 35250, 52875};
const std::vector<uint32_t> k_three = {150, 21000, 44100, 66000, 90150, 112500};
const std::vector<uint32_t> k_none = {150, 30000, 60000, 90000};

class Online : public ::testing::Test {
  protected:
    // The online service (and the secondary one on the same listener when asked) with a new client.
    void start(const std::string& faults = "", bool strict = false, bool with_dtdb = false) {
        // Each call loads the settings again and starts the services with the given script and
        // mode. It replaces the client with a fresh one on the new port, so keys, user and session
        // start over.
        refservice_test::load_test_settings();
        refservice_testkit::ServiceOptions options;
        options.online_catalogue = refservice_testkit::project_online_catalogue();
        options.covers_dir = refservice_test::covers_dir();
        options.faults = faults;
        options.strict = strict;
        if (with_dtdb) options.dtdb_catalogue = refservice_testkit::project_dtdb_catalogue();
        std::string error;
        ASSERT_TRUE(services.start(options, &error)) << error;
        service = &services.online();
        client = std::make_unique<TestClient>(services.port());
    }
    void SetUp() override { start(); }
    // A registered client with a session.
    void ready() {
        // The key agreement must bring exactly the service's current key before registration,
        // because every later post is enciphered under it.
        ASSERT_EQ(client->key_agreement().status, 200);
        ASSERT_EQ(client->service_key, service->public_key());
        ASSERT_TRUE(client->register_user());
    }
    // Ends each document with the kept HELLO, as toc_lookup does.
    std::string doc(const std::string& requests) const {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<REQUESTS>\n" + requests + client->hello() +
               "</REQUESTS>\n";
    }
    // Prefixes each note with its entry's kind, so a failure shows which exchange drew it.
    std::vector<std::string> all_notes() const {
        std::vector<std::string> notes;
        for (const auto& e : service->entries())
            for (const auto& n : e.wire_notes) notes.push_back(e.kind + ": " + n);
        return notes;
    }

    refservice_testkit::Services services;
    refservice::OnlineService* service = nullptr;  // the running online service
    std::unique_ptr<TestClient> client;
};

TEST_F(Online, KeyAgreementRegistrationAndSingleMatchLookup) {
    const Answer ka = client->key_agreement();
    EXPECT_EQ(ka.status, 200);
    EXPECT_EQ(*ka.header("X-MK-Protocol"), "mksp; version=2");
    // The key taken from the Accept line is 36 characters long.
    EXPECT_EQ(client->service_key.size(), 36u);
    EXPECT_TRUE(ka.body.empty());

    ASSERT_TRUE(client->register_user());
    // The registered tag must be the one the service derives for this client id and user.
    EXPECT_EQ(client->user_tag, service->user_tag(refservice_test::k_client_id, client->user_id));

    const Answer a = client->post(client->toc_lookup(k_single));
    ASSERT_EQ(a.status, 200);
    // The answer comes back compressed and enciphered for this client's own key, and it must open.
    EXPECT_EQ(*a.header("X-MK-Compression"), "mk-zip");
    EXPECT_EQ(*a.header("X-MK-Encryption"), "mk-crypt-4; version=1; key=" + client->own_public);
    ASSERT_TRUE(a.open_error.empty()) << a.open_error;
    KitTree tree;
    parse_answer(a, &tree);
    const mk_xml_elem* main = response(tree.root, "1");
    EXPECT_EQ(attr(main, "CODE"), "10001");
    EXPECT_EQ(attr(main, "SCOPE"), "ITEM");
    EXPECT_EQ(mk_xml_elem_count_named(mk_xml_elem_find_child(main, "ALBUM_MATCH"), "ALBUM_LOCATOR"), 1u);
    EXPECT_EQ(text(main, "ALBUM/TUI/ID"), "41000001");
    const mk_xml_elem* link = response(tree.root, "2");
    EXPECT_EQ(attr(link, "CODE"), "10000");
    const mk_xml_elem* xid = mk_xml_elem_find_child(mk_xml_elem_find_child(link, "ALBUM"), "XID");
    EXPECT_EQ(attr(xid, "DATASOURCE"), "mk-content");
    // The link's XID token must equal the single album's cover token, the value a cover download
    // needs.
    EXPECT_EQ(text(xid, "TOKEN"), service->cover_token(*service->catalogue().by_name("single")));
    const mk_xml_elem* list = response(tree.root, "3");
    EXPECT_EQ(text(list, "ITEM/IDSTR"), "5A17C3E90B4D2F68");
    EXPECT_NE(text(list, "ITEM/FILESIZE"), "");
    EXPECT_EQ(attr(response(tree.root, "hello42"), "CODE"), "10000");
    EXPECT_FALSE(client->session_id.empty());
    // front() is evaluated only when the expectation fails. An empty list means this lookup, which
    // carried the list query, drew no note.
    EXPECT_TRUE(all_notes().empty()) << all_notes().front();
}

// One, three and no matches; the single-match form with its chained merge query.
TEST_F(Online, TocLookupsAnswerEveryMatchWithItsLocator) {
    // The last case sends the three-album table in the single form. That limits the answer to one
    // locator and adds the merge request 2, whose album is expected to be 42000001.
    ready();
    struct Case {
        std::vector<uint32_t> toc;
        bool single;
        const char* code;
        uint32_t locators;
    } cases[] = {{k_single, false, "10001", 1},
                 {k_three, false, "10003", 3},
                 {k_none, false, "10004", 0},
                 {k_three, true, "10001", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.toc.size()) + (c.single ? " single" : ""));
        KitTree tree;
        // with_list is false, so LINK is 2 (3 in the single form) and no LIST is sent.
        parse_answer(client->post(client->toc_lookup(c.toc, c.single, false)), &tree);
        const mk_xml_elem* main = response(tree.root, "1");
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(attr(main, "CODE"), c.code);
        uint32_t count = 0;
        EXPECT_EQ(mk_album_match_count(main, &count), MK_OK);
        EXPECT_EQ(count, c.locators);
        // Each locator selects the album whose TUI subtree equals its own, with its revision level
        // (none for the album the catalogue gives none).
        for (uint32_t i = 0; i < count; ++i) {
            mk_xml_elem* album = nullptr;
            char *id = nullptr, *tag = nullptr, *rev = nullptr;
            // Reads locator i. id, tag and rev come back allocated and are freed with mk_mem_free.
            // A null rev must match an album whose catalogue rev is empty.
            ASSERT_EQ(mk_album_match_at(main, i, &album, &id, &tag, nullptr, nullptr, nullptr, &rev), MK_OK);
            const refservice::OnlineAlbum* known = service->catalogue().by_tui(id);
            ASSERT_NE(known, nullptr);
            EXPECT_EQ(rev != nullptr ? std::string(rev) : "(none)",
                      known->rev.empty() ? "(none)" : known->rev);
            mk_mem_free(id);
            mk_mem_free(tag);
            mk_mem_free(rev);
        }
        const mk_xml_elem* link = response(tree.root, c.single ? "3" : "2");
        // The link must answer 10004 exactly when the lookup gave no locators, and 10000
        // otherwise.
        EXPECT_EQ(attr(link, "CODE"), c.locators == 0 ? "10004" : "10000");
        if (c.single) {
            const mk_xml_elem* merged = response(tree.root, "2");
            EXPECT_EQ(attr(merged, "CODE"), "10001");
            EXPECT_EQ(text(merged, "ALBUM/TUI/ID"), "42000001");
        }
    }
    // The first lookup carried no list-set query although it was due; the notes say so.
    ASSERT_FALSE(all_notes().empty());
    // The first note comes from the first case's lookup. It was the client's first lookup, which
    // was due to carry LISTFILESET.
    EXPECT_NE(all_notes().front().find("LISTFILESET"), std::string::npos);
}

// TUI lookup, the extra answer and its audio-work follow-up, the stand-alone link of a cover
// fetch and the download itself.
TEST_F(Online, TuiLookupExtraFollowUpLinkAndCover) {
    ready();
    const refservice::OnlineAlbum& single = *service->catalogue().by_name("single");
    // The same TUI block selects the album in the lookup, the extra and the popularity requests.
    const std::string tui = "<TUI><ID>" + single.tui_id + "</ID><TAG>" + single.tui_tag + "</TAG></TUI>";
    KitTree tree;
    parse_answer(
        client->post(
            doc("  <REQUEST CMD=\"LOOKUP\" IDENT=\"1\" TYPE=\"ALBUM\" INPUT=\"TUI_ID\" "
                "OUTPUT=\"ALBUM/CMI\">" +
                tui +
                "</REQUEST>\n"
                "  <REQUEST CMD=\"EXTRA\" IDENT=\"2\" TYPE=\"ALBUM\" INPUT=\"TUI_ID\" "
                "OUTPUT=\"ALBUM\">" +
                tui +
                "</REQUEST>\n"
                "  <REQUEST CMD=\"POPULARITY\" IDENT=\"3\" INPUT=\"TUI_ID\">" +
                tui +
                "</REQUEST>\n"
                "  <REQUEST CMD=\"LIST\" IDENT=\"4\" TYPE=\"LISTFILESET\"><ITEM_ID>7</ITEM_ID></REQUEST>\n")),
        &tree);
    EXPECT_EQ(attr(response(tree.root, "1"), "CODE"), "10000");
    EXPECT_EQ(text(response(tree.root, "1"), "ALBUM/TITLE/DISPLAY"), single.title);
    EXPECT_EQ(attr(response(tree.root, "3"), "CODE"), "10004");
    const mk_xml_elem* extra = mk_xml_elem_find_child(response(tree.root, "2"), "ALBUM_EXTRA");
    ASSERT_NE(extra, nullptr);
    // The first track's media object must be an audio work; its TUI drives the follow-up MEDIA
    // lookup.
    const mk_xml_elem* media = mk_xml_elem_find_child(mk_xml_elem_find_child(extra, "TRACK"), "MEDIA_OBJECT");
    EXPECT_EQ(attr(media, "TYPE"), "AUDIO_WORK");
    const std::string work = text(media, "TUI/ID"), work_tag = text(media, "TUI/TAG");

    KitTree follow;
    parse_answer(client->post(doc("  <REQUEST CMD=\"LOOKUP\" IDENT=\"0\" TYPE=\"MEDIA\" INPUT=\"TUI_ID\" "
                                  "OUTPUT=\"MEDIA_OBJECT\"><TUI><ID>" +
                                  work + "</ID><TAG>" + work_tag + "</TAG></TUI></REQUEST>\n")),
                 &follow);
    EXPECT_EQ(text(response(follow.root, "0"), "MEDIA_OBJECT/AUDIO_WORK/TUI/ID"), work);

    KitTree link;
    // The stand-alone link goes to the "link" host labels rather than album.lookup.
    parse_answer(
        client->post(
            doc("  <REQUEST CMD=\"LINK\" IDENT=\"linklookup99\" TYPE=\"ALBUMCONTENT\" INPUT=\"TUI_ID\">" +
                tui + "<DATASOURCE>mk-content</DATASOURCE><DATATYPE>cover</DATATYPE></REQUEST>\n"),
            "link"),
        &link);
    const mk_xml_elem* r = response(link.root, "linklookup99");
    EXPECT_EQ(attr(r, "CODE"), "10000");
    const char *idstr = nullptr, *token = nullptr;
    // mk_xid_read yields the idstr and token of the mk-content XID, both of which the download
    // query needs.
    ASSERT_EQ(mk_xid_read(r, "mk-content", &idstr, &token), MK_OK);
    ASSERT_NE(idstr, nullptr);
    const std::string cover_idstr = idstr;
    // The query keys follow the client's order: id, class, origin, size, type, tag.
    // WireNotesAndStrictRefusals shows that another order is noted.
    const std::string query =
        "id=" + cover_idstr + "&class=cover&origin=front&size=small&type=image/jpeg&tag=" + token;
    const Answer cover = client->get_content(query);
    ASSERT_EQ(cover.status, 200);
    uint8_t* image = nullptr;
    size_t length = 0;
    // The cover body is an envelope opened with the service's envelope key. The image inside must
    // begin with the JPEG SOI bytes.
    ASSERT_EQ(mk_msg_unwrap(reinterpret_cast<const uint8_t*>(cover.body.data()), cover.body.size(), &image,
                            &length, service->envelope_keys().key, MK_HTTP_BODY_LIMIT),
              MK_OK);
    EXPECT_GT(length, 2u);
    EXPECT_EQ(image[0], 0xFF);
    EXPECT_EQ(image[1], 0xD8);
    mk_mem_free(image);
    // Content answers carry no X-MK-Protocol line.
    EXPECT_EQ(cover.header("X-MK-Protocol"), nullptr);
    EXPECT_TRUE(all_notes().empty()) << all_notes().front();

    // An album without cover: a link without XID; an unknown token: 404.
    const refservice::OnlineAlbum& plain = *service->catalogue().by_name("nocover");
    parse_answer(
        client->post(
            doc("  <REQUEST CMD=\"LINK\" IDENT=\"linklookup5\" TYPE=\"ALBUMCONTENT\" INPUT=\"TUI_ID\">"
                "<TUI><ID>" +
                plain.tui_id + "</ID><TAG>" + plain.tui_tag +
                "</TAG></TUI>"
                "<DATASOURCE>mk-content</DATASOURCE><DATATYPE>cover</DATATYPE></REQUEST>\n"),
            "link"),
        &link);
    EXPECT_EQ(attr(response(link.root, "linklookup5"), "CODE"), "10000");
    EXPECT_EQ(mk_xml_elem_find_child(response(link.root, "linklookup5"), "XID"), nullptr);
    // A real idstr with a wrong tag gets 404.
    EXPECT_EQ(client
                  ->get_content("id=" + cover_idstr +
                                "&class=cover&origin=front&size=small&type=image/jpeg&tag=0000")
                  .status,
              404);
}

// Requests the service must refuse, each with the answer the client relies on.
TEST_F(Online, RefusalsNameWhatIsWrong) {
    ready();
    // Under a key that is not the service's: plain mkep 50003 with the current key.
    TestClient stale(services.port());
    stale.service_key = client->own_public;
    Answer a = stale.post(client->toc_lookup(k_single));
    EXPECT_EQ(*a.header("X-MK-Protocol"), "mkep");
    // The refusal is plain mkep, hands out the current key and names the X-MK-Encryption line with
    // code 50003.
    EXPECT_EQ(*a.header("X-MK-Encryption-Accept"), "mk-crypt-4; version=1; key=" + service->public_key());
    KitTree tree;
    parse_answer(a, &tree);
    EXPECT_EQ(text(tree.root, "HEADER"), "X-MK-Encryption");
    EXPECT_EQ(text(tree.root, "CODE"), "50003");

    // A HELLO whose user tag is not the user's: 50006.
    client->user_tag = std::string(32, '0');
    parse_answer(client->post(client->toc_lookup(k_single)), &tree);
    EXPECT_EQ(attr(response(tree.root, "hello42"), "CODE"), "50006");

    // A client that is not one of the profiles: the ERROR document.
    std::string document = client->register_document();
    // Replaces only the first occurrence of the client tag, the one in CLIENT, with 32 F
    // characters, so the request names no profile.
    document.replace(document.find(refservice_test::k_client_tag), 32, std::string(32, 'F'));
    parse_answer(client->post(document), &tree);
    EXPECT_EQ(std::string(tree.root->name), "ERROR");
    EXPECT_EQ(text(tree.root, "CODE"), "50010");

    // A body that is not a document: ERROR 40000.
    parse_answer(client->post("<REQUESTS><REQUEST></REQUESTS>"), &tree);
    EXPECT_EQ(text(tree.root, "CODE"), "40000");

    // Hosts and paths of no endpoint: 404 without X-MK lines.
    a = client->exchange("GET http://www.example.test/ HTTP/1.0\r\nHost: www.example.test\r\n\r\n");
    EXPECT_EQ(a.status, 404);
    for (const auto& line : a.head) EXPECT_EQ(line.find("X-MK"), std::string::npos) << line;
    a = client->exchange(std::string("GET http://c1.cover") + refservice_test::k_content_suffix +
                         "/other HTTP/1.0\r\n\r\n");
    EXPECT_EQ(a.status, 404);
}

// Each fault of the script spoils what it names, at its occurrence only.
TEST_F(Online, FaultsSpoilWhatTheyName) {
    using Check = std::function<void(const Answer&, const mk_xml_elem*)>;
    // Shared with the lambdas that capture by reference, which also reach service and client
    // through this.
    const std::string key_line = "mk-crypt-4; version=1; key=";
    struct Case {
        const char* script;
        Check check;
    } cases[] = {
        {"TOC 1 http-404",
         [](const Answer& a, const mk_xml_elem*) {
             EXPECT_EQ(a.status, 404);
             EXPECT_EQ(a.header("X-MK-Protocol"), nullptr);
         }},
        {"TOC * http-500", [](const Answer& a, const mk_xml_elem*) { EXPECT_EQ(a.status, 500); }},
        {"TOC 1 no-protocol",
         [](const Answer& a, const mk_xml_elem* t) {
             EXPECT_EQ(a.status, 200);
             EXPECT_EQ(a.header("X-MK-Protocol"), nullptr);
             EXPECT_NE(t, nullptr);
         }},
        {"TOC 1 no-colon",
         [](const Answer& a, const mk_xml_elem*) { EXPECT_EQ(a.head.at(2), "Malformed head line"); }},
        {"HELLO 1 bare-lf",
         [](const Answer& a, const mk_xml_elem*) {
             // The head lines end in bare LF, with no CR before the blank line.
             EXPECT_EQ(a.raw.rfind("HTTP/1.0 200 OK\nContent-Length: ", 0), 0u);
             EXPECT_EQ(a.raw.substr(0, a.raw.find("\n\n")).find('\r'), std::string::npos);
         }},
        {"TOC 1 close", [](const Answer& a, const mk_xml_elem*) { EXPECT_TRUE(a.raw.empty()); }},
        {"TOC 1 stall 200", [](const Answer& a, const mk_xml_elem*) { EXPECT_TRUE(a.raw.empty()); }},
        {"TOC 1 reset", [](const Answer& a, const mk_xml_elem*) { EXPECT_TRUE(a.raw.empty()); }},
        {"TOC 1 cut",
         [](const Answer& a, const mk_xml_elem*) {
             ASSERT_NE(a.header("Content-Length"), nullptr);
             // The body stops short of its Content-Length but is not empty.
             EXPECT_LT(a.body.size(), std::stoul(*a.header("Content-Length")));
             EXPECT_GT(a.body.size(), 0u);
         }},
        {"TOC 1 bad-tag",
         [](const Answer& a, const mk_xml_elem*) { EXPECT_EQ(a.open_error, "does not decipher"); }},
        {"TOC 1 bad-zip",
         [](const Answer& a, const mk_xml_elem*) { EXPECT_EQ(a.open_error, "does not decompress"); }},
        {"TOC 1 other-key",
         [](const Answer& a, const mk_xml_elem*) { EXPECT_EQ(a.open_error, "enciphered for another key"); }},
        {"TOC 1 error-root",
         [](const Answer&, const mk_xml_elem* t) {
             ASSERT_NE(t, nullptr);
             EXPECT_EQ(std::string(t->name), "ERROR");
             EXPECT_EQ(text(t, "CODE"), "40000");
         }},
        {"TOC 1 redirect",
         [](const Answer& a, const mk_xml_elem*) {
             EXPECT_EQ(a.status, 302);
             ASSERT_NE(a.header("Location"), nullptr);
             EXPECT_NE(a.header("Location")->find("/mksp/1.0"), std::string::npos);
         }},
        {"TOC 1 mkep-key",
         [&](const Answer& a, const mk_xml_elem* t) {
             // mkep-key answers with mkep, names the X-MK-Encryption line and hands out the
             // service's key.
             EXPECT_EQ(*a.header("X-MK-Protocol"), "mkep");
             EXPECT_EQ(text(t, "HEADER"), "X-MK-Encryption");
             EXPECT_EQ(*a.header("X-MK-Encryption-Accept"), key_line + service->public_key());
         }},
        {"TOC 1 mkep-compression",
         [](const Answer&, const mk_xml_elem* t) {
             EXPECT_EQ(text(t, "HEADER"), "X-MK-Compression");
             EXPECT_EQ(text(t, "CODE"), "50003");
         }},
        {"TOC 1 rotate",
         [&](const Answer& a, const mk_xml_elem* t) {
             EXPECT_EQ(text(t, "CODE"), "50003");
             // The service's key has changed since the key agreement, and the refusal hands out
             // the new one.
             EXPECT_NE(service->public_key(), client->service_key);
             EXPECT_EQ(*a.header("X-MK-Encryption-Accept"), key_line + service->public_key());
         }},
        {"TOC 1 scope-request",
         [](const Answer&, const mk_xml_elem* t) { EXPECT_EQ(attr(response(t, "1"), "SCOPE"), "REQUEST"); }},
        {"TOC 1 code-50005",
         [](const Answer&, const mk_xml_elem* t) { EXPECT_EQ(attr(response(t, "1"), "CODE"), "50005"); }},
        {"LIST 1 list-code",
         [](const Answer&, const mk_xml_elem* t) { EXPECT_EQ(attr(response(t, "3"), "CODE"), "10004"); }},
        {"LIST 1 item-no-size",
         [](const Answer&, const mk_xml_elem* t) {
             EXPECT_EQ(text(response(t, "3"), "ITEM/FILESIZE"), "");
             EXPECT_NE(text(response(t, "3"), "ITEM/IDSTR"), "");
         }},
        {"HELLO 1 hello-50006",
         [](const Answer&, const mk_xml_elem* t) {
             // Only the HELLO's code changes; the lookup in the same document still answers 10001.
             EXPECT_EQ(attr(response(t, "hello42"), "CODE"), "50006");
             EXPECT_EQ(attr(response(t, "1"), "CODE"), "10001");
         }},
        {"LINK 1 scope-request",
         [](const Answer&, const mk_xml_elem* t) {
             // The scope change hits the link, response 2, and leaves the lookup's ITEM scope as
             // it was.
             EXPECT_EQ(attr(response(t, "2"), "SCOPE"), "REQUEST");
             EXPECT_EQ(attr(response(t, "1"), "SCOPE"), "ITEM");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Each case restarts the services with its own script alone, so occurrences count from a
        // fresh service and client.
        start(c.script);
        ready();
        // One lookup with the list query; its answer and parsed tree go to the case's check.
        const Answer first = client->post(client->toc_lookup(k_single));
        KitTree tree;
        parse_answer(first, &tree);
        c.check(first, tree.root);
        const std::string script = c.script;
        // The fault name is the text after the last space before the first lower-case letter. "TOC
        // 1 stall 200" gives "stall 200", cut to "stall" below, and "TOC * http-500" gives
        // "http-500".
        const std::string name =
            script.substr(script.rfind(' ', script.find_first_of("abcdefghijklmnopqrstuvwxyz")) + 1);
        // The last transcript entry is the lookup just sent, and it must record the fault it drew.
        EXPECT_NE(service->entries().back().fault.find(name.substr(0, name.find(' '))), std::string::npos)
            << service->entries().back().fault;
        // A numbered fault spoils its occurrence only.
        if (script.find(" 1 ") != std::string::npos && name != "rotate") {
            // After a numbered fault, a second lookup must open cleanly. rotate is left out
            // because client->service_key still holds the key from before the rotation.
            const Answer again = client->post(client->toc_lookup(k_single, false, false));
            EXPECT_EQ(again.status, 200);
            EXPECT_TRUE(again.open_error.empty());
        }
    }
}

// The faults of the key agreement, the registration and the downloads.
TEST_F(Online, FaultsOfKeyAgreementRegistrationAndContent) {
    // Occurrences count per kind, so the first KA, the first two REGISTERs and the first four
    // downloads each draw one fault in turn.
    start(
        "KA 1 ka-no-key\nREGISTER 1 register-no-user\nREGISTER 2 register-no-tag\n"
        "CONTENT 1 http-404\nCONTENT 2 empty\nCONTENT 3 bad-envelope\nCONTENT 4 oversize\n");
    Answer a = client->key_agreement();
    // The first key agreement's Accept carries no key, so service_key stays empty. The second draw
    // has no fault and brings the key.
    EXPECT_EQ(*a.header("X-MK-Encryption-Accept"), "mk-crypt-4; version=1");
    EXPECT_TRUE(client->service_key.empty());
    client->key_agreement();
    KitTree tree;
    parse_answer(client->post(client->register_document()), &tree);
    // The first registration answers without USER; the second answers with IDENT but no IDENT_TAG.
    EXPECT_EQ(mk_xml_elem_find_child(response(tree.root, "register7"), "USER"), nullptr);
    parse_answer(client->post(client->register_document()), &tree);
    EXPECT_NE(text(response(tree.root, "register7"), "USER/IDENT"), "");
    EXPECT_EQ(text(response(tree.root, "register7"), "USER/IDENT_TAG"), "");

    const refservice::OnlineAlbum& single = *service->catalogue().by_name("single");
    // Builds the query from the service's own cover id and token, with no link request.
    const std::string query =
        "id=" + service->cover_id(single) +
        "&class=cover&origin=front&size=small&type=image/jpeg&tag=" + service->cover_token(single);
    EXPECT_EQ(client->get_content(query).status, 404);
    a = client->get_content(query);
    EXPECT_EQ(a.status, 200);
    // The second download gets 200 with an empty body.
    EXPECT_TRUE(a.body.empty());
    a = client->get_content(query);
    uint8_t* image = nullptr;
    size_t length = 0;
    // The third download's envelope must fail to open, with exactly the code 0x901F000B.
    EXPECT_EQ(mk_msg_unwrap(reinterpret_cast<const uint8_t*>(a.body.data()), a.body.size(), &image, &length,
                            service->envelope_keys().key, MK_HTTP_BODY_LIMIT),
              0x901F000Bu);
    a = client->get_content(query);
    ASSERT_EQ(mk_msg_unwrap(reinterpret_cast<const uint8_t*>(a.body.data()), a.body.size(), &image, &length,
                            service->envelope_keys().key, MK_HTTP_BODY_LIMIT),
              MK_OK);
    // The fourth, oversize cover unwraps to 102401 bytes, one past the 102400 that the catalogue
    // test requires the long cover to exceed.
    EXPECT_EQ(length, 102401u);
    mk_mem_free(image);
}

// Every difference from the client's forms is noted; the strict mode refuses it.
TEST_F(Online, WireNotesAndStrictRefusals) {
    ready();
    // Any User-Agent but the client's draws exactly one note, and that note names User-Agent.
    client->user_agent = "Other Agent";
    client->post(client->toc_lookup(k_single));
    const std::vector<std::string> notes = service->entries().back().wire_notes;
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("User-Agent"), std::string::npos);
    // HELLO twice, attributes out of order, REGISTER with HELLO.
    client->user_agent = "vUVOV Online Protocol";
    // Puts IDENT before CMD, and carries two HELLOs because doc() appends one after this one. Each
    // of these differences from the client's forms is noted.
    client->post(
        doc("  <REQUEST IDENT=\"1\" CMD=\"LOOKUP\" TYPE=\"ALBUM\" "
            "INPUT=\"TUI_ID\"><TUI><ID>1</ID><TAG>2</TAG></TUI></REQUEST>\n" +
            client->hello()));
    const std::vector<std::string> doc_notes = service->entries().back().wire_notes;
    EXPECT_GE(doc_notes.size(), 2u);
    // The content query's key order and size name.
    client->get_content("class=cover&id=x&origin=front&size=huge&type=image/jpeg&tag=y");
    EXPECT_EQ(service->entries().back().wire_notes.size(), 2u);
    // A proxy password never reaches the transcript.
    client->exchange(std::string("POST http://c") + refservice_test::k_client_id + ".album.lookup" +
                     refservice_test::k_online_suffix +
                     ":80/mksp/1.0 HTTP/1.0\r\nProxy-Authorization: Basic dTpzZWNyZXQ=\r\n"
                     "Content-Length: 0\r\nX-MK-Encryption: mk-crypt-4; version=1;\r\n\r\n");
    EXPECT_EQ(service->entries().back().head.at(1), "Proxy-Authorization: [redacted]");
    // Transcript lines are JSON with the notes, and keep no tags and no proxy credentials.
    const std::vector<std::string> lines = service->transcript_lines();
    ASSERT_EQ(lines.size(), service->entries().size());
    EXPECT_NE(lines[2].find("\"wire_notes\":[\""), std::string::npos);
    for (const auto& line : lines) {
        // No transcript line may hold the client tag, the user tag or the proxy credential as
        // sent.
        EXPECT_EQ(line.find(refservice_test::k_client_tag), std::string::npos);
        EXPECT_EQ(line.find(client->user_tag), std::string::npos);
        EXPECT_EQ(line.find("dTpzZWNyZXQ="), std::string::npos);
    }

    // Under strict, the same User-Agent difference is refused as mkep naming User-Agent. A content
    // query missing most of its keys gets 400.
    start("", true);
    ready();
    client->user_agent = "Other Agent";
    Answer a = client->post(client->toc_lookup(k_single));
    EXPECT_EQ(*a.header("X-MK-Protocol"), "mkep");
    KitTree tree;
    parse_answer(a, &tree);
    EXPECT_EQ(text(tree.root, "HEADER"), "User-Agent");
    EXPECT_EQ(client->get_content("class=cover&id=x", "CDS 1.0").status, 400);
}

// The secondary title service answers on the same listener, by its path.
TEST_F(Online, SecondaryServiceSharesTheListener) {
    start("", false, true);
    const Answer a = client->exchange(
        "POST http://127.0.0.1/dtdb/site/adr.asp HTTP/1.0\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\nabc");
    // A form post to the dtdb path gets the secondary service's result element. The online key
    // agreement still works on the same port.
    EXPECT_NE(a.raw.find("<result code=\"2\">"), std::string::npos);
    EXPECT_EQ(client->key_agreement().status, 200);
    EXPECT_EQ(client->service_key, service->public_key());
}

// The list-set query is counted per client id over the lookups that client took as exchanged: a
// lookup with it is always taken and counts as the first; one without it is noted as the client's
// first lookup or twenty after its last query.
TEST_F(Online, ListSetQueryIsCountedPerClient) {
    ready();
    TestClient other(services.port());
    // Uses the other profile pair from the settings, so its list-set count is kept apart from
    // client's.
    other.client_id = refservice_test::k_other_client_id;
    other.client_tag = refservice_test::k_other_client_tag;
    ASSERT_EQ(other.key_agreement().status, 200);
    ASSERT_TRUE(other.register_user());
    // Steps run in order. Because the list lookup in step 2 counts as the first, step 3 covers the
    // second to twentieth lookups and step 4's lookup is the twenty-first, which is noted.
    struct Step {
        TestClient* who;
        int lookups;
        bool with_list, noted;
    } steps[] = {
        {client.get(), 1, false, true},                                    // its first lookup
        {client.get(), 1, true, false},                                    // counts as the first
        {client.get(), 19, false, false}, {client.get(), 1, false, true},  // the twenty-first
        {client.get(), 1, true, false},                                    // not due, still taken
        {&other, 1, false, true},                                          // another client's first
        {&other, 1, true, false},         {client.get(), 1, true, false},
    };
    int n = 0;
    for (const Step& step : steps) {
        for (int i = 0; i < step.lookups; ++i) {
            SCOPED_TRACE("step " + std::to_string(n) + ", lookup " + std::to_string(i + 1));
            step.who->post(step.who->toc_lookup(k_single, false, step.with_list));
            // entries().back() is the lookup just posted.
            const std::vector<std::string> notes = service->entries().back().wire_notes;
            EXPECT_EQ(notes.size(), step.noted ? 1u : 0u);
            if (!notes.empty()) {
                EXPECT_EQ(notes[0], "lookup without the LISTFILESET query that is due");
            }
        }
        ++n;
    }
}

// What the client does not take as exchanged does not count: a lookup refused under strict, one
// whose whole answer a fault replaced, one whose HELLO failed.
TEST_F(Online, ListSetCountSkipsLookupsTheClientDidNotTake) {
    // Strict: refused when due, and a refusal for another reason leaves the count where it was.
    start("", true);
    ready();
    auto lookup = [&](bool with_list) {
        return client->post(client->toc_lookup(k_single, false, with_list));
    };
    // The first lookup without the list query is due it and is refused with 400. A refused lookup
    // is not taken, so the second one is refused too.
    EXPECT_EQ(lookup(false).status, 400);
    EXPECT_EQ(lookup(false).status, 400) << "a refused lookup leaves the query due";
    // This lookup counts as the first; the loop then takes the second to nineteenth.
    ASSERT_EQ(lookup(true).status, 200);
    for (int i = 2; i <= 19; ++i) ASSERT_EQ(lookup(false).status, 200) << i;
    client->user_agent = "Other Agent";
    // Refused as mkep for User-Agent, this lookup does not count. The next one is therefore the
    // twentieth, and the one after it is the twenty-first, refused with the note as its body.
    EXPECT_EQ(*lookup(false).header("X-MK-Protocol"), "mkep");
    client->user_agent = "vUVOV Online Protocol";
    EXPECT_EQ(lookup(false).status, 200) << "the twentieth";
    const Answer due = lookup(false);
    EXPECT_EQ(due.status, 400);
    EXPECT_EQ(due.body, "lookup without the LISTFILESET query that is due\n");
    EXPECT_EQ(lookup(true).status, 200);

    // Plain: the twentieth lookup's answer replaced by a 404, the next one's HELLO failed; the
    // client sends both again, so neither counts.
    start("TOC 20 http-404\nHELLO 21 hello-50006");
    ready();
    // Sent lookups 1 to 19 are taken. Sent 20 is replaced by a 404 and sent 21's HELLO fails, so
    // neither counts.
    lookup(true);
    for (int i = 2; i <= 19; ++i) lookup(false);
    EXPECT_EQ(lookup(false).status, 404);
    KitTree tree;
    parse_answer(lookup(false), &tree);
    EXPECT_EQ(attr(response(tree.root, "hello42"), "CODE"), "50006");
    // Sent 22 is the twentieth taken and draws no note; sent 23 is the twenty-first and draws the
    // one note.
    lookup(false);
    EXPECT_TRUE(all_notes().empty()) << all_notes().front();
    lookup(false);
    EXPECT_EQ(all_notes().size(), 1u) << "the twenty-first lookup the client took";
}

// Each way a request can differ from the client's forms gets its note, and under strict its
// refusal: mkep naming the head line, or 400 for the body. The forms the client rightly varies get
// none.
TEST_F(Online, WireDeviationsAreNotedAndRefusedUnderStrict) {
    using Send = std::function<Answer(TestClient&)>;
    // Lower-cases only the hex letters A to F, by adding 32 to their codes.
    auto lower = [](std::string s) {
        for (char& ch : s) ch = static_cast<char>(ch >= 'A' && ch <= 'F' ? ch + 32 : ch);
        return s;
    };
    // Each row changes the client before sending. note and header say what the service must record
    // and, under strict, what it must name.
    struct Row {
        const char* name;
        Send send;
        const char* note;    // "" for none
        const char* header;  // the head line a refusal names; "" for 400
    } rows[] = {
        {"key agreement with the key in lower case",
         [&](TestClient& c) {
             c.own_public = lower(c.own_public);
             return c.key_agreement();
         },
         "X-MK-Encryption-Accept: the key is not in upper-case hex", "X-MK-Encryption-Accept"},
        {"key agreement line without its closing ';'",
         [](TestClient& c) {
             c.ka_encryption = "mk-crypt-4; version=1";
             return c.key_agreement();
         },
         "X-MK-Encryption: the key agreement's line does not end in ';'", "X-MK-Encryption"},
        {"document without the XML declaration",
         [](TestClient& c) {
             const std::string d = c.toc_lookup(k_single);
             // Drops the declaration line, everything up to and including the first newline.
             return c.post(d.substr(d.find('\n') + 1));
         },
         "the document does not begin with the XML declaration line", ""},
        {"compressed request body",
         [](TestClient& c) {
             c.compress = true;
             return c.post(c.toc_lookup(k_single));
         },
         "X-MK-Compression: the request body is compressed", "X-MK-Compression"},
        {"HELLO without COMPONENT", [](TestClient& c) { return c.post(c.toc_lookup(k_single)); }, "", ""},
        {"REGISTER without COMPONENT",
         [](TestClient& c) {
             // REGISTER without COMPONENT is expected to draw no note, just as hello() never
             // writes a COMPONENT.
             std::string d = c.register_document();
             // Erases the first COMPONENT block through "</COMPONENT>\n", whose 13 characters the
             // + 13 covers.
             const size_t from = d.find("    <COMPONENT");
             d.erase(from, d.find("</COMPONENT>\n") + 13 - from);
             return c.post(d);
         },
         "", ""},
    };
    for (const Row& row : rows) {
        for (const bool strict : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (strict ? ", strict" : ""));
            // Each row runs twice on fresh services, first plain and then strict.
            start("", strict);
            ready();
            const Answer a = row.send(*client);
            const std::vector<std::string> notes = service->entries().back().wire_notes;
            EXPECT_EQ(notes, *row.note ? std::vector<std::string>{row.note} : std::vector<std::string>{});
            // Without a note, or when not strict, the request must go through as an ordinary mksp
            // answer that opens.
            if (!strict || !*row.note) {
                EXPECT_EQ(a.status, 200);
                ASSERT_NE(a.header("X-MK-Protocol"), nullptr);
                EXPECT_EQ(*a.header("X-MK-Protocol"), "mksp; version=2");
                EXPECT_TRUE(a.open_error.empty()) << a.open_error;
            } else if (*row.header) {
                KitTree tree;
                parse_answer(a, &tree);
                EXPECT_EQ(*a.header("X-MK-Protocol"), "mkep");
                EXPECT_EQ(text(tree.root, "HEADER"), row.header);
                // Head-line refusals carry 50001, unlike the 50003 the tests above expect for a
                // key that is not the service's.
                EXPECT_EQ(text(tree.root, "CODE"), "50001");
            } else {
                EXPECT_EQ(a.status, 400);
                // Body differences are refused with 400, and the note is the plain body.
                EXPECT_EQ(a.body, std::string(row.note) + "\n");
            }
            // A key agreement taken in spite of its form still hands out the key.
            if (!strict && service->entries().back().kind == "KA") {
                EXPECT_EQ(client->service_key, service->public_key());
            }
        }
    }
}

// Every cover comes whole out of its envelope, compressed (flags 3) or not (flags 1).
TEST_F(Online, EveryCoverDownloadsWhole) {
    // Content downloads need no key agreement, so no ready() call precedes them.
    for (const auto& album : service->catalogue().albums) {
        if (album.cover_file.empty()) continue;
        SCOPED_TRACE(album.name);
        const Answer a = client->get_content(
            "id=" + service->cover_id(album) +
            "&class=cover&origin=front&size=300x300&type=image/jpeg&tag=" + service->cover_token(album));
        ASSERT_EQ(a.status, 200);
        ASSERT_GT(a.body.size(), 12u);
        // Byte 3 of the envelope must be 3 for a compressed cover and 1 otherwise.
        EXPECT_EQ(static_cast<int>(a.body[3]), album.cover_compressed ? 3 : 1);
        uint8_t* image = nullptr;
        size_t length = 0;
        ASSERT_EQ(mk_msg_unwrap(reinterpret_cast<const uint8_t*>(a.body.data()), a.body.size(), &image,
                                &length, service->envelope_keys().key, MK_HTTP_BODY_LIMIT),
                  MK_OK);
        const std::string file = fixture::read_file(refservice_test::covers_dir() + "/" + album.cover_file);
        // The unwrapped bytes must equal the cover file exactly.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(image), length), file);
        mk_mem_free(image);
    }
    // The download queries use the client's key order, so no note is expected.
    EXPECT_TRUE(all_notes().empty());
}

// Host suffixes outside the reserved form are refused at start.
TEST(OnlineSettings, SuffixesMustBeDottedLowerCaseNames) {
    // Each suffix breaks one rule of the form: no leading dot, upper-case letters, or a slash.
    for (const char* suffix : {"mksp.example.test", ".MKSP.example.test", ".mksp/example.test"}) {
        // Rewrites the default settings file on each pass, so the find below always meets the
        // original suffix.
        refservice_test::load_test_settings();
        const std::string path = fixture::process_temp_file("refservice_suffix.conf");
        std::string settings = fixture::read_file(fixture::process_temp_file("refservice_online.conf"));
        settings.replace(settings.find(refservice_test::k_online_suffix),
                         std::strlen(refservice_test::k_online_suffix), suffix);
        std::ofstream(path, std::ios::trunc) << settings;
        // Loading the altered settings succeeds; the suffix is refused only when the service is
        // created.
        ASSERT_EQ(mk_settings_load(path.c_str(), nullptr), MK_OK);
        refservice::OnlineOptions options;
        options.catalogue_path = refservice_test::source_dir() + "/data/refservice/online.catalogue";
        std::string error;
        // create must return null with an error that names online_host_suffix.
        EXPECT_EQ(refservice::OnlineService::create(options, &error), nullptr) << suffix;
        EXPECT_NE(error.find("online_host_suffix"), std::string::npos);
    }
}

}  // namespace
