// The driver loop turned by hand against a fake adapter, fake openers and fake road handles:
// its waits, the road table's states, hop updates, failures and the events it passes on.
#include "carrier/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "carrier/open_road.h"
#include "carrier/socket_text.h"
#include "support/log_capture.h"

namespace zq::carrier {
namespace {

namespace rd = device::roads;
using namespace std::chrono_literals;
using zq::testing::LogCapture;

using zq::testing::sa;
// The address the fake adapter gives as the device loopback; a handle whose tunnel address differs
// from it is refused.
const SocketAddr kDevice = sa("127.0.0.1:51820");

// Records each call the driver makes on the adapter, and returns whatever probe time and snapshot
// the test set.
struct FakeAdapter : DriverAdapter {
  std::vector<device::RoadOutcome> outcomes;
  // Each entry pairs a road id with true for failed or false for opened.
  std::vector<std::pair<uint64_t, bool>> opened_or_failed;
  std::vector<std::vector<std::string>> replaced;
  std::optional<DriverNanos> next_probe;
  std::optional<RoadSnapshot> snapshot;
  int detached = 0;

  void report_road_outcomes(std::span<const device::RoadOutcome> o) override {
    outcomes.insert(outcomes.end(), o.begin(), o.end());
  }
  void road_opened_or_failed(uint64_t id, bool failed) override {
    opened_or_failed.emplace_back(id, failed);
  }
  std::optional<DriverNanos> probe_tick() override { return next_probe; }
  std::optional<RoadSnapshot> road_snapshot() override { return snapshot; }
  void detach_roads() override { ++detached; }
  void replace_road_list(std::span<const rd::HopEndpoint> rows) override {
    std::vector<std::string> r;
    // Rows are stored as debug strings so a test can search them for an address.
    for (const auto& row : rows) r.push_back(rd::hop_endpoint_debug(row));
    replaced.push_back(r);
  }
  SocketAddr device_loopback_addr() override { return kDevice; }
};

// What a fake handle shows; the test keeps it after the handle went to the driver (on the
// driver's thread in the loop test, hence the atomics).
struct HandleView {
  // Atomic because the loop test's driver thread reads it while the test writes it. The tests set
  // 2 to make a road carry and 3 to make it fail.
  std::atomic<uint8_t> status{0};
  // Defaults to kDevice so the driver accepts the handle; a different address makes it refuse the
  // handle, and an empty value is accepted.
  std::optional<SocketAddr> tunnel = kDevice;
  std::optional<std::pair<uint8_t, IoErrorKind>> failure;
  uint8_t family = 0;
  std::atomic<bool> started{false};
  std::atomic<bool> closed{false};
};

// Forwards every query to the shared view. loopback_addr is fixed, and it is the address the
// adapter gets once the road carries.
struct FakeHandle : RoadHandle {
  explicit FakeHandle(std::shared_ptr<HandleView> v) : view(std::move(v)) {}
  uint8_t status() const override { return view->status; }
  SocketAddr loopback_addr() const override { return sa("127.0.0.1:40000"); }
  void start() override { view->started = true; }
  std::optional<SocketAddr> tunnel_addr() const override { return view->tunnel; }
  std::optional<std::pair<uint8_t, IoErrorKind>> failure() const override { return view->failure; }
  uint8_t peer_family() const override { return view->family; }
  void close() override { view->closed = true; }
  std::shared_ptr<HandleView> view;
};

// Checks that each open carries the device address, records the id and fails while refuse is set.
// It never delivers a handle, so the tests post RoadOpened themselves.
struct FakeOpener : RoadOpener {
  std::vector<uint64_t> opened;
  std::optional<IoError> refuse;
  tl::expected<void, IoError> open(const rd::HopEndpoint&, uint64_t id,
                                   const OpenContext& ctx) override {
    EXPECT_EQ(ctx.tunnel_addr, kDevice);
    opened.push_back(id);
    if (refuse) return tl::make_unexpected(*refuse);
    return {};
  }
};

// Builds an event with only its kind and value set.
rd::RoadEvent event(rd::RoadEventKind kind, uint64_t value) {
  rd::RoadEvent e;
  e.kind = static_cast<uint8_t>(kind);
  e.value = value;
  return e;
}

class Driver : public ::testing::Test {
 protected:
  // The three endpoints make road ids 0, 1 and 2 UDP, TCP and CDN in turn. Recording is enabled,
  // and every record goes into records.
  void SetUp() override {
    s.adapter = adapter;
    s.opener = opener;
    s.endpoints = {{rd::UdpWire{sa("192.0.2.1:1")}},
                   {rd::TcpWire{sa("192.0.2.2:443"), "p"}},
                   {rd::CdnWire{"https://c.example/"}}};
    s.seen.enabled = true;
    s.seen.sink = [this](RoadOutcomeRecord r) { records.push_back(r); };
  }
  // Hands the event straight to handle_command, with no channel in between.
  void post(rd::RoadEventKind kind, uint64_t value) {
    handle_command(s, RoadEventCommand{event(kind, value)});
  }
  // Delivers a new handle for id and returns its view, so the test can steer its status and see
  // whether it was started or closed.
  std::shared_ptr<HandleView> opened(uint64_t id) {
    auto v = std::make_shared<HandleView>();
    handle_command(s, RoadOpened{id, std::make_unique<FakeHandle>(v)});
    return v;
  }
  // One turn after the commands: tick, poll, probe tick.
  void turn(DriverNanos elapsed = 0s) {
    driver_step_tick(s, elapsed);
    road_poll(s);
    driver_probe_tick(s);
  }
  std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::vector<RoadOutcomeRecord> records;
  CarrierDriverState s;
};

TEST_F(Driver, TheWaitItAsksFor) {
  EXPECT_EQ(driver_wait(s), 0ms) << "before the first probe tick";
  // Worked path: idle, the wait is 250 ms. An opening road cuts the base to 20 ms. A 7 ms probe
  // beats that base, and a 30 ms probe does not. Once the road carries, the 30 ms probe sets the
  // wait, and a 300 ms probe is cut to 250.
  turn();
  EXPECT_EQ(driver_wait(s), 250ms);
  post(rd::RoadEventKind::Open, 1);
  EXPECT_EQ(driver_wait(s), 20ms);
  adapter->next_probe = 7ms;
  turn();
  EXPECT_EQ(driver_wait(s), 7ms);
  adapter->next_probe = 30ms;
  turn();
  EXPECT_EQ(driver_wait(s), 20ms) << "a probe delay longer than the base wait";
  auto v = opened(1);
  v->status = 2;
  turn();
  EXPECT_EQ(driver_wait(s), 30ms);
  adapter->next_probe = 300ms;
  turn();
  EXPECT_EQ(driver_wait(s), 250ms);
}

TEST_F(Driver, OpenBeyondTheEndpointsFailsAtOnce) {
  // Ids 3 and 9 lie past the three endpoints, so they fail without calling the opener and leave no
  // table entry; a failed outcome has no address.
  for (uint64_t id : {3u, 9u}) post(rd::RoadEventKind::Open, id);
  EXPECT_TRUE(opener->opened.empty());
  ASSERT_EQ(adapter->outcomes.size(), 2u);
  EXPECT_EQ(adapter->outcomes[0].id, 3u);
  EXPECT_FALSE(adapter->outcomes[0].address);
  EXPECT_EQ(adapter->outcomes[1].id, 9u);
  EXPECT_TRUE(s.table.empty());
}

TEST_F(Driver, ARefusedOpenIsLoggedAndFailed) {
  LogCapture logs;
  // The log names the error and the endpoint kind, and id 1 is the TCP endpoint.
  s.opener = std::make_shared<RefusingRoadOpener>();
  post(rd::RoadEventKind::Open, 1);
  EXPECT_EQ(logs.count("qlink runtime: road cannot open error=Unsupported kind=tcp"), 1u)
      << logs.text();
  ASSERT_EQ(adapter->outcomes.size(), 1u);
  EXPECT_FALSE(adapter->outcomes[0].address);
  EXPECT_TRUE(s.table.empty());
}

// The stream road opener refuses what is no stream road, and meeting points: each fails at once.
TEST_F(Driver, TheOpenerRefusesUdpTransitAndMeetRoads) {
  LogCapture logs;
  s.opener = std::make_shared<StreamRoadOpener>(carrier_shim_starter());
  // With this list, ids 0, 1 and 2 are the udp, transit and meet endpoints in turn.
  s.endpoints = {
      {rd::UdpWire{sa("192.0.2.1:1")}}, {rd::TransitWire{sa("192.0.2.3:1")}}, {rd::MeetWire{}}};
  const std::vector<std::string> kinds = {"udp", "transit", "meet"};
  for (uint64_t id = 0; id < kinds.size(); ++id) {
    SCOPED_TRACE(kinds[id]);
    post(rd::RoadEventKind::Open, id);
    EXPECT_EQ(logs.count("qlink runtime: road cannot open error=Unsupported kind=" + kinds[id]), 1u)
        << logs.text();
    // Each refused open adds exactly one outcome, with no address.
    ASSERT_EQ(adapter->outcomes.size(), id + 1);
    EXPECT_EQ(adapter->outcomes[id].id, id);
    EXPECT_FALSE(adapter->outcomes[id].address);
  }
  EXPECT_TRUE(s.table.empty());
}

TEST_F(Driver, AHandleGoesFromStartingToCarryingAndIsReportedFailedOnce) {
  post(rd::RoadEventKind::Open, 1);
  auto v = opened(1);
  // The driver starts a handle as soon as it accepts it.
  EXPECT_TRUE(v->started);
  turn();
  EXPECT_TRUE(adapter->outcomes.empty());
  // RoadReady before the road carries reports nothing to the adapter.
  handle_command(s, RoadReady{1});  // not carrying yet: nothing
  EXPECT_TRUE(adapter->opened_or_failed.empty());
  v->status = 2;
  turn();
  ASSERT_EQ(adapter->outcomes.size(), 1u);
  // Status 2 makes the next turn report the handle's loopback address and mark the entry Carrying.
  EXPECT_EQ(adapter->outcomes[0].address, sa("127.0.0.1:40000"));
  EXPECT_EQ(s.table.at(1).state, RoadEntryState::Carrying);
  handle_command(s, RoadReady{1});
  v->status = 3;
  turn();
  turn();
  // Though two turns passed with status 3, the list ends with one opened entry and one failed
  // entry, so the failure is reported once.
  EXPECT_EQ(adapter->opened_or_failed,
            (std::vector<std::pair<uint64_t, bool>>{{1, false}, {1, true}}));
  EXPECT_EQ(s.table.count(1), 1u) << "a failed carrying road waits for the scheduler";
  post(rd::RoadEventKind::Close, 1);
  // Close closes the handle and removes the entry.
  EXPECT_TRUE(v->closed);
  EXPECT_TRUE(s.table.empty());
}

TEST_F(Driver, AStartingRoadThatFailsIsRecordedReportedAndClosed) {
  post(rd::RoadEventKind::Open, 1);
  auto v = opened(1);
  v->status = 3;
  v->failure = {{0, IoErrorKind::ConnectionRefused}};
  turn();
  ASSERT_EQ(adapter->outcomes.size(), 1u);
  EXPECT_FALSE(adapter->outcomes[0].address);
  // A road that fails while still starting is closed and removed at once, and its outcome has no
  // address.
  EXPECT_TRUE(v->closed);
  EXPECT_TRUE(s.table.empty());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].out, 4);
  // The record carries the failure phase the handle reported.
  EXPECT_EQ(records[0].phase, 0);
  EXPECT_EQ(records[0].road, 1);
}

