// Multihop chains end to end: a client and a chain of hops, each a `zq run` in its own network
// namespace, joined in a line by veth pairs with IP forwarding off, so that each node reaches
// only its neighbours and only the chain can carry the client's traffic to the address behind
// the exit. Every namespace, link, process and file a test makes carries the test's tag and the
// process id and is removed when the test ends, also when an assertion fails half-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cpu_heavy.h"
#include "support/run_helpers.h"
#include "support/run_lab.h"

namespace zq::cli {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
using test_support::Child;
using test_support::eventually;
using test_support::exists;
using test_support::key_hex;
using test_support::KeyPair;
using test_support::new_keys;
using test_support::sh;
using test_support::ShResult;
using test_support::socket_path;

// The address behind the exit that the client reaches through the chain.
constexpr const char* kBehindExit = "10.99.0.1";

// Node 0 is the client, nodes 1..n the hops in chain order. Node j has the tunnel address
// 10.77.0.<j+1> and reaches node j+1 over link j (10.201.<j>.1 on its side, .2 on the other).
class ChainLab {
 public:
  ChainLab(const std::string& tag, size_t hops) : hops_(hops) {
    suffix_ = std::to_string(static_cast<unsigned>(::getpid()));
    char tmpl[] = "/tmp/zq-chain-netns-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    tag_ = tag;
    ok_ = true;
    for (size_t j = 0; j <= hops_; ++j) {
      keys_.push_back(new_keys());
      ok_ =
          ok_ && sh("ip netns add " + ns(j)).status == 0 && in(j, "ip link set lo up").status == 0;
      // Nothing crosses a node but what its tunnel carries.
      ok_ = ok_ && in(j, "sysctl -qw net.ipv4.ip_forward=0").status == 0;
    }
    for (size_t j = 0; j < hops_; ++j) {
      const std::string a = veth(j, true), b = veth(j, false);
      ok_ = ok_ &&
            sh("ip link add " + a + " netns " + ns(j) + " type veth peer name " + b + " netns " +
               ns(j + 1))
                    .status == 0 &&
            in(j, "ip addr add " + link_addr(j, true) + "/24 dev " + a).status == 0 &&
            in(j + 1, "ip addr add " + link_addr(j, false) + "/24 dev " + b).status == 0 &&
            in(j, "ip link set " + a + " up").status == 0 &&
            in(j + 1, "ip link set " + b + " up").status == 0;
    }
    // The exit's own address outside the tunnel (on its loopback: not every kernel here has
    // dummy interfaces).
    ok_ = ok_ && in(hops_, "ip addr add " + std::string(kBehindExit) + "/32 dev lo").status == 0;
  }
  ~ChainLab() {
    for (const auto& s : sockets_) ::unlink(s.c_str());
    for (size_t j = 0; j <= hops_; ++j) sh("ip netns del " + ns(j));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool ok() const { return ok_; }
  size_t hops() const { return hops_; }
  std::string ns(size_t j) const { return "zq" + tag_ + std::to_string(j) + "n" + suffix_; }
  std::string iface(size_t j) const {
    return ("zq" + tag_ + std::to_string(j) + suffix_).substr(0, 15);
  }
  std::string veth(size_t link, bool left) const {
    return ("zq" + tag_ + std::to_string(link) + (left ? "l" : "r") + suffix_).substr(0, 15);
  }
  std::string link_addr(size_t link, bool left) const {
    return "10.201." + std::to_string(link) + (left ? ".1" : ".2");
  }
  std::string tunnel_addr(size_t j) const { return "10.77.0." + std::to_string(j + 1); }
  const KeyPair& key(size_t j) const { return keys_[j]; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  ShResult in(size_t j, const std::string& c) const {
    return sh("ip netns exec " + ns(j) + " " + c);
  }

  // "<hop 1>@entry,...,<hop n>@exit" (a one-hop chain: "<hop 1>@exit").
  std::string exit_route() const {
    std::string r;
    for (size_t j = 1; j <= hops_; ++j) {
      const char* role = j == hops_ ? "exit" : j == 1 ? "entry" : "relay";
      r += (j > 1 ? "," : "") + keys_[j].pub + "@" + role;
    }
    return r;
  }

  // Node j's configuration: its neighbours as peers. The client routes the address behind the
  // exit into its tunnel; the exit's previous node owns the client's address (the exit checks a
  // client packet's source against it and routes the replies there); the entry's client owns it
  // too. Everyone else owns its tunnel address.
  std::string config(size_t j) const {
    std::ostringstream c;
    c << "[Interface]\nPrivateKey = " << keys_[j].priv
      << "\nListenPort = 51820\nAddress = " << tunnel_addr(j)
      << "/32\n"
      // Ledgers travel as inner frames, which sessions carry only with obfuscation on.
      << "Obfuscation = auto\n";
    if (j > 0) {
      const bool client_side = j - 1 == 0 || j == hops_;
      c << "\n[Peer]\nPublicKey = " << keys_[j - 1].pub
        << "\nAllowedIPs = " << (client_side ? tunnel_addr(0) : tunnel_addr(j - 1)) << "/32\n";
      // The entry learns its client's endpoint from the client's handshake.
      if (j > 1) c << "Endpoint = " << link_addr(j - 1, true) << ":51820\n";
    }
    if (j < hops_) {
      c << "\n[Peer]\nPublicKey = " << keys_[j + 1].pub
        << "\nAllowedIPs = " << (j == 0 ? std::string(kBehindExit) : tunnel_addr(j + 1)) << "/32\n"
        << "Endpoint = " << link_addr(j, false) << ":51820\n";
    }
    return c.str();
  }

  std::unique_ptr<Child> run(size_t j, const std::vector<std::string>& extra) {
    const std::string conf = file("n" + std::to_string(j) + ".conf");
    std::ofstream(conf) << config(j);
    sockets_.push_back(socket_path(iface(j)));
    std::vector<std::string> argv = {"ip",       "netns", "exec",         ns(j),
                                     ZQ_BINARY,  "run",   "--iface",      iface(j),
                                     "--config", conf,    "--exit-route", exit_route()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv, file("n" + std::to_string(j) + ".log"));
  }

 private:
  size_t hops_;
  std::string suffix_, tag_, dir_;
  std::vector<KeyPair> keys_;
  std::vector<std::string> sockets_;
  bool ok_ = false;
};

// One number from a running tunnel's UAPI dump: `key` in the block of the peer `peer_hex`.
std::optional<uint64_t> dump_number(const std::string& iface, const std::string& peer_hex,
                                    const std::string& key) {
  const ShResult r =
      sh("/usr/bin/python3 -c \"import socket,sys\n"
         "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
         "s.connect(sys.argv[1])\ns.sendall(b'get=1\\n\\n')\nd=b''\n"
         "while not d.endswith(b'\\n\\n'):\n  c=s.recv(65536)\n  if not c: break\n  d+=c\n"
         "print(d.decode())\" " +
         socket_path(iface));
  std::istringstream lines(r.out);
  std::string line;
  bool in_peer = false;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "public_key") in_peer = (v == peer_hex);
    if (in_peer && k == key) return std::stoull(v);
  }
  return std::nullopt;
}

class ChainNetns : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN";
    if (!exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  }
};

