/*
 * Tests the request builder and the response finder on XML trees parsed or loaded through the
 * online_test helpers. A REQUESTS document is built from a language and a spoken language, REQUEST
 * elements with options are added, a HELLO request is removed, and the written text is compared
 * whole. Responses are looked up by IDENT, and their CODE and SCOPE attributes yield a status or
 * an error from a code table. The found RESPONSE is handed out even when the lookup fails. Frame
 * cases cover ERROR documents, a wrong root, missing attributes and an unknown id.
 */
#include "kit/online/document.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/online/tests/online_util.h"
#include "kit/runtime/mem.h"

namespace {

using online_test::load;
using online_test::parse;
using online_test::Tree;
using online_test::write;

TEST(Requests, FormatAndRequestAttributes) {
    const struct {
        const char* lang;
        const char* spoken;
        const char* expected;
    } cases[] = {
        {"", "", "<REQUESTS></REQUESTS>"},
        {"jpn", "", "<REQUESTS><FORMAT><LANG>jpn</LANG></FORMAT></REQUESTS>"},
        {"jpn", "10044",
         "<REQUESTS><FORMAT><LANG>jpn</LANG><SPOKEN_LANG ORDER=\"1\">10044</SPOKEN_LANG>"
         "<SPOKEN_LANG ORDER=\"2\">10048</SPOKEN_LANG></FORMAT></REQUESTS>"},
        {nullptr, "10048",
         "<REQUESTS><FORMAT><SPOKEN_LANG ORDER=\"1\">10048</SPOKEN_LANG></FORMAT></REQUESTS>"},
    };
    for (const auto& c : cases) {
        mk_xml_elem* doc = nullptr;
        ASSERT_EQ(mk_requests_create(c.lang, c.spoken, &doc), MK_OK);
        // The Tree owns the document, so each loop pass releases its own.
        Tree t(doc);
        EXPECT_EQ(write(doc), c.expected);
    }

    mk_xml_elem* doc = nullptr;
    ASSERT_EQ(mk_requests_create(nullptr, nullptr, &doc), MK_OK);
    Tree t(doc);
    mk_xml_elem* request = nullptr;
    ASSERT_EQ(mk_request_create(doc, "LOOKUP", "1", "ALBUM", "TOC", "ALBUM/CMI", &request), MK_OK);
    ASSERT_EQ(mk_request_add_option(request, "LIMIT", "25"), MK_OK);
    // An option with a null value or an empty name is refused and adds nothing, as the written
    // text below shows.
    EXPECT_EQ(mk_request_add_option(request, "LIMIT", nullptr), MK_ERR_PROTOCOL_BAD_ARG);
    EXPECT_EQ(mk_request_add_option(request, "", "1"), MK_ERR_PROTOCOL_BAD_ARG);
    ASSERT_EQ(mk_request_create(doc, "HELLO", "2", nullptr, nullptr, nullptr, nullptr), MK_OK);
    EXPECT_EQ(
        write(doc),
        "<REQUESTS><REQUEST CMD=\"LOOKUP\" IDENT=\"1\" TYPE=\"ALBUM\" INPUT=\"TOC\" OUTPUT=\"ALBUM/CMI\">"
        "<OPTION><PARAMETER>LIMIT</PARAMETER><VALUE>25</VALUE></OPTION></REQUEST>"
        "<REQUEST CMD=\"HELLO\" IDENT=\"2\"></REQUEST></REQUESTS>");
    // Removing HELLO leaves only the LOOKUP request.
    ASSERT_EQ(mk_requests_remove_hello(doc), MK_OK);
    EXPECT_EQ(mk_xml_elem_child_count(doc), 1u);
    EXPECT_STREQ(mk_xml_elem_get_attr(doc->first_child, "CMD"), "LOOKUP");
}

// Builds a one-response answer with IDENT 9 and the given code and scope.
std::string answer_with(const char* code, const char* scope = "ITEM") {
    return std::string("<RESPONSES><RESPONSE IDENT=\"9\" CODE=\"") + code + "\" SCOPE=\"" + scope +
           "\"></RESPONSE></RESPONSES>";
}

TEST(ResponseFind, CodeTable) {
    const struct {
        const char* code;
        const char* scope;
        mk_error result;
        // Starts as ~0u, so rows that expect ~0u show the finder left the status untouched.
        uint32_t status;  // checked when the result is 0 or a table error
    } cases[] = {
        {"10000", "ITEM", MK_OK, 0},
        {"10003", "ITEM", MK_OK, 3},
        {"10007", "ITEM", MK_OK, 12},
        {"99999", "ITEM", MK_OK, 99999},
        {"30001", "ITEM", 0x90170547, 8},
        {"50006", "ITEM", 0x90170556, 6},
        {"50011", "ITEM", 0x90170558, 9},
        {"150004", "ITEM", 0x9017054B, ~0u},
        {"240000", "ITEM", 0x9017054E, ~0u},
        {"250000", "ITEM", 0x9017054F, ~0u},
        {"250002", "ITEM", 0x9017054D, ~0u},
        {"250011", "ITEM", 0x9017054C, ~0u},
        {"240009", "ITEM", 0x90170551, ~0u},
        {"250008", "REQUEST", 0x90170550, ~0u},
        {"10000", "request", MK_ERR_DOC_SCOPE_REQUEST, ~0u},
        {"30001", "COMMAND", MK_ERR_DOC_SCOPE_COMMAND, ~0u},
        // A CODE that is not a number within 32 bits must not pass as a single match.
        {"abc", "ITEM", MK_ERR_PROTOCOL_MALFORMED, ~0u},
        {"10000x", "ITEM", MK_ERR_PROTOCOL_MALFORMED, ~0u},
        {"4294967296", "ITEM", MK_ERR_PROTOCOL_MALFORMED, ~0u},
    };
    // Scope is checked as written: "request" in lower case and COMMAND give scope errors even for
    // codes that pass under ITEM.
    for (const auto& c : cases) {
        Tree answer(parse(answer_with(c.code, c.scope)));
        mk_xml_elem* response = nullptr;
        uint32_t status = ~0u;
        EXPECT_EQ(mk_response_find(answer.get(), &response, "9", &status), c.result)
            << c.code << " " << c.scope;
        EXPECT_EQ(status, c.status) << c.code;
        // The lookups keep the RESPONSE of a failed query, so it is handed out in every case.
        EXPECT_EQ(response, answer.get()->first_child) << c.code;
    }
}

TEST(ResponseFind, DocumentFrame) {
    const struct {
        const char* file;
        const char* text;
        mk_error result;
    } cases[] = {
        {"error_40000.xml", nullptr, 0x90170554},
        {"error_50010.xml", nullptr, 0x90170553},
        {"error_no_code.xml", nullptr, 0x90170552},
        {"error_scope_request.xml", nullptr, MK_ERR_DOC_SCOPE_REQUEST},
        {"error_user.xml", nullptr, 0x90170556},
        {nullptr, "<ERROR><CODE>50002</CODE></ERROR>", 0x90170555},
        {nullptr, "<ERROR><CODE>77</CODE></ERROR>", 0x90170552},
        {nullptr, "<ANSWERS><RESPONSE IDENT=\"1\" CODE=\"10000\" SCOPE=\"ITEM\"></RESPONSE></ANSWERS>",
         MK_ERR_PROTOCOL_MALFORMED},
        {nullptr, "<RESPONSES></RESPONSES>", MK_ERR_PROTOCOL_MALFORMED},
        {nullptr, "<RESPONSES><RESPONSE IDENT=\"2\" CODE=\"10000\" SCOPE=\"ITEM\"></RESPONSE></RESPONSES>",
         MK_ERR_PROTOCOL_NOT_FOUND},
        {nullptr, "<RESPONSES><RESPONSE IDENT=\"1\" CODE=\"10000\"></RESPONSE></RESPONSES>",
         MK_ERR_PROTOCOL_MALFORMED},
        {nullptr, "<RESPONSES><RESPONSE IDENT=\"1\" SCOPE=\"ITEM\"></RESPONSE></RESPONSES>",
         MK_ERR_PROTOCOL_MALFORMED},
    };
    for (const auto& c : cases) {
        // Each case comes from a test data file or from inline text.
        Tree answer(c.file != nullptr ? load(c.file) : parse(c.text));
        mk_xml_elem* response = nullptr;
        uint32_t status = 0;
        EXPECT_EQ(mk_response_find(answer.get(), &response, "1", &status), c.result)
            << (c.file != nullptr ? c.file : c.text);
    }

    // Two RESPONSEs with one id: the first is found.
    Tree twice(
        parse("<RESPONSES><RESPONSE IDENT=\"1\" CODE=\"10004\" SCOPE=\"ITEM\"></RESPONSE>"
              "<RESPONSE IDENT=\"1\" CODE=\"10000\" SCOPE=\"ITEM\"></RESPONSE></RESPONSES>"));
    mk_xml_elem* response = nullptr;
    uint32_t status = 0;
    // The first RESPONSE with IDENT 1 has code 10004 and gives status 4; the second one is not
    // read.
    ASSERT_EQ(mk_response_find(twice.get(), &response, "1", &status), MK_OK);
    EXPECT_EQ(status, 4u);
    // A null id or a null status pointer is refused, and response keeps the first child from the
    // earlier call.
    EXPECT_EQ(mk_response_find(twice.get(), &response, nullptr, &status), MK_ERR_PROTOCOL_BAD_ARG);
    EXPECT_EQ(mk_response_find(twice.get(), &response, "1", nullptr), MK_ERR_PROTOCOL_BAD_ARG);
    EXPECT_EQ(response, twice.get()->first_child);
}

}  // namespace
