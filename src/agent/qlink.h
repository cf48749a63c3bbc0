// Starting the carrier runtime for a session's exit hop. The exit peer must not be dialled by the
// tunnel itself while the runtime carries its datagrams, so its direct endpoints are taken out of
// the configuration before the runtime starts; whenever a step fails the plain configuration goes
// back over UAPI, so a session is never left without a path.
//
// All of this runs on the agent's main thread (the lab mode's on its own); the runtime's threads
// start inside the launch and meet the agent only through the host hooks (qlink_hooks.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "agent/agent_io.h"
#include "agent/connect.h"
#include "agent/memory_file.h"
#include "agent/qlink_slot.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/socket_address.h"
#include "carrier/host_hooks.h"
#include "carrier/qlink_runtime.h"
#include "cli/config_file.h"
#include "cli/config_to_uapi.h"
#include "cli/lab.h"
#include "device/record/device.h"
#include "strategy/book_line.h"

namespace zq::agent {

// What a caller hands start_qlink beside the configuration; consumed by it.
struct QlinkStartOptions {
  // The tcp roads' ticket and key; none on a reapply.
  std::optional<TcpRoadCredentials> tcp;
  // Addresses for the runtime's road I/O; none to gather them from the configuration.
  std::optional<std::vector<SocketAddr>> roads;
  // The name the memory book files place samples under.
  std::string place;
  uint8_t flag_a = 0;
  uint8_t flag_b = 0;
  strategy::BookLine line;
  std::optional<json::Json> hop;
  uint64_t now = 0;  // wall clock, seconds
  std::optional<MemoryClaim> memory;
  uint32_t mark = 0;
  // The secret the connect request was made with; none on a reapply.
  std::optional<SecretBytes> meet_secret;
  // How the configurations reach the device.
  cli::ApplyOptions apply = cli::ApplyOptions::defaults();
};

// The host's half of the runtime start.
struct QlinkHostHooks {
  std::vector<SocketAddr> roads;
  carrier::PersistPlaceSample persist_place_sample;
  uint8_t flag_a = 0;
  uint8_t flag_b = 0;
  std::optional<device::roads::ProbeAddresses> inner_probe;
};

struct QlinkLaunch {
  std::optional<TcpRoadCredentials> tcp;
  std::optional<SecretBytes> meet_secret;
  std::shared_ptr<device::Device> device;
  json::Json hop;
  strategy::BookLine line;
  uint64_t now = 0;
  std::optional<MemoryClaim> memory;
  uint32_t mark = 0;
};

// Stops the slot's runtime, then: the plain configuration when there is no device or no hop; the
// configuration without the exit peer's endpoints and a new runtime in the slot; the plain one
// again when the hop does not parse, names no peer of the configuration or the launch fails (each
// a success for the caller, with a WARN where it matters). An error only when the configuration
// that was meant to be in place could not be applied. The runtime's hooks read `io`'s clock.
tl::expected<void, std::string> start_qlink(const AgentIo& io, QlinkSlot& slot,
                                            const std::string& iface,
                                            const cli::TunnelConfig& config,
                                            QlinkStartOptions options);

// The road trust, the runtime options and the start. Errors "qlink roads: {}" and "qlink: {}".
tl::expected<carrier::QlinkRuntime, std::string> launch_qlink_runtime(const AgentIo& io,
                                                                      QlinkLaunch launch,
                                                                      QlinkHostHooks hooks);

// The preset network key := fnv1a64("wired"); the transports flag := whether the accepted catalog
// names road evidence.
void set_qlink_process_defaults();

// The lab mode's runtime: none with --no-qlink (INFO "qlink runtime: off (--no-qlink)").
tl::expected<std::optional<carrier::QlinkRuntime>, std::string> start_qlink_for_run(
    const AgentIo& io, const cli::LabOptions& options, std::shared_ptr<device::Device> device,
    std::optional<uint32_t> mark, const json::Json& hop);

// {"hop": hop} as compact text, without the "tickets" of any endpoint object.
std::string hop_json_without_tickets(const json::Json& hop);

struct HopsDocument {
  json::Json document;
  json::Json exit;
};
// The whole document and its exit hop; none when the text is not JSON or has no exit hop.
std::optional<HopsDocument> parse_hops_json(std::string_view text);

// The inner probe of the first interface address inside 100.64.0.0/10: that address to
// 100.64.0.53; none without one.
std::optional<device::roads::ProbeAddresses> inner_probe_of(const cli::TunnelConfig& config);
// The same for one address text "a.b.c.d/len" (a missing "/len" counts as "/32").
std::optional<std::array<uint8_t, 4>> inner_probe_source(std::string_view address);
// The endpoints of transit peers and every relay endpoint that are socket addresses, in peer
// order.
std::vector<SocketAddr> gather_road_addresses(const cli::TunnelConfig& config);

}  // namespace zq::agent
