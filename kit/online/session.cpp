// The online module, its sessions, the protocol transaction (REGISTER, HELLO) and the exchange of
// a request document with its single repeat (see session.h).
#include "kit/online/session.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "kit/online/content.h"
#include "kit/online/document.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/params.h"
#include "kit/runtime/random.h"
#include "kit/runtime/secret.h"
#include "kit/runtime/startup.h"
#include "kit/runtime/str.h"

namespace {

constexpr const char* k_user_agent = "vUVOV Online Protocol";
constexpr const char* k_content_type = "application/x-mk-message";
constexpr uint32_t k_service_code_50006 = mk_err_code(MK_ERR_DOC_CODE_50006);
// The socket layer sends request texts of at most this many characters; the proxy credentials'
// header line must leave room for the request line and the other header lines (about 500
// characters with the longest keys).
constexpr size_t k_request_limit = 1023;
constexpr size_t k_request_other_lines = 520;

struct online_state {
    bool started = false;
    uint8_t online_switch = 0;
    mk_online_session* default_session = nullptr;
    uint32_t lookup_counter = 0;
};
online_state g_online;

bool is_set(const char* text) { return text && *text; }

// The session argument, or the default session when null.
mk_online_session* resolve(mk_online_session* session) {
    // A null argument picks the default session; when no default session exists either, the result
    // is null, and every caller turns that into its own error.
    return session ? session : g_online.default_session;
}
const mk_online_session* resolve(const mk_online_session* session) {
    return session ? session : g_online.default_session;
}

// Copies at most width - 1 characters and zero-fills the rest of the field. The source is read no
// further than its own width: a configuration handed in may carry a field without terminator.
void copy_field(char* to, size_t width, const char* from, size_t from_width) {
    // The length is capped at both width - 1 and the source width. For example, width 4 and source
    // "abcdef" copy "abc" and one zero byte, while "ab" copies two characters and zeroes the last
    // two bytes, so the field is always terminated.
    size_t n = from ? strnlen(from, std::min(width - 1, from_width)) : 0;
    if (n) std::memcpy(to, from, n);
    std::memset(to + n, 0, width - n);
}
template <size_t N>
void put_text(char (&field)[N], const char* value) {
    copy_field(field, N, value, value ? std::strlen(value) : 0);
}
template <size_t N>
void put_field(char (&field)[N], const char (&value)[N]) {
    // Destination and source have the same declared width N, so a source field that fills every
    // byte without a terminator is still read only within its bounds.
    copy_field(field, N, value, N);
}

// The digits of a proxy port: 1..65535.
bool parse_port(const char* text, uint16_t* out) {
    size_t n = std::strlen(text);
    uint32_t port = 0;
    // Empty text, more than five digits (such as "123456"), text the parser rejects, 0 and values
    // above 65535 (such as "70000") all fail, and *out is then left unchanged.
    if (n == 0 || n > 5 || mk_str_parse_u32(text, n, 10, &port) != MK_OK || port == 0 || port > 65535)
        return false;
    *out = static_cast<uint16_t>(port);
    return true;
}

// Credentials whose "Proxy-Authorization: Basic" line would push a request past the socket
// layer's limit.
bool credentials_too_long(const char* user, const char* password) {
    size_t plain = std::strlen(user) + 1 + (password ? std::strlen(password) : 0);
    // The header line carries "user:password" in base64, which is 4 characters per 3 bytes,
    // rounded up. For "ab" and "cd", plain is 5, the encoding is 4 * 2 = 8 characters, and the
    // line is 29 + 8 = 37. The limit works out to 503, so user plus colon plus password may total
    // at most 354 bytes.
    size_t line = std::strlen("Proxy-Authorization: Basic \r\n") + 4 * ((plain + 2) / 3);
    return line > k_request_limit - k_request_other_lines;
}

// Frees any previous text first, so a null value leaves the field null and still succeeds; false
// means only that the copy could not be allocated.
bool dup_into(char** field, const char* value) {
    mk_str_free_secret(field);
    if (!value) return true;
    *field = mk_str_dup(value);
    return *field != nullptr;
}

// Fills the request descriptor from the session's configuration.
mk_error build_desc(mk_online_session* s) {
    mk_http_request_desc& d = s->desc;
    // The old descriptor is freed first, so every rebuild starts empty and no earlier proxy or URL
    // survives into it.
    mk_transaction_free(&d);
    const mk_online_config& c = s->config;
    if (!dup_into(&d.method, "POST") || !dup_into(&d.user_agent, k_user_agent) ||
        !dup_into(&d.content_type, k_content_type))
        return MK_ERR_ONLINE_NOMEM;
    // An absent or empty server URL leaves the descriptor's url null.
    if (c.server_url_present && c.server_url[0] && !dup_into(&d.url, c.server_url))
        return MK_ERR_ONLINE_NOMEM;
    if (!c.proxy_present || !c.proxy[0]) return MK_OK;
    // The host ends at the first colon. "proxy:8080" gives host "proxy" and port 8080, while
    // "proxy" alone sets no port here.
    const char* colon = std::strchr(c.proxy, ':');
    size_t host_length = colon ? static_cast<size_t>(colon - c.proxy) : std::strlen(c.proxy);
    // A colon followed by empty text, 0 or an out-of-range port fails the whole build with a
    // bad-argument result that mk_online_set_proxy reacts to.
    if (colon && !parse_port(colon + 1, &d.proxy_port)) return MK_ERR_ONLINE_BAD_ARG;
    // ":8080" names no host and is refused in the same way.
    if (host_length == 0) return MK_ERR_ONLINE_BAD_ARG;
    d.proxy_host = mk_strndup(c.proxy, host_length);
    if (!d.proxy_host) return MK_ERR_ONLINE_NOMEM;
    if (c.proxy_user_present && c.proxy_user[0]) {
        // The length check runs before any credential is copied, so a refused pair leaves neither
        // text in the descriptor.
        if (credentials_too_long(c.proxy_user, c.proxy_password_present ? c.proxy_password : nullptr))
            return MK_ERR_ONLINE_BAD_ARG;
        if (!dup_into(&d.proxy_user, c.proxy_user)) return MK_ERR_ONLINE_NOMEM;
        // A password is taken only together with a non-empty user.
        if (c.proxy_password_present && c.proxy_password[0] && !dup_into(&d.proxy_password, c.proxy_password))
            return MK_ERR_ONLINE_NOMEM;
    }
    return MK_OK;
}

void clear_proxy(mk_online_config* c) {
    // The password is wiped with the secret routine; the host and user are only zeroed.
    mk_secret_wipe(c->proxy_password, sizeof c->proxy_password);
    std::memset(c->proxy, 0, sizeof c->proxy);
    std::memset(c->proxy_user, 0, sizeof c->proxy_user);
    c->proxy_present = c->proxy_user_present = c->proxy_password_present = 0;
}

void free_tree(mk_xml_elem** tree) { mk_xml_elem_free_ref(tree); }

// What a main exchange leaves behind, cleared before the next one.
void clear_main_results(mk_online_session* s) {
    // The trees are freed before the pointers below are nulled, because those pointers are
    // borrowed from the answer tree and would otherwise be left dangling.
    free_tree(&s->answer);
    free_tree(&s->request);
    free_tree(&s->error_answer);
    s->main_response = s->link_response = s->popularity_response = s->extra_response = nullptr;
    s->lookup_kind = 0;
    for (char** t : {&s->match_tui_id, &s->match_tui_tag, &s->match_value1, &s->match_value2, &s->toc_text,
                     &s->listset_idstr, &s->listset_filemd5})
        mk_str_free_secret(t);
    s->listset_filesize = 0;
    // A record linked with the owned flag belongs to the session; any other belongs to its caller.
    mk_content_record* owned = s->content_owned ? s->content_link : nullptr;
    // The owned record is captured before the link fields are reset and freed only after the
    // session no longer refers to it.
    s->content_link = nullptr;
    s->content_linked = 0;
    s->content_owned = 0;
    if (owned) (void)mk_content_record_free(&owned);
}

// "<prefix><number>", the request ids of REGISTER and HELLO.
std::string request_id(const char* prefix) {
    char id[64];
    // For example, prefix "hello" and number 12345 give "hello12345". The 64-byte buffer holds
    // either prefix plus the at most ten digits of a 32-bit value.
    std::snprintf(id, sizeof id, "%s%" PRIu32, prefix, mk_rand_next());
    return id;
}

// Deep copies of the credentials' extra elements, appended to the request.
mk_error append_extras(mk_xml_elem* request, const mk_credentials* c) {
    for (uint32_t i = 0; i < c->extra_count; ++i) {
        mk_xml_elem* copy = mk_xml_elem_copy(c->extras[i], 1);
        // When a copy fails, the copies appended before it stay in the request.
        if (!copy) return MK_ERR_XML_NOMEM;
        mk_xml_elem_append_child(request, copy);
    }
    return MK_OK;
}

// Unlinks an element from the tree it is in.
void unlink_from(mk_xml_elem* root, mk_xml_elem* element) {
    // Skips the case where the element is the root itself, which cannot be removed from its own
    // tree.
    if (root && element && root != element) (void)mk_xml_elem_remove_child(root, element, 0);
}

}  // namespace

