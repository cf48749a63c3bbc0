/*
 * Exercises the agent's qlink helpers. It checks how tickets are stripped from a hop's JSON, how
 * the exit hop is picked from a hops document, and how an inner probe source is chosen from
 * shared-address-space interface addresses. It also checks the road addresses gathered from a
 * parsed tunnel config, the endpoints cleared by peer key, and the process-wide carrier defaults.
 * The last two tests start real runtimes on the in-process device from qlink_util.h and assert the
 * exact refusal strings for bad hops and bad lab options. Every runtime that starts is handed back
 * to carrier::stop_qlink_runtime before the test ends. Configs are built as text from small
 * helpers and parsed with cli::parse_config.
 */
#include "agent/qlink.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/catalog.h"
#include "base/fnv1a64.h"
#include "qlink_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

// Base64 of the seeded test public key, the form a PublicKey line in config text takes.
std::string b64_key(uint8_t seed) { return base64_encode(zq::testing::public_key(seed)); }

// A parse failure records a non-fatal failure carrying the parser's message and returns a default
// TunnelConfig. The test then goes on and fails on its own expectations rather than dereferencing
// an error.
cli::TunnelConfig config_of(const std::string& text) {
  auto c = cli::parse_config(text);
  EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
  return c ? *c : cli::TunnelConfig{};
}

// The private key is always seed 1. An empty `addresses` leaves out the Address line entirely,
// which is how the test with no interface address is built.
std::string interface_with(const std::string& addresses) {
  return "[Interface]\nPrivateKey = " + base64_encode(zq::testing::private_key(1).span()) +
         (addresses.empty() ? "" : "\nAddress = " + addresses) + "\n";
}

std::string peer(uint8_t seed, const std::string& lines) {
  return "\n[Peer]\nPublicKey = " + b64_key(seed) + "\nAllowedIPs = 10.0.0.0/8\n" + lines;
}

// The output is always wrapped under a "hop" member. Only object elements of an endpoints array
// lose their "tickets" member, even an empty one. A non-object element such as 7 passes through as
// is. When endpoints is not an array or the hop is not an object, nothing is removed.
TEST(HopJsonWithoutTickets, DropsEveryEndpointsTicketsAndWrapsTheHop) {
  const struct {
    const char* what;
    const char* hop;
    const char* text;
  } cases[] = {
      {"tickets of every endpoint object",
       R"({"pubkey":"k","endpoints":[{"kind":"meet","tickets":["t1"],"addr":"a"},7,)"
       R"({"kind":"udp","tickets":[]}]})",
       R"({"hop":{"pubkey":"k","endpoints":[{"kind":"meet","addr":"a"},7,{"kind":"udp"}]}})"},
      {"endpoints not an array: unchanged", R"({"pubkey":"k","endpoints":{"tickets":1}})",
       R"({"hop":{"pubkey":"k","endpoints":{"tickets":1}}})"},
      {"not an object", "[1]", R"({"hop":[1]})"},
  };
  // SCOPED_TRACE labels each failure with the case's description.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hop_json_without_tickets(*json::parse(c.hop)), c.text);
  }
}

// In the first document the exit is the hop whose role is "exit", the second of three rather than
// the last. With no such role, the last hop is taken.
TEST(ParseHopsJson, GivesTheDocumentAndItsExitHop) {
  const std::string text = R"({"hops":[{"role":"entry"},{"role":"exit","n":1},{"role":"x"}]})";
  const auto got = parse_hops_json(text);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->document, *json::parse(text));
  EXPECT_EQ(got->exit, *json::parse(R"({"role":"exit","n":1})"));
  const auto last = parse_hops_json(R"({"hops":[{"role":"a"},{"role":"b"}]})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->exit, *json::parse(R"({"role":"b"})"));
  // A hops member that is an object or an empty array, a missing member, a non-object top level
  // and unparseable text all give no result.
  for (const char* none : {R"({"hops":{}})", R"({"hops":[]})", R"({"other":1})", "[1]", "{"}) {
    SCOPED_TRACE(none);
    EXPECT_FALSE(parse_hops_json(none));
  }
}

