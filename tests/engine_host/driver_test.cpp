/*
 * Tests the engine driver through DriverFixture, where a hook runs before every engine step under
 * the driver mutex and appends events or host commands to that step's output in place of the
 * engine's own decisions. Most tests submit an input::Reporting{true} marker, let on_marker add
 * the actions, and then check what the driver did with them. The checks cover the callbacks it
 * called, the store writes it made, the streams it registered and the Closed inputs it fed back to
 * the engine. Driver state is read through DriverInternals while holding driver().mu, usually
 * right after submit_driver_command returns and without polling. Stream threads are kept rather
 * than run, so nothing drains a stream's queue.
 */
#include "engine_host/driver.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "driver_test_util.h"
#include "engine_host/driver_internal.h"
#include "service/api_route.h"

namespace zq::engine_host {
namespace {

namespace input = engine::input;
namespace event = engine::event;
namespace command = engine::command;
using engine::FailureCode;
using testing::DriverFixture;
using testing::eventually;

class Driver : public DriverFixture {};

// A request to the api host, which the engine queues rather than refusing at once.
service::ApiRequest get(std::string path) {
  return {"GET",
          std::string(service::service_host(service::HostRole::Api).host),
          std::move(path),
          {},
          {}};
}

// An action appended by the hook for one marker input (Reporting {on}).
void on_marker(const engine::EngineInput& in, const std::function<void()>& then) {
  // Only Reporting with on set fires the action, so the Reporting{false} one test submits from a
  // callback adds nothing more.
  if (auto* r = std::get_if<input::Reporting>(&in); r && r->on) then();
}

// A direct plan to api.test; a reuse id asks for an entry of idle_connections instead of a newly
// spawned thread.
command::OpenStream open_cmd(uint64_t stream_id, std::optional<uint64_t> reuse = std::nullopt) {
  command::OpenStream o;
  o.reuse = reuse;
  o.plan = engine::PlanDirect{"api.test", false};
  o.request = get("/x");
  o.stream_id = stream_id;
  o.connect_timeout_ms = 5000;
  return o;
}

// With the engine-request bit set on the next id, request_blocking returns CpInternal at once
// instead of waiting for a reply, and the Response event still reaches the callback.
TEST_F(Driver, TopBitRequestIsAnsweredOnTheFirstLook) {
  start();
  handle->next_request_id = engine::kEngineRequestIdBit | 7;
  // Nothing else steps this engine: a wait would never end.
  event::Response r = request_blocking(*handle, get("/v1/x"), kNow + 10'000);
  EXPECT_EQ(r.id, engine::kEngineRequestIdBit | 7);
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error(), service::ReasonCode::CpInternal);
  EXPECT_TRUE(eventually([&] { return events_of<event::Response>().size() == 1; }));
}

// The marker makes the hook emit a Response for id 999, which nobody waits for. The driver must
// hand it to the callback without storing it, while the real request's reply reaches its waiter
// and both reach the callback in order.
TEST_F(Driver, AResponseReachesTheCallbackAndOnlyItsWaiter) {
  start();
  service::ApiResponse answer{200, {{"content-type", "text/plain"}}, "ok"};
  set_hook([answer](DriverOutput& e, const engine::EngineInput& in) {
    on_marker(in, [&] {
      e.actions.emplace_back(engine::EngineEvent{event::Response{999, answer, {}}});
    });
    if (auto* r = std::get_if<input::Request>(&in))
      e.actions.emplace_back(engine::EngineEvent{event::Response{r->id, answer, {}}});
  });
  submit_driver_command(driver(), input::Reporting{true});
  {
    std::lock_guard<std::mutex> lock(driver().mu);
    // Checked right after the marker step: a reply with no waiter is not parked in replies.
    EXPECT_TRUE(DriverInternals::state(driver()).replies.empty());  // nobody waits for 999
  }
  event::Response r = request_blocking(*handle, get("/v1/y"), kNow + 10'000);
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->body, "ok");
  ASSERT_TRUE(eventually([&] { return events_of<event::Response>().size() == 2; }));
  auto seen = events_of<event::Response>();
  EXPECT_EQ(seen[0].id, 999u);
  EXPECT_EQ(seen[1].id, r.id);
  // Once the waiter took its reply, neither the reply table nor the waiter list keeps an entry.
  std::lock_guard<std::mutex> lock(driver().mu);
  EXPECT_TRUE(DriverInternals::state(driver()).replies.empty());
  EXPECT_TRUE(DriverInternals::state(driver()).reply_waiters.empty());
}

// The marker step yields Status 1 then Status 2. The callback for 1 submits Reporting{false}, and
// the expected log shows that input stepped before Status 2 is delivered.
TEST_F(Driver, AnInputSubmittedInACallbackIsSteppedBeforeTheNextMessage) {
  // Shared with the driver's threads, which may outlive this body until TearDown.
  struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto log = std::make_shared<Log>();
  auto note = [log](std::string s) {
    std::lock_guard<std::mutex> lock(log->mu);
    log->lines.push_back(std::move(s));
  };
  // Set before start because the fixture's event lambda reads on_event on every delivery.
  on_event = [this, note](const engine::EngineEvent& ev) {
    auto* st = std::get_if<event::Status>(&ev);
    // The engine's own first status (0) is not the test's.
    if (!st || st->state == 0) return;
    note("status " + std::to_string(st->state));
    if (st->state == 1) {
      submit_driver_command(driver(), input::Reporting{false});
      note("submitted");
    }
  };
  start();
  set_hook([note](DriverOutput& e, const engine::EngineInput& in) {
    on_marker(in, [&] {
      e.actions.emplace_back(engine::EngineEvent{event::Status{1, 0}});
      e.actions.emplace_back(engine::EngineEvent{event::Status{2, 0}});
    });
    // Only the input the callback submitted is noted, which marks the moment it was stepped.
    if (auto* r = std::get_if<input::Reporting>(&in); r && !r->on) note("stepped");
  });
  submit_driver_command(driver(), input::Reporting{true});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(log->mu);
    return log->lines.size() == 4;
  }));
  std::lock_guard<std::mutex> lock(log->mu);
  EXPECT_EQ(log->lines, (std::vector<std::string>{"status 1", "submitted", "stepped", "status 2"}));
}