// Each runs iperf3 at full rate or floods the entry: one at a time among such tests.
class ChainNetnsStress : public test_support::NetnsRunTest {
  const ::zq::testing::CpuHeavyTest cpu_heavy_;
};

std::string logs(const std::vector<std::unique_ptr<Child>>& nodes) {
  std::string all;
  for (size_t j = 0; j < nodes.size(); ++j)
    all += "---- node " + std::to_string(j) + "\n" + nodes[j]->log();
  return all;
}

// Ping and a TCP transfer checked byte for byte cross from the client to the address behind
// the exit and back; the link after the entry carries only the hops' own UDP; the exit's TUN
// device sees the client's tunnel address as the source; the client's dump shows the exit's
// ledger arriving and growing.
TEST_P(ChainNetns, ClientReachesTheAddressBehindTheExitAndBack) {
  const size_t hops = GetParam();
  ChainLab lab("c" + std::to_string(hops), hops);
  ASSERT_TRUE(lab.ok());
  std::vector<std::unique_ptr<Child>> nodes;
  for (size_t j = 0; j <= hops; ++j)
    nodes.push_back(lab.run(j, {"--threads", hops == 3 ? "4" : "2"}));
  for (size_t j = 0; j <= hops; ++j)
    ASSERT_TRUE(eventually([&] {
      return nodes[j]->log().find("quantum is up") != std::string::npos;
    })) << logs(nodes);

  // What the exit's TUN device sees, and what crosses the link after the entry.
  Child tun_seen({"ip", "netns", "exec", lab.ns(hops), "timeout", "20", "tcpdump", "-l", "-n", "-i",
                  lab.iface(hops), "icmp"},
                 lab.file("tun.pcap.txt"));
  std::unique_ptr<Child> link_seen;
  if (hops >= 2)
    link_seen = std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", lab.ns(1), "timeout", "20", "tcpdump", "-l",
                                 "-n", "-i", lab.veth(1, true), "ip"},
        lab.file("link.pcap.txt"));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the captures start

  const ShResult ping = lab.in(0, std::string("ping -c 3 -i 0.3 -w 20 ") + kBehindExit);
  ASSERT_EQ(ping.status, 0) << ping.out << logs(nodes);

  // 3 MiB each way over one TCP connection.
  const std::string helper = std::string(ZQ_SOURCE_DIR) + "/tests/cli/netns/run_tcp_both_ways.py";
  {
    Child server({"ip", "netns", "exec", lab.ns(hops), "/usr/bin/python3", helper, "serve",
                  kBehindExit, "5201", "3145728"},
                 lab.file("serve.log"));
    ASSERT_TRUE(eventually([&] { return !lab.in(hops, "ss -Hltn sport = :5201").out.empty(); }));
    const ShResult sent =
        lab.in(0, "/usr/bin/python3 " + helper + " send " + kBehindExit + " 5201 3145728");
    EXPECT_EQ(sent.status, 0) << sent.out << logs(nodes);
    const auto served = server.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(*served, 0) << server.log();
  }

  tun_seen.signal(SIGINT);
  tun_seen.wait_exit();
  EXPECT_THAT(tun_seen.log(),
              HasSubstr("IP " + lab.tunnel_addr(0) + " > " + kBehindExit + ": ICMP echo request"));
  if (link_seen) {
    link_seen->signal(SIGINT);
    link_seen->wait_exit();
    const std::string seen = link_seen->log();
    const std::regex between_hops(
        "IP 10\\.201\\.1\\.[12]\\.51820 > 10\\.201\\.1\\.[12]\\.51820: UDP");
    size_t packets = 0;
    std::istringstream lines(seen);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find(" IP") == std::string::npos) continue;  // tcpdump's own notes
      ++packets;
      EXPECT_TRUE(std::regex_search(line, between_hops)) << line;
    }
    EXPECT_GT(packets, 10u) << seen;
  }

  // The exit's ledger reaches the client through the chain (a one-hop chain has no exit
  // ledger: the entry is the exit and talks to its client directly), refreshed within seconds
  // while traffic runs, with the egress shown working.
  if (hops >= 2) {
    const std::string entry_hex = key_hex(lab.key(1).pub);
    std::optional<uint64_t> first;
    ASSERT_TRUE(eventually(
        [&] {
          first = dump_number(lab.iface(0), entry_hex, "exit_packets_received_from_us");
          return first.has_value();
        },
        std::chrono::seconds(15)))
        << logs(nodes);
    EXPECT_EQ(dump_number(lab.iface(0), entry_hex, "exit_egress_ok"), 1u);
    ASSERT_EQ(lab.in(0, std::string("ping -c 10 -i 0.2 -w 20 ") + kBehindExit).status, 0);
    EXPECT_TRUE(eventually(
        [&] {
          auto now = dump_number(lab.iface(0), entry_hex, "exit_packets_received_from_us");
          return now && *now > *first;
        },
        std::chrono::seconds(15)));
  }
}