// ---- configuration ----------------------------------------------------------------------------

void mk_online_config_clear(mk_online_config* config) {
    if (!config) return;
    // The whole structure is wiped with the secret routine, because it carries the proxy password.
    mk_secret_wipe(config, sizeof *config);
}

mk_error mk_online_config_get(const mk_online_session* session, mk_online_config* out) {
    if (!out) return MK_ERR_ONLINE_BAD_ARG;
    const mk_online_session* s = resolve(session);
    // The copy is by value and includes the proxy password text.
    if (!s) return MK_ERR_ONLINE_NOT_STARTED;
    *out = s->config;
    return MK_OK;
}

mk_error mk_online_config_set_id(mk_online_config* config, const char* id) {
    if (!config || !id) return MK_ERR_ONLINE_BAD_ARG;
    // Fifteen characters plus the terminator fill the 16-byte language field exactly; the text is
    // stored as the language.
    if (std::strlen(id) > 15) return MK_ERR_ONLINE_TOO_LONG;
    put_text(config->language, id);
    config->language_present = 1;
    return MK_OK;
}

mk_error mk_online_config_apply(mk_online_session* session, const mk_online_config* config) {
    if (!session) return MK_ERR_ONLINE_BAD_ARG;
    mk_online_config& c = session->config;
    // A null configuration is the only way to clear the session's configuration through this
    // function.
    if (!config) {
        mk_online_config_clear(&c);
        return MK_OK;
    }
    if (config->server_url_present) {
        put_field(c.server_url, config->server_url);
        c.server_url_present = 1;
    }
    for (int i = 0; i < 3; ++i) {
        if (config->options_present[i]) {
            c.options[i] = config->options[i];
            c.options_present[i] = 1;
        }
    }
    if (config->proxy_present) {
        put_field(c.proxy, config->proxy);
        c.proxy_present = 1;
        // A present proxy without a present user or password leaves the previous user or password
        // in place.
        if (config->proxy_user_present) {
            put_field(c.proxy_user, config->proxy_user);
            c.proxy_user_present = 1;
        }
        if (config->proxy_password_present) {
            put_field(c.proxy_password, config->proxy_password);
            c.proxy_password_present = 1;
        }
    }
    // The table pairs each destination field with its source of the same width, so copy_field
    // reads the source no further than that width.
    struct text_field {
        char* to;
        size_t width;
        const char* from;
        uint8_t present;
        uint8_t* to_present;
    } const texts[] = {
        {c.language, sizeof c.language, config->language, config->language_present, &c.language_present},
        {c.spoken_language, sizeof c.spoken_language, config->spoken_language,
         config->spoken_language_present, &c.spoken_language_present},
        {c.id4, sizeof c.id4, config->id4, config->id4_present, &c.id4_present},
        {c.id16, sizeof c.id16, config->id16, config->id16_present, &c.id16_present},
    };
    for (const text_field& t : texts) {
        if (!t.present) continue;
        copy_field(t.to, t.width, t.from, t.width);
        *t.to_present = 1;
    }
    // The switches have no present bytes, so every apply overwrites them, even when the other
    // fields are skipped.
    c.switch_popularity = config->switch_popularity;
    c.switch_link = config->switch_link;
    c.switch_extra = config->switch_extra;
    c.switch_followup = config->switch_followup;
    return MK_OK;
}

