// Interoperability with a stock userspace WireGuard peer (Debian's wireguard-go, configured with
// wg), run as a black box in network namespaces this test creates: one Tunnel, driven over a UDP
// socket by a small driver, completes handshakes as initiator and as responder and carries ICMP
// echoes both ways. Needs root; everything it creates is removed in teardown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/random.h"
#include "tunnel/key_text.h"
#include "tunnel/noise.h"
#include "tunnel/tunnel.h"

namespace zq::tunnel {
namespace {

using Kind = TunnelResult::Kind;
using Clock = std::chrono::steady_clock;

bool have(const char* path) { return access(path, X_OK) == 0; }

int run(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n & 1) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 ICMP echo (request or reply) from src to dst.
std::vector<uint8_t> icmp_echo(const std::array<uint8_t, 4>& src, const std::array<uint8_t, 4>& dst,
                               uint8_t type, uint16_t id, uint16_t seq) {
  std::vector<uint8_t> p(20 + 8 + 32, 0);
  p[0] = 0x45;
  p[2] = 0;
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  uint16_t c = checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  uint8_t* icmp = p.data() + 20;
  icmp[0] = type;
  icmp[4] = static_cast<uint8_t>(id >> 8);
  icmp[5] = static_cast<uint8_t>(id);
  icmp[6] = static_cast<uint8_t>(seq >> 8);
  icmp[7] = static_cast<uint8_t>(seq);
  for (size_t i = 8; i < 40; ++i) icmp[i] = static_cast<uint8_t>(i);
  c = checksum(icmp, 40);
  icmp[2] = static_cast<uint8_t>(c >> 8);
  icmp[3] = static_cast<uint8_t>(c);
  return p;
}

// The reply to a received echo request, or nothing.
std::optional<std::vector<uint8_t>> echo_reply_for(std::span<const uint8_t> req) {
  if (req.size() < 28 || (req[0] >> 4) != 4 || req[9] != 1) return std::nullopt;
  const size_t ihl = (req[0] & 0x0F) * 4;
  if (req.size() < ihl + 8 || req[ihl] != 8) return std::nullopt;
  std::vector<uint8_t> p(req.begin(), req.end());
  std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
  p[10] = p[11] = 0;
  uint16_t c = checksum(p.data(), ihl);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  p[ihl] = 0;
  p[ihl + 2] = p[ihl + 3] = 0;
  c = checksum(p.data() + ihl, p.size() - ihl);
  p[ihl + 2] = static_cast<uint8_t>(c >> 8);
  p[ihl + 3] = static_cast<uint8_t>(c);
  return p;
}

class WgInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (!have("/usr/bin/wireguard-go") || !have("/usr/bin/wg") || !have("/usr/sbin/ip") ||
        !have("/usr/bin/ping"))
      GTEST_SKIP() << "needs wireguard-go, wg, ip and ping (scripts/setup installs them)";
  }