// Each StoreWrite reaches the store callback as (slot, flag, bytes), and a nullopt payload stays
// nullopt rather than turning into empty bytes.
TEST_F(Driver, StoreWritesReachTheStoreCallback) {
  start();
  set_hook([](DriverOutput& e, const engine::EngineInput& in) {
    on_marker(in, [&] {
      e.actions.emplace_back(engine::HostCommand{command::StoreWrite{0, 0, engine::Bytes{1, 2}}});
      e.actions.emplace_back(engine::HostCommand{command::StoreWrite{3, 1, std::nullopt}});
    });
  });
  submit_driver_command(driver(), input::Reporting{true});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return stores.size() == 2;
  }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(stores[0].slot, 0);
  EXPECT_EQ(stores[0].bytes, (engine::Bytes{1, 2}));
  EXPECT_EQ(stores[1].slot, 3);
  EXPECT_EQ(stores[1].flag, 1);
  EXPECT_FALSE(stores[1].bytes);
}

// The kept thread never drains stream 5, so the first 64 one-byte sends queue and the 65th ends
// the stream. It is unregistered and the engine is told Closed with TooLarge.
TEST_F(Driver, The65thSendToAStreamThatTakesNothingEndsItWith8) {
  start();
  set_hook([](DriverOutput& e, const engine::EngineInput& in) {
    on_marker(in, [&] {
      e.actions.emplace_back(engine::HostCommand{open_cmd(5)});
      // Each send carries its own index as its only byte, so the queue order can be checked.
      for (uint8_t i = 0; i < 65; ++i)
        e.actions.emplace_back(engine::HostCommand{command::SendBytes{engine::Bytes{i}, 5}});
    });
  });
  submit_driver_command(driver(), input::Reporting{true});
  {
    std::lock_guard<std::mutex> lock(mu);
    // The open stream's thread body was handed to spawn_stream and kept, not run.
    ASSERT_EQ(kept_streams.size(), 1u);
  }
  std::lock_guard<std::mutex> lock(driver().mu);
  EXPECT_EQ(DriverInternals::state(driver()).streams.count(5), 0u);
  EXPECT_EQ(closings(),
            (std::vector<std::pair<uint64_t, FailureCode>>{{5, FailureCode::TooLarge}}));
}

