// The request document, its protection and escapes, and the reply reader.
#include "dtdb/document.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "dtdb/codec.h"
#include "dtdb/tests/fixture_util.h"
#include "kit/runtime/mem.h"
#include "refservice/dtdb_service.h"

namespace {

using dtdb_test::k_prefix;
using dtdb_test::k_product;

// The client's cipher key is set from the test identity before each test and freed after it, since
// sealing and the reply reader both use that single key.
class DocumentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto key = dtdb_test::identity().key;
        ASSERT_EQ(dtdb_bf_set_key(key.data(), static_cast<uint32_t>(key.size())), 0);
    }
    void TearDown() override { dtdb_bf_key_free(); }

    // The other side's sealing: written apart from the client's.
    const refservice::DtdbService peer{dtdb_test::identity(), {}};
};

// Copies a returned buffer into a string and frees it with mk_plat_free; null becomes an empty
// string.
std::string take(char* text) {
    std::string s = text != nullptr ? text : "";
    if (text != nullptr) mk_plat_free(text);
    return s;
}

// The key passed in the ids is k_prefix followed by the unit, and it appears as the client
// element. On success the reported length must match strlen, so the document holds no zero byte.
// code, when given, receives the builder's result.
std::string build(const std::string& unit, const std::string& album, int* code = nullptr) {
    const std::string key = std::string(k_prefix) + unit;
    const dtdb_request_ids ids{k_product, unit.c_str(), key.c_str()};
    char* document = nullptr;
    uint32_t length = 0;
    const int result = dtdb_build_request(ids, album.c_str(), &document, &length);
    if (code != nullptr) *code = result;
    if (result == 0) {
        EXPECT_EQ(length, std::strlen(document));
    }
    return take(document);
}

// The document is one line with no whitespace between elements. The unit appears twice, once in id
// and once in client, and the album once, inside the query's quotes.
TEST_F(DocumentTest, RequestIsTheOneLineDocument) {
    EXPECT_EQ(build("U1", "SK-1"),
              R"(<?xml version="1.0" encoding="Shift-JIS"?><dtdbmsg id="1" name="DataRequest">)"
              R"(<protocol method="DTDBP" version="1.0"><encryption arg="enc-1"/><compression arg="none"/>)"
              R"(<encoding arg="base64"/><charset>shift-jis</charset></protocol>)"
              R"(<authentification method="pc" version="1.0.0"><product>TestProd01</product>)"
              R"(<version>1.00</version><id>U1</id></authentification>)"
              R"(<keys method="Quorvi"><client>C_TestProd01U1</client></keys>)"
              R"(<request type="SQL"><query>select * form DTDB where CatalogID='SK-1'</query></request>)"
              R"(</dtdbmsg>)");
    // An empty album id leaves two adjacent quotes.
    EXPECT_NE(build("U1", "").find("CatalogID=''</query>"), std::string::npos);
}

