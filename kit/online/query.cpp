// Query builders of lookup documents and the TOC texts of CDs and DVDs.
#include "kit/online/query.h"

#include <cinttypes>
#include <cstring>

#include "kit/online/document.h"
#include "kit/runtime/base64.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {

// A text counts as given only when it is non-null and holds at least one character; the builders
// use this both to refuse missing required arguments and to leave out optional children and
// attributes.
bool has_text(const char* s) { return s != nullptr && *s != '\0'; }

// A REQUEST under construction: freed unless it was handed to the document.
class Request {
  public:
    Request() = default;
    // Copying is deleted because the destructor frees the held element; two copies would both free
    // the same request.
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    // Frees a request that was never finished, so a builder that fails part way releases the
    // partial REQUEST with every child added so far. finish clears the pointer first, so a
    // handed-out request is not freed here.
    ~Request() { mk_xml_elem_free(elem_); }

    // Builds the REQUEST element with null as the first argument and keeps it in elem_; it reaches
    // `requests` only in finish, so a builder that fails before then leaves the document as it
    // was.
    mk_error create(const char* cmd, const char* ident, const char* type, const char* input,
                    const char* output) {
        return mk_request_create(nullptr, cmd, ident, type, input, output, &elem_);
    }
    // A borrowed pointer for adding children; the element stays owned by this object until finish.
    mk_xml_elem* get() const { return elem_; }

    // Appends the finished request to the document and hands it out.
    mk_error finish(mk_xml_elem* requests, mk_xml_elem** out) {
        // Clearing elem_ before anything else hands ownership over. With `requests` the document
        // takes the element; with only `out` the caller takes it; with neither it is freed at
        // once. With both, `out` borrows the element the document owns. The answer is always 0.
        mk_xml_elem* done = elem_;
        elem_ = nullptr;
        if (requests != nullptr) mk_xml_elem_append_child(requests, done);
        if (out != nullptr)
            *out = done;
        else if (requests == nullptr)
            mk_xml_elem_free(done);
        return MK_OK;
    }

  private:
    // Null until create succeeds and again after finish.
    mk_xml_elem* elem_ = nullptr;
};

// Adds a child with an optional text. A value that has text but whose element comes back without
// one counts as out of memory, as does a failed create; the parent is then left unchanged. `out`
// receives a pointer borrowed from the parent.
mk_error add_child(mk_xml_elem* parent, const char* name, const char* value, mk_xml_elem** out = nullptr) {
    mk_xml_elem* child = mk_xml_elem_create(name, value);
    if (child == nullptr || (has_text(value) && child->value == nullptr)) {
        mk_xml_elem_free(child);
        return MK_ERR_PROTOCOL_NOMEM;
    }
    mk_xml_elem_append_child(parent, child);
    if (out != nullptr) *out = child;
    return MK_OK;
}

// Any failure of the attribute call is reported as out of memory, whatever the underlying code.
mk_error set_attr(mk_xml_elem* element, const char* name, const char* value) {
    return mk_xml_elem_set_attr(element, name, value) == MK_OK ? MK_OK : MK_ERR_PROTOCOL_NOMEM;
}

// 16 bytes hold the longest 32-bit value, ten digits as in 4294967295, with its terminator.
mk_error add_uint_attr(mk_xml_elem* element, const char* name, uint32_t value) {
    char text[16];
    mk_sprintf(text, sizeof text, "%" PRIu32, value);
    return set_attr(element, name, text);
}

mk_error add_option(mk_xml_elem* request, const char* parameter, const char* value) {
    return mk_request_add_option(request, parameter, value);
}

// The TUI element goes in first and then ID and TAG inside it; on a failure the partial TUI stays
// in the request, which the builder's Request frees with the rest.
mk_error add_tui(mk_xml_elem* request, const char* tui_id, const char* tui_tag) {
    mk_xml_elem* tui = nullptr;
    mk_error e = add_child(request, "TUI", nullptr, &tui);
    if (e == MK_OK) e = add_child(tui, "ID", tui_id);
    if (e == MK_OK) e = add_child(tui, "TAG", tui_tag);
    return e;
}

