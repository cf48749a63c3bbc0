// zq-fuzz: tunnel
// Port-set text from the configuration file and the UAPI socket: a parse either fails with one of
// the fixed messages or gives a set that is sorted, non-overlapping and reads back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/port_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto set = zq::tunnel::parse_port_set(text);
  if (!set) {
    if (set.error().empty()) std::abort();
    return 0;
  }
  const auto& r = set->ranges();
  if (r.empty()) std::abort();
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i].first == 0 || r[i].last < r[i].first) std::abort();
    if (i > 0 && r[i].first <= r[i - 1].last) std::abort();
  }
  auto again = zq::tunnel::parse_port_set(set->to_string());
  if (!again || !(*again == *set)) std::abort();
  return 0;
}
