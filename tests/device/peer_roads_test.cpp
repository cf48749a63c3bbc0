// A peer's road set in the device: sends follow the polled road (and its duplicate during a
// trial), a peer whose roads offer nothing sends nothing, a current udp road moves the endpoint
// only to another IP, and the questions other parts of the device ask of the set.
#include "device/roads/peer_roads.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/random.h"
#include "crypto/crypto.h"
#include "device/datapath/send_path.h"
#include "device/peer_table.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "support/device_peers.h"
#include "support/log_capture.h"
#include "support/peer_road_sets.h"
#include "support/road_adapter_device.h"
#include "support/road_events.h"

namespace zq::device {
namespace {

using roads::RoadKind;
using roads::RoadState;

using zq::testing::count_received;
using zq::testing::private_key;
using zq::testing::public_key;

using testing::give_session;

roads::RoadSpec loopback_udp(uint16_t port, uint64_t id) {
  roads::RoadSpec s = testing::carrier_road(RoadKind::Udp, port, id);
  return s;
}

// The loopback device and peer, the two loopback sockets at the ends of the peer's two udp roads.
class PeerRoads : public testing::LoopbackPeerTest {
 protected:
  PeerRoads() : LoopbackPeerTest("zqroads0") {}
  void give_roads(std::optional<roads::RoadIndex> current) {
    std::lock_guard g(peer->lock);
    peer->roads = testing::quiet_road_set({loopback_udp(port[0], 1), loopback_udp(port[1], 2)},
                                          current, sink);
    peer->roads->created = Nanos(BootTime::now().ns);
    peer->roads->last_activity = road_clock(*peer->roads, BootTime::now());
  }