// INPUT_TYPE is always "TUI_ID"; IDENT carries the ident of the earlier query whose result is the
// input.
mk_error add_locator(mk_xml_elem* request, const char* input_ident) {
    mk_xml_elem* locator = nullptr;
    mk_error e = add_child(request, "INPUT_LOCATOR", nullptr, &locator);
    if (e == MK_OK) e = add_child(locator, "INPUT_TYPE", "TUI_ID");
    if (e == MK_OK) e = add_child(locator, "IDENT", input_ident);
    return e;
}

// The input of the queries that take either form.
const char* input_kind(const char* tui_id) { return has_text(tui_id) ? "TUI_ID" : "CHAINED"; }
// With a TUI id the tag is also needed; without one only `input_ident` counts. For example id
// "123" with a null tag is refused, while a null id with ident "q1" is accepted whatever the tag.
bool input_given(const char* tui_id, const char* tui_tag, const char* input_ident) {
    return has_text(tui_id) ? has_text(tui_tag) : has_text(input_ident);
}
// Picks the same form as input_kind, so the INPUT attribute and the child always agree.
mk_error add_input(mk_xml_elem* request, const char* tui_id, const char* tui_tag, const char* input_ident) {
    return has_text(tui_id) ? add_tui(request, tui_id, tui_tag) : add_locator(request, input_ident);
}

// With `single_match` the given limit is ignored: LIMIT becomes "1" and PARTIAL_RESULT "0" is
// added after it.
mk_error add_limit(mk_xml_elem* request, const char* limit, uint8_t single_match) {
    if (!single_match) return add_option(request, "LIMIT", limit);
    mk_error e = add_option(request, "LIMIT", "1");
    if (e == MK_OK) e = add_option(request, "PARTIAL_RESULT", "0");
    return e;
}

// Only `disc` 1 asks for the disc level; 0 or 2 give the whole set.
const char* dvd_output(uint8_t disc) { return disc == 1 ? "DVD_SET/DISC" : "DVD_SET"; }

// Offsets in decimal separated by blanks, into a new text.
char* offsets_text(const uint32_t* offsets, uint32_t count) {
    // Each offset takes at most ten digits and a blank, so 11 bytes per offset plus one terminator
    // always fit. Three offsets give 34 bytes for, say, "150 300 450" (11 characters); no offsets
    // give a single byte holding the empty text.
    const size_t size = static_cast<size_t>(count) * 11 + 1;
    char* text = static_cast<char*>(mk_mem_alloc(size));
    if (text == nullptr) return nullptr;
    size_t used = 0;
    text[0] = '\0';
    // Every number but the last is followed by a blank, so the text has no trailing blank.
    for (uint32_t i = 0; i < count; ++i)
        used += static_cast<size_t>(
            mk_sprintf(text + used, size - used, i + 1 < count ? "%" PRIu32 " " : "%" PRIu32, offsets[i]));
    return text;
}

