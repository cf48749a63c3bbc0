/*
 * Tests for the per-peer port rotation logic, run against a real device with loopback sockets.
 * Each fixture test either feeds rotation events to one peer or runs the periodic tick on it. It
 * then checks the resulting flows (primary, secondary, lingering), the endpoint port, two
 * capability bits, the dial-memory text, and the record's state word and deadline. A second
 * loopback socket gives moves a real port to dial, so a send can be confirmed by reading from it.
 * The last test checks how the challenge size follows recent payload sizes.
 */
#include "device/rotation/rotation_tick.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "device/peer_table.h"
#include "device/peers/endpoint.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/rotation/flows.h"
#include "device/rotation/peer_rotation.h"
#include "support/device_peers.h"
#include "support/loopback.h"
#include "support/peer_road_sets.h"
#include "support/road_specs.h"
#include "support/rotation_loopback.h"

namespace zq::device {
namespace {

using std::chrono::seconds;
using K = RotationEventKind;

using zq::testing::loop;
using zq::testing::peer_port_of;

// The rotation device with T = 120 s and a second loopback socket to move to.
class RotationTick : public testing::RotationLoopback {
 protected:
  RotationTick() : RotationLoopback("zqrtk0") {}
  void SetUp() override {
    RotationLoopback::SetUp();
    // If the base SetUp failed fatally, this returns before touching d or opening the second
    // socket, which leaves other_fd at -1.
    if (HasFatalFailure()) return;
    d->settings.port_rotation_interval_s = 120;
    // udp_loopback opens the socket that moves dial to and fills other_port with its port; the
    // tests use it as the off-home port.
    other_fd = zq::testing::udp_loopback(other_port);
  }
  void TearDown() override {
    // The guard matters because other_fd stays -1 when SetUp returned early.
    if (other_fd >= 0) ::close(other_fd);
    RotationLoopback::TearDown();
  }
  void step(std::initializer_list<RotationEvent> list) {
    RotationEvents ev;
    // RotationEvent keeps the kind as uint16_t, so it is cast back to K; the port and the a, b and
    // c values pass through unchanged.
    for (const auto& e : list) ev.push(static_cast<K>(e.kind), e.port, e.a, e.b, e.c);
    std::array<uint8_t, 2048> buffer;
    // The peer lock is held across observing the session and stepping, so both see the same peer
    // state.
    std::lock_guard g(peer->lock);
    const RotationObservation obs = rotation_observe_session(*d, *peer, &*peer->rotation.record,
                                                             now, dial_today(WallTime::now()));
    rotation_step(*d, *peer, ev, obs, now, random, buffer, kernel_io());
  }
  static RotationEvent ev(K kind, uint16_t port = 0) {
    // Only kind and port vary between tests; a, b and c are fixed at 1, 2 and 0.
    return RotationEvent{static_cast<uint16_t>(kind), port, 1, 2, 0};
  }
  uint16_t endpoint_port() { return peer->endpoint.read()->port(); }
  // Keeps only the bits under mask 0x0C; the tests expect 0x00, 0x04 or 0x0C depending on settings
  // and the port in use.
  uint32_t own_bits() { return peer->tunnel->own_capabilities() & 0x0C; }
  std::string memory() {
    // dial_memory is shared device state, so it is read under its own mutex before being
    // serialized.
    std::lock_guard g(d->dial_memory_mu);
    return write_dial_memory(d->dial_memory, dial_today(WallTime::now()));
  }

