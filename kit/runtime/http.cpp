// HTTP/1.0 client: request text, response handling, redirects and the body collector.
//
// The response handler is the callback of the socket exchange: it gets the header lines one by one
// and then the body bytes, turns them into the caller's events and keeps what a redirect or the
// result needs. One request_state lives on the caller's stack for the whole request.
#include "kit/runtime/http.h"

#include <strings.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "kit/runtime/base64.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/socket.h"
#include "kit/runtime/str.h"

namespace {

// run_request follows at most five redirects: the exchanges run with redirects 0 to 5, and a sixth
// response that still redirects fails with MK_ERR_NET_BAD_REPLY.
constexpr uint32_t k_max_redirects = 5;
// Header text buffer that collect allocates for mk_http_fetch and mk_http_get; on_line skips any
// line that does not fit whole rather than cutting it.
constexpr uint32_t k_header_buffer = 4096;
constexpr uint32_t k_body_limit = MK_HTTP_BODY_LIMIT;  // the whole collected body
// A stated length above this starts with a 1 MiB buffer, and append grows it as the bytes arrive.
constexpr uint32_t k_first_body_buffer = 1u << 20;     // most allocated up front for a stated length
constexpr uint32_t k_body_step = 4096;
// parse_url cuts the host and the Host value to this many characters without failing.
constexpr size_t k_host_limit = 255;

// All fields zero or null; run_request uses it when the caller passes no settings.
const mk_http_settings k_no_settings{};

// Null and "" both count as unset, so an empty proxy_host means a direct connection.
bool is_set(const char* text) { return text && *text; }

// No blanks, controls or DEL: such a URL could change the request line or a header.
bool url_bytes_ok(std::string_view url) {
    return std::none_of(url.begin(), url.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
    });
}

// Digits only, at most `max`.
bool parse_number(std::string_view text, uint32_t max, uint32_t* out) {
    // The limit is checked after each digit. Because max is at most UINT32_MAX, value * 10 + 9
    // never overflows the 64-bit value. Leading zeros pass ("0080" gives 80), and "65536" with max
    // 65535 fails at its last digit.
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > max) return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

struct url_parts {
    std::string host;  // where to connect without a proxy
    uint16_t port = 80;
    std::string host_value;  // the Host header
    std::string target;      // the request target without a proxy
};

mk_error parse_url(std::string_view url, url_parts* out) {
    size_t scheme = url.find("://");
    size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t slash = url.find('/', start);
    size_t end = slash == std::string_view::npos ? url.size() : slash;
    std::string_view authority = url.substr(start, end - start);
    size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (host.empty()) return MK_ERR_NET_BAD_ARG;
    if (colon != std::string_view::npos) {
        uint32_t port = 0;
        if (!parse_number(authority.substr(colon + 1), 65535, &port) || port == 0) return MK_ERR_NET_BAD_ARG;
        out->port = static_cast<uint16_t>(port);
    }
    out->host = std::string(host.substr(0, k_host_limit));
    out->host_value = std::string(authority.substr(0, k_host_limit));
    // Everything from the first slash after the authority, query included; "/" when there is none.
    out->target = slash == std::string_view::npos ? std::string("/") : std::string(url.substr(slash));
    return MK_OK;
}

// Overwrites a text that held credentials before it is released.
void wipe(std::string& text) {
    // clear() only resets the length, so the bytes are overwritten first.
    explicit_bzero(text.data(), text.size());
    text.clear();
}

// The Base64 text of "user:password" for Proxy-Authorization, or empty when it cannot be made.
// Every intermediate copy of the credentials is wiped.
std::string proxy_credentials(const char* user, const char* password) {
    std::string plain;
    // Reserved at its final size, so the appends never reallocate and leave no copy of the
    // password in freed memory.
    plain.reserve(std::strlen(user) + 1 + (password ? std::strlen(password) : 0));
    plain += user;
    plain += ':';
    if (password) plain += password;
    char* encoded = nullptr;
    uint32_t encoded_length = 0;
    mk_error e = mk_base64_encode(reinterpret_cast<const uint8_t*>(plain.data()),
                                  static_cast<uint32_t>(plain.size()), &encoded, &encoded_length, 0);
    wipe(plain);
    if (e != MK_OK) return {};
    std::string text(encoded, encoded_length);
    // The encoder's buffer held the credentials too, so it is zeroed before it is freed.
    explicit_bzero(encoded, encoded_length);
    mk_mem_free(encoded);
    return text;
}

