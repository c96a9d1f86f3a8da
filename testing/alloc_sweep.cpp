/*
 * Runs one operation again and again with an armed allocation fault, merging evenly spaced sample
 * points with sorted, unique regression points. After each run it reads and clears the fault, and
 * it stops at the first run the fault never reached. Helper functions compare a run's text with
 * the unfaulted text and name the first line that differs.
 */
#include "testing/alloc_sweep.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kit/runtime/mem.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace alloc_sweep {

namespace {

// Digits only, 1 to 1,000,000; anything else counts as unset.
uint32_t ParseStep(const char* text) {
    if (!text || !*text) return 0;
    uint32_t value = 0;
    for (const char* p = text; *p; ++p) {
        // The bound is checked before multiplying, so the value cannot overflow; for "2000000",
        // six digits give 200000, which is above 100000, so the result is 0.
        if (*p < '0' || *p > '9' || value > 100000) return 0;
        value = value * 10 + uint32_t(*p - '0');
    }
    return value <= 1000000 ? value : 0;
}

bool Leaked() {
#if defined(__SANITIZE_ADDRESS__)
    // The recoverable check reports leaks without ending the process.
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

}  // namespace

uint32_t Step(uint32_t fallback) {
    uint32_t step = ParseStep(std::getenv("SONORAK_SWEEP_STEP"));
    if (step != 0) return step;
    // A zero fallback becomes 1, so the sweep always moves forward.
    return fallback ? fallback : 1;
}

Report Sweep(const std::string& name, uint32_t step, const std::function<Outcome(uint32_t k)>& run,
             const std::vector<uint32_t>& regressions, uint32_t limit) {
    Report report;
    report.step = step ? step : 1;
    std::vector<uint32_t> extra;
    for (uint32_t k : regressions)
        if (k != 0) extra.push_back(k);
    std::sort(extra.begin(), extra.end());
    // Zeros are dropped and duplicates removed, so each regression point runs once, in rising
    // order.
    extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
    size_t next_extra = 0;
    uint32_t sampled = 1;
    for (uint32_t runs = 0; runs < limit; ++runs) {
        uint32_t k = sampled;
        // With step 10 and regressions {5, 11}, k runs 1, 5, 11, 21; 11 matches a sampled point,
        // so it runs only once.
        if (next_extra < extra.size() && extra[next_extra] <= sampled) k = extra[next_extra++];
        if (k == sampled) sampled += report.step;
        Outcome outcome = run(k);
        bool struck = mk_mem_fault_struck();
        // The strike flag is read first, and the fault is then cleared so it cannot carry into the
        // next run.
        mk_mem_fault_set(0);
        if (!struck) {
            report.clean_at = k;
            break;
        }
        ++report.points;
        ++(outcome == Outcome::kSucceeded ? report.succeeded : report.failed);
    }
    report.leaked = Leaked();
    std::printf(
        "alloc sweep %s: %u points (every %u, %zu regression points), %u answered a failure, %u "
        "succeeded, no failure met at %u%s\n",
        name.c_str(), report.points, report.step, regressions.size(), report.failed, report.succeeded,
        report.clean_at, report.leaked ? ", blocks leaked" : "");
    std::fflush(stdout);
    return report;
}

std::string Difference(const std::string& got, const std::string& expected) {
    if (got == expected) return "";
    size_t line = 1, start = 0;
    for (size_t i = 0; i < got.size() && i < expected.size() && got[i] == expected[i]; ++i)
        if (got[i] == '\n') {
            ++line;
            start = i + 1;
        }
    auto line_of = [&](const std::string& text) {
        size_t end = text.find('\n', start);
        return start > text.size() ? std::string()
                                   : text.substr(start, end == std::string::npos ? end : end - start);
    };
    return "line " + std::to_string(line) + ": got [" + line_of(got) + "], expected [" + line_of(expected) +
           "]";
}

std::string Verdict(bool succeeded, bool out_of_memory, const std::string& got, const std::string& expected) {
    if (succeeded) return Difference(got, expected);
    // A failure passes only when memory ran out.
    return out_of_memory ? "" : "failed, and not for want of memory";
}

}  // namespace alloc_sweep
