#include "tools/probe_hop.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "engine/report_records.h"

namespace zq::tools {

uint16_t probe_status_line(std::string_view head) {
  const std::string_view line = head.substr(0, head.find('\r'));
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  if (line.substr(0, 7) != "HTTP/1.") return 0;
  std::string_view code = line.substr(sp + 1);
  code = code.substr(0, code.find(' '));
  if (code.empty() || code.size() > 5) return 0;
  uint32_t value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > std::numeric_limits<uint16_t>::max()) return 0;
  return static_cast<uint16_t>(value);
}

bool PullAnswer::feed(std::string_view bytes) {
  if (over_) return false;
  const bool had_head = reader_.head_done();
  reader_.feed(bytes);
  if (reader_.overflowed()) {
    over_ = true;
    return false;
  }
  if (!reader_.head_done()) return true;
  if (!had_head) {
    status_ = probe_status_line(reader_.head());
    if (status_ == 0) {
      over_ = true;
      return false;
    }
  }
  if (reader_.body() >= want_) over_ = true;
  return !over_;
}

std::string pull_request(const ObjectUrl& url) {
  std::string host =
      url.host.find(':') != std::string::npos ? fmt::format("[{}]", url.host) : url.host;
  const uint16_t default_port = url.secure ? 443 : 80;
  if (url.port != default_port) host += fmt::format(":{}", url.port);
  return fmt::format(
      "GET {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\nUser-Agent: zq-probe\r\n\r\n", url.path,
      host);
}

namespace {

// 0 like "works", 1 like "blocked_handshake", 2 like "blocked_after_handshake"; a reset or
// time-out counts as blocked after the handshake only when it happened in the data phase.
uint8_t outcome_class(const RoadOutcomeRecord& r) {
  constexpr uint8_t kPhaseData = 4;
  switch (r.out) {
    case 0:
    case 6:
      return 0;
    case 1:
      return 1;
    case 2:
    case 3:
      return 2;
    default:
      return r.phase == kPhaseData ? 2 : 1;
  }
}

}  // namespace

std::vector<ShadowEntry> shadow_entries(const std::vector<RoadOutcomeRecord>& records,
                                        uint8_t road_kind, ProbeVerdict verdict) {
  std::map<std::pair<std::string_view, bool>, ShadowEntry> counted;
  for (const RoadOutcomeRecord& r : records) {
    if (r.bsb != 0 || r.road != road_kind || r.out >= engine::kReachOutcomeNames.size()) continue;
    const bool agree = outcome_class(r) == static_cast<uint8_t>(verdict);
    // "agree" sorts before "differ": the key's flag is the negation.
    ShadowEntry& e = counted[{engine::kReachOutcomeNames[r.out], !agree}];
    e.outcome = r.out;
    e.agree = agree;
    if (e.count != std::numeric_limits<uint32_t>::max()) ++e.count;
  }
  std::vector<ShadowEntry> out;
  out.reserve(counted.size());
  for (const auto& [key, e] : counted) out.push_back(e);
  return out;
}

std::string shadow_line(std::string_view road, ProbeVerdict verdict,
                        const std::vector<ShadowEntry>& entries) {
  std::string obs;
  for (const ShadowEntry& e : entries) {
    if (!obs.empty()) obs += ',';
    obs += fmt::format("{}:{}:{}", engine::kReachOutcomeNames[e.outcome],
                       e.agree ? "agree" : "differ", e.count);
  }
  return fmt::format("shadow road={} verdict={} obs={}", road, verdict_word(verdict),
                     obs.empty() ? "none" : obs);
}

}  // namespace zq::tools
