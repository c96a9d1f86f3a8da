// The reference secondary title service: the server side of the "DataRequest" protocol.
//
// It accepts the form POST to /dtdb/site/adr.asp in origin form or, as a proxy sees it, in absolute
// form; form-decodes the body strictly; checks the document text by text against the request
// layout; decodes the six protected values (entity text, Base64, enc-1) strictly; checks charset,
// product, version and client key; takes the album id out of the query by pattern; and answers from
// its catalogue. Each album of the catalogue may carry a fault mode for tests of the client.
//
// The enc-1 and Base64 code here is written from the document tables on its own, so that a
// misreading on the client side is not mirrored here; only the Blowfish core is shared.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "refservice/server.h"

namespace refservice {

enum class DtdbFault {
    none,
    delay,          // answer after `fault_ms`
    silence,        // read the request and never answer
    close,          // close at once after the request
    status404,      // "HTTP/1.0 404 Not Found"
    wrong_client,   // the client value differs from the client key
    records_first,  // the records element stands before the tracks element
    long_record,    // one record of 300 bytes for track 1
    slot0,          // an extra record naming track 0
    slot100,        // an extra record naming track 100
    duplicate,      // track 1 named twice, the second text differs
    bad_base64,     // the tracks value is not valid Base64
    padding,        // 60,000 bytes of padding behind the document
};

struct DtdbAlbum {
    uint32_t tracks = 0;
    std::map<uint32_t, std::string> texts;  // track number to Shift-JIS text
    DtdbFault fault = DtdbFault::none;
    int fault_ms = 0;
};

struct DtdbCatalogue {
    std::map<std::string, DtdbAlbum> albums;
};

// Reads a catalogue file (UTF-8; texts are converted to Shift-JIS). Lines:
//   album <id> <track count> [<fault> [<milliseconds>]]
//   track <number> <text to the end of the line>
//   # comment
// false with *error naming the line when the file cannot be read or a line is malformed.
bool load_dtdb_catalogue(const std::string& path, DtdbCatalogue* catalogue, std::string* error);

// The identities the service expects, from the installation settings.
struct DtdbIdentity {
    std::string product;
    std::string key_prefix;
    std::vector<uint8_t> key;  // element cipher key
};
// From the loaded settings (dtdb_product_id, dtdb_client_key_prefix, card_key_block).
bool load_dtdb_identity(DtdbIdentity* identity);

class DtdbService {
  public:
    DtdbService(DtdbIdentity identity, DtdbCatalogue catalogue);
    // Decides the answer to one raw request and notes the decision in the exchange.
    Action handle(const std::string& request, Exchange& exchange) const;

    // The protected form of a value and its reverse, as this service reads and writes them.
    std::string seal(const std::string& plain) const;
    bool unseal(const std::string& text, std::string* plain) const;

  private:
    DtdbIdentity identity_;
    DtdbCatalogue catalogue_;
};

// Form-decodes a body strictly: "+" is a space, "%" takes exactly two hex digits, and every other
// byte must be one the form escape keeps. false for anything else.
bool form_decode(const std::string& body, std::string* out);

}  // namespace refservice
