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

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_helpers.h"
#include "uapi/client.h"

namespace zq::cli {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
using test_support::Child;
using test_support::eventually;
using test_support::exists;
using test_support::KeyPair;
using test_support::new_keys;
using test_support::sh;
using test_support::ShResult;
using test_support::socket_path;

// Namespaces "zql<tag>a<pid>" and "...b<pid>" joined by a veth, 192.168.<n>.1 in a and .2 in b,
// tunnel addresses 10.<n>.0.1 and .2; a temporary directory for configurations and logs.
class LadderLab {
 public:
  explicit LadderLab(const std::string& tag) {
    const auto pid = static_cast<unsigned>(::getpid());
    const std::string suffix = std::to_string(pid);
    net_ = 20 + static_cast<int>((pid + tag.size() * 53 + 7) % 200);
    ns_a_ = "zql" + tag + "a" + suffix;
    ns_b_ = "zql" + tag + "b" + suffix;
    va_ = "zql" + tag + "va" + suffix.substr(0, 6);
    vb_ = "zql" + tag + "vb" + suffix.substr(0, 6);
    suffix_ = tag + suffix;
    char tmpl[] = "/tmp/zq-ladder-netns-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ok_ = sh("ip netns add " + ns_a_).status == 0 && sh("ip netns add " + ns_b_).status == 0 &&
          sh("ip link add " + va_ + " netns " + ns_a_ + " type veth peer name " + vb_ + " netns " +
             ns_b_)
                  .status == 0 &&
          in_a("ip addr add " + under(1) + "/24 dev " + va_).status == 0 &&
          in_b("ip addr add " + under(2) + "/24 dev " + vb_).status == 0 &&
          in_a("ip link set " + va_ + " up").status == 0 &&
          in_b("ip link set " + vb_ + " up").status == 0 && in_a("ip link set lo up").status == 0 &&
          in_b("ip link set lo up").status == 0;
  }
  ~LadderLab() {
    children_.clear();  // processes first, then what they ran in
    for (const auto& s : sockets_) ::unlink(s.c_str());
    sh("ip netns del " + ns_a_);
    sh("ip netns del " + ns_b_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool ok() const { return ok_; }
  const std::string& ns_a() const { return ns_a_; }
  const std::string& ns_b() const { return ns_b_; }
  const std::string& veth_b() const { return vb_; }
  std::string iface(const std::string& side) const { return "zql" + side + suffix_; }
  std::string under(int host) const {
    return "192.168." + std::to_string(net_) + "." + std::to_string(host);
  }
  std::string inner(int host) const {
    return "10." + std::to_string(net_) + ".0." + std::to_string(host);
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  ShResult in_a(const std::string& c) const { return sh("ip netns exec " + ns_a_ + " " + c); }
  ShResult in_b(const std::string& c) const { return sh("ip netns exec " + ns_b_ + " " + c); }

  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name)) << text;
    return file(name);
  }
  void remove_at_end(const std::string& path) { sockets_.push_back(path); }

  Child& run_zq(const std::string& ns, const std::string& iface, const std::string& config) {
    sockets_.push_back(socket_path(iface));
    children_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", ns, ZQ_BINARY, "run", "--iface", iface,
                                 "--config", config},
        file(iface + ".log")));
    return *children_.back();
  }
  Child& spawn(const std::vector<std::string>& argv, const std::string& log) {
    children_.push_back(std::make_unique<Child>(argv, file(log)));
    return *children_.back();
  }

 private:
  int net_ = 0;
  std::string ns_a_, ns_b_, va_, vb_, suffix_, dir_;
  std::vector<std::string> sockets_;
  std::vector<std::unique_ptr<Child>> children_;
  bool ok_ = false;
};

class MtuLadderNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN";
    if (!exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  }
};

std::string zq_config(const KeyPair& self, const std::string& peer_pub, const std::string& address,
                      const std::string& endpoint, const std::string& allowed,
                      const std::string& extra) {
  std::ostringstream c;
  c << "[Interface]\nPrivateKey = " << self.priv << "\nListenPort = 51820\nAddress = " << address
    << "\nMTU = 1420\n"
    << extra << "\n[Peer]\nPublicKey = " << peer_pub << "\nEndpoint = " << endpoint
    << "\nAllowedIPs = " << allowed << "\n";
  return c.str();
}

// What a's dump says of its one peer's ladder ("" without the line or the peer).
std::string ladder_of(const std::string& iface) {
  auto dev = uapi::uapi_get(uapi::uapi_socket_dir(), iface);
  if (!dev || dev->peers.empty() || !dev->peers.front().mtu_ladder) return "";
  return *dev->peers.front().mtu_ladder;
}

