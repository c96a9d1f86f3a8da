// A small client of the reference music-recognition service for its tests: it writes requests in
// the forms the client must send (head lines, X-MK lines, documents) on its own, and reads the
// answers with the kit's ciphers, mk-zip and XML parser, so the service's framing is checked
// against another implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/runtime/xml.h"
#include "refservice/online_service.h"

namespace refservice_test {

// Settings of the tests (own values), loaded into the kit's settings.
constexpr char k_client_id[] = "5120467";
constexpr char k_client_tag[] = "7C0A1F93D6E2B8047A5C3E91F06D2B48";
constexpr char k_other_client_id[] = "40625173";  // the pair of another unit generation
constexpr char k_other_client_tag[] = "2D81B04F6A93E5C7D20F48A16B3C9E05";
constexpr char k_online_suffix[] = ".mksp.example.test";
constexpr char k_content_suffix[] = ".content.example.test";
void load_test_settings();
std::string source_dir();
std::string covers_dir();  // the covers drawn by the build

// An answer as received and opened.
struct Answer {
    int status = 0;
    std::vector<std::string> head;  // without line ends
    std::string raw;                // every byte received
    std::string body;               // the body as sent
    std::string plain;              // deciphered and decompressed ("" when that failed)
    std::string open_error;         // why it could not be opened
    const std::string* header(const std::string& name) const;
};

// Owns a parsed kit tree.
struct KitTree {
    mk_xml_elem* root = nullptr;
    KitTree() = default;
    KitTree(const KitTree&) = delete;
    KitTree& operator=(const KitTree&) = delete;
    ~KitTree() { mk_xml_elem_free(root); }
};

class TestClient {
  public:
    explicit TestClient(uint16_t port);
    // The key agreement; true when it brought the service's key.
    Answer key_agreement();
    // Posts a document under the service's key to c<CID>.<labels><suffix>.
    Answer post(const std::string& document, const std::string& labels = "album.lookup");
    // Registers and keeps the user; true on success.
    bool register_user();
    // A GET of the content endpoint with that query.
    Answer get_content(const std::string& query, const std::string& user_agent = "CDS 1.0");
    // Raw bytes in, answer out.
    Answer exchange(const std::string& request) const;

    // Documents in the client's forms. hello() is the HELLO query of the kept user and session.
    std::string hello() const;
    std::string register_document() const;
    std::string toc_lookup(const std::vector<uint32_t>& toc, bool single = false,
                           bool with_list = true) const;

    std::string service_key, user_id, user_tag, session_id;
    std::string client_id = k_client_id, client_tag = k_client_tag;  // a profile pair of the settings
    std::string user_agent = "vUVOV Online Protocol";
    std::string ka_encryption = "mk-crypt-4; version=1;";  // the key agreement's X-MK-Encryption value
    bool compress = false;                                 // post() sends the document in mk-zip
    std::string own_public, own_private;
    uint16_t port;
};

// Parses an answer's plaintext with the kit's parser (null when it does not parse).
void parse_answer(const Answer& answer, KitTree* tree);
// The RESPONSE with that IDENT.
const mk_xml_elem* response(const mk_xml_elem* root, const std::string& ident);
std::string attr(const mk_xml_elem* element, const char* name);
std::string text(const mk_xml_elem* element, const char* path);

}  // namespace refservice_test
