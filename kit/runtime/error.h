// Result codes of the client kit.
//
// Every kit function answers an mk_error: 0 for success, else 0x90MMcccc, where MM is the number of
// the module that detected the failure and cccc its code. Codes below 0x40 mean the same thing in
// every module; codes from 0x40 up belong to their module and are declared in its header. Each
// value has one name.
#pragma once

#include <cstdint>

typedef uint32_t mk_error;

// Module numbers (MM).
enum mk_module : uint32_t {
    MK_MOD_STARTUP = 0x00,       // kit start-up and start-up parameter list
    MK_MOD_MKDB = 0x02,          // MKDB database engine
    MK_MOD_XML = 0x03,           // XML tree, parser and writer
    MK_MOD_RELEASE = 0x04,       // release of online records by kind
    MK_MOD_LOCAL_LOOKUP = 0x05,  // local lookup engine, extended data records, cancel slot 0
    MK_MOD_LOCALDB = 0x06,       // local database engine
    MK_MOD_CRYPT = 0x07,         // protocol ciphers
    MK_MOD_NET = 0x08,           // sockets and HTTP client
    MK_MOD_STRBUF = 0x0A,        // growable string buffer
    MK_MOD_OPTIONS = 0x0B,       // option block; offset-set records
    MK_MOD_BASE64 = 0x0C,        // Base64
    MK_MOD_CONFIG = 0x0D,        // start-up configuration and client identifiers
    MK_MOD_DBFILES = 0x0E,       // database file manager
    MK_MOD_MEM = 0x10,           // memory layer
    MK_MOD_FS = 0x11,            // kit file system
    MK_MOD_ZIP = 0x15,           // "mk-zip" compression
    MK_MOD_CHECKSUM = 0x16,      // checksum headers
    MK_MOD_ONLINE = 0x17,        // online protocol, records and handles
    MK_MOD_LISTS = 0x19,         // lists
    MK_MOD_UTF = 0x1B,           // UTF-8 and UTF-16 conversion
    MK_MOD_CANCEL2 = 0x1E,       // cancel slot 2
    MK_MOD_HEX = 0x1F,           // hex codec; tagged blobs and the XG1 envelope
    MK_MOD_CONTENT = 0x20,       // content records and cover art; update data files
    MK_MOD_RANDOM = 0x21,        // random pool
    MK_MOD_IDS = 0x22,           // compound identifiers; number pair lists; mk_strlcpy_zero
    MK_MOD_GETTERS = 0x23,       // metadata getters
    MK_MOD_INVENTORY = 0x25,     // list inventory
    MK_MOD_LISTDB = 0x26,        // list database files
    MK_MOD_COVERCACHE = 0x27,    // cover-art cache
    MK_MOD_DBHEADER = 0x28,      // data-file header
    MK_MOD_DBSET = 0x29,         // database set
    MK_MOD_CLIENTID = 0x30,      // client identification settings
    MK_MOD_SESSION = 0x31,       // online session, cancel slot 1
    MK_MOD_DECIMAL = 0x32,       // decimal parser
    MK_MOD_LISTELEM = 0x38,      // protocol-buffer list element records
    MK_MOD_CHUNKDIR = 0x39,      // record store chunk directory
    MK_MOD_CONTENTCACHE = 0x3A,  // content cache
    MK_MOD_CANCEL = 0x3C,        // cancel slots
};

// Low codes (cccc) with one meaning in every module.
enum mk_low_code : uint32_t {
    MK_ERR_NOMEM = 0x0001,        // out of memory
    MK_ERR_NOT_FOUND = 0x0002,    // no such element, entry or record
    MK_ERR_IO = 0x0003,           // input/output failed or was short
    MK_ERR_BAD_ARG = 0x0004,      // null pointer, empty text, value out of range
    MK_ERR_STARTED = 0x0005,      // already started; state probe: started
    MK_ERR_NOT_STARTED = 0x0006,  // not started; state probe: stopped
    MK_ERR_TOO_LONG = 0x0007,     // text too long for its fixed field
    MK_ERR_MISSING = 0x0009,      // missing record or unsupported form
    MK_ERR_SMALL = 0x000A,        // output area too small
    MK_ERR_FORMAT = 0x000B,       // bad format or syntax of input data
    MK_ERR_NOT_ENABLED = 0x000F,  // not enabled or not available
    MK_ERR_CANCELLED = 0x0013,    // cancelled through a cancel slot
};

