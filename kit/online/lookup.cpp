// Lookups: the request document of one lookup, the reading of its answer into the session, the
// AUDIO_WORK follow-up, the readers of the last result and the stand-alone LINK query.
#include "kit/online/lookup.h"

#include <cinttypes>
#include <cstring>

#include "kit/localdb/inventory.h"
#include "kit/online/document.h"
#include "kit/online/reader.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/random.h"
#include "kit/runtime/str.h"

namespace {

// Any of these bits makes the main query an album lookup. They are tested before the DVD bits, so
// options holding both album and DVD bits take the album path.
constexpr uint32_t kAlbumInputs =
    MK_LOOKUP_TOC | MK_LOOKUP_TUI | MK_LOOKUP_FINGERPRINT | MK_LOOKUP_MUI | MK_LOOKUP_TUI2;
// Together with kAlbumInputs these decide whether a main query exists, and they are stored in
// match_words[0].
constexpr uint32_t kDvdInputs = MK_LOOKUP_DVD_TOC | MK_LOOKUP_DVD_TUI;
// Inputs that name one album directly; mk_online_get_album then reads match 0 whatever index it is
// given.
constexpr uint32_t kTuiInputs = MK_LOOKUP_TUI | MK_LOOKUP_TUI2 | MK_LOOKUP_DVD_TUI;
// Inputs after which the AUDIO_WORK follow-up may run (0x800 has no input of its own).
constexpr uint32_t kFollowupInputs = MK_LOOKUP_TOC | MK_LOOKUP_TUI | 0x100 | 0x200 | 0x400 | 0x800;
// Lookups between two list-set checks.
constexpr uint32_t kListCheckPeriod = 20;
// Match status of a lookup whose answer gave no status.
constexpr uint32_t kNoStatus = 0xFFFFFFFFu;

bool has_text(const char* s) { return s != nullptr && *s != '\0'; }

// A null session is replaced in place by the default session, so each public entry works on a
// non-null session after this or returns not-started.
mk_error resolve(mk_online_session*& session) {
    if (session == nullptr) session = mk_online_default_session();
    return session != nullptr ? MK_OK : MK_ERR_ONLINE_NOT_STARTED;
}

// The online switch of the module's start: the module runs only when start-up parameter 62 is
// TRUE.
bool online_enabled() { return mk_online_state() == MK_ERR_ONLINE_STARTED; }

// Sixteen bytes hold any 32-bit decimal and its terminator.
void format_id(char (&out)[16], uint32_t n) { mk_sprintf(out, sizeof out, "%" PRIu32, n); }

// A configured server URL takes precedence; service and operation are used only when none is
// present.
mk_error build_url(mk_online_session* s, const char* service, const char* operation) {
    if (s->config.server_url_present) return MK_OK;
    return mk_online_build_url(s, service, operation);
}

// The first set bit in the order CMI, SHORT, TRACK decides, so CMI wins when several are set; null
// when none is set.
const char* detail_of(uint32_t options) {
    if (options & MK_LOOKUP_DETAIL_CMI) return "ALBUM/CMI";
    if (options & MK_LOOKUP_DETAIL_SHORT) return "ALBUM/SHORT";
    if (options & MK_LOOKUP_DETAIL_TRACK) return "TRACK";
    return nullptr;
}

// Moves a RESPONSE whose code was an error out of the answer tree into the session's error
// answer, so that the error answer has one owner.
void keep_error_response(mk_online_session* s, mk_xml_elem* response) {
    // Needs both the response and the answer tree; the response is unlinked from s->answer before
    // the previous error answer is freed and replaced.
    if (response == nullptr || s->answer == nullptr) return;
    mk_xml_elem_remove_child(s->answer, response, 0);
    mk_xml_elem_free(s->error_answer);
    s->error_answer = response;
}

// The added RESPONSEs: their codes are not reported.
mk_xml_elem* find_added(const mk_xml_elem* answer, const char* ident) {
    // An empty ident means the query was never added, since the plan's id buffers start empty. The
    // result of mk_response_find is ignored: the element is returned whenever found, even when its
    // code was an error.
    if (answer == nullptr || ident[0] == '\0') return nullptr;
    mk_xml_elem* response = nullptr;
    uint32_t status = 0;
    mk_response_find(answer, &response, ident, &status);
    return response;
}

// Null text is not an error; *out stays null and MK_OK is returned. Only a failed copy returns the
// given error.
mk_error dup_text(const char* text, char** out, mk_error nomem) {
    *out = nullptr;
    if (text == nullptr) return MK_OK;
    *out = mk_str_dup(text);
    return *out != nullptr ? MK_OK : nomem;
}

// The readers need a main response from the last lookup and accept only album or DVD lookups.
mk_error check_result_kind(const mk_online_session* s) {
    if (s->main_response == nullptr) return MK_ERR_ONLINE_NOT_FOUND;
    if (s->lookup_kind != MK_LOOKUP_KIND_ALBUM && s->lookup_kind != MK_LOOKUP_KIND_DVD)
        return MK_ERR_LOOKUP_UNSUPPORTED;
    return MK_OK;
}

// The queries of one lookup, built into the session's request document.
struct LookupPlan {
    // True when the options hold any album or DVD input, meaning a query with IDENT 1 is sent.
    bool main = false;
    // True when a chained query with IDENT 2 follows the main one; added queries then refer to
    // locator 2 and numbering starts at 3.
    bool chained = false;
    bool dvd = false;
    bool tui_input = false;
    // Keeps add_queries from building a link URL over one the main query already built.
    bool url_built = false;
    // DVD lookups change this and result_type to DVD_SET; result_type stays null when no detail
    // bit is set.
    const char* result_kind = "ALBUM";
    const char* result_type = nullptr;
    // Next free IDENT for an added query; set to 2 or 3 after the main query.
    uint32_t next_id = 1;
    char popularity_id[16] = "";
    char link_id[16] = "";
    char extra_id[16] = "";
    char list_id[16] = "";
};

// Builds the URL first, then the IDENT 1 query from the first matching input in the order TUI or
// TUI2, MUI, fingerprint, TOC. Options without album bits make a DVD lookup, by DVD TOC when that
// bit is set and otherwise by DVD TUI.
mk_error add_main_query(mk_online_session* s, const char* in1, const char* in2, const mk_dvd_toc* dvd,
                        uint8_t disc, uint32_t options, LookupPlan& plan) {
    mk_xml_elem* doc = s->request;
    if (options & kAlbumInputs) {
        s->lookup_kind = MK_LOOKUP_KIND_ALBUM;
        const char* detail = detail_of(options);
        // With CMI the result type is ALBUM while the query itself still carries the ALBUM/CMI
        // detail.
        plan.result_type = (options & MK_LOOKUP_DETAIL_CMI) ? "ALBUM" : detail;
        // A second text starting with this seven-character prefix selects the audio-block service,
        // with no operation, instead of album lookup.
        const bool philips = in2 != nullptr && std::strncmp(in2, "Philips", 7) == 0;
        mk_error e = philips ? build_url(s, "audio-block", nullptr) : build_url(s, "album", "lookup");
        if (e != MK_OK) return e;
        plan.url_built = true;
        if (options & (MK_LOOKUP_TUI | MK_LOOKUP_TUI2)) {
            plan.tui_input = true;
            return mk_request_lookup_tui(doc, "1", "ALBUM", in1, in2, detail, nullptr);
        }
        if (options & MK_LOOKUP_MUI) return mk_request_lookup_mui(doc, "1", in1, in2, detail, nullptr);
        const bool single = (options & MK_LOOKUP_SINGLE) != 0;
        if (options & MK_LOOKUP_FINGERPRINT) {
            e = mk_request_lookup_fingerprint(doc, "1", in1, in2, detail, single, nullptr);
        } else {
            // The session keeps its own copy of the TOC text, replacing any earlier one, before
            // the query is written.
            mk_str_free(&s->toc_text);
            s->toc_text = mk_str_dup(in1);
            if (s->toc_text == nullptr) return MK_ERR_ONLINE_NOMEM;
            e = mk_request_lookup_toc(doc, "1", in1, detail, single, nullptr);
        }
        // A single-result request adds query 2 referring to query 1; plan.chained records whether
        // it was written.
        if (e == MK_OK && single) {
            e = mk_request_lookup_chained(doc, "2", "1", nullptr);
            plan.chained = e == MK_OK;
        }
        return e;
    }
    plan.dvd = true;
    s->lookup_kind = MK_LOOKUP_KIND_DVD;
    plan.result_kind = "DVD_SET";
    plan.result_type = "DVD_SET";
    mk_error e = build_url(s, "dvd", "lookup");
    if (e != MK_OK) return e;
    plan.url_built = true;
    if (options & MK_LOOKUP_DVD_TOC) {
        // Every word of s->dvd_words is cleared before a DVD TOC query is written.
        for (uint32_t& word : s->dvd_words) word = 0;
        return mk_request_lookup_dvd_toc(doc, "1", dvd, disc, nullptr);
    }
    plan.tui_input = true;
    return mk_request_lookup_dvd_tui(doc, "1", in1, in2, disc, nullptr);
}

// Adds the popularity, link and extra queries, each only when its switch is on, numbered from
// plan.next_id in that order. Example: a chained lookup with all three gives ids 3, 4 and 5; with
// popularity off, link gets 3 and extra 4.
mk_error add_queries(mk_online_session* s, const char* in1, const char* in2, LookupPlan& plan) {
    mk_xml_elem* doc = s->request;
    // TUI texts are passed only for TUI inputs; otherwise the added queries point at the main or
    // chained query through the locator.
    const char* tui_id = plan.tui_input ? in1 : nullptr;
    const char* tui_tag = plan.tui_input ? in2 : nullptr;
    const char* locator = plan.chained ? "2" : "1";
    mk_error e = MK_OK;
    if (s->config.switch_popularity) {
        format_id(plan.popularity_id, plan.next_id++);
        e = mk_request_popularity(doc, plan.popularity_id, plan.result_type, tui_id, tui_tag, locator,
                                  nullptr);
    }
    if (e == MK_OK && s->config.switch_link) {
        // A main query has already built its URL; only a lookup without one builds the link URL
        // here.
        if (!plan.url_built) {
            e = build_url(s, plan.dvd ? "dvd" : "album", "link");
            plan.url_built = e == MK_OK;
        }
        format_id(plan.link_id, plan.next_id++);
        if (e == MK_OK)
            e = mk_request_link(doc, plan.link_id, plan.dvd ? "DVDCASECONTENT" : "ALBUMCONTENT", nullptr,
                                tui_id, tui_tag, locator, s->link_data_source, s->link_data_type, 0, nullptr);
    }
    if (e == MK_OK && s->config.switch_extra) {
        format_id(plan.extra_id, plan.next_id++);
        e = mk_request_extra(doc, plan.extra_id, plan.result_kind, plan.result_type, tui_id, tui_tag, locator,
                             0, nullptr);
    }
    return e;
}

// The list-set query of every twentieth lookup. *local_id receives the local list-set id.
mk_error add_list_query(mk_online_session* s, LookupPlan& plan, const char** local_id) {
    uint32_t lfs_id = 0;
    const char* cds_id = nullptr;
    // Both local ids must be readable and the CDS id non-empty; otherwise the lookup fails before
    // any exchange.
    if (mk_list_inventory_get_lfs_id(&lfs_id) != MK_OK || mk_list_inventory_get_cds_id(&cds_id) != MK_OK ||
        !has_text(cds_id))
        return MK_ERR_LOOKUP_NO_LISTSET;
    format_id(plan.list_id, plan.next_id++);
    *local_id = cds_id;
    return mk_request_list_item(s->request, plan.list_id, "LISTFILESET", lfs_id, nullptr);
}

// The list-set RESPONSE is found by its id; an error from the classification is returned without
// running the check.
mk_error check_list_answer(mk_online_session* s, const LookupPlan& plan, const char* local_id,
                           uint8_t* out_lists_changed) {
    mk_xml_elem* response = nullptr;
    uint32_t status = 0;
    mk_error e = mk_response_find(s->answer, &response, plan.list_id, &status);
    if (e != MK_OK) return e;
    return mk_online_listfileset_check(s, response, status, local_id, out_lists_changed);
}

// Counts modulo 20, so the value returns to 0 on every twentieth advance; a missing counter is
// skipped.
void advance_counter() {
    uint32_t* counter = mk_online_lookup_counter();
    if (counter == nullptr) return;
    *counter = (*counter + 1) % kListCheckPeriod;
}

// Due when the counter reads 0, which comes around once per 20 advances; without a counter the
// list check never runs.
bool counter_due() {
    const uint32_t* counter = mk_online_lookup_counter();
    return counter != nullptr && *counter == 0;
}

}  // namespace

