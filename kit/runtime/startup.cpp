// Kit start-up and shutdown over the module table, plus the option block and the cancel slots.
#include "kit/runtime/startup.h"

#include <array>
#include <cstring>
#include <iterator>

#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/socket.h"

namespace {

// Drops the module part of a code, so that "started" and "not started" from any module compare
// against the shared low codes.
constexpr uint32_t low_code(mk_error e) { return mk_err_code(e); }

// One module's entry points; a null member is skipped, by start_row for probe and start and by
// run_stop for stop.
struct module_row {
    mk_kit_probe_fn probe = nullptr;
    mk_kit_start_fn start = nullptr;
    mk_kit_stop_fn stop = nullptr;
    bool wired = false;  // wired by this library; not replaceable
};

// ---- option block --------------------------------------------------------------------------

constexpr uint32_t k_option_word0_default = 16384;
// Null while the block is not started; otherwise it holds seven words from mk_mem_alloc, owned by
// this module.
uint32_t* g_option_block = nullptr;

// The option word from the start list reaches the block only when the parser marks it present;
// otherwise word0 keeps 16384.
mk_error option_block_start(const mk_init_params* list) {
    mk_option_block_options options{};
    mk_error e = mk_config_parse_int(mk_init_param_value(list, MK_PARAM_OPTION_WORD), &options.word0,
                                     &options.word0_present);
    if (e != MK_OK) return e;
    return mk_option_block_init(&options);
}

// ---- cancel slots --------------------------------------------------------------------------

typedef uint8_t (*cancel_fn)(uint32_t context);
struct cancel_slot {
    cancel_fn callback;
    uint32_t context;
};
// Indexed 0 to 2 by mk_cancel_poll, which maps each index to its own module code.
std::array<cancel_slot, 3> g_cancel_slots{};

// Has no probe, so every start-up empties all three slots.
mk_error cancel_start(const mk_init_params*) {
    mk_cancel_callbacks_reset();
    return MK_OK;
}

// ---- the table -----------------------------------------------------------------------------

mk_error fs_start(const mk_init_params*) { return mk_fs_init(); }
mk_error net_start(const mk_init_params*) { return mk_net_startup(); }
mk_error client_ids_stop() {
    mk_client_ids_clear();
    return MK_OK;
}

// Only five slots are wired here; the rest stay empty until mk_kit_set_module fills them. An empty
// row's start and stop do nothing, though before_row's checks still apply to it.
std::array<module_row, MK_SLOT_COUNT> make_table() {
    std::array<module_row, MK_SLOT_COUNT> t{};
    t[MK_SLOT_FS] = {mk_fs_state, fs_start, mk_fs_shutdown, true};
    t[MK_SLOT_NET] = {mk_net_state, net_start, mk_net_cleanup, true};
    t[MK_SLOT_OPTION_BLOCK] = {mk_option_block_state, option_block_start, mk_option_block_free, true};
    t[MK_SLOT_CANCEL] = {nullptr, cancel_start, nullptr, true};
    t[MK_SLOT_CLIENT_IDS] = {nullptr, nullptr, client_ids_stop, true};
    return t;
}
std::array<module_row, MK_SLOT_COUNT> g_table = make_table();

// Indexed by slot number, so the names must follow the order of the slot enumeration.
constexpr std::array<const char*, MK_SLOT_COUNT> k_slot_names = {
    "kit file system", "socket library",     "database file manager",   "user registration", "local engine",
    "content module",  "option block",       "list inventory",          "lists module",      "online module",
    "cover-art cache", "content cache",      "identification settings", "cancel slots",      "database set",
    "lists display",   "client identifiers",
};

// Every slot with something to stop; the cancel slots have nothing.
constexpr mk_kit_slot k_stop_order[] = {
    MK_SLOT_DB_SET,     MK_SLOT_REG_SETTINGS,   MK_SLOT_CONTENT_CACHE, MK_SLOT_COVER_CACHE,
    MK_SLOT_LISTS,      MK_SLOT_LIST_INVENTORY, MK_SLOT_LISTS_DISPLAY, MK_SLOT_OPTION_BLOCK,
    MK_SLOT_ONLINE,     MK_SLOT_CONTENT,        MK_SLOT_LOCAL_ENGINE,  MK_SLOT_REGISTRATION,
    MK_SLOT_DB_MANAGER, MK_SLOT_CLIENT_IDS,     MK_SLOT_NET,           MK_SLOT_FS,
};

// Starts one row under the adapter rule.
mk_error start_row(mk_kit_slot slot, const mk_init_params* list) {
    const module_row& row = g_table[slot];
    if (!row.start) return MK_OK;
    // With a probe, "already started" skips the row and any answer other than "not started" is
    // returned as the failure; a start that itself answers "started" also counts as success.
    if (row.probe) {
        mk_error state = row.probe();
        if (low_code(state) == MK_ERR_STARTED) return MK_OK;
        if (low_code(state) != MK_ERR_NOT_STARTED) return state;
    }
    mk_error e = row.start(list);
    if (e != MK_OK && low_code(e) == MK_ERR_STARTED) return MK_OK;
    return e;
}

// Client id and tag must be present in the list.
mk_error require_client_ids(const mk_init_params* list) {
    if (!mk_init_param_value(list, MK_PARAM_CLIENT_ID)) return MK_ERR_CONFIG_NO_ID;
    if (!mk_init_param_value(list, MK_PARAM_CLIENT_TAG)) return MK_ERR_CONFIG_NO_TAG;
    return MK_OK;
}

mk_error set_client_ids(const mk_init_params* list) {
    mk_error e = require_client_ids(list);
    if (e != MK_OK) return e;
    return mk_client_ids_set(mk_init_param_value(list, MK_PARAM_CLIENT_ID),
                             mk_init_param_value(list, MK_PARAM_CLIENT_TAG));
}

// Reads a switch; an absent one is FALSE.
mk_error read_switch(const mk_init_params* list, uint32_t index, bool* on) {
    uint8_t value = 0, present = 0;
    // *on is true only when the switch is present and non-zero; the parse result is still
    // returned, so a malformed switch fails its row.
    mk_error e = mk_config_parse_bool(mk_init_param_value(list, index), &value, &present);
    *on = present && value;
    return e;
}

// The checks that the start-up itself makes before a row, and whether the row runs.
mk_error before_row(mk_kit_slot slot, const mk_init_params* list, bool* run) {
    *run = true;
    // A failure here ends the start-up before the row starts, while *run set to false skips the
    // row without failing.
    switch (slot) {
        case MK_SLOT_REGISTRATION:
            return require_client_ids(list);
        case MK_SLOT_LOCAL_ENGINE: {
            // The short id is copied into a 16-byte buffer only to test that it fits; the copy is
            // then dropped.
            char short_id[16];
            return mk_config_copy_string(mk_init_param_value(list, MK_PARAM_SHORT_ID), short_id,
                                         sizeof short_id, nullptr);
        }
        case MK_SLOT_CONTENT: {
            // The content module starts when either cover art or online is switched on; for
            // example, cover art on with online off still runs it.
            bool cover = false, online = false;
            mk_error e = read_switch(list, MK_PARAM_COVER_ART, &cover);
            if (e == MK_OK) e = read_switch(list, MK_PARAM_ONLINE, &online);
            *run = cover || online;
            return e;
        }
        case MK_SLOT_ONLINE: {
            bool online = false;
            mk_error e = read_switch(list, MK_PARAM_ONLINE, &online);
            *run = online;
            // With online off, the row is skipped and the client ids are not set for it.
            if (e != MK_OK || !online) return e;
            e = set_client_ids(list);
            if (e != MK_OK) return e;
            // The online start refuses a registration path of 1,024 characters or more.
            const char* path = mk_init_param_value(list, MK_PARAM_REGISTRATION_PATH);
            if (path && strnlen(path, 1024) >= 1024) return MK_ERR_CONFIG_BAD;
            return MK_OK;
        }
        case MK_SLOT_REG_SETTINGS:
            return set_client_ids(list);
        default:
            return MK_OK;
    }
}

// Walks k_stop_order whatever has started and ignores every stop result, so it also serves after a
// partial start-up.
void run_stop() {
    for (mk_kit_slot slot : k_stop_order) {
        const module_row& row = g_table[slot];
        if (row.stop) (void)row.stop();
    }
}

// Starts slots in numeric order; the first failure, from a check or a start, ends the loop with
// that code.
mk_error run_start(const mk_init_params* list) {
    for (uint32_t i = 0; i < MK_SLOT_COUNT; ++i) {
        auto slot = static_cast<mk_kit_slot>(i);
        bool run = true;
        mk_error e = before_row(slot, list, &run);
        if (e == MK_OK && run) e = start_row(slot, list);
        if (e != MK_OK) return e;
    }
    return MK_OK;
}

}  // namespace

