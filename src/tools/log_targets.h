// The field tools' log targets.
#pragma once

namespace zq::tools {

inline constexpr const char* kProbeLog = "zq::probe";
inline constexpr const char* kAskLog = "zq::ask";

}  // namespace zq::tools
