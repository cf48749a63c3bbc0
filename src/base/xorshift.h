// The one small generator the system steps for spreading its timers (retry jitter, ledger
// deadlines) and the tests step for reproducible bytes: xorshift64 with shifts 13, 7 and 17
// (Marsaglia, 2003). Never for anything secret. A zero state stays zero, so seeds are nonzero.
#pragma once

#include <cstdint>

namespace zq {

// x ^= x << 13; x ^= x >> 7; x ^= x << 17. Returns the new state; its high bits are the better
// ones to draw from.
constexpr uint64_t xorshift_next(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// xorshift64* (Vigna, 2016): x ^= x >> 12; x ^= x << 25; x ^= x >> 27, and the output is the new
// state times 0x2545F4914F6CDD1D (wrapping). For schedule jitter whose stream must be the one
// other implementations of the same schedule draw; never for anything secret.
constexpr uint64_t xorshift64star_next(uint64_t& x) {
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return x * 0x2545F4914F6CDD1DULL;
}

}  // namespace zq
