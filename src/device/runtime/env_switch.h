// The tunnel's environment switches ("ZQ_REUSEPORT", "ZQ_TUN_OFFLOAD", "ZQ_TUN_GSO", "ZQ_GSO"):
// on unless the variable is exactly "0"; unset or any other text, the empty one included, is on.
#pragma once

#include <cstdlib>
#include <cstring>

namespace zq::device {

inline bool switch_value_on(const char* value) {
  return value == nullptr || std::strcmp(value, "0") != 0;
}

inline bool env_switch_on(const char* name) { return switch_value_on(std::getenv(name)); }

}  // namespace zq::device
