// How the driver classes endpoints and files road outcomes: the failure table of an open, the
// once-per-(network, road) rule with its bound, and the record a judged road gives.
#include "carrier/road_outcomes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carrier/socket_text.h"

namespace zq::carrier {
namespace {

namespace rd = device::roads;

using zq::testing::sa;

// Each row pairs a phase with an error kind; nullopt means the open files no outcome. The same
// kind can map differently by phase: TimedOut gives 5 in phases 0 and 1 but 2 in phase 2, and
// Interrupted and InvalidInput give none in phases 1 and 2.
TEST(OpenFailureOutcome, PhaseByKindTable) {
  using K = IoErrorKind;
  struct Case {
    uint8_t phase;
    K kind;
    std::optional<uint8_t> outcome;
  };
  const std::vector<Case> cases = {
      {0, K::ConnectionRefused, 4},
      {0, K::HostUnreachable, std::nullopt},
      {0, K::TimedOut, 5},
      {0, K::WouldBlock, 5},
      {0, K::ConnectionAborted, 4},
      {1, K::BrokenPipe, 4},
      {1, K::PermissionDenied, 1},
      {1, K::UnexpectedEof, 4},
      {1, K::TimedOut, 5},
      {1, K::InvalidInput, std::nullopt},
      {1, K::Interrupted, std::nullopt},
      {2, K::TimedOut, 2},
      {2, K::ConnectionReset, 2},
      {2, K::Interrupted, std::nullopt},
      {2, K::InvalidInput, std::nullopt},
      {3, K::Other, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.phase) + " " + std::string(io_error_kind_name(c.kind)));
    EXPECT_EQ(open_failure_outcome(c.phase, c.kind), c.outcome);
  }
}

// Plain UDP is class 0 and TCP is 1. UDP to an address listed in relays, or marked Relay, becomes
// 2 like transit. Cdn and meet are 3, and an unknown wire is 255.
TEST(EndpointClass, ByKindSourceAndRelays) {
  const std::vector<SocketAddr> relays = {sa("192.0.2.50:1")};
  struct Case {
    rd::HopEndpoint row;
    uint8_t cls;
  };
  std::vector<Case> cases;
  cases.push_back({{rd::UdpWire{sa("192.0.2.1:1")}}, 0});
  cases.push_back({{rd::UdpWire{sa("192.0.2.50:1")}}, 2});
  cases.push_back({{rd::UdpWire{sa("192.0.2.1:1"), rd::EndpointSource::Relay}}, 2});
  cases.push_back({{rd::TcpWire{sa("192.0.2.1:443"), "p"}}, 1});
  cases.push_back({{rd::TransitWire{sa("192.0.2.1:1")}}, 2});
  cases.push_back({{rd::CdnWire{"https://c/"}}, 3});
  cases.push_back({{rd::MeetWire{}}, 3});
  cases.push_back({{rd::UnknownWire{"udp"}}, 255});
  for (const auto& c : cases) {
    SCOPED_TRACE(rd::hop_endpoint_debug(c.row));
    EXPECT_EQ(endpoint_class(c.row, relays), c.cls);
  }
  // An IPv4-mapped IPv6 address counts as family 0, the same as plain IPv4; only a true IPv6
  // address is 1.
  EXPECT_EQ(address_family(sa("[::ffff:10.0.0.1]:1")), 0);
  EXPECT_EQ(address_family(sa("[2001:db8::1]:1")), 1);
  EXPECT_EQ(address_family(sa("10.0.0.1:1")), 0);
}

// Rows by index: 0 is UDP on IPv6, 1 is TCP on an IPv4-mapped address, 2 is cdn, and 3 is an
// unknown wire.
class NoteOutcome : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.enabled = true;
    // The sink appends each filed record to pushed.
    seen.sink = [this](RoadOutcomeRecord r) { pushed.push_back(r); };
    rows.push_back({rd::UdpWire{sa("[2001:db8::1]:1")}});
    rows.push_back({rd::TcpWire{sa("[::ffff:10.0.0.1]:443"), "p"}});
    rows.push_back({rd::CdnWire{"https://c/"}});
    rows.push_back({rd::UnknownWire{"x"}});
  }
  SeenOutcomes seen;
  std::vector<RoadOutcomeRecord> pushed;
  std::vector<rd::HopEndpoint> rows;
};

