// The opening of the kit core: the start-up parameter list filled from the stored configuration and
// the registration path, the library modules installed, and the kit started, stopped and started
// again for a new unit.
//
// A registration file the kit cannot read as XML is moved aside and the start tried once more, so
// that an unusable file never keeps the program from starting.
//
// Runs on the user-interface thread while no search runs; the state has no lock.
#pragma once

#include <cstdint>

#include "frontend/result.h"
#include "kit/runtime/error.h"

// Fills the start-up parameter list (frontend/core_params.h) from the stored configuration and the
// registration path: 0 or the code of mk_sdk_params_reset.
mk_error mk_api_fill_params();

// Opens the kit core with the start-up file <second folder>/vuvov.reg: installs the library
// modules, fills the parameters and starts the kit. Answers the kit's result.
mk_error mk_api_core_open();
// Stops the kit and starts it again with the current parameters: 0, or 4 (the core is then
// closed and the core-started flag cleared).
mk_api_result mk_api_core_reopen();
// Current profile 1, then the core open; sets the core-started flag on success. 0 or the core map
// of the kit's result.
mk_api_result mk_api_core_start();
// Stops the kit and clears the core-started flag: the core map of the stop's result.
mk_api_result mk_api_core_stop();
// 1 while the kit core is open.
uint32_t mk_api_core_started();