// Four TCP streams each way through the three-hop chain with every node on four data-plane
// threads: the hops forward in both directions on several workers at once. The transfers finish
// and the chain still carries traffic afterwards.
TEST_F(ChainNetnsStress, IperfBothWaysThroughThreeHopsOnFourThreads) {
  ChainLab lab("s", 3);
  ASSERT_TRUE(lab.ok());
  std::vector<std::unique_ptr<Child>> nodes;
  for (size_t j = 0; j <= 3; ++j) nodes.push_back(lab.run(j, {"--threads", "4"}));
  for (size_t j = 0; j <= 3; ++j)
    ASSERT_TRUE(eventually([&] {
      return nodes[j]->log().find("quantum is up") != std::string::npos;
    })) << logs(nodes);
  ASSERT_EQ(lab.in(0, std::string("ping -c 1 -w 20 ") + kBehindExit).status, 0) << logs(nodes);
  for (const bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "exit to client" : "client to exit");
    Child server(
        {"ip", "netns", "exec", lab.ns(3), "iperf3", "-s", "-1", "-B", kBehindExit, "-p", "5202"},
        lab.file(reverse ? "iperf-s-r.log" : "iperf-s.log"));
    ASSERT_TRUE(eventually([&] { return !lab.in(3, "ss -Hltn sport = :5202").out.empty(); }));
    const ShResult r = lab.in(0, std::string("timeout 60 iperf3 -c ") + kBehindExit +
                                     " -p 5202 -P 4 -t 3" + (reverse ? " -R" : ""));
    EXPECT_EQ(r.status, 0) << r.out << logs(nodes);
    EXPECT_THAT(r.out, HasSubstr("receiver"));
    const auto done = server.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(done.has_value()) << server.log();
  }
  EXPECT_EQ(lab.in(0, std::string("ping -c 3 -i 0.2 -w 20 ") + kBehindExit).status, 0)
      << logs(nodes);
}

