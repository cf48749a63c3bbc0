// The HostEvent input: the link, the network label, whether streams may be opened, and the
// country the host learned.
#include <limits>

#include "base/fnv1a64.h"
#include "engine/race.h"

namespace zq::engine {
namespace {

// After a link or label event, the hold is set 1 s ahead.
constexpr EngineTime kNetworkLabelHoldMs = 1'000;
constexpr EngineTime kEdgesDueMs = 600'000;
// Edge refreshes come every 600 s plus a jitter below 150 s.
constexpr uint64_t kEdgesDueJitterMs = 150'000;

// Lowercase hex only. Uppercase letters fail parse_net_label's character check anyway.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void on_link(EngineState& s, bool up, EngineTime now) {
  s.link_hold_until = sat_add(now, kNetworkLabelHoldMs);
  // Only a real change of link state resets the race. A repeated report only extends the hold.
  if (up != s.link_up) {
    reset_race(s);
    s.last_race_end.reset();
  }
  s.link_up = up;
}

void on_label(EngineState& s, const HostEvent& ev, EngineTime now) {
  std::optional<std::string> text = ev.text;
  // A malformed label becomes "other", so it still yields a key. Absent text yields no key.
  if (text && !parse_net_label(*text)) text = "other";
  std::optional<uint64_t> key;
  if (text) key = fnv1a64(std::string_view(*text));

  const bool usable = key.has_value() && !s.key_known;
  bool changed = false;
  EngineTime hold_until = now;
  // Before any label has been seen, nothing is compared and hold_until stays now. After that, a
  // different key switches network at once and holds for 1 s.
  if (s.label_seen) {
    if (key != s.network_key) {
      switch_network(s, key, ev.flag);
      changed = true;
    }
    hold_until = sat_add(now, kNetworkLabelHoldMs);
  }
  s.pending_label = PendingLabel{std::move(text), key, hold_until, ev.flag, changed, usable};
}

void on_streams_allowed(EngineState& s, bool allowed, EngineTime now) {
  if (allowed) {
    outbox_retry_now(s, now, true);
  } else {
    // The host will not carry streams for now: kept connections and probe answers are stale.
    s.remembered_probes.clear();
    // Each idle stream gets a close action before the pool is emptied.
    for (const auto& c : s.idle_pool) close_stream_action(s, c.stream_id);
    s.idle_pool.clear();
  }
  s.streams_allowed = allowed;
}

}  // namespace

bool parse_net_label(std::string_view text) {
  // A word, optionally followed by '.' or ':' and a suffix of 1 to 16 lowercase letters or digits.
  // "wifi.home1" passes, while "wifi." and "WIFI" fail.
  const size_t sep = text.find_first_of(".:");
  const std::string_view word = text.substr(0, sep);
  if (word != "wifi" && word != "cell" && word != "eth" && word != "wired" && word != "other")
    return false;
  if (sep == std::string_view::npos) return true;
  const std::string_view suffix = text.substr(sep + 1);
  if (suffix.empty() || suffix.size() > 16) return false;
  bool all_hex = true;
  for (char c : suffix) {
    // "eth:0a1b2c3d4e5f" (12 hex chars) is refused. "eth:0a1b2c3d4e5g" passes, since 'g' is not
    // hex.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    all_hex = all_hex && is_hex(c);
  }
  // A bare hardware address would tie the label to one device for anyone who reads it.
  return !(suffix.size() == 12 && all_hex);
}

void switch_network(EngineState& s, std::optional<uint64_t> key, uint8_t flag) {
  // The counter stops at its maximum instead of wrapping, so an old plan_cache generation can
  // never match again.
  if (s.network_generation != std::numeric_limits<uint64_t>::max()) ++s.network_generation;
  s.failed_roads.clear();
  reset_race(s);
  s.last_race_end.reset();
  s.network_key = key;
  s.network_flag = flag;
  // The session road's country belongs to the old network.
  if (s.session_road) s.session_road->country.reset();
  // Switching to no key leaves key_known as it was.
  if (key) {
    s.key_known = true;
    // A network switched to gets its periodic races back at once.
    RaceRecord& r = race_record(s, *key, s.clock.last);
    // The minimum time means not_before no longer blocks a periodic race.
    r.not_before = std::numeric_limits<EngineTime>::min();
    r.failed_periodic = 0;
  }
}

void edges_due(EngineState& s, EngineTime now) {
  // Not due before the scheduled time, with the link down, or when a label was seen but gave no
  // key.
  if (s.next_edges_refresh > now || !s.link_up || (s.label_seen && !s.network_key)) return;
  s.actions.emplace_back(EngineEvent{event::EdgesDue{}});
  // Example: a draw giving 40,000 schedules the next refresh at now + 640,000 ms.
  const auto jitter = static_cast<EngineTime>(splitmix64_next(s.jitter_random) % kEdgesDueJitterMs);
  s.next_edges_refresh = sat_add(sat_add(now, kEdgesDueMs), jitter);
}

std::optional<EngineTime> network_next_wake(const EngineState& s) {
  NextWake wake{s.clock.last};
  if (s.pending_label) wake.offer(s.pending_label->hold_until);
  wake.offer(s.next_edges_refresh);
  return wake.at();
}

void handle_host_event(EngineState& s, HostEvent& in, EngineTime now) {
  switch (in.kind) {
    case HostEventKind::Link:
      return on_link(s, in.flag != 0, now);
    case HostEventKind::Label:
      return on_label(s, in, now);
    case HostEventKind::StreamsAllowed:
      return on_streams_allowed(s, in.flag != 0, now);
    case HostEventKind::Country:
      // The country text goes to report intake, then is dropped from the event.
      if (in.text) report_country_intake(s, *in.text, in.value);
      in.text.reset();
      return;
    default:
      return;
  }
}

}  // namespace zq::engine
