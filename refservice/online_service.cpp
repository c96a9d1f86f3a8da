// The reference music-recognition service as its callers see it: created from the catalogue, the
// fault script and the installation settings; a request received, parsed and handed by its host to
// the protocol endpoint or the covers; the handler that shares the listener with the secondary
// title service. Also the checks of a request's head that both endpoints make.
//
// Relies on refservice/online_conversation.h for the parts that answer, on refservice/online_wire.h
// for the HTTP forms and on kit/runtime/settings.h for the loaded settings.
#include "kit/runtime/settings.h"
#include "refservice/online_conversation.h"

namespace refservice {

namespace {

// Checking the length first keeps compare from starting before the string, so a suffix longer than
// the host is simply no match; the comparison is byte-exact and case-sensitive.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The leading '.' makes ends_with match only at a label boundary: with ".b", "a.b" matches but
// "ab" does not. Capital letters are refused, which fits the case-sensitive comparison in
// ends_with.
bool valid_suffix(const std::string& s) {
    if (s.size() < 2 || s[0] != '.') return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    return true;
}

// Any result but MK_OK yields "", which read_settings then takes as an invalid suffix or an absent
// profile half.
std::string get_setting(const char* name) {
    char value[512];
    size_t length = 0;
    if (mk_settings_get_text(name, value, sizeof value, &length) != MK_OK) return "";
    return std::string(value, length);
}

// The settings the service reads: host suffixes, client profiles, the user secret and the keys of
// the cover envelope.
bool read_settings(OnlineState& s, std::string* error) {
    s.online_suffix = get_setting("online_host_suffix");
    s.content_suffix = get_setting("content_host_suffix");
    if (!valid_suffix(s.online_suffix) || !valid_suffix(s.content_suffix)) {
        *error = "online_host_suffix and content_host_suffix must begin with '.' and hold only a-z 0-9 - .";
        return false;
    }
    // Only profiles 2 to 5 are read, in that order, and a pair counts only when both its id and
    // its tag are non-empty; a half-set pair is skipped without an error.
    for (int n = 2; n <= 5; ++n) {
        const std::string id = get_setting(("profile" + std::to_string(n) + "_client_id").c_str());
        const std::string tag = get_setting(("profile" + std::to_string(n) + "_client_tag").c_str());
        if (!id.empty() && !tag.empty()) s.profiles.emplace_back(id, tag);
    }
    if (s.profiles.empty()) {
        *error = "the settings name no client profile (profileN_client_id and profileN_client_tag)";
        return false;
    }
    // The secret is raw bytes that may include zeros, so it is copied below with its explicit
    // length rather than as a C string. The four reads short-circuit at the first failure, leaving
    // later envelope fields unread, but create then returns null.
    uint8_t secret[16];
    if (mk_settings_get_bytes("refservice_user_secret", secret, sizeof secret) != MK_OK ||
        mk_settings_get_bytes("content_key", s.envelope.key, 16) != MK_OK ||
        mk_settings_get_bytes("envelope_tag_salt", s.envelope.salt, 16) != MK_OK ||
        mk_settings_get_bytes("envelope_constant", s.envelope.constant, 16) != MK_OK) {
        *error =
            "the settings lack refservice_user_secret, content_key, envelope_tag_salt or envelope_constant";
        return false;
    }
    s.user_secret.assign(reinterpret_cast<char*>(secret), sizeof secret);
    return true;
}

// A request that is no HTTP or names no target: 400 with the reason.
Action bad_request(OnlineState& s, Conversation& c, const std::string& error) {
    // finish still records the entry and writes its transcript line, so even unparsable requests
    // are numbered.
    c.entry.kind = "OTHER";
    c.exchange.verdict = error;
    return finish(s, c, answer(400, {}, error + "\n"));
}

}  // namespace

// Empty fields are kept: "a,,b" gives ["a","","b"], "" gives [""], and a trailing separator adds a
// final "".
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

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "c12" passes; "c" and "cx1" do not.
bool client_label(const std::string& label) {
    return label.size() >= 2 && label[0] == 'c' && all_digits(label.substr(1));
}

void check_head(const HttpRequest& r, const std::vector<ExpectedLine>& expected, std::vector<Note>* notes) {
    if (r.version != "HTTP/1.0")
        notes->push_back({"", "request line: " + r.version + " instead of HTTP/1.0"});
    if (r.bare_lf) notes->push_back({"", "head lines end in LF alone"});
    size_t next = 0;
    // Index 0 is the request line. `next` only moves forward through `expected`, so order is
    // enforced. With expected [A, B optional, C] and lines C, A: C is found at 2, A is noted
    // missing and B is skipped as optional. A is then searched from 3, is not found but is known,
    // and is noted out of order. A repeated header is reported the same way.
    for (size_t i = 1; i < r.lines.size(); ++i) {
        const std::string& line = r.lines[i];
        const size_t colon = line.find(':');
        const std::string name = line.substr(0, colon);
        // Exactly one space must follow the colon: "Host:x" and "Host:  x" are noted, while "Host:
        // " with nothing after the space passes.
        if (line.size() < colon + 2 || line[colon + 1] != ' ' ||
            (line.size() > colon + 2 && line[colon + 2] == ' '))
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
            if (!expected[k].optional)
                notes->push_back({expected[k].name, std::string(expected[k].name) + ": missing"});
        // The search above ignores case, so this exact comparison is what catches a name spelled
        // in other capitals.
        if (expected[found].name != name) notes->push_back({name, name + ": letter case of the name"});
        next = found + 1;
    }
    // Required names that no line reached are missing; this also covers a request with no head
    // lines at all.
    for (size_t k = next; k < expected.size(); ++k)
        if (!expected[k].optional)
            notes->push_back({expected[k].name, std::string(expected[k].name) + ": missing"});
}

void expect_value(const HttpRequest& r, const char* name, const std::string& want, std::vector<Note>* notes) {
    // An absent header gives no note here, since check_head already reports it as missing; only a
    // present value that differs byte for byte is noted.
    const std::string* v = r.header(name);
    if (v != nullptr && *v != want)
        notes->push_back({name, std::string(name) + ": \"" + *v + "\" instead of \"" + want + "\""});
}

std::string cover_id(const OnlineAlbum& album) {
    return album.cover_file.empty() ? std::string() : "cover-" + album.tui_id;
}

std::string OnlineState::cover_token(const OnlineAlbum& album) const {
    // The token is the first 8 bytes of the MD5 of the secret, "cover:" and the cover id, in
    // capital hex. It depends only on the secret and the album, so it stays the same across
    // restarts under the same settings.
    if (album.cover_file.empty()) return "";
    return hex_upper(
        reinterpret_cast<const uint8_t*>(md5_of(user_secret + "cover:" + cover_id(album)).data()), 8);
}

std::string OnlineState::user_tag(const std::string& client_id, const std::string& user_id) const {
    return hex_upper(reinterpret_cast<const uint8_t*>(md5_of(user_secret + client_id + ":" + user_id).data()),
                     16);
}

OnlineService::OnlineService() : state_(std::make_unique<OnlineState>()) {}

OnlineService::~OnlineService() = default;

std::unique_ptr<OnlineService> OnlineService::create(const OnlineOptions& options, std::string* error) {
    // The constructor is private, so create is the only way to obtain a service. Each step below
    // returns null as soon as it fails, leaving *error as that step set it.
    std::unique_ptr<OnlineService> service(new OnlineService());
    OnlineState& s = *service->state_;
    s.options = options;
    if (!load_online_catalogue(options.catalogue_path, &s.catalogue, error)) return nullptr;
    if (s.options.covers_dir.empty()) {
        // The default sits beside the catalogue: "/data/cat.xml" gives "/data/covers", and
        // "cat.xml" with no slash gives "./covers".
        const size_t slash = options.catalogue_path.rfind('/');
        s.options.covers_dir =
            (slash == std::string::npos ? std::string(".") : options.catalogue_path.substr(0, slash)) +
            "/covers";
    }
    // A fault path takes precedence; faults_text is parsed only when no path is given.
    if (!options.faults_path.empty() && !s.faults.load(options.faults_path, error)) return nullptr;
    if (options.faults_path.empty() && !s.faults.parse(options.faults_text, error)) return nullptr;
    if (!read_settings(s, error)) return nullptr;
    s.key = std::make_unique<ServiceKey>();
    // The key pair is made last, after every input has been read without error.
    if (!s.key->make()) {
        *error = "cannot make the service's key pair";
        return nullptr;
    }
    return service;
}

std::string OnlineService::public_key() const {
    // These accessors take the mutex that handle holds for a whole request, and they return
    // copies, so a caller keeps a consistent snapshot.
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->key->public_text;
}

std::vector<OnlineEntry> OnlineService::entries() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->entries;
}

