// The probe's run on one session: the forced road's endpoints, the probe device with the
// object's host route, the handshake wait, the pull through the tunnel and the verdict, plus the
// shadow comparison against the road outcomes the carrier runtime recorded meanwhile.
//
// I/O contract: probe_hop creates the device named by --iface and one host route through it,
// runs `ip` through the fixed-PATH runner, and leaves both to vanish with the process. It logs to
// standard error only; the shadow line goes to the given stream, the verdict comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_head.h"
#include "base/record_ring.h"
#include "tools/probe.h"

namespace zq::tools {

inline constexpr size_t kProbeHeadLimit = 16'384;
inline constexpr size_t kProbeChunk = 16'384;

// The status of a head's first line (up to "\r", split at single spaces): the first word begins
// "HTTP/1." and the second is a decimal number up to 65535. 0 when it does not read.
uint16_t probe_status_line(std::string_view head);

// The pull's answer as it arrives: a bounded head, the status line, and the body counted, never
// kept. Every byte after the head counts, whatever the answer's framing.
class PullAnswer {
 public:
  explicit PullAnswer(uint64_t want) : want_(want) {}
  // Takes one read; false once the pull is over (the body reached `want`, the head overflowed
  // or its status line did not read).
  bool feed(std::string_view bytes);
  uint16_t status() const { return status_; }
  // 0 without a status.
  uint64_t body() const { return status_ == 0 ? 0 : reader_.body(); }

 private:
  uint64_t want_;
  HttpHeadReader reader_{kProbeHeadLimit};
  uint16_t status_ = 0;
  bool over_ = false;
};

// "GET {path} HTTP/1.0" with the Host header: brackets around a host holding ":", the port only
// when it is not the scheme's default.
std::string pull_request(const ObjectUrl& url);

struct ShadowEntry {
  uint8_t outcome = 0;  // a ReachOutcome value
  bool agree = false;
  uint32_t count = 0;  // saturating
  bool operator==(const ShadowEntry&) const = default;
};

// The records of the forced road (`road_kind`, a ReachRoad value) with a zero exclusion byte,
// classed and counted against the verdict; sorted by outcome word, "agree" before "differ".
std::vector<ShadowEntry> shadow_entries(const std::vector<RoadOutcomeRecord>& records,
                                        uint8_t road_kind, ProbeVerdict verdict);
// "shadow road={} verdict={} obs={}" with "none" or the entries "word:agree|differ:count".
std::string shadow_line(std::string_view road, ProbeVerdict verdict,
                        const std::vector<ShadowEntry>& entries);

}  // namespace zq::tools

namespace zq::tools {

// The run, in order: the forced road's endpoints (none: NotOffered), the object's address, the
// reachability of the exit outside any tunnel, the device with the session over UAPI, the carrier
// runtime, the addresses and the one host route, the handshake wait, the pull and the verdict.
// The shadow line, when the runtime records road outcomes, goes to `shadow_out`.
tl::expected<HopOutcome, std::string> probe_hop(const cli::ProbeCommand& options,
                                                const ObjectUrl& url, const ProbeSession& session,
                                                std::FILE* shadow_out);

}  // namespace zq::tools