TEST_F(NoteOutcome, AJudgedRecordCarriesTheHopTargetFamilyAndCodeBytes) {
  // dir 3, phase 4, outcome 2, bsb 9.
  const uint32_t code = 3 | 4 << 8 | 2 << 16 | 9u << 24;
  // Network key 77, road 0 (the UDP row), family argument 0 and time 1234.
  note_road_outcome(seen, rows, 77, 0, code, 0, 1234);
  ASSERT_EQ(pushed.size(), 1u);
  RoadOutcomeRecord want;
  want.target = TargetHopRoad{255};
  want.time = 1234;
  want.network_key = 77;
  // fam is 1 because the UDP row's address is IPv6, whatever the family argument of 0 says.
  want.fam = 1;
  want.dir = 3;
  want.phase = 4;
  want.origin = 0;
  want.out = 2;
  // road holds the row's endpoint class, 0 for UDP; the loop below shows 1 for TCP and 3 for cdn.
  want.road = 0;
  want.bsb = 9;
  EXPECT_EQ(pushed[0], want);

  struct Case {
    uint64_t road;
    uint8_t family;
    uint8_t fam;
    uint8_t kind;
  };
  // tcp's mapped address counts as IPv4 whatever the handle says; cdn takes the handle's.
  for (const Case& c : {Case{1, 1, 0, 1}, Case{2, 1, 1, 3}, Case{2, 0, 0, 3}, Case{2, 2, 0, 3}}) {
    pushed.clear();
    // Both are cleared so the once-per-key rule doesn't suppress the next case.
    seen.seen.clear();
    note_road_outcome(seen, rows, 77, c.road, outcome_code(4, 0), c.family, 1);
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].fam, c.fam) << c.road << " " << int(c.family);
    EXPECT_EQ(pushed[0].road, c.kind);
  }
}

TEST_F(NoteOutcome, OncePerNetworkAndRoadUntilItChangesAndClearedAtSixtyFour) {
  note_road_outcome(seen, rows, 1, 0, outcome_code(4, 0), 2, 1);
  // The same network, road and outcome a second time is not filed again.
  note_road_outcome(seen, rows, 1, 0, outcome_code(4, 0), 2, 2);
  EXPECT_EQ(pushed.size(), 1u);
  note_road_outcome(seen, rows, 2, 0, outcome_code(4, 0), 2, 3);  // another network
  note_road_outcome(seen, rows, 1, 0, outcome_code(5, 0), 2, 4);  // another outcome
  note_road_outcome(seen, rows, 1, 0, outcome_code(5, 0), 2, 5);
  EXPECT_EQ(pushed.size(), 3u);
  // A placeholder, a road past the list and a disabled map record nothing.
  note_road_outcome(seen, rows, 1, 3, outcome_code(4, 0), 2, 6);
  note_road_outcome(seen, rows, 1, 9, outcome_code(4, 0), 2, 6);
  EXPECT_EQ(pushed.size(), 3u);

  // Distinct network keys from 100 upward fill the map to kSeenOutcomesLimit.
  for (uint64_t k = 100; seen.seen.size() < kSeenOutcomesLimit; ++k)
    note_road_outcome(seen, rows, k, 0, outcome_code(4, 0), 2, 7);
  pushed.clear();
  // The map was full, so it starts over: the first key's outcome is filed again.
  note_road_outcome(seen, rows, 1, 0, outcome_code(5, 0), 2, 8);
  EXPECT_EQ(pushed.size(), 1u);
  // After the restart the map holds only this one key.
  EXPECT_EQ(seen.seen.size(), 1u);

  // A default SeenOutcomes is not enabled, so nothing is pushed even though it has a sink.
  SeenOutcomes off;
  off.sink = seen.sink;
  pushed.clear();
  note_road_outcome(off, rows, 1, 0, outcome_code(4, 0), 2, 9);
  EXPECT_TRUE(pushed.empty());
}

TEST(RingSink, PushesIntoTheGivenRing) {
  RecordRing ring;
  auto sink = ring_sink(ring);
  sink(RoadOutcomeRecord{});
  // One record pushed gives a ring total of one.
  EXPECT_EQ(record_ring_total(ring), 1u);
}

}  // namespace
}  // namespace zq::carrier
