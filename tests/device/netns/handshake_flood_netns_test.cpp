// Floods of handshake initiations that carry a valid mac2, as a host that knows the listening
// port and the public key can send them: it draws a cookie for its own address once, then
// makes the device attempt a key agreement per datagram unless each source has a budget; and
// floods without mac2, from one source or from many spoofed ones, that would draw a cookie reply
// per datagram unless replies are spaced per source and capped. In two network namespaces,
// against a device that carries pings for its real peer meanwhile. The figures are printed for
// the record.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"
#include "crypto/crypto.h"
#include "device/netns/device_lab.h"
#include "device/netns/netns_util.h"
#include "device/record/device.h"
#include "support/cpu_heavy.h"
#include "tunnel/cookie.h"
#include "tunnel/handshake.h"
#include "tunnel/rate_limiter.h"

namespace zq::device {
namespace {

using namespace std::chrono_literals;
using testing::in_b;
using testing::in_fresh_netns;
using testing::Lab;
using testing::make_link;
using testing::Names;
using testing::pair_devices;
using testing::ping_figures;
using testing::remove_b;
using testing::run_command;
using testing::sh;
using testing::start_device;
using testing::start_device_in;

Names flood_names(const std::string& tag) { return testing::names_for(tag, "hf", 12); }

// One flooding source: a UDP socket bound to its own address, and the initiation it sends
// (a junk body with a valid mac1, and a valid mac2 once it holds a cookie).
class Flooder {
 public:
  Flooder(const std::string& source, const SocketAddr& to, const Key& responder_public)
      : to_(to),
        mac1_key_(tunnel::mac1_key(responder_public)),
        cookie_key_(tunnel::cookie_key(responder_public)),
        message_(tunnel::kInitiationLen) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &sa.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          ::connect(fd_, to_.raw(), to_.length()) == 0;
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    fill_random(message_);
    message_[0] = 1;
    message_[1] = message_[2] = message_[3] = 0;
    mac1_ = tunnel::write_mac1(mac1_key_, message_, tunnel::kInitiationLen);
    tunnel::write_mac2(std::nullopt, message_, tunnel::kInitiationLen);
  }
  ~Flooder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;

  // Puts the device over its limit with plain initiations until it answers with a cookie reply,
  // then signs the initiation with that cookie.
  bool take_cookie() {
    if (!ok_) return false;
    for (int round = 0; round < 40; ++round) {
      for (int i = 0; i < 150; ++i) ::send(fd_, message_.data(), message_.size(), 0);
      uint8_t reply[256];
      for (;;) {
        const ssize_t n = ::recv(fd_, reply, sizeof reply, 0);
        if (n < 0) break;
        if (n < 64 || reply[0] != 3) continue;
        auto cookie = tunnel::open_cookie_reply(
            cookie_key_, std::span<const uint8_t>(reply, static_cast<size_t>(n)), mac1_);
        if (!cookie) continue;
        tunnel::write_mac2(*cookie, message_, tunnel::kInitiationLen);
        return true;
      }
    }
    return false;
  }

