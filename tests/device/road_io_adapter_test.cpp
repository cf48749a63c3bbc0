// The road adapter: attaching the runtime's list to a peer, its refusals and counts, the
// endpoint a peer without one takes from the first udp road, and a stand-in carrier carrying a
// peer's datagrams over TCP between two devices on the loopback interface (the same scenario as
// the network-namespace test, small enough to run under ThreadSanitizer).
#include "device/roads/road_io_adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "device/link_change.h"
#include "device/peer_table.h"
#include "device/peers/endpoint.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/roads/peer_roads.h"
#include "support/device_peers.h"
#include "support/log_capture.h"
#include "support/loopback_net.h"
#include "support/road_adapter_device.h"
#include "support/road_events.h"
#include "support/road_specs.h"
#include "support/stand_in_carrier.h"

namespace zq::device {
namespace {

using namespace std::chrono_literals;
using roads::HopEndpoint;
using zq::testing::LogCapture;

using testing::RoadAdapterUnit;
using testing::tcp_row;
using testing::udp_row;
SocketAddr road_addr(const std::string& text) { return testing::adapter_addr(text); }

TEST_F(RoadAdapterUnit, AttachTakesEightRoadsAndLogsWhatItLeftOut) {
  std::vector<HopEndpoint> rows;
  for (int i = 1; i <= 10; ++i)
    rows.push_back(udp_row(road_addr("192.0.2." + std::to_string(i) + ":51820")));
  LogCapture logs;
  // The options are empty and the event sink is null. Attach succeeds without a sink.
  EXPECT_TRUE(adapter.attach_roads(rows, {}, nullptr));
  EXPECT_NE(logs.text().find("qlink: attached roads=8 unknown=0 over_cap=2"), std::string::npos)
      << logs.text();
  // As in every test here, the peer's fields are read while its lock is held.
  std::lock_guard g(peer->lock);
  ASSERT_TRUE(peer->roads);
  EXPECT_EQ(peer->roads->road_count, 8);
  EXPECT_EQ(peer->roads->row_counts.over_cap, 2);
  // The peer had no endpoint: the first udp road gave it one, with a rotation record.
  EXPECT_EQ(peer->endpoint.read(), road_addr("192.0.2.1:51820"));
  ASSERT_TRUE(peer->rotation.record);
  EXPECT_EQ(peer->rotation.record->home_port, 51820);
}

// A peer that already has an endpoint takes the first udp road's address in its place; the
// rotation record stays what the configured endpoint made (none here).
TEST_F(RoadAdapterUnit, AttachReplacesAnEndpointWithTheFirstUdpRoad) {
  // The peer starts every case at the configured address. The road address is the one the first
  // case expects to win.
  const SocketAddr configured = road_addr("198.51.100.7:40000");
  const SocketAddr road = road_addr("192.0.2.1:51820");
  // Each case gives the rows handed to attach and the endpoint the peer must hold afterwards.
  struct Case {
    const char* name;
    std::vector<HopEndpoint> rows;
    SocketAddr after;
  } cases[] = {
      {"udp road after a tcp road", {tcp_row(road_addr("192.0.2.5:443")), udp_row(road)}, road},
      {"the same address", {udp_row(configured)}, configured},
      {"no udp road", {tcp_row(road_addr("192.0.2.5:443"))}, configured},
  };
  // Each case sets the endpoint back to the configured address first, so no case starts from the
  // one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(peer->lock);
      set_endpoint(*peer, configured, BootTime::now());
    }
    ASSERT_TRUE(adapter.attach_roads(c.rows, {}, nullptr));
    std::lock_guard g(peer->lock);
    EXPECT_EQ(peer->endpoint.read(), c.after);
    // The copy kept in the paths must follow the endpoint in every case, including when the
    // endpoint does not change.
    EXPECT_EQ(peer->paths.endpoint_copy, c.after);
    EXPECT_FALSE(peer->rotation.record);
  }
}

