// The [NETCONF] settings of Wovi.ini and the phone book of the dial-up service.
#include "app/net_config.h"

#include <array>

namespace {

// Keys are in NetSetting index order. Indexes below kFirstText (kNetRemote, 4) are integers, and
// the rest are texts.
constexpr std::array<const char*, 7> kKeys = {"IE",     "LAN",   "AUTCON", "PROXYEFFECT",
                                              "ReMote", "PROXY", "PORT"};
constexpr int kFirstText = kNetRemote;
constexpr int32_t kIntDefault = 1;

bool IsIntIndex(int index) { return index >= 0 && index < kFirstText; }
// Example: index 5 passes IsTextIndex but not IsIntIndex, so GetNetSetting(5, int32_t&) answers
// false.
bool IsTextIndex(int index) { return index >= kFirstText && index < int(kKeys.size()); }

}  // namespace

// Example: "8080abc" gives 8080, while "abc" and "" give nothing. Clamping after each digit keeps
// the value at most UINT32_MAX before the next multiply, so value * 10 + 9 cannot overflow 64
// bits.
std::optional<uint32_t> LeadingPortDigits(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + uint64_t(c - '0');
        if (value > UINT32_MAX) value = UINT32_MAX;
    }
    return uint32_t(value);
}

CNetConfig::CNetConfig(std::string ini_path, platform::DialUp& dialup)
    : ini_(std::move(ini_path)), dialup_(dialup) {}

CNetConfig::~CNetConfig() = default;

bool CNetConfig::GetNetSetting(int index, int32_t& value) const {
    if (!IsIntIndex(index)) return false;
    // A missing key reads as 1, so a fresh Wovi.ini means system proxy, LAN, auto hang-up and
    // proxy all on.
    value = ini_.GetInt(kNetSection, kKeys[size_t(index)], kIntDefault);
    return true;
}

bool CNetConfig::GetNetSetting(int index, std::string& value) const {
    if (!IsTextIndex(index)) return false;
    value = ini_.GetString(kNetSection, kKeys[size_t(index)], "");
    return true;
}

bool CNetConfig::SetNetSetting(int index, int32_t value) {
    if (!IsIntIndex(index)) return false;
    return ini_.WriteInt(kNetSection, kKeys[size_t(index)], value);
}

bool CNetConfig::SetNetSetting(int index, const std::string& value) {
    if (!IsTextIndex(index)) return false;
    return ini_.WriteString(kNetSection, kKeys[size_t(index)], value);
}

bool CNetConfig::EnumRasEntries(std::vector<std::string>& entries) {
    // Cleared first, so a failed listing leaves no names from an earlier call.
    entries.clear();
    return dialup_.EnumEntries(entries);
}

bool CNetConfig::GetDialParams(const std::string& entry, platform::DialParams& params) {
    return dialup_.GetDialParams(entry, params);
}

void CNetConfig::DisableAutodial() {}
