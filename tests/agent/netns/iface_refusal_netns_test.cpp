// The status page's kernel filter against the tunnel interface, on a real listener: two
// namespaces of the test's own, "home" with the listener and "far" with the clients, joined by two
// veth pairs, one standing in for the tunnel interface and one for the LAN. A far client picks
// the pair it sends through by binding its socket to that device, so it can reach any of home's
// addresses through either. Then the tunnel interface is deleted and made anew under its name
// (a new index), and the filter is brought in step with it, by hand and by the agent's bring-up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "agent/iface_refusal.h"
#include "agent/session_world.h"
#include "agent/teardown.h"
#include "base/unique_fd.h"
#include "cli/config_file.h"
#include "support/run_helpers.h"

namespace zq::agent {
namespace {

using test_support::sh;

constexpr const char* kTunnel = "zqtun0";  // its far end: zqtun0p
constexpr const char* kLan = "zqlan0";     // its far end: zqlan0p
constexpr const char* kTunnelAddress = "10.77.1.1";
constexpr const char* kLanAddress = "10.77.2.1";
constexpr uint16_t kPort = 8099;

enum class Outcome { Refused, Admitted };

class IfaceRefusalNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and network namespaces";
    static std::atomic<int> count{0};
    const std::string tag = std::to_string(::getpid() % 10000) + "x" + std::to_string(++count);
    home_name_ = "rfh" + tag;
    far_name_ = "rff" + tag;
    for (const std::string& ns : {home_name_, far_name_}) {
      ASSERT_EQ(sh("ip netns add " + ns).status, 0);
      ASSERT_EQ(sh("ip -n " + ns + " link set lo up").status, 0);
    }
    self_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    home_.reset(::open(("/run/netns/" + home_name_).c_str(), O_RDONLY | O_CLOEXEC));
    far_.reset(::open(("/run/netns/" + far_name_).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(self_ && home_ && far_);
    // The test's thread lives in home: the listener, the index look-ups and the `ip` commands
    // the bring-up runs all happen there.
    ASSERT_EQ(::setns(home_.get(), CLONE_NEWNET), 0);
    moved_ = true;
    ASSERT_TRUE(make_pair(kTunnel, kTunnelAddress, "10.77.1.2"));
    ASSERT_TRUE(make_pair(kLan, kLanAddress, "10.77.2.2"));
    listener_ = listen_any();
    ASSERT_TRUE(listener_);
  }

  void TearDown() override {
    if (moved_) (void)::setns(self_.get(), CLONE_NEWNET);
    for (const std::string& ns : {home_name_, far_name_})
      if (!ns.empty()) sh("ip netns del " + ns);
  }

  // A veth pair: `name` here with `address`/24, up unless told, and `name`p in far.
  bool make_pair(const std::string& name, const std::string& address, const std::string& far_end,
                 bool up = true) const {
    const std::string f = "ip -n " + far_name_ + " ";
    return sh("ip link add " + name + " type veth peer name " + name + "p netns " + far_name_)
                   .status == 0 &&
           sh("ip addr add " + address + "/24 dev " + name).status == 0 &&
           (!up || sh("ip link set " + name + " up").status == 0) &&
           sh(f + "addr add " + far_end + "/24 dev " + name + "p").status == 0 &&
           sh(f + "link set " + name + "p up").status == 0;
  }

  static UniqueFd listen_any() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int one = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kPort);
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        ::listen(fd.get(), 16) != 0)
      return UniqueFd();
    return fd;
  }

  // A connection to `address` from far through `device` (its end there), or from home itself
  // when `device` is empty. Refused: no connection within the wait, and none to accept. An
  // admitted one is given long enough on any machine; a refused one only has to outlast a SYN
  // that was dropped.
  Outcome connect_through(const std::string& device, const std::string& address, Outcome expected) {
    UniqueFd fd;
    if (device.empty()) {
      fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    } else {
      // A socket stays in the namespace it was made in.
      EXPECT_EQ(::setns(far_.get(), CLONE_NEWNET), 0);
      fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      EXPECT_EQ(::setns(home_.get(), CLONE_NEWNET), 0);
      EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                             static_cast<socklen_t>(device.size())),
                0);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, expected == Outcome::Admitted ? 10'000 : 1'500) == 0) {
      EXPECT_LT(::accept(listener_.get(), nullptr, nullptr), 0) << device << " " << address;
      return Outcome::Refused;
    }
    int error = -1;
    socklen_t len = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
    EXPECT_EQ(error, 0) << device << " " << address;
    UniqueFd accepted(::accept(listener_.get(), nullptr, nullptr));
    EXPECT_TRUE(accepted) << device << " " << address;
    return Outcome::Admitted;
  }

  // Every way in, judged: through the tunnel to any of home's addresses refused; through the
  // LAN and from home itself admitted.
  void expect_tunnel_refused_rest_admitted() {
    struct Case {
      std::string device;
      std::string address;
      Outcome outcome;
    };
    const std::vector<Case> cases = {
        {std::string(kTunnel) + "p", kTunnelAddress, Outcome::Refused},
        {std::string(kTunnel) + "p", kLanAddress, Outcome::Refused},
        {std::string(kLan) + "p", kLanAddress, Outcome::Admitted},
        {"", "127.0.0.1", Outcome::Admitted},
    };
    for (const Case& c : cases)
      EXPECT_EQ(connect_through(c.device, c.address, c.outcome), c.outcome)
          << c.device << " " << c.address;
  }

  std::string home_name_, far_name_;
  UniqueFd self_, home_, far_, listener_;
  bool moved_ = false;
};