// Each of the three rows is refused for a different reason: an unknown wire kind, a tcp row with
// an empty pin, and a udp row whose source is Stun.
TEST_F(RoadAdapterUnit, NothingAcceptedAttachesNothingAndAnUnknownPeerIsRefused) {
  const std::vector<HopEndpoint> refused{
      {roads::UnknownWire{"x"}},
      {roads::TcpWire{road_addr("192.0.2.1:443"), ""}},
      {roads::UdpWire{road_addr("192.0.2.1:1"), roads::EndpointSource::Stun}}};
  const AttachResult refused_result = adapter.attach_roads(refused, {}, nullptr);
  ASSERT_FALSE(refused_result);
  // The error counts one unknown row and two unusable ones. The empty pin and the Stun source are
  // both counted as unusable, not separately.
  EXPECT_EQ(refused_result.error(), AttachError::no_road(1, 2));
  EXPECT_EQ(attach_error_debug(refused_result.error()), "NoRoad { unknown: 1, unusable: 2 }");
  {
    std::lock_guard g(peer->lock);
    // A refused attach leaves the peer with no road set and no endpoint.
    EXPECT_FALSE(peer->roads);
    EXPECT_FALSE(peer->endpoint.read());
  }
  // Without a road set every other operation does nothing.
  EXPECT_FALSE(adapter.adapter_probe_tick());
  EXPECT_FALSE(adapter.adapter_road_snapshot());
  // Key 9 matches no peer on the fixture's device, so attach fails before any row is looked at.
  RoadIoAdapter stranger(d, zq::testing::public_key(9), kernel_io());
  const AttachResult stranger_result = stranger.attach_roads(
      std::vector<HopEndpoint>{udp_row(road_addr("192.0.2.1:1"))}, {}, nullptr);
  ASSERT_FALSE(stranger_result);
  EXPECT_EQ(stranger_result.error(), AttachError::no_peer());
  EXPECT_EQ(attach_error_debug(stranger_result.error()), "NoPeer");
}

// Two tcp rows are attached. Opening the first road at attach posts exactly one Open event to the
// recording sink.
TEST_F(RoadAdapterUnit, OutcomesOpenOnlyOnLoopbackAndTheSnapshotShowsIt) {
  auto sink = std::make_shared<testing::RecordingSink>();
  const std::vector<HopEndpoint> rows{tcp_row(road_addr("192.0.2.5:443")),
                                      tcp_row(road_addr("192.0.2.6:443"))};
  ASSERT_TRUE(adapter.attach_roads(rows, {}, sink));
  ASSERT_EQ(sink->of(roads::RoadEventKind::Open).size(), 1u) << "the first road opens at attach";
  // Road 0 reports a non-loopback address. The road fails, and its runtime address stays empty.
  const RoadOutcome bad{0, road_addr("192.0.2.7:40000")};
  adapter.adapter_report_road_outcomes(std::span<const RoadOutcome>(&bad, 1));
  {
    std::lock_guard g(peer->lock);
    EXPECT_FALSE(peer->roads->runtime_addresses[0]);
    EXPECT_EQ(peer->roads->road(0).state, roads::RoadState::Failed);
  }
  // The failure moved the search on to the second road; it opens on a loopback end.
  const RoadOutcome good{1, road_addr("127.0.0.1:40000")};
  adapter.adapter_report_road_outcomes(std::span<const RoadOutcome>(&good, 1));
  std::lock_guard g(peer->lock);
  EXPECT_EQ(peer->roads->runtime_addresses[1], road_addr("127.0.0.1:40000"));
  EXPECT_TRUE(peer->roads->road(1).opened);
}

// None of these outcomes may open a road: a private v4 address, a v6 address other than ::1, no
// address at all, and a v4-mapped loopback in v6 form.
TEST_F(RoadAdapterUnit, OnlyALoopbackAddressOpensARoad) {
  const std::vector<std::optional<SocketAddr>> refused{road_addr("10.0.0.1:40000"),
                                                       road_addr("[::2]:40000"), std::nullopt,
                                                       road_addr("[::ffff:127.0.0.1]:40000")};
  // Each address gets a fresh attach of two tcp rows, so road 0 starts untried every time.
  for (const auto& a : refused) {
    SCOPED_TRACE(a ? a->to_string() : "none");
    ASSERT_TRUE(adapter.attach_roads(std::vector<HopEndpoint>{tcp_row(road_addr("192.0.2.5:443")),
                                                              tcp_row(road_addr("192.0.2.6:443"))},
                                     {}, nullptr));
    const RoadOutcome o{0, a};
    adapter.adapter_report_road_outcomes(std::span<const RoadOutcome>(&o, 1));
    std::lock_guard g(peer->lock);
    EXPECT_EQ(peer->roads->road(0).state, roads::RoadState::Failed);
    EXPECT_FALSE(peer->roads->runtime_addresses[0]);
  }
}

