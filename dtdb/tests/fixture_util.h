// Shared fixtures of the secondary client's tests: test settings, the reference service in-process,
// and helpers to build replies with the service's own sealing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dtdb/client.h"
#include "refservice/dtdb_service.h"
#include "refservice/server.h"

namespace dtdb_test {

// The identities every test uses (not the installation's).
constexpr char k_product[] = "TestProd01";
constexpr char k_prefix[] = "C_TestProd01";
constexpr char k_unit_id[] = "UNIT-77";
std::string key_hex();
refservice::DtdbIdentity identity();

// Writes a settings file with the test identities and the given service host, and loads it.
void load_settings(const std::string& service_host);

// The reference service on an ephemeral loopback port, serving the project's catalogue.
class Service {
  public:
    Service();
    ~Service();
    uint16_t port() const;
    std::string host() const;  // "127.0.0.1:<port>"
    refservice::Server& server() { return *server_; }

  private:
    std::unique_ptr<refservice::DtdbService> service_;
    std::unique_ptr<refservice::Server> server_;
};

// A started client pointed at a running reference service, with the kit's memory and unit id set.
class ClientFixture {
  public:
    ClientFixture();
    ~ClientFixture();
    Service& service() { return service_; }

  private:
    Service service_;
};

// Frees every non-null slot and nulls it.
void clear_slots(dtdb_result_slots slots);

}  // namespace dtdb_test
