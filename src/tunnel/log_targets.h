// The tunnel's log targets.
#pragma once

namespace zq::tunnel {

inline constexpr const char* kNoiseLog = "quor::net::noise";

}  // namespace zq::tunnel
