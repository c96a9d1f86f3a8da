// The content module: content records, their conversion from albums and extended data, the
// session's content link, and the cover fetch with its cache lookup, content link and download.
#include "kit/online/content.h"

#include <cstring>
#include <string>

#include "kit/localdb/coverart.h"
#include "kit/localdb/datafiles.h"
#include "kit/localdb/metadata.h"
#include "kit/online/document.h"
#include "kit/online/lookup.h"
#include "kit/online/reader.h"
#include "kit/runtime/http.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/secret.h"
#include "kit/runtime/settings.h"
#include "kit/runtime/startup.h"
#include "kit/runtime/str.h"

namespace {

// The size code every cover lookup and download uses until start-up supplies another. Shutdown
// restores it when switch B was on.
constexpr uint32_t kDefaultSize = MK_COVER_SIZE_SMALL;
// Length of the key read from the "content_key" setting, used to unwrap downloaded envelopes.
constexpr size_t kContentKeySize = 16;
// The only content class whose download body is handed out without unwrapping.
constexpr const char* kPlainClass = "12tonesmfmf";

// Module-wide state set by mk_content_init and cleared by mk_content_shutdown. started refuses a
// second init. The two switches gate the getters, the conversions and the fetch. default_size is
// the size code the cache lookup, the download and hold_image use.
struct ContentState {
    uint8_t started = 0;
    uint8_t switch_b = 0;
    uint8_t switch_a = 0;
    uint32_t default_size = kDefaultSize;
};
ContentState g_content;

// Null and empty both count as absent.
bool has_text(const char* s) { return s != nullptr && *s != '\0'; }

// Replaces *field with a copy of text (null clears it).
mk_error set_text(char** field, const char* text) {
    char* copy = nullptr;
    // The copy is made before the old text is freed, so on out of memory the field keeps its old
    // value and the error is returned.
    if (text != nullptr && (copy = mk_str_dup(text)) == nullptr) return MK_ERR_CONTENT_NOMEM;
    mk_mem_free(*field);
    *field = copy;
    return MK_OK;
}

// Fills an empty field; a filled one is kept.
mk_error fill_text(char** field, const char* text) {
    // Unlike set_text, a null text leaves the field as it is rather than clearing it. So the first
    // source to supply a value wins: a second cover xid does not replace the first one's id.
    if (*field != nullptr || text == nullptr) return MK_OK;
    return set_text(field, text);
}

// Returns the record to holding no image: state NONE, not fetched, no size code or length, and the
// image buffer released.
void drop_image(mk_content_record* r) {
    r->fetch_state = MK_CONTENT_STATE_NONE;
    r->fetched = 0;
    r->size_code = 0;
    r->image_length = 0;
    mk_mem_free(r->image);
    r->image = nullptr;
}

// Takes ownership of bytes. The size code stored is the module default in effect when the image
// was got.
void hold_image(mk_content_record* r, uint32_t state, uint8_t* bytes, uint32_t length) {
    r->image = bytes;
    r->image_length = length;
    r->size_code = g_content.default_size;
    r->fetch_state = state;
    r->fetched = 1;
}

// The pointer is taken by reference so the caller continues with the default session. It fails
// only when none is given and no default exists.
mk_error resolve(mk_online_session*& session) {
    if (session == nullptr) session = mk_online_default_session();
    return session != nullptr ? MK_OK : MK_ERR_ONLINE_NOT_STARTED;
}

// The switch check comes first, so with both switches off even a null record gives the disabled
// error rather than the bad-argument one.
mk_error getter_allowed(const mk_content_record* record, const void* out) {
    if (!g_content.switch_a && !g_content.switch_b) return MK_ERR_CONTENT_DISABLED;
    return record == nullptr || out == nullptr ? MK_ERR_CONTENT_BAD_ARG : MK_OK;
}

// ---- the content URL

// Bytes of a value that go out percent-encoded: the query's own delimiters, the escape itself,
// and everything that is no visible ASCII.
bool needs_escape(unsigned char c) {
    // A space (0x20) is below 0x21 and goes out as "%20". '/' (0x2F) and letters pass through
    // unchanged.
    return c < 0x21 || c > 0x7E || c == '&' || c == '=' || c == '#' || c == '%' || c == '+' || c == '?';
}

void append_value(std::string& url, const char* value) {
    // Each escaped byte becomes '%' and two uppercase hex digits, high nibble first. For example
    // '&' (0x26) gives "%26" and byte 0xE9 gives "%E9".
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p != '\0'; ++p) {
        if (needs_escape(*p)) {
            url += '%';
            url += kHex[*p >> 4];
            url += kHex[*p & 0x0F];
        } else {
            url += static_cast<char>(*p);
        }
    }
}

// A host suffix is a dot followed by host-name characters.
bool valid_suffix(const char* suffix) {
    // The suffix must start with a dot and have something after it, so ".h.b" passes while "." and
    // "h.b" fail. Capital letters are refused here, unlike in labels.
    if (suffix[0] != '.' || suffix[1] == '\0') return false;
    for (const char* p = suffix; *p != '\0'; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    }
    return true;
}