// Asks a for a run from `value` and waits for its verdict.
std::string ladder_run(const LadderLab& lab, const std::string& iface, const std::string& value) {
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
  LadderLab lab("r");
  ASSERT_TRUE(lab.ok());
  const KeyPair a = new_keys();
  const KeyPair b = new_keys();
  const std::string ia = lab.iface("a");
  const std::string ib = lab.iface("b");
  Child& za = lab.run_zq(
      lab.ns_a(), ia,
      lab.write("a.conf", zq_config(a, b.pub, lab.inner(1) + "/24", lab.under(2) + ":51820",
                                    lab.inner(2) + "/32", kExtras)));
  Child& zb = lab.run_zq(
      lab.ns_b(), ib,
      lab.write("b.conf", zq_config(b, a.pub, lab.inner(2) + "/24", lab.under(1) + ":51820",
                                    lab.inner(1) + "/32", kExtras)));
  ASSERT_TRUE(eventually([&] { return za.log().find("quantum is up") != std::string::npos; }))
      << za.log();
  ASSERT_TRUE(eventually([&] { return zb.log().find("quantum is up") != std::string::npos; }))
      << zb.log();
  // A session first: the ladder travels inside it.
  ASSERT_EQ(lab.in_a("ping -c 1 -w 20 " + lab.inner(2)).status, 0) << za.log() << zb.log();
  EXPECT_EQ(ladder_of(ia), "") << "no line before any request";

  // Nothing in the way: every size comes back.
  EXPECT_EQ(ladder_run(lab, ia, "1420"), "nolimit") << za.log();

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
  EXPECT_EQ(ladder_run(lab, ia, "1420"), "limited:1340") << za.log();
  EXPECT_EQ(lab.in_a(std::string(ZQ_BINARY) + " show " + ia).status, 0);

  // The same limit from an MTU mismatch instead: b's end of the veth takes 1400, a's keeps 1500,
  // and the larger frames are dropped without a word.
  ASSERT_EQ(lab.in_b("nft delete table inet " + table).status, 0);
  ASSERT_EQ(lab.in_b("ip link set " + lab.veth_b() + " mtu 1400").status, 0);
  EXPECT_EQ(ladder_run(lab, ia, "1420"), "limited:1340") << za.log();

  za.signal(SIGTERM);
  zb.signal(SIGTERM);
  EXPECT_EQ(za.wait_exit(), 0);
  EXPECT_EQ(zb.wait_exit(), 0);
}

TEST_F(MtuLadderNetns, AgainstWireguardGoTheLadderIsUnavailable) {
  if (!exists("/usr/bin/wireguard-go") || !exists("/usr/bin/wg"))
    GTEST_SKIP() << "needs wireguard-go and wg";
  LadderLab lab("w");
  ASSERT_TRUE(lab.ok());
  const KeyPair a = new_keys();
  const KeyPair b = new_keys();
  const std::string ia = lab.iface("a");
  const std::string ib = lab.iface("b");
  Child& za = lab.run_zq(
      lab.ns_a(), ia,
      lab.write("a.conf", zq_config(a, b.pub, lab.inner(1) + "/24", lab.under(2) + ":51820",
                                    lab.inner(2) + "/32",
                                    "Obfuscation = off\nPadding = off\nPostQuantum = off")));
  lab.remove_at_end("/var/run/wireguard/" + ib + ".sock");
  Child& wg = lab.spawn({"ip", "netns", "exec", lab.ns_b(), "/usr/bin/wireguard-go", "-f", ib},
                        "wireguard-go.log");
  ASSERT_TRUE(eventually([&] { return lab.in_b("ip link show dev " + ib).status == 0; }))
      << wg.log();
  ASSERT_TRUE(eventually([&] { return exists("/var/run/wireguard/" + ib + ".sock"); }));
  const std::string key_file = lab.write("b.key", b.priv + "\n");
  const ShResult set =
      lab.in_b("wg set " + ib + " private-key " + key_file + " listen-port 51820 peer " + a.pub +
               " endpoint " + lab.under(1) + ":51820 allowed-ips " + lab.inner(1) + "/32");
  ASSERT_EQ(set.status, 0) << set.out;
  ASSERT_EQ(lab.in_b("ip addr add " + lab.inner(2) + "/24 dev " + ib).status, 0);
  ASSERT_EQ(lab.in_b("ip link set " + ib + " mtu 1420 up").status, 0);
  ASSERT_TRUE(eventually([&] { return za.log().find("quantum is up") != std::string::npos; }))
      << za.log();
  ASSERT_EQ(lab.in_a("ping -c 1 -w 20 " + lab.inner(2)).status, 0) << za.log() << wg.log();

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

  za.signal(SIGTERM);
  EXPECT_EQ(za.wait_exit(), 0);
  wg.signal(SIGTERM);
  wg.wait_exit();
}

}  // namespace
}  // namespace zq::cli