void build_request(const mk_http_settings& s, std::string_view url, const url_parts& parts,
                   std::string* out) {
    // Through a proxy, the request line carries the whole URL and the connection goes to the
    // proxy; otherwise only the path is sent.
    const bool via_proxy = is_set(s.proxy_host);
    // Without its encoding the Proxy-Authorization line is left out.
    std::string credentials =
        via_proxy && is_set(s.proxy_user) ? proxy_credentials(s.proxy_user, s.proxy_password) : std::string();
    // Content-Length is always written, as "0" when there is no body.
    const std::string length = std::to_string(s.body_length);
    const std::string_view target = via_proxy ? url : std::string_view(parts.target);
    auto size_of = [](const char* text) { return text ? std::strlen(text) : 0; };
    // Sized once with room to spare, so that the text, which may hold the credentials, is never
    // moved and leaves no copy behind in freed memory.
    std::string& t = *out;
    // The fixed texts need about 103 bytes at most ("POST ", " HTTP/1.0\r\n", the header names and
    // their CRLFs), well under the 256 added.
    t.reserve(target.size() + parts.host_value.size() + size_of(s.user_agent) + length.size() +
              size_of(s.content_type) + credentials.size() + size_of(s.extra_headers) + 256);
    t += s.method == MK_HTTP_POST ? "POST " : "GET ";
    t += target;
    t += " HTTP/1.0\r\n";
    // parse_url rejects an empty host, so this line is present in every request built by
    // one_exchange.
    if (!parts.host_value.empty()) t.append("Host: ").append(parts.host_value).append("\r\n");
    if (is_set(s.user_agent)) t.append("User-Agent: ").append(s.user_agent).append("\r\n");
    t.append("Content-Length: ").append(length).append("\r\n");
    if (is_set(s.content_type)) t.append("Content-Type: ").append(s.content_type).append("\r\n");
    if (!credentials.empty()) {
        t.append("Proxy-Authorization: Basic ").append(credentials).append("\r\n");
        wipe(credentials);
    }
    // Written as given before the closing blank line, so each extra header must bring its own
    // CRLF.
    if (s.extra_headers) t += s.extra_headers;
    t += "\r\n";
}

// Body collector of mk_http_fetch and mk_http_get.
struct collector {
    // Owned by the collector until collect hands it to the caller; used never exceeds capacity.
    uint8_t* data = nullptr;
    uint32_t capacity = 0;
    uint32_t used = 0;

    // Frees the buffer and zeroes every field, so one collector can be restarted for each response
    // of a redirect chain.
    void reset() {
        if (data) mk_mem_free(data);
        *this = {};
    }

    // Drops any earlier content, including that of an earlier Content-Length line. A length of 0
    // gets 4096 bytes, 300 gets 300, and 5 MiB gets 1 MiB; above k_body_limit it fails.
    mk_error stated(uint32_t length) {
        reset();
        if (length > k_body_limit) return MK_ERR_NET_TOO_LONG;
        uint32_t size = length == 0 ? k_body_step : std::min(length, k_first_body_buffer);
        data = static_cast<uint8_t*>(mk_mem_alloc(size));
        if (!data) return MK_ERR_NET_NOMEM;
        capacity = size;
        return MK_OK;
    }

