// A peer's roads driven by a stand-in carrier runtime across real links: the device under test
// (with the real UAPI server) in the test's namespace, its peer B a `zq run` in another one,
// and the carrier's relay in B's namespace handing the tcp road's datagrams to B's listen port
// on B's loopback. A peer whose only road is the tcp one carries ping, and the dump and
// `zq show` tell of the road; a peer with a udp road and the tcp one moves to tcp when the
// network drops UDP, comes back after a host roam, and goes on to udp when the tcp road breaks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "device/device.h"
#include "device/device_handle.h"
#include "device/netns/device_lab.h"
#include "device/netns/netns_util.h"
#include "device/peers.h"
#include "device/peers/peer.h"
#include "device/roads/road_io_adapter.h"
#include "support/log_capture.h"
#include "support/stand_in_carrier.h"
#include "tunnel/key_text.h"
#include "uapi/uapi_server.h"

namespace zq::device {
namespace {

using namespace std::chrono_literals;
using testing::in_b;
using testing::in_fresh_netns;
using testing::Names;
using testing::run_command;
using testing::sh;
using zq::testing::LogCapture;

const std::string kSocketDir = "/var/run/quorvelle";

std::string b_config(const testing::Keys& b, const testing::Keys& a, const Names& n) {
  return "[Interface]\nPrivateKey = " + tunnel::key_to_base64(b.priv) +
         "\nListenPort = 51820\nAddress = " + n.in_b +
         "/24\nObfuscation = auto\nRotationReady = true\n\n[Peer]\nPublicKey = " +
         tunnel::key_to_base64(a.pub) + "\nAllowedIPs = " + n.in_a + "/32\n";
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// B as a `zq run` with its loopback up, and A as a device of this process with the UAPI server
// and its loopback up (the carrier's roads end there).
struct Lab {
  Names n;
  testing::Keys ka, kb;
  std::optional<testing::Running> a;
  Device* da = nullptr;
  std::string sock() const { return kSocketDir + "/" + n.tun_a + ".sock"; }
  std::string get() { return testing::uapi_exchange(sock(), "get=1\n\n", 2s); }
};

std::string bring_up(Lab& lab, bool with_endpoint) {
  const Names& n = lab.n;
  if (auto e = testing::make_link(n); !e.empty()) return e;
  if (sh("ip link set lo up") != 0 || sh(in_b(n, "ip link set lo up")) != 0) return "lo up failed";
  sh("mkdir -p " + n.dir + " " + kSocketDir);
  lab.ka = testing::new_keys();
  lab.kb = testing::new_keys();
  const std::string conf = n.dir + "/b.conf";
  std::ofstream(conf) << b_config(lab.kb, lab.ka, n);
  testing::spawn(in_b(n, std::string(ZQ_BINARY) + " run --iface " + n.tun_b + " --config " + conf +
                             " > " + n.dir + "/b.log 2>&1"));
  if (!eventually([&] { return sh(in_b(n, "ip link show dev " + n.tun_b)) == 0; }, 10s))
    return "zq run for B never made its interface: " + run_command("cat " + n.dir + "/b.log");
  DeviceConfig cfg;
  cfg.threads = 2;
  cfg.socket_dir = kSocketDir;
  cfg.uapi = uapi::make_uapi_server();
  cfg.prepare = [](Device& d) { return install_data_path(d); };
  auto h = device_handle_new(n.tun_a, cfg);
  if (!h) return "device A: " + h.error().debug();
  lab.a.emplace();
  lab.a->port = device_listen_port(*h->device());
  lab.a->handle = std::move(*h);
  lab.da = lab.a->handle.device().get();
  {
    ReadSide r(lab.da->lock);
    lab.da->begin_exclusive();
    lab.da->settings.obfuscation = tunnel::ObfuscationMode::Auto;
    lab.da->end_exclusive();
  }
  testing::configure(*lab.da, lab.ka, lab.kb.pub,
                     with_endpoint
                         ? std::optional(SocketAddr::v4(*IpAddress::parse(n.link_b), 51820))
                         : std::nullopt,
                     {n.in_b + "/32"});
  if (sh("ip addr add " + n.in_a + "/24 dev " + n.tun_a) != 0 ||
      sh("ip link set " + n.tun_a + " up") != 0)
    return "tunnel addressing failed";
  return "";
}

// The relay listens on `at`, an address of B's namespace.
std::unique_ptr<zq::testing::StandInCarrierRelay> relay_in_b(const Names& n,
                                                             const std::string& at) {
  return std::make_unique<zq::testing::StandInCarrierRelay>(
      SocketAddr::v4(*IpAddress::parse(at), 0),
      SocketAddr::v4(*IpAddress::parse("127.0.0.1"), 51820), "/var/run/netns/" + n.ns_b);
}

roads::HopEndpoint tcp_row(const std::string& ip, uint16_t port) {
  return {roads::TcpWire{SocketAddr::v4(*IpAddress::parse(ip), port), "pin"}};
}

bool has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

void tear_down(Lab& lab) {
  lab.a.reset();
  testing::remove_b(lab.n);
  sh("rm -f " + lab.sock() + " " + kSocketDir + "/" + lab.n.tun_b + ".sock");
}

TEST(RoadsCarrierNetns, APeerWhoseOnlyRoadIsTcpCarriesPing) {
  ZQ_REQUIRE_ROOT();
  Lab lab;
  lab.n = testing::names_for("o", "rl", 58);
  const Names& n = lab.n;
  in_fresh_netns([&]() -> std::string {
    if (auto e = bring_up(lab, false); !e.empty()) return e;
    auto relay = relay_in_b(n, n.link_b);
    if (relay->port() == 0) return "the relay could not listen in B's namespace";
    RoadIoAdapter adapter(*lab.da, lab.kb.pub, kernel_io());
    roads::RoadSetOptions o;
    o.seed = 6;
    o.challenge_capable = true;
    zq::testing::StandInCarrier carrier(adapter, {tcp_row(n.link_b, relay->port())}, o);
    if (!eventually([&] { return carrier.attached(); }, 5s)) return "the road was not attached";
    const auto pings = [&] { return sh("ping -c 1 -W 1 " + n.in_b) == 0; };
    if (!eventually(pings, 20s)) return "no ping over the only road: " + lab.get();
    if (relay->connections() == 0) return "nothing crossed the relay";
    if (!eventually([&] { return has(lab.get(), "qlink_current=tcp"); }, 10s))
      return "the tcp road is not current: " + lab.get();
    const std::string show = run_command(std::string(ZQ_BINARY) + " show " + n.tun_a);
    if (!has(show, "via: tcp road") || !has(show, "qlink: tcp current"))
      return "zq show does not tell of the tcp road:\n" + show;
    bool opened = false, current = false;
    for (const auto& e : carrier.events()) {
      opened = opened || (e.event.kind == 0 && e.event.value == 0);
      current = current || (e.event.kind == 2 && e.event.value == 0 && e.event.info == 1);
    }
    if (!opened || !current) return "the event log lacks the tcp road's open or current";
    return "";
  });
  tear_down(lab);
}

// Roads [udp to B, tcp through the stand-in]. The relay listens on an address of its own in B's
// namespace: a tcp road to the very address whose udp road went dark is not tried.
TEST(RoadsCarrierNetns, UdpDroppedMovesThePeerToTcpAndARoamAndABreakMoveItOn) {
  ZQ_REQUIRE_ROOT();
  Lab lab;
  lab.n = testing::names_for("f", "rf", 59);
  const Names& n = lab.n;
  const std::string relay_ip = "10.231.59.3";
  in_fresh_netns(
      [&]() -> std::string {
        LogCapture logs;
        if (auto e = bring_up(lab, false); !e.empty()) return e;
        if (sh(in_b(n, "ip addr add " + relay_ip + "/24 dev " + n.veth_b)) != 0)
          return "the relay's address failed";
        auto relay = relay_in_b(n, relay_ip);
        if (relay->port() == 0) return "the relay could not listen in B's namespace";
        RoadIoAdapter adapter(*lab.da, lab.kb.pub, kernel_io());
        roads::RoadSetOptions o;
        o.seed = 7;
        o.challenge_capable = true;
        const std::vector<roads::HopEndpoint> rows{
            {roads::UdpWire{SocketAddr::v4(*IpAddress::parse(n.link_b), 51820),
                            roads::EndpointSource::Explicit}},
            tcp_row(relay_ip, relay->port())};
        zq::testing::StandInCarrier carrier(adapter, rows, o);
        if (!eventually([&] { return carrier.attached(); }, 5s))
          return "the roads were not attached";
        const auto pings = [&] { return sh("ping -c 1 -W 1 " + n.in_b) == 0; };
        const auto pinging_until = [&](const std::string& needle, std::chrono::seconds bound) {
          return eventually([&] { return pings() && has(lab.get(), needle); }, bound);
        };
        if (!pinging_until("qlink_current=udp", 20s))
          return "udp never became current: " + lab.get();

        // The network drops UDP between the two hosts; TCP and loopback pass.
        const std::string drop =
            "nft add table inet zqrf && "
            "nft add chain inet zqrf out '{ type filter hook output priority 0; }' && "
            "nft add rule inet zqrf out ip daddr " +
            n.link_b +
            " meta l4proto udp drop && "
            "nft add chain inet zqrf in '{ type filter hook input priority 0; }' && "
            "nft add rule inet zqrf in ip saddr " +
            n.link_b + " meta l4proto udp drop";
        if (sh("sh -c \"" + drop + "\"") != 0) return "nft rules failed";
        if (!pinging_until("qlink_current=tcp", 15s))
          return "no move to tcp within 15 s of the drop: " + lab.get();
        const auto tcp = zq::testing::road_log(carrier, 1), udp = zq::testing::road_log(carrier, 0);
        if (tcp.opens == 0 || tcp.current_as_tcp == 0)
          return "the event log lacks the tcp road's open or its current as tcp";
        if (udp.opens != 0 || udp.closes != 0)
          return "the udp road was opened or closed through the carrier";
        if (!eventually(pings, 10s)) return "no ping over the tcp road: " + lab.get();
        const std::string show = run_command(std::string(ZQ_BINARY) + " show " + n.tun_a);
        if (!has(show, "via: tcp road") || !has(show, "qlink: udp ") || !has(show, "tcp current"))
          return "zq show does not tell of the roads:\n" + show;

        // The host announces a link change: the roads start over, the open tcp road is closed,
        // and with UDP still dropped a current road comes back.
        const auto roamed_at = std::chrono::steady_clock::now();
        if (!has(testing::uapi_exchange(lab.sock(), "set=1\nroam=" + n.veth_a + "\n\n", 5s),
                 "errno=0"))
          return "the roam was refused";
        const std::string roam_log = logs.text();
        for (const char* line : {"roam: link_changed", "roam: rebind_done", "roam: peers_revived"})
          if (!has(roam_log, line)) return std::string("the roam did not log ") + line;
        if (zq::testing::road_log(carrier, 1, roamed_at).closes == 0)
          return "the roam did not close the tcp road";
        if (!pinging_until("qlink_current=tcp", 30s))
          return "no current road after the roam: " + lab.get();

        // UDP passes again; breaking the tcp road makes the set go on to the udp road.
        if (sh("nft delete table inet zqrf") != 0) return "nft cleanup failed";
        const auto broken_at = std::chrono::steady_clock::now();
        carrier.break_road(1);
        if (!pinging_until("qlink_current=udp", 30s))
          return "the set did not go on to udp after the break: " + lab.get();
        if (zq::testing::road_log(carrier, 1, broken_at).closes == 0)
          return "the broken tcp road was not closed";
        if (zq::testing::road_log(carrier, 0, broken_at).current_as_udp == 0)
          return "the event log lacks the udp road's current";
        return "";
      },
      150);
  tear_down(lab);
}

}  // namespace
}  // namespace zq::device
