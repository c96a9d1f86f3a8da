// Kit start-up and shutdown, the module table, the option block and the cancel slots.
//
// mk_sdk_init starts the memory layer, then every kit module in one fixed order; the first failure
// runs the ordered stop (every module, started or not) and returns that failure's code. The memory
// layer stays started after a failed start; mk_sdk_shutdown runs the ordered stop and then stops
// the memory layer. Every module can be started again after a stop: the front end restarts the kit
// when it switches client profiles.
//
// The modules live in one table of {state probe, start, stop} rows, one row per slot below. The
// rows of this library's modules are wired here. The modules of the libraries above (database
// manager and set, lists, local engine, content, caches, online, identification settings) cannot be
// called from here, so their libraries install their rows with mk_kit_set_module before the kit
// starts. A slot with nothing installed is empty and skipped in both directions. A row's start
// gets the whole parameter list and reads its own entries (mk_init_param_value, mk_config_*):
//
//     mk_error db_manager_start(const mk_init_params* list);  // in the database library
//     mk_kit_set_module(MK_SLOT_DB_MANAGER, mk_db_manager_state, db_manager_start,
//                       mk_db_manager_shutdown);
//
// The checks that belong to the start-up itself run before a row whether it is filled or not: the
// client id and tag (before the registration, the online module and the identification settings,
// the last two also storing them with mk_client_ids_set), the short id's length (before the local
// engine), the switches 41 and 62 and the registration path's length.
//
// Adapter rule for every row at start: the state probe is asked first. "Not started" (low code 6)
// leads to the start; "started" (low code 5) counts as success without starting again; any other
// answer is the failure. A row without a probe is started directly. A start that answers low code
// 5 counts as success. Stop results are ignored.
#pragma once

#include <cstdint>

#include "kit/runtime/error.h"
#include "kit/runtime/params.h"

// The slots, in the order of the start. The stop runs in its own order (mk_kit_stop_order).
enum mk_kit_slot : uint32_t {
    MK_SLOT_FS = 0,          // kit file system (this library)
    MK_SLOT_NET,             // socket library (this library)
    MK_SLOT_DB_MANAGER,      // database file manager; gets the whole list
    MK_SLOT_REGISTRATION,    // user registration; runs after the client id/tag check
    MK_SLOT_LOCAL_ENGINE,    // local engine and, with 20 TRUE, its lookup session; after the 61 check
    MK_SLOT_CONTENT,         // content module; runs only when 41 or 62 is TRUE
    MK_SLOT_OPTION_BLOCK,    // option block (this library)
    MK_SLOT_LIST_INVENTORY,  // list inventory
    MK_SLOT_LISTS,           // lists module
    MK_SLOT_ONLINE,          // online module and default session; only when 62 is TRUE, after
                             // the client ids are set
    MK_SLOT_COVER_CACHE,     // cover-art cache
    MK_SLOT_CONTENT_CACHE,   // content cache
    MK_SLOT_REG_SETTINGS,    // identification settings; after the client ids are set
    MK_SLOT_CANCEL,          // cancel slots emptied (this library; nothing to stop)
    MK_SLOT_DB_SET,          // opens the database set, checks its pending state, opens every
                             // enabled database, starts the lists display and its level, releases
                             // the set handle; its stop closes all databases
    MK_SLOT_LISTS_DISPLAY,   // stop only: its start runs inside MK_SLOT_DB_SET
    MK_SLOT_CLIENT_IDS,      // stop only: the client identifiers are cleared (this library)
    MK_SLOT_COUNT
};

// State probe: low code 5 started, 6 stopped. Start gets the caller's whole list.
typedef mk_error (*mk_kit_probe_fn)();
typedef mk_error (*mk_kit_start_fn)(const mk_init_params* list);
typedef mk_error (*mk_kit_stop_fn)();

// Installs (or, with three nulls, removes) the row of a slot that a higher library owns. Call it
// before mk_sdk_init, on the thread that starts the kit. Any of the three may be null: a null start
// makes a stop-only row, a null stop a row with nothing to undo. 0x90000004 for a slot that this
// library wires itself or a slot outside the table.
mk_error mk_kit_set_module(mk_kit_slot slot, mk_kit_probe_fn probe, mk_kit_start_fn start,
                           mk_kit_stop_fn stop);
// True when the slot has a row (wired here or installed).
bool mk_kit_slot_filled(mk_kit_slot slot);
// The slot's name, for logs and reports ("database file manager"); "?" outside the table.
const char* mk_kit_slot_name(mk_kit_slot slot);
// The slots in the order of the stop (every slot but MK_SLOT_CANCEL); *count receives their number.
const mk_kit_slot* mk_kit_stop_order(uint32_t* count);

// Codes of module 0x00.
constexpr mk_error MK_ERR_SDK_BAD_ARG = 0x90000004;
constexpr mk_error MK_ERR_SDK_DB_PENDING = 0x90290890;  // database set in a pending state

mk_error mk_sdk_init(const mk_init_params* list);
mk_error mk_sdk_shutdown();  // always 0

// Option block (module 0x0B): seven words; word 0 from parameter 53 (16,384 when absent), words 1
// to 6 fixed at 0, 1, 0, 10, 0, 0. Nothing reads the block after its start.
struct mk_option_block_options {
    uint32_t word0;
    uint8_t word0_present;
};
// 0x900B0005 when started, 0x900B0001 when memory fails. Null options keep the default.
mk_error mk_option_block_init(const mk_option_block_options* options);
mk_error mk_option_block_free();   // 0x900B0006 when not started
mk_error mk_option_block_state();  // 0x900B0005 / 0x900B0006
// The block's words while started, else null.
const uint32_t* mk_option_block_words();

// Cancel slots: three {callback, context} pairs, all empty after the start-up. A poll calls the
// slot's callback; a non-zero answer is 0x90050013 (slot 0), 0x90310013 (slot 1) or 0x901E0013
// (slot 2). 0x903C0004 for a null out or a slot outside 0..2.
void mk_cancel_callbacks_reset();
mk_error mk_cancel_poll(uint32_t slot, uint8_t* cancelled);
