/*
 * Tests how choose_tunnel_mtu picks the tunnel MTU. An MTU line in the configuration wins
 * outright. Otherwise it asks `ip` for the route to each peer endpoint, resolving host names
 * first. It takes the route's own mtu or else its device's link mtu, keeps the smallest over the
 * peers and subtracts 80. When no endpoint route is usable it falls back to the IPv4, then the
 * IPv6, default route, and it clamps the result between 1280 and 65535. FakeIp answers `ip`
 * through a CommandRunner and records every call; names() answers name lookups; the single-line
 * parsers are tested on their own.
 */
#include "cli/tunnel_mtu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/cli_test_util.h"

namespace zq::cli {
namespace {

using ::testing::IsEmpty;
using Args = std::vector<std::string>;

// Answers `ip` from a script keyed by the joined arguments; anything unscripted fails as `ip`
// does for a lookup with no answer.
struct FakeIp {
  std::map<std::string, CapturedRun> answers;
  // Every request in order, scripted or not, so a test can show that no `ip` call was made.
  std::vector<std::string> calls;

  CommandRunner runner() {
    CommandRunner r;
    r.ip = [this](const Args& args) -> tl::expected<CapturedRun, std::string> {
      std::string key;
      for (const auto& a : args) key += (key.empty() ? "" : " ") + a;
      calls.push_back(key);
      const auto it = answers.find(key);
      // An unscripted call ends with exit status 2 and a no-route message, so the code under test
      // sees a failed lookup.
      if (it == answers.end()) return CapturedRun{{false, 2}, "", "RTNETLINK answers: No route"};
      return it->second;
    };
    // Shell commands always succeed with a default exit status.
    r.shell = [](const std::string&) -> tl::expected<ExitStatus, std::string> {
      return ExitStatus{};
    };
    return r;
  }
};

// A run with exit code 0 and the given text as its output.
CapturedRun out(std::string text) { return CapturedRun{{false, 0}, std::move(text), ""}; }

// vpn.example resolves to one IPv4 address on the asked port, empty.example resolves to nothing
// without error, and every other name fails, so both kinds of failed lookup are covered.
Resolver names() {
  return [](const std::string& host,
            uint16_t port) -> tl::expected<std::vector<SocketAddr>, std::string> {
    if (host == "vpn.example")
      return std::vector<SocketAddr>{{*IpAddress::parse("203.0.113.7"), port}};
    if (host == "empty.example") return std::vector<SocketAddr>{};
    return tl::make_unexpected(std::string("Name or service not known"));
  };
}

using test_util::config_of;

const std::string kPeerKey1 = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
const std::string kPeerKey2 = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

// With an empty endpoint the Endpoint line is left out, which gives a peer with no endpoint at
// all.
std::string peer_at(const std::string& key, const std::string& endpoint) {
  std::string s = "[Peer]\nPublicKey = " + key + "\nAllowedIPs = 10.0.0.0/24\n";
  if (!endpoint.empty()) s += "Endpoint = " + endpoint + "\n";
  return s;
}

// `ip -o route get` and `ip -o link show` lines as iproute2 prints them.
const std::string kRouteVeth = "192.0.2.1 dev veth0 src 192.0.2.2 uid 0 \\    cache \n";
const std::string kRouteViaGw =
    "198.51.100.9 via 192.0.2.254 dev eth0 src 192.0.2.2 uid 0 \\    cache \n";
const std::string kRouteMtu = "192.0.2.1 dev veth0 src 192.0.2.2 uid 0 \\    cache mtu 1400 \n";
const std::string kRouteMtuLock =
    "192.0.2.1 dev veth0 src 192.0.2.2 uid 0 \\    cache mtu lock 1300 \n";
const std::string kRouteV6 =
    "2001:db8::1 from :: dev wan6 proto kernel src 2001:db8::2 metric 256 "
    "pref medium\n";
// A one-line `ip -o link show` entry whose mtu sits among the other fields after the flags.
std::string link(const std::string& dev, int mtu) {
  return "3: " + dev + "@if2: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu " + std::to_string(mtu) +
         " qdisc noqueue state UP mode DEFAULT group default qlen 1000\\    link/ether "
         "aa:bb:cc:dd:ee:ff brd ff:ff:ff:ff:ff:ff link-netns b\n";
}

TEST(TunnelMtu, ChosenFromThePathOrTheDefaultRoute) {
  struct Case {
    const char* name;
    std::string config;
    std::map<std::string, CapturedRun> answers;
    MtuChoice want;
  };
  const std::string iface = "[Interface]\nPrivateKey = " + kPeerKey1 + "\n";
  // Each result is the path MTU minus 80: a 1500 link gives 1420, 1452 gives 1372, and a route mtu
  // of 1400 gives 1320. A route's own mtu is used without asking for its link. A locked 1300 gives
  // 1220, which the 1280 floor lifts, and a 576 link is lifted the same way. With two peers the
  // smaller path wins: 1440 − 80 = 1360.
  const Case cases[] = {
      {"endpoint over a 1500 link",
       iface + peer_at(kPeerKey2, "192.0.2.1:51820"),
       {{"-o route get 192.0.2.1", out(kRouteVeth)},
        {"-o link show dev veth0", out(link("veth0", 1500))}},
       {1420, "route to 192.0.2.1 via veth0"}},
      {"endpoint over a 1452 link",
       iface + peer_at(kPeerKey2, "192.0.2.1:51820"),
       {{"-o route get 192.0.2.1", out(kRouteVeth)},
        {"-o link show dev veth0", out(link("veth0", 1452))}},
       {1372, "route to 192.0.2.1 via veth0"}},
      {"the route's own mtu beats its link's",
       iface + peer_at(kPeerKey2, "192.0.2.1:51820"),
       {{"-o route get 192.0.2.1", out(kRouteMtu)},
        {"-o link show dev veth0", out(link("veth0", 9000))}},
       {1320, "route to 192.0.2.1 mtu"}},
      {"a locked route mtu",
       iface + peer_at(kPeerKey2, "192.0.2.1:51820"),
       {{"-o route get 192.0.2.1", out(kRouteMtuLock)}},
       {1280, "route to 192.0.2.1 mtu"}},
      {"through a gateway, the link of the first hop",
       iface + peer_at(kPeerKey2, "198.51.100.9:443"),
       {{"-o route get 198.51.100.9", out(kRouteViaGw)},
        {"-o link show dev eth0", out(link("eth0", 1492))}},
       {1412, "route to 198.51.100.9 via eth0"}},
      {"an IPv6 endpoint",
       iface + peer_at(kPeerKey2, "[2001:db8::1]:51820"),
       {{"-o route get 2001:db8::1", out(kRouteV6)},
        {"-o link show dev wan6", out(link("wan6", 1480))}},
       {1400, "route to 2001:db8::1 via wan6"}},
      {"the smallest path over the peers",
       iface + peer_at(kPeerKey2, "192.0.2.1:51820") + peer_at(kPeerKey1, "198.51.100.9:443"),
       {{"-o route get 192.0.2.1", out(kRouteVeth)},
        {"-o link show dev veth0", out(link("veth0", 1500))},
        {"-o route get 198.51.100.9", out(kRouteViaGw)},
        {"-o link show dev eth0", out(link("eth0", 1440))}},
       {1360, "route to 198.51.100.9 via eth0"}},
      {"a peer without a route does not count",
       iface + peer_at(kPeerKey2, "192.0.2.1:51820") + peer_at(kPeerKey1, "198.51.100.9:443"),
       {{"-o route get 192.0.2.1", out(kRouteVeth)},
        {"-o link show dev veth0", out(link("veth0", 1500))}},
       {1420, "route to 192.0.2.1 via veth0"}},
      {"a host-name endpoint is looked up",
       iface + peer_at(kPeerKey2, "vpn.example:51820"),
       {{"-o route get 203.0.113.7", out("203.0.113.7 via 192.0.2.254 dev eth0 uid 0\n")},
        {"-o link show dev eth0", out(link("eth0", 1500))}},
       {1420, "route to 203.0.113.7 via eth0"}},
      {"no endpoint: the default route's link",
       iface + peer_at(kPeerKey2, ""),
       {{"-4 -o route show default",
         out("default via 192.0.2.254 dev eth0 proto dhcp metric 100\n")},
        {"-o link show dev eth0", out(link("eth0", 1500))}},
       {1420, "default route via eth0"}},
      {"no endpoint: the default route's own mtu",
       iface + peer_at(kPeerKey2, ""),
       {{"-4 -o route show default", out("default via 192.0.2.254 dev ppp0 mtu 1492\n")}},
       {1412, "default route mtu"}},
      {"an unresolvable name falls back to the default route",
       iface + peer_at(kPeerKey2, "nowhere.example:51820") + peer_at(kPeerKey1, "empty.example:1"),
       {{"-4 -o route show default", out("default dev wwan0 scope link\n")},
        {"-o link show dev wwan0", out(link("wwan0", 1430))}},
       {1350, "default route via wwan0"}},
      {"a default route through the tunnel itself is passed over",
       iface + peer_at(kPeerKey2, ""),
       {{"-4 -o route show default",
         out("default dev zqt0 scope link\ndefault via 192.0.2.254 dev eth1 metric 200\n")},
        {"-o link show dev eth1", out(link("eth1", 1400))}},
       {1320, "default route via eth1"}},
      {"an IPv6-only router",
       iface + peer_at(kPeerKey2, ""),
       {{"-4 -o route show default", out("")},
        {"-6 -o route show default", out("default via fe80::1 dev wan6 proto ra metric 1024\n")},
        {"-o link show dev wan6", out(link("wan6", 1500))}},
       {1420, "default route via wan6"}},
      {"an endpoint routed through the tunnel falls back to the default route",
       iface + peer_at(kPeerKey2, "192.0.2.1:51820"),
       {{"-o route get 192.0.2.1", out("192.0.2.1 dev zqt0 src 10.0.0.2 uid 0\n")},
        {"-4 -o route show default", out("default via 192.0.2.254 dev eth0\n")},
        {"-o link show dev eth0", out(link("eth0", 1500))}},
       {1420, "default route via eth0"}},
      {"a link whose MTU cannot be read",
       iface + peer_at(kPeerKey2, "192.0.2.1:51820"),
       {{"-o route get 192.0.2.1", out(kRouteVeth)},
        {"-o link show dev veth0", out("3: veth0: <UP> qdisc noqueue\n")}},
       {1420, "no route found"}},
      {"nothing routes anywhere",
       iface + peer_at(kPeerKey2, "192.0.2.1:51820"),
       {},
       {1420, "no route found"}},
      {"never below 1280",
       iface + peer_at(kPeerKey2, "192.0.2.1:51820"),
       {{"-o route get 192.0.2.1", out(kRouteVeth)},
        {"-o link show dev veth0", out(link("veth0", 576))}},
       {1280, "route to 192.0.2.1 via veth0"}},
      {"a loopback endpoint keeps the large MTU",
       iface + peer_at(kPeerKey2, "127.0.0.1:51820"),
       {{"-o route get 127.0.0.1", out("local 127.0.0.1 dev lo src 127.0.0.1 uid 0\n")},
        {"-o link show dev lo", out("1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue\n")}},
       {65456, "route to 127.0.0.1 via lo"}},
      {"never above what a TUN takes",
       iface + peer_at(kPeerKey2, "192.0.2.1:51820"),
       {{"-o route get 192.0.2.1", out("192.0.2.1 dev big0 mtu 131072\n")}},
       {65535, "route to 192.0.2.1 mtu"}},
  };
  // Each case gets a fresh FakeIp. Passing zqt0 as the tunnel name makes routes on zqt0 be passed
  // over. Peers whose route lookup fails or whose name does not resolve are skipped. With none
  // left, the IPv4 default route is asked, then IPv6 if that prints nothing. An unreadable link
  // mtu or no answer at all gives 1420 with "no route found". Loopback's 65536 − 80 = 65456 is
  // kept, while 131072 − 80 is capped at 65535.
  for (const auto& c : cases) {
    FakeIp ip;
    ip.answers = c.answers;
    EXPECT_EQ(choose_tunnel_mtu("zqt0", config_of(c.config), ip.runner(), names()), c.want)
        << c.name;
  }
}

TEST(TunnelMtu, AnMtuLineWinsAndNoRouteIsAsked) {
  // Even 9000 and 1280 are taken as written, with the reason "configuration"; the empty call list
  // shows no route is asked.
  for (const char* mtu : {"1500", "1280", "9000"}) {
    FakeIp ip;
    const auto cfg = config_of("[Interface]\nMTU = " + std::string(mtu) + "\n" +
                               peer_at(kPeerKey2, "192.0.2.1:51820"));
    const auto got = choose_tunnel_mtu("zqt0", cfg, ip.runner(), names());
    EXPECT_EQ(got, (MtuChoice{static_cast<uint32_t>(std::stoul(mtu)), "configuration"}));
    EXPECT_THAT(ip.calls, IsEmpty());
  }
}

TEST(TunnelMtu, RouteLinesAsIpPrintsThem) {
  struct Case {
    std::string line;
    std::optional<RouteFacts> want;
  };
  // Only the first nexthop of a multipath route counts. A device is required, so a line without
  // dev gives no facts, and "mtu lock N" reads as N. A malformed or too-large mtu (1400x, -1, or
  // one too big to read) is dropped while the device is kept. 67 is refused while 99999 passes, so
  // only a lower bound applies here.
  const Case cases[] = {
      {kRouteVeth, RouteFacts{"veth0", std::nullopt}},
      {kRouteMtu, RouteFacts{"veth0", 1400}},
      {kRouteMtuLock, RouteFacts{"veth0", 1300}},
      {"default via 10.0.0.1 dev eth0 proto static mtu 1492", RouteFacts{"eth0", 1492}},
      {"default proto static metric 10 \\\tnexthop via 10.0.0.1 dev eth0 weight 1 "
       "\\\tnexthop via 10.0.1.1 dev eth1 weight 1",
       RouteFacts{"eth0", std::nullopt}},
      {"unreachable default metric 4278198272", std::nullopt},
      {"", std::nullopt},
      {"192.0.2.1 dev", std::nullopt},
      {"192.0.2.1 mtu", std::nullopt},
      {"192.0.2.1 dev eth0 mtu 99999", RouteFacts{"eth0", 99999}},
      {"192.0.2.1 dev eth0 mtu 99999999999", RouteFacts{"eth0", std::nullopt}},
      {"192.0.2.1 dev eth0 mtu 1400x", RouteFacts{"eth0", std::nullopt}},
      {"192.0.2.1 dev eth0 mtu -1", RouteFacts{"eth0", std::nullopt}},
      {"192.0.2.1 dev eth0 mtu 67", RouteFacts{"eth0", std::nullopt}},
      {"192.0.2.1 mtu lock", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_route_facts(c.line), c.want) << c.line;
}

TEST(TunnelMtu, LinkMtuAsIpPrintsIt) {
  // Returns the number after the mtu word; 65536 comes back as read, and capping is left to
  // choose_tunnel_mtu. A missing word or number gives nothing.
  EXPECT_EQ(read_link_mtu(link("veth0", 1452)), 1452u);
  EXPECT_EQ(read_link_mtu("1: lo: <LOOPBACK,UP> mtu 65536 qdisc noqueue"), 65536u);
  EXPECT_EQ(read_link_mtu("3: veth0: <UP> qdisc noqueue"), std::nullopt);
  EXPECT_EQ(read_link_mtu(""), std::nullopt);
  EXPECT_EQ(read_link_mtu("3: veth0: <UP> mtu"), std::nullopt);
}

}  // namespace
}  // namespace zq::cli
