// The per-track result slots of the secondary title service: the secondary client fills them and the
// title data encoder copies them into import.dat.
//
// Header-only, in the front end's codes target (frontend_codes) beside the result codes, so that the
// secondary client and the front end share the type without seeing each other's headers.
#pragma once

#include <cstdint>

#include "kit/runtime/types.h"

// Bytes of one filled slot.
constexpr uint32_t DTDB_SLOT_SIZE = 258;

// Slot n - 1 belongs to track n. A filled slot points to DTDB_SLOT_SIZE bytes from mk_plat_alloc:
// the track's Shift-JIS text as the service sent it, zero-filled behind it (a text of exactly 258
// bytes has no terminator). An empty slot is null. The caller owns filled slots until
// dtdb_results_free.
typedef char* dtdb_result_slots[MK_MAX_TRACKS];