TEST_F(Driver, CloseOfAStartingRoadRecordsItsFailureWithThePhaseTable) {
  struct Case {
    uint8_t phase;
    IoErrorKind kind;
    std::optional<uint8_t> out;
  };
  // Each row gives a failure phase and kind and the out value expected, or none when nothing may
  // be recorded. For example, phase 1 with BrokenPipe gives 4, phase 1 with PermissionDenied gives
  // 1, and phase 0 with HostUnreachable gives no record.
  const std::vector<Case> cases = {
      {0, IoErrorKind::ConnectionRefused, 4}, {0, IoErrorKind::HostUnreachable, std::nullopt},
      {1, IoErrorKind::BrokenPipe, 4},        {1, IoErrorKind::PermissionDenied, 1},
      {2, IoErrorKind::TimedOut, 2},          {2, IoErrorKind::Interrupted, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.phase) + " " + std::string(io_error_kind_name(c.kind)));
    records.clear();
    // The recorder's seen list is cleared as well, so each case starts from the same recorder
    // state.
    s.seen.seen.clear();
    post(rd::RoadEventKind::Open, 1);
    auto v = opened(1);
    v->failure = {{c.phase, c.kind}};
    post(rd::RoadEventKind::Close, 1);
    EXPECT_TRUE(v->closed);
    if (c.out) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].out, *c.out);
      EXPECT_EQ(records[0].phase, c.phase);
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST_F(Driver, RoadOpenedAfterCloseClosesTheHandleAndReportsNothing) {
  post(rd::RoadEventKind::Open, 1);
  post(rd::RoadEventKind::Close, 1);
  auto v = opened(1);
  // The road was closed before its handle came, so the late handle is closed without being
  // started.
  EXPECT_TRUE(v->closed);
  EXPECT_FALSE(v->started);
  // Id 2 was never opened, so its late error reports nothing.
  handle_command(s, RoadOpened{2, IoError{IoErrorKind::TimedOut, "late"}});
  EXPECT_TRUE(adapter->outcomes.empty());
  EXPECT_TRUE(s.table.empty());
}

