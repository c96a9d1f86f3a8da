// The answers of the reference music-recognition service as they are sent, and the faults of the
// script that spoil a whole answer: those that put another answer in its place (replaced_answer)
// and those that spoil its form (delivered_answer). Each fault is applied in one place: these here;
// the faults of one RESPONSE where that RESPONSE is written, error-root where the answer document
// is (refservice/online_documents.cpp); ka-no-key in the key agreement, bad-zip, other-key and
// bad-tag where a document is sealed (refservice/online_protocol.cpp); empty, oversize and
// bad-envelope where a cover is wrapped (refservice/online_content.cpp). huge-body has two halves:
// its envelope is padded where the cover is wrapped, its Content-Length is left out here.
//
// Relies on the server's actions (refservice/server.h) and on the conversation of
// refservice/online_conversation.h, whose `answering` says which faults reach an answer: a cover
// has no protocol head and gets no mkep, and only an enciphered document is redirected or answered
// under a new key.
#include <algorithm>

#include "refservice/online_conversation.h"

namespace refservice {

namespace {

constexpr int k_default_stall_ms = 2000;

std::string status_text(int status) {
    switch (status) {
        case 200:
            return "200 OK";
        case 302:
            return "302 Found";
        case 400:
            return "400 Bad Request";
        case 404:
            return "404 Not Found";
        default:
            return "500 Internal Server Error";
    }
}

std::string mkep_body(const std::string& header, const std::string& code) {
    XmlNode root;
    root.name = "PROTOCOL_ERROR";
    root.add("HEADER", header);
    root.add("CODE", code);
    return xml_write(root);
}

// An HTTP answer; `lines` are complete head lines without line ends.
std::string http_answer(int status, const std::vector<std::string>& lines, const std::string& body,
                        const char* line_end = "\r\n") {
    std::string out = "HTTP/1.0 " + status_text(status) + line_end;
    out += "Content-Length: " + std::to_string(body.size()) + line_end;
    for (const auto& line : lines) out += line + line_end;
    out += line_end;
    return out + body;
}

}  // namespace

Action answer(int status, const std::vector<std::string>& lines, const std::string& body) {
    return {Action::Kind::answer, http_answer(status, lines, body), 0};
}

Action not_found() { return answer(404, {}, "not found\n"); }

Action mkep(const OnlineState& s, Conversation& c, const std::string& header, const std::string& code,
            bool with_key) {
    std::vector<std::string> lines = {"X-MK-Protocol: mkep"};
    if (with_key)
        lines.push_back(std::string("X-MK-Encryption-Accept: ") + k_cipher_version +
                        "; key=" + s.key->public_text);
    const std::string body = mkep_body(header, code);
    c.entry.answer_body = body;
    return answer(200, lines, body);
}

Action refusal(const OnlineState& s, Conversation& c) {
    const Note& first = c.notes.front();
    c.exchange.verdict = "refused: " + first.text;
    // The cover endpoint speaks no mkep.
    return first.header.empty() || c.answering == Answering::cover ? answer(400, {}, first.text + "\n")
                                                                   : mkep(s, c, first.header, "50001", false);
}

std::optional<Action> replaced_answer(OnlineState& s, Conversation& c, const FaultHit& hit) {
    const bool protocol = c.answering != Answering::cover;
    const bool document = c.answering == Answering::document;
    switch (hit.fault) {
        case Fault::http_404:
            // A cover's 404 is recorded as that of an unknown cover is, with its reason.
            if (!protocol) c.exchange.verdict = c.entry.answer_body = "fault";
            return not_found();
        case Fault::http_500:
            return answer(500, {}, "failed\n");
        case Fault::close:
            return Action{Action::Kind::close_at_once, "", 0};
        case Fault::reset:
            return Action{Action::Kind::reset, "", 0};
        case Fault::stall:
            return Action{Action::Kind::stall, "",
                          hit.milliseconds > 0 ? hit.milliseconds : k_default_stall_ms};
        case Fault::mkep_key:
            if (protocol) return mkep(s, c, "X-MK-Encryption", "50003", true);
            break;
        case Fault::mkep_compression:
            if (protocol) return mkep(s, c, "X-MK-Compression", "50003", false);
            break;
        case Fault::rotate:
            if (!document) break;
            s.key->make();
            return mkep(s, c, "X-MK-Encryption", "50003", true);
        case Fault::redirect: {
            if (!document) break;
            const std::string location =
                c.target.absolute ? c.request.target : "http://" + c.target.host + ":80/mksp/1.0";
            c.entry.answer_body.clear();
            return answer(302, {"Location: " + location});
        }
        default:
            break;
    }
    return std::nullopt;
}

Action delivered_answer(const Conversation& c, Fault fault, std::vector<std::string> lines,
                        const std::string& body) {
    const bool protocol = c.answering != Answering::cover;
    if (protocol && fault == Fault::no_protocol)
        lines.erase(std::remove(lines.begin(), lines.end(), k_protocol_line), lines.end());
    if (protocol && fault == Fault::no_colon) lines.insert(lines.begin(), "Malformed head line");
    std::string bytes = http_answer(200, lines, body, protocol && fault == Fault::bare_lf ? "\n" : "\r\n");
    // The Content-Length of the whole body, half the body, and the connection closes after it.
    if (fault == Fault::cut) bytes.resize(bytes.size() - (body.size() + 1) / 2);
    // A length far past the body, or none at all: the body then ends where the connection does.
    if (fault == Fault::huge_length || fault == Fault::huge_body) {
        const std::string stated = "Content-Length: " + std::to_string(body.size()) + "\r\n";
        bytes.replace(bytes.find(stated), stated.size(),
                      fault == Fault::huge_length ? "Content-Length: 209715200\r\n" : "");
    }
    return {Action::Kind::answer, std::move(bytes), 0};
}

}  // namespace refservice
