// The zq program: every command starts here.
#include <string>
#include <vector>

#include "agent/ctl_command.h"
#include "agent/up.h"
#include "base/service_profile.h"
#include "cli/commands_stub.h"
#include "cli/dispatch.h"
#include "tools/ask.h"
#include "tools/probe.h"
#include "tools/verify_release.h"

int main(int argc, char** argv) {
  zq::cli::prepare_process();
  const std::vector<std::string> args(argv, argv + argc);
  zq::cli::install_logger(args);
  zq::cli::Drivers drivers = zq::cli::default_drivers();
  drivers.ctl = [](std::span<const std::string> words, const zq::cli::Streams& io) {
    return zq::agent::ctl_command(words, io);
  };
  drivers.up = [](const zq::cli::UpCommand& c) { return zq::agent::run_up(c); };
  drivers.ask = [](const zq::cli::AskCommand& c) {
    return zq::tools::run_ask(c.args, zq::tools::AskEnv{});
  };
  drivers.verify_release =
      [](const zq::cli::VerifyReleaseCommand& c) -> tl::expected<std::string, std::string> {
    auto r = zq::tools::verify_release(c, zq::service_profile().release_key);
    if (!r) return tl::make_unexpected(r.error().line());
    return std::move(*r);
  };
  drivers.probe = [](const zq::cli::ProbeCommand& c) {
    return zq::tools::run_probe(c, zq::tools::ProbeEnv{});
  };
  return zq::cli::run_main(args, zq::cli::Streams{}, drivers);
}