// Maps a table status to the match status reported to callers. Statuses 0 and 1 both give 1, and
// any unlisted value, kNoStatus included, gives 8. Example: code 10003 has table status 3, which
// maps to 2.
uint32_t mk_online_match_status(uint32_t status) {
    switch (status) {
        case 0:
        case 1:
            return 1;
        case 2:
            return 6;
        case 3:
            return 2;
        case 4:
            return 0;
        case 5:
            return 7;
        case 6:
            return 4;
        case 12:
            return 5;
        default:
            return 8;
    }
}

// Validates, prepares the exchange, writes the main, added and list queries into s->request,
// exchanges once, then classifies the answer. Outputs are reset first, so an early failure leaves
// *out_lists_changed at 0 and *out_match_status at 8.
mk_error mk_online_lookup(mk_online_session* session, const char* input1, const char* input2,
                          const mk_dvd_toc* dvd_toc, uint8_t dvd_disc, uint32_t options,
                          uint8_t* out_lists_changed, uint32_t* out_match_status) {
    if (mk_error e = resolve(session); e != MK_OK) return e;
    if (out_lists_changed == nullptr || out_match_status == nullptr) return MK_ERR_ONLINE_BAD_ARG;
    *out_lists_changed = 0;
    *out_match_status = mk_online_match_status(kNoStatus);
    // Every lookup needs DVD TOC data or a non-empty first text, even when the options hold no
    // input bit.
    if (dvd_toc == nullptr && !has_text(input1)) return MK_ERR_ONLINE_BAD_ARG;
    // A pure DVD TOC lookup needs the TOC structure; with album bits also set, the album path wins
    // and the structure is unused.
    if ((options & MK_LOOKUP_DVD_TOC) && !(options & kAlbumInputs) && dvd_toc == nullptr)
        return MK_ERR_ONLINE_BAD_ARG;
    mk_online_session* s = session;
    mk_error e = mk_online_exchange_prepare(s, false);
    if (e != MK_OK) return e;

    LookupPlan plan;
    plan.main = (options & (kAlbumInputs | kDvdInputs)) != 0;
    if (plan.main) {
        e = add_main_query(s, input1, input2, dvd_toc, dvd_disc, options, plan);
        // Added queries are numbered after the main query and, when present, the chained one.
        plan.next_id = plan.chained ? 3 : 2;
    } else {
        // Without a main query the added queries ask about the TUI of the two texts.
        plan.tui_input = true;
        plan.result_type = (options & MK_LOOKUP_DETAIL_CMI) ? "ALBUM" : detail_of(options);
    }
    // Stored so the readers can later tell a TUI lookup, as mk_online_get_album does.
    s->match_words[0] = options & (kAlbumInputs | kDvdInputs);
    if (e == MK_OK) e = add_queries(s, input1, input2, plan);
    const char* local_id = nullptr;
    // Read before the exchange; the counter advances only after a successful exchange, so failed
    // lookups never shift the list check.
    const bool list_due = counter_due();
    if (e == MK_OK && list_due) e = add_list_query(s, plan, &local_id);
    if (e == MK_OK) e = mk_online_exchange(s, true, false);
    if (e != MK_OK) return e;

    // The exchange succeeded: from here the counter advances and the session keeps what it learnt,
    // whatever the answer's codes say.
    uint32_t status = plan.main ? kNoStatus : 0;
    mk_error result = MK_OK;
    if (plan.main) {
        mk_xml_elem* response = nullptr;
        uint32_t found_status = kNoStatus;
        // The main query always has IDENT 1. On success main_response points into the answer tree;
        // on an error result the RESPONSE, if found, moves to s->error_answer.
        result = mk_response_find(s->answer, &response, "1", &found_status);
        status = found_status;
        if (result == MK_OK)
            s->main_response = response;
        else
            keep_error_response(s, response);
    }
    const uint32_t match = mk_online_match_status(status);
    s->lookup_status = match;
    *out_match_status = match;

    // Added results are read only when the main query succeeded and either matched with status 1
    // or was followed by a chained query.
    const bool results = result == MK_OK && (match == 1 || plan.chained);
    if (results) {
        s->popularity_response = find_added(s->answer, plan.popularity_id);
        s->link_response = find_added(s->answer, plan.link_id);
        s->extra_response = find_added(s->answer, plan.extra_id);
    }
    // The list check runs even when the main query failed; its error is reported only when nothing
    // failed before it.
    if (list_due) {
        mk_error list = check_list_answer(s, plan, local_id, out_lists_changed);
        if (result == MK_OK) result = list;
    }
    advance_counter();
    // The after-exchange step always runs here; its error too is kept only when none came earlier.
    const mk_error after = mk_online_after_exchange(s);
    if (result == MK_OK) result = after;

    // The follow-up needs a successful lookup with read results, the extra and follow-up switches,
    // and one of the follow-up input bits.
    if (result == MK_OK && results && s->config.switch_extra && s->config.switch_followup &&
        (options & kFollowupInputs))
        result = mk_online_audio_work_followup(s, "AUDIO_WORK");
    return result;
}

