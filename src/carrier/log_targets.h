// The carrier's log targets.
#pragma once

namespace zq::carrier {

inline constexpr const char* kCarrierLog = "quor::carrier";

}  // namespace zq::carrier
