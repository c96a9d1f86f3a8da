// The reference music-recognition service: dispatch, the conversations, faults, wire notes and the
// transcript.
#include "refservice/online_service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "kit/runtime/random.h"
#include "kit/runtime/settings.h"

namespace refservice {

namespace {

constexpr char k_user_agent[] = "vUVOV Online Protocol";
constexpr char k_content_type[] = "application/x-mk-message";
constexpr char k_cipher[] = "mk-crypt-4";
constexpr char k_declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
constexpr size_t k_oversize = 102401;
constexpr int k_default_stall_ms = 2000;
const char* const k_size_names[] = {"thumbnail", "small", "medium", "large", "xlarge", "300x300"};

// A difference from the forms the client must send: the header it concerns ("" for the body).
struct Note {
    std::string header, text;
};

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool valid_suffix(const std::string& s) {
    if (s.size() < 2 || s[0] != '.') return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t next = s.find(sep, at);
        out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) return out;
        at = next + 1;
    }
}

std::string status_text(int status) {
    switch (status) {
        case 200: return "200 OK";
        case 302: return "302 Found";
        case 400: return "400 Bad Request";
        case 404: return "404 Not Found";
        default: return "500 Internal Server Error";
    }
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

// The "cut" fault: the answer keeps the Content-Length of its whole body but loses the body's
// second half, and the connection closes after it.
std::string cut_body(std::string answer, size_t body_size) {
    answer.resize(answer.size() - (body_size + 1) / 2);
    return answer;
}

std::string get_setting(const char* name) {
    char value[512];
    size_t length = 0;
    if (mk_settings_get_text(name, value, sizeof value, &length) != MK_OK) return "";
    return std::string(value, length);
}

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
            const size_t n = (c >= 0xF0 && c < 0xF5) ? 3 : (c >= 0xE0 && c < 0xF0) ? 2 : (c >= 0xC2 && c < 0xE0) ? 1 : 0;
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
    const std::string tagless = map_elements(map_elements(body, "IDENT_TAG", redacted), "SESSION_ID", redacted);
    return map_elements(tagless, "USER",
                        [&](const std::string& user) { return map_elements(user, "IDENT", redacted); });
}

// The head lines as the transcript writes them: the key texts of the X-MK-Encryption lines redacted.
std::vector<std::string> redact_head(std::vector<std::string> lines) {
    for (std::string& line : lines) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || !ascii_iequal(line.substr(0, std::min<size_t>(colon, 15)), "X-MK-Encryption"))
            continue;
        for (size_t at = line.find("key=", colon); at != std::string::npos; at = line.find("key=", at + 4)) {
            const size_t end = std::min(line.find(';', at), line.size());
            line.replace(at + 4, end - at - 4, "[redacted]");
        }
    }
    return lines;
}

std::string mkep_body(const std::string& header, const std::string& code) {
    XmlNode root;
    root.name = "PROTOCOL_ERROR";
    root.add("HEADER", header);
    root.add("CODE", code);
    return xml_write(root);
}

std::string random_hex(size_t bytes) {
    uint8_t buffer[16] = {};
    if (bytes > sizeof buffer) bytes = sizeof buffer;
    if (mk_rand_bytes(buffer, bytes) != MK_OK) {
        for (size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<uint8_t>(mk_rand_next());
    }
    return hex_upper(buffer, bytes);
}

// The lines of a head as it must be, in order; optional lines may be missing.
struct ExpectedLine {
    const char* name;
    bool optional;
};

void check_head(const HttpRequest& r, const std::vector<ExpectedLine>& expected, std::vector<Note>* notes) {
    if (r.version != "HTTP/1.0") notes->push_back({"", "request line: " + r.version + " instead of HTTP/1.0"});
    if (r.bare_lf) notes->push_back({"", "head lines end in LF alone"});
    size_t next = 0;
    for (size_t i = 1; i < r.lines.size(); ++i) {
        const std::string& line = r.lines[i];
        const size_t colon = line.find(':');
        const std::string name = line.substr(0, colon);
        if (line.size() < colon + 2 || line[colon + 1] != ' ' || (line.size() > colon + 2 && line[colon + 2] == ' '))
            notes->push_back({name, name + ": not one blank after the colon"});
        size_t found = next;
        while (found < expected.size() && !ascii_iequal(expected[found].name, name)) ++found;
        if (found == expected.size()) {
            bool known = false;
            for (const auto& e : expected) known = known || ascii_iequal(e.name, name);
            notes->push_back({name, known ? name + ": out of order" : name + ": not expected"});
            continue;
        }
        for (size_t k = next; k < found; ++k)
            if (!expected[k].optional) notes->push_back({expected[k].name, std::string(expected[k].name) + ": missing"});
        if (expected[found].name != name) notes->push_back({name, name + ": letter case of the name"});
        next = found + 1;
    }
    for (size_t k = next; k < expected.size(); ++k)
        if (!expected[k].optional) notes->push_back({expected[k].name, std::string(expected[k].name) + ": missing"});
}

void expect_value(const HttpRequest& r, const char* name, const std::string& want, std::vector<Note>* notes) {
    const std::string* v = r.header(name);
    if (v != nullptr && *v != want) notes->push_back({name, std::string(name) + ": \"" + *v + "\" instead of \"" + want + "\""});
}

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
    return ident.size() > p.size() && ident.compare(0, p.size(), p) == 0 && all_digits(ident.substr(p.size()));
}

