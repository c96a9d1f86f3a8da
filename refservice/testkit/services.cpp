/*
 * Finds the project's catalogues and covers under directories named by environment variables, and
 * starts and stops the chosen services behind one loopback server. start() builds the online and
 * secondary services first, then hands raw pointers to them to the handler of a new Server. stop()
 * tears the server down before the services, so the serving thread never outlives what its handler
 * points at.
 */
#include "refservice/testkit/services.h"

#include <cstdlib>
#include <utility>

namespace refservice_testkit {

namespace {

// An unset variable falls back to ".", so the path then resolves against the working folder.
std::string under(const char* variable, const std::string& relative) {
    const char* root = std::getenv(variable);
    return std::string(root != nullptr ? root : ".") + "/" + relative;
}

}  // namespace

std::string project_online_catalogue() {
    return under("SONORAK_SOURCE_DIR", "data/refservice/online.catalogue");
}
std::string project_dtdb_catalogue() { return under("SONORAK_SOURCE_DIR", "data/refservice/dtdb.catalogue"); }
std::string built_covers_dir() { return under("SONORAK_BINARY_DIR", "bin/refservice/covers"); }

Services::~Services() { stop(); }

bool Services::start(const ServiceOptions& options, std::string* error) {
    // Starting anew always drops whatever ran before.
    stop();
    if (!options.online_catalogue.empty()) {
        refservice::OnlineOptions online;
        online.catalogue_path = options.online_catalogue;
        online.covers_dir = options.covers_dir;
        online.faults_text = options.faults;
        online.strict = options.strict;
        online_ = refservice::OnlineService::create(online, error);
        // Nothing else runs yet at this point, so no stop() is needed before returning.
        if (!online_) return false;
    }
    if (!options.dtdb_catalogue.empty()) {
        refservice::DtdbCatalogue catalogue;
        if (!refservice::load_dtdb_catalogue(options.dtdb_catalogue, &catalogue, error)) {
            stop();
            return false;
        }
        refservice::DtdbIdentity identity;
        // Given identities win; otherwise they come from the loaded settings.
        if (options.dtdb_identity) {
            identity = *options.dtdb_identity;
        } else if (!refservice::load_dtdb_identity(&identity)) {
            *error = "the settings lack the secondary service's identities";
            stop();
            return false;
        }
        dtdb_ = std::make_unique<refservice::DtdbService>(std::move(identity), std::move(catalogue));
    }
    // A service the options leave out is passed to the handler as null.
    server_ = std::make_unique<refservice::Server>(refservice::make_handler(online_.get(), dtdb_.get()));
    // Set before the server starts, so the first exchange is already written to the file.
    if (!options.transcript_file.empty()) server_->transcript().set_file(options.transcript_file);
    if (!server_->start(0)) {
        *error = "no loopback port";
        stop();
        return false;
    }
    return true;
}

void Services::stop() {
    // The server's thread is joined before the services go, since its handler uses them.
    if (server_) server_->stop();
    server_.reset();
    online_.reset();
    dtdb_.reset();
}

std::string Services::address() const { return "127.0.0.1:" + std::to_string(port()); }

}  // namespace refservice_testkit
