// zq-fuzz: engine_host
// The DNS-over-HTTPS reply check over arbitrary bytes: the first byte picks the type asked, the
// rest is the answer for "svc.example.test". It never reads past the reply, and an accepted
// reply gives at most 64 records of the asked family.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine_host/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::engine_host;
  if (size == 0) return 0;
  const uint16_t type = data[0] & 1 ? kDnsTypeAaaa : kDnsTypeA;
  const auto got =
      check_doh_reply("svc.example.test", type, std::span<const uint8_t>(data + 1, size - 1));
  if (got) {
    if (got->size() > 64) std::abort();
    for (const auto& r : *got)
      if (r.address.v6 != (type == kDnsTypeAaaa)) std::abort();
  }
  return 0;
}