std::string option(const XmlNode& q, const char* parameter) {
    for (const XmlNode* o : q.children_named("OPTION"))
        if (text(*o, "PARAMETER") == parameter) return text(*o, "VALUE");
    return "";
}

// The fault kind of a query ("" for a query no fault names).
std::string fault_kind(const XmlNode& q) {
    const std::string cmd = attr(q, "CMD"), input = attr(q, "INPUT");
    if (cmd == "REGISTER" || cmd == "HELLO" || cmd == "LINK" || cmd == "EXTRA" || cmd == "LIST") return cmd;
    if (cmd == "LOOKUP" && input == "TOC") return "TOC";
    if (cmd == "LOOKUP" && input == "TUI_ID") return "TUI";
    return "";
}

bool message_fault(const std::string& f) {
    return !f.empty() && f != "hello-50006" && f != "register-no-user" && f != "register-no-tag" &&
           f != "scope-request" && f != "code-50005" && f != "list-code" && f != "item-no-size";
}

}  // namespace

struct OnlineService::Context {
    const std::string& raw;
    Exchange& exchange;
    HttpRequest request;
    Target target;
    OnlineEntry entry;
    std::vector<Note> notes;
    std::string client_id;  // from the host's c<CID> label
    std::string accept_key;
    bool accepts_zip = false;
};

std::unique_ptr<OnlineService> OnlineService::create(const OnlineOptions& options, std::string* error) {
    std::unique_ptr<OnlineService> s(new OnlineService());
    s->options_ = options;
    if (!load_online_catalogue(options.catalogue_path, &s->catalogue_, error)) return nullptr;
    if (s->options_.covers_dir.empty()) {
        const size_t slash = options.catalogue_path.rfind('/');
        s->options_.covers_dir =
            (slash == std::string::npos ? std::string(".") : options.catalogue_path.substr(0, slash)) + "/covers";
    }
    if (!options.faults_path.empty() && !s->faults_.load(options.faults_path, error)) return nullptr;
    if (options.faults_path.empty() && !s->faults_.parse(options.faults_text, error)) return nullptr;
    s->online_suffix_ = get_setting("online_host_suffix");
    s->content_suffix_ = get_setting("content_host_suffix");
    if (!valid_suffix(s->online_suffix_) || !valid_suffix(s->content_suffix_)) {
        *error = "online_host_suffix and content_host_suffix must begin with '.' and hold only a-z 0-9 - .";
        return nullptr;
    }
    for (int n = 2; n <= 5; ++n) {
        const std::string id = get_setting(("profile" + std::to_string(n) + "_client_id").c_str());
        const std::string tag = get_setting(("profile" + std::to_string(n) + "_client_tag").c_str());
        if (!id.empty() && !tag.empty()) s->profiles_.emplace_back(id, tag);
    }
    if (s->profiles_.empty()) {
        *error = "the settings name no client profile (profileN_client_id and profileN_client_tag)";
        return nullptr;
    }
    uint8_t secret[16];
    if (mk_settings_get_bytes("refservice_user_secret", secret, sizeof secret) != MK_OK ||
        mk_settings_get_bytes("content_key", s->envelope_.key, 16) != MK_OK ||
        mk_settings_get_bytes("envelope_tag_salt", s->envelope_.salt, 16) != MK_OK ||
        mk_settings_get_bytes("envelope_constant", s->envelope_.constant, 16) != MK_OK) {
        *error = "the settings lack refservice_user_secret, content_key, envelope_tag_salt or envelope_constant";
        return nullptr;
    }
    s->user_secret_.assign(reinterpret_cast<char*>(secret), sizeof secret);
    s->key_ = std::make_unique<ServiceKey>();
    if (!s->key_->make()) {
        *error = "cannot make the service's key pair";
        return nullptr;
    }
    return s;
}

OnlineService::~OnlineService() = default;

std::string OnlineService::public_key() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return key_->public_text;
}

std::vector<OnlineEntry> OnlineService::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<std::string> OnlineService::transcript_lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::string OnlineService::cover_id(const OnlineAlbum& album) const {
    return album.cover_file.empty() ? std::string() : "cover-" + album.tui_id;
}

std::string OnlineService::cover_token(const OnlineAlbum& album) const {
    if (album.cover_file.empty()) return "";
    return hex_upper(reinterpret_cast<const uint8_t*>(md5_of(user_secret_ + "cover:" + cover_id(album)).data()), 8);
}

std::string OnlineService::user_tag(const std::string& client_id, const std::string& user_id) const {
    return hex_upper(reinterpret_cast<const uint8_t*>(md5_of(user_secret_ + client_id + ":" + user_id).data()), 16);
}

Action OnlineService::handle(const std::string& raw, Exchange& exchange) {
    std::lock_guard<std::mutex> lock(mutex_);
    Context c{raw, exchange, {}, {}, {}, {}, {}, {}, false};
    std::string error;
    if (!parse_http_request(raw, &c.request, &error)) {
        c.entry.kind = "OTHER";
        exchange.verdict = error;
        return finish(c, {Action::Kind::answer, http_answer(400, {}, error + "\n"), 0});
    }
    c.entry.method = c.request.method;
    c.entry.target = c.request.target;
    for (size_t i = 0; i < c.request.lines.size(); ++i) {
        const std::string& line = c.request.lines[i];
        const bool secret = i > 0 && ascii_iequal(line.substr(0, line.find(':')), "Proxy-Authorization");
        c.entry.head.push_back(secret ? "Proxy-Authorization: [redacted]" : line);
    }
    exchange.target = c.request.target;
    if (const std::string* host = c.request.header("Host")) exchange.host = *host;
    if (!parse_target(c.request.target, c.request.header("Host"), &c.target, &error)) {
        c.entry.kind = "OTHER";
        exchange.verdict = error;
        return finish(c, {Action::Kind::answer, http_answer(400, {}, error + "\n"), 0});
    }
    exchange.via_proxy = c.target.absolute;
    if (ends_with(c.target.host, online_suffix_)) return answer_post(c);
    if (ends_with(c.target.host, content_suffix_)) return answer_content(c);
    c.entry.kind = "OTHER";
    exchange.verdict = "no such host";
    return finish(c, {Action::Kind::answer, http_answer(404, {}, "not found\n"), 0});
}