// Exactly 64 sends stay queued, byte 0 first and 63 last, and the stream stays open. The send to
// unknown stream 77 adds no closing.
TEST_F(Driver, SixtyFourSendsAreQueuedInOrder) {
  start();
  set_hook([](DriverOutput& e, const engine::EngineInput& in) {
    on_marker(in, [&] {
      e.actions.emplace_back(engine::HostCommand{open_cmd(5)});
      for (uint8_t i = 0; i < 64; ++i)
        e.actions.emplace_back(engine::HostCommand{command::SendBytes{engine::Bytes{i}, 5}});
      e.actions.emplace_back(engine::HostCommand{command::SendBytes{engine::Bytes{9}, 77}});
    });
  });
  submit_driver_command(driver(), input::Reporting{true});
  std::lock_guard<std::mutex> lock(driver().mu);
  ASSERT_EQ(DriverInternals::state(driver()).streams.count(5), 1u);
  // The driver mutex is taken before the stream's own mutex, and the shared_ptr copy keeps the
  // state alive while its queue is read.
  auto shared = DriverInternals::state(driver()).streams.at(5);
  std::lock_guard<std::mutex> qlock(shared->mu);
  ASSERT_EQ(shared->queue.size(), 64u);
  EXPECT_EQ(shared->queue.front(), engine::Bytes{0});
  EXPECT_EQ(shared->queue.back(), engine::Bytes{63});
  EXPECT_FALSE(shared->closed.load());
  EXPECT_TRUE(closings().empty());
}

// The first CloseStream unregisters the live stream and reports ClosedByEngine; the second finds
// no stream and reports nothing.
TEST_F(Driver, CloseStreamOfALiveStreamGives9AndOfAnEndedOneNothing) {
  start();
  set_hook([](DriverOutput& e, const engine::EngineInput& in) {
    on_marker(in, [&] {
      e.actions.emplace_back(engine::HostCommand{open_cmd(6)});
      e.actions.emplace_back(engine::HostCommand{command::CloseStream{6}});
      e.actions.emplace_back(engine::HostCommand{command::CloseStream{6}});
    });
  });
  submit_driver_command(driver(), input::Reporting{true});
  std::lock_guard<std::mutex> lock(driver().mu);
  EXPECT_EQ(closings(),
            (std::vector<std::pair<uint64_t, FailureCode>>{{6, FailureCode::ClosedByEngine}}));
  EXPECT_TRUE(DriverInternals::state(driver()).streams.empty());
}

// Stream 7 asks to reuse connection 3, which is absent from idle_connections, and gets ReuseGone.
// Stream 8 needs a thread, but spawn_stream returns false under fail_spawn, giving LocalSetup, and
// neither stream stays registered.
TEST_F(Driver, AReuseIdThatIsNotIdleGives11AndAThreadThatDoesNotStart10) {
  start();
  set_hook([](DriverOutput& e, const engine::EngineInput& in) {
    on_marker(in, [&] {
      e.actions.emplace_back(engine::HostCommand{open_cmd(7, 3)});
      e.actions.emplace_back(engine::HostCommand{open_cmd(8)});
    });
  });
  {
    std::lock_guard<std::mutex> lock(mu);
    // Set under the fixture mutex because spawn_stream reads it under the same one.
    fail_spawn = true;
  }
  submit_driver_command(driver(), input::Reporting{true});
  std::lock_guard<std::mutex> lock(driver().mu);
  EXPECT_EQ(closings(), (std::vector<std::pair<uint64_t, FailureCode>>{
                            {7, FailureCode::ReuseGone}, {8, FailureCode::LocalSetup}}));
  EXPECT_TRUE(DriverInternals::state(driver()).streams.empty());
}

// An idle stream thread's sender that takes the work, or is gone.
class FakeIdle : public IdleSender {
 public:
  FakeIdle(bool alive, std::vector<uint64_t>& got) : alive_(alive), got_(got) {}
  // Returning false stands for an idle thread that has ended; got_ records only the stream ids a
  // live thread accepted.
  bool send(ReuseWork work) override {
    if (alive_) got_.push_back(work.stream_id);
    return alive_;
  }

 private:
  bool alive_;
  std::vector<uint64_t>& got_;
};

