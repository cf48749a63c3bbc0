/*
 * Runs the lab mode's tunnel. parse_lab_options turns the words after "qlink" into LabOptions.
 * run_lab reads the configuration and the hop, and unless --no-qlink gives the peers and the hop's
 * key to clear_peer_endpoints, which must find the hop's exit among them. It then creates the
 * device and runs its set-up steps in order: UAPI configuration, an optional exit-route hop chain,
 * carrier start, addresses and routes. With --renew-dir it then applies renew-1.conf, renew-2.conf
 * and so on, one every --renew-every seconds, until a file is missing or the device stops.
 * CarrierSlot holds the single carrier runtime.
 */
#include "cli/lab.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "base/secret.h"
#include "cli/config_file.h"
#include "cli/config_to_uapi.h"
#include "cli/iface_setup.h"
#include "cli/log_targets.h"
#include "cli/run.h"
#include "cli/setconf.h"
#include "device/device_handle.h"
#include "uapi/value_types.h"

namespace zq::cli {

namespace {

using Error = tl::unexpected<std::string>;

// How often the wait between renewals looks at the device: a stop ends the wait within this.
constexpr auto kStopPoll = std::chrono::milliseconds(100);

// The value as decoded, trailing "=" removed first; the decoded bytes are wiped.
std::optional<std::string> base64url_text(std::string value, size_t* decoded_size = nullptr) {
  while (!value.empty() && value.back() == '=') value.pop_back();
  // Decoding only checks the text. The value returned is the stripped text, not the bytes:
  // "AAAA==" returns "AAAA" and, when a size is asked for, a decoded size of 3.
  auto bytes = base64url_decode(value);
  if (!bytes) return std::nullopt;
  if (decoded_size != nullptr) *decoded_size = bytes->size();
  // Only the byte count is kept, so the decoded bytes are wiped before their buffer is freed.
  secure_wipe(bytes->data(), bytes->size());
  return value;
}

// Options the parser reads but this build refuses once every option is in.
struct Refused {
  // Held only so that their pairing can be checked and the refusal given.
  std::optional<std::string> replan_hop, replan_at, lab_secret, lab_ca;
};

// A pair given together or not at all; both given: `both` (none for no error).
std::optional<std::string> pair_error(bool a, bool b, std::string_view first,
                                      std::string_view second,
                                      std::optional<std::string> both = std::nullopt) {
  // Example: --renew-dir alone gives "--renew-dir and --renew-every go together". When both are
  // given the result is `both`, which is nullopt unless the caller passes a refusal text.
  if (a != b) return fmt::format("{} and {} go together", first, second);
  if (a && b) return both;
  return std::nullopt;
}

// The running runtime, stopped before the device goes on every path.
class CarrierSlot {
 public:
  explicit CarrierSlot(const LabCarrier& carrier) : carrier_(carrier) {}
  CarrierSlot(const CarrierSlot&) = delete;
  CarrierSlot& operator=(const CarrierSlot&) = delete;
  ~CarrierSlot() { stop(); }

  tl::expected<void, std::string> start(const LabOptions& options,
                                        const std::shared_ptr<device::Device>& device,
                                        const TunnelConfig& config, const json::Json& hop) {
    // When the mark is not on, the carrier gets 0.
    const uint32_t mark = config.fwmark.on() ? config.fwmark.value : 0;
    auto started = carrier_.start(options, device, mark, hop);
    if (!started) return Error(started.error());
    // Assigned only after a successful start, so a failed start leaves the slot empty and stop()
    // then does nothing.
    running_ = std::move(*started);
    return {};
  }
  void stop() {
    // Moving the runtime out empties the slot, so a second stop, including the one in the
    // destructor, does nothing.
    if (running_) carrier_.stop(std::move(running_));
  }

 private:
  // A reference, so the carrier must outlive the slot.
  const LabCarrier& carrier_;
  std::unique_ptr<LabRuntime> running_;
};

struct LoadedHop {
  json::Json document;
  std::array<uint8_t, 32> key{};
};

tl::expected<std::array<uint8_t, 32>, std::string> hop_key(const LabCarrier& carrier,
                                                           const json::Json& hop) {
  // Errors are prefixed "the hop: " so that they can be told apart from configuration errors.
  auto key = carrier.hop_key(hop);
  if (!key) return Error(fmt::format("the hop: {}", key.error()));
  return *key;
}

tl::expected<LoadedHop, std::string> load_hop(const std::string& path, const LabCarrier& carrier) {
  // Stops at the first failing stage: reading, then JSON parsing, then deriving the hop key. A
  // parse error names the path.
  auto text = read_config_text(path);
  if (!text) return Error(text.error());
  auto document = json::parse(*text);
  if (!document) return Error(fmt::format("parsing {}: {}", path, document.error()));
  auto key = hop_key(carrier, *document);
  if (!key) return Error(key.error());
  return LoadedHop{std::move(*document), *key};
}

// True when the device stopped before `seconds` passed.
bool stopped_while_waiting(const CommandDevice& dev, uint64_t seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Checks for a stop before each sleep and never sleeps longer than kStopPoll, so a one-second
  // wait is about ten naps and a stop is seen within one of them.
  while (!dev.stopping()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, kStopPoll));
  }
  return true;
}

