// `zq run` as a whole process in network namespaces joined by veth: against itself and against
// wireguard-go (configured with `wg`), what `ip` shows of the interface, PostUp, the ways it
// stops, and a failure after the device exists. Every namespace, link, process and file a test
// makes carries the test's own name and the process id and is removed when the test ends, also
// when an assertion fails half-way.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_lab.h"

namespace zq::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using test_support::Child;
using test_support::comes_up;
using test_support::KeyPair;
using test_support::new_keys;
using test_support::sh;
using test_support::ShResult;

std::string slurp(const std::string& path) { return test_support::read_file(path); }
using test_support::dump_value;
using test_support::eventually;
using test_support::exists;
using test_support::key_hex;
using test_support::Lab;
using test_support::peer_config;
using test_support::socket_path;

class RunNetns : public test_support::NetnsRunTest {};

bool ping(const Lab& lab, bool from_a, const std::string& to, int deadline_s = 20) {
  const std::string cmd = "ping -c 1 -w " + std::to_string(deadline_s) + " " + to;
  return (from_a ? lab.in_a(cmd) : lab.in_b(cmd)).status == 0;
}

// SIGTERM or the socket's removal: exit 0 after "Device closing" and "Device closed", and
// neither socket nor interface left.
void expect_clean_stop(Child& child, const std::string& iface) {
  const auto status = child.wait_exit();
  ASSERT_TRUE(status.has_value()) << "zq run did not stop: " << child.log();
  EXPECT_EQ(*status, 0) << child.log();
  const std::string log = child.log();
  EXPECT_THAT(log, HasSubstr("Device closing"));
  EXPECT_THAT(log, HasSubstr("Device closed"));
  EXPECT_FALSE(exists(socket_path(iface)));
}

