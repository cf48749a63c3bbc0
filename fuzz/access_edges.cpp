// zq-fuzz: service
// Access-edge documents from the service through parse_access_edges: nothing may crash, and a
// document it accepts must hold only edges that pass every rule on their own (at most 16, hosts
// valid and distinct, relay host and pin together, pins of 32 bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/encoding.h"
#include "service/access_edge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::service;
  auto edges = parse_access_edges(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!edges) return 0;
  if (edges->size() > kMaxAccessEdges) std::abort();
  for (size_t i = 0; i < edges->size(); ++i) {
    const AccessEdge& e = (*edges)[i];
    if (!valid_dns_host(e.host) || e.path.empty() || e.path.front() != '/') std::abort();
    if (e.relay_host.has_value() != e.pin.has_value()) std::abort();
    if (e.relay_host && !valid_dns_host(*e.relay_host)) std::abort();
    if (e.pin) {
      auto pin = zq::base64_decode(*e.pin);
      if (!pin || pin->size() != 32) std::abort();
    }
    for (size_t j = 0; j < i; ++j)
      if ((*edges)[j].host == e.host) std::abort();
  }
  return 0;
}
