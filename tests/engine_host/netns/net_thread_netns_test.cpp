// Stream threads against nginx in the wire's lab: the connector resolves the lab's name through
// the namespace's hosts file, the thread carries the exchange over TLS with the lab's CA, and the
// engine hears each event in order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <variant>

#include "base/record_ring.h"
#include "engine_host/connector.h"
#include "engine_host/dns_lanes_shared.h"
#include "engine_host/driver.h"
#include "engine_host/driver_internal.h"
#include "engine_host/net_thread.h"
#include "service/api_route.h"
#include "support/wire_lab.h"

namespace zq::engine_host {
namespace {

using engine::FailureCode;
using zq::test_support::WireLab;

class NetThreadNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root `lab_` stays null, and `SetUp` then skips every test in the suite.
    if (::geteuid() != 0) return;
    lab_ = new WireLab;
    lab_->enter();
    // If entering the lab failed fatally, setup stops here, so the server is never started.
    if (::testing::Test::HasFatalFailure()) return;
    // This nginx block makes `/healthz` answer 200 with the body "ok cc=DE", which the tests below
    // compare exactly.
    lab_->start_ws_server_behind_nginx(
        "    location = /healthz {\n      default_type text/plain;\n      return 200 \"ok "
        "cc=DE\";\n    }\n");
  }
  static void TearDownTestSuite() {
    if (lab_ != nullptr) lab_->leave();
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    if (lab_ == nullptr) GTEST_SKIP() << "needs root for a network namespace";
    // The engine's dependencies take the shared ring and a write callback that accepts every span.
    engine::EngineState engine =
        engine::engine_fresh(true, 42, 1'800'000'000'000,
                             engine::EngineDeps{&ring_, [](std::span<uint8_t>) { return true; }});
    DriverOptions options;
    // A kept connection waits 1.5 s for reuse work; tests that join a trusted stream's thread
    // return only after this wait runs out.
    options.idle_wait_ms = 1'500;
    // Every stream event is recorded with its stream id before the engine steps on it, under
    // `mu_`, because stream threads deliver concurrently with the test reading.
    options.before_step = [this](DriverOutput&, const engine::EngineInput& in) {
      if (const auto* ev = std::get_if<engine::input::StreamEvent>(&in)) {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(ev->event);
        ids_.push_back(ev->stream_id);
      }
    };
    // The resolver's clock is pinned to the same millisecond value the engine started with.
    auto connector = std::make_shared<HostConnector>(std::make_shared<ResolverState>(
        new_dns_lanes(engine::LaneSettings{}), [] { return int64_t{1'800'000'000'000}; }));
    // The trust root comes from the lab's anchors, so TLS to ws.test verifies against the lab's
    // CA; engine events and the other callback are discarded.
    handle_ = start_driver(
        std::move(engine), wire::TlsTrust{wire::RootStore{lab_->anchors_}}, connector,
        [](const engine::EngineEvent&) {}, [](uint8_t, uint8_t, std::optional<engine::Bytes>) {},
        nullptr, std::move(options));
  }
  void TearDown() override {
    // `handle_` is empty when `SetUp` skipped, so shutdown happens only for a started driver.
    if (handle_) shutdown_driver(*handle_);
  }

  // Runs one stream thread body to its end with stream id 7, registered as the driver would.
  void run(service::ApiRequest request, uint8_t route, int64_t deadline_in_ms, bool trust = false,
           std::shared_ptr<StreamShared> shared = std::make_shared<StreamShared>()) {
    {
      // The stream is registered before the thread body runs, and the body unregisters it when it
      // ends; the check after the run relies on that.
      std::lock_guard<std::mutex> lock(handle_->driver->mu);
      DriverInternals::state(*handle_->driver).streams[7] = shared;
    }
    // The deadline is relative to now, so a negative value is already past when the body starts.
    run_net_thread(StreamWork{std::move(request), std::nullopt,
                              engine::PlanDirect{"ws.test", false},
                              MonoTime::now() + std::chrono::milliseconds(deadline_in_ms), 7, trust,
                              route, handle_->driver, shared});
    std::lock_guard<std::mutex> lock(handle_->driver->mu);
    EXPECT_EQ(DriverInternals::state(*handle_->driver).streams.count(7), 0u)
        << "an ended stream is unregistered";
  }

