// zq-fuzz: carrier
// A cdn road's URL through parse_cdn_url: nothing may crash, and an accepted URL gives a
// non-empty host without a byte that would end a line or the authority ("/", "?", "#", "@",
// spaces, controls), one that is a bracket-free IPv6 literal when it holds a ":".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/ip_address.h"
#include "carrier/open_road.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  auto t = zq::carrier::parse_cdn_url(url);
  if (!t) return 0;
  if (t->host.empty()) std::abort();
  for (char c : t->host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' ||
        c == '@' || c == '[' || c == ']')
      std::abort();
  if (t->host.find(':') != std::string::npos) {
    auto ip = zq::IpAddress::parse(t->host);
    if (!ip || !ip->v6) std::abort();
  }
  return 0;
}
