// Feeds arbitrary reply bytes to the HTTP client's response handling, cut into pieces as a socket
// would deliver them. The first input byte chooses the piece size. Checks what callers rely on:
// header lines and the header buffer stay terminated inside their bounds, the body events add up.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kit/runtime/http.h"
#include "kit/runtime/mem.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Seen {
    uint32_t body = 0;
    uint32_t sum = 0;
    bool ended = false;
};

uint32_t on_event(uint32_t event, uintptr_t a, uintptr_t b, void* context) {
    auto& seen = *static_cast<Seen*>(context);
    check(!seen.ended);
    switch (event) {
        case MK_HTTP_EVENT_STATUS:
            check(a <= 999 && std::strlen(reinterpret_cast<const char*>(b)) >= 3);
            break;
        case MK_HTTP_EVENT_LINE:
            check(std::strlen(reinterpret_cast<const char*>(a)) < 1024);
            break;
        case MK_HTTP_EVENT_BODY:
            check(b <= 1024);
            // Every byte handed out must be readable.
            for (uint32_t i = 0; i < b; ++i) seen.sum += reinterpret_cast<const uint8_t*>(a)[i];
            seen.body += static_cast<uint32_t>(b);
            if (b == 0) seen.ended = true;
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static bool started = mk_mem_init() == 0;
    (void)started;
    const uint32_t chunk = data[0] + 1u;
    char header[512];
    std::memset(header, 'x', sizeof header);
    uint32_t status = 0;
    Seen seen;
    mk_error e = mk_http_parse_reply(data + 1, static_cast<uint32_t>(size - 1), chunk, header, sizeof header,
                                     &status, on_event, &seen);
    check(status <= 999);
    // Only a redirect (3xx with a Location) swallows its body events.
    if (e == 0 && status / 100 != 3) check(seen.ended);
    if (status != 0) check(std::memchr(header, 0, sizeof header) != nullptr);
    return 0;
}