  bool idle(uint64_t id) {
    std::lock_guard<std::mutex> lock(handle_->driver->mu);
    return DriverInternals::state(*handle_->driver).idle_connections.count(id) > 0;
  }
  // Polls up to 5000 times at 1 ms, about five seconds, then reports the final state of `done`.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  }

  // The events of one stream.
  std::vector<engine::StreamEventBody> seen_of(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<engine::StreamEventBody> out;
    // `seen_` and `ids_` are appended together under `mu_`, so index i of each belongs to the same
    // event.
    for (size_t i = 0; i < seen_.size(); ++i)
      if (ids_[i] == id) out.push_back(seen_[i]);
    return out;
  }

  std::vector<engine::StreamEventBody> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  static inline WireLab* lab_ = nullptr;
  RecordRing ring_;
  std::unique_ptr<DriverHandle> handle_;
  std::mutex mu_;
  std::vector<engine::StreamEventBody> seen_;
  std::vector<uint64_t> ids_;
};

service::ApiRequest healthz() { return {"GET", "ws.test", "/healthz", {}, {}}; }

TEST_F(NetThreadNetns, PlainExchangeIsReportedInOrder) {
  run(healthz(), service::route::kHealth, 10'000);
  const auto events = seen();
  // Exactly three events are expected, in this order: connected, written, response.
  ASSERT_EQ(events.size(), 3u);
  const auto* connected = std::get_if<engine::stream::Connected>(&events[0]);
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ(connected->peer, std::string(WireLab::kWs) + ":443");
  EXPECT_TRUE(std::holds_alternative<engine::stream::Written>(events[1]));
  const auto* answer = std::get_if<engine::stream::Response>(&events[2]);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->response.status, 200);
  EXPECT_EQ(answer->response.body, "ok cc=DE");
  // The stream ran with `trust` false, so its connection never enters `idle_connections`.
  EXPECT_FALSE(idle(7)) << "an untrusted stream is not kept";
}