// A chain that names one key twice is refused: `zq run` says which hop, exits 1 and leaves no
// interface and no socket behind.
TEST_F(ChainNetnsStress, RepeatedHopKeyFailsTheRun) {
  ChainLab lab("r", 1);
  ASSERT_TRUE(lab.ok());
  const std::string conf = lab.file("dup.conf");
  std::ofstream(conf) << lab.config(0);
  const std::string k = lab.key(1).pub;
  Child run(
      {"ip", "netns", "exec", lab.ns(0), ZQ_BINARY, "run", "--iface", lab.iface(0), "--config",
       conf, "--exit-route", k + "@entry," + lab.key(0).pub + "@relay," + k + "@exit"},
      lab.file("dup.log"));
  const auto status = run.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1) << run.log();
  EXPECT_THAT(run.log(), HasSubstr("hop \"" + k + "@exit\": named twice in the chain"));
  EXPECT_NE(lab.in(0, "ip link show dev " + lab.iface(0)).status, 0);
  EXPECT_FALSE(exists(socket_path(lab.iface(0))));
}

INSTANTIATE_TEST_SUITE_P(Hops, ChainNetns, ::testing::Values(1, 2, 3),
                         [](const auto& info) { return std::to_string(info.param) + "hop"; });

}  // namespace
}  // namespace zq::cli

namespace zq::cli {
namespace {

// A chain client that sends from an address it does not own, as fast as ping floods, for 5 s:
// the entry drops every such packet but writes at most a line or two for it, while the client's
// packets from its own address keep flowing.
TEST_F(ChainNetnsStress, AClientSpoofingItsSourceCostsTheEntryAFewLogLines) {
  ChainLab lab("45s", 2);
  ASSERT_TRUE(lab.ok());
  std::vector<std::unique_ptr<Child>> nodes;
  for (size_t j = 0; j <= 2; ++j) nodes.push_back(lab.run(j, {}));
  for (size_t j = 0; j <= 2; ++j)
    ASSERT_TRUE(eventually([&] {
      return nodes[j]->log().find("quantum is up") != std::string::npos;
    })) << logs(nodes);
  ASSERT_EQ(lab.in(0, std::string("ping -c 2 -i 0.3 -w 20 ") + kBehindExit).status, 0)
      << logs(nodes);
  // An address of the client's own interface that the entry does not route to the client.
  ASSERT_EQ(lab.in(0, "ip addr add 10.77.0.200/32 dev " + lab.iface(0)).status, 0);
  const std::string sender = lab.file("spoof.py");
  std::ofstream(sender) << "import socket, time\n"
                           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                           "s.bind(('10.77.0.200', 0))\n"
                           "end, n = time.time() + 5, 0\n"
                           "while time.time() < end:\n"
                           "    try:\n"
                           "        s.sendto(b'x' * 64, ('"
                        << kBehindExit
                        << "', 9)); n += 1\n"
                           "    except OSError:\n"
                           "        pass\n"
                           "print(n, 'datagrams sent')\n";
  Child spoof({"ip", "netns", "exec", lab.ns(0), "/usr/bin/python3", sender},
              lab.file("spoof.log"));
  const ShResult own = lab.in(0, std::string("ping -c 20 -i 0.2 -w 10 -q ") + kBehindExit);
  spoof.wait_exit(std::chrono::seconds(15));
  const std::string entry = nodes[1]->log();
  size_t lines = 0;
  for (size_t at = 0; (at = entry.find("chain terminus source rejected", at)) != std::string::npos;
       ++at)
    ++lines;
  std::printf(
      "[ figures ] spoofed sources for 5 s: %zu lines at the entry (%zu bytes of log); %s\n", lines,
      entry.size(), spoof.log().c_str());
  EXPECT_GE(lines, 1u) << entry;
  EXPECT_LE(lines, 2u) << entry;
  EXPECT_EQ(own.status, 0) << own.out;
  // The spoofed stream fills the client's and the entry's CPU; its own packets still get
  // through the entry.
  std::printf("[ figures ] the client's own ping meanwhile: %s\n", own.out.c_str());
  for (auto& n : nodes) {
    n->signal(SIGTERM);
    n->wait_exit();
  }
}

}  // namespace
}  // namespace zq::cli
