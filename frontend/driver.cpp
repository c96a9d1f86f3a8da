// The lookup driver, the cover driver and the proxy setting behind the lookup interface.
//
// Everything runs on the kit's default online session. The drivers look at their cancel flag
// between steps and once more at the end, after the network layer's last error has had its say, so
// a cancel always ends an operation with 9 whatever the kit answered meanwhile.
#include "frontend/driver.h"

#include <cstring>

#include "frontend/cancel.h"
#include "frontend/codemap.h"
#include "frontend/store.h"
#include "kit/online/content.h"
#include "kit/online/lookup.h"
#include "kit/online/query.h"
#include "kit/online/session.h"
#include "kit/online/xd.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/socket.h"
#include "kit/runtime/str.h"
#include "kit/runtime/zip.h"

namespace {

bool lookup_cancelled() { return mk_api_get_lookup_cancel() != 0; }
bool cover_cancelled() { return mk_api_get_cover_cancel() != 0; }

// Match status values after which nothing is taken from the answer.
bool nothing_to_take(uint32_t status) { return status == 0 || status == 7 || status == 8; }

// The TUI ids and tags of the matches, read once for all of them.
struct MatchIds {
    char** ids = nullptr;
    char** tags = nullptr;
    uint32_t count = 0;

    bool allocate(uint32_t n) {
        ids = static_cast<char**>(mk_mem_calloc(sizeof(char*) * n));
        tags = static_cast<char**>(mk_mem_calloc(sizeof(char*) * n));
        count = n;
        return ids != nullptr && tags != nullptr;
    }
    void release(uint32_t i) {
        if (ids != nullptr && ids[i] != nullptr) mk_mem_free(ids[i]);
        if (tags != nullptr && tags[i] != nullptr) mk_mem_free(tags[i]);
        if (ids != nullptr) ids[i] = nullptr;
        if (tags != nullptr) tags[i] = nullptr;
    }
    ~MatchIds() {
        for (uint32_t i = 0; i < count; ++i) release(i);
        if (ids != nullptr) mk_mem_free(ids);
        if (tags != nullptr) mk_mem_free(tags);
    }
};

mk_api_result kit_failure(mk_error e, bool (*cancelled)()) {
    return cancelled() ? MK_API_CANCELLED : mk_api_map_protocol(e);
}

// Stores match i of the last lookup (the one album of a lookup by TUI) and its cover-art reference.
mk_api_result store_match(uint32_t i, uint32_t k, const char* tui_id, const char* tui_tag, bool several,
                          uint32_t* stored) {
    mk_api_result result = MK_API_OK;
    int32_t slot = -1;
    mk_album* album = nullptr;
    const mk_error got = mk_online_get_album(nullptr, several ? 0 : i, &album);
    if (got != MK_OK) result = kit_failure(got, lookup_cancelled);
    if (album != nullptr) {
        result = mk_store_parse_album(album, static_cast<int32_t>(k), 1, tui_id, tui_tag, &slot);
        if (result == MK_API_OK && slot >= 0) ++*stored;
        mk_album_free(&album);
    }
    if (result != MK_API_OK) return result;

    mk_content_record* content = nullptr;
    const mk_error made = mk_content_from_lookup(nullptr, &content);
    if (made != MK_OK)
        result = kit_failure(made, lookup_cancelled);
    else if (content != nullptr && slot >= 0)
        result = mk_store_set_cover_ref(content, slot);
    mk_content_record_free(&content);
    return result;
}

}  // namespace

mk_api_lookup_pair mk_api_lookup_driver(const mk_toc* toc, uint32_t maximum) {
    mk_api_lookup_pair pair{MK_API_OK, 0};
    mk_store_clear();
    mk_store_reset();
    if (toc == nullptr || maximum < 1 || maximum > MK_API_MAX_MATCHES) {
        pair.result = MK_API_BAD_ARG;
        return pair;
    }
    const uint32_t options = maximum == 1 ? MK_API_LOOKUP_SINGLE : MK_API_LOOKUP_SEVERAL;

    char toc_text[MK_API_TOC_TEXT_SIZE];
    if (mk_toc_to_text(toc, toc_text, sizeof toc_text) != 0) {
        pair.result = MK_API_BAD_ARG;  // refused before any traffic
        return pair;
    }
    if (lookup_cancelled()) {
        pair.result = MK_API_CANCELLED;
        return pair;
    }

    MatchIds matches;
    uint32_t stored = 0;
    [&] {
        uint8_t lists_changed = 0;
        uint32_t status = 0;
        mk_fs_clear_first_error();
        mk_error e = mk_online_lookup_by_toc(nullptr, toc_text, options, &lists_changed, &status);
        if (e == MK_OK) e = mk_fs_take_first_error();
        if (e != MK_OK) {
            pair.result = kit_failure(e, lookup_cancelled);
            return;
        }
        if (nothing_to_take(status)) return;
        if (lookup_cancelled()) {
            pair.result = MK_API_CANCELLED;
            return;
        }
        uint32_t n = 0;
        e = mk_online_match_count(nullptr, &n);
        if (e != MK_OK) {
            n = 0;
            pair.result = mk_api_map_protocol(e);
        }
        const uint32_t k = n < maximum ? n : maximum;
        if (k < 1) return;

        const bool several = n > 1 || status == 2;
        if (several && !matches.allocate(k)) {
            pair.result = MK_API_NOMEM;
            return;
        }
        if (pair.result == MK_API_OK) pair.result = mk_store_alloc(k);
        for (uint32_t i = 0; i < k && pair.result == MK_API_OK; ++i) {
            if (lookup_cancelled()) {
                pair.result = MK_API_CANCELLED;
                break;
            }
            if (several) {
                e = MK_OK;
                for (uint32_t j = 0; i == 0 && j < k; ++j) {
                    e = mk_online_match_ids(nullptr, j, &matches.ids[j], &matches.tags[j], nullptr);
                    if (e != MK_OK) break;
                }
                if (e == MK_OK)
                    e = mk_online_lookup_by_tui(nullptr, matches.ids[i], matches.tags[i], 0, &lists_changed,
                                                &status);
                if (e != MK_OK) {
                    pair.result = kit_failure(e, lookup_cancelled);
                    break;
                }
            }
            pair.result = store_match(i, k, several ? matches.ids[i] : nullptr,
                                      several ? matches.tags[i] : nullptr, several, &stored);
            if (several) matches.release(i);
        }
        if (stored == 0)
            mk_store_free_array();
        else
            pair.stored = stored;
    }();

    const mk_error last = mk_net_last_error();
    if (last != MK_OK) pair.result = mk_api_map_protocol(last);
    if (lookup_cancelled()) pair.result = MK_API_CANCELLED;
    mk_net_cancel_clear();
    return pair;
}