// ---- module -----------------------------------------------------------------------------------

mk_error mk_online_state() { return g_online.started ? MK_ERR_ONLINE_STARTED : MK_ERR_ONLINE_NOT_STARTED; }

mk_error mk_online_init(uint32_t, uint8_t online_switch, uint32_t) {
    // A second init is refused without touching the stored state.
    if (g_online.started) return MK_ERR_ONLINE_STARTED;
    g_online.started = true;
    g_online.online_switch = online_switch;
    // Each start resets the counter that callers reach through mk_online_lookup_counter.
    g_online.lookup_counter = 0;
    return MK_OK;
}

mk_error mk_online_shutdown() {
    // Only the flag is cleared. The default session stays until mk_online_session_destroy runs,
    // and that call needs the flag still set, so it must come first.
    g_online.started = false;
    return MK_OK;
}

// The counter is handed out by pointer, so callers read and update it in place.
uint32_t* mk_online_lookup_counter() { return &g_online.lookup_counter; }

mk_online_session* mk_online_default_session() { return g_online.default_session; }

// ---- sessions ---------------------------------------------------------------------------------

mk_error mk_online_session_create(uint32_t, const mk_online_config* config, mk_online_session** out) {
    if (!config) return MK_ERR_ONLINE_BAD_ARG;
    // With a null out the new session would become the default, so an existing default session is
    // reported as already started. This check runs before the started check.
    if (!out && g_online.default_session) return MK_ERR_ONLINE_STARTED;
    if (!g_online.started) return MK_ERR_ONLINE_NOT_STARTED;
    // The zeroed allocation leaves every pointer member null, so a failure part-way through meets
    // members that were never built still at zero.
    auto* s = static_cast<mk_online_session*>(mk_mem_calloc(sizeof(mk_online_session)));
    if (!s) return MK_ERR_ONLINE_NOMEM;
    mk_online_config_clear(&s->config);
    mk_error e = mk_online_config_apply(s, config);
    if (e == MK_OK) e = mk_reg_handle_open(&s->registration);
    // The descriptor is built after the configuration is applied, since it reads the proxy and
    // server URL from it.
    if (e == MK_OK) e = build_desc(s);
    if (e == MK_OK) {
        s->transport = static_cast<mk_transport_settings*>(mk_mem_calloc(sizeof(mk_transport_settings)));
        e = s->transport ? mk_online_transport_defaults(s->transport) : MK_ERR_ONLINE_NOMEM;
    }
    if (e != MK_OK) {
        // Release does not free the structure itself, so the free follows it.
        mk_online_session_release(s);
        mk_mem_free(s);
        return e;
    }
    if (out)
        *out = s;
    else
        g_online.default_session = s;
    return MK_OK;
}

