// A dial-up service played from a script, for the tests of the dial-up dialog and the connection
// setup: the entries, stored parameters and connections a test lays out, a dial that reports the
// progress it is given, and a record of every dial and hang-up.
//
// It relies on the dial-up interface of app/platform/dialup.h alone; the program itself uses the
// system's service (none on this system).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/dialup.h"

namespace app_testkit {

class ScriptedDialUp : public platform::DialUp {
  public:
    std::vector<std::string> entries;
    bool entries_fail = false;
    std::map<std::string, platform::DialParams> stored;  // dial parameters per entry
    uint32_t dial_result = 0;
    // Reported in order during Dial; (RASCS_Connected, 0) adds the connection to the list.
    std::vector<std::pair<uint32_t, uint32_t>> dial_progress;
    std::vector<platform::DialConnection> connections;
    bool connections_fail = false;
    std::string error_text;  // the text of a failed call
    // What was done, without passwords: "dial <entry> <user>", "hangup <handle>".
    std::vector<std::string> calls;

    bool EnumEntries(std::vector<std::string>& out) override;
    bool GetDialParams(const std::string& entry, platform::DialParams& params) override;
    uint32_t Dial(const platform::DialParams& params, Notifier notify, uint64_t& handle) override;
    bool EnumConnections(std::vector<platform::DialConnection>& out) override;
    bool GetConnectStatus(uint64_t handle, platform::ConnectStatus& status) override;
    uint32_t HangUp(uint64_t handle) override;
    std::string LastErrorText() override { return error_text; }

  private:
    uint64_t next_handle_ = 1;
};

}  // namespace app_testkit
