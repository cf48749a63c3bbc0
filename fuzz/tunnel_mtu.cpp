// zq-fuzz: cli
// `ip` output, whatever it holds, through the readers of route and link lines and the whole MTU
// choice (every `ip` call answered with the input): nothing crashes, a read MTU is always in
// range, and the chosen tunnel MTU always lies between 1280 and 65535.
#include "cli/tunnel_mtu.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  namespace cli = zq::cli;
  const auto in_range = [](uint32_t v) { return v >= 68 && v <= cli::kMaxPathMtu; };

  if (const auto facts = cli::read_route_facts(text)) {
    if (facts->dev.empty() && !facts->mtu) std::abort();
    if (facts->mtu && !in_range(*facts->mtu)) std::abort();
  }
  if (const auto mtu = cli::read_link_mtu(text); mtu && !in_range(*mtu)) std::abort();

  cli::CommandRunner runner;
  runner.ip =
      [&text](const std::vector<std::string>&) -> tl::expected<cli::CapturedRun, std::string> {
    return cli::CapturedRun{{}, text, ""};
  };
  const cli::Resolver resolver =
      [](const std::string&, uint16_t) -> tl::expected<std::vector<zq::SocketAddr>, std::string> {
    return tl::make_unexpected(std::string("no names here"));
  };
  for (const char* config :
       {"[Peer]\nPublicKey = 3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=\n"
        "Endpoint = 192.0.2.1:51820\n",
        "[Peer]\nPublicKey = 3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=\n"}) {
    const auto parsed = cli::parse_config(config);
    if (!parsed) std::abort();
    const auto choice = cli::choose_tunnel_mtu("zqf0", *parsed, runner, resolver);
    if (choice.mtu < cli::kMinTunnelMtu || choice.mtu > cli::kMaxTunnelMtu) std::abort();
    if (choice.source.empty()) std::abort();
  }
  return 0;
}
