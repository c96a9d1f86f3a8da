// The kit from start to ready on the generated database files (the four files opened, the list
// database's description applied and the display level read), and one genre display lookup.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kit/localdb/listmodules.h"
#include "kit/localdb/lists.h"
#include "kit/localdb/localdb_modules.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/startup.h"

namespace {

// Holds a private copy of the four generated database files and the start parameters that point
// the kit at them. It is built once through kit() and shared by both benchmarks.
struct Kit {
    std::string folder;
    mk_init_params params{};

    Kit() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lists-bench-XXXXXX").string();
        // mkdtemp replaces the XXXXXX inside the string's own buffer, so pattern becomes the path
        // of the created folder. Nothing below can run without that folder, hence the abort.
        if (!mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        for (const char* name : {"mklists.db", "elists.inv", "mtdb.cgx", "mtdb.cgm"})
            std::filesystem::copy_file(std::string(SONORAK_DB_DIR) + "/" + name, folder + "/" + name);
        set(MK_PARAM_DATA_FOLDER, folder.c_str());
        set(MK_PARAM_DB_OPEN_MODE, "0");
        set(MK_PARAM_CLIENT_ID, "1234567");
        set(MK_PARAM_CLIENT_TAG, "0123456789ABCDEF");
        set(MK_PARAM_GENRE_LEVEL, "2");
        // Modules are installed once here, before any mk_sdk_init call in the benchmarks below.
        if (mk_localdb_install_modules() != MK_OK || mk_lists_install_modules() != MK_OK) std::abort();
    }
    ~Kit() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    // Only the pointer is stored, so value must outlive params. folder.c_str() meets this because
    // folder is a member of the same static object.
    void set(uint32_t index, const char* value) { params.entries[index] = {value, 1}; }
};

Kit& kit() {
    static Kit k;
    return k;
}

void BM_KitStartToReady(benchmark::State& state) {
    Kit& k = kit();
    for (auto _ : state) {
        if (mk_sdk_init(&k.params) != MK_OK) state.SkipWithError("kit start failed");
        // Shutdown runs with the timer paused, so each iteration measures only the start.
        state.PauseTiming();
        mk_sdk_shutdown();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_KitStartToReady)->Unit(benchmark::kMillisecond);

void BM_GenreIdToDisplayText(benchmark::State& state) {
    Kit& k = kit();
    if (mk_sdk_init(&k.params) != MK_OK) {
        state.SkipWithError("kit start failed");
        return;
    }
    // The kit stays started for the whole loop, so only the lookup is timed. The returned text is
    // freed each iteration so memory does not grow.
    const mk_lists_genre genre{101101};
    for (auto _ : state) {
        char* text = nullptr;
        if (mk_lists_genre_display_string(&genre, &text) != MK_OK) state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(text);
        mk_mem_free(text);
    }
    mk_sdk_shutdown();
}
BENCHMARK(BM_GenreIdToDisplayText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
