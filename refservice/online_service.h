// The reference music-recognition service: the service side of the online protocol and the cover
// downloads, on the loopback listener of refservice/server.h, beside the secondary title service.
//
// A client reaches it as its HTTP proxy. Requests arrive in absolute form (origin form with a
// Host header is taken too) and are dispatched by host and path:
//   POST http://c<CID>.<service>[.<operation>]<online_host_suffix>:80/mksp/1.0   the protocol
//   GET  http://c<CID>.<class><content_host_suffix>/content?id=&class=&origin=&size=&type=&tag=
//   POST .../dtdb/site/adr.asp                                                  the secondary service
// Anything else is answered 404 without X-MK lines.
//
// Protocol: one mk-crypt-4 key pair per run (group 0; rotated only by the fault script). A POST
// whose X-MK-Encryption line has no key and ends in ';' or comes without body is the key agreement
// (a missing ';' or a body is noted) and gets the key in X-MK-Encryption-Accept. Requests are sent
// uncompressed, so an X-MK-Compression line is noted too (the body is still read). Other POSTs must
// be enciphered (format word 0001) under the current key, else they get the plain mkep answer
// HEADER "X-MK-Encryption" CODE "50003" with the current key.
// Answers are compressed with mk-zip when the request accepts it (and compression is on), then
// enciphered with format word 0x4101 under the request's X-MK-Encryption-Accept key.
//
// Each query of a document is answered by CMD and TYPE, its IDENT echoed:
//   REGISTER               USER IDENT and IDENT_TAG (the tag derived from the user id with
//                          refservice_user_secret, so users outlive a restart of the service)
//   HELLO                  a new SESSION_ID; a USER whose tag is not its id's gets CODE 50006
//   LOOKUP ALBUM TOC       exact frame offsets: 10001 with one locator, 10003 with several (at
//                          most LIMIT), 10004 for none
//   LOOKUP ALBUM CHAINED   "ALBUM/MERGE/CMI": the first album of the query it names, 10001
//   LOOKUP ALBUM TUI_ID    the album, 10000; unknown id or tag 10004
//   LOOKUP MEDIA TUI_ID    the audio work's MEDIA_OBJECT, 10000; unknown 10004
//   LINK ALBUMCONTENT      readings and external ids (cover first, "discotrove" ids), 10000; a
//                          stand-alone link names the cover XID under the RESPONSE and its ALBUM;
//                          an album without cover gets 10000 without XID
//   EXTRA ALBUM            ALBUM_EXTRA with AUDIO_WORK media objects, 10000
//   LIST LISTFILESET       ITEM with IDSTR, FILEMD5 and FILESIZE of the catalogue's list set
//   anything else          CODE 10004
// The list-set query: the client's online module counts its lookups from 0 at its start and adds
// LIST LISTFILESET to the first and every twentieth after it. The service keeps that count per
// client id, over the lookups the client takes as exchanged (not those refused under `strict`, nor
// those whose whole answer a fault replaced or whose HELLO failed): a lookup with the query is
// always taken and counts as the first; one without it is noted when it is the first of that
// client or twenty have passed since its last query.
// A client that is not one of the settings' profile pairs (or whose CLIENT/IDENT is not the
// host's c<CID> label) gets the ERROR document with CODE 50010; a document that cannot be read
// gets CODE 40000. Every RESPONSE carries SCOPE "ITEM".
//
// Covers: the GET's id and tag must be an album's cover id and token; the image comes in an XG1
// envelope under content_key, envelope_tag_salt and envelope_constant. Unknown id or tag: 404.
//
// Transcript: one JSON object per request (method, target, head lines with Proxy-Authorization
// redacted, the deciphered and decompressed body, the answer's status, head lines and plaintext,
// the fault applied, and wire_notes: every way the request differs from the forms the client
// must send). Client and user tags, user ids, session ids and the key texts of the X-MK-Encryption
// lines are redacted in the lines; entries() keeps them.
// With `strict` a note is a refusal: mkep naming the header for a head line, 400 otherwise.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "refservice/dtdb_service.h"
#include "refservice/online_catalogue.h"
#include "refservice/online_wire.h"
#include "refservice/server.h"

namespace refservice {

struct OnlineOptions {
    std::string catalogue_path;  // the online catalogue (refservice/online_catalogue.h)
    std::string covers_dir;      // "" for "covers" beside the catalogue
    std::string faults_path;     // a fault script file, or
    std::string faults_text;     // its text; neither for none
    bool strict = false;
    bool compression = true;  // mk-zip answers for requests that accept it
};

// One request as the service saw and answered it.
struct OnlineEntry {
    std::string kind;  // "KA", "REGISTER", "LOOKUP", "LINK", "FOLLOWUP", "CONTENT", "OTHER"
    std::string method, target;
    std::vector<std::string> head;  // as received (Proxy-Authorization redacted)
    std::string body;               // deciphered and decompressed
    int status = 0;                 // 0 when nothing was sent
    std::vector<std::string> answer_head;
    std::string answer_body;  // plaintext (an image as "<N bytes>")
    std::string fault;        // "" for none
    std::vector<std::string> wire_notes;
};

struct OnlineState;

class OnlineService {
  public:
    // Reads the catalogue, the fault script and, from the loaded installation settings
    // (kit/runtime/settings.h), the host suffixes, client profiles, user secret and envelope keys.
    // null with *error when any of them is missing or malformed.
    static std::unique_ptr<OnlineService> create(const OnlineOptions& options, std::string* error);
    ~OnlineService();

    // Answers one raw request (the server's handler calls it).
    Action handle(const std::string& raw, Exchange& exchange);

    std::vector<OnlineEntry> entries() const;
    std::vector<std::string> transcript_lines() const;

    std::string public_key() const;  // the current key text
    const OnlineCatalogue& catalogue() const;
    // The cover id and token an album's link answer names ("" when it has no cover).
    std::string cover_id(const OnlineAlbum& album) const;
    std::string cover_token(const OnlineAlbum& album) const;
    // The tag the service gives a user id of a client.
    std::string user_tag(const std::string& client_id, const std::string& user_id) const;
    const EnvelopeKeys& envelope_keys() const;

  private:
    OnlineService();
    std::unique_ptr<OnlineState> state_;  // refservice/online_conversation.h
};

// The handler of the loopback server: the online protocol and covers when `online` is given, the
// secondary title service when `dtdb` is given, 404 for the rest. Both must outlive the handler.
Handler make_handler(OnlineService* online, const DtdbService* dtdb);

}  // namespace refservice
