// sonorak-refservice: local stand-ins for the online services, on 127.0.0.1 only.
//
//   sonorak-refservice [--online] [--dtdb] [--port N] [--settings FILE] [--transcript FILE]
//                      [--catalogue FILE] [--online-catalogue FILE] [--faults FILE] [--strict]
//                      [--no-compression] [--idle-timeout SECONDS]
//
// --dtdb serves the secondary title service from its catalogue (default: refservice/dtdb.catalogue
// beside the program) with the identities of the installation settings. --online serves the
// music-recognition protocol and the cover downloads from the online catalogue (default:
// refservice/online.catalogue beside the program, covers in refservice/covers), with the fault
// script of --faults; --strict refuses every request that differs from the client's forms. Both
// can be served on one port. The port defaults to the one of dtdb_service_host in the settings
// with --dtdb and to an ephemeral one otherwise; --port 0 always asks for an ephemeral one. The
// program prints the address it listens on as its first line and runs until SIGINT or SIGTERM,
// or until no request came for the idle time-out.
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "kit/runtime/settings.h"
#include "refservice/dtdb_service.h"
#include "refservice/online_service.h"

namespace {

std::string program_folder() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string folder(path);
    const size_t slash = folder.rfind('/');
    return slash == std::string::npos ? "." : folder.substr(0, slash);
}

bool parse_port(const char* text, uint16_t* port) {
    uint32_t value = 0;
    if (*text == '\0') return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || p - text >= 5) return false;
        value = value * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// The port of "host:port" in dtdb_service_host, or 80.
uint16_t settings_port() {
    char host[256];
    if (mk_settings_get_text("dtdb_service_host", host, sizeof host, nullptr) != MK_OK) return 80;
    const char* colon = std::strrchr(host, ':');
    uint16_t port = 80;
    if (colon != nullptr && !parse_port(colon + 1, &port)) return 80;
    return port;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: sonorak-refservice [--online] [--dtdb] [--port N] [--settings FILE] [--transcript FILE]\n"
        "       [--catalogue FILE] [--online-catalogue FILE] [--faults FILE] [--strict]\n"
        "       [--no-compression] [--idle-timeout SECONDS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool dtdb = false;
    bool online = false;
    bool port_given = false;
    uint16_t port = 0;
    uint16_t idle_seconds = 0;
    std::string catalogue_path = program_folder() + "/refservice/dtdb.catalogue";
    refservice::OnlineOptions options;
    options.catalogue_path = program_folder() + "/refservice/online.catalogue";
    const char* settings_path = nullptr;
    std::string transcript_path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--dtdb") {
            dtdb = true;
        } else if (arg == "--online") {
            online = true;
        } else if (arg == "--strict") {
            options.strict = true;
        } else if (arg == "--no-compression") {
            options.compression = false;
        } else if (arg == "--port" && has_value) {
            if (!parse_port(argv[++i], &port)) return usage();
            port_given = true;
        } else if (arg == "--idle-timeout" && has_value) {
            if (!parse_port(argv[++i], &idle_seconds) || idle_seconds == 0) return usage();
        } else if (arg == "--catalogue" && has_value) {
            catalogue_path = argv[++i];
        } else if (arg == "--online-catalogue" && has_value) {
            options.catalogue_path = argv[++i];
        } else if (arg == "--faults" && has_value) {
            options.faults_path = argv[++i];
        } else if (arg == "--settings" && has_value) {
            settings_path = argv[++i];
        } else if (arg == "--transcript" && has_value) {
            transcript_path = argv[++i];
        } else {
            return usage();
        }
    }
    if (!dtdb && !online) return usage();

    uint32_t bad_line = 0;
    if (mk_settings_load(settings_path, &bad_line) != MK_OK) {
        std::fprintf(stderr, "sonorak-refservice: cannot load the settings (line %u)\n", bad_line);
        return 1;
    }
    std::unique_ptr<refservice::DtdbService> dtdb_service;
    if (dtdb) {
        refservice::DtdbIdentity identity;
        if (!refservice::load_dtdb_identity(&identity)) {
            std::fprintf(stderr,
                         "sonorak-refservice: the settings lack the secondary service's identities\n");
            return 1;
        }
        refservice::DtdbCatalogue catalogue;
        std::string error;
        if (!refservice::load_dtdb_catalogue(catalogue_path, &catalogue, &error)) {
            std::fprintf(stderr, "sonorak-refservice: %s\n", error.c_str());
            return 1;
        }
        dtdb_service = std::make_unique<refservice::DtdbService>(std::move(identity), std::move(catalogue));
    }
    std::unique_ptr<refservice::OnlineService> online_service;
    if (online) {
        std::string error;
        online_service = refservice::OnlineService::create(options, &error);
        if (!online_service) {
            std::fprintf(stderr, "sonorak-refservice: %s\n", error.c_str());
            return 1;
        }
    }
    if (!port_given && dtdb) port = settings_port();

    // SIGINT and SIGTERM are taken by sigtimedwait below, on this thread only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    refservice::Server server(refservice::make_handler(online_service.get(), dtdb_service.get()));
    if (!transcript_path.empty()) server.transcript().set_file(transcript_path);
    if (!server.start(port)) {
        std::fprintf(stderr, "sonorak-refservice: cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    const char* what = online && dtdb ? "music-recognition service and secondary title service"
                       : online       ? "music-recognition service"
                                      : "secondary title service";
    std::printf("sonorak-refservice: %s on 127.0.0.1:%u\n", what, server.port());
    std::fflush(stdout);
    // Ends on a signal, or when no request came for the idle time-out.
    size_t seen = 0;
    unsigned quiet = 0;
    const timespec step{1, 0};
    for (;;) {
        if (sigtimedwait(&signals, nullptr, &step) >= 0) break;
        const size_t now = server.transcript().size();
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
        if (idle_seconds > 0 && quiet >= idle_seconds) break;
    }
    server.stop();
    return 0;
}
