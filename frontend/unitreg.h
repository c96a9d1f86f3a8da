// The unit registration store and the opening of the kit core.
//
// The online service's registration file vuvov.reg is kept once per in-car unit, in a folder of
// its own: <root>/<profile sub-folder>/<unit>/vuvov.reg, where root is the parent of the second
// folder of the stored configuration (the install folder) and unit is the unit id with every
// character other than an ASCII letter or digit turned into "_". At start-up the registration
// path is <second folder>/vuvov.reg. The take-over of an export.dat switches to the unit's
// profile, stores the registration the unit carries in the unit's folder and reopens the kit core
// with it, so that the lookups that follow run under the unit's identity.
//
// Files of one folder: vuvov.reg (kept read-only), tmp.reg (new content being written), old.reg
// (the previous content while it is replaced), error.reg (an unusable or superseded file moved
// aside). Registration files are created for the owner alone (0600, 0400 once read-only). A
// replacement is written to tmp.reg and synced before any rename, and mk_unitreg_recover completes
// or undoes an interrupted one.
//
// Runs on the user-interface thread while no search runs; the state has no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frontend/result.h"
#include "kit/runtime/error.h"
#include "kit/runtime/params.h"

// Longest registration path, in characters.
constexpr size_t MK_UNITREG_PATH_MAX = 255;

// Registration path. set: 0, and start-up parameter 60 flagged present; null is ignored (0); a path
// over MK_UNITREG_PATH_MAX characters answers 1 and changes nothing. get: copies the path with its
// terminator when parameter 60 is present; 1 for a null buffer, no path, or a path that does not
// fit `capacity` bytes.
mk_api_result mk_unitreg_set_path(const char* path);
mk_api_result mk_unitreg_get_path(char* buffer, size_t capacity);

// Reads the whole registration file: 0 with *data null when there is none; 0 with a new buffer
// from mk_plat_alloc (released with mk_card_registration_free) and its length; 11 when the file is
// empty (it is moved aside first); 3 when its size cannot be taken, it does not open or it reads
// short; 2 out of memory; 1 for null outs.
mk_api_result mk_unitreg_read(uint8_t** data, uint32_t* length);

// Replaces the registration file safely: 0; 1 for no data or length 0; 3 when a file step failed
// (a failure after tmp.reg was complete leaves the files for mk_unitreg_recover).
mk_api_result mk_unitreg_write(const uint8_t* data, uint32_t length);

// Completes or undoes an interrupted write in the registration path's folder, then moves an empty
// vuvov.reg aside. 0, or 3 when a step fails or the file's size cannot be taken.
mk_api_result mk_unitreg_recover();

// Renames vuvov.reg to error.reg (replacing an older error.reg) and makes it writable. 0 also when
// there is no vuvov.reg; 3 when the rename fails.
mk_api_result mk_unitreg_move_aside();

// 1 when the registration file's size can be taken and is above 0, else 0.
uint32_t mk_unitreg_nonempty();

// Compares the registration file with data. *changed is 0 only when the file exists and equals
// the data byte for byte, else 1. A file that exists and differs from data that were given is
// moved aside. 0; 1 for a null out; otherwise the code of the read.
mk_api_result mk_unitreg_compare(const uint8_t* data, uint32_t length, uint32_t* changed);

// The unit's registration path as a new text (mk_plat_free): root/<new profile's sub-folder>/
// <unit>/vuvov.reg. The old profile is accepted for the callers' sake; the root does not depend on
// it. 0; 1 for a missing unit id or out, an empty unit id, an unknown profile, no root (the core
// was never opened) or a path over MK_UNITREG_PATH_MAX characters; 2 out of memory.
mk_api_result mk_unitreg_unit_path(const char* unit_id, uint32_t new_profile, uint32_t old_profile,
                                   char** path_out);

// The folder of a registration path as a new text (mk_plat_free), the path cut after its last
// separator. 0; 1 for a missing argument; 2 out of memory.
mk_api_result mk_unitreg_folder_of(const char* path, char** folder_out);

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

// Makes the registration file writable and deletes it: 0, or 3 on failure.
mk_api_result mk_unitreg_delete();

// The start-up parameter list the core is opened with, owned here.
mk_init_params* mk_api_params();

// Fills the start-up parameter list from the stored configuration and the registration path:
// 0 or the code of mk_sdk_params_reset.
mk_error mk_api_fill_params();

// Opens the kit core with the start-up file <second folder>/vuvov.reg: installs the library
// modules, fills the parameters and starts the kit. A registration file the kit cannot read as XML
// is moved aside and the start tried once more. Answers the kit's result.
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
