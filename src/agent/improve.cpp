#include "agent/improve.h"

#include <utility>
#include <vector>

#include "agent/connect.h"
#include "agent/sessobs.h"
#include "base/json.h"

namespace zq::agent {

service::ConnectRequest replan(const ReplanFacts &f) {
  const bool observations = obs_active();
  const bool transit_pair = f.transit_cc.has_value() && f.hops.multi_hop;
  std::vector<std::string> caps =
      client_caps(f.carrier_allowance, f.fwd, transit_pair, transit_pair, observations);
  if (!f.manual && !f.no_auto_switch) caps.emplace_back("replan_v1");
  service::ConnectRequest request = service::build_connect_request(
      f.voucher, f.location, f.hops.hop_count, f.transit_cc, caps, f.meet_secret);

  std::optional<json::Json> label;
  if (observations) {
    if (auto text = find_cc_label(f.voucher, network_label(), f.now)) {
      auto parsed = json::parse(*text);
      if (parsed) label = std::move(*parsed);
    }
  }
  if (!f.manual && !label) return request;
  // The service refuses any other form: the added members go in through the
  // sorted writer, as build_connect_request wrote the rest.
  auto body = json::parse(request.body);
  if (!body || !body->is_object()) return request;
  if (f.manual) (*body)["route"] = "manual";
  if (label) (*body)["cc_label"] = std::move(*label);
  request.body = json::dump_sorted_line(*body);
  return request;
}

}  // namespace zq::agent
