// The agent's clocks, waits, random sources and threads. Every reading of a clock, every sleep and
// wait, every random draw and every thread the agent starts goes through the one AgentIo that
// `zq up` makes at its entry and hands down by reference, so that a test can give the agent a
// world of its own (one clock that its sleeps and waits move on); agent_io.cpp is the one file
// that reaches the system's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "base/clock.h"
#include "base/io_error.h"
#include "base/named_thread.h"

namespace zq::service {
class ServiceTransport;
}  // namespace zq::service

namespace zq::agent {

struct AgentIo {
  std::function<WallTime()> wall;
  std::function<MonoTime()> mono;
  // The monotonic clock as the local server's deadlines count it.
  std::function<std::chrono::steady_clock::time_point()> steady;
  // Blocks the calling thread. Beside the clocks so that a test's sleep moves its clock on.
  std::function<void(Nanos)> sleep;
  // Waits on `cv` (its lock held) until `until` by `mono` or a notification; spurious returns
  // are allowed.
  std::function<void(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     MonoTime until)>
      wait_until;
  // Spreads and stamps (never for a secret).
  std::function<uint64_t()> random;
  // Fills the bytes from the kernel's random source (keys, nonces, request stamps); false when
  // the source refused.
  std::function<bool(std::span<uint8_t>)> fill;
  // Starts `body` on a thread of its own named `name` (as `ps` shows it); the error is the
  // system's refusal. A handle dropped without a join detaches the thread.
  std::function<tl::expected<NamedThread, IoError>(std::string name, std::function<void()> body)>
      spawn;
  // The state directory `zq up` resolved (machine.key, state.json, the session's files): set
  // once, before the io is handed down. Empty where no agent state is kept.
  std::string state_dir;
  // Where the agent's signed calls to the service go: the engine host's transport, set by
  // `zq up` once the engine host runs (nothing calls the service before); a test's fake.
  service::ServiceTransport* transport = nullptr;

  // Readings by base's rules: whole milliseconds and whole seconds since 1970, 0 before it
  // (wall_secs also at 1970-01-01T00:00:00 itself).
  int64_t wall_ms() const { return static_cast<int64_t>(unix_ms_of(wall())); }
  int64_t wall_secs() const { return static_cast<int64_t>(wall_secs_of(wall())); }
  uint64_t unix_secs_now() const { return unix_secs(wall()); }
  void sleep_secs(int64_t seconds) const { sleep(std::chrono::seconds(seconds)); }

  static AgentIo system();
};

// The system's sources: taken at `zq up`'s entry, by the other programs that run agent code, and
// by tests.
const AgentIo& system_agent_io();

}  // namespace zq::agent
