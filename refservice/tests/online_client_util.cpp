// The reference music-recognition service's test client.
#include "refservice/tests/online_client_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "kit/runtime/crypt.h"
#include "kit/runtime/http.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"
#include "kit/runtime/zip.h"
#include "refservice/tests/socket_util.h"
#include "testing/tempdir.h"

namespace refservice_test {

namespace {

// An unset variable gives ".", so the paths then resolve from the working directory.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : ".";
}

}  // namespace

std::string source_dir() { return env("SONORAK_SOURCE_DIR"); }
std::string covers_dir() { return env("SONORAK_BINARY_DIR") + "/bin/refservice/covers"; }

// Writes the tests' own settings file, truncating any earlier one, and loads it into the kit's
// settings. The temporary stream is flushed and closed at the end of its statement, before
// mk_settings_load reads the file. On failure the assertion prints bad_line.
void load_test_settings() {
    mk_mem_init();
    const std::string path = fixture::process_temp_file("refservice_online.conf");
    std::ofstream(path, std::ios::trunc) << "online_host_suffix = " << k_online_suffix << "\n"
                                         << "content_host_suffix = " << k_content_suffix << "\n"
                                         << "profile2_client_id = " << k_client_id << "\n"
                                         << "profile2_client_tag = " << k_client_tag << "\n"
                                         << "profile4_client_id = " << k_other_client_id << "\n"
                                         << "profile4_client_tag = " << k_other_client_tag << "\n"
                                         << "refservice_user_secret = 00112233445566778899AABBCCDDEEFF\n"
                                         << "content_key = 0F1E2D3C4B5A69788796A5B4C3D2E1F0\n"
                                         << "envelope_tag_salt = 11223344556677889900AABBCCDDEEFF\n"
                                         << "envelope_constant = FFEEDDCCBBAA00998877665544332211\n"
                                         << "crypt2_wrap_key = 0123456789ABCDEF0123456789ABCDEF\n"
                                         << "card_key_block = " << std::string(128, 'A') << "\n"
                                         << "dtdb_product_id = TestProd01\n"
                                         << "dtdb_client_key_prefix = C_TestProd01\n";
    uint32_t bad_line = 0;
    ASSERT_EQ(mk_settings_load(path.c_str(), &bad_line), MK_OK) << bad_line;
}

// Returns the value of the first head line whose text before the first colon equals name exactly,
// with leading spaces removed. Lines without a colon never match.
const std::string* Answer::header(const std::string& name) const {
    for (const auto& line : head) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos && line.substr(0, colon) == name) {
            // The value lives in per-thread storage, so each successful call replaces what every
            // earlier returned pointer shows. Callers use the value before the next lookup.
            static thread_local std::string value;
            value = line.substr(colon + 1);
            while (!value.empty() && value[0] == ' ') value.erase(0, 1);
            return &value;
        }
    }
    return nullptr;
}

// Draws a fresh key pair for each client. own_public goes into every X-MK-Encryption-Accept line,
// and an answer must name it before it is deciphered.
TestClient::TestClient(uint16_t p) : port(p) {
    char pub[MK_CRYPT4_PUBLIC_HEX_LEN], priv[MK_CRYPT4_PRIVATE_HEX_LEN];
    EXPECT_EQ(mk_crypt4_make_keypair(pub, priv), MK_OK);
    own_public.assign(pub, sizeof pub);
    own_private.assign(priv, sizeof priv);
}

