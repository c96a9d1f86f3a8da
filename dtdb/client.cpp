// The secondary client's state, start and stop, and the search with its session and exchange.
//
// The search runs on the search worker; dtdb_cancel runs on the user-interface thread and only
// raises flags. Every cell the two threads share is an atomic.
#include "dtdb/client.h"

#include <atomic>
#include <cstring>

#include "dtdb/codec.h"
#include "dtdb/document.h"
#include "dtdb/http.h"
#include "kit/runtime/crc16.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"
#include "kit/runtime/socket.h"

namespace {

// The product id must be exactly 10 characters and the key prefix exactly 12 (see is_plain_ascii);
// their buffers add one byte for the terminator.
constexpr uint32_t k_product_length = 10;
constexpr uint32_t k_prefix_length = 12;
// Size in bytes of the element cipher key read from the settings.
constexpr uint32_t k_element_key_length = 64;
constexpr uint32_t k_proxy_host_max = 255;

// g_state is read by dtdb_cancel on the user-interface thread. g_started makes init and exit run
// once. g_search_abort is raised by dtdb_cancel and read by dtdb_search.
std::atomic<uint32_t> g_state{DTDB_STATE_STOPPED};
std::atomic<uint32_t> g_started{0};
std::atomic<uint32_t> g_search_abort{0};

// Settings of the started client.
char g_service_host[DTDB_URL_PREFIX_LIMIT];
char g_product[k_product_length + 1];
char g_key_prefix[k_prefix_length + 1];

// Session of one search.
char* g_client_key = nullptr;
// Allocated by dtdb_session_begin and released by dtdb_session_end, so each pointer lives for one
// search.
char* g_unit_id = nullptr;

// Proxy block of the current search.
uint32_t g_use_proxy = 0;
// 255 characters plus the terminator.
char g_proxy_host[k_proxy_host_max + 1];
uint32_t g_proxy_port = 0;

// True only when the text is exactly length characters long (strlen must agree), passes
// dtdb_text_is_safe, and has no space and no byte above 0x7E. A 9-character product id, for
// example, fails against the required 10.
bool is_plain_ascii(const char* text, size_t length) {
    if (std::strlen(text) != length || !dtdb_text_is_safe(text)) return false;
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) > 0x7E || text[i] == ' ') return false;
    return true;
}

// Reads the client's settings. MK_API_OK, or MK_API_BAD_ARG when one is missing or malformed.
int load_settings() {
    // The host must be non-empty and contain none of '/', '?', '"' or space, so it stays a bare
    // host name when placed into a URL.
    size_t length = 0;
    if (mk_settings_get_text("dtdb_service_host", g_service_host, sizeof g_service_host, &length) != MK_OK ||
        length == 0 || !dtdb_text_is_safe(g_service_host) || std::strpbrk(g_service_host, "/?\" ") != nullptr)
        return MK_API_BAD_ARG;
    // The length reported by the settings is not used here; is_plain_ascii checks strlen against
    // the fixed length instead.
    if (mk_settings_get_text("dtdb_product_id", g_product, sizeof g_product, &length) != MK_OK ||
        !is_plain_ascii(g_product, k_product_length))
        return MK_API_BAD_ARG;
    if (mk_settings_get_text("dtdb_client_key_prefix", g_key_prefix, sizeof g_key_prefix, &length) != MK_OK ||
        !is_plain_ascii(g_key_prefix, k_prefix_length))
        return MK_API_BAD_ARG;
    return MK_API_OK;
}

// Copies the text with its terminator into an mk_plat_alloc block. A null input, or a failed
// allocation, gives null.
char* dtdb_str_dup(const char* text) {
    if (text == nullptr) return nullptr;
    const size_t n = std::strlen(text);
    auto* copy = static_cast<char*>(mk_plat_alloc(n + 1));
    if (copy != nullptr) std::memcpy(copy, text, n + 1);
    return copy;
}

