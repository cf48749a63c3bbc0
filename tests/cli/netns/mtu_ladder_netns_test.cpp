// The MTU ladder of a real `zq run` against a real path limit: two tunnels in network namespaces
// joined by veth, a request with `zq set <iface> mtu_ladder=1420` on side a, and the result read
// from a's UAPI dump. The limits are black holes without any ICMP: an nftables rule in b's
// namespace that drops UDP datagrams above 1400 bytes of IP packet, and then, instead of it, a
// veth whose b end has MTU 1400 while a's end keeps 1500. Against wireguard-go, which answers no
// challenge frames, the ladder is unavailable. Every namespace, link, process and file a test
// makes carries its own name and the process id and is removed when the test ends, also when an
// assertion fails half-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "support/run_helpers.h"
#include "support/run_lab.h"
#include "uapi/client.h"

namespace zq::cli {
namespace {

using test_support::Child;
using test_support::comes_up;
using test_support::eventually;
using test_support::exists;
using test_support::KeyPair;
using test_support::Lab;
using test_support::new_keys;
using test_support::sh;
using test_support::ShResult;
using ::testing::HasSubstr;

class MtuLadderNetns : public test_support::NetnsRunTest {};

std::string zq_config(const KeyPair& self, const std::string& peer_pub, const std::string& address,
                      const std::string& endpoint, const std::string& allowed,
                      const std::string& extra) {
  return test_support::peer_config(self, peer_pub, address, endpoint, allowed,
                                   "MTU = 1420\n" + extra);
}

// What a's dump says of its one peer's ladder ("" without the line or the peer).
std::string ladder_of(const std::string& iface) {
  auto dev = uapi::uapi_get(uapi::uapi_socket_dir(), iface);
  if (!dev || dev->peers.empty() || !dev->peers.front().mtu_ladder) return "";
  return *dev->peers.front().mtu_ladder;
}

// Asks a for a run from `value` and waits for its verdict.
std::string ladder_run(const Lab& lab, const std::string& iface, const std::string& value) {
  const ShResult set = lab.in_a(std::string(ZQ_BINARY) + " set " + iface + " mtu_ladder=" + value);
  EXPECT_EQ(set.status, 0) << set.out;
  std::string word;
  // Thirty probes a quarter second apart, then the wait for the last answers.
  eventually(
      [&] {
        word = ladder_of(iface);
        return !word.empty() && word != "running" && word != "waiting";
      },
      std::chrono::seconds(30));
  return word;
}

const char* kExtras = "Obfuscation = auto\nRotationReady = true\nPadding = off";

TEST_F(MtuLadderNetns, FindsAnUnansweringLimitFromAFilterAndFromAnMtuMismatch) {
  Lab lab("lr");
  ASSERT_TRUE(lab.ok());
  const KeyPair a = new_keys();
  const KeyPair b = new_keys();
  const std::string ia = lab.iface("lra");
  const std::string ib = lab.iface("lrb");
  const auto za = lab.run_zq(
      lab.ns_a(), ia,
      lab.write("a.conf", zq_config(a, b.pub, lab.inner(1) + "/24", lab.under(2) + ":51820",
                                    lab.inner(2) + "/32", kExtras)));
  const auto zb = lab.run_zq(
      lab.ns_b(), ib,
      lab.write("b.conf", zq_config(b, a.pub, lab.inner(2) + "/24", lab.under(1) + ":51820",
                                    lab.inner(1) + "/32", kExtras)));
  ASSERT_TRUE(comes_up(*za)) << za->log();
  ASSERT_TRUE(comes_up(*zb)) << zb->log();
  // A session first: the ladder travels inside it.
  ASSERT_EQ(lab.in_a("ping -c 1 -w 20 " + lab.inner(2)).status, 0) << za->log() << zb->log();
  EXPECT_EQ(ladder_of(ia), "") << "no line before any request";

  // Nothing in the way: every size comes back.
  EXPECT_EQ(ladder_run(lab, ia, "1420"), "nolimit") << za->log();

  // A black hole for IP packets above 1400 bytes. A rung of size S travels as a data message of
  // S + 32 bytes inside 28 bytes of IPv4 and UDP header: 1340 fits, 1360 does not.
  const std::string table = "zqladder";
  ASSERT_EQ(lab.in_b("nft add table inet " + table).status, 0);
  ASSERT_EQ(lab.in_b("nft add chain inet " + table +
                     " in '{ type filter hook input priority 0; policy accept; }'")
                .status,
            0);
  ASSERT_EQ(lab.in_b("nft add rule inet " + table + " in meta l4proto udp ip length '>' 1400 drop")
                .status,
            0);
  EXPECT_EQ(ladder_run(lab, ia, "1420"), "limited:1340") << za->log();
  EXPECT_EQ(lab.in_a(std::string(ZQ_BINARY) + " show " + ia).status, 0);

  // The same limit from an MTU mismatch instead: b's end of the veth takes 1400, a's keeps 1500,
  // and the larger frames are dropped without a word.
  ASSERT_EQ(lab.in_b("nft delete table inet " + table).status, 0);
  ASSERT_EQ(lab.in_b("ip link set " + lab.veth_b() + " mtu 1400").status, 0);
  EXPECT_EQ(ladder_run(lab, ia, "1420"), "limited:1340") << za->log();

  za->signal(SIGTERM);
  zb->signal(SIGTERM);
  EXPECT_EQ(za->wait_exit(), 0);
  EXPECT_EQ(zb->wait_exit(), 0);
}

TEST_F(MtuLadderNetns, AgainstWireguardGoTheLadderIsUnavailable) {
  if (!exists("/usr/bin/wireguard-go") || !exists("/usr/bin/wg"))
    GTEST_SKIP() << "needs wireguard-go and wg";
  Lab lab("lw");
  ASSERT_TRUE(lab.ok());
  const KeyPair a = new_keys();
  const KeyPair b = new_keys();
  const std::string ia = lab.iface("lwa");
  const std::string ib = lab.iface("lwb");
  const auto za = lab.run_zq(
      lab.ns_a(), ia,
      lab.write("a.conf", zq_config(a, b.pub, lab.inner(1) + "/24", lab.under(2) + ":51820",
                                    lab.inner(2) + "/32",
                                    "Obfuscation = off\nPadding = off\nPostQuantum = off")));
  std::string wg_error;
  const auto wg = lab.run_wireguard_go(ib, b.priv, a.pub, wg_error, 1420);
  ASSERT_TRUE(wg_error.empty()) << wg_error;
  ASSERT_TRUE(comes_up(*za)) << za->log();
  ASSERT_EQ(lab.in_a("ping -c 1 -w 20 " + lab.inner(2)).status, 0) << za->log() << wg->log();

  const ShResult ok = lab.in_a(std::string(ZQ_BINARY) + " set " + ia + " mtu_ladder=1420");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ladder_of(ia), "unavailable");

  // Below the floor: refused with errno 22, and the peer's ladder stays as it was.
  const ShResult low = lab.in_a(std::string(ZQ_BINARY) + " set " + ia + " mtu_ladder=1279");
  EXPECT_NE(low.status, 0);
  EXPECT_THAT(low.out, HasSubstr("errno=22")) << low.out;
  auto refused = uapi::uapi_set(uapi::uapi_socket_dir(), ia, {"mtu_ladder=1279"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().errno_value(), 22);
  EXPECT_EQ(ladder_of(ia), "unavailable");

  za->signal(SIGTERM);
  EXPECT_EQ(za->wait_exit(), 0);
  wg->signal(SIGTERM);
  wg->wait_exit();
}

}  // namespace
}  // namespace zq::cli
