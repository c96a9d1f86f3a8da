// Shared fixtures of the secondary client's tests: test settings, the reference service in-process,
// and helpers to build replies with the service's own sealing.
#pragma once

#include <cstdint>
#include <string>

#include "dtdb/client.h"
#include "refservice/dtdb_service.h"
#include "refservice/testkit/services.h"

namespace dtdb_test {

// The identities every test uses (not the installation's).
constexpr char k_product[] = "TestProd01";
constexpr char k_prefix[] = "C_TestProd01";
constexpr char k_unit_id[] = "UNIT-77";
std::string key_hex();
refservice::DtdbIdentity identity();

// Writes a settings file with the test identities and the given service host, and loads it.
void load_settings(const std::string& service_host);

// A started client pointed at the reference service (the project's catalogue, the test identities)
// on an ephemeral loopback port, with the kit's memory and unit id set.
class ClientFixture {
  public:
    ClientFixture();
    ~ClientFixture();
    refservice_testkit::Services& service() { return service_; }

  private:
    refservice_testkit::Services service_;
};

// Frees every non-null slot and nulls it.
void clear_slots(dtdb_result_slots slots);

}  // namespace dtdb_test
