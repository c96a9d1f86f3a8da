// The unit registration store's take-over of an in-car unit.
//
// The take-over of an export.dat switches to the unit's profile, stores the registration the unit
// carries in the unit's folder (frontend/registration.h) and reopens the kit core with it
// (frontend/core.h), so that the lookups that follow run under the unit's identity.
//
// Runs on the user-interface thread while no search runs; the state has no lock.
#pragma once

#include <cstdint>

#include "frontend/registration.h"
#include "frontend/result.h"

// Makes the unit's file the registration path and stores data there unless an equal file is
// already there. No unit id: 0, nothing done. On success *reopen is set to 1. 0; 1 for a path
// that cannot be formed; 2 out of memory; 3 a file step failed.
mk_api_result mk_unitreg_store_unit(uint32_t old_profile, const char* unit_id, const uint8_t* data,
                                    uint32_t length, uint32_t* reopen);

// Takes over the unit of an export.dat. Every check comes before any change: 3 when the file
// cannot be opened; the code of mk_card_package_read; 16 for an export format code without a
// profile, a total size that differs from the file's, an empty unit id or a unit path that does
// not fit. A later failure (2 or 3 from the store, 4 when the core does not reopen or the new
// profile's identity is unusable) restores the profile number, the stored identity with start-up
// parameters 2 and 3, and the registration path together.
mk_api_result mk_unitreg_take_over(const char* export_path);
