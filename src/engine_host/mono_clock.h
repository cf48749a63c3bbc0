// The monotonic clock in milliseconds, the unit of the resolver's, connector's and stream
// threads' deadlines.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace zq::engine_host {

inline int64_t mono_ms() { return MonoTime::now().ns / 1'000'000; }

}  // namespace zq::engine_host