// Unlike mk_online_lookup, this checks the module's online state first. The TOC bit is always
// added, and CMI detail unless SHORT was asked for.
mk_error mk_online_lookup_by_toc(mk_online_session* session, const char* toc_text, uint32_t options,
                                 uint8_t* out_lists_changed, uint32_t* out_match_status) {
    if (mk_error e = resolve(session); e != MK_OK) return e;
    if (!online_enabled()) return MK_ERR_LOOKUP_OFFLINE;
    if (toc_text == nullptr || out_lists_changed == nullptr || out_match_status == nullptr)
        return MK_ERR_ONLINE_BAD_ARG;
    options |= MK_LOOKUP_TOC;
    if (!(options & MK_LOOKUP_DETAIL_SHORT)) options |= MK_LOOKUP_DETAIL_CMI;
    return mk_online_lookup(session, toc_text, nullptr, nullptr, 0, options, out_lists_changed,
                            out_match_status);
}

// second_form picks TUI2 over TUI and short_detail picks SHORT over CMI; the tag travels as the
// second text.
mk_error mk_online_lookup_tui_kind(mk_online_session* session, const char* tui_id, const char* tui_tag,
                                   uint8_t short_detail, uint8_t second_form, uint8_t* out_lists_changed,
                                   uint32_t* out_match_status) {
    const uint32_t input = second_form ? MK_LOOKUP_TUI2 : MK_LOOKUP_TUI;
    const uint32_t detail = short_detail ? MK_LOOKUP_DETAIL_SHORT : MK_LOOKUP_DETAIL_CMI;
    return mk_online_lookup(session, tui_id, tui_tag, nullptr, 0, input | detail, out_lists_changed,
                            out_match_status);
}

