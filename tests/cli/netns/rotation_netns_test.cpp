// Port rotation between real `zq run` processes in two namespaces: a pair that rotates (a
// scheduled move while ping runs, then a rescue when a firewall drops the port in use), and
// peers that do not rotate (wireguard-go with the extras off, and a zq peer that is not ready),
// which keep their home port and never get a port barred.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/run_lab.h"

namespace zq::cli {
namespace {

using test_support::Child;
using test_support::comes_up;
using test_support::dump_text;
using test_support::dump_value;
using test_support::eventually;
using test_support::exists;
using test_support::key_hex;
using test_support::KeyPair;
using test_support::Lab;
using test_support::new_keys;
using test_support::sh;
using test_support::uapi_set;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class RotationNetns : public test_support::NetnsRunTest {
 protected:
  void SetUp() override {
    NetnsRunTest::SetUp();
    if (IsSkipped()) return;
    if (sh("command -v nft").status != 0) GTEST_SKIP() << "needs nft";
  }
};

std::string config(const KeyPair& self, const std::string& peer_pub, const std::string& address,
                   const std::string& iface_extra, const std::string& endpoint,
                   const std::string& allowed) {
  return test_support::peer_config(self, peer_pub, address, endpoint, allowed, iface_extra);
}

// The "rotation move" lines of a log with the given reason.
size_t moves(const std::string& log, const std::string& reason) {
  size_t n = 0;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.find("rotation move") != std::string::npos &&
        line.find("reason=" + reason) != std::string::npos)
      ++n;
  return n;
}

// icmp_seq numbers a ping printed replies for.
std::set<int> replies(const std::string& ping_out) {
  std::set<int> seqs;
  static const std::regex re("icmp_seq=([0-9]+)");
  for (auto it = std::sregex_iterator(ping_out.begin(), ping_out.end(), re);
       it != std::sregex_iterator(); ++it)
    seqs.insert(std::stoi((*it)[1]));
  return seqs;
}

// Replies missing between the first and the last one seen.
int missing(const std::set<int>& seqs) {
  if (seqs.empty()) return 0;
  return (*seqs.rbegin() - *seqs.begin() + 1) - static_cast<int>(seqs.size());
}

// Remote ports of the connected UDP sockets in A's namespace that lead to `address`.
std::set<uint64_t> connected_ports(const Lab& lab, const std::string& address) {
  std::set<uint64_t> ports;
  std::istringstream lines(lab.in_a("ss -u -n -H").out);
  std::string line;
  const std::string key = address + ":";
  while (std::getline(lines, line)) {
    const auto at = line.find(key);
    if (at != std::string::npos) ports.insert(std::stoull(line.substr(at + key.size())));
  }
  return ports;
}

bool in_b_set(uint64_t port) { return port == 51820 || (port >= 51830 && port <= 51839); }

// The good ports of a dial memory text ("v2;good:443@D+80@D;bad:...").
std::set<uint64_t> memory_list(const std::string& text, const std::string& name) {
  std::set<uint64_t> ports;
  const auto at = text.find(name + ":");
  if (at == std::string::npos) return ports;
  const auto end = text.find(';', at);
  std::istringstream items(text.substr(at + name.size() + 1, end - at - name.size() - 1));
  std::string item;
  while (std::getline(items, item, '+'))
    if (!item.empty()) ports.insert(std::stoull(item.substr(0, item.find('@'))));
  return ports;
}

// `zq run` on both ends, both rotating: B listens on 51820 and advertises 51830-51839, A dials
// B's 51820 with the device interval `interval_s`. Interfaces are named after `side`.
struct RotatingPair {
  std::string ia, ib, b_hex;
  std::unique_ptr<Child> za, zb;
};
void start_rotating_pair(Lab& lab, const std::string& side, int interval_s, RotatingPair& p) {
  const KeyPair a = new_keys();
  const KeyPair b = new_keys();
  p.ia = lab.iface(side + "a");
  p.ib = lab.iface(side + "b");
  p.b_hex = key_hex(b.pub);
  const std::string extras = "Obfuscation = auto\nRotationReady = true\n";
  const std::string cb = lab.write(
      "b.conf", config(b, a.pub, lab.inner(2) + "/24",
                       extras + "Ports = 51820, 51830-51839\nAdvertisedPorts = 51830-51839\n", "",
                       lab.inner(1) + "/32"));
  const std::string ca = lab.write(
      "a.conf", config(a, b.pub, lab.inner(1) + "/24",
                       extras + "PortRotationInterval = " + std::to_string(interval_s) + "\n",
                       lab.under(2) + ":51820", lab.inner(2) + "/32"));
  p.zb = lab.run_zq(lab.ns_b(), p.ib, cb);
  ASSERT_TRUE(comes_up(*p.zb)) << p.zb->log();
  p.za = lab.run_zq(lab.ns_a(), p.ia, ca);
  ASSERT_TRUE(comes_up(*p.za)) << p.za->log();
  for (const std::string& i : {p.ia, p.ib})
    ASSERT_THAT(uapi_set(i, "rotation_ladder=true\n"), HasSubstr("errno=0"));
}

TEST_F(RotationNetns, APairMovesOnScheduleKeepsPingAndRescuesAPortTheFirewallDrops) {
  Lab lab("ro");
  ASSERT_TRUE(lab.ok());
  RotatingPair pair;
  ASSERT_NO_FATAL_FAILURE(start_rotating_pair(lab, "r", 120, pair));
  const std::string& ia = pair.ia;
  const std::string& b_hex = pair.b_hex;
  auto& za = pair.za;
  auto& zb = pair.zb;
  ASSERT_EQ(lab.in_a("ping -c 1 -w 10 " + lab.inner(2)).status, 0) << za->log() << zb->log();
  // Ping runs through the whole scenario; its replies are counted by sequence number.
  const std::string ping_log = lab.file("ping.log");
  Child ping({"ip", "netns", "exec", lab.ns_a(), "ping", "-i", "0.5", "-W", "1", lab.inner(2)},
             ping_log);

  // T = 120 s: the first move is scheduled within 180 s.
  ASSERT_TRUE(eventually([&] { return moves(za->log(), "promote") >= 1; }, 190s))
      << za->log() << zb->log();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(dump_value(ia, b_hex, "rotations_ok"), 1u) << za->log();
  EXPECT_EQ(dump_value(ia, b_hex, "on_home_port"), 0u);
  const auto port = dump_value(ia, b_hex, "active_remote_port");
  ASSERT_TRUE(port);
  EXPECT_GE(*port, 51830u);
  EXPECT_LE(*port, 51839u);
  const std::string moved_ping = test_support::read_file(ping_log);
  EXPECT_LE(missing(replies(moved_ping)), 1) << moved_ping;

  // The firewall in B's namespace drops A's datagrams to the port in use, and B's own from it
  // (B's handshake retries would otherwise reach A, which would keep answering them and never
  // miss a handshake of its own): a rescue dials another port of B's set.
  const size_t dials_before = moves(za->log(), "dial");
  const std::string dropped = std::to_string(*port);
  ASSERT_EQ(lab.in_b("nft add table inet zqrot").status, 0);
  ASSERT_EQ(lab.in_b("nft 'add chain inet zqrot in { type filter hook input priority 0; }'").status,
            0);
  ASSERT_EQ(
      lab.in_b("nft 'add chain inet zqrot out { type filter hook output priority 0; }'").status, 0);
  ASSERT_EQ(lab.in_b("nft add rule inet zqrot in ip saddr " + lab.under(1) + " udp dport " +
                     dropped + " drop")
                .status,
            0);
  ASSERT_EQ(lab.in_b("nft add rule inet zqrot out ip daddr " + lab.under(1) + " udp sport " +
                     dropped + " drop")
                .status,
            0);
  EXPECT_TRUE(eventually([&] { return moves(za->log(), "dial") > dials_before; }, 45s))
      << za->log();
  EXPECT_EQ(lab.in_a("ping -c 1 -w 20 " + lab.inner(2)).status, 0) << za->log() << zb->log();
  // The session runs on a flow connected to another port of B's set.
  const std::set<uint64_t> flows = connected_ports(lab, lab.under(2));
  bool elsewhere = false;
  for (uint64_t p : flows) elsewhere = elsewhere || (p != *port && in_b_set(p));
  EXPECT_TRUE(elsewhere) << lab.in_a("ss -u -n -a").out << za->log();
  // A fresh port that carried the session is remembered as good; when the first rung redialed
  // the dropped port and the home port answered in rung 2, the dropped port is barred instead.
  const std::string memory = dump_text(ia, "", "dial_memory").value_or("");
  std::set<uint64_t> good = memory_list(memory, "good");
  good.erase(*port);
  bool remembered = memory_list(memory, "bad").count(*port) > 0;
  for (uint64_t p : good) remembered = remembered || (in_b_set(p) && p != 51820);
  EXPECT_TRUE(remembered) << memory << za->log();

  ping.signal(SIGINT);
  ping.wait_exit();
  za->signal(SIGTERM);
  za->wait_exit();
  zb->signal(SIGTERM);
  zb->wait_exit();
}

// The port of the first "rotation move" line with the given reason and rung, or 0.
uint64_t moved_to(const std::string& log, const std::string& reason, int rung) {
  static const std::regex re(
      "rotation move reason=([a-z]+) on_home=[a-z]+ rung=([0-9]+) port=([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
       ++it)
    if ((*it)[1] == reason && std::stoi((*it)[2]) == rung) return std::stoull((*it)[3]);
  return 0;
}

// The port of the last such line, or 0.
uint64_t moved_to_last(const std::string& log, const std::string& reason, int rung) {
  uint64_t port = 0;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (const uint64_t p = moved_to(line, reason, rung)) port = p;
  return port;
}

// The home port is blocked, and so is the fresh port the first rescue dials: its rung 2 falls
// back to the blocked home port, and a second rescue must dial another port of B's set.
TEST_F(RotationNetns, ARescueWhoseFallbackIsBlockedDialsAgainAndTheSessionComesBack) {
  Lab lab("45");
  ASSERT_TRUE(lab.ok());
  RotatingPair pair;
  ASSERT_NO_FATAL_FAILURE(start_rotating_pair(lab, "45", 3600, pair));
  const std::string& ia = pair.ia;
  const std::string& b_hex = pair.b_hex;
  auto& za = pair.za;
  auto& zb = pair.zb;
  ASSERT_EQ(lab.in_a("ping -c 1 -w 10 " + lab.inner(2)).status, 0) << za->log() << zb->log();
  EXPECT_EQ(dump_value(ia, b_hex, "on_home_port"), 1u);

  // B's firewall drops A's datagrams to the blocked ports and its own answers from them. At
  // first every port of B is blocked, so that the first rescue's fresh port is blocked before
  // it is dialed; once that rescue is back on the home port, only home and that port stay so.
  const auto block = [&](const std::string& ports) {
    const std::string under_a = lab.under(1);
    return lab.in_b("nft flush chain inet zq45 in").status == 0 &&
           lab.in_b("nft flush chain inet zq45 out").status == 0 &&
           lab.in_b("nft add rule inet zq45 in ip saddr " + under_a + " udp dport '{ " + ports +
                    " }' drop")
                   .status == 0 &&
           lab.in_b("nft add rule inet zq45 out ip daddr " + under_a + " udp sport '{ " + ports +
                    " }' drop")
                   .status == 0;
  };
  ASSERT_EQ(lab.in_b("nft add table inet zq45").status, 0);
  ASSERT_EQ(lab.in_b("nft 'add chain inet zq45 in { type filter hook input priority 0; }'").status,
            0);
  ASSERT_EQ(
      lab.in_b("nft 'add chain inet zq45 out { type filter hook output priority 0; }'").status, 0);
  ASSERT_TRUE(block("51820, 51830-51839"));
  Child ping({"ip", "netns", "exec", lab.ns_a(), "ping", "-i", "0.5", "-W", "1", lab.inner(2)},
             lab.file("ping.log"));
  uint64_t first = 0;
  ASSERT_TRUE(eventually(
      [&] {
        first = moved_to(za->log(), "dial", 1);
        return first != 0 && dump_value(ia, b_hex, "dial_rung") == 2u;
      },
      60s))
      << za->log();
  EXPECT_GE(first, 51830u);
  EXPECT_LE(first, 51839u);
  EXPECT_EQ(moved_to(za->log(), "rung", 2), 51820u) << za->log();
  const auto fallback_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(block("51820, " + std::to_string(first)));

  // Within a minute the next rescue has dialed another port and the session is back there, on
  // a flow connected to it.
  EXPECT_TRUE(eventually(
      [&] {
        return dump_value(ia, b_hex, "rotation_rescues").value_or(0) >= 1 &&
               dump_value(ia, b_hex, "on_home_port") == 0u;
      },
      65s))
      << za->log();
  const uint64_t second = moved_to_last(za->log(), "dial", 1);
  EXPECT_NE(second, first);
  EXPECT_TRUE(in_b_set(second)) << second;
  EXPECT_EQ(connected_ports(lab, lab.under(2)).count(second), 1u) << lab.in_a("ss -u -n -a").out;
  // Rescues come 30 s apart, and the second leaves the port that failed out of its draw.
  EXPECT_LE(std::chrono::steady_clock::now() - fallback_at, 65s);
  EXPECT_EQ(lab.in_a("ping -c 3 -i 0.3 -w 10 " + lab.inner(2)).status, 0) << za->log();
  EXPECT_EQ(dump_text(ia, b_hex, "rotation_state"), std::string("settled"));
  EXPECT_THAT(za->log(), HasSubstr("rotation rescue rescues=1"));

  lab.in_b("nft delete table inet zq45");
  ping.signal(SIGINT);
  ping.wait_exit();
  za->signal(SIGTERM);
  za->wait_exit();
  zb->signal(SIGTERM);
  zb->wait_exit();
}

TEST_F(RotationNetns, APlainPeerStaysHomeAndARescueFallsBackWithoutBarringAPort) {
  if (!exists("/usr/bin/wireguard-go") || !exists("/usr/bin/wg"))
    GTEST_SKIP() << "needs wireguard-go and wg";
  Lab lab("rw");
  ASSERT_TRUE(lab.ok());
  const KeyPair a = new_keys();
  const KeyPair b = new_keys();
  const std::string ia = lab.iface("wa");
  const std::string ib = lab.iface("wb");
  const std::string ca =
      lab.write("a.conf", config(a, b.pub, lab.inner(1) + "/24",
                                 "Obfuscation = off\nPadding = off\nPostQuantum = off\n"
                                 "PortRotationInterval = 120\n",
                                 lab.under(2) + ":51820", lab.inner(2) + "/32"));
  auto za = lab.run_zq(lab.ns_a(), ia, ca);
  std::string wg_error;
  const auto wg = lab.run_wireguard_go(ib, b.priv, a.pub, wg_error);
  ASSERT_TRUE(wg_error.empty()) << wg_error;
  ASSERT_TRUE(comes_up(*za)) << za->log();
  ASSERT_THAT(uapi_set(ia, "rotation_ladder=true\n"), HasSubstr("errno=0"));

  const std::string b_hex = key_hex(b.pub);
  ASSERT_EQ(lab.in_a("ping -c 5 -i 0.3 -w 10 " + lab.inner(2)).status, 0) << za->log();
  EXPECT_TRUE(eventually(
      [&] { return dump_text(ia, b_hex, "rotation_state") == std::string("off:plain"); }, 5s))
      << dump_text(ia, b_hex, "rotation_state").value_or("(none)");
  EXPECT_EQ(dump_value(ia, b_hex, "on_home_port"), 1u);
  // Only the listeners: no connected (flow) socket was ever opened.
  EXPECT_EQ(lab.in_a("ss -u -n -H").out, "") << lab.in_a("ss -u -a -n").out;
  EXPECT_EQ(moves(za->log(), "dial") + moves(za->log(), "promote"), 0u) << za->log();

  // The stock peer's port is blocked: the rescue dials go unanswered and fall back to the home
  // port in rung 2; once the block is lifted the session returns there.
  Child ping({"ip", "netns", "exec", lab.ns_a(), "ping", "-i", "0.5", "-W", "1", lab.inner(2)},
             lab.file("ping.log"));
  ASSERT_EQ(lab.in_b("nft add table inet zqrot").status, 0);
  ASSERT_EQ(lab.in_b("nft 'add chain inet zqrot in { type filter hook input priority 0; }'").status,
            0);
  ASSERT_EQ(
      lab.in_b("nft 'add chain inet zqrot out { type filter hook output priority 0; }'").status, 0);
  // Both ways: the stock peer's own retries must not reach A either, or A would keep answering
  // them and never miss a handshake of its own.
  ASSERT_EQ(lab.in_b("nft add rule inet zqrot in udp dport 51820 drop").status, 0);
  ASSERT_EQ(lab.in_b("nft add rule inet zqrot out udp sport 51820 drop").status, 0);
  EXPECT_TRUE(eventually(
      [&] {
        const std::string log = za->log();
        return moves(log, "dial") >= 1 && log.find("reason=rung on_home=true") != std::string::npos;
      },
      60s))
      << za->log();
  ASSERT_EQ(lab.in_b("nft delete table inet zqrot").status, 0);
  EXPECT_EQ(lab.in_a("ping -c 1 -w 30 " + lab.inner(2)).status, 0) << za->log() << wg->log();
  const std::string memory = dump_text(ia, "", "dial_memory").value_or("");
  EXPECT_TRUE(memory_list(memory, "bad").empty()) << memory;
  EXPECT_EQ(dump_value(ia, b_hex, "active_remote_port"), 51820u);

  ping.signal(SIGINT);
  ping.wait_exit();
  za->signal(SIGTERM);
  za->wait_exit();
  wg->signal(SIGTERM);
  wg->wait_exit();
}

TEST_F(RotationNetns, AZqPeerThatIsNotReadyIsNeverMovedOffItsPort) {
  Lab lab("rn");
  ASSERT_TRUE(lab.ok());
  const KeyPair a = new_keys();
  const KeyPair b = new_keys();
  const std::string ia = lab.iface("na");
  const std::string ib = lab.iface("nb");
  const std::string cb = lab.write(
      "b.conf", config(b, a.pub, lab.inner(2) + "/24",
                       "Obfuscation = auto\nRotationReady = false\n", "", lab.inner(1) + "/32"));
  const std::string ca = lab.write(
      "a.conf", config(a, b.pub, lab.inner(1) + "/24",
                       "Obfuscation = auto\nRotationReady = true\nPortRotationInterval = 120\n",
                       lab.under(2) + ":51820", lab.inner(2) + "/32"));
  auto zb = lab.run_zq(lab.ns_b(), ib, cb);
  ASSERT_TRUE(comes_up(*zb)) << zb->log();
  auto za = lab.run_zq(lab.ns_a(), ia, ca);
  ASSERT_TRUE(comes_up(*za)) << za->log();
  // A rotates; B neither rotates nor says it can.
  ASSERT_THAT(uapi_set(ia, "rotation_ladder=true\n"), HasSubstr("errno=0"));
  ASSERT_THAT(uapi_set(ib, "rotation_ladder=false\n"), HasSubstr("errno=0"));
  const std::string b_hex = key_hex(b.pub);
  ASSERT_EQ(lab.in_a("ping -c 10 -i 0.3 -w 10 " + lab.inner(2)).status, 0) << za->log();
  EXPECT_TRUE(eventually(
      [&] { return dump_text(ia, b_hex, "rotation_state") == std::string("off:exit_not_ready"); },
      5s))
      << dump_text(ia, b_hex, "rotation_state").value_or("(none)") << za->log();
  EXPECT_EQ(dump_value(ia, b_hex, "on_home_port"), 1u);
  EXPECT_EQ(dump_value(ia, b_hex, "rotations_ok"), 0u);
  EXPECT_THAT(za->log(), Not(HasSubstr("rotation move")));
  EXPECT_EQ(lab.in_a("ss -u -n -H").out, "");

  za->signal(SIGTERM);
  za->wait_exit();
  zb->signal(SIGTERM);
  zb->wait_exit();
}

}  // namespace
}  // namespace zq::cli
