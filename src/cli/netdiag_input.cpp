/*
 * Builds a NetdiagInput from one peer's interface report. Every counter the report lacks becomes
 * 0, and optional fields are copied as they stand. The handshake age and the mean receive size are
 * derived, and the MTU ladder text is parsed. The two-argument overload reads the wall clock and
 * passes its second to the three-argument one. path_mtu and liveness are always left unset.
 */
#include "cli/netdiag_input.h"

#include <limits>

#include "base/clock.h"

namespace zq::cli {

// Accepts "nolimit", or "limited:" followed by a decimal that parse_decimal accepts up to 65535.
// Anything else, including a leading '+', yields nullopt.
std::optional<MtuLadderFinding> parse_mtu_ladder_text(std::string_view text) {
  using Kind = MtuLadderFinding::Kind;
  if (text == "nolimit") return MtuLadderFinding{Kind::NoLimit, 0};
  constexpr std::string_view kLimited = "limited:";
  if (!text.starts_with(kLimited)) return std::nullopt;
  const std::string_view num = text.substr(kLimited.size());
  auto size = uapi::parse_decimal(num, std::numeric_limits<uint16_t>::max());
  if (!size || num.front() == '+') return std::nullopt;
  return MtuLadderFinding{Kind::Limited, static_cast<uint16_t>(*size)};
}

NetdiagInput netdiag_input_from_peer(const uapi::UapiPeer& peer, bool underlay_up,
                                     int64_t now_unix_sec) {
  NetdiagInput in;
  in.rx_idle_ms = peer.rx_idle_ms;
  in.tx_idle_ms = peer.tx_idle_ms;
  // A last-handshake second of 0 leaves handshake_age_ms absent, which decide reads as no
  // completed handshake.
  if (peer.last_handshake && peer.last_handshake->sec != 0) {
    // A non-positive clock or a handshake stamped in the future gives an age of 0 instead of
    // wrapping. The millisecond product saturates at the 64-bit maximum.
    const uint64_t now = now_unix_sec > 0 ? static_cast<uint64_t>(now_unix_sec) : 0;
    const uint64_t age_s = now > peer.last_handshake->sec ? now - peer.last_handshake->sec : 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    in.handshake_age_ms = age_s > kMax / 1000 ? kMax : age_s * 1000;
  }
  in.peer_packets_sent_to_us = peer.peer_packets_sent_to_us;
  in.peer_packets_received_from_us = peer.peer_packets_received_from_us;
  in.exit_packets_received_from_us = peer.exit_packets_received_from_us;
  in.peer_handshake_inits_received = peer.peer_handshake_inits_received;
  // probes is always present, with 0 for either side that is missing.
  in.probes = std::make_pair(peer.tx_probes.value_or(0), peer.rx_probes.value_or(0));
  // Integer division: for example, 30000 bytes over 64 packets gives 468. A mean too large for 32
  // bits leaves mean_rx_size_valid false.
  if (peer.rx_data_wire_bytes && peer.rx_data_packets && *peer.rx_data_packets != 0) {
    const uint64_t mean = *peer.rx_data_wire_bytes / *peer.rx_data_packets;
    if (mean <= std::numeric_limits<uint32_t>::max()) {
      in.mean_rx_size_valid = true;
      in.mean_rx_size = static_cast<uint32_t>(mean);
    }
  }
  in.rx_data_packets = peer.rx_data_packets.value_or(0);
  in.packets_expected = peer.packets_expected.value_or(0);
  in.packets_received = peer.packets_received.value_or(0);
  in.tx_packets = peer.tx_packets.value_or(0);
  in.tx_packets_at_last_ledger = peer.tx_packets_at_last_ledger.value_or(0);
  in.tx_data_packets_at_last_ledger = peer.tx_data_packets_at_last_ledger.value_or(0);
  in.tx_data_packets_at_exit_ledger = peer.tx_data_packets_at_exit_ledger.value_or(0);
  in.rotation_rescues = peer.rotation_rescues.value_or(0);
  in.handshake_inits_sent = peer.handshake_inits_sent.value_or(0);
  // An unparsable ladder text becomes nullopt, the same as no ladder at all.
  if (peer.mtu_ladder) in.mtu_ladder = parse_mtu_ladder_text(*peer.mtu_ladder);
  in.home_only = peer.rotation_state && *peer.rotation_state == "off:home_only";
  in.peer_egress_ok = peer.peer_egress_ok;
  in.exit_egress_ok = peer.exit_egress_ok;
  in.underlay_up = underlay_up;
  // The peer report supplies neither a path MTU nor a liveness result, so both stay at their
  // absent values.
  in.path_mtu.reset();
  in.liveness = Liveness::NotProbed;
  return in;
}

NetdiagInput netdiag_input_from_peer(const uapi::UapiPeer& peer, bool underlay_up) {
  return netdiag_input_from_peer(peer, underlay_up, WallTime::now().sec);
}

}  // namespace zq::cli
