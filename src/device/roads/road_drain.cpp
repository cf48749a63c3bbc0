/*
 * Carries out, in queue order and at most kDrainBatch at a time, the actions the scheduler queued
 * in a road set. Each one becomes a counter, a log line, a road event through the sink, or a
 * datagram that the tunnel seals into one zeroed scratch buffer and that RoadDrainIo sends. A
 * Drain lives for one call of drain_road_actions. After the actions it empties the switch log and
 * the hold reasons into log lines.
 */
#include "device/roads/road_drain.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "device/log_targets.h"
#include "device/roads/road_search.h"

namespace zq::device::roads {

namespace {

std::string_view kind_of(const RoadSet& s, RoadIndex r) {
  return s.valid(r) ? road_kind_name(s.road(r).kind) : std::string_view("?");
}

std::string_view yes_no(bool v) { return v ? "true" : "false"; }

// Events that name a road go only for a road of the list that was not removed.
void post_for_road(RoadSet& s, RoadIndex r, RoadEventKind kind, uint8_t info = 0) {
  if (!s.sink || !s.valid(r) || s.road(r).removed) return;
  RoadEvent e;
  e.kind = static_cast<uint8_t>(kind);
  e.info = info;
  e.value = s.road(r).id;
  s.sink->post_road_event(e);
}

void post(RoadSet& s, const RoadEvent& e) {
  if (s.sink) s.sink->post_road_event(e);
}

// A challenge or a kick counts as a datagram on its road for the loss window.
void record_send(RoadSet& s, RoadIndex r) {
  // The first booked send fixes the window's road and a send on another road marks it mixed; the
  // time used is s.last_step, not the drain's clock.
  if (!s.window_road) {
    s.window_road = r;
  } else if (*s.window_road != r) {
    s.window_mixed = true;
  }
  add_sends(s, s.last_step, 1);
}

class Drain {
 public:
  Drain(RoadSet& s, RoadDrainIo& io) : s_(s), io_(io) {}

  void run() {
    size_t done = 0;
    // Actions queued while this loop runs stay behind the batch; only the carried-out prefix is
    // erased, so the rest keep their order for the next drain.
    while (done < kDrainBatch && done < s_.actions.size()) {
      const RoadAction a = s_.actions[done++];  // a copy: carrying it out may queue more
      // Challenges and kicks are booked in the loss window before they are carried out, so a kick
      // that ends up sending nothing is still counted.
      if (a.kind == ActionKind::Challenge || a.kind == ActionKind::Kick) record_send(s_, a.road);
      carry_out(a, io_.now());
    }
    s_.actions.erase(s_.actions.begin(), s_.actions.begin() + static_cast<ptrdiff_t>(done));
    while (!s_.switch_log.empty()) {
      const SwitchLogEntry e = s_.switch_log.front();
      s_.switch_log.pop_front();
      info(fmt::format("route.switch level=road trigger={} result={}", e.trigger, e.result));
    }
    while (!s_.hold_reasons.empty()) {
      const ExhaustReason r = s_.hold_reasons.front();
      s_.hold_reasons.pop_front();
      info(fmt::format("gated hold reason={}", exhaust_reason_name(r)));
    }
  }

 private:
  void info(const std::string& what) {
    ZQ_LOG(Info, kDiscoLog, fmt::format("{} - qlink: {}", io_.label(), what));
  }

  std::span<uint8_t> scratch() {
    // Allocated once per drain at kDrainScratch bytes and zeroed before each datagram, so no bytes
    // of an earlier datagram remain.
    if (scratch_.empty()) scratch_.assign(kDrainScratch, 0);
    std::fill(scratch_.begin(), scratch_.end(), uint8_t{0});
    return scratch_;
  }

  void send(RoadIndex r, uint8_t cls, size_t len) {
    // Length 0 means the tunnel produced nothing; a length past the buffer is not sent.
    if (len == 0 || len > scratch_.size()) return;
    io_.send_on_road(r, cls, std::span<const uint8_t>(scratch_.data(), len));
  }

