// The cancel flags of the lookup and of the cover fetch: raised from any thread by the cancels of
// the lookup interface, lowered when an operation starts and ends, and read by the drivers between
// their steps. Each flag moves the network cancel cell with it, which stops a transfer in progress.
#pragma once

#include <atomic>
#include <cstdint>

#include "frontend/result.h"

// The cells themselves, for the lookup interface's operations.
std::atomic<uint32_t>& mk_api_lookup_cancel_cell();
std::atomic<uint32_t>& mk_api_cover_cancel_cell();

// Sets a cancel flag (1 raised, 0 lowered) and raises or lowers the network cancel cell with it;
// 15 when the flag already has that value.
mk_api_result mk_api_set_lookup_cancel(uint32_t raised);
mk_api_result mk_api_set_cover_cancel(uint32_t raised);
uint32_t mk_api_get_lookup_cancel();
uint32_t mk_api_get_cover_cancel();
