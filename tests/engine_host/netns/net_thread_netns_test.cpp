// Stream threads against nginx in the wire's lab: the connector resolves the lab's name through
// the namespace's hosts file, the thread carries the exchange over TLS with the lab's CA, and the
// engine hears each event in order.
#include <gtest/gtest.h>

#include <mutex>
#include <variant>

#include "base/record_ring.h"
#include "engine_host/connector.h"
#include "engine_host/driver.h"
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
    if (::geteuid() != 0) return;
    lab_ = new WireLab;
    lab_->enter();
    if (::testing::Test::HasFatalFailure()) return;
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
    engine::EngineState engine =
        engine::engine_fresh(true, 42, 1'800'000'000'000,
                             engine::EngineDeps{&ring_, [](std::span<uint8_t>) { return true; }});
    DriverOptions options;
    options.before_step = [this](engine::EngineState&, const engine::EngineInput& in) {
      if (const auto* ev = std::get_if<engine::input::StreamEvent>(&in)) {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(ev->event);
      }
    };
    auto connector = std::make_shared<HostConnector>(std::make_shared<ResolverState>(
        engine::new_dns_lanes(engine::LaneSettings{}), [] { return int64_t{1'800'000'000'000}; }));
    handle_ = start_driver(
        std::move(engine), wire::TlsTrust{wire::RootStore{lab_->anchors_}}, connector,
        [](const engine::EngineEvent&) {}, [](uint8_t, uint8_t, std::optional<engine::Bytes>) {},
        nullptr, std::move(options));
  }
  void TearDown() override {
    if (handle_) shutdown_driver(*handle_);
  }

  // Runs one stream thread body to its end with stream id 7, registered as the driver would.
  void run(service::ApiRequest request, uint8_t route, int64_t deadline_in_ms) {
    auto shared = std::make_shared<StreamShared>();
    {
      std::lock_guard<std::mutex> lock(handle_->driver->mu);
      handle_->driver->state.streams[7] = shared;
    }
    run_net_thread(StreamWork{std::move(request), std::nullopt,
                              engine::PlanDirect{"ws.test", false},
                              MonoTime::now() + std::chrono::milliseconds(deadline_in_ms), 7, false,
                              route, handle_->driver, shared});
    std::lock_guard<std::mutex> lock(handle_->driver->mu);
    EXPECT_EQ(handle_->driver->state.streams.count(7), 0u) << "an ended stream is unregistered";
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
};

service::ApiRequest healthz() { return {"GET", "ws.test", "/healthz", {}, {}}; }

TEST_F(NetThreadNetns, PlainExchangeIsReportedInOrder) {
  run(healthz(), service::route::kHealth, 10'000);
  const auto events = seen();
  ASSERT_EQ(events.size(), 3u);
  const auto* connected = std::get_if<engine::stream::Connected>(&events[0]);
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ(connected->peer, std::string(WireLab::kWs) + ":443");
  EXPECT_TRUE(std::holds_alternative<engine::stream::Written>(events[1]));
  const auto* answer = std::get_if<engine::stream::Response>(&events[2]);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->response.status, 200);
  EXPECT_EQ(answer->response.body, "ok cc=DE");
}

TEST_F(NetThreadNetns, PassedDeadlineEndsWithOneAndNoConnection) {
  run(healthz(), service::route::kHealth, -1);
  const auto events = seen();
  ASSERT_EQ(events.size(), 1u);
  const auto* closed = std::get_if<engine::stream::Closed>(&events[0]);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->code, FailureCode::DeadlinePassed);
}

}  // namespace
}  // namespace zq::engine_host