  void carry_out(const RoadAction& a, Nanos now) {
    const RoadIndex r = a.road;
    const std::string_view kind = kind_of(s_, r);
    switch (a.kind) {
      case ActionKind::Open:
        ++s_.counters.opens;
        info(fmt::format("open kind={}", kind));
        if (s_.valid(r) && s_.road(r).is_stream()) {
          post_for_road(s_, r, RoadEventKind::Open);
        } else {
          on_road_opened(s_, now, r);  // udp and transit roads need no connection
        }
        return;
      case ActionKind::Close:
        info(fmt::format("close kind={}", kind));
        if (s_.valid(r) && s_.road(r).is_stream()) {
          // A closed stream road forgets its address; closing any other kind is only logged.
          s_.road(r).address = SocketAddr{};
          post_for_road(s_, r, RoadEventKind::Close);
        }
        return;
      case ActionKind::Challenge:
        challenge(a, kind, now);
        return;
      case ActionKind::Check:
        ++s_.counters.confirms;
        info(fmt::format("check kind={}", kind));
        post_for_road(s_, r, RoadEventKind::Check);
        return;
      case ActionKind::Current:
        ++s_.counters.promotions;
        info(fmt::format("current kind={}", kind));
        if (s_.valid(r)) {
          post_for_road(s_, r, RoadEventKind::Current, static_cast<uint8_t>(s_.road(r).kind));
          const Road& road = s_.road(r);
          // The MTU ladder is reset for every Current action, even for an invalid road; only a udp
          // road with a valid address moves the peer's endpoint.
          if (road.is_udp() && road.address.valid()) io_.follow_road_address(road.address);
        }
        io_.reset_mtu_ladder();
        return;
      case ActionKind::Duplicate:
        ++s_.counters.duplicates;
        return;
      case ActionKind::Resend:
        // A resend goes out only while an initiation awaits its response or no usable session
        // exists; otherwise it is neither counted nor logged.
        if (!io_.initiation_pending() && io_.session_usable()) return;
        ++s_.counters.resends;
        info(fmt::format("resend kind={}", kind));
        send(r, kClassInitiation, io_.seal_initiation(scratch()));
        return;
      case ActionKind::Kick: {
        const bool sendable = io_.session_usable();
        info(fmt::format("kick kind={} sendable={}", kind, yes_no(sendable)));
        if (sendable) send(r, kClassSingle, io_.seal_keepalive(scratch()));
        return;
      }
      case ActionKind::Exhausted: {
        ++s_.counters.exhaustions;
        ZQ_LOG(Warn, kDiscoLog,
               fmt::format("{} - qlink: exhausted reason={} tried={} failed={}", io_.label(),
                           exhaust_reason_name(static_cast<ExhaustReason>(a.road & 1)), a.flag,
                           a.extra));
        RoadEvent e;
        e.kind = static_cast<uint8_t>(RoadEventKind::Exhausted);
        post(s_, e);
        return;
      }
      case ActionKind::UdpPoliced: {
        // The hold is split for the event: 3600.25 s gives value 3600 and extra 250000000 ns. A
        // negative hold gives value 0.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(a.time);
        info(fmt::format("udp policed for={}s", secs.count()));
        RoadEvent e;
        e.kind = static_cast<uint8_t>(RoadEventKind::UdpPoliced);
        e.value = static_cast<uint64_t>(std::max<int64_t>(secs.count(), 0));
        e.extra = static_cast<uint32_t>((a.time - secs).count());
        post(s_, e);
        return;
      }
      case ActionKind::UdpFamily: {
        info(fmt::format("udp family v6={} carried={}", yes_no(a.road != 0), yes_no(a.flag != 0)));
        RoadEvent e;
        e.kind = static_cast<uint8_t>(RoadEventKind::UdpFamily);
        e.info = a.road != 0;
        e.flag = a.flag != 0;
        post(s_, e);
        return;
      }
    }
  }

  void challenge(const RoadAction& a, std::string_view kind, Nanos now) {
    // A flag of 1 makes a data challenge sized from recent data; any other value makes a confirm
    // challenge of base size.
    const bool data = a.flag == 1;
    info(fmt::format("challenge kind={} size={}", kind, data ? "data" : "confirm"));
    const uint32_t token = io_.random_u32();
    // The token is stored with its road and send time before sending, so take_probe_reply can
    // match the reply and take its round trip.
    s_.pending_probes.push(PendingProbe{token, a.road, now});  // a full queue drops its oldest
    if (data) {
      ++s_.counters.data_challenges;
    } else {
      ++s_.counters.confirms;
    }
    const auto pad = io_.padding();
    const uint32_t pad_random = pad ? io_.random_u32() : 0;
    const size_t size = challenge_size(data, pad, pad_random, io_.device_mtu(),
                                       io_.recent_size_p90(), io_.frame_limit());
    send(a.road, kClassSingle, io_.seal_challenge(token, size, scratch()));
  }

  RoadSet& s_;
  RoadDrainIo& io_;
  std::vector<uint8_t> scratch_;
};

}  // namespace

size_t challenge_size(bool data, const std::optional<PaddingBounds>& padding, uint32_t random,
                      uint32_t mtu, const std::optional<uint16_t>& p90, size_t frame_limit) {
  // Example: padding 10..20 with random 25 gives 25 % 11 = 3 and base 17. A confirm challenge is
  // 17. A data challenge with mtu 1420 and p90 500 is clamp(500, 17, 1424) = 500. Both are then
  // capped by frame_limit.
  size_t base = 4;
  if (padding) {
    const uint32_t lo = padding->lo;
    // A hi below lo is raised to lo, leaving a range of one value.
    const uint32_t hi = std::max<uint32_t>(padding->hi, lo);
    base += lo + random % (hi - lo + 1);
  }
  size_t size = base;
  if (data) {
    const size_t upper = std::max<size_t>(base, size_t{mtu} + 4);
    size = p90 ? std::clamp<size_t>(*p90, base, upper) : upper;
  }
  return std::min(size, frame_limit);
}

std::optional<uint16_t> size_percentile_90(std::span<const uint16_t> sizes) {
  if (sizes.empty()) return std::nullopt;
  // Only the first 64 samples are ranked, and nth_element reorders this copy rather than the
  // caller's samples.
  std::array<uint16_t, 64> copy{};
  const size_t n = std::min(sizes.size(), copy.size());
  std::copy_n(sizes.begin(), n, copy.begin());
  // For n = 10 the rank is 9; for n = 1 it is 1, the only sample.
  const size_t rank = (9 * n + 9) / 10;  // ceil(0.9 n)
  std::nth_element(copy.begin(), copy.begin() + static_cast<ptrdiff_t>(rank - 1),
                   copy.begin() + static_cast<ptrdiff_t>(n));
  return copy[rank - 1];
}

void drain_road_actions(RoadSet& s, RoadDrainIo& io) { Drain(s, io).run(); }

}  // namespace zq::device::roads