mk_error mk_online_lookup_by_tui(mk_online_session* session, const char* tui_id, const char* tui_tag,
                                 uint8_t short_detail, uint8_t* out_lists_changed,
                                 uint32_t* out_match_status) {
    return mk_online_lookup_tui_kind(session, tui_id, tui_tag, short_detail, 0, out_lists_changed,
                                     out_match_status);
}

// A non-zero status is an error. A matching IDSTR means the local list set is current and nothing
// changes. Otherwise both texts are copied first, so a failed copy leaves the session's previous
// values intact; then the session takes the copies and *out_lists_changed becomes 1.
mk_error mk_online_listfileset_check(mk_online_session* session, const mk_xml_elem* response, uint32_t status,
                                     const char* local_id, uint8_t* out_lists_changed) {
    if (mk_error e = resolve(session); e != MK_OK) return e;
    if (response == nullptr || local_id == nullptr || out_lists_changed == nullptr)
        return MK_ERR_ONLINE_BAD_ARG;
    *out_lists_changed = 0;
    if (status != 0) return MK_ERR_LOOKUP_LISTSET_STATUS;
    const mk_xml_elem* item = mk_xml_elem_find_child(response, "ITEM");
    const char* idstr = mk_xml_elem_value_at_path(item, "IDSTR");
    const char* filemd5 = mk_xml_elem_value_at_path(item, "FILEMD5");
    const char* filesize = mk_xml_elem_value_at_path(item, "FILESIZE");
    uint32_t size = 0;
    // FILESIZE must parse as a non-zero 32-bit decimal; zero counts as malformed.
    if (!has_text(idstr) || !has_text(filemd5) || !has_text(filesize) ||
        mk_str_parse_u32(filesize, std::strlen(filesize), 10, &size) != MK_OK || size == 0)
        return MK_ERR_PROTOCOL_MALFORMED;
    if (std::strcmp(idstr, local_id) == 0) return MK_OK;
    char* id_copy = mk_str_dup(idstr);
    char* md5_copy = mk_str_dup(filemd5);
    if (id_copy == nullptr || md5_copy == nullptr) {
        mk_mem_free(id_copy);
        mk_mem_free(md5_copy);
        return MK_ERR_PROTOCOL_NOMEM;
    }
    mk_str_free(&session->listset_idstr);
    mk_str_free(&session->listset_filemd5);
    session->listset_idstr = id_copy;
    session->listset_filemd5 = md5_copy;
    session->listset_filesize = size;
    *out_lists_changed = 1;
    return MK_OK;
}

