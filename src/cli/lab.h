// `zq qlink`: a test bench, left out of the usage text. It brings up a tunnel from a configuration
// file as `zq run` does, takes the exit peer named by a hop document off its direct endpoints
// and reaches it through the carrier runtime, as the router agent does after a connect answer.
// With --renew-dir it replaces its configuration every --renew-every seconds from the files
// "renew-1.conf", "renew-2.conf", ... until the first one that is missing, to rehearse session
// renewals.
//
// The mode never runs a hook: PreUp and PostUp of the configuration and of every renewal file
// are left alone. It ends with success once the device stops (SIGINT, SIGTERM, the socket file
// removed), also while it waits for the next renewal; every failure ends it with its text, the
// device closed and the runtime stopped.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "base/json.h"
#include "device/record/device.h"

namespace zq::cli {

struct LabOptions {
  std::string iface;
  std::string config;
  std::string hop;
  // One strategy book line: the carrier memory when there is no memory file.
  std::optional<std::string> memory;
  // The runtime's persisted memory, written only through the carrier memory writer.
  std::optional<std::string> memory_file;
  bool always_two = false;
  // The runtime is not started and the endpoints stay as configured.
  bool no_qlink = false;
  std::optional<std::string> exit_route;
  std::optional<std::string> renew_dir;
  std::optional<uint64_t> renew_every;  // seconds, above 0
  uint32_t threads = 1;
  // URL-safe base64 without padding (trailing "=" removed), checked to decode; the key to 32
  // bytes.
  std::optional<std::string> tcp_ticket;
  std::optional<std::string> tcp_sk_pub;
};

// The words after "qlink". A later repetition of an option replaces the earlier value. Errors:
// "{} needs a value", "--renew-every wants a positive number", "--replan-at wants a number of
// seconds", "--threads wants a number", "not base64url", "unknown flag {}" (also for
// "--pq-two-hops"); then, in this order, "{} is required" (--iface, --config, --hop),
// "--tcp-ticket and --tcp-sk-pub go together", "--tcp-sk-pub is not 32 bytes", "--renew-dir and
// --renew-every go together", "--replan-hop and --replan-at go together" or "--replan-*: this
// build has no qlink-lab", "--carrier-lab-secret and --carrier-lab-ca go together" or
// "--carrier-lab-*: this build has no carrier-lab", and the interface name check.
tl::expected<LabOptions, std::string> parse_lab_options(std::span<const std::string> words);

// A running carrier runtime; only the carrier side knows what it holds.
class LabRuntime {
 public:
  virtual ~LabRuntime() = default;
};

// The carrier runtime as the lab mode reaches it; `main` fills it from the carrier and the agent,
// which this folder does not see.
struct LabCarrier {
  // The exit hop's public key from the hop document; the error is the hop error's debug name.
  std::function<tl::expected<std::array<uint8_t, 32>, std::string>(const json::Json& hop)> hop_key;
  // A running runtime, none (--no-qlink), or an error text. `mark` is the configuration's FwMark,
  // 0 for none.
  std::function<tl::expected<std::unique_ptr<LabRuntime>, std::string>(
      const LabOptions& options, std::shared_ptr<device::Device> device, uint32_t mark,
      const json::Json& hop)>
      start;
  // Its threads have ended on return.
  std::function<void(std::unique_ptr<LabRuntime>)> stop;
};

// The whole mode over the words after "qlink"; returns once the device has stopped and is closed.
tl::expected<void, std::string> run_lab(std::span<const std::string> words,
                                        const LabCarrier& carrier);

}  // namespace zq::cli