  // Stays 0 until udp_loopback fills it in SetUp.
  uint16_t other_port = 0;
  int other_fd = -1;
};

TEST_F(RotationTick, AMoveOpensValidatesPromotesAndGoesBack) {
  // Validate: a secondary flow to the port under test.
  step({ev(K::Validate, other_port)});
  ASSERT_TRUE(peer->rotation.flows && peer->rotation.flows->secondary);
  EXPECT_FALSE(peer->rotation.flows->primary);
  EXPECT_EQ(peer_port_of(peer->rotation.flows->secondary->socket->fd()), other_port);
  // Promote: the secondary carries everything, the endpoint follows and bit 3 says so.
  step({ev(K::Promote, other_port)});
  ASSERT_TRUE(peer->rotation.flows->primary);
  EXPECT_FALSE(peer->rotation.flows->secondary);
  EXPECT_EQ(peer->rotation.flows->primary->remote_port, other_port);
  EXPECT_EQ(endpoint_port(), other_port);
  EXPECT_EQ(own_bits(), 0x0Cu);
  // A second move to the home port lets the first flow linger; demote brings it back.
  step({ev(K::Validate, home_port), ev(K::Promote, home_port)});
  EXPECT_EQ(peer->rotation.flows->primary->remote_port, home_port);
  EXPECT_EQ(own_bits(), 0x04u);
  ASSERT_TRUE(peer->rotation.flows->lingering[0].flow);
  // Demote names other_port, so the lingering flow for that port becomes primary again and slot 0
  // empties.
  step({ev(K::Demote, other_port)});
  EXPECT_EQ(peer->rotation.flows->primary->remote_port, other_port);
  EXPECT_EQ(endpoint_port(), other_port);
  EXPECT_FALSE(peer->rotation.flows->lingering[0].flow);
  // Reset closes every flow and puts the endpoint back home.
  step({ev(K::Reset)});
  EXPECT_TRUE(flows_empty(*peer));
  EXPECT_EQ(endpoint_port(), home_port);
  EXPECT_EQ(own_bits(), 0x04u);
}

TEST_F(RotationTick, ARungMakesANewPrimaryAndAReturnHomeUsesTheSecondaryForData) {
  step({ev(K::Rung, other_port)});
  ASSERT_TRUE(peer->rotation.flows && peer->rotation.flows->primary);
  EXPECT_EQ(peer->rotation.flows->primary->remote_port, other_port);
  EXPECT_EQ(own_bits(), 0x0Cu) << "the port in use is off home";
  step({ev(K::Home)});
  ASSERT_TRUE(peer->rotation.flows->secondary);
  EXPECT_EQ(peer->rotation.flows->secondary->remote_port, home_port);
  EXPECT_TRUE(peer->rotation.flows->use_secondary);
  {
    // The bits are recomputed explicitly under the peer lock before checking that use_secondary
    // moved data home.
    std::lock_guard g(peer->lock);
    update_rotation_flags(*d, *peer);
  }
  EXPECT_EQ(own_bits(), 0x04u) << "data goes home now";
  // Dropping the return clears use_secondary and the secondary flow, so data is back on the
  // off-home primary and the bits return to 0x0C.
  step({ev(K::DropReturn)});
  EXPECT_FALSE(peer->rotation.flows->use_secondary);
  EXPECT_FALSE(peer->rotation.flows->secondary);
  EXPECT_EQ(own_bits(), 0x0Cu);
  step({ev(K::DropSecondary)});
  EXPECT_TRUE(peer->rotation.flows->primary);
}

TEST_F(RotationTick, PortVerdictsGoToTheMemoryInUse) {
  step({ev(K::GoodPort, 40001), ev(K::BadPort, 40002)});
  const uint32_t today = dial_today(WallTime::now());
  // With today = D, the good verdict is stamped D and the bad one D + 1, for example
  // "good:40001@D;bad:40002@D+1".
  EXPECT_EQ(memory(), fmt::format("v2;good:40001@{};bad:40002@{};ho:0;mtu:", today, today + 1));
  // A peer with its own memory keeps its verdicts, and its failed ports, to itself.
  peer->rotation.own_memory.emplace();
  step({ev(K::BadPort, 40003), ev(K::BadPort, home_port)});
  // Both ports were reported bad, yet only 40003 is listed; the home port is not recorded as
  // failed.
  EXPECT_EQ(peer->rotation.own_memory->failed_ports, std::vector<uint16_t>{40003});
  EXPECT_TRUE(port_barred(peer->rotation.own_memory->memory, 40003, today));
  EXPECT_EQ(memory(), fmt::format("v2;good:40001@{};bad:40002@{};ho:0;mtu:", today, today + 1));
}

TEST_F(RotationTick, AFlowThatCannotBeOpenedEndsTheAttempt) {
  // A peer no longer in the key table cannot open flows.
  auto it = d->peers.by_key.find(PeerMapKey{peer->identity(), peer->public_key()});
  ASSERT_NE(it, d->peers.by_key.end());
  // Holding the shared pointer keeps the peer alive while it is out of the table, and lets the
  // last line put it back for TearDown.
  auto held = it->second;
  d->peers.by_key.erase(it);
  {
    std::lock_guard g(peer->lock);
    RotationEvents ev;
    start_port_validation(*peer->rotation.record, other_port, home_port, MovePurpose::Scheduled,
                          now, random, ev);
    std::array<uint8_t, 2048> buffer;
    const auto obs = rotation_observe_session(*d, *peer, &*peer->rotation.record, now,
                                              dial_today(WallTime::now()));
    rotation_step(*d, *peer, ev, obs, now, random, buffer, kernel_io());
  }
  EXPECT_EQ(peer->rotation.record->word(), "settled");
  // The failed scheduled attempt settles with a deadline of now + 15 s (60 s / 4).
  EXPECT_EQ(peer->rotation.record->next_deadline(), now + seconds(60) / 4);
  // The record is forced back into dialing so that the Rung event's failure can be checked
  // separately; this time it leaves no deadline.
  peer->rotation.record->state = DialingPhase{now, other_port, 2, true};
  step({ev(K::Rung, home_port)});
  EXPECT_EQ(peer->rotation.record->word(), "settled");
  EXPECT_FALSE(peer->rotation.record->next_deadline());
  EXPECT_TRUE(flows_empty(*peer));
  d->peers.by_key[PeerMapKey{held->identity(), held->public_key()}] = held;
}

TEST_F(RotationTick, TheTickCreatesRecordsOnlyWithAnIntervalAndReportsTheGates) {
  struct Row {
    bool interval;
    bool vetoed;
    bool carrier_road;
    std::optional<std::string> word;  // none: no record
  };
  const Row rows[] = {
      {true, false, false, "settled"},  // no session yet: only the rescue rule could act
      {false, false, false, std::nullopt},
      {true, true, false, std::nullopt},
      {true, false, true, "off:relay"},
  };
  for (const Row& r : rows) {
    std::lock_guard g(peer->lock);
    // Each row starts without a record, so a record present afterwards can only have been made by
    // this tick.
    peer->rotation.record.reset();
    d->settings.port_rotation_interval_s = r.interval ? std::optional<uint32_t>(120) : std::nullopt;
    peer->rotation.interval = r.vetoed ? kRotationIntervalOff : kRotationIntervalNotGiven;
    if (r.carrier_road)
      peer->roads = testing::quiet_road_set({testing::carrier_road(roads::RoadKind::Tcp, 9000)},
                                            roads::RoadIndex{0});
    rotation_tick(*d, *peer, now, MonoTime{now.ns}, kernel_io(), random);
    ASSERT_EQ(peer->rotation.record.has_value(), r.word.has_value());
    if (r.word) {
      EXPECT_EQ(peer->rotation.record->word(), *r.word);
    }
    // Clears the carrier road so that it cannot affect later rows.
    peer->roads.reset();
  }
  // A record made while the peer still rotated turns to off:veto once it declines.
  std::lock_guard g(peer->lock);
  d->settings.port_rotation_interval_s = 120;
  peer->rotation.interval = kRotationIntervalOff;
  // This record carries only home_port; the tick must still turn it to off:veto because the peer's
  // interval is off.
  RotationRecord rec;
  rec.home_port = home_port;
  peer->rotation.record = rec;
  rotation_tick(*d, *peer, now, MonoTime{now.ns}, kernel_io(), random);
  EXPECT_EQ(peer->rotation.record->word(), "off:veto");
}

TEST_F(RotationTick, TurningTheLadderOffWhileDialingSettlesWithoutADeadline) {
  {
    std::lock_guard g(peer->lock);
    peer->rotation.record->state = DialingPhase{now, other_port, 1, true};
    peer->rotation.record->rescue_requested = true;
    d->settings.rotation_ladder = false;
    // With the ladder off, a dialing record settles, loses its deadline and drops its rescue
    // request.
    rotation_settings_changed(*d, *peer);
  }
  EXPECT_EQ(peer->rotation.record->word(), "settled");
  EXPECT_FALSE(peer->rotation.record->next_deadline());
  EXPECT_FALSE(peer->rotation.record->rescue_requested);
  // With the ladder on and the peer not vetoing, only the bits change.
  std::lock_guard g(peer->lock);
  peer->rotation.record->state = DialingPhase{now, other_port, 1, true};
  peer->rotation.record->rescue_requested = true;
  d->settings.rotation_ladder = true;
  // With the ladder on, the same record stays dialing and keeps its rescue request.
  rotation_settings_changed(*d, *peer);
  EXPECT_EQ(peer->rotation.record->word(), "dialing");
  EXPECT_TRUE(peer->rotation.record->rescue_requested);
}

TEST_F(RotationTick, CapabilityBitsFollowTheSettingsAndThePortInUse) {
  struct Row {
    bool ready, ladder, vetoed, record, rescue;
    uint16_t endpoint;  // 0: the home port
    uint32_t bits;
  };
  const Row rows[] = {
      {false, false, false, true, false, 0, 0x00},
      {true, false, false, true, false, 0, 0x04},
      {false, true, false, true, false, 0, 0x04},
      {false, true, true, true, false, 0, 0x00},
      {false, true, false, true, false, 1, 0x0C},
      {false, true, false, false, false, 1, 0x04},  // without a record bit 3 is clear
      {false, true, false, true, true, 0, 0x0C},    // a rescue about to dial
      {true, false, false, true, true, 0, 0x04},    // ... only while the ladder may act
  };
  for (const Row& r : rows) {
    std::lock_guard g(peer->lock);
    peer->rotation.ready = r.ready;
    d->settings.rotation_ladder = r.ladder;
    peer->rotation.interval = r.vetoed ? kRotationIntervalOff : kRotationIntervalNotGiven;
    // An endpoint flag of 1 puts the endpoint on other_port. For example, with the ladder on, no
    // veto and a record, the bits are 0x0C; without the record they are 0x04.
    set_endpoint(*peer, loop(r.endpoint ? other_port : home_port), now);
    if (r.record) {
      RotationRecord rec;
      rec.home_port = home_port;
      rec.rescue_requested = r.rescue;
      peer->rotation.record = rec;
    } else {
      peer->rotation.record.reset();
    }
    update_rotation_flags(*d, *peer);
    EXPECT_EQ(own_bits(), r.bits) << r.ready << r.ladder << r.vetoed << r.record << r.rescue
                                  << r.endpoint;
  }
}

// Two unanswered initiations over five seconds ask for a rescue, and the same tick dials it with
// a fresh initiation on the new flow, before any data could take the old way.
TEST_F(RotationTick, ARescueAskedForByTheTickDialsAtOnce) {
  std::lock_guard g(peer->lock);
  // Candidate ports hold only other_port, so the rescue can only dial there.
  peer->rotation.candidate_ports = *tunnel::parse_port_set(std::to_string(other_port));
  std::array<uint8_t, 2048> out;
  ASSERT_TRUE(peer->tunnel->send_handshake_initiation(out, now, {.force = true}).is_send());
  const BootTime later = now + seconds(5);
  // Two forced initiations five seconds apart with no reply are what make the tick at later ask
  // for a rescue.
  ASSERT_TRUE(peer->tunnel->send_handshake_initiation(out, later, {.force = true}).is_send());
  const uint32_t sent = peer->tunnel->counters().initiations_sent;
  rotation_tick(*d, *peer, later, MonoTime{later.ns}, kernel_io(), random);
  EXPECT_FALSE(peer->rotation.record->rescue_requested);
  // rescue_marker records the tick time that took up the request, while rescue_requested is
  // cleared.
  EXPECT_EQ(peer->rotation.record->rescue_marker, later);
  ASSERT_EQ(peer->rotation.record->phase(), RotationPhase::Dialing);
  ASSERT_TRUE(peer->rotation.flows && peer->rotation.flows->primary);
  EXPECT_EQ(peer->rotation.flows->primary->remote_port, other_port);
  EXPECT_EQ(peer->tunnel->counters().initiations_sent, sent + 1) << "the dial carries one";
  // The initiation went to the dialed port.
  std::array<uint8_t, 512> got{};
  // MSG_DONTWAIT makes recv return -1 instead of blocking when nothing reached other_port.
  EXPECT_GE(::recv(other_fd, got.data(), got.size(), MSG_DONTWAIT), 148);
}

}  // namespace
}  // namespace zq::device