mk_error mk_online_session_destroy(mk_online_session* session) {
    if (!g_online.started) return MK_ERR_ONLINE_NOT_STARTED;
    mk_online_session* s = resolve(session);
    // Destroying with no session and no default one is not an error.
    if (!s) return MK_OK;
    // The default pointer is dropped before the memory is freed, so it never refers to freed
    // memory.
    if (s == g_online.default_session) g_online.default_session = nullptr;
    mk_online_session_release(s);
    mk_mem_free(s);
    return MK_OK;
}

void mk_online_session_release(mk_online_session* s) {
    if (!s) return;
    // Main-exchange results go first, which also frees a content record the session owns.
    clear_main_results(s);
    free_tree(&s->followup_request);
    free_tree(&s->followup_answer);
    mk_str_free_secret(&s->link_data_source);
    mk_str_free_secret(&s->link_data_type);
    mk_str_free_secret(&s->selection1);
    mk_str_free_secret(&s->selection2);
    mk_transport_settings_destroy(&s->transport);
    mk_transport_settings_destroy(&s->exchange_settings);
    mk_credentials_free_ref(&s->exchange_credentials);
    mk_reg_handle_close(&s->registration);
    mk_transaction_free(&s->desc);
    mk_online_config_clear(&s->config);
}

mk_error mk_online_client_id(const mk_online_session* session, const char** out) {
    if (!out) return MK_ERR_ONLINE_BAD_ARG;
    const mk_online_session* s = resolve(session);
    // A session without a registration handle is reported the same way as a missing session.
    if (!s || !s->registration) return MK_ERR_ONLINE_NO_CLIENT_ID;
    return mk_reg_handle_current(s->registration, out);
}