Action OnlineService::finish(Context& c, Action action) {
    if (action.kind == Action::Kind::answer) {
        const std::string status_line = action.bytes.substr(0, action.bytes.find('\n'));
        const size_t blank = status_line.find(' ');
        c.entry.status = blank == std::string::npos ? 0 : std::atoi(status_line.c_str() + blank + 1);
        if (c.entry.answer_head.empty()) {
            size_t head_end = action.bytes.find("\r\n\r\n");
            if (head_end == std::string::npos) head_end = action.bytes.find("\n\n");
            for (const auto& line : split(action.bytes.substr(0, head_end), '\n'))
                c.entry.answer_head.push_back(!line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line);
        }
    }
    for (const auto& note : c.notes) c.entry.wire_notes.push_back(note.text);
    if (c.exchange.verdict.empty()) c.exchange.verdict = "ok";
    c.exchange.fault = c.entry.fault;

    std::string line = "{\"n\":" + std::to_string(entries_.size() + 1) + ",\"kind\":" + json_string(c.entry.kind) +
                       ",\"method\":" + json_string(c.entry.method) + ",\"target\":" + json_string(c.entry.target) +
                       ",\"head\":" + json_array(redact_head(c.entry.head)) + ",\"body\":" + json_string(redact_body(c.entry.body)) +
                       ",\"status\":" + std::to_string(c.entry.status) +
                       ",\"answer_head\":" + json_array(redact_head(c.entry.answer_head)) +
                       ",\"answer_body\":" + json_string(redact_body(c.entry.answer_body)) +
                       ",\"fault\":" + json_string(c.entry.fault) + ",\"wire_notes\":" + json_array(c.entry.wire_notes) +
                       "}";
    c.exchange.json = line;
    lines_.push_back(line);
    entries_.push_back(c.entry);
    return action;
}

void OnlineService::note_list_set(Context& c, bool has_list) const {
    const auto seen = lookups_.find(c.client_id);
    if (!has_list && (seen == lookups_.end() || seen->second >= 20))
        c.notes.push_back({"", "lookup without the LISTFILESET query that is due"});
}

void OnlineService::count_lookup(const std::string& client_id, bool has_list) {
    uint32_t& count = lookups_[client_id];
    count = has_list ? 1 : count + 1;
}