// Host labels must not change where the request goes.
bool valid_label(const char* label) {
    // Only letters, digits and '-' pass, so a '.', '/', ':' or '@' in a client id or class cannot
    // move the host part of the URL. An empty label passes here; the has_text checks in
    // mk_content_url refuse it first.
    for (const char* p = label; *p != '\0'; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return true;
}

// ---- the download's proxy

struct Proxy {
    // The host part copied out of the proxy text. An empty host means the download goes without a
    // proxy.
    char host[255] = "";
    uint32_t port = 0;
    // Borrowed from the configuration the values came from, so a Proxy must not outlive that
    // configuration.
    const char* user = nullptr;
    const char* password = nullptr;
};

// Host and port of a proxy text "host[:port]"; an absent port is 80.
mk_error split_proxy(const char* text, Proxy* out) {
    // The host is everything before the first colon. An empty host as in ":8080", or one of 255
    // characters or more, is refused.
    const char* colon = std::strchr(text, ':');
    const size_t host_length = colon != nullptr ? static_cast<size_t>(colon - text) : std::strlen(text);
    if (host_length == 0 || host_length >= sizeof out->host) return MK_ERR_CONTENT_BAD_ARG;
    std::memcpy(out->host, text, host_length);
    out->host[host_length] = '\0';
    out->port = 80;
    if (colon != nullptr) {
        const char* port = colon + 1;
        uint32_t value = 0;
        // The port is parsed as decimal, and 0 and values above 65535 are refused. So "h:8080"
        // gives port 8080 and "h:70000" fails.
        if (mk_str_parse_u32(port, std::strlen(port), 10, &value) != MK_OK || value == 0 || value > 65535)
            return MK_ERR_CONTENT_BAD_ARG;
        out->port = value;
    }
    return MK_OK;
}

// The proxy of the download: each field present in the override, else the session's.
mk_error download_proxy(const mk_online_session* session, const mk_online_config* override_config,
                        Proxy* out) {
    const mk_online_config& own = session->config;
    const mk_online_config* from = nullptr;
    // The override's proxy wins whenever it marks one present. A present but empty proxy text then
    // means no proxy at all, even if the session's own configuration has one.
    if (override_config != nullptr && override_config->proxy_present)
        from = override_config;
    else if (own.proxy_present)
        from = &own;
    if (from == nullptr || from->proxy[0] == '\0') return MK_OK;
    mk_error e = split_proxy(from->proxy, out);
    if (e != MK_OK) return e;
    // User and password are chosen field by field. An override that marks only a user present
    // still takes the password from the session's own configuration.
    const mk_online_config* user_from =
        override_config != nullptr && override_config->proxy_user_present ? override_config : &own;
    if (user_from->proxy_user_present && user_from->proxy_user[0] != '\0') out->user = user_from->proxy_user;
    const mk_online_config* password_from =
        override_config != nullptr && override_config->proxy_password_present ? override_config : &own;
    // A password is used only alongside a user; a password without a user is dropped.
    if (out->user != nullptr && password_from->proxy_password_present &&
        password_from->proxy_password[0] != '\0')
        out->password = password_from->proxy_password;
    return MK_OK;
}

// ---- the cover fetch

// The service's code 50006: it no longer knows the user.
constexpr uint32_t kServiceUnknownUser = mk_err_code(MK_ERR_DOC_CODE_50006);

// The fetch session stops using the shared user, so that the repeat of its request registers a
// new one as a lookup's repeat does; the shared registration gets the new user only through the
// hand-over at the end of the fetch, and keeps the old one when the repeat fails too. False
// when there is no user to forget.
bool forget_user(mk_online_session* session) {
    mk_reg_handle* registration = session->registration;
    // Returns false when there is no registration, or when it already holds private credentials,
    // so the caller does not repeat the request.
    if (registration == nullptr || registration->private_credentials != nullptr) return false;
    mk_credentials* own = nullptr;
    if (mk_reg_handle_get_user(registration, &own) != MK_OK) return false;
    // Both user fields are freed from the credentials handed back. If neither was set there is
    // nothing to forget, so the reference is released and nothing changes.
    const bool had_user = own->user_id != nullptr || own->user_tag != nullptr;
    mk_str_free(&own->user_id);
    mk_str_free(&own->user_tag);
    if (!had_user) {
        mk_credentials_free_ref(&own);
        return false;
    }
    // The emptied credentials become the registration's private ones, which has_user_to_hand_over
    // inspects after the repeat.
    registration->private_credentials = own;
    return true;
}

// True unless the fetch session forgot its user and the repeat brought no new one.
bool has_user_to_hand_over(const mk_online_session* session) {
    // Without private credentials nothing was forgotten, so the hand-over goes ahead.
    const mk_reg_handle* registration = session->registration;
    return registration == nullptr || registration->private_credentials == nullptr ||
           mk_credentials_has_user(registration->private_credentials);
}

// The content link of the record's album or DVD: the cover's content id and tag from the
// service's answer, or "local_id_not_found" where it gave none.
mk_error ask_content_link(mk_online_session* session, mk_content_record* r) {
    const char* link_type = nullptr;
    const char* tui_id = nullptr;
    const char* tui_tag = nullptr;
    // The album TUI is preferred. The DVD TUI is used only when the album's id or tag is absent.
    // With neither, the record is left unchanged and the call succeeds.
    if (has_text(r->album_tui_id) && has_text(r->album_tui_tag)) {
        link_type = "ALBUMCONTENT";
        tui_id = r->album_tui_id;
        tui_tag = r->album_tui_tag;
    } else if (has_text(r->dvd_tui_id) && has_text(r->dvd_tui_tag)) {
        link_type = "DVDCASECONTENT";
        tui_id = r->dvd_tui_id;
        tui_tag = r->dvd_tui_tag;
    } else {
        return MK_OK;
    }
    mk_xml_elem* response = nullptr;
    uint32_t match = 0;
    mk_error e =
        mk_online_link_lookup(session, link_type, tui_id, tui_tag, "mk-content", "cover", &response, &match);
    // Only a 50006 answer for which a user was actually forgotten triggers the single repeat. The
    // first response is freed before the repeat fills the pointer again.
    if (mk_err_code(e) == kServiceUnknownUser && forget_user(session)) {
        mk_xml_elem_free(response);
        response = nullptr;
        e = mk_online_link_lookup(session, link_type, tui_id, tui_tag, "mk-content", "cover", &response,
                                  &match);
    }
    // Only exactly one match updates the record. Zero or several matches leave its content id and
    // tag as they were, and the call still returns success.
    if (e == MK_OK && match == 1) {
        const char* idstr = nullptr;
        const char* token = nullptr;
        e = mk_xid_read(response, "mk-content", &idstr, &token);
        // An answer without id or token stores "local_id_not_found", which makes try_cover skip
        // the download rather than ask again.
        if (e == MK_OK) e = set_text(&r->cover_content_id, has_text(idstr) ? idstr : MK_CONTENT_NO_LOCAL_ID);
        if (e == MK_OK) e = set_text(&r->cover_content_tag, has_text(token) ? token : MK_CONTENT_NO_LOCAL_ID);
        // Out of memory from the copies is reported with the module's own code.
        if (mk_err_code(e) == MK_ERR_NOMEM) e = MK_ERR_CONTENT_NOMEM;
    }
    mk_xml_elem_free(response);
    return e;
}

// The cover cache, then the download.
mk_error try_cover(mk_online_session* session, mk_content_record* r, uint8_t* out_fetched) {
    // With no tag yet this returns success with *out_fetched left 0, which makes mk_cover_fetch
    // ask for the content link. The no-local-id tag also returns success without any fetch.
    if (r->cover_content_tag == nullptr || std::strcmp(r->cover_content_tag, MK_CONTENT_NO_LOCAL_ID) == 0)
        return MK_OK;
    // A tag without an id is refused rather than downloaded.
    if (r->cover_content_id == nullptr) return MK_ERR_CONTENT_BAD_ARG;
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    // A size code that does not fit the cache's selector cannot be cached; the check below
    // refuses it.
    if (g_content.default_size <= 0xFF) {
        // A cache error ends the whole fetch without trying the download.
        mk_error e = mk_cover_cache_lookup(3, 1, static_cast<uint8_t>(g_content.default_size),
                                           r->cover_content_id, &bytes, &length);
        if (e != MK_OK) return e;
    }
    // On a hit the record takes ownership of the cached bytes. A result of zero length counts as a
    // miss, and its buffer is freed.
    if (bytes != nullptr && length > 0) {
        hold_image(r, MK_CONTENT_STATE_CACHED, bytes, length);
        *out_fetched = 1;
        return MK_OK;
    }
    mk_mem_free(bytes);
    const char* size_name = mk_cover_size_name(g_content.default_size);
    // A default size outside 1..6 is refused here. For example, size 300 skips the cache, because
    // it is above 0xFF, and then gives a bad-argument error instead of a download.
    if (size_name == nullptr) return MK_ERR_CONTENT_BAD_ARG;
    bytes = nullptr;
    length = 0;
    // An image_limit of 0 falls back to the HTTP body limit as the most the envelope may unpack
    // to.
    const uint32_t limit = r->image_limit != 0 ? r->image_limit : MK_HTTP_BODY_LIMIT;
    mk_error e = mk_content_fetch(session, "cover", r->cover_content_id, r->cover_content_tag, "front",
                                  size_name, "image/jpeg", &bytes, &length, limit);
    // A success that yields no bytes still falls through: the content id and tag are cleared, and
    // MK_OK is returned with *out_fetched 0.
    if (e == MK_OK && bytes != nullptr && length > 0) {
        hold_image(r, MK_CONTENT_STATE_DOWNLOADED, bytes, length);
        *out_fetched = 1;
        return MK_OK;
    }
    mk_mem_free(bytes);
    // A later fetch of this record asks for the content link again.
    mk_str_free(&r->cover_content_id);
    mk_str_free(&r->cover_content_tag);
    return e;
}

// ---- the start-up row

mk_error content_start(const mk_init_params* list) {
    // Each parameter may be absent. A switch counts as on only when it is present and TRUE. The
    // size goes on with its presence flag, so init keeps the default when the size is absent.
    uint8_t cover = 0, cover_present = 0, online = 0, online_present = 0, size_present = 0;
    uint32_t size = 0;
    mk_error e = mk_config_parse_bool(mk_init_param_value(list, MK_PARAM_COVER_ART), &cover, &cover_present);
    if (e == MK_OK)
        e = mk_config_parse_bool(mk_init_param_value(list, MK_PARAM_ONLINE), &online, &online_present);
    if (e == MK_OK)
        e = mk_config_parse_int(mk_init_param_value(list, MK_PARAM_COVER_SIZE), &size, &size_present);
    if (e != MK_OK) return e;
    return mk_content_init(cover_present && cover, online_present && online, size_present, size);
}

}  // namespace