// Connection 3 takes stream 10 without a new thread and is removed, so stream 11's reuse of 3 gets
// ReuseGone. Connection 4 refuses, so stream 12 gets ReuseGone too and 4 is removed as well.
TEST_F(Driver, AnIdleConnectionTakesTheWorkOnceAndADeadOneGives11) {
  start();
  std::vector<uint64_t> got;
  {
    std::lock_guard<std::mutex> lock(driver().mu);
    // Installed under the driver mutex, which guards idle_connections during steps.
    DriverInternals::state(driver()).idle_connections[3] = std::make_unique<FakeIdle>(true, got);
    DriverInternals::state(driver()).idle_connections[4] = std::make_unique<FakeIdle>(false, got);
  }
  set_hook([](DriverOutput& e, const engine::EngineInput& in) {
    on_marker(in, [&] {
      e.actions.emplace_back(engine::HostCommand{open_cmd(10, 3)});
      e.actions.emplace_back(engine::HostCommand{open_cmd(11, 3)});  // taken already
      e.actions.emplace_back(engine::HostCommand{open_cmd(12, 4)});  // its thread is gone
    });
  });
  submit_driver_command(driver(), input::Reporting{true});
  std::lock_guard<std::mutex> lock(driver().mu);
  EXPECT_EQ(got, std::vector<uint64_t>{10});
  EXPECT_EQ(closings(), (std::vector<std::pair<uint64_t, FailureCode>>{
                            {11, FailureCode::ReuseGone}, {12, FailureCode::ReuseGone}}));
  EXPECT_EQ(DriverInternals::state(driver()).streams.count(10), 1u);
  EXPECT_TRUE(DriverInternals::state(driver()).idle_connections.empty());
  std::lock_guard<std::mutex> flock(mu);
  EXPECT_TRUE(kept_streams.empty());
}

// The hook answers the Written report with CloseStream. From then on report_stream_event returns
// false, and the thread's own Closed report is dropped, leaving ClosedByEngine as the only
// closing.
TEST_F(Driver, StreamReportsAreDroppedOnceTheEngineClosedTheStream) {
  start();
  set_hook([](DriverOutput& e, const engine::EngineInput& in) {
    on_marker(in, [&] { e.actions.emplace_back(engine::HostCommand{open_cmd(20)}); });
    if (auto* s = std::get_if<input::StreamEvent>(&in))
      if (std::holds_alternative<engine::stream::Written>(s->event))
        e.actions.emplace_back(engine::HostCommand{command::CloseStream{20}});
  });
  submit_driver_command(driver(), input::Reporting{true});
  // True while stream 20 is still registered with the driver.
  EXPECT_TRUE(report_stream_event(driver(), 20, engine::stream::Connected{"192.0.2.1:443"}, false));
  // The engine closes the stream on this report: the thread learns it is no longer registered.
  EXPECT_FALSE(report_stream_event(driver(), 20, engine::stream::Written{}, false));
  EXPECT_FALSE(
      report_stream_event(driver(), 20, engine::stream::Closed{FailureCode::Closed}, true));
  std::lock_guard<std::mutex> lock(driver().mu);
  EXPECT_EQ(closings(),
            (std::vector<std::pair<uint64_t, FailureCode>>{{20, FailureCode::ClosedByEngine}}));
}

// With next_edges_refresh at kNow the timer reports a wait of nullopt. Once a step moves the
// refresh 30 s past the engine clock, the timer works out its wait again and reports 30,000 ms.
TEST_F(Driver, TheTimerWaitsAnHourWithoutADeadlineAndLooksAgainAfterAStep) {
  struct Waits {
    std::mutex mu;
    std::vector<std::optional<int64_t>> list;
  };
  auto waits = std::make_shared<Waits>();  // the timer may outlive this body until TearDown
  start([waits](engine::EngineState& e, DriverOptions& o) {
    e.next_edges_refresh = kNow;  // nothing left to wait for
    o.on_timer_wait = [waits](std::optional<int64_t> w) {
      std::lock_guard<std::mutex> lock(waits->mu);
      waits->list.push_back(w);
    };
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(waits->mu);
    return !waits->list.empty();
  }));
  {
    std::lock_guard<std::mutex> lock(waits->mu);
    EXPECT_EQ(waits->list.front(), std::nullopt);  // the loop then waits 3,600 s
  }
  set_hook([this](DriverOutput&, const engine::EngineInput& in) {
    on_marker(in, [&] {
      engine::EngineState& e = DriverInternals::state(driver()).engine;
      // Changed inside the hook, under the driver mutex, so the timer sees it once this step ends.
      e.next_edges_refresh = e.clock.last + 30'000;
    });
  });
  submit_driver_command(driver(), input::Reporting{true});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(waits->mu);
    return waits->list.back() == std::optional<int64_t>(30'000);
  }));
}

