// `zq up`: the router agent from its parsed options to its main loop. The start-up runs on the
// calling thread, strictly in order (self-test; state directory; leftover hold files; run
// directory; status page address; identity and settings; the engine host; the tunnel device;
// --mesh; status record and status page; with --ctl, --ctl-account or --state-hook the hook,
// the contract and the control socket; carrier memory and registration record; the saved
// session; the clock gate; the catalog; the session engine; the accepted catalog; registration;
// the first /v1/me), and hands what it built to the main loop.
//
// Local failures (directories, the machine key, the tunnel device, listeners, threads) end it
// with an error text; the service's failures are retried in place for as long as it takes.
// Nothing is undone on a failure: threads, the device, listeners and files stay as they are
// until the process ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "agent/agent_io.h"
#include "agent/catalog.h"
#include "agent/contract.h"
#include "agent/ctl_server.h"
#include "agent/hook.h"
#include "agent/session_world.h"
#include "agent/signed_call.h"
#include "agent/startup.h"
#include "agent/state.h"
#include "base/named_thread.h"
#include "base/unique_fd.h"
#include "cli/command_line.h"
#include "device/device_handle.h"
#include "engine_host/driver.h"
#include "engine_host/engine_transport.h"
#include "service/device_key.h"

namespace zq::agent {

// Everything the start-up made, as the main loop takes it over.
struct UpStart {
  // The clocks, random source, threads and state directory of the whole agent; outlives the
  // start.
  const AgentIo& io;
  cli::UpCommand options;
  std::string run_dir;
  std::string page_url;
  std::shared_ptr<const service::DeviceKey> key;
  State state;
  std::shared_ptr<SharedCatalog> shared_catalog = std::make_shared<SharedCatalog>();
  std::shared_ptr<SessionSocketQueue> socket_queue = std::make_shared<SessionSocketQueue>();
  std::unique_ptr<engine_host::DriverHandle> engine;
  std::unique_ptr<engine_host::EngineTransport> transport;
  std::optional<device::DeviceHandle> device;
  std::shared_ptr<StatusRecord> status = std::make_shared<StatusRecord>();
  std::shared_ptr<Contract> contract;  // only with --ctl, --ctl-account or --state-hook
  std::shared_ptr<HookSlot> hook;      // only with --state-hook
  NamedThread hook_thread;
  // Serves the status page and the control socket, on one thread.
  std::unique_ptr<LocalServer> local;
  std::unique_ptr<CtlServer> ctl;
  MemoryFileHandle memory;
  DeviceRegistration registration;
  bool registration_attempted = false;
  SessionWorld world;

  explicit UpStart(const AgentIo& agent_io) : io(agent_io) {}
  UpStart(const UpStart&) = delete;
  UpStart& operator=(const UpStart&) = delete;
  // The process ends without tearing anything down; a test's start is taken apart here.
  ~UpStart();
};

// Seams of the start-up for tests; run_up passes the real ones.
struct UpSeams {
  // Where the tunnel device's UAPI socket and the control socket live.
  std::string socket_dir = "/var/run/quorvelle";
  // The main loop, given the start-up's result; none: the agent's own (run_main_loop).
  std::function<tl::expected<void, std::string>(UpStart&)> main_loop;
  // Called at each stage below; a test may stop the start-up there by answering false, and
  // run_up then returns success.
  std::function<bool(int step, UpStart&)> after_step;
};

// The stages after_step is called at, in start-up order.
inline constexpr int kUpIdentityLoaded = 6;
inline constexpr int kUpDeviceMade = 9;
inline constexpr int kUpLocalServersUp = 11;
inline constexpr int kUpClockPlausible = 14;
inline constexpr int kUpCatalogTaken = 17;
inline constexpr int kUpAccountRead = 19;

// The whole command. An error whose text begins "ne.host_unsupported " ends with exit status 78.
tl::expected<void, std::string> run_up(const cli::UpCommand& options);
// With the agent's io, which run_up completes with the state directory before it hands it down,
// and with the engine host's transport once that runs (the transport goes with the start). It
// must outlive every thread the agent starts: the engine slot keeps the engine host running past
// the return, so in `zq up` it lives as long as the process.
tl::expected<void, std::string> run_up(const cli::UpCommand& options, AgentIo& io, UpSeams seams);

// The failure text of the tunnel device's creation: no usable TUN (a socket failure, or an ioctl
// failure other than EBUSY) gives "ne.host_unsupported reason=tun: creating {}: {}" with the
// error's display form; anything else "creating {}: {}" with its debug form.
std::string device_failure_text(const std::string& iface, const device::DeviceError& error);

// How a saved session reaches the tunnel; tests replace them.
struct SessionAppliers {
  // The configuration and the exit hop of session.hop.json (none without one) into the tunnel,
  // with the carrier runtime in the world's slot when the hop asks for it.
  std::function<bool(SessionWorld& world, const std::string& iface, const cli::TunnelConfig&,
                     std::optional<json::Json> hop, int64_t now)>
      apply;
  std::function<bool(SessionWorld& world, const std::string& iface, const cli::TunnelConfig&)>
      assign;
  std::function<bool(const std::string& iface, const cli::TunnelConfig&)> routes;
  // Takes back what `apply` and `assign` put in: the carrier runtime stopped, the peers taken
  // out, the link down (its routes go with it).
  std::function<void(SessionWorld& world, const std::string& iface)> undo;
  // start_qlink over the device's UAPI socket in `socket_dir` with the world's memory line and
  // claim and the socket mark, the addresses and routes with the `ip` command; the carrier
  // runtime reads `io`'s clock, which must outlive the appliers.
  static SessionAppliers system(const AgentIo& io, std::string socket_dir, uint32_t mark);
};

// Reapplies the saved session when reapplicable_session allows it and every applier succeeds:
// the world remembers its expiry, configuration and hop text, and INFO "reapplied the last
// session from session.conf — still live, no reconnect needed" is logged. A failure of any
// applier, a route the system refused included, is undone and dropped without a message: a
// session whose traffic would leave outside the tunnel is not live. The session is then
// forgotten in `state` (expiry 0, state.json rewritten), so the executor connects as usual.
// Answers the expiry of a reapplied session.
std::optional<int64_t> reapply_saved_session(SessionWorld& world, State& state,
                                             const std::string& state_dir, const std::string& iface,
                                             int64_t now, const SessionAppliers& appliers);

// The start-up catalog loop: `fetch` until it gives a catalog, with catalog_retry_wait after
// each error and each answer with nothing acceptable ("no acceptable catalog yet").
FetchedCatalog catalog_loop(const std::function<CatalogFetch()>& fetch, StatusRecord& status,
                            const AgentIo& io);

// The session engine with the program's policy and the underlay up, started at `io`'s monotonic
// now, and with `capture` a capture ring seeded from its random source.
ExecutorSlot new_executor_slot(const RouterSettings& settings, bool capture, const AgentIo& io);

}  // namespace zq::agent
