// The command line's log targets.
#pragma once

namespace zq::cli {

inline constexpr const char* kZqLog = "zq";
inline constexpr const char* kIfaceLog = "zq::iface";
inline constexpr const char* kQlinkLog = "zq::qlink";

}  // namespace zq::cli
