/*
 * Holds the relay and direct switch rules as pure checks on a RelayPath record. Each switch
 * function returns early on the first input that forbids the switch, then rewrites the whole
 * record and logs the change. The timing checks use whole elapsed seconds and treat a `now`
 * earlier than the stored instant as not due.
 */
#include "device/peers/path_switch.h"

#include <chrono>

#include "base/log.h"
#include "device/log_targets.h"

namespace zq::device {

namespace {

// Truncates toward zero, so 4.9 s counts as 4 s.
int64_t whole_seconds(Nanos d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

void log_change(std::string_view peer_name, const char* from, const char* to, const char* reason) {
  // Any `to` other than "relay" is logged as a change to direct.
  const bool to_relay = std::string_view(to) == "relay";
  ZQ_LOG(Info, kDiscoLog,
         fmt::format("{} - Path change to {}", peer_name, to_relay ? "relay" : "direct"),
         {"from", from}, {"to", to}, {"reason", reason});
}

}  // namespace

bool relay_fallback_due(BootTime sent_at, BootTime now, FallbackCaller caller) {
  if (now < sent_at) return false;
  // Only the tick uses a millisecond threshold. Other callers need 5 whole seconds, so 4.9 s after
  // sending is not yet due.
  if (caller == FallbackCaller::Tick) return now - sent_at >= std::chrono::milliseconds(700);
  return whole_seconds(now - sent_at) >= 5;
}

PathSwitch path_state_update(RelayPath& path, const PathInputs& in, BootTime now,
                             std::string_view peer_name) {
  if (in.has_road_set || !in.relay_endpoint) return {};
  if (!in.endpoint_set) return {};
  if (in.rotation_dial_rung1) return {};
  // Without this guard, every further timeout would restamp `since` and handshake_timeout_at and
  // log again.
  if (path.on_relay && path.reason == RelayReason::HandshakeTimeout) return {};
  path = RelayPath{true, now, RelayReason::HandshakeTimeout, now};
  log_change(peer_name, "direct", "relay", "handshake_timeout");
  return {true, true};
}

PathSwitch peer_on_relay_switch(RelayPath& path, const PathInputs& in, const SocketAddr& source,
                                std::optional<BootTime> last_direct_seen, BootTime now,
                                std::string_view peer_name) {
  if (in.has_road_set || !in.relay_endpoint || !in.endpoint_set) return {};
  if (!(source == *in.relay_endpoint)) return {};
  // A direct packet seen 0.9 s ago truncates to 0 s and blocks the switch.
  if (!last_direct_seen || now < *last_direct_seen || whole_seconds(now - *last_direct_seen) < 1)
    return {};
  if (path.on_relay) return {};
  path = RelayPath{true, now, RelayReason::PeerOnRelay, std::nullopt};
  log_change(peer_name, "direct", "relay", "peer_on_relay");
  return {true, true};
}

PathSwitch switch_to_direct(RelayPath& path, const PathInputs& in, const SocketAddr& source,
                            bool authenticated, std::string_view peer_name) {
  if (!authenticated || in.has_road_set) return {};
  if (in.relay_endpoint && *in.relay_endpoint == source) return {};
  if (!in.endpoint_set) return {};
  if (!path.on_relay) return {};
  path = RelayPath{};
  // With no relay endpoint the state resets, but no log or ladder reset is asked for.
  if (!in.relay_endpoint) return {true, false};
  log_change(peer_name, "relay", "direct", "authenticated_direct_packet");
  return {true, true};
}

bool direct_recovery_probe_due(const RelayPath& path, const PathInputs& in, BootTime now) {
  if (in.has_road_set || !in.endpoint_set) return false;
  if (!path.on_relay || path.reason != RelayReason::HandshakeTimeout) return false;
  // Example: 14.9 s after the timeout truncates to 14 s, so no probe yet; at 15 s one is due. A
  // switch without a recorded instant is due at once.
  if (path.handshake_timeout_at &&
      (now < *path.handshake_timeout_at || whole_seconds(now - *path.handshake_timeout_at) <= 14))
    return false;
  return true;
}

}  // namespace zq::device