const char* mk_cover_size_name(uint32_t code) {
    static constexpr const char* kNames[] = {"thumbnail", "small", "medium", "large", "xlarge", "300x300"};
    // The index is the code minus one: code 2 gives "small", code 6 gives "300x300".
    return code >= 1 && code <= 6 ? kNames[code - 1] : nullptr;
}

// ---- records

mk_error mk_content_record_create(mk_content_record** out) {
    if (out == nullptr) return MK_ERR_CONTENT_BAD_ARG;
    // The zero fill leaves every text null, the fetch state NONE and image_limit 0. So a fresh
    // record has nothing to free and downloads up to the HTTP body limit.
    auto* r = static_cast<mk_content_record*>(mk_mem_calloc(sizeof(mk_content_record)));
    if (r == nullptr) return MK_ERR_CONTENT_NOMEM;
    r->magic = MK_CONTENT_MAGIC;
    *out = r;
    return MK_OK;
}

mk_error mk_content_record_free(mk_content_record** record) {
    if (record == nullptr || *record == nullptr) return MK_OK;
    mk_content_record* r = *record;
    mk_error result = MK_OK;
    // A local metadata session that links this record forgets it before it goes.
    if (r->metadata_session != nullptr) {
        auto* session = static_cast<mk_db_session*>(r->metadata_session);
        mk_content_record* linked = nullptr;
        // The local session is asked for its linked record, and unlinked only when that is this
        // very record; a session linked to another record is left alone.
        result = mk_db_session_content_linked(session, 0, &linked);
        if (result == MK_OK && linked == r) result = mk_db_session_content_unlink(session);
    }
    mk_online_session* default_session = mk_online_default_session();
    // The default session's link is cleared as well. The first error of the two unlinks is
    // returned, but freeing goes on regardless.
    if (default_session != nullptr && default_session->content_link == r) {
        const mk_error e = mk_online_content_unlink(default_session);
        if (result == MK_OK) result = e;
    }
    for (char** text : {&r->toc_text, &r->album_tui_id, &r->album_tui_tag, &r->further_text, &r->dvd_tui_id,
                        &r->dvd_tui_tag, &r->cover_id, &r->artist_id, &r->cover_content_id,
                        &r->cover_content_tag, &r->artist_content_id, &r->artist_content_tag})
        mk_str_free(text);
    mk_mem_free(r->image);
    // Clearing the magic before release means the block no longer carries the record marker.
    r->magic = 0;
    mk_mem_free(r);
    *record = nullptr;
    return result;
}

