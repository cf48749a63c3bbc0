// The routing a "set" leaves: every request is checked by lookups in the table published when
// it returns (the table is brought up to date after the device's exclusive hold, before the
// reply).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/peer_table.h"
#include "device/record/device.h"
#include "support/loopback.h"
#include "tunnel/key_text.h"
#include "uapi/uapi_server.h"

namespace zq::uapi {
namespace {

using device::Device;
using device::DeviceConfig;
using zq::testing::private_key;
using zq::testing::public_key;

std::string pub(uint8_t seed) { return "public_key=" + tunnel::key_to_hex(public_key(seed)); }

class SetRouting : public ::testing::Test {
 protected:
  uint32_t set(std::vector<std::string> lines) {
    device::ReadSide r(d.lock);
    return server.apply_set(d, lines);
  }
  // The seed of the peer the address routes to, 0 for none, -2 for a peer the device no longer
  // holds (one the request removed or created again).
  int owner(const char* addr) {
    const auto m = d.datapath.routing.load()->lookup(*IpAddress::parse(addr));
    if (m.value == nullptr || !m.value->peer) return 0;
    {
      device::ReadSide r(d.lock);
      const auto& peer = m.value->peer;
      if (device::find_peer(d, device::Identity::Session, peer->public_key()) != peer) return -2;
    }
    for (uint8_t seed = 1; seed < 50; ++seed)
      if (m.value->peer->public_key() == public_key(seed)) return seed;
    return -1;
  }
  void SetUp() override {
    ASSERT_EQ(set({"private_key=" + tunnel::key_to_hex(private_key(1).array())}), 0u);
  }

  std::shared_ptr<Device> owner_ = std::make_shared<Device>("zqsetrt0", DeviceConfig{});
  Device& d = *owner_;
  UapiServer server;
};

TEST_F(SetRouting, EachRequestRoutesWhatItSetBeforeItReturns) {
  struct Lookup {
    const char* addr;
    int want;  // peer seed, 0 for none
  };
  struct Step {
    const char* what;
    std::vector<std::string> lines;
    std::vector<Lookup> lookups;
  };
  const std::vector<Step> steps = {
      {"two peers, both families, nested prefixes",
       {pub(10), "allowed_ip=10.0.0.0/8", "allowed_ip=2001:db8::/32", pub(11),
        "allowed_ip=10.1.0.0/16", "allowed_ip=2001:db8:1::/48"},
       {{"10.1.2.3", 11},
        {"10.2.0.1", 10},
        {"2001:db8:1::5", 11},
        {"2001:db8:9::5", 10},
        {"11.0.0.1", 0}}},
      {"a peer set again with the same prefixes routes them to the peer created again",
       {pub(11), "allowed_ip=10.1.0.0/16", "allowed_ip=2001:db8:1::/48"},
       {{"10.1.2.3", 11}, {"2001:db8:1::5", 11}, {"10.2.0.1", 10}}},
      {"an allowed IP added without replacing keeps the others",
       {pub(10), "allowed_ip=10.1.2.0/24"},
       {{"10.1.2.3", 10}, {"10.1.3.3", 11}, {"10.2.0.1", 10}, {"2001:db8:9::5", 10}}},
      {"replace_allowed_ips drops what is not listed again",
       {pub(10), "replace_allowed_ips=true", "allowed_ip=10.1.2.0/24"},
       {{"10.1.2.3", 10}, {"10.2.0.1", 0}, {"2001:db8:9::5", 0}, {"2001:db8:1::5", 11}}},
      {"the same prefix on a peer with a greater key moves to it",
       {pub(12), "allowed_ip=10.1.2.0/24"},
       {{"10.1.2.3", public_key(12) > public_key(10) ? 12 : 10}}},
      {"a prefix given with host bits is routed as its network",
       {pub(13), "allowed_ip=172.16.5.9/16"},
       {{"172.16.200.1", 13}}},
      {"removal of a peer: its prefixes route nowhere or to what is left",
       {pub(11), "remove=true"},
       {{"10.1.3.3", 0}, {"2001:db8:1::5", 0}}},
      {"a mesh-less replace of every peer: only the new set routes",
       {"replace_peers=true", pub(14), "allowed_ip=10.1.0.0/16"},
       {{"10.1.2.3", 14}, {"172.16.200.1", 0}}},
      {"replace_allowed_ips with no prefix: the peer routes nothing",
       {pub(14), "replace_allowed_ips=true"},
       {{"10.1.2.3", 0}}},
  };
  for (const auto& s : steps) {
    ASSERT_EQ(set(s.lines), 0u) << s.what;
    for (const auto& l : s.lookups) EXPECT_EQ(owner(l.addr), l.want) << s.what << ": " << l.addr;
  }
}

// The removal of a peer takes effect with the request that removes it, also when the same
// request then fails part way.
TEST_F(SetRouting, RemovalHoldsWhenALaterLineOfTheRequestFails) {
  ASSERT_EQ(set({pub(20), "allowed_ip=10.20.0.0/16"}), 0u);
  ASSERT_EQ(owner("10.20.0.1"), 20);
  EXPECT_NE(set({pub(20), "remove=true", pub(21), "allowed_ip=10.21.0.0/33"}), 0u);
  EXPECT_EQ(owner("10.20.0.1"), 0);
}

}  // namespace
}  // namespace zq::uapi
