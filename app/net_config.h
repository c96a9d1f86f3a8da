// The network settings of Wovi.ini ([NETCONF]) and the dial-up service's phone book, for the
// connection setup and the settings dialog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/dialup.h"
#include "app/platform/ini_file.h"

inline constexpr const char* kNetSection = "NETCONF";

// Indexes of the settings: 0..3 are integers (default 1), 4..6 texts (default empty).
enum NetSetting : int {
    kNetUseSystem = 0,    // IE: 1 = the system's proxy settings (http_proxy / HTTP_PROXY)
    kNetLan = 1,          // LAN: 1 = LAN, else dial-up
    kNetAutoConnect = 2,  // AUTCON: 1 = dial at once and hang up after the search without asking
    kNetUseProxy = 3,     // PROXYEFFECT: 1 = use PROXY and PORT
    kNetRemote = 4,       // ReMote: phone-book entry to dial
    kNetProxy = 5,        // PROXY: proxy host
    kNetPort = 6,         // PORT: proxy port, decimal digits
};

// Highest proxy port a setting may name.
inline constexpr uint32_t kMaxProxyPort = 65535;

// The value of the leading decimal digits of a port text (saturating above 32 bits), or nothing when
// the text does not begin with a digit.
std::optional<uint32_t> LeadingPortDigits(std::string_view text);

class CNetConfig {
  public:
    CNetConfig(std::string ini_path, platform::DialUp& dialup);
    virtual ~CNetConfig();

    // Integer settings (0..3) and text settings (4..6). An index outside its kind's range is ignored:
    // the getter answers false and leaves value alone, the setter writes nothing and answers false.
    bool GetNetSetting(int index, int32_t& value) const;
    bool GetNetSetting(int index, std::string& value) const;
    bool SetNetSetting(int index, int32_t value);
    bool SetNetSetting(int index, const std::string& value);

    // Names of the phone-book entries; false when the service cannot list them.
    bool EnumRasEntries(std::vector<std::string>& entries);
    // Stored user name and password of an entry.
    bool GetDialParams(const std::string& entry, platform::DialParams& params);
    // Switches the system's automatic dialling off (it never exists here, so nothing is changed).
    void DisableAutodial();

    platform::DialUp& DialUpService() const { return dialup_; }

  private:
    platform::IniFile ini_;
    platform::DialUp& dialup_;
};