  // Road 0 current, road 1 on trial until 2 s from now.
  void start_trial() {
    give_roads(0);
    std::lock_guard g(peer->lock);
    give_session(*peer);
    roads::RoadSet& s = *peer->roads;
    s.road(1).state = RoadState::Candidate;
    s.road(0).opened = s.road(1).opened = true;
    roads::Trial t;
    t.road = 1;
    t.phase = roads::TrialPhase::Deadline;
    t.phase_at = road_clock(s, BootTime::now()) + std::chrono::seconds(2);
    s.trial = t;
  }

  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
};

TEST_F(PeerRoads, BatchLeavesOnTheCurrentRoad) {
  give_roads(1);
  TxBatch b = batch_of(4, 300);
  flush_peer_tx_batch(d, *peer, b, kernel_io());
  EXPECT_EQ(count_received(fd[0]), 0u);
  EXPECT_EQ(count_received(fd[1]), 4u);
  std::lock_guard g(peer->lock);
  EXPECT_TRUE(peer->roads->last_data_sent.has_value());
  EXPECT_EQ(peer->roads->window_road, roads::RoadIndex{1});
  EXPECT_EQ(peer->roads->road(1).sent_count, 4u);
}

TEST_F(PeerRoads, PeerWhoseRoadsOfferNothingSendsAndLogsNothing) {
  zq::testing::LogCapture logs;
  give_roads(std::nullopt);
  TxBatch b = batch_of(3, 200);
  flush_peer_tx_batch(d, *peer, b, kernel_io());
  {
    std::lock_guard g(peer->lock);
    const std::array<uint8_t, 32> keepalive{4};
    send_to_peer(d, *peer, keepalive, DatagramClass::Other, kernel_io());
  }
  EXPECT_EQ(count_received(fd[0]) + count_received(fd[1]), 0u);
  EXPECT_EQ(logs.text(), "");
}

TEST_F(PeerRoads, DataDuringATrialWindowGoesOverBothRoads) {
  start_trial();
  TxBatch b = batch_of(5, 200);
  flush_peer_tx_batch(d, *peer, b, kernel_io());
  EXPECT_EQ(count_received(fd[0]), 5u);
  EXPECT_EQ(count_received(fd[1]), 5u);
  std::lock_guard g(peer->lock);
  EXPECT_FALSE(peer->roads->duplicate_pending);  // the flush took the mark
}

// One send rule: a single data datagram (a lone packet from the TUN, a liveness probe) takes the
// trial's copy as a batch does; before, only batches did, while the scheduler counted the copy
// as sent either way.
TEST_F(PeerRoads, ASingleDatagramDuringATrialWindowGoesOverBothRoads) {
  start_trial();
  {
    std::lock_guard g(peer->lock);
    const std::array<uint8_t, 200> data{4};
    EXPECT_TRUE(send_to_peer(d, *peer, data, DatagramClass::BatchData, kernel_io()).handed);
    EXPECT_FALSE(peer->roads->duplicate_pending);
  }
  EXPECT_EQ(count_received(fd[0]), 1u);
  EXPECT_EQ(count_received(fd[1]), 1u);
}

TEST_F(PeerRoads, ACurrentUdpRoadMovesTheEndpointOnlyToAnotherIp) {
  const auto at = [](const char* s) { return *SocketAddr::parse(s); };
  struct Row {
    std::optional<SocketAddr> endpoint;
    SocketAddr road;
    std::optional<SocketAddr> after;
  };
  const Row rows[] = {
      {std::nullopt, at("192.0.2.7:51820"), std::nullopt},  // an unset endpoint stays unset
      {at("192.0.2.7:51820"), at("192.0.2.7:4000"), at("192.0.2.7:51820")},  // only the port
      {at("192.0.2.7:51820"), at("192.0.2.8:4000"), at("192.0.2.8:4000")},
      {at("192.0.2.7:51820"), at("[2001:db8::8]:4000"), at("[2001:db8::8]:4000")},
  };
  for (const Row& r : rows) {
    std::lock_guard g(peer->lock);
    {
      std::unique_lock l(peer->endpoint.lock);
      peer->endpoint.address = r.endpoint;
    }
    peer->paths.endpoint_copy.reset();
    follow_road_address(*peer, r.road, BootTime::now());
    EXPECT_EQ(peer->endpoint.read(), r.after) << r.road.to_string();
    if (r.after && r.endpoint && !(*r.after == *r.endpoint)) {
      EXPECT_EQ(peer->paths.endpoint_copy, r.after);
    } else {
      EXPECT_EQ(peer->paths.endpoint_copy, std::nullopt);
    }
  }
}

TEST_F(PeerRoads, CurrentRoadQuestions) {
  struct Row {
    roads::RoadSpec spec;
    bool current;
    bool carrier;
  };
  const Row rows[] = {
      {testing::udp4_road(1), true, false},
      {testing::udp4_road(1, 0, true), true, true},  // a relayed udp road
      {testing::carrier_road(RoadKind::Tcp, 9000), true, true},
      {testing::carrier_road(RoadKind::Transit, 9000), true, true},
      {testing::carrier_road(RoadKind::Tcp, 9000), false, false},
  };
  for (const Row& r : rows) {
    std::lock_guard g(peer->lock);
    peer->roads = testing::quiet_road_set(
        {r.spec}, r.current ? std::optional<roads::RoadIndex>(0) : std::nullopt);
    EXPECT_EQ(current_road_is_carrier(*peer), r.carrier);
    EXPECT_EQ(current_road_address(*peer).has_value(), r.current);
  }
  std::lock_guard g(peer->lock);
  peer->roads.reset();
  EXPECT_FALSE(current_road_is_carrier(*peer));
}

TEST_F(PeerRoads, InstallSyncsAndDrainsLikeTheAttach) {
  const roads::RoadSpec specs[] = {loopback_udp(port[0], 5),
                                   testing::carrier_road(RoadKind::Tcp, 9100, 6)};
  roads::RoadSetOptions o;
  o.challenge_capable = true;
  std::lock_guard g(peer->lock);
  install_road_set(d, *peer, specs, o, sink, kernel_io(), BootTime::now());
  ASSERT_TRUE(peer->roads);
  EXPECT_FALSE(peer->roads->usable_session);  // synced: the peer has no session yet
  EXPECT_TRUE(peer->roads->actions.empty());  // drained
  EXPECT_EQ(peer->roads->counters.opens, 1u);
  EXPECT_TRUE(peer->roads->road(0).opened);  // a udp road opens at once
}

TEST_F(PeerRoads, ProbeReplyWithoutPendingProbesIsNotARoads) {
  give_roads(0);
  std::lock_guard g(peer->lock);
  EXPECT_FALSE(on_probe_reply(d, *peer, 7, kernel_io(), BootTime::now()));
  peer->roads->pending_probes.push({7, 0, road_clock(*peer->roads, BootTime::now())});
  EXPECT_TRUE(on_probe_reply(d, *peer, 7, kernel_io(), BootTime::now()));
  EXPECT_FALSE(on_probe_reply(d, *peer, 7, kernel_io(), BootTime::now()));
  EXPECT_TRUE(peer->roads->road(0).rtt_last.has_value());
}

}  // namespace
}  // namespace zq::device