// The wall clock is an atomic the test moves; setting it to the engine's next deadline and waking
// the timer must produce a Tick input.
TEST_F(Driver, TheTimerTicksWhenTheDeadlineComes) {
  auto wall = std::make_shared<std::atomic<int64_t>>(kNow);
  start([wall](engine::EngineState&, DriverOptions& o) {
    o.wall_ms = [wall] { return wall->load(); };
  });
  const int64_t deadline = [&] {
    std::lock_guard<std::mutex> lock(driver().mu);
    // Read under the driver mutex, the only place the engine state is touched.
    return *engine::engine_next_deadline(DriverInternals::state(driver()).engine);
  }();
  {
    // Under the mutex the timer is either waiting or has not read the clock yet.
    std::lock_guard<std::mutex> lock(driver().mu);
    *wall = deadline;
  }
  driver().wakeup.notify_all();  // an early wake-up: the timer looks again
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& in : inputs)
      if (std::holds_alternative<input::Tick>(in)) return true;
    return false;
  }));
}

// Shutdown must answer the blocked caller with CpInternal, join the timer, and mark stream 30
// closed through its shared state. It must also leave both streams and reply_waiters empty.
TEST_F(Driver, ShutdownEndsTheTimerClosesStreamsAndAnswersABlockedCaller) {
  start();
  set_hook([](DriverOutput& e, const engine::EngineInput& in) {
    on_marker(in, [&] { e.actions.emplace_back(engine::HostCommand{open_cmd(30)}); });
  });
  submit_driver_command(driver(), input::Reporting{true});
  std::shared_ptr<StreamShared> shared;
  {
    std::lock_guard<std::mutex> lock(driver().mu);
    shared = DriverInternals::state(driver()).streams.at(30);
  }
  // Run on another thread because nothing answers this request; the poll below waits until its
  // waiter is registered, so shutdown finds it.
  auto caller = std::async(std::launch::async, [&] {
    return request_blocking(*handle, get("/v1/wait"), kNow + 60'000);
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(driver().mu);
    return !DriverInternals::state(driver()).reply_waiters.empty();
  }));
  shutdown_driver(*handle);
  event::Response r = caller.get();
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error(), service::ReasonCode::CpInternal);
  EXPECT_FALSE(handle->timer.joinable());
  EXPECT_TRUE(shared->closed.load());
  std::lock_guard<std::mutex> lock(driver().mu);
  EXPECT_TRUE(DriverInternals::state(driver()).streams.empty());
  EXPECT_TRUE(DriverInternals::state(driver()).reply_waiters.empty());
}