constexpr mk_error MK_OK = 0;

// Builds the code cccc of module MM.
constexpr mk_error mk_err(uint32_t module, uint32_t code) {
    return 0x90000000u | ((module & 0xFFu) << 16) | (code & 0xFFFFu);
}
constexpr uint32_t mk_err_module(mk_error e) { return (e >> 16) & 0xFFu; }
constexpr uint32_t mk_err_code(mk_error e) { return e & 0xFFFFu; }

// The common codes of the modules whose functions several headers declare, one name for each value.
// A module may span two layers: module 0x17's XML file functions are in the runtime, the rest of it
// on the online side; so these are declared here, where every layer sees them.

// Local lookup engine and extended data records (0x05).
constexpr mk_error MK_ERR_LOCAL_LOOKUP_NOMEM = 0x90050001;
constexpr mk_error MK_ERR_LOCAL_LOOKUP_BAD_ARG = 0x90050004;

// Online protocol, records and handles (0x17).
constexpr mk_error MK_ERR_PROTOCOL_NOMEM = 0x90170001;
constexpr mk_error MK_ERR_PROTOCOL_NOT_FOUND = 0x90170002;  // a required element or attribute is absent
constexpr mk_error MK_ERR_PROTOCOL_BAD_ARG = 0x90170004;
constexpr mk_error MK_ERR_PROTOCOL_MALFORMED = 0x90170281;  // a required text or id missing, a bad value

// Lists: the list inventory and the list database (0x19).
constexpr mk_error MK_ERR_LIST_NOMEM = 0x90190001;
constexpr mk_error MK_ERR_LIST_BAD_ARG = 0x90190004;
constexpr mk_error MK_ERR_LIST_STARTED = 0x90190005;
constexpr mk_error MK_ERR_LIST_NOT_STARTED = 0x90190006;
constexpr mk_error MK_ERR_LIST_MISSING = 0x90190009;
constexpr mk_error MK_ERR_LIST_FORMAT = 0x9019000B;
constexpr mk_error MK_ERR_LIST_NO_HANDLE = 0x9019044B;
constexpr mk_error MK_ERR_LIST_DESCRIPTION = 0x90190701;  // no default, a part of the description missing
constexpr mk_error MK_ERR_LIST_NO_MATCH = 0x90190702;     // an option names nothing, an empty category map

// Content records and cover art; update data files (0x20).
constexpr mk_error MK_ERR_CONTENT_NOMEM = 0x90200001;
constexpr mk_error MK_ERR_CONTENT_BAD_ARG = 0x90200004;  // also: default size not 1..6, a URL part missing
constexpr mk_error MK_ERR_CONTENT_STARTED = 0x90200005;  // also: a stop while data files are open
constexpr mk_error MK_ERR_CONTENT_NOT_STARTED = 0x90200006;

// Metadata getters: representations, descriptor sets, the album data model (0x23).
constexpr mk_error MK_ERR_META_NOMEM = 0x90230001;
constexpr mk_error MK_ERR_META_BAD_ARG = 0x90230004;
constexpr mk_error MK_ERR_META_MISSING = 0x90230009;     // a record without its title, a count without items
constexpr mk_error MK_ERR_META_NO_READING = 0x9023000B;  // no generated text of that kind
constexpr mk_error MK_ERR_META_REQUIRED = 0x90230558;    // a track's ORD, an album's tracks, an official form

// Online session: registration, session, lookups, content links (0x31).
constexpr mk_error MK_ERR_ONLINE_NOMEM = 0x90310001;
constexpr mk_error MK_ERR_ONLINE_NOT_FOUND = 0x90310002;  // no answer element, no response
constexpr mk_error MK_ERR_ONLINE_BAD_ARG = 0x90310004;
constexpr mk_error MK_ERR_ONLINE_STARTED = 0x90310005;
constexpr mk_error MK_ERR_ONLINE_NOT_STARTED = 0x90310006;  // also: no default session
constexpr mk_error MK_ERR_ONLINE_NO_CLIENT_ID = 0x90310244;
