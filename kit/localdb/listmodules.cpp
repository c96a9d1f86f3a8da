// Places of the list, engine and cache modules in the kit's start-up order (see listmodules.h).
#include "kit/localdb/listmodules.h"

#include "kit/localdb/contentcache.h"
#include "kit/localdb/coverart.h"
#include "kit/localdb/inventory.h"
#include "kit/localdb/lists.h"
#include "kit/localdb/localdb_modules.h"
#include "kit/localdb/metadata.h"
#include "kit/localdb/phonetic.h"
#include "kit/runtime/startup.h"

namespace {

// Reads the lookup and option switches and starts the engine with them. Only when lookup is on
// does it register the lookup session; a parse failure returns before the engine starts.
mk_error engine_start(const mk_init_params* p) {
    uint8_t lookup = 0, present = 0, option = 0, option_present = 0;
    mk_error e = mk_config_parse_bool(mk_init_param_value(p, MK_PARAM_LOCAL_LOOKUP), &lookup, &present);
    if (e == MK_OK)
        e = mk_config_parse_bool(mk_init_param_value(p, MK_PARAM_OPTION_SWITCH), &option, &option_present);
    if (e != MK_OK) return e;
    mk_local_engine_options options{0, 0, option};
    e = mk_local_engine_init(&options, lookup);
    if (e == MK_OK && lookup) {
        mk_db_session_desc desc{};
        char short_id[16];
        uint8_t id_present = 0;
        // The whole 16-byte buffer is copied into the descriptor. Without a short id,
        // short_id_present keeps the 0 it got from zero initialisation.
        e = mk_config_copy_string(mk_init_param_value(p, MK_PARAM_SHORT_ID), short_id, sizeof short_id,
                                  &id_present);
        if (e == MK_OK && id_present) {
            for (size_t i = 0; i < sizeof short_id; ++i) desc.short_id[i] = short_id[i];
            desc.short_id_present = 1;
        }
        desc.flag = option;
        desc.flag_present = option_present;
        // If the short-id copy failed, registration is skipped and that error is returned, with
        // the engine already started.
        if (e == MK_OK) e = mk_db_session_register(MK_LOCAL_LOOKUP_SESSION, &desc, nullptr);
    }
    return e;
}

// The lookup session is closed before the engine shuts down, and the shutdown result is what gets
// returned.
mk_error engine_stop() {
    uint8_t lookup = 0;
    mk_local_get_lookup_flag(&lookup);
    if (lookup) {
        if (mk_db_session* s = mk_db_session_find(MK_LOCAL_LOOKUP_SESSION)) mk_db_session_close(s);
    }
    return mk_local_engine_shutdown();
}

mk_error inventory_start(const mk_init_params* p) {
    mk_list_inventory_options o{};
    mk_error e = mk_config_copy_string(mk_init_param_value(p, MK_PARAM_INVENTORY_OPTION1), o.language,
                                       sizeof o.language, &o.language_present);
    if (e == MK_OK)
        e = mk_config_copy_string(mk_init_param_value(p, MK_PARAM_INVENTORY_OPTION2), o.hierarchy,
                                  sizeof o.hierarchy, &o.hierarchy_present);
    // The inventory starts only when both strings were copied; each string carries its own present
    // flag.
    return e == MK_OK ? mk_list_inventory_init(&o) : e;
}
mk_error inventory_stop() { return mk_list_inventory_shutdown(); }

mk_error lists_start(const mk_init_params*) { return mk_lists_module_init(nullptr); }
mk_error lists_stop() {
    // The readings hang off records that are gone once the kit stops.
    mk_phonetic_cache_clear();
    return mk_lists_module_shutdown();
}

mk_error cover_start(const mk_init_params* p) {
    mk_cover_cache_options o{};
    uint8_t set = 0;
    mk_error e = mk_config_parse_int(mk_init_param_value(p, MK_PARAM_COVER_LIMIT1), &o.limit1, &set);
    o.limit1_set = set;
    // The comma joins the parse and the set-flag store into the one statement the if guards, so
    // after an earlier failure a limit is neither parsed nor flagged. The variable set is reused
    // for each limit.
    if (e == MK_OK)
        e = mk_config_parse_int(mk_init_param_value(p, MK_PARAM_COVER_LIMIT2), &o.limit2, &set),
        o.limit2_set = set;
    if (e == MK_OK)
        e = mk_config_parse_int(mk_init_param_value(p, MK_PARAM_COVER_LIMIT3), &o.limit3, &set),
        o.limit3_set = set;
    if (e == MK_OK)
        e = mk_config_parse_int(mk_init_param_value(p, MK_PARAM_COVER_MAX_AGE), &o.max_age, &set),
        o.max_age_set = set;
    return e == MK_OK ? mk_cover_cache_init(&o) : e;
}
mk_error cover_stop() { return mk_cover_cache_shutdown(); }

mk_error content_cache_start(const mk_init_params*) { return mk_content_cache_init(); }
mk_error content_cache_stop() { return mk_content_cache_shutdown(); }

mk_error display_stop() { return mk_lists_display_shutdown(); }

}  // namespace

// Runs the local database set step first, because the display reads the GenreDisplayHierarchy
// header from the open list database. An absent level leaves the display at level 1; an
// out-of-range level fails the step with MK_ERR_LIST_BAD_ARG.
mk_error mk_lists_db_set_step(const mk_init_params* params) {
    mk_error e = mk_localdb_db_set_step(params);
    if (e == MK_OK) e = mk_lists_display_init();
    if (e == MK_OK) {
        uint32_t level = 0;
        uint8_t present = 0;
        e = mk_config_parse_int(mk_init_param_value(params, MK_PARAM_GENRE_LEVEL), &level, &present);
        if (e == MK_OK && present) e = mk_lists_set_display_level(level);
    }
    return e;
}

mk_error mk_lists_install_modules() {
    struct Row {
        mk_kit_slot slot;
        mk_kit_probe_fn probe;
        mk_kit_start_fn start;
        mk_kit_stop_fn stop;
    };
    // The lists display is started inside mk_lists_db_set_step, so its row carries only a stop.
    // Rows with a null probe install none.
    const Row rows[] = {
        {MK_SLOT_LOCAL_ENGINE, mk_local_engine_started, engine_start, engine_stop},
        {MK_SLOT_LIST_INVENTORY, mk_list_inventory_started, inventory_start, inventory_stop},
        {MK_SLOT_LISTS, mk_lists_started, lists_start, lists_stop},
        {MK_SLOT_COVER_CACHE, mk_cover_cache_started, cover_start, cover_stop},
        {MK_SLOT_CONTENT_CACHE, mk_content_cache_started, content_cache_start, content_cache_stop},
        {MK_SLOT_DB_SET, nullptr, mk_lists_db_set_step, mk_localdb_db_set_stop},
        {MK_SLOT_LISTS_DISPLAY, nullptr, nullptr, display_stop},
    };
    // Installation stops at the first failing slot, and slots already set stay set.
    for (const Row& r : rows) {
        mk_error e = mk_kit_set_module(r.slot, r.probe, r.start, r.stop);
        if (e != MK_OK) return e;
    }
    return MK_OK;
}
