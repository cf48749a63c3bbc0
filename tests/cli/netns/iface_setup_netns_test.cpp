#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/child_process.h"
#include "cli/config_file.h"
#include "cli/iface_setup.h"
#include "support/temp_dir.h"

namespace zq::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Moves the calling thread into a network namespace of its own for the life of the value. The
// namespace (and every link made in it) disappears when the thread leaves it, also when an
// assertion fails half-way; children started from this thread live in it too.
class OwnNetns {
 public:
  OwnNetns() {
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = saved_ >= 0 && ::unshare(CLONE_NEWNET) == 0;
  }
  ~OwnNetns() {
    if (saved_ >= 0) {
      if (ok_) {
        EXPECT_EQ(::setns(saved_, CLONE_NEWNET), 0);
      }
      ::close(saved_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

std::string ip_out(const std::vector<std::string>& args) {
  const auto run = run_captured("ip", args);
  EXPECT_TRUE(run.has_value());
  if (!run) return {};
  EXPECT_TRUE(run->status.success()) << run->err;
  return run->out;
}

// A link to stand in for the tunnel: a dummy link, or, on a kernel built without dummy links, a
// persistent TUN interface that no process holds open.
void add_stand_in_link(const std::string& dev) {
  const auto dummy = run_captured("ip", {"link", "add", dev, "type", "dummy"});
  ASSERT_TRUE(dummy.has_value());
  if (dummy->status.success()) return;
  ip_out({"tuntap", "add", "dev", dev, "mode", "tun"});
}

class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("zq-ifns") {}
};

TEST(IfaceSetupNetns, BringsUpAStandInLinkFromAConfiguration) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace and links";
  OwnNetns ns;
  ASSERT_TRUE(ns.ok()) << "unshare(CLONE_NEWNET) failed";
  TempDir dir;
  const std::string dev = "zqapd" + std::to_string(::getpid() % 100000);

  ASSERT_NO_FATAL_FAILURE(add_stand_in_link(dev));
  // Left from an earlier run: one stale address, one of the service's own, one configured.
  ip_out({"addr", "add", "10.77.0.9/24", "dev", dev});
  ip_out({"addr", "add", "100.80.0.5/32", "dev", dev});
  ip_out({"addr", "add", "10.66.0.2/24", "dev", dev});

  const std::string mark = dir.file("postup");
  const auto config = parse_config(
      "[Interface]\n"
      "PrivateKey = dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=\n"
      "MTU = 1380\n"
      "Address = 10.66.0.2/24, fd66:0::0002/64\n"
      "PostUp = echo %i-%i > " +
      mark +
      "\n"
      "[Peer]\n"
      "PublicKey = 3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=\n"
      "Endpoint = 192.0.2.1:51820\n"
      "AllowedIPs = 10.66.1.7/24, 192.0.2.0/24, fd67::1/64, 0.0.0.0/0\n");
  ASSERT_TRUE(config.has_value()) << config.error().to_string();

  // The forms `run` calls: real `ip` and `sh` children, the system resolver.
  const auto assigned = assign_addresses(dev, *config);
  ASSERT_TRUE(assigned.has_value()) << assigned.error();
  install_routes(dev, config->peers);
  const auto hook = run_hook("PostUp", config->post_up, dev);
  ASSERT_TRUE(hook.has_value()) << hook.error();

  const std::string link = ip_out({"-o", "link", "show", "dev", dev});
  EXPECT_THAT(link, HasSubstr("mtu 1380"));
  EXPECT_THAT(link, HasSubstr(",UP"));

  const std::string addrs = ip_out({"-o", "addr", "show", "dev", dev});
  EXPECT_THAT(addrs, HasSubstr("inet 10.66.0.2/24"));
  EXPECT_THAT(addrs, HasSubstr("inet6 fd66::2/64"));
  EXPECT_THAT(addrs, HasSubstr("inet 100.80.0.5/32"));
  EXPECT_THAT(addrs, Not(HasSubstr("10.77.0.9")));

  const std::string v4 = ip_out({"-4", "route", "show", "dev", dev});
  EXPECT_THAT(v4, HasSubstr("10.66.1.0/24 scope link"));  // masked allowed IP
  EXPECT_THAT(v4, Not(HasSubstr("192.0.2.0/24")));        // holds the endpoint
  EXPECT_THAT(v4, Not(HasSubstr("default")));
  const std::string v6 = ip_out({"-6", "route", "show", "dev", dev});
  EXPECT_THAT(v6, HasSubstr("fd67::/64"));

  std::ifstream in(mark);
  std::string got;
  std::getline(in, got);
  EXPECT_EQ(got, dev + "-" + dev);
}

TEST(IfaceSetupNetns, FailuresNameTheIpCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace and links";
  OwnNetns ns;
  ASSERT_TRUE(ns.ok()) << "unshare(CLONE_NEWNET) failed";
  const std::string dev = "zqapm" + std::to_string(::getpid() % 100000);
  ASSERT_NO_FATAL_FAILURE(add_stand_in_link(dev));
  const auto runner = system_runner();

  // No such link: the MTU call fails with the tool's own complaint.
  const auto missing = set_mtu("zqapnone", 1400, runner);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), HasSubstr("ip link set mtu 1400 dev zqapnone: "));
  EXPECT_THAT(missing.error(), Not(HasSubstr("\n")));

  // A route `ip` refuses (IPv6 is off on the link) is skipped and the next one still goes in.
  const auto off = run_captured("sysctl", {"-qw", "net.ipv6.conf." + dev + ".disable_ipv6=1"});
  ASSERT_TRUE(off.has_value() && off->status.success());
  auto config = parse_config(
      "[Peer]\nPublicKey = 3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=\n"
      "AllowedIPs = fd55::/64, 10.55.0.0/16\n");
  ASSERT_TRUE(config.has_value());
  ip_out({"link", "set", dev, "up"});
  install_routes(dev, config->peers, runner, system_resolver());
  EXPECT_THAT(ip_out({"-4", "route", "show", "dev", dev}), HasSubstr("10.55.0.0/16"));
  EXPECT_THAT(ip_out({"-6", "route", "show", "dev", dev}), Not(HasSubstr("fd55::/64")));
}

}  // namespace
}  // namespace zq::cli