mk_error mk_content_record_from_album(const mk_album* album, mk_content_record** out) {
    if (album == nullptr || out == nullptr) return MK_ERR_CONTENT_BAD_ARG;
    mk_content_record* r = nullptr;
    mk_error e = mk_content_record_create(&r);
    if (e != MK_OK) return e;
    struct Kind {
        const char* type;
        char** id;
        char** content_id;
        char** content_tag;
    };
    // Both kinds are handled alike. A missing data source is skipped without error. The id alone
    // goes to the id-only field, and only an id with a token also fills the content id and tag.
    const Kind kinds[] = {{"cover", &r->cover_id, &r->cover_content_id, &r->cover_content_tag},
                          {"image-artist", &r->artist_id, &r->artist_content_id, &r->artist_content_tag}};
    for (const Kind& kind : kinds) {
        mk_xid* xid = nullptr;
        if (mk_album_find_data_source(album, "mk-content", kind.type, &xid) != MK_OK || xid == nullptr ||
            xid->idstr == nullptr)
            continue;
        e = set_text(kind.id, xid->idstr);
        if (e == MK_OK && xid->token != nullptr) {
            e = set_text(kind.content_id, xid->idstr);
            if (e == MK_OK) e = set_text(kind.content_tag, xid->token);
        }
        // A failed copy stops the loop, and the partly filled record is freed below.
        if (e != MK_OK) break;
    }
    if (e == MK_OK && album->xd != nullptr) r->primary_genre_id = album->xd->primary_genre_id;
    // The album TUI is copied only when both its id and its tag are present.
    if (e == MK_OK && album->tui_id != nullptr && album->tui_tag != nullptr) {
        e = set_text(&r->album_tui_id, album->tui_id);
        if (e == MK_OK) e = set_text(&r->album_tui_tag, album->tui_tag);
    }
    if (e != MK_OK) {
        mk_content_record_free(&r);
        return e;
    }
    *out = r;
    return MK_OK;
}

