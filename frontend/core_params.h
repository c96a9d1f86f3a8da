// The start-up parameter list the kit core is opened with, one for the front end. Its entries are
// set where their values live: the client profiles set the identity (entries 2 and 3), the
// registration store the registration path (entry 60), and the core's opening fills the whole list
// from the stored configuration before each start.
//
// Runs on the user-interface thread while no search runs; the list has no lock.
#pragma once

#include "kit/runtime/params.h"

// The list, owned here; its texts point into their owners' cells.
mk_init_params* mk_api_params();
