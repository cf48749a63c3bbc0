/*
 * Checks parse_uapi_state, which turns the text of a UAPI get reply into a UapiDevice holding
 * interface fields and a list of peers, or a UapiError. The cases cover a full dump, malformed
 * replies, leniently read fields, peer ordering and address forms. Keys before the first
 * public_key line set interface fields; later peer keys go to the most recent public_key's peer.
 * An errno line must be present, and the last errno line decides success. Some malformed values
 * fail the whole parse with a message naming the key, while others only leave their field unset.
 */
#include "uapi/reply_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tunnel/key_text.h"

namespace zq::uapi {
namespace {

// Two fixed keys in hex. kKeyB serves as own_public_key and as the peer key in the full dump, so
// results are checked by converting keys back to hex.
const std::string kKeyA = "b0cadc90b03ad45b7b574e54edbb2aba58aff49f5ed9426b2b9337f7e097fad1";
const std::string kKeyB = "0101010101010101010101010101010101010101010101010101010101010101";

// Prepending a public_key line makes the keys in body parse as fields of that one peer.
std::string peer(const std::string& body) { return "public_key=" + kKeyA + "\n" + body; }

// Wraps parse_uapi_state in a short name for the cases below.
tl::expected<UapiDevice, UapiError> parse(const std::string& s) { return parse_uapi_state(s); }

// With only an errno line, every optional interface field stays unset and there are no peers.
TEST(ReplyModel, OnlyErrnoGivesAnEmptyDevice) {
  auto d = parse("errno=0\n\n");
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_TRUE(d->peers.empty());
  EXPECT_FALSE(d->private_key);
  EXPECT_FALSE(d->mtu);
  EXPECT_FALSE(d->obfuscation);
  EXPECT_FALSE(d->pq_psk);
}

// A reply with every line the device's dump writes, in its order.
const char* kFullDump =
    "private_key=b0cadc90b03ad45b7b574e54edbb2aba58aff49f5ed9426b2b9337f7e097fad1\n"
    "own_public_key=0101010101010101010101010101010101010101010101010101010101010101\n"
    "listen_port=51820\n"
    "mesh_public_key=0101010101010101010101010101010101010101010101010101010101010101\n"
    "mesh_listen_port=51821\n"
    "mesh_default_route=true\n"
    "mtu=1420\n"
    "fwmark=51\n"
    "advertised_ports=443, 51820-51830\n"
    "ports=51820-51830\n"
    "padding=16-64\n"
    "obfuscation=auto\n"
    "rotation_ready=true\n"
    "rotation_ladder=false\n"
    "path_challenges_answered=3\n"
    "own_mapping_peers=1\n"
    "own_mapping_keepalive=25\n"
    "dial_memory=v2;good:51821@20000;bad:;ho:51820@20001;mtu:\n"
    "pq_psk=respond\n"
    "pq_exchanges=4\n"
    "pq_refused=1\n"
    "public_key=0101010101010101010101010101010101010101010101010101010101010101\n"
    "identity=mesh\n"
    "mesh_last_rx_ms=1500\n"
    "mesh_via_relay=true\n"
    "exit_serve=true\n"
    "preshared_key=b0cadc90b03ad45b7b574e54edbb2aba58aff49f5ed9426b2b9337f7e097fad1\n"
    "persistent_keepalive_interval=25\n"
    "port_rotation_interval=90s\n"
    "port_rotation_age_ms=12000\n"
    "port_experiment=1\n"
    "pq_state=on\n"
    "pq_resets=2\n"
    "rx_data_on_control=5\n"
    "rotation_state=settled\n"
    "on_home_port=0\n"
    "dial_rung=2\n"
    "rotations_ok=7\n"
    "rotations_failed=1\n"
    "rotations_inconclusive=0\n"
    "rotation_rescues=3\n"
    "mtu_ladder=limited:1380\n"
    "qlink_current=tcp\n"
    "qlink_repairing=0\n"
    "qlink_exhausted=0\n"
    "qlink_idle=0\n"
    "qlink_road=udp:failed\n"
    "qlink_road=tcp:current\n"
    "qlink_opens=2\n"
    "qlink_confirms=2\n"
    "qlink_data_challenges=0\n"
    "qlink_promotions=1\n"
    "qlink_duplicates=0\n"
    "qlink_resends=0\n"
    "qlink_exhaustions=0\n"
    "endpoint=[2001:db8::7]:51820\n"
    "relay_endpoint=127.0.0.1:40000\n"
    "path_type=relay\n"
    "path_reason=relay-follows-peer\n"
    "active_remote_port=51820\n"
    "live_remote_port=51822\n"
    "peer_ports=51820-51830\n"
    "allowed_ip=10.0.0.0/24\n"
    "allowed_ip=fd00::/64\n"
    "last_handshake_time_sec=1765540000\n"
    "last_handshake_time_nsec=250\n"
    "rx_bytes=1000\n"
    "tx_bytes=2000\n"
    "tx_packets=30\n"
    "rx_packets=20\n"
    "tx_keepalives=1\n"
    "rx_keepalives=2\n"
    "rx_data_packets=18\n"
    "rx_data_wire_bytes=18000\n"
    "tx_ledgers=3\n"
    "rx_ledgers=4\n"
    "tx_probes=5\n"
    "rx_probes=6\n"
    "handshake_inits_sent=1\n"
    "peer_handshake_inits_received=1\n"
    "peer_packets_sent_to_us=21\n"
    "peer_packets_received_from_us=29\n"
    "peer_source_port_as_seen=40001\n"
    "peer_egress_ok=1\n"
    "tx_packets_at_last_ledger=29\n"
    "tx_data_packets_at_last_ledger=25\n"
    "exit_packets_received_from_us=28\n"
    "exit_packets_sent_to_us=20\n"
    "exit_egress_ok=0\n"
    "tx_data_packets_at_exit_ledger=24\n"
    "packets_expected=22\n"
    "packets_received=20\n"
    "replay_invalid_counter=0\n"
    "replay_duplicate_counter=1\n"
    "estimated_rtt_ms=33\n"
    "rx_idle_ms=100\n"
    "tx_idle_ms=50\n"
    "errno=0\n"
    "\n";

// Each field is checked against the text of its line in kFullDump; keys are compared by converting
// back with key_to_hex.
TEST(ReplyModel, EveryDumpedKeyIsRead) {
  auto d = parse(kFullDump);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_TRUE(d->private_key);
  EXPECT_EQ(tunnel::key_to_hex(*d->own_public_key), kKeyB);
  EXPECT_EQ(d->listen_port, 51820);
  EXPECT_EQ(d->mesh_listen_port, 51821);
  EXPECT_EQ(d->mtu, 1420u);
  EXPECT_EQ(d->fwmark, 51u);
  // Port sets keep their textual form through to_string, "443, 51820-51830" included.
  EXPECT_EQ(d->advertised_ports->to_string(), "443, 51820-51830");
  EXPECT_EQ(d->ports->to_string(), "51820-51830");
  EXPECT_EQ(d->padding->to_string(), "16-64");
  EXPECT_EQ(d->obfuscation, ObfuscationMode::Auto);
  EXPECT_EQ(d->rotation_ready, true);
  EXPECT_EQ(d->rotation_ladder, false);
  EXPECT_EQ(d->path_challenges_answered, 3u);
  EXPECT_EQ(d->own_mapping_keepalive, 25u);
  // dial_memory is stored as the raw string, semicolons and empty parts included.
  EXPECT_EQ(d->dial_memory, "v2;good:51821@20000;bad:;ho:51820@20001;mtu:");
  EXPECT_EQ(d->pq_psk, tunnel::PqMode::Respond);
  EXPECT_EQ(d->pq_exchanges, 4u);
  EXPECT_EQ(d->pq_refused, 1u);
  ASSERT_EQ(d->peers.size(), 1u);
  const UapiPeer& p = d->peers[0];
  EXPECT_EQ(tunnel::key_to_hex(p.public_key), kKeyB);
  // identity=mesh sets mesh; LenientValues shows identity=session leaving it false.
  EXPECT_TRUE(p.mesh);
  EXPECT_EQ(p.mesh_last_rx_ms, 1500u);
  EXPECT_TRUE(p.mesh_via_relay);
  EXPECT_TRUE(p.exit_serve);
  EXPECT_TRUE(p.preshared_key);
  EXPECT_EQ(p.persistent_keepalive_interval, 25);
  EXPECT_EQ(p.port_rotation_interval->to_string(), "90s");
  EXPECT_EQ(p.port_rotation_age_ms, 12000u);
  EXPECT_TRUE(p.port_experiment);
  EXPECT_EQ(p.pq_state, "on");
  EXPECT_EQ(p.pq_resets, 2u);
  EXPECT_EQ(p.rx_data_on_control, 5u);
  EXPECT_EQ(p.rotation_state, "settled");
  // on_home_port=0 reads as false.
  EXPECT_EQ(p.on_home_port, false);
  EXPECT_EQ(p.dial_rung, 2);
  EXPECT_EQ(p.rotations_ok, 7u);
  EXPECT_EQ(p.rotations_failed, 1u);
  EXPECT_EQ(p.rotations_inconclusive, 0u);
  EXPECT_EQ(p.rotation_rescues, 3u);
  EXPECT_EQ(p.mtu_ladder, "limited:1380");
  // All 13 qlink_* lines are kept as key/value pairs in reply order, duplicates included: the two
  // qlink_road lines land at indices 4 and 5.
  ASSERT_EQ(p.qlink.size(), 13u);
  EXPECT_EQ(p.qlink[0], std::make_pair(std::string("qlink_current"), std::string("tcp")));
  EXPECT_EQ(p.qlink[4], std::make_pair(std::string("qlink_road"), std::string("udp:failed")));
  EXPECT_EQ(p.qlink[5], std::make_pair(std::string("qlink_road"), std::string("tcp:current")));
  EXPECT_EQ(p.endpoint->to_string(), "[2001:db8::7]:51820");
  EXPECT_EQ(p.relay_endpoint->to_string(), "127.0.0.1:40000");
  EXPECT_TRUE(p.relay_endpoint->ip().is_loopback());
  EXPECT_EQ(p.path_type, "relay");
  EXPECT_EQ(p.path_reason, "relay-follows-peer");
  EXPECT_EQ(p.active_remote_port, 51820);
  EXPECT_EQ(p.live_remote_port, 51822);
  EXPECT_EQ(p.peer_ports->to_string(), "51820-51830");
  ASSERT_EQ(p.allowed_ips.size(), 2u);
  EXPECT_EQ(p.allowed_ips[0].to_string(), "10.0.0.0/24");
  EXPECT_EQ(p.allowed_ips[1].to_string(), "fd00::/64");
  // The separate sec and nsec lines combine into one HandshakeTime for the peer.
  EXPECT_EQ(p.last_handshake, (HandshakeTime{1765540000, 250}));
  EXPECT_EQ(p.rx_bytes, 1000u);
  EXPECT_EQ(p.tx_bytes, 2000u);
  EXPECT_EQ(p.tx_packets, 30u);
  EXPECT_EQ(p.rx_packets, 20u);
  EXPECT_EQ(p.tx_keepalives, 1u);
  EXPECT_EQ(p.rx_keepalives, 2u);
  EXPECT_EQ(p.rx_data_packets, 18u);
  EXPECT_EQ(p.rx_data_wire_bytes, 18000u);
  EXPECT_EQ(p.tx_ledgers, 3u);
  EXPECT_EQ(p.rx_ledgers, 4u);
  EXPECT_EQ(p.tx_probes, 5u);
  EXPECT_EQ(p.rx_probes, 6u);
  EXPECT_EQ(p.handshake_inits_sent, 1u);
  EXPECT_EQ(p.peer_handshake_inits_received, 1u);
  EXPECT_EQ(p.peer_packets_sent_to_us, 21u);
  EXPECT_EQ(p.peer_packets_received_from_us, 29u);
  EXPECT_EQ(p.peer_source_port_as_seen, 40001);
  EXPECT_EQ(p.peer_egress_ok, true);
  EXPECT_EQ(p.tx_packets_at_last_ledger, 29u);
  EXPECT_EQ(p.tx_data_packets_at_last_ledger, 25u);
  EXPECT_EQ(p.exit_packets_received_from_us, 28u);
  EXPECT_EQ(p.exit_packets_sent_to_us, 20u);
  EXPECT_EQ(p.exit_egress_ok, false);
  EXPECT_EQ(p.tx_data_packets_at_exit_ledger, 24u);
  EXPECT_EQ(p.packets_expected, 22u);
  EXPECT_EQ(p.packets_received, 20u);
  EXPECT_EQ(p.replay_invalid_counter, 0u);
  EXPECT_EQ(p.replay_duplicate_counter, 1u);
  EXPECT_EQ(p.estimated_rtt_ms, 33u);
  EXPECT_EQ(p.rx_idle_ms, 100u);
  EXPECT_EQ(p.tx_idle_ms, 50u);
}

TEST(ReplyModel, Failures) {
  struct Case {
    std::string reply;
    std::string error;
  };
  // Each expected text is either the whole error message or, when it ends in a space, only its
  // start.
  const std::vector<Case> cases = {
      {"", "missing errno in uapi response"},
      {"listen_port=1\n", "missing errno in uapi response"},
      {peer("rx_bytes=1\n"), "missing errno in uapi response"},
      {"errno=22\n", "uapi returned errno=22"},
      {"errno=0\nerrno=5\n", "uapi returned errno=5"},  // the last errno line counts
      {"errno=\n", "invalid errno value"},
      {"errno=abc\n", "invalid errno value"},
      {"errno=2147483648\n", "invalid errno value"},
      {"garbage\nerrno=0\n", "invalid uapi line: garbage"},
      {"listen_port=x\nerrno=0\n", "invalid listen_port"},
      {"listen_port=65536\nerrno=0\n", "invalid listen_port"},
      {"mesh_listen_port=-1\nerrno=0\n", "invalid mesh_listen_port"},
      {"mtu=12a\nerrno=0\n", "invalid mtu"},
      {"fwmark=4294967296\nerrno=0\n", "invalid fwmark"},
      {"private_key=abc\nerrno=0\n", "invalid private_key: invalid key length"},
      {"own_public_key=" + std::string(64, 'g') + "\nerrno=0\n",
       "invalid own_public_key: invalid hex key"},
      {"mesh_public_key=x\nerrno=0\n", "invalid mesh_public_key: invalid key length"},
      {"public_key=zz\nerrno=0\n", "invalid public_key: invalid key length"},
      {"padding=9-3\nerrno=0\n", "invalid padding: padding min must be less than or equal to max"},
      {"obfuscation=maybe\nerrno=0\n", "invalid obfuscation: invalid obfuscation mode"},
      {"ports=0\nerrno=0\n", "invalid ports: "},  // prefix: the port set's own text follows
      {"endpoint=1.2.3.4:5\nerrno=0\n", "endpoint without public_key"},
      {"rx_bytes=1\nerrno=0\n", "rx_bytes without public_key"},
      {"qlink_current=tcp\nerrno=0\n", "qlink_current without public_key"},
      {"allowed_ip=10.0.0.0/8\nerrno=0\n", "allowed_ip without public_key"},
      {peer("endpoint=1.2.3.4\nerrno=0\n"), "invalid endpoint"},
      {peer("endpoint=host.example:51820\nerrno=0\n"), "invalid endpoint"},
      {peer("endpoint=1.2.3.4:70000\nerrno=0\n"), "invalid endpoint"},
      {peer("relay_endpoint=[::1]\nerrno=0\n"), "invalid relay_endpoint"},
      {peer("preshared_key=1\nerrno=0\n"), "invalid preshared_key: invalid key length"},
      {peer("rx_bytes=lots\nerrno=0\n"), "invalid rx_bytes"},
      {peer("tx_bytes=\nerrno=0\n"), "invalid tx_bytes"},
      {peer("active_remote_port=65536\nerrno=0\n"), "invalid active_remote_port"},
      {peer("port_rotation_age_ms=-1\nerrno=0\n"), "invalid port_rotation_age_ms"},
      {peer("persistent_keepalive_interval=70000\nerrno=0\n"),
       "invalid persistent_keepalive_interval"},
      {peer("port_rotation_interval=0\nerrno=0\n"),
       "invalid port_rotation_interval: duration must be greater than zero"},
      {peer("peer_ports=5-1\nerrno=0\n"), "invalid peer_ports: "},
      {peer("allowed_ip=10.0.0.0\nerrno=0\n"), "missing CIDR suffix"},
      {peer("allowed_ip=10.0.0.256/8\nerrno=0\n"), "invalid IP address"},
      {peer("allowed_ip=10.0.0.0/x\nerrno=0\n"), "invalid CIDR suffix"},
      {peer("allowed_ip=10.0.0.0/256\nerrno=0\n"), "invalid CIDR suffix"},
      {peer("allowed_ip=10.0.0.0/33\nerrno=0\n"), "invalid CIDR prefix"},
      {peer("allowed_ip=fd00::/129\nerrno=0\n"), "invalid CIDR prefix"},
      {peer("last_handshake_time_sec=x\nerrno=0\n"), "invalid last_handshake_time_sec"},
      {peer("last_handshake_time_nsec=4294967296\nerrno=0\n"), "invalid last_handshake_time_nsec"},
      {peer("rx_packts=5\nerrno=0\n"), "unknown uapi key rx_packts"},
      {"protocol_version=1\nerrno=0\n", "unknown uapi key protocol_version"},
  };
  // Every reply must fail to parse; the expected text is then checked as a prefix of the error
  // message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto d = parse(c.reply);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().to_string().substr(0, c.error.size()), c.error);
    // A text ending in a space, such as "invalid ports: ", is only a prefix, and the parser's own
    // reason must follow it. Any other text must match the message exactly.
    if (c.error.back() != ' ') {
      EXPECT_EQ(d.error().to_string(), c.error);
    } else {
      EXPECT_GT(d.error().to_string().size(), c.error.size());
    }
  }
}

TEST(ReplyModel, ErrnoKinds) {
  // A negative errno parses as an Errno-kind error that keeps the signed value -5. A missing errno
  // is instead a Message-kind error.
  auto d = parse("errno=-5\n");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), UapiError::Kind::Errno);
  EXPECT_EQ(d.error().errno_value(), -5);
  auto m = parse("");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), UapiError::Kind::Message);
}

