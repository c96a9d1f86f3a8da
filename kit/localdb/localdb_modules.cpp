// Places of the local database modules in the kit's start-up order (see localdb_modules.h).
#include "kit/localdb/localdb_modules.h"

#include "kit/localdb/dbmanager.h"
#include "kit/localdb/dbset.h"
#include "kit/runtime/startup.h"

namespace {

mk_error manager_start(const mk_init_params* params) { return mk_db_manager_init(params); }

}  // namespace

// The set is opened only to read its two pending counters and is closed on every path once the
// open succeeded, whether or not the databases opened; a failed set open returns its own code.
mk_error mk_localdb_db_set_step(const mk_init_params*) {
    mk_db_set* set = nullptr;
    mk_error e = mk_db_set_open(MK_DBS_DEFAULT, &set);
    if (e != MK_OK) return e;
    if (set->pending != 0 || set->pending2 != 0) e = MK_ERR_SDK_DB_PENDING;
    if (e == MK_OK) e = mk_db_open_all();
    mk_db_set_close(&set);
    return e;
}

mk_error mk_localdb_db_set_stop() { return mk_db_close_all(); }

mk_error mk_localdb_install_modules() {
    // The set slot is installed only after the manager slot succeeded, so the first failing code
    // is the one returned.
    mk_error e =
        mk_kit_set_module(MK_SLOT_DB_MANAGER, mk_db_manager_state, manager_start, mk_db_manager_shutdown);
    if (e == MK_OK)
        e = mk_kit_set_module(MK_SLOT_DB_SET, nullptr, mk_localdb_db_set_step, mk_localdb_db_set_stop);
    return e;
}
