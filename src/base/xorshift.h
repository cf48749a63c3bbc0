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

}  // namespace zq
