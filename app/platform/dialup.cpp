/*
 * Gives the program a dial-up service for a system without one: no entries, no connections, and
 * every dial refused.
 */
#include "app/platform/dialup.h"

namespace platform {

namespace {

class NoDialUp : public DialUp {
  public:
    bool EnumEntries(std::vector<std::string>& entries) override {
        entries.clear();
        return true;
    }
    bool GetDialParams(const std::string&, DialParams&) override { return false; }
    // The handle is zeroed so that no stale handle is left.
    uint32_t Dial(const DialParams&, Notifier, uint64_t& handle) override {
        handle = 0;
        return kDialNoSuchEntry;
    }
    bool EnumConnections(std::vector<DialConnection>& connections) override {
        connections.clear();
        return true;
    }
    bool GetConnectStatus(uint64_t, ConnectStatus&) override { return false; }
    uint32_t HangUp(uint64_t) override { return 0; }
    // Nothing here fails.
    std::string LastErrorText() override { return {}; }
};

}  // namespace

DialUp& SystemDialUp() {
    // A function-local static: one instance, built on first call and shared by every caller.
    static NoDialUp none;
    return none;
}

}  // namespace platform