    mk_error append(const uint8_t* bytes, uint32_t count) {
        if (count == 0) return MK_OK;
        // Written as count > limit - used so that the sum cannot overflow; used stays within the
        // limit because every append passes this check.
        if (count > k_body_limit - used) return MK_ERR_NET_TOO_LONG;
        // Example: capacity 4096, used 4000, count 200 gives max(8296, 8192) = 8296. A full 1 MiB
        // buffer with count 4096 gives max(1 MiB + 8192, 2 MiB) = 2 MiB.
        if (used + count > capacity) {
            // At least count + 4 KiB more, and at least double, so that a long body without a
            // stated length is not copied over and over.
            uint32_t size =
                std::max(used + count + k_body_step, std::min(capacity * 2, k_body_limit + k_body_step));
            auto* grown = static_cast<uint8_t*>(data ? mk_mem_realloc(data, size) : mk_mem_alloc(size));
            // On failure data still holds the old buffer, which reset frees later.
            if (!grown) return MK_ERR_NET_NOMEM;
            data = grown;
            capacity = size;
        }
        std::memcpy(data + used, bytes, count);
        used += count;
        return MK_OK;
    }
};

// The header buffer is borrowed: the caller of mk_http_request or collect owns it. status_text is
// owned here until a caller takes it by nulling the pointer.
struct request_state {
    mk_http_callback callback = nullptr;
    void* context = nullptr;
    collector* sink = nullptr;

    char* header = nullptr;
    uint32_t header_capacity = 0;
    uint32_t header_used = 0;

    // Of the current response.
    uint32_t lines = 0;
    uint32_t status = 0;
    char* status_text = nullptr;  // mk_mem_alloc
    std::string location;
    bool has_location = false;
    bool length_stated = false;
    uint32_t stated_length = 0;
    uint32_t body_count = 0;

    ~request_state() { drop_status_text(); }

    void drop_status_text() {
        if (status_text) mk_mem_free(status_text);
        status_text = nullptr;
    }

    // Runs before each exchange, so the header text, the status and the length of a redirect
    // response do not carry over into the next response.
    void start_response() {
        header_used = 0;
        if (header && header_capacity) header[0] = 0;
        lines = 0;
        status = 0;
        drop_status_text();
        location.clear();
        has_location = false;
        length_stated = false;
        stated_length = 0;
        body_count = 0;
    }

    // Both a 3xx status and a Location are needed; a 304 without Location counts as the final
    // response.
    bool redirecting() const { return has_location && status / 100 == 3; }
};

// The value of header `name` in `line` ("Name: value"), or false when the line is another header.
bool header_value(std::string_view line, std::string_view name, std::string_view* value) {
    // The colon must follow the name directly, so "Content-Length :" does not match. The name is
    // compared without regard to case, and blanks around the value are trimmed.
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        strncasecmp(line.data(), name.data(), name.size()) != 0)
        return false;
    std::string_view v = line.substr(name.size() + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    *value = v;
    return true;
}

// "HTTP/x.y ddd text": the code and where it starts.
bool parse_status_line(std::string_view line, uint32_t* code, size_t* code_at) {
    // "HTTP/1.1 200 OK" gives code 200 at offset 9, so the status text is "200 OK". "HTTP/1.0 404"
    // passes; "HTTP/1.1 2000" fails because the fourth character is not a space.
    if (line.size() < 5 || strncasecmp(line.data(), "HTTP/", 5) != 0) return false;
    size_t p = line.find(' ');
    if (p == std::string_view::npos) return false;
    while (p < line.size() && line[p] == ' ') ++p;
    if (p + 3 > line.size() || (p + 3 < line.size() && line[p + 3] != ' ')) return false;
    if (!parse_number(line.substr(p, 3), 999, code)) return false;
    *code_at = p;
    return true;
}

// Statuses whose answers carry no body whatever their Content-Length says.
bool bodyless(uint32_t status) { return status / 100 == 1 || status == 204 || status == 304; }