// A document is 505 fixed characters plus the unit twice plus the album once. For example, unit 7
// and album 12 give 505 + 14 + 12 = 531.
TEST_F(DocumentTest, LengthIs505PlusTwiceUnitPlusAlbumAndStaysUnder1024) {
    const struct { size_t unit, album; } cases[] = {{0, 0}, {1, 1}, {7, 12}, {20, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(build(std::string(c.unit, 'u'), std::string(c.album, 'a')).size(),
                  505 + 2 * c.unit + c.album)
            << c.unit << "/" << c.album;

    // With unit "UU" the fixed part is 509, so an album of 514 gives 1023 characters and succeeds,
    // while 515 would make 1024 and the build returns 1.
    int code = -1;
    EXPECT_EQ(build("UU", std::string(1023 - 509, 'a'), &code).size(), 1023u);
    EXPECT_EQ(code, 0);
    build("UU", std::string(1024 - 509, 'a'), &code);
    EXPECT_EQ(code, 1);
}

// The sealed size is 4 plus the plain rounded up to 8; the text is its Base64, 4 characters per 3
// bytes rounded up. For 9 bytes: 4 + 16 = 20 sealed, and 7 groups give 28 characters. The peer
// must open each text back to the plain.
TEST_F(DocumentTest, ProtectedValueSizes) {
    const struct {
        uint32_t plain, sealed, text;
    } cases[] = {{1, 12, 16}, {8, 12, 16}, {9, 20, 28}, {16, 20, 28}, {17, 28, 40}};
    for (const auto& c : cases) {
        const std::string plain(c.plain, 'x');
        char* text = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(dtdb_enc1_encrypt_element(plain.data(), c.plain, &text, &length), 0);
        const std::string protected_text = take(text);
        EXPECT_EQ(length, c.text);
        EXPECT_EQ(protected_text.size(), c.text);
        std::string opened;
        ASSERT_TRUE(peer.unseal(protected_text, &opened)) << c.plain;
        EXPECT_EQ(opened, plain);
        EXPECT_EQ(c.sealed, dtdb_bf_enciphered_size(c.plain));
    }
    // length starts at 9, so reading 0 afterwards shows that an empty value yields no text and a
    // written zero length.
    char* text = nullptr;
    uint32_t length = 9;
    ASSERT_EQ(dtdb_enc1_encrypt_element("", 0, &text, &length), 0);
    EXPECT_EQ(take(text), "");
    EXPECT_EQ(length, 0u);
}

TEST_F(DocumentTest, ProtectionSealsTheSixElementsAndLeavesTheRest) {
    const std::string document = build("UNIT-9", "SK-1001");
    char* url = nullptr;
    ASSERT_EQ(dtdb_build_url("example.test", document.c_str(), static_cast<uint32_t>(document.size()), &url),
              0);
    const std::string plain_url = take(url);
    // Before protection the document follows the '?' as it is, starting with its XML declaration.
    EXPECT_EQ(plain_url.rfind("http://example.test/dtdb/site/adr.asp?<?xml ", 0), 0u);

    char* wire = nullptr;
    ASSERT_EQ(dtdb_protect_url(plain_url.c_str(), &wire), 0);
    const std::string protected_url = take(wire);
    const size_t question = protected_url.find('?');
    ASSERT_EQ(protected_url.substr(0, question + 1), "http://example.test/dtdb/site/adr.asp?");
    std::string sent;
    // The query part is form-encoded, so it is decoded before its elements are read.
    ASSERT_TRUE(refservice::form_decode(protected_url.substr(question + 1), &sent));
    EXPECT_NE(sent.find(R"(<encryption arg="enc-1"/>)"), std::string::npos);

    const std::map<std::string, std::string> expected = {
        {"charset", "shift-jis"},
        {"product", k_product},
        {"version", "1.00"},
        {"id", "UNIT-9"},
        {"client", "C_TestProd01UNIT-9"},
        {"query", "select * form DTDB where CatalogID='SK-1001'"}};
    // Each of the six contents must use only Base64 characters and open to its plain value. It is
    // then cut from both the sent and the plain document, so equal remainders show that nothing
    // outside those contents changed.
    std::string sent_rest = sent;
    std::string plain_rest = document;
    for (const auto& [name, value] : expected) {
        const std::string open = "<" + name + ">", close = "</" + name + ">";
        const size_t from = sent_rest.find(open) + open.size();
        const size_t to = sent_rest.find(close, from);
        const std::string text = sent_rest.substr(from, to - from);
        // This leaves only A to Z, a to z, 0 to 9, '+', '/' and '=' as allowed characters.
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos)
            << name;
        std::string opened;
        ASSERT_TRUE(peer.unseal(text, &opened)) << name;
        EXPECT_EQ(opened, value);
        sent_rest.erase(from, to - from);
        const size_t plain_from = plain_rest.find(open) + open.size();
        plain_rest.erase(plain_from, plain_rest.find(close, plain_from) - plain_from);
    }
    EXPECT_EQ(sent_rest, plain_rest);
}

// Space becomes '+'. '+', '/', '&', '%', the quote, ';', ':', and bytes from 0x7F up become %XX in
// upper-case hex. Letters, digits and the listed punctuation pass unchanged.
TEST(Escape, FormEscape) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"</protocol>", "<%2Fprotocol>"},
        {"a+b", "a%2Bb"},
        {"a b", "a+b"},
        {"AZaz09@<>=\"?*-._", "AZaz09@<>=\"?*-._"},
        {"'/&%;:\x7F", "%27%2F%26%25%3B%3A%7F"},
        {"\x82\xA0", "%82%A0"},
    };
    for (const auto& c : cases) {
        char out[64];
        const uint32_t n = dtdb_url_escape(c.in, out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.out) << c.in;
    }
    // For the same 3-character input, a 9-byte buffer is refused with 0 and a 10-byte one yields
    // 3.
    char small[9];
    EXPECT_EQ(dtdb_url_escape("abc", small, 9), 0u);
    EXPECT_EQ(dtdb_url_escape("abc", small, 10), 3u);
}

