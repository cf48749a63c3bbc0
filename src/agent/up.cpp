#include "agent/up.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include "agent/access_state.h"
#include "agent/agent_io.h"
#include "agent/catalog.h"
#include "agent/engine_slot.h"
#include "agent/engine_stack.h"
#include "agent/iface_refusal.h"
#include "agent/link.h"
#include "agent/log_targets.h"
#include "agent/machine_key.h"
#include "agent/main_loop.h"
#include "agent/portal.h"
#include "agent/push.h"
#include "agent/qlink.h"
#include "agent/register.h"
#include "agent/session_files.h"
#include "agent/settings.h"
#include "agent/state_files.h"
#include "agent/status_object.h"
#include "agent/stop_watch.h"
#include "agent/teardown.h"
#include "agent/util.h"
#include "base/clock.h"
#include "base/file_read.h"
#include "base/log.h"
#include "cli/config_to_uapi.h"
#include "cli/iface_setup.h"
#include "device/handler_install.h"
#include "service/signed_doc.h"
#include "strategy/memory_book.h"
#include "uapi/client.h"
#include "uapi/uapi_server.h"

namespace zq::agent {

namespace {

using Err = tl::unexpected<std::string>;

std::string in_dir(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

std::optional<std::string> read_optional(const std::string& path) {
  auto r = read_file_if_exists(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The identity and the settings.
tl::expected<RouterSettings, std::string> load_identity(UpStart& s) {
  auto key = load_machine_key(s.io.state_dir);
  if (!key) return Err(key.error());
  s.key = std::make_shared<const service::DeviceKey>(std::move(*key));
  s.state = load_state(s.io.state_dir);
  // The wallet the last run left, presentation marks included: a ticket shown before a crash is
  // offered again for its location, and every later write keeps the tickets not yet spent.
  s.world.wallet = s.state.vouchers;
  RouterSettings settings =
      read_settings(s.io.state_dir, s.options.manual, s.options.no_auto_switch);
  route_hints_off(s.io.state_dir, settings.manual, settings.routing_auto,
                  route_hints_submitter(agent_engine_slot()));
  StateFilesLock held;
  if (auto w = write_dns_server_file(held, s.io.state_dir, settings.dns); !w)
    ZQ_LOG(Warn, kUpTarget, "could not write the dns-server file", {"error", w.error()});
  return settings;
}

// The engine host with the stored state.
void start_engine(UpStart& s) {
  EngineStackSetup setup;
  setup.slots = load_access_state(s.io.state_dir);
  setup.mark = s.options.fwmark;
  EngineEventHooks hooks;
  hooks.key = s.key;
  hooks.slot = &agent_engine_slot();
  hooks.inner = [queue = s.socket_queue](const engine::EngineEvent& event) {
    queue_session_socket_event(*queue, event);
  };
  setup.on_event = engine_event_callback(s.io, std::move(hooks));
  setup.on_store = access_state_store(s.io.state_dir);
  s.engine = start_engine_stack(s.io, std::move(setup));
  engine_host::EngineDriver& driver = *s.engine->driver;
  agent_engine_slot().store_driver(s.engine->driver);
  engine_host::submit_driver_command(driver, engine::input::Reporting{true});
  if (::access(in_dir(s.io.state_dir, kRouteHintsOffFile).c_str(), F_OK) == 0)
    engine_host::submit_driver_command(driver, engine::input::RouteHints{false});
  auto text = read_optional(in_dir(s.io.state_dir, kCatalogFile));
  auto sig = read_optional(in_dir(s.io.state_dir, kCatalogSigFile));
  if (text && sig) engine_host::submit_catalog(driver, std::move(*text), std::move(*sig), "");
  s.transport = std::make_unique<engine_host::EngineTransport>(*s.engine);
  // Only something local that listens for the session's state needs its pushed news.
  if (s.options.state_hook || s.options.ctl) {
    s.world.push_channel = std::make_shared<PushChannel>();
    s.world.push_channel->socket.queue = s.socket_queue;
    s.world.push_channel->submitter = driver_submitter(*s.engine);
  }
}

// The tunnel device with one worker, its UAPI socket and the data path.
tl::expected<void, std::string> create_device(UpStart& s, const UpSeams& seams) {
  device::DeviceConfig dc;
  dc.threads = 1;
  dc.api_fd = -1;
  dc.pinned_sockets = false;
  dc.serve_api = true;
  dc.socket_dir = seams.socket_dir;
  dc.uapi = uapi::make_uapi_server();
  dc.prepare = [](device::Device& d) { return device::install_data_path(d); };
  auto created = device::device_handle_new(s.options.iface, std::move(dc));
  if (!created) return Err(device_failure_text(s.options.iface, created.error()));
  s.device.emplace(std::move(*created));
  s.world.qlink.device = s.device->device();
  return {};
}

// The one thread that serves the status page and the control socket, started by the first.
tl::expected<void, std::string> local_server(UpStart& s) {
  if (s.local) return {};
  auto local = std::make_unique<LocalServer>("zq-local", kPortalTarget);
  if (auto started = local->start(); !started) return Err(std::strerror(started.error()));
  s.local = std::move(local);
  return {};
}

// The status page on 0.0.0.0:<port>.
tl::expected<void, std::string> start_status_page(UpStart& s, const SettingsFlags& flags) {
  {
    std::lock_guard<std::mutex> lock(s.status->mu);
    s.status->facts.page_url = s.page_url;
    s.status->facts.pinned = s.options.location;
  }
  const uint16_t port = s.options.http_port;
  if (port == 0) {
    ZQ_LOG(Info, kPortalTarget, "status page off (--http-port 0)");
    return {};
  }
  const auto bind_error = [port] {
    return Err(fmt::format("binding the status page to port {}: {}", port, std::strerror(errno)));
  };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return bind_error();
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return bind_error();
  // The tunnel carries any inner source address from its far end: nothing that arrives
  // through it may reach the page, whatever address it claims, from the first SYN on. The
  // device made the interface before, so a page that cannot refuse it does not start.
  auto refusal = InterfaceRefusal::attach(fd.get(), {s.options.iface});
  if (!refusal) return Err(refusal.error());
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(fd.get(), 128) != 0)
    return bind_error();
  s.world.page_refusal = std::move(*refusal);
  auto context = std::make_shared<PortalContext>();
  context->status = s.status;
  context->state_dir = s.io.state_dir;
  context->flags = flags;
  if (auto started = local_server(s); !started)
    return Err(fmt::format("spawning the status page thread: {}", started.error()));
  s.local->listen(s.local->add_service(portal_service(std::move(context))), std::move(fd));
  ZQ_LOG(Info, kPortalTarget, "status page listening", {"port", port});
  return {};
}

// The control socket, only with --state-hook, --ctl or --ctl-account.
tl::expected<void, std::string> start_control(UpStart& s, const UpSeams& seams,
                                              const SettingsFlags& flags) {
  const cli::UpCommand& o = s.options;
  if (!o.state_hook && !o.ctl && !o.ctl_account) return {};
  if (auto r = secure_run_dir(s.run_dir); !r) return r;
  if (o.state_hook) {
    s.hook = std::make_shared<HookSlot>();
    auto spawned = spawn_state_hook_thread(*o.state_hook, *s.hook, s.io);
    if (!spawned) return Err(fmt::format("spawning the state hook thread: {}", spawned.error()));
    s.hook_thread = std::move(*spawned);
  }
  auto contract = std::make_shared<Contract>();
  contract->status_path = in_dir(s.run_dir, "status.json");
  contract->state_dir = s.io.state_dir;
  contract->status = s.status;
  contract->hook = s.hook;
  contract->pair_on_demand = o.pair == cli::PairMode::OnDemand;
  contract->account_only = o.ctl_account && !o.ctl;
  contract->remote_location_enabled = o.remote_location;
  {
    auto lock = lock_contract(*contract);
    contract->state.facts.desired_location = desired_location(o, s.io.state_dir);
    contract->state.facts.remote_allowed =
        remote_location_allowed(o.remote_location, s.io.state_dir);
    render_status(*contract, contract->state, s.io);
  }
  s.contract = contract;
  if (!o.ctl && !o.ctl_account) return {};
  CtlServerConfig config;
  config.iface = o.iface;
  config.dir = seams.socket_dir;
  config.settings = flags;
  if (auto started = local_server(s); !started)
    return Err(fmt::format("spawning the control socket thread: {}", started.error()));
  auto server = CtlServer::start(contract, std::move(config), s.io, s.local.get());
  if (!server) return Err(server.error());
  // The server logs "control socket listening" itself.
  s.ctl = std::move(*server);
  return {};
}

// The carrier memory and the registration record.
void open_memory(UpStart& s, int64_t now) {
  s.memory = new_memory_file(in_dir(s.io.state_dir, kCarrierMemoryFile));
  const std::optional<std::string> text = read_memory_file(*s.memory);
  s.world.own_line =
      strategy::own_book_line(strategy::load_book(text.value_or("")), static_cast<uint64_t>(now));
  s.world.memory = claim_memory_file(s.memory);
  s.registration =
      DeviceRegistration{s.options.platform, {}, in_dir(s.io.state_dir, kRegisteredMarkerFile)};
}

// Registration is retried until the book holds this device as registered.
void register_until_done(UpStart& s, CallContext& ctx, const AgentIo& io) {
  for (;;) {
    const RegistrationPassResult pass = registration_pass(ctx);
    if (pass.registered) break;
    const std::string text =
        fmt::format("registration failed, retrying in {}s: {}", pass.wait_s, pass.error);
    ZQ_LOG(Warn, kUpTarget, text);
    {
      std::lock_guard<std::mutex> lock(s.status->mu);
      s.status->facts.last_error = text;
    }
    io.sleep_secs(pass.wait_s);
  }
  s.registration_attempted = ctx.registration_attempted;
}

// The account's linked flag, unless this start registered the device (the service
// then has nothing to tell yet).
void first_account_query(UpStart& s, CallContext& ctx) {
  std::optional<Me> answer;
  if (!s.registration_attempted) {
    auto me = cp_call(ctx, kMePath, "{}");
    if (me && me->status == 200) answer = read_me(me->body);
  }
  {
    std::lock_guard<std::mutex> lock(s.status->mu);
    if (answer) s.status->facts.linked = answer->account.linked;
    s.status->facts.last_error.reset();
  }
  // Logged once the record is settled, so a reader who saw the line sees its effect.
  if (s.registration_attempted)
    ZQ_LOG(Info, kUpTarget, "first account query left to the loop: registered in this start");
  else
    ZQ_LOG(Info, kUpTarget, "first account query done", {"answered", answer.has_value()});
}

}  // namespace

UpStart::~UpStart() {
  // The carrier runtime drives the device: it ends before the device closes.
  world.qlink.stop();
  // Connections first, then the threads that serve them, then the device and the engine.
  if (local) local->stop();
  ctl.reset();
  if (hook) close_hook(*hook);
  if (hook_thread.joinable()) hook_thread.join();
  local.reset();
  contract.reset();
  device.reset();
  transport.reset();
  engine.reset();
}

std::string device_failure_text(const std::string& iface, const device::DeviceError& error) {
  using K = device::DeviceError::Kind;
  const bool no_tun =
      error.kind() == K::Socket || (error.kind() == K::IOCtl && error.os_error() != EBUSY);
  if (no_tun)
    return fmt::format("ne.host_unsupported reason=tun: creating {}: {}", iface, error.display());
  return fmt::format("creating {}: {}", iface, error.debug());
}

std::optional<int64_t> reapply_saved_session(SessionWorld& world, State& state,
                                             const std::string& state_dir, const std::string& iface,
                                             int64_t now, const SessionAppliers& appliers) {
  std::optional<cli::TunnelConfig> config = reapplicable_session(state, state_dir, now);
  if (!config) return std::nullopt;
  std::optional<std::string> hop = read_optional(in_dir(state_dir, kSessionHopFile));
  std::optional<json::Json> exit_hop = hop ? parse_hop(*hop) : std::nullopt;
  const bool applied = appliers.apply(world, iface, *config, std::move(exit_hop), now) &&
                       appliers.assign(world, iface, *config) && appliers.routes(iface, *config);
  if (!applied) {
    if (appliers.undo) appliers.undo(world, iface);
    // Forgotten, so that the session engine is not offered it to adopt: applying it again would
    // fail the same way, and the router would wait on it instead of connecting.
    state.session_expires = 0;
    persist_state(state, state_dir);
    return std::nullopt;
  }
  world.session_expires = state.session_expires;
  world.installed = std::move(config);
  world.hop_text = std::move(hop);
  ZQ_LOG(Info, kUpTarget,
         fmt::format("reapplied the last session from {} — still live, no reconnect needed",
                     kSessionConfFile),
         {"expires_at", state.session_expires});
  return state.session_expires;
}

SessionAppliers SessionAppliers::system(const AgentIo& io, std::string socket_dir, uint32_t mark) {
  SessionAppliers a;
  const std::string socket_dir_copy = socket_dir;
  a.apply = [&io, dir = std::move(socket_dir), mark](SessionWorld& world, const std::string& iface,
                                                     const cli::TunnelConfig& config,
                                                     std::optional<json::Json> hop, int64_t now) {
    // A reapply: no tcp-road credentials, no road list, no meet secret.
    QlinkStartOptions o;
    o.line = world.own_line;
    o.hop = std::move(hop);
    o.now = static_cast<uint64_t>(std::max<int64_t>(now, 0));
    o.memory = world.memory;
    o.mark = mark;
    o.apply.socket_dir = dir;
    return start_qlink(io, world.qlink, iface, config, std::move(o)).has_value();
  };
  a.assign = [](SessionWorld& world, const std::string& iface, const cli::TunnelConfig& config) {
    return interface_up(world, iface, config).has_value();
  };
  a.routes = [](const std::string& iface, const cli::TunnelConfig& config) {
    return cli::install_routes(iface, config.peers).has_value();
  };
  a.undo = [dir = socket_dir_copy](SessionWorld& world, const std::string& iface) {
    world.qlink.stop();
    (void)uapi::uapi_set(dir, iface, {"replace_peers=true"});
    (void)cli::run_ip({"link", "set", iface, "down"});
  };
  return a;
}

FetchedCatalog catalog_loop(const std::function<CatalogFetch()>& fetch, StatusRecord& status,
                            const AgentIo& io) {
  uint32_t attempt = 0;
  for (;;) {
    CatalogFetch got = fetch();
    if (!got) {
      catalog_retry_wait(attempt, status, got.error(), io);
    } else if (!got->has_value()) {
      catalog_retry_wait(attempt, status, "no acceptable catalog yet", io);
    } else {
      return std::move(**got);
    }
  }
}

ExecutorSlot new_executor_slot(const RouterSettings& settings, bool capture, const AgentIo& io) {
  ExecutorSlot slot{session::SessionEngine(session::SessionPolicy{}, true), std::nullopt,
                    client_version_number(), io.mono(), settings};
  if (capture) slot.capture = session::new_capture_ring(slot.version, io.random());
  return slot;
}

int64_t client_version_number() {
  return int64_t{service::client_version_part(0)} * 10'000 +
         int64_t{service::client_version_part(1)} * 100 + service::client_version_part(2);
}

tl::expected<void, std::string> run_up(const cli::UpCommand& options) {
  // The one place the agent takes the system's clocks and random source, kept for the life of
  // the process as the threads that read it are.
  static AgentIo io = system_agent_io();
  return run_up(options, io, UpSeams{});
}

namespace {

// Thrown by a start-up wait once the tunnel device has stopped (SIGINT, SIGTERM or its socket
// file removed): start-up ends there as the main loop would, and the device closes in order.
struct DeviceStoppedDuringStartup {};

// The start-up's waits after the device exists: they sleep in one-second slices and end once
// the device has stopped, since the catalog's back-off alone can last five minutes and a service
// manager kills what does not end soon after its SIGTERM (leaving the sockets behind).
AgentIo stoppable(const AgentIo& io, std::function<bool()> stopped) {
  AgentIo c = io;
  c.sleep = [inner = io.sleep, stopped = std::move(stopped)](Nanos d) {
    for (Nanos left = d;; left -= std::chrono::seconds(1)) {
      if (stopped()) throw DeviceStoppedDuringStartup{};
      if (left <= Nanos::zero()) return;
      inner(std::min<Nanos>(left, std::chrono::seconds(1)));
    }
  };
  return c;
}

// The device takes SIGINT and SIGTERM through a signal descriptor, which only sees them while
// every thread blocks them; threads inherit the mask, so it is set before the engine host starts
// its threads. Otherwise the kernel hands the signal to one of those threads and its default
// action ends the process with the sockets still in place.
void block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The first catalog, fetched until it comes, then the executor and every reader of the catalog.
void adopt_first_catalog(UpStart& s, const RouterSettings& settings, const AgentIo& io) {
  engine_host::DriverHandle& engine = *s.engine;
  FetchedCatalog fetched = catalog_loop(
      [&] { return fetch_catalog(engine, std::nullopt, io.wall_secs()); }, *s.status, io);
  accept_catalog(s.io.state_dir, *engine.driver, *s.status, fetched);
  s.world.executor.emplace(new_executor_slot(settings, s.options.capture_session, io));
  {
    std::lock_guard<std::mutex> lock(s.shared_catalog->mu);
    s.shared_catalog->catalog = fetched.catalog;
  }
  s.world.catalog_time = io.wall_secs();
  s.world.catalog = std::move(fetched.catalog);
  s.world.tick.doc_text = fetched.text;
  ++s.world.tick.doc_generation;
  std::lock_guard<std::mutex> lock(s.status->mu);
  s.status->facts.last_error.reset();
}

using GoOn = std::function<bool(int)>;

// What start-up waits for once the device, the page and the control socket stand: the memory and
// the saved session, a plausible clock, the catalog, the registration and the account's first
// answer. False when a test's hook ended start-up early.
bool settle_startup(UpStart& s, const UpSeams& seams, const AgentIo& io,
                    const RouterSettings& settings, const GoOn& go_on) {
  const cli::UpCommand& o = s.options;
  open_memory(s, io.wall_secs());
  reapply_saved_session(s.world, s.state, s.io.state_dir, o.iface, io.wall_secs(),
                        SessionAppliers::system(s.io, seams.socket_dir, o.fwmark));
  wait_for_clock(io);
  if (!go_on(kUpClockPlausible)) return false;
  adopt_first_catalog(s, settings, io);
  if (!go_on(kUpCatalogTaken)) return false;
  CallContext ctx{
      *s.key, s.registration, linked_setter(s.status), o.pair == cli::PairMode::OnDemand, false,
      s.io};
  register_until_done(s, ctx, io);
  first_account_query(s, ctx);
  return go_on(kUpAccountRead);
}

}  // namespace

tl::expected<void, std::string> run_up(const cli::UpCommand& o, AgentIo& io, UpSeams seams) {
  if (o.http_selftest) return http_selftest(*o.http_selftest, o.fwmark);

  // Completed before anything reads it.
  io.state_dir = o.state;
  auto owned = std::make_unique<UpStart>(io);
  UpStart& s = *owned;
  s.options = o;
  s.run_dir = run_dir(o);
  const GoOn go_on = [&](int step) { return !seams.after_step || seams.after_step(step, s); };

  // The state directory holds machine.key: nobody else may look inside.
  if (auto r = create_dir(s.io.state_dir, 0700); !r) return Err(r.error());
  remove_leftover_hold_files(s.io.state_dir);
  if (auto r = create_dir(s.run_dir, 0755); !r) return Err(r.error());
  s.page_url = status_page_url(o.http_port);
  auto settings = load_identity(s);
  if (!settings) return Err(settings.error());
  if (!go_on(kUpIdentityLoaded)) return {};
  block_stop_signals();
  start_engine(s);
  io.transport = s.transport.get();
  if (auto r = create_device(s, seams); !r) return r;
  device::Device* dev = s.device ? s.device->device().get() : nullptr;
  // The start-up's own copy, made once the io is whole: its sleeps end early once the device
  // stops.
  const AgentIo startup_io =
      dev ? stoppable(io, [dev] { return device::device_stopping(*dev); }) : io;
  if (o.mesh)
    return Err(std::string("--mesh: this build has no mesh, rebuild with --features mesh"));
  if (!go_on(kUpDeviceMade)) return {};
  const SettingsFlags flags = SettingsFlags::of(o);
  if (auto r = start_status_page(s, flags); !r) return r;
  if (auto r = start_control(s, seams, flags); !r) return r;
  if (!go_on(kUpLocalServersUp)) return {};
  try {
    // A stop also ends the engine host, so that a control-plane call in flight (a catalog fetch
    // may wait out its 20 s deadline) returns at once and the next wait ends start-up.
    const DeviceStopWatch watch(
        s.io,
        dev ? std::function<bool()>([dev] { return device::device_stopping(*dev); }) : nullptr,
        [engine = s.engine.get()] {
          if (engine) engine_host::shutdown_driver(*engine);
        });
    if (!settle_startup(s, seams, startup_io, *settings, go_on)) return {};
  } catch (const DeviceStoppedDuringStartup&) {
    ZQ_LOG(Info, kUpTarget, "the tunnel device stopped during start-up: exiting");
    return {};
  }
  return seams.main_loop ? seams.main_loop(s) : run_main_loop(s, seams.socket_dir);
}

}  // namespace zq::agent
