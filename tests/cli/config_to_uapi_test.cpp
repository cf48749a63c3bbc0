/*
 * Checks that a parsed configuration text becomes the expected ordered list of UAPI set lines: the
 * private key first, then interface keys and their defaults, then replace_peers=true, then each
 * peer's block ending with its allowed IPs. The helpers parse a text, run build_uapi_lines with a
 * fake resolver, and return either the lines or the build error. Case tables then compare exact
 * sequences. The rotation test looks only at the lines between a peer's public_key and
 * replace_allowed_ips. One test applies the lines to a device through its UAPI server and reads
 * them back. Another resolves numeric hosts through the system resolver.
 */
#include "cli/config_to_uapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_test_util.h"
#include "device/device_handle.h"
#include "device/record/device.h"
#include "uapi/uapi_server.h"

namespace zq::cli {
namespace {

using ::testing::ElementsAreArray;

// RFC 7748 section 6.1 keys.
using test_util::kAlicePriv;
using test_util::kAlicePrivHex;
using test_util::kAlicePub;
using test_util::kBobPub;
// Hex spellings of the base64 keys imported above. The configuration text gives keys in base64 and
// the built lines carry them in hex, so tests compare against these.
const std::string kAlicePubHex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const std::string kBobPubHex = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

const std::string kDefaults[] = {
    "advertised_ports=10000-14999, 25000-29999, 30000-34999, 50000-52999, 54000-57999",
    "padding=24-96", "obfuscation=auto"};

// A resolver that knows a few names and counts nothing else.
Resolver fake_resolver() {
  // The fake copies the requested port into every answer, so an endpoint's port always comes from
  // the configuration. exit.example answers IPv6 first, which shows that the first answer wins
  // whatever its family. empty.example answers with no addresses to reach the resolved-to-nothing
  // error. Every other name fails with the message the error cases expect.
  return [](const std::string& host,
            uint16_t port) -> tl::expected<std::vector<SocketAddr>, std::string> {
    if (host == "exit.example") {
      return std::vector<SocketAddr>{{*IpAddress::parse("2001:db8::7"), port},
                                     {*IpAddress::parse("192.0.2.7"), port}};
    }
    if (host == "relay.example") {
      return std::vector<SocketAddr>{{*IpAddress::parse("198.51.100.9"), port}};
    }
    if (host == "empty.example") return std::vector<SocketAddr>{};
    return tl::make_unexpected(std::string("Name or service not known"));
  };
}

std::vector<std::string> lines_of(const std::string& text) {
  const auto config = parse_config(text);
  // The streamed error() is only evaluated when the expectation fails, so it is read only when
  // config really holds an error.
  EXPECT_TRUE(config.has_value()) << config.error().to_string();
  // Returning an empty vector makes the caller's comparison fail too, instead of dereferencing an
  // expected that holds an error.
  if (!config) return {};
  const auto lines = build_uapi_lines(*config, fake_resolver());
  EXPECT_TRUE(lines.has_value()) << lines.error();
  if (!lines) return {};
  return lines->lines();
}

// Counterpart of lines_of for texts that must parse but fail to build. Returns the build error, or
// an empty string if parsing failed or building succeeded; no case expects an empty string, so
// either outcome fails the comparison.
std::string build_error(const std::string& text) {
  const auto config = parse_config(text);
  EXPECT_TRUE(config.has_value()) << config.error().to_string();
  if (!config) return {};
  const auto lines = build_uapi_lines(*config, fake_resolver());
  EXPECT_FALSE(lines.has_value());
  return lines ? std::string() : lines.error();
}

// Appends the groups in argument order, so {{a}, {b, c}} gives {a, b, c}.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::string kIface = "[Interface]\nPrivateKey = " + kAlicePriv + "\n";
const std::string kPeer = "[Peer]\nPublicKey = " + kBobPub + "\nAllowedIPs = 10.0.0.0/24\n";
// Lines kPeer yields when the interface sets no rotation interval: the peer gets
// port_rotation_interval=off between its key and replace_allowed_ips.
const std::vector<std::string> kPeerLines = {"public_key=" + kBobPubHex,
                                             "port_rotation_interval=off",
                                             "replace_allowed_ips=true", "allowed_ip=10.0.0.0/24"};

// With only a private key, the three defaults come right after private_key and before
// replace_peers=true.
TEST(ConfigToUapi, OnlyPrivateKeyGetsTheDefaultsInOrder) {
  const std::vector<std::string> want = concat({{"private_key=" + kAlicePrivHex},
                                                {kDefaults[0], kDefaults[1], kDefaults[2]},
                                                {"replace_peers=true"},
                                                kPeerLines});
  EXPECT_THAT(lines_of(kIface + kPeer), ElementsAreArray(want));
}

struct InterfaceCase {
  const char* name;
  std::string lines;                     // interface lines added after PrivateKey
  std::vector<std::string> want_middle;  // lines between private_key and replace_peers
};

TEST(ConfigToUapi, InterfaceKeys) {
  const InterfaceCase cases[] = {
      {"off clears ports, advertised ports and padding",
       "Ports = off\nAdvertisedPorts = OFF\nPadding = off\n",
       {"ports=", "advertised_ports=", "padding=", kDefaults[2]}},
      {"empty obfuscation and post-quantum send nothing",
       "Obfuscation =\nPostQuantum =\n",
       {kDefaults[0], kDefaults[1]}},
      {"fwmark off", "FwMark = off\n", {"fwmark=0", kDefaults[0], kDefaults[1], kDefaults[2]}},
      {"fwmark in hex", "FwMark = 0x1F\n", {"fwmark=31", kDefaults[0], kDefaults[1], kDefaults[2]}},
      {"every key given",
       "ListenPort = 51820\nFwMark = 7\nPorts = 3000, 1000-2000\nAdvertisedPorts = 443\n"
       "Padding = 40-40\nObfuscation = force\nPortRotationInterval = 1500ms\n"
       "RotationReady = false\nPostQuantum = Require\n",
       {"listen_port=51820", "fwmark=7", "ports=1000-2000, 3000", "advertised_ports=443",
        "padding=40", "obfuscation=required", "port_rotation_interval=1500ms",
        "rotation_ready=false", "pq_psk=require"}},
      {"whole-second interval",
       "PortRotationInterval = 2m\nRotationReady = true\n",
       {kDefaults[0], kDefaults[1], kDefaults[2], "port_rotation_interval=120s",
        "rotation_ready=true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want =
        concat({{"private_key=" + kAlicePrivHex}, c.want_middle, {"replace_peers=true"}});
    auto got = lines_of(kIface + c.lines);
    EXPECT_THAT(got, ElementsAreArray(want));
  }
}

struct RotationCase {
  const char* name;
  std::string iface_interval;  // "" leaves the key out; "=" gives it empty
  std::string peer_lines;
  std::vector<std::string> want;  // the peer's rotation and candidate lines
};

// Rules for a peer's rotation line. If the interface rotation is absent or empty, the peer gets
// off. If the interface rotates, the peer gets no line, unless it is a transit peer without
// candidates, which is forced to off. A peer's own interval is sent as given, except that a
// transit peer without candidates still gets off. An empty value of its own under a rotating
// interface sends nothing. Candidate ports are joined by commas without spaces.
TEST(ConfigToUapi, PeerRotationLine) {
  const RotationCase cases[] = {
      {"interface empty: peer follows with off",
       "PortRotationInterval =\n",
       "",
       {"port_rotation_interval=off"}},
      {"interface not given: off", "", "", {"port_rotation_interval=off"}},
      {"interface rotates: no line", "PortRotationInterval = auto\n", "", {}},
      {"interface rotates, transit peer without candidates: off",
       "PortRotationInterval = auto\n",
       "EndpointIsTransit = true\n",
       {"port_rotation_interval=off"}},
      {"interface rotates, transit peer with candidates: no line",
       "PortRotationInterval = 10m\n",
       "EndpointIsTransit = true\nCandidatePorts = 500, 600-700\n",
       {"candidate_ports=500,600-700"}},
      {"own interval", "", "PortRotationInterval = 30s\n", {"port_rotation_interval=30s"}},
      {"own interval, transit without candidates: off",
       "",
       "PortRotationInterval = 30s\nEndpointIsTransit = true\n",
       {"port_rotation_interval=off"}},
      {"own interval, transit with candidates",
       "",
       "PortRotationInterval = auto\nEndpointIsTransit = true\nCandidatePorts = 9\n",
       {"port_rotation_interval=auto", "candidate_ports=9"}},
      {"own off while the interface rotates",
       "PortRotationInterval = auto\n",
       "PortRotationInterval = off\n",
       {"port_rotation_interval=off"}},
      {"own empty while the interface rotates",
       "PortRotationInterval = auto\n",
       "PortRotationInterval =\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = lines_of(kIface + c.iface_interval + "[Peer]\nPublicKey = " + kBobPub +
                              "\nAllowedIPs = 10.0.0.0/24\n" + c.peer_lines);
    // Only the slice between the peer's key and replace_allowed_ips is compared, so interface
    // lines and allowed IPs cannot affect these cases.
    const auto pk = std::find(got.begin(), got.end(), "public_key=" + kBobPubHex);
    const auto rai = std::find(got.begin(), got.end(), "replace_allowed_ips=true");
    // Both positions are asserted before the slice is built, because building it from an end
    // iterator would be invalid.
    ASSERT_NE(pk, got.end());
    ASSERT_NE(rai, got.end());
    EXPECT_THAT(std::vector<std::string>(pk + 1, rai), ElementsAreArray(c.want));
  }
}

// Peer lines come out in a fixed order, whatever order the keys had in the text. PeerPorts yields
// no line here. Two AllowedIPs lines are merged, and fd00::0001 is printed as fd00::1. In the
// second peer, a zero keepalive, trailer v1 and HeaderMask off send nothing, and since the
// interface rotates neither peer gets a rotation line.
TEST(ConfigToUapi, EveryPeerKeyInOrder) {
  const std::string text = kIface + "PortRotationInterval = auto\n" +
                           "[Peer]\nPublicKey = " + kBobPub + "\nPresharedKey = " + kAlicePub +
                           "\nEndpoint = exit.example:51820\nRelayEndpoint = relay.example:443\n"
                           "PeerPorts = 7000\nCandidatePorts = 5000-5010\nObfuscationTrailer = v2\n"
                           "HeaderMask = on\nPersistentKeepalive = 25\n"
                           "AllowedIPs = 10.0.0.1/24, fd00::0001/64\nAllowedIPs = 0.0.0.0/0\n"
                           "[Peer]\nPublicKey = " +
                           kAlicePub +
                           "\nEndpoint = [2001:db8::1]:1\nAllowedIPs = ::/0\n"
                           "PersistentKeepalive = 0\nObfuscationTrailer = v1\nHeaderMask = off\n";
  const std::vector<std::string> want = {
      "private_key=" + kAlicePrivHex, kDefaults[0], kDefaults[1], kDefaults[2],
      "port_rotation_interval=auto", "replace_peers=true",
      // first peer: its host names resolved to the first answer, whatever the family
      "public_key=" + kBobPubHex, "preshared_key=" + kAlicePubHex, "endpoint=[2001:db8::7]:51820",
      "relay_endpoint=198.51.100.9:443", "candidate_ports=5000-5010", "obfuscation_trailer=v2",
      "header_mask=on", "persistent_keepalive_interval=25", "replace_allowed_ips=true",
      "allowed_ip=10.0.0.1/24", "allowed_ip=fd00::1/64", "allowed_ip=0.0.0.0/0",
      // second peer
      "public_key=" + kAlicePubHex, "endpoint=[2001:db8::1]:1", "replace_allowed_ips=true",
      "allowed_ip=::/0"};
  EXPECT_THAT(lines_of(text), ElementsAreArray(want));
}

// A PrivateKey that is absent or empty is equally missing. Peers are numbered from 0, so the
// second peer lacking AllowedIPs is peer 1. A later empty AllowedIPs line empties the list set
// before it. Resolver failures are prefixed with the host and port.
TEST(ConfigToUapi, ErrorsBeforeAnythingIsSent) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"[Interface]\nListenPort = 1\n" + kPeer, "[Interface] PrivateKey is required"},
      {"[Interface]\nPrivateKey =\n" + kPeer, "[Interface] PrivateKey is required"},
      {kIface + kPeer + "[Peer]\nPublicKey = " + kAlicePub + "\n",
       "[Peer] 1: AllowedIPs is required"},
      {kIface + "[Peer]\nPublicKey = " + kAlicePub + "\nAllowedIPs = 10.0.0.0/8\nAllowedIPs =\n",
       "[Peer] 0: AllowedIPs is required"},
      {kIface + kPeer + "Endpoint = nowhere.example:9\n",
       "resolving nowhere.example:9: Name or service not known"},
      {kIface + kPeer + "RelayEndpoint = empty.example:9\n", "empty.example:9 resolved to nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(build_error(c.text), c.error);
  }
}

// The lines go to the device's own UAPI server (without a socket): every line built is one it
// accepts, and "off" really clears what an earlier configuration set.
TEST(ConfigToUapi, TheDeviceAcceptsTheLinesAndOffClears) {
  auto dev = std::make_shared<device::Device>("zqcfg0", device::DeviceConfig{});
  uapi::UapiServer server;
  // Returns apply_set's status for the built lines; the test treats 0 as accepted.
  const auto apply = [&](const std::string& text) -> uint32_t {
    const auto config = parse_config(text);
    EXPECT_TRUE(config.has_value());
    const auto lines = build_uapi_lines(*config, fake_resolver());
    EXPECT_TRUE(lines.has_value());
    // The read side of the device lock is held for the duration of the call, as is also done for
    // write_get.
    device::ReadSide read(dev->lock);
    return server.apply_set(*dev, lines->lines());
  };
  const auto dump = [&] {
    std::string out;
    device::ReadSide read(dev->lock);
    server.write_get(*dev, out);
    return out;
  };
  const std::string peer = "[Peer]\nPublicKey = " + kBobPub + "\nPresharedKey = " + kAlicePub +
                           "\nEndpoint = exit.example:51820\nCandidatePorts = 5000-5010\n"
                           "ObfuscationTrailer = v2\nHeaderMask = on\nPortRotationInterval = 10m\n"
                           "AllowedIPs = 10.0.0.1/24, fd00::1/64\n";
  ASSERT_EQ(apply(kIface +
                  "AdvertisedPorts = 443, 500-600\nPadding = 40-60\n"
                  "Obfuscation = required\nPortRotationInterval = 5m\n"
                  "RotationReady = true\nPostQuantum = respond\n" +
                  peer),
            0u);
  std::string got = dump();
  EXPECT_THAT(got, ::testing::HasSubstr("\nadvertised_ports=443, 500-600\n"));
  EXPECT_THAT(got, ::testing::HasSubstr("\npadding=40-60\n"));
  EXPECT_THAT(got, ::testing::HasSubstr("\npublic_key=" + kBobPubHex + "\n"));
  EXPECT_THAT(got, ::testing::HasSubstr("\nendpoint=[2001:db8::7]:51820\n"));

  // The second configuration sets off and a peer without an endpoint. replace_peers drops the
  // first peer, so its endpoint line disappears from the dump.
  ASSERT_EQ(apply(kIface + "AdvertisedPorts = off\nPadding = off\n" + kPeer), 0u);
  got = dump();
  EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("advertised_ports=")));
  EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("padding=")));
  EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("endpoint=")));  // peers replaced
}

// A numeric IPv6 result prints in brackets with its port. A host holding an embedded NUL byte
// makes resolution fail.
TEST(ConfigToUapi, ResolvesThroughTheSystemResolver) {
  // Numeric host names never leave the machine.
  const auto addr = resolve_endpoints(Endpoint{HostPort{"127.0.0.1", 9}}, system_resolver());
  ASSERT_TRUE(addr.has_value()) << addr.error();
  EXPECT_EQ(addr->to_string(), "127.0.0.1:9");
  const auto v6 = resolve_endpoints(Endpoint{HostPort{"::1", 10}}, system_resolver());
  ASSERT_TRUE(v6.has_value()) << v6.error();
  EXPECT_EQ(v6->to_string(), "[::1]:10");
  const auto bad =
      resolve_endpoints(Endpoint{HostPort{std::string("a\0b", 3), 1}}, system_resolver());
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace zq::cli