TEST(ReplyModel, LenientValues) {
  // None of these values fails the parse; each unreadable value leaves only its own field unset.
  // Examples: "yes" for a bool, "many" for a count, 4294967296 for a 32-bit counter (while
  // 4294967295 is kept), 256 for dial_rung and 65536 for a port. "+7" reads as 7. peer_egress_ok=7
  // reads as true and 0 as false. The trailing "\r" on the errno line is tolerated.
  const std::string reply =
      "rotation_ready=yes\n"
      "pq_psk=sometimes\n"
      "pq_exchanges=many\n"
      "own_mapping_peers=+7\n" +
      peer(
          "identity=session\n"
          "exit_serve=1\n"
          "port_experiment=true\n"
          "handshake_inits_sent=4294967296\n"
          "estimated_rtt_ms=4294967295\n"
          "dial_rung=256\n"
          "live_remote_port=65536\n"
          "tx_packets=1.5\n"
          "rx_packets=\n"
          "on_home_port=maybe\n"
          "peer_egress_ok=7\n"
          "exit_egress_ok=0\n"
          "persistent_keepalive_interval=0\n"
          "last_handshake_time_sec=100\n") +
      "errno=0\r\n";
  auto d = parse(reply);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_FALSE(d->rotation_ready);
  EXPECT_FALSE(d->pq_psk);
  EXPECT_FALSE(d->pq_exchanges);
  EXPECT_EQ(d->own_mapping_peers, 7u);
  const UapiPeer& p = d->peers.at(0);
  EXPECT_FALSE(p.mesh);
  EXPECT_FALSE(p.exit_serve);
  EXPECT_FALSE(p.port_experiment);
  EXPECT_FALSE(p.handshake_inits_sent);
  EXPECT_EQ(p.estimated_rtt_ms, 4294967295u);
  EXPECT_FALSE(p.dial_rung);
  EXPECT_FALSE(p.live_remote_port);
  EXPECT_FALSE(p.tx_packets);
  EXPECT_FALSE(p.rx_packets);
  EXPECT_FALSE(p.on_home_port);
  EXPECT_EQ(p.peer_egress_ok, true);
  EXPECT_EQ(p.exit_egress_ok, false);
  // A keepalive interval of 0 leaves the field unset, while 70000 is a hard failure in Failures.
  EXPECT_FALSE(p.persistent_keepalive_interval);
  EXPECT_FALSE(p.last_handshake);  // the seconds alone are not enough
}

