#include "agent/hops_stopgap.h"

#include "carrier/hop.h"

namespace zq::agent {

std::optional<json::Json> parse_hops(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("hops");
  if (it == doc->end() || !it->is_array() || it->empty()) return std::nullopt;
  for (const json::Json& h : *it)
    if (carrier::is_exit_hop(h)) return h;
  return it->back();
}

}  // namespace zq::agent
