// zq-fuzz: tunnel
// Handshake tails and cookie replies as they arrive from the network. The first byte picks the
// reader: 0 an initiation's trailer, 1 a response's trailer, 2 a cookie reply, 3 the rate
// limiter's check of a handshake message (under load, so the cookie path runs too).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tunnel/cookie.h"
#include "tunnel/rate_limiter.h"
#include "tunnel/trailer.h"

namespace {
const zq::tunnel::Key kKey{0x42, 0x17, 0x99};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::tunnel;
  if (size < 1) return 0;
  const uint8_t selector = data[0] % 4;
  const std::span<const uint8_t> msg(data + 1, size - 1);
  switch (selector) {
    case 0:
    case 1: {
      const size_t base = selector == 0 ? kInitiationSize : kResponseSize;
      const auto info = read_trailer(kKey, msg, base);
      if (info && info->ports) {
        const auto& r = info->ports->ranges();
        if (r.empty()) std::abort();
        for (size_t i = 0; i < r.size(); ++i) {
          if (r[i].first == 0 || r[i].last < r[i].first) std::abort();
          if (i > 0 && r[i].first <= r[i - 1].last) std::abort();
        }
        if (info->masked && r.size() > kMaxMaskedRanges) std::abort();
      }
      break;
    }
    case 2: {
      const Mac16 mac1{1, 2, 3};
      (void)open_cookie_reply(cookie_key(kKey), msg, mac1);
      break;
    }
    case 3: {
      const zq::BootTime now = zq::BootTime::from_s(1);
      RateLimiter rl(kKey, 0, now, [](std::span<uint8_t> out) {
        for (auto& b : out) b = 0x5A;
      });
      const auto src = SourceAddress::v4({192, 0, 2, 1}, 1);
      std::vector<uint8_t> out(64);
      const auto v = rate_limiter_verify(rl, &src, msg, out, true, now);
      if (v.kind == RateVerdict::Kind::Reply && v.reply_length != 64) std::abort();
      break;
    }
    default:
      break;
  }
  return 0;
}