// Sends the raw request, splits the head from the body and opens the body. The body is first
// deciphered with the own key when X-MK-Encryption is present, then decompressed when
// X-MK-Compression is present, which reverses the order post uses.
Answer TestClient::exchange(const std::string& request) const {
    Answer a;
    a.raw = roundtrip(port, request);
    // The blank line may use CRLF or a bare LF. With neither, only raw is filled and status stays
    // 0.
    size_t end = a.raw.find("\r\n\r\n");
    size_t body = end + 4;
    if (end == std::string::npos) {
        end = a.raw.find("\n\n");
        body = end + 2;
    }
    if (end == std::string::npos) return a;
    size_t at = 0;
    // Splits the head on LF up to the blank line and drops a trailing CR from each line.
    while (at < end) {
        size_t next = a.raw.find('\n', at);
        if (next == std::string::npos || next > end) next = end;
        std::string line = a.raw.substr(at, next - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        a.head.push_back(line);
        at = next + 1;
    }
    // The status code starts at offset 9, after "HTTP/1.0 ", so "HTTP/1.0 200 OK" gives 200. A
    // first line of 12 characters or fewer leaves status at 0.
    if (!a.head.empty() && a.head[0].size() > 12) a.status = std::atoi(a.head[0].c_str() + 9);
    a.body = a.raw.substr(body);
    std::string data = a.body;
    if (const std::string* enc = a.header("X-MK-Encryption")) {
        // The answer must name exactly this client's public key. For any other key, opening stops
        // with open_error set and plain left empty.
        if (*enc != "mk-crypt-4; version=1; key=" + own_public) {
            a.open_error = "enciphered for another key";
            return a;
        }
        uint8_t* plain = nullptr;
        size_t length = 0;
        const mk_error err =
            mk_crypt_decrypt("mk-crypt-4", own_private.c_str(), reinterpret_cast<const uint8_t*>(data.data()),
                             data.size(), &plain, &length);
        if (err != MK_OK) {
            a.open_error = "does not decipher";
            return a;
        }
        data.assign(reinterpret_cast<char*>(plain), length);
        mk_mem_free(plain);
    }
    if (a.header("X-MK-Compression") != nullptr) {
        uint8_t* plain = nullptr;
        size_t length = 0;
        // Decompression is bounded by MK_HTTP_BODY_LIMIT.
        if (mk_zip_decompress("mk-zip", reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                              MK_HTTP_BODY_LIMIT, &plain, &length) != MK_OK) {
            a.open_error = "does not decompress";
            return a;
        }
        data.assign(reinterpret_cast<char*>(plain), length);
        mk_mem_free(plain);
    }
    // plain is set only after every step has succeeded, so an answer that fails to open keeps
    // plain empty and parses to no tree.
    a.plain = data;
    return a;
}

// Posts an empty body carrying ka_encryption and the own key. It takes the service's key from
// X-MK-Encryption-Accept only when that value begins with the full prefix. An Accept of
// "mk-crypt-4; version=1" lacks "; key=", so service_key keeps its old value.
Answer TestClient::key_agreement() {
    const std::string host = "c" + client_id + ".album.lookup" + k_online_suffix + ":80";
    const std::string request =
        "POST http://" + host + "/mksp/1.0 HTTP/1.0\r\nHost: " + host + "\r\nUser-Agent: " + user_agent +
        "\r\nContent-Length: 0\r\nContent-Type: application/x-mk-message\r\n"
        "X-MK-Protocol: mksp; version=2\r\nX-MK-Encryption: " +
        ka_encryption + "\r\nX-MK-Encryption-Accept: mk-crypt-4; version=1; key=" + own_public + "\r\n\r\n";
    Answer a = exchange(request);
    if (const std::string* accept = a.header("X-MK-Encryption-Accept")) {
        const std::string prefix = "mk-crypt-4; version=1; key=";
        if (accept->rfind(prefix, 0) == 0) service_key = accept->substr(prefix.size());
    }
    return a;
}

// Compresses first when compress is set, then enciphers under service_key, so key_agreement must
// have brought that key. Content-Length is the sealed length, and the compression line is sent
// only with a compressed body.
Answer TestClient::post(const std::string& document, const std::string& labels) {
    std::string plain = document;
    if (compress) {
        uint8_t* packed = nullptr;
        size_t packed_length = 0;
        EXPECT_EQ(mk_zip_compress("mk-zip", reinterpret_cast<const uint8_t*>(document.data()),
                                  document.size(), &packed, &packed_length),
                  MK_OK);
        plain.assign(reinterpret_cast<char*>(packed), packed_length);
        mk_mem_free(packed);
    }
    uint8_t* sealed = nullptr;
    size_t length = 0;
    EXPECT_EQ(
        mk_crypt_encrypt("mk-crypt-4", service_key.c_str(), reinterpret_cast<const uint8_t*>(plain.data()),
                         plain.size(), &sealed, &length),
        MK_OK);
    const std::string body(reinterpret_cast<char*>(sealed), length);
    mk_mem_free(sealed);
    const std::string host = "c" + client_id + "." + labels + k_online_suffix + ":80";
    const std::string request =
        "POST http://" + host + "/mksp/1.0 HTTP/1.0\r\nHost: " + host + "\r\nUser-Agent: " + user_agent +
        "\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nContent-Type: application/x-mk-message\r\nX-MK-Protocol: mksp; version=2\r\n" +
        (compress ? "X-MK-Compression: mk-zip\r\n" : "") +
        "X-MK-Compression-Accept: mk-zip\r\nX-MK-Encryption: mk-crypt-4; version=1; key=" + service_key +
        "\r\nX-MK-Encryption-Accept: mk-crypt-4; version=1; key=" + own_public + "\r\n\r\n" + body;
    Answer a = exchange(request);
    // Any RESPONSE carrying SESSION_ID replaces session_id, with the last one winning. An answer
    // without one keeps the old session for hello().
    KitTree tree;
    parse_answer(a, &tree);
    if (tree.root != nullptr) {
        for (const mk_xml_elem* r = tree.root->first_child; r != nullptr; r = r->next_sibling) {
            const std::string session = text(r, "SESSION_ID");
            if (!session.empty()) session_id = session;
        }
    }
    return a;
}

// Content requests carry no X-MK lines and no port in the host. The body is returned exactly as
// sent.
Answer TestClient::get_content(const std::string& query, const std::string& agent) {
    const std::string host = "c" + client_id + ".cover" + k_content_suffix;
    return exchange("GET http://" + host + "/content?" + query + " HTTP/1.0\r\nHost: " + host +
                    "\r\nUser-Agent: " + agent + "\r\nContent-Length: 0\r\n\r\n");
}

// Overwrites user_id and user_tag from the register7 response, setting them to "" when absent.
// Returns true only when both came back.
bool TestClient::register_user() {
    Answer a = post(register_document());
    KitTree tree;
    parse_answer(a, &tree);
    const mk_xml_elem* r = response(tree.root, "register7");
    user_id = text(r, "USER/IDENT");
    user_tag = text(r, "USER/IDENT_TAG");
    return !user_id.empty() && !user_tag.empty();
}

// register7 is the IDENT that register_user looks up. The client pair appears twice, in CLIENT and
// again inside COMPONENT.
std::string TestClient::register_document() const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<REQUESTS>\n"
           "  <REQUEST CMD=\"REGISTER\" IDENT=\"register7\" OUTPUT=\"USER_ID\">\n"
           "    <CLIENT>\n      <IDENT>" +
           client_id + "</IDENT>\n      <IDENT_TAG>" + client_tag +
           "</IDENT_TAG>\n      <APP_VER>1</APP_VER>\n    </CLIENT>\n"
           "    <COMPONENT NAME=\"host-client\" VERSION=\"1\">\n      <CLIENT>\n        <IDENT>" +
           client_id + "</IDENT>\n        <IDENT_TAG>" + client_tag +
           "</IDENT_TAG>\n      </CLIENT>\n    </COMPONENT>\n  </REQUEST>\n</REQUESTS>\n";
}

