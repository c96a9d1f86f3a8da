/*
 * Plays the dial-up service from the public fields a test fills in. Enumerations return copies of
 * the scripted lists, or fail when the matching flag is set. Dial records the call and takes a new
 * handle even when it fails. It then reports dial_progress one step at a time, synchronously. A
 * (Connected, 0) step adds a connection, which GetConnectStatus reports as connected and HangUp
 * removes. HangUp always returns 0, even for an unknown handle.
 */
#include "app/platform/testkit/scripted_dialup.h"

#include <algorithm>

namespace app_testkit {

using platform::DialConnection;

bool ScriptedDialUp::EnumEntries(std::vector<std::string>& out) {
    if (entries_fail) return false;
    out = entries;
    return true;
}

bool ScriptedDialUp::GetDialParams(const std::string& entry, platform::DialParams& params) {
    auto it = stored.find(entry);
    if (it == stored.end()) return false;
    params = it->second;
    return true;
}

uint32_t ScriptedDialUp::Dial(const platform::DialParams& params, Notifier notify, uint64_t& handle) {
    calls.push_back("dial " + params.entry + " " + params.user);
    handle = next_handle_++;
    if (dial_result != 0) return dial_result;
    for (auto [state, error] : dial_progress) {
        if (state == platform::RASCS_Connected && error == 0) connections.push_back({handle, params.entry});
        if (notify) notify(state, error);
    }
    return 0;
}

bool ScriptedDialUp::EnumConnections(std::vector<DialConnection>& out) {
    if (connections_fail) return false;
    out = connections;
    return true;
}

bool ScriptedDialUp::GetConnectStatus(uint64_t handle, platform::ConnectStatus& status) {
    bool listed = std::any_of(connections.begin(), connections.end(),
                              [&](const DialConnection& c) { return c.handle == handle; });
    if (!listed) return false;
    status = {platform::RASCS_Connected, 0};
    return true;
}

uint32_t ScriptedDialUp::HangUp(uint64_t handle) {
    calls.push_back("hangup " + std::to_string(handle));
    std::erase_if(connections, [&](const DialConnection& c) { return c.handle == handle; });
    return 0;
}

}  // namespace app_testkit
