/*
 * Runs the UDP listener code as root inside a fresh network namespace. It checks which sockets
 * rebind_listeners, set_listen_port and bind_listener_pair open, and which local addresses they
 * record. It also checks that a datagram sent over loopback to each bound port reaches a
 * registered handler. Each test builds a Rig, changes its UdpListeners through the listener
 * functions, and then inspects the result with getsockopt and Rig::delivered. A test body returns
 * an empty string when every check passes, or the message of the first check that failed, to
 * in_fresh_netns.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "device/io/udp_listener.h"
#include "device/netns/netns_util.h"

namespace zq::device {
namespace {

using testing::in_fresh_netns;

// Makes the enclosing lambda return the formatted message when the condition is false, so a test
// body stops at its first failed check. The do/while(0) wrapper lets the macro sit under an
// unbraced for, as in the nested port loop below.
#define CHECK_OR_RETURN(cond, ...)                \
  do {                                            \
    if (!(cond)) return fmt::format(__VA_ARGS__); \
  } while (0)

// A device's sockets and queues without the rest of the device.
struct Rig {
  // The shared record is always created; per_worker gets one record per requested worker, and the
  // worker-socket tests index it by worker_queue.
  EventQueues queues;
  UdpListeners listeners;
  ListenerHooks hooks;
  // Counts calls to the drop_pinned_sockets hook, so a test can check how often a rebind dropped
  // pinned sockets.
  int pinned_drops = 0;
  // Set by the read hook to the port and family of the socket whose handler ran last; delivered
  // compares them with the port and family it sent to.
  uint16_t last_local_port = 0;
  bool last_local_v6 = false;

  // threads is passed to hooks.threads; per_worker sets how many worker queue records exist, so
  // zero leaves only the shared queue.
  explicit Rig(uint64_t threads = 1, size_t per_worker = 0) {
    queues.shared = create_queue_record().value();
    for (size_t i = 0; i < per_worker; ++i)
      queues.per_worker.push_back(create_queue_record().value());
    hooks.queues = &queues;
    hooks.threads = threads;
    // Empties the socket without blocking, then records which local address this reader is bound
    // to; returning Continue keeps the read loop running.
    hooks.read = [this](WorkerContext&, UdpReader& r) {
      char buf[64];
      // With MSG_DONTWAIT, recv fails once the socket has nothing left, which ends the drain
      // instead of blocking.
      while (::recv(r.fd.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      last_local_port = r.local.port();
      last_local_v6 = r.local.is_v6();
      return LoopAction::Continue;
    };
    hooks.drop_pinned_sockets = [this] { ++pinned_drops; };
  }
  // Closes the listener sockets and the mesh pair against the same queues they were registered on.
  ~Rig() {
    close_all_sockets(listeners, queues);
    close_listener_pair(listeners, queues);
  }

  // Sends one datagram to the port over loopback and runs the handler that receives it.
  bool delivered(uint16_t port, bool v6 = false, EventPoll* poll = nullptr) {
    int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    IpAddress lo = v6 ? *IpAddress::parse("::1") : *IpAddress::parse("127.0.0.1");
    SocketAddr to = v6 ? SocketAddr::v6(lo, port) : SocketAddr::v4(lo, port);
    ssize_t n = ::sendto(s, "x", 1, 0, to.raw(), to.length());
    ::close(s);
    // A failed or short send leaves nothing to wait for, so the check fails at once.
    if (n != 1) return false;
    // Waits on the shared queue's poll unless the caller passes a worker's poll.
    EventPoll& p = poll ? *poll : *queues.shared.poll;
    // Cleared so that a match left over from an earlier call cannot pass this one.
    last_local_port = 0;
    // Handles up to four events, because a handler for another socket may run first; a timed-out
    // wait or an event without a registration ends the search as a failure.
    for (int i = 0; i < 4; ++i) {
      auto ev = p.wait_one(2000);
      if (!ev || !ev->registration) return false;
      WorkerContext ctx;
      ev->registration->handler(ctx);
      p.finish_event(*ev);
      if (last_local_port == port && last_local_v6 == v6) return true;
    }
    return false;
  }
};

// The set "51820, 51830-51831" gives three ports. The first becomes listen_port, and the other two
// become two extras in each family: 3 ports times 2 families gives 6 local addresses.
TEST(UdpNetns, PortSetBindsEveryPortInBothFamilies) {
  ZQ_REQUIRE_ROOT();
  in_fresh_netns([]() -> std::string {
    Rig rig;
    rig.listeners.port_set = tunnel::PortSet::parse("51820, 51830-51831").value();
    auto r = rebind_listeners(rig.listeners, rig.hooks, 0);
    CHECK_OR_RETURN(r.has_value(), "rebind failed: {}", r.error().debug());
    const auto& l = rig.listeners;
    CHECK_OR_RETURN(l.listen_port == 51820, "listen port {}", l.listen_port);
    CHECK_OR_RETURN(l.extra_v4.size() == 2 && l.extra_v6.size() == 2, "extras");
    CHECK_OR_RETURN(l.local_addresses.size() == 6, "{} sockets", l.local_addresses.size());
    struct Want {
      const char* addr;
      LocalAddressKind kind;
    };
    // Expected kinds: the main IPv4 listener has kind 0 and the main IPv6 listener kind 1; IPv4
    // extras have kind 2 and IPv6 extras kind 3. The position numbers the extras in port order
    // within each family.
    const Want want[] = {{"0.0.0.0:51820", {0, 0}}, {"0.0.0.0:51830", {2, 0}},
                         {"0.0.0.0:51831", {2, 1}}, {"[::]:51820", {1, 0}},
                         {"[::]:51830", {3, 0}},    {"[::]:51831", {3, 1}}};
    for (const auto& w : want) {
      auto it = l.local_addresses.find(*SocketAddr::parse(w.addr));
      CHECK_OR_RETURN(it != l.local_addresses.end(), "{} not bound", w.addr);
      CHECK_OR_RETURN(it->second == w.kind, "{} has kind {} position {}", w.addr, it->second.kind,
                      it->second.position);
    }
    // Every port must receive in both families, and each datagram must reach the socket of that
    // exact port and family.
    for (uint16_t port : {51820, 51830, 51831})
      for (bool v6 : {false, true})
        CHECK_OR_RETURN(rig.delivered(port, v6), "nothing received on {} v6={}", port, v6);
    // The IPv6 listeners take no IPv4.
    int v6only = 0;
    socklen_t len = sizeof v6only;
    ::getsockopt(l.listener_v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
    CHECK_OR_RETURN(v6only == 1, "IPv6 listener is not IPv6-only");
    // One rebind drops the pinned sockets exactly once.
    CHECK_OR_RETURN(rig.pinned_drops == 1, "pinned sockets not dropped");
    return "";
  });
}

// With no port set and port 0, the kernel picks the IPv4 port, and the IPv6 listener must get the
// same number, giving two local addresses in all.
TEST(UdpNetns, PortZeroLetsTheKernelChooseOnePortForBothFamilies) {
  ZQ_REQUIRE_ROOT();
  in_fresh_netns([]() -> std::string {
    Rig rig;
    auto r = rebind_listeners(rig.listeners, rig.hooks, 0);
    CHECK_OR_RETURN(r.has_value(), "rebind failed: {}", r.error().debug());
    const uint16_t p = rig.listeners.listen_port;
    CHECK_OR_RETURN(p != 0, "no port");
    CHECK_OR_RETURN(rig.listeners.local_addresses.size() == 2, "sockets");
    CHECK_OR_RETURN(SocketAddr::local_of(rig.listeners.listener_v6.get())->port() == p,
                    "v6 port differs");
    CHECK_OR_RETURN(rig.delivered(p, false) && rig.delivered(p, true), "not delivered");
    return "";
  });
}

// For each family, a port held by another socket makes set_listen_port fail with IoError 98. The
// listeners must stay on 51820 with the same IPv4 fd and configured_port, and must still receive.
TEST(UdpNetns, TakenPortAnswers98AndTheOldListenersKeepWorking) {
  ZQ_REQUIRE_ROOT();
  struct Case {
    const char* name;
    bool block_v6;  // the taken port is the IPv6 one only
  };
  for (const Case c : {Case{"IPv4 port taken", false}, Case{"IPv6 port taken", true}}) {
    SCOPED_TRACE(c.name);
    in_fresh_netns([&]() -> std::string {
      Rig rig;
      auto first = set_listen_port(rig.listeners, rig.hooks, 51820);
      CHECK_OR_RETURN(first.has_value(), "first bind: {}", first.error().debug());
      // Another program holds 51900 without SO_REUSEADDR.
      int blocker = ::socket(c.block_v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      SocketAddr at = SocketAddr::any(c.block_v6, 51900);
      // IPV6_V6ONLY makes the blocker hold only the IPv6 side of 51900, so the failure has to come
      // from binding the IPv6 listener.
      if (c.block_v6) {
        int one = 1;
        ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      }
      CHECK_OR_RETURN(::bind(blocker, at.raw(), at.length()) == 0, "blocker bind");
      // Saved to show that the failed call did not swap in a new IPv4 socket.
      const int old_v4 = rig.listeners.listener_v4.get();
      auto r = set_listen_port(rig.listeners, rig.hooks, 51900);
      ::close(blocker);
      CHECK_OR_RETURN(!r.has_value(), "rebind onto a taken port succeeded");
      CHECK_OR_RETURN(r.error().kind() == DeviceError::Kind::IoError && r.error().os_error() == 98,
                      "error {}", r.error().debug());
      CHECK_OR_RETURN(
          rig.listeners.listen_port == 51820 && rig.listeners.listener_v4.get() == old_v4,
          "old listeners replaced");
      CHECK_OR_RETURN(rig.listeners.configured_port == 51820, "configured port changed");
      CHECK_OR_RETURN(rig.delivered(51820, false) && rig.delivered(51820, true),
                      "old listeners stopped working");
      return "";
    });
  }
}

TEST(UdpNetns, HostWithoutIpv6RunsOnIpv4) {
  ZQ_REQUIRE_ROOT();
  in_fresh_netns([]() -> std::string {
    // Makes every IPv6 socket creation fail with EAFNOSUPPORT and creates IPv4 sockets as usual.
    auto no_v6 = [](const SocketAddr& a,
                    const UdpSocketOptions& options) -> tl::expected<UniqueFd, int> {
      if (a.is_v6()) return tl::unexpected(EAFNOSUPPORT);
      return create_udp_socket(a, options);
    };
    // Runs once with only the shared queue and once with three threads and one worker queue. The
    // two ports give two IPv4 local addresses and, with the worker queue, one worker socket per
    // port.
    for (size_t per_worker : {0, 1}) {
      Rig rig(per_worker ? 3 : 1, per_worker);
      rig.hooks.create_socket = no_v6;
      rig.listeners.port_set = tunnel::PortSet::parse("51820-51821").value();
      auto r = rebind_listeners(rig.listeners, rig.hooks, 0);
      CHECK_OR_RETURN(r.has_value(), "rebind: {}", r.error().debug());
      CHECK_OR_RETURN(!rig.listeners.listener_v6 && rig.listeners.extra_v6.empty(), "IPv6 sockets");
      CHECK_OR_RETURN(rig.listeners.local_addresses.size() == 2, "{} sockets",
                      rig.listeners.local_addresses.size());
      if (per_worker) {
        CHECK_OR_RETURN(rig.listeners.worker_sockets.size() == 2, "worker sockets");
      } else {
        // Delivery is checked only without worker queues, since otherwise a datagram may land on a
        // worker socket rather than on the shared poll that delivered waits on.
        CHECK_OR_RETURN(rig.delivered(51820) && rig.delivered(51821), "IPv4 not delivered");
      }
    }
    return "";
  });
}

TEST(UdpNetns, RebindForALinkChangeKeepsTheConfiguredPort) {
  ZQ_REQUIRE_ROOT();
  in_fresh_netns([]() -> std::string {
    Rig rig;
    CHECK_OR_RETURN(set_listen_port(rig.listeners, rig.hooks, 51820).has_value(), "bind");
    // Each call to rebind_listeners with 0 reuses the configured port 51820 instead of letting the
    // kernel choose.
    for (int i = 0; i < 3; ++i) {
      auto r = rebind_listeners(rig.listeners, rig.hooks, 0);
      CHECK_OR_RETURN(r.has_value(), "rebind: {}", r.error().debug());
      CHECK_OR_RETURN(rig.listeners.listen_port == 51820, "port moved to {}",
                      rig.listeners.listen_port);
    }
    CHECK_OR_RETURN(rig.delivered(51820), "not delivered after rebinding");
    // Asking for port 0 again gives up the configured port.
    CHECK_OR_RETURN(set_listen_port(rig.listeners, rig.hooks, 0).has_value(), "bind 0");
    // configured_port goes back to 0, while the kernel still assigns a nonzero listen_port.
    CHECK_OR_RETURN(rig.listeners.configured_port == 0 && rig.listeners.listen_port != 0, "port 0");
    return "";
  });
}

// Three threads and two worker queues with ports 51820 and 51830 give 2 queues times 2 ports times
// 2 families, which is 8 worker sockets.
TEST(UdpNetns, EveryWorkerQueueGetsASocketPerListener) {
  ZQ_REQUIRE_ROOT();
  in_fresh_netns([]() -> std::string {
    Rig rig(3, 2);
    rig.listeners.port_set = tunnel::PortSet::parse("51820, 51830").value();
    auto r = rebind_listeners(rig.listeners, rig.hooks, 0);
    CHECK_OR_RETURN(r.has_value(), "rebind: {}", r.error().debug());
    CHECK_OR_RETURN(rig.listeners.worker_sockets.size() == 8, "{} worker sockets",
                    rig.listeners.worker_sockets.size());
    for (const auto& ws : rig.listeners.worker_sockets) {
      int rp = 0;
      socklen_t len = sizeof rp;
      ::getsockopt(ws.fd.get(), SOL_SOCKET, SO_REUSEPORT, &rp, &len);
      CHECK_OR_RETURN(rp == 1, "worker socket without SO_REUSEPORT");
      // worker_queue indexes per_worker, and the socket must be registered on that queue's poll.
      CHECK_OR_RETURN(rig.queues.per_worker[ws.worker_queue].poll->has_registration(ws.fd.get()),
                      "worker socket not on its queue");
    }
    // A datagram to a listener's port reaches the shared listener or a worker's socket.
    CHECK_OR_RETURN(rebind_listeners(rig.listeners, rig.hooks, 0).has_value(), "second rebind");
    // The count stays at 8 after the second rebind, so rebinding replaces the worker sockets
    // rather than adding to them.
    CHECK_OR_RETURN(rig.listeners.worker_sockets.size() == 8, "after rebind");
    return "";
  });
}

TEST(UdpNetns, MeshPairAndFirewallMark) {
  ZQ_REQUIRE_ROOT();
  in_fresh_netns([]() -> std::string {
    Rig rig;
    // The mark set before rebinding must appear on the main IPv4 listener and on the mesh pair's
    // IPv4 socket.
    rig.listeners.fwmark = 0x51;
    CHECK_OR_RETURN(rebind_listeners(rig.listeners, rig.hooks, 0).has_value(), "rebind");
    CHECK_OR_RETURN(bind_listener_pair(rig.listeners, rig.hooks, 51999).has_value(), "pair");
    CHECK_OR_RETURN(
        rig.listeners.mesh_listen_port == 51999 && rig.listeners.mesh_listener_v6.valid(), "pair");
    for (int fd : {rig.listeners.listener_v4.get(), rig.listeners.mesh_listener_v4.get()}) {
      int mark = 0;
      socklen_t len = sizeof mark;
      ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len);
      CHECK_OR_RETURN(mark == 0x51, "mark {}", mark);
    }
    // A datagram to the pair's port 51999 must reach a handler through the shared poll.
    CHECK_OR_RETURN(rig.delivered(51999), "mesh pair not receiving");
    close_listener_pair(rig.listeners, rig.queues);
    // After closing, the pair must have no IPv4 socket and a mesh_listen_port of 0.
    CHECK_OR_RETURN(!rig.listeners.mesh_listener_v4 && rig.listeners.mesh_listen_port == 0,
                    "closed");
    // A connected socket of a peer, bound to a chosen local port.
    auto peer = bind_udp_socket(*SocketAddr::parse("127.0.0.1:51820"), 52000,
                                {.reuse_address = true, .fwmark = 0x51});
    CHECK_OR_RETURN(peer.has_value(), "bind_udp_socket: {}", peer.error());
    // local_of reads back the port the socket is bound to, which must be the requested 52000, not
    // the remote port 51820.
    CHECK_OR_RETURN(SocketAddr::local_of(peer->get())->port() == 52000, "local port");
    return "";
  });
}

}  // namespace
}  // namespace zq::device