TEST(InnerProbe, TheFirstSharedSpaceAddressToTheExitsResolver) {
  const struct {
    const char* address;
    std::optional<std::array<uint8_t, 4>> source;
  } cases[] = {
      {"100.100.1.5/24", std::array<uint8_t, 4>{100, 100, 1, 5}},
      {"100.64.0.0/10", std::array<uint8_t, 4>{100, 64, 0, 0}},
      {"100.127.255.255", std::array<uint8_t, 4>{100, 127, 255, 255}},
      {"100.64.0.2/+32", std::array<uint8_t, 4>{100, 64, 0, 2}},
      {"100.64.0.2/255", std::array<uint8_t, 4>{100, 64, 0, 2}},
      {"100.64.0.2/256", std::nullopt},
      {"100.64.0.2/+", std::nullopt},
      {"100.64.0.2/-1", std::nullopt},
      {"100.64.0.2/", std::nullopt},
      {"100.128.0.1/32", std::nullopt},
      {"100.63.255.255/32", std::nullopt},
      {"10.0.0.2/32", std::nullopt},
      {"fd00::1/64", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(inner_probe_source(c.address), c.source);
  }
  const auto probe = inner_probe_of(config_of(interface_with("10.0.0.2/32, 100.100.1.5/24")));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->source, (std::array<uint8_t, 4>{100, 100, 1, 5}));
  EXPECT_EQ(probe->destination, (std::array<uint8_t, 4>{100, 64, 0, 53}));
  // Without any qualifying address, and also with no Address line at all, there is no probe.
  EXPECT_FALSE(inner_probe_of(config_of(interface_with("100.128.0.1/32"))));
  EXPECT_FALSE(inner_probe_of(config_of(interface_with(""))));
}

// Peer 2 gives its transit endpoint, then its relay. Peer 3's endpoint is not transit, so it adds
// nothing. Peer 4's transit endpoint is a host name and is absent from the result, while its IPv6
// relay is kept.
TEST(GatherRoadAddresses, TransitEndpointsAndRelaysInPeerOrder) {
  const cli::TunnelConfig config =
      config_of(interface_with("") +
                peer(2,
                     "Endpoint = 192.0.2.10:51820\nEndpointIsTransit = true\n"
                     "RelayEndpoint = 192.0.2.20:51820\n") +
                peer(3, "Endpoint = 192.0.2.30:51820\n") +
                peer(4,
                     "Endpoint = transit.example.test:51820\nEndpointIsTransit = true\n"
                     "RelayEndpoint = [2001:db8::4]:443\n"));
  EXPECT_EQ(gather_road_addresses(config),
            (std::vector<SocketAddr>{*SocketAddr::parse("192.0.2.10:51820"),
                                     *SocketAddr::parse("192.0.2.20:51820"),
                                     *SocketAddr::parse("[2001:db8::4]:443")}));
}

// Key 2 belongs to two peers, at indices 0 and 2. A key matching no peer returns false and leaves
// every endpoint in place. Key 2 returns true and clears both the endpoint and the relay of each
// peer with that key, leaving peer 3 intact.
TEST(ClearPeerEndpoints, EveryPeerWithTheKeyLosesBothEndpoints) {
  cli::TunnelConfig config = config_of(
      interface_with("") + peer(2, "Endpoint = 192.0.2.10:51820\nRelayEndpoint = 192.0.2.20:1\n") +
      peer(3, "Endpoint = 192.0.2.30:51820\nRelayEndpoint = 192.0.2.31:1\n") +
      peer(2, "Endpoint = 192.0.2.11:51820\n"));
  ASSERT_EQ(config.peers.size(), 3u);
  EXPECT_FALSE(cli::clear_peer_endpoints(config.peers, zq::testing::public_key(9)));
  EXPECT_TRUE(config.peers[0].endpoint);
  EXPECT_TRUE(cli::clear_peer_endpoints(config.peers, zq::testing::public_key(2)));
  for (size_t i : {0u, 2u}) {
    EXPECT_FALSE(config.peers[i].endpoint) << i;
    EXPECT_FALSE(config.peers[i].relay_endpoint) << i;
  }
  EXPECT_TRUE(config.peers[1].endpoint);
  EXPECT_TRUE(config.peers[1].relay_endpoint);
}

// The preset key is reset first so the check proves that set_qlink_process_defaults sets it. The
// expected value is the FNV-1a 64 hash of "wired", and the transports flag must equal
// road_evidence_listed().
TEST(QlinkProcessDefaults, TheWiredNetworkAndTheCatalogsRoadEvidence) {
  carrier::set_preset_network_key(std::nullopt);
  set_qlink_process_defaults();
  EXPECT_EQ(carrier::preset_network_key(), fnv1a64(std::string_view("wired")));
  EXPECT_EQ(carrier::transports_flag(), road_evidence_listed());
}