// Rows by name: "t<N>" a tcp row to 192.0.2.N:443, "u<N>" a udp row to 192.0.2.N:51820.
std::vector<HopEndpoint> named_rows(const std::vector<std::string>& names) {
  std::vector<HopEndpoint> rows;
  for (const auto& n : names) {
    // The text after the leading letter becomes the last byte of the address. For example, "t12"
    // gives 192.0.2.12.
    const std::string ip = "192.0.2." + n.substr(1);
    // Any first letter other than 't' gives a udp row.
    rows.push_back(n[0] == 't' ? tcp_row(road_addr(ip + ":443"))
                               : udp_row(road_addr(ip + ":51820")));
  }
  return rows;
}

// Both ends are included, so tcp_names(3, 8) gives the six names t3 through t8.
std::vector<std::string> tcp_names(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("t" + std::to_string(i));
  return out;
}

// The left list is taken by value, so joining name lists in the case tables leaves the caller's
// vector as it was.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(RoadAdapterUnit, ReplaceKeepsMatchesAndPlacesNewRoadsBeforeTheCurrentOneDies) {
  // Before the replace, current is the road index made current. The slots are read after it, in
  // slot order. upgrade_soon says whether retry_at must move to about five seconds ahead instead
  // of staying put.
  struct Case {
    const char* name;
    std::vector<std::string> attached;
    roads::RoadIndex current;
    std::vector<std::string> replacement;
    std::vector<std::string> slots;  // the id each slot carries, or "dead"
    uint16_t over_cap;
    bool upgrade_soon;
  };
  // In the reordered case, a kept road takes its position in the new list as its id: t1 stays in
  // slot 0 with id 1, and t3 stays in slot 2 with id 0. In the single-row case, t2 is current and
  // keeps slot 1 with id 0, and the other two die. In the full-set case, t3 to t8 keep ids 0 to 5
  // and t100 takes id 6. With the ninth row u9, all eight slots stay live, so u9 is over cap.
  const std::vector<Case> cases = {
      {"the same rows reordered",
       {"t1", "t2", "t3"},
       0,
       {"t3", "t1", "t2"},
       {"1", "2", "0"},
       0,
       false},
      {"one row matching the current road",
       {"t1", "t2", "t3"},
       1,
       {"t2"},
       {"dead", "0", "dead"},
       0,
       false},
      // Road 2 dies first and its slot takes t100; t101 finds no slot, because the current road
      // dies only after the new roads are placed.
      {"the current road dropped from a full set",
       tcp_names(1, 8),
       0,
       tcp_names(3, 8) + std::vector<std::string>{"t100", "t101"},
       {"dead", "6", "0", "1", "2", "3", "4", "5"},
       1,
       false},
      {"eight live roads and a better-class row",
       tcp_names(1, 8),
       0,
       tcp_names(1, 8) + std::vector<std::string>{"u9"},
       {"0", "1", "2", "3", "4", "5", "6", "7"},
       1,
       true},
  };
  // Each case attaches with its own recording sink and then puts the set into a known state before
  // replacing the list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<testing::RecordingSink>();
    ASSERT_TRUE(adapter.attach_roads(named_rows(c.attached), {}, sink));
    roads::Nanos retry_before{0}, clock_before{0};
    {
      std::lock_guard g(peer->lock);
      roads::RoadSet& s = *peer->roads;
      // The trial and the search are cleared, and the case's road is forced current. Only the
      // replacement is then left to change slots and retry_at.
      s.trial.reset();
      s.search.reset();
      testing::make_current(s, c.current);
      retry_before = s.retry_at;
      // The two clock reads bracket the replace. An upgrade that sets retry_at five seconds after
      // "now" must land between clock_before + 5 s and clock_after + 5 s.
      clock_before = road_clock(s, BootTime::now());
    }
    adapter.adapter_replace_road_list(named_rows(c.replacement));
    std::lock_guard g(peer->lock);
    const roads::RoadSet& s = *peer->roads;
    const roads::Nanos clock_after = road_clock(s, BootTime::now());
    std::vector<std::string> slots;
    for (const roads::Road& r : s.road_span())
      slots.push_back(r.removed ? "dead" : std::to_string(r.id));
    EXPECT_EQ(slots, c.slots);
    EXPECT_EQ(s.row_counts.over_cap, c.over_cap);
    if (c.upgrade_soon) {
      EXPECT_GE(s.retry_at, clock_before + std::chrono::seconds(5));
      EXPECT_LE(s.retry_at, clock_after + std::chrono::seconds(5));
    } else {
      EXPECT_EQ(s.retry_at, retry_before);
    }
    // A slot whose road was removed by the replace must also have lost its runtime address.
    for (size_t i = 0; i < s.road_count; ++i) {
      if (s.roads[i].removed) {
        EXPECT_FALSE(s.runtime_addresses[i]) << i;
      }
    }
  }
}

