// A driver over a fresh engine with test doubles of the host's callbacks and connector: the
// events and store writes it delivers, the inputs the engine sees, and stream threads that are
// kept instead of run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_host/driver.h"

namespace zq::engine_host::testing {

class FakeConnector : public WiredConnector {
 public:
  ConnectResult connect(const ConnectTarget&, int64_t, const std::atomic<bool>&) override {
    return tl::unexpected(engine::FailureCode::ResolveFailed);
  }
  void on_host_event(const engine::HostEvent& event) override {
    std::lock_guard<std::mutex> lock(mu);
    host_events.push_back(event);
    if (on_event) on_event();
  }
  void set_snapshot(ResolverSnapshot snapshot) override {
    std::lock_guard<std::mutex> lock(mu);
    snapshots.push_back(std::move(snapshot));
  }
  void note_answer(std::string_view, const SocketAddr&, bool) override {}

  std::mutex mu;
  std::vector<engine::HostEvent> host_events;
  std::vector<ResolverSnapshot> snapshots;
  std::function<void()> on_event;
};

// Polls `done` for up to five seconds.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

class DriverFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1'800'000'000'000;

  // Starts the driver; `adjust` may change the engine and the options first.
  void start(const std::function<void(engine::EngineState&, DriverOptions&)>& adjust = nullptr) {
    engine::EngineState engine = engine::engine_fresh(
        true, 42, kNow, engine::EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
    DriverOptions options;
    options.wall_ms = [] { return kNow; };
    options.before_step = [this](DriverOutput& e, const engine::EngineInput& in) {
      {
        std::lock_guard<std::mutex> lock(mu);
        inputs.push_back(in);
      }
      if (hook) hook(e, in);
    };
    options.spawn_stream = [this](std::function<void()> body) {
      std::lock_guard<std::mutex> lock(mu);
      if (fail_spawn) return false;
      kept_streams.push_back(std::move(body));
      return true;
    };
    if (adjust) adjust(engine, options);
    handle = start_driver(
        std::move(engine), wire::DefaultRoots{}, connector,
        [this](const engine::EngineEvent& ev) {
          {
            std::lock_guard<std::mutex> lock(mu);
            events.push_back(ev);
          }
          if (on_event) on_event(ev);
        },
        [this](uint8_t slot, uint8_t flag, std::optional<engine::Bytes> bytes) {
          std::lock_guard<std::mutex> lock(mu);
          stores.push_back({slot, flag, std::move(bytes)});
        },
        nullptr, std::move(options));
    callback_ended = handle->callback_ended;
  }

  // The driver is gone and its callback thread has ended before the doubles go.
  void TearDown() override {
    if (!handle) return;
    shutdown_driver(*handle);
    {
      std::lock_guard<std::mutex> lock(mu);
      kept_streams.clear();  // they hold the driver
    }
    handle.reset();
    EXPECT_TRUE(eventually([&] { return callback_ended->load(); }));
  }

  EngineDriver& driver() { return *handle->driver; }

  // Hooks change only under the driver mutex, which every step holds while it calls them.
  void set_hook(std::function<void(DriverOutput&, const engine::EngineInput&)> h) {
    std::lock_guard<std::mutex> lock(driver().mu);
    hook = std::move(h);
  }

  template <class T>
  std::vector<T> events_of() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<T> out;
    for (const auto& ev : events)
      if (auto* e = std::get_if<T>(&ev)) out.push_back(*e);
    return out;
  }

  // The stream closings the engine was told of, as (stream id, code).
  std::vector<std::pair<uint64_t, engine::FailureCode>> closings() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::pair<uint64_t, engine::FailureCode>> out;
    for (const auto& in : inputs)
      if (auto* s = std::get_if<engine::input::StreamEvent>(&in))
        if (auto* c = std::get_if<engine::stream::Closed>(&s->event))
          out.emplace_back(s->stream_id, c->code);
    return out;
  }

  RecordRing ring;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::mutex mu;
  std::vector<engine::EngineInput> inputs;
  std::vector<engine::EngineEvent> events;
  struct Store {
    uint8_t slot;
    uint8_t flag;
    std::optional<engine::Bytes> bytes;
  };
  std::vector<Store> stores;
  std::vector<std::function<void()>> kept_streams;
  bool fail_spawn = false;
  // Runs under the driver mutex before every engine step.
  std::function<void(DriverOutput&, const engine::EngineInput&)> hook;
  std::function<void(const engine::EngineEvent&)> on_event;
  std::unique_ptr<DriverHandle> handle;
  std::shared_ptr<std::atomic<bool>> callback_ended;
};

// A hook that answers every Request with `outcome`.
inline std::function<void(DriverOutput&, const engine::EngineInput&)> answer_requests(
    tl::expected<service::ApiResponse, service::ReasonCode> outcome) {
  return [outcome](DriverOutput& e, const engine::EngineInput& in) {
    if (auto* r = std::get_if<engine::input::Request>(&in))
      e.actions.emplace_back(engine::EngineEvent{engine::event::Response{r->id, outcome, {}}});
  };
}

}  // namespace zq::engine_host::testing
