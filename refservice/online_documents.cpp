// A request document of the reference music-recognition service, deciphered and decompressed: its
// REQUEST queries read and answered in turn, each with the fault the script gives its kind; the
// count of the list-set query per client; and the answer document, RESPONSES or ERROR, with the
// fault that spoils it whole.
//
// Relies on refservice/online_protocol.cpp for REGISTER, HELLO and the sealing of the answer, on
// refservice/online_lookups.cpp for every other query, and on refservice/online_reply.cpp for the
// faults that replace an answer.
#include <cstring>

#include "refservice/online_conversation.h"

namespace refservice {

namespace {

constexpr char k_declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

// The attributes of a REQUEST must come in the order CMD, IDENT, TYPE, INPUT, OUTPUT.
void check_request_attributes(const XmlNode& q, std::vector<Note>* notes) {
    static const char* const order[] = {"CMD", "IDENT", "TYPE", "INPUT", "OUTPUT"};
    size_t next = 0;
    for (const auto& [name, value] : q.attributes) {
        size_t k = next;
        while (k < 5 && name != order[k]) ++k;
        if (k == 5) {
            notes->push_back({"", "REQUEST attribute " + name + " out of order or not expected"});
            return;
        }
        next = k + 1;
    }
}

// The kind of query the fault script counts (none for a query no fault names).
std::optional<QueryKind> query_kind(const std::string& cmd, const std::string& input) {
    if (cmd == "REGISTER") return QueryKind::register_user;
    if (cmd == "HELLO") return QueryKind::hello;
    if (cmd == "LINK") return QueryKind::link;
    if (cmd == "EXTRA") return QueryKind::extra;
    if (cmd == "LIST") return QueryKind::list;
    if (cmd == "LOOKUP" && input == "TOC") return QueryKind::toc;
    if (cmd == "LOOKUP" && input == "TUI_ID") return QueryKind::tui;
    return std::nullopt;
}

// The request's kind in its entry, from its first query.
std::string request_kind(const XmlNode& first) {
    const std::string cmd = attr(first, "CMD");
    if (cmd == "REGISTER") return "REGISTER";
    if (cmd == "LOOKUP" && attr(first, "TYPE") == "MEDIA") return "FOLLOWUP";
    if (cmd == "LOOKUP" && attr(first, "IDENT") == "1") return "LOOKUP";
    if (cmd == "LINK" && numbered(attr(first, "IDENT"), "linklookup")) return "LINK";
    return "OTHER";
}

// The document and its REQUEST queries; ERROR 40000 for one that cannot be read or holds none.
void read_document(Conversation& c, const std::string& plain, DocumentAnswer* d) {
    d->responses = std::make_unique<XmlNode>();
    d->responses->name = "RESPONSES";
    if (plain.compare(0, std::strlen(k_declaration), k_declaration) != 0)
        c.notes.push_back({"", "the document does not begin with the XML declaration line"});
    std::string why;
    if (!xml_parse(plain, &d->doc, &why) || d->doc->name != "REQUESTS") {
        c.notes.push_back({"", "the document cannot be read: " + (d->doc ? "root " + d->doc->name : why)});
        d->error_code = "40000";
        return;
    }
    for (size_t i = 0; i < d->doc->children.size(); ++i) {
        const XmlNode& child = *d->doc->children[i];
        if (child.name == "REQUEST")
            d->queries.push_back(&child);
        else if (!(child.name == "FORMAT" && i == 0))
            c.notes.push_back({"", "element " + child.name + " in REQUESTS"});
    }
    if (d->queries.empty()) {
        c.notes.push_back({"", "a document without REQUEST"});
        d->error_code = "40000";
        return;
    }
    c.entry.kind = request_kind(*d->queries.front());
}

// One query: its fault (counted by kind), then its RESPONSE.
void answer_query(OnlineState& s, Conversation& c, DocumentAnswer& d, size_t index) {
    const XmlNode& node = *d.queries[index];
    check_request_attributes(node, &c.notes);
    const std::optional<QueryKind> kind = query_kind(attr(node, "CMD"), attr(node, "INPUT"));
    const FaultHit hit = kind ? s.faults.next(*kind) : FaultHit{};
    if (hit.fault != Fault::none && !changes_one_response(hit.fault) && d.spoiler.fault == Fault::none)
        d.spoiler = hit;
    XmlNode& response = d.responses->add("RESPONSE");
    Query q{node,
            index,
            attr(node, "CMD"),
            attr(node, "IDENT"),
            attr(node, "TYPE"),
            attr(node, "INPUT"),
            attr(node, "OUTPUT"),
            hit.fault,
            response};
    response.set("IDENT", q.ident);
    if (q.cmd == "REGISTER")
        answer_register(s, c, d, q);
    else if (q.cmd == "HELLO")
        answer_hello(s, c, d, q);
    else
        answer_lookup(s, c, d, q);
    if (!d.error_code.empty()) return;
    if (q.fault == Fault::code_50005) q.code = "50005";
    response.set("CODE", q.code);
    response.set("SCOPE", q.fault == Fault::scope_request ? "REQUEST" : "ITEM");
    // A failed handshake fails the client's exchange.
    if (q.cmd == "HELLO" && (q.code != "10000" || q.fault == Fault::scope_request)) d.hello_ok = false;
    if (hit.fault != Fault::none && c.entry.fault.empty())
        c.entry.fault = std::string(query_kind_name(*kind)) + " " + fault_name(hit.fault);
}

void check_hello_count(Conversation& c, const DocumentAnswer& d) {
    if (c.entry.kind == "REGISTER") {
        if (d.hello_count != 0) c.notes.push_back({"", "a REGISTER document carries HELLO"});
    } else if (d.hello_count != 1) {
        c.notes.push_back({"", "the document carries HELLO " + std::to_string(d.hello_count) + " times"});
    }
}

// The client adds the list-set query to its first lookup and every twentieth after it.
void note_list_set(const OnlineState& s, Conversation& c, bool has_list) {
    const auto seen = s.lookups.find(c.client_id);
    if (!has_list && (seen == s.lookups.end() || seen->second >= 20))
        c.notes.push_back({"", "lookup without the LISTFILESET query that is due"});
}

void count_lookup(OnlineState& s, const std::string& client_id, bool has_list) {
    uint32_t& count = s.lookups[client_id];
    count = has_list ? 1 : count + 1;
}

// The answer document, then the fault that spoils the whole answer.
Action send_document(OnlineState& s, Conversation& c, DocumentAnswer& d) {
    std::unique_ptr<XmlNode> answer_doc = std::move(d.responses);
    if (!d.error_code.empty() || d.spoiler.fault == Fault::error_root) {
        answer_doc = std::make_unique<XmlNode>();
        answer_doc->name = "ERROR";
        answer_doc->add("CODE", d.error_code.empty() ? "40000" : d.error_code);
        if (!d.error_code.empty()) c.exchange.verdict = "refused with ERROR " + d.error_code;
    }
    if (d.spoiler.fault != Fault::none && c.entry.fault.empty()) c.entry.fault = fault_name(d.spoiler.fault);
    const std::string plain = xml_write(*answer_doc);
    c.entry.answer_body = plain;
    if (std::optional<Action> replaced = replaced_answer(s, c, d.spoiler))
        return finish(s, c, std::move(*replaced));
    return finish(s, c, seal_document(s, c, d.spoiler.fault, plain));
}

}  // namespace

std::string attr(const XmlNode& n, const char* name) {
    const std::string* v = n.attribute(name);
    return v != nullptr ? *v : std::string();
}

std::string text(const XmlNode& n, const char* path) {
    const std::string* v = n.text_at(path);
    return v != nullptr ? *v : std::string();
}

bool numbered(const std::string& ident, const char* prefix) {
    const std::string p = prefix;
    return ident.size() > p.size() && ident.compare(0, p.size(), p) == 0 &&
           all_digits(ident.substr(p.size()));
}

std::string option(const XmlNode& q, const char* parameter) {
    for (const XmlNode* o : q.children_named("OPTION"))
        if (text(*o, "PARAMETER") == parameter) return text(*o, "VALUE");
    return "";
}

Action answer_document(OnlineState& s, Conversation& c, const std::string& plain) {
    DocumentAnswer d;
    read_document(c, plain, &d);
    for (size_t i = 0; i < d.queries.size() && d.error_code.empty(); ++i) answer_query(s, c, d, i);
    if (d.error_code.empty()) check_hello_count(c, d);
    const bool lookup = c.entry.kind == "LOOKUP" && d.error_code.empty();
    if (lookup) note_list_set(s, c, d.has_list);
    if (s.options.strict && !c.notes.empty()) return finish(s, c, refusal(s, c));
    // Only a lookup the client takes as exchanged counts.
    if (lookup && d.spoiler.fault == Fault::none && d.hello_ok) count_lookup(s, c.client_id, d.has_list);
    return send_document(s, c, d);
}

}  // namespace refservice