mk_error mk_kit_set_module(mk_kit_slot slot, mk_kit_probe_fn probe, mk_kit_start_fn start,
                           mk_kit_stop_fn stop) {
    // Wired rows are fixed; a row set here is stored unwired, so a later call can replace it.
    if (slot >= MK_SLOT_COUNT || g_table[slot].wired) return MK_ERR_SDK_BAD_ARG;
    g_table[slot] = {probe, start, stop, false};
    return MK_OK;
}

bool mk_kit_slot_filled(mk_kit_slot slot) {
    if (slot >= MK_SLOT_COUNT) return false;
    const module_row& row = g_table[slot];
    // A wired row counts as filled even when all its functions are null.
    return row.wired || row.probe || row.start || row.stop;
}

const char* mk_kit_slot_name(mk_kit_slot slot) { return slot < MK_SLOT_COUNT ? k_slot_names[slot] : "?"; }

const mk_kit_slot* mk_kit_stop_order(uint32_t* count) {
    if (count) *count = static_cast<uint32_t>(std::size(k_stop_order));
    return k_stop_order;
}

mk_error mk_sdk_init(const mk_init_params* list) {
    if (!list) return MK_ERR_CONFIG_NO_PARAMS;
    mk_error e = mk_mem_init();
    if (e != MK_OK && low_code(e) != MK_ERR_STARTED) return e;
    e = run_start(list);
    // A failed start-up stops every row in stop order, so rows started before the failure are
    // undone; memory stays started.
    if (e != MK_OK) run_stop();
    return e;
}