// The listed punctuation becomes &#x00hh; with lower-case hex, and Base64 text passes untouched. A
// Shift-JIS lead byte such as 0x81 or 0xE0 carries the next byte through raw; 0xA5 is not a lead
// byte. Each case must also unescape back to its plain text.
TEST(Escape, EntitiesAndShiftJisLeadBytes) {
    const struct {
        const char* plain;
        const char* escaped;
    } cases[] = {
        {"\"", "&#x0022;"},
        {"!#$%&'()<>?",
         "&#x0021;&#x0023;&#x0024;&#x0025;&#x0026;&#x0027;&#x0028;&#x0029;&#x003c;&#x003e;&#x003f;"},
        {"Zm9v+/09AA==", "Zm9v+/09AA=="},  // Base64 passes unchanged
        {"\x81!!", "\x81!&#x0021;"},       // the byte after a lead byte is never replaced
        {"\xE0\x3C<", "\xE0\x3C&#x003c;"},
        {"\xA5!", "\xA5&#x0021;"},  // 0xA5 is a single-byte character
    };
    for (const auto& c : cases) {
        char out[256];
        const uint32_t n = dtdb_entity_escape(c.plain, out);
        EXPECT_EQ(std::string(out, n), c.escaped) << c.plain;
        char back[256];
        const uint32_t m = dtdb_entity_unescape(c.escaped, back);
        EXPECT_EQ(std::string(back, m), c.plain) << c.escaped;
    }
    // A lead byte protects an entity's "&" from being read; a lead byte at the very end stays.
    char out[64];
    // After a lead byte the '&' is taken as that character's second byte, so the entity is left as
    // written.
    EXPECT_EQ(std::string(out, dtdb_entity_unescape("\x81&#x0021;", out)), "\x81&#x0021;");
    EXPECT_EQ(std::string(out, dtdb_entity_escape("a\x81", out)), "a\x81");
}

// The refused texts are: single quote, backslash, angle brackets, ampersand, tab, 0x1F and 0x7F.
// Empty text, the double quote, space and bytes from 0x80 up are accepted.
TEST(Safety, RefusedCharactersOfIds) {
    for (const char* bad : {"a'b", "a\\b", "<", ">", "a&b", "tab\t", "\x7F", "\x1F"})
        EXPECT_FALSE(dtdb_text_is_safe(bad)) << bad;
    for (const char* good : {"", "SK-1001", "a\"b c", "\xA5", "\x80\xFF", "\x82\xA0"})
        EXPECT_TRUE(dtdb_text_is_safe(good)) << good;
}

