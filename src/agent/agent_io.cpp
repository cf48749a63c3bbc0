/*
 * Builds the AgentIo whose members reach the real system clocks, sleeps, condition waits, random
 * sources and thread starts, and keeps one process-wide copy of it that is built on first use.
 */
#include "agent/agent_io.h"

#include <thread>
#include <utility>

#include "base/random.h"

namespace zq::agent {

AgentIo AgentIo::system() {
  AgentIo io;
  io.wall = [] { return WallTime::now(); };
  io.mono = [] { return MonoTime::now(); };
  io.steady = [] { return std::chrono::steady_clock::now(); };
  io.sleep = [](Nanos d) { std::this_thread::sleep_for(d); };
  io.wait_until = [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     MonoTime until) {
    const Nanos left = until - MonoTime::now();
    // A deadline already reached or passed returns at once without calling wait_for, so the lock
    // is never given up; the time left is read from the same mono clock the deadline uses.
    if (left > Nanos::zero()) cv.wait_for(lock, left);
  };
  io.random = [] { return random_u64(); };
  io.fill = [](std::span<uint8_t> out) { return try_fill_random(out); };
  io.spawn = [](std::string name, std::function<void()> body) {
    return spawn_named_thread(std::move(name), 0, std::move(body));
  };
  return io;
}

const AgentIo& system_agent_io() {
  static const AgentIo io = AgentIo::system();
  return io;
}

}  // namespace zq::agent