mk_error mk_online_set_proxy(mk_online_session* session, const char* host, const char* user,
                             const char* password) {
    mk_online_session* s = resolve(session);
    if (!s) return MK_ERR_ONLINE_NOT_STARTED;
    mk_online_config& c = s->config;
    // The proxy and descriptor are dropped up front, so every path below leaves either the new
    // proxy or none. A null or empty host simply rebuilds the descriptor without a proxy.
    clear_proxy(&c);
    mk_transaction_free(&s->desc);
    mk_error refused = MK_OK;
    // The lengths are checked against the field widths before any copy. The password counts only
    // when a user is given, because it is stored only then.
    if (is_set(host)) {
        // Refused, never cut: a cut host or credentials would reach another proxy or account.
        if (std::strlen(host) > sizeof c.proxy - 1 ||
            (is_set(user) && std::strlen(user) > sizeof c.proxy_user - 1) ||
            (is_set(user) && is_set(password) && std::strlen(password) > sizeof c.proxy_password - 1)) {
            refused = MK_ERR_ONLINE_BAD_ARG;
        } else {
            put_text(c.proxy, host);
            c.proxy_present = 1;
            if (is_set(user)) {
                put_text(c.proxy_user, user);
                c.proxy_user_present = 1;
                if (is_set(password)) {
                    put_text(c.proxy_password, password);
                    c.proxy_password_present = 1;
                }
            }
        }
    }
    // A port or credential refusal surfaces from build_desc as the same bad-argument code as a
    // length refusal.
    mk_error e = refused != MK_OK ? refused : build_desc(s);
    // For example, "proxy:0" fails parse_port. The proxy is then cleared, the descriptor is
    // rebuilt without one, and the caller gets the bad-argument code. An out-of-memory result
    // keeps the stored proxy.
    if (e == MK_ERR_ONLINE_BAD_ARG) {
        // The front end expects no proxy after a refused one.
        clear_proxy(&c);
        mk_error rebuilt = build_desc(s);
        // A failed rebuild replaces the bad-argument result, since the session is then left
        // without a descriptor.
        if (rebuilt != MK_OK) return rebuilt;
    }
    return e;
}

mk_error mk_online_get_proxy(const mk_online_session* session, const char** out_host, const char** out_user,
                             const char** out_password) {
    if (!out_host || !out_user || !out_password) return MK_ERR_ONLINE_BAD_ARG;
    const mk_online_session* s = resolve(session);
    if (!s) return MK_ERR_ONLINE_NOT_STARTED;
    // The returned pointers point into the session's configuration and stay valid only until it
    // changes.
    const mk_online_config& c = s->config;
    *out_host = c.proxy_present ? c.proxy : nullptr;
    *out_user = c.proxy_user_present ? c.proxy_user : nullptr;
    *out_password = c.proxy_password_present ? c.proxy_password : nullptr;
    return MK_OK;
}

mk_error mk_online_user_transfer(mk_online_session* from, mk_online_session* to) {
    mk_online_session* source = resolve(from);
    mk_online_session* target = resolve(to);
    if (!source || !target) return MK_ERR_ONLINE_NOT_STARTED;
    if (!source->registration || !target->registration) return MK_ERR_ONLINE_BAD_ARG;
    // The same session is a no-op, but only after both handles have been checked.
    if (source == target) return MK_OK;
    mk_credentials* user = nullptr;
    mk_error e = mk_reg_handle_get_user(source->registration, &user);
    if (e != MK_OK) return e;
    if (target == g_online.default_session) {
        // Into the shared record: a handle on it without private credentials.
        mk_reg_handle shared{target->registration->shared, nullptr};
        e = mk_reg_handle_store_user(&shared, user);
    } else {
        e = mk_reg_handle_set_user(target->registration, user);
    }
    // The fetched credentials are released on both the success and the failure path.
    mk_credentials_free_ref(&user);
    return e;
}

// ---- requests ---------------------------------------------------------------------------------

mk_error mk_request_register(mk_xml_elem* requests, const char* ident, const mk_credentials* c) {
    if (!requests || !ident || !c) return MK_ERR_ONLINE_BAD_ARG;
    mk_xml_elem* request = nullptr;
    // The ident becomes the request id that mk_response_find later matches in the answer.
    mk_error e = mk_request_create(requests, "REGISTER", ident, nullptr, nullptr, "USER_ID", &request);
    // REGISTER carries only the client id, the client tag and the app version; no user or session
    // id is written.
    if (e == MK_OK)
        e = mk_credentials_write_xml(request, c->client_id, c->client_tag, nullptr, nullptr, nullptr,
                                     c->app_ver, nullptr);
    if (e == MK_OK) e = append_extras(request, c);
    return e;
}

mk_error mk_request_hello(mk_xml_elem* requests, const char* ident, const mk_credentials* c) {
    if (!requests || !ident || !c) return MK_ERR_ONLINE_BAD_ARG;
    mk_xml_elem* request = nullptr;
    mk_error e = mk_request_create(requests, "HELLO", ident, nullptr, "SESSION_ID", "SESSION_ID", &request);
    if (e == MK_OK)
        e = mk_credentials_write_xml(request, c->client_id, c->client_tag, c->user_id, c->user_tag, nullptr,
                                     c->app_ver, c->session_id);
    if (e == MK_OK) e = append_extras(request, c);
    return e;
}

