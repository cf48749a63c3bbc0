// zq-fuzz: agent
// Connect answers from outside turned into the carrier's exit hop: never a crash; a built hop has
// the udp road first and at most three roads, each address a literal socket address; whatever
// comes out can be stored without its tickets and read back, and the carrier's hop reader takes
// it. The first four bytes are the hop plan choice, the fifth the flags.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/qlink.h"
#include "agent/qlink_hop.h"
#include "base/json.h"
#include "base/socket_address.h"
#include "carrier/hop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint32_t choice = 0;
  std::memcpy(&choice, data, 4);
  const uint8_t flags = data[4];
  const std::string_view text(reinterpret_cast<const char*>(data + 5), size - 5);
  const auto hop = zq::agent::qlink_hop_from_connect(text, choice % 5, flags);
  if (!hop) return 0;
  // The fallback hands the answer's own exit element on as it is; only a built hop is checked.
  if (hop != zq::agent::parse_hops(text)) {
    if (!hop->is_object() || hop->size() != 2 || !(*hop)["pubkey"].is_string()) std::abort();
    const auto& roads = (*hop)["endpoints"];
    if (!roads.is_array() || roads.empty() || roads.size() > 3) std::abort();
    if (roads[0].value("kind", "") != "udp") std::abort();
    for (const auto& r : roads) {
      if (!r.contains("addr")) continue;
      if (!r["addr"].is_string() || !zq::SocketAddr::parse(r["addr"].get<std::string>()))
        std::abort();
    }
  }
  const std::string stored = zq::agent::hop_json_without_tickets(*hop);
  if (!zq::json::parse(stored)) std::abort();
  (void)zq::carrier::parse_qlink_hop(*hop, 1'700'000'000);
  return 0;
}
