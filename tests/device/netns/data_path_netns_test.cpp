// Two tunnel devices in two network namespaces joined by a veth pair: ping and TCP both ways,
// the inner-source check against a spoofing peer, a junk flood against the UAPI socket, and
// the same traffic against the stock userspace WireGuard peer (run as a black box).
//
// Each scenario runs in a forked child that lives in a fresh network namespace ("A"); the
// second namespace ("B") is a named one with a name unique to the run, removed by the parent
// after the child ends, whatever happened inside.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "device/device_handle.h"
#include "device/handler_install.h"
#include "device/netns/device_lab.h"
#include "device/netns/netns_util.h"
#include "device/peer_table.h"
#include "device/record/device.h"
#include "device/record/device_crypto_pool.h"
#include "device/runtime/crypto_pool.h"
#include "device/runtime/process_counters.h"
#include "support/cpu_heavy.h"

namespace zq::device {
namespace {

using namespace std::chrono_literals;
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
using testing::spawn;
using testing::start_device;
using testing::start_device_in;

Names data_path_names(const std::string& tag) { return testing::names_for(tag, "dp", 7); }

// Pings and a one-second TCP transfer each way; "" when all worked.
std::string traffic_both_ways(const Names& n) {
  if (sh("ping -c 3 -i 0.2 -W 3 " + n.in_b) != 0) return "ping A -> B failed";
  if (sh(in_b(n, "ping -c 3 -i 0.2 -W 3 " + n.in_a)) != 0) return "ping B -> A failed";
  // iperf3 server in B for one client, then A sends, then A receives (-R).
  for (const char* dir : {"", " -R"}) {
    if (sh(in_b(n, "iperf3 -s -1 -D -B " + n.in_b)) != 0) return "iperf3 server failed to start";
    std::this_thread::sleep_for(300ms);
    const std::string out = run_command("iperf3 -c " + n.in_b + " -t 1 --connect-timeout 3000 -J" +
                                        std::string(dir) + " 2>&1");
    const auto pos = out.find("\"sum_received\"");
    if (pos == std::string::npos)
      return std::string("iperf3") + dir + " failed: " + out.substr(0, 400);
    const auto bytes = out.find("\"bytes\":", pos);
    if (bytes == std::string::npos || std::strtoull(out.c_str() + bytes + 8, nullptr, 10) == 0)
      return std::string("iperf3") + dir + " moved no bytes";
  }
  return "";
}

class DeviceDataPathNetns : public ::testing::TestWithParam<uint64_t> {};

// Two devices, configured with one peer each, exchange ping and TCP both ways; with one worker
// and with four (each with its own event queue, TUN queue and sockets where the host allows).
TEST_P(DeviceDataPathNetns, TwoDevicesCarryPingAndTcpBothWays) {
  ZQ_REQUIRE_ROOT();
  const uint64_t threads = GetParam();
  const Names n = data_path_names("p" + std::to_string(threads));
  in_fresh_netns([&]() -> std::string {
    if (auto e = make_link(n); !e.empty()) return e;
    std::string err;
    auto a = start_device(n.tun_a, n.dir, threads, err);
    if (!a) return err;
    auto b = start_device_in(n.ns_b, n.tun_b, n.dir, threads, err);
    if (!b) return err;
    const Keys ka = new_keys(), kb = new_keys();
    configure(*a->handle.device(), ka, kb.pub, SocketAddr::v4(*IpAddress::parse(n.link_b), b->port),
              {n.in_b + "/32"});
    // B learns A's endpoint from A's first handshake.
    configure(*b->handle.device(), kb, ka.pub, std::nullopt, {n.in_a + "/32"});
    if (auto e = address_tunnels(n); !e.empty()) return e;
    return traffic_both_ways(n);
  });
  remove_b(n);
}

INSTANTIATE_TEST_SUITE_P(Workers, DeviceDataPathNetns, ::testing::Values(1u, 4u));

// A TCP transfer checked byte for byte: the server takes `streams` connections, each opening
// with its stream number, and answers each with the length and SHA-256 of what it received;
// the client sends every stream its own pseudo-random bytes at once and compares the answers.
constexpr const char* kTransferScript = R"PY(
import hashlib, random, socket, sys, threading, time
mode, addr, port, streams, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
def data(i):
    return random.Random(i).randbytes(size)
if mode == "serve":
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(streams)
    def take(c):
        h, n = hashlib.sha256(), 0
        first = c.recv(1)
        while True:
            b = c.recv(1 << 20)
            if not b:
                break
            h.update(b)
            n += len(b)
        c.sendall(("%d %s" % (n, h.hexdigest())).encode())
        c.close()
    ts = []
    for _ in range(streams):
        c, _ = s.accept()
        t = threading.Thread(target=take, args=(c,))
        t.start()
        ts.append(t)
    for t in ts:
        t.join()
    sys.exit(0)
bad = []
def send(i):
    end = time.time() + 5
    while True:
        try:
            c = socket.create_connection((addr, port), timeout=30)
            break
        except OSError:
            if time.time() > end:
                bad.append("stream %d: no connection" % i)
                return
            time.sleep(0.1)
    d = data(i)
    c.sendall(bytes([i]) + d)
    c.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        b = c.recv(4096)
        if not b:
            break
        got += b
    want = "%d %s" % (len(d), hashlib.sha256(d).hexdigest())
    if got.decode() != want:
        bad.append("stream %d: sent %s, received %s" % (i, want, got.decode()))
ts = [threading.Thread(target=send, args=(i,)) for i in range(streams)]
for t in ts:
    t.start()
for t in ts:
    t.join()
print("; ".join(bad))
sys.exit(1 if bad else 0)
)PY";

// Four workers on each side with crypto helpers: 64 MiB over four TCP streams each way, so that
// sealing and opening batches go to the crypto job pool on several workers; every byte is
// checked.
TEST(DeviceDataPathNetnsPool, FourWorkersMove64MiBEachWayThroughTheCryptoPool) {
  const ::zq::testing::CpuHeavyTest cpu_heavy;
  ZQ_REQUIRE_ROOT();
  const Names n = data_path_names("pool");
  const std::string script = n.dir + "-transfer.py";
  {
    std::ofstream f(script);
    f << kTransferScript;
  }
  in_fresh_netns([&]() -> std::string {
    if (auto e = make_link(n); !e.empty()) return e;
    std::string err;
    auto a = start_device(n.tun_a, n.dir, 4, err);
    if (!a) return err;
    auto b = start_device_in(n.ns_b, n.tun_b, n.dir, 4, err);
    if (!b) return err;
    if (!device_crypto_pool(*a->handle.device()) || !device_crypto_pool(*b->handle.device()))
      return "a device with four workers has no crypto job pool";
    const Keys ka = new_keys(), kb = new_keys();
    configure(*a->handle.device(), ka, kb.pub, SocketAddr::v4(*IpAddress::parse(n.link_b), b->port),
              {n.in_b + "/32"});
    configure(*b->handle.device(), kb, ka.pub, std::nullopt, {n.in_a + "/32"});
    if (auto e = address_tunnels(n); !e.empty()) return e;
    if (sh("ping -c 2 -i 0.2 -W 3 " + n.in_b) != 0) return "ping A -> B failed";
    const std::string py = "timeout 120 /usr/bin/python3 " + script + " ";
    const std::string args = " 5301 4 " + std::to_string(16u << 20);
    // A -> B: the server in B.
    spawn(in_b(n, py + "serve " + n.in_b + args));
    std::string out = run_command(py + "send " + n.in_b + args + " 2>&1; echo rc=$?");
    if (out.find("rc=0") == std::string::npos) return "A -> B: " + out.substr(0, 400);
    // B -> A: the server in A.
    spawn(py + "serve " + n.in_a + args);
    out = run_command(in_b(n, py + "send " + n.in_a + args) + " 2>&1; echo rc=$?");
    if (out.find("rc=0") == std::string::npos) return "B -> A: " + out.substr(0, 400);
    if (device_crypto_pool(*a->handle.device())->drained() == 0 &&
        device_crypto_pool(*b->handle.device())->drained() == 0)
      return "no crypto batch was run by a helper worker";
    return "";
  });
  remove_b(n);
  std::remove(script.c_str());
}

// A peer that sends from an inner source outside its allowed IPs: the packets are dropped and
// counted, while its own address still gets through.
TEST(DeviceDataPathNetnsSpoof, InnerSourceOutsideAllowedIpsIsDroppedAndCounted) {
  ZQ_REQUIRE_ROOT();
  const Names n = data_path_names("s");
  in_fresh_netns([&]() -> std::string {
    if (auto e = make_link(n); !e.empty()) return e;
    std::string err;
    auto a = start_device(n.tun_a, n.dir, 1, err);
    if (!a) return err;
    auto b = start_device_in(n.ns_b, n.tun_b, n.dir, 1, err);
    if (!b) return err;
    const Keys ka = new_keys(), kb = new_keys();
    configure(*a->handle.device(), ka, kb.pub, SocketAddr::v4(*IpAddress::parse(n.link_b), b->port),
              {n.in_b + "/32"});
    // B routes the whole tunnel subnet to A, so a second address of B can reach A.
    configure(*b->handle.device(), kb, ka.pub, SocketAddr::v4(*IpAddress::parse(n.link_a), a->port),
              {"10.99.7.0/24"});
    if (auto e = address_tunnels(n); !e.empty()) return e;
    if (sh(in_b(n, "ip addr add 10.99.7.77/32 dev " + n.tun_b)) != 0)
      return "second address failed";
    if (sh("ping -c 2 -i 0.2 -W 3 " + n.in_b) != 0) return "the peer's own address does not work";
    const uint64_t before = process_counters().peer_src_spoofed.load();
    if (sh(in_b(n, "ping -c 3 -i 0.2 -W 1 -I 10.99.7.77 " + n.in_a)) == 0)
      return "a spoofed inner source got an answer";
    const uint64_t after = process_counters().peer_src_spoofed.load();
    if (after < before + 3)
      return "spoofed packets counted " + std::to_string(after - before) + ", expected 3";
    return "";
  });
  remove_b(n);
}

// "get=1" on the UAPI socket; the reply within `timeout`, or "" when none came.
std::string uapi_get(const std::string& path, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string req = "get=1\n\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[256];
    ssize_t got;
    while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      reply.append(buf, static_cast<size_t>(got));
      if (reply.find("\n\n") != std::string::npos) break;
    }
  }
  ::close(fd);
  return reply;
}