// Id 42 belongs to no road, so reporting it as opened and then as failed must post no event and
// run no drain.
TEST_F(RoadAdapterUnit, AnIdNoLiveRoadCarriesChangesNothing) {
  auto sink = std::make_shared<testing::RecordingSink>();
  ASSERT_TRUE(adapter.attach_roads(named_rows({"t1", "t2"}), {}, sink));
  const size_t posted = sink->events().size();
  {
    std::lock_guard g(peer->lock);
    // A Check is queued for road 1 first. A drain triggered by the unknown id would then show up
    // as that Check leaving the queue.
    peer->roads->queue(roads::ActionKind::Check, 1);
  }
  adapter.adapter_road_opened_or_failed(42, false);
  adapter.adapter_road_opened_or_failed(42, true);
  EXPECT_EQ(sink->events().size(), posted);
  std::lock_guard g(peer->lock);
  EXPECT_EQ(testing::count(*peer->roads, roads::ActionKind::Check), 1u) << "a drain ran";
}

// The table checks this rule. With either an answer or a handshake time, handshake_known is set
// and the pq byte shows unchanged. With neither, pq 0 and 1 show as 255 while pq 3 still shows as
// 3.
TEST(RoadSnapshotTunnelFields, HandshakenAndPostQuantumByte) {
  struct Case {
    bool answered, handshake_time;
    uint8_t pq;
    bool handshaken;
    uint8_t shown;
  };
  const std::vector<Case> cases = {
      {false, false, 0, false, 255}, {false, false, 1, false, 255}, {false, false, 3, false, 3},
      {true, false, 2, true, 2},     {false, true, 4, true, 4},     {true, true, 0, true, 0},
  };
  for (const Case& c : cases) {
    roads::RoadStatus st;
    // The fill uses no road set, only the three inputs, so the rule can be checked alone.
    fill_tunnel_fields(st, c.answered, c.handshake_time, c.pq);
    EXPECT_EQ(st.handshake_known, c.handshaken) << c.answered << c.handshake_time << int(c.pq);
    EXPECT_EQ(st.tunnel_state, c.shown) << c.answered << c.handshake_time << int(c.pq);
  }
}

TEST_F(RoadAdapterUnit, TheSnapshotReadsTheRoadsAndTheTunnel) {
  // One tcp road is attached, with nothing answered and no session. The snapshot shows the
  // handshake as unknown and the tunnel byte as 255.
  ASSERT_TRUE(adapter.attach_roads(named_rows({"t1"}), {}, nullptr));
  auto snap = adapter.adapter_road_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->handshake_known);
  EXPECT_EQ(snap->tunnel_state, 255);
  {
    std::lock_guard g(peer->lock);
    // An answer on the only road is enough for the snapshot to report a known handshake.
    peer->roads->road(0).answered = true;
  }
  snap = adapter.adapter_road_snapshot();
  EXPECT_TRUE(snap->handshake_known);
  EXPECT_EQ(snap->tunnel_state, 0) << "post-quantum off";
  {
    std::lock_guard g(peer->lock);
    peer->roads->road(0).answered = false;
    // With the answer cleared, the session given to the peer is the only remaining source of a
    // handshake time.
    testing::give_session(*peer);
  }
  snap = adapter.adapter_road_snapshot();
  EXPECT_TRUE(snap->handshake_known) << "the tunnel knows its handshake time";
}

TEST_F(RoadAdapterUnit, LoopbackAddressCarriesTheListenPort) {
  d.udp.listen_port = 43210;
  EXPECT_EQ(adapter.adapter_device_loopback_addr(), road_addr("127.0.0.1:43210"));
}

