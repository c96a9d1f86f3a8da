// The online session and module (codes of module 0x31): the configuration a session was made with,
// its transport state and registration, the exchange of one request document with its single
// repeat, and the protocol transaction around every request (REGISTER when no user is known, the
// HELLO handshake, the session id of the answer).
//
// The online module keeps one default session; the cover fetch makes short-lived ones. Everything
// runs on the search worker; nothing is locked.
#pragma once

#include <cstdint>

#include "kit/online/registration.h"
#include "kit/online/transport.h"
#include "kit/runtime/error.h"
#include "kit/runtime/xml.h"

struct mk_content_record;

constexpr mk_error MK_ERR_ONLINE_TOO_LONG = 0x90310007;
constexpr mk_error MK_ERR_ONLINE_CANCELLED = 0x90310013;

// The online configuration, passed by value. Each field has a present byte (1 = set); only present
// fields are applied. Texts hold at most their width minus one characters.
struct mk_online_config {
    char server_url[255];
    uint8_t server_url_present;
    uint32_t options[3];  // carried into the content download settings; nothing reads them
    uint8_t options_present[3];
    char proxy[255];  // host, optionally ":port"
    uint8_t proxy_present;
    char proxy_user[255];
    uint8_t proxy_user_present;
    char proxy_password[255];
    uint8_t proxy_password_present;
    char language[16];  // LANG of FORMAT
    uint8_t language_present;
    char spoken_language[16];  // SPOKEN_LANG of FORMAT
    uint8_t spoken_language_present;
    char id4[4];  // copied with the configuration; nothing reads it
    uint8_t id4_present;
    char id16[16];  // copied with the configuration; nothing reads it
    uint8_t id16_present;
    uint8_t switch_popularity;  // add POPULARITY to each lookup
    uint8_t switch_link;        // add LINK
    uint8_t switch_extra;       // add EXTRA
    uint8_t switch_followup;    // allow the AUDIO_WORK follow-up
};

// One lookup session. Elements marked "borrowed" point into the answer tree of the main exchange.
struct mk_online_session {
    mk_online_config config;
    mk_transport_settings* transport;  // owned
    mk_reg_handle* registration;       // owned
    mk_xml_elem* answer;               // main exchange: answer tree, owned
    mk_xml_elem* request;              // main exchange: request document, owned
    uint8_t lookup_kind;               // 1 album, 2 DVD
    uint32_t dvd_words[3];
    mk_xml_elem* main_response;  // borrowed
    uint32_t match_words[2];
    char* link_data_source;
    char* link_data_type;
    mk_xml_elem* link_response;        // borrowed
    mk_xml_elem* popularity_response;  // borrowed
    mk_xml_elem* extra_response;       // borrowed
    mk_xml_elem* followup_request;     // owned
    mk_xml_elem* followup_answer;      // owned
    char* match_tui_id;                // owned texts of the match last read
    char* match_tui_tag;
    char* match_value1;
    char* match_value2;
    char* selection1;
    char* selection2;
    uint32_t lookup_status;
    char* listset_idstr;  // list-set update of the last answer
    char* listset_filemd5;
    uint32_t listset_filesize;
    char* toc_text;  // TOC text of the last TOC lookup, owned
    mk_content_record* content_link;
    uint8_t content_linked;
    uint8_t content_owned;
    mk_http_request_desc desc;
    mk_transport_settings* exchange_settings;  // copy used by the running exchange, owned
    mk_credentials* exchange_credentials;      // copy used by the running exchange, owned
    mk_xml_elem* error_answer;                 // answer of the last failed exchange, owned
};

// Clears every text, present byte and switch.
void mk_online_config_clear(mk_online_config* config);
// Copies the configuration of the session (null: the default session; none 0x90310006) out.
mk_error mk_online_config_get(const mk_online_session* session, mk_online_config* out);
// Sets the language: null 0x90310004, longer than 15 characters 0x90310007.
mk_error mk_online_config_set_id(mk_online_config* config, const char* id);
// Null config clears the session's configuration; else copies each present field (proxy user and
// password only with a present proxy) and always the four switches. The request descriptor is
// built from it when the session is made and by mk_online_set_proxy.
mk_error mk_online_config_apply(mk_online_session* session, const mk_online_config* config);

