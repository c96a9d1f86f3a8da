// The 16-bit checksum of the card files (CRC-16/MCRF4XX), its on/off switch, a 16-bit byte sum, and
// the in-place byte-order swap that encodes and decodes the card files' big-endian numbers.
#pragma once

#include <cstddef>
#include <cstdint>

// The switch starts off. mk_crc16_enable answers 0; mk_crc16_disable answers 0 when the switch was
// on and 3 when it was already off.
int mk_crc16_enable();
int mk_crc16_disable();

// CRC-16/MCRF4XX (reflected 0x8408, initial 0xFFFF, no final XOR); 0 while the switch is off, for
// null bytes or length 0.
uint16_t mk_crc16(const void* bytes, size_t length);
// The same checksum whatever the switch says (0 for null bytes or length 0). The card files use
// it, so a file written while the switch is off still carries its real checksums.
uint16_t mk_crc16_compute(const void* bytes, size_t length);
// Sum of the bytes modulo 65536; 0 while the switch is off, for null bytes or length 0.
uint16_t mk_sum16(const void* bytes, size_t length);

// Reverses byte order in place: with length 2 the two bytes are exchanged; with a larger length
// every complete 4-byte group from the start is reversed and 1 to 3 trailing bytes stay. Lengths
// below 2 change nothing. Answers 0.
int mk_swap_words(void* buffer, size_t length);