TEST_F(NetThreadNetns, TrustedAnswerKeepsTheConnectionForTheNextRequest) {
  // A trusted run blocks through the idle wait, so it needs its own thread while the test hands
  // over its connection.
  std::thread first([&] { run(healthz(), service::route::kHealth, 10'000, true); });
  ASSERT_TRUE(eventually([&] { return idle(7); }));
  // Handed over as the driver does for a reuse.
  auto shared = std::make_shared<StreamShared>();
  {
    std::lock_guard<std::mutex> lock(handle_->driver->mu);
    // The sender is moved out and its entry erased, and stream 8 is registered before the send,
    // all under the driver lock.
    auto sender = std::move(DriverInternals::state(*handle_->driver).idle_connections[7]);
    DriverInternals::state(*handle_->driver).idle_connections.erase(7);
    DriverInternals::state(*handle_->driver).streams[8] = shared;
    EXPECT_TRUE(sender->send(ReuseWork{healthz(), MonoTime::now() + std::chrono::seconds(10),
                                       shared, 8, true, service::route::kHealth}));
  }
  EXPECT_TRUE(eventually([&] { return idle(8); }));
  const auto events = seen_of(8);
  // A reused connection is already open, so its stream reports no Connected event.
  ASSERT_EQ(events.size(), 2u) << "no connected event on a reused connection";
  EXPECT_TRUE(std::holds_alternative<engine::stream::Written>(events[0]));
  const auto* answer = std::get_if<engine::stream::Response>(&events[1]);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->response.body, "ok cc=DE");
  // Without more work the idle wait ends, the driver forgets it and the thread closes it.
  first.join();
  EXPECT_FALSE(idle(8));
  EXPECT_EQ(seen_of(7).size(), 3u);
}

TEST_F(NetThreadNetns, ReusedConnectionTheServerDroppedEndsWithEleven) {
  std::thread first([&] { run(healthz(), service::route::kHealth, 10'000, true); });
  ASSERT_TRUE(eventually([&] { return idle(7); }));
  // The server's end of the idle connection is aborted (the kernel resets our end).
  ASSERT_EQ(std::system("ss -K src 198.18.0.1 sport = 443 >/dev/null 2>&1"), 0);
  auto shared = std::make_shared<StreamShared>();
  {
    std::lock_guard<std::mutex> lock(handle_->driver->mu);
    auto sender = std::move(DriverInternals::state(*handle_->driver).idle_connections[7]);
    DriverInternals::state(*handle_->driver).idle_connections.erase(7);
    DriverInternals::state(*handle_->driver).streams[8] = shared;
    EXPECT_TRUE(sender->send(ReuseWork{healthz(), MonoTime::now() + std::chrono::seconds(10),
                                       shared, 8, true, service::route::kHealth}));
  }
  // The thread ends once the reuse attempt fails on the reset connection.
  first.join();
  const auto events = seen_of(8);
  ASSERT_EQ(events.size(), 1u);
  const auto* closed = std::get_if<engine::stream::Closed>(&events[0]);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->code, FailureCode::ReuseGone);
}

TEST_F(NetThreadNetns, TunnelCarriesQueuedMessagesBothWaysUntilClosed) {
  auto shared = std::make_shared<StreamShared>();
  std::thread stream([&] {
    // The `/ws` path with `kSessionSocket` asks for an upgrade, so the stream stays open as a
    // tunnel.
    run({"GET", "ws.test", "/ws", {}, {}}, service::route::kSessionSocket, 10'000, false, shared);
  });
  const auto count = [&] { return seen_of(7).size(); };
  // The upgrade is the third event, after connected and written.
  ASSERT_TRUE(eventually([&] { return count() >= 3; }));  // connected, written, 101
  const auto* upgrade = std::get_if<engine::stream::Response>(&seen_of(7)[2]);
  ASSERT_NE(upgrade, nullptr);
  EXPECT_EQ(upgrade->response.status, 101);
  {
    std::lock_guard<std::mutex> lock(handle_->driver->mu);
    EXPECT_EQ(DriverInternals::state(*handle_->driver).streams.count(7), 1u)
        << "the 101 keeps the stream";
  }
  const engine::Bytes message{0x00, 0x01, 0xff, 0x7f};
  {
    std::lock_guard<std::mutex> lock(shared->mu);
    // The stream thread picks up messages from this queue and sends them over the tunnel; the
    // queue is guarded by `shared->mu`.
    shared->queue.push_back(message);
  }
  const auto echoed = [&] {
    for (const auto& e : seen_of(7))
      if (const auto* d = std::get_if<engine::stream::Data>(&e); d && d->bytes == message)
        return true;
    return false;
  };
  // The test passes only when a Data event arrives carrying the very same bytes that were queued.
  EXPECT_TRUE(eventually(echoed));
  // A closed flag ends the thread without a word to the engine.
  {
    std::lock_guard<std::mutex> lock(handle_->driver->mu);
    // The stream is unregistered before the flag is set, as the driver would do, so the check in
    // `run` still holds.
    DriverInternals::state(*handle_->driver).streams.erase(7);
  }
  shared->closed = true;
  const size_t before = count();
  stream.join();
  // The event count before and after the join must match: closing adds nothing.
  EXPECT_EQ(count(), before);
}

TEST_F(NetThreadNetns, PassedDeadlineEndsWithOneAndNoConnection) {
  // A deadline of -1 ms has passed before the thread starts, so no connection is attempted.
  run(healthz(), service::route::kHealth, -1);
  const auto events = seen();
  // A single Closed event is expected, with no Connected or Written event before it.
  ASSERT_EQ(events.size(), 1u);
  const auto* closed = std::get_if<engine::stream::Closed>(&events[0]);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->code, FailureCode::DeadlinePassed);
}

}  // namespace
}  // namespace zq::engine_host