TEST_F(Driver, AnOpenErrorIsLoggedAndFailed) {
  LogCapture logs;
  post(rd::RoadEventKind::Open, 2);
  handle_command(s, RoadOpened{2, IoError{IoErrorKind::TimedOut, "slow"}});
  // The log names the error kind, and the road fails with one outcome under its own id.
  EXPECT_EQ(logs.count("qlink runtime: road did not open error=TimedOut"), 1u) << logs.text();
  ASSERT_EQ(adapter->outcomes.size(), 1u);
  EXPECT_EQ(adapter->outcomes[0].id, 2u);
  EXPECT_TRUE(s.table.empty());
}

TEST_F(Driver, AHandleThatDeliversElsewhereFailsTheRoad) {
  post(rd::RoadEventKind::Open, 1);
  auto v = std::make_shared<HandleView>();
  v->tunnel = sa("127.0.0.1:9");
  handle_command(s, RoadOpened{1, std::make_unique<FakeHandle>(v)});
  // The driver refuses a handle that delivers to another address: it closes the handle unstarted
  // and fails the road.
  EXPECT_TRUE(v->closed);
  EXPECT_FALSE(v->started);
  ASSERT_EQ(adapter->outcomes.size(), 1u);
  EXPECT_EQ(adapter->outcomes[0].id, 1u);
  EXPECT_FALSE(adapter->outcomes[0].address);
  EXPECT_TRUE(s.table.empty()) << "the road would otherwise stay Opening and hold updates back";
  // A handle that names no tunnel address yet is taken.
  post(rd::RoadEventKind::Open, 1);
  auto w = std::make_shared<HandleView>();
  // With no tunnel address the handle is accepted and started.
  w->tunnel.reset();
  handle_command(s, RoadOpened{1, std::make_unique<FakeHandle>(w)});
  EXPECT_TRUE(w->started);
}