// The renewals of --renew-dir until the first missing file or the device's stop.
tl::expected<void, std::string> renew(const LabOptions& options, const LabCarrier& carrier,
                                      CommandDevice& dev, CarrierSlot& slot,
                                      const json::Json& hop) {
  // n counts renewal files from 1. Each round waits first, so renew-1.conf is read only after the
  // first full interval.
  for (uint64_t n = 1;; ++n) {
    if (stopped_while_waiting(dev, *options.renew_every)) return {};
    const std::string path =
        (std::filesystem::path(*options.renew_dir) / fmt::format("renew-{}.conf", n)).string();
    std::error_code ec;
    // A missing file ends the renewals with success. If the existence test itself fails (ec set),
    // it returns false and is treated as missing too.
    if (!std::filesystem::exists(path, ec)) return {};

    auto config = read_tunnel_config(path);
    if (!config) return Error(config.error());
    // The hop key is derived again each round from the same hop document.
    auto key = hop_key(carrier, hop);
    if (!key) return Error(key.error());
    if (!options.no_qlink && !clear_peer_endpoints(config->peers, *key))
      return Error(std::string("the hop's exit is not a [Peer] in the renewed config"));

    // The peer has no roads until the new runtime is up: at most one runtime runs at a time.
    slot.stop();
    auto done = dev.run_steps({
        [&] { return apply_config_over_uapi(options.iface, *config); },
        [&] { return slot.start(options, dev.shared(), *config, hop); },
        [&] { return address_interface(options.iface, *config); },
        [&]() -> tl::expected<void, std::string> {
          // The result of install_routes is dropped: its refusals are logged inside it and do not
          // fail the step. The device's stop check lets a stop skip the batch.
          install_routes(options.iface, config->peers, system_runner(), system_resolver(),
                         dev.stop_check());
          return {};
        },
    });
    if (!done) return Error(done.error());
    // A false result from run_steps ends the renewals without error, just as a stop does.
    if (!*done) return {};
    ZQ_LOG(Info, kQlinkLog, "qlink lab: renewed", {"n", n});
  }
}

}  // namespace

tl::expected<LabOptions, std::string> parse_lab_options(std::span<const std::string> words) {
  LabOptions o;
  Refused refused;
  std::optional<std::string> iface, config, hop;
  const std::map<std::string_view, std::optional<std::string>*> texts{
      {"--iface", &iface},
      {"--config", &config},
      {"--hop", &hop},
      {"--memory", &o.memory},
      {"--memory-file", &o.memory_file},
      {"--exit-route", &o.exit_route},
      {"--renew-dir", &o.renew_dir},
      {"--replan-hop", &refused.replan_hop},
      {"--carrier-lab-secret", &refused.lab_secret},
      {"--carrier-lab-ca", &refused.lab_ca},
  };
  // The flags that need a value: those stored as text through the map, plus the five that are
  // parsed or checked below.
  const auto takes_value = [&](std::string_view w) {
    return texts.contains(w) || w == "--renew-every" || w == "--replan-at" || w == "--threads" ||
           w == "--tcp-ticket" || w == "--tcp-sk-pub";
  };
  size_t key_size = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--always-two") {
      o.always_two = true;
      continue;
    }
    if (w == "--no-qlink") {
      o.no_qlink = true;
      continue;
    }
    // Any word other than the two switches must be a flag that takes a value. A flag given twice
    // keeps its last value.
    if (!takes_value(w)) return Error(fmt::format("unknown flag {}", w));
    if (i + 1 >= words.size()) return Error(fmt::format("{} needs a value", w));
    const std::string& value = words[++i];
    if (auto t = texts.find(w); t != texts.end()) {
      *t->second = value;
    } else if (w == "--renew-every") {
      // A zero interval is refused.
      const auto n = uapi::parse_decimal(value, std::numeric_limits<uint64_t>::max());
      if (!n || *n == 0) return Error(std::string("--renew-every wants a positive number"));
      o.renew_every = *n;
    } else if (w == "--replan-at") {
      if (!uapi::parse_decimal(value, std::numeric_limits<uint64_t>::max()))
        return Error(std::string("--replan-at wants a number of seconds"));
      // Checked as a number but kept as text, since it only takes part in the refusal below.
      refused.replan_at = value;
    } else if (w == "--threads") {
      const auto n = uapi::parse_decimal(value, std::numeric_limits<uint32_t>::max());
      if (!n) return Error(std::string("--threads wants a number"));
      // The cast cannot lose anything, because the parse caps the value at the uint32 maximum.
      o.threads = static_cast<uint32_t>(*n);
    } else {
      // Only --tcp-ticket and --tcp-sk-pub get here, and only the key records its decoded size,
      // for the 32-byte check below.
      const bool is_key = w == "--tcp-sk-pub";
      auto text = base64url_text(value, is_key ? &key_size : nullptr);
      if (!text) return Error(std::string("not base64url"));
      (is_key ? o.tcp_sk_pub : o.tcp_ticket) = std::move(*text);
    }
  }

  // Required flags are checked only after every word is read, so an unknown flag or a bad value is
  // reported first.
  for (const auto& [name, value] :
       {std::pair{"--iface", &iface}, std::pair{"--config", &config}, std::pair{"--hop", &hop}}) {
    if (!*value) return Error(fmt::format("{} is required", name));
  }
  o.iface = std::move(*iface);
  o.config = std::move(*config);
  o.hop = std::move(*hop);
  if (o.tcp_ticket.has_value() != o.tcp_sk_pub.has_value())
    return Error(std::string("--tcp-ticket and --tcp-sk-pub go together"));
  if (o.tcp_sk_pub && key_size != 32) return Error(std::string("--tcp-sk-pub is not 32 bytes"));
  if (auto e = pair_error(o.renew_dir.has_value(), o.renew_every.has_value(), "--renew-dir",
                          "--renew-every"))
    return Error(*e);
  // Any use of a refused option fails: one of the pair alone gives the "go together" error, and
  // both together give the refusal.
  if (auto e = pair_error(refused.replan_hop.has_value(), refused.replan_at.has_value(),
                          "--replan-hop", "--replan-at", "--replan-*: this build has no qlink-lab"))
    return Error(*e);
  if (auto e = pair_error(refused.lab_secret.has_value(), refused.lab_ca.has_value(),
                          "--carrier-lab-secret", "--carrier-lab-ca",
                          "--carrier-lab-*: this build has no carrier-lab"))
    return Error(*e);
  // The name becomes part of the socket path.
  if (!is_valid_interface_name(o.iface)) return Error(invalid_interface_name_error(o.iface));
  return o;
}