mk_error on_line(request_state& st, const char* line, uint32_t length) {
    std::string_view text(line, length);
    const bool first = st.lines++ == 0;
    uint32_t code = 0;
    size_t code_at = 0;
    // The first line of every response must be a status line, or the whole exchange fails.
    if (first && !parse_status_line(text, &code, &code_at)) return MK_ERR_NET_BAD_REPLY;

    // A line is copied only when it, its CRLF and the terminator fit. With capacity 4096, used
    // 4000 and length 94 the line is skipped, but a shorter later line may still be stored.
    if (st.header && st.header_capacity > st.header_used + length + 2) {
        std::memcpy(st.header + st.header_used, line, length);
        std::memcpy(st.header + st.header_used + length, "\r\n", 2);
        st.header_used += length + 2;
        st.header[st.header_used] = 0;
    }

    if (first) {
        st.status = code;
        st.status_text = mk_str_dup(line + code_at);
        if (!st.status_text) return MK_ERR_NET_NOMEM;
        // Each new response starts the body over, so bytes kept for an earlier response are
        // dropped.
        if (st.sink) st.sink->reset();
        // Here only an answer of 1 cancels; the LENGTH, LINE and BODY events cancel on any nonzero
        // answer.
        if (st.callback && st.callback(MK_HTTP_EVENT_STATUS, code,
                                       reinterpret_cast<uintptr_t>(st.status_text), st.context) == 1)
            return MK_ERR_NET_CANCELLED;
    } else {
        std::string_view value;
        // Location lines are kept in the header text but never reach the LINE event, and outside a
        // 3xx response they are ignored.
        if (header_value(text, "Location", &value)) {
            if (st.status / 100 == 3) {
                st.location.assign(value);
                st.has_location = true;
            }
            return MK_OK;
        }
        // A malformed value fails the reply. A repeated Content-Length replaces the earlier one
        // and restarts the collector.
        if (header_value(text, "Content-Length", &value)) {
            uint32_t stated = 0;
            if (!parse_number(value, UINT32_MAX, &stated)) return MK_ERR_NET_BAD_REPLY;
            st.length_stated = true;
            st.stated_length = stated;
            if (st.sink && !st.redirecting()) {
                mk_error e = st.sink->stated(stated);
                if (e != MK_OK) return e;
            }
            // Reported for redirect responses too, though their bodies are dropped.
            if (st.callback && st.callback(MK_HTTP_EVENT_LENGTH, stated, 0, st.context) != 0)
                return MK_ERR_NET_CANCELLED;
        }
    }
    if (st.callback && st.callback(MK_HTTP_EVENT_LINE, reinterpret_cast<uintptr_t>(line), 0, st.context) != 0)
        return MK_ERR_NET_CANCELLED;
    return MK_OK;
}

mk_error on_body(request_state& st, const uint8_t* bytes, uint32_t count) {
    // A redirect's body is neither counted, collected nor reported.
    if (st.redirecting()) return MK_OK;
    if (count > UINT32_MAX - st.body_count) return MK_ERR_NET_TOO_LONG;
    // Example: with 100 bytes stated and 60 received, the closing zero-count call fails with
    // MK_ERR_NET_LOST. Bodyless statuses are exempt, and an unstated length is never short.
    if (count == 0 && st.length_stated && st.body_count < st.stated_length && !bodyless(st.status))
        return MK_ERR_NET_LOST;  // the connection ended before the stated body did
    st.body_count += count;
    if (st.sink) {
        mk_error e = st.sink->append(bytes, count);
        if (e != MK_OK) return e;
    }
    if (st.callback &&
        st.callback(MK_HTTP_EVENT_BODY, reinterpret_cast<uintptr_t>(bytes), count, st.context) != 0)
        return MK_ERR_NET_CANCELLED;
    return MK_OK;
}

// context is the request_state that its caller passed along with this handler.
mk_error handle_reply(void* context, uint32_t kind, const uint8_t* bytes, uint32_t length) {
    auto& st = *static_cast<request_state*>(context);
    if (kind == MK_NET_LINE) return on_line(st, reinterpret_cast<const char*>(bytes), length);
    return on_body(st, bytes, length);
}