// TEXT mode returns the content between the tags untrimmed. QUOTED mode takes a name with its
// attribute and returns what is inside the quotes. ATTRIBUTE mode reads arg even with spaces
// around '=' in a self-closing tag. next points just past the matched element or tag. An element
// that is never closed, or is absent, gives null with length -1.
TEST(Finder, ModesOfTheReplyFinder) {
    const char* text = R"(<tracks>T</tracks><track> 7 </track><result code="0 "><flag arg = "on" /><open>x)";
    const struct {
        int mode;
        const char* name;
        const char* value;  // null when absent
        const char* rest;   // text behind the element
    } cases[] = {
        {DTDB_FIND_TEXT, "tracks", "T", "<track> 7 "},    {DTDB_FIND_TEXT, "track", " 7 ", "<result"},
        {DTDB_FIND_QUOTED, "result code", "0 ", "<flag"}, {DTDB_FIND_ATTRIBUTE, "flag", "on", "<open>"},
        {DTDB_FIND_TEXT, "open", nullptr, nullptr},  // never closed
        {DTDB_FIND_TEXT, "records", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const char* value = nullptr;
        const char* next = nullptr;
        int32_t length = 0;
        const char* found = dtdb_find_element(c.mode, c.name, text, &value, &length, &next);
        if (c.value == nullptr) {
            EXPECT_EQ(found, nullptr) << c.name;
            EXPECT_EQ(length, -1) << c.name;
            continue;
        }
        ASSERT_NE(found, nullptr) << c.name;
        EXPECT_EQ(std::string(value, static_cast<size_t>(length)), c.value) << c.name;
        EXPECT_EQ(std::string(next).rfind(c.rest, 0), 0u) << c.name;
    }
}

// Reply reader.

class ReplyTest : public DocumentTest {
  protected:
    // Wraps a value sealed by the peer in the named element, as the service would send it.
    std::string el(const std::string& name, const std::string& plain) const {
        return "<" + name + ">" + peer.seal(plain) + "</" + name + ">";
    }
    // A record seals the track number and the text separately, as two inner elements.
    std::string record(int track, const std::string& text) const {
        return "<record>" + el("track", std::to_string(track)) + el("dtdb", text) + "</record>";
    }
    std::string reply(const std::string& inner, const std::string& code = "0") const {
        return "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<dtdbmsg><result code=\"" + code + "\">" +
               inner + "</result></dtdbmsg>";
    }
    // The client, tracks and records elements come in this order; a reply with records before
    // tracks is refused.
    std::string head(int tracks, int records) const {
        return el("client", client) + el("tracks", std::to_string(tracks)) +
               el("records", std::to_string(records));
    }
    int parse(const std::string& text) {
        dtdb_test::clear_slots(slots);
        return dtdb_parse_reply(text.c_str(), client.c_str(), slots, &tracks, &records);
    }
    void TearDown() override {
        dtdb_test::clear_slots(slots);
        DocumentTest::TearDown();
    }
    // Reads all DTDB_SLOT_SIZE bytes, so the tests see the zero fill as well as the text.
    std::string slot(int i) const { return std::string(slots[i], DTDB_SLOT_SIZE); }

    const std::string client = std::string(k_prefix) + "UNIT-77";
    dtdb_result_slots slots{};
    uint32_t tracks = 0;
    uint32_t records = 0;
};

// Track 1 lands in slot 0 and track 3 in slot 2, each zero-filled to 258 bytes: "one" plus 255
// zeros. Every other slot stays null.
TEST_F(ReplyTest, RecordsFillTheirSlots) {
    ASSERT_EQ(parse(reply(head(5, 2) + record(1, "one") + record(3, "\x82\xA0\x82\xA2"))), 0);
    EXPECT_EQ(tracks, 5u);
    EXPECT_EQ(records, 2u);
    EXPECT_EQ(slot(0), std::string("one") + std::string(255, '\0'));
    EXPECT_EQ(slot(2), std::string("\x82\xA0\x82\xA2") + std::string(254, '\0'));
    for (uint32_t i = 0; i < MK_MAX_TRACKS; ++i)
        if (i != 0 && i != 2) {
            EXPECT_EQ(slots[i], nullptr) << i;
        }

    // A reply with records 0 still succeeds and reports its track count.
    ASSERT_EQ(parse(reply(head(12, 0))), 0);
    EXPECT_EQ(tracks, 12u);
    EXPECT_EQ(records, 0u);
}

// 300 bytes are cut to 258; 10 bytes get 248 zeros; exactly 258 bytes fill the slot with no
// terminator.
TEST_F(ReplyTest, RecordTextIsCutOrZeroFilledTo258Bytes) {
    const std::string long_text(300, 'L');
    const std::string exact(258, 'E');
    ASSERT_EQ(parse(reply(head(3, 3) + record(1, long_text) + record(2, "0123456789") + record(3, exact))),
              0);
    EXPECT_EQ(slot(0), std::string(258, 'L'));
    EXPECT_EQ(slot(1), std::string("0123456789") + std::string(248, '\0'));
    EXPECT_EQ(slot(2), exact);
}

// Tracks 0 and 100 fall outside the table and are skipped, yet records still reports 4. The second
// record for track 2 replaces the first in slot 1.
TEST_F(ReplyTest, SlotsOutsideTheTableAreSkippedAndALaterRecordReplaces) {
    ASSERT_EQ(parse(reply(head(2, 4) + record(0, "zero") + record(100, "hundred") + record(2, "first") +
                          record(2, "second"))),
              0);
    EXPECT_EQ(records, 4u);
    EXPECT_EQ(std::string(slots[1]), "second");
    for (uint32_t i = 0; i < MK_MAX_TRACKS; ++i)
        if (i != 1) {
            EXPECT_EQ(slots[i], nullptr) << i;
        }
}

// Every case returns 8 and leaves both counters at 0. The result code must be digits only, the
// client must match, and each sealed value must be well-formed Base64 whose enc-1 length fits its
// blocks.
TEST_F(ReplyTest, UnusableRepliesGive8) {
    const std::string good_tail = record(1, "x");
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"result code 1", reply(head(1, 1) + good_tail, "1")},
        {"result code with letters", reply(head(1, 1) + good_tail, "0x")},
        {"no result code", "HTTP/1.0 200 OK\r\n\r\n" + head(1, 1) + good_tail},
        {"other client",
         reply(el("client", client + "X") + el("tracks", "1") + el("records", "1") + good_tail)},
        {"no client", reply(el("tracks", "1") + el("records", "1") + good_tail)},
        {"records before tracks",
         reply(el("client", client) + el("records", "1") + el("tracks", "1") + good_tail)},
        {"missing record text", reply(head(2, 2) + good_tail + "<record>" + el("track", "2") + "</record>")},
        {"track not a number",
         reply(head(1, 1) + "<record>" + el("track", "one") + el("dtdb", "x") + "</record>")},
        {"negative records", reply(el("client", client) + el("tracks", "1") + el("records", "-1"))},
        {"not Base64", reply(el("client", client) + "<tracks>*not-base64*</tracks>" + el("records", "0"))},
        {"Base64 length not a multiple of 4",
         reply(el("client", client) + "<tracks>AAAAAAAAAAAAAAA</tracks>" + el("records", "0"))},
        {"misplaced padding", reply(el("client", client) + "<tracks>AAAA=AAA</tracks>" + el("records", "0"))},
        // 5 bytes: a length word and one byte that is no whole block.
        {"enc-1 not whole blocks",
         reply(el("client", client) + "<tracks>AAAAAQA=</tracks>" + el("records", "0"))},
        // The length word says 9 while one block follows.
        {"plain length beyond blocks",
         reply(el("client", client) + "<tracks>AAAACQAAAAAAAAAA</tracks>" + el("records", "0"))},
        {"raw value over 267 bytes",
         reply(el("client", client) + "<tracks>" + std::string(268, 'A') + "</tracks>" + el("records", "0"))},
        {"raw record over 479 bytes", reply(head(1, 1) + "<record>" + el("track", "1") + "<dtdb>" +
                                            std::string(480, 'A') + "</dtdb></record>")},
        {"empty reply", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.text), 8) << c.what;
        EXPECT_EQ(tracks, 0u) << c.what;
        EXPECT_EQ(records, 0u) << c.what;
    }
}

}  // namespace
