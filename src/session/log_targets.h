// The session engine's log targets.
#pragma once

namespace zq::session {

inline constexpr const char* kSessionLog = "zq::session";

}  // namespace zq::session
