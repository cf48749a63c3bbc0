/*
 * Starts and stops the carrier runtime for a session and for the lab mode. start_qlink stops the
 * slot's runtime, applies the configuration without the exit peer's endpoints, builds host hooks
 * and passes a QlinkLaunch to launch_qlink_runtime. That function turns road trust into options
 * through runtime_options and starts through start_runtime. Every failure after the stop that is
 * not a UAPI error reapplies the unchanged configuration. start_qlink_for_run follows the same
 * options-and-start path with command-line credentials and no host hooks.
 */
#include "agent/qlink.h"

#include <utility>

#include "agent/agent_io.h"
#include "agent/catalog.h"
#include "agent/exec.h"
#include "agent/log_targets.h"
#include "agent/qlink_hooks.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/fnv1a64.h"
#include "base/log.h"
#include "carrier/hop.h"
#include "device/runtime/device_io.h"
#include "strategy/memory_book.h"

namespace zq::agent {

namespace {

// The inner probe goes from the tunnel's own shared-space address to the exit's resolver.
constexpr std::array<uint8_t, 4> kInnerProbeDestination{100, 64, 0, 53};

using Err = tl::unexpected<std::string>;

// The IPv6-verdict and UDP-mark persistence hooks are set only when a memory claim exists; without
// one the runtime files nothing. The session path passes no_tcp as false and the lab path passes
// its always_two option.
carrier::QlinkOptions runtime_options(const AgentIo& io, RoadTrust trust,
                                      std::optional<SecretBytes> meet_secret,
                                      std::shared_ptr<device::Device> device,
                                      const std::optional<MemoryClaim>& memory, bool no_tcp) {
  carrier::QlinkOptions o;
  o.dial.tls = std::move(trust.tls);
  if (trust.tcp) {
    const SecretBytes& t = trust.tcp->ticket;
    o.dial.ticket.emplace(std::string_view(reinterpret_cast<const char*>(t.data()), t.size()));
    o.dial.ticket_key.emplace(trust.tcp->key);
  }
  o.dial.tcp_connect_hook = std::move(trust.dial_tcp_hook);
  o.dial.resolve_hook = std::move(trust.resolve_hook);
  o.held = std::move(meet_secret);
  o.device = std::move(device);
  // The agent's, the lab's and the probe's devices all run on the kernel's sockets.
  o.io = &device::kernel_io();
  if (memory) {
    o.persist_ipv6_verdict = persist_ipv6_verdict(*memory, io);
    o.persist_udp_mark = persist_udp_mark(*memory, io);
  }
  o.no_tcp = no_tcp;
  return o;
}

carrier::QlinkLinkOptions link_options(QlinkHostHooks hooks) {
  carrier::QlinkLinkOptions link;
  link.relays = std::move(hooks.roads);
  link.persist_place_sample = std::move(hooks.persist_place_sample);
  link.watch_switch1 = hooks.flag_a;
  link.watch_switch2 = hooks.flag_b;
  link.probe_target = hooks.inner_probe;
  return link;
}

tl::expected<carrier::QlinkRuntime, std::string> start_runtime(const json::Json& hop,
                                                               const strategy::BookLine& line,
                                                               uint64_t now,
                                                               carrier::QlinkOptions options,
                                                               QlinkHostHooks hooks) {
  set_qlink_process_defaults();
  auto runtime =
      carrier::start_qlink_runtime(hop, line, now, std::move(options), link_options(hooks));
  if (!runtime) return Err("qlink: " + carrier::qlink_start_error_debug(runtime.error()));
  return std::move(*runtime);
}

// The lab's credentials, decoded as the command line checked them.
tl::expected<std::optional<TcpRoadCredentials>, std::string> lab_credentials(
    const cli::LabOptions& o) {
  if (!o.tcp_ticket || !o.tcp_sk_pub) return std::nullopt;
  auto ticket = base64url_decode(*o.tcp_ticket);
  auto key = base64url_decode(*o.tcp_sk_pub);
  // The decoded buffers hold key material, so every return after decoding wipes whichever buffers
  // decoded. That includes the success path, once the bytes sit in the secret types.
  const auto wipe = [&] {
    if (ticket) secure_wipe(ticket->data(), ticket->size());
    if (key) secure_wipe(key->data(), key->size());
  };
  if (!ticket || !key) {
    wipe();
    return Err(std::string("not base64url"));
  }
  // The key becomes a Secret<32> over a fixed-extent span, so anything other than exactly 32
  // bytes, e.g. a 31-byte decode, is refused here.
  if (key->size() != 32) {
    wipe();
    return Err(std::string("--tcp-sk-pub is not 32 bytes"));
  }
  TcpRoadCredentials c{SecretBytes(std::span<const uint8_t>(*ticket)),
                       Secret<32>(std::span<const uint8_t, 32>(key->data(), 32))};
  wipe();
  return c;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// The optional is emptied before stop_qlink_runtime runs, so a second stop() finds nothing and
// returns.
void QlinkSlot::stop() {
  if (!runtime) return;
  carrier::QlinkRuntime running = std::move(*runtime);
  runtime.reset();
  carrier::stop_qlink_runtime(std::move(running));
}

std::optional<std::array<uint8_t, 4>> inner_probe_source(std::string_view address) {
  std::string_view ip = address;
  std::string_view len = "32";
  if (const size_t slash = address.find('/'); slash != std::string_view::npos) {
    ip = address.substr(0, slash);
    len = address.substr(slash + 1);
  }
  if (!len.empty() && len.front() == '+') len.remove_prefix(1);
  if (!all_digits(len) || len.size() > 3 || std::stoul(std::string(len)) > 255) return std::nullopt;
  const std::optional<IpAddress> parsed = IpAddress::parse(ip);
  if (!parsed || parsed->v6) return std::nullopt;
  // 100.64.0.0/10: the shared address space the service numbers tunnels from.
  if ((parsed->v4_host() & 0xFFC00000u) != 0x64400000u) return std::nullopt;
  return std::array<uint8_t, 4>{parsed->bytes[0], parsed->bytes[1], parsed->bytes[2],
                                parsed->bytes[3]};
}

// Interface addresses are tried in configuration order and the first one inside the block wins;
// the destination is always the fixed resolver address.
std::optional<device::roads::ProbeAddresses> inner_probe_of(const cli::TunnelConfig& config) {
  if (!config.addresses.given()) return std::nullopt;
  for (const IpPrefix& p : config.addresses.value) {
    if (auto source = inner_probe_source(p.to_string()))
      return device::roads::ProbeAddresses{*source, kInnerProbeDestination};
  }
  return std::nullopt;
}

// A peer's endpoint counts only when it is marked transit, while its relay endpoint counts
// regardless. Endpoints held as any other variant alternative are skipped.
std::vector<SocketAddr> gather_road_addresses(const cli::TunnelConfig& config) {
  std::vector<SocketAddr> out;
  for (const cli::PeerConfig& peer : config.peers) {
    if (peer.endpoint_is_transit && peer.endpoint) {
      if (const auto* a = std::get_if<SocketAddr>(&*peer.endpoint)) out.push_back(*a);
    }
    if (peer.relay_endpoint) {
      if (const auto* a = std::get_if<SocketAddr>(&*peer.relay_endpoint)) out.push_back(*a);
    }
  }
  return out;
}

tl::expected<void, std::string> start_qlink(const AgentIo& io, QlinkSlot& slot,
                                            const std::string& iface,
                                            const cli::TunnelConfig& config,
                                            QlinkStartOptions options) {
  // A new session always starts from no runtime.
  slot.stop();
  // Each fallback reapplies the caller's configuration with the exit peer's endpoints intact.
  const auto plain = [&] { return cli::apply_config_over_uapi(iface, config, options.apply); };
  if (!slot.device || !options.hop) return plain();

  auto hop = carrier::parse_qlink_hop(*options.hop, options.now);
  if (!hop) {
    ZQ_LOG(Warn, kQlinkTarget, "qlink: the exit hop did not parse; staying on the plain path");
    return plain();
  }
  cli::TunnelConfig carried = config;
  // This fails when no peer has the hop's public key, which leaves nothing for the runtime to
  // carry.
  if (!cli::clear_peer_endpoints(carried.peers, hop->public_key)) return plain();
  // This error is returned rather than answered with the plain path, because this configuration
  // was the one meant to be in place.
  if (auto r = cli::apply_config_over_uapi(iface, carried, options.apply); !r) return r;

  QlinkHostHooks hooks;
  hooks.inner_probe = inner_probe_of(config);
  // Place persistence and the flags need both a memory claim and road addresses. Roads that are
  // absent, or given as an empty list, are gathered from the configuration below.
  if (options.memory && options.roads) {
    hooks.persist_place_sample = persist_place_sample(options.place, *options.memory, io);
    hooks.flag_a = options.flag_a;
    hooks.flag_b = options.flag_b;
    hooks.roads = std::move(*options.roads);
  }
  if (hooks.roads.empty()) hooks.roads = gather_road_addresses(config);

  QlinkLaunch launch{std::move(options.tcp),
                     std::move(options.meet_secret),
                     slot.device,
                     std::move(*options.hop),
                     std::move(options.line),
                     options.now,
                     std::move(options.memory),
                     options.mark};
  auto runtime = launch_qlink_runtime(io, std::move(launch), std::move(hooks));
  if (!runtime) {
    ZQ_LOG(Warn, kQlinkTarget, "qlink did not start; staying on the plain path",
           {"error", runtime.error()});
    return plain();
  }
  slot.runtime.emplace(std::move(*runtime));
  return {};
}

tl::expected<carrier::QlinkRuntime, std::string> launch_qlink_runtime(const AgentIo& io,
                                                                      QlinkLaunch launch,
                                                                      QlinkHostHooks hooks) {
  auto trust = road_trust(launch.mark, std::move(launch.tcp));
  if (!trust) return Err("qlink roads: " + trust.error());
  carrier::QlinkOptions options =
      runtime_options(io, std::move(*trust), std::move(launch.meet_secret),
                      std::move(launch.device), launch.memory, false);
  return start_runtime(launch.hop, launch.line, launch.now, std::move(options), std::move(hooks));
}

void set_qlink_process_defaults() {
  carrier::set_preset_network_key(fnv1a64(std::string_view("wired")));
  carrier::set_transports_flag(road_evidence_listed());
}

tl::expected<std::optional<carrier::QlinkRuntime>, std::string> start_qlink_for_run(
    const AgentIo& io, const cli::LabOptions& options, std::shared_ptr<device::Device> device,
    std::optional<uint32_t> mark, const json::Json& hop) {
  if (options.no_qlink) {
    ZQ_LOG(Info, kQlinkTarget, "qlink runtime: off (--no-qlink)");
    return std::nullopt;
  }
  auto tcp = lab_credentials(options);
  if (!tcp) return Err("qlink roads: " + tcp.error());
  // A missing mark becomes 0, which the dial hooks treat as no mark.
  auto trust = road_trust(mark.value_or(0), std::move(*tcp));
  if (!trust) return Err("qlink roads: " + trust.error());

  const uint64_t now = io.unix_secs_now();
  std::optional<MemoryClaim> memory;
  strategy::BookLine line;
  // A non-empty file path claims the file and reads the line from it, which also turns on the
  // persistence hooks in runtime_options. Otherwise the line is parsed from the --memory text.
  if (options.memory_file && !options.memory_file->empty()) {
    memory = claim_memory_file(new_memory_file(*options.memory_file));
    line = load_carrier_memory(*memory->file, now);
  } else {
    line = strategy::parse_book_line(options.memory.value_or(""));
  }
  carrier::QlinkOptions runtime = runtime_options(io, std::move(*trust), std::nullopt,
                                                  std::move(device), memory, options.always_two);
  // Default host hooks: the lab runtime gets no roads, no place persistence, no flags and no inner
  // probe.
  auto started = start_runtime(hop, line, now, std::move(runtime), QlinkHostHooks{});
  if (!started) return Err(started.error());
  return std::optional<carrier::QlinkRuntime>(std::move(*started));
}

std::string hop_json_without_tickets(const json::Json& hop) {
  // Only the copy is edited. Example: {"endpoints":[{"kind":"udp","tickets":[...]}]} becomes
  // {"hop":{"endpoints":[{"kind":"udp"}]}}, and a non-object hop is wrapped as it is.
  json::Json copy = hop;
  if (copy.is_object()) {
    const auto endpoints = copy.find("endpoints");
    if (endpoints != copy.end() && endpoints->is_array()) {
      for (json::Json& e : *endpoints)
        if (e.is_object()) e.erase("tickets");
    }
  }
  json::Json wrapped = json::Json::object();
  wrapped["hop"] = std::move(copy);
  return json::dump_line(wrapped);
}

std::optional<HopsDocument> parse_hops_json(std::string_view text) {
  // The text is parsed twice, whole for the document and by parse_hops for the exit, and both
  // parses must succeed.
  auto document = json::parse(text);
  if (!document) return std::nullopt;
  std::optional<json::Json> exit = parse_hops(text);
  if (!exit) return std::nullopt;
  return HopsDocument{std::move(*document), std::move(*exit)};
}

}  // namespace zq::agent