// hello42 is the IDENT the tests look up. USER appears only after registration, and SESSION_ID
// only once an answer has brought one.
std::string TestClient::hello() const {
    std::string h =
        "  <REQUEST CMD=\"HELLO\" IDENT=\"hello42\" INPUT=\"SESSION_ID\" OUTPUT=\"SESSION_ID\">\n"
        "    <CLIENT><IDENT>" +
        client_id + "</IDENT><IDENT_TAG>" + client_tag + "</IDENT_TAG><APP_VER>1</APP_VER></CLIENT>\n";
    if (!user_id.empty())
        h += "    <USER><IDENT>" + user_id + "</IDENT><IDENT_TAG>" + user_tag + "</IDENT_TAG></USER>\n";
    if (!session_id.empty()) h += "    <SESSION_ID>" + session_id + "</SESSION_ID>\n";
    return h + "  </REQUEST>\n";
}

// In the single form the lookup asks for one result, and a chained merge request 2 reads its TUI;
// LINK then becomes IDENT 3, chained from 2. Otherwise the lookup allows 25 results and LINK is
// IDENT 2, chained from 1.
std::string TestClient::toc_lookup(const std::vector<uint32_t>& toc, bool single, bool with_list) const {
    std::string offsets;
    for (size_t i = 0; i < toc.size(); ++i) offsets += (i ? " " : "") + std::to_string(toc[i]);
    std::string d =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<REQUESTS>\n  <FORMAT><LANG>44</LANG></FORMAT>\n"
        "  <REQUEST CMD=\"LOOKUP\" IDENT=\"1\" TYPE=\"ALBUM\" INPUT=\"TOC\" OUTPUT=\"ALBUM/CMI\">\n"
        "    <TOC><OFFSETS>" +
        offsets + "</OFFSETS></TOC>\n";
    d += single ? "    <OPTION><PARAMETER>LIMIT</PARAMETER><VALUE>1</VALUE></OPTION>\n"
                  "    <OPTION><PARAMETER>PARTIAL_RESULT</PARAMETER><VALUE>0</VALUE></OPTION>\n  </REQUEST>\n"
                  "  <REQUEST CMD=\"LOOKUP\" IDENT=\"2\" TYPE=\"ALBUM\" INPUT=\"CHAINED\" "
                  "OUTPUT=\"ALBUM/MERGE/CMI\">\n"
                  "    <OPTION><PARAMETER>ALLOW_MULTIPLE</PARAMETER><VALUE>1</VALUE></OPTION>\n"
                  "    <INPUT_LOCATOR><INPUT_TYPE>TUI_ID</INPUT_TYPE><IDENT>1</IDENT></INPUT_LOCATOR>\n  "
                  "</REQUEST>\n"
                : "    <OPTION><PARAMETER>LIMIT</PARAMETER><VALUE>25</VALUE></OPTION>\n  </REQUEST>\n";
    const std::string link_id = single ? "3" : "2";
    d += "  <REQUEST CMD=\"LINK\" IDENT=\"" + link_id +
         "\" TYPE=\"ALBUMCONTENT\" INPUT=\"CHAINED\">\n"
         "    <INPUT_LOCATOR><INPUT_TYPE>TUI_ID</INPUT_TYPE><IDENT>" +
         std::string(single ? "2" : "1") + "</IDENT></INPUT_LOCATOR>\n  </REQUEST>\n";
    // LIST takes the IDENT after LINK: 3 without the single form, 4 with it.
    if (with_list)
        d += "  <REQUEST CMD=\"LIST\" IDENT=\"" + std::to_string(std::stoi(link_id) + 1) +
             "\" TYPE=\"LISTFILESET\"><ITEM_ID>7</ITEM_ID></REQUEST>\n";
    // Every lookup document ends with the HELLO of the kept user and session.
    return d + hello() + "</REQUESTS>\n";
}

