// The start-up parameter list of the kit core.
#include "frontend/core_params.h"

namespace {

mk_init_params g_params;

}  // namespace

mk_init_params* mk_api_params() { return &g_params; }
