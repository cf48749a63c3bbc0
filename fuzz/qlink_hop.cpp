// zq-fuzz: carrier
// Hop documents from outside: the reader must never crash, keep at most eight rows, count no
// more rejections than placeholders, leave no udp row on an address no host is reached at, and
// the runtime's filters and the device's road builder must take whatever it gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "carrier/hop.h"

namespace {

namespace roads = zq::device::roads;

void check_udp(const roads::UdpWire& u) {
  if (!u.address.is_v6()) return;
  const auto b = u.address.ip().bytes;
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  if (mapped || b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)) std::abort();
  if (u.address.scope_id() != 0 || u.address.flowinfo() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = zq::json::parse(text);
  if (!doc) return 0;
  auto hop = zq::carrier::parse_qlink_hop(*doc, 1'700'000'000);
  if (!hop) return 0;
  if (hop->endpoints.size() > zq::carrier::kMaxHopEndpoints) std::abort();
  size_t placeholders = 0;
  for (const auto& row : hop->endpoints) {
    placeholders += std::holds_alternative<roads::UnknownWire>(row.wire);
    if (const auto* u = std::get_if<roads::UdpWire>(&row.wire)) check_udp(*u);
    (void)roads::hop_endpoint_debug(row);
  }
  if (placeholders != hop->rejected) std::abort();
  auto rows = zq::carrier::drop_tcp_rows(hop->endpoints, true);
  zq::carrier::order_udp_rows(rows, size % 2 == 0);
  const auto built = roads::build_roads(rows);
  if (built.roads.size() > rows.size()) std::abort();
  return 0;
}
