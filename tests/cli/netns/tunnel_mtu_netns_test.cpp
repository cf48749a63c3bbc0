// The MTU `zq run` gives its interface when the configuration has none: taken from the veth that
// carries the peer's endpoint (or the default route's link), checked with `ip link show`, and a
// transfer through a pair of tunnels that `tcpdump` on the veth must see go out unfragmented.
// Every namespace, link, process and file a test makes carries its own name and the process id
// and is removed when the test ends, also when an assertion fails half-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/run_helpers.h"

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

// Namespaces "zqm<tag>a<pid>" and "...b<pid>" joined by a veth of the given MTU, 192.168.<n>.1
// in a and .2 in b; a temporary directory for configurations, logs and captures.
class MtuLab {
 public:
  MtuLab(const std::string& tag, int veth_mtu) {
    const auto pid = static_cast<unsigned>(::getpid());
    const std::string suffix = std::to_string(pid);
    net_ = 20 + static_cast<int>((pid + tag.size() * 37) % 200);
    ns_a_ = "zqm" + tag + "a" + suffix;
    ns_b_ = "zqm" + tag + "b" + suffix;
    va_ = "zqm" + tag + "va" + suffix.substr(0, 6);
    vb_ = "zqm" + tag + "vb" + suffix.substr(0, 6);
    tag_ = tag + suffix;
    char tmpl[] = "/tmp/zq-mtu-netns-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string mtu = std::to_string(veth_mtu);
    ok_ = sh("ip netns add " + ns_a_).status == 0 && sh("ip netns add " + ns_b_).status == 0 &&
          sh("ip link add " + va_ + " mtu " + mtu + " netns " + ns_a_ + " type veth peer name " +
             vb_ + " mtu " + mtu + " netns " + ns_b_)
                  .status == 0 &&
          in_a("ip addr add " + under(1) + "/24 dev " + va_).status == 0 &&
          in_b("ip addr add " + under(2) + "/24 dev " + vb_).status == 0 &&
          in_a("ip link set " + va_ + " up").status == 0 &&
          in_b("ip link set " + vb_ + " up").status == 0 && in_a("ip link set lo up").status == 0 &&
          in_b("ip link set lo up").status == 0;
  }
  ~MtuLab() {
    children_.clear();
    for (const auto& s : sockets_) ::unlink(s.c_str());
    sh("ip netns del " + ns_a_);
    sh("ip netns del " + ns_b_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool ok() const { return ok_; }
  const std::string& ns_a() const { return ns_a_; }
  const std::string& ns_b() const { return ns_b_; }
  const std::string& veth_a() const { return va_; }
  std::string iface(const std::string& side) const { return "zqm" + side + tag_; }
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

  // A background process that the lab stops before it tears the namespaces down.
  Child& start(const std::vector<std::string>& argv, const std::string& log) {
    children_.push_back(std::make_unique<Child>(argv, file(log)));
    return *children_.back();
  }

  Child& run_zq(const std::string& ns, const std::string& iface, const std::string& config) {
    sockets_.push_back(socket_path(iface));
    return start(
        {"ip", "netns", "exec", ns, ZQ_BINARY, "run", "--iface", iface, "--config", config},
        iface + ".log");
  }

 private:
  int net_ = 0;
  std::string ns_a_, ns_b_, va_, vb_, tag_, dir_;
  std::vector<std::string> sockets_;
  std::vector<std::unique_ptr<Child>> children_;
  bool ok_ = false;
};

class TunnelMtuNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN";
    if (!exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  }
};

std::string config(const KeyPair& self, const std::string& peer_pub, const std::string& address,
                   const std::string& endpoint, const std::string& allowed,
                   const std::string& extra) {
  std::string c = "[Interface]\nPrivateKey = " + self.priv +
                  "\nListenPort = 51820\nAddress = " + address + "\n" + extra +
                  "[Peer]\nPublicKey = " + peer_pub + "\nAllowedIPs = " + allowed + "\n";
  if (!endpoint.empty()) c += "Endpoint = " + endpoint + "\n";
  return c;
}

bool is_up(const Child& zq) { return zq.log().find("quantum is up") != std::string::npos; }

std::string link_mtu(const MtuLab& lab, const std::string& iface) {
  const std::string shown = lab.in_a("ip -o link show dev " + iface).out;
  const auto at = shown.find(" mtu ");
  if (at == std::string::npos) return "(none in: " + shown + ")";
  const auto from = at + 5;
  return shown.substr(from, shown.find(' ', from) - from);
}

TEST_F(TunnelMtuNetns, InterfaceMtuFollowsThePathUnlessWritten) {
  struct Case {
    std::string tag;
    int veth_mtu;
    bool endpoint;
    std::string extra;  // lines for [Interface]
    std::string want_mtu;
    std::string want_source;  // "" when the configuration gives the MTU
  };
  const Case cases[] = {
      {"e", 1500, true, "", "1420", "route to {peer} via {veth}"},
      {"s", 1452, true, "", "1372", "route to {peer} via {veth}"},
      {"d", 1500, false, "", "1420", "default route via {veth}"},
      {"w", 1500, true, "MTU = 1500\n", "1500", "configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    MtuLab lab(c.tag, c.veth_mtu);
    ASSERT_TRUE(lab.ok());
    if (!c.endpoint) {
      ASSERT_EQ(lab.in_a("ip route add default via " + lab.under(2)).status, 0);
    }
    const KeyPair a = new_keys();
    const KeyPair b = new_keys();
    const std::string ia = lab.iface("a");
    const std::string conf = lab.write(
        "a.conf", config(a, b.pub, lab.inner(1) + "/24", c.endpoint ? lab.under(2) + ":51820" : "",
                         lab.inner(2) + "/32", c.extra));
    Child& za = lab.run_zq(lab.ns_a(), ia, conf);
    ASSERT_TRUE(eventually([&] { return is_up(za); })) << za.log();
    EXPECT_EQ(link_mtu(lab, ia), c.want_mtu) << za.log();

    std::string source = c.want_source;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{peer}", lab.under(2)}, {"{veth}", lab.veth_a()}}) {
      const auto at = source.find(key);
      if (at != std::string::npos) source.replace(at, key.size(), value);
    }
    EXPECT_THAT(za.log(), HasSubstr("tunnel MTU chosen iface=" + ia + " mtu=" + c.want_mtu +
                                    " source=" + source + "\n"))
        << za.log();
  }
}

// Counts the packets of a capture file that match a filter.
size_t count_in_capture(const std::string& capture, const std::string& filter) {
  const ShResult r = sh("tcpdump -n -r " + capture + " '" + filter + "' 2>/dev/null | wc -l");
  return static_cast<size_t>(std::stoul(r.out.empty() ? "0" : r.out));
}

TEST_F(TunnelMtuNetns, FullSizePacketsLeaveUnfragmented) {
  MtuLab lab("f", 1500);
  ASSERT_TRUE(lab.ok());
  const KeyPair a = new_keys();
  const KeyPair b = new_keys();
  const std::string ia = lab.iface("a");
  const std::string ib = lab.iface("b");
  const std::string ca = lab.write(
      "a.conf",
      config(a, b.pub, lab.inner(1) + "/24", lab.under(2) + ":51820", lab.inner(2) + "/32", ""));
  const std::string cb = lab.write(
      "b.conf",
      config(b, a.pub, lab.inner(2) + "/24", lab.under(1) + ":51820", lab.inner(1) + "/32", ""));
  Child& za = lab.run_zq(lab.ns_a(), ia, ca);
  Child& zb = lab.run_zq(lab.ns_b(), ib, cb);
  ASSERT_TRUE(eventually([&] { return is_up(za) && is_up(zb); })) << za.log() << zb.log();

  const std::string capture = lab.file("veth.pcap");
  Child& dump = lab.start({"ip", "netns", "exec", lab.ns_a(), "tcpdump", "-n", "-U", "-i",
                           lab.veth_a(), "-w", capture, "udp or (ip[6:2] & 0x3fff != 0)"},
                          "tcpdump.log");
  ASSERT_TRUE(eventually([&] { return dump.log().find("listening on") != std::string::npos; }))
      << dump.log();

  // 1 MiB each way over one TCP connection through the tunnel.
  const std::string helper = std::string(ZQ_SOURCE_DIR) + "/tests/cli/netns/run_tcp_both_ways.py";
  Child& server = lab.start({"ip", "netns", "exec", lab.ns_b(), "/usr/bin/python3", helper, "serve",
                             lab.inner(2), "5201", "1048576"},
                            "serve.log");
  ASSERT_TRUE(eventually([&] { return !lab.in_b("ss -Hltn sport = :5201").out.empty(); }))
      << server.log();
  const ShResult sent =
      lab.in_a("/usr/bin/python3 " + helper + " send " + lab.inner(2) + " 5201 1048576");
  EXPECT_EQ(sent.status, 0) << sent.out << za.log() << zb.log();
  const auto served = server.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(*served, 0) << server.log();

  dump.signal(SIGINT);
  ASSERT_TRUE(dump.wait_exit().has_value());
  // Full-size inner packets made it through as full-size datagrams (counted loosely: with
  // segmentation offload a capture may see one record for a whole batch, and a loaded machine
  // drops capture records)...
  EXPECT_GT(count_in_capture(capture, "udp and greater 1400"), 0u) << dump.log();
  // ...and not one of them was cut into fragments.
  EXPECT_EQ(count_in_capture(capture, "ip[6:2] & 0x3fff != 0"), 0u);
  EXPECT_EQ(count_in_capture(capture, "ip6 and ip6[6] == 44"), 0u);
}

}  // namespace
}  // namespace zq::cli