// ---- pair lists and the follow-up

mk_error mk_pair_list_add_unique(mk_pair_list* list, const char* first, const char* second) {
    if (list == nullptr || first == nullptr || second == nullptr) return MK_ERR_ONLINE_BAD_ARG;
    for (uint32_t i = 0; i < list->count; ++i)
        if (std::strcmp(list->pairs[i].first, first) == 0) return MK_OK;
    auto* grown =
        static_cast<mk_text_pair*>(mk_mem_realloc(list->pairs, (list->count + 1) * sizeof(mk_text_pair)));
    if (grown == nullptr) return MK_ERR_ONLINE_NOMEM;
    list->pairs = grown;
    mk_text_pair& pair = list->pairs[list->count];
    pair.first = mk_str_dup(first);
    pair.second = mk_str_dup(second);
    if (pair.first == nullptr || pair.second == nullptr) {
        mk_str_free(&pair.first);
        mk_str_free(&pair.second);
        return MK_ERR_ONLINE_NOMEM;
    }
    ++list->count;
    return MK_OK;
}

// Frees each text and the array, leaving an empty reusable list; the list struct itself stays.
void mk_pair_list_clear(mk_pair_list* list) {
    if (list == nullptr) return;
    for (uint32_t i = 0; i < list->count; ++i) {
        mk_mem_free(list->pairs[i].first);
        mk_mem_free(list->pairs[i].second);
    }
    mk_mem_free(list->pairs);
    list->pairs = nullptr;
    list->count = 0;
}

// Also frees the struct and nulls the caller's pointer; a null *list passes through the null check
// of clear.
mk_error mk_pair_list_free(mk_pair_list** list) {
    if (list == nullptr) return MK_OK;
    mk_pair_list_clear(*list);
    mk_mem_free(*list);
    *list = nullptr;
    return MK_OK;
}

