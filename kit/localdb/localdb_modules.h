// Places of the local database modules in the kit's start-up order.
//
// mk_localdb_install_modules fills the two slots of the kit's module table that this library owns:
// the database file manager (started with the whole parameter list) and the database set step,
// which examines the files of every enabled database, refuses to go on while the set reports work
// pending (0x90290890), opens every enabled database and releases the set; its stop closes all
// databases. The front end calls it once before it starts the kit.
#pragma once

#include "kit/runtime/error.h"
#include "kit/runtime/params.h"

mk_error mk_localdb_install_modules();

// The two rows, also for callers that drive the steps themselves.
mk_error mk_localdb_db_set_step(const mk_init_params* params);
mk_error mk_localdb_db_set_stop();
