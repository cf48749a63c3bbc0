// The exit's one-second report round: every client of a chain that leaves through this node
// hears, every few seconds while it is active (every minute while quiet), how much of its
// traffic the exit received and sent back, as a chain ledger sent back through the chain.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "device/runtime/event_poll.h"

namespace zq::device {

class Device;
struct ChainWorkspace;
struct WorkerContext;

inline constexpr std::chrono::seconds kExitLedgerPeriod{1};

// One round at `now` (device read side held, no peer lock): trims idle entries, and sends each
// due entry's ledger toward its client when this node is the exit of a chain of two or more.
void exit_ledger_round(ChainWorkspace& ws, BootTime now);

// The timer handler on the shared queue; always Continue.
LoopAction handle_exit_ledger_tick(WorkerContext& ctx);

}  // namespace zq::device