mk_error mk_content_from_lookup(mk_online_session* session, mk_content_record** out) {
    if (out == nullptr) return MK_ERR_CONTENT_BAD_ARG;
    *out = nullptr;
    if (mk_error e = resolve(session); e != MK_OK) return e;
    mk_online_session* s = session;
    // A match status of 0 means there is no usable last lookup.
    if (s->lookup_status == 0) return MK_ERR_CONTENT_NO_RESULT;
    uint32_t count = 0;
    mk_error e = mk_online_match_count(s, &count);
    if (e != MK_OK) return e;
    // Several matches cannot become one record. Zero or one match continues.
    if (count > 1) return MK_ERR_CONTENT_SEVERAL;
    mk_content_record* r = nullptr;
    // A record already linked is handed out again with take 1, so the session stops owning it. Its
    // TOC text is refreshed from the session.
    if (s->content_link != nullptr && s->content_linked) {
        e = mk_online_content_linked(s, 1, &r);
        if (e == MK_OK) e = set_text(&r->toc_text, s->toc_text);
        if (e == MK_OK) *out = r;
        return e;
    }
    // Only an album lookup supplies content ids. Any other kind gets an empty record that still
    // carries the TOC text.
    if (s->lookup_kind == MK_LOOKUP_KIND_ALBUM) {
        mk_album* album = nullptr;
        e = mk_online_get_album(s, 0, &album);
        if (e == MK_OK) e = mk_content_record_from_album(album, &r);
        mk_album_free(&album);
    } else {
        e = mk_content_record_create(&r);
    }
    if (e == MK_OK) e = set_text(&r->toc_text, s->toc_text);
    // The new record is linked with owned 0, so the caller and not the session releases it.
    if (e == MK_OK) e = mk_online_content_link(s, r, 0);
    if (e != MK_OK) {
        mk_content_record_free(&r);
        return e;
    }
    *out = r;
    return MK_OK;
}

mk_error mk_content_from_xd(const mk_xd_record* xd, mk_content_record** out) {
    if (xd == nullptr || out == nullptr) return MK_ERR_CONTENT_BAD_ARG;
    *out = nullptr;
    const bool has_ids = xd->xids != nullptr && xd->xids->count > 0;
    // Extended data with no genre, no ATU id and no xids at all fails before anything is
    // allocated.
    if (xd->primary_genre_id == 0 && xd->atu_id == nullptr && !has_ids) return MK_ERR_CONTENT_NO_RESULT;
    mk_content_record* r = nullptr;
    mk_error e = mk_content_record_create(&r);
    if (e != MK_OK) return e;
    bool found = false;
    // Only "mk-content" xids of type cover or image-artist are used. Any other xid is skipped
    // without error.
    for (uint32_t i = 0; e == MK_OK && has_ids && i < xd->xids->count; ++i) {
        const mk_xid* xid = xd->xids->items != nullptr ? xd->xids->items[i] : nullptr;
        if (xid == nullptr || xid->datasource == nullptr || std::strcmp(xid->datasource, "mk-content") != 0 ||
            xid->datatype == nullptr)
            continue;
        char** id = nullptr;
        char** content_id = nullptr;
        char** content_tag = nullptr;
        if (std::strcmp(xid->datatype, "cover") == 0) {
            id = &r->cover_id;
            content_id = &r->cover_content_id;
            content_tag = &r->cover_content_tag;
        } else if (std::strcmp(xid->datatype, "image-artist") == 0) {
            id = &r->artist_id;
            content_id = &r->artist_content_id;
            content_tag = &r->artist_content_tag;
        } else {
            continue;
        }
        // Switch A fills the id-only field and switch B the content id and tag. Because fill_text
        // keeps the first value, the first matching xid of each type wins. A null token leaves the
        // tag null. The xid counts as found even with both switches off.
        if (g_content.switch_a) e = fill_text(id, xid->idstr);
        if (e == MK_OK && g_content.switch_b) e = fill_text(content_id, xid->idstr);
        if (e == MK_OK && g_content.switch_b) e = fill_text(content_tag, xid->token);
        found = true;
    }
    if (e == MK_OK) {
        // CO is copied as it stands. The AC text fills the artist id only when no image-artist xid
        // already did.
        r->co = xd->co;
        e = fill_text(&r->artist_id, xd->ac);
    }
    // The TUI fields are set rather than filled, so a null in the extended data leaves the field
    // null.
    if (e == MK_OK) e = set_text(&r->album_tui_id, xd->atu_id);
    if (e == MK_OK) e = set_text(&r->album_tui_tag, xd->atu_tag);
    if (e == MK_OK) e = set_text(&r->dvd_tui_id, xd->vtu_id);
    if (e == MK_OK) e = set_text(&r->dvd_tui_tag, xd->vtu_tag);
    // Extended data whose xids all come from other sources, and that has no genre, fails here
    // unless it carries an ATU or VTU id.
    found = found || xd->atu_id != nullptr || xd->vtu_id != nullptr;
    if (e == MK_OK && xd->primary_genre_id == 0 && !found) e = MK_ERR_CONTENT_NO_RESULT;
    if (e != MK_OK) {
        mk_content_record_free(&r);
        return e;
    }
    // The genre is written only once the record is certain to be handed out.
    r->primary_genre_id = xd->primary_genre_id;
    *out = r;
    return MK_OK;
}

