// The agent's clocks and random source. Every reading of a clock or of the random source in the
// agent goes through an AgentIo, so that a test can give the agent a fixed world; agent_io.cpp is
// the one file that reads the system's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/clock.h"

namespace zq::agent {

struct AgentIo {
  std::function<WallTime()> wall;
  std::function<MonoTime()> mono;
  // The monotonic clock as the local server's deadlines count it.
  std::function<std::chrono::steady_clock::time_point()> steady;
  std::function<uint64_t()> random;

  // Readings by base's rules: whole milliseconds and whole seconds since 1970, 0 before it
  // (wall_secs also at 1970-01-01T00:00:00 itself).
  int64_t wall_ms() const { return static_cast<int64_t>(unix_ms_of(wall())); }
  int64_t wall_secs() const { return static_cast<int64_t>(wall_secs_of(wall())); }
  uint64_t unix_secs_now() const { return unix_secs(wall()); }

  static AgentIo system();
};

// The system's sources, shared by every default that is not given its own.
const AgentIo& system_agent_io();

}  // namespace zq::agent
