// The instant the agent's tests set their worlds at, in Unix seconds.
#pragma once

#include <cstdint>

namespace zq::agent::test {

inline constexpr int64_t kNow = 1'800'000'000;

}  // namespace zq::agent::test
