// The online transport: one XML request document posted over HTTP, one XML answer document read
// back (codes of module 0x17).
//
// A request body may be compressed ("mk-zip") and is enciphered under the service's key; the
// "X-MK-" header lines announce protocol, compression and encryption, and offer the client's own
// public key so that the service can encipher its answer. The service's key comes from a key
// agreement (a POST without body) the first time encryption is wanted without a known key, and
// from any answer that announces a new one. An answer rejected for its key is sent once more.
//
// Every function here runs on the search worker; nothing is locked.
#pragma once

#include <cstdint>

#include "kit/runtime/error.h"
#include "kit/runtime/http.h"
#include "kit/runtime/xml.h"

struct mk_online_session;

constexpr mk_error MK_ERR_TRANSPORT_DEFAULTS_OTHERS = 0x90060001;  // no memory for the other defaults
constexpr mk_error MK_ERR_TRANSPORT_NOT_PROTOCOL = 0x9017012c;     // no X-MK-Protocol, or a bad line
constexpr mk_error MK_ERR_TRANSPORT_NO_KEY = 0x90170496;           // key agreement without cipher/key
constexpr mk_error MK_ERR_TRANSPORT_KEY_REFUSED = 0x90170501;      // service rejected or used a wrong key
constexpr mk_error MK_ERR_TRANSPORT_CRYPT_CKSUM = 0x90170542;
constexpr mk_error MK_ERR_TRANSPORT_ZIP_CKSUM = 0x90170543;
constexpr mk_error MK_ERR_TRANSPORT_ERROR_DOC = 0x9017054a;  // any other "mkep" error document
constexpr mk_error MK_ERR_CHECKSUM_BAD_ARG = 0x90160004;
constexpr mk_error MK_ERR_CHECKSUM_NOMEM = 0x90160001;

// The transport state of a session: sixteen owned texts (null = unset). The same layout holds the
// values parsed from an answer's header lines; such a parsed record points into the header text
// and must never be freed with mk_transport_settings_free.
struct mk_transport_settings {
    char* protocol;                // X-MK-Protocol
    char* protocol_version;        //   its version=
    char* compression;             // X-MK-Compression: compressor of the request body
    char* compression_cksum_type;  //   cksum-type=
    char* compression_cksum;       //   cksum=
    char* compression_accept;      // X-MK-Compression-Accept (not parsed from answers)
    char* encryption;              // X-MK-Encryption: cipher of the request body
    char* encryption_version;      //   version= (not parsed)
    char* encryption_key;          //   key=: the service's key text
    char* encryption_cksum_type;   //   cksum-type=
    char* encryption_cksum;        //   cksum=
    char* encryption_accept;       // X-MK-Encryption-Accept: cipher wanted for answers
    char* accept_version;          //   version= (not parsed)
    char* accept_key;              //   key=: the client's own public key text
    char* private_key;             // the client's own private key text; never sent
    char* status_text;             // parsed answers only: status line after its first blank
};

// A session's request descriptor. Every text is owned; the body only while a request is in flight.
struct mk_http_request_desc {
    char* method;  // "POST"
    uint8_t* body;
    uint32_t body_length;
    char* proxy_host;      // proxy text up to its first ':'; null without a proxy
    uint16_t proxy_port;   // after the ':'; 0 when absent (the HTTP layer then uses 80)
    char* proxy_user;      // only with a proxy host
    char* proxy_password;  // only with a proxy host
    char* user_agent;      // "vUVOV Online Protocol"
    char* content_type;    // "application/x-mk-message"
    char* header_text;     // X-MK- lines of the request in flight
    char* url;             // fixed server URL of the configuration, else built per lookup
};

// One HTTP answer: the header text (status line and header lines, each ending CR LF) and the body.
struct mk_transport_answer {
    char* header_text;
    uint8_t* body;
    uint32_t body_length;
};

// Fills an empty record (every field null) with the defaults of a new session: mksp version 2,
// compression accept mk-zip, encryption and encryption accept mk-crypt-4 version 1. On failure the
// record is emptied again: 0x90310001 while setting protocol or version, 0x90060001 later.
mk_error mk_online_transport_defaults(mk_transport_settings* settings);
// Deep copy into a new record (free with mk_transport_settings_destroy). *out must be null
// (0x90170004); out of memory 0x90170001.
mk_error mk_transport_settings_copy(const mk_transport_settings* from, mk_transport_settings** out);
// Equal in every compared field (two nulls equal, texts case-sensitive). Compared in the order
// accept key, encryption accept, encryption key, encryption, private key, protocol, protocol
// version, compression, compression cksum, compression accept, encryption cksum-type, encryption
// cksum, status text; the two version parameters and compression cksum-type are not compared.
bool mk_transport_settings_equal(const mk_transport_settings* a, const mk_transport_settings* b);
// Frees every field (key texts wiped first) and leaves the record empty.
void mk_transport_settings_free(mk_transport_settings* settings);
// Frees the fields and the record made by mk_transport_settings_copy; *settings becomes null.
void mk_transport_settings_destroy(mk_transport_settings** settings);

