// The state hook: with --state-hook, the program at that path runs as
// "<path> <state> <reason|->" each time the connection state of the status object changes. The
// status rendering only stores the newest (state, reason) pair in the HookSlot; one thread
// "zq-state-hook" runs the hook, one run at a time, never under the slot's lock, so a slow hook
// holds up no renderer.
//
// Each run: its own process group, standard input on /dev/null, standard output and error of
// this process, an environment of exactly PATH=/usr/sbin:/usr/bin:/sbin:/bin, the program taken
// by the path as given. Polled every 20 ms; past the time limit its whole process group is
// killed. A pair runs again on the next notification until it succeeds; its failure is logged
// once per distinct pair.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "agent/agent_io.h"
#include "base/named_thread.h"

namespace zq::agent {

// The agent's limit for one run.
inline constexpr std::chrono::seconds kStateHookLimit{10};
inline constexpr std::chrono::milliseconds kStateHookPoll{20};

struct HookPair {
  std::string state;
  std::string reason;  // a dotted reason text, or "-"
  bool operator==(const HookPair&) const = default;
};

class HookSlot {
 public:
  std::mutex mu;
  std::condition_variable cv;
  HookPair pending;
  bool has_pending = false;
  bool closed = false;  // the thread returns; set only when the process stops using the slot
};

// Stores the pair as the pending one and wakes the thread.
void notify_hook(HookSlot& slot, std::string_view state, std::string_view reason);
// Makes state_hook_thread return after its current run.
void close_hook(HookSlot& slot);

// The thread body: runs until the slot is closed. A run's time limit is kept by `io`'s monotonic
// clock.
void state_hook_thread(const std::string& path, HookSlot& slot, const AgentIo& io,
                       std::chrono::seconds limit = kStateHookLimit);

// Starts state_hook_thread on io's thread named "zq-state-hook"; the error is the system's text.
// `slot` and `io` outlive the thread.
tl::expected<NamedThread, std::string> spawn_state_hook_thread(
    std::string path, HookSlot& slot, const AgentIo& io,
    std::chrono::seconds limit = kStateHookLimit);

}  // namespace zq::agent
