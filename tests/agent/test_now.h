// The instant the agent's tests set their worlds at, in Unix seconds, and the AgentIo they give the
// agent in place of the system's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "agent/agent_io.h"
#include "base/clock.h"

namespace zq::agent::test {

inline constexpr int64_t kNow = 1'800'000'000;

// The wall time `ms` milliseconds after 1970 (before it when negative).
inline WallTime wall_at_ms(int64_t ms) {
  const int64_t sec = floor_div(ms, 1000);
  return WallTime{sec, static_cast<uint32_t>((ms - sec * 1000) * 1'000'000)};
}

// An AgentIo whose wall clock (read in Unix milliseconds) and, when given, random draw the test
// sets; the rest stays the system's: the monotonic clocks (the local server's deadlines and the
// turn's age need them to pass), the sleeps and waits, and the random fill. A test that needs one
// of those sets it on the copy it is given.
inline AgentIo fake_agent_io(std::function<int64_t()> wall_ms,
                             std::function<uint64_t()> random = nullptr) {
  AgentIo io = AgentIo::system();
  io.wall = [wall_ms = std::move(wall_ms)] { return wall_at_ms(wall_ms()); };
  if (random) io.random = std::move(random);
  return io;
}

// The same at a fixed instant, in Unix seconds.
inline AgentIo fake_agent_io_at(int64_t unix_secs) {
  return fake_agent_io([unix_secs] { return unix_secs * 1000; });
}

// `io` keeping the agent's files in `state_dir`.
inline AgentIo with_state_dir(AgentIo io, std::string state_dir) {
  io.state_dir = std::move(state_dir);
  return io;
}

// `io` sending the agent's service calls to `transport`, which must outlive it.
inline AgentIo with_transport(AgentIo io, service::ServiceTransport& transport) {
  io.transport = &transport;
  return io;
}

// An AgentIo over one clock the test holds in Unix seconds: the wall and the monotonic clock both
// read `now`, a sleep moves it on by whole seconds and a wait moves it to its end (no notification
// comes first), so a test walks waits and back-offs without waiting. `now` must outlive it.
inline AgentIo stepped_agent_io(int64_t& now, std::function<uint64_t()> random = nullptr) {
  AgentIo io = fake_agent_io([&now] { return now * 1000; }, std::move(random));
  io.mono = [&now] { return MonoTime{now * 1'000'000'000}; };
  io.sleep = [&now](Nanos d) { now += d.count() / 1'000'000'000; };
  io.wait_until = [&now](std::condition_variable&, std::unique_lock<std::mutex>&, MonoTime until) {
    now = std::max(now, until.ns / 1'000'000'000);
  };
  return io;
}

}  // namespace zq::agent::test
