// The random pool (module 0x21).
//
// Key material (message keys, IVs, salts, private exponents) and protocol nonces come from
// mk_rand_bytes, which draws from the operating system's random source. The 16-byte pool follows
// every seed the server sends (mixed in: pool = MD5(pool || seed), it is never replaced), and
// drives the MD5-chain generator that tests install to get reproducible bytes:
//   when the pool is empty (first byte 0) it is seeded with mk_rand_next() written big-endian;
//   then each block of min(remaining, 16) bytes is the start of MD5(pool), and the pool becomes
//   MD5(block).
// mk_rand_next is a linear congruential generator for the protocol's own numbers (request ids);
// its state is seeded from the operating system on first use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/runtime/error.h"

constexpr mk_error MK_ERR_RAND_IO = 0x90210003;  // the system's random source failed
constexpr mk_error MK_ERR_RAND_BAD_ARG = 0x90210004;

// state = (1103515245 * state + 12345) mod 2^31; returns the new state.
uint32_t mk_rand_next();

// Mixes bytes into the pool. 0x90210004 for null bytes or length 0.
mk_error mk_rand_seed(const uint8_t* bytes, size_t length);

// Fills out with count random bytes. 0x90210004 for a null out or count 0; 0x90210003 when the
// system's source fails. On failure out is all zeros.
mk_error mk_rand_bytes(uint8_t* out, size_t count);

// Test generator: empties the pool, sets the generator state and makes mk_rand_bytes follow the
// MD5 chain. mk_rand_use_system() returns to the system's source and reseeds the generator from it.
void mk_rand_use_chain(uint32_t generator_state);
void mk_rand_use_system();
// Test hook: while set, every mk_rand_bytes fails as a failing system source would (0x90210003).
void mk_rand_fail_draws(bool fail);
