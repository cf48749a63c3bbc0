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
#include "device/data_path.h"
#include "device/device.h"
#include "device/device_handle.h"
#include "device/netns/netns_util.h"
#include "device/peers.h"
#include "device/peers/peer.h"

namespace zq::device {
namespace {

using testing::in_fresh_netns;
using testing::run_command;

// Addresses: the veth link 10.231.<n>.0/24, the tunnel 10.99.<n>.0/24.
struct Names {
  std::string ns_b;  // named namespace of side B
  std::string veth_a, veth_b;
  std::string tun_a, tun_b;
  std::string dir;             // UAPI socket directory
  std::string link_a, link_b;  // veth addresses
  std::string in_a, in_b;      // tunnel addresses
};

Names names_for(const std::string& tag) {
  const std::string id = std::to_string(::getpid() % 100000) + tag;
  Names n;
  n.ns_b = "zqrt-" + id;
  n.veth_a = "zqra" + id;
  n.veth_b = "zqrb" + id;
  n.tun_a = "zqrta" + id;
  n.tun_b = "zqrtb" + id;
  n.dir = "/tmp/zq-rt-" + id;
  n.link_a = "10.231.9.1";
  n.link_b = "10.231.9.2";
  n.in_a = "10.99.9.1";
  n.in_b = "10.99.9.2";
  return n;
}

// A shell command with its output discarded. Every descriptor past the standard three is
// closed first: a daemon it starts (iperf3 -D, wireguard-go) must not keep the pipe that
// reports the child's result open.
int sh(const std::string& cmd) {
  if (std::getenv("ZQ_TEST_TRACE")) std::fprintf(stderr, "+ %s\n", cmd.c_str());
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    for (int fd = 3; fd < 4096; ++fd) ::close(fd);
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string in_b(const Names& n, const std::string& cmd) {
  return "ip netns exec " + n.ns_b + " " + cmd;
}

// The parent's part: whatever the child left behind of B.
void remove_b(const Names& n) {
  sh("ip netns pids " + n.ns_b + " | xargs -r kill -9");
  sh("ip netns del " + n.ns_b);
  sh("rm -rf " + n.dir + " /var/run/wireguard/" + n.tun_b + ".sock");
}

// Inside the child (already in A): namespace B and the veth pair between them.
std::string make_link(const Names& n) {
  if (sh("ip netns add " + n.ns_b) != 0) return "ip netns add failed";
  if (sh("ip link add " + n.veth_a + " type veth peer name " + n.veth_b + " netns " + n.ns_b) != 0)
    return "veth creation failed";
  if (sh("ip addr add " + n.link_a + "/24 dev " + n.veth_a) != 0 ||
      sh("ip link set " + n.veth_a + " up") != 0 ||
      sh(in_b(n, "ip addr add " + n.link_b + "/24 dev " + n.veth_b)) != 0 ||
      sh(in_b(n, "ip link set " + n.veth_b + " up")) != 0 || sh(in_b(n, "ip link set lo up")) != 0)
    return "veth addressing failed";
  return "";
}

struct Keys {
  Key priv{};
  Key pub{};
};
Keys new_keys() {
  Keys k;
  k.priv = crypto::x25519_generate_private();
  k.pub = crypto::x25519_public_key(k.priv);
  return k;
}

// The device API in place of the UAPI "set": the interface key and one peer.
void configure(Device& d, const Keys& own, const Key& peer, std::optional<SocketAddr> endpoint,
               std::vector<std::string> allowed) {
  ReadSide r(d.lock);
  d.begin_exclusive();
  set_identity_key(d, Identity::Session, Secret<32>(own.priv));
  PeerSection s;
  s.public_key = peer;
  s.endpoint = endpoint;
  for (const auto& a : allowed) s.allowed_ips.push_back(*IpPrefix::parse(a));
  update_peer(d, s);
  d.end_exclusive();
}

struct Running {
  DeviceHandle handle;
  uint16_t port = 0;
};

std::optional<Running> start_device(const std::string& iface, const std::string& dir,
                                    uint64_t threads, std::string& err) {
  DeviceConfig cfg;
  cfg.threads = threads;
  cfg.socket_dir = dir;
  cfg.prepare = [](Device& d) { return install_data_path(d); };
  auto h = device_handle_new(iface, cfg);
  if (!h) {
    err = "device_handle_new failed for " + iface + ": " + h.error().debug();
    return std::nullopt;
  }
  Running r;
  r.port = device_listen_port(*h->device());
  r.handle = std::move(*h);
  return r;
}

// Starts a device from a thread that entered namespace B, so its TUN, sockets and workers live
// there.
std::optional<Running> start_device_in(const std::string& ns, const std::string& iface,
                                       const std::string& dir, uint64_t threads, std::string& err) {
  std::optional<Running> out;
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      err = "setns into " + ns + " failed";
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    out = start_device(iface, dir, threads, err);
  });
  t.join();
  return out;
}

std::string address_tunnels(const Names& n) {
  if (sh("ip addr add " + n.in_a + "/24 dev " + n.tun_a) != 0 ||
      sh("ip link set " + n.tun_a + " up") != 0 ||
      sh(in_b(n, "ip addr add " + n.in_b + "/24 dev " + n.tun_b)) != 0 ||
      sh(in_b(n, "ip link set " + n.tun_b + " up")) != 0)
    return "tunnel addressing failed";
  return "";
}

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
    auto bound = set_listen_port(d.udp, d.listener_hooks(), 51820);
    d.end_exclusive();
    if (!bound) err = "B could not listen on its port set: " + bound.error().debug();
  });
  t.join();
  return err;
}

TEST(RotationNetns, ARescueDialCarriesTheSessionOverAFlowToAnotherPortOfThePeer) {
  ZQ_REQUIRE_ROOT();
  const Names n = names_for("r");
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
      peer_b->candidate_ports = *tunnel::parse_port_set("51830-51839");
      RotationRecord rec;
      rec.home_port = 51820;
      rec.rescue_requested = true;
      peer_b->rotation = rec;
    }
    if (auto e = address_tunnels(n); !e.empty()) return e;
    if (sh("ping -c 3 -i 0.2 -W 3 " + n.in_b) != 0)
      return "ping A -> B failed; A: " + run_command("ss -u -a -n 2>&1") +
             " B: " + run_command(in_b(n, "ss -u -a -n 2>&1"));

    uint16_t remote = 0, local = 0;
    bool received = false;
    {
      std::lock_guard g(peer_b->lock);
      if (!peer_b->flows || !peer_b->flows->primary) return "A opened no flow";
      remote = peer_b->flows->primary->remote_port;
      local = peer_b->flows->primary->local_port;
      received = peer_b->flows->primary->received;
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
