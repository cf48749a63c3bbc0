// A socket address the carrier tests write as text: always a literal of the test's own, so it
// always parses.
#pragma once

#include <string>

#include "base/socket_address.h"

namespace zq::testing {

inline SocketAddr sa(const std::string& text) { return *SocketAddr::parse(text); }

}  // namespace zq::testing
