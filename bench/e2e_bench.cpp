// A whole card searched without the user interface: a 100-CD export.dat of the unit generation
// with covers and secondary texts, looked up against the reference services on loopback (reached
// as the HTTP proxy) through the front end in the search page's order: per CD the TOC lookup, every
// match's cover, the secondary texts and the tracks of the first match, its title data encoded and
// written to the work file. The CDs take the reference catalogue's tables of contents in turn (one
// match, three matches, none). Beside it one warm TOC lookup of a one-match and a three-match CD.
//
// The services run in a child process, so that this process's peak resident memory and CPU are
// the program's alone. The CPU column is the thread that drives the front end (the kit's side);
// the counters add the CPU of this process's other threads, if any, and of the services' process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dtdb/client.h"
#include "frontend/api.h"
#include "frontend/card.h"
#include "frontend/profile.h"
#include "frontend/tests/lookup_util.h"
#include "frontend/title_data.h"
#include "frontend/unitreg.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/socket.h"
#include "refservice/dtdb_service.h"
#include "refservice/online_catalogue.h"
#include "refservice/testkit/services.h"
#include "testing/tempdir.h"
#include "testing/unit_sim.h"

namespace {

constexpr uint32_t kDiscs = 100;
constexpr uint32_t kExportCode = 6;  // the generation that shows covers and asks the secondary service
constexpr int32_t kImportCode = 7;
constexpr uint32_t kCoverBuffer = 102400;  // the search page's buffer; a larger cover is left out
constexpr const char* kUnit = "BN-100";

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// CPU seconds (user and system) of the calling thread or of the whole process.
double cpu(int who) {
    rusage u{};
    getrusage(who, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

mk_toc toc_of(const std::vector<uint32_t>& offsets) {
    mk_toc toc{};
    toc.count = static_cast<uint32_t>(offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) toc.offsets[i] = offsets[i];
    return toc;
}

// The front end tests' private installation, laid out here outside a test.
struct Installation : lookup_test::FrontEnd {
    void TestBody() override {}
    bool lay_out() {
        SetUp();
        return !HasFailure();
    }
    using FrontEnd::dir_;
    using FrontEnd::install_;
    using FrontEnd::keys_;
    using FrontEnd::start;
};

// The installation, the services, the card and the started front end, shared by every benchmark.
struct Bench {
    Installation install;
    std::string export_path, work_path, error;
    refservice::OnlineCatalogue catalogue;
    refservice::DtdbCatalogue secondary;
    std::vector<std::vector<uint32_t>> tocs;  // the distinct tables of contents, catalogue order
    std::vector<size_t> discs;                // per CD of the card, its entry in tocs
    pid_t services = -1;
    int hold = -1;
    char host[10] = "127.0.0.1";
    mk_proxy_options proxy{};
    double rss_before_start_mb = 0;
    bool ok = false;

    Bench() {
        setenv("SONORAK_BINARY_DIR", SONORAK_BINARY_DIR, 0);
        if (!install.lay_out()) {
            error = "no installation";
            return;
        }
        if (!load_catalogues()) return;
        write_card();
        rss_before_start_mb = peak_rss_mb();

        const uint16_t port = start_services();
        if (port == 0) {
            error = "the services did not start";
            return;
        }
        proxy = {host, port};

        if (install.start() != MK_API_OK || mk_unitreg_take_over(export_path.c_str()) != MK_API_OK ||
            dtdb_client_init() != MK_API_OK) {
            error = "front end did not start";
            return;
        }
        mk_net_set_unit_id(kUnit);
        const uint32_t profile = mk_profile_current();
        if (!mk_profile_cover_art_enabled(profile) || !mk_profile_secondary_enabled(profile)) {
            error = "the card's generation has no covers or no secondary texts";
            return;
        }
        ok = true;
    }
    ~Bench() {
        mk_api_shutdown();
        dtdb_client_exit();
        if (hold >= 0) close(hold);  // the services' process ends when this closes
        if (services > 0) waitpid(services, nullptr, 0);
    }

    // Starts the services in a child process, so that this process's memory and CPU are the
    // program's alone; answers their port, 0 when they did not start.
    uint16_t start_services() {
        int port_pipe[2], hold_pipe[2];
        if (pipe(port_pipe) != 0) return 0;
        if (pipe(hold_pipe) != 0) return 0;
        services = fork();
        if (services < 0) return 0;
        if (services == 0) {
            close(port_pipe[0]);
            close(hold_pipe[1]);
            refservice_testkit::ServiceOptions options;
            options.online_catalogue = kCatalogue;
            options.dtdb_catalogue = kSecondaryCatalogue;
            refservice_testkit::Services stand_ins;
            std::string e;
            const uint16_t port = stand_ins.start(options, &e) ? stand_ins.port() : 0;
            if (write(port_pipe[1], &port, sizeof port) == sizeof port && port != 0) {
                char byte;
                while (read(hold_pipe[0], &byte, 1) > 0) {
                }
            }
            stand_ins.stop();
            _exit(0);
        }
        close(port_pipe[1]);
        close(hold_pipe[0]);
        hold = hold_pipe[1];
        uint16_t port = 0;
        if (read(port_pipe[0], &port, sizeof port) != sizeof port) port = 0;
        close(port_pipe[0]);
        return port;
    }

    // CPU seconds the services' process has used so far.
    double services_cpu() const {
        const std::string text = fixture::read_file("/proc/" + std::to_string(services) + "/stat");
        const size_t paren = text.rfind(')');
        if (paren == std::string::npos) return 0;
        std::istringstream fields(text.substr(paren + 2));
        std::string field;
        double ticks = 0;
        for (int i = 0; i < 13 && fields >> field; ++i)
            if (i >= 11) ticks += std::stod(field);  // utime and stime
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    static constexpr const char* kCatalogue = SONORAK_BINARY_DIR "/bin/refservice/online.catalogue";
    static constexpr const char* kSecondaryCatalogue = SONORAK_BINARY_DIR "/bin/refservice/dtdb.catalogue";
    static constexpr const char* kCovers = SONORAK_BINARY_DIR "/bin/refservice/covers/";

    bool load_catalogues() {
        if (!refservice::load_online_catalogue(kCatalogue, &catalogue, &error)) return false;
        if (!refservice::load_dtdb_catalogue(kSecondaryCatalogue, &secondary, &error)) return false;
        for (const refservice::OnlineAlbum& album : catalogue.albums) {
            bool seen = false;
            for (const auto& toc : tocs) seen = seen || toc == album.toc;
            if (!seen) tocs.push_back(album.toc);
        }
        for (const auto& toc : catalogue.unmatched) tocs.push_back(toc);
        return !tocs.empty();
    }

    void write_card() {
        unit_sim::Export e;
        e.format_code = kExportCode;
        e.unit_id = kUnit;
        for (uint32_t i = 0; i < kDiscs; ++i) {
            discs.push_back(i % tocs.size());
            unit_sim::Disc d;
            d.offsets = tocs[discs.back()];
            e.discs.push_back(d);
        }
        const unit_sim::ExportFile file = unit_sim::write_export(e, install.keys_);
        export_path = install.dir_.put("export.dat", std::string(file.bytes.begin(), file.bytes.end()));
        work_path = install.install_ + "/Wovi.tmp";
    }

    // One search of the whole card into a fresh work file; "" or what went wrong.
    std::string search();
    // The work file as the unit reads it: every CD with a match, in card order, with a cover
    // where the match has one the unit can take and the secondary service's texts.
    std::string check_work_file() const;
};

Bench& bench() {
    static Bench b;
    return b;
}

std::string Bench::search() {
    mk_host_handle card = mk_host_file_open(0, export_path.c_str(), MK_HOST_READ);
    if (card == MK_HOST_NO_HANDLE) return "export.dat does not open";
    mk_card_package package;
    if (package.read(card) != MK_API_OK) {
        mk_host_file_close(card);
        return "export.dat does not read";
    }

    mk_host_file_delete(work_path.c_str());
    mk_host_handle work = mk_host_file_create(0, work_path.c_str(), MK_HOST_READ_WRITE, 3);
    uint8_t* registration = nullptr;
    uint32_t registration_length = 0;
    const uint8_t no_registration = 0;
    auto write_header = [&](uint32_t records, uint32_t total) {
        mk_card_package_header header{};
        header.format_code = static_cast<uint32_t>(kImportCode);
        header.record_count = records;
        header.total_size = total;
        return mk_card_package_write(work, &header, kUnit, package.key_block(),
                                     registration != nullptr ? registration : &no_registration,
                                     package.key_block_length(), registration_length) == MK_API_OK;
    };
    std::string failure;
    uint32_t records = 0;
    std::vector<uint8_t> buffer(kCoverBuffer);
    if (work == MK_HOST_NO_HANDLE || mk_unitreg_read(&registration, &registration_length) != MK_API_OK ||
        !write_header(0, 0))
        failure = "work file does not start";
    mk_api_reset_cancel();
    for (uint32_t d = 0; d < package.header().record_count && failure.empty(); ++d) {
        mk_card_disc_record disc{};
        if (mk_card_disc_record_read(card, &disc) != MK_API_OK) {
            failure = "disc record " + std::to_string(d);
            break;
        }
        mk_card_disc_id_free(disc.id);
        mk_api_album** list = nullptr;
        uint32_t count = 0;
        if (mk_api_lookup_toc(&disc.toc, &list, 15, &count, &proxy) != MK_API_OK) {
            failure = "lookup of CD " + std::to_string(d);
            break;
        }
        if (count == 0) continue;
        // Every match's cover is fetched for the choice, each kept in an image of its own as the
        // page's list does; the first match is the one written.
        std::vector<std::vector<uint8_t>> covers(count);
        for (uint32_t m = 0; m < count && failure.empty(); ++m) {
            if (list[m]->cover_ref == nullptr || *list[m]->cover_ref == 0) continue;
            uint32_t length = 0;
            const mk_api_result f = mk_api_fetch_cover_art(list[m]->cover_ref, int32_t(kCoverBuffer),
                                                           buffer.data(), &length, &proxy);
            if (f == MK_API_OK)
                covers[m].assign(buffer.begin(), buffer.begin() + length);
            else if (f != MK_API_TOO_SMALL)
                failure = "cover of CD " + std::to_string(d);
        }
        const mk_api_album* album = list[0];
        dtdb_result_slots slots{};
        uint32_t has_records = 0;
        if (failure.empty() && album->secondary_id != nullptr && *album->secondary_id != 0) {
            uint32_t track_count = 0;
            if (dtdb_search(album->secondary_id, slots, &track_count, &has_records, &proxy) != MK_API_OK)
                failure = "secondary texts of CD " + std::to_string(d);
        }
        mk_api_tracks* tracks = nullptr;
        if (failure.empty() && mk_api_get_tracks(1, &tracks) != MK_API_OK)
            failure = "tracks of CD " + std::to_string(d);
        uint8_t* title_data = nullptr;
        uint32_t title_length = 0;
        if (failure.empty() &&
            mk_card_title_data_encode(&title_data, &title_length, album, tracks, slots,
                                      covers[0].empty() ? nullptr : covers[0].data(),
                                      static_cast<uint32_t>(covers[0].size()), kImportCode) != MK_API_OK)
            failure = "title data of CD " + std::to_string(d);
        if (failure.empty()) {
            mk_card_title_record title{};
            title.toc = disc.toc;
            title.title_data = title_data;
            title.title_length = title_length;
            if (mk_card_title_record_write(work, &title) != MK_API_OK)
                failure = "title record " + std::to_string(d);
            ++records;
        }
        mk_card_title_data_free(title_data);
        if (has_records) dtdb_results_free(slots, has_records);
        if (tracks) mk_api_free_tracks(tracks);
        mk_api_free_albums(list, count);
    }
    if (failure.empty()) {
        const int32_t end = mk_host_file_seek(work, 0, MK_HOST_FROM_END);
        if (end <= 0 || mk_host_file_seek(work, 0, MK_HOST_FROM_START) != 0 ||
            !write_header(records, static_cast<uint32_t>(end)))
            failure = "final header";
    }
    mk_card_registration_free(registration);
    if (work != MK_HOST_NO_HANDLE) mk_host_file_close(work);
    mk_host_file_close(card);
    return failure;
}

std::string Bench::check_work_file() const {
    unit_sim::CheckOptions check;
    check.format_code = static_cast<uint32_t>(kImportCode);
    check.unit_id = kUnit;
    check.titles = true;
    const unit_sim::ImportFile file =
        unit_sim::check_import(fixture::read_bytes(work_path), install.keys_, check);
    if (!file.findings.empty()) return file.findings.front();
    size_t at = 0;
    for (size_t disc : discs) {
        const auto matches = catalogue.by_toc(tocs[disc]);
        if (matches.empty()) continue;
        if (at >= file.records.size()) return "too few records";
        const unit_sim::Titles& titles = *file.records[at++].titles;
        if (titles.title != matches[0]->title) return "record " + std::to_string(at) + " has another title";
        if (titles.tracks.size() != matches[0]->tracks.size())
            return "record " + std::to_string(at) + " tracks";
        std::error_code ec;
        const bool fits = !matches[0]->cover_file.empty() &&
                          std::filesystem::file_size(kCovers + matches[0]->cover_file, ec) <= kCoverBuffer &&
                          !ec;
        if (fits == titles.image.empty()) return "record " + std::to_string(at) + " cover";
        if (const auto texts = secondary.albums.find(matches[0]->discotrove); texts != secondary.albums.end())
            for (const auto& [track, text] : texts->second.texts)
                if (track <= titles.tracks.size() && !titles.tracks[track - 1].secondary_text)
                    return "record " + std::to_string(at) + " lacks a secondary text";
    }
    return at == file.records.size() ? "" : "too many records";
}

void BM_SearchWholeCard(benchmark::State& state) {
    Bench& b = bench();
    if (!b.ok) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    double wall = 0, kit = 0, process = 0, services = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double kit_start = cpu(RUSAGE_THREAD), process_start = cpu(RUSAGE_SELF);
        const double services_start = b.services_cpu();
        const std::string failure = b.search();
        kit += cpu(RUSAGE_THREAD) - kit_start;
        process += cpu(RUSAGE_SELF) - process_start;
        services += b.services_cpu() - services_start;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
    if (const std::string wrong = b.check_work_file(); !wrong.empty()) {
        state.SkipWithError(wrong.c_str());
        return;
    }
    const double per_cd = 1000.0 / (static_cast<double>(state.iterations()) * kDiscs);
    state.counters["wall_ms_per_cd"] = wall * per_cd;
    state.counters["kit_cpu_ms_per_cd"] = kit * per_cd;
    state.counters["other_threads_cpu_ms_per_cd"] = (process - kit) * per_cd;
    state.counters["services_cpu_ms_per_cd"] = services * per_cd;
    state.counters["peak_rss_mb"] = peak_rss_mb();
    state.counters["rss_before_start_mb"] = b.rss_before_start_mb;
}
BENCHMARK(BM_SearchWholeCard)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// One TOC lookup of a warm session, its list given back: argument 0 is the one-match CD, 1 the
// three-match CD (one lookup by TUI per match besides).
void BM_WarmLookup(benchmark::State& state) {
    Bench& b = bench();
    if (!b.ok) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    size_t which = b.tocs.size();
    for (size_t i = 0; i < b.tocs.size(); ++i)
        if (b.catalogue.by_toc(b.tocs[i]).size() == (state.range(0) == 0 ? 1u : 3u)) {
            which = i;
            break;
        }
    if (which == b.tocs.size()) {
        state.SkipWithError("no such CD in the catalogue");
        return;
    }
    const mk_toc toc = toc_of(b.tocs[which]);
    auto lookup = [&] {
        mk_api_album** list = nullptr;
        uint32_t count = 0;
        if (mk_api_lookup_toc(&toc, &list, 15, &count, &b.proxy) != MK_API_OK || count == 0) return false;
        return mk_api_free_albums(list, count) == MK_API_OK;
    };
    if (!lookup()) {
        state.SkipWithError("lookup failed");
        return;
    }
    for (auto _ : state)
        if (!lookup()) {
            state.SkipWithError("lookup failed");
            return;
        }
}
BENCHMARK(BM_WarmLookup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