TEST_F(RunNetns, AgainstItselfCarriesPingAndTcpBothWaysAndStopsCleanly) {
  Lab lab("r");
  ASSERT_TRUE(lab.ok());
  const KeyPair a = new_keys();
  const KeyPair b = new_keys();
  ASSERT_EQ(a.pub.size(), 44u);
  const std::string ia = lab.iface("ra");
  const std::string ib = lab.iface("rb");
  const std::string marker = lab.file("postup");
  // Side a routes the underlay network through the tunnel as well: that route must be left out,
  // since it holds the endpoint.
  const std::string ca =
      lab.write("a.conf", peer_config(a, b.pub, lab.inner(1) + "/24", lab.under(2) + ":51820",
                                      lab.inner(2) + "/32, " + lab.under_net(),
                                      "MTU = 1380\nPostUp = echo %i > " + marker));
  const std::string cb =
      lab.write("b.conf", peer_config(b, a.pub, lab.inner(2) + "/24", lab.under(1) + ":51820",
                                      lab.inner(1) + "/32", ""));
  const std::string stats = lab.file("b.stats");
  auto za = lab.run_zq(lab.ns_a(), ia, ca);
  auto zb =
      lab.run_zq(lab.ns_b(), ib, cb, {"--stats", stats, "--stats-interval", "0", "--threads", "2"});
  ASSERT_TRUE(comes_up(*za)) << za->log();
  ASSERT_TRUE(comes_up(*zb)) << zb->log();

  // What `ip` shows of side a.
  const std::string addr = lab.in_a("ip -o addr show dev " + ia).out;
  EXPECT_THAT(addr, HasSubstr(lab.inner(1) + "/24"));
  const std::string link = lab.in_a("ip link show dev " + ia).out;
  EXPECT_THAT(link, HasSubstr("mtu 1380"));
  EXPECT_THAT(link, ::testing::ContainsRegex("[<,]UP[,>]"));
  const std::string routes = lab.in_a("ip route show dev " + ia).out;
  EXPECT_THAT(routes, HasSubstr(lab.inner(2)));
  EXPECT_THAT(routes, Not(HasSubstr(lab.under_net())));
  EXPECT_THAT(lab.in_a("ip route show " + lab.under_net()).out, Not(HasSubstr(ia)));
  EXPECT_EQ(slurp(marker), ia + "\n");

  EXPECT_TRUE(ping(lab, true, lab.inner(2))) << za->log() << zb->log();
  EXPECT_TRUE(ping(lab, false, lab.inner(1))) << za->log() << zb->log();

  // 4 MiB each way over one TCP connection, both started from each side in turn.
  const std::string helper = std::string(ZQ_SOURCE_DIR) + "/tests/cli/netns/run_tcp_both_ways.py";
  for (const bool a_serves : {true, false}) {
    SCOPED_TRACE(a_serves ? "a serves" : "b serves");
    const std::string server_ns = a_serves ? lab.ns_a() : lab.ns_b();
    const std::string server_ip = a_serves ? lab.inner(1) : lab.inner(2);
    Child server({"ip", "netns", "exec", server_ns, "/usr/bin/python3", helper, "serve", server_ip,
                  "5201", "4194304"},
                 lab.file(a_serves ? "serve-a.log" : "serve-b.log"));
    const std::string listening = "ss -Hltn sport = :5201";
    ASSERT_TRUE(eventually([&] {
      return !(a_serves ? lab.in_a(listening) : lab.in_b(listening)).out.empty();
    })) << server.log();
    const std::string send = "/usr/bin/python3 " + helper + " send " + server_ip + " 5201 4194304";
    const ShResult sent = a_serves ? lab.in_b(send) : lab.in_a(send);
    EXPECT_EQ(sent.status, 0) << sent.out;
    const auto served = server.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(*served, 0) << server.log();
  }

  // The stats writer runs until the device ends; interval 0 counts as one second.
  ASSERT_TRUE(eventually(
      [&] { return slurp(stats).find("\"iface\":\"" + ib + "\"") != std::string::npos; }));

  // a by SIGTERM, b (with its stats thread) by removing its socket file.
  za->signal(SIGTERM);
  expect_clean_stop(*za, ia);
  EXPECT_NE(lab.in_a("ip link show dev " + ia).status, 0);
  ASSERT_EQ(::unlink(socket_path(ib).c_str()), 0);
  expect_clean_stop(*zb, ib);
  EXPECT_NE(lab.in_b("ip link show dev " + ib).status, 0);
  // PreDown and PostDown never run, and nothing else touched the marker.
  EXPECT_EQ(slurp(marker), ia + "\n");
}

TEST_F(RunNetns, AgainstWireguardGoCarriesPingBothWays) {
  if (!exists("/usr/bin/wireguard-go") || !exists("/usr/bin/wg"))
    GTEST_SKIP() << "needs wireguard-go and wg";
  Lab lab("w");
  ASSERT_TRUE(lab.ok());
  const KeyPair a = new_keys();
  const KeyPair b = new_keys();
  const std::string ia = lab.iface("wa");
  const std::string ib = lab.iface("wb");
  // The extras a plain WireGuard peer does not speak, all off.
  const std::string ca =
      lab.write("a.conf", peer_config(a, b.pub, lab.inner(1) + "/24", lab.under(2) + ":51820",
                                      lab.inner(2) + "/32",
                                      "Obfuscation = off\nPadding = off\nPostQuantum = off"));
  auto za = lab.run_zq(lab.ns_a(), ia, ca);

  std::string wg_error;
  const auto wg = lab.run_wireguard_go(ib, b.priv, a.pub, wg_error);
  ASSERT_TRUE(wg_error.empty()) << wg_error;

  ASSERT_TRUE(comes_up(*za)) << za->log();
  EXPECT_TRUE(ping(lab, true, lab.inner(2))) << za->log() << wg->log();
  EXPECT_TRUE(ping(lab, false, lab.inner(1))) << za->log() << wg->log();

  za->signal(SIGTERM);
  expect_clean_stop(*za, ia);
  wg->signal(SIGTERM);
  wg->wait_exit();
}

