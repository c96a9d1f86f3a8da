// Places of the list, engine and cache modules in the kit's start-up order.
//
// mk_lists_install_modules fills the slots of the local engine, the list inventory, the lists
// module, the cover-art cache, the content cache and the lists display, and wraps the database set
// step so that the lists display and its level (start-up parameter 9) start once every database is
// open. Call it after mk_localdb_install_modules and before the kit starts.
#pragma once

#include "kit/runtime/error.h"
#include "kit/runtime/params.h"

mk_error mk_lists_install_modules();

// The database set step followed by the lists display and its level.
mk_error mk_lists_db_set_step(const mk_init_params* params);