// Two devices on the loopback interface; A reaches B only through the stand-in carrier's TCP
// roads, relayed to B's UDP port.
class StandInCarrierLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    a = net.add_device("zqrca0");
    b = net.add_device("zqrcb0");
    // A's listeners are the device's own, so that a link change can bind them anew.
    ASSERT_TRUE(net.use_device_listeners(a));
    // Inner frames at both ends and a peer that answers road challenges.
    net.device(a).settings.obfuscation = tunnel::ObfuscationMode::Auto;
    net.device(b).settings.obfuscation = tunnel::ObfuscationMode::Auto;
    net.device(b).settings.rotation_ready = true;
    // Keys 1 and 2 are the ones each side's peer names below: A's peer uses key 2, which is B's
    // key, and B's peer uses key 1.
    testing::sim_key(net, a, 1);
    testing::sim_key(net, b, 2);
    testing::SimPeer to_b;
    to_b.key = 2;
    to_b.allowed = "10.0.0.2/32";
    a_peer = testing::sim_peer(net, a, to_b);  // no endpoint: only roads reach B
    testing::SimPeer to_a;
    to_a.key = 1;
    to_a.allowed = "10.0.0.1/32";
    b_peer = testing::sim_peer(net, b, to_a);
    ASSERT_TRUE(a_peer && b_peer);
    relay = std::make_unique<zq::testing::StandInCarrierRelay>(road_addr("127.0.0.1:0"),
                                                               net.address(b));
    ASSERT_NE(relay->port(), 0);
  }
  // The carrier was built over *adapter, so it is reset first. The relay goes next, and the
  // adapter is destroyed later as a member.
  void TearDown() override {
    carrier.reset();
    relay.reset();
  }
  SocketAddr relay_addr() const {
    return SocketAddr::v4(*IpAddress::parse("127.0.0.1"), relay->port());
  }
  // Builds a one-line summary of A's roads and set flags. It is used only as a failure message
  // when a wait times out.
  std::string state() {
    std::lock_guard g(a_peer->lock);
    std::string s;
    for (const auto& r : a_peer->roads->road_span())
      s += std::string(roads::road_state_name(r.state)) + (r.last_rx ? " rx" : " norx") +
           (r.answered ? " answered" : "") + (r.last_tx ? " tx" : " notx") +
           (r.last_confirmed ? " conf" : "") + " ";
    const auto& rs = *a_peer->roads;
    s += rs.search ? " search(tried=" + std::to_string(rs.search->tried.size()) + ")" : " nosearch";
    s += rs.strict_liveness ? " strict" : "";
    s += rs.exhausted ? " exhausted" : "";
    s += rs.usable_session ? " usable" : " unusable";
    s += rs.session_blocked ? " blocked" : "";
    return s;
  }
  // Returns nothing when the peer has no road set yet, so it can be polled before attach finishes.
  std::optional<roads::RoadIndex> current() {
    std::lock_guard g(a_peer->lock);
    return a_peer->roads ? a_peer->roads->current : std::nullopt;
  }
  // Matches whole packets byte for byte against what the tun device wrote.
  static bool wrote(const std::vector<std::vector<uint8_t>>& written,
                    const std::vector<uint8_t>& packet) {
    for (const auto& w : written)
      if (w == packet) return true;
    return false;
  }
  // A packet from A's host reaches B's and B's answer comes back: data both ways, which is what
  // proves a road.
  bool passes(uint8_t mark) {
    // The mark changes per call, so a packet written by an earlier call cannot satisfy the match
    // for a later one.
    const auto packet = testing::ipv4_udp(0x0A000001, 0x0A000002, 200, mark);
    net.send_from_host(a, packet);
    // A false result here means the packet never reached B. B's answer is sent only after that.
    if (!net.run_until_true([&] { return wrote(net.tun_written(b), packet); }, 3s)) return false;
    const auto answer = testing::ipv4_udp(0x0A000002, 0x0A000001, 200, mark);
    net.send_from_host(b, answer);
    return net.run_until_true([&] { return wrote(net.tun_written(a), answer); }, 3s);
  }

  // First made and last gone: the threads below log while they run.
  LogCapture logs;
  testing::LoopbackNet net{1};
  size_t a = 0, b = 0;
  std::shared_ptr<Peer> a_peer, b_peer;
  std::unique_ptr<zq::testing::StandInCarrierRelay> relay;
  // The adapter is declared before the carrier, so it is destroyed after the carrier that refers
  // to it.
  std::unique_ptr<RoadIoAdapter> adapter;
  std::unique_ptr<zq::testing::StandInCarrier> carrier;
};

