// The online transport: header lines, body preparation, answer reading, key agreement and the
// document exchange with its one repeat under a new key (see transport.h).
#include "kit/online/transport.h"

#include <cstring>
#include <string>
#include <string_view>

#include "kit/online/registration.h"
#include "kit/online/session.h"
#include "kit/runtime/crypt.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/random.h"
#include "kit/runtime/secret.h"
#include "kit/runtime/settings.h"
#include "kit/runtime/socket.h"
#include "kit/runtime/startup.h"
#include "kit/runtime/str.h"
#include "kit/runtime/zip.h"

namespace {

// The slot that mk_cancel_poll is asked about before each request is sent and again after its
// answer arrives.
constexpr uint32_t k_online_cancel_slot = 1;

// When mk_transport_set_fetch has set it, every request of this file goes through this function
// with g_fetch_context instead of mk_http_fetch. Both values are shared by all callers.
mk_transport_fetch_fn g_fetch = nullptr;
void* g_fetch_context = nullptr;

// Null and the empty text both count as unset. A field holding "" therefore writes no header line
// and triggers no body step.
bool is_set(const char* text) { return text && *text; }

// Null on either side never matches, so a missing method or cipher name is unequal to everything.
bool iequal(const char* a, const char* b) { return a && b && mk_str_icompare(a, b) == 0; }

// Both null, or both texts and equal.
bool same_text(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

// Replaces *field with a copy of value (null stays null). False when memory fails.
bool replace_text(char** field, const char* value) {
    // The copy is made before the old text is freed. On failure *field is left as it was, and a
    // value that is *field itself is still read before it goes.
    char* copy = nullptr;
    if (value) {
        copy = mk_str_dup(value);
        if (!copy) return false;
    }
    mk_str_free_secret(field);
    *field = copy;
    return true;
}

// The fields of a settings record in declaration order, for copying and freeing.
char** field_at(mk_transport_settings* s, int i) {
    // The index must lie in 0..k_field_count-1. The loops over a record treat these 16 entries as
    // the record's texts.
    char** fields[] = {&s->protocol,          &s->protocol_version,
                       &s->compression,       &s->compression_cksum_type,
                       &s->compression_cksum, &s->compression_accept,
                       &s->encryption,        &s->encryption_version,
                       &s->encryption_key,    &s->encryption_cksum_type,
                       &s->encryption_cksum,  &s->encryption_accept,
                       &s->accept_version,    &s->accept_key,
                       &s->private_key,       &s->status_text};
    return fields[i];
}
// Must equal the number of entries in field_at's table.
constexpr int k_field_count = 16;

// Hands a buffer made by std::string out as an mk_mem text.
mk_error hand_out_text(const std::string& text, char** out, mk_error nomem) {
    // Copies into an mk_mem block, so the caller frees it with the kit's allocator rather than
    // with std::string's.
    char* copy = mk_strndup(text.data(), text.size());
    if (!copy) return nomem;
    *out = copy;
    return MK_OK;
}

// The HTTP request record of a descriptor, for a prepared body and header lines.
mk_http_settings http_settings_of(const mk_http_request_desc* desc, const uint8_t* body, uint32_t length,
                                  const char* headers) {
    mk_http_settings hs{};
    // Only a method spelled GET (in any letter case) fetches. A null method or any other method
    // posts.
    hs.method = iequal(desc->method, "GET") ? MK_HTTP_GET : MK_HTTP_POST;
    hs.body = body;
    hs.body_length = length;
    hs.proxy_host = desc->proxy_host;
    // A proxy text without a port means the HTTP default.
    hs.proxy_port = desc->proxy_host ? (desc->proxy_port ? desc->proxy_port : 80) : 0;
    hs.proxy_user = desc->proxy_user;
    hs.proxy_password = desc->proxy_password;
    hs.user_agent = desc->user_agent;
    hs.content_type = desc->content_type;
    hs.extra_headers = headers;
    return hs;
}

mk_error fetch(const mk_http_settings* hs, const char* url, uint8_t** body, uint32_t* length,
               char** headers) {
    // The hook receives the same settings, URL and outputs. mk_http_fetch is given null for its
    // two other out-parameters.
    if (g_fetch) return g_fetch(g_fetch_context, hs, url, body, length, headers);
    return mk_http_fetch(hs, url, body, length, nullptr, nullptr, headers);
}

// True when the checksum text of the bytes by this type equals the expected one (letter case ignored).
bool checksum_matches(const char* type, const char* expected, const uint8_t* body, uint32_t length,
                      mk_error* error) {
    char* text = nullptr;
    *error = mk_transport_checksum_text(type, body, length, &text);
    if (*error != MK_OK) return false;
    bool same = mk_str_icompare(text, expected) == 0;
    mk_mem_free(text);
    return same;
}

// Takes an mk_mem buffer of size_t length as the answer's body (the transport's lengths are 32-bit).
mk_error replace_body(uint8_t** body, uint32_t* length, uint8_t* fresh, size_t fresh_length) {
    // Example: a decompressor reporting 5,000,000,000 bytes is refused here. The fresh buffer is
    // freed and the old body stays in place.
    if (fresh_length > UINT32_MAX) {
        mk_mem_free(fresh);
        return MK_ERR_PROTOCOL_NOMEM;
    }
    // Ownership moves: the previous body is freed and the fresh buffer becomes the caller's body.
    mk_mem_free(*body);
    *body = fresh;
    *length = static_cast<uint32_t>(fresh_length);
    return MK_OK;
}

void hand_out_body(uint8_t** body, uint32_t* length, uint8_t** out_body, uint32_t* out_length) {
    // Both outputs are needed to take the bytes; otherwise the bytes are freed. In each case the
    // source pair is left empty, so a later mk_transport_answer_free does not free them twice.
    if (out_body && out_length) {
        *out_body = *body;
        *out_length = *length;
    } else {
        mk_mem_free(*body);
    }
    *body = nullptr;
    *length = 0;
}

}  // namespace

void mk_transport_set_fetch(mk_transport_fetch_fn fetch_fn, void* context) {
    // A null function makes later requests use mk_http_fetch again.
    g_fetch = fetch_fn;
    g_fetch_context = context;
}

// ---- settings ---------------------------------------------------------------------------------

mk_error mk_online_transport_defaults(mk_transport_settings* s) {
    if (!s) return MK_ERR_PROTOCOL_BAD_ARG;
    struct {
        char** field;
        const char* value;
        mk_error nomem;
    } const defaults[] = {
        {&s->protocol, "mksp", MK_ERR_ONLINE_NOMEM},
        {&s->protocol_version, "2", MK_ERR_ONLINE_NOMEM},
        {&s->compression_accept, "mk-zip", MK_ERR_TRANSPORT_DEFAULTS_OTHERS},
        {&s->encryption, "mk-crypt-4", MK_ERR_TRANSPORT_DEFAULTS_OTHERS},
        {&s->encryption_version, "1", MK_ERR_TRANSPORT_DEFAULTS_OTHERS},
        {&s->encryption_accept, "mk-crypt-4", MK_ERR_TRANSPORT_DEFAULTS_OTHERS},
        {&s->accept_version, "1", MK_ERR_TRANSPORT_DEFAULTS_OTHERS},
    };
    // Each entry replaces whatever text the field held, and fields not listed keep their values.
    // Any failure frees every field of the record, including those set just before, and reports
    // the error given in that entry.
    for (const auto& d : defaults) {
        if (!replace_text(d.field, d.value)) {
            mk_transport_settings_free(s);
            return d.nomem;
        }
    }
    return MK_OK;
}

mk_error mk_transport_settings_copy(const mk_transport_settings* from, mk_transport_settings** out) {
    // *out must start null, so an existing record is never overwritten. The copy comes from
    // mk_mem_calloc, so every field starts null and a partial copy can be destroyed field by
    // field.
    if (!from || !out || *out) return MK_ERR_PROTOCOL_BAD_ARG;
    auto* copy = static_cast<mk_transport_settings*>(mk_mem_calloc(sizeof(mk_transport_settings)));
    if (!copy) return MK_ERR_PROTOCOL_NOMEM;
    // The cast only lets field_at be reused; the source's fields are read, never changed.
    auto* source = const_cast<mk_transport_settings*>(from);
    for (int i = 0; i < k_field_count; ++i) {
        if (!replace_text(field_at(copy, i), *field_at(source, i))) {
            // Frees the texts copied so far and the record, so nothing of a failed copy remains.
            mk_transport_settings_destroy(&copy);
            return MK_ERR_PROTOCOL_NOMEM;
        }
    }
    *out = copy;
    return MK_OK;
}

bool mk_transport_settings_equal(const mk_transport_settings* a, const mk_transport_settings* b) {
    // Two nulls are equal, and a null and a record never are. Texts are compared with strcmp, so
    // letter case counts.
    if (!a || !b) return a == b;
    return same_text(a->accept_key, b->accept_key) && same_text(a->encryption_accept, b->encryption_accept) &&
           same_text(a->encryption_key, b->encryption_key) && same_text(a->encryption, b->encryption) &&
           same_text(a->private_key, b->private_key) && same_text(a->protocol, b->protocol) &&
           same_text(a->protocol_version, b->protocol_version) && same_text(a->compression, b->compression) &&
           same_text(a->compression_cksum, b->compression_cksum) &&
           same_text(a->compression_accept, b->compression_accept) &&
           same_text(a->encryption_cksum_type, b->encryption_cksum_type) &&
           same_text(a->encryption_cksum, b->encryption_cksum) && same_text(a->status_text, b->status_text);
}

void mk_transport_settings_free(mk_transport_settings* s) {
    if (!s) return;
    // Each owned text is released with mk_str_free_secret; the record itself is not freed and can
    // be filled again.
    for (int i = 0; i < k_field_count; ++i) mk_str_free_secret(field_at(s, i));
}

void mk_transport_settings_destroy(mk_transport_settings** s) {
    if (!s || !*s) return;
    // Frees the texts first, then the record, then nulls the caller's pointer so a second call
    // does nothing.
    mk_transport_settings_free(*s);
    mk_mem_free(*s);
    *s = nullptr;
}

void mk_transaction_free(mk_http_request_desc* d) {
    if (!d) return;
    // Every text of the descriptor goes through mk_str_free_secret. The body, its length and the
    // port are reset below.
    for (char** text : {&d->method, &d->proxy_host, &d->proxy_user, &d->proxy_password, &d->user_agent,
                        &d->content_type, &d->header_text, &d->url})
        mk_str_free_secret(text);
    mk_mem_free(d->body);
    d->body = nullptr;
    d->body_length = 0;
    d->proxy_port = 0;
}

void mk_transport_answer_free(mk_transport_answer* answer) {
    if (!answer) return;
    // Only the two buffers are released; the record itself belongs to the caller.
    mk_mem_free(answer->header_text);
    mk_mem_free(answer->body);
    answer->header_text = nullptr;
    answer->body = nullptr;
    answer->body_length = 0;
}

// ---- URL --------------------------------------------------------------------------------------

mk_error mk_online_build_url(mk_online_session* session, const char* service, const char* operation) {
    // The registration's client id becomes part of the host name, so no URL is built without one.
    if (!session || !session->registration) return MK_ERR_ONLINE_BAD_ARG;
    const char* client_id = nullptr;
    if (mk_reg_handle_current(session->registration, &client_id) != MK_OK || !is_set(client_id))
        return MK_ERR_ONLINE_NO_CLIENT_ID;
    char suffix[256];
    // The suffix is appended exactly as read, directly after the service or operation, so any
    // separator it needs must be part of the stored text.
    mk_error e = mk_settings_get_text("online_host_suffix", suffix, sizeof suffix, nullptr);
    if (e != MK_OK) return e;
    std::string url = "http://c";
    url.append(client_id).append(".").append(service ? service : "null");
    if (operation) url.append(".").append(operation);
    url.append(suffix).append(":80/mksp/1.0");
    char* text = nullptr;
    e = hand_out_text(url, &text, MK_ERR_ONLINE_NOMEM);
    if (e != MK_OK) return e;
    // The previous URL is freed only after the new one exists, so a failure leaves the
    // descriptor's URL unchanged.
    mk_str_free_secret(&session->desc.url);
    session->desc.url = text;
    return MK_OK;
}

// ---- header lines -----------------------------------------------------------------------------

mk_error mk_transport_write_headers(const mk_transport_settings* s, char** out_text) {
    if (!s || !out_text) return MK_ERR_PROTOCOL_BAD_ARG;
    // Turns a null parameter into an empty one, so the encryption lines can always carry version=.
    auto value = [](const char* text) { return std::string_view(text ? text : ""); };
    std::string t;
    // Example: protocol mksp with version 2 gives "X-MK-Protocol: mksp; version=2" ended by CRLF.
    // Each header comes out only when its leading field is set.
    if (is_set(s->protocol)) {
        t.append("X-MK-Protocol: ").append(s->protocol);
        if (is_set(s->protocol_version)) t.append("; version=").append(s->protocol_version);
        t += "\r\n";
    }
    if (is_set(s->compression)) {
        t.append("X-MK-Compression: ").append(s->compression);
        // The checksum parameters go out only as a pair of type and value.
        if (is_set(s->compression_cksum_type) && is_set(s->compression_cksum))
            t.append("; cksum-type=")
                .append(s->compression_cksum_type)
                .append("; cksum=")
                .append(s->compression_cksum);
        t += "\r\n";
    }
    if (is_set(s->compression_accept))
        t.append("X-MK-Compression-Accept: ").append(s->compression_accept).append("\r\n");
    if (is_set(s->encryption)) {
        t.append("X-MK-Encryption: ")
            .append(s->encryption)
            .append("; version=")
            .append(value(s->encryption_version));
        if (is_set(s->encryption_key)) {
            t.append("; key=").append(s->encryption_key);
            if (is_set(s->encryption_cksum_type) && is_set(s->encryption_cksum))
                t.append("; cksum-type=")
                    .append(s->encryption_cksum_type)
                    .append("; cksum=")
                    .append(s->encryption_cksum);
        } else {
            // Without a key the line ends in the parameter separator.
            t += ";";
        }
        t += "\r\n";
    }
    // Offering a cipher without an own public key writes no accept line at all.
    if (is_set(s->encryption_accept) && is_set(s->accept_key)) {
        t.append("X-MK-Encryption-Accept: ").append(s->encryption_accept).append("; version=");
        t.append(value(s->accept_version)).append("; key=").append(s->accept_key).append("\r\n");
    }
    // A record with nothing set yields an empty text, not null.
    return hand_out_text(t, out_text, MK_ERR_PROTOCOL_NOMEM);
}

namespace {

char* skip_blanks(char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// Splits "value; p1; p2" in place: the value is returned, the parameters (leading blanks
// skipped) go to params, at most `capacity` of them.
char* split_value(char* start, char** params, int capacity, int* count) {
    // Example: " mk-zip; cksum-type=mk-crc32; cksum=ab" returns "mk-zip" and the parameters
    // "cksum-type=mk-crc32" and "cksum=ab". Blanks in front of a semicolon stay at the end of the
    // piece before it.
    char* value = skip_blanks(start);
    *count = 0;
    // Every semicolon has become a terminator when the loop ends, so the pieces are separate texts
    // inside the caller's buffer. Parameters beyond capacity are dropped but still cut.
    char* cut = std::strchr(value, ';');
    while (cut) {
        *cut = 0;
        char* parameter = skip_blanks(cut + 1);
        cut = std::strchr(parameter, ';');
        if (cut) *cut = 0;
        if (*count < capacity) params[(*count)++] = parameter;
        if (cut) *cut = ';';  // the loop cuts it again and starts the next parameter after it
    }
    return value;
}

// The parameter's value when it starts with the prefix (case-sensitive), else null.
char* parameter_value(char* parameter, const char* prefix) {
    size_t n = std::strlen(prefix);
    // Example: "key=ABC" with prefix "key=" yields "ABC", while "Key=ABC" yields null.
    return std::strncmp(parameter, prefix, n) == 0 ? parameter + n : nullptr;
}

}  // namespace

mk_error mk_transport_parse_headers(char* text, mk_transport_settings* out) {
    // The fields of out are set to pointers into text, not copies. text must therefore outlive
    // out, and out must never go to mk_transport_settings_free. Whatever out held before is
    // cleared without being freed.
    if (!text || !out) return MK_ERR_PROTOCOL_BAD_ARG;
    std::memset(out, 0, sizeof *out);
    mk_error seed_result = MK_OK;
    char* line = text;
    while (*line) {
        char* end = std::strstr(line, "\r\n");
        // The last line needs no CRLF; next then points at its terminator and the loop ends.
        char* next = end ? end + 2 : line + std::strlen(line);
        if (end) *end = 0;
        if (!*line) break;  // the empty line ends the head
        char* colon = std::strchr(line, ':');
        if (!colon) {
            // A line without a colon is taken as the status line. Any other line without a colon
            // means the answer is not from this protocol.
            if (std::strncmp(line, "HTTP", 4) != 0) return MK_ERR_TRANSPORT_NOT_PROTOCOL;
            char* blank = std::strchr(line, ' ');
            // Example: "HTTP/1.1 404 Not Found" leaves status_text at "404 Not Found". A status
            // line with no blank gives an empty status text.
            out->status_text = blank ? skip_blanks(blank) : line + std::strlen(line);
            line = next;
            continue;
        }
        *colon = 0;
        const char* name = line;
        char* parameters[16];
        int count = 0;
        // Header names match in any letter case, but parameter names only exactly. Only the first
        // 16 parameters of a line are seen, unknown headers are skipped, and a repeated header
        // overwrites the earlier values.
        char* value = split_value(colon + 1, parameters, 16, &count);
        if (mk_str_icompare(name, "X-MK-Protocol") == 0) {
            out->protocol = value;
            for (int i = 0; i < count; ++i)
                if (char* v = parameter_value(parameters[i], "version=")) out->protocol_version = v;
        } else if (mk_str_icompare(name, "X-MK-Compression") == 0) {
            out->compression = value;
            for (int i = 0; i < count; ++i) {
                if (char* v = parameter_value(parameters[i], "cksum-type="))
                    out->compression_cksum_type = v;
                else if (char* w = parameter_value(parameters[i], "cksum="))
                    out->compression_cksum = w;
            }
        } else if (mk_str_icompare(name, "X-MK-Encryption") == 0) {
            out->encryption = value;
            for (int i = 0; i < count; ++i) {
                if (char* v = parameter_value(parameters[i], "key="))
                    out->encryption_key = v;
                else if (char* w = parameter_value(parameters[i], "cksum-type="))
                    out->encryption_cksum_type = w;
                else if (char* x = parameter_value(parameters[i], "cksum="))
                    out->encryption_cksum = x;
            }
        } else if (mk_str_icompare(name, "X-MK-Encryption-Accept") == 0) {
            out->encryption_accept = value;
            for (int i = 0; i < count; ++i) {
                if (char* v = parameter_value(parameters[i], "key=")) {
                    out->accept_key = v;
                } else if (char* w = parameter_value(parameters[i], "rnd=")) {
                    // Mixed into the pool; the key material itself stays from the system's source.
                    if (*w) {
                        mk_error e = mk_rand_seed(reinterpret_cast<const uint8_t*>(w), std::strlen(w));
                        // Only the first seeding failure is kept and parsing goes on, so the
                        // caller gets a complete record together with that error.
                        if (e != MK_OK && seed_result == MK_OK) seed_result = e;
                    }
                }
            }
        }
        line = next;
    }
    // MK_OK unless seeding failed; a stray line returned early above, with out partly filled.
    return seed_result;
}

// ---- checksum text and body -------------------------------------------------------------------

mk_error mk_transport_checksum_text(const char* type, const uint8_t* body, uint32_t length, char** out_text) {
    // An empty body is refused even though the text does not depend on the bytes.
    if (!body || length == 0 || !out_text) return MK_ERR_CHECKSUM_BAD_ARG;
    // The text names the type only; the service compares it as such.
    const char* text = "unknown checksum type";
    // A null or empty type means mk-crc32. An unknown type still succeeds, with its own text
    // rather than an error.
    if (!is_set(type) || mk_str_icompare(type, "mk-crc32") == 0)
        text = "checksum type mk-crc32";
    else if (mk_str_icompare(type, "mk-md5") == 0)
        text = "checksum type mk-md5";
    char* copy = mk_str_dup(text);
    if (!copy) return MK_ERR_CHECKSUM_NOMEM;
    *out_text = copy;
    return MK_OK;
}

mk_error mk_transport_prepare_body(mk_transport_settings* s, char** out_header_text, const uint8_t* body,
                                   uint32_t length, uint8_t** out_body, uint32_t* out_length) {
    // Without a body (null or zero length), only the header text is produced, and the outputs,
    // when given, get null and 0.
    if (!s || !out_header_text) return MK_ERR_PROTOCOL_BAD_ARG;
    uint8_t* work = nullptr;
    uint32_t work_length = 0;
    if (body && length) {
        if (!out_body || !out_length) return MK_ERR_PROTOCOL_BAD_ARG;
        // The caller's bytes are copied, never changed. Each step below replaces work with a fresh
        // buffer.
        work = static_cast<uint8_t*>(mk_mem_alloc(length));
        if (!work) return MK_ERR_PROTOCOL_NOMEM;
        std::memcpy(work, body, length);
        work_length = length;
        mk_error e = MK_OK;
        // One step: its checksum text first (of the bytes it gets), then the transformed bytes.
        auto step = [&](const char* cksum_type, char** cksum, auto transform) {
            if (e != MK_OK) return;
            // With no checksum type the checksum field is left untouched; write_headers sends
            // checksums only as a type-and-value pair.
            if (is_set(cksum_type)) {
                char* text = nullptr;
                e = mk_transport_checksum_text(cksum_type, work, work_length, &text);
                if (e != MK_OK) return;
                mk_str_free_secret(cksum);
                *cksum = text;
            }
            uint8_t* fresh = nullptr;
            size_t fresh_length = 0;
            e = transform(&fresh, &fresh_length);
            // replace_body frees the previous stage, so only the newest buffer is held. After the
            // first failure, later steps do nothing.
            if (e == MK_OK) e = replace_body(&work, &work_length, fresh, fresh_length);
        };
        // Compression runs before encryption, and mk_transport_read_answer undoes them in the
        // opposite order.
        if (is_set(s->compression))
            step(s->compression_cksum_type, &s->compression_cksum, [&](uint8_t** o, size_t* n) {
                return mk_zip_compress(s->compression, work, work_length, o, n);
            });
        if (is_set(s->encryption))
            step(s->encryption_cksum_type, &s->encryption_cksum, [&](uint8_t** o, size_t* n) {
                return mk_crypt_encrypt(s->encryption, s->encryption_key, work, work_length, o, n);
            });
        if (e != MK_OK) {
            mk_mem_free(work);
            return e;
        }
    }
    // Written after the steps, so the checksum texts they stored into s appear in the header
    // lines.
    mk_error e = mk_transport_write_headers(s, out_header_text);
    if (e != MK_OK) {
        mk_mem_free(work);
        return e;
    }
    // On success the caller owns work and frees it with mk_mem_free.
    if (out_body) *out_body = work;
    if (out_length) *out_length = work_length;
    return MK_OK;
}

// ---- answers ----------------------------------------------------------------------------------

mk_error mk_transport_check_status(const mk_transport_settings* parsed, const uint8_t* body,
                                   uint32_t length) {
    if (!parsed) return MK_ERR_PROTOCOL_BAD_ARG;
    // Without the protocol header the HTTP status decides. A 4xx gives MK_ERR_NET_CLIENT_STATUS, a
    // 5xx gives MK_ERR_NET_BAD_REPLY, and anything else, 2xx included, counts as not this
    // protocol.
    if (!is_set(parsed->protocol)) {
        uint32_t code = 0;
        const char* status = parsed->status_text;
        size_t digits = 0;
        while (status && mk_isdigit(static_cast<uint8_t>(status[digits])) && digits < 9) ++digits;
        // At most nine digits are read, so the number cannot pass UINT32_MAX. Example: "503
        // Service Unavailable" reads 503, and 503 / 100 is 5.
        if (digits && mk_str_parse_u32(status, digits, 10, &code) == MK_OK) {
            if (code / 100 == 4) return MK_ERR_NET_CLIENT_STATUS;
            if (code / 100 == 5) return MK_ERR_NET_BAD_REPLY;
        }
        return MK_ERR_TRANSPORT_NOT_PROTOCOL;
    }
    // Any protocol other than mkep, in any letter case, is a normal answer; mkep carries an error
    // document in the body.
    if (mk_str_icompare(parsed->protocol, "mkep") != 0) return MK_OK;
    // The error document has no terminator at this point: it is read by its length.
    if (!body || length == 0) return MK_ERR_TRANSPORT_ERROR_DOC;
    mk_xml_elem* tree = nullptr;
    mk_error result = MK_ERR_TRANSPORT_ERROR_DOC;
    if (mk_xml_elem_parse_buffer(reinterpret_cast<const char*>(body), length, nullptr, &tree) == MK_OK &&
        tree) {
        const char* header = mk_xml_elem_value(mk_xml_elem_find_child(tree, "HEADER"));
        const char* code = mk_xml_elem_value(mk_xml_elem_find_child(tree, "CODE"));
        // Only this pairing of HEADER and CODE is told apart, and it is what makes
        // mk_requests_send try again. Every other error document, and one that does not parse,
        // gives MK_ERR_TRANSPORT_ERROR_DOC.
        if (iequal(header, "X-MK-Encryption") && iequal(code, "50003")) result = MK_ERR_TRANSPORT_KEY_REFUSED;
    }
    // Freed on every path; the tree may still be null here.
    mk_xml_elem_free(tree);
    return result;
}

mk_error mk_transport_read_answer(mk_transport_answer* answer, mk_transport_settings* s) {
    if (!answer || !s) return MK_ERR_PROTOCOL_BAD_ARG;
    // Without header text the whole answer is released, body included.
    if (!answer->header_text) {
        mk_transport_answer_free(answer);
        return MK_ERR_TRANSPORT_NOT_PROTOCOL;
    }
    mk_transport_settings parsed{};
    // parsed only points into answer->header_text, so it is never freed and must not be used after
    // the answer is.
    mk_error e = mk_transport_parse_headers(answer->header_text, &parsed);
    auto drop_body = [&] {
        mk_mem_free(answer->body);
        answer->body = nullptr;
        answer->body_length = 0;
    };
    if (e != MK_OK) {
        drop_body();
        return e;
    }
    // The service announces the cipher and key of the next request; error answers do too.
    if (is_set(parsed.encryption_accept) && is_set(parsed.accept_key)) {
        // Because this precedes the status check, a refusal from mk_transport_check_status still
        // leaves the new cipher and key in s for the next send.
        if (!replace_text(&s->encryption, parsed.encryption_accept) ||
            !replace_text(&s->encryption_key, parsed.accept_key))
            return MK_ERR_PROTOCOL_NOMEM;
    }
    // On a status error the body stays in the answer, so mk_transport_send can hand the error
    // document to its caller.
    e = mk_transport_check_status(&parsed, answer->body, answer->body_length);
    if (e != MK_OK) return e;

    if (is_set(parsed.encryption) && is_set(parsed.encryption_key)) {
        // The answer must be encrypted for exactly the cipher and public key this side offered, or
        // the own private key cannot open it; otherwise the body is dropped.
        if (!iequal(parsed.encryption, s->encryption_accept) ||
            !iequal(parsed.encryption_key, s->accept_key)) {
            drop_body();
            return MK_ERR_TRANSPORT_KEY_REFUSED;
        }
        uint8_t* plain = nullptr;
        size_t plain_length = 0;
        // Decrypts with the own private key, and the plain bytes replace the body. The checksum is
        // then taken over the plain bytes, matching mk_transport_prepare_body, which sums each
        // stage's input.
        e = mk_crypt_decrypt(s->encryption_accept, s->private_key, answer->body, answer->body_length, &plain,
                             &plain_length);
        if (e == MK_OK) e = replace_body(&answer->body, &answer->body_length, plain, plain_length);
        if (e != MK_OK) return e;
        if (is_set(parsed.encryption_cksum_type) && is_set(parsed.encryption_cksum) &&
            !checksum_matches(parsed.encryption_cksum_type, parsed.encryption_cksum, answer->body,
                              answer->body_length, &e))
            return e != MK_OK ? e : MK_ERR_TRANSPORT_CRYPT_CKSUM;
    }
    // Decompression follows decryption, undoing the sender's compress-then-encrypt order, and its
    // checksum is again taken over the unpacked bytes.
    if (is_set(parsed.compression)) {
        uint8_t* plain = nullptr;
        size_t plain_length = 0;
        // An answer holds one document, whatever its queries brought back (a lookup's matches with
        // their tracks, content links, a list-set item, the handshake): sent plain, the HTTP layer
        // would have taken at most MK_HTTP_BODY_LIMIT bytes of it, and packed it may claim no more.
        e = mk_zip_decompress(parsed.compression, answer->body, answer->body_length, MK_HTTP_BODY_LIMIT,
                              &plain, &plain_length);
        if (e == MK_OK) e = replace_body(&answer->body, &answer->body_length, plain, plain_length);
        if (e != MK_OK) return e;
        if (is_set(parsed.compression_cksum_type) && is_set(parsed.compression_cksum) &&
            !checksum_matches(parsed.compression_cksum_type, parsed.compression_cksum, answer->body,
                              answer->body_length, &e))
            return e != MK_OK ? e : MK_ERR_TRANSPORT_ZIP_CKSUM;
    }
    if (answer->body) {
        // The parsed body always ends with a NUL that its length does not count.
        auto* grown = static_cast<uint8_t*>(mk_mem_realloc(answer->body, size_t{answer->body_length} + 1));
        if (!grown) return MK_ERR_PROTOCOL_NOMEM;
        // Example: a 10-byte body grows to 11 bytes with byte 10 set to zero, so it can be read as
        // text while body_length stays 10.
        grown[answer->body_length] = 0;
        answer->body = grown;
    }
    return MK_OK;
}

// ---- key material and key agreement -----------------------------------------------------------

mk_error mk_transport_make_keypair(mk_transport_settings* s) {
    if (!s) return MK_ERR_PROTOCOL_BAD_ARG;
    // A private key already present means a pair exists, so the call does nothing and keeps the
    // current public key.
    if (s->private_key) return MK_OK;
    // The pair is made for the cipher this side offers for answers, not for its sending cipher.
    if (!s->encryption_accept) return MK_ERR_PROTOCOL_BAD_ARG;
    const char* cipher = s->encryption_accept;
    char public_text[MK_CRYPT3_PUBLIC_HEX_LEN + 1] = {};
    char private_text[MK_CRYPT3_PRIVATE_HEX_LEN + 1] = {};
    mk_error e = MK_OK;
    // Cipher names match in any letter case; any other name fails with MK_ERR_CRYPT_UNKNOWN before
    // a key is made.
    if (mk_str_icompare(cipher, "mk-crypt-2") == 0) {
        e = mk_crypt2_make_key(public_text, private_text, nullptr);
    } else if (mk_str_icompare(cipher, "mk-crypt-3") == 0) {
        e = mk_crypt3_make_keypair(public_text, private_text);
    } else if (mk_str_icompare(cipher, "mk-crypt-4") == 0) {
        e = mk_crypt4_make_keypair(public_text, private_text);
    } else {
        return MK_ERR_CRYPT_UNKNOWN;
    }
    if (e == MK_OK &&
        (!replace_text(&s->accept_key, public_text) || !replace_text(&s->private_key, private_text)))
        e = MK_ERR_PROTOCOL_NOMEM;
    // The private key is kept only as the copy in s; the stack copy is wiped whether or not
    // storing succeeded.
    mk_secret_wipe(private_text, sizeof private_text);
    return e;
}

mk_error mk_transport_key_agreement(mk_transport_settings* s, const mk_http_request_desc* desc,
                                    uint8_t** out_body, uint32_t* out_length) {
    if (!s || !desc) return MK_ERR_PROTOCOL_BAD_ARG;
    // Only what announces the protocol and offers the own key: no key, compression or checksums.
    mk_transport_settings transient{};
    // The own encryption_key is not taken, so the encryption line written below ends in the bare
    // separator.
    const std::pair<char**, const char*> taken[] = {
        {&transient.protocol, s->protocol},
        {&transient.protocol_version, s->protocol_version},
        {&transient.encryption, s->encryption},
        {&transient.encryption_version, s->encryption_version},
        {&transient.encryption_accept, s->encryption_accept},
        {&transient.accept_version, s->accept_version},
        {&transient.accept_key, s->accept_key},
    };
    for (const auto& [field, value] : taken) {
        if (!replace_text(field, value)) {
            mk_transport_settings_free(&transient);
            return MK_ERR_PROTOCOL_NOMEM;
        }
    }
    char* headers = nullptr;
    mk_error e = mk_transport_write_headers(&transient, &headers);
    // The transient copies are freed as soon as the header text exists.
    mk_transport_settings_free(&transient);
    if (e != MK_OK) return e;

    // A request without a body, sent with the descriptor's method, proxy and agent.
    mk_http_settings hs = http_settings_of(desc, nullptr, 0, headers);
    mk_transport_answer answer{};
    e = fetch(&hs, desc->url, &answer.body, &answer.body_length, &answer.header_text);
    // hs only borrows the header text, so it is freed once the fetch returns.
    mk_mem_free(headers);
    if (e != MK_OK) return e;

    mk_transport_settings parsed{};
    e = answer.header_text ? mk_transport_parse_headers(answer.header_text, &parsed)
                           : MK_ERR_TRANSPORT_NOT_PROTOCOL;
    if (e == MK_OK) e = mk_transport_check_status(&parsed, answer.body, answer.body_length);
    if (e != MK_OK) {
        // On an error status the answer body goes to the caller, who may read the error document;
        // without outputs it is freed.
        hand_out_body(&answer.body, &answer.body_length, out_body, out_length);
        mk_transport_answer_free(&answer);
        return e;
    }
    // An answer that passes the status check but names no cipher or key fails with
    // MK_ERR_TRANSPORT_NO_KEY. Otherwise the service's cipher and key become s->encryption and
    // s->encryption_key for the request that follows.
    if (!is_set(parsed.encryption_accept) || !is_set(parsed.accept_key)) {
        e = MK_ERR_TRANSPORT_NO_KEY;
    } else if (!replace_text(&s->encryption_key, parsed.accept_key) ||
               !replace_text(&s->encryption, parsed.encryption_accept)) {
        e = MK_ERR_PROTOCOL_NOMEM;
    }
    mk_transport_answer_free(&answer);
    return e;
}

// ---- sending ----------------------------------------------------------------------------------

mk_error mk_transport_send(const mk_http_request_desc* desc, mk_transport_settings* s, const uint8_t* body,
                           uint32_t length, uint8_t** out_body, uint32_t* out_length) {
    if (!desc || !s) return MK_ERR_PROTOCOL_BAD_ARG;
    // The outputs are cleared first, so every early return leaves them empty.
    if (out_body) *out_body = nullptr;
    if (out_length) *out_length = 0;
    uint8_t cancelled = 0;
    // An error from the cancellation poll ends the send before any network work.
    mk_error e = mk_cancel_poll(k_online_cancel_slot, &cancelled);
    if (e != MK_OK) return e;

    // A cipher without a key means a key agreement must run before the document can be encrypted.
    if (is_set(s->encryption) && !is_set(s->encryption_key)) {
        if (!s->private_key) {
            e = mk_transport_make_keypair(s);
            if (e != MK_OK) return e;
            // Until the service names its key, the request would go out under the own one.
            if (!replace_text(&s->encryption_key, s->accept_key)) return MK_ERR_PROTOCOL_NOMEM;
        }
        // This also runs when a private key already exists, reusing that pair. On success
        // s->encryption_key holds the service's key.
        e = mk_transport_key_agreement(s, desc, out_body, out_length);
        if (e != MK_OK) return e;
    }

    char* headers = nullptr;
    uint8_t* prepared = nullptr;
    uint32_t prepared_length = 0;
    // Compresses and encrypts with the key now in s, and writes the header lines that describe
    // both steps.
    e = mk_transport_prepare_body(s, &headers, body, length, &prepared, &prepared_length);
    if (e != MK_OK) return e;

    mk_http_settings hs = http_settings_of(desc, prepared, prepared_length, headers);
    mk_transport_answer answer{};
    e = fetch(&hs, desc->url, &answer.body, &answer.body_length, &answer.header_text);
    // hs only borrows both buffers, so they are freed as soon as the fetch returns, whatever it
    // returned.
    mk_mem_free(prepared);
    mk_mem_free(headers);
    if (e == MK_OK) {
        e = mk_cancel_poll(k_online_cancel_slot, &cancelled);
        // The answer is read only when the second poll succeeds. Either way, a body still in the
        // answer goes to the caller.
        if (e == MK_OK) e = mk_transport_read_answer(&answer, s);
        if (answer.body) hand_out_body(&answer.body, &answer.body_length, out_body, out_length);
    }
    // Only the header text remains to free here, since hand_out_body left the body empty.
    mk_transport_answer_free(&answer);
    return e;
}

mk_error mk_requests_send(const mk_http_request_desc* desc, mk_transport_settings* s,
                          const mk_xml_elem* request, mk_xml_elem** out_answer) {
    // *out_answer must start null; the parsed tree is the only thing returned.
    if (!desc || !s || !request || !out_answer || *out_answer) return MK_ERR_PROTOCOL_BAD_ARG;
    char* text = mk_xml_write_document(request, 1, 1, 1);
    if (!text) return MK_ERR_PROTOCOL_NOMEM;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    // The length comes from strlen, so the document is sent without its terminator. text stays
    // allocated until both sends are done.
    const auto length = static_cast<uint32_t>(std::strlen(text));
    uint8_t* body = nullptr;
    uint32_t body_length = 0;
    mk_error e = mk_transport_send(desc, s, bytes, length, &body, &body_length);
    if (e == MK_ERR_TRANSPORT_KEY_REFUSED) {
        // The rejecting answer brought the service's new key into the settings: one more try.
        mk_mem_free(body);
        body = nullptr;
        body_length = 0;
        // A second refusal is returned unchanged; there is no further attempt.
        e = mk_transport_send(desc, s, bytes, length, &body, &body_length);
    }
    // Nothing is ever looked up in a tree that was not there.
    if (e == MK_OK && (!body || body_length == 0)) e = MK_ERR_PROTOCOL_MALFORMED;
    if (e == MK_OK)
        e = mk_xml_elem_parse_buffer(reinterpret_cast<const char*>(body), body_length, nullptr, out_answer);
    if (e == MK_OK && !*out_answer) e = MK_ERR_PROTOCOL_MALFORMED;
    mk_mem_free(text);
    // The body is freed on every path, including when parsing failed or the send returned an error
    // with a body.
    mk_mem_free(body);
    return e;
}
