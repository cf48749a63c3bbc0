// The "get" reply of a large device that the show benchmarks parse and render: interface lines
// and `peers` peer blocks holding every key a real dump carries.
#pragma once

#include <fmt/format.h>

#include <string>

namespace zq::bench {

// With peers at zero, the reply holds only the interface lines and the closing errno line; each
// peer adds one block of the same key set.
inline std::string reply_with_peers(int peers) {
  std::string r =
      "private_key=7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb\n"
      "listen_port=51820\nmtu=1420\nports=51820-51830\npadding=16-64\nobfuscation=auto\n"
      "rotation_ready=true\nown_mapping_keepalive=25\npq_psk=respond\npq_exchanges=10\n"
      "pq_refused=0\n";
  for (int i = 0; i < peers; ++i) {
    // The {:064x} format pads i + 1 to 64 hex digits, so the first peer's key is 63 zeros then
    // "1", and each peer's key differs.
    r += fmt::format("public_key={:064x}\n", i + 1);
    r += "port_rotation_interval=auto\nport_rotation_age_ms=5000\nrotation_state=settled\n"
         "rotations_ok=3\nrotation_rescues=1\nmtu_ladder=nolimit\nqlink_current=udp\n"
         "qlink_road=udp:current\nqlink_road=tcp:idle\n";
    r += fmt::format("endpoint=192.0.2.{}:51820\nallowed_ip=10.{}.{}.0/24\n", i % 250 + 1,
                     i / 250 % 250, i % 250);
    r += "last_handshake_time_sec=1765540000\nlast_handshake_time_nsec=0\nrx_bytes=123456789\n"
         "tx_bytes=987654321\ntx_packets=1000000\nrx_packets=990000\ntx_keepalives=10\n"
         "rx_keepalives=12\nrx_data_packets=980000\nrx_data_wire_bytes=1176000000\n"
         "tx_probes=4\nrx_probes=4\nhandshake_inits_sent=0\npeer_handshake_inits_received=1\n"
         "peer_packets_sent_to_us=1000000\npeer_packets_received_from_us=999000\n"
         "tx_packets_at_last_ledger=1000000\npackets_expected=1000000\npackets_received=990000\n"
         "replay_invalid_counter=0\nreplay_duplicate_counter=2\nestimated_rtt_ms=31\n"
         "rx_idle_ms=40\ntx_idle_ms=20\n";
  }
  // The errno line and the blank line after it end the reply.
  return r + "errno=0\n\n";
}

}  // namespace zq::bench