  // One burst of the signed initiation; the number sent.
  uint64_t burst() {
    constexpr size_t kBurst = 64;
    iovec iov[kBurst];
    mmsghdr msgs[kBurst] = {};
    for (size_t i = 0; i < kBurst; ++i) {
      iov[i] = iovec{message_.data(), message_.size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(fd_, msgs, kBurst, 0);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
  }

  // Bursts until `stop`; the number sent.
  uint64_t flood(const std::atomic<bool>& stop) {
    uint64_t sent = 0;
    while (!stop.load(std::memory_order_relaxed)) sent += burst();
    return sent;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  SocketAddr to_;
  Key mac1_key_, cookie_key_;
  std::vector<uint8_t> message_;
  tunnel::Mac16 mac1_{};
};

// A and B with one peer each (A knows B's endpoint) and tunnel addresses up; no traffic yet.
std::string bring_up(const Names& n, Lab& lab) {
  if (auto e = make_link(n); !e.empty()) return e;
  std::string err;
  lab.a = start_device(n.tun_a, n.dir, 1, err);
  if (!lab.a) return err;
  lab.b = start_device_in(n.ns_b, n.tun_b, n.dir, 1, err);
  if (!lab.b) return err;
  return pair_devices(n, lab);
}

// Sources 10.231.12.<100 + i> on A's side of the link, each with a cookie of its own.
std::string make_flooders(const Names& n, const Lab& lab, int count,
                          std::vector<std::unique_ptr<Flooder>>& out) {
  const SocketAddr to = SocketAddr::v4(*IpAddress::parse(n.link_b), lab.b->port);
  for (int i = 0; i < count; ++i) {
    const std::string source = "10.231.12." + std::to_string(100 + i);
    if (sh("ip addr add " + source + "/24 dev " + n.veth_a) != 0) return "source address failed";
    out.push_back(std::make_unique<Flooder>(source, to, lab.kb.pub));
    if (!out.back()->take_cookie()) return "no cookie reply for " + source;
  }
  return "";
}

// The paced rate of a flood: what the attack this guards against reached from one host (about
// 116,000 initiations a second), a little above it. kUnpaced sends as fast as one thread with
// sendmmsg can, several times that: a source past its budget is then dropped before its MACs are
// computed, which keeps a worker ahead of the datagrams of the flood.
constexpr double kFloodPerSecond = 120000;
constexpr double kUnpaced = 0;
// Pings an unpaced flood may cost, in %. The sender and the worker race datagram for datagram:
// on an idle host no more than 1 % is lost, on a busy one a few, and 17 % was seen while the
// other tests held every core (the worker off its core for a millisecond is a full receive
// queue). A worker that computed the MACs of every datagram lost more than half.
constexpr int kUnpacedMaxLost = 25;

// UDP datagrams B's namespace dropped because a socket's receive queue was full.
uint64_t receive_queue_drops(const Names& n) {
  const std::string snmp = run_command(in_b(n, "cat /proc/net/snmp"));
  // Two "Udp:" lines: the names, then the values in the same order.
  const size_t names = snmp.find("\nUdp: ");
  if (names == std::string::npos) return 0;
  const size_t values = snmp.find("\nUdp: ", names + 1);
  if (values == std::string::npos) return 0;
  auto words = [&](size_t from) {
    std::vector<std::string> out;
    const size_t end = snmp.find('\n', from + 1);
    std::string word;
    for (size_t i = from + 1; i < end && i < snmp.size(); ++i) {
      if (snmp[i] == ' ') {
        out.push_back(word);
        word.clear();
      } else {
        word += snmp[i];
      }
    }
    out.push_back(word);
    return out;
  };
  const auto k = words(names);
  const auto v = words(values);
  for (size_t i = 0; i < k.size() && i < v.size(); ++i)
    if (k[i] == "RcvbufErrors") return std::stoull(v[i]);
  return 0;
}

// Pings through the tunnel while the flooders run at `rate` in all (one sending thread, the
// sources in turn); "" when no more than `max_lost` of 100 were lost.
std::string ping_under_flood(const Names& n, std::vector<std::unique_ptr<Flooder>>& flooders,
                             const char* what, double rate = kFloodPerSecond, int max_lost = 1) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  const auto start = Clock::now();
  std::thread sender([&] {
    uint64_t mine = 0;
    for (size_t i = 0; !stop.load(std::memory_order_relaxed); i = (i + 1) % flooders.size()) {
      mine += flooders[i]->burst();
      if (rate == kUnpaced) continue;
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(mine / rate));
      std::this_thread::sleep_until(due);
    }
    sent += mine;
  });
  std::this_thread::sleep_for(300ms);
  const auto figures = ping_figures(run_command("ping -c 100 -i 0.02 -W 2 " + n.in_b + " 2>&1"));
  stop = true;
  sender.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("[ figures ] %s: %llu initiations sent (%.0f/s); ping %s\n", what,
              static_cast<unsigned long long>(sent.load()), sent.load() / seconds,
              figures.text().c_str());
  std::fflush(stdout);
  if (figures.sent != 100) return "ping printed no summary";
  if (figures.lost() > max_lost)
    return std::string(what) + ": more than " + std::to_string(max_lost) +
           "% lost: " + figures.text();
  return "";
}

TEST(DeviceHandshakeFloodNetns, OneSourceWithValidMac2LeavesTheTunnelCarrying) {
  const ::zq::testing::CpuHeavyTest cpu_heavy;
  ZQ_REQUIRE_ROOT();
  const Names n = flood_names("o");
  in_fresh_netns([&]() -> std::string {
    Lab lab;
    if (auto e = bring_up(n, lab); !e.empty()) return e;
    if (sh("ping -c 2 -i 0.2 -W 3 " + n.in_b) != 0) return "no first handshake";
    std::vector<std::unique_ptr<Flooder>> flooders;
    if (auto e = make_flooders(n, lab, 1, flooders); !e.empty()) return e;
    if (auto e = ping_under_flood(n, flooders, "one source, paced"); !e.empty()) return e;
    return ping_under_flood(n, flooders, "one source, unpaced", kUnpaced, kUnpacedMaxLost);
  });
  remove_b(n);
}

// Many sources each stay within their own budget, so the device does some key agreements for
// each; the tunnel must still carry, and every source is tracked in the bounded table.
TEST(DeviceHandshakeFloodNetns, ManySourcesWithValidMac2LeaveTheTunnelCarrying) {
  const ::zq::testing::CpuHeavyTest cpu_heavy;
  ZQ_REQUIRE_ROOT();
  const Names n = flood_names("m");
  in_fresh_netns([&]() -> std::string {
    Lab lab;
    if (auto e = bring_up(n, lab); !e.empty()) return e;
    if (sh("ping -c 2 -i 0.2 -W 3 " + n.in_b) != 0) return "no first handshake";
    std::vector<std::unique_ptr<Flooder>> flooders;
    constexpr int kSources = 16;
    if (auto e = make_flooders(n, lab, kSources, flooders); !e.empty()) return e;
    if (auto e = ping_under_flood(n, flooders, "16 sources"); !e.empty()) return e;
    Device& b = *lab.b->handle.device();
    ReadSide r(b.lock);
    const size_t tracked = b.peers.session_keys.rate_limiter->tracked_sources();
    std::printf("[ figures ] sources tracked by the responder: %zu\n", tracked);
    std::fflush(stdout);
    if (tracked < kSources || tracked > tunnel::RateLimiter::kSourceTableSize)
      return "the responder tracks " + std::to_string(tracked) + " sources";
    return "";
  });
  remove_b(n);
}

// The real peer shares its address with the flooding source (another port): while the flood
// runs its handshake is drowned in the source's budget; once the flood stops it completes at
// its next retry (one every 5 s).
TEST(DeviceHandshakeFloodNetns, PeerBehindAFloodingSourceConnectsOnceTheFloodStops) {
  const ::zq::testing::CpuHeavyTest cpu_heavy;
  ZQ_REQUIRE_ROOT();
  const Names n = flood_names("p");
  in_fresh_netns([&]() -> std::string {
    Lab lab;
    if (auto e = bring_up(n, lab); !e.empty()) return e;
    const SocketAddr to = SocketAddr::v4(*IpAddress::parse(n.link_b), lab.b->port);
    Flooder flooder(n.link_a, to, lab.kb.pub);
    if (!flooder.take_cookie()) return "no cookie reply";
    std::atomic<bool> stop{false};
    auto flood = std::async(std::launch::async, [&] { return flooder.flood(stop); });
    std::this_thread::sleep_for(300ms);
    // A starts its handshake during the flood.
    const bool through_during = sh("ping -c 1 -W 2 " + n.in_b) == 0;
    std::this_thread::sleep_for(1500ms);
    stop = true;
    const uint64_t sent = flood.get();
    const auto stopped = std::chrono::steady_clock::now();
    bool through = false;
    while (!through && std::chrono::steady_clock::now() - stopped < 15s)
      through = sh("ping -c 1 -W 1 " + n.in_b) == 0;
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - stopped);
    std::printf(
        "[ figures ] %llu initiations from the peer's address; during the flood the peer %s; "
        "after it, through in %lld ms\n",
        static_cast<unsigned long long>(sent), through_during ? "got through" : "did not",
        static_cast<long long>(after.count()));
    if (!through) return "the peer never completed its handshake after the flood";
    // One retry interval (5 s and its jitter) and a ping's second, with room for a slow host.
    if (after > 8s) return "the handshake took more than one retry after the flood";
    return "";
  });
  remove_b(n);
}

// Initiations with a valid mac1 and no mac2, each from its own spoofed IPv4 source (a raw
// socket writes the headers): what draws cookie replies from a responder under load.
class SpoofedFlooder {
 public:
  SpoofedFlooder(int sources, const std::string& to_ip, uint16_t port, const Key& responder) {
    fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    ::inet_pton(AF_INET, to_ip.c_str(), &to_.sin_addr);
    std::vector<uint8_t> message(tunnel::kInitiationLen);
    fill_random(message);
    message[0] = 1;
    message[1] = message[2] = message[3] = 0;
    (void)tunnel::write_mac1(tunnel::mac1_key(responder), message, tunnel::kInitiationLen);
    tunnel::write_mac2(std::nullopt, message, tunnel::kInitiationLen);
    for (int i = 0; i < sources; ++i) {
      std::vector<uint8_t> d(sizeof(iphdr) + sizeof(udphdr) + message.size());
      auto* ip = reinterpret_cast<iphdr*>(d.data());
      ip->version = 4;
      ip->ihl = 5;
      ip->ttl = 64;
      ip->protocol = IPPROTO_UDP;
      ip->tot_len = htons(static_cast<uint16_t>(d.size()));
      ip->saddr = htonl(0x0AE80000u + static_cast<uint32_t>(i / 250) * 256 + i % 250 + 1);
      ip->daddr = to_.sin_addr.s_addr;
      auto* udp = reinterpret_cast<udphdr*>(d.data() + sizeof(iphdr));
      udp->source = htons(static_cast<uint16_t>(40000 + i));
      udp->dest = to_.sin_port;
      udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + message.size()));
      std::copy(message.begin(), message.end(), d.begin() + sizeof(iphdr) + sizeof(udphdr));
      packets_.push_back(std::move(d));
    }
  }
  ~SpoofedFlooder() {
    if (fd_ >= 0) ::close(fd_);
  }
  SpoofedFlooder(const SpoofedFlooder&) = delete;
  SpoofedFlooder& operator=(const SpoofedFlooder&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Bursts through the sources in turn, as fast as one thread sends, until `stop`; the number
  // sent. The sources join one after another over the first reply spacing, so that each is
  // answered at its own point of the spacing from then on, as sources that start at different
  // times are: started together, all of them are due a reply in the same few milliseconds of
  // every other second and fill that second's cap at once.
  uint64_t flood(const std::atomic<bool>& stop) {
    constexpr size_t kBurst = 64;
    const auto start = std::chrono::steady_clock::now();
    const auto spacing = std::chrono::duration<double>(tunnel::RateLimiter::kReplySpacing);
    uint64_t sent = 0;
    size_t next = 0;
    iovec iov[kBurst];
    mmsghdr msgs[kBurst];
    while (!stop.load(std::memory_order_relaxed)) {
      const double joined =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start) / spacing;
      const size_t live = std::min(
          packets_.size(), 1 + static_cast<size_t>(joined * static_cast<double>(packets_.size())));
      for (size_t i = 0; i < kBurst; ++i, next = (next + 1) % live) {
        if (next >= live) next = 0;
        iov[i] = iovec{packets_[next].data(), packets_[next].size()};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &to_;
        msgs[i].msg_hdr.msg_namelen = sizeof to_;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::sendmmsg(fd_, msgs, kBurst, 0);
      if (n > 0) sent += static_cast<uint64_t>(n);
    }
    return sent;
  }

 private:
  int fd_ = -1;
  sockaddr_in to_{};
  std::vector<std::vector<uint8_t>> packets_;
};

