// Fixtures of the card-file tests: a scratch folder, whole-file reads and writes, and the test
// settings file whose keys both the program and the unit simulator use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/runtime/mem.h"
#include "testing/unit_sim.h"

class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string path(const std::string& name) const { return root_ + "/" + name; }

  private:
    std::string root_;
};

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::string& path);

// Writes a settings file with the tests' own card key and key block into `dir`, loads it, and
// hands back the two values as the settings reader gives them.
unit_sim::Keys load_test_settings(const ScratchDir& dir);

// Allocation hooks that let the next `allowed` blocks of mk_plat_alloc through and fail every one
// after them; install them with mk_plat_set_hooks and remove them with mk_plat_set_hooks(nullptr).
const mk_alloc_hooks* failing_allocations(int allowed);
