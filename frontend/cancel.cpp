/*
 * Keeps the lookup and cover cancel flags as atomics and routes every change through one setter,
 * which moves the network cancel cell only when a flag actually changes value.
 */
#include "frontend/cancel.h"

#include "kit/runtime/socket.h"

namespace {

std::atomic<uint32_t> g_lookup_cancel{0};
std::atomic<uint32_t> g_cover_cancel{0};

mk_api_result set_flag(std::atomic<uint32_t>* flag, uint32_t raised) {
    const uint32_t value = raised != 0 ? 1 : 0;
    // exchange sets and tests in one atomic step, so of two racing raises only one gets 0 and
    // calls mk_net_cancel.
    if (flag->exchange(value) == value) return MK_API_NOTHING;
    if (value)
        mk_net_cancel();
    else
        mk_net_cancel_clear();
    return MK_API_OK;
}

}  // namespace

std::atomic<uint32_t>& mk_api_lookup_cancel_cell() { return g_lookup_cancel; }
std::atomic<uint32_t>& mk_api_cover_cancel_cell() { return g_cover_cancel; }

mk_api_result mk_api_set_lookup_cancel(uint32_t raised) { return set_flag(&g_lookup_cancel, raised); }
mk_api_result mk_api_set_cover_cancel(uint32_t raised) { return set_flag(&g_cover_cancel, raised); }
uint32_t mk_api_get_lookup_cancel() { return g_lookup_cancel.load(); }
uint32_t mk_api_get_cover_cancel() { return g_cover_cancel.load(); }