uint64_t cookie_replies(Lab& lab) {
  Device& b = *lab.b->handle.device();
  ReadSide r(b.lock);
  return b.peers.session_keys.rate_limiter->replies_sent();
}

// Initiations with a valid mac1 and no mac2 from one source, as fast as one thread sends them:
// the source is sent one cookie reply per spacing, the rest are dropped before their mac1, and
// the tunnel keeps carrying.
TEST(DeviceHandshakeFloodNetns, OneSourceWithoutMac2DrawsFewCookieReplies) {
  const ::zq::testing::CpuHeavyTest cpu_heavy;
  ZQ_REQUIRE_ROOT();
  const Names n = testing::names_for("c", "45", 13);
  in_fresh_netns([&]() -> std::string {
    Lab lab;
    if (auto e = bring_up(n, lab); !e.empty()) return e;
    if (sh("ping -c 2 -i 0.2 -W 3 " + n.in_b) != 0) return "no first handshake";
    std::vector<std::unique_ptr<Flooder>> flooders;
    const SocketAddr to = SocketAddr::v4(*IpAddress::parse(n.link_b), lab.b->port);
    flooders.push_back(std::make_unique<Flooder>(n.link_a, to, lab.kb.pub));  // no cookie taken
    const uint64_t before = cookie_replies(lab);
    const auto start = std::chrono::steady_clock::now();
    auto e = ping_under_flood(n, flooders, "one source without mac2, unpaced", kUnpaced,
                              kUnpacedMaxLost);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t replies = cookie_replies(lab) - before;
    std::printf("[ figures ] cookie replies to the source: %llu in %.1f s\n",
                static_cast<unsigned long long>(replies), secs);
    std::fflush(stdout);
    if (!e.empty()) return e;
    const auto spacing = std::chrono::duration<double>(tunnel::RateLimiter::kReplySpacing);
    if (replies > static_cast<uint64_t>(secs / spacing.count()) + 1)
      return "more than one cookie reply per spacing: " + std::to_string(replies);
    return "";
  });
  remove_b(n);
}