mk_error mk_content_to_xd(const mk_content_record* record, mk_xd_record* xd) {
    if (!g_content.switch_a && !g_content.switch_b) return MK_ERR_CONTENT_DISABLED;
    if (record == nullptr || xd == nullptr) return MK_ERR_CONTENT_BAD_ARG;
    mk_error e = MK_OK;
    // A TUI is written only when the record has its id. The tag is copied even when null, which
    // clears the extended data's tag.
    if (record->album_tui_id != nullptr) {
        e = set_text(&xd->atu_id, record->album_tui_id);
        if (e == MK_OK) e = set_text(&xd->atu_tag, record->album_tui_tag);
    }
    if (e == MK_OK && record->dvd_tui_id != nullptr) {
        e = set_text(&xd->vtu_id, record->dvd_tui_id);
        if (e == MK_OK) e = set_text(&xd->vtu_tag, record->dvd_tui_tag);
    }
    if (e != MK_OK) return e;
    // A zero genre leaves the extended data's genre untouched, while CO is overwritten here
    // whatever its value.
    if (record->primary_genre_id != 0) xd->primary_genre_id = record->primary_genre_id;
    xd->co = record->co;
    // A null artist id leaves the AC text unchanged.
    if (record->artist_id != nullptr) e = set_text(&xd->ac, record->artist_id);
    return e;
}

// ---- module

mk_error mk_content_init(uint8_t switch_a, uint8_t switch_b, uint8_t size_present, uint32_t size) {
    // A second init without shutdown is refused and leaves the state as it is.
    if (g_content.started) return MK_ERR_CONTENT_STARTED;
    // The data files start first. If they fail, the module stays unstarted and the switches keep
    // their values.
    mk_error e = mk_datafiles_init();
    if (e != MK_OK) return e;
    g_content.started = 1;
    g_content.switch_a = switch_a ? 1 : 0;
    g_content.switch_b = switch_b ? 1 : 0;
    // The size is taken without a range check and ignored without switch B. An unknown code is
    // refused later, by try_cover.
    if (g_content.switch_b && size_present) g_content.default_size = size;
    // Sessions of the local engine release the content records they own only while a switch is on.
    if (g_content.switch_a || g_content.switch_b) mk_db_session_set_content_release(mk_content_record_free);
    return MK_OK;
}

mk_error mk_content_shutdown() {
    if (!g_content.started) return MK_ERR_CONTENT_NOT_STARTED;
    // Only switch B can have changed the default, so only then is it reset.
    if (g_content.switch_b) g_content.default_size = kDefaultSize;
    // The release hook is removed before the data files stop. The flags are cleared even when the
    // data files' shutdown fails, and that error is returned.
    mk_db_session_set_content_release(nullptr);
    const mk_error e = mk_datafiles_shutdown();
    g_content.started = 0;
    g_content.switch_a = 0;
    g_content.switch_b = 0;
    return e;
}

mk_error mk_content_state() {
    // The module's state is answered with error codes, as the kit's state row expects.
    return g_content.started ? MK_ERR_CONTENT_STARTED : MK_ERR_CONTENT_NOT_STARTED;
}

mk_error mk_content_switch_a(uint8_t* out) {
    if (out == nullptr) return MK_ERR_CONTENT_BAD_ARG;
    *out = g_content.switch_a;
    return MK_OK;
}

mk_error mk_content_switch_b(uint8_t* out) {
    if (out == nullptr) return MK_ERR_CONTENT_BAD_ARG;
    *out = g_content.switch_b;
    return MK_OK;
}

uint32_t mk_content_default_size() { return g_content.default_size; }

