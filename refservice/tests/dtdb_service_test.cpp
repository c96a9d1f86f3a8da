// The reference secondary service: what it accepts, what it refuses, its answers and its catalogue.
#include "refservice/dtdb_service.h"
#include "refservice/tests/socket_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "dtdb/codec.h"
#include "dtdb/document.h"
#include "kit/runtime/mem.h"
#include "refservice/testkit/services.h"
#include "testing/tempdir.h"

namespace {

// Fixed identities for the service and the client alike; the key is 64 bytes of i * 7 + 3, taken
// modulo 256 by the cast.
refservice::DtdbIdentity test_identity() {
    refservice::DtdbIdentity id;
    id.product = "TestProd01";
    id.key_prefix = "C_TestProd01";
    for (int i = 0; i < 64; ++i) id.key.push_back(static_cast<uint8_t>(i * 7 + 3));
    return id;
}

// Sends raw bytes to 127.0.0.1:port and reads until the server closes (bounded).
std::string post(const std::string& target, const std::string& body,
                 const std::string& type = "application/x-www-form-urlencoded") {
    // Only builds the request text; ask() sends it. The body length is computed here, so
    // Content-Length always matches the body.
    return "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1:1\r\nContent-Type: " + type +
           "\r\nconnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class DtdbServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        refservice_testkit::ServiceOptions options;
        options.dtdb_catalogue = refservice_testkit::project_dtdb_catalogue();
        options.dtdb_identity = test_identity();
        std::string error;
        ASSERT_TRUE(services.start(options, &error)) << error;
        const auto key = test_identity().key;
        // The client-side codec gets the same key as the service, so what the client protects the
        // service can open.
        ASSERT_EQ(dtdb_bf_set_key(key.data(), 64), 0);
    }
    void TearDown() override {
        services.stop();
        dtdb_bf_key_free();
    }

    // The client's document for these identities, as plain text.
    std::string document(const std::string& album, const std::string& product = "TestProd01",
                         const std::string& unit = "U-1", const std::string& prefix = "C_TestProd01") {
        // The client key is prefix plus unit, "C_TestProd01U-1" by default, which the service
        // sends back sealed in <client>.
        const std::string key = prefix + unit;
        const dtdb_request_ids ids{product.c_str(), unit.c_str(), key.c_str()};
        char* text = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(dtdb_build_request(ids, album.c_str(), &text, &length), 0);
        std::string out(text, length);
        mk_plat_free(text);
        return out;
    }
    // The protected, form-escaped body of a plain document.
    std::string body(const std::string& plain) {
        // The codec protects a whole URL; the host is arbitrary, and only the query after '?' is
        // kept as the form body.
        const std::string url = "http://x/dtdb/site/adr.asp?" + plain;
        char* wire = nullptr;
        EXPECT_EQ(dtdb_protect_url(url.c_str(), &wire), 0);
        std::string out(wire);
        mk_plat_free(wire);
        return out.substr(out.find('?') + 1);
    }
    std::string ask(const std::string& raw) { return refservice_test::roundtrip(services.port(), raw); }
    // The newest transcript entry, read as the exchange of the latest ask().
    refservice::Exchange last() {
        refservice::Server& server = services.server();
        EXPECT_TRUE(server.wait_exchanges(server.transcript().size()));
        return server.transcript().entries().back();
    }

    refservice_testkit::Services services;
};

// The text between the first open and the next close; "(absent)" when open is missing, and the
// rest of the text when close is.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    const size_t from = text.find(open);
    if (from == std::string::npos) return "(absent)";
    const size_t to = text.find(close, from + open.size());
    return text.substr(from + open.size(), to - from - open.size());
}

