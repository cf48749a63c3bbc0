#include "agent/agent_io.h"

#include "base/random.h"

namespace zq::agent {

AgentIo AgentIo::system() {
  AgentIo io;
  io.wall = [] { return WallTime::now(); };
  io.mono = [] { return MonoTime::now(); };
  io.steady = [] { return std::chrono::steady_clock::now(); };
  io.random = [] { return random_u64(); };
  return io;
}

const AgentIo& system_agent_io() {
  static const AgentIo io = AgentIo::system();
  return io;
}

}  // namespace zq::agent
