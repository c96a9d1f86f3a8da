// The kit's time base, seconds since 2000-01-01 00:00:00 local time, and the disc number of a
// table of contents.
#pragma once

#include <cstdint>

// The current local time as seconds since 2000; 0 when the local time cannot be read (or lies
// before 2000), 0xFFFFFFFF once the count no longer fits 32 bits.
uint32_t mk_time_now_since_2000();

// The same count for a calendar time (month 1 to 12, day 1 to 31), with the same limits.
uint32_t mk_time_since_2000(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                            int32_t second);

// 32-bit disc number of 1 to 100 frame offsets (0 for any other count or null offsets): the low 16
// bits of the sum of (i + 1) x offset[i], the minutes ((last offset + 37) / 75 + 30) / 60 in bits 16
// to 23, the track count less one in bits 24 to 31.
uint32_t mk_toc_disc_id(const uint32_t* offsets, uint32_t count);