tl::expected<void, std::string> run_lab(std::span<const std::string> words,
                                        const LabCarrier& carrier) {
  auto parsed = parse_lab_options(words);
  if (!parsed) return Error(parsed.error());
  const LabOptions& options = *parsed;

  // Nothing is created for a configuration or hop that does not read, or a hop whose exit
  // the configuration does not name.
  auto config = read_tunnel_config(options.config);
  if (!config) return Error(config.error());
  auto hop = load_hop(options.hop, carrier);
  if (!hop) return Error(hop.error());
  if (!options.no_qlink && !clear_peer_endpoints(config->peers, hop->key))
    return Error(std::string("the hop's exit is not a [Peer] in the config"));

  // The slot is declared after the device, so the runtime stops before the device closes.
  auto created = CommandDevice::create(options.iface, options.threads);
  if (!created) return Error(created.error());
  CommandDevice& dev = **created;
  CarrierSlot slot(carrier);
  const std::string& iface = options.iface;
  // The steps run in order. The carrier starts after the configuration and the hop chain are
  // applied, and before addresses and routes.
  auto up = dev.run_steps({
      [&] { return apply_config_over_uapi(iface, *config); },
      [&]() -> tl::expected<void, std::string> {
        if (!options.exit_route) return {};
        auto hops = parse_hop_chain(*options.exit_route);
        if (!hops) return Error(hops.error());
        // The parsed chain replaces the device's shared hop configuration as a whole.
        device::replace_shared_config(dev.device(), std::move(*hops));
        return {};
      },
      [&] { return slot.start(options, dev.shared(), *config, hop->document); },
      [&] { return address_interface(iface, *config); },
      [&]() -> tl::expected<void, std::string> {
        // Route failures are logged inside install_routes and never fail the bring-up.
        install_routes(iface, config->peers, system_runner(), system_resolver(), dev.stop_check());
        return {};
      },
  });
  if (!up) return Error(up.error());
  // A false result returns success without logging the interface as up.
  if (!*up) return {};
  ZQ_LOG(Info, kQlinkLog, "quantum is up (qlink lab)", {"iface", iface},
         {"port", device::device_listen_port(dev.device())});

  if (options.renew_dir) {
    // A renewal error returns at once, and the slot's destructor then stops the runtime.
    if (auto r = renew(options, carrier, dev, slot, hop->document); !r) return r;
  }
  // Blocks until the device's workers end. The runtime is then stopped before the device closes,
  // the same order the slot keeps on every path.
  dev.wait_for_workers();
  slot.stop();
  dev.close();
  return {};
}

}  // namespace zq::cli
