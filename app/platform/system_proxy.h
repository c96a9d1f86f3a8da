// The system's proxy and automatic-dial settings.
//
// The proxy comes from http_proxy (or HTTP_PROXY): its scheme, user name and password and any path are
// dropped, leaving host and port. The credentials are never kept, logged or shown. Automatic dialling
// does not exist on this system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct ProxyServer {
    std::string host;
    uint32_t port = 0;  // 0 when the value names none (or an unusable one)
};

// "[scheme://][user[:password]@]host[:port][/...]"; nothing for an empty value or an unusable host.
std::optional<ProxyServer> ParseProxyUrl(std::string_view value);
// The proxy of the environment: http_proxy first, then HTTP_PROXY.
std::optional<ProxyServer> SystemProxy();
// The system's automatic dialling: always off here.
constexpr bool SystemAutodialEnabled() { return false; }

}  // namespace platform
