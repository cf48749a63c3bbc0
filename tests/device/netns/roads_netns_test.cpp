// A peer reached over two udp roads across real links: device A runs in the test's namespace,
// its peer B is a `zq run` in another one, joined by two veth links so that B has two
// addresses. Pings flow over whichever road carried the first handshake; once a firewall in B's
// namespace drops UDP on that road's link both ways, the road set moves the peer to the other
// road: it becomes current, the carrier runtime's sink hears of it, the endpoint follows and pings
// answer again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/device_handle.h"
#include "device/netns/device_lab.h"
#include "device/netns/netns_util.h"
#include "device/peer_table.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/roads/peer_roads.h"
#include "support/road_events.h"
#include "tunnel/key_text.h"

namespace zq::device {
namespace {

using testing::in_b;
using testing::in_fresh_netns;
using testing::Names;
using testing::run_command;
using testing::sh;

// The second link: 10.232.<n>.0/24 between veth ends named after the first.
struct SecondLink {
  std::string veth_a, veth_b, link_a, link_b;
};

SecondLink second_link(const Names& n, int subnet) {
  SecondLink s;
  s.veth_a = n.veth_a + "x";
  s.veth_b = n.veth_b + "x";
  s.link_a = "10.232." + std::to_string(subnet) + ".1";
  s.link_b = "10.232." + std::to_string(subnet) + ".2";
  return s;
}

std::string make_second_link(const Names& n, const SecondLink& s) {
  if (sh("ip link add " + s.veth_a + " type veth peer name " + s.veth_b + " netns " + n.ns_b) != 0)
    return "second veth creation failed";
  if (sh("ip addr add " + s.link_a + "/24 dev " + s.veth_a) != 0 ||
      sh("ip link set " + s.veth_a + " up") != 0 ||
      sh(in_b(n, "ip addr add " + s.link_b + "/24 dev " + s.veth_b)) != 0 ||
      sh(in_b(n, "ip link set " + s.veth_b + " up")) != 0)
    return "second veth addressing failed";
  return "";
}

std::string b_config(const testing::Keys& b, const testing::Keys& a, const Names& n) {
  return "[Interface]\nPrivateKey = " + tunnel::key_to_base64(b.priv) +
         "\nListenPort = 51820\nAddress = " + n.in_b +
         "/24\nObfuscation = auto\nRotationReady = true\n\n[Peer]\nPublicKey = " +
         tunnel::key_to_base64(a.pub) + "\nAllowedIPs = " + n.in_a + "/32\n";
}

roads::RoadSpec udp_road_to(const std::string& ip, uint64_t id) {
  roads::RoadSpec s;
  s.kind = roads::RoadKind::Udp;
  s.address = SocketAddr::v4(*IpAddress::parse(ip), 51820);
  s.id = id;
  return s;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

TEST(RoadsNetns, TheSecondUdpRoadTakesOverWhenTheFirstLinkDropsUdp) {
  ZQ_REQUIRE_ROOT();
  const Names n = testing::names_for("u", "rd", 11);
  const SecondLink l2 = second_link(n, 11);
  const std::string b_socket = "/var/run/quorvelle/" + n.tun_b + ".sock";
  in_fresh_netns([&]() -> std::string {
    if (auto e = testing::make_link(n); !e.empty()) return e;
    if (auto e = make_second_link(n, l2); !e.empty()) return e;
    sh("mkdir -p " + n.dir);
    const testing::Keys ka = testing::new_keys(), kb = testing::new_keys();
    const std::string conf = n.dir + "/b.conf";
    std::ofstream(conf) << b_config(kb, ka, n);
    testing::spawn(in_b(n, std::string(ZQ_BINARY) + " run --iface " + n.tun_b + " --config " +
                               conf + " > " + n.dir + "/b.log 2>&1"));
    if (!eventually([&] { return sh(in_b(n, "ip link show dev " + n.tun_b)) == 0; },
                    std::chrono::seconds(10)))
      return "zq run for B never made its interface: " + run_command("cat " + n.dir + "/b.log");

    std::string err;
    auto a = testing::start_device(n.tun_a, n.dir, 1, err);
    if (!a) return err;
    Device& da = *a->handle.device();
    {
      ReadSide r(da.lock);
      da.begin_exclusive();
      da.settings.obfuscation = tunnel::ObfuscationMode::Auto;
      da.end_exclusive();
    }
    testing::configure(da, ka, kb.pub, SocketAddr::v4(*IpAddress::parse(n.link_b), 51820),
                       {n.in_b + "/32"});
    auto sink = std::make_shared<testing::RecordingSink>();
    std::shared_ptr<Peer> peer;
    {
      ReadSide r(da.lock);
      peer = find_peer(da, Identity::Session, kb.pub);
      if (!peer) return "A has no peer B";
      std::lock_guard g(peer->lock);
      const roads::RoadSpec specs[] = {udp_road_to(n.link_b, 11), udp_road_to(l2.link_b, 12)};
      roads::RoadSetOptions o;
      o.seed = 7;
      install_road_set(da, *peer, specs, o, sink, kernel_io(), BootTime::now());
    }
    if (sh("ip addr add " + n.in_a + "/24 dev " + n.tun_a) != 0 ||
        sh("ip link set " + n.tun_a + " up") != 0)
      return "tunnel addressing failed";
    if (sh("ping -c 1 -w 20 " + n.in_b) != 0)
      return "no ping over the first road; B: " + run_command("cat " + n.dir + "/b.log");
    const auto current = [&]() -> std::optional<roads::RoadIndex> {
      ReadSide r(da.lock);
      std::lock_guard g(peer->lock);
      return peer->roads ? peer->roads->current : std::nullopt;
    };
    // Either road may carry the first handshake (a lost first datagram moves the set on to the
    // second), and a road answering during a search is made current only once its trial ends, so
    // wait for the set to settle and then block whichever road won.
    (void)eventually(
        [&] {
          (void)sh("ping -c 1 -W 1 " + n.in_b);
          return current().has_value();
        },
        std::chrono::seconds(15));
    const auto first = current();
    if (!first || (*first != roads::RoadIndex{0} && *first != roads::RoadIndex{1}))
      return "no road is current after the ping";
    const bool first_is_road0 = *first == roads::RoadIndex{0};
    const auto other = static_cast<roads::RoadIndex>(first_is_road0 ? 1 : 0);
    const uint64_t other_id = first_is_road0 ? 12 : 11;
    const std::string other_ip = first_is_road0 ? l2.link_b : n.link_b;
    const std::string blocked_veth = first_is_road0 ? n.veth_b : l2.veth_b;

    // B's firewall drops UDP on the current road's link, both ways.
    const std::string nft =
        "nft add table inet zqrd && "
        "nft add chain inet zqrd in '{ type filter hook input priority 0; }' && "
        "nft add chain inet zqrd out '{ type filter hook output priority 0; }' "
        "&& nft add rule inet zqrd in iifname " +
        blocked_veth + " meta l4proto udp drop && nft add rule inet zqrd out oifname " +
        blocked_veth + " meta l4proto udp drop";
    if (sh(in_b(n, "sh -c \"" + nft + "\"")) != 0) return "nft rules failed";

    const auto moved = [&] {
      (void)sh("ping -c 1 -W 1 " + n.in_b);  // traffic that needs a road
      return current() == other;
    };
    if (!eventually(moved, std::chrono::seconds(15)))
      return "the other road did not become current within 15 s; B: " +
             run_command("cat " + n.dir + "/b.log");
    bool saw_current = false;
    for (const auto& e : sink->of(roads::RoadEventKind::Current))
      saw_current = saw_current || (e.value == other_id && e.info == 0);
    if (!saw_current) return "the sink saw no current event of kind udp for the other road";
    const auto endpoint = peer->endpoint.read();
    if (!endpoint || endpoint->ip() != *IpAddress::parse(other_ip))
      return "the endpoint did not follow the other road";
    if (sh("ping -c 1 -w 10 " + n.in_b) != 0) return "no ping over the other road";
    return "";
  });
  testing::remove_b(n);
  sh("rm -f " + b_socket);
}

}  // namespace
}  // namespace zq::device