// The next URL of a redirect: an absolute http URL, or a path on the current URL's authority.
mk_error resolve_location(const std::string& current, const std::string& location, std::string* next) {
    if (!url_bytes_ok(location)) return MK_ERR_NET_BAD_ARG;
    if (location.size() > 7 && strncasecmp(location.c_str(), "http://", 7) == 0) {
        *next = location;
        return MK_OK;
    }
    if (location.size() >= 1 && location[0] == '/' && (location.size() == 1 || location[1] != '/')) {
        size_t scheme = current.find("://");
        size_t start = scheme == std::string::npos ? 0 : scheme + 3;
        size_t slash = current.find('/', start);
        *next = current.substr(0, slash) + location;
        return MK_OK;
    }
    return MK_ERR_NET_BAD_REPLY;
}

mk_error one_exchange(const mk_http_settings& s, const std::string& url, request_state& st) {
    url_parts parts;
    mk_error e = parse_url(url, &parts);
    if (e != MK_OK) return e;
    std::string text;
    build_request(s, url, parts, &text);
    // Reset before the exchange, since the reply handler fills these fields as the lines arrive.
    st.start_response();
    const bool via_proxy = is_set(s.proxy_host);
    e = mk_http_exchange(via_proxy ? s.proxy_host : parts.host.c_str(),
                         via_proxy ? static_cast<uint16_t>(s.proxy_port) : parts.port, text.c_str(), s.body,
                         s.body_length, handle_reply, &st);
    wipe(text);  // it may carry the proxy credentials
    return e;
}

// Runs the request and its redirects. The status of the last response stays in `st`.
mk_error run_request(const mk_http_settings* settings, const char* url, request_state& st) {
    const mk_http_settings& s = settings ? *settings : k_no_settings;
    if (!url_bytes_ok(url)) return MK_ERR_NET_BAD_ARG;
    // Range check that makes the cast of proxy_port to uint16_t in one_exchange exact.
    if (is_set(s.proxy_host) && (s.proxy_port == 0 || s.proxy_port > 65535)) return MK_ERR_NET_BAD_ARG;
    std::string current = url;
    for (uint32_t redirects = 0;; ++redirects) {
        mk_error e = one_exchange(s, current, st);
        if (e != MK_OK) return e;
        if (!st.redirecting()) return MK_OK;
        if (redirects == k_max_redirects) return MK_ERR_NET_BAD_REPLY;
        std::string next;
        e = resolve_location(current, st.location, &next);
        if (e != MK_OK) return e;
        current = std::move(next);
    }
}

// 4xx maps to MK_ERR_NET_CLIENT_STATUS and 5xx to MK_ERR_NET_BAD_REPLY; 1xx, 2xx and a 3xx without
// Location all count as success.
mk_error status_result(uint32_t status) {
    if (status / 100 == 4) return MK_ERR_NET_CLIENT_STATUS;
    if (status / 100 == 5) return MK_ERR_NET_BAD_REPLY;
    return MK_OK;
}

void clear_out(uint8_t** body, uint32_t* length, char** text) {
    if (body) *body = nullptr;
    if (length) *length = 0;
    if (text) *text = nullptr;
}

// Shared by mk_http_fetch and mk_http_get.
mk_error collect(const mk_http_settings* settings, const char* url, uint8_t** out_body, uint32_t* out_length,
                 mk_http_callback callback, void* context, char** out_text, bool is_get) {
    // Outputs are cleared first, so on any failure the caller finds null pointers and a zero
    // length.
    clear_out(out_body, out_length, out_text);
    if (!url || !*url || !out_body || !out_length) return MK_ERR_NET_BAD_ARG;
    char* header =
        static_cast<char*>(is_get ? mk_mem_alloc(k_header_buffer) : mk_mem_calloc(k_header_buffer));
    if (!header) return MK_ERR_NET_NOMEM;
    collector sink;
    request_state st;
    st.callback = callback;
    st.context = context;
    st.sink = &sink;
    st.header = header;
    st.header_capacity = k_header_buffer;
    mk_error e = run_request(settings, url, st);
    // Only mk_http_get turns the status into an error; mk_http_fetch succeeds with the body of a
    // 404 or a 500 too.
    if (e == MK_OK && is_get) e = status_result(st.status);
    if (e != MK_OK) {
        sink.reset();
        mk_mem_free(header);
        return e;
    }
    *out_body = sink.data;
    *out_length = sink.used;
    if (is_get) {
        mk_mem_free(header);
        if (out_text) {
            *out_text = st.status_text;
            st.status_text = nullptr;
        }
    } else if (out_text) {
        *out_text = header;
    } else {
        mk_mem_free(header);
    }
    return MK_OK;
}