TEST_F(Driver, AnUpdateDuringAnOpenWaitsAndOnlyTheLaterOneIsApplied) {
  post(rd::RoadEventKind::Open, 1);
  // Both updates arrive while road 1 is opening, and the driver holds them back.
  handle_command(s, HopUpdate{{{rd::UdpWire{sa("192.0.2.7:1")}}}});
  handle_command(s, HopUpdate{{{rd::UdpWire{sa("192.0.2.8:1")}}}});
  turn();
  EXPECT_TRUE(adapter->replaced.empty());
  auto v = opened(1);
  EXPECT_TRUE(adapter->replaced.empty()) << "applied on the tick, not on the open";
  turn();
  ASSERT_EQ(adapter->replaced.size(), 1u);
  ASSERT_EQ(adapter->replaced[0].size(), 1u);
  // Only the later update is applied, on the first turn after the open finished.
  EXPECT_NE(adapter->replaced[0][0].find("192.0.2.8:1"), std::string::npos);
  // The applied list has no TCP row, so the TCP road's handle is closed and its entry removed.
  EXPECT_TRUE(v->closed) << "the tcp road is not in the new list";
  EXPECT_TRUE(s.table.empty());
}

TEST_F(Driver, AnUpdateKeepsTheRoadInUseFirstWithItsHandleAndDropsASecondCdn) {
  post(rd::RoadEventKind::Open, 1);
  auto tcp = opened(1);
  post(rd::RoadEventKind::Open, 2);
  auto cdn = opened(2);
  tcp->status = 2;
  cdn->status = 2;
  turn();
  adapter->snapshot = RoadSnapshot{};
  adapter->snapshot->rows = {{1, 30, "current", 1, 1}, {0, 0, "candidate", 0, 0}};
  // Four rows go in and three come out. The TCP endpoint of the road in use moves to the front,
  // the first CDN follows, then the UDP endpoint, and the second CDN is dropped.
  handle_command(s, HopUpdate{{{rd::CdnWire{"https://other.example/"}},
                               {rd::UdpWire{sa("192.0.2.9:1")}},
                               {rd::CdnWire{"https://third.example/"}},
                               {rd::TcpWire{sa("192.0.2.2:443"), "p"}}}});
  ASSERT_EQ(adapter->replaced.size(), 1u);
  ASSERT_EQ(s.endpoints.size(), 3u);
  EXPECT_EQ(endpoint_kind(s.endpoints[0]), rd::RoadKind::Tcp);
  EXPECT_EQ(std::get<rd::CdnWire>(s.endpoints[1].wire).url, "https://other.example/");
  EXPECT_EQ(endpoint_kind(s.endpoints[2]), rd::RoadKind::Udp);
  ASSERT_EQ(s.table.count(0), 1u);
  // The table is keyed by the new positions: the TCP road, formerly id 1, is now at 0 with the
  // same handle, and the CDN road, formerly 2, is now at 1.
  EXPECT_EQ(static_cast<FakeHandle*>(s.table.at(0).handle.get())->view, tcp);
  ASSERT_EQ(s.table.count(1), 1u) << "a cdn road survives any cdn endpoint";
  EXPECT_EQ(static_cast<FakeHandle*>(s.table.at(1).handle.get())->view, cdn);
  EXPECT_FALSE(tcp->closed);
  EXPECT_FALSE(cdn->closed);
}

