// Time base and disc number. All arithmetic is 64-bit, and counts beyond 32 bits saturate.
#include "kit/runtime/timebase.h"

#include <ctime>

#include "kit/runtime/types.h"

namespace {

bool leap(int64_t y) { return (y % 400 == 0) || (y % 4 == 0 && y % 100 != 0); }

int64_t day_number(int64_t y, int64_t m, int64_t d) {
    // Counts days as if every February had 30 days, since (3057 * m - 3007) / 100 is the number of
    // days before month m, and the next step takes back the surplus from March on. For example,
    // 2000-01-01 gives 730120 and 2000-03-01 gives 730180, which is 60 days later.
    int64_t n = 365 * (y - 1) + (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400 + (3057 * m - 3007) / 100 + d;
    if (m > 2) n -= leap(y) ? 1 : 2;
    return n;
}

}  // namespace

uint32_t mk_time_since_2000(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                            int32_t second) {
    int64_t days = day_number(year, month, day) - day_number(2000, 1, 1);
    int64_t seconds = ((days * 24 + hour) * 60 + minute) * 60 + second;
    // A calendar time before 2000 clamps to 0. A count past 0xFFFFFFFF seconds, about 136 years,
    // clamps to that maximum.
    if (seconds < 0) return 0;
    if (seconds > 0xFFFFFFFFll) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(seconds);
}

uint32_t mk_time_now_since_2000() {
    time_t now = std::time(nullptr);
    struct tm local;
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr) return 0;
    return mk_time_since_2000(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                              local.tm_min, local.tm_sec);
}

uint32_t mk_toc_disc_id(const uint32_t* offsets, uint32_t count) {
    if (offsets == nullptr || count < 1 || count > MK_TOC_MAX_OFFSETS) return 0;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum += uint64_t{i + 1} * offsets[i];
    // Offsets are in frames at 75 per second, so a last offset of 30000 gives (30037 / 75 + 30) /
    // 60 = 7 minutes. Offsets 150, 20000 and 30000 sum to 130150, which gives 0x0207FC66.
    uint64_t minutes = ((uint64_t{offsets[count - 1]} + 37) / 75 + 30) / 60;
    return static_cast<uint32_t>(((count - 1) << 24) | ((minutes & 0xFF) << 16) | (sum & 0xFFFF));
}