// Walks every TRACK of an ALBUM or ALBUM_EXTRA element. MEDIA_OBJECTs of the wanted TYPE give
// (TUI/ID, TUI/TAG), and AUDIO_WORK_REFs with a TUI give (TUI, TUI) whatever the type.
mk_error mk_media_objects_collect(const mk_xml_elem* album, const char* type, mk_pair_list* list) {
    if (album == nullptr || type == nullptr || list == nullptr) return MK_ERR_ONLINE_BAD_ARG;
    const char* name = mk_xml_elem_name(album);
    if (name == nullptr || (std::strcmp(name, "ALBUM") != 0 && std::strcmp(name, "ALBUM_EXTRA") != 0))
        return MK_ERR_PROTOCOL_MALFORMED;
    mk_xml_cursor tracks = MK_XML_CURSOR_START;
    while (const mk_xml_elem* track = mk_xml_elem_next_named(album, "TRACK", &tracks)) {
        for (const mk_xml_elem* c = track->first_child; c != nullptr; c = c->next_sibling) {
            const char* child_name = mk_xml_elem_name(c);
            if (child_name == nullptr) continue;
            mk_error e = MK_OK;
            if (std::strcmp(child_name, "MEDIA_OBJECT") == 0) {
                const char* object_type = mk_xml_elem_get_attr(c, "TYPE");
                if (object_type == nullptr || std::strcmp(object_type, type) != 0) continue;
                const char* id = mk_xml_elem_value_at_path(c, "TUI/ID");
                const char* tag = mk_xml_elem_value_at_path(c, "TUI/TAG");
                // A matching object missing either TUI text aborts the walk; pairs added earlier
                // stay in the list for the caller to clear.
                if (!has_text(id) || !has_text(tag)) return MK_ERR_PROTOCOL_MALFORMED;
                e = mk_pair_list_add_unique(list, id, tag);
            } else if (std::strcmp(child_name, "AUDIO_WORK_REF") == 0) {
                const char* tui = mk_xml_elem_get_attr(c, "TUI");
                if (has_text(tui)) e = mk_pair_list_add_unique(list, tui, tui);
            }
            if (e != MK_OK) return e;
        }
    }
    return MK_OK;
}

// Takes the album of the extra response, collects pairs, sends one MEDIA lookup per pair in the
// follow-up request, then moves each answered MEDIA_OBJECT into the extra response. Nothing to
// collect is success without an exchange.
mk_error mk_online_audio_work_followup(mk_online_session* session, const char* type) {
    if (mk_error e = resolve(session); e != MK_OK) return e;
    if (type == nullptr) return MK_ERR_ONLINE_BAD_ARG;
    mk_online_session* s = session;
    if (s->extra_response == nullptr) return MK_OK;
    const mk_xml_elem* album = mk_xml_elem_find_child(s->extra_response, "ALBUM");
    if (album == nullptr) album = mk_xml_elem_find_child(s->extra_response, "ALBUM_EXTRA");
    if (album == nullptr) return MK_OK;
    mk_pair_list pairs{};
    mk_error e = mk_media_objects_collect(album, type, &pairs);
    if (e != MK_OK || pairs.count == 0) {
        mk_pair_list_clear(&pairs);
        return e;
    }
    e = mk_online_exchange_prepare(s, true);
    // Follow-up idents are the pair indices from 0, and answers are matched back by the same
    // numbers.
    for (uint32_t i = 0; e == MK_OK && i < pairs.count; ++i) {
        char ident[16];
        format_id(ident, i);
        e = mk_request_lookup_tui(s->followup_request, ident, "MEDIA", pairs.pairs[i].first,
                                  pairs.pairs[i].second, "MEDIA_OBJECT", nullptr);
    }
    if (e == MK_OK) e = build_url(s, "album", "lookup");
    if (e == MK_OK) e = mk_online_exchange(s, true, true);
    if (e == MK_OK) e = mk_online_after_exchange(s);
    // Stops at the first RESPONSE that is missing, carries an error code or lacks a MEDIA_OBJECT;
    // objects moved before it stay.
    for (uint32_t i = 0; e == MK_OK && i < pairs.count; ++i) {
        char ident[16];
        format_id(ident, i);
        mk_xml_elem* response = nullptr;
        uint32_t status = 0;
        e = mk_response_find(s->followup_answer, &response, ident, &status);
        if (e != MK_OK) break;
        mk_xml_elem* object = mk_xml_elem_find_child(response, "MEDIA_OBJECT");
        if (object == nullptr) {
            e = MK_ERR_LOOKUP_NO_MEDIA_OBJECT;
            break;
        }
        // Unlinked from the follow-up answer first, so the object has one parent once appended.
        mk_xml_elem_remove_child(response, object, 0);
        mk_xml_elem_append_child(s->extra_response, object);
    }
    mk_pair_list_clear(&pairs);
    return e;
}

// ---- readers of the last lookup

mk_error mk_online_match_count(mk_online_session* session, uint32_t* out_count) {
    if (mk_error e = resolve(session); e != MK_OK) return e;
    if (out_count == nullptr) return MK_ERR_ONLINE_BAD_ARG;
    if (mk_error e = check_result_kind(session); e != MK_OK) return e;
    return session->lookup_kind == MK_LOOKUP_KIND_ALBUM
               ? mk_album_match_count(session->main_response, out_count)
               : mk_dvd_match_count(session->main_response, out_count);
}

