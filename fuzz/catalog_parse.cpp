// zq-fuzz: service
// Outside catalog bytes through every reader of them: the catalog itself, the control-plane
// engine's DnsKeys view and its market members. None may crash; what they build must hold
// the invariants the readers promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/catalog.h"
#include "service/dns_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = zq::service::parse_catalog(text)) {
    if (c->label_keys.size() > 2) std::abort();
    for (const auto& cc : c->smart_avoid_cc)
      if (cc.size() != 2 || cc[0] < 'A' || cc[0] > 'Z' || cc[1] < 'A' || cc[1] > 'Z') std::abort();
    for (const auto& l : c->locations)
      if (l.load_detail && !(l.load_detail->fill >= 0 && l.load_detail->fill <= 1)) std::abort();
    const auto& p = c->report_policy;
    if (p.max_per_day < 1 || p.max_per_day > 24 || p.min_age_s < 300 || p.min_age_s > 86400 ||
        p.jitter_s < 2700 || p.jitter_s > 21600 || p.batch_records < 1 || p.batch_records > 256)
      std::abort();
  }
  (void)zq::service::read_dns_keys(text);
  auto m = zq::service::read_market_engine_members(text, "ru");
  if (m.t0 > 7) std::abort();
  return 0;
}
