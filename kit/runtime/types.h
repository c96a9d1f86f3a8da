// Plain types shared by the kit, the front end, the secondary client and the application.
#pragma once

#include <cstdint>

// Table of contents of one CD: the track count and its frame offsets.
struct mk_toc {
    uint32_t count;
    uint32_t offsets[100];
};

// The proxy pair handed to every online call: a host text (null or empty for a direct connection)
// and a port (0 for none).
struct mk_proxy_options {
    char* host;
    uint32_t port;
};