// The same document is accepted whether the target is a bare path or a full URL, and only the full
// URL marks the exchange as one through the proxy.
TEST_F(DtdbServiceTest, AnswersFromTheCatalogueInOriginAndAbsoluteForm) {
    const std::string reply = ask(post("/dtdb/site/adr.asp", body(document("SK-1002"))));
    // rfind at 0 tests that the reply starts with this status line.
    ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(between(reply, "<result code=\"", "\""), "0");
    std::string plain;
    // unseal reverses the service's sealing of each field, so the checks compare plain values: 5
    // tracks and 2 records for SK-1002.
    ASSERT_TRUE(services.dtdb().unseal(between(reply, "<client>", "</client>"), &plain));
    EXPECT_EQ(plain, "C_TestProd01U-1");
    ASSERT_TRUE(services.dtdb().unseal(between(reply, "<tracks>", "</tracks>"), &plain));
    EXPECT_EQ(plain, "5");
    ASSERT_TRUE(services.dtdb().unseal(between(reply, "<records>", "</records>"), &plain));
    EXPECT_EQ(plain, "2");
    ASSERT_TRUE(services.dtdb().unseal(between(reply, "<dtdb>", "</dtdb>"), &plain));
    EXPECT_EQ(plain, "\x82\xa0\x82\xb3\x82\xe2\x82\xaf");  // あさやけ in Shift-JIS
    const auto exchange = last();
    EXPECT_EQ(exchange.album_id, "SK-1002");
    EXPECT_EQ(exchange.verdict, "ok");
    EXPECT_FALSE(exchange.via_proxy);

    ask(post("http://titles.example/dtdb/site/adr.asp", body(document("SK-1003"))));
    EXPECT_TRUE(last().via_proxy);
    EXPECT_EQ(last().verdict, "ok");

    // A known album without texts has no records; an unknown one gives result code 1.
    const std::string empty = ask(post("/dtdb/site/adr.asp", body(document("SK-1003"))));
    ASSERT_TRUE(services.dtdb().unseal(between(empty, "<records>", "</records>"), &plain));
    EXPECT_EQ(plain, "0");
    // SK-0000 is not in the catalogue, hence code 1.
    EXPECT_EQ(between(ask(post("/dtdb/site/adr.asp", body(document("SK-0000")))), "<result code=\"", "\""),
              "1");
}

// Faults inside the protected document still get 200 with a result code (3 for identity, 4 for the
// query, 2 for layout or protection), while faults in the HTTP request or its form encoding get an
// error status and no code; every case's verdict is checked in the transcript.
TEST_F(DtdbServiceTest, RefusesWhatTheClientMustNotSend) {
    const std::string good = document("SK-1001");
    // Replaces the first occurrence in the good document; from must occur in it.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Escapes without protection, giving a body the service must refuse; three bytes per input
    // byte plus one is the worst case, and the buffer is cut to the length returned.
    auto escaped = [](const std::string& text) {
        std::string out(text.size() * 3 + 1, '\0');
        out.resize(dtdb_url_escape(text.c_str(), out.data(), static_cast<uint32_t>(out.size())));
        return out;
    };
    const std::string good_body = body(good);
    std::string wrong_base64 = good_body;
    {
        // 9 is the length of "<product>", so the insertion lands at the start of the protected
        // value.
        const size_t at = wrong_base64.find("<product>") + 9;
        wrong_base64.insert(at, "A");  // no longer whole Base64 groups
    }
    const struct {
        const char* what;
        std::string request;
        std::string status;  // expected status line
        std::string code;    // expected result code, "" for none
        std::string verdict;
    } cases[] = {
        {"product", post("/dtdb/site/adr.asp", body(document("SK-1001", "OtherProd1"))), "HTTP/1.0 200 OK",
         "3", "product"},
        {"client key",
         post("/dtdb/site/adr.asp", body(document("SK-1001", "TestProd01", "U-1", "C_OtherProd1"))),
         "HTTP/1.0 200 OK", "3", "client key"},
        {"version", post("/dtdb/site/adr.asp", body(replaced("<version>1.00", "<version>1.01"))),
         "HTTP/1.0 200 OK", "3", "version"},
        {"charset", post("/dtdb/site/adr.asp", body(replaced(">shift-jis<", ">utf-8<"))), "HTTP/1.0 200 OK",
         "3", "charset"},
        {"query from", post("/dtdb/site/adr.asp", body(replaced(" form ", " from "))), "HTTP/1.0 200 OK", "4",
         "query"},
        {"query quote", post("/dtdb/site/adr.asp", body(replaced("SK-1001", "x' or '1'='1"))),
         "HTTP/1.0 200 OK", "4", "query"},
        {"layout", post("/dtdb/site/adr.asp", body(replaced("<compression arg=\"none\"/>", ""))),
         "HTTP/1.0 200 OK", "2", "document layout"},
        {"unprotected", post("/dtdb/site/adr.asp", escaped(good)), "HTTP/1.0 200 OK", "2",
         "protected value 1"},
        {"bad Base64", post("/dtdb/site/adr.asp", wrong_base64), "HTTP/1.0 200 OK", "2", "protected value 2"},
        {"raw slash", post("/dtdb/site/adr.asp", good_body + "/"), "HTTP/1.0 400 Bad Request", "",
         "form encoding"},
        {"bad escape", post("/dtdb/site/adr.asp", good_body + "%4"), "HTTP/1.0 400 Bad Request", "",
         "form encoding"},
        {"content type", post("/dtdb/site/adr.asp", good_body, "text/xml"), "HTTP/1.0 400 Bad Request", "",
         "content type"},
        {"path", post("/other", good_body), "HTTP/1.0 404 Not Found", "", "unknown path"},
        {"method", "GET /dtdb/site/adr.asp HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed", "",
         "method GET"},
    };
    // Every case runs against the same server, so last() gives the entry of the request just sent.
    for (const auto& c : cases) {
        const std::string reply = ask(c.request);
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status) << c.what;
        if (!c.code.empty()) {
            EXPECT_EQ(between(reply, "<result code=\"", "\""), c.code) << c.what;
        }
        EXPECT_EQ(last().verdict, c.verdict) << c.what;
    }
}

