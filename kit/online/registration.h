// Who the client and the user are: credentials, registration handles, the registration file and
// the client settings store.
//
// The registration module (codes of module 0x31) keeps the shared credentials: the client id and
// tag it was started with, the user the service issued, the last session id, and the client
// identification element (COMPONENT) sent with every HELLO and REGISTER. They are read from and
// written to the registration file, an XML document with root VALIDATION that is kept read-only.
// A file that cannot be parsed, has invalid texts or belongs to another client is moved aside to
// "error.reg" in its folder and a new user is registered at the next lookup.
//
// The client settings store (module 0x30) keeps copies of the identification it was started with;
// nothing else reads them.
#pragma once

#include <cstdint>

#include "kit/runtime/error.h"
#include "kit/runtime/xml.h"

constexpr mk_error MK_ERR_REGSET_NOMEM = 0x90300001;
constexpr mk_error MK_ERR_REGSET_BAD_ARG = 0x90300004;
constexpr mk_error MK_ERR_REGSET_STARTED = 0x90300005;
constexpr mk_error MK_ERR_REGSET_NOT_STARTED = 0x90300006;
constexpr mk_error MK_ERR_REGSET_NO_ID = 0x903004b9;
constexpr mk_error MK_ERR_REGSET_NO_TAG = 0x903004ba;
// The credentials records answer the online protocol module's codes (MK_ERR_PROTOCOL_*).

// The identity sent with every request. Six owned texts (each may be null) and the extra elements
// copied into every HELLO and REGISTER (here only COMPONENT).
struct mk_credentials {
    char* client_id;
    char* client_tag;
    char* user_id;
    char* user_tag;
    char* app_ver;
    char* session_id;
    uint32_t extra_count;
    mk_xml_elem** extras;
};

// A session's view of the registration: the shared record of the registration module (not owned),
// and private credentials (owned) for a session that must not change the shared record. The
// current registration is the private one when set, else the shared one.
struct mk_reg_handle {
    mk_credentials* shared;
    mk_credentials* private_credentials;
};

// Identification handed to the client settings store at start-up.
struct mk_reg_settings_params {
    const char* client_id;
    const char* client_tag;
    const char* path;      // registration file; null: "reg.xml"
    const char* short_id;  // start-up parameter 61; may be null
};

// A valid UTF-8 text: lead bytes open one to five continuation bytes.
bool mk_utf8_check(const char* text);

// A new record with copies of the given texts (null stays null); out of memory 0x90170001.
mk_error mk_credentials_create(const char* client_id, const char* client_tag, const char* user_id,
                               const char* user_tag, const char* app_ver, const char* session_id,
                               mk_credentials** out);
// Deep copy including the extra elements into a new record; *out must be null (0x90170004).
mk_error mk_credentials_clone(const mk_credentials* from, mk_credentials** out);
// Copies the six texts (not the extra elements) into `to`, replacing its texts; 0x90310001.
mk_error mk_credentials_copy(mk_credentials* to, const mk_credentials* from);
// Frees all texts and the extra elements; the record stays.
void mk_credentials_clear(mk_credentials* credentials);
// Clears and frees the record; *credentials becomes null.
void mk_credentials_free_ref(mk_credentials** credentials);
bool mk_credentials_has_user(const mk_credentials* credentials);  // user id and tag both set
// *out_equal: APP_VER, client id and tag, the session id when asked, user id and tag equal (two
// nulls equal), and the extra elements equal in number and structure.
mk_error mk_credentials_equal(const mk_credentials* a, const mk_credentials* b, bool compare_session,
                              bool* out_equal);
// Appends CLIENT (with a client id), USER (with a user id; TYPE when given) and SESSION_ID (when
// known) to parent, as in HELLO requests and the registration file.
mk_error mk_credentials_write_xml(mk_xml_elem* parent, const char* client_id, const char* client_tag,
                                  const char* user_id, const char* user_tag, const char* user_type,
                                  const char* app_ver, const char* session_id);
// Reads CLIENT/IDENT, CLIENT/IDENT_TAG, CLIENT/APP_VER, USER/IDENT, USER/IDENT_TAG, SESSION_ID of
// a VALIDATION tree into an empty record.
mk_error mk_credentials_read_xml(const mk_xml_elem* tree, mk_credentials* credentials);
// Writes the registration file (temporary file, fsync, rename; then read-only).
mk_error mk_credentials_write_validation(const mk_credentials* credentials, const char* path);
// True when client id and tag are set, the user is both set or both missing, and every text is
// valid UTF-8.
bool mk_credentials_check_utf8(const mk_credentials* credentials);

// COMPONENT NAME="host-client" VERSION="1" { CLIENT { IDENT, IDENT_TAG, APP_VER when given } }.
mk_error mk_client_component_build(const char* client_id, const char* client_tag, const char* app_ver,
                                   mk_xml_elem** out);

// A new handle on the shared credentials; registration not started 0x90310006.
mk_error mk_reg_handle_open(mk_reg_handle** out);
// Frees the private credentials and the handle; *handle becomes null.
void mk_reg_handle_close(mk_reg_handle** handle);
// Deep copy of the current registration into *out (null first).
mk_error mk_reg_handle_get_user(const mk_reg_handle* handle, mk_credentials** out);
// Stores a changed user (compared without the session id) into the private credentials, or into
// the shared ones and then the registration file. Only the six texts are taken, so the shared
// record carries no COMPONENT after a stored change.
mk_error mk_reg_handle_store_user(mk_reg_handle* handle, const mk_credentials* credentials);
// Sets the private credentials by deep copy; already set 0x90310004.
mk_error mk_reg_handle_set_user(mk_reg_handle* handle, const mk_credentials* credentials);
// The client id of the current registration (borrowed); none 0x90310244.
mk_error mk_reg_handle_current(const mk_reg_handle* handle, const char** out_client_id);

// The user registration. Loads the registration file (path null: "reg.xml"); a kit file-system
// failure while loading ends the start and keeps the file.
mk_error mk_registration_init(const char* client_id, const char* client_tag, const char* path);
mk_error mk_registration_shutdown();

// The client settings store.
mk_error mk_reg_settings_init(const mk_reg_settings_params* params);
mk_error mk_reg_settings_shutdown();
