// Which peer addresses a direct connection must never reach. The DNS lanes widen this check.
#include "engine/engine_internal.h"

namespace zq::engine {

bool is_non_public(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) {
    const uint32_t a = ip.v4_host();
    return a >> 24 == 0 || a >> 24 == 10 || a >> 24 == 127 || (a >> 20) == 0xac1 ||
           (a >> 16) == 0xc0a8 || (a >> 16) == 0xa9fe;
  }
  bool zero = true;
  for (size_t i = 0; i < 15; ++i) zero = zero && b[i] == 0;
  if (zero && (b[15] == 0 || b[15] == 1)) return true;     // :: and ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  bool mapped = true;
  for (size_t i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  if (mapped && b[10] == 0xff && b[11] == 0xff)
    return is_non_public(IpAddress::v4_from_bytes(&b[12]));
  return false;
}

}  // namespace zq::engine