// Junk of every shape the receive path sees: initiations with a wrong mac1, data messages with
// unknown receiver indexes, runts and noise. Every junk datagram counts against the wake's
// budget, so the listener's handler ends its wake and the UAPI socket gets its turn.
TEST(DeviceDataPathNetnsFlood, JunkFloodLeavesTheUapiSocketAnswering) {
  const ::zq::testing::CpuHeavyTest cpu_heavy;
  ZQ_REQUIRE_ROOT();
  const Names n = data_path_names("f");
  in_fresh_netns([&]() -> std::string {
    std::string err;
    auto a = start_device(n.tun_a, n.dir, 1, err);
    if (!a) return err;
    const Keys ka = new_keys(), kb = new_keys();
    configure(*a->handle.device(), ka, kb.pub, std::nullopt, {"10.99.9.2/32"});
    const SocketAddr to = SocketAddr::v4(*IpAddress::parse("127.0.0.1"), a->port);

    // Mostly initiations with a wrong mac1: each costs the receiver a MAC, far more than it
    // costs a sender, so the flood outpaces the worker and its socket never runs dry.
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    for (int t = 0; t < 6; ++t) {
      flooders.emplace_back([&, t] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        constexpr size_t kBurst = 64;
        std::vector<std::vector<uint8_t>> bufs(kBurst, std::vector<uint8_t>(1400));
        std::vector<iovec> iov(kBurst);
        std::vector<mmsghdr> msgs(kBurst);
        uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(t + 1);
        for (uint64_t round = 0; !stop.load(std::memory_order_relaxed); ++round) {
          for (size_t i = 0; i < kBurst; ++i) {
            auto& buf = bufs[i];
            for (size_t k = 0; k < 200; ++k)
              buf[k] = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
            size_t len = 148;  // initiation
            buf[0] = 1;
            if (i % 8 == 1) {
              buf[0] = 4;
              len = 1400;
            }                         // data, unknown receiver
            if (i % 8 == 2) len = 3;  // runt
            if (i % 8 == 3) {
              buf[0] = 0x77;
              len = 200;
            }  // noise
            buf[1] = buf[2] = buf[3] = 0;
            if (buf[0] == 0x77) buf[1] = 1;  // no header of ours
            iov[i] = {buf.data(), len};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.raw());
            msgs[i].msg_hdr.msg_namelen = to.length();
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
          }
          ::sendmmsg(fd, msgs.data(), kBurst, 0);
        }
        ::close(fd);
      });
    }
    std::string result;
    const std::string path = n.dir + "/" + n.tun_a + ".sock";
    std::this_thread::sleep_for(300ms);  // the flood is running
    for (int i = 0; i < 5 && result.empty(); ++i) {
      const std::string reply = uapi_get(path, 1000ms);
      if (reply.find("errno=0") == std::string::npos)
        result = "UAPI get " + std::to_string(i) + " not answered within 1 s during the flood";
    }
    stop = true;
    for (auto& f : flooders) f.join();
    return result;
  });
  remove_b(n);
}