// Module start and stop.
mk_error mk_online_state();  // 0x90310005 started, 0x90310006 stopped
mk_error mk_online_init(uint32_t ignored, uint8_t online_switch, uint32_t ignored2);
mk_error mk_online_shutdown();
// The lookup counter (0..19) of the list-set check.
uint32_t* mk_online_lookup_counter();
// The default session, or null.
mk_online_session* mk_online_default_session();

// A new session with the configuration applied, a registration handle, the request descriptor and
// default transport settings. A null out makes it the default session (one exists already
// 0x90310005). Missing config 0x90310004; module not started 0x90310006.
mk_error mk_online_session_create(uint32_t ignored, const mk_online_config* config, mk_online_session** out);
// Releases and frees the given session, or the default one (none: 0).
mk_error mk_online_session_destroy(mk_online_session* session);
// Frees everything the session owns; the linked content record only when the session owns it.
void mk_online_session_release(mk_online_session* session);

// The client id of the current registration (borrowed); none 0x90310244.
mk_error mk_online_client_id(const mk_online_session* session, const char** out);
// Replaces the proxy (host[:port], absent port 80), user (only with a host) and password (only with
// a user) and rebuilds the descriptor. A host over 254 characters, a port that is not 1..65535 or
// credentials too long for a request are refused with 0x90310004 and the proxy is cleared.
mk_error mk_online_set_proxy(mk_online_session* session, const char* host, const char* user,
                             const char* password);
// Borrowed pointers to the proxy texts, null where not present; a null out 0x90310004.
mk_error mk_online_get_proxy(const mk_online_session* session, const char** out_host, const char** out_user,
                             const char** out_password);
// Copies the current user of `from` to `to`: into the shared record (and the file) when `to` is the
// default session, else as its private credentials. Null means the default session.
mk_error mk_online_user_transfer(mk_online_session* from, mk_online_session* to);

// The REGISTER request element for the credentials, appended to `requests`.
mk_error mk_request_register(mk_xml_elem* requests, const char* ident, const mk_credentials* credentials);
// Registers a new user: sends a REGISTER document; a USER with IDENT and IDENT_TAG becomes the
// credentials' user. *out_answer receives the RESPONSE (owned by the caller).
mk_error mk_online_register(const mk_http_request_desc* desc, mk_transport_settings* settings,
                            mk_xml_elem** out_answer, mk_credentials* credentials);
// The HELLO request element for the credentials, appended to `requests`.
mk_error mk_request_hello(mk_xml_elem* requests, const char* ident, const mk_credentials* credentials);
// Unlinks the RESPONSE with the handshake id from the answer into *out_response (null when none);
// its SESSION_ID text replaces the credentials' session id. The result is that of the RESPONSE's
// code (0 when absent).
mk_error mk_response_take_session(mk_xml_elem* answer, const char* ident, mk_credentials* credentials,
                                  mk_xml_elem** out_response);
// One protocol transaction: REGISTER first when the credentials hold no user, then the request
// document (null: a new one) with HELLO appended. On success *out_answer is the answer tree; on a
// failure the answer tree that exists (or the handshake RESPONSE).
mk_error mk_online_transact(const mk_http_request_desc* desc, mk_transport_settings* settings,
                            mk_credentials* credentials, mk_xml_elem* request, mk_xml_elem** out_answer);

// Before an exchange: clears what the last main (or follow-up) exchange left, makes the new
// request document, and copies the transport settings and the registration for the exchange.
mk_error mk_online_exchange_prepare(mk_online_session* session, bool followup);
// Runs the transaction of the prepared document, repeated once on failure (never after a cancel);
// a 50006 failure drops the user first when allowed. A final failure keeps the answer as the
// session's error answer.
mk_error mk_online_exchange(mk_online_session* session, bool may_drop_user, bool followup);
// After a successful exchange: stores the exchange registration and keeps the exchange settings.
mk_error mk_online_after_exchange(mk_online_session* session);

// Installs the start-up rows of the user registration, the online module with its default session,
// and the client settings store.
mk_error mk_online_install_modules();
