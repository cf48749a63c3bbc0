// zq-fuzz: agent
// Any body as a connect answer, read the way the agent's connect reads it: the
// exit hop for the carrier (parse_hops), the other hops' literal addresses, and
// the connected facts of an answer that reads (also as the request body).
// Nothing may crash; the exit hop is found exactly when "hops" is a non-empty
// array, and an expiry never wraps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/connect.h"
#include "agent/connect_attempt.h"
#include "service/connect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace zq;
  const std::string_view body(reinterpret_cast<const char *>(data), size);
  const auto hop = agent::parse_hops(body);
  if (auto doc = json::parse(body); doc && doc->is_object()) {
    const auto it = doc->find("hops");
    const bool listed = it != doc->end() && it->is_array() && !it->empty();
    if (listed != hop.has_value()) std::abort();
    if (listed) (void)agent::non_exit_hop_addrs(*it);
  } else if (hop) {
    std::abort();
  }
  auto answer = service::parse_connect_answer(200, body);
  if (!answer) return 0;
  service::Market market;
  market.pq_psk = true;
  const auto facts = agent::connected_facts(*answer, body, body, &market);
  if (answer->expires_at > 0 && facts.expires_at < answer->expires_at) std::abort();
  if (answer->expires_at < 0 && facts.expires_at > answer->expires_at) std::abort();
  if (facts.pq_wanted && !service::exit_hop(answer->hops)) std::abort();
  return 0;
}