// Refusals keep a "qlink: " prefix over the runtime's debug text. The exit's real key with no
// endpoints fails to attach with zero unknown and zero unusable roads, while an unparseable key
// fails at the hop stage.
TEST(LaunchQlinkRuntime, NamesTheRuntimesRefusal) {
  const auto device = test::device_with_exit_peer();
  const struct {
    const char* what;
    std::string hop;
    std::string error;
  } cases[] = {
      {"no usable road", R"({"pubkey":")" + test::exit_key_b64() + R"(","endpoints":[]})",
       "qlink: Attach(NoRoad { unknown: 0, unusable: 0 })"},
      {"a bad key", R"({"pubkey":"x","endpoints":[]})", "qlink: Hop(Pubkey)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QlinkLaunch launch;
    launch.device = device;
    launch.hop = *json::parse(c.hop);
    launch.now = unix_now_secs();
    auto r = launch_qlink_runtime(system_agent_io(), std::move(launch), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // With a hop that has a loopback udp road plus meet and tcp credentials, the runtime starts. It
  // is stopped explicitly so no runtime outlives the test.
  QlinkLaunch launch;
  launch.device = device;
  launch.hop = test::loopback_hop();
  launch.now = unix_now_secs();
  launch.meet_secret = SecretBytes(std::vector<uint8_t>(32, 7));
  launch.tcp = TcpRoadCredentials{SecretBytes(std::vector<uint8_t>{1, 2}), Secret<32>()};
  auto r = launch_qlink_runtime(system_agent_io(), std::move(launch), {});
  ASSERT_TRUE(r) << r.error();
  carrier::stop_qlink_runtime(std::move(*r));
}

// With no_qlink set, the result is a success holding an empty optional, and the off message is
// logged exactly once.
TEST(StartQlinkForRun, TheLabsOptions) {
  const auto device = test::device_with_exit_peer();
  {
    testing::LogCapture logs;
    cli::LabOptions off;
    off.no_qlink = true;
    auto r =
        start_qlink_for_run(system_agent_io(), off, device, std::nullopt, test::loopback_hop());
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(logs.count("INFO zq::qlink: qlink runtime: off (--no-qlink)"), 1u) << logs.text();
  }
  // Forty-two base64 characters carry 31 bytes, so the error names --tcp-sk-pub. Forty-three carry
  // 32 bytes and are accepted in the good cases below. A plus sign is rejected as not base64url
  // before any length check.
  const struct {
    const char* what;
    std::optional<std::string> ticket, key;
    std::string error;
  } bad[] = {
      {"a key of 31 bytes", "AQID", std::string(42, 'A'),
       "qlink roads: --tcp-sk-pub is not 32 bytes"},
      {"not base64url", "a+b", std::string(43, 'A'), "qlink roads: not base64url"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    cli::LabOptions o;
    o.tcp_ticket = c.ticket;
    o.tcp_sk_pub = c.key;
    auto r = start_qlink_for_run(system_agent_io(), o, device, 7, test::loopback_hop());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  test_support::TempDir dir{"zq-a16-lab"};
  cli::LabOptions with_line;
  with_line.tcp_ticket = "AQID";
  with_line.tcp_sk_pub = std::string(43, 'A');
  with_line.memory = "e2;c:g@20000";
  with_line.always_two = true;
  cli::LabOptions with_file;
  with_file.memory_file = dir.file("carrier.memory");
  const struct {
    const char* what;
    cli::LabOptions options;
  } good[] = {
      {"credentials and a memory line", with_line},
      {"a memory file", with_file},
  };
  // Each good option set must yield a running runtime, which is stopped before the next case.
  for (const auto& c : good) {
    SCOPED_TRACE(c.what);
    auto r = start_qlink_for_run(system_agent_io(), c.options, device, std::nullopt,
                                 test::loopback_hop());
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    carrier::stop_qlink_runtime(std::move(**r));
  }
  // Default lab options pass straight through to the runtime, so a non-string pubkey surfaces as
  // the same Hop(Pubkey) refusal.
  auto refused = start_qlink_for_run(system_agent_io(), {}, device, std::nullopt,
                                     *json::parse(R"({"pubkey":1})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "qlink: Hop(Pubkey)");
}

}  // namespace
}  // namespace zq::agent
