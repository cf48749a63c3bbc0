#include "agent/hook.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "agent/agent_io.h"
#include "agent/log_targets.h"
#include "base/clock.h"
#include "base/log.h"
#include "cli/child_process.h"

namespace zq::agent {

namespace {

// One run of the hook: empty on success, else the failure text.
std::optional<std::string> run_hook(const std::string& path, const HookPair& pair,
                                    const AgentIo& io, std::chrono::seconds limit) {
  auto pid = cli::start_in_own_group(path, {pair.state, pair.reason});
  if (!pid) return fmt::format("starting {}: {}", path, pid.error());
  const MonoTime start = io.mono();
  for (;;) {
    auto ended = cli::poll_child(*pid);
    if (!ended) {
      (void)cli::kill_group_and_reap(*pid);
      return ended.error();
    }
    if (ended->has_value()) {
      if ((*ended)->success()) return std::nullopt;
      return fmt::format("exited with {}", (*ended)->to_string());
    }
    if (io.mono() - start >= limit) {
      (void)cli::kill_group_and_reap(*pid);
      return fmt::format("killed after {}s", limit.count());
    }
    io.sleep(kStateHookPoll);
  }
}

}  // namespace

void notify_hook(HookSlot& slot, std::string_view state, std::string_view reason) {
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    slot.pending = HookPair{std::string(state), std::string(reason)};
    slot.has_pending = true;
  }
  slot.cv.notify_one();
}

void close_hook(HookSlot& slot) {
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    slot.closed = true;
  }
  slot.cv.notify_all();
}

void state_hook_thread(const std::string& path, HookSlot& slot, const AgentIo& io,
                       std::chrono::seconds limit) {
  std::optional<HookPair> last_ok;
  std::optional<HookPair> last_logged;
  for (;;) {
    HookPair pair;
    {
      std::unique_lock<std::mutex> lock(slot.mu);
      slot.cv.wait(lock,
                   [&] { return slot.closed || (slot.has_pending && slot.pending != last_ok); });
      if (slot.closed) return;
      slot.has_pending = false;
      pair = slot.pending;
    }
    const auto failure = run_hook(path, pair, io, limit);
    if (!failure) {
      ZQ_LOG(Info, kHookTarget, "state hook ran", {"state", pair.state}, {"reason", pair.reason});
      last_ok = pair;
      last_logged.reset();
    } else if (last_logged != pair) {
      ZQ_LOG(Warn, kHookTarget,
             fmt::format("state hook failed, retrying on the next tick: {}", *failure),
             {"state", pair.state}, {"reason", pair.reason});
      last_logged = pair;
    }
  }
}

tl::expected<NamedThread, std::string> spawn_state_hook_thread(std::string path, HookSlot& slot,
                                                               const AgentIo& io,
                                                               std::chrono::seconds limit) {
  auto spawned = io.spawn("zq-state-hook", [path = std::move(path), &slot, &io, limit] {
    state_hook_thread(path, slot, io, limit);
  });
  if (!spawned) return tl::make_unexpected(spawned.error().message);
  return std::move(*spawned);
}

}  // namespace zq::agent