mk_error mk_online_register(const mk_http_request_desc* desc, mk_transport_settings* settings,
                            mk_xml_elem** out_answer, mk_credentials* c) {
    if (!desc || !settings || !out_answer || !c) return MK_ERR_ONLINE_BAD_ARG;
    *out_answer = nullptr;
    mk_xml_elem* document = nullptr;
    // The REGISTER goes in its own document, separate from any request the caller is building.
    mk_error e = mk_requests_create(nullptr, nullptr, &document);
    if (e != MK_OK) return e;
    const std::string id = request_id("register");
    e = mk_request_register(document, id.c_str(), c);
    mk_xml_elem* answer = nullptr;
    if (e == MK_OK) e = mk_requests_send(desc, settings, document, &answer);
    // The document is freed whether or not the send succeeded.
    mk_xml_elem_free(document);
    *out_answer = answer;
    if (e != MK_OK) return e;

    mk_xml_elem* response = nullptr;
    uint32_t status = 0;
    e = mk_response_find(answer, &response, id.c_str(), &status);
    // When no matching RESPONSE is found, *out_answer still holds the whole answer tree.
    if (e != MK_OK) return e;
    const mk_xml_elem* user = mk_xml_elem_find_child(response, "USER");
    if (!user) return MK_ERR_PROTOCOL_MALFORMED;
    const char* user_id = mk_xml_elem_value(mk_xml_elem_find_child(user, "IDENT"));
    const char* user_tag = mk_xml_elem_value(mk_xml_elem_find_child(user, "IDENT_TAG"));
    if (is_set(user_id) && is_set(user_tag)) {
        // Both texts are copied before the old ones are freed, so a failed allocation leaves the
        // credentials unchanged. A USER lacking either text changes nothing.
        char* new_id = mk_str_dup(user_id);
        char* new_tag = mk_str_dup(user_tag);
        if (!new_id || !new_tag) {
            mk_str_free_secret(&new_id);
            mk_str_free_secret(&new_tag);
            return MK_ERR_PROTOCOL_NOMEM;
        }
        mk_str_free_secret(&c->user_id);
        mk_str_free_secret(&c->user_tag);
        c->user_id = new_id;
        c->user_tag = new_tag;
    }
    // The response is unlinked first so that freeing the rest of the answer does not free it as
    // well.
    unlink_from(answer, response);
    mk_xml_elem_free(answer);
    *out_answer = response;
    return MK_OK;
}

mk_error mk_response_take_session(mk_xml_elem* answer, const char* ident, mk_credentials* c,
                                  mk_xml_elem** out_response) {
    if (!answer || !ident || !c || !out_response) return MK_ERR_ONLINE_BAD_ARG;
    *out_response = nullptr;
    mk_xml_elem* response = nullptr;
    uint32_t status = 0;
    mk_error e = mk_response_find(answer, &response, ident, &status);
    // With no matching RESPONSE, the result of the lookup is returned and *out_response stays
    // null.
    if (!response) return e;
    // The RESPONSE is detached even when its status is a failure, so the caller can read why.
    unlink_from(answer, response);
    *out_response = response;
    const char* session_id = mk_xml_elem_value(mk_xml_elem_find_child(response, "SESSION_ID"));
    // An empty or absent SESSION_ID keeps the previous session id.
    if (is_set(session_id) && !dup_into(&c->session_id, session_id)) return MK_ERR_PROTOCOL_NOMEM;
    // The lookup's result is returned even after a successful detach and session-id update.
    return e;
}

mk_error mk_online_transact(const mk_http_request_desc* desc, mk_transport_settings* settings,
                            mk_credentials* c, mk_xml_elem* request, mk_xml_elem** out_answer) {
    // *out_answer is nulled before the other checks, so any later return leaves it defined.
    if (!out_answer) return MK_ERR_PROTOCOL_BAD_ARG;
    *out_answer = nullptr;
    if (!desc || !settings || !c) return MK_ERR_PROTOCOL_BAD_ARG;
    if (!mk_credentials_has_user(c)) {
        mk_xml_elem* registered = nullptr;
        // Registration fills in the user the HELLO below needs. On failure, its answer is handed
        // to the caller instead of the transaction's.
        mk_error e = mk_online_register(desc, settings, &registered, c);
        if (e != MK_OK) {
            *out_answer = registered;
            return e;
        }
        mk_xml_elem_free(registered);
    }
    const std::string id = request_id("hello");
    mk_xml_elem* own = nullptr;
    // A caller's document is sent as given and keeps the appended HELLO; only a document made here
    // is freed after the send.
    mk_xml_elem* document = request;
    if (!document) {
        mk_error e = mk_requests_create(nullptr, nullptr, &own);
        if (e != MK_OK) return e;
        document = own;
    }
    mk_error e = mk_request_hello(document, id.c_str(), c);
    mk_xml_elem* answer = nullptr;
    if (e == MK_OK) e = mk_requests_send(desc, settings, document, &answer);
    mk_xml_elem_free(own);
    if (e != MK_OK) {
        *out_answer = answer;
        return e;
    }
    mk_xml_elem* handshake = nullptr;
    // HELLO has its own id, separate from the request elements the caller added, so the handshake
    // RESPONSE is found and detached by that id.
    e = mk_response_take_session(answer, id.c_str(), c, &handshake);
    // On success the handshake RESPONSE is dropped and the rest of the answer goes to the caller.
    if (e == MK_OK && handshake) {
        mk_xml_elem_free(handshake);
        *out_answer = answer;
        return MK_OK;
    }
    // The handshake's own answer says why; the rest of the tree goes.
    mk_xml_elem_free(answer);
    *out_answer = handshake;
    // A missing handshake RESPONSE with a success status is still a failure.
    return e != MK_OK ? e : MK_ERR_PROTOCOL_NOT_FOUND;
}