  // Builds both namespaces, starts the stock peer and our tunnel; with a preshared key on both.
  void start(bool with_psk) {
    static int counter = 0;
    const std::string tag = std::to_string(getpid()) + "x" + std::to_string(counter++);
    ns_zq_ = "zqi" + tag + "a";
    ns_wg_ = "zqi" + tag + "b";
    veth_zq_ = "zqv" + tag + "a";
    veth_wg_ = "zqv" + tag + "b";
    wg_if_ = "zqw" + tag;
    key_file_ = "/tmp/zq-interop-" + tag + ".key";
    psk_file_ = "/tmp/zq-interop-" + tag + ".psk";
    log_file_ = "/tmp/zq-interop-" + tag + ".log";
    created_ = true;

    ASSERT_EQ(run("ip netns add " + ns_zq_), 0);
    ASSERT_EQ(run("ip netns add " + ns_wg_), 0);
    ASSERT_EQ(run("ip link add " + veth_zq_ + " netns " + ns_zq_ + " type veth peer name " +
                  veth_wg_ + " netns " + ns_wg_),
              0);
    ASSERT_EQ(run("ip -n " + ns_zq_ + " addr add 10.77.0.1/24 dev " + veth_zq_), 0);
    ASSERT_EQ(run("ip -n " + ns_wg_ + " addr add 10.77.0.2/24 dev " + veth_wg_), 0);
    ASSERT_EQ(run("ip -n " + ns_zq_ + " link set " + veth_zq_ + " up"), 0);
    ASSERT_EQ(run("ip -n " + ns_wg_ + " link set " + veth_wg_ + " up"), 0);
    ASSERT_EQ(run("ip -n " + ns_wg_ + " link set lo up"), 0);

    // Keys: ours and the stock peer's.
    fill_random(own_.mut_span());
    noise::clamp_private(own_);
    own_public_ = noise::public_key_of(own_);
    Secret<32> theirs;
    fill_random(theirs.mut_span());
    noise::clamp_private(theirs);
    their_public_ = noise::public_key_of(theirs);
    write_key_file(key_file_, theirs);
    Secret<32> psk;
    if (with_psk) {
      fill_random(psk.mut_span());
      write_key_file(psk_file_, psk);
    }

    // Our UDP socket lives in our namespace: enter it on this thread just to create it.
    int self_ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/var/run/netns/" + ns_zq_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(self_ns, 0);
    ASSERT_GE(target, 0);
    ASSERT_EQ(setns(target, CLONE_NEWNET), 0);
    sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(0);
    inet_pton(AF_INET, "10.77.0.1", &local.sin_addr);
    int bound = ::bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    EXPECT_EQ(setns(self_ns, CLONE_NEWNET), 0);
    ::close(target);
    ::close(self_ns);
    ASSERT_GE(sock_, 0);
    ASSERT_EQ(bound, 0);
    socklen_t len = sizeof local;
    ASSERT_EQ(getsockname(sock_, reinterpret_cast<sockaddr*>(&local), &len), 0);
    own_port_ = ntohs(local.sin_port);

    // The stock peer, in the foreground, with its UAPI socket under /var/run/wireguard.
    wg_pid_ = fork();
    ASSERT_GE(wg_pid_, 0);
    if (wg_pid_ == 0) {
      int logfd = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (logfd >= 0) {
        dup2(logfd, 1);
        dup2(logfd, 2);
      }
      setenv("WG_PROCESS_FOREGROUND", "1", 1);
      execl("/usr/sbin/ip", "ip", "netns", "exec", ns_wg_.c_str(), "/usr/bin/wireguard-go", "-f",
            wg_if_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    bool up = false;
    for (int i = 0; i < 50 && !up; ++i) {
      up = run("ip -n " + ns_wg_ + " link show " + wg_if_) == 0 &&
           access(("/var/run/wireguard/" + wg_if_ + ".sock").c_str(), F_OK) == 0;
      if (!up) usleep(100'000);
    }
    ASSERT_TRUE(up) << "wireguard-go did not start";
    ASSERT_EQ(run("ip netns exec " + ns_wg_ + " wg set " + wg_if_ + " private-key " + key_file_ +
                  " listen-port 51820 peer " + key_to_base64(own_public_) +
                  (with_psk ? " preshared-key " + psk_file_ : std::string()) +
                  " allowed-ips 10.99.0.1/32 endpoint 10.77.0.1:" + std::to_string(own_port_)),
              0);
    ASSERT_EQ(run("ip -n " + ns_wg_ + " addr add 10.99.0.2/24 dev " + wg_if_), 0);
    ASSERT_EQ(run("ip -n " + ns_wg_ + " link set " + wg_if_ + " up"), 0);

    TunnelConfig c;
    c.static_private = own_;
    c.peer_public = their_public_;
    c.local_index = 0x42 << 8;
    if (with_psk) c.preshared_key = psk;
    c.now = BootTime::now();
    c.wall_now = WallTime::now();
    // No trailer, no mask, no padding, no post-quantum: what a stock peer speaks.
    tunnel_ = std::make_unique<Tunnel>(c, [](std::span<uint8_t> b) { fill_random(b); });
  }

  void TearDown() override {
    if (sock_ >= 0) ::close(sock_);
    if (wg_pid_ > 0) {
      ::kill(wg_pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 30; ++i) {
        if (waitpid(wg_pid_, &status, WNOHANG) == wg_pid_) {
          wg_pid_ = -1;
          break;
        }
        usleep(100'000);
      }
      if (wg_pid_ > 0) {
        ::kill(wg_pid_, SIGKILL);
        waitpid(wg_pid_, &status, 0);
      }
    }
    if (!created_) return;
    run("ip netns pids " + ns_wg_ + " | xargs -r kill");  // a wireguard-go that outlived ip
    run("ip netns del " + ns_zq_);
    run("ip netns del " + ns_wg_);
    ::unlink(("/var/run/wireguard/" + wg_if_ + ".sock").c_str());
    ::unlink(key_file_.c_str());
    ::unlink(psk_file_.c_str());
    if (HasFailure()) {
      // The stock peer's own words, before its log goes with everything else.
      std::ifstream log(log_file_);
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      std::printf("wireguard-go output:\n%s\n", text.c_str());
    }
    ::unlink(log_file_.c_str());
  }

  static void write_key_file(const std::string& path, const Secret<32>& key) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    std::string text = key_to_base64(key.array()) + "\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  void send_out(std::span<const uint8_t> msg) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(51820);
    inet_pton(AF_INET, "10.77.0.2", &peer.sin_addr);
    ASSERT_EQ(
        ::sendto(sock_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer),
        static_cast<ssize_t>(msg.size()));
  }

  // Sends whatever a result asks to send, then drains the queue when a session may exist.
  void act(const TunnelResult& r) {
    if (r.kind == Kind::SendToNetwork) send_out(r.data);
  }

  void drain_queue() {
    for (int i = 0; i < 300; ++i) {
      auto r = tunnel_->send_queued_packet(buf_, BootTime::now());
      if (r.kind != Kind::SendToNetwork) break;
      send_out(r.data);
    }
  }

  // Drives the tunnel until `seen` accepts a delivered packet, `stop` holds, or the budget runs
  // out. Echo requests for our address are answered.
  template <typename Seen, typename Stop>
  bool drive(Seen seen, Stop stop, int budget_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(budget_ms);
    std::vector<uint8_t> in(2048);
    while (Clock::now() < end) {
      if (stop()) return true;
      pollfd p{sock_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t n =
          ::recvfrom(sock_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      if (limiter_) {
        // The receive path's gate: mac1 always, and a cookie for the source under load.
        auto src = SourceAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
        auto v = rate_limiter_verify(*limiter_, src ? &*src : nullptr,
                                     std::span(in.data(), static_cast<size_t>(n)), buf_, false,
                                     BootTime::now());
        if (v.kind == RateVerdict::Kind::Reply) {
          ++cookie_replies_;
          send_out(std::span(buf_.data(), v.reply_length));
          continue;
        }
        if (v.kind == RateVerdict::Kind::Refuse) continue;
        if (in[0] == 1) ++gated_initiations_;
      }
      auto r = tunnel_->receive(std::span(in.data(), static_cast<size_t>(n)), buf_, false,
                                BootTime::now());
      if (r.kind == Kind::SendToNetwork) {
        send_out(r.data);
        drain_queue();
      } else if (r.kind == Kind::DeliverIpv4) {
        std::vector<uint8_t> pkt(r.data.begin(), r.data.end());
        drain_queue();
        if (auto reply = echo_reply_for(pkt)) {
          act(tunnel_->encapsulate(*reply, buf_, BootTime::now()));
        }
        if (seen(pkt)) return true;
      } else if (r.kind == Kind::Done) {
        drain_queue();
      }
    }
    return false;
  }

  bool ping_them(uint16_t seq) {
    auto req = icmp_echo({10, 99, 0, 1}, {10, 99, 0, 2}, 8, 0x7A71, seq);
    act(tunnel_->encapsulate(req, buf_, BootTime::now()));
    return drive(
        [&](const std::vector<uint8_t>& pkt) {
          return pkt.size() >= 28 && pkt[20] == 0 && pkt[12] == 10 && pkt[15] == 2 &&
                 pkt[26] == (seq >> 8) && pkt[27] == (seq & 0xFF);
        },
        [] { return false; }, 8000);
  }

  // Runs ping inside the stock peer's namespace and answers its requests.
  bool ping_us(int wait_s = 8) {
    pid_t child = fork();
    if (child == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      const std::string wait = std::to_string(wait_s);
      execl("/usr/sbin/ip", "ip", "netns", "exec", ns_wg_.c_str(), "/usr/bin/ping", "-c", "1", "-w",
            wait.c_str(), "10.99.0.1", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = -1;
    bool exited = false;
    drive([](const std::vector<uint8_t>&) { return false; },
          [&] { return exited = waitpid(child, &status, WNOHANG) == child; }, (wait_s + 2) * 1000);
    if (!exited) {
      ::kill(child, SIGTERM);
      waitpid(child, &status, 0);
      return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  bool created_ = false;
  std::string ns_zq_, ns_wg_, veth_zq_, veth_wg_, wg_if_, key_file_, psk_file_, log_file_;
  Secret<32> own_;
  Key own_public_{}, their_public_{};
  int sock_ = -1;
  uint16_t own_port_ = 0;
  pid_t wg_pid_ = -1;
  std::unique_ptr<Tunnel> tunnel_;
  // When set, received handshakes pass this gate first, as the device's receive path does.
  std::unique_ptr<RateLimiter> limiter_;
  int cookie_replies_ = 0;
  int gated_initiations_ = 0;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(2048);
};

TEST_F(WgInterop, WeInitiateAndEchoesCrossBothWays) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  ASSERT_TRUE(ping_them(1)) << "no echo reply through the stock peer";
  EXPECT_TRUE(tunnel_->timers().this_side_initiated);
  EXPECT_TRUE(ping_us()) << "the stock peer's ping got no reply";
  EXPECT_TRUE(ping_them(2));
}

TEST_F(WgInterop, StockPeerInitiatesAndEchoesCrossBothWays) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  ASSERT_TRUE(ping_us()) << "the stock peer's ping got no reply";
  ASSERT_TRUE(tunnel_->current_session());
  EXPECT_FALSE(tunnel_->timers().this_side_initiated);
  EXPECT_GE(tunnel_->counters().initiations_received, 1u);
  EXPECT_TRUE(ping_them(1));
}

TEST_F(WgInterop, PresharedKeyAndASecondHandshake) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  ASSERT_TRUE(ping_them(1)) << "no echo reply with a preshared key";
  const uint32_t first = tunnel_->current_index();
  // A forced new handshake replaces the session; traffic continues on the new one. (A stock
  // peer takes at most one initiation from a peer per 20 ms, so let that pass first.)
  drive([](const std::vector<uint8_t>&) { return false; }, [] { return false; }, 100);
  act(tunnel_->send_handshake_initiation(buf_, BootTime::now(), {.force = true}));
  EXPECT_TRUE(drive([](const std::vector<uint8_t>&) { return false; },
                    [&] { return tunnel_->current_index() != first; }, 5000));
  EXPECT_TRUE(ping_them(2));
  EXPECT_TRUE(ping_us());
}

TEST_F(WgInterop, StockPeerTakesACookieUnderLoadAndComesBackWithIt) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  // A limit of 0 puts the gate over its limit from the first message: every initiation needs
  // a mac2 made with our cookie for its address and port.
  limiter_ = std::make_unique<RateLimiter>(own_public_, 0, BootTime::now(),
                                           [](std::span<uint8_t> b) { fill_random(b); });
  // The stock peer retries its handshake after about 5 s, this time with mac2.
  ASSERT_TRUE(ping_us(14)) << "the stock peer's ping got no reply under load";
  EXPECT_GE(cookie_replies_, 1);
  EXPECT_GE(gated_initiations_, 1) << "no initiation passed the gate with a cookie";
  ASSERT_TRUE(tunnel_->current_session());
}

}  // namespace
}  // namespace zq::tunnel