TEST_F(Driver, RoadEventsReachTheHooksAndTheCurrentClass) {
  std::vector<std::pair<uint64_t, uint32_t>> marks;
  std::vector<uint8_t> verdicts;
  s.persist_udp_mark = [&](uint64_t a, uint32_t b) { marks.emplace_back(a, b); };
  s.persist_ipv6_verdict = [&](uint8_t v) { verdicts.push_back(v); };
  post(rd::RoadEventKind::Current, 1);
  // Worked values from this test: Current 1 sets class 1, 2 sets 3, and 7 sets 255.
  EXPECT_EQ(s.current_class->load(), 1);
  post(rd::RoadEventKind::Current, 2);
  EXPECT_EQ(s.current_class->load(), 3);
  post(rd::RoadEventKind::Current, 7);
  EXPECT_EQ(s.current_class->load(), 255);
  auto policed = event(rd::RoadEventKind::UdpPoliced, 900);
  policed.extra = 5;
  handle_command(s, RoadEventCommand{policed});
  // UdpPoliced passes its value and extra to persist_udp_mark.
  EXPECT_EQ(marks, (std::vector<std::pair<uint64_t, uint32_t>>{{900, 5}}));
  auto family = event(rd::RoadEventKind::UdpFamily, 0);
  family.flag = 1;
  handle_command(s, RoadEventCommand{family});  // IPv4: nothing
  family.info = 1;
  handle_command(s, RoadEventCommand{family});
  // Only the event with info 1 and flag 1 produces a verdict, and the verdict is 1.
  EXPECT_EQ(verdicts, std::vector<uint8_t>{1});
  // A judged road: its four bytes in `extra`, the family of its handle when it has one.
  post(rd::RoadEventKind::Open, 2);
  auto v = opened(2);
  v->family = 1;
  rd::RoadEvent judged;
  judged.kind = kRoadEventJudged;
  judged.value = 2;
  // extra packs dir 3, phase 4, out 6 and bsb 1, lowest byte first.
  judged.extra = 3 | 4 << 8 | 6 << 16 | 1u << 24;
  handle_command(s, RoadEventCommand{judged});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, RoadTarget(TargetHopRoad{255}));
  // fam is taken from the handle of road 2, whose family is 1.
  EXPECT_EQ(records[0].fam, 1);
  EXPECT_EQ(records[0].dir, 3);
  EXPECT_EQ(records[0].phase, 4);
  EXPECT_EQ(records[0].out, 6);
  EXPECT_EQ(records[0].bsb, 1);
  EXPECT_EQ(records[0].origin, 0);
  EXPECT_EQ(records[0].road, 3);
  // Missing hooks are skipped.
  s.persist_udp_mark = nullptr;
  // With the hook set to null, the event is handled without any call.
  handle_command(s, RoadEventCommand{policed});
}