TEST(ReplyModel, PeersInReplyOrderAndHandshakeTimeGoesToTheClosingBlock) {
  // The blank lines between the peer block and errno are skipped without ending the parse.
  const std::string reply =
      "last_handshake_time_sec=7\n"  // before any block: held aside
      "public_key=" +
      kKeyA +
      "\n"
      "last_handshake_time_nsec=9\n"
      "public_key=" +
      kKeyB +
      "\n"
      "last_handshake_time_sec=11\n"
      "last_handshake_time_nsec=12\n"
      "\n\n"
      "errno=0\n";
  // A sec line seen before any peer is kept and joined with the first block's nsec, giving {7, 9}.
  // The second block supplies both parts, giving {11, 12}.
  auto d = parse(reply);
  ASSERT_TRUE(d) << d.error().to_string();
  ASSERT_EQ(d->peers.size(), 2u);
  EXPECT_EQ(tunnel::key_to_hex(d->peers[0].public_key), kKeyA);
  EXPECT_EQ(d->peers[0].last_handshake, (HandshakeTime{7, 9}));
  EXPECT_EQ(tunnel::key_to_hex(d->peers[1].public_key), kKeyB);
  EXPECT_EQ(d->peers[1].last_handshake, (HandshakeTime{11, 12}));
}