TEST_F(StandInCarrierLoopback, APeerWhoseOnlyRoadIsTcpCarriesData) {
  // The adapter is for A's peer with key 2, the one set up in SetUp with no endpoint.
  adapter = std::make_unique<RoadIoAdapter>(net.device(a), zq::testing::public_key(2), kernel_io());
  carrier = std::make_unique<zq::testing::StandInCarrier>(
      *adapter, std::vector<HopEndpoint>{tcp_row(relay_addr())});
  // Attaching happens asynchronously through the carrier, so the test polls for it.
  ASSERT_TRUE(net.run_until_true([&] { return carrier->attached(); }, 2s));
  EXPECT_TRUE(passes(0x11)) << "no packet crossed the tcp road";
  // Data both ways over the road proves it: it becomes current.
  ASSERT_TRUE(net.run_until_true(
      [&] {
        (void)passes(0x12);
        return current() == roads::RoadIndex{0};
      },
      5s))
      << state();
  // One TCP connection reached the relay. The single road was not reconnected along the way.
  EXPECT_EQ(relay->connections(), 1u);
  bool opened = false, current_tcp = false;
  for (const auto& e : carrier->events()) {
    // From the carrier's event log, the test records an event of kind 0 for road 0 as opened, and
    // one of kind 2 with info 1 as road 0 made current over tcp.
    opened = opened || (e.event.kind == 0 && e.event.value == 0);
    current_tcp = current_tcp || (e.event.kind == 2 && e.event.value == 0 && e.event.info == 1);
  }
  EXPECT_TRUE(opened);
  EXPECT_TRUE(current_tcp);
  auto snap = adapter->adapter_road_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->current_kind, roads::RoadKind::Tcp);
}

// Both tcp rows point at the same relay, so either one can carry the traffic once the other is
// broken.
TEST_F(StandInCarrierLoopback, ABrokenTcpRoadFailsAndTheSetMovesOn) {
  adapter = std::make_unique<RoadIoAdapter>(net.device(a), zq::testing::public_key(2), kernel_io());
  carrier = std::make_unique<zq::testing::StandInCarrier>(
      *adapter, std::vector<HopEndpoint>{tcp_row(relay_addr()), tcp_row(relay_addr())});
  ASSERT_TRUE(net.run_until_true([&] { return carrier->attached(); }, 2s));
  ASSERT_TRUE(passes(0x21));
  ASSERT_TRUE(net.run_until_true(
      [&] {
        (void)passes(0x23);
        return current().has_value();
      },
      5s))
      << state();
  // Whichever road became current is the one broken, since the choice between the two is not
  // fixed.
  const roads::RoadIndex first = *current();
  carrier->break_road(first);
  ASSERT_TRUE(net.run_until_true(
      [&] {
        std::lock_guard g(a_peer->lock);
        // Either the road is seen failed, or the set has already left it. The set may move on
        // before the failed state is observed.
        return a_peer->roads->road(first).state == roads::RoadState::Failed ||
               (a_peer->roads->current && *a_peer->roads->current != first);
      },
      3s))
      << "the broken road was not failed";
  // Traffic keeps flowing in the loop so the set has data to prove the other road with.
  EXPECT_TRUE(net.run_until_true(
      [&] {
        (void)passes(0x22);
        return current().has_value() && *current() != first;
      },
      10s))
      << "the set did not go on to the other road";
}