// 1,000 spoofed sources: the cookie replies stay under the overall cap, the tunnel carries, and
// a peer whose handshake starts during the flood comes up. The peer's first initiation needs a
// cookie reply within the cap; each one refused costs it a 5 s retry, so the sources must not
// all fall due in one burst (see SpoofedFlooder::flood).
TEST(DeviceHandshakeFloodNetns, SpoofedSourcesStayUnderTheCookieReplyCap) {
  const ::zq::testing::CpuHeavyTest cpu_heavy;
  ZQ_REQUIRE_ROOT();
  const Names n = testing::names_for("s", "45", 14);
  in_fresh_netns([&]() -> std::string {
    Lab lab;
    if (auto e = bring_up(n, lab); !e.empty()) return e;
    // The spoofed sources have no route back in B's namespace: no reverse-path check there.
    if (sh(in_b(n, "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf." + n.veth_b +
                       ".rp_filter=0")) != 0)
      return "sysctl failed";
    SpoofedFlooder flooder(1000, n.link_b, lab.b->port, lab.kb.pub);
    if (!flooder.ok()) return "no raw socket";
    const uint64_t before = cookie_replies(lab);
    const uint64_t drops_before = receive_queue_drops(n);
    std::atomic<bool> stop{false};
    const auto start = std::chrono::steady_clock::now();
    auto flood = std::async(std::launch::async, [&] { return flooder.flood(stop); });
    std::this_thread::sleep_for(300ms);
    // A starts its first handshake now.
    bool up = false;
    while (!up && std::chrono::steady_clock::now() - start < 15s)
      up = sh("ping -c 1 -W 1 " + n.in_b) == 0;
    const auto up_after = std::chrono::steady_clock::now() - start;
    const auto figures = ping_figures(run_command("ping -c 100 -i 0.02 -W 2 " + n.in_b + " 2>&1"));
    stop = true;
    const uint64_t sent = flood.get();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t replies = cookie_replies(lab) - before;
    const uint64_t drops = receive_queue_drops(n) - drops_before;
    std::printf(
        "[ figures ] 1000 spoofed sources: %llu initiations (%.0f/s), %llu dropped by full "
        "receive queues, %llu cookie replies in %.1f s; the peer came up after %lld ms; ping %s\n",
        static_cast<unsigned long long>(sent), sent / secs, static_cast<unsigned long long>(drops),
        static_cast<unsigned long long>(replies), secs,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(up_after).count()),
        figures.text().c_str());
    std::fflush(stdout);
    if (!up) return "the peer did not come up within 15 s of the flood's start";
    if (replies > tunnel::RateLimiter::kReplyCap * (static_cast<uint64_t>(secs) + 1))
      return "cookie replies above the cap: " + std::to_string(replies);
    if (figures.sent != 100) return "ping printed no summary";
    // The spoofed flood is unpaced too: it races the worker as the one-source floods do.
    if (figures.lost() > kUnpacedMaxLost)
      return "more than " + std::to_string(kUnpacedMaxLost) + "% lost: " + figures.text();
    return "";
  });
  remove_b(n);
}

}  // namespace
}  // namespace zq::device
