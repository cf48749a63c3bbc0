#pragma once

#include <cstdint>

namespace zq {

// SplitMix64 (Steele, Lea and Flood, 2014): advances `state` and returns its next output. The
// protocol cores draw their jitter from it so that a seed replays exactly.
constexpr uint64_t splitmix64_next(uint64_t& state) {
  state += 0x9e3779b97f4a7c15ULL;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace zq
