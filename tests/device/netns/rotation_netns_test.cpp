// Port rotation across a real link: device A, asked by the test to rescue its peer B, dials a
// port of B's own set from a fresh local port; B answers on that port, the session comes up and
// pings cross over the flow socket. Two namespaces joined by a veth pair, as in the data path
// scenarios.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "device/device_handle.h"
#include "device/handler_install.h"
#include "device/netns/device_lab.h"
#include "device/netns/netns_util.h"
#include "device/peer_table.h"
#include "device/peers/peer.h"
#include "device/record/device.h"

namespace zq::device {
namespace {

using testing::address_tunnels;
using testing::configure;
using testing::in_b;
using testing::in_fresh_netns;
using testing::Keys;
using testing::make_link;
using testing::Names;
using testing::new_keys;
using testing::remove_b;
using testing::run_command;
using testing::sh;
using testing::start_device;
using testing::start_device_in;

Names rotation_names(const std::string& tag) { return testing::names_for(tag, "rt", 9); }

// B listens on 51820 and 51830-51839; the sockets are made from a thread inside B's namespace.
std::string listen_on_port_set(const Names& n, Device& d) {
  std::string err;
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + n.ns_b).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      err = "setns into " + n.ns_b + " failed";
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    ReadSide r(d.lock);
    d.begin_exclusive();
    d.udp.port_set = *tunnel::parse_port_set("51820, 51830-51839");
    auto bound = set_listen_port(d.udp, d.listener_hooks(BootTime::now()), 51820);
    d.end_exclusive();
    if (!bound) err = "B could not listen on its port set: " + bound.error().debug();
  });
  t.join();
  return err;
}

TEST(RotationNetns, ARescueDialCarriesTheSessionOverAFlowToAnotherPortOfThePeer) {
  ZQ_REQUIRE_ROOT();
  const Names n = rotation_names("r");
  in_fresh_netns([&]() -> std::string {
    if (auto e = make_link(n); !e.empty()) return e;
    std::string err;
    auto a = start_device(n.tun_a, n.dir, 1, err);
    if (!a) return err;
    auto b = start_device_in(n.ns_b, n.tun_b, n.dir, 1, err);
    if (!b) return err;
    Device& da = *a->handle.device();
    Device& db = *b->handle.device();
    if (auto e = listen_on_port_set(n, db); !e.empty()) return e;
    const Keys ka = new_keys(), kb = new_keys();
    // Both sides speak inner frames and B can rotate: a peer that cannot would be taken back to
    // its home port as soon as the dial brought the session up.
    for (Device* dev : {&da, &db}) dev->settings.obfuscation = tunnel::ObfuscationMode::Auto;
    db.settings.rotation_ready = true;
    configure(da, ka, kb.pub, SocketAddr::v4(*IpAddress::parse(n.link_b), 51820), {n.in_b + "/32"});
    configure(db, kb, ka.pub, std::nullopt, {n.in_a + "/32"});
    std::shared_ptr<Peer> peer_b;
    {
      ReadSide r(da.lock);
      da.begin_exclusive();
      da.settings.rotation_ladder = true;
      da.end_exclusive();
      peer_b = find_peer(da, Identity::Session, kb.pub);
      if (!peer_b) return "A has no peer B";
      std::lock_guard g(peer_b->lock);
      peer_b->rotation.candidate_ports = *tunnel::parse_port_set("51830-51839");
      RotationRecord rec;
      rec.home_port = 51820;
      rec.rescue_requested = true;
      peer_b->rotation.record = rec;
    }
    if (auto e = address_tunnels(n); !e.empty()) return e;
    if (sh("ping -c 3 -i 0.2 -W 3 " + n.in_b) != 0)
      return "ping A -> B failed; A: " + run_command("ss -u -a -n 2>&1") +
             " B: " + run_command(in_b(n, "ss -u -a -n 2>&1"));

    uint16_t remote = 0, local = 0;
    bool received = false;
    {
      std::lock_guard g(peer_b->lock);
      if (!peer_b->rotation.flows || !peer_b->rotation.flows->primary) return "A opened no flow";
      remote = peer_b->rotation.flows->primary->remote_port;
      local = peer_b->rotation.flows->primary->local_port;
      received = peer_b->rotation.flows->primary->received;
    }
    if (remote < 51830 || remote > 51839) return "dialed port " + std::to_string(remote);
    if (!received) return "the flow never received";
    if (local == 0 || local == a->port) return "the flow has no port of its own";
    const std::string ss = run_command("ss -u -n -a 2>&1");
    const std::string want = n.link_b + ":" + std::to_string(remote);
    if (ss.find(":" + std::to_string(local)) == std::string::npos ||
        ss.find(want) == std::string::npos)
      return "ss shows no socket connected to " + want + ": " + ss;
    // B's reply came from the dialed port: B's endpoint for A is the flow's local port.
    auto peer_a = find_peer(db, Identity::Session, ka.pub);
    if (!peer_a) return "B has no peer A";
    auto ep = peer_a->endpoint.read();
    if (!ep || ep->port() != local) return "B did not learn A's flow port";
    return "";
  });
  remove_b(n);
}

}  // namespace
}  // namespace zq::device