TEST_F(IfaceRefusalNetns, RefusesWhatArrivesThroughTheTunnelWhateverAddressItIsFor) {
  const unsigned index = ::if_nametoindex(kTunnel);
  auto refusal = InterfaceRefusal::attach(listener_.get(), {kTunnel});
  ASSERT_TRUE(refusal) << refusal.error();
  EXPECT_EQ((*refusal)->refused(), std::vector<uint32_t>{index});
  expect_tunnel_refused_rest_admitted();
}

TEST_F(IfaceRefusalNetns, ANameThatNamesNoInterfaceRefusesToStart) {
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"zqnone0"}, std::vector<std::string>{}}) {
    auto refusal = InterfaceRefusal::attach(listener_.get(), names);
    ASSERT_FALSE(refusal);
    EXPECT_NE(refusal.error().find("no interface named"), std::string::npos) << refusal.error();
  }
  EXPECT_NE(InterfaceRefusal::attach(listener_.get(), {"zqnone0"}).error().find("zqnone0"),
            std::string::npos);
}

TEST_F(IfaceRefusalNetns, FollowsTheTunnelMadeAnewUnderItsName) {
  const unsigned first = ::if_nametoindex(kTunnel);
  auto attached = InterfaceRefusal::attach(listener_.get(), {kTunnel});
  ASSERT_TRUE(attached) << attached.error();
  InterfaceRefusal& refusal = **attached;

  // Gone: the refresh says so and keeps the filter it had; the LAN keeps its page.
  ASSERT_EQ(sh(std::string("ip link del ") + kTunnel).status, 0);
  const auto gone = refusal.refresh();
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().find(kTunnel), std::string::npos) << gone.error();
  EXPECT_EQ(refusal.refused(), std::vector<uint32_t>{first});
  EXPECT_EQ(connect_through(std::string(kLan) + "p", kLanAddress, Outcome::Admitted),
            Outcome::Admitted);

  // Made anew: a new index, which the old filter does not know.
  ASSERT_TRUE(make_pair(kTunnel, kTunnelAddress, "10.77.1.2"));
  const unsigned second = ::if_nametoindex(kTunnel);
  ASSERT_NE(second, first);
  EXPECT_EQ(connect_through(std::string(kTunnel) + "p", kLanAddress, Outcome::Admitted),
            Outcome::Admitted);

  ASSERT_TRUE(refusal.refresh());
  EXPECT_EQ(refusal.refused(), std::vector<uint32_t>{second});
  expect_tunnel_refused_rest_admitted();
}

TEST_F(IfaceRefusalNetns, TheAgentBringsTheTunnelUpOnlyOnceThePageRefusesIt) {
  SessionWorld world;
  auto refusal = InterfaceRefusal::attach(listener_.get(), {kTunnel});
  ASSERT_TRUE(refusal) << refusal.error();
  world.page_refusal = *refusal;
  const cli::TunnelConfig config;

  // Gone: nothing is brought up, and the bring-up says why.
  ASSERT_EQ(sh(std::string("ip link del ") + kTunnel).status, 0);
  const auto gone = interface_up(world, kTunnel, config);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().find("no interface named"), std::string::npos) << gone.error();

  // Made anew and left down, as a new TUN interface is: the bring-up refreshes the filter first.
  ASSERT_TRUE(make_pair(kTunnel, kTunnelAddress, "10.77.1.2", false));
  const unsigned second = ::if_nametoindex(kTunnel);
  const auto up = interface_up(world, kTunnel, config);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(world.page_refusal->refused(), std::vector<uint32_t>{second});
  EXPECT_NE(sh(std::string("ip -o link show ") + kTunnel).out.find("state UP"), std::string::npos);
  expect_tunnel_refused_rest_admitted();
}

}  // namespace
}  // namespace zq::agent