// The stock userspace WireGuard in B, configured with `wg`: the same traffic both ways.
TEST(DeviceDataPathNetnsInterop, StockPeerCarriesPingAndTcpBothWays) {
  ZQ_REQUIRE_ROOT();
  if (sh("command -v wireguard-go") != 0 || sh("command -v wg") != 0)
    GTEST_SKIP() << "wireguard-go and wg are needed for the interoperability test";
  const Names n = data_path_names("w");
  in_fresh_netns([&]() -> std::string {
    if (auto e = make_link(n); !e.empty()) return e;
    std::string err;
    auto a = start_device(n.tun_a, n.dir, 2, err);
    if (!a) return err;
    const Keys ka = new_keys(), kb = new_keys();
    const uint16_t port_b = 51820;
    configure(*a->handle.device(), ka, kb.pub, SocketAddr::v4(*IpAddress::parse(n.link_b), port_b),
              {n.in_b + "/32"});

    const std::string keyfile = n.dir + "/b.key";
    std::ofstream(keyfile) << base64_encode(kb.priv) << "\n";
    // In the foreground, with its UAPI socket under /var/run/wireguard.
    spawn(in_b(n, "wireguard-go -f " + n.tun_b));
    const std::string wg_sock = "/var/run/wireguard/" + n.tun_b + ".sock";
    for (int i = 0; i < 100 && ::access(wg_sock.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(50ms);
    if (::access(wg_sock.c_str(), F_OK) != 0) return "wireguard-go did not start";
    const std::string set = "wg set " + n.tun_b + " private-key " + keyfile + " listen-port " +
                            std::to_string(port_b) + " peer " + base64_encode(ka.pub) +
                            " allowed-ips " + n.in_a + "/32 endpoint " + n.link_a + ":" +
                            std::to_string(a->port);
    if (sh(in_b(n, set)) != 0) return "wg set failed";
    if (auto e = address_tunnels(n); !e.empty()) return e;
    std::string r = traffic_both_ways(n);
    if (!r.empty()) r += "\nwg show: " + run_command(in_b(n, "wg show " + n.tun_b + " 2>&1"));
    return r;
  });
  remove_b(n);
}

}  // namespace
}  // namespace zq::device
