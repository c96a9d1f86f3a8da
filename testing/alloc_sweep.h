// Allocation-failure sweeps: one operation run again and again with the k-th allocation from its
// start failing (the hook of kit/runtime/mem.h), for k = 1, 2, … until a run meets no failure.
//
// Each run sets its operation up, arms the failure with mk_mem_fault_set(k) where the operation
// starts, and checks what the operation answered against the unfaulted result itself: a failure
// code, or success with exactly the unfaulted data. The sweep removes the failure after every run
// and counts what the runs answered. Under AddressSanitizer it also asks LeakSanitizer, at the end
// of the sweep, for blocks that nothing refers to any more.
//
// A long sweep tries every n-th point only: SONORAK_SWEEP_STEP overrides the step a test gives (1
// tries every point; scripts/sweeps runs them so).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace alloc_sweep {

enum class Outcome { kSucceeded, kFailed };

struct Report {
    uint32_t points = 0;     // runs in which the failure struck, regression points included
    uint32_t failed = 0;     // of those, runs whose operation answered a failure
    uint32_t succeeded = 0;  // of those, runs whose operation succeeded all the same
    uint32_t clean_at = 0;   // the k of the run that met no failure (0: the sweep stopped before)
    uint32_t step = 1;
    bool leaked = false;  // LeakSanitizer found unreferenced blocks at the end
};

// The step between the points tried: SONORAK_SWEEP_STEP when set, else fallback.
uint32_t Step(uint32_t fallback);

// Runs run(k) for k = 1, 1 + step, 1 + 2 step, … and for every k of `regressions` (points where a
// fault was found once), in rising order, until a run meets no failure or limit runs were made.
// run answers what the operation answered. Prints one line with the figures under name.
Report Sweep(const std::string& name, uint32_t step, const std::function<Outcome(uint32_t k)>& run,
             const std::vector<uint32_t>& regressions = {}, uint32_t limit = 200000);

// "" when the two texts are equal; else the first line in which they differ, both ways.
std::string Difference(const std::string& got, const std::string& expected);

// The verdict on one run of an operation that answers a result and a text of what it made: "" when
// it succeeded with exactly the unfaulted text or failed for want of memory; else what is wrong.
std::string Verdict(bool succeeded, bool out_of_memory, const std::string& got, const std::string& expected);

}  // namespace alloc_sweep
