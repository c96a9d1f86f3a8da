// The two maps from kit result codes to front-end result codes.
//
// The core map serves the kit's start and stop, the registration store and compound identifiers;
// the protocol map serves lookups, cover downloads and the proxy setting. Both look at the low 16
// bits of the kit code first and at its module number only where a row needs it; neither fails.
#pragma once

#include "frontend/result.h"
#include "kit/runtime/error.h"

mk_api_result mk_api_map_core(mk_error code);
mk_api_result mk_api_map_protocol(mk_error code);