mk_error mk_content_install_module() {
    // Registers the state query, the parameter-reading start and the shutdown in the content slot.
    return mk_kit_set_module(MK_SLOT_CONTENT, mk_content_state, content_start, mk_content_shutdown);
}

// ---- getters

mk_error mk_cover_get_fetched(const mk_content_record* record, uint8_t* out) {
    if (mk_error e = getter_allowed(record, out); e != MK_OK) return e;
    *out = record->fetched;
    return MK_OK;
}

mk_error mk_cover_get_image_size(const mk_content_record* record, uint32_t* out) {
    if (mk_error e = getter_allowed(record, out); e != MK_OK) return e;
    *out = record->image_length;
    return MK_OK;
}

mk_error mk_cover_get_image(const mk_content_record* record, const uint8_t** out) {
    // The pointer is borrowed. It stays valid only until the record is freed or the next
    // unfinished fetch drops the image.
    if (mk_error e = getter_allowed(record, out); e != MK_OK) return e;
    *out = record->image;
    return MK_OK;
}

// ---- fetch

mk_error mk_cover_fetch(mk_online_session* session, mk_content_record* record, uint8_t* out_fetched) {
    // Switch B alone gates the fetch; switch A is not enough.
    if (!g_content.switch_b) return MK_ERR_CONTENT_DISABLED;
    if (record == nullptr || out_fetched == nullptr) return MK_ERR_CONTENT_BAD_ARG;
    *out_fetched = 0;
    // States 1 to 4 all count as already fetched, so the call succeeds without touching the image.
    if (record->fetch_state >= 1 && record->fetch_state <= 4) {
        *out_fetched = 1;
        return MK_OK;
    }
    // Any other state drops whatever the record holds before trying again.
    drop_image(record);

    mk_online_config config{};
    mk_error e = mk_online_config_get(session, &config);
    mk_online_session* fetch_session = nullptr;
    if (e == MK_OK) e = mk_online_session_create(0, &config, &fetch_session);
    // The copied configuration is wiped as soon as the session exists, since it can hold proxy
    // credentials. The request itself never runs in the caller's session.
    std::memset(&config, 0, sizeof config);
    if (e != MK_OK) return e;

    // First try with what the record already knows. Only if no image came and no error occurred is
    // the content link asked, then one more try. For example, a record from extended data with a
    // cover id but no tag skips the first try, gets its id and tag from the link, then downloads.
    e = try_cover(fetch_session, record, out_fetched);
    if (e == MK_OK && !*out_fetched) {
        e = ask_content_link(fetch_session, record);
        if (e == MK_OK) e = try_cover(fetch_session, record, out_fetched);
    }
    // A user registered during the fetch is passed to the shared registration unless it was
    // forgotten and none came back. This runs whether or not the fetch succeeded, and the fetch
    // session is destroyed afterwards.
    if (has_user_to_hand_over(fetch_session)) mk_online_user_transfer(fetch_session, nullptr);
    mk_online_session_destroy(fetch_session);
    return e;
}

mk_error mk_content_url(const char* client_id, const char* content_class, const char* content_id,
                        const char* content_tag, const char* origin, const char* size_name, const char* type,
                        char** out_url) {
    if (out_url == nullptr) return MK_ERR_CONTENT_BAD_ARG;
    *out_url = nullptr;
    // Every part must be non-empty. The client id and class also form the host name, so they are
    // held to label characters.
    for (const char* part : {client_id, content_class, content_id, content_tag, origin, size_name, type})
        if (!has_text(part)) return MK_ERR_CONTENT_BAD_ARG;
    if (!valid_label(client_id) || !valid_label(content_class)) return MK_ERR_CONTENT_BAD_ARG;
    char suffix[256];
    // A suffix that fails valid_suffix refuses the whole URL.
    mk_error e = mk_settings_get_text("content_host_suffix", suffix, sizeof suffix, nullptr);
    if (e != MK_OK) return e;
    if (!valid_suffix(suffix)) return MK_ERR_CONTENT_BAD_ARG;
    std::string url = "http://c";
    url += client_id;
    url += '.';
    url += content_class;
    url += suffix;
    url += "/content?id=";
    append_value(url, content_id);
    url += "&class=";
    append_value(url, content_class);
    url += "&origin=";
    append_value(url, origin);
    url += "&size=";
    append_value(url, size_name);
    url += "&type=";
    append_value(url, type);
    url += "&tag=";
    append_value(url, content_tag);
    // The result is copied into a buffer the caller releases with mk_mem_free.
    char* text = mk_strndup(url.data(), url.size());
    if (text == nullptr) return MK_ERR_CONTENT_NOMEM;
    *out_url = text;
    return MK_OK;
}

