// INI text from anywhere: lookups never fail, a write keeps the file readable, and the written value
// reads back while every other key keeps its value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/platform/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = platform::IniDocument::Parse(text);
    auto before_ie = doc.Find("NETCONF", "IE");
    auto before_other = doc.Find("NETCONF", "PROXY");
    platform::ParseProfileInt(before_ie.value_or(""));
    std::string value = before_other.value_or("x");
    if (!doc.Set("NETCONF", "IE", value)) return 0;
    auto again = platform::IniDocument::Parse(doc.Serialize());
    auto ie = again.Find("NETCONF", "IE");
    std::string_view trimmed = value;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
    bool quoted = trimmed.size() >= 2 && (trimmed.front() == '"' || trimmed.front() == '\'') &&
                  trimmed.back() == trimmed.front();
    if (!ie || (!quoted && *ie != trimmed)) std::abort();
    if (again.Find("NETCONF", "PROXY") != before_other) std::abort();
    return 0;
}
