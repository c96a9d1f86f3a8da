// The record of the reference music-recognition service: every request ends here, as an entry that
// entries() keeps whole and as one JSON line of the transcript, in which user and client tags,
// user ids, session ids and the key texts of the X-MK-Encryption lines are redacted.
//
// Relies on the conversation the parts filled in (refservice/online_conversation.h) and on the
// answer's bytes as they will be sent.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "refservice/online_conversation.h"

namespace refservice {

namespace {

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            char e[8];
            std::snprintf(e, sizeof e, "\\u%04x", c);
            out += e;
        } else if (c >= 0x80) {
            // Whole UTF-8 sequences pass; a stray byte is written as its code so the line stays JSON.
            const size_t n = (c >= 0xF0 && c < 0xF5)   ? 3
                             : (c >= 0xE0 && c < 0xF0) ? 2
                             : (c >= 0xC2 && c < 0xE0) ? 1
                                                       : 0;
            bool ok = n > 0 && i + n < s.size();
            for (size_t k = 1; ok && k <= n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
            if (ok) {
                out.append(s, i, n + 1);
                i += n;
            } else {
                char e[8];
                std::snprintf(e, sizeof e, "\\u%04x", c);
                out += e;
            }
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string json_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_string(items[i]);
    return out + "]";
}

// Replaces the text inside every element `name` (written as <name>...</name>) by what `inner`
// makes of it.
template <class Inner>
std::string map_elements(std::string text, const std::string& name, Inner inner) {
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    size_t at = 0;
    for (;;) {
        const size_t s = text.find(open, at);
        if (s == std::string::npos) return text;
        const size_t e = text.find(close, s);
        if (e == std::string::npos) return text;
        const std::string replaced = inner(text.substr(s + open.size(), e - s - open.size()));
        text.replace(s + open.size(), e - s - open.size(), replaced);
        at = s + open.size() + replaced.size() + close.size();
    }
}

std::string redact_body(const std::string& body) {
    const auto redacted = [](const std::string&) { return std::string("[redacted]"); };
    const std::string tagless =
        map_elements(map_elements(body, "IDENT_TAG", redacted), "SESSION_ID", redacted);
    return map_elements(tagless, "USER",
                        [&](const std::string& user) { return map_elements(user, "IDENT", redacted); });
}

// The head lines as the transcript writes them: the key texts of the X-MK-Encryption lines redacted.
std::vector<std::string> redact_head(std::vector<std::string> lines) {
    for (std::string& line : lines) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos ||
            !ascii_iequal(line.substr(0, std::min<size_t>(colon, 15)), "X-MK-Encryption"))
            continue;
        for (size_t at = line.find("key=", colon); at != std::string::npos; at = line.find("key=", at + 4)) {
            const size_t end = std::min(line.find(';', at), line.size());
            line.replace(at + 4, end - at - 4, "[redacted]");
        }
    }
    return lines;
}

// The status and the head lines of an answer's bytes.
void read_answer(const std::string& bytes, OnlineEntry* entry) {
    const std::string status_line = bytes.substr(0, bytes.find('\n'));
    const size_t blank = status_line.find(' ');
    entry->status = blank == std::string::npos ? 0 : std::atoi(status_line.c_str() + blank + 1);
    size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos) head_end = bytes.find("\n\n");
    for (const auto& line : split(bytes.substr(0, head_end), '\n'))
        entry->answer_head.push_back(!line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1)
                                                                          : line);
}

std::string transcript_line(size_t number, const OnlineEntry& e) {
    return "{\"n\":" + std::to_string(number) + ",\"kind\":" + json_string(e.kind) +
           ",\"method\":" + json_string(e.method) + ",\"target\":" + json_string(e.target) +
           ",\"head\":" + json_array(redact_head(e.head)) + ",\"body\":" + json_string(redact_body(e.body)) +
           ",\"status\":" + std::to_string(e.status) +
           ",\"answer_head\":" + json_array(redact_head(e.answer_head)) +
           ",\"answer_body\":" + json_string(redact_body(e.answer_body)) +
           ",\"fault\":" + json_string(e.fault) + ",\"wire_notes\":" + json_array(e.wire_notes) + "}";
}

}  // namespace

Action finish(OnlineState& s, Conversation& c, Action action) {
    if (action.kind == Action::Kind::answer) read_answer(action.bytes, &c.entry);
    for (const auto& note : c.notes) c.entry.wire_notes.push_back(note.text);
    if (c.exchange.verdict.empty()) c.exchange.verdict = "ok";
    c.exchange.fault = c.entry.fault;
    const std::string line = transcript_line(s.entries.size() + 1, c.entry);
    c.exchange.json = line;
    s.lines.push_back(line);
    s.entries.push_back(c.entry);
    return action;
}

}  // namespace refservice
