// The MTU `zq run` gives its interface when the configuration has none: taken from the veth that
// carries the peer's endpoint (or the default route's link), checked with `ip link show`, and a
// transfer through a pair of tunnels that `tcpdump` on the veth must see go out unfragmented.
// Every namespace, link, process and file a test makes carries its own name and the process id
// and is removed when the test ends, also when an assertion fails half-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "support/run_helpers.h"
#include "support/run_lab.h"

namespace zq::cli {
namespace {

using test_support::Child;
using test_support::eventually;
using test_support::exists;
using test_support::KeyPair;
using test_support::Lab;
using test_support::new_keys;
using test_support::peer_config;
using test_support::sh;
using test_support::ShResult;
using ::testing::HasSubstr;

class TunnelMtuNetns : public test_support::NetnsRunTest {};

bool is_up(const Child& zq) { return zq.log().find("quantum is up") != std::string::npos; }

std::string link_mtu(const Lab& lab, const std::string& iface) {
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
    Lab lab("m" + c.tag, c.veth_mtu);
    ASSERT_TRUE(lab.ok());
    if (!c.endpoint) {
      ASSERT_EQ(lab.in_a("ip route add default via " + lab.under(2)).status, 0);
    }
    const KeyPair a = new_keys();
    const KeyPair b = new_keys();
    const std::string ia = lab.iface("m" + c.tag + "a");
    const std::string conf =
        lab.write("a.conf", peer_config(a, b.pub, lab.inner(1) + "/24",
                                        c.endpoint ? lab.under(2) + ":51820" : "",
                                        lab.inner(2) + "/32", c.extra));
    const auto za = lab.run_zq(lab.ns_a(), ia, conf);
    ASSERT_TRUE(eventually([&] { return is_up(*za); })) << za->log();
    EXPECT_EQ(link_mtu(lab, ia), c.want_mtu) << za->log();

    std::string source = c.want_source;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{peer}", lab.under(2)}, {"{veth}", lab.veth_a()}}) {
      const auto at = source.find(key);
      if (at != std::string::npos) source.replace(at, key.size(), value);
    }
    EXPECT_THAT(za->log(), HasSubstr("tunnel MTU chosen iface=" + ia + " mtu=" + c.want_mtu +
                                     " source=" + source + "\n"))
        << za->log();
  }
}

// Counts the packets of a capture file that match a filter.
size_t count_in_capture(const std::string& capture, const std::string& filter) {
  const ShResult r = sh("tcpdump -n -r " + capture + " '" + filter + "' 2>/dev/null | wc -l");
  return static_cast<size_t>(std::stoul(r.out.empty() ? "0" : r.out));
}

TEST_F(TunnelMtuNetns, FullSizePacketsLeaveUnfragmented) {
  Lab lab("mf", 1500);
  ASSERT_TRUE(lab.ok());
  const KeyPair a = new_keys();
  const KeyPair b = new_keys();
  const std::string ia = lab.iface("mfa");
  const std::string ib = lab.iface("mfb");
  const std::string ca =
      lab.write("a.conf", peer_config(a, b.pub, lab.inner(1) + "/24", lab.under(2) + ":51820",
                                      lab.inner(2) + "/32", ""));
  const std::string cb =
      lab.write("b.conf", peer_config(b, a.pub, lab.inner(2) + "/24", lab.under(1) + ":51820",
                                      lab.inner(1) + "/32", ""));
  const auto za_run = lab.run_zq(lab.ns_a(), ia, ca);
  const auto zb_run = lab.run_zq(lab.ns_b(), ib, cb);
  const Child& za = *za_run;
  const Child& zb = *zb_run;
  ASSERT_TRUE(eventually([&] { return is_up(za) && is_up(zb); })) << za.log() << zb.log();

  const std::string capture = lab.file("veth.pcap");
  Child dump({"ip", "netns", "exec", lab.ns_a(), "tcpdump", "-n", "-U", "-i", lab.veth_a(), "-w",
              capture, "udp or (ip[6:2] & 0x3fff != 0)"},
             lab.file("tcpdump.log"));
  ASSERT_TRUE(eventually([&] { return dump.log().find("listening on") != std::string::npos; }))
      << dump.log();

  // 1 MiB each way over one TCP connection through the tunnel.
  const std::string helper = std::string(ZQ_SOURCE_DIR) + "/tests/cli/netns/run_tcp_both_ways.py";
  Child server({"ip", "netns", "exec", lab.ns_b(), "/usr/bin/python3", helper, "serve",
                lab.inner(2), "5201", "1048576"},
               lab.file("serve.log"));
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
