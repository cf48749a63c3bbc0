/*
 * Exercises PeerBatch, a scoped object that holds back republishing a device's routing table and
 * session-peer map while peers change, and publishes once when the scope ends. Each test keys the
 * session identity, changes peers through update_peer, remove_peer or replace_session_peers, and
 * reads the device's atomically loaded snapshots. The cases cover a normal scope exit, an exit by
 * exception, nested scopes drained with flush_active, and a batch built on a different device.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "crypto/crypto.h"
#include "device/peer_table.h"
#include "device/record/device.h"
#include "support/loopback.h"

namespace zq::device {
namespace {

using zq::testing::private_key;
using zq::testing::public_key;

// Session peer section with one allowed prefix; the prefix text must parse, since the optional is
// dereferenced unchecked.
PeerSection session_peer(uint8_t seed, const char* allowed) {
  PeerSection s;
  s.public_key = public_key(seed);
  s.allowed_ips = {*IpPrefix::parse(allowed)};
  return s;
}

class PeerBatchTest : public ::testing::Test {
 protected:
  // An identity without a private key refuses its peers, so every test starts from a keyed session
  // identity.
  void SetUp() override {
    ASSERT_TRUE(set_identity_key(d, Identity::Session, private_key(1), BootTime::now()));
  }
  // Reads the routing snapshot currently published, so deferred changes only show after
  // publication.
  bool routed(const char* ip) {
    return d.datapath.routing.load()->lookup(*IpAddress::parse(ip)).value != nullptr;
  }
  bool in_session_map(uint8_t seed) { return d.peers.session.load()->count(public_key(seed)) == 1; }

  std::shared_ptr<Device> owner = std::make_shared<Device>("zqbatch0", DeviceConfig{});
  Device& d = *owner;
};

TEST_F(PeerBatchTest, RebuildsOnceWhenTheScopeEnds) {
  ASSERT_EQ(update_peer(d, session_peer(10, "10.10.0.0/16"), BootTime::now(), WallTime::now()),
            kPeerOk);
  {
    // The add of 11 and the removal of 10 both happen inside the batch, so neither may show until
    // the batch's destructor runs.
    PeerBatch batch(d);
    ASSERT_EQ(update_peer(d, session_peer(11, "10.11.0.0/16"), BootTime::now(), WallTime::now()),
              kPeerOk);
    remove_peer(d, Identity::Session, public_key(10), BootTime::now());
    // Deferred: the published snapshots are still the ones from before the scope.
    EXPECT_TRUE(routed("10.10.1.1"));
    EXPECT_FALSE(routed("10.11.1.1"));
    EXPECT_FALSE(in_session_map(11));
  }
  EXPECT_FALSE(routed("10.10.1.1"));
  EXPECT_TRUE(routed("10.11.1.1"));
  EXPECT_TRUE(in_session_map(11));
  EXPECT_FALSE(in_session_map(10));
}

TEST_F(PeerBatchTest, AnExceptionStillLeavesRoutingCurrent) {
  try {
    // The batch is destroyed during stack unwinding, and that must still publish the peer added
    // before the throw.
    PeerBatch batch(d);
    ASSERT_EQ(update_peer(d, session_peer(12, "10.12.0.0/16"), BootTime::now(), WallTime::now()),
              kPeerOk);
    throw std::runtime_error("request stopped part way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(routed("10.12.1.1"));
  EXPECT_TRUE(in_session_map(12));
}

TEST_F(PeerBatchTest, ReplacingPeersInsideAScopeRoutesOnlyTheNewSet) {
  ASSERT_EQ(update_peer(d, session_peer(20, "10.20.0.0/16"), BootTime::now(), WallTime::now()),
            kPeerOk);
  {
    PeerBatch batch(d);
    // Clearing the session peers and then adding 21 in one batch publishes only the final state:
    // 20 unrouted, 21 routed.
    replace_session_peers(d, BootTime::now());
    ASSERT_EQ(update_peer(d, session_peer(21, "10.21.0.0/16"), BootTime::now(), WallTime::now()),
              kPeerOk);
  }
  EXPECT_FALSE(routed("10.20.1.1"));
  EXPECT_TRUE(routed("10.21.1.1"));
}

TEST_F(PeerBatchTest, FlushAndNestedScopes) {
  PeerBatch outer(d);
  {
    PeerBatch inner(d);
    ASSERT_EQ(update_peer(d, session_peer(30, "10.30.0.0/16"), BootTime::now(), WallTime::now()),
              kPeerOk);
  }
  // The inner scope hands its debt to the outer one instead of rebuilding.
  EXPECT_FALSE(routed("10.30.1.1"));
  // Publishes the changes the outer batch holds while `outer` is still alive.
  PeerBatch::flush_active(d);
  EXPECT_TRUE(routed("10.30.1.1"));
  EXPECT_TRUE(in_session_map(30));
}

TEST_F(PeerBatchTest, AScopeOnAnotherDeviceDefersNothingHere) {
  auto other = std::make_shared<Device>("zqbatch1", DeviceConfig{});
  // A batch defers work only for the device it was built on; d has none, so the update is
  // published at once.
  PeerBatch batch(*other);
  ASSERT_EQ(update_peer(d, session_peer(40, "10.40.0.0/16"), BootTime::now(), WallTime::now()),
            kPeerOk);
  EXPECT_TRUE(routed("10.40.1.1"));
}

}  // namespace
}  // namespace zq::device