TEST(ReplyModel, Base64KeysAndScopedEndpoints) {
  // Keys may also be base64; this one must read as the same bytes as kKeyB. The numeric zone %3 on
  // a link-local address is kept as scope id 3.
  const std::string reply =
      "public_key=AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\n"
      "endpoint=[fe80::1%3]:51820\n"
      "errno=0\n";
  auto d = parse(reply);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(tunnel::key_to_hex(d->peers.at(0).public_key), kKeyB);
  EXPECT_EQ(d->peers[0].endpoint->to_string(), "[fe80::1%3]:51820");
  EXPECT_EQ(d->peers[0].endpoint->scope_id(), 3u);
}

TEST(ReplyModel, LoopbackAddresses) {
  struct Case {
    const char* text;
    bool loopback;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:1", true},
                                         {"127.255.0.9:1", true},
                                         {"[::1]:1", true},
                                         {"128.0.0.1:1", false},
                                         {"[::2]:1", false},
                                         {"[::ffff:127.0.0.1]:1", false}}) {
    // Each address text must parse with numeric zone handling before its loopback flag is checked.
    auto sa = SocketAddr::parse(c.text, SocketAddr::Zone::Numeric);
    ASSERT_TRUE(sa) << c.text;
    EXPECT_EQ(sa->ip().is_loopback(), c.loopback) << c.text;
    EXPECT_EQ(sa->to_string(), c.text);
  }
}

// The diagnosis input built from a peer record.
}  // namespace
}  // namespace zq::uapi
