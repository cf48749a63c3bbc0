/*
 * Checks the text that write_dump produces. A full snapshot and a minimal one are compared with
 * golden fixture files, and their key order is checked against two tables: kInterfaceOrder for the
 * lines before the first "public_key", and kPeerOrder for each peer block after it. The builders
 * full_interface, full_session_peer and mesh_peer fill the dump structures. keys_of splits the
 * output into keys, and position maps each key to its index, reporting any key that neither table
 * lists. A final test checks the helpers that turn raw state into dump text: mtu_ladder_text,
 * rotation_state_text, on_home_port, path_type_text and elapsed_ms.
 */
#include "uapi/get_dump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zq::uapi {
namespace {

// Returns a key with every byte equal to b; the two-block test relies on filled(0x88) printing as
// 64 '8' digits.
crypto::Key filled(uint8_t b) {
  crypto::Key k;
  k.fill(b);
  return k;
}

// The parse result is dereferenced without a check, so every literal passed here must parse.
SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }
IpPrefix prefix(const char* text) { return *IpPrefix::parse(text); }

std::string read_fixture(const std::string& name) {
  // If the fixture cannot be opened, nothing is copied and the result is an empty string, which
  // then fails the comparison.
  std::ifstream in(std::string(ZQ_FIXTURES) + "/uapi/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// With ZQ_UPDATE_GOLDEN=1 the fixture is rewritten from the output (then read it through).
void expect_golden(const std::string& name, const std::string& text) {
  // Only the exact value "1" rewrites the fixture; because the rewrite happens before the
  // comparison, update mode passes only if rereading the file gives back the same bytes.
  if (const char* u = std::getenv("ZQ_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    std::ofstream(std::string(ZQ_FIXTURES) + "/uapi/" + name, std::ios::binary) << text;
  }
  EXPECT_EQ(text, read_fixture(name));
}

std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) keys.push_back(line.substr(0, line.find('=')));
  return keys;
}

// The order the lines must come in; a key may be absent or repeat in place.
const std::vector<std::string> kInterfaceOrder = {"private_key",
                                                  "own_public_key",
                                                  "listen_port",
                                                  "mesh_public_key",
                                                  "mesh_listen_port",
                                                  "mesh_default_route",
                                                  "mtu",
                                                  "fwmark",
                                                  "advertised_ports",
                                                  "ports",
                                                  "padding",
                                                  "obfuscation",
                                                  "rotation_ready",
                                                  "rotation_ladder",
                                                  "path_challenges_answered",
                                                  "own_mapping_peers",
                                                  "own_mapping_keepalive",
                                                  "dial_memory",
                                                  "pq_psk",
                                                  "pq_exchanges",
                                                  "pq_refused"};
// Index 0, "public_key", marks the start of each peer block; all other peer keys must follow in
// this order.
const std::vector<std::string> kPeerOrder = {"public_key",
                                             "identity",
                                             "mesh_last_rx_ms",
                                             "mesh_via_relay",
                                             "exit_serve",
                                             "preshared_key",
                                             "persistent_keepalive_interval",
                                             "port_rotation_interval",
                                             "port_rotation_age_ms",
                                             "port_experiment",
                                             "pq_state",
                                             "pq_resets",
                                             "rx_data_on_control",
                                             "rotation_state",
                                             "on_home_port",
                                             "dial_rung",
                                             "rotations_ok",
                                             "rotations_failed",
                                             "rotations_inconclusive",
                                             "rotation_rescues",
                                             "mtu_ladder",
                                             "qlink_current",
                                             "qlink_repairing",
                                             "qlink_exhausted",
                                             "qlink_idle",
                                             "qlink_road",
                                             "qlink_opens",
                                             "qlink_confirms",
                                             "qlink_data_challenges",
                                             "qlink_promotions",
                                             "qlink_duplicates",
                                             "qlink_resends",
                                             "qlink_exhaustions",
                                             "endpoint",
                                             "relay_endpoint",
                                             "path_type",
                                             "path_reason",
                                             "active_remote_port",
                                             "live_remote_port",
                                             "peer_ports",
                                             "allowed_ip",
                                             "last_handshake_time_sec",
                                             "last_handshake_time_nsec",
                                             "rx_bytes",
                                             "tx_bytes",
                                             "tx_packets",
                                             "rx_packets",
                                             "tx_keepalives",
                                             "rx_keepalives",
                                             "rx_data_packets",
                                             "rx_data_wire_bytes",
                                             "tx_ledgers",
                                             "rx_ledgers",
                                             "tx_probes",
                                             "rx_probes",
                                             "handshake_inits_sent",
                                             "peer_handshake_inits_received",
                                             "peer_packets_sent_to_us",
                                             "peer_packets_received_from_us",
                                             "peer_source_port_as_seen",
                                             "peer_egress_ok",
                                             "tx_packets_at_last_ledger",
                                             "tx_data_packets_at_last_ledger",
                                             "exit_packets_received_from_us",
                                             "exit_packets_sent_to_us",
                                             "exit_egress_ok",
                                             "tx_data_packets_at_exit_ledger",
                                             "packets_expected",
                                             "packets_received",
                                             "replay_invalid_counter",
                                             "replay_duplicate_counter",
                                             "estimated_rtt_ms",
                                             "rx_idle_ms",
                                             "tx_idle_ms"};

// Linear search; an unknown key records a failure and returns order.size(), which is past every
// real index.
size_t position(const std::vector<std::string>& order, const std::string& key) {
  for (size_t i = 0; i < order.size(); ++i)
    if (order[i] == key) return i;
  ADD_FAILURE() << "unexpected key " << key;
  return order.size();
}

// Checks that the keys follow the fixed order: interface keys, then blocks each opened by
// "public_key".
void expect_fixed_order(const std::string& text) {
  // The two loops share i: the first covers the interface keys up to the first "public_key", and
  // the second covers the peer keys to the end.
  const auto keys = keys_of(text);
  size_t i = 0, last = 0;
  for (; i < keys.size() && keys[i] != "public_key"; ++i) {
    const size_t p = position(kInterfaceOrder, keys[i]);
    // Interface keys may repeat in place, so an equal position passes.
    EXPECT_GE(p, last) << keys[i];
    last = p;
  }
  for (; i < keys.size(); ++i) {
    const size_t p = position(kPeerOrder, keys[i]);
    // Resetting last lets the next block start again from the top of the table; because every
    // block begins here, keys[i - 1] below always exists.
    if (p == 0) {  // a new block
      last = 0;
      continue;
    }
    // Only qlink_road and allowed_ip may repeat on adjacent lines; any other repeat fails the
    // strict check that follows.
    if (keys[i] == keys[i - 1] && (keys[i] == "qlink_road" || keys[i] == "allowed_ip")) continue;
    EXPECT_GT(p, last) << keys[i];
    last = p;
  }
}

// Gives interface fields distinct, non-default values so their optional lines show up in
// dump_full.txt.
DumpInterface full_interface() {
  DumpInterface i;
  // The private key is wrapped in Secret<32>, built from a plain byte array.
  std::array<uint8_t, 32> priv{};
  priv.fill(0x11);
  i.private_key = Secret<32>(priv);
  i.public_key = filled(0x22);
  i.listen_port = 51820;
  i.mesh_public_key = filled(0x33);
  i.mesh_listen_port = 51821;
  i.mesh_default_route = true;
  i.mtu = 1420;
  i.fwmark = 51820;
  i.advertised_ports = *tunnel::parse_port_set("443, 8443");
  i.ports = *tunnel::parse_port_set("51820, 51830-51831");
  i.padding = PaddingRange{16, 64};
  i.obfuscation = ObfuscationMode::Auto;
  i.rotation_ready = true;
  i.rotation_ladder = false;
  i.path_challenges_answered = 3;
  i.own_mapping_peers = 1;
  i.dial_memory = "v2;good:51820@20000;bad:;ho:51820@20000;mtu:";
  i.pq_mode = tunnel::PqMode::Respond;
  i.pq_exchanges = 4;
  i.pq_refused = 1;
  return i;
}

// A session peer (mesh is left false) with roads, ledgers, endpoints, counters and rotation data
// all set.
DumpPeer full_session_peer() {
  DumpPeer p;
  p.public_key = filled(0x44);
  std::array<uint8_t, 32> psk{};
  psk.fill(0x55);
  p.preshared_key = Secret<32>(psk);
  p.persistent_keepalive = 25;
  p.port_rotation_interval = Interval::off();
  p.port_rotation_age_ms = 1500;
  p.port_experiment = true;
  p.rotation_state = "settled";
  p.on_home_port = false;
  p.dial_rung = 2;
  p.rotations_ok = 5;
  p.rotations_failed = 1;
  p.rotations_inconclusive = 2;
  p.rotation_rescues = 3;
  // State 6 with limit 1380 gives "limited:1380", as DerivedTexts confirms.
  p.mtu_ladder = mtu_ladder_text(6, 1380);
  DumpRoads r;
  r.current = "tcp";
  r.repairing = true;
  r.rows = {{"udp", "failed"}, {"tcp", "current"}};
  r.counters.opens = 2;
  r.counters.confirms = 1;
  r.counters.exhaustions = 7;
  p.roads = r;
  p.endpoint = addr("192.0.2.1:51820");
  p.relay_endpoint = addr("127.0.0.1:4000");
  p.path_type = "relay";
  p.path_reason = "relay-fallback-handshake-timeout";
  p.active_remote_port = 4000;
  p.live_remote_port = 51822;
  p.peer_ports = *tunnel::parse_port_set("51820-51829");
  // Two prefixes give two allowed_ip lines in a row, the repeat that expect_fixed_order allows.
  p.allowed_ips = {prefix("0.0.0.0/0"), prefix("::/0")};
  p.last_handshake_sec = 1765500000;
  p.last_handshake_nsec = 123456789;
  p.rx_bytes = 1000;
  p.tx_bytes = 2000;
  p.tx_packets = 20;
  p.rx_packets = 10;
  p.handshake_inits_sent = 2;
  // Aggregate initialisation is positional, so these numbers follow the declaration order of
  // DumpPeerLedger's fields.
  p.peer_ledger = DumpPeerLedger{1, 9, 19, 40000, true, 18, 17};
  p.exit_ledger = DumpExitLedger{19, 9, false, 16};
  p.packets_expected = 10;
  p.packets_received = 10;
  p.estimated_rtt_ms = 42;
  p.rx_idle_ms = 100;
  p.tx_idle_ms = 200;
  return p;
}

// A mesh peer with mesh-only fields, exit serving and a pending PQ state.
DumpPeer mesh_peer() {
  DumpPeer p;
  p.public_key = filled(0x66);
  p.mesh = true;
  p.mesh_last_rx_ms = 250;
  p.mesh_via_relay = true;
  p.exit_serve = true;
  p.pq = DumpPq{PqState::Pending, 1, 2};
  p.allowed_ips = {prefix("100.80.0.2/32")};
  return p;
}

TEST(GetDump, FullDumpMatchesGoldenFileInFixedOrder) {
  std::string out;
  // The mesh peer comes first in the snapshot but last in the dump.
  write_dump(full_interface(), {mesh_peer(), full_session_peer()}, out);
  // The golden comparison checks content, and the order check would still catch a misordered line
  // if the fixture were rewritten.
  expect_golden("dump_full.txt", out);
  expect_fixed_order(out);
}

TEST(GetDump, BareDeviceWritesOnlyTheAlwaysPresentLines) {
  // Only mtu is set, so every optional interface or peer line must be left out.
  DumpInterface i;
  i.mtu = 1420;
  DumpPeer p;
  p.public_key = filled(0x77);
  std::string out;
  write_dump(i, {p}, out);
  expect_golden("dump_minimal.txt", out);
  expect_fixed_order(out);
  EXPECT_EQ(out.find("private_key"), std::string::npos);
  EXPECT_EQ(out.find("last_handshake_time_sec"), std::string::npos);
}

// A mesh peer and a session peer that share a public key still produce two blocks; the mesh one,
// though listed first, is written second.
TEST(GetDump, SessionAndMeshPeerWithOneKeyAreTwoBlocks) {
  DumpInterface i;
  DumpPeer session;
  session.public_key = filled(0x88);
  DumpPeer mesh = session;
  mesh.mesh = true;
  std::string out;
  write_dump(i, {mesh, session}, out);
  const std::string key_line = "public_key=" + std::string(64, '8') + "\n";
  const size_t first = out.find(key_line);
  const size_t second = out.find(key_line, first + 1);
  ASSERT_NE(second, std::string::npos);
  // The second key line is the mesh block's, and "identity=mesh" follows it directly.
  EXPECT_EQ(out.find("identity=mesh"), second + key_line.size());
  EXPECT_LT(out.find("identity=mesh"), out.size());
  // find equal to rfind means "identity=mesh" appears exactly once, so the session block carries
  // no identity line.
  EXPECT_EQ(out.find("identity=mesh"), out.rfind("identity=mesh"));
}

TEST(GetDump, DerivedTexts) {
  struct LadderCase {
    uint8_t state;
    uint16_t limit;
    std::string text;
  };
  // States 1 to 6 map to fixed words, and only state 6 uses the limit; state 0 and an out-of-range
  // state such as 9 give an empty string.
  const LadderCase ladders[] = {{0, 0, ""},
                                {1, 0, "waiting"},
                                {2, 0, "running"},
                                {3, 0, "unavailable"},
                                {4, 0, "inconclusive"},
                                {5, 0, "nolimit"},
                                {6, 1380, "limited:1380"},
                                {9, 0, ""}};
  for (const auto& c : ladders) EXPECT_EQ(mtu_ladder_text(c.state, c.limit), c.text);

  struct RotationCase {
    RotationFacts facts;
    std::string text;
  };
  // With the first flag false, the fourth flag switches "off:policy" to "off:veto"; with it true,
  // a true fifth flag gives "off:relay" unless the fourth flag is also true; the Off phase reports
  // its RotationOff reason.
  const RotationCase rotations[] = {
      {{false, RotationPhase::Settled, RotationOff::Policy, false, false}, "off:policy"},
      {{false, RotationPhase::Settled, RotationOff::Policy, true, false}, "off:veto"},
      {{true, RotationPhase::Dialing, RotationOff::Policy, false, true}, "off:relay"},
      {{true, RotationPhase::Dialing, RotationOff::Policy, true, true}, "dialing"},
      {{true, RotationPhase::Settled, RotationOff::Policy, false, false}, "settled"},
      {{true, RotationPhase::Validating, RotationOff::Policy, false, false}, "validating"},
      {{true, RotationPhase::Provisional, RotationOff::Policy, false, false}, "provisional"},
      {{true, RotationPhase::Off, RotationOff::Budget, false, false}, "off:budget"},
      {{true, RotationPhase::Off, RotationOff::ExitNotReady, false, false}, "off:exit_not_ready"},
  };
  for (const auto& c : rotations) EXPECT_EQ(rotation_state_text(c.facts), c.text);

  // The result is true whenever the first argument is false or the second is empty; otherwise it
  // is true only when the second equals the third.
  EXPECT_TRUE(on_home_port(false, 1, 2));
  EXPECT_TRUE(on_home_port(true, std::nullopt, 2));
  EXPECT_TRUE(on_home_port(true, 2, 2));
  EXPECT_FALSE(on_home_port(true, 1, 2));

  struct PathCase {
    bool roads;
    std::string kind;
    bool relayed;
    bool endpoint;
    std::string text;
  };
  // With roads present, the road kind alone decides: "udp", "transit" and "none" are direct, while
  // "tcp", "cdn" and "meet" are relay. Without roads, the relayed flag gives "relay", otherwise an
  // endpoint gives "direct", and with neither the text is empty.
  const PathCase paths[] = {
      {true, "udp", false, false, "direct"}, {true, "transit", true, true, "direct"},
      {true, "tcp", false, true, "relay"},   {true, "cdn", false, true, "relay"},
      {true, "meet", false, true, "relay"},  {true, "none", false, false, "direct"},
      {false, "", true, false, "relay"},     {false, "", false, true, "direct"},
      {false, "", false, false, ""},
  };
  for (const auto& c : paths)
    EXPECT_EQ(path_type_text(c.roads, c.kind, c.relayed, c.endpoint), c.text);

  // Arguments are in nanoseconds: (5,000,000,000 - 2,000,000,000) / 1,000,000 = 3000 ms.
  EXPECT_EQ(elapsed_ms(5'000'000'000, 2'000'000'000), 3000u);
  EXPECT_EQ(elapsed_ms(1, 2), 0u);  // an instant in the future counts as 0
}

}  // namespace
}  // namespace zq::uapi