// The underlay address of side a changes under a running tunnel. Once the host says so with the
// UAPI "roam" key, a sends b a fresh handshake from its new address at once, so b learns it and
// reaches a again without a waiting for any timer of its own.
TEST_F(RunNetns, RoamMovesThePeerToTheNewAddress) {
  Lab lab("m");
  ASSERT_TRUE(lab.ok());
  const KeyPair a = new_keys();
  const KeyPair b = new_keys();
  const std::string ia = lab.iface("ma");
  const std::string ib = lab.iface("mb");
  // Without inner frames no ledgers flow, so a sends nothing on its own after the ping: only
  // the roam can tell b of the new address within the next few seconds.
  const std::string quiet = "Obfuscation = off";
  const std::string ca =
      lab.write("a.conf", peer_config(a, b.pub, lab.inner(1) + "/24", lab.under(2) + ":51820",
                                      lab.inner(2) + "/32", quiet));
  const std::string cb =
      lab.write("b.conf", peer_config(b, a.pub, lab.inner(2) + "/24", lab.under(1) + ":51820",
                                      lab.inner(1) + "/32", quiet));
  auto za = lab.run_zq(lab.ns_a(), ia, ca);
  auto zb = lab.run_zq(lab.ns_b(), ib, cb);
  ASSERT_TRUE(comes_up(*za)) << za->log();
  ASSERT_TRUE(comes_up(*zb)) << zb->log();
  ASSERT_TRUE(ping(lab, true, lab.inner(2))) << za->log() << zb->log();

  // a moves from .1 to .3 on the same link (the old address goes first: removing a primary
  // address takes its secondaries with it); b still sends to .1, which the network now drops.
  ASSERT_EQ(lab.in_a("ip addr del " + lab.under(1) + "/24 dev " + lab.veth_a()).status, 0);
  ASSERT_EQ(lab.in_a("ip addr add " + lab.under(3) + "/24 dev " + lab.veth_a()).status, 0);
  ASSERT_EQ(lab.in_b("ip route add blackhole " + lab.under(1) + "/32").status, 0);

  const ShResult roam =
      sh("/usr/bin/python3 -c \"import socket,sys\n"
         "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
         "s.connect(sys.argv[1])\ns.sendall(b'set=1\\nroam=\\n\\n')\n"
         "print(s.recv(100).decode())\" " +
         socket_path(ia));
  EXPECT_THAT(roam.out, HasSubstr("errno=0")) << roam.out;
  // Within 3 s: without the fresh handshake, b would only hear of the new address from a's
  // next keepalive, 10 s after a last heard from b.
  EXPECT_TRUE(ping(lab, false, lab.inner(1), 3)) << za->log() << zb->log();
  const std::string log = za->log();
  EXPECT_THAT(log, HasSubstr("roam: link_changed"));
  EXPECT_THAT(log, HasSubstr("roam: peers_revived peers=1"));
  const std::string shown = lab.in_b(std::string(ZQ_BINARY) + " show " + ib).out;
  EXPECT_THAT(shown, HasSubstr(lab.under(3) + ":51820")) << shown;

  za->signal(SIGTERM);
  expect_clean_stop(*za, ia);
  zb->signal(SIGTERM);
  expect_clean_stop(*zb, ib);
}