TEST_F(Driver, RoadEventsAreQueuedForTheOwnerWithTheirArgument) {
  struct Case {
    rd::RoadEvent event;
    uint16_t code;
  };
  auto with = [](rd::RoadEventKind kind, uint64_t value, uint8_t info, uint8_t flag) {
    rd::RoadEvent e = event(kind, value);
    e.info = info;
    e.flag = flag;
    return e;
  };
  // Worked arguments: Current is queued with its info (3), not its value. Close with 300 is queued
  // with 254. UdpFamily with info 1 and flag 1 gives 3, and with info 0 and flag 1 gives 2.
  const Case cases[] = {
      {with(rd::RoadEventKind::Open, 2, 0, 0), road_code(RoadCode::Open, 2)},
      {with(rd::RoadEventKind::Current, 1, 3, 0), road_code(RoadCode::Current, 3)},
      {with(rd::RoadEventKind::Close, 300, 0, 0), road_code(RoadCode::Close, 254)},
      {with(rd::RoadEventKind::Exhausted, 0, 0, 0), road_code(RoadCode::Exhausted)},
      {with(rd::RoadEventKind::UdpPoliced, 900, 0, 0), road_code(RoadCode::UdpPoliced)},
      {with(rd::RoadEventKind::UdpFamily, 0, 1, 1), road_code(RoadCode::UdpFamily, 3)},
      {with(rd::RoadEventKind::UdpFamily, 0, 0, 1), road_code(RoadCode::UdpFamily, 2)},
      {with(rd::RoadEventKind::Check, 0, 0, 0), road_code(RoadCode::Check, 0)},
  };
  std::vector<uint16_t> want;
  for (const Case& c : cases) {
    handle_command(s, RoadEventCommand{c.event});
    want.push_back(c.code);
  }
  // A kind the device does not define is handled as before but never queued: it could read as
  // the end code or as one of the driver's own codes.
  handle_command(s, RoadEventCommand{event(static_cast<rd::RoadEventKind>(255), 0)});
  // Kind 9 is also outside the kinds defined, so it is not queued either.
  handle_command(s, RoadEventCommand{event(static_cast<rd::RoadEventKind>(9), 0)});
  EXPECT_EQ(s.events->drain(), want);
}