// Always answers success, ignoring the result of each stop and of the memory shutdown.
mk_error mk_sdk_shutdown() {
    run_stop();
    (void)mk_mem_shutdown();
    return MK_OK;
}

// ---- option block --------------------------------------------------------------------------

mk_error mk_option_block_init(const mk_option_block_options* options) {
    // A second init fails with the options module's "started" code, which start_row takes as
    // success.
    if (g_option_block) return mk_err(MK_MOD_OPTIONS, MK_ERR_STARTED);
    auto* words = static_cast<uint32_t*>(mk_mem_alloc(7 * sizeof(uint32_t)));
    if (!words) return mk_err(MK_MOD_OPTIONS, MK_ERR_NOMEM);
    // Word defaults in index order; only word0 can be overridden.
    const uint32_t defaults[7] = {k_option_word0_default, 0, 1, 0, 10, 0, 0};
    for (int i = 0; i < 7; ++i) words[i] = defaults[i];
    if (options && options->word0_present == 1) words[0] = options->word0;
    g_option_block = words;
    return MK_OK;
}

mk_error mk_option_block_free() {
    if (!g_option_block) return mk_err(MK_MOD_OPTIONS, MK_ERR_NOT_STARTED);
    mk_mem_free(g_option_block);
    g_option_block = nullptr;
    return MK_OK;
}

mk_error mk_option_block_state() {
    return mk_err(MK_MOD_OPTIONS, g_option_block ? MK_ERR_STARTED : MK_ERR_NOT_STARTED);
}

const uint32_t* mk_option_block_words() { return g_option_block; }

// ---- cancel slots --------------------------------------------------------------------------

void mk_cancel_callbacks_reset() { g_cancel_slots.fill({nullptr, 0}); }

// Writes 0 to *cancelled and answers success for an empty slot; a non-zero callback answer gives
// the cancelled code of that slot's module, so slot 1 gives the session module's code.
mk_error mk_cancel_poll(uint32_t slot, uint8_t* cancelled) {
    if (!cancelled || slot >= g_cancel_slots.size()) return mk_err(MK_MOD_CANCEL, MK_ERR_BAD_ARG);
    *cancelled = 0;
    const cancel_slot& s = g_cancel_slots[slot];
    if (!s.callback) return MK_OK;
    *cancelled = s.callback(s.context);
    if (!*cancelled) return MK_OK;
    static constexpr uint32_t modules[3] = {MK_MOD_LOCAL_LOOKUP, MK_MOD_SESSION, MK_MOD_CANCEL2};
    return mk_err(modules[slot], MK_ERR_CANCELLED);
}
