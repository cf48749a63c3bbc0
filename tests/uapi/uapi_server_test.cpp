/*
 * Tests UapiServer against a real Device with no sockets, except where a test binds loopback ones.
 * set and get hold the device's ReadSide the way a worker does, then call apply_set or write_get.
 * The dump text is split into key/value pairs, and values() picks the lines of one peer block or
 * of the interface part. Most table tests run their cases in order on one device, so each case
 * starts from what the cases before it left. Other tests cover the socket and stream paths, log
 * secrecy, the liveness probe datagram, and the rotation, ledger and pq lines of the dump.
 */
#include "uapi/uapi_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/random.h"
#include "crypto/crypto.h"
#include "device/net/ip_packet.h"
#include "device/peer_table.h"
#include "device/record/device.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "tunnel/key_text.h"
#include "tunnel/tunnel.h"

namespace zq::uapi {
namespace {

using device::Device;
using device::DeviceConfig;
using device::Identity;

using zq::testing::private_key;
using zq::testing::public_key;
// Hex text of the test key pair made from seed; the same seed always gives the same key.
std::string private_hex(uint8_t seed) { return tunnel::key_to_hex(private_key(seed).array()); }
std::string public_hex(uint8_t seed) { return tunnel::key_to_hex(public_key(seed)); }

using Lines = std::vector<std::pair<std::string, std::string>>;

// Empty lines are skipped, so the blank line that ends a dump adds nothing. A last line without a
// newline is still taken whole, because nl is npos and pos then jumps to the end.
Lines parse_lines(const std::string& text) {
  Lines out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// The values of `key` within the block of peer `pub` (or the interface lines when pub is empty).
std::vector<std::string> values(const Lines& lines, const std::string& key,
                                const std::string& pub = "") {
  std::vector<std::string> out;
  // With no pub, only the interface lines count. The first public_key line sets "in" to false,
  // since no key equals the empty string.
  bool in = pub.empty();
  for (const auto& [k, v] : lines) {
    // Each public_key line starts a block, and later keys count only while that block is pub's. A
    // session peer and a mesh peer with the same key therefore both contribute.
    if (k == "public_key") in = (v == pub);
    if (in && k == key) out.push_back(v);
  }
  return out;
}

class UapiServerDevice : public ::testing::Test {
 protected:
  uint32_t set(const std::vector<std::string>& lines) {
    // This lock is held for the whole of apply_set, as a worker holds it while serving a request.
    device::ReadSide r(d.lock);  // as a worker holds it
    return server.apply_set(d, lines);
  }
  Lines get() {
    device::ReadSide r(d.lock);
    std::string out;
    server.write_get(d, out);
    return parse_lines(out);
  }
  std::string iface(const std::string& key) {
    auto v = values(get(), key);
    return v.empty() ? "<none>" : v.front();
  }
  std::string peer(uint8_t seed, const std::string& key) {
    auto v = values(get(), key, public_hex(seed));
    return v.empty() ? "<none>" : v.front();
  }
  std::vector<std::string> peer_all(uint8_t seed, const std::string& key) {
    return values(get(), key, public_hex(seed));
  }

  std::shared_ptr<Device> owner = std::make_shared<Device>("zqsrv0", DeviceConfig{});
  Device& d = *owner;
  UapiServer server;
};

TEST_F(UapiServerDevice, InterfaceKeysChangeTheDevice) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    uint32_t answer;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"private_key installs the key pair",
       {"private_key=" + private_hex(1)},
       0,
       [&] {
         EXPECT_EQ(iface("private_key"), private_hex(1));
         EXPECT_EQ(iface("own_public_key"), public_hex(1));
       }},
      {"all-zero private_key removes it",
       {"private_key=" + std::string(64, '0')},
       0,
       [&] {
         EXPECT_EQ(iface("private_key"), "<none>");
         // The dump line and the device's session private key both have to be gone, not just
         // hidden in the dump.
         EXPECT_FALSE(d.peers.session_keys.private_key);
       }},
      {"pq_psk",
       {"pq_psk=respond"},
       0,
       [&] {
         EXPECT_EQ(iface("pq_psk"), "respond");
         EXPECT_EQ(d.settings.pq_mode, tunnel::PqMode::Respond);
       }},
      {"padding", {"padding=16-9068"}, 0, [&] { EXPECT_EQ(iface("padding"), "16-9068"); }},
      {"padding cleared", {"padding="}, 0, [&] { EXPECT_EQ(iface("padding"), "<none>"); }},
      {"padding past its top",
       {"padding=16-9069"},
       22,
       [&] { EXPECT_EQ(iface("padding"), "<none>"); }},
      {"obfuscation",
       {"obfuscation=force"},
       0,
       [&] { EXPECT_EQ(iface("obfuscation"), "required"); }},
      {"obfuscation cleared",
       {"obfuscation="},
       0,
       [&] { EXPECT_EQ(iface("obfuscation"), "<none>"); }},
      {"advertised_ports",
       {"advertised_ports=443, 8443"},
       0,
       [&] { EXPECT_EQ(iface("advertised_ports"), "443, 8443"); }},
      {"rotation_ready",
       {"rotation_ready=true"},
       0,
       [&] { EXPECT_EQ(iface("rotation_ready"), "true"); }},
      {"rotation_ladder off",
       {"rotation_ladder=false"},
       0,
       [&] { EXPECT_EQ(iface("rotation_ladder"), "false"); }},
      {"mesh_default_route",
       {"mesh_default_route=true"},
       0,
       [&] { EXPECT_EQ(iface("mesh_default_route"), "true"); }},
      {"port_rotation_interval 30 s stores 120 s",
       {"port_rotation_interval=30"},
       0,
       [&] { EXPECT_EQ(d.settings.port_rotation_interval_s, std::optional<uint32_t>(120)); }},
      {"port_rotation_interval 48 h stores a day",
       {"port_rotation_interval=48h"},
       0,
       [&] { EXPECT_EQ(d.settings.port_rotation_interval_s, std::optional<uint32_t>(86400)); }},
      {"port_rotation_interval auto",
       {"port_rotation_interval=auto"},
       0,
       [&] { EXPECT_EQ(d.settings.port_rotation_interval_s, std::optional<uint32_t>(900)); }},
      {"port_rotation_interval off",
       {"port_rotation_interval=off"},
       0,
       [&] { EXPECT_FALSE(d.settings.port_rotation_interval_s); }},
      {"fwmark stored without sockets",
       {"fwmark=51820"},
       0,
       [&] { EXPECT_EQ(iface("fwmark"), "51820"); }},
      {"fwmark 0 clears", {"fwmark=0"}, 0, [&] { EXPECT_EQ(iface("fwmark"), "<none>"); }},
      {"mesh_private_key",
       {"mesh_private_key=" + private_hex(2)},
       0,
       [&] { EXPECT_EQ(iface("mesh_public_key"), public_hex(2)); }},
      {"mesh_private_key empty forgets",
       {"mesh_private_key="},
       0,
       [&] { EXPECT_EQ(iface("mesh_public_key"), "<none>"); }},
      {"dial_memory never refused", {"dial_memory=garbage"}, 0, [] {}},
      {"mtu_ladder accepted", {"mtu_ladder=9000"}, 0, [] {}},
      {"mtu_ladder below the floor", {"mtu_ladder=1279"}, 22, [] {}},
      {"liveness_probe nobody routes", {"liveness_probe=10.0.0.1,10.9.9.9,53"}, 0, [] {}},
      {"liveness_probe with two parts", {"liveness_probe=10.0.0.1,10.9.9.9"}, 22, [] {}},
      {"protocol_version 2", {"protocol_version=2"}, 0, [] {}},
      {"protocol_version 3", {"protocol_version=3"}, 22, [] {}},
      {"replace_peers TRUE", {"replace_peers=TRUE"}, 22, [] {}},
      {"unknown key", {"nonsense=1"}, 22, [] {}},
      {"no '='", {"nonsense"}, 71, [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set(c.lines), c.answer);
    c.check();
  }
}

// A probe to a destination the peer routes is sealed as one probe frame on the peer's session
// and sent where its datagrams go; the far end can open it and the tunnel counts it as a probe.
TEST_F(UapiServerDevice, LivenessProbeSendsOneProbeFrameToTheRoutedPeer) {
  // Debug level is needed to capture the "liveness probe sent" line that is counted below.
  zq::testing::LogCapture logs(*log::Filter::parse("debug"));
  uint16_t listener_port = 0, far_port = 0;
  // A bound IPv4 listener gives the device a socket to send from. The far socket stands for the
  // peer's endpoint, and its port goes into the endpoint line.
  d.udp.listener_v4 = UniqueFd(zq::testing::udp_loopback(listener_port));
  const int far = zq::testing::udp_loopback(far_port);
  ASSERT_EQ(set({"private_key=" + private_hex(1), "public_key=" + public_hex(7),
                 "endpoint=127.0.0.1:" + std::to_string(far_port), "allowed_ip=10.9.0.0/16"}),
            0u);
  // Without a session nothing can be sealed: nothing leaves.
  EXPECT_EQ(set({"liveness_probe=10.1.0.2,10.9.0.53,53"}), 0u);
  EXPECT_FALSE(zq::testing::receive(far));
  EXPECT_EQ(logs.count("liveness probe sent"), 0u);

  // The far end completes a handshake with the device's peer.
  auto peer = device::find_peer(d, Identity::Session, public_key(7));
  ASSERT_TRUE(peer);
  tunnel::TunnelConfig c;
  c.static_private = private_key(7);
  c.peer_public = public_key(1);
  c.local_index = 0x4200;
  c.now = BootTime::now();
  c.wall_now = WallTime::now();
  tunnel::Tunnel other(c, [](std::span<uint8_t> out) { fill_random(out); });
  {
    std::lock_guard g(peer->lock);
    std::vector<uint8_t> a(2048), b(2048), k(2048);
    auto init = peer->tunnel->send_handshake_initiation(a, BootTime::now(), {.force = true});
    ASSERT_TRUE(init.is_send());
    auto resp = other.receive(init.data, b, false, BootTime::now());
    ASSERT_TRUE(resp.is_send());
    ASSERT_TRUE(peer->tunnel->receive(resp.data, k, false, BootTime::now()).is_send());
  }
  EXPECT_EQ(set({"liveness_probe=10.1.0.2,10.9.0.53,53"}), 0u);
  auto got = zq::testing::receive(far);
  ASSERT_TRUE(got);
  // A second receive finding nothing shows that only one datagram was sent.
  EXPECT_FALSE(zq::testing::receive(far));  // exactly one
  std::vector<uint8_t> out(2048);
  // The far end must be able to open the frame, so it was sealed with the session keys both sides
  // just agreed on.
  auto opened = other.receive(*got, out, false, BootTime::now());
  EXPECT_TRUE(opened.kind == tunnel::TunnelResult::Kind::DeliverIpv4 ||
              opened.kind == tunnel::TunnelResult::Kind::Done);
  EXPECT_EQ(logs.count("liveness probe sent"), 1u);
  {
    std::lock_guard g(peer->lock);
    EXPECT_EQ(peer->tunnel->counters().tx_probes, 1u);
  }
  ::close(far);
}

TEST_F(UapiServerDevice, RefusedLineKeepsTheLinesBeforeIt) {
  // pq_psk=nope fails with 22 after private_key was applied, so padding=32 is never reached.
  EXPECT_EQ(set({"private_key=" + private_hex(1), "pq_psk=nope", "padding=32"}), 22u);
  EXPECT_EQ(iface("private_key"), private_hex(1));
  EXPECT_EQ(iface("padding"), "<none>");
}

TEST_F(UapiServerDevice, SamePrivateKeyKeepsPeers) {
  ASSERT_EQ(set({"private_key=" + private_hex(1), "public_key=" + public_hex(5),
                 "allowed_ip=10.5.0.0/16"}),
            0u);
  // The peer index shows whether the peer object was kept or built again. Setting the same key
  // again must keep the same index.
  const uint32_t index = device::find_peer(d, Identity::Session, public_key(5))->index();
  ASSERT_EQ(set({"private_key=" + private_hex(1)}), 0u);
  EXPECT_EQ(device::find_peer(d, Identity::Session, public_key(5))->index(), index);
}

TEST_F(UapiServerDevice, ZeroPrivateKeyStopsThePeersSpeakingUnderTheOldKey) {
  ASSERT_EQ(set({"private_key=" + private_hex(1), "public_key=" + public_hex(5),
                 "allowed_ip=10.5.0.0/16"}),
            0u);
  // The peer stays configured, but its tunnel no longer uses key 1's public key.
  ASSERT_EQ(set({"private_key=" + std::string(64, '0')}), 0u);
  auto p = device::find_peer(d, Identity::Session, public_key(5));
  ASSERT_TRUE(p);  // still configured
  EXPECT_NE(p->tunnel->own_public(), public_key(1));
  EXPECT_EQ(iface("private_key"), "<none>");
  // No new peer without a key; a key set again reaches the kept peer.
  EXPECT_EQ(set({"public_key=" + public_hex(6)}), 22u);
  ASSERT_EQ(set({"private_key=" + private_hex(1)}), 0u);
  EXPECT_EQ(p->tunnel->own_public(), public_key(1));
}

// Padding and obfuscation reach the peers that exist already, not only peers made later: the
// initiation a session peer sends grows with them and shrinks back to the plain 148 bytes once
// they are cleared. Mesh peers keep "auto".
TEST_F(UapiServerDevice, PaddingAndObfuscationReachExistingPeers) {
  ASSERT_EQ(set({"private_key=" + private_hex(1), "mesh_private_key=" + private_hex(2),
                 "public_key=" + public_hex(5), "allowed_ip=10.5.0.0/16"}),
            0u);
  ASSERT_EQ(set({"public_key=" + public_hex(6), "identity=mesh"}), 0u);
  auto session = device::find_peer(d, Identity::Session, public_key(5));
  auto mesh = device::find_peer(d, Identity::Mesh, public_key(6));
  ASSERT_TRUE(session && mesh);
  // A forced initiation is sent on the session peer under its lock; only its size is used.
  auto initiation_size = [&] {
    std::vector<uint8_t> out(16384);
    std::lock_guard g(session->lock);
    auto r = session->tunnel->send_handshake_initiation(out, BootTime::now(), {.force = true});
    EXPECT_TRUE(r.is_send());
    return r.data.size();
  };
  EXPECT_EQ(initiation_size(), 148u);

  ASSERT_EQ(set({"padding=40", "obfuscation=required"}), 0u);
  EXPECT_EQ(session->tunnel->obfuscation(), tunnel::ObfuscationMode::Required);
  EXPECT_EQ(mesh->tunnel->obfuscation(), tunnel::ObfuscationMode::Auto);
  for (const auto& p : {session, mesh}) {
    EXPECT_TRUE(p->tunnel->padding().enabled);
    EXPECT_EQ(p->tunnel->padding().min, 40);
    EXPECT_EQ(p->tunnel->padding().max, 40);
  }
  EXPECT_GE(initiation_size(), 148u + 40u);

  ASSERT_EQ(set({"padding=", "obfuscation="}), 0u);
  EXPECT_EQ(session->tunnel->obfuscation(), tunnel::ObfuscationMode::Off);
  EXPECT_EQ(mesh->tunnel->obfuscation(), tunnel::ObfuscationMode::Auto);
  EXPECT_EQ(initiation_size(), 148u);
}

// The cases build on each other. Peer 5's section is first filled, then partly changed, then
// replaced. Later cases add a mesh block for key 5, remove peer 6, run replace_peers (which leaves
// the mesh peer) and finally empty the mesh key, which drops it.
TEST_F(UapiServerDevice, PeerSections) {
  ASSERT_EQ(set({"private_key=" + private_hex(1), "mesh_private_key=" + private_hex(2)}), 0u);
  const std::string pk5 = "public_key=" + public_hex(5);
  const std::string pk6 = "public_key=" + public_hex(6);
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    uint32_t answer;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"a full section",
       {pk5, "endpoint=192.0.2.1:51820", "persistent_keepalive_interval=25",
        "preshared_key=" + std::string(64, 'b'), "allowed_ip=10.0.0.0/8", "allowed_ip=fd00::/64"},
       0,
       [&] {
         EXPECT_EQ(peer(5, "endpoint"), "192.0.2.1:51820");
         EXPECT_EQ(peer(5, "persistent_keepalive_interval"), "25");
         EXPECT_EQ(peer(5, "preshared_key"), std::string(64, 'b'));
         EXPECT_EQ(peer_all(5, "allowed_ip"),
                   (std::vector<std::string>{"10.0.0.0/8", "fd00::/64"}));
         EXPECT_EQ(peer(5, "rx_bytes"), "0");
         // The ladder is on from the start, so peer setup gives a peer with an endpoint a
         // rotation record, settled until the tick sees there is no interval.
         EXPECT_EQ(peer(5, "rotation_state"), "settled");
         EXPECT_EQ(peer(5, "on_home_port"), "1");
         EXPECT_EQ(peer(5, "last_handshake_time_sec"), "<none>");
       }},
      {"a new endpoint alone keeps the rest",
       {pk5, "endpoint=198.51.100.9:4500"},
       0,
       [&] {
         EXPECT_EQ(peer(5, "endpoint"), "198.51.100.9:4500");
         EXPECT_EQ(peer(5, "persistent_keepalive_interval"), "25");
         EXPECT_EQ(peer(5, "preshared_key"), std::string(64, 'b'));
         EXPECT_EQ(peer_all(5, "allowed_ip"),
                   (std::vector<std::string>{"10.0.0.0/8", "fd00::/64"}));
       }},
      {"allowed_ip adds",
       {pk5, "allowed_ip=192.168.7.0/24"},
       0,
       [&] {
         EXPECT_EQ(peer_all(5, "allowed_ip"),
                   (std::vector<std::string>{"10.0.0.0/8", "192.168.7.0/24", "fd00::/64"}));
       }},
      {"replace_allowed_ips replaces",
       {pk5, "replace_allowed_ips=true", "allowed_ip=0.0.0.0/0"},
       0,
       [&] { EXPECT_EQ(peer_all(5, "allowed_ip"), (std::vector<std::string>{"0.0.0.0/0"})); }},
      {"zero preshared key unsets",
       {pk5, "preshared_key=" + std::string(64, '0')},
       0,
       [&] { EXPECT_EQ(peer(5, "preshared_key"), "<none>"); }},
      {"keepalive 0 turns it off",
       {pk5, "persistent_keepalive_interval=0"},
       0,
       [&] { EXPECT_EQ(peer(5, "persistent_keepalive_interval"), "<none>"); }},
      {"rotation off shows on the peer",
       {pk5, "port_rotation_interval=off"},
       0,
       [&] {
         EXPECT_EQ(peer(5, "port_rotation_interval"), "off");
         EXPECT_EQ(peer(5, "rotation_state"), "off:veto");
       }},
      {"a session peer with pq_psk is refused",
       {pk6, "pq_psk=require"},
       22,
       [&] { EXPECT_FALSE(device::find_peer(d, Identity::Session, public_key(6))); }},
      {"a session peer with exit_serve is refused",
       {pk6, "exit_serve=true"},
       22,
       [&] { EXPECT_FALSE(device::find_peer(d, Identity::Session, public_key(6))); }},
      {"a mesh peer with the same key is a second block",
       {pk5, "identity=mesh", "pq_psk=respond", "exit_serve=true", "allowed_ip=100.80.0.5/32"},
       0,
       [&] {
         auto lines = get();
         std::vector<std::string> keys_after_key5;
         // i + 1 < size keeps lines[i + 1] in range. The line right after each public_key line for
         // key 5 is the first line of that block.
         for (size_t i = 0; i + 1 < lines.size(); ++i)
           if (lines[i].first == "public_key" && lines[i].second == public_hex(5))
             keys_after_key5.push_back(lines[i + 1].first + "=" + lines[i + 1].second);
         // The session block first, then the mesh block, which names its identity.
         ASSERT_EQ(keys_after_key5.size(), 2u);
         EXPECT_NE(keys_after_key5[0], "identity=mesh");
         EXPECT_EQ(keys_after_key5[1], "identity=mesh");
         EXPECT_TRUE(device::find_peer(d, Identity::Mesh, public_key(5)));
       }},
      {"bad line drops its section, the one before stays",
       {pk6, "allowed_ip=10.6.0.0/16", "public_key=" + public_hex(7), "allowed_ip=1.2.3.4/33"},
       22,
       [&] {
         EXPECT_TRUE(device::find_peer(d, Identity::Session, public_key(6)));
         EXPECT_FALSE(device::find_peer(d, Identity::Session, public_key(7)));
       }},
      {"remove",
       {pk6, "remove=true"},
       0,
       [&] { EXPECT_FALSE(device::find_peer(d, Identity::Session, public_key(6))); }},
      {"remove of an unknown key", {"public_key=" + public_hex(9), "remove=true"}, 0, [] {}},
      {"replace_peers keeps mesh peers",
       {"replace_peers=true"},
       0,
       [&] {
         EXPECT_FALSE(device::find_peer(d, Identity::Session, public_key(5)));
         EXPECT_TRUE(device::find_peer(d, Identity::Mesh, public_key(5)));
       }},
      {"empty mesh_private_key removes the mesh peers",
       {"mesh_private_key="},
       0,
       [&] { EXPECT_FALSE(device::find_peer(d, Identity::Mesh, public_key(5))); }},
      {"a mesh peer without a mesh key is refused",
       {pk5, "identity=mesh"},
       22,
       [&] { EXPECT_FALSE(device::find_peer(d, Identity::Mesh, public_key(5))); }},
  };
  // The order of cases matters, because each check sees the state left by every case before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set(c.lines), c.answer);
    c.check();
  }
}

