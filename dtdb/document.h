// The request and reply documents of the secondary title service.
//
// The request is one line of Shift-JIS XML ("DataRequest") appended to the service URL after "?".
// Six element texts of it are protected (enc-1, Base64, entity escape) and everything from the XML
// declaration on is form-escaped before it is posted. The reply is read as zero-terminated text,
// status line and header lines included, and its enciphered element texts are decoded one by one
// into the result slots.
#pragma once

#include <cstdint>

#include "dtdb/client.h"

// The document's work buffer: a document must stay under this many characters.
constexpr uint32_t DTDB_DOCUMENT_CAPACITY = 1024;
// "http://" + host + DTDB_SERVICE_PATH must stay under this many characters.
constexpr uint32_t DTDB_URL_PREFIX_LIMIT = 256;
constexpr char DTDB_SERVICE_PATH[] = "/dtdb/site/adr.asp";

// Largest raw (still protected) reply values, and the buffer that holds a record value.
constexpr uint32_t DTDB_RAW_VALUE_LIMIT = 267;
constexpr uint32_t DTDB_RAW_RECORD_LIMIT = 479;

// The identities a request carries.
struct dtdb_request_ids {
    const char* product;     // product identifier
    const char* unit_id;     // the unit id of the current export file
    const char* client_key;  // client-key prefix followed by the unit id
};

// True when a text may stand in the request as it is: no ' \ < > &, no byte below 0x20, no 0x7F.
// Bytes from 0x80 up are kept.
bool dtdb_text_is_safe(const char* text);

// Builds the document into a new text (mk_plat_alloc). 1 for a null argument or a document of
// DTDB_DOCUMENT_CAPACITY characters or more; 2 when memory runs out.
int dtdb_build_request(const dtdb_request_ids& ids, const char* album_id, char** document, uint32_t* length);

bool dtdb_url_fits(const char* host);
// "http://" + host + DTDB_SERVICE_PATH + "?" + document into a new text; 1 when the prefix does not
// fit, 2 when memory runs out.
int dtdb_build_url(const char* host, const char* document, uint32_t length, char** url);

// One row of the element protection table; the table ends with a row whose name is empty.
struct dtdb_enc_element_row {
    char name[256];
    uint32_t encrypt;
    uint32_t encode;
    uint32_t escape;
    uint16_t kind;  // 1 element text, 2 attribute value
};
extern const dtdb_enc_element_row dtdb_enc_element_rows[];

// Finds the text of the first element `name` at or after text (kind 1): *value and *length give
// it and *element where its opening tag starts. Answers the position behind the closing tag, or
// null when the element is absent.
const char* dtdb_xml_find_value(uint16_t kind, const char* name, const char* text, const char** value,
                                uint32_t* length, const char** element);

// Protects one value: enc-1, Base64, entity escape, into a new text. An empty value stays empty.
// 0, 1 cipher failure, 2 out of memory.
int dtdb_enc1_encrypt_element(const char* value, uint32_t length, char** out, uint32_t* out_length);
// Protects every element of the table in text, into a new text. 0, 1 or 2.
int dtdb_enc1_encrypt_elements(const char* text, char** out);
// The whole outgoing form of a URL: its elements protected, then everything from the XML
// declaration on form-escaped, into a new text. 0, 1 or 2.
int dtdb_protect_url(const char* url, char** out);

// Entity escape and unescape (a Shift-JIS lead byte 0x80..0x9F or 0xE0..0xFF protects the byte
// after it). out must hold 8 x strlen(text) + 1 bytes for the escape, strlen(text) + 1 for the
// unescape. Both answer the output length and terminate it.
uint32_t dtdb_entity_escape(const char* text, char* out);
uint32_t dtdb_entity_unescape(const char* text, char* out);
// Form escape: space to "+"; letters, digits and @ < > = " ? * - . _ kept; every other byte %XX.
// Answers the output length, or 0 with nothing written when capacity < 3 x strlen(text) + 1.
uint32_t dtdb_url_escape(const char* text, char* out, uint32_t capacity);

// Reply side.
enum : int {
    DTDB_FIND_TEXT = 1,       // element text between <name> and </name>
    DTDB_FIND_ATTRIBUTE = 2,  // "<" + name ... "=" value "/>", blanks and one pair of quotes removed
    DTDB_FIND_QUOTED = 3,     // the quoted value of a tag that begins with "<" + name
};
// Finds an element of the reply at or after text. On success *value/*length give its raw text
// and *next the scan position behind it; answers that position. Null when absent (*length -1).
const char* dtdb_find_element(int mode, const char* name, const char* text, const char** value,
                              int32_t* length, const char** next);

// Entity-unescapes, Base64-decodes and deciphers one raw value into a new zero-terminated buffer
// (mk_plat_alloc), its length in *length. Null on failure; dtdb_decode_status then says why
// (1 malformed, 2 out of memory).
char* dtdb_decode_value(const char* text, uint32_t raw_length, uint32_t* length);
int dtdb_decode_status();
void dtdb_decode_status_clear();

// Reads a reply into the slots. The reply's client value must equal client_key. 0; 1 for a null
// argument; 2 out of memory; 8 an unusable reply. On failure the slots filled so far stay filled
// and the counts stay 0: the caller empties the slots.
int dtdb_parse_reply(const char* reply, const char* client_key, dtdb_result_slots slots,
                     uint32_t* track_count, uint32_t* record_count);