// Reads match index of the main response. Without out_ord, track ids replace the album ids when
// both exist. The session keeps the chosen texts and the caller gets separate copies; on a failed
// copy every output is freed.
mk_error mk_online_match_ids(mk_online_session* session, uint32_t index, char** out_tui_id,
                             char** out_tui_tag, char** out_ord) {
    if (mk_error e = resolve(session); e != MK_OK) return e;
    if (out_tui_id == nullptr || out_tui_tag == nullptr) return MK_ERR_ONLINE_BAD_ARG;
    *out_tui_id = nullptr;
    *out_tui_tag = nullptr;
    if (out_ord != nullptr) *out_ord = nullptr;
    mk_online_session* s = session;
    if (mk_error e = check_result_kind(s); e != MK_OK) return e;
    mk_xml_elem* album = nullptr;
    char *id = nullptr, *tag = nullptr, *ord = nullptr, *track_id = nullptr, *track_tag = nullptr,
         *rev = nullptr;
    mk_error e =
        mk_album_match_at(s->main_response, index, &album, &id, &tag, &ord, &track_id, &track_tag, &rev);
    if (e != MK_OK) return e;
    if (out_ord == nullptr && track_id != nullptr && track_tag != nullptr) {
        mk_mem_free(id);
        mk_mem_free(tag);
        id = track_id;
        tag = track_tag;
        track_id = track_tag = nullptr;
    }
    mk_mem_free(track_id);
    mk_mem_free(track_tag);
    // The session takes ownership of id, tag, ord and rev, replacing the previous match texts.
    mk_str_free(&s->match_tui_id);
    mk_str_free(&s->match_tui_tag);
    mk_str_free(&s->match_value1);
    mk_str_free(&s->match_value2);
    s->match_tui_id = id;
    s->match_tui_tag = tag;
    s->match_value1 = ord;
    s->match_value2 = rev;
    e = dup_text(id, out_tui_id, MK_ERR_ONLINE_NOMEM);
    if (e == MK_OK) e = dup_text(tag, out_tui_tag, MK_ERR_ONLINE_NOMEM);
    if (e == MK_OK && out_ord != nullptr) e = dup_text(ord, out_ord, MK_ERR_ONLINE_NOMEM);
    if (e != MK_OK) {
        mk_str_free(out_tui_id);
        mk_str_free(out_tui_tag);
        if (out_ord != nullptr) mk_str_free(out_ord);
    }
    return e;
}

