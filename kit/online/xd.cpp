// Extended data records, their "GX" form, tagged "MKXD" texts and the XG1 envelope.
#include "kit/online/xd.h"

#include <cstring>
#include <mutex>

#include "kit/online/named_children.h"
#include "kit/runtime/base64.h"
#include "kit/runtime/crypt.h"
#include "kit/runtime/http.h"
#include "kit/runtime/md5.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/random.h"
#include "kit/runtime/secret.h"
#include "kit/runtime/settings.h"
#include "kit/runtime/str.h"
#include "kit/runtime/zip.h"

namespace {

constexpr size_t kTagLen = 4;

// The key of "MKXD" texts: 16 bytes drawn from the system's random source on first use and kept
// for the life of the process. A failed draw is not kept: the next use draws again.
mk_error process_key(const uint8_t** out) {
    // One mutex guards both the draw and the flag, so two threads that encode at once see a single
    // draw and the same 16 bytes.
    static std::mutex lock;
    static uint8_t bytes[16];
    static bool drawn = false;
    std::lock_guard<std::mutex> guard(lock);
    if (!drawn) {
        mk_error e = mk_rand_bytes(bytes, sizeof bytes);
        if (e != MK_OK) return e;
        drawn = true;
    }
    *out = bytes;
    return MK_OK;
}

// Wrap and unwrap both take the salt from the setting "envelope_tag_salt". Any failure of that
// read becomes MK_ERR_BLOB_NO_SALT. A text tagged under one salt fails its tag check under
// another.
mk_error tag_salt(uint8_t salt[16]) {
    return mk_settings_get_bytes("envelope_tag_salt", salt, 16) == MK_OK ? MK_OK : MK_ERR_BLOB_NO_SALT;
}

// Replaces *field with a copy of text (null stays null).
bool copy_text(char** field, const char* text) {
    // The old text is freed before the copy is made. If the copy fails, the field is left null
    // rather than holding its old value, and a null text simply clears the field.
    mk_str_free(field);
    if (text == nullptr) return true;
    *field = mk_str_dup(text);
    return *field != nullptr;
}

bool parse_u32(const char* text, uint32_t* out) {
    // Null and empty texts are rejected before parsing. The whole text is handed over in base 10,
    // so the number's validity rests on mk_str_parse_u32.
    return text != nullptr && *text != '\0' && mk_str_parse_u32(text, std::strlen(text), 10, out) == MK_OK;
}

// A number of a "GX" element: absent leaves the field, anything but digits is malformed.
mk_error read_number(const mk_xml_elem* parent, const char* path, uint32_t* field) {
    const char* text = mk_xml_elem_value_at_path(parent, path);
    // An absent element keeps whatever the field already holds, so decoding into a filled record
    // merges rather than resets.
    if (text == nullptr) return MK_OK;
    return parse_u32(text, field) ? MK_OK : MK_ERR_XD_FORMAT;
}

// The "M" attribute of a genre or era element: absent, "0" or "1".
mk_error read_mode(const mk_xml_elem* element, uint32_t* mode) {
    const char* m = mk_xml_elem_get_attr(element, "M");
    if (m == nullptr) {
        *mode = 0;
        return MK_OK;
    }
    // Only the exact texts "0" and "1" are taken; "01", "2" or "" are rejected.
    if (std::strcmp(m, "0") == 0 || std::strcmp(m, "1") == 0) {
        *mode = static_cast<uint32_t>(m[0] - '0');
        return MK_OK;
    }
    return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
}

mk_error read_pairlist(const mk_xml_elem* parent, const char* path, mk_pairlist** field) {
    const char* text = mk_xml_elem_value_at_path(parent, path);
    if (text == nullptr) return MK_OK;
    mk_pairlist* list = nullptr;
    // The new list is parsed before the old one is freed, so a parse failure leaves the field's
    // old list in place.
    mk_error e = mk_pairlist_parse(text, &list);
    if (e != MK_OK) return e;
    if (*field != nullptr) mk_pairlist_free(field);
    *field = list;
    return MK_OK;
}

// Builder helpers: every failure is "out of memory" of module 0x05.
mk_xml_elem* add_elem(mk_xml_elem* parent, const char* name, const char* text) {
    mk_xml_elem* child = mk_xml_elem_create(name, text);
    if (child == nullptr) return nullptr;
    // A non-empty text with a null value means the copy inside mk_xml_elem_create failed. An empty
    // text may legitimately leave the value null. The child is appended only after this check, so
    // a failure leaves the parent unchanged.
    if (text != nullptr && *text != '\0' && child->value == nullptr) {
        mk_xml_elem_free(child);
        return nullptr;
    }
    mk_xml_elem_append_child(parent, child);
    return child;
}

mk_xml_elem* add_number(mk_xml_elem* parent, const char* name, uint32_t number) {
    // Sixteen bytes hold the largest uint32_t in decimal (4294967295, ten digits) plus the NUL.
    char text[16];
    mk_sprintf(text, sizeof text, "%lu", static_cast<unsigned long>(number));
    return add_elem(parent, name, text);
}

bool set_number_attr(mk_xml_elem* element, const char* name, uint32_t number) {
    char text[16];
    mk_sprintf(text, sizeof text, "%lu", static_cast<unsigned long>(number));
    return mk_xml_elem_set_attr(element, name, text) == MK_OK;
}

bool add_pairlist(mk_xml_elem* parent, const char* name, const mk_pairlist* list) {
    // A null or empty list writes no element and counts as success.
    if (list == nullptr || list->count == 0) return true;
    char* text = nullptr;
    if (mk_pairlist_format(list, &text) != MK_OK) return false;
    const bool ok = add_elem(parent, name, text) != nullptr;
    mk_mem_free(text);
    return ok;
}

bool add_id_pair(mk_xml_elem* parent, const char* name, const char* id, const char* tag) {
    // The wrapper element is written only when at least one of the two texts is set. If a child
    // fails, the half-built wrapper stays in the parent; mk_xd_to_gx frees the whole tree on
    // failure.
    if (id == nullptr && tag == nullptr) return true;
    mk_xml_elem* e = add_elem(parent, name, nullptr);
    if (e == nullptr) return false;
    if (id != nullptr && add_elem(e, "ID", id) == nullptr) return false;
    if (tag != nullptr && add_elem(e, "TG", tag) == nullptr) return false;
    return true;
}

bool record_empty(const mk_xd_record* r) {
    // Only these fields decide emptiness. A record whose only values are co, ac, the modes or
    // secondary genres counts as empty, and mk_xd_encode then produces no text.
    return r->gid == 0 && r->primary_genre_id == 0 && r->era_id == 0 && r->origin == 0 &&
           r->artist_type == 0 && r->descriptors == nullptr && r->atu_id == nullptr &&
           r->atu_tag == nullptr && r->vtu_id == nullptr && r->vtu_tag == nullptr && r->xids == nullptr;
}

void free_dsp_record(mk_dsp_record* record) {
    if (record == nullptr) return;
    if (record->ds != nullptr) mk_mem_free(record->ds);
    if (record->bp != nullptr) mk_pairlist_free(&record->bp);
    if (record->md != nullptr) mk_pairlist_free(&record->md);
    if (record->gl != nullptr) mk_pairlist_free(&record->gl);
    mk_mem_free(record);
}

void free_xid(mk_xid* xid) {
    if (xid == nullptr) return;
    mk_str_free(&xid->idstr);
    mk_str_free(&xid->token);
    mk_str_free(&xid->datasource);
    mk_str_free(&xid->datatype);
    mk_str_free(&xid->vendor);
    mk_mem_free(xid);
}

mk_error read_dsp(const mk_xml_elem* element, mk_dsp_record* record) {
    const char* v = mk_xml_elem_get_attr(element, "V");
    // The V attribute is required and must be a decimal number. A set without it fails the whole
    // read.
    if (v == nullptr || !parse_u32(v, &record->v)) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    if (const char* ds = mk_xml_elem_value_at_path(element, "DS");
        ds != nullptr && !copy_text(&record->ds, ds))
        return MK_ERR_LOCAL_LOOKUP_NOMEM;
    // Reading stops at the first failure and leaves the fields read so far in the record. The
    // caller releases the whole array (kDescriptorSets).
    mk_error e = read_number(element, "TP/TI", &record->ti);
    if (e == MK_OK) e = read_pairlist(element, "TP/BP", &record->bp);
    if (e == MK_OK) e = read_number(element, "MI", &record->mi);
    if (e == MK_OK) e = read_pairlist(element, "MD", &record->md);
    if (e == MK_OK) e = read_pairlist(element, "GL", &record->gl);
    return e;
}

mk_error read_xid(const mk_xml_elem* element, mk_xid* xid) {
    const char* source = mk_xml_elem_get_attr(element, "DATASOURCE");
    // DATASOURCE missing is "not found" and IDSTR missing is "malformed". The other three parts
    // are optional, and copy_text with a null text clears them.
    if (source == nullptr) return MK_ERR_PROTOCOL_NOT_FOUND;
    const char* idstr = mk_xml_elem_value_at_path(element, "IDSTR");
    if (idstr == nullptr) return MK_ERR_PROTOCOL_MALFORMED;
    if (!copy_text(&xid->datasource, source) ||
        !copy_text(&xid->datatype, mk_xml_elem_get_attr(element, "DATATYPE")) ||
        !copy_text(&xid->vendor, mk_xml_elem_get_attr(element, "VENDOR")) || !copy_text(&xid->idstr, idstr) ||
        !copy_text(&xid->token, mk_xml_elem_value_at_path(element, "TOKEN")))
        return MK_ERR_PROTOCOL_NOMEM;
    return MK_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Record

mk_error mk_xd_create(mk_xd_record** out) {
    if (out == nullptr) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    // The zeroed allocation leaves every number 0 and every pointer null, which record_empty
    // treats as empty. Only the version starts at 1.
    auto* record = static_cast<mk_xd_record*>(mk_mem_calloc(sizeof(mk_xd_record)));
    if (record == nullptr) return MK_ERR_LOCAL_LOOKUP_NOMEM;
    record->version = 1;
    *out = record;
    return MK_OK;
}

// Only the owned texts and arrays are freed. The numbers, modes and version stay, so a cleared
// record keeps its ids.
void mk_xd_clear(mk_xd_record* record) {
    if (record == nullptr) return;
    if (record->secondary_genres != nullptr) mk_mem_free(record->secondary_genres);
    record->secondary_genres = nullptr;
    record->secondary_genre_count = 0;
    if (record->descriptors != nullptr) mk_dsp_array_free(&record->descriptors);
    mk_str_free(&record->atu_id);
    mk_str_free(&record->atu_tag);
    mk_str_free(&record->vtu_id);
    mk_str_free(&record->vtu_tag);
    mk_str_free(&record->ac);
    if (record->xids != nullptr) mk_xid_array_free(&record->xids);
}

mk_error mk_xd_free(mk_xd_record** record) {
    if (record == nullptr) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    // A record pointer that is already null is accepted and left alone.
    if (*record == nullptr) return MK_OK;
    mk_xd_clear(*record);
    mk_mem_free(*record);
    *record = nullptr;
    return MK_OK;
}

mk_error mk_xd_to_gx(const mk_xd_record* record, uint32_t options, mk_xml_elem** out) {
    if (record == nullptr || out == nullptr) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    // Options 0 means both groups. Bit 1 adds era, origin, artist type and descriptor sets; bit 2
    // adds CO, AC, ATU, VTU and the CDS list. GID and GE are written in every case. For example,
    // gid 7, primary genre 12 with mode 1 and options 2 give GX V="1" with GID 7 and GE holding
    // element "1" M="1" with text 12, followed by the bit-2 group.
    if (options == 0) options = 3;
    mk_xml_elem* gx = mk_xml_elem_create("GX", nullptr);
    if (gx == nullptr) return MK_ERR_LOCAL_LOOKUP_NOMEM;
    mk_error e = MK_OK;
    // Each child is appended to gx as soon as it is made, so freeing gx on failure also frees
    // everything built so far.
    auto fail = [&](mk_error code) {
        mk_xml_elem_free(gx);
        return code;
    };
    if (mk_xml_elem_set_attr(gx, "V", "1") != MK_OK) return fail(MK_ERR_LOCAL_LOOKUP_NOMEM);
    if (record->gid != 0 && add_number(gx, "GID", record->gid) == nullptr)
        return fail(MK_ERR_LOCAL_LOOKUP_NOMEM);
    const bool secondary = record->secondary_genre_count != 0 && record->secondary_genres != nullptr;
    if (record->primary_genre_id != 0 || secondary) {
        mk_xml_elem* ge = add_elem(gx, "GE", nullptr);
        if (ge == nullptr) return fail(MK_ERR_LOCAL_LOOKUP_NOMEM);
        if (record->primary_genre_id != 0) {
            mk_xml_elem* g1 = add_number(ge, "1", record->primary_genre_id);
            if (g1 == nullptr || !set_number_attr(g1, "M", record->primary_genre_mode))
                return fail(MK_ERR_LOCAL_LOOKUP_NOMEM);
        }
        if (secondary) {
            // Only the first secondary genre is written, whatever secondary_genre_count says.
            mk_xml_elem* g2 = add_number(ge, "2", record->secondary_genres[0].id);
            if (g2 == nullptr || !set_number_attr(g2, "M", record->secondary_genres[0].mode))
                return fail(MK_ERR_LOCAL_LOOKUP_NOMEM);
        }
    }
    if (options & 1) {
        if (record->era_id != 0) {
            mk_xml_elem* er = add_number(gx, "ER", record->era_id);
            if (er == nullptr || !set_number_attr(er, "M", record->era_mode))
                return fail(MK_ERR_LOCAL_LOOKUP_NOMEM);
        }
        if (record->origin != 0 && add_number(gx, "OR", record->origin) == nullptr)
            return fail(MK_ERR_LOCAL_LOOKUP_NOMEM);
        if (record->artist_type != 0 && add_number(gx, "AT", record->artist_type) == nullptr)
            return fail(MK_ERR_LOCAL_LOOKUP_NOMEM);
        // mk_dsp_write_all appends DSP children directly to gx; if it fails midway, the lambda
        // frees those partial children with gx.
        if (record->descriptors != nullptr && (e = mk_dsp_write_all(record->descriptors, gx)) != MK_OK)
            return fail(e);
    }
    if (options & 2) {
        if (record->co != 0 && add_number(gx, "CO", record->co) == nullptr)
            return fail(MK_ERR_LOCAL_LOOKUP_NOMEM);
        if (record->ac != nullptr && add_elem(gx, "AC", record->ac) == nullptr)
            return fail(MK_ERR_LOCAL_LOOKUP_NOMEM);
        if (!add_id_pair(gx, "ATU", record->atu_id, record->atu_tag) ||
            !add_id_pair(gx, "VTU", record->vtu_id, record->vtu_tag))
            return fail(MK_ERR_LOCAL_LOOKUP_NOMEM);
        if (record->xids != nullptr && record->xids->count != 0) {
            mk_xml_elem* cds = nullptr;
            // The CDS element is appended only after the whole list is built. mk_xid_write_list
            // frees its own element when an id fails.
            if ((e = mk_xid_write_list(record->xids, "CDS", &cds)) != MK_OK) return fail(e);
            mk_xml_elem_append_child(gx, cds);
        }
    }
    *out = gx;
    return MK_OK;
}

mk_error mk_xd_from_gx(const mk_xml_elem* gx, mk_xd_record* record) {
    if (gx == nullptr || record == nullptr) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    uint32_t version = 0;
    const char* v = mk_xml_elem_get_attr(gx, "V");
    // The V attribute is required, and only versions 0 and 1 are accepted. It is stored in the
    // record before any other field is read.
    if (v == nullptr || !parse_u32(v, &version) || version >= 2) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    record->version = version;
    mk_error e = read_number(gx, "GID", &record->gid);
    if (e != MK_OK) return e;
    if (const mk_xml_elem* ge = mk_xml_elem_find_child(gx, "GE")) {
        if (const mk_xml_elem* g1 = mk_xml_elem_find_child(ge, "1")) {
            // The mode is stored before the id is read, so a bad number leaves the new mode paired
            // with the old id. The same order holds for the era below.
            if ((e = read_mode(g1, &record->primary_genre_mode)) != MK_OK) return e;
            if ((e = read_number(g1, "", &record->primary_genre_id)) != MK_OK) return e;
        }
        if (const mk_xml_elem* g2 = mk_xml_elem_find_child(ge, "2")) {
            mk_genre_pair pair{};
            if ((e = read_mode(g2, &pair.mode)) != MK_OK) return e;
            if ((e = read_number(g2, "", &pair.id)) != MK_OK) return e;
            // A GE/2 element replaces the whole secondary array with a single pair; without one,
            // the old array stays.
            auto* pairs = static_cast<mk_genre_pair*>(mk_mem_calloc(sizeof(mk_genre_pair)));
            if (pairs == nullptr) return MK_ERR_LOCAL_LOOKUP_NOMEM;
            pairs[0] = pair;
            if (record->secondary_genres != nullptr) mk_mem_free(record->secondary_genres);
            record->secondary_genres = pairs;
            record->secondary_genre_count = 1;
        }
    }
    if (const mk_xml_elem* er = mk_xml_elem_find_child(gx, "ER")) {
        if ((e = read_mode(er, &record->era_mode)) != MK_OK) return e;
        if ((e = read_number(er, "", &record->era_id)) != MK_OK) return e;
    }
    if ((e = read_number(gx, "OR", &record->origin)) != MK_OK) return e;
    if ((e = read_number(gx, "AT", &record->artist_type)) != MK_OK) return e;
    mk_dsp_array* descriptors = nullptr;
    // Without DSP children no array is made, and the record keeps its old descriptor sets; with
    // them, the old sets are replaced.
    if ((e = mk_dsp_read_all(gx, &descriptors)) != MK_OK) return e;
    if (descriptors != nullptr) {
        if (record->descriptors != nullptr) mk_dsp_array_free(&record->descriptors);
        record->descriptors = descriptors;
    }
    if ((e = read_number(gx, "CO", &record->co)) != MK_OK) return e;
    struct {
        const char* path;
        char** field;
    } texts[] = {{"AC", &record->ac},
                 {"ATU/ID", &record->atu_id},
                 {"ATU/TG", &record->atu_tag},
                 {"VTU/ID", &record->vtu_id},
                 {"VTU/TG", &record->vtu_tag}};
    // Each text replaces its field only when the path is present. On a copy failure the field is
    // left null and the decode stops with earlier fields already changed.
    for (auto& t : texts) {
        const char* text = mk_xml_elem_value_at_path(gx, t.path);
        if (text != nullptr && !copy_text(t.field, text)) return MK_ERR_LOCAL_LOOKUP_NOMEM;
    }
    if (const mk_xml_elem* cds = mk_xml_elem_find_child(gx, "CDS")) {
        mk_xid_array* xids = nullptr;
        // A CDS element without any XID child is an error here and fails the decode. The record's
        // old ids are freed only after the new list has been read.
        if ((e = mk_xid_read_all(cds, &xids)) != MK_OK) return e;
        if (record->xids != nullptr) mk_xid_array_free(&record->xids);
        record->xids = xids;
    }
    return MK_OK;
}

mk_error mk_xd_encode(const mk_xd_record* record, uint32_t options, char** out) {
    if (record == nullptr || out == nullptr || record->version >= 2) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    // An empty record returns success without writing *out, so the caller must start with *out
    // null to tell "no text" from a text.
    if (record_empty(record)) return MK_OK;
    mk_xml_elem* gx = nullptr;
    mk_error e = mk_xd_to_gx(record, options, &gx);
    if (e != MK_OK) return e;
    char* text = nullptr;
    // The GX tree is freed on both paths; only the tagged text outlives the call.
    e = mk_blob_encode("MKXD", gx, &text);
    mk_xml_elem_free(gx);
    if (e == MK_OK) *out = text;
    return e;
}

mk_error mk_xd_blob_free(char** text) {
    if (text == nullptr) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    mk_str_free(text);
    return MK_OK;
}

mk_error mk_xd_decode(mk_xd_record* record, const char* text) {
    if (record == nullptr || text == nullptr) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    mk_xml_elem* gx = nullptr;
    // The decoded values are merged into the existing record through mk_xd_from_gx; absent
    // elements keep their old values.
    mk_error e = mk_blob_decode_xml("MKXD", text, &gx);
    if (e != MK_OK) return e;
    e = mk_xd_from_gx(gx, record);
    mk_xml_elem_free(gx);
    return e;
}

// ---------------------------------------------------------------------------------------------
// Tagged texts

mk_error mk_blob_encode(const char* tag, const mk_xml_elem* tree, char** out) {
    if (tree == nullptr || out == nullptr) return MK_ERR_BLOB_BAD_ARG;
    // A null result from the writer is taken as out of memory.
    char* text = mk_xml_write_document(tree, 1, 1, 1);
    if (text == nullptr) return MK_ERR_BLOB_NOMEM;
    mk_error e = mk_blob_encode_text(tag, text, out);
    mk_mem_free(text);
    return e;
}

mk_error mk_blob_decode_xml(const char* tag, const char* text, mk_xml_elem** out) {
    if (out == nullptr) return MK_ERR_BLOB_BAD_ARG;
    char* plain = nullptr;
    mk_error e = mk_blob_decode_text(tag, text, &plain);
    if (e != MK_OK) return e;
    mk_xml_elem* tree = nullptr;
    e = mk_xml_elem_parse_text(plain, nullptr, &tree);
    mk_mem_free(plain);
    // A parse that succeeds but yields no element is reported as a format error. The plain text
    // has been freed by then on every path.
    if (e == MK_OK && tree == nullptr) e = MK_ERR_BLOB_FORMAT;
    if (e == MK_OK) *out = tree;
    return e;
}

mk_error mk_blob_encode_text(const char* tag, const char* text, char** out) {
    // The tag must be exactly four characters; it is copied into the text as is and only compared,
    // never enciphered.
    if (tag == nullptr || std::strlen(tag) != kTagLen || text == nullptr || out == nullptr)
        return MK_ERR_BLOB_BAD_ARG;
    const uint8_t* key = nullptr;
    if (mk_error e = process_key(&key); e != MK_OK) return e;
    uint8_t* envelope = nullptr;
    size_t envelope_len = 0;
    // The text is wrapped enciphered but not compressed, under the process key. A tagged text made
    // by another process was enciphered under another key and fails in mk_msg_unwrap.
    mk_error e = mk_msg_wrap(reinterpret_cast<const uint8_t*>(text), std::strlen(text), &envelope,
                             &envelope_len, MK_MSG_ENCRYPTED, key);
    if (e != MK_OK) return e;
    char* base64 = nullptr;
    uint32_t base64_len = 0;
    e = mk_base64_encode(envelope, static_cast<uint32_t>(envelope_len), &base64, &base64_len, 0);
    mk_mem_free(envelope);
    if (e != MK_OK) return e;
    // The result is the four tag bytes, the Base64 text and a NUL. For example, a 20-character
    // Base64 text gives a 25-byte buffer.
    char* result = static_cast<char*>(mk_mem_alloc(kTagLen + base64_len + 1));
    if (result == nullptr) {
        mk_mem_free(base64);
        return MK_ERR_BLOB_NOMEM;
    }
    std::memcpy(result, tag, kTagLen);
    std::memcpy(result + kTagLen, base64, base64_len);
    result[kTagLen + base64_len] = '\0';
    mk_mem_free(base64);
    *out = result;
    return MK_OK;
}

mk_error mk_blob_decode_text(const char* tag, const char* text, char** out) {
    if (tag == nullptr || std::strlen(tag) != kTagLen || text == nullptr || out == nullptr)
        return MK_ERR_BLOB_BAD_ARG;
    // The tag is checked before the process key is drawn or any decoding starts.
    if (std::strncmp(text, tag, kTagLen) != 0) return MK_ERR_BLOB_TAG;
    const uint8_t* key = nullptr;
    if (mk_error e = process_key(&key); e != MK_OK) return e;
    const size_t rest = std::strlen(text + kTagLen);
    if (rest > UINT32_MAX) return MK_ERR_BLOB_FORMAT;
    uint8_t* envelope = nullptr;
    uint32_t envelope_len = 0;
    // Only the text after the tag is decoded; its length was checked against UINT32_MAX because
    // the Base64 call takes 32-bit lengths.
    mk_error e = mk_base64_decode(text + kTagLen, static_cast<uint32_t>(rest), &envelope, &envelope_len, 0);
    if (e != MK_OK) return e;
    uint8_t* data = nullptr;
    size_t data_len = 0;
    // The text was made from an answer, which is no larger than the HTTP layer takes.
    e = mk_msg_unwrap(envelope, envelope_len, &data, &data_len, key, MK_HTTP_BODY_LIMIT);
    mk_mem_free(envelope);
    if (e != MK_OK) return e;
    *out = reinterpret_cast<char*>(data);  // unwrapped data is always followed by a zero byte
    return MK_OK;
}

// ---------------------------------------------------------------------------------------------
// Envelope

mk_error mk_msg_tag(const uint8_t* data, size_t length, const uint8_t* salt, size_t salt_length, uint8_t* out,
                    size_t out_length) {
    // Null data or salt is allowed only with length zero. Both lengths are capped at UINT32_MAX
    // because the MD5 calls take 32-bit lengths.
    if ((data == nullptr && length != 0) || (salt == nullptr && salt_length != 0) || out == nullptr ||
        length > UINT32_MAX || salt_length > UINT32_MAX)
        return MK_ERR_BLOB_BAD_ARG;
    mk_md5_ctx ctx;
    mk_md5_op(MK_MD5_INIT, &ctx, nullptr, 0);
    // The digest covers the data first and then the salt; empty parts are skipped.
    if (length != 0) mk_md5_op(MK_MD5_UPDATE, &ctx, data, static_cast<uint32_t>(length));
    if (salt_length != 0) mk_md5_op(MK_MD5_UPDATE, &ctx, salt, static_cast<uint32_t>(salt_length));
    mk_md5_op(MK_MD5_FINISH, &ctx, nullptr, 0);
    // The output takes at most the 16 digest bytes and is padded with zeros. Out length 4 gets the
    // first four digest bytes; out length 20 gets all 16 plus four zero bytes.
    const size_t n = out_length < 16 ? out_length : 16;
    std::memcpy(out, ctx.digest, n);
    if (out_length > n) std::memset(out + n, 0, out_length - n);
    return MK_OK;
}

mk_error mk_msg_wrap(const uint8_t* data, size_t length, uint8_t** out, size_t* out_length, uint32_t flags,
                     const uint8_t* key) {
    // Data must be non-null even when its length is zero, and encryption needs a key.
    if (data == nullptr || out == nullptr || out_length == nullptr ||
        ((flags & MK_MSG_ENCRYPTED) && key == nullptr))
        return MK_ERR_BLOB_BAD_ARG;
    *out = nullptr;
    *out_length = 0;
    uint8_t salt[16];
    mk_error e = tag_salt(salt);
    if (e != MK_OK) return e;
    uint8_t* compressed = nullptr;
    const uint8_t* source = data;
    size_t source_len = length;
    if (flags & MK_MSG_COMPRESSED) {
        e = mk_zip_compress("mk-zip", data, length, &compressed, &source_len);
        if (e != MK_OK) return e;
        source = compressed;
    }
    const bool encrypted = (flags & MK_MSG_ENCRYPTED) != 0;
    // The envelope is sized for the stored form: the cipher size of the possibly compressed bytes,
    // or those bytes unchanged.
    const size_t body_len = encrypted ? mk_crypt_salted_cipher_size(source_len) : source_len;
    const size_t total = MK_MSG_HEADER_LEN + body_len;
    // The zeroed allocation leaves the header at zero until it is filled after the body is
    // written.
    auto* envelope = static_cast<uint8_t*>(mk_mem_calloc(total));
    if (envelope == nullptr) {
        if (compressed != nullptr) mk_mem_free(compressed);
        return MK_ERR_BLOB_NOMEM;
    }
    if (encrypted) {
        size_t size = body_len;
        e = mk_crypt_salted_encrypt(key, source, source_len, envelope + MK_MSG_HEADER_LEN, &size);
    } else if (source_len != 0) {
        std::memcpy(envelope + MK_MSG_HEADER_LEN, source, source_len);
    }
    // The compressed copy is freed on both paths before the result is checked. Without encryption,
    // e still holds the success of tag_salt.
    if (compressed != nullptr) mk_mem_free(compressed);
    if (e != MK_OK) {
        mk_mem_free(envelope);
        return e;
    }
    // The header is "XG1", the low byte of the flags, a 4-byte tag of the stored body and a 4-byte
    // tag of the original data. mk_msg_unwrap checks the two tags before and after restoring the
    // data.
    std::memcpy(envelope, "XG1", 3);
    envelope[3] = static_cast<uint8_t>(flags & 0xFF);
    mk_msg_tag(envelope + MK_MSG_HEADER_LEN, body_len, salt, sizeof salt, envelope + 4, 4);
    mk_msg_tag(data, length, salt, sizeof salt, envelope + 8, 4);
    *out = envelope;
    *out_length = total;
    return MK_OK;
}

mk_error mk_msg_unwrap(const uint8_t* envelope, size_t length, uint8_t** out, size_t* out_length,
                       const uint8_t* key, uint32_t max_length) {
    if (envelope == nullptr) return MK_ERR_BLOB_BAD_ARG;
    // Content bodies come from the network: the length is checked before anything is read.
    if (length < MK_MSG_HEADER_LEN || std::memcmp(envelope, "XG1", 3) != 0) return MK_ERR_BLOB_FORMAT;
    if (out == nullptr || out_length == nullptr) return MK_ERR_BLOB_BAD_ARG;
    const uint8_t flags = envelope[3];
    const bool encrypted = (flags & MK_MSG_ENCRYPTED) != 0;
    if (encrypted && key == nullptr) return MK_ERR_BLOB_BAD_ARG;
    const uint8_t* body = envelope + MK_MSG_HEADER_LEN;
    const size_t body_len = length - MK_MSG_HEADER_LEN;
    // An enciphered body shorter than four bytes is rejected as malformed before any deciphering.
    if (encrypted && body_len < 4) return MK_ERR_BLOB_FORMAT;
    uint8_t salt[16];
    mk_error e = tag_salt(salt);
    if (e != MK_OK) return e;
    uint8_t tag[4];
    mk_msg_tag(body, body_len, salt, sizeof salt, tag, sizeof tag);
    // The tag of the stored body is checked before any deciphering or decompression. A body
    // changed in transit is turned away without that work.
    if (!mk_secret_equal(tag, envelope + 4, 4)) return MK_ERR_BLOB_FORMAT;

    uint8_t* stage = nullptr;  // the body after decryption, when it was encrypted
    const uint8_t* plain = body;
    size_t plain_len = body_len;
    if (encrypted) {
        plain_len = mk_crypt_salted_plain_size(body_len);
        // One byte more than the plain size holds the NUL written after the deciphered data.
        stage = static_cast<uint8_t*>(mk_mem_alloc(plain_len + 1));
        if (stage == nullptr) return MK_ERR_BLOB_NOMEM;
        size_t size = plain_len;
        e = mk_crypt_salted_decrypt(key, body, body_len, stage, &size);
        if (e != MK_OK) {
            mk_mem_free(stage);
            return e;
        }
        stage[plain_len] = 0;
        plain = stage;
    }
    uint8_t* result = nullptr;
    size_t result_len = 0;
    if (flags & MK_MSG_COMPRESSED) {
        // The decompressed size is bounded by max_length. The deciphered stage is freed whether or
        // not this succeeds.
        e = mk_zip_decompress("mk-zip", plain, plain_len, max_length, &result, &result_len);
        if (stage != nullptr) mk_mem_free(stage);
        if (e != MK_OK) return e;
    } else if (stage != nullptr) {
        result = stage;
        result_len = plain_len;
    } else {
        // Even an uncompressed, unenciphered body is copied into a fresh NUL-ended buffer, so the
        // caller always owns a result it can treat as text.
        result = static_cast<uint8_t*>(mk_mem_alloc(plain_len + 1));
        if (result == nullptr) return MK_ERR_BLOB_NOMEM;
        if (plain_len != 0) std::memcpy(result, plain, plain_len);
        result[plain_len] = 0;
        result_len = plain_len;
    }
    // The second tag covers the final data, matching mk_msg_wrap, which tagged the data before
    // compression and encryption. A mismatch frees the result and reports a format error.
    mk_msg_tag(result, result_len, salt, sizeof salt, tag, sizeof tag);
    if (!mk_secret_equal(tag, envelope + 8, 4)) {
        mk_mem_free(result);
        return MK_ERR_BLOB_FORMAT;
    }
    *out = result;
    *out_length = result_len;
    return MK_OK;
}

// ---------------------------------------------------------------------------------------------
// External ids

namespace {

// No XID child is not found; an id that fails releases the array.
constexpr online::NamedChildren kXids{"XID", MK_ERR_PROTOCOL_NOT_FOUND, online::PartRead::kReleased};

}  // namespace

mk_error mk_xid_read_all(const mk_xml_elem* element, mk_xid_array** out) {
    if (element == nullptr || out == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    mk_xid_array* array = nullptr;
    const mk_error e = online::read_named_pointer_array(
        element, kXids, &array,
        [&](const mk_xml_elem* x, uint32_t) {
            auto* xid = static_cast<mk_xid*>(mk_mem_calloc(sizeof(mk_xid)));
            if (xid == nullptr) return MK_ERR_PROTOCOL_NOMEM;
            array->items[array->count++] = xid;
            return read_xid(x, xid);
        },
        [&] { mk_xid_array_free(&array); });
    if (e == MK_OK) *out = array;
    return e;
}

mk_error mk_xid_write_elem(const mk_xid* xid, mk_xml_elem** out) {
    if (xid == nullptr || out == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    mk_xml_elem* element = mk_xml_elem_create("XID", nullptr);
    if (element == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    bool ok = true;
    // Attributes and children are written only for the parts that are set. Any failure frees the
    // element and reports out of memory.
    if (xid->datasource != nullptr)
        ok = ok && mk_xml_elem_set_attr(element, "DATASOURCE", xid->datasource) == MK_OK;
    if (xid->datatype != nullptr)
        ok = ok && mk_xml_elem_set_attr(element, "DATATYPE", xid->datatype) == MK_OK;
    if (xid->vendor != nullptr) ok = ok && mk_xml_elem_set_attr(element, "VENDOR", xid->vendor) == MK_OK;
    if (ok && xid->idstr != nullptr) ok = add_elem(element, "IDSTR", xid->idstr) != nullptr;
    if (ok && xid->token != nullptr) ok = add_elem(element, "TOKEN", xid->token) != nullptr;
    if (!ok) {
        mk_xml_elem_free(element);
        return MK_ERR_PROTOCOL_NOMEM;
    }
    *out = element;
    return MK_OK;
}

mk_error mk_xid_write_list(const mk_xid_array* array, const char* name, mk_xml_elem** out) {
    // An empty name is rejected like a null one. An array with no ids gives an empty element.
    if (array == nullptr || name == nullptr || *name == '\0' || out == nullptr)
        return MK_ERR_PROTOCOL_BAD_ARG;
    mk_xml_elem* element = mk_xml_elem_create(name, nullptr);
    if (element == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    for (uint32_t i = 0; i < array->count; ++i) {
        mk_xml_elem* child = nullptr;
        mk_error e = mk_xid_write_elem(array->items[i], &child);
        if (e != MK_OK) {
            // Reporting success here would lose the external ids without a word.
            mk_xml_elem_free(element);
            return e;
        }
        mk_xml_elem_append_child(element, child);
    }
    *out = element;
    return MK_OK;
}

mk_error mk_xid_array_free(mk_xid_array** array) {
    // Unlike mk_dsp_array_free, an array that is already null is an error here; the callers in
    // this file check for null first.
    if (array == nullptr || *array == nullptr) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    mk_xid_array* a = *array;
    if (a->items != nullptr) {
        for (uint32_t i = 0; i < a->count; ++i) free_xid(a->items[i]);
        mk_mem_free(a->items);
    }
    mk_mem_free(a);
    *array = nullptr;
    return MK_OK;
}

// ---------------------------------------------------------------------------------------------
// Descriptor sets

mk_error mk_dsp_array_create(mk_dsp_array** out, uint32_t count) {
    // A count of zero is rejected, so an array always holds at least one record.
    if (out == nullptr || count == 0) return MK_ERR_META_BAD_ARG;
    auto* array = static_cast<mk_dsp_array*>(mk_mem_calloc(sizeof(mk_dsp_array)));
    if (array == nullptr) return MK_ERR_META_NOMEM;
    array->items = static_cast<mk_dsp_record**>(mk_mem_calloc(sizeof(mk_dsp_record*) * count));
    if (array->items == nullptr) {
        mk_mem_free(array);
        return MK_ERR_META_NOMEM;
    }
    for (uint32_t i = 0; i < count; ++i) {
        array->items[i] = static_cast<mk_dsp_record*>(mk_mem_calloc(sizeof(mk_dsp_record)));
        if (array->items[i] == nullptr) {
            // The count is set to the records made so far, so the free visits only those. For
            // example, with a count of 3 where the third allocation fails, the count becomes 2.
            array->count = i;
            mk_dsp_array_free(&array);
            return MK_ERR_META_NOMEM;
        }
    }
    array->count = count;
    *out = array;
    return MK_OK;
}

mk_error mk_dsp_array_free(mk_dsp_array** array) {
    if (array == nullptr) return MK_ERR_META_BAD_ARG;
    mk_dsp_array* a = *array;
    // An already null array is accepted as freed.
    if (a == nullptr) return MK_OK;
    if (a->items != nullptr) {
        for (uint32_t i = 0; i < a->count; ++i) free_dsp_record(a->items[i]);
        mk_mem_free(a->items);
    }
    mk_mem_free(a);
    *array = nullptr;
    return MK_OK;
}

mk_error mk_dsp_write_all(const mk_dsp_array* array, mk_xml_elem* parent) {
    if (array == nullptr || parent == nullptr) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    for (uint32_t i = 0; i < array->count; ++i) {
        const mk_dsp_record* r = array->items[i];
        // Null slots are skipped. Each present record writes its V attribute, even when V is zero.
        if (r == nullptr) continue;
        mk_xml_elem* dsp = add_elem(parent, "DSP", nullptr);
        if (dsp == nullptr || !set_number_attr(dsp, "V", r->v)) return MK_ERR_LOCAL_LOOKUP_NOMEM;
        if (r->ds != nullptr && add_elem(dsp, "DS", r->ds) == nullptr) return MK_ERR_LOCAL_LOOKUP_NOMEM;
        // TP is written only when TI or BP has something to hold; its children follow the same
        // rule.
        if (r->ti != 0 || r->bp != nullptr) {
            mk_xml_elem* tp = add_elem(dsp, "TP", nullptr);
            if (tp == nullptr) return MK_ERR_LOCAL_LOOKUP_NOMEM;
            if (r->ti != 0 && add_number(tp, "TI", r->ti) == nullptr) return MK_ERR_LOCAL_LOOKUP_NOMEM;
            if (!add_pairlist(tp, "BP", r->bp)) return MK_ERR_LOCAL_LOOKUP_NOMEM;
        }
        if (r->mi != 0 && add_number(dsp, "MI", r->mi) == nullptr) return MK_ERR_LOCAL_LOOKUP_NOMEM;
        // A failure leaves the DSP children written so far in the parent, for the caller to free
        // with the tree.
        if (!add_pairlist(dsp, "MD", r->md) || !add_pairlist(dsp, "GL", r->gl))
            return MK_ERR_LOCAL_LOOKUP_NOMEM;
    }
    return MK_OK;
}

namespace {

// No DSP child is no array and no error; a set that fails releases the array.
constexpr online::NamedChildren kDescriptorSets{"DSP", MK_OK, online::PartRead::kReleased};

}  // namespace

mk_error mk_dsp_read_all(const mk_xml_elem* element, mk_dsp_array** out) {
    if (element == nullptr || out == nullptr) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    mk_dsp_array* array = nullptr;
    // The create callback receives the number of DSP children and preallocates that many zeroed
    // records. Each child is then read into the record at its index, and a failure releases the
    // whole array. Without DSP children, *out is set to null.
    const mk_error e = online::read_named_children(
        element, kDescriptorSets, [&](uint32_t count) { return mk_dsp_array_create(&array, count); },
        [&](const mk_xml_elem* dsp, uint32_t index) { return read_dsp(dsp, array->items[index]); },
        [&] { mk_dsp_array_free(&array); });
    if (e == MK_OK) *out = array;
    return e;
}
