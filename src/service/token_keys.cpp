/*
 * Answers key lookups for the token layer: the UTC day window, report and observation keys matched
 * by id or by time or day, and nonce records matched by hashed nonce and remaining lifetime. The
 * key searches return lazy KeyMatches views. Each predicate copies id into a std::string, so it
 * does not rely on the caller's string_view; the key span itself must still outlive the view.
 */
#include "service/token_keys.h"

#include <limits>

#include "base/encoding.h"
#include "base/saturating.h"

namespace zq::service {

namespace {

// (day + k) × 86,400, saturating at the signed 64-bit limits.
int64_t day_start(int64_t day, int k) { return sat_mul(sat_add(day, k), kSecondsPerDay); }

}  // namespace

// For example, day 1 gives {86400, 172800}.
std::pair<int64_t, int64_t> day_window(int64_t day) {
  return {day_start(day, 0), day_start(day, 1)};
}

KeyMatches<ReportKey> find_report_key(std::span<const ReportKey> keys, std::string_view id,
                                      int64_t at) {
  return KeyMatches<ReportKey>(keys, [id = std::string(id), at](const ReportKey& k) {
    return k.id == id || (k.started_at <= at && at < k.expires_at);
  });
}

KeyMatches<ObsKey> find_obs_key(std::span<const ObsKey> keys, std::string_view id, uint32_t day,
                                bool test) {
  return KeyMatches<ObsKey>(keys, [id = std::string(id), day, test](const ObsKey& k) {
    return k.id == id || (k.d == day && k.test == test);
  });
}

std::optional<std::pair<uint64_t, std::string>> find_by_nonce_hash(
    std::span<const NonceRecord> records, std::span<const uint8_t, 32> nonce_hash, uint32_t day) {
  const std::string want = hex_encode(nonce_hash);
  for (const NonceRecord& r : records) {
    // last_day + 1 would wrap for the never-expiring 0xFFFFFFFF, so that value is kept as is. For
    // example, last_day 100 accepts day 101 but not 102.
    const uint32_t until =
        r.last_day == std::numeric_limits<uint32_t>::max() ? r.last_day : r.last_day + 1;
    if (r.id == want && until >= day) return std::make_pair(r.value, r.text);
  }
  return std::nullopt;
}

}  // namespace zq::service