std::vector<std::string> OnlineService::transcript_lines() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lines;
}

const OnlineCatalogue& OnlineService::catalogue() const { return state_->catalogue; }

std::string OnlineService::cover_id(const OnlineAlbum& album) const { return refservice::cover_id(album); }

std::string OnlineService::cover_token(const OnlineAlbum& album) const { return state_->cover_token(album); }

std::string OnlineService::user_tag(const std::string& client_id, const std::string& user_id) const {
    return state_->user_tag(client_id, user_id);
}

const EnvelopeKeys& OnlineService::envelope_keys() const { return state_->envelope; }

Action OnlineService::handle(const std::string& raw, Exchange& exchange) {
    OnlineState& s = *state_;
    // The lock covers the whole request, so requests are handled one at a time and entries are
    // numbered in arrival order.
    std::lock_guard<std::mutex> lock(s.mutex);
    Conversation c{exchange, {}, {}, Answering::other, {}, {}, {}, {}, false};
    std::string error;
    if (!parse_http_request(raw, &c.request, &error)) return bad_request(s, c, error);
    c.entry.method = c.request.method;
    c.entry.target = c.request.target;
    for (size_t i = 0; i < c.request.lines.size(); ++i) {
        const std::string& line = c.request.lines[i];
        // The request line at index 0 is never treated as a header, even if it contains a colon.
        const bool secret = i > 0 && ascii_iequal(line.substr(0, line.find(':')), "Proxy-Authorization");
        c.entry.head.push_back(secret ? "Proxy-Authorization: [redacted]" : line);
    }
    exchange.target = c.request.target;
    if (const std::string* host = c.request.header("Host")) exchange.host = *host;
    if (!parse_target(c.request.target, c.request.header("Host"), &c.target, &error))
        return bad_request(s, c, error);
    exchange.via_proxy = c.target.absolute;
    // The online suffix is tested first, so a host that ends in both suffixes is answered by the
    // protocol endpoint.
    if (ends_with(c.target.host, s.online_suffix)) return answer_protocol(s, c);
    if (ends_with(c.target.host, s.content_suffix)) return answer_content(s, c);
    c.entry.kind = "OTHER";
    exchange.verdict = "no such host";
    return finish(s, c, not_found());
}

Handler make_handler(OnlineService* online, const DtdbService* dtdb) {
    return [online, dtdb](const std::string& raw, Exchange& exchange) -> Action {
        // With only the secondary service present, every raw request goes to it unparsed.
        if (online == nullptr && dtdb != nullptr) return dtdb->handle(raw, exchange);
        HttpRequest request;
        Target target;
        std::string error;
        // The request is parsed here only to find the secondary service's path. If parsing fails,
        // the request falls through to online->handle, which parses it again and answers 400 with
        // the reason.
        if (dtdb != nullptr && parse_http_request(raw, &request, &error) &&
            parse_target(request.target, request.header("Host"), &target, &error) &&
            target.path == "/dtdb/site/adr.asp")
            return dtdb->handle(raw, exchange);
        if (online != nullptr) return online->handle(raw, exchange);
        // With neither service present, everything gets 404.
        exchange.verdict = "not served";
        return not_found();
    };
}

}  // namespace refservice
