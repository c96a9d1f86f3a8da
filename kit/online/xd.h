// Extended data of albums and tracks, its "MKXD" text, and the XG1 envelope.
//
// An mk_xd_record holds genre ids, era, origin, artist type, descriptor sets, the TUI ids of the
// album and of a video release, two content fields and the external ids of a record. Its text
// form is a small "GX" document, wrapped in an encrypted XG1 envelope, Base64-encoded and
// prefixed with "MKXD"; the front end hands it to the application as a match's cover reference.
//
// XG1 envelope: "XG1", a flags byte (bit 0 encrypted, bit 1 compressed), a 4-byte tag over the
// body and one over the caller's data (first bytes of MD5 over the bytes followed by the tag salt
// "envelope_tag_salt" of the installation settings), then the body: the data, mk-zip compressed
// with bit 1, then salted TEA-OFB with bit 0. The key of "MKXD" texts is 16 random bytes drawn
// from the system once per process: the texts never leave the program.
//
// Codes: module 0x05 for the record and its "GX" form, 0x1F for the texts and the envelope, 0x17
// for the external-id readers and writers, 0x23 for the descriptor array; 0x90210003 when the
// key cannot be drawn.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/runtime/error.h"
#include "kit/runtime/pairlist.h"
#include "kit/runtime/xml.h"

constexpr mk_error MK_ERR_XD_FORMAT = 0x9005000B;
constexpr mk_error MK_ERR_BLOB_NOMEM = 0x901F0001;
constexpr mk_error MK_ERR_BLOB_BAD_ARG = 0x901F0004;
constexpr mk_error MK_ERR_BLOB_FORMAT = 0x901F000B;   // short envelope, magic, tag mismatch
constexpr mk_error MK_ERR_BLOB_NO_SALT = 0x901F000F;  // envelope_tag_salt missing from the settings
constexpr mk_error MK_ERR_BLOB_TAG = 0x901F1001;      // text without its 4-character tag
// The external-id readers and writers answer the online protocol module's codes (MK_ERR_PROTOCOL_*).

constexpr uint32_t MK_MSG_ENCRYPTED = 1;
constexpr uint32_t MK_MSG_COMPRESSED = 2;
constexpr size_t MK_MSG_HEADER_LEN = 12;

struct mk_genre_pair {
    uint32_t mode;
    uint32_t id;
};

struct mk_xid {
    char* idstr;
    char* token;
    char* datasource;
    char* datatype;
    char* vendor;
};

struct mk_xid_array {
    uint32_t count;
    mk_xid** items;
};

struct mk_dsp_record {
    char* ds;  // data source
    uint32_t v;
    uint32_t ti;
    mk_pairlist* bp;
    uint32_t mi;
    mk_pairlist* md;
    mk_pairlist* gl;
};

struct mk_dsp_array {
    mk_dsp_record** items;
    uint32_t count;
};

// Primary genre and era modes.
constexpr uint32_t MK_GENRE_FROM_SERVICE = 0;  // V2 id given by the service
constexpr uint32_t MK_GENRE_TRANSLATED = 1;    // V2 id translated from the V1 id
constexpr uint32_t MK_GENRE_V1_ONLY = 2;       // only the record's V1 id is known

struct mk_xd_record {
    uint32_t version;  // 1 at creation; must stay below 2
    uint32_t gid;
    uint32_t primary_genre_mode;
    uint32_t primary_genre_id;
    uint32_t secondary_genre_count;
    mk_genre_pair* secondary_genres;
    uint32_t era_mode;
    uint32_t era_id;
    uint32_t origin;
    uint32_t work_descriptor9;  // type "9" descriptor of a track's first audio work; not in the text
    uint32_t artist_type;
    mk_dsp_array* descriptors;
    char* atu_id;
    char* atu_tag;
    char* vtu_id;
    char* vtu_tag;
    uint32_t co;
    char* ac;
    mk_xid_array* xids;
};

// Record.
mk_error mk_xd_create(mk_xd_record** out);
mk_error mk_xd_free(mk_xd_record** record);  // null *record: 0; null address: 0x90050004
void mk_xd_clear(mk_xd_record* record);
// Options: bit 0 era, origin, artist type and descriptors; bit 1 content fields, TUI ids and
// external ids; 0 means both. An empty record gives no text, code 0 and *out unchanged.
mk_error mk_xd_encode(const mk_xd_record* record, uint32_t options, char** out);
mk_error mk_xd_blob_free(char** text);
// Fills a record made by mk_xd_create from an "MKXD" text.
mk_error mk_xd_decode(mk_xd_record* record, const char* text);
mk_error mk_xd_to_gx(const mk_xd_record* record, uint32_t options, mk_xml_elem** out);
mk_error mk_xd_from_gx(const mk_xml_elem* gx, mk_xd_record* record);

// Tagged texts under the process key: tag (4 characters) followed by the Base64 of an encrypted
// envelope. The decoders check the tag, both envelope tags and hand out new texts.
mk_error mk_blob_encode(const char* tag, const mk_xml_elem* tree, char** out);
mk_error mk_blob_decode_xml(const char* tag, const char* text, mk_xml_elem** out);
mk_error mk_blob_encode_text(const char* tag, const char* text, char** out);
mk_error mk_blob_decode_text(const char* tag, const char* text, char** out);

// Envelopes (mk_mem_free). The key is required with MK_MSG_ENCRYPTED. Unwrapped data is followed
// by a zero byte that *out_length does not count. A compressed envelope whose data would pass
// max_length bytes is refused by mk-zip (0x90150004) before it is unpacked.
mk_error mk_msg_wrap(const uint8_t* data, size_t length, uint8_t** out, size_t* out_length, uint32_t flags,
                     const uint8_t* key);
mk_error mk_msg_unwrap(const uint8_t* envelope, size_t length, uint8_t** out, size_t* out_length,
                       const uint8_t* key, uint32_t max_length);
// The first min(out_length, 16) bytes of MD5(data, salt); the rest of out is zeroed.
mk_error mk_msg_tag(const uint8_t* data, size_t length, const uint8_t* salt, size_t salt_length, uint8_t* out,
                    size_t out_length);

// External ids.
mk_error mk_xid_read_all(const mk_xml_elem* element, mk_xid_array** out);
mk_error mk_xid_write_list(const mk_xid_array* array, const char* name, mk_xml_elem** out);
mk_error mk_xid_write_elem(const mk_xid* xid, mk_xml_elem** out);
mk_error mk_xid_array_free(mk_xid_array** array);

// Descriptor sets.
mk_error mk_dsp_array_create(mk_dsp_array** out, uint32_t count);
mk_error mk_dsp_array_free(mk_dsp_array** array);
mk_error mk_dsp_write_all(const mk_dsp_array* array, mk_xml_elem* parent);
mk_error mk_dsp_read_all(const mk_xml_elem* element, mk_dsp_array** out);
