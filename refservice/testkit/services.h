// The reference services as tests and benchmarks run them: the online service, the secondary title
// service or both, in this process, behind one loopback listener on an ephemeral port, which the
// client under test takes as its HTTP proxy. Started from a few options and stopped again (at the
// latest when the owner goes), so that no test writes that plumbing out by hand.
//
// It relies on refservice/ alone; the installation settings the services read (host suffixes,
// client profiles, keys) are the caller's to load before start().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "refservice/dtdb_service.h"
#include "refservice/online_service.h"
#include "refservice/server.h"

namespace refservice_testkit {

// The project's catalogues of data/refservice/ (under SONORAK_SOURCE_DIR, else the working folder)
// and the covers the build draws for the online one (under SONORAK_BINARY_DIR).
std::string project_online_catalogue();
std::string project_dtdb_catalogue();
std::string built_covers_dir();

struct ServiceOptions {
    // The online service: its catalogue ("" for no online service), covers ("" for "covers" beside
    // the catalogue), fault script text and strict mode.
    std::string online_catalogue;
    std::string covers_dir;
    std::string faults;
    bool strict = false;
    // The secondary service: its catalogue ("" for no secondary service) and the identities it
    // expects (none for those of the loaded settings).
    std::string dtdb_catalogue;
    std::optional<refservice::DtdbIdentity> dtdb_identity;
    // A file the listener appends its transcript to as exchanges happen ("" for none).
    std::string transcript_file;
};

class Services {
  public:
    Services() = default;
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // Stops what runs, then starts the services the options name on 127.0.0.1. false with *error
    // (and nothing running) when a catalogue, a fault script or the settings cannot be read, or no
    // port can be had.
    bool start(const ServiceOptions& options, std::string* error);
    // Stops the listener and drops the services; harmless when nothing runs.
    void stop();

    bool running() const { return server_ != nullptr; }
    uint16_t port() const { return server_ ? server_->port() : 0; }
    // "127.0.0.1:<port>", the client's proxy.
    std::string address() const;

    // The parts, while running; online() and dtdb() only when the options named that service.
    refservice::OnlineService& online() const { return *online_; }
    refservice::DtdbService& dtdb() const { return *dtdb_; }
    refservice::Server& server() const { return *server_; }

  private:
    std::unique_ptr<refservice::OnlineService> online_;
    std::unique_ptr<refservice::DtdbService> dtdb_;
    std::unique_ptr<refservice::Server> server_;
};

}  // namespace refservice_testkit
