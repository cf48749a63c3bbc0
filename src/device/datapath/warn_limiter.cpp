#include "device/datapath/warn_limiter.h"

namespace zq::device {

std::optional<uint64_t> WarnLimiter::admit(WarnSite site, uint64_t key, BootTime now) {
  const uint64_t h = (key ^ (static_cast<uint64_t>(site) << 56)) * 0x9E3779B97F4A7C15ull;
  auto& set = sets_[(h >> 40) % kSets];
  std::lock_guard g(mu_);
  Entry* slot = nullptr;
  for (Entry& e : set) {
    if (e.used && e.site == site && e.key == key) {
      if (now - e.written < kWarnInterval) {
        ++e.left_out;
        return std::nullopt;
      }
      const uint64_t left_out = e.left_out;
      e.written = now;
      e.left_out = 0;
      return left_out;
    }
    // The victim for a new key: a free place, else the one written to longest ago.
    if (!slot || (slot->used && (!e.used || e.written < slot->written))) slot = &e;
  }
  *slot = Entry{true, site, key, now, 0};
  return 0;
}

}  // namespace zq::device