// The device's 250 ms tick drives every tunnel's timers on a running tunnel: a persistent
// keepalive of 1 s leaves about once a second, and an initiation nobody answers is retried
// every 5 s (plus up to a third of a second of jitter).
TEST_F(RunNetns, LiveTickSendsKeepalivesAndRetriesHandshakes) {
  Lab lab("k");
  ASSERT_TRUE(lab.ok());
  const KeyPair a = new_keys();
  const KeyPair b = new_keys();
  const KeyPair ghost = new_keys();
  const std::string ia = lab.iface("ka");
  const std::string ib = lab.iface("kb");
  std::ostringstream conf_a;
  conf_a << "[Interface]\nPrivateKey = " << a.priv
         << "\nListenPort = 51820\nAddress = " << lab.inner(1)
         << "/24\n\n[Peer]\nPublicKey = " << b.pub << "\nEndpoint = " << lab.under(2)
         << ":51820\nAllowedIPs = " << lab.inner(2) << "/32\nPersistentKeepalive = 1\n\n[Peer]\n"
         << "PublicKey = " << ghost.pub << "\nEndpoint = " << lab.under(9)
         << ":51820\nAllowedIPs = " << lab.inner(9) << "/32\n";
  const std::string ca = lab.write("a.conf", conf_a.str());
  const std::string cb =
      lab.write("b.conf", peer_config(b, a.pub, lab.inner(2) + "/24", lab.under(1) + ":51820",
                                      lab.inner(1) + "/32", ""));
  auto za = lab.run_zq(lab.ns_a(), ia, ca);
  auto zb = lab.run_zq(lab.ns_b(), ib, cb);
  ASSERT_TRUE(comes_up(*za)) << za->log();
  ASSERT_TRUE(comes_up(*zb)) << zb->log();
  ASSERT_TRUE(ping(lab, true, lab.inner(2))) << za->log();

  const std::string b_hex = key_hex(b.pub);
  const std::string ghost_hex = key_hex(ghost.pub);
  ASSERT_EQ(b_hex.size(), 64u) << b_hex;
  const auto keepalives_before = dump_value(ia, b_hex, "tx_keepalives");
  ASSERT_TRUE(keepalives_before);
  EXPECT_EQ(dump_value(ia, ghost_hex, "handshake_inits_sent"), 0u);

  // A packet for the ghost starts its handshake; nobody ever answers.
  const auto start = std::chrono::steady_clock::now();
  (void)lab.in_a("ping -c 1 -w 1 " + lab.inner(9));
  std::this_thread::sleep_until(start + std::chrono::milliseconds(12500));
  const auto inits = dump_value(ia, ghost_hex, "handshake_inits_sent");
  const auto keepalives_after = dump_value(ia, b_hex, "tx_keepalives");
  ASSERT_TRUE(inits && keepalives_after);
  // At 0, about 5 and about 10 s; the next is due at 15 s at the earliest.
  EXPECT_EQ(*inits, 3u) << za->log();
  const uint64_t sent = *keepalives_after - *keepalives_before;
  EXPECT_GE(sent, 10u);
  EXPECT_LE(sent, 14u);

  za->signal(SIGTERM);
  expect_clean_stop(*za, ia);
  zb->signal(SIGTERM);
  expect_clean_stop(*zb, ib);
}

