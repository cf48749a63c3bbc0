// zq-fuzz: engine_host
// The own UDP resolver's reply reader over arbitrary bytes: the first byte picks the type asked,
// the rest is the reply to id 0x1234 for "svc.example.test". It never reads past the reply, and
// an accepted reply gives addresses of the asked family only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine_host/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::engine_host;
  if (size == 0) return 0;
  const uint16_t type = data[0] & 1 ? kDnsTypeAaaa : kDnsTypeA;
  const auto got = parse_udp_reply(0x1234, "svc.example.test", type,
                                   std::span<const uint8_t>(data + 1, size - 1));
  if (got)
    for (const auto& a : *got)
      if (a.v6 != (type == kDnsTypeAaaa)) std::abort();
  return 0;
}