TEST_F(StandInCarrierLoopback, AHostRoamResetsTheRoadsAndACurrentRoadComesBack) {
  adapter = std::make_unique<RoadIoAdapter>(net.device(a), zq::testing::public_key(2), kernel_io());
  carrier = std::make_unique<zq::testing::StandInCarrier>(
      *adapter, std::vector<HopEndpoint>{tcp_row(relay_addr())});
  ASSERT_TRUE(net.run_until_true([&] { return carrier->attached(); }, 2s));
  ASSERT_TRUE(passes(0x31));
  ASSERT_TRUE(net.run_until_true(
      [&] {
        (void)passes(0x33);
        return current().has_value();
      },
      5s))
      << state();
  // The host announces a link change: the listeners are bound anew and the roads start over.
  const uint16_t port_before = net.device(a).udp.listen_port;
  {
    Device& d = net.device(a);
    // handle_link_change is called while a ReadSide of the device lock is held and between
    // begin_exclusive and end_exclusive. The peer's roads are checked before the exclusive section
    // ends.
    ReadSide r(d.lock);
    d.begin_exclusive();
    // The call returns 0 for the host link-change notice.
    EXPECT_EQ(handle_link_change(d, LinkChangeNotice::host_word(), BootTime::now(), kernel_io()),
              0u);
    {
      std::lock_guard g(a_peer->lock);
      EXPECT_FALSE(a_peer->roads->current) << "the roads were not reset";
      EXPECT_TRUE(a_peer->roads->search) << "an active peer searches again at once";
    }
    d.end_exclusive();
  }
  const std::string roam_log = logs.text();
  // The three roam log lines are checked in the order the roam goes through: link changed, rebind
  // done, peers revived.
  for (const char* line : {"roam: link_changed", "roam: rebind_done", "roam: peers_revived"})
    EXPECT_NE(roam_log.find(line), std::string::npos) << line;
  EXPECT_NE(net.device(a).udp.listen_port, port_before) << "the listeners were not bound anew";
  bool closed = false;
  for (const auto& e : carrier->events())
    closed = closed || (e.event.kind == 1 && e.event.value == 0);
  EXPECT_TRUE(closed) << "the open road was not closed by the reset";
  // After the roam, traffic must make a road current again within ten seconds.
  EXPECT_TRUE(net.run_until_true(
      [&] {
        (void)passes(0x32);
        return current().has_value();
      },
      10s))
      << "no current road came back after the roam";
}

// Roads [udp to B through a path the test can cut, tcp through the stand-in]: udp carries while
// the path works; cut, the peer moves to tcp without the udp road ever going through the
// carrier; with udp back, a broken tcp road hands the peer back to udp.
TEST_F(StandInCarrierLoopback, ACutUdpRoadHandsOverToTcpAndABrokenTcpRoadBackToUdp) {
  zq::testing::CuttableUdpPath udp(road_addr("127.0.0.2:0"), net.address(b));
  ASSERT_TRUE(udp.front());
  adapter = std::make_unique<RoadIoAdapter>(net.device(a), zq::testing::public_key(2), kernel_io());
  // The options give the set a fixed seed and mark it as able to answer challenges.
  roads::RoadSetOptions o;
  o.seed = 7;
  o.challenge_capable = true;
  carrier = std::make_unique<zq::testing::StandInCarrier>(
      *adapter, std::vector<HopEndpoint>{udp_row(*udp.front()), tcp_row(relay_addr())}, o);
  ASSERT_TRUE(net.run_until_true([&] { return carrier->attached(); }, 2s));
  uint8_t mark = 0x40;
  // The mark goes up on every pass, so every packet in this test is distinct.
  const auto carrying_on = [&](roads::RoadIndex road, std::chrono::seconds bound) {
    return net.run_until_true(
        [&] {
          (void)passes(++mark);
          return current() == road;
        },
        bound);
  };
  // While the path works, the udp road, index 0, must become current.
  ASSERT_TRUE(carrying_on(0, 10s)) << state();

  udp.cut(true);
  ASSERT_TRUE(carrying_on(1, 15s)) << "no move to tcp after the cut: " << state();
  const auto tcp = zq::testing::road_log(*carrier, 1),
             over_udp = zq::testing::road_log(*carrier, 0);
  EXPECT_GE(tcp.opens, 1u);
  EXPECT_GE(tcp.current_as_tcp, 1u);
  // Road 0 never appears in the carrier's open or close counts, so udp traffic never went through
  // the carrier.
  EXPECT_EQ(over_udp.opens + over_udp.closes, 0u);
  EXPECT_TRUE(passes(0x3f)) << "no data over the tcp road";
  auto snap = adapter->adapter_road_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->current_kind, roads::RoadKind::Tcp);

  udp.cut(false);
  // Counts taken after this instant leave out the opens and closes from before the break.
  const auto broken_at = std::chrono::steady_clock::now();
  carrier->break_road(1);
  // With udp restored and the tcp road broken, the set must return to road 0.
  ASSERT_TRUE(carrying_on(0, 15s)) << "the set did not go on to udp: " << state();
  EXPECT_GE(zq::testing::road_log(*carrier, 1, broken_at).closes, 1u);
  EXPECT_GE(zq::testing::road_log(*carrier, 0, broken_at).current_as_udp, 1u);
  EXPECT_TRUE(passes(0x3e)) << "no data over udp after the break";
}

}  // namespace
}  // namespace zq::device