// Failures once the device exists close it before `zq run` exits 1; --mesh is refused only
// after the tunnel came up.
TEST_F(RunNetns, FailureAfterCreationLeavesNothingBehind) {
  Lab lab("f");
  ASSERT_TRUE(lab.ok());
  const KeyPair a = new_keys();
  const KeyPair b = new_keys();
  struct Case {
    std::string name;
    std::string extra_conf;
    std::vector<std::string> args;
    bool hold_port;
    std::string want_error;
    bool comes_up;
  };
  const std::vector<Case> cases = {
      {"preup", "PreUp = false", {}, false, "PreUp hook exited with", false},
      {"postup", "PostUp = false", {}, false, "PostUp hook exited with", false},
      {"port", "", {}, true, "over UAPI failed: uapi returned errno=98", false},
      {"mesh",
       "",
       {"--mesh", "/nonexistent"},
       false,
       "--mesh /nonexistent: this build has no mesh, rebuild with --features mesh",
       true},
      {"hop", "", {"--exit-route", a.pub + "@Exit"}, false, "unknown position \"Exit\"", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string iface = lab.iface("f" + std::to_string(n++));
    std::unique_ptr<Child> holder;
    if (c.hold_port) {
      holder = std::make_unique<Child>(
          std::vector<std::string>{"ip", "netns", "exec", lab.ns_a(), "/usr/bin/python3", "-c",
                                   "import socket,time\n"
                                   "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                   "s.bind(('0.0.0.0',51820))\nprint('bound',flush=True)\n"
                                   "time.sleep(120)"},
          lab.file(c.name + ".holder"));
      ASSERT_TRUE(eventually([&] { return holder->log().find("bound") != std::string::npos; }));
    }
    const std::string conf = lab.write(
        c.name + ".conf", peer_config(a, b.pub, lab.inner(1) + "/24", lab.under(2) + ":51820",
                                      lab.inner(2) + "/32", c.extra_conf));
    auto z = lab.run_zq(lab.ns_a(), iface, conf, c.args);
    const auto status = z->wait_exit();
    ASSERT_TRUE(status.has_value()) << z->log();
    EXPECT_EQ(*status, 1) << z->log();
    const std::string log = z->log();
    EXPECT_THAT(log, HasSubstr(c.want_error));
    EXPECT_THAT(log, HasSubstr("Device closed"));
    EXPECT_EQ(log.find("quantum is up") != std::string::npos, c.comes_up) << log;
    EXPECT_FALSE(exists(socket_path(iface)));
    EXPECT_NE(lab.in_a("ip link show dev " + iface).status, 0);
  }
}

}  // namespace
// Thousands of allowed networks become routes through one `ip -batch`, every one of them in.
TEST_F(RunNetns, ThousandsOfRoutesAllGoIn) {
  Lab lab("m");
  ASSERT_TRUE(lab.ok());
  const KeyPair a = new_keys();
  const KeyPair b = new_keys();
  const std::string ia = lab.iface("ma");
  std::string allowed = lab.inner(2) + "/32";
  for (int i = 0; i < 2000; ++i) {
    allowed += ", 172." + std::to_string(16 + i / 256) + "." + std::to_string(i % 256) + ".0/24";
  }
  const std::string ca = lab.write(
      "a.conf", peer_config(a, b.pub, lab.inner(1) + "/24", lab.under(2) + ":51820", allowed, ""));
  auto za = lab.run_zq(lab.ns_a(), ia, ca);
  ASSERT_TRUE(comes_up(*za)) << za->log();
  const std::string routes = lab.in_a("ip route show dev " + ia).out;
  EXPECT_EQ(std::count(routes.begin(), routes.end(), '\n'), 2000 + 2) << routes;
  EXPECT_THAT(routes, HasSubstr("172.23.207.0/24"));
  EXPECT_THAT(za->log(), Not(HasSubstr("WARN")));
  za->signal(SIGTERM);
  expect_clean_stop(*za, ia);
}

// SIGINT while start-up is still running ends it at the next step: nothing more is installed,
// no "up" line, and neither socket nor interface stays.
TEST_F(RunNetns, InterruptDuringStartUpStopsWithNothingLeft) {
  Lab lab("i");
  ASSERT_TRUE(lab.ok());
  const KeyPair a = new_keys();
  const KeyPair b = new_keys();
  const std::string ia = lab.iface("ia");
  // The hook interrupts zq (its parent) and gives the signal time to reach the device.
  const std::string ca =
      lab.write("a.conf", peer_config(a, b.pub, lab.inner(1) + "/24", lab.under(2) + ":51820",
                                      lab.inner(2) + "/32, 172.16.0.0/24",
                                      "PreUp = kill -INT $PPID; sleep 0.3"));
  auto za = lab.run_zq(lab.ns_a(), ia, ca);
  expect_clean_stop(*za, ia);
  const std::string log = za->log();
  EXPECT_THAT(log, HasSubstr("stopped during start-up"));
  EXPECT_THAT(log, Not(HasSubstr("quantum is up")));
  EXPECT_THAT(log, Not(HasSubstr("address assigned")));
  EXPECT_NE(lab.in_a("ip link show dev " + ia).status, 0);
}

}  // namespace zq::cli