TEST_F(Driver, TheQuietFlagIsQueuedOnChange) {
  post(rd::RoadEventKind::Open, 1);
  auto v = opened(1);
  (void)s.events->drain();
  turn();
  v->status = 2;
  turn();
  v->status = 3;
  turn();
  EXPECT_TRUE(s.events->drain().empty())
      << "the driver's own road table and a snapshot-less watch queue nothing";

  // The flag is queued when the watch first reads it and then on every change; the watch reads
  // the snapshot at most once a second.
  adapter->snapshot = RoadSnapshot{};
  adapter->snapshot->quiet = 1;
  turn(1s);
  // At 2 s the watch reads the same value again, and nothing is queued.
  turn(2s);
  adapter->snapshot->quiet = 0;
  turn(3s);
  turn(4s);
  adapter->snapshot->quiet = 1;
  // At 4.5 s the last read was at 4 s, less than a second ago, so the change back to 1 waits for
  // the 5 s turn.
  turn(4500ms);
  EXPECT_EQ(s.events->drain(),
            (std::vector<uint16_t>{road_code(RoadCode::Quiet, 1), road_code(RoadCode::Quiet, 0)}));
  turn(5s);
  EXPECT_EQ(s.events->drain(), std::vector<uint16_t>{road_code(RoadCode::Quiet, 1)});
}

TEST_F(Driver, TheLoopEndsOnStopAndDetachesAndClosesItsRoads) {
  {
    auto fake = std::make_shared<FakeAdapter>();
    CarrierDriverState st;
    st.adapter = fake;
    st.endpoints = s.endpoints;
    auto view = std::make_shared<HandleView>();
    struct ReadyOpener : RoadOpener {
      std::shared_ptr<HandleView> v;
      tl::expected<void, IoError> open(const rd::HopEndpoint&, uint64_t id,
                                       const OpenContext& ctx) override {
        // Delivers the handle back through the channel, as a real opener would from another
        // thread.
        ctx.sender.send(RoadOpened{id, std::make_unique<FakeHandle>(v)});
        return {};
      }
    };
    auto op = std::make_shared<ReadyOpener>();
    op->v = view;
    st.opener = op;
    CommandChannel ch = CommandChannel::make();
    st.sender = ch.sender;
    // The state and the receiver move into the loop thread; the test keeps a sender to post
    // commands.
    std::thread t(run_qlink_driver, std::move(st), std::move(ch.receiver));
    ch.sender.send(RoadEventCommand{event(rd::RoadEventKind::Open, 1)});
    // Waits up to 200 × 5 ms, one second, for the loop to start the handle.
    for (int i = 0; i < 200 && !view->started; ++i) std::this_thread::sleep_for(5ms);
    ch.sender.send(Stop{});
    t.join();
    // After Stop the loop detaches the adapter once and closes the road it held.
    EXPECT_EQ(fake->detached, 1);
    EXPECT_TRUE(view->started);
    EXPECT_TRUE(view->closed);
  }
}

}  // namespace
}  // namespace zq::carrier