Action OnlineService::answer_post(Context& c) {
    const HttpRequest& r = c.request;
    // Host labels: c<CID>.<service>[.<operation>] before the suffix.
    const std::string labels = c.target.host.substr(0, c.target.host.size() - online_suffix_.size());
    const std::vector<std::string> parts = split(labels, '.');
    if (parts.size() < 2 || parts.size() > 3 || parts[0].size() < 2 || parts[0][0] != 'c' ||
        !all_digits(parts[0].substr(1)) || r.method != "POST" || c.target.path != "/mksp/1.0") {
        c.entry.kind = "OTHER";
        c.exchange.verdict = "not a protocol endpoint";
        return finish(c, {Action::Kind::answer, http_answer(404, {}, "not found\n"), 0});
    }
    c.client_id = parts[0].substr(1);
    if (c.target.port != 80) c.notes.push_back({"Host", "the URL's port is not 80"});
    if (!c.target.absolute) c.notes.push_back({"", "origin-form target: the client does not use its proxy"});

    XmkValue encryption, accept;
    const std::string* enc_text = r.header("X-MK-Encryption");
    const bool have_enc = enc_text != nullptr && parse_xmk_value(*enc_text, &encryption);
    const std::string* accept_text = r.header("X-MK-Encryption-Accept");
    if (accept_text != nullptr && parse_xmk_value(*accept_text, &accept) && ascii_iequal(accept.value, k_cipher) &&
        accept.param("key") != nullptr)
        c.accept_key = *accept.param("key");
    if (const std::string* z = r.header("X-MK-Compression-Accept"))
        c.accepts_zip = options_.compression && ascii_iequal(*z, "mk-zip");

    const std::string protocol_line = "X-MK-Protocol: mksp; version=2";
    auto mkep = [&](const std::string& header, const std::string& code, bool with_key) {
        std::vector<std::string> lines = {"X-MK-Protocol: mkep"};
        if (with_key) lines.push_back(std::string("X-MK-Encryption-Accept: ") + k_cipher + "; version=1; key=" + key_->public_text);
        const std::string body = mkep_body(header, code);
        c.entry.answer_body = body;
        return Action{Action::Kind::answer, http_answer(200, lines, body), 0};
    };
    // A line without key is the key agreement, also when it lacks its closing ';' (noted below).
    const bool key_agreement =
        have_enc && encryption.param("key") == nullptr && (encryption.ends_with_semicolon || r.body.empty());
    const std::string accept_form = std::string(k_cipher) + "; version=1; key=" + c.accept_key;
    uint8_t key_bytes[18];
    if (accept_text == nullptr || *accept_text != accept_form ||
        !hex_bytes(c.accept_key, key_bytes, sizeof key_bytes))
        c.notes.push_back({"X-MK-Encryption-Accept", "X-MK-Encryption-Accept: not \"mk-crypt-4; version=1; key=<36 hex digits>\""});
    else if (hex_upper(key_bytes, sizeof key_bytes) != c.accept_key)
        c.notes.push_back(
            {"X-MK-Encryption-Accept", "X-MK-Encryption-Accept: the key is not in upper-case hex"});
    expect_value(r, "User-Agent", k_user_agent, &c.notes);
    expect_value(r, "Content-Type", k_content_type, &c.notes);
    expect_value(r, "X-MK-Protocol", "mksp; version=2", &c.notes);

    if (key_agreement) {
        c.entry.kind = "KA";
        check_head(r, {{"Host", false}, {"User-Agent", false}, {"Content-Length", false}, {"Content-Type", false},
                       {"Proxy-Authorization", true}, {"X-MK-Protocol", false}, {"X-MK-Encryption", false},
                       {"X-MK-Encryption-Accept", false}},
                   &c.notes);
        const std::string line = *enc_text;
        if (!encryption.ends_with_semicolon)
            c.notes.push_back(
                {"X-MK-Encryption", "X-MK-Encryption: the key agreement's line does not end in ';'"});
        if (line.substr(0, line.size() - (encryption.ends_with_semicolon ? 1 : 0)) !=
            std::string(k_cipher) + "; version=1")
            c.notes.push_back({"X-MK-Encryption", "X-MK-Encryption: not \"mk-crypt-4; version=1;\""});
        if (!r.body.empty()) c.notes.push_back({"Content-Length", "the key agreement has a body"});
        int ms = 0;
        c.entry.fault = faults_.next("KA", &ms);
        if (options_.strict && !c.notes.empty()) {
            c.exchange.verdict = "refused: " + c.notes.front().text;
            return finish(c, c.notes.front().header.empty() ? Action{Action::Kind::answer, http_answer(400, {}, c.notes.front().text + "\n"), 0}
                                                             : mkep(c.notes.front().header, "50001", false));
        }
        std::string accept_line = std::string("X-MK-Encryption-Accept: ") + k_cipher + "; version=1";
        if (c.entry.fault != "ka-no-key") accept_line += "; key=" + key_->public_text;
        if (c.entry.fault == "ka-no-key" || c.entry.fault.empty())
            return finish(c, {Action::Kind::answer, http_answer(200, {protocol_line, accept_line}, ""), 0});
        c.entry.answer_head = {};
        // The other faults spoil the key agreement's answer as they spoil any answer.
        std::string plain;
        std::vector<std::string> lines = {protocol_line, accept_line};
        const std::string& f = c.entry.fault;
        if (f == "http-404") return finish(c, {Action::Kind::answer, http_answer(404, {}, "not found\n"), 0});
        if (f == "http-500") return finish(c, {Action::Kind::answer, http_answer(500, {}, "failed\n"), 0});
        if (f == "close") return finish(c, {Action::Kind::close_at_once, "", 0});
        if (f == "reset") return finish(c, {Action::Kind::reset, "", 0});
        if (f == "stall") return finish(c, {Action::Kind::stall, "", ms > 0 ? ms : k_default_stall_ms});
        if (f == "no-protocol") return finish(c, {Action::Kind::answer, http_answer(200, {accept_line}, ""), 0});
        if (f == "no-colon") lines.insert(lines.begin(), "Malformed head line");
        if (f == "bare-lf") return finish(c, {Action::Kind::answer, http_answer(200, lines, "", "\n"), 0});
        if (f == "mkep-key") return finish(c, mkep("X-MK-Encryption", "50003", true));
        if (f == "mkep-compression") return finish(c, mkep("X-MK-Compression", "50003", false));
        return finish(c, {Action::Kind::answer, http_answer(200, lines, ""), 0});
    }

    // An enciphered request document.
    check_head(r, {{"Host", false}, {"User-Agent", false}, {"Content-Length", false}, {"Content-Type", false},
                   {"Proxy-Authorization", true}, {"X-MK-Protocol", false}, {"X-MK-Compression", true},
                   {"X-MK-Compression-Accept", false}, {"X-MK-Encryption", false}, {"X-MK-Encryption-Accept", false}},
               &c.notes);
    expect_value(r, "X-MK-Compression-Accept", "mk-zip", &c.notes);
    c.entry.kind = "OTHER";
    if (!have_enc || !ascii_iequal(encryption.value, k_cipher) || encryption.param("key") == nullptr ||
        *encryption.param("key") != key_->public_text) {
        c.exchange.verdict = "not under the current key";
        return finish(c, mkep("X-MK-Encryption", "50003", true));
    }
    if (*enc_text != std::string(k_cipher) + "; version=1; key=" + key_->public_text)
        c.notes.push_back({"X-MK-Encryption", "X-MK-Encryption: not \"mk-crypt-4; version=1; key=<service key>\""});
    std::string plain, why;
    if (!xmkc_decipher(key_->key, 0x0001, r.body, &plain, &why)) {
        c.exchange.verdict = why;
        return finish(c, mkep("X-MK-Encryption", "50003", true));
    }
    if (const std::string* z = r.header("X-MK-Compression")) {
        c.notes.push_back({"X-MK-Compression", "X-MK-Compression: the request body is compressed"});
        std::string unpacked;
        if (!ascii_iequal(*z, "mk-zip") || !mkzip_decompress(plain, &unpacked)) {
            c.exchange.verdict = "the body does not decompress";
            return finish(c, mkep("X-MK-Compression", "50003", false));
        }
        plain = unpacked;
    }
    c.entry.body = plain;

    // The document and its queries.
    std::unique_ptr<XmlNode> doc;
    auto responses = std::make_unique<XmlNode>();
    responses->name = "RESPONSES";
    std::string error_code;  // an ERROR document instead of RESPONSES
    std::string message;     // the fault that spoils the whole answer
    int message_ms = 0;
    if (plain.compare(0, std::strlen(k_declaration), k_declaration) != 0)
        c.notes.push_back({"", "the document does not begin with the XML declaration line"});
    if (!xml_parse(plain, &doc, &why) || doc->name != "REQUESTS") {
        c.notes.push_back({"", "the document cannot be read: " + (doc ? "root " + doc->name : why)});
        error_code = "40000";
    }
    std::vector<const XmlNode*> queries;
    if (error_code.empty()) {
        for (size_t i = 0; i < doc->children.size(); ++i) {
            const XmlNode& child = *doc->children[i];
            if (child.name == "REQUEST") queries.push_back(&child);
            else if (!(child.name == "FORMAT" && i == 0))
                c.notes.push_back({"", "element " + child.name + " in REQUESTS"});
        }
        if (queries.empty()) {
            c.notes.push_back({"", "a document without REQUEST"});
            error_code = "40000";
        }
    }
    if (error_code.empty()) {
        const XmlNode& first = *queries.front();
        const std::string cmd = attr(first, "CMD");
        if (cmd == "REGISTER") c.entry.kind = "REGISTER";
        else if (cmd == "LOOKUP" && attr(first, "TYPE") == "MEDIA") c.entry.kind = "FOLLOWUP";
        else if (cmd == "LOOKUP" && attr(first, "IDENT") == "1") c.entry.kind = "LOOKUP";
        else if (cmd == "LINK" && numbered(attr(first, "IDENT"), "linklookup")) c.entry.kind = "LINK";
    }

    // Per query: its fault (counted by kind), then its RESPONSE.
    std::map<std::string, std::vector<const OnlineAlbum*>> results;  // by query IDENT
    bool has_list = false, hello_ok = true;
    size_t hello_count = 0;
    for (size_t qi = 0; qi < queries.size() && error_code.empty(); ++qi) {
        const XmlNode& q = *queries[qi];
        check_request_attributes(q, &c.notes);
        const std::string cmd = attr(q, "CMD"), ident = attr(q, "IDENT"), type = attr(q, "TYPE");
        const std::string input = attr(q, "INPUT"), output = attr(q, "OUTPUT");
        std::string fault;
        int ms = 0;
        const std::string kind = fault_kind(q);
        if (!kind.empty()) fault = faults_.next(kind, &ms);
        if (message_fault(fault) && message.empty()) {
            message = fault;
            message_ms = ms;
        }
        XmlNode& response = responses->add("RESPONSE");
        response.set("IDENT", ident);
        std::string code = "10000";
        auto client_known = [&](const XmlNode* client) {
            if (client == nullptr) return false;
            const std::string id = text(*client, "IDENT"), tag = text(*client, "IDENT_TAG");
            if (id != c.client_id) return false;
            for (const auto& [pid, ptag] : profiles_)
                if (pid == id && ptag == tag) return true;
            return false;
        };
        auto locator_albums = [&]() -> std::vector<const OnlineAlbum*> {
            if (input == "CHAINED") {
                const XmlNode* locator = q.child("INPUT_LOCATOR");
                if (locator == nullptr || text(*locator, "INPUT_TYPE") != "TUI_ID") {
                    c.notes.push_back({"", cmd + " " + ident + ": INPUT_LOCATOR without INPUT_TYPE TUI_ID"});
                    return {};
                }
                return results[text(*locator, "IDENT")];
            }
            if (input == "TUI_ID") {
                const OnlineAlbum* a = catalogue_.by_tui(text(q, "TUI/ID"));
                if (a != nullptr && a->tui_tag == text(q, "TUI/TAG")) return {a};
            }
            return {};
        };

        if (cmd == "REGISTER") {
            if (c.entry.kind != "REGISTER" || queries.size() != 1 || doc->child("FORMAT") != nullptr)
                c.notes.push_back({"", "REGISTER is not alone in a document without FORMAT"});
            if (!numbered(ident, "register") || output != "USER_ID" || !type.empty() || !input.empty())
                c.notes.push_back({"", "REGISTER: not IDENT register<n>, OUTPUT USER_ID and no TYPE or INPUT"});
            const XmlNode* client = q.child("CLIENT");
            if (q.children.empty() || q.children[0]->name != "CLIENT" ||
                (q.children.size() > 1 && q.children[1]->name != "COMPONENT") || q.children.size() > 2)
                c.notes.push_back({"", "REGISTER: children are not CLIENT and COMPONENT"});
            if (!client_known(client)) {
                error_code = "50010";
                break;
            }
            const std::string user = std::to_string(10000000u + mk_rand_next() % 89999999u);
            ++sequence_;
            XmlNode& u = response.add("USER");
            if (fault == "register-no-user") {
                response.children.clear();
            } else {
                u.add("IDENT", user);
                if (fault != "register-no-tag") u.add("IDENT_TAG", user_tag(c.client_id, user));
            }
        } else if (cmd == "HELLO") {
            ++hello_count;
            if (qi + 1 != queries.size()) c.notes.push_back({"", "HELLO is not the last REQUEST"});
            if (!numbered(ident, "hello") || input != "SESSION_ID" || output != "SESSION_ID" || !type.empty())
                c.notes.push_back({"", "HELLO: not IDENT hello<n>, INPUT and OUTPUT SESSION_ID and no TYPE"});
            if (!client_known(q.child("CLIENT"))) {
                error_code = "50010";
                break;
            }
            static const char* const order[] = {"CLIENT", "USER", "SESSION_ID", "COMPONENT"};
            size_t next = 0;
            for (const auto& child : q.children) {
                size_t k = next;
                while (k < 4 && child->name != order[k]) ++k;
                if (k == 4) {
                    c.notes.push_back({"", "HELLO: children not CLIENT, USER, SESSION_ID, COMPONENT in order"});
                    break;
                }
                next = k + 1;
            }
            if (const XmlNode* user = q.child("USER")) {
                if (text(*user, "IDENT_TAG") != user_tag(c.client_id, text(*user, "IDENT"))) code = "50006";
            }
            if (fault == "hello-50006") code = "50006";
            if (code == "10000") response.add("SESSION_ID", "S" + random_hex(8));
        } else if (cmd == "LOOKUP" && type == "ALBUM" && input == "TOC") {
            if (ident != "1") c.notes.push_back({"", "the TOC query's IDENT is not 1"});
            const std::string limit = option(q, "LIMIT"), partial = option(q, "PARTIAL_RESULT");
            if (!(limit == "25" && partial.empty()) && !(limit == "1" && partial == "0"))
                c.notes.push_back({"", "TOC query: options are not LIMIT 25, or LIMIT 1 with PARTIAL_RESULT 0"});
            std::vector<uint32_t> toc;
            const std::string offsets = text(q, "TOC/OFFSETS");
            bool ok = !offsets.empty();
            for (const auto& word : split(offsets, ' ')) {
                if (!all_digits(word) || word.size() > 9) ok = false;
                else toc.push_back(static_cast<uint32_t>(std::stoul(word)));
            }
            if (!ok) c.notes.push_back({"", "TOC/OFFSETS: not decimal numbers separated by single blanks"});
            std::vector<const OnlineAlbum*> found = ok ? catalogue_.by_toc(toc) : std::vector<const OnlineAlbum*>{};
            const size_t cap = all_digits(limit) && limit.size() < 4 ? std::stoul(limit) : 25;
            if (found.size() > cap) found.resize(cap);
            results[ident] = found;
            if (found.empty()) {
                code = "10004";
            } else {
                code = found.size() == 1 ? "10001" : "10003";
                XmlNode& match = response.add("ALBUM_MATCH");
                for (const OnlineAlbum* a : found) {
                    XmlNode& tui = match.add("ALBUM_LOCATOR").add("TUI");
                    tui.add("ID", a->tui_id);
                    tui.add("TAG", a->tui_tag);
                }
                for (const OnlineAlbum* a : found) response.children.push_back(album_node(*a, output));
            }
        } else if (cmd == "LOOKUP" && type == "ALBUM" && input == "CHAINED") {
            if (output != "ALBUM/MERGE/CMI") c.notes.push_back({"", "the chained query's OUTPUT is not ALBUM/MERGE/CMI"});
            if (option(q, "ALLOW_MULTIPLE") != "1") c.notes.push_back({"", "the chained query lacks ALLOW_MULTIPLE 1"});
            std::vector<const OnlineAlbum*> found = locator_albums();
            if (found.size() > 1) found.resize(1);
            results[ident] = found;
            code = found.empty() ? "10004" : "10001";
            if (!found.empty()) response.children.push_back(album_node(*found.front(), "ALBUM/CMI"));
        } else if (cmd == "LOOKUP" && type == "ALBUM" && input == "TUI_ID") {
            std::vector<const OnlineAlbum*> found = locator_albums();
            results[ident] = found;
            code = found.empty() ? "10004" : "10000";
            if (!found.empty()) response.children.push_back(album_node(*found.front(), output));
        } else if (cmd == "LOOKUP" && type == "MEDIA" && input == "TUI_ID") {
            if (output != "MEDIA_OBJECT") c.notes.push_back({"", "the follow-up's OUTPUT is not MEDIA_OBJECT"});
            const OnlineTrack* track = nullptr;
            const OnlineAlbum* a = catalogue_.by_work(text(q, "TUI/ID"), &track);
            if (a != nullptr && track->tui_tag == text(q, "TUI/TAG")) response.children.push_back(media_object_node(*a, *track));
            else code = "10004";
        } else if (cmd == "LINK" && type == "ALBUMCONTENT") {
            const std::vector<const OnlineAlbum*> found = locator_albums();
            if (found.empty()) {
                code = "10004";
            } else if (c.entry.kind == "LINK") {
                const OnlineAlbum& a = *found.front();
                if (text(q, "DATASOURCE") != "mk-content" || text(q, "DATATYPE") != "cover")
                    c.notes.push_back({"", "the cover's link query does not name DATASOURCE mk-content, DATATYPE cover"});
                if (!a.cover_file.empty()) response.children.push_back(cover_xid_node(cover_id(a), cover_token(a)));
                XmlNode& album = response.add("ALBUM");
                album.add("TUI").add("ID", a.tui_id);
                album.children.back()->add("TAG", a.tui_tag);
                if (!a.cover_file.empty()) album.children.push_back(cover_xid_node(cover_id(a), cover_token(a)));
            } else {
                response.children.push_back(link_album_node(*found.front(), cover_id(*found.front()), cover_token(*found.front())));
            }
        } else if (cmd == "EXTRA" && type == "ALBUM") {
            const std::vector<const OnlineAlbum*> found = locator_albums();
            code = found.empty() ? "10004" : "10000";
            if (!found.empty()) response.children.push_back(extra_album_node(*found.front()));
        } else if (cmd == "LIST" && type == "LISTFILESET") {
            has_list = true;
            if (!all_digits(text(q, "ITEM_ID"))) c.notes.push_back({"", "LIST: ITEM_ID is not a number"});
            XmlNode& item = response.add("ITEM");
            item.add("IDSTR", catalogue_.list_set.idstr);
            item.add("FILEMD5", catalogue_.list_set.filemd5);
            if (fault != "item-no-size") item.add("FILESIZE", std::to_string(catalogue_.list_set.filesize));
            if (fault == "list-code") code = "10004";
        } else {
            code = "10004";
        }
        if (fault == "code-50005") code = "50005";
        response.set("CODE", code);
        response.set("SCOPE", fault == "scope-request" ? "REQUEST" : "ITEM");
        // A failed handshake fails the client's exchange.
        if (cmd == "HELLO" && (code != "10000" || fault == "scope-request")) hello_ok = false;
        if (!fault.empty() && c.entry.fault.empty()) c.entry.fault = kind + " " + fault;
    }
    if (error_code.empty()) {
        if (c.entry.kind == "REGISTER") {
            if (hello_count != 0) c.notes.push_back({"", "a REGISTER document carries HELLO"});
        } else if (hello_count != 1) {
            c.notes.push_back({"", "the document carries HELLO " + std::to_string(hello_count) + " times"});
        }
    }
    const bool lookup = c.entry.kind == "LOOKUP" && error_code.empty();
    if (lookup) note_list_set(c, has_list);

    if (options_.strict && !c.notes.empty()) {
        c.exchange.verdict = "refused: " + c.notes.front().text;
        return finish(c, c.notes.front().header.empty() ? Action{Action::Kind::answer, http_answer(400, {}, c.notes.front().text + "\n"), 0}
                                                         : mkep(c.notes.front().header, "50001", false));
    }
    if (lookup && message.empty() && hello_ok) count_lookup(c.client_id, has_list);

    // The answer document, then the fault that spoils the whole answer.
    std::unique_ptr<XmlNode> answer_doc = std::move(responses);
    if (!error_code.empty() || message == "error-root") {
        answer_doc = std::make_unique<XmlNode>();
        answer_doc->name = "ERROR";
        answer_doc->add("CODE", error_code.empty() ? "40000" : error_code);
        if (!error_code.empty()) c.exchange.verdict = "refused with ERROR " + error_code;
    }
    if (!message.empty() && c.entry.fault.empty()) c.entry.fault = message;
    const std::string answer_plain = xml_write(*answer_doc);
    c.entry.answer_body = answer_plain;
    const std::string& f = message;
    if (f == "http-404") return finish(c, {Action::Kind::answer, http_answer(404, {}, "not found\n"), 0});
    if (f == "http-500") return finish(c, {Action::Kind::answer, http_answer(500, {}, "failed\n"), 0});
    if (f == "close") return finish(c, {Action::Kind::close_at_once, "", 0});
    if (f == "reset") return finish(c, {Action::Kind::reset, "", 0});
    if (f == "stall") return finish(c, {Action::Kind::stall, "", message_ms > 0 ? message_ms : k_default_stall_ms});
    if (f == "mkep-key") return finish(c, mkep("X-MK-Encryption", "50003", true));
    if (f == "mkep-compression") return finish(c, mkep("X-MK-Compression", "50003", false));
    if (f == "rotate") {
        key_->make();
        return finish(c, mkep("X-MK-Encryption", "50003", true));
    }
    if (f == "redirect") {
        const std::string location = c.target.absolute ? r.target : "http://" + c.target.host + ":80/mksp/1.0";
        c.entry.answer_body.clear();
        return finish(c, {Action::Kind::answer, http_answer(302, {"Location: " + location}, ""), 0});
    }

    std::vector<std::string> lines = {std::string("Content-Type: ") + k_content_type};
    if (f != "no-protocol") lines.push_back(protocol_line);
    std::string body = answer_plain;
    if (c.accepts_zip || f == "bad-zip") {
        std::string packed;
        if (mkzip_compress(body, &packed)) {
            // A zlib header naming another method: the stream is refused as bad data.
            if (f == "bad-zip") packed[8] = static_cast<char>(packed[8] ^ 0x5A);
            body = packed;
            lines.push_back("X-MK-Compression: mk-zip");
        }
    }
    if (!c.accept_key.empty()) {
        std::string key_text = c.accept_key;
        ServiceKey other;
        if (f == "other-key" && other.make()) key_text = other.public_text;
        std::string sealed;
        if (!xmkc_encipher(key_text, 0x4101, body, &sealed)) {
            c.exchange.verdict = "the accept key is not a key";
            return finish(c, mkep("X-MK-Encryption-Accept", "50003", false));
        }
        if (f == "bad-tag") sealed.back() = static_cast<char>(sealed.back() ^ 0x01);
        body = sealed;
        lines.push_back(std::string("X-MK-Encryption: ") + k_cipher + "; version=1; key=" + key_text);
    }
    if (f == "no-colon") lines.insert(lines.begin(), "Malformed head line");
    std::string bytes = http_answer(200, lines, body, f == "bare-lf" ? "\n" : "\r\n");
    if (f == "cut") bytes = cut_body(std::move(bytes), body.size());
    return finish(c, {Action::Kind::answer, std::move(bytes), 0});
}

