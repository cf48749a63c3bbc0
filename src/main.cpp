// The zq program: every command starts here.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/ctl_command.h"
#include "agent/qlink.h"
#include "agent/up.h"
#include "base/clock.h"
#include "base/service_profile.h"
#include "carrier/hop.h"
#include "carrier/qlink_runtime.h"
#include "cli/commands_stub.h"
#include "cli/dispatch.h"
#include "cli/lab.h"
#include "tools/ask.h"
#include "tools/probe.h"
#include "tools/vantage.h"
#include "tools/verify_release.h"

namespace {

// Wraps the carrier runtime so the CLI can hold it through its own base type; stop casts it back.
struct LabRuntime : zq::cli::LabRuntime {
  explicit LabRuntime(zq::carrier::QlinkRuntime r) : runtime(std::move(r)) {}
  zq::carrier::QlinkRuntime runtime;
};

// The lab mode reaches the carrier runtime through the agent's start, as `zq up` does.
zq::cli::LabCarrier lab_carrier() {
  zq::cli::LabCarrier c;
  // The hop is checked against the current Unix time, and a parse failure is reported by its error
  // name.
  c.hop_key = [](const zq::json::Json& hop) -> tl::expected<zq::crypto::Key, std::string> {
    auto parsed = zq::carrier::parse_qlink_hop(hop, zq::unix_now_secs());
    if (!parsed)
      return tl::make_unexpected(std::string(zq::carrier::hop_error_name(parsed.error())));
    return parsed->public_key;
  };
  c.start = [](const zq::cli::LabOptions& options, std::shared_ptr<zq::device::Device> device,
               uint32_t mark, const zq::json::Json& hop)
      -> tl::expected<std::unique_ptr<zq::cli::LabRuntime>, std::string> {
    // The lab mode is its own program: it takes the system's clocks, as `zq up` does.
    auto started = zq::agent::start_qlink_for_run(zq::agent::system_agent_io(), options,
                                                  std::move(device), mark, hop);
    if (!started) return tl::make_unexpected(started.error());
    // A start that succeeded but produced no runtime is passed on as a null pointer, not an error.
    if (!*started) return nullptr;
    return std::make_unique<LabRuntime>(std::move(**started));
  };
  c.stop = [](std::unique_ptr<zq::cli::LabRuntime> r) {
    // The downcast holds because every runtime given to stop was created by start above as this
    // type.
    auto* held = static_cast<LabRuntime*>(r.get());
    zq::carrier::stop_qlink_runtime(std::move(held->runtime));
  };
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // Process-wide setup comes first, before the arguments are copied and the logger is installed
  // from them.
  zq::cli::prepare_process();
  const std::vector<std::string> args(argv, argv + argc);
  zq::cli::install_logger(args);
  // The default drivers are taken and then only the commands below are replaced with their real
  // implementations.
  zq::cli::Drivers drivers = zq::cli::default_drivers();
  drivers.ctl = [](std::span<const std::string> words, const zq::cli::Streams& io) {
    return zq::agent::ctl_command(words, io);
  };
  drivers.qlink = [](std::span<const std::string> words) {
    return zq::cli::run_lab(words, lab_carrier());
  };
  drivers.up = [](const zq::cli::UpCommand& c) { return zq::agent::run_up(c); };
  drivers.ask = [](const zq::cli::AskCommand& c) {
    return zq::tools::run_ask(c.args, zq::tools::AskEnv{});
  };
  drivers.verify_release =
      [](const zq::cli::VerifyReleaseCommand& c) -> tl::expected<std::string, std::string> {
    auto r = zq::tools::verify_release(c, zq::service_profile().release_key);
    // A failed release check is reduced to its one-line text for the CLI.
    if (!r) return tl::make_unexpected(r.error().line());
    return std::move(*r);
  };
  drivers.probe = [](const zq::cli::ProbeCommand& c) {
    return zq::tools::run_probe(c, zq::tools::ProbeEnv{});
  };
  drivers.vantage = [](const zq::cli::VantageCommand& c) { return zq::tools::run_vantage(c); };
  // Default Streams are passed, and run_main picks the driver matching the parsed command.
  return zq::cli::run_main(args, zq::cli::Streams{}, drivers);
}
