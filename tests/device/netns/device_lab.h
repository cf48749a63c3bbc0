// Two tunnel devices in two network namespaces joined by a veth pair, for the device's netns
// scenarios: side A is the test's fresh namespace, side B a named one removed by the parent
// (remove_b) whatever happened inside.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "device/device_handle.h"
#include "device/handler_install.h"
#include "device/peer_table.h"
#include "device/record/device.h"

namespace zq::device::testing {

// Addresses: the veth link 10.231.<n>.0/24, the tunnel 10.99.<n>.0/24.
struct Names {
  std::string ns_b;  // named namespace of side B
  std::string veth_a, veth_b;
  std::string tun_a, tun_b;
  std::string dir;             // UAPI socket directory
  std::string link_a, link_b;  // veth addresses
  std::string in_a, in_b;      // tunnel addresses
};

// Names unique to this process and tag; `code` (two letters) and `subnet` keep scenarios of
// different files apart.
inline Names names_for(const std::string& tag, const std::string& code, int subnet) {
  const std::string id = std::to_string(::getpid() % 100000) + tag;
  const std::string net = std::to_string(subnet);
  Names n;
  n.ns_b = "zq" + code + "-" + id;
  n.veth_a = "zq" + code + "va" + id;
  n.veth_b = "zq" + code + "vb" + id;
  n.tun_a = "zq" + code + "ta" + id;
  n.tun_b = "zq" + code + "tb" + id;
  n.dir = "/tmp/zq-" + code + "-" + id;
  n.link_a = "10.231." + net + ".1";
  n.link_b = "10.231." + net + ".2";
  n.in_a = "10.99." + net + ".1";
  n.in_b = "10.99." + net + ".2";
  return n;
}

// A shell command with its output discarded. Every descriptor past the standard three is
// closed first: a daemon it starts (iperf3 -D, wireguard-go) must not keep the pipe that
// reports the child's result open.
inline int sh(const std::string& cmd) {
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

// A long-running command, left running (it ends with namespace B); same descriptor hygiene.
inline void spawn(const std::string& cmd) {
  pid_t pid = ::fork();
  if (pid != 0) return;
  for (int fd = 3; fd < 4096; ++fd) ::close(fd);
  int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, 0);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

inline std::string in_b(const Names& n, const std::string& cmd) {
  return "ip netns exec " + n.ns_b + " " + cmd;
}

// The parent's part: whatever the child left behind of B.
inline void remove_b(const Names& n) {
  sh("ip netns pids " + n.ns_b + " | xargs -r kill -9");
  sh("ip netns del " + n.ns_b);
  sh("rm -rf " + n.dir + " /var/run/wireguard/" + n.tun_b + ".sock");
}

// Inside the child (already in A): namespace B and the veth pair between them.
inline std::string make_link(const Names& n) {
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
inline Keys new_keys() {
  Keys k;
  k.priv = crypto::x25519_generate_private();
  k.pub = crypto::x25519_public_key(k.priv);
  return k;
}

// The device API in place of the UAPI "set": the interface key and one peer.
inline void configure(Device& d, const Keys& own, const Key& peer,
                      std::optional<SocketAddr> endpoint, std::vector<std::string> allowed) {
  ReadSide r(d.lock);
  d.begin_exclusive();
  set_identity_key(d, Identity::Session, Secret<32>(own.priv), BootTime::now());
  PeerSection s;
  s.public_key = peer;
  s.endpoint = endpoint;
  for (const auto& a : allowed) s.allowed_ips.push_back(*IpPrefix::parse(a));
  update_peer(d, s, BootTime::now(), WallTime::now());
  d.end_exclusive();
}

struct Running {
  DeviceHandle handle;
  uint16_t port = 0;
};

inline std::optional<Running> start_device(const std::string& iface, const std::string& dir,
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
inline std::optional<Running> start_device_in(const std::string& ns, const std::string& iface,
                                              const std::string& dir, uint64_t threads,
                                              std::string& err) {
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

// Both tunnel interfaces addressed (A's in the test's namespace, B's in B) and up; "" when
// both worked.
inline std::string address_tunnels(const Names& n) {
  if (sh("ip addr add " + n.in_a + "/24 dev " + n.tun_a) != 0 ||
      sh("ip link set " + n.tun_a + " up") != 0)
    return "tunnel A addressing failed";
  if (sh(in_b(n, "ip addr add " + n.in_b + "/24 dev " + n.tun_b)) != 0 ||
      sh(in_b(n, "ip link set " + n.tun_b + " up")) != 0)
    return "tunnel B addressing failed";
  return "";
}

// Two running devices and their keys.
struct Lab {
  std::optional<Running> a, b;
  Keys ka, kb;
};

// Fresh keys for both devices of `lab`, each the other's one peer owning its tunnel address (A
// knows B's endpoint on the link; B learns A's), and both tunnels addressed; "" when all worked.
inline std::string pair_devices(const Names& n, Lab& lab) {
  lab.ka = new_keys();
  lab.kb = new_keys();
  configure(*lab.a->handle.device(), lab.ka, lab.kb.pub,
            SocketAddr::v4(*IpAddress::parse(n.link_b), lab.b->port), {n.in_b + "/32"});
  configure(*lab.b->handle.device(), lab.kb, lab.ka.pub, std::nullopt, {n.in_a + "/32"});
  return address_tunnels(n);
}

// A connection to a UAPI socket (-1 when it cannot be made), with `timeout` on each read.
inline int uapi_connect(const std::string& path, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a fresh connection and the reply up to its end (what came within `timeout`
// of each read; "" when nothing did).
inline std::string uapi_exchange(const std::string& path, const std::string& request,
                                 std::chrono::milliseconds timeout) {
  const int fd = uapi_connect(path, timeout);
  if (fd < 0) return "";
  std::string reply;
  size_t off = 0;
  while (off < request.size()) {
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  char buf[4096];
  ssize_t got;
  while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    reply.append(buf, static_cast<size_t>(got));
    if (reply.find("errno=") != std::string::npos && reply.size() >= 2 &&
        reply.compare(reply.size() - 2, 2, "\n\n") == 0)
      break;
  }
  ::close(fd);
  return reply;
}

// What a `ping` run printed: packets sent and received, and the round-trip times in ms (all
// -1 when the summary is missing).
struct PingFigures {
  int sent = -1;
  int received = -1;
  double min_ms = -1, avg_ms = -1, max_ms = -1;
  int lost() const { return sent - received; }
  std::string text() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%d/%d received, rtt min/avg/max %.3f/%.3f/%.3f ms", received,
                  sent, min_ms, avg_ms, max_ms);
    return buf;
  }
};

inline PingFigures ping_figures(const std::string& out) {
  PingFigures f;
  if (auto p = out.find(" packets transmitted, "); p != std::string::npos) {
    auto line = out.rfind('\n', p);
    line = line == std::string::npos ? 0 : line + 1;
    std::sscanf(out.c_str() + line, "%d packets transmitted, %d", &f.sent, &f.received);
  }
  if (auto p = out.find("min/avg/max"); p != std::string::npos) {
    if (auto eq = out.find("= ", p); eq != std::string::npos)
      std::sscanf(out.c_str() + eq + 2, "%lf/%lf/%lf", &f.min_ms, &f.avg_ms, &f.max_ms);
  }
  return f;
}

}  // namespace zq::device::testing