// Sets the pointer to null after freeing, so calling it again on the same pointer does nothing.
void release_text(char** text) {
    if (*text != nullptr) mk_plat_free(*text);
    *text = nullptr;
}

void dtdb_set_state(uint32_t state) { g_state = state; }

// A failing code passes through unchanged. MK_API_OK becomes MK_API_CANCELLED when the session
// cancel flag is up.
int dtdb_check_cancel(int code) {
    if (code != MK_API_OK) return code;
    return dtdb_session_cancel_get() ? MK_API_CANCELLED : MK_API_OK;
}

// Raises the connection's abort flag, the session cancel flag and the socket layer's request.
void dtdb_request_cancel() {
    dtdb_http_abort();
    dtdb_session_cancel_set();
    dtdb_cancel_request_set();
}

// The element cipher key: the card files' key block from the settings, in a new block.
int dtdb_bf_builtin_key(uint8_t** key, uint32_t* length) {
    // On a failed settings read, the new block is freed and neither output is written.
    if (key == nullptr || length == nullptr) return MK_API_BAD_ARG;
    auto* bytes = static_cast<uint8_t*>(mk_plat_alloc(k_element_key_length));
    if (bytes == nullptr) return MK_API_NOMEM;
    if (mk_settings_get_bytes("card_key_block", bytes, k_element_key_length) != MK_OK) {
        mk_plat_free(bytes);
        return MK_API_BAD_ARG;
    }
    *key = bytes;
    *length = k_element_key_length;
    return MK_API_OK;
}

// Order: enable CRC-16, drop any earlier cipher key, load settings, read the key, install it, and
// only then start sockets. Any failure returns before dtdb_sock_startup.
int dtdb_start() {
    mk_crc16_enable();
    dtdb_bf_key_free();
    int code = load_settings();
    if (code != MK_API_OK) return code;
    uint8_t* key = nullptr;
    uint32_t key_length = 0;
    code = dtdb_bf_builtin_key(&key, &key_length);
    if (code != MK_API_OK) return code;
    code = dtdb_bf_set_key(key, key_length) == DTDB_CODEC_OK ? MK_API_OK : MK_API_NOMEM;
    // The temporary key copy is wiped and freed whether or not dtdb_bf_set_key succeeded.
    std::memset(key, 0, key_length);
    mk_plat_free(key);
    if (code != MK_API_OK) return code;
    dtdb_sock_startup();
    return MK_API_OK;
}

void dtdb_stop() {
    dtdb_bf_key_free();
    dtdb_sock_cleanup();
}

// Clears both cancel flags so the next search starts without a stale cancel, then frees the
// session strings.
void dtdb_session_end() {
    dtdb_session_cancel_clear();
    dtdb_cancel_request_clear();
    release_text(&g_client_key);
    release_text(&g_unit_id);
}

// Clears the flags before anything else. The client key is the prefix followed by the unit id: a
// 12-character prefix and an 8-character id give a 21-byte block including the terminator. If that
// allocation fails, g_unit_id is still set, and dtdb_search's call to dtdb_session_end releases
// it.
int dtdb_session_begin() {
    dtdb_session_cancel_clear();
    dtdb_cancel_request_clear();
    dtdb_decode_status_clear();
    if (!dtdb_url_fits(g_service_host)) return MK_API_BAD_ARG;
    const char* unit_id = mk_net_unit_id();
    if (unit_id == nullptr) return MK_API_NOMEM;
    if (!dtdb_text_is_safe(unit_id)) return MK_API_BAD_ARG;
    g_unit_id = dtdb_str_dup(unit_id);
    if (g_unit_id == nullptr) return MK_API_NOMEM;
    const size_t prefix = std::strlen(g_key_prefix);
    const size_t unit = std::strlen(g_unit_id);
    g_client_key = static_cast<char*>(mk_plat_alloc(prefix + unit + 1));
    if (g_client_key == nullptr) return MK_API_NOMEM;
    std::memcpy(g_client_key, g_key_prefix, prefix);
    std::memcpy(g_client_key + prefix, g_unit_id, unit + 1);
    return MK_API_OK;
}