// ---- exchange ---------------------------------------------------------------------------------

mk_error mk_online_exchange_prepare(mk_online_session* s, bool followup) {
    if (!s) return MK_ERR_ONLINE_BAD_ARG;
    free_tree(&s->followup_request);
    free_tree(&s->followup_answer);
    // Language texts are passed only when present; otherwise null goes to the document creation.
    const char* language = s->config.language_present ? s->config.language : nullptr;
    const char* spoken = s->config.spoken_language_present ? s->config.spoken_language : nullptr;
    mk_error e;
    if (followup) {
        e = mk_requests_create(language, spoken, &s->followup_request);
    } else {
        // A follow-up keeps the main results, whose borrowed pointers it may still read; only a
        // main exchange clears them.
        clear_main_results(s);
        e = mk_requests_create(language, spoken, &s->request);
    }
    if (e != MK_OK) return e;
    // The previous exchange copies are dropped before new ones are taken, so each exchange starts
    // from the session's current transport settings and user.
    mk_transport_settings_destroy(&s->exchange_settings);
    mk_credentials_free_ref(&s->exchange_credentials);
    e = mk_transport_settings_copy(s->transport, &s->exchange_settings);
    if (e == MK_OK) e = mk_reg_handle_get_user(s->registration, &s->exchange_credentials);
    return e;
}

mk_error mk_online_exchange(mk_online_session* s, bool may_drop_user, bool followup) {
    if (!s || !s->exchange_settings || !s->exchange_credentials) return MK_ERR_ONLINE_BAD_ARG;
    // The follow-up and the main exchange use separate slots, so a follow-up never replaces the
    // main answer.
    mk_xml_elem** document_slot = followup ? &s->followup_request : &s->request;
    mk_xml_elem** answer_slot = followup ? &s->followup_answer : &s->answer;
    mk_xml_elem* document = *document_slot;
    free_tree(answer_slot);
    mk_credentials* c = s->exchange_credentials;
    // This is decided before the first transaction, which may register a user. A user registered
    // in this same exchange is therefore never dropped.
    const bool may_drop = may_drop_user && (c->user_id || c->user_tag);

    mk_xml_elem* answer = nullptr;
    mk_error e = mk_online_transact(&s->desc, s->exchange_settings, c, document, &answer);
    // A cancel is returned without a repeat.
    if (e != MK_OK && e != MK_ERR_ONLINE_CANCELLED) {
        // The HELLO appended by the first attempt is removed so the repeat can append a fresh one
        // with a new id. A null document was made inside the transaction and has nothing to
        // remove.
        mk_error removed = document ? mk_requests_remove_hello(document) : MK_OK;
        if (removed != MK_OK) {
            free_tree(&s->error_answer);
            s->error_answer = answer;
            return removed;
        }
        free_tree(&answer);
        if (mk_err_code(e) == k_service_code_50006 && may_drop) {
            // The service no longer knows the user: the repeat registers a new one.
            mk_str_free_secret(&c->user_id);
            mk_str_free_secret(&c->user_tag);
        }
        // With the user dropped, this repeat finds no user and registers a new one before its
        // HELLO.
        e = mk_online_transact(&s->desc, s->exchange_settings, c, document, &answer);
    }
    // A failed exchange replaces the previous error answer; a successful one leaves it in place.
    if (e != MK_OK) {
        free_tree(&s->error_answer);
        s->error_answer = answer;
    } else {
        *answer_slot = answer;
    }
    return e;
}

