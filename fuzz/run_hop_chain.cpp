// zq-fuzz: cli
// --exit-route texts through the hop-chain parser: it must never crash, a refusal carries a
// text, an accepted hop always has a known position, and only an address that is not a socket
// address is handed to the resolver (a stand-in here, so nothing leaves the process).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zq::cli::HopResolver resolver =
      [](const std::string& address) -> tl::expected<std::vector<zq::SocketAddr>, std::string> {
    if (zq::SocketAddr::parse(address)) std::abort();
    if (address.size() % 2 == 0) return tl::make_unexpected(std::string("no such name"));
    return std::vector<zq::SocketAddr>{};
  };
  auto hops = zq::cli::parse_hop_chain(text, resolver);
  if (!hops) {
    if (hops.error().empty()) std::abort();
    return 0;
  }
  for (const auto& hop : *hops) {
    if (hop.role > zq::device::ChainHop::Exit) std::abort();
  }
  (void)zq::cli::debug_quoted(text);
  return 0;
}