// Frees the descriptor's texts and body (the proxy password wiped first), zeroes length and port.
void mk_transaction_free(mk_http_request_desc* desc);
void mk_transport_answer_free(mk_transport_answer* answer);

// Sets the descriptor's URL to "http://c<client id>.<service>[.<operation>]<suffix>:80/mksp/1.0"
// (setting "online_host_suffix"; a null service is written "null"). Lookups call it only when the
// configuration has no server URL, which the descriptor then holds instead. No registration handle
// 0x90310004, no client id 0x90310244, suffix not configured: the settings' code.
mk_error mk_online_build_url(mk_online_session* session, const char* service, const char* operation);

// The X-MK- header lines of the settings, each ending CR LF (mk_mem_free).
mk_error mk_transport_write_headers(const mk_transport_settings* settings, char** out_text);
// Reads header lines up to the first empty line into *out (cleared first). The text is cut in
// place and the fields point into it. A line without ':' that does not start with "HTTP" is
// 0x9017012c. An accept line's non-empty "rnd=" is mixed into the random pool.
mk_error mk_transport_parse_headers(char* header_text, mk_transport_settings* out);
// "checksum type mk-crc32" / "mk-md5" / "unknown checksum type" (mk_mem_free); the bytes do not
// enter it. Null body, zero length or null out 0x90160004.
mk_error mk_transport_checksum_text(const char* type, const uint8_t* body, uint32_t length, char** out_text);
// Compresses and enciphers a copy of the body as the settings ask (computed checksum texts go into
// the settings' cksum fields), then writes the header lines. Without a body only the lines.
mk_error mk_transport_prepare_body(mk_transport_settings* settings, char** out_header_text,
                                   const uint8_t* body, uint32_t length, uint8_t** out_body,
                                   uint32_t* out_length);
// Classifies an answer from its parsed headers: 0 for a protocol answer; 0x90080128 / 0x90080129 /
// 0x9017012c without X-MK-Protocol; for an "mkep" error document (read by its length) 0x90170501
// when it names X-MK-Encryption with code 50003, else 0x9017054a.
mk_error mk_transport_check_status(const mk_transport_settings* parsed, const uint8_t* body, uint32_t length);
// Checks, deciphers and decompresses an answer body in place; the body then ends with an uncounted
// NUL. A key the answer announces is taken into the settings before the status check.
mk_error mk_transport_read_answer(mk_transport_answer* answer, mk_transport_settings* settings);
// Makes the client's own key material for the accept cipher unless a private key is set.
mk_error mk_transport_make_keypair(mk_transport_settings* settings);
// Asks the service for its key (POST without body) and takes it into the settings. On a status
// failure the answer body is handed out when asked for.
mk_error mk_transport_key_agreement(mk_transport_settings* settings, const mk_http_request_desc* desc,
                                    uint8_t** out_body, uint32_t* out_length);
// One HTTP exchange of a body, with the key agreement when needed. Polls the online cancel slot
// before and after (0x90310013). The answer body (uncounted NUL at its end) is handed out whenever
// there is one, also with an error.
mk_error mk_transport_send(const mk_http_request_desc* desc, mk_transport_settings* settings,
                           const uint8_t* body, uint32_t length, uint8_t** out_body, uint32_t* out_length);
// Sends one request document and parses the answer document into *out_answer (null first). A
// rejected key (0x90170501) is sent once more; an answer without body is 0x90170281.
mk_error mk_requests_send(const mk_http_request_desc* desc, mk_transport_settings* settings,
                          const mk_xml_elem* request, mk_xml_elem** out_answer);

// The HTTP exchange under the transport, with mk_http_fetch's contract. Tests and fuzz targets
// install a scripted one; null puts mk_http_fetch back.
typedef mk_error (*mk_transport_fetch_fn)(void* context, const mk_http_settings* settings, const char* url,
                                          uint8_t** out_body, uint32_t* out_body_length,
                                          char** out_header_text);
void mk_transport_set_fetch(mk_transport_fetch_fn fetch, void* context);