// The allowed IPs of a section are merged before the device is held, against the peer as it is
// then; a request whose earlier operations change that peer must still see their effect.
TEST_F(UapiServerDevice, AllowedIpsMergeOverWhatEarlierOperationsLeft) {
  // Both keys are set once, since a mesh section is refused without a mesh key.
  ASSERT_EQ(set({"private_key=" + private_hex(1), "mesh_private_key=" + private_hex(2)}), 0u);
  const std::string pk5 = "public_key=" + public_hex(5);
  const std::string pk6 = "public_key=" + public_hex(6);
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    std::vector<std::string> request;
    uint32_t answer;
    V peer5;
    V peer6 = {};
  };
  // Each case starts from peer 5 with 10.5.0.0/16 and peer 6 with 10.6.0.0/16 (session peers,
  // or mesh peers where the case says "identity=mesh").
  const std::vector<Case> cases = {
      {"added to the current ones",
       {pk5, "allowed_ip=10.7.0.0/16"},
       0,
       V{"10.5.0.0/16", "10.7.0.0/16"},
       V{"10.6.0.0/16"}},
      {"replaced",
       {pk5, "replace_allowed_ips=true", "allowed_ip=10.7.0.0/16"},
       0,
       V{"10.7.0.0/16"},
       V{"10.6.0.0/16"}},
      {"a second section of the same key adds to the first",
       {pk5, "allowed_ip=10.7.0.0/16", pk6, pk5, "allowed_ip=10.8.0.0/16"},
       0,
       V{"10.5.0.0/16", "10.7.0.0/16", "10.8.0.0/16"},
       V{"10.6.0.0/16"}},
      {"removed, then made again in the same request",
       {pk5, "remove=true", pk5, "allowed_ip=10.7.0.0/16"},
       0,
       V{"10.7.0.0/16"},
       V{"10.6.0.0/16"}},
      {"replace_peers before the section starts it from nothing",
       {"replace_peers=true", pk5, "allowed_ip=10.7.0.0/16"},
       0,
       V{"10.7.0.0/16"},
       V{}},
      {"a refused line keeps the sections before it and drops its own",
       {pk6, "allowed_ip=10.9.0.0/16", pk5, "allowed_ip=10.7.0.0/16", "allowed_ip=1.2.3.4/33"},
       22,
       V{"10.5.0.0/16"},
       V{"10.6.0.0/16", "10.9.0.0/16"}},
      {"a mesh peer updated in place",
       {pk5, "identity=mesh", "allowed_ip=100.80.0.7/32"},
       0,
       V{"100.80.0.5/32", "100.80.0.7/32"},
       V{"100.80.0.6/32"}},
      {"a mesh peer twice in one request",
       {pk5, "identity=mesh", "allowed_ip=100.80.0.7/32", pk5, "identity=mesh",
        "allowed_ip=100.80.0.8/32"},
       0,
       V{"100.80.0.5/32", "100.80.0.7/32", "100.80.0.8/32"},
       V{"100.80.0.6/32"}},
      {"the mesh key removed before the section",
       {"mesh_private_key=", pk5, "identity=mesh", "allowed_ip=100.80.0.7/32"},
       22,
       V{},
       V{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whether a case uses mesh peers is decided by its name. "the mesh key removed before the
    // section" also counts as mesh, so its start peers are mesh peers that its own first line then
    // drops.
    const bool mesh = c.name.find("mesh") != std::string::npos;
    // Emptying the mesh key drops the mesh peers; replace_peers the session ones.
    ASSERT_EQ(set({"replace_peers=true", "mesh_private_key="}), 0u);
    ASSERT_EQ(set({"mesh_private_key=" + private_hex(2)}), 0u);
    // Peers 5 and 6 each get one starting prefix, as the comment above the cases describes.
    for (auto [key, ip] : {std::pair{pk5, mesh ? "100.80.0.5/32" : "10.5.0.0/16"},
                           std::pair{pk6, mesh ? "100.80.0.6/32" : "10.6.0.0/16"}}) {
      std::vector<std::string> lines = {key};
      if (mesh) lines.push_back("identity=mesh");
      lines.push_back(std::string("allowed_ip=") + ip);
      ASSERT_EQ(set(lines), 0u);
    }
    EXPECT_EQ(set(c.request), c.answer);
    // peer_all collects over every block with the key. After the reset only one identity exists
    // for each key, so the lists hold just that peer's prefixes.
    EXPECT_EQ(peer_all(5, "allowed_ip"), c.peer5);
    EXPECT_EQ(peer_all(6, "allowed_ip"), c.peer6);
  }
}

// One request over a socket pair, served as the device's listener serves it.
std::string server_exchange(UapiServer& server, Device& d, const std::string& request) {
  // Like the protocol test's exchange, but served through device::UapiClients on its own thread.
  // Since the sending side is always shut down, every request ends at end of file.
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  if (!request.empty()) {
    EXPECT_EQ(::write(sv[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  }
  ::shutdown(sv[0], SHUT_WR);
  // The two callbacks split each connection into begin_request and answer. answer is given the
  // device, so the reply comes from the real server.
  device::UapiClients clients(
      [&server] { return server.begin_request(); },
      [&server, &d](device::UapiRequest& r) { return server.answer(d, r); });
  EXPECT_TRUE(clients.start());
  clients.add(UniqueFd(sv[1]));
  std::string reply;
  char buf[4096];
  // The read ends when the client worker closes its end after replying. stop() comes after the
  // read, so the connection is served first.
  for (ssize_t n; (n = ::read(sv[0], buf, sizeof buf)) > 0;)
    reply.append(buf, static_cast<size_t>(n));
  ::close(sv[0]);
  clients.stop();
  return reply;
}

TEST_F(UapiServerDevice, RawSocketRequests) {
  // The dump is taken before any set, so both get forms below must reproduce it exactly, followed
  // by errno 0.
  const std::string before = [&] {
    device::ReadSide r(d.lock);
    std::string out;
    server.write_get(d, out);
    return out;
  }();
  EXPECT_EQ(server_exchange(server, d, "GET=1\n\n"), "errno=5\n\n");
  EXPECT_EQ(server_exchange(server, d, ""), "errno=5\n\n");
  EXPECT_EQ(server_exchange(server, d, "get=1"), before + "errno=0\n\n");
  EXPECT_EQ(server_exchange(server, d, "get=1\n\n"), before + "errno=0\n\n");

  // private_key is applied before fwmark=x fails with 22, and pq_psk after it is never applied.
  EXPECT_EQ(
      server_exchange(server, d,
                      "set=1\nprivate_key=" + private_hex(3) + "\nfwmark=x\npq_psk=require\n\n"),
      "errno=22\n\n");
  EXPECT_EQ(iface("private_key"), private_hex(3));
  EXPECT_EQ(iface("pq_psk"), "<none>");

  EXPECT_EQ(server_exchange(server, d, "set=1\npadding=64\nfwmark\nobfuscation=auto\n\n"),
            "errno=71\n\n");
  EXPECT_EQ(iface("padding"), "64");
  EXPECT_EQ(iface("obfuscation"), "<none>");

  EXPECT_EQ(server_exchange(server, d, "set=1\n\n"), "errno=0\n\n");
}

TEST_F(UapiServerDevice, DialMemorySetThenGetGivesTheTextForToday) {
  // day(off) is the text of today's day number plus off, so the expected texts follow the current
  // date.
  const uint32_t t = device::dial_today(WallTime::now());
  auto day = [t](int64_t off) { return std::to_string(static_cast<int64_t>(t) + off); };
  // A new device dumps the empty memory text.
  EXPECT_EQ(iface("dial_memory"), "v2;good:;bad:;ho:0;mtu:");
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string normal = "v2;good:443@" + day(0) + "+80@" + day(-10) + ";bad:8080@" + day(1) +
                             ";ho:" + day(3) + ";mtu:1400@" + day(-2);
  const Case cases[] = {
      {normal, normal},
      // Normalized: a bad day far ahead is a week, the stale mtu and yesterday's bad go.
      {"  v2;good:443@" + day(5) + ";bad:8080@" + day(30) + "+9090@" + day(-1) + ";ho:0;mtu:1400@" +
           day(-8) + " ",
       "v2;good:443@" + day(0) + ";bad:8080@" + day(7) + ";ho:0;mtu:"},
      {"v1;good:443@" + day(0) + ";bad:;ho:0", "v2;good:443@" + day(0) + ";bad:;ho:0;mtu:"},
      // The dump's own empty text reads back.
      {"v2;good:;bad:;ho:0;mtu:", "v2;good:;bad:;ho:0;mtu:"},
  };
  // Each case is sent over the socket. The dump must give back the normalized text: days in the
  // future are clamped, stale entries dropped, and v1 read as v2 with an empty mtu part.
  for (const Case& c : cases) {
    EXPECT_EQ(server_exchange(server, d, "set=1\ndial_memory=" + c.text + "\n\n"), "errno=0\n\n");
    EXPECT_EQ(iface("dial_memory"), c.expected) << c.text;
  }
  // A malformed text is accepted and empties the memory that was there.
  for (const std::string& bad : {"v2;good:443@" + day(0) + ";bad:;ho:;mtu:", std::string("v3"),
                                 "v2;good:443@" + day(0) + ";bad:;ho:0;mtu:;"}) {
    // Each malformed text is checked against a memory just filled with normal, so the emptying is
    // visible.
    ASSERT_EQ(set({"dial_memory=" + normal}), 0u);
    ASSERT_EQ(iface("dial_memory"), normal);
    EXPECT_EQ(server_exchange(server, d, "set=1\ndial_memory=" + bad + "\n\n"), "errno=0\n\n");
    EXPECT_EQ(iface("dial_memory"), "v2;good:;bad:;ho:0;mtu:") << bad;
  }
  // Beyond the dump, the stored memory itself must equal a default-constructed DialMemory.
  std::lock_guard g(d.dial_memory_mu);
  EXPECT_EQ(d.dial_memory, device::DialMemory{});
}

// A ladder request reaches every peer and its state shows in the dump; a peer never asked has
// no line, and a refused value changes no ladder.
TEST_F(UapiServerDevice, MtuLadderRequestShowsPerPeer) {
  // The device MTU is set before the ladder request.
  d.mtu->store(1420);
  ASSERT_EQ(set({"private_key=" + private_hex(1), "public_key=" + public_hex(5),
                 "public_key=" + public_hex(6)}),
            0u);
  EXPECT_EQ(peer(5, "mtu_ladder"), "<none>");
  // 1279 is refused with 22, as in the interface cases, and no peer gets a ladder line.
  EXPECT_EQ(server_exchange(server, d, "set=1\nmtu_ladder=1279\n\n"), "errno=22\n\n");
  EXPECT_EQ(peer(5, "mtu_ladder"), "<none>");
  // No session has told what the peers can do: neither can answer a probe.
  EXPECT_EQ(server_exchange(server, d, "set=1\nmtu_ladder=1420\n\n"), "errno=0\n\n");
  EXPECT_EQ(peer(5, "mtu_ladder"), "unavailable");
  EXPECT_EQ(peer(6, "mtu_ladder"), "unavailable");
  {
    // The state is set by hand under the peer lock; the dump reads it back as "limited:1340".
    auto p = device::find_peer(d, Identity::Session, public_key(6));
    std::lock_guard g(p->lock);
    p->mtu.ladder.state = device::MtuLadderState::Limited;
    p->mtu.ladder.size = 1340;
  }
  EXPECT_EQ(peer(6, "mtu_ladder"), "limited:1340");
}

TEST_F(UapiServerDevice, StreamServesRequestsOneAfterAnother) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const std::string both = "set=1\npadding=8\n\nget=1\n\n";
  ASSERT_EQ(::write(sv[0], both.data(), both.size()), static_cast<ssize_t>(both.size()));
  // serve_stream takes a worker context that names the device. Each call serves one request from
  // the stream.
  device::WorkerContext ctx;
  ctx.device = &d;
  {
    device::ReadSide r(d.lock);
    // The first call answers the set and the second the get, both from the single write above.
    EXPECT_EQ(server.serve_stream(d, ctx, sv[1]), device::LoopAction::Continue);
    EXPECT_EQ(server.serve_stream(d, ctx, sv[1]), device::LoopAction::Continue);
  }
  ::shutdown(sv[0], SHUT_WR);
  {
    device::ReadSide r(d.lock);
    // End of stream is an empty request line.
    EXPECT_EQ(server.serve_stream(d, ctx, sv[1]), device::LoopAction::Continue);
  }
  ::close(sv[1]);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(sv[0], buf, sizeof buf)) > 0;)
    reply.append(buf, static_cast<size_t>(n));
  ::close(sv[0]);
  // The reply starts with the set's "errno=0" and the get's dump shows padding=8. The last 18
  // bytes are the get's "errno=0\n\n" (9) and the 9-byte "errno=5\n\n" that end of stream
  // produced.
  ASSERT_EQ(reply.rfind("errno=0\n\n", 0), 0u);
  EXPECT_NE(reply.find("padding=8\n"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.size() - 18), "errno=0\n\nerrno=5\n\n");
}

TEST_F(UapiServerDevice, NoSecretReachesTheLog) {
  // Trace is the most verbose level, so anything logged at any level is captured and searched.
  zq::testing::LogCapture captured(*log::Filter::parse("trace"));
  const std::string psk(64, 'c');
  // Each secret is checked in hex and, for the private keys, also in base64, since either form
  // could be logged.
  const std::vector<std::string> secrets = {private_hex(1), private_hex(2), psk,
                                            tunnel::key_to_base64(private_key(1).array()),
                                            tunnel::key_to_base64(private_key(2).array())};
  // The request ends in a refused /40 prefix (22), so secrets also pass through the path that logs
  // a failure.
  EXPECT_EQ(set({"private_key=" + private_hex(1), "mesh_private_key=" + private_hex(2),
                 "public_key=" + public_hex(5), "preshared_key=" + psk,
                 "port_rotation_interval=auto", "endpoint=192.0.2.1:1", "allowed_ip=10.0.0.0/8",
                 "public_key=" + public_hex(6), "identity=mesh", "preshared_key=" + psk,
                 "public_key=" + public_hex(7), "preshared_key=" + psk, "allowed_ip=1.2.3.4/40"}),
            22u);
  EXPECT_EQ(set({"private_key=" + private_hex(1) + "x"}), 22u);
  const std::string text = captured.text();
  // Finding this line shows the capture worked, so the searches below that find nothing mean
  // something.
  EXPECT_NE(text.find("UAPI: Created"), std::string::npos);  // the log was captured
  for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// Ones'-complement sum over 16-bit big-endian words, with an odd last byte padded with zero.
// Carries are folded back in: for example 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF. A region whose
// checksum field is right sums to 0xFFFF.
uint32_t ones_sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i < n; i += 2) sum += (uint32_t{p[i]} << 8) | (i + 1 < n ? p[i + 1] : 0u);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

TEST(UapiServer, LivenessDatagram) {
  const auto src = *IpAddress::parse("10.64.0.2");
  const auto dst = *IpAddress::parse("100.64.0.53");
  // The values of n cover zero, the top of its low 26 bits and values in between. n's low 16 bits
  // and bits 16 to 25 show up in different fields.
  for (uint32_t n : {0u, 123456789u, 999999999u, 0x3FFFFFFu}) {
    SCOPED_TRACE(n);
    const auto d = device::liveness_datagram(src, dst, 53, n);
    auto u16 = [&](size_t at) { return static_cast<uint32_t>((d[at] << 8) | d[at + 1]); };
    // The standard IPv4 header: version 4 with a 20-byte header, 45 bytes in total (20 IP + 25
    // UDP), don't-fragment set, TTL 64 and protocol 17 (UDP). The IP ID is n's low 16 bits.
    EXPECT_EQ(d[0], 0x45);
    EXPECT_EQ(u16(2), 45u);
    EXPECT_EQ(u16(4), n & 0xFFFF);
    EXPECT_EQ(u16(6), 0x4000u);
    EXPECT_EQ(d[8], 64);
    EXPECT_EQ(d[9], 17);
    EXPECT_EQ(ones_sum(d.data(), 20), 0xFFFFu);  // header checksum holds
    // The source port is 15000 plus bits 16 to 25 of n. For n = 123456789, n >> 16 = 1883 and 1883
    // & 0x3FF = 859, so the port is 15859. For 0x3FFFFFF it is 16023.
    EXPECT_EQ(u16(20), 15000 + ((n >> 16) & 0x3FF));
    EXPECT_EQ(u16(22), 53u);
    EXPECT_EQ(u16(24), 25u);
    // The UDP checksum holds over the pseudo-header.
    uint32_t pseudo = ones_sum(d.data() + 12, 8) + 17 + 25;
    EXPECT_EQ(ones_sum(d.data() + 20, 25, pseudo), 0xFFFFu);
    // The UDP checksum must also be filled in, not left as 0.
    EXPECT_NE(u16(26), 0u);
    // The DNS header has ID = n's low 16 bits, flags 0x0100 (recursion desired), one question and
    // no other records. The question is the root name (one zero byte), type 2 and class 1.
    EXPECT_EQ(u16(28), n & 0xFFFF);
    EXPECT_EQ(u16(30), 0x0100u);
    EXPECT_EQ(u16(32), 1u);
    EXPECT_EQ(u16(34) | u16(36) | u16(38), 0u);
    EXPECT_EQ(d[40], 0);
    EXPECT_EQ(u16(41), 2u);
    EXPECT_EQ(u16(43), 1u);
  }
  // An independent reader agrees (Debian's python3 with scapy).
  if (std::system("/usr/bin/python3 -c 'import scapy' >/dev/null 2>&1") != 0) return;
  const auto d = device::liveness_datagram(src, dst, 53, 123456789u);
  std::string hex;
  for (uint8_t b : d) hex += fmt::format("{:02x}", b);
  // scapy rebuilds the packet with both checksums removed and compares the recomputed ones. It
  // also checks the question type, the RD bit and DF.
  const std::string script = fmt::format(
      "/usr/bin/python3 -c \"from scapy.all import IP,UDP,DNS,raw; p=IP(bytes.fromhex('{}')); "
      "c=IP(raw(p)); del c.chksum; del c[UDP].chksum; c=IP(raw(c)); "
      "ok=p.chksum==c.chksum and p[UDP].chksum==c[UDP].chksum and p[DNS].qd.qtype==2 and "
      "p[DNS].rd==1 and p.flags=='DF'; print('ok' if ok else 'bad')\"",
      hex);
  FILE* f = ::popen(script.c_str(), "r");
  ASSERT_TRUE(f);
  char out[16] = {};
  size_t got = std::fread(out, 1, sizeof out - 1, f);
  ::pclose(f);
  EXPECT_EQ(std::string(out, got), "ok\n");
}

TEST(UapiServer, MeshBindErrno) {
  using device::DeviceError;
  // OS errors give their own errno (98 and 13 are EADDRINUSE and EACCES on Linux). A text error
  // gives 1 and a plain one gives 5.
  EXPECT_EQ(mesh_bind_errno(DeviceError::os(DeviceError::Kind::Bind, EADDRINUSE)), 98u);
  EXPECT_EQ(mesh_bind_errno(DeviceError::os(DeviceError::Kind::Socket, EACCES)), 13u);
  EXPECT_EQ(mesh_bind_errno(DeviceError::text(DeviceError::Kind::Bind, "no address")), 1u);
  EXPECT_EQ(mesh_bind_errno(DeviceError::plain(DeviceError::Kind::EventQueue)), 5u);
}

// The rotation lines of the dump come from the peer's record: its phase word, the port in use
// against the home port, the rung, the four counters and, while a dial runs, its age.
TEST_F(UapiServerDevice, RotationLinesFollowTheRecord) {
  // A device-wide interval and an endpoint give the peer a rotation record, which the assert
  // requires.
  ASSERT_EQ(set({"private_key=" + private_hex(1), "port_rotation_interval=600"}), 0u);
  ASSERT_EQ(set({"public_key=" + public_hex(5), "endpoint=192.0.2.1:51820"}), 0u);
  auto p = device::find_peer(d, Identity::Session, public_key(5));
  ASSERT_TRUE(p && p->rotation.record);
  {
    std::lock_guard g(p->lock);
    device::RotationRecord& r = *p->rotation.record;
    r.rotations_ok = 3;
    r.rotations_failed = 4;
    r.rotations_inconclusive = 5;
    r.rotation_rescues = 6;
    r.dial_rung = 2;
    // A dialing phase that started 2 s ago, so the reported age is at least 2000 ms.
    r.state = device::DialingPhase{BootTime::now() - std::chrono::seconds(2), 51830, 2, true};
  }
  EXPECT_EQ(peer(5, "rotation_state"), "dialing");
  EXPECT_EQ(peer(5, "dial_rung"), "2");
  EXPECT_EQ(peer(5, "rotations_ok"), "3");
  EXPECT_EQ(peer(5, "rotations_failed"), "4");
  EXPECT_EQ(peer(5, "rotations_inconclusive"), "5");
  EXPECT_EQ(peer(5, "rotation_rescues"), "6");
  EXPECT_GE(std::stoull(peer(5, "port_rotation_age_ms")), 2000u);
  EXPECT_EQ(peer(5, "on_home_port"), "1");
  {
    std::lock_guard g(p->lock);
    // Once off, no age line is written. The endpoint port, moved to 51833, is no longer the home
    // port, so on_home_port becomes 0.
    p->rotation.record->state = device::OffPhase{device::RotationOff::Budget};
    p->endpoint.address->set_port(51833);
  }
  EXPECT_EQ(peer(5, "rotation_state"), "off:budget");
  EXPECT_EQ(peer(5, "port_rotation_age_ms"), "<none>");
  EXPECT_EQ(peer(5, "on_home_port"), "0");
  // A relayed peer reports off:relay whatever its phase; a vetoing one off:veto.
  {
    std::lock_guard g(p->lock);
    p->paths.relay_endpoint = *SocketAddr::parse("198.51.100.1:4000", SocketAddr::Zone::Refused);
    p->paths.relay.on_relay = true;
  }
  EXPECT_EQ(peer(5, "rotation_state"), "off:relay");
  // The peer-level off setting plus a reset record gives off:veto. The relay flags set above stay
  // on the peer.
  ASSERT_EQ(set({"public_key=" + public_hex(5), "port_rotation_interval=off"}), 0u);
  {
    std::lock_guard g(p->lock);
    p->rotation.record.reset();
  }
  EXPECT_EQ(peer(5, "rotation_state"), "off:veto");
}

// A side that says it can rotate answers its session peers' challenges, which is how a peer
// validates a new port; peers made later follow the setting, mesh peers never answer.
TEST_F(UapiServerDevice, RotationReadyAnswersChallenges) {
  ASSERT_EQ(set({"private_key=" + private_hex(1), "mesh_private_key=" + private_hex(2)}), 0u);
  ASSERT_EQ(set({"public_key=" + public_hex(5)}), 0u);
  auto answers = [&](uint8_t seed, Identity id) {
    // Dereferences the result without checking it, so only seeds that were created are asked.
    return device::find_peer(d, id, public_key(seed))->tunnel->answers_challenges();
  };
  EXPECT_FALSE(answers(5, Identity::Session));
  // rotation_ready reaches existing session peers. Peers created later follow it, and the mesh
  // peer never answers.
  ASSERT_EQ(set({"rotation_ready=true"}), 0u);
  EXPECT_TRUE(answers(5, Identity::Session));
  ASSERT_EQ(set({"public_key=" + public_hex(6)}), 0u);
  ASSERT_EQ(set({"public_key=" + public_hex(7), "identity=mesh"}), 0u);
  EXPECT_TRUE(answers(6, Identity::Session));
  EXPECT_FALSE(answers(7, Identity::Mesh));
  ASSERT_EQ(set({"rotation_ready=false"}), 0u);
  EXPECT_FALSE(answers(5, Identity::Session));
  EXPECT_FALSE(answers(6, Identity::Session));
}

}  // namespace
}  // namespace zq::uapi

