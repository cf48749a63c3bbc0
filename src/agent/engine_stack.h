// The control-plane engine host as every command of the agent builds it: a seeded engine from
// the stored slot documents, DNS lanes carrying the router's mark, the built-in web roots for
// every TLS session (the service's hosts and the DNS-over-HTTPS lanes alike), the host's
// connector over them, and the driver's threads, told the two start events (engine streams
// allowed, then the network label "wired") before anyone submits to it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/signed_call.h"
#include "engine/engine_new.h"
#include "engine_host/driver.h"

namespace zq::agent {

struct EngineStackSetup {
  std::vector<engine::StoredSlot> slots;  // what earlier runs stored; none for a one-shot stack
  uint32_t mark = 0;                      // every lane socket's SO_MARK; 0: none
  engine_host::EventCallback on_event;
  engine_host::StoreCallback on_store;
  // Seams of the driver for tests; every command passes none. The driver's wall clock is the
  // stack's AgentIo's unless the options give one.
  engine_host::DriverOptions options;
};

// The running stack. Never fails: a part that cannot work (no network, no name) shows as the
// failure of the requests that need it. The engine's seed and every clock of the stack are
// `io`'s, which must outlive the stack.
std::unique_ptr<engine_host::DriverHandle> start_engine_stack(const AgentIo& io,
                                                              EngineStackSetup setup);

}  // namespace zq::agent
