// CRC-32 of ISO-HDLC (reflected polynomial 0xEDB88320, initial 0xFFFFFFFF, final value inverted),
// the checksum of the data files.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC of the bytes; 0 for null bytes. With a running state the register starts from *state
// (set it to 0xFFFFFFFF before the first part) and is stored back after the last byte; the value
// answered is always the CRC of everything fed so far.
uint32_t mk_crc32(const void* bytes, size_t count, uint32_t* running_state);