TEST(DtdbCatalogue, MalformedLinesAreNamed) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"track 1 x\n", ":1: expected track"},
        {"album A\n", ":1: expected album"},
        {"album A 100\n", ":1: expected album"},
        {"album A 2 sometimes\n", ":1: unknown fault mode"},
        {"# c\nalbum A 2\ntrack 0 x\n", ":3: expected track"},
        {"album A 2\ntrack 1 \xF0\x9F\x98\x80\n", ":2: text has no Shift-JIS form"},
        {"song 1\n", ":1: unknown line"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same temp file, truncating what the previous case wrote.
        const std::string path = fixture::process_temp_file("dtdb_catalogue_case");
        std::ofstream(path, std::ios::trunc) << c.text;
        refservice::DtdbCatalogue catalogue;
        std::string error;
        EXPECT_FALSE(refservice::load_dtdb_catalogue(path, &catalogue, &error)) << c.text;
        // Errors carry the line number after a colon, comment lines counted, as the ":3:" of the
        // fifth case shows.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    refservice::DtdbCatalogue catalogue;
    std::string error;
    // The project catalogue itself must load and carry the delay fault album with its 1500 ms.
    ASSERT_TRUE(
        refservice::load_dtdb_catalogue(refservice_testkit::project_dtdb_catalogue(), &catalogue, &error))
        << error;
    EXPECT_EQ(catalogue.albums.at("FAULT-DELAY").fault, refservice::DtdbFault::delay);
    EXPECT_EQ(catalogue.albums.at("FAULT-DELAY").fault_ms, 1500);
}

// '+' becomes a space and %2F and %2b decode in either hex case; a lone or short %, a non-hex
// digit, a raw '/', space or '&', and raw bytes outside the allowed set are refused.
TEST(FormDecode, StrictForm) {
    std::string out;
    EXPECT_TRUE(refservice::form_decode("a+b%2F%2b<>=\"?*-._@", &out));
    EXPECT_EQ(out, "a b/+<>=\"?*-._@");
    for (const char* bad : {"%", "%2", "%G0", "a/b", "a b", "a&b", "\x82\xA0"})
        EXPECT_FALSE(refservice::form_decode(bad, &out)) << bad;
}

}  // namespace