// A host frees what its callbacks use once shutdown_driver returns: a callback still running
// then, or one started by a stream thread that reports late, would use freed memory.
TEST_F(Driver, ShutdownWaitsOutARunningCallbackAndNoneRunsAfterIt) {
  // entered and release hold the first callback inside, and running shows whether a callback is
  // still inside when shutdown_driver returns.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> after_shutdown{0};
  std::atomic<bool> shut{false};
  std::atomic<bool> first{true};
  // Only the first event blocks; after_shutdown counts every callback entered once shutdown has
  // returned.
  on_event = [&](const engine::EngineEvent&) {
    if (shut.load()) after_shutdown.fetch_add(1);
    if (!first.exchange(false)) return;
    running.store(1);
    entered.set_value();
    released.wait();
    running.store(0);
  };
  start();
  // The engine-request bit makes the answer immediate, and its Response event is the one that
  // blocks inside the callback.
  handle->next_request_id = engine::kEngineRequestIdBit | 7;
  (void)request_blocking(*handle, get("/v1/x"), kNow + 10'000);
  entered.get_future().wait();
  auto stopper = std::async(std::launch::async, [&] {
    shutdown_driver(*handle);
    shut.store(true);
    return running.load();
  });
  // Without the wait the stopper returns while the callback is still inside.
  EXPECT_EQ(stopper.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  // Zero means shutdown_driver returned only after the callback had left.
  EXPECT_EQ(stopper.get(), 0);
  // A late step (as a stream thread ending after the shutdown makes) reaches no callback.
  handle->next_request_id = engine::kEngineRequestIdBit | 8;
  (void)request_blocking(*handle, get("/v1/y"), kNow + 10'000);
  submit_driver_command(driver(), input::Reporting{true});
  // Gives any late callback time to run before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(after_shutdown.load(), 0);
}

// A reply for a different id comes first; fetch_blocking must pass over it and return the one
// whose id matches the fetch.
TEST_F(Driver, FetchBlockingPairsTheReplyById) {
  start();
  set_hook([](DriverOutput& e, const engine::EngineInput& in) {
    if (auto* f = std::get_if<input::Fetch>(&in)) {
      e.actions.emplace_back(engine::EngineEvent{
          event::FetchReply{f->id + 100, tl::unexpected(service::ReasonCode::CpUnreachable)}});
      e.actions.emplace_back(
          engine::EngineEvent{event::FetchReply{f->id, engine::FetchResult{"doc", "sig"}}});
    }
  });
  event::FetchReply r = fetch_blocking(*handle, FetchFields{std::nullopt, kNow + 1000, 0});
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->document, "doc");
}

// ECH state is filled in first. publish_start_events must give StreamsAllowed and then Label to
// the connector before the engine steps each one, with the failure count still 3 at the label.
// Afterwards the ECH memory is cleared and ech_loaded reset.
TEST_F(Driver, PublishHostEventTellsTheConnectorFirstAndClearsEchOnALabel) {
  start();
  {
    std::lock_guard<std::mutex> lock(driver().ech_mu);
    driver().ech.gate_active = true;
    driver().ech.failure_count = 3;
    driver().ech.bad_config = "AAAA";
    driver().ech.retry_cache["api.test"] = EchRetry{{1}, 5};
  }
  driver().ech_loaded = true;
  // The connector hears each event before the engine steps it, and a label before the ECH
  // memory is cleared: (inputs stepped so far, ECH failure count) at each of its calls.
  std::vector<std::pair<size_t, uint32_t>> connector_saw;
  connector->on_event = [&] {
    std::lock_guard<std::mutex> lock(mu);
    std::lock_guard<std::mutex> elock(driver().ech_mu);
    connector_saw.emplace_back(inputs.size(), driver().ech.failure_count);
  };
  publish_start_events(driver());
  EXPECT_EQ(connector_saw, (std::vector<std::pair<size_t, uint32_t>>{{0, 3}, {1, 3}}));
  {
    std::lock_guard<std::mutex> lock(driver().ech_mu);
    EXPECT_FALSE(driver().ech.gate_active);
    EXPECT_EQ(driver().ech.failure_count, 0u);
    EXPECT_FALSE(driver().ech.bad_config);
    EXPECT_TRUE(driver().ech.retry_cache.empty());
  }
  EXPECT_FALSE(driver().ech_loaded.load());
  std::lock_guard<std::mutex> clock(connector->mu);
  ASSERT_EQ(connector->host_events.size(), 2u);
  EXPECT_EQ(connector->host_events[1].text, "wired");
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(std::get<engine::HostEvent>(inputs[0]).kind, engine::HostEventKind::StreamsAllowed);
  EXPECT_EQ(std::get<engine::HostEvent>(inputs[1]).kind, engine::HostEventKind::Label);
}

// Only dns.test survives as a resolver, with "bogus" dropped from its addresses. The other entries
// have a path without a leading slash, an empty host, an underscore in the host, or no address
// that parses, and the market comes out lowercased.
TEST_F(Driver, TheFirstStepPushesTheResolverSnapshotAndLaterOnlyOnAChange) {
  start([](engine::EngineState& e, DriverOptions&) {
    e.market_code = "DE";
    e.dns_keys.addrs["api.test"] = {"192.0.2.10"};
    e.dns_keys.resolvers = {
        {"dns.test", {"192.0.2.53", "bogus"}, "/dns-query", true, {"de"}},
        {"nopath.test", {"192.0.2.54"}, "dns-query", false, {}},
        {"", {"192.0.2.55"}, "/q", false, {}},
        {"Bad_Name", {"192.0.2.56"}, "/q", false, {}},
        {"noaddr.test", {"nothing"}, "/q", false, {}},
    };
    service::AccessEdge edge;
    edge.host = "edge.test";
    e.access_edges.push_back(edge);
  });
  // Two steps with unchanged state yield a single snapshot.
  submit_driver_command(driver(), input::Reporting{true});
  submit_driver_command(driver(), input::Reporting{true});
  {
    std::lock_guard<std::mutex> lock(connector->mu);
    ASSERT_EQ(connector->snapshots.size(), 1u);
    const ResolverSnapshot& s = connector->snapshots[0];
    EXPECT_EQ(s.market, "de");
    EXPECT_EQ(s.edge_hosts, std::vector<std::string>{"edge.test"});
    ASSERT_EQ(s.pinned.size(), 1u);
    EXPECT_EQ(s.pinned[0].first, "api.test");
    ASSERT_EQ(s.resolvers.size(), 1u);
    EXPECT_EQ(s.resolvers[0].host, "dns.test");
    EXPECT_EQ(s.resolvers[0].addresses, std::vector<IpAddress>{*IpAddress::parse("192.0.2.53")});
    EXPECT_TRUE(s.resolvers[0].ip_san);
  }
  set_hook([this](DriverOutput&, const engine::EngineInput&) {
    // Runs in every step, so a changed directory generation makes the next step push a new
    // snapshot.
    ++DriverInternals::state(driver()).engine.directory_generation;
  });
  submit_driver_command(driver(), input::Reporting{true});
  std::lock_guard<std::mutex> lock(connector->mu);
  EXPECT_EQ(connector->snapshots.size(), 2u);
}

// Per the table, the status is 2 unless slices are On, hints are switched on, a hint exists and
// its network matches. Then it is 1 when UDP is policed or t0 does not start with udp, 0 for a
// v4-first family, and 2 for v6 or no family.
TEST_F(Driver, StatusFromTheStoredHint) {
  start();
  struct Case {
    const char* name;
    engine::SlicesMode slices;
    bool switch_on;
    bool hint;
    bool same_network;
    bool udp_policed;
    std::vector<std::string> t0;
    std::optional<std::string> fam_first;
    uint8_t expect;
  } cases[] = {
      {"slices off", engine::SlicesMode::Off, true, true, true, true, {}, "v4", 2},
      {"slices shadow", engine::SlicesMode::Shadow, true, true, true, true, {}, "v4", 2},
      {"hints switched off", engine::SlicesMode::On, false, true, true, true, {}, "v4", 2},
      {"no hint", engine::SlicesMode::On, true, false, true, true, {}, "v4", 2},
      {"another network", engine::SlicesMode::On, true, true, false, true, {}, "v4", 2},
      {"udp policed", engine::SlicesMode::On, true, true, true, true, {"udp"}, "v4", 1},
      {"t0 not udp first",
       engine::SlicesMode::On,
       true,
       true,
       true,
       false,
       {"tcp", "udp"},
       "v4",
       1},
      {"v4", engine::SlicesMode::On, true, true, true, false, {"udp", "tcp"}, "v4", 0},
      {"v4, empty t0", engine::SlicesMode::On, true, true, true, false, {}, "v4", 0},
      {"v6", engine::SlicesMode::On, true, true, true, false, {"udp"}, "v6", 2},
      {"no family", engine::SlicesMode::On, true, true, true, false, {"udp"}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(driver().mu);
      engine::EngineState& e = DriverInternals::state(driver()).engine;
      e.report.slices = c.slices;
      e.route_hints.switch_on = c.switch_on;
      e.network_key = 0x9aef75939c31a294ULL;
      // The hint's key either equals the engine's key or is 1, which selects the "another network"
      // row.
      e.hint.network_key = c.same_network ? 0x9aef75939c31a294ULL : 1;
      // Reset first so a slice from the previous row does not carry into the "no hint" row.
      e.hint.slice.reset();
      if (c.hint) e.hint.slice = engine::HintSlice{c.udp_policed, c.t0, c.fam_first};
    }
    EXPECT_EQ(driver_status(driver()), c.expect) << c.name;
  }
}

}  // namespace
}  // namespace zq::engine_host
