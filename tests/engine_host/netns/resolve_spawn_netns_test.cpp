// The resolution race on real sockets, inside a network namespace of its own (root): loopback
// carries 198.18.5.1 and 198.18.5.2, and 198.18.6.0/24 leads over a veth link to a gateway that
// never answers, so a SYN there goes nowhere.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "engine_host/dns_lanes_shared.h"
#include "engine_host/dns_servers.h"
#include "engine_host/dns_udp.h"
#include "engine_host/process_counts.h"
#include "engine_host/resolve_spawn.h"
#include "engine_host/system_lane.h"

namespace zq::engine_host {
namespace {

using testing::count_fds;
using testing::count_tasks;

using engine::FailureCode;

UniqueFd listen_on(const char* address, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const SocketAddr at(*IpAddress::parse(address), port);
  EXPECT_EQ(::bind(fd.get(), at.raw(), at.length()), 0) << address;
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

class ResolveSpawnNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(std::system("ip link set lo up && ip addr add 198.18.5.1/32 dev lo && "
                          "ip addr add 198.18.5.2/32 dev lo && ip addr add 198.18.9.9/32 dev lo && "
                          "ip link add ze7a type veth peer name ze7b && ip link set ze7a up && "
                          "ip link set ze7b up && ip addr add 198.18.7.1/24 dev ze7a && "
                          "ip route add 198.18.6.0/24 via 198.18.7.2 dev ze7a"),
              0);
    char tmpl[] = "/tmp/ze7-resolve-XXXXXX";
    dir_ = new std::string(::mkdtemp(tmpl));
  }
  static void TearDownTestSuite() {
    if (original_ >= 0) {
      ::setns(original_, CLONE_NEWNET);
      ::close(original_);
      original_ = -1;
    }
    if (dir_) std::system(("rm -rf '" + *dir_ + "'").c_str());
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  }

  // The own resolver (a mark is set) reads these files.
  SpawnOptions options(const std::string& hosts, uint16_t dns_port = 53) {
    SpawnOptions o;
    o.udp.hosts = *dir_ + "/hosts." + std::to_string(++files_);
    std::ofstream(o.udp.hosts) << hosts;
    o.udp.resolv_conf = *dir_ + "/resolv." + std::to_string(files_);
    std::ofstream(o.udp.resolv_conf) << "nameserver 127.0.0.1\n";
    o.udp.server_port = dns_port;
    return o;
  }

  std::shared_ptr<DnsLanes> lanes_ = [] {
    auto l = engine_host::new_dns_lanes(engine::LaneSettings{});
    l->mark = 0x7e;
    return l;
  }();
  ResolverState state_{lanes_, [] { return int64_t{1'800'000'000'000}; }};
  static int64_t now() { return MonoTime::now().ns / 1'000'000; }