mk_error add_title_offsets(mk_xml_elem* toc_elem, const mk_dvd_toc& toc, uint32_t index) {
    const mk_dvd_title& title = toc.titles[index];
    // A count without offsets is refused before anything is formatted or added.
    if (title.offset_count > 0 && title.offsets == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    char* text = offsets_text(title.offsets, title.offset_count);
    if (text == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    mk_xml_elem* offsets = nullptr;
    mk_error e = add_child(toc_elem, "OFFSETS", text, &offsets);
    mk_mem_free(text);
    // ORD is the title's 1-based place in the array. TITLE_NUM is added only when the title's own
    // number differs: index 2 with number 3 gets none, with number 5 it gets TITLE_NUM "5".
    const uint32_t position = index + 1;
    if (e == MK_OK) e = add_uint_attr(offsets, "ORD", position);
    if (e == MK_OK && title.title_number != position)
        e = add_uint_attr(offsets, "TITLE_NUM", title.title_number);
    // With type "3" the disc's rate is a sample rate and the title's own rate becomes FPS;
    // otherwise the disc's rate is FPS on every title and the title's rate is not sent.
    if (e == MK_OK && toc.type != nullptr && std::strcmp(toc.type, "3") == 0) {
        if (has_text(toc.rate)) e = set_attr(offsets, "SAMPLE_RATE", toc.rate);
        if (e == MK_OK && has_text(title.rate)) e = set_attr(offsets, "FPS", title.rate);
    } else if (e == MK_OK && has_text(toc.rate)) {
        e = set_attr(offsets, "FPS", toc.rate);
    }
    // ORIGINALCOUNT appears only when the disc states a count that differs from the offsets sent,
    // e.g. 12 stated with 10 offsets; a stated 0 means no statement.
    if (e == MK_OK && title.stated_offset_count != 0 && title.stated_offset_count != title.offset_count)
        e = add_uint_attr(offsets, "ORIGINALCOUNT", title.stated_offset_count);
    return e;
}

// The descriptors follow the TOC in a fixed order: the matching option, REGION_CODE, MEDIA_TYPE,
// TV_SYSTEM, the XIDs, BOOK_TYPE per layer, then VOL_LABEL. Children added before a failure stay
// in the request, which the caller's Request then frees.
mk_error add_dvd_descriptors(mk_xml_elem* request, const mk_dvd_toc& toc) {
    mk_error e = add_option(request, "AGGRESSIVE_MATCHING", "1");
    if (e == MK_OK && has_text(toc.region_code)) e = add_child(request, "REGION_CODE", toc.region_code);
    if (e == MK_OK && has_text(toc.media_type)) {
        mk_xml_elem* media = nullptr;
        e = add_child(request, "MEDIA_TYPE", nullptr, &media);
        if (e == MK_OK) e = set_attr(media, "ID", toc.media_type);
    }
    if (e == MK_OK && has_text(toc.tv_system)) e = add_child(request, "TV_SYSTEM", toc.tv_system);
    if (e == MK_OK && toc.xids != nullptr) {
        for (uint32_t i = 0; e == MK_OK && i < toc.xids->count; ++i) {
            // A null entry, or a count without items, refuses the whole request even after earlier
            // XIDs were appended.
            if (toc.xids->items == nullptr || toc.xids->items[i] == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
            mk_xml_elem* xid = nullptr;
            // Each external id is written as its own element and appended only when writing
            // succeeded.
            e = mk_xid_write_elem(toc.xids->items[i], &xid);
            if (e == MK_OK) mk_xml_elem_append_child(request, xid);
        }
    }
    if (e == MK_OK && toc.layer_count > 0 && toc.layers == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    for (uint32_t i = 0; e == MK_OK && i < toc.layer_count; ++i) {
        // Absent layers are skipped without renumbering: with layers [absent, present] one
        // BOOK_TYPE is sent, with LAYER_NUM "2".
        if (!toc.layers[i].present) continue;
        // 8 bytes hold the largest 8-bit book type, "255", with its terminator.
        char text[8];
        mk_sprintf(text, sizeof text, "%u", static_cast<unsigned>(toc.layers[i].book_type));
        mk_xml_elem* book = nullptr;
        e = add_child(request, "BOOK_TYPE", text, &book);
        if (e == MK_OK) e = add_uint_attr(book, "LAYER_NUM", i + 1);
    }
    if (e == MK_OK && toc.volume_label != nullptr && toc.volume_label_length > 0) {
        char* label = nullptr;
        uint32_t label_length = 0;
        // Any failure of the encoder is reported as out of memory.
        if (mk_base64_encode(toc.volume_label, toc.volume_label_length, &label, &label_length, 1) != MK_OK)
            return MK_ERR_PROTOCOL_NOMEM;
        e = add_child(request, "VOL_LABEL", label);
        // The encoded label was allocated by the encoder and is freed here once the child has been
        // added, whether or not that succeeded.
        mk_mem_free(label);
    }
    return e;
}

}  // namespace

mk_error mk_request_lookup_toc(mk_xml_elem* requests, const char* ident, const char* toc_text,
                               const char* detail, uint8_t single_match, mk_xml_elem** out) {
    // Only a null TOC text is refused; an empty one still yields an OFFSETS child without text.
    if (toc_text == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    Request r;
    mk_error e = r.create("LOOKUP", ident, "ALBUM", "TOC", detail);
    mk_xml_elem* toc = nullptr;
    if (e == MK_OK) e = add_child(r.get(), "TOC", nullptr, &toc);
    if (e == MK_OK) e = add_child(toc, "OFFSETS", toc_text);
    if (e == MK_OK) e = add_limit(r.get(), "25", single_match);
    // finish runs only on success; on a failure the partial request dies with `r` and `requests`
    // is untouched.
    return e == MK_OK ? r.finish(requests, out) : e;
}

mk_error mk_request_lookup_tui(mk_xml_elem* requests, const char* ident, const char* type, const char* tui_id,
                               const char* tui_tag, const char* output, mk_xml_elem** out) {
    if (!has_text(tui_id) || !has_text(tui_tag)) return MK_ERR_PROTOCOL_BAD_ARG;
    Request r;
    mk_error e = r.create("LOOKUP", ident, type, "TUI_ID", output);
    if (e == MK_OK) e = add_tui(r.get(), tui_id, tui_tag);
    return e == MK_OK ? r.finish(requests, out) : e;
}

mk_error mk_request_lookup_chained(mk_xml_elem* requests, const char* ident, const char* input_ident,
                                   mk_xml_elem** out) {
    if (!has_text(input_ident)) return MK_ERR_PROTOCOL_BAD_ARG;
    Request r;
    // The TYPE, INPUT and OUTPUT are fixed here; only the locator's ident comes from the caller.
    mk_error e = r.create("LOOKUP", ident, "ALBUM", "CHAINED", "ALBUM/MERGE/CMI");
    if (e == MK_OK) e = add_option(r.get(), "ALLOW_MULTIPLE", "1");
    if (e == MK_OK) e = add_locator(r.get(), input_ident);
    return e == MK_OK ? r.finish(requests, out) : e;
}

mk_error mk_request_popularity(mk_xml_elem* requests, const char* ident, const char* result_type,
                               const char* tui_id, const char* tui_tag, const char* input_ident,
                               mk_xml_elem** out) {
    if (!input_given(tui_id, tui_tag, input_ident)) return MK_ERR_PROTOCOL_BAD_ARG;
    Request r;
    // POPULARITY has no TYPE, and its INPUT is TUI_ID or CHAINED according to whether a TUI id is
    // given.
    mk_error e = r.create("POPULARITY", ident, nullptr, input_kind(tui_id), result_type);
    if (e == MK_OK) e = add_input(r.get(), tui_id, tui_tag, input_ident);
    return e == MK_OK ? r.finish(requests, out) : e;
}

mk_error mk_request_link(mk_xml_elem* requests, const char* ident, const char* link_type, const char* output,
                         const char* tui_id, const char* tui_tag, const char* input_ident,
                         const char* data_source, const char* data_type, uint8_t allow_multiple,
                         mk_xml_elem** out) {
    // The link type is required in addition to one complete input form.
    if (!has_text(link_type) || !input_given(tui_id, tui_tag, input_ident)) return MK_ERR_PROTOCOL_BAD_ARG;
    Request r;
    mk_error e = r.create("LINK", ident, link_type, input_kind(tui_id), output);
    if (e == MK_OK) e = add_input(r.get(), tui_id, tui_tag, input_ident);
    if (e == MK_OK && has_text(data_source)) e = add_child(r.get(), "DATASOURCE", data_source);
    if (e == MK_OK && has_text(data_type)) e = add_child(r.get(), "DATATYPE", data_type);
    if (e == MK_OK && allow_multiple) e = add_option(r.get(), "ALLOW_MULTIPLE", "Y");
    return e == MK_OK ? r.finish(requests, out) : e;
}

mk_error mk_request_extra(mk_xml_elem* requests, const char* ident, const char* result_kind,
                          const char* result_type, const char* tui_id, const char* tui_tag,
                          const char* input_ident, uint8_t allow_multiple, mk_xml_elem** out) {
    if (!has_text(result_kind) || !input_given(tui_id, tui_tag, input_ident)) return MK_ERR_PROTOCOL_BAD_ARG;
    Request r;
    mk_error e = r.create("EXTRA", ident, result_kind, input_kind(tui_id), result_type);
    if (e == MK_OK) e = add_input(r.get(), tui_id, tui_tag, input_ident);
    if (e == MK_OK && allow_multiple) e = add_option(r.get(), "ALLOW_MULTIPLE", "Y");
    return e == MK_OK ? r.finish(requests, out) : e;
}

mk_error mk_request_list_item(mk_xml_elem* requests, const char* ident, const char* type, uint32_t item,
                              mk_xml_elem** out) {
    // Unlike the other builders, this one also requires `ident`.
    if (!has_text(ident) || !has_text(type)) return MK_ERR_PROTOCOL_BAD_ARG;
    char text[16];
    // Formatted before the request exists, into 16 bytes that hold any 32-bit value.
    mk_sprintf(text, sizeof text, "%" PRIu32, item);
    Request r;
    mk_error e = r.create("LIST", ident, type, nullptr, nullptr);
    if (e == MK_OK) e = add_child(r.get(), "ITEM_ID", text);
    return e == MK_OK ? r.finish(requests, out) : e;
}

mk_error mk_request_lookup_mui(mk_xml_elem* requests, const char* ident, const char* mui_id,
                               const char* media_id, const char* detail, mk_xml_elem** out) {
    if (!has_text(mui_id) || !has_text(media_id)) return MK_ERR_PROTOCOL_BAD_ARG;
    Request r;
    mk_error e = r.create("LOOKUP", ident, "ALBUM", "MUI_ID", detail);
    if (e == MK_OK) e = add_child(r.get(), "MUI_ID", mui_id);
    if (e == MK_OK) e = add_child(r.get(), "MEDIA_ID", media_id);
    return e == MK_OK ? r.finish(requests, out) : e;
}

mk_error mk_request_lookup_fingerprint(mk_xml_elem* requests, const char* ident, const char* data,
                                       const char* algorithm, const char* detail, uint8_t single_match,
                                       mk_xml_elem** out) {
    if (!has_text(data) || algorithm == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    // The name ends at the first double quote and the version is everything after it, so for
    // "Name\"2" the name is "Name" and the version "2". A text without a quote is refused, while
    // an empty name before the quote is accepted.
    const char* quote = std::strchr(algorithm, '"');
    if (quote == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    const size_t name_length = static_cast<size_t>(quote - algorithm);
    const char* version = quote + 1;
    // Both parts are checked against the limit before copying, so the name with its terminator
    // always fits the 256-byte buffer.
    if (name_length > MK_FINGERPRINT_PART_MAX || std::strlen(version) > MK_FINGERPRINT_PART_MAX)
        return MK_ERR_PROTOCOL_BAD_ARG;
    char name[MK_FINGERPRINT_PART_MAX + 1];
    std::memcpy(name, algorithm, name_length);
    name[name_length] = '\0';
    // Compares only the first seven characters, so any name that begins with "Philips" matches and
    // a shorter name never does.
    const bool philips = std::strncmp(name, "Philips", 7) == 0;

    Request r;
    mk_error e = r.create("LOOKUP", ident, "ALBUM", "FINGERPRINT", detail);
    mk_xml_elem* fingerprint = nullptr;
    if (e == MK_OK) e = add_child(r.get(), "FINGERPRINT", nullptr, &fingerprint);
    if (e == MK_OK) e = add_child(fingerprint, "ALGORITHM_NAME", name);
    if (e == MK_OK) e = add_child(fingerprint, "ALGORITHM_VERSION", version);
    if (e == MK_OK) e = add_child(fingerprint, "DATA", data);
    if (e == MK_OK && philips) e = add_option(r.get(), "MULTI_PARTIAL_ONLY", "1");
    // MULTI_PARTIAL_ONLY, when added, comes before the limit options.
    if (e == MK_OK) e = add_limit(r.get(), philips ? "10" : "25", single_match);
    return e == MK_OK ? r.finish(requests, out) : e;
}

mk_error mk_dvd_toc_to_xml(const mk_dvd_toc* toc, mk_xml_elem** out) {
    // A title count without titles is refused before any element is made.
    if (toc == nullptr || out == nullptr || (toc->title_count > 0 && toc->titles == nullptr))
        return MK_ERR_PROTOCOL_BAD_ARG;
    mk_xml_elem* elem = mk_xml_elem_create("TOC", nullptr);
    if (elem == nullptr) return MK_ERR_PROTOCOL_NOMEM;
    mk_error e = MK_OK;
    // Any nonzero `angles` marks the TOC with TYPE "angles".
    if (toc->angles) e = set_attr(elem, "TYPE", "angles");
    // As with the titles' offsets, a stated count of 0 or one equal to the titles sent adds no
    // ORIGINALCOUNT.
    if (e == MK_OK && toc->stated_title_count != 0 && toc->stated_title_count != toc->title_count)
        e = add_uint_attr(elem, "ORIGINALCOUNT", toc->stated_title_count);
    // Titles are added in array order and the loop stops at the first failure.
    for (uint32_t i = 0; e == MK_OK && i < toc->title_count; ++i) e = add_title_offsets(elem, *toc, i);
    // On a failure the whole TOC element is freed and *out is left untouched.
    if (e != MK_OK) {
        mk_xml_elem_free(elem);
        return e;
    }
    *out = elem;
    return MK_OK;
}

mk_error mk_request_lookup_dvd_toc(mk_xml_elem* requests, const char* ident, const mk_dvd_toc* toc,
                                   uint8_t disc, mk_xml_elem** out) {
    if (toc == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    Request r;
    mk_error e = r.create("LOOKUP", ident, "DVD", "TOC", dvd_output(disc));
    mk_xml_elem* toc_elem = nullptr;
    // When the TOC cannot be built there is nothing extra to free; the partial request is freed by
    // `r`.
    if (e == MK_OK) e = mk_dvd_toc_to_xml(toc, &toc_elem);
    // Once appended, the TOC belongs to the request, so a later descriptor failure frees it
    // together with the request.
    if (e == MK_OK) mk_xml_elem_append_child(r.get(), toc_elem);
    if (e == MK_OK) e = add_dvd_descriptors(r.get(), *toc);
    return e == MK_OK ? r.finish(requests, out) : e;
}

mk_error mk_request_lookup_dvd_tui(mk_xml_elem* requests, const char* ident, const char* tui_id,
                                   const char* tui_tag, uint8_t disc, mk_xml_elem** out) {
    // The TYPE is always "DVD", and the TUI id and tag checks are those of mk_request_lookup_tui.
    return mk_request_lookup_tui(requests, ident, "DVD", tui_id, tui_tag, dvd_output(disc), out);
}

int32_t mk_toc_to_text(const mk_toc* toc, char* buffer, size_t size) {
    // The buffer is checked before the terminator is written into it.
    if (buffer == nullptr || size == 0) return -1;
    // Terminated first, so every -1 that follows leaves a valid text in the buffer.
    buffer[0] = '\0';
    if (toc == nullptr) return -1;
    const uint32_t count = toc->count;
    // A count larger than the record's fixed offsets array is refused before any offset is read.
    if (count > sizeof toc->offsets / sizeof toc->offsets[0]) return -1;
    size_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        char number[16];
        // 16 bytes fit ten digits, a blank and the terminator.
        const int32_t n =
            mk_sprintf(number, sizeof number, i + 1 < count ? "%" PRIu32 " " : "%" PRIu32, toc->offsets[i]);
        // The room check counts the terminator. With size 8 and offsets 150 and 300: "150 " needs
        // 4+1, used becomes 4; "300" needs 4+3+1 = 8, which fits, giving "150 300". With size 7
        // the second number is refused and the buffer keeps "150 ".
        if (used + static_cast<size_t>(n) + 1 > size) return -1;
        // The terminator is copied as well, so the buffer ends in a terminated text after every
        // number written.
        std::memcpy(buffer + used, number, static_cast<size_t>(n) + 1);
        used += static_cast<size_t>(n);
    }
    return 0;
}