// Resets all three proxy fields first, so a null proxy, or a refused host, leaves no proxy from an
// earlier search in effect. The port is copied even when the host is empty, while g_use_proxy
// stays 0.
int dtdb_set_proxy(const mk_proxy_options* proxy) {
    g_use_proxy = 0;
    g_proxy_host[0] = '\0';
    g_proxy_port = 0;
    if (proxy == nullptr) return MK_API_OK;
    if (proxy->host != nullptr && proxy->host[0] != '\0') {
        // The block holds 255 characters; a longer host is refused rather than cut.
        const size_t length = std::strlen(proxy->host);
        if (length > k_proxy_host_max) return MK_API_BAD_ARG;
        std::memcpy(g_proxy_host, proxy->host, length + 1);
        g_use_proxy = 1;
    }
    g_proxy_port = proxy->port;
    return MK_API_OK;
}

// The protected request out, the reply into reply_buffer.
int dtdb_transfer(const char* url, char* reply_buffer) {
    char* wire = nullptr;
    int code = dtdb_protect_url(url, &wire);
    // A protect code of 1 maps to MK_API_BAD_ARG and any other non-zero code to MK_API_NOMEM.
    if (code != 0) return code == 1 ? MK_API_BAD_ARG : MK_API_NOMEM;
    // Passing the open result through dtdb_check_cancel turns a successful open into
    // MK_API_CANCELLED if a cancel arrived in the meantime. The protected URL is freed on every
    // path.
    code = dtdb_check_cancel(dtdb_http_open(g_proxy_host, wire, static_cast<uint16_t>(g_proxy_port),
                                            static_cast<uint16_t>(g_use_proxy)));
    mk_plat_free(wire);
    if (code != MK_API_OK) return code;
    return dtdb_receive_reply(reply_buffer, DTDB_REPLY_CAPACITY);
}

int dtdb_send_request(const char* album_id, char* reply_buffer) {
    // With no unit id there is no session, so no request can be built.
    if (g_unit_id == nullptr) return MK_API_NOMEM;
    const dtdb_request_ids ids{g_product, g_unit_id, g_client_key};
    char* document = nullptr;
    uint32_t length = 0;
    int code = dtdb_build_request(ids, album_id, &document, &length);
    if (code != 0) return code;
    char* url = nullptr;
    code = dtdb_build_url(g_service_host, document, length, &url);
    mk_plat_free(document);
    if (code != 0) return code;
    code = dtdb_transfer(url, reply_buffer);
    mk_plat_free(url);
    // The connection is closed after every transfer attempt, whether it succeeded or failed.
    dtdb_http_close();
    return code;
}

int dtdb_exchange(const char* album_id, dtdb_result_slots slots, uint32_t* track_count, uint32_t* has_records,
                  const mk_proxy_options* proxy) {
    int code = dtdb_set_proxy(proxy);
    if (code != MK_API_OK) return code;
    // The reply block is freed on every path after this point. *has_records is written only when
    // parsing succeeds.
    auto* reply = static_cast<char*>(mk_plat_alloc(DTDB_REPLY_CAPACITY));
    if (reply == nullptr) return MK_API_NOMEM;
    code = dtdb_send_request(album_id, reply);
    if (code == MK_API_OK) {
        uint32_t records = 0;
        code = dtdb_parse_reply(reply, g_client_key, slots, track_count, &records);
        if (code == MK_API_OK) *has_records = records != 0 ? 1 : 0;
    }
    mk_plat_free(reply);
    return code;
}

// The result of each free is ignored here, while dtdb_slots_free reports MK_API_NOMEM if any free
// returns non-zero. Both still visit all MK_MAX_TRACKS slots and null each one.
void dtdb_slots_clear(dtdb_result_slots slots) {
    for (uint32_t i = 0; i < MK_MAX_TRACKS; ++i) {
        if (slots[i] != nullptr) mk_plat_free(slots[i]);
        slots[i] = nullptr;
    }
}

