// Dial-up connections: phone-book entries, stored dial parameters, dialling with progress, the list of
// connections, and hang-up.
//
// This system has no dial-up service: its implementation lists no entries and no connections, and a
// dial fails. The dialogs take the service as this interface, so that tests can play whole dials.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Connection states reported while dialling.
enum : uint32_t {
    RASCS_OpenPort = 0,
    RASCS_PortOpened = 1,
    RASCS_ConnectDevice = 2,
    RASCS_AllDevicesConnected = 4,
    RASCS_Authenticate = 5,
    RASCS_AuthNotify = 6,
    RASCS_AuthChangePassword = 9,
    RASCS_Authenticated = 14,
    RASCS_PrepareForCallback = 15,
    RASCS_Connected = 0x2000,
    RASCS_Disconnected = 0x2001,
};

// Result of a dial for an entry that does not exist.
inline constexpr uint32_t kDialNoSuchEntry = 623;

struct DialParams {
    std::string entry;
    std::string user;
    std::string password;  // never logged
};

struct DialConnection {
    uint64_t handle = 0;
    std::string entry;
};

struct ConnectStatus {
    uint32_t state = 0;
    uint32_t error = 0;
};

class DialUp {
  public:
    // Progress of a dial: (state, error). Called on the dialling thread; the dialog posts it on.
    using Notifier = std::function<void(uint32_t state, uint32_t error)>;

    virtual ~DialUp() = default;
    virtual bool EnumEntries(std::vector<std::string>& entries) = 0;
    virtual bool GetDialParams(const std::string& entry, DialParams& params) = 0;
    // 0 when the dial started (handle set), else an error (handle set when one was made).
    virtual uint32_t Dial(const DialParams& params, Notifier notify, uint64_t& handle) = 0;
    virtual bool EnumConnections(std::vector<DialConnection>& connections) = 0;
    virtual bool GetConnectStatus(uint64_t handle, ConnectStatus& status) = 0;
    virtual uint32_t HangUp(uint64_t handle) = 0;
    // The system's text for the last call that failed (shown when the connections cannot be listed).
    virtual std::string LastErrorText() = 0;
};

// The system's dial-up service (none on this system).
DialUp& SystemDialUp();

}  // namespace platform
