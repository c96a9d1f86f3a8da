// sonorak-refservice: local stand-ins for the online services, on 127.0.0.1 only.
//
//   sonorak-refservice --dtdb [--port N] [--catalogue FILE] [--settings FILE] [--transcript FILE]
//
// --dtdb serves the secondary title service from its catalogue (default: refservice/dtdb.catalogue
// beside the program) with the identities of the installation settings. The port defaults to the
// one of dtdb_service_host in the settings. The program prints the address it listens on and runs
// until SIGINT or SIGTERM.
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "kit/runtime/settings.h"
#include "refservice/dtdb_service.h"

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
    std::fprintf(stderr,
                 "usage: sonorak-refservice --dtdb [--port N] [--catalogue FILE] [--settings FILE] "
                 "[--transcript FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool dtdb = false;
    bool port_given = false;
    uint16_t port = 0;
    std::string catalogue_path = program_folder() + "/refservice/dtdb.catalogue";
    const char* settings_path = nullptr;
    std::string transcript_path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--dtdb") {
            dtdb = true;
        } else if (arg == "--port" && has_value) {
            if (!parse_port(argv[++i], &port)) return usage();
            port_given = true;
        } else if (arg == "--catalogue" && has_value) {
            catalogue_path = argv[++i];
        } else if (arg == "--settings" && has_value) {
            settings_path = argv[++i];
        } else if (arg == "--transcript" && has_value) {
            transcript_path = argv[++i];
        } else {
            return usage();
        }
    }
    if (!dtdb) return usage();

    uint32_t bad_line = 0;
    if (mk_settings_load(settings_path, &bad_line) != MK_OK) {
        std::fprintf(stderr, "sonorak-refservice: cannot load the settings (line %u)\n", bad_line);
        return 1;
    }
    refservice::DtdbIdentity identity;
    if (!refservice::load_dtdb_identity(&identity)) {
        std::fprintf(stderr, "sonorak-refservice: the settings lack the secondary service's identities\n");
        return 1;
    }
    refservice::DtdbCatalogue catalogue;
    std::string error;
    if (!refservice::load_dtdb_catalogue(catalogue_path, &catalogue, &error)) {
        std::fprintf(stderr, "sonorak-refservice: %s\n", error.c_str());
        return 1;
    }
    if (!port_given) port = settings_port();

    // SIGINT and SIGTERM are taken by sigwait below, on this thread only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    refservice::DtdbService service(std::move(identity), std::move(catalogue));
    refservice::Server server([&service](const std::string& request, refservice::Exchange& exchange) {
        return service.handle(request, exchange);
    });
    if (!transcript_path.empty()) server.transcript().set_file(transcript_path);
    if (!server.start(port)) {
        std::fprintf(stderr, "sonorak-refservice: cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    std::printf("sonorak-refservice: secondary title service on 127.0.0.1:%u\n", server.port());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    return 0;
}
