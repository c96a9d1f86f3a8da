// Inside the reference music-recognition service (refservice/online_service.h): what its files
// share and its callers do not see. The service's state, one request's conversation, the document
// being answered query by query, and the part each file answers:
//   online_service.cpp     creation from the settings, dispatch by host, the handler
//   online_transcript.cpp  the entry and transcript line of every request
//   online_reply.cpp       the answers as sent, and the faults that spoil a whole answer
//   online_protocol.cpp    the protocol endpoint: its head lines, the key agreement, the cipher
//                          and compression of documents, REGISTER and HELLO
//   online_documents.cpp   a request document: its queries in turn, the list-set count, its answer
//   online_lookups.cpp     the lookup queries: TOC, chained, TUI, media, LINK, EXTRA, LIST
//   online_content.cpp     the cover downloads
// Every function here runs under OnlineState::mutex, which handle() holds for the whole request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "refservice/online_catalogue.h"
#include "refservice/online_faults.h"
#include "refservice/online_service.h"
#include "refservice/online_wire.h"
#include "refservice/online_xml.h"
#include "refservice/server.h"

namespace refservice {

struct OnlineState {
    OnlineOptions options;
    OnlineCatalogue catalogue;
    FaultScript faults;
    std::string online_suffix, content_suffix;
    std::vector<std::pair<std::string, std::string>> profiles;  // client id, client tag
    std::string user_secret;
    EnvelopeKeys envelope;
    std::unique_ptr<ServiceKey> key;
    // Per client id: the lookups that client took as exchanged since its last list-set query
    // (absent before its first).
    std::map<std::string, uint32_t> lookups;
    uint32_t sequence = 0;     // numbers user and session ids
    mutable std::mutex mutex;  // guards everything here against entries() and public_key()
    std::vector<OnlineEntry> entries;
    std::vector<std::string> lines;

    std::string cover_token(const OnlineAlbum& album) const;
    std::string user_tag(const std::string& client_id, const std::string& user_id) const;
};

std::string cover_id(const OnlineAlbum& album);  // "" when the album has no cover

// A difference from the forms the client must send: the header it concerns ("" for the body).
struct Note {
    std::string header, text;
};

// What a request asks for, as far as the faults care.
enum class Answering { other, key_agreement, document, cover };

// One request on its way through the service.
struct Conversation {
    Exchange& exchange;
    HttpRequest request;
    Target target;
    Answering answering = Answering::other;
    OnlineEntry entry;
    std::vector<Note> notes;
    std::string client_id;  // from the host's c<CID> label
    std::string accept_key;
    bool accepts_zip = false;
};

// One query of a request document and the RESPONSE it gets.
struct Query {
    const XmlNode& node;
    size_t index;  // among the document's queries
    std::string cmd, ident, type, input, output;
    Fault fault;  // the fault the script gives it
    XmlNode& response;
    std::string code = "10000";
};

// A request document being answered query by query.
struct DocumentAnswer {
    std::unique_ptr<XmlNode> doc;  // null when it cannot be read
    std::vector<const XmlNode*> queries;
    std::unique_ptr<XmlNode> responses;
    std::map<std::string, std::vector<const OnlineAlbum*>> results;  // the albums found, by query IDENT
    std::string error_code;  // set: an ERROR document with this code instead of RESPONSES
    FaultHit spoiler;        // the first fault that spoils the whole answer
    bool has_list = false;   // it holds the list-set query
    bool hello_ok = true;
    size_t hello_count = 0;
};

// online_service.cpp
std::vector<std::string> split(const std::string& s, char sep);
bool all_digits(const std::string& s);
// A host's c<CID> label: "c" and digits.
bool client_label(const std::string& label);
// The lines of a head as it must be, in order; optional lines may be missing.
struct ExpectedLine {
    const char* name;
    bool optional;
};
// Notes every way the head differs: its version and line ends, the blank after each colon, lines
// missing, unexpected, out of order or in another letter case.
void check_head(const HttpRequest& r, const std::vector<ExpectedLine>& expected, std::vector<Note>* notes);
// Notes a header that is there with another value.
void expect_value(const HttpRequest& r, const char* name, const std::string& want, std::vector<Note>* notes);

// online_transcript.cpp: records the conversation and hands its action back.
Action finish(OnlineState& s, Conversation& c, Action action);

// online_reply.cpp
// An HTTP answer; `lines` are complete head lines without line ends.
Action answer(int status, const std::vector<std::string>& lines = {}, const std::string& body = {});
Action not_found();  // 404 without X-MK lines
// The mkep answer naming a header, with the service's key in X-MK-Encryption-Accept when asked.
Action mkep(const OnlineState& s, Conversation& c, const std::string& header, const std::string& code,
            bool with_key);
// The strict mode's refusal of the first note: mkep naming its header, 400 for the body and for
// every note of a cover download.
Action refusal(const OnlineState& s, Conversation& c);
// The answer that a fault puts in place of the whole answer, if it is one of those.
std::optional<Action> replaced_answer(OnlineState& s, Conversation& c, const FaultHit& hit);
// The 200 answer as sent, with the fault that spoils its form (its head, or half its body).
Action delivered_answer(const Conversation& c, Fault fault, std::vector<std::string> lines,
                        const std::string& body);

inline constexpr char k_protocol_line[] = "X-MK-Protocol: mksp; version=2";
inline constexpr char k_cipher_version[] = "mk-crypt-4; version=1";

// online_protocol.cpp
Action answer_protocol(OnlineState& s, Conversation& c);
// The answer document compressed and enciphered as the request accepts.
Action seal_document(OnlineState& s, Conversation& c, Fault fault, const std::string& plain);
// A query whose CLIENT is not one of the profile pairs sets the document's ERROR 50010.
void answer_register(OnlineState& s, Conversation& c, DocumentAnswer& d, Query& q);
void answer_hello(OnlineState& s, Conversation& c, DocumentAnswer& d, Query& q);

// online_documents.cpp: the deciphered and decompressed document of a request.
Action answer_document(OnlineState& s, Conversation& c, const std::string& plain);
std::string attr(const XmlNode& n, const char* name);
std::string text(const XmlNode& n, const char* path);
// "<prefix><digits>"
bool numbered(const std::string& ident, const char* prefix);
std::string option(const XmlNode& q, const char* parameter);

// online_lookups.cpp: every query but REGISTER and HELLO.
void answer_lookup(OnlineState& s, Conversation& c, DocumentAnswer& d, Query& q);

// online_content.cpp
Action answer_content(OnlineState& s, Conversation& c);

}  // namespace refservice
