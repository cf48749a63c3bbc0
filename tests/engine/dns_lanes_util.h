// Lane settings for tests, fuzz targets and benchmarks: address-only targets at the given
// addresses (on 198.18.0.0/15 or documentation space), the service domain "svc.test", the
// fronting domains of ".workers.cdn.test" and fa/fb/fc.test, and CDN ranges in public space.
#pragma once

#include <initializer_list>

#include "engine/dns_lanes.h"

namespace zq::engine::testing {

inline LaneSettings lane_settings(std::initializer_list<const char*> targets,
                                  std::initializer_list<const char*> cdn = {"104.16.0.0/13",
                                                                            "2606:4700::/32"}) {
  LaneSettings s;
  for (const char* a : targets) {
    LaneTarget t;
    t.address = *IpAddress::parse(a);
    s.targets.push_back(t);
  }
  s.service_domain = "svc.test";
  s.fronting_worker_suffix = ".workers.cdn.test";
  s.fronting_domains = {"fa.test", "fb.test", "fc.test"};
  for (const char* p : cdn) s.cdn_prefixes.push_back(*IpPrefix::parse(p));
  return s;
}

}  // namespace zq::engine::testing
