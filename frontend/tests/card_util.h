// Fixtures of the card-file tests: whole-file writes (reads are testing/tempdir.h's), and the test
// settings file whose keys both the program and the unit simulator use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/runtime/mem.h"
#include "testing/tempdir.h"
#include "testing/unit_sim.h"

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
using fixture::read_bytes;

// Writes a settings file with the tests' own card key and key block into `dir`, loads it, and
// hands back the two values as the settings reader gives them.
unit_sim::Keys load_test_settings(const fixture::TempDir& dir);

// Allocation hooks that let the next `allowed` blocks of mk_plat_alloc through and fail every one
// after them; install them with mk_plat_set_hooks and remove them with mk_plat_set_hooks(nullptr).
const mk_alloc_hooks* failing_allocations(int allowed);