namespace zq::uapi {
namespace {

// The ledger lines of a peer come from its tunnel's statistics: a peer ledger and an exit ledger
// the peer sent show up with their fields, with the ledger and window counters and idle times.
TEST_F(UapiServerDevice, LedgerLinesComeFromTheTunnelsStatistics) {
  // Ledgers travel as inner frames, which sessions carry only with obfuscation on.
  d.settings.obfuscation = tunnel::ObfuscationMode::Auto;
  ASSERT_EQ(set({"private_key=" + private_hex(1), "public_key=" + public_hex(2),
                 "allowed_ip=10.0.0.2/32"}),
            0u);
  // Before any ledger arrives, the ledger and idle lines are absent from the dump, not shown as
  // zero.
  EXPECT_EQ(peer(2, "exit_packets_received_from_us"), "<none>");
  EXPECT_EQ(peer(2, "peer_packets_sent_to_us"), "<none>");
  EXPECT_EQ(peer(2, "rx_idle_ms"), "<none>");

  tunnel::TunnelConfig cfg;
  cfg.static_private = private_key(2);
  cfg.peer_public = public_key(1);
  cfg.local_index = 7 << 8;
  cfg.obfuscation = tunnel::ObfuscationMode::Auto;
  cfg.log = nullptr;
  // Here the far side initiates and the device's peer responds. The far side then takes the
  // response, so both ends have a session before ledgers are sent.
  tunnel::Tunnel other(cfg, [](std::span<uint8_t> b) { zq::fill_random(b); });
  auto ours = device::find_peer(d, Identity::Session, public_key(2));
  ASSERT_TRUE(ours);
  const BootTime now = BootTime::now();
  std::vector<uint8_t> a(2048), b(2048);
  {
    std::lock_guard g(ours->lock);
    auto init = other.send_handshake_initiation(a, now, {});
    ASSERT_TRUE(init.is_send());
    auto resp = ours->tunnel->receive(init.data, b, false, now);
    ASSERT_TRUE(resp.is_send());
    auto done = other.receive(resp.data, a, false, now);
    ASSERT_NE(done.kind, tunnel::TunnelResult::Kind::Error);
    tunnel::Ledger peer_ledger;
    peer_ledger.packets_sent_to_us = 11;
    peer_ledger.packets_received_from_us = 3;
    peer_ledger.handshake_inits_received = 1;
    peer_ledger.source_port_as_seen = 51820;
    peer_ledger.flags = tunnel::Ledger::kEgressOk;
    tunnel::Ledger exit_ledger;
    exit_ledger.packets_sent_to_us = 40;
    exit_ledger.packets_received_from_us = 0;
    exit_ledger.flags = 5;  // exit role, egress working
    // Each ledger is sealed by the far side and fed to the device's tunnel. It is copied first
    // because m.data points into buffer a, which the loop reuses.
    for (const auto& l : {peer_ledger, exit_ledger}) {
      auto m = other.send_ledger_frame(l, a, now);
      ASSERT_TRUE(m.is_send());
      std::vector<uint8_t> msg(m.data.begin(), m.data.end());
      ours->tunnel->receive(msg, b, false, now);
    }
  }
  // Both frames count as received ledgers and as the two packets received. Nothing was sent, so
  // tx_ledgers and the probe counters stay 0.
  EXPECT_EQ(peer(2, "rx_ledgers"), "2");
  EXPECT_EQ(peer(2, "tx_ledgers"), "0");
  EXPECT_EQ(peer(2, "peer_packets_sent_to_us"), "11");
  EXPECT_EQ(peer(2, "peer_handshake_inits_received"), "1");
  EXPECT_EQ(peer(2, "peer_source_port_as_seen"), "51820");
  EXPECT_EQ(peer(2, "peer_egress_ok"), "1");
  EXPECT_EQ(peer(2, "exit_packets_sent_to_us"), "40");
  EXPECT_EQ(peer(2, "exit_packets_received_from_us"), "0");
  EXPECT_EQ(peer(2, "exit_egress_ok"), "1");
  EXPECT_EQ(peer(2, "tx_data_packets_at_exit_ledger"), "0");
  EXPECT_EQ(peer(2, "packets_received"), "2");
  EXPECT_NE(peer(2, "packets_expected"), "<none>");
  EXPECT_EQ(peer(2, "tx_probes"), "0");
  EXPECT_EQ(peer(2, "rx_probes"), "0");
}

// The dump's "pq_state" follows the exchange: a "require" peer whose exit answered with the base
// key (no post-quantum support) shows "unsupported", not "pending" as if an answer could still
// come; one that has failed shows "failed".
TEST_F(UapiServerDevice, PqStateFollowsTheExchange) {
  // pq_psk is accepted only on mesh peers, which need the mesh key.
  ASSERT_EQ(set({"mesh_private_key=" + private_hex(2)}), 0u);
  struct Case {
    const char* name;
    const char* mode;
    std::function<void(tunnel::PqExchange&)> act;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"a fresh exchange", "require", [](tunnel::PqExchange&) {}, "pending"},
      {"a base-key answer ends it", "require",
       [](tunnel::PqExchange& pq) { pq.end("pq_base_answer"); }, "unsupported"},
      {"a refused suite ends it", "require",
       [](tunnel::PqExchange& pq) { pq.end("pq_refused_suite"); }, "unsupported"},
      {"one failure, trying again", "require",
       [](tunnel::PqExchange& pq) { pq.fail(BootTime::now(), "pq_budget", false); }, "failed"},
      {"backing off", "require",
       [](tunnel::PqExchange& pq) {
         for (int i = 0; i < 4; ++i) pq.fail(BootTime::now(), "pq_budget", false);
         // Four failures in a row move the exchange to BackingOff, which the dump still reports as
         // "failed".
         ASSERT_EQ(pq.state(), tunnel::PqExchange::State::BackingOff);
       },
       "failed"},
      {"respond without a session", "respond", [](tunnel::PqExchange&) {}, "off"},
  };
  // Each case gets a new seed and so a new mesh peer whose exchange starts fresh. Cases do not see
  // each other's state.
  uint8_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(
        set({"public_key=" + public_hex(seed), "identity=mesh", std::string("pq_psk=") + c.mode}),
        0u);
    auto p = device::find_peer(d, Identity::Mesh, public_key(seed));
    ASSERT_TRUE(p);
    {
      std::lock_guard g(p->lock);
      // The exchange is changed under the peer lock, then the dump shows how pq_state reads it.
      c.act(p->tunnel->pq());
    }
    EXPECT_EQ(peer(seed, "pq_state"), c.want);
    ++seed;
  }
}

}  // namespace
}  // namespace zq::uapi