  static inline int original_ = -1;
  static inline std::string* dir_ = nullptr;
  static inline int files_ = 0;
};

TEST_F(ResolveSpawnNetns, ConnectsToTheResolvedAddress) {
  auto listener = listen_on("198.18.5.2", 8443);
  const std::atomic<bool> cancel{false};
  Lookup lookup;
  lookup.host = "svc.example.test";
  const auto r = resolve_spawn(state_, lookup, 8443, now() + 3000, cancel,
                               options("198.18.5.2 SVC.example.test\n"));
  ASSERT_TRUE(r) << static_cast<int>(r.error());
  EXPECT_EQ(r->peer, SocketAddr(*IpAddress::parse("198.18.5.2"), 8443));
  int mark = 0;
  socklen_t len = sizeof mark;
  ::getsockopt(r->socket.get(), SOL_SOCKET, SO_MARK, &mark, &len);
  EXPECT_EQ(mark, 0x7e);
}

TEST_F(ResolveSpawnNetns, ALabelChangeEndsTheResolution) {
  // A name server that never answers keeps the system lane busy.
  UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const SocketAddr at(*IpAddress::parse("127.0.0.1"), 5353);
  ASSERT_EQ(::bind(silent.get(), at.raw(), at.length()), 0);
  const std::atomic<bool> cancel{false};
  Lookup lookup;
  lookup.host = "quiet.example.test";
  state_.on_host_event({engine::HostEventKind::Label, 0, 0, std::string("wired")});
  auto o = options("", 5353);
  auto result = std::async(std::launch::async, [&] {
    return resolve_spawn(state_, lookup, 443, now() + 5000, cancel, o);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  state_.on_host_event({engine::HostEventKind::Label, 0, 0, std::string("wifi:cafe")});
  const auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FailureCode::ReuseGone);
}

TEST_F(ResolveSpawnNetns, OnlyTheWinningSocketStaysOpen) {
  auto listener = listen_on("198.18.5.1", 8444);
  const int fds_before = count_fds();
  const int tasks_before = count_tasks();
  const std::atomic<bool> cancel{false};
  Lookup lookup;
  lookup.host = "two.example.test";
  // The first address swallows its SYN; the second connects 250 ms later and wins.
  const auto r = resolve_spawn(state_, lookup, 8444, now() + 1200, cancel,
                               options("198.18.6.1 two.example.test\n"
                                       "198.18.5.1 two.example.test\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->peer, SocketAddr(*IpAddress::parse("198.18.5.1"), 8444));
  // Wait for the unanswered dial to give up at the deadline and its thread to end.
  for (int i = 0; i < 100 && count_tasks() > tasks_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count_tasks(), tasks_before);
  EXPECT_EQ(count_fds(), fds_before + 1);  // the winner's socket, held in `r`
}

// The packets of a named nftables counter of the table "ze7" (-1 when it cannot be read).
int64_t counter_packets(const char* name) {
  const std::string cmd = std::string("nft list counter inet ze7 ") + name + " 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return -1;
  std::string text;
  char buf[256];
  while (::fgets(buf, sizeof buf, f)) text += buf;
  ::pclose(f);
  const size_t at = text.find("packets ");
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + 8));
}

// Removes the nftables table "ze7" when it goes, whatever the test's outcome.
struct NftTableGuard {
  ~NftTableGuard() { std::system("nft delete table inet ze7 2>/dev/null"); }
};

TEST_F(ResolveSpawnNetns, APoisonedAnswerIsReplacedByALane) {
  // The system resolver (here the hosts file) answers a private address for a service host;
  // the first lane asks the DNS-over-HTTPS server, whose answer is dialled and remembered.
  const uint16_t doh_port = wire::testing::free_port();
  testing::ScratchDir logs;
  testing::Dnsmasq dnsmasq("127.0.0.1", 5353, {"--host-record=api.svc.test,198.18.9.9"},
                           logs.path + "/queries.log");
  ASSERT_TRUE(dnsmasq.ready("api.svc.test"));
  testing::Dnsdist doh({"127.0.0.1"}, doh_port, dnsmasq);
  ASSERT_TRUE(doh.ready()) << doh.output();
  auto listener = listen_on("198.18.9.9", 8445);
  // Every packet of the lane's connection to the server carries the router's mark.
  NftTableGuard guard;
  const std::string port = std::to_string(doh_port);
  ASSERT_EQ(std::system(("nft add table inet ze7 && nft add counter inet ze7 doh_marked && "
                         "nft add counter inet ze7 doh_unmarked && "
                         "nft 'add chain inet ze7 out { type filter hook output priority 0; }' && "
                         "nft add rule inet ze7 out tcp dport " +
                         port +
                         " meta mark 0x7e counter name doh_marked && "
                         "nft add rule inet ze7 out tcp dport " +
                         port + " meta mark != 0x7e counter name doh_unmarked")
                            .c_str()),
            0);

  engine::LaneSettings settings;
  settings.service_domain = "svc.test";
  engine::LaneTarget target;
  target.address = *IpAddress::parse("127.0.0.1");
  target.port = doh_port;
  target.tls_name = "test.zq.example";
  target.lane = engine::LaneKind::DohSni;
  settings.targets = {target};
  auto lanes = engine_host::new_dns_lanes(settings);
  lanes->mark = 0x7e;
  ResolverState state(lanes, [] { return int64_t{1'800'000'000'000}; });
  state.on_host_event({engine::HostEventKind::Label, 0, 0, std::string("wifi:lab")});

  auto anchors =
      std::make_shared<wire::DerAnchors>(wire::DerAnchors{wire::testing::Certs::get().der("ca")});
  const wire::TlsTrust trust = wire::RootStore{anchors};
  auto tls = std::make_shared<const wire::SharedTlsConfig>(
      wire::SharedTlsConfig{trust, wire::tls_config(trust)->client});

  SpawnOptions o = options("10.0.0.5 api.svc.test\n");
  o.doh = doh_over(lanes, tls);
  Lookup lookup;
  lookup.host = "api.svc.test";
  lookup.targets = lanes->settings->targets;
  const std::atomic<bool> cancel{false};
  const auto r = resolve_spawn(state, lookup, 8445, now() + 5000, cancel, o);
  ASSERT_TRUE(r) << static_cast<int>(r.error());
  EXPECT_EQ(r->peer, SocketAddr(*IpAddress::parse("198.18.9.9"), 8445));
  // The readiness probe, then the lane's one question.
  EXPECT_EQ(dnsmasq.queries_once(2),
            (std::vector<std::string>{"A api.svc.test", "A api.svc.test"}));
  const auto lines = outcome_lines(*lanes);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("dns_race trigger=poison lane=doh_sni p=0 ms=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("outcome=won"), std::string::npos) << lines[0];
  const auto record = state.current_record();
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->memo);
  EXPECT_EQ(record->lane_address, *IpAddress::parse("127.0.0.1"));
  EXPECT_EQ(state.cache_lookup("api.svc.test", 0),
            std::vector<IpAddress>{*IpAddress::parse("198.18.9.9")});
  EXPECT_GT(counter_packets("doh_marked"), 0);
  EXPECT_EQ(counter_packets("doh_unmarked"), 0);
}

TEST_F(ResolveSpawnNetns, WithoutAMarkTheSystemResolverAnswers) {
  // Only the own resolver's files know the name; this namespace has no route out, so the
  // system resolver's own servers cannot be reached either.
  const auto o = options("198.18.5.1 only-own.example.test\n");
  const auto own = resolve_with_timeout(0x7e, "only-own.example.test", 80, 3000, o.udp);
  ASSERT_TRUE(own) << own.error().to_string();
  EXPECT_EQ(*own, std::vector<SocketAddr>{SocketAddr(*IpAddress::parse("198.18.5.1"), 80)});
  EXPECT_FALSE(resolve_with_timeout(0, "only-own.example.test", 80, 3000, o.udp));
}

TEST_F(ResolveSpawnNetns, DnsQueriesCarryTheMark) {
  ASSERT_EQ(std::system("nft add table inet ze7 && nft add counter inet ze7 marked && "
                        "nft add counter inet ze7 unmarked && "
                        "nft 'add chain inet ze7 out { type filter hook output priority 0; }' && "
                        "nft add rule inet ze7 out udp dport 5355 meta mark 0x7e counter name "
                        "marked && nft add rule inet ze7 out udp dport 5355 meta mark 0 counter "
                        "name unmarked"),
            0);
  UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const SocketAddr at(*IpAddress::parse("127.0.0.1"), 5355);
  ASSERT_EQ(::bind(silent.get(), at.raw(), at.length()), 0);
  UdpResolverConfig c;
  c.server_port = 5355;
  c.timeout_ms = 50;
  const IpAddress server = *IpAddress::parse("127.0.0.1");
  EXPECT_FALSE(udp_exchange(0x7e, server, "marked.example.test", 1, c));
  EXPECT_FALSE(udp_exchange(0x7e, server, "marked.example.test", 28, c));
  EXPECT_FALSE(udp_exchange(0, server, "plain.example.test", 1, c));
  EXPECT_EQ(counter_packets("marked"), 2);
  EXPECT_EQ(counter_packets("unmarked"), 1);
  std::system("nft delete table inet ze7");
}

// The standard output of a shell command.
std::string command_output(const std::string& cmd) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return "";
  std::string text;
  char buf[512];
  while (::fgets(buf, sizeof buf, f)) text += buf;
  ::pclose(f);
  return text;
}

TEST_F(ResolveSpawnNetns, EachResolutionAsksOneAAndOneAaaaWithOnlyRecursionDesired) {
  testing::Dnsmasq dnsmasq("127.0.0.1", 53,
                           {"--host-record=pair.example.test,198.18.5.1,2001:db8:5::1"});
  ASSERT_TRUE(dnsmasq.ready("pair.example.test"));
  const std::string capture = *dir_ + "/queries.pcap";
  const std::string log = *dir_ + "/tcpdump.log";
  pid_t tcpdump =
      testing::spawn_quiet({"tcpdump", "--immediate-mode", "-Z", "root", "-i", "lo", "-n", "-U",
                            "-c", "5", "-w", capture, "udp and dst port 53"},
                           log);
  bool listening = false;
  for (int i = 0; i < 250 && !listening; ++i) {
    std::ifstream in(log);
    listening = std::string(std::istreambuf_iterator<char>(in), {}).find("listening on") !=
                std::string::npos;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(listening);
  const auto o = options("");
  for (int round = 0; round < 2; ++round) {
    const auto got = resolve_with_timeout(0x7e, "pair.example.test", 80, 3000, o.udp);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->size(), 2u);
  }
  // A last query of the test's own is the fifth packet, so tcpdump ends by itself once it has
  // every packet before it; a resolver that asked more would push the marker out of the count.
  UdpResolverConfig marker;
  marker.timeout_ms = 200;
  (void)udp_exchange(0, *IpAddress::parse("127.0.0.1"), "end.marker.test", 1, marker);
  bool ended = false;
  for (int i = 0; i < 250 && !ended; ++i) {
    ended = ::waitpid(tcpdump, nullptr, WNOHANG) == tcpdump;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    ::kill(tcpdump, SIGINT);
    ::waitpid(tcpdump, nullptr, 0);
  }
  const std::string queries = command_output(std::string("/usr/bin/python3 ") + ZQ_SOURCE_DIR +
                                             "/tests/engine_host/pcap_dns_queries.py " + capture);
  // Per resolution one A and one AAAA question (in either order), class IN, flags 0x0100 (a
  // query with recursion desired), one question each, to port 53.
  std::vector<std::string> lines;
  std::istringstream in(queries);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << queries;
  EXPECT_EQ(lines[4], "1 1 0x0100 1 53 end.marker.test.");
  for (size_t round = 0; round < 2; ++round) {
    std::vector<std::string> pair{lines[2 * round], lines[2 * round + 1]};
    std::sort(pair.begin(), pair.end());
    EXPECT_EQ(pair, (std::vector<std::string>{"1 1 0x0100 1 53 pair.example.test.",
                                              "28 1 0x0100 1 53 pair.example.test."}))
        << queries;
  }
}

// With "hosts: files" the system resolver never asks a name server, so a name only the name
// server knows is found only through the own resolver that a mark selects. The child runs in a
// mount namespace of its own whose /etc/nsswitch.conf, /etc/resolv.conf and /etc/hosts are the
// test's, then runs ResolveSpawnNetnsChild in a fresh process so that the C library reads them.
TEST_F(ResolveSpawnNetns, HostsFilesOnlyLeavesANameServersNameToTheMarkedResolver) {
  testing::Dnsmasq dnsmasq("127.0.0.1", 53, {"--host-record=only-dns.example.test,198.18.5.1"});
  ASSERT_TRUE(dnsmasq.ready("only-dns.example.test"));
  const std::string etc = *dir_ + "/etc";
  ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
  std::ofstream(etc + "/resolv.conf") << "nameserver 127.0.0.1\n";
  std::ofstream(etc + "/hosts") << "127.0.0.1 localhost\n";
  // "files dns" first shows that this name server is reachable by the system resolver at all.
  for (const char* variant : {"files dns", "files"}) {
    std::ofstream(etc + "/nsswitch.conf", std::ios::trunc) << "hosts: " << variant << "\n";
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ::_exit(90);
      for (const char* f : {"nsswitch.conf", "resolv.conf", "hosts"}) {
        const std::string from = etc + "/" + f;
        const std::string to = std::string("/etc/") + f;
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(91);
      }
      ::setenv("ZQ_RESOLVE_CHILD_DIR", etc.c_str(), 1);
      ::setenv("ZQ_RESOLVE_CHILD_SYSTEM", std::string(variant) == "files" ? "no" : "yes", 1);
      ::execl("/proc/self/exe", "child",
              "--gtest_filter=ResolveSpawnNetnsChild.NameLookupsUnderTheMountedFiles", nullptr);
      ::_exit(92);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << variant;
  }
}

TEST(ResolveSpawnNetnsChild, NameLookupsUnderTheMountedFiles) {
  const char* dir = std::getenv("ZQ_RESOLVE_CHILD_DIR");
  const char* system = std::getenv("ZQ_RESOLVE_CHILD_SYSTEM");
  if (!dir || !system) GTEST_SKIP() << "the child side of HostsFilesOnly...";
  const auto unmarked = resolve_with_timeout(0, "only-dns.example.test", 80, 3000);
  EXPECT_EQ(static_cast<bool>(unmarked), std::string(system) == "yes");
  UdpResolverConfig own;
  own.hosts = std::string(dir) + "/hosts";
  own.resolv_conf = std::string(dir) + "/resolv.conf";
  const auto marked = resolve_with_timeout(0x7e, "only-dns.example.test", 80, 3000, own);
  ASSERT_TRUE(marked) << marked.error().to_string();
  EXPECT_EQ(*marked, std::vector<SocketAddr>{SocketAddr(*IpAddress::parse("198.18.5.1"), 80)});
}

}  // namespace
}  // namespace zq::engine_host