mk_api_result mk_api_cover_driver(const char* cover_ref, uint8_t* buffer, uint32_t size, uint32_t* length) {
    if (cover_ref == nullptr || buffer == nullptr || length == nullptr) return MK_API_BAD_ARG;
    *length = 0;
    if (size < 1) return MK_API_BAD_ARG;
    if (cover_cancelled()) return MK_API_CANCELLED;

    mk_api_result result = MK_API_OK;
    mk_xd_record* xd = nullptr;
    mk_content_record* content = nullptr;
    mk_error failed = mk_xd_create(&xd);
    if (failed == MK_OK) failed = mk_xd_decode(xd, cover_ref);
    if (failed == MK_OK) failed = mk_content_from_xd(xd, &content);
    if (content != nullptr) {
        uint8_t fetched = 0;
        mk_fs_clear_first_error();
        // No image larger than the buffer is unpacked: mk-zip refuses it for its stated length.
        content->image_limit = size;
        const mk_error e = mk_cover_fetch(nullptr, content, &fetched);
        if (e == MK_ERR_ZIP_BAD_ARG || e == MK_ERR_NET_TOO_LONG) {
            // An image that would not fit the buffer is answered as one that does not (20), as
            // the copy below answers one that came unpacked; so is a download longer than the
            // HTTP client takes at all, which can only hold a larger image still.
            result = cover_cancelled() ? MK_API_CANCELLED : MK_API_TOO_SMALL;
        } else if (e != MK_OK) {
            result = kit_failure(e, cover_cancelled);
        } else {
            result = mk_api_map_protocol(mk_fs_take_first_error());
            if (result == MK_API_OK && fetched) result = mk_store_copy_image(content, buffer, size, length);
        }
    }
    mk_xd_free(&xd);
    mk_content_record_free(&content);

    if (result == MK_API_OK && failed != MK_OK) result = mk_api_map_protocol(failed);
    const mk_error last = mk_net_last_error();
    if (result == MK_API_OK && last != MK_OK) result = mk_api_map_protocol(last);
    if (cover_cancelled()) {
        *length = 0;
        result = MK_API_CANCELLED;
    }
    return result;
}

mk_api_result mk_api_set_proxy(const mk_proxy_options* options) {
    const char* current = nullptr;
    const char* user = nullptr;
    const char* password = nullptr;
    const mk_error got = mk_online_get_proxy(nullptr, &current, &user, &password);
    if (got != MK_OK) return mk_api_map_protocol(got);

    // Room for one character more than allowed tells a text that is too long.
    char wanted[MK_API_PROXY_TEXT_MAX + 2];
    bool want = false;
    if (options != nullptr && options->host != nullptr && options->host[0] != '\0' && options->port != 0) {
        if (options->port > 65535) return MK_API_BAD_ARG;
        const int32_t n = mk_sprintf(wanted, sizeof wanted, "%s:%u", options->host, options->port);
        if (n < 0 || static_cast<uint32_t>(n) > MK_API_PROXY_TEXT_MAX) return MK_API_BAD_ARG;
        want = true;
    }

    const bool has_current = current != nullptr && current[0] != '\0';
    if (!has_current && !want) return MK_API_OK;
    if (has_current && want && std::strcmp(current, wanted) == 0) return MK_API_OK;
    const mk_error e = mk_online_set_proxy(nullptr, want ? wanted : nullptr, nullptr, nullptr);
    if (e != MK_OK) {
        mk_online_set_proxy(nullptr, nullptr, nullptr, nullptr);
        return mk_api_map_protocol(e);
    }
    return MK_API_OK;
}