// Frees any earlier tree first, so one KitTree can hold answer after answer. An empty plain leaves
// root null.
void parse_answer(const Answer& answer, KitTree* tree) {
    mk_xml_elem_free(tree->root);
    tree->root = nullptr;
    if (!answer.plain.empty()) mk_xml_parse(answer.plain.c_str(), &tree->root);
}

// Searches only the direct children of root and returns the first whose IDENT matches. A null root
// gives null.
const mk_xml_elem* response(const mk_xml_elem* root, const std::string& ident) {
    if (root == nullptr) return nullptr;
    for (const mk_xml_elem* r = root->first_child; r != nullptr; r = r->next_sibling) {
        const char* id = mk_xml_elem_get_attr(r, "IDENT");
        if (id != nullptr && ident == id) return r;
    }
    return nullptr;
}

// attr and text return "" for a null element or a missing value. Checks on an absent response
// therefore compare strings instead of dereferencing null.
std::string attr(const mk_xml_elem* element, const char* name) {
    const char* v = element != nullptr ? mk_xml_elem_get_attr(element, name) : nullptr;
    return v != nullptr ? v : "";
}

std::string text(const mk_xml_elem* element, const char* path) {
    const char* v = element != nullptr ? mk_xml_elem_value_at_path(element, path) : nullptr;
    return v != nullptr ? v : "";
}

}  // namespace refservice_test
