/*
 * Builds and starts the control-plane engine host in one call: a seeded engine, marked DNS lanes
 * feeding a DNS-over-HTTPS spawner, a resolver and connector over those lanes, then the driver,
 * whose start events are published before the handle is returned.
 */
#include "agent/engine_stack.h"

#include <utility>

#include "agent/engine_slot.h"
#include "engine_host/connector.h"
#include "engine_host/resolve_spawn.h"
#include "engine_host/resolver.h"
#include "wire/tls_config.h"

namespace zq::agent {

std::unique_ptr<engine_host::DriverHandle> start_engine_stack(const AgentIo& io,
                                                              EngineStackSetup setup) {
  engine::EngineState engine = engine_new_seeded(setup.slots, io);
  std::shared_ptr<engine_host::DnsLanes> lanes = new_marked_dns_lanes(setup.mark);
  // One trust value serves both the DoH lanes' TLS config and the driver, so lookups and service
  // connections check the same roots.
  const wire::TlsTrust trust = wire::DefaultRoots{};
  engine_host::SpawnOptions spawn;
  spawn.doh = engine_host::doh_over(lanes, wire::tls_config(trust));
  engine_host::DriverOptions options = std::move(setup.options);
  // Captures `io` by reference, so `io` must outlive the stack; the same clock feeds the resolver
  // and, by default, the driver.
  std::function<int64_t()> now_ms = [&io] { return io.wall_ms(); };
  // A clock given in the options is kept; only an empty one is filled.
  if (!options.wall_ms) options.wall_ms = now_ms;
  auto connector = std::make_shared<engine_host::HostConnector>(
      std::make_shared<engine_host::ResolverState>(std::move(lanes), std::move(now_ms)),
      std::move(spawn));
  std::unique_ptr<engine_host::DriverHandle> handle = engine_host::start_driver(
      std::move(engine), trust, std::move(connector), std::move(setup.on_event),
      std::move(setup.on_store), nullptr, std::move(options));
  // Publishing here, before the handle leaves this function, guarantees that no caller's
  // submission precedes the start events.
  engine_host::publish_start_events(*handle->driver);
  return handle;
}

}  // namespace zq::agent