mk_error mk_online_after_exchange(mk_online_session* s) {
    if (!s || !s->exchange_settings || !s->exchange_credentials) return MK_ERR_ONLINE_BAD_ARG;
    // The exchange's credentials may carry a new user or session id, and this stores them into the
    // registration.
    mk_error e = mk_reg_handle_store_user(s->registration, s->exchange_credentials);
    if (e != MK_OK) return e;
    // The settings are replaced only when the exchange's copy differs. The copy is made before the
    // old settings are destroyed, so a failed copy keeps them.
    if (mk_transport_settings_equal(s->exchange_settings, s->transport)) return MK_OK;
    mk_transport_settings* kept = nullptr;
    e = mk_transport_settings_copy(s->exchange_settings, &kept);
    if (e != MK_OK) return e;
    mk_transport_settings_destroy(&s->transport);
    s->transport = kept;
    return MK_OK;
}

// ---- start-up rows ----------------------------------------------------------------------------

namespace {

mk_error registration_start(const mk_init_params* list) {
    return mk_registration_init(mk_init_param_value(list, MK_PARAM_CLIENT_ID),
                                mk_init_param_value(list, MK_PARAM_CLIENT_TAG),
                                mk_init_param_value(list, MK_PARAM_REGISTRATION_PATH));
}

mk_error online_start(const mk_init_params* list) {
    // The start-up runs this row only when the online switch (62) is TRUE.
    mk_error e = mk_online_init(0, 1, 0);
    if (e != MK_OK) return e;
    mk_online_config config;
    mk_online_config_clear(&config);
    const char* proxy = mk_init_param_value(list, MK_PARAM_PROXY_HOST);
    // The proxy user and password are read only when a proxy host was given.
    if (proxy) {
        e = mk_config_copy_string(proxy, config.proxy, sizeof config.proxy, &config.proxy_present);
        if (e == MK_OK)
            e = mk_config_copy_string(mk_init_param_value(list, MK_PARAM_PROXY_USER), config.proxy_user,
                                      sizeof config.proxy_user, &config.proxy_user_present);
        if (e == MK_OK)
            e = mk_config_copy_string(mk_init_param_value(list, MK_PARAM_PROXY_PASSWORD),
                                      config.proxy_password, sizeof config.proxy_password,
                                      &config.proxy_password_present);
    }
    const char* short_id = mk_init_param_value(list, MK_PARAM_SHORT_ID);
    // An id longer than 15 characters fails the start.
    if (e == MK_OK && short_id) e = mk_online_config_set_id(&config, short_id);
    uint8_t option = 0, present = 0;
    if (e == MK_OK)
        e = mk_config_parse_bool(mk_init_param_value(list, MK_PARAM_OPTION_SWITCH), &option, &present);
    if (e == MK_OK) {
        // The extra and follow-up switches follow the option parameter only when it is present and
        // true. Link is always on, and popularity stays off from the clear above.
        config.switch_extra = config.switch_followup = present && option ? 1 : 0;
        config.switch_link = 1;
        // A null out makes this session the default one.
        e = mk_online_session_create(0, &config, nullptr);
    }
    // The local configuration holds a password copy, so it is wiped; the session keeps its own
    // copy.
    mk_online_config_clear(&config);
    return e;
}

mk_error online_stop() {
    (void)mk_online_session_destroy(nullptr);
    // The session is destroyed first because destruction refuses to run once the module is marked
    // stopped.
    return mk_online_shutdown();
}

mk_error reg_settings_start(const mk_init_params* list) {
    // Fields are positional: client id, client tag, registration path, then short id.
    mk_reg_settings_params p{
        mk_init_param_value(list, MK_PARAM_CLIENT_ID), mk_init_param_value(list, MK_PARAM_CLIENT_TAG),
        mk_init_param_value(list, MK_PARAM_REGISTRATION_PATH), mk_init_param_value(list, MK_PARAM_SHORT_ID)};
    return mk_reg_settings_init(&p);
}

}  // namespace

mk_error mk_online_install_modules() {
    // Installation stops at the first slot that fails, and the slots after it are not set.
    mk_error e =
        mk_kit_set_module(MK_SLOT_REGISTRATION, nullptr, registration_start, mk_registration_shutdown);
    if (e == MK_OK) e = mk_kit_set_module(MK_SLOT_ONLINE, mk_online_state, online_start, online_stop);
    if (e == MK_OK)
        e = mk_kit_set_module(MK_SLOT_REG_SETTINGS, nullptr, reg_settings_start, mk_reg_settings_shutdown);
    return e;
}
