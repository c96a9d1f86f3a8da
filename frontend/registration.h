// The registration file of the online service, vuvov.reg, where the unit registration store keeps
// it: the registration path, the safe write and its recovery, reads, compares and moving aside, and
// the per-unit paths.
//
// The file is kept once per in-car unit, in a folder of its own: <root>/<profile sub-folder>/<unit>/
// vuvov.reg, where root is the parent of the second folder of the stored configuration (the install
// folder) and unit is the unit id with every character other than an ASCII letter or digit turned
// into "_". At start-up the registration path is <second folder>/vuvov.reg.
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

// Longest registration path, in characters.
constexpr size_t MK_UNITREG_PATH_MAX = 255;

// Registration path. set: 0, and start-up parameter 60 flagged present; null is ignored (0); a path
// over MK_UNITREG_PATH_MAX characters answers 1 and changes nothing. get: copies the path with its
// terminator when parameter 60 is present; 1 for a null buffer, no path, or a path that does not
// fit `capacity` bytes.
mk_api_result mk_unitreg_set_path(const char* path);
mk_api_result mk_unitreg_get_path(char* buffer, size_t capacity);

// The registration path as it stands, the text start-up parameter 60 points at; empty before a
// path was set.
const char* mk_unitreg_path();

// The start-up file: makes <second folder>/vuvov.reg the registration path, and the second folder's
// parent (trailing separators dropped) the root of the per-unit folders; no root when the folder
// has no parent. 0, or 1 when the path does not fit (nothing changes).
mk_api_result mk_unitreg_set_start_path(const char* second_folder);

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
// it. 0; 1 for a missing unit id or out, an empty unit id, an unknown profile, no root (no start-up
// file was set) or a path over MK_UNITREG_PATH_MAX characters; 2 out of memory.
mk_api_result mk_unitreg_unit_path(const char* unit_id, uint32_t new_profile, uint32_t old_profile,
                                   char** path_out);

// The folder of a registration path as a new text (mk_plat_free), the path cut after its last
// separator. 0; 1 for a missing argument; 2 out of memory.
mk_api_result mk_unitreg_folder_of(const char* path, char** folder_out);

// Makes the registration file writable and deletes it: 0, or 3 on failure.
mk_api_result mk_unitreg_delete();