namespace zq::device {
namespace {

TEST(RotationChallengeSize, FollowsRecentDataWithinTheFrameSizeLimit) {
  const auto ring_of = [](std::initializer_list<size_t> payloads) {
    tunnel::SizeRing ring;
    // Each payload is stored with 32 added, so the sizes in the cases below are payloads before
    // that addition.
    for (size_t p : payloads) ring.push(p + 32);
    return ring;
  };
  struct Case {
    tunnel::SizeRing ring;
    size_t frame_limit;
    size_t size;
  };
  // With payloads 100, 200 and 300, the 90th percentile is 300. Equal payloads of 1400 give 1280
  // under a large frame limit, and the frame limit of 576 where that is smaller.
  const Case cases[] = {
      {ring_of({}), 1424, 12},                     // nothing sent yet
      {ring_of({1400, 1400, 1400}), 65535, 1280},  // capped at 1280
      {ring_of({100, 200, 300}), 1424, 300},       // the 90th percentile
      {ring_of({1400, 1400, 1400}), 576, 576},     // a ladder found a 572-byte path
      {ring_of({4}), 1424, 12},                    // never below a bare challenge
  };
  // On failure, the frame limit is printed to tell the cases apart.
  for (const Case& c : cases)
    EXPECT_EQ(rotation_challenge_size(c.ring, c.frame_limit), c.size) << c.frame_limit;
}

}  // namespace
}  // namespace zq::device