// chunk caps each receive, so a reply held in memory can be fed in pieces as small as one byte.
struct memory_source {
    const uint8_t* bytes;
    uint32_t left;
    uint32_t chunk;
};

mk_error receive_from_memory(void* source, uint8_t* buffer, size_t capacity, size_t* count) {
    auto& m = *static_cast<memory_source*>(source);
    // Once all bytes are delivered, each further call answers a count of 0.
    size_t n = std::min<size_t>({capacity, m.left, m.chunk});
    if (n) std::memcpy(buffer, m.bytes, n);
    m.bytes += n;
    m.left -= static_cast<uint32_t>(n);
    *count = n;
    return MK_OK;
}

}  // namespace

mk_error mk_http_request(const mk_http_settings* settings, const char* url, char* header_buffer,
                         uint32_t header_capacity, uint32_t* out_body_count, mk_http_callback callback,
                         void* context, char** out_status_text) {
    if (out_status_text) *out_status_text = nullptr;
    // A callback is required here, as nothing else receives the body.
    if (!url || !*url || !header_buffer || header_capacity == 0 || !callback) return MK_ERR_NET_BAD_ARG;
    request_state st;
    st.callback = callback;
    st.context = context;
    st.header = header_buffer;
    st.header_capacity = header_capacity;
    mk_error e = run_request(settings, url, st);
    if (e != MK_OK) return e;
    if (out_body_count) *out_body_count = st.body_count;
    // The status text is handed over before the status is mapped, so a 4xx or 5xx result still
    // gives the caller a text to release.
    if (out_status_text) {
        *out_status_text = st.status_text;
        st.status_text = nullptr;
    }
    return status_result(st.status);
}

mk_error mk_http_fetch(const mk_http_settings* settings, const char* url, uint8_t** out_body,
                       uint32_t* out_body_length, mk_http_callback callback, void* context,
                       char** out_header_text) {
    return collect(settings, url, out_body, out_body_length, callback, context, out_header_text, false);
}

mk_error mk_http_get(const mk_http_settings* settings, const char* url, uint8_t** out_body,
                     uint32_t* out_body_length, mk_http_callback callback, void* context,
                     char** out_status_text) {
    return collect(settings, url, out_body, out_body_length, callback, context, out_status_text, true);
}

mk_error mk_http_parse_reply(const uint8_t* bytes, uint32_t length, uint32_t chunk, char* header_buffer,
                             uint32_t header_capacity, uint32_t* out_status, mk_http_callback callback,
                             void* context) {
    if (out_status) *out_status = 0;
    // chunk must be at least 1; a null bytes pointer is accepted only with length 0.
    if ((!bytes && length) || chunk == 0) return MK_ERR_NET_BAD_ARG;
    request_state st;
    st.callback = callback;
    st.context = context;
    st.header = header_buffer;
    // Without a buffer the capacity is 0, so on_line never copies and start_response never writes.
    st.header_capacity = header_buffer ? header_capacity : 0;
    // Called directly because this path runs no exchange and follows no redirect.
    st.start_response();
    memory_source source{bytes, length, chunk};
    mk_error e = mk_net_read_reply(receive_from_memory, &source, handle_reply, &st);
    // Set even on failure: 0 when no status line was parsed.
    if (out_status) *out_status = st.status;
    return e;
}