mk_error mk_content_fetch(mk_online_session* session, const char* content_class, const char* content_id,
                          const char* content_tag, const char* origin, const char* size_name,
                          const char* type, uint8_t** out_bytes, uint32_t* out_length, uint32_t max_length,
                          const mk_online_config* override_config) {
    // The outputs are cleared first, so every later failure leaves them null and 0.
    if (out_bytes == nullptr || out_length == nullptr) return MK_ERR_CONTENT_BAD_ARG;
    *out_bytes = nullptr;
    *out_length = 0;
    if (!has_text(content_id) || !has_text(content_tag)) return MK_ERR_CONTENT_BAD_ARG;
    if (mk_error e = resolve(session); e != MK_OK) return e;
    const char* client_id = nullptr;
    mk_error e = mk_online_client_id(session, &client_id);
    if (e != MK_OK) return e;
    // A session without a client id cannot form the host name.
    if (!has_text(client_id)) return MK_ERR_ONLINE_NO_CLIENT_ID;
    char* url = nullptr;
    e = mk_content_url(client_id, content_class, content_id, content_tag, origin, size_name, type, &url);
    if (e != MK_OK) return e;
    Proxy proxy;
    // A proxy error stops the download, but the URL is still freed below.
    e = download_proxy(session, override_config, &proxy);
    uint8_t* body = nullptr;
    uint32_t length = 0;
    if (e == MK_OK) {
        mk_http_settings http{};
        http.method = MK_HTTP_GET;
        http.user_agent = "CDS 1.0";
        // The proxy fields are set only when a proxy host was found.
        if (proxy.host[0] != '\0') {
            http.proxy_host = proxy.host;
            http.proxy_port = proxy.port;
            http.proxy_user = proxy.user;
            http.proxy_password = proxy.password;
        }
        e = mk_http_get(&http, url, &body, &length, nullptr, nullptr, nullptr);
    }
    mk_mem_free(url);
    if (e != MK_OK) return e;
    // An empty body is an error even though the request succeeded.
    if (body == nullptr || length == 0) {
        mk_mem_free(body);
        return MK_ERR_CONTENT_EMPTY_BODY;
    }
    if (std::strcmp(content_class, kPlainClass) == 0) {
        // Handed out as it came, with the zero byte every body handed out carries.
        auto* copy = static_cast<uint8_t*>(mk_mem_realloc(body, static_cast<size_t>(length) + 1));
        if (copy == nullptr) {
            mk_mem_free(body);
            return MK_ERR_CONTENT_NOMEM;
        }
        copy[length] = 0;
        *out_bytes = copy;
        *out_length = length;
        return MK_OK;
    }
    uint8_t key[kContentKeySize];
    // The key is wiped whether reading it or unwrapping succeeded, and the wrapped body is freed
    // in any case. max_length bounds what the envelope may unpack to.
    e = mk_settings_get_bytes("content_key", key, sizeof key);
    uint8_t* content = nullptr;
    size_t content_length = 0;
    if (e == MK_OK) e = mk_msg_unwrap(body, length, &content, &content_length, key, max_length);
    mk_secret_wipe(key, sizeof key);
    mk_mem_free(body);
    if (e != MK_OK) return e;
    // Lengths above UINT32_MAX - 1 are refused, and the unpacked content is freed.
    if (content_length > UINT32_MAX - 1) {
        mk_mem_free(content);
        return MK_ERR_CONTENT_BAD_ARG;
    }
    *out_bytes = content;
    *out_length = static_cast<uint32_t>(content_length);
    return MK_OK;
}

// ---- the session's content link

mk_error mk_online_content_link(mk_online_session* session, mk_content_record* record, uint8_t owned) {
    if (mk_error e = resolve(session); e != MK_OK) return e;
    // Linking replaces an earlier link without freeing that record.
    session->content_link = record;
    session->content_linked = 1;
    session->content_owned = owned ? 1 : 0;
    return MK_OK;
}

mk_error mk_online_content_linked(mk_online_session* session, uint8_t take, mk_content_record** out) {
    if (mk_error e = resolve(session); e != MK_OK) return e;
    if (out == nullptr) return MK_ERR_ONLINE_BAD_ARG;
    *out = session->content_link;
    // take clears only the ownership; the link itself stays.
    if (take) session->content_owned = 0;
    return MK_OK;
}

mk_error mk_online_content_is_linked(mk_online_session* session, uint8_t* out) {
    if (mk_error e = resolve(session); e != MK_OK) return e;
    if (out == nullptr) return MK_ERR_ONLINE_BAD_ARG;
    *out = session->content_linked;
    return MK_OK;
}

mk_error mk_online_content_unlink(mk_online_session* session) {
    if (mk_error e = resolve(session); e != MK_OK) return e;
    // All three fields are reset, so a later mk_content_from_lookup builds a new record instead of
    // handing this one out.
    session->content_link = nullptr;
    session->content_linked = 0;
    session->content_owned = 0;
    return MK_OK;
}

mk_error mk_online_toc_text(mk_online_session* session, const char** out) {
    if (mk_error e = resolve(session); e != MK_OK) return e;
    if (out == nullptr) return MK_ERR_ONLINE_BAD_ARG;
    *out = session->toc_text;
    return MK_OK;
}