// Reads the album at index, then merges link and extra data when those responses exist; not-found
// inside them is no error. Any other failure frees the album and leaves *out null.
mk_error mk_online_get_album(mk_online_session* session, uint32_t index, mk_album** out) {
    if (mk_error e = resolve(session); e != MK_OK) return e;
    if (out == nullptr) return MK_ERR_ONLINE_BAD_ARG;
    *out = nullptr;
    mk_online_session* s = session;
    if (mk_error e = check_result_kind(s); e != MK_OK) return e;
    // A lookup by TUI answers with the one album it names.
    if (s->match_words[0] & kTuiInputs) index = 0;
    mk_xml_elem* element = nullptr;
    mk_error e = mk_album_match_at(s->main_response, index, &element, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
    void* record = nullptr;
    if (e == MK_OK) e = mk_record_read_by_kind(1, element, nullptr, &record);
    if (e != MK_OK) return e;
    mk_album* album = static_cast<mk_album*>(record);
    if (s->link_response != nullptr) {
        const mk_xml_elem* link_album = mk_xml_elem_find_child(s->link_response, "ALBUM");
        if (link_album != nullptr) {
            e = mk_album_read_link_extra(link_album, album);
            if (mk_err_code(e) == MK_ERR_NOT_FOUND) e = MK_OK;
        }
    }
    if (e == MK_OK && s->extra_response != nullptr) {
        mk_work_list* works = nullptr;
        e = mk_work_list_read(s->extra_response, &works);
        // A missing work list still lets the album read the extra response; the list is freed
        // either way.
        if (e == MK_OK || mk_err_code(e) == MK_ERR_NOT_FOUND)
            e = mk_album_read_any(s->extra_response, &works, album);
        if (mk_err_code(e) == MK_ERR_NOT_FOUND) e = MK_OK;
        mk_work_list_free(&works);
    }
    if (e == MK_OK) e = mk_album_set_fetch_state(album, 1);
    if (e != MK_OK) {
        mk_album_free(&album);
        return e;
    }
    *out = album;
    return MK_OK;
}

// The match status stored by the last lookup that reached a successful exchange.
mk_error mk_online_lookup_status(mk_online_session* session, uint32_t* out_status) {
    if (mk_error e = resolve(session); e != MK_OK) return e;
    if (out_status == nullptr) return MK_ERR_ONLINE_BAD_ARG;
    *out_status = session->lookup_status;
    return MK_OK;
}

mk_error mk_online_lookup_kind(mk_online_session* session, uint8_t* out_kind) {
    if (mk_error e = resolve(session); e != MK_OK) return e;
    if (out_kind == nullptr) return MK_ERR_ONLINE_BAD_ARG;
    // Only the listed kind values are reported; any other stored value is a bad-argument error.
    switch (session->lookup_kind) {
        case 1:
        case 2:
        case 16:
        case 32:
        case 48:
        case 64:
        case 80:
            *out_kind = session->lookup_kind;
            return MK_OK;
        default:
            return MK_ERR_ONLINE_BAD_ARG;
    }
}

// Borrowed from the session; not found when the last lookup read no link answer.
mk_error mk_online_link_response(mk_online_session* session, mk_xml_elem** out) {
    if (mk_error e = resolve(session); e != MK_OK) return e;
    if (out == nullptr) return MK_ERR_ONLINE_BAD_ARG;
    *out = session->link_response;
    return *out != nullptr ? MK_OK : MK_ERR_ONLINE_NOT_FOUND;
}

mk_error mk_online_extra_response(mk_online_session* session, mk_xml_elem** out) {
    if (mk_error e = resolve(session); e != MK_OK) return e;
    if (out == nullptr) return MK_ERR_ONLINE_BAD_ARG;
    *out = session->extra_response;
    return *out != nullptr ? MK_OK : MK_ERR_ONLINE_NOT_FOUND;
}

// ---- stand-alone LINK

namespace {

// *transacted tells whether the transaction itself succeeded (the session then keeps what the
// exchange learnt, whatever the answer says).
mk_error link_lookup(const mk_http_request_desc* desc, mk_transport_settings* settings,
                     mk_credentials* credentials, const char* link_type, const char* tui_id,
                     const char* tui_tag, const char* data_source, const char* data_type,
                     mk_xml_elem** out_response, uint32_t* out_match_status, bool* transacted) {
    *transacted = false;
    if (credentials == nullptr || !has_text(tui_id) || !has_text(tui_tag) || out_response == nullptr ||
        out_match_status == nullptr)
        return MK_ERR_PROTOCOL_BAD_ARG;
    *out_response = nullptr;
    *out_match_status = mk_online_match_status(kNoStatus);
    char ident[32];
    // A random number makes the IDENT, which is then used to pick the RESPONSE out of the answer.
    mk_sprintf(ident, sizeof ident, "linklookup%" PRId32, static_cast<int32_t>(mk_rand_next()));
    mk_xml_elem* doc = nullptr;
    mk_error e = mk_requests_create(nullptr, nullptr, &doc);
    if (e == MK_OK)
        e = mk_request_link(doc, ident, link_type, nullptr, tui_id, tui_tag, nullptr, data_source, data_type,
                            0, nullptr);
    mk_xml_elem* answer = nullptr;
    if (e == MK_OK) e = mk_online_transact(desc, settings, credentials, doc, &answer);
    // The request is freed right after the transaction, whether or not it succeeded.
    mk_xml_elem_free(doc);
    if (e != MK_OK) {
        mk_xml_elem_free(answer);
        return e;
    }
    *transacted = true;
    mk_xml_elem* response = nullptr;
    uint32_t status = kNoStatus;
    // On success the RESPONSE is unlinked so it outlives the freed answer and passes to the
    // caller; on an error code nothing is returned, but the match status is still derived.
    e = mk_response_find(answer, &response, ident, &status);
    if (e == MK_OK) {
        mk_xml_elem_remove_child(answer, response, 0);
        *out_response = response;
    }
    *out_match_status = mk_online_match_status(status);
    mk_xml_elem_free(answer);
    return e;
}

}  // namespace

// Session-free form: the caller supplies transport description, settings and credentials, and the
// transaction flag is dropped.
mk_error mk_link_lookup(const mk_http_request_desc* desc, mk_transport_settings* settings,
                        mk_credentials* credentials, const char* link_type, const char* tui_id,
                        const char* tui_tag, const char* data_source, const char* data_type,
                        mk_xml_elem** out_response, uint32_t* out_match_status) {
    bool transacted = false;
    return link_lookup(desc, settings, credentials, link_type, tui_id, tui_tag, data_source, data_type,
                       out_response, out_match_status, &transacted);
}

// Uses the session's transport and runs the after-exchange step only when the transaction
// happened; the lookup's own error then wins over the after-exchange error.
mk_error mk_online_link_lookup(mk_online_session* session, const char* link_type, const char* tui_id,
                               const char* tui_tag, const char* data_source, const char* data_type,
                               mk_xml_elem** out_response, uint32_t* out_match_status) {
    if (mk_error e = resolve(session); e != MK_OK) return e;
    if (out_response == nullptr || out_match_status == nullptr) return MK_ERR_PROTOCOL_BAD_ARG;
    mk_error e = mk_online_exchange_prepare(session, false);
    if (e == MK_OK) e = build_url(session, nullptr, "link");
    if (e != MK_OK) return e;
    bool transacted = false;
    e = link_lookup(&session->desc, session->exchange_settings, session->exchange_credentials, link_type,
                    tui_id, tui_tag, data_source, data_type, out_response, out_match_status, &transacted);
    if (!transacted) return e;
    const mk_error after = mk_online_after_exchange(session);
    return e != MK_OK ? e : after;
}