int dtdb_slots_free(dtdb_result_slots slots) {
    int code = MK_API_OK;
    for (uint32_t i = 0; i < MK_MAX_TRACKS; ++i) {
        if (slots[i] != nullptr && mk_plat_free(slots[i]) != 0) code = MK_API_NOMEM;
        slots[i] = nullptr;
    }
    return code;
}

}  // namespace

// A second call after success returns MK_API_OK at once. The state ends at IDLE whether or not the
// start succeeded, but g_started is set only on success, so a failed init can be retried.
mk_api_result dtdb_client_init() {
    if (g_started.load() == 1) return MK_API_OK;
    dtdb_set_state(DTDB_STATE_STARTING);
    const int code = dtdb_start();
    if (code == MK_API_OK) g_started = 1;
    dtdb_set_state(DTDB_STATE_IDLE);
    return code;
}

// Does nothing unless started, so it can be called more than once.
mk_api_result dtdb_client_exit() {
    if (g_started.load() == 1) {
        dtdb_set_state(DTDB_STATE_STOPPING);
        dtdb_stop();
        g_started = 0;
        dtdb_set_state(DTDB_STATE_STOPPED);
    }
    return MK_API_OK;
}

uint32_t dtdb_get_state() { return g_state.load(); }

mk_api_result dtdb_search(const char* album_id, dtdb_result_slots slots, uint32_t* track_count,
                          uint32_t* has_records, const mk_proxy_options* proxy) {
    if (album_id == nullptr || slots == nullptr || track_count == nullptr || has_records == nullptr)
        return MK_API_BAD_ARG;
    if (!dtdb_text_is_safe(album_id)) return MK_API_BAD_ARG;
    // Requires IDLE, so a search is refused while another is starting, stopping or searching.
    if (g_started.load() != 1 || dtdb_get_state() != DTDB_STATE_IDLE) return MK_API_BAD_ARG;

    *track_count = 0;
    *has_records = 0;
    for (uint32_t i = 0; i < MK_MAX_TRACKS; ++i) slots[i] = nullptr;
    g_search_abort = 0;

    int code = dtdb_session_begin();
    if (code == MK_API_OK) {
        // The abort flag is checked only after the state becomes SEARCHING, because dtdb_cancel
        // returns MK_API_NOTHING in any other state.
        dtdb_set_state(DTDB_STATE_SEARCHING);
        if (g_search_abort.load() != 0) {
            code = MK_API_CANCELLED;
        } else {
            code = dtdb_exchange(album_id, slots, track_count, has_records, proxy);
        }
        // Once an abort has been raised, any failing code is reported as MK_API_CANCELLED,
        // whichever step failed.
        if (code != MK_API_OK && g_search_abort.load() != 0) code = MK_API_CANCELLED;
    }
    // A failed search frees any slots the parse filled and zeroes both counts, so the caller gets
    // nothing to free.
    if (code != MK_API_OK) {
        dtdb_slots_clear(slots);
        *track_count = 0;
        *has_records = 0;
    }
    // The state returns to IDLE, the abort flag is cleared and the session ends on every path past
    // the argument checks.
    dtdb_set_state(DTDB_STATE_IDLE);
    g_search_abort = 0;
    dtdb_session_end();
    return code;
}

mk_api_result dtdb_cancel() {
    // Only a running search can be cancelled. The lower layers are flagged before g_search_abort,
    // which dtdb_search reads.
    if (dtdb_get_state() != DTDB_STATE_SEARCHING) return MK_API_NOTHING;
    dtdb_request_cancel();
    g_search_abort = 1;
    return MK_API_OK;
}

mk_api_result dtdb_results_free(dtdb_result_slots slots, uint32_t has_records) {
    // Only results from a search that reported records are accepted.
    if (has_records != 1 || slots == nullptr) return MK_API_BAD_ARG;
    return dtdb_slots_free(slots);
}