Action OnlineService::answer_content(Context& c) {
    const HttpRequest& r = c.request;
    c.entry.kind = "CONTENT";
    const std::string labels = c.target.host.substr(0, c.target.host.size() - content_suffix_.size());
    const std::vector<std::string> parts = split(labels, '.');
    std::vector<std::pair<std::string, std::string>> query;
    std::string why;
    auto not_found = [&](const std::string& reason) {
        c.exchange.verdict = reason;
        c.entry.answer_body = reason;
        return finish(c, {Action::Kind::answer, http_answer(404, {}, "not found\n"), 0});
    };
    if (parts.size() != 2 || parts[0].size() < 2 || parts[0][0] != 'c' || !all_digits(parts[0].substr(1)) ||
        r.method != "GET" || c.target.path != "/content")
        return not_found("not a content endpoint");
    if (!parse_query(c.target.query, &query, &why)) return not_found(why);
    check_head(r, {{"Host", false}, {"User-Agent", false}, {"Content-Length", false}, {"Proxy-Authorization", true}},
               &c.notes);
    expect_value(r, "User-Agent", "CDS 1.0", &c.notes);
    expect_value(r, "Content-Length", "0", &c.notes);
    if (!c.target.absolute) c.notes.push_back({"", "origin-form target: the client does not use its proxy"});
    static const char* const keys[] = {"id", "class", "origin", "size", "type", "tag"};
    bool order_ok = query.size() == 6;
    for (size_t i = 0; order_ok && i < 6; ++i) order_ok = query[i].first == keys[i];
    if (!order_ok) c.notes.push_back({"", "the query's keys are not id, class, origin, size, type, tag in this order"});
    auto value = [&](const char* key) {
        for (const auto& [k, v] : query)
            if (k == key) return v;
        return std::string();
    };
    bool size_ok = false;
    for (const char* name : k_size_names) size_ok = size_ok || value("size") == name;
    if (!size_ok) c.notes.push_back({"", "size \"" + value("size") + "\" is not one of the six size names"});
    if (value("class") != parts[1]) c.notes.push_back({"", "the class differs from the host's class label"});
    if (value("origin") != "front") c.notes.push_back({"", "origin is not front"});
    if (value("type") != "image/jpeg") c.notes.push_back({"", "type is not image/jpeg"});
    int ms = 0;
    c.entry.fault = faults_.next("CONTENT", &ms);
    if (options_.strict && !c.notes.empty()) {
        c.exchange.verdict = "refused: " + c.notes.front().text;
        return finish(c, {Action::Kind::answer, http_answer(400, {}, c.notes.front().text + "\n"), 0});
    }
    const OnlineAlbum* album = nullptr;
    for (const auto& a : catalogue_.albums)
        if (!a.cover_file.empty() && cover_id(a) == value("id")) album = &a;
    if (album == nullptr || cover_token(*album) != value("tag") || !size_ok) return not_found("unknown content id or tag");
    std::ifstream in(options_.covers_dir + "/" + album->cover_file, std::ios::binary);
    std::stringstream image;
    image << in.rdbuf();
    if (!in || image.str().empty()) return not_found("the cover file is missing");
    std::string data = image.str();
    const std::string& f = c.entry.fault;
    if (f == "http-404") return not_found("fault");
    if (f == "http-500") return finish(c, {Action::Kind::answer, http_answer(500, {}, "failed\n"), 0});
    if (f == "close") return finish(c, {Action::Kind::close_at_once, "", 0});
    if (f == "reset") return finish(c, {Action::Kind::reset, "", 0});
    if (f == "stall") return finish(c, {Action::Kind::stall, "", ms > 0 ? ms : k_default_stall_ms});
    if (f == "empty") return finish(c, {Action::Kind::answer, http_answer(200, {"Content-Type: application/octet-stream"}, ""), 0});
    if (f == "oversize" && data.size() < k_oversize) data.resize(k_oversize, '\0');
    std::string envelope;
    if (!xg1_wrap(envelope_, album->cover_compressed ? 3 : 1, data, &envelope))
        return finish(c, {Action::Kind::answer, http_answer(500, {}, "failed\n"), 0});
    if (f == "bad-envelope") envelope[4] = static_cast<char>(envelope[4] ^ 0x01);
    c.entry.answer_body = "<" + std::to_string(data.size()) + " bytes>";
    std::string bytes = http_answer(200, {"Content-Type: application/octet-stream"}, envelope);
    if (f == "cut") bytes = cut_body(std::move(bytes), envelope.size());
    return finish(c, {Action::Kind::answer, std::move(bytes), 0});
}

Handler make_handler(OnlineService* online, const DtdbService* dtdb) {
    return [online, dtdb](const std::string& raw, Exchange& exchange) -> Action {
        if (online == nullptr && dtdb != nullptr) return dtdb->handle(raw, exchange);
        HttpRequest request;
        Target target;
        std::string error;
        if (dtdb != nullptr && parse_http_request(raw, &request, &error) &&
            parse_target(request.target, request.header("Host"), &target, &error) &&
            target.path == "/dtdb/site/adr.asp")
            return dtdb->handle(raw, exchange);
        if (online != nullptr) return online->handle(raw, exchange);
        exchange.verdict = "not served";
        return {Action::Kind::answer, http_answer(404, {}, "not found\n"), 0};
    };
}

}  // namespace refservice
