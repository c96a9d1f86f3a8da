// A plain loopback client for the reference service's tests.
#pragma once

#include <cstdint>
#include <string>

namespace refservice_test {

// Sends bytes to 127.0.0.1:port and reads until the server closes, waiting at most 5 s per read.
// "" when nothing could be read.
std::string roundtrip(uint16_t port, const std::string& bytes);

}  // namespace refservice_test
