#include "app/platform/system_proxy.h"

#include <cstdlib>

namespace platform {

std::optional<ProxyServer> ParseProxyUrl(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    if (size_t scheme = v.find("://"); scheme != std::string_view::npos) v.remove_prefix(scheme + 3);
    v = v.substr(0, v.find_first_of("/?#"));
    // rfind takes the last '@', so a password that contains '@' is dropped whole.
    if (size_t at = v.rfind('@'); at != std::string_view::npos) v.remove_prefix(at + 1);
    std::string_view host, port;
    if (!v.empty() && v.front() == '[') {
        size_t close = v.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = v.substr(1, close - 1);
        std::string_view rest = v.substr(close + 1);
        if (!rest.empty() && rest.front() == ':') port = rest.substr(1);
    } else {
        size_t colon = v.find(':');
        host = v.substr(0, colon);
        if (colon != std::string_view::npos) port = v.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    ProxyServer proxy{std::string(host), 0};
    uint32_t n = 0;
    // More than five digits is refused before any arithmetic, so n cannot overflow.
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
        if (c < '0' || c > '9') {
            digits = false;
            break;
        }
        n = n * 10 + uint32_t(c - '0');
    }
    if (digits && n >= 1 && n <= 65535) proxy.port = n;
    return proxy;
}

std::optional<ProxyServer> SystemProxy() {
    for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
        const char* value = std::getenv(name);
        // The first non-empty variable decides: if http_proxy does not parse, HTTP_PROXY is not
        // tried.
        if (value && value[0]) return ParseProxyUrl(value);
    }
    return std::nullopt;
}

}  // namespace platform
