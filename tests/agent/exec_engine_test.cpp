// The executor over the real session engine: a user's start through connect and device start to
// a connected session, with the trace and capture of those turns checked by the test driver.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "agent/exec.h"
#include "agent/session_record.h"
#include "agent/test_now.h"
#include "files_util.h"
#include "session/capture.h"
#include "session/engine.h"
#include "session/record.h"
#include "strategy/memory_book.h"
#include "strategy/memory_book_file.h"
#include "support/kill_run.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

// Test clock in milliseconds. Divided by a day of 86400000 ms it gives 20833, the day index that
// the memo in the second test and the headless record in the third carry.
constexpr int64_t kEngineNowMs = 1'800'000'000'000;
// Seed given both to the executor's capture ring and to the driver's capture command; the
// byte-for-byte comparison depends on the two being equal.
constexpr uint64_t kCaptureSeed = 42;

// Catalog event listing de-fra and nl-ams as live free-tier locations. Its expires_at of
// 4000000000 lies past the clock's 1800000000 seconds.
session::CatalogEvent two_live_locations() {
  std::string locs;
  for (const char* id : {"de-fra", "nl-ams"}) {
    if (!locs.empty()) locs += ",";
    locs += std::string(R"({"id":")") + id +
            R"(","min_tier":"free","status":"live","country":"DE","continent":"EU","load":0.2})";
  }
  session::CatalogEvent c;
  c.ok = true;
  c.doc = R"({"generated_at":1,"expires_at":4000000000,"locations":[)" + locs + "]}";
  return c;
}

TEST(ExecRealEngine, AUserStartConnectsAndItsTraceReplays) {
  test_support::TempDir dir("a13-engine");
  State state;
  SessionWorld world;
  ExecutorSlot slot;
  // Ring of 500 entries; the driver is asked below to build with the same 500.
  slot.capture = session::new_capture_ring(500, kCaptureSeed);
  ExecSeams seams = default_exec_seams();
  int64_t wall = kEngineNowMs;
  uint64_t draws = 0;
  // The wall clock moves 7 ms per read, and entropy is a fixed constant times a call count, so
  // every input gets distinct but repeatable stamps that the trace records.
  const AgentIo io =
      test::with_state_dir(test::fake_agent_io([&] { return wall += 7; },
                                               [&] { return 0x9e3779b97f4a7c15ULL * ++draws; }),
                           dir.path());
  int connects = 0;
  // Replaces the control-plane connect: it records an answered row for the requested location
  // (de-fra when none is named) under the effect's counter, so the device start finds a row for
  // that attempt. It reports a connection that expires one day after the clock.
  seams.connect = [&](SessionExecutor& ex, ExecContext&, const session::SessionEffect& e) {
    ++connects;
    ex.answered.push_back(
        {e.request && e.request->location ? *e.request->location : "de-fra", {}, e.counter});
    session::AnswerOutcome o;
    o.kind = session::OutcomeKind::Connected;
    o.expires_at = kEngineNowMs + 86'400'000;
    o.install = session::Install::Acked;
    return o;
  };
  int applies = 0;
  // The device start must apply the connect's answer and not a saved session.
  seams.apply_session =
      [&](ExecContext&,
          const ApplyRequest& r) -> tl::expected<AppliedSession, service::ReasonCode> {
    ++applies;
    EXPECT_EQ(r.source, ApplyRequest::Source::Answer);
    return AppliedSession{};
  };
  SessionExecutor ex(slot, io, std::move(seams));
  session::TraceRecorder trace(500);
  ex.trace = &trace;
  ExecContext ctx{ExecOptions{"a13e0", 0, std::nullopt, false, false}, state, world, io};
  ctx.started = MonoTime::now();

  // The tier and the catalog go in first, so that the user start has a live location to connect
  // to.
  exec_turn(ex, ctx, session::MeEvent{service::Tier::Free, false});
  exec_turn(ex, ctx, two_live_locations());
  session::StartEvent start;
  start.intent = session::StartIntent::User;
  start.choice.chosen = "de-fra";
  start.settings.hops = "1";
  exec_turn(ex, ctx, start);
  // One user start drives both the connect and the device start within the same turn.
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(applies, 1);
  EXPECT_TRUE(ex.installed);
  // A tick reporting a zero handshake age moves the published stage to Connected; the start also
  // leaves the template that start_by_user needs.
  session::TickEvent tick;
  tick.look.handshake_age_ms = 0;
  exec_turn(ex, ctx, tick);
  EXPECT_EQ(ex.engine().published.status.stage, session::SessionStatus::Connected);
  EXPECT_TRUE(ex.start_template);

  const std::string trace_path = dir.path() + "/turns.trace";
  test::put(trace_path, trace.text());
  // The driver must accept the recorded turns, exiting with 0.
  EXPECT_EQ(zq::testing::run_child({ZQ_SVCMODEL, "replay", trace_path}), 0);
  // The capture the driver makes from the same inputs and seed is the executor's, byte for byte.
  const std::string oracle =
      test::stdout_of(std::string(ZQ_SVCMODEL) + " capture " + trace_path + " --seed " +
                      std::to_string(kCaptureSeed) + " --build 500");
  ASSERT_FALSE(oracle.empty());
  EXPECT_EQ(oracle, session::capture_text(*slot.capture));
}

TEST(ExecRealEngine, TheSecondStageMemoReachesTheEngineAtAUserStart) {
  test_support::TempDir dir("a13-engine");
  State state;
  SessionWorld world;
  const std::string path = dir.path() + "/" + kCarrierMemoryFile;
  strategy::MemoryBook book;
  // The memo holds a second-stage half stamped day 20833 with one location left; it is written
  // under kMemoKey before the executor's world claims the file.
  ASSERT_EQ(strategy::update_book(book, strategy::kMemoKey,
                                  R"({"s2_day":20833,"s2_n":2,"left":[["nl-ams",1799996400]]})",
                                  kEngineNowMs / 1000),
            strategy::kBookDone);
  ASSERT_TRUE(strategy::write_memory_book_file(path, book));
  world.memory = claim_memory_file(new_memory_file(path));
  ExecutorSlot slot;
  ExecSeams seams = default_exec_seams();
  const AgentIo io =
      test::with_state_dir(test::fake_agent_io([] { return kEngineNowMs; }), dir.path());
  SessionExecutor ex(slot, io, std::move(seams));
  ExecContext ctx{ExecOptions{"a13e1", 0, std::nullopt, false, false}, state, world, io};
  ctx.now_ms = kEngineNowMs;
  ctx.started = MonoTime::now();
  // No template: nothing to start.
  start_by_user(ex, ctx);
  EXPECT_EQ(ex.stepped, 0u);

  exec_turn(ex, ctx, two_live_locations());
  // With a catalog and a template in place, start_by_user steps a start, and the engine's improve
  // state must match the memo read from the claimed file.
  ex.start_template = SessionExecutor::Template{session::Choice{"de-fra"}, session::Settings{}};
  start_by_user(ex, ctx);
  const strategy::ImproveState& improve = ex.engine().improve_state;
  EXPECT_EQ(improve.s2_day, 20833u);
  EXPECT_EQ(improve.s2_n, 2u);
  ASSERT_EQ(improve.left.size(), 1u);
  EXPECT_EQ(improve.left[0].id, "nl-ams");
}

TEST(ExecRealEngine, AHeadlessRetryPastTheNextMidnightResumesByThatMidnight) {
  test_support::TempDir dir("a13-engine");
  State state;
  SessionWorld world;
  constexpr int64_t kDayMs = 86'400'000;
  // Day 20833 rounds up to the next whole day: 20834 × 86400000 = 1800057600000 ms, which is
  // 57600000 ms after the clock.
  const int64_t next_midnight = (kEngineNowMs / kDayMs + 1) * kDayMs;
  session::SessionRecord rec;
  rec.want = true;
  rec.choice = "de-fra";
  // The record's last field lies two days past the next midnight, so the checks below show the
  // wake is held to midnight and not to that later time.
  rec.headless = session::RecordHeadless{3, 1, static_cast<uint32_t>(kEngineNowMs / kDayMs),
                                         next_midnight + 2 * kDayMs};
  test::put(dir.path() + "/session.rec", session::write_session_record(rec, kEngineNowMs));
  ExecutorSlot slot;
  ExecSeams seams = default_exec_seams();
  const AgentIo io =
      test::with_state_dir(test::fake_agent_io([] { return kEngineNowMs; }), dir.path());
  SessionExecutor ex(slot, io, std::move(seams));
  ExecContext ctx{ExecOptions{"a13e2", 0, std::nullopt, false, false}, state, world, io};
  ctx.now_ms = kEngineNowMs;
  ctx.started = MonoTime::now();
  exec_turn(ex, ctx, two_live_locations());

  // Loading goes through the context, which reads session.rec from the state directory that the io
  // names.
  const StartRecord saved = load_session_record(ctx);
  ASSERT_TRUE(saved.record && saved.record->headless);
  session::StartEvent start;
  start.intent = session::StartIntent::Resume;
  start.choice.chosen = "de-fra";
  start.record = saved.record;
  start.boot = saved.boot;
  exec_turn(ex, ctx, start);
  // Both the engine's wake and the executor's next wake fall after the clock and no later than the
  // next midnight.
  ASSERT_TRUE(ex.engine().wake);
  EXPECT_GT(*ex.engine().wake, kEngineNowMs);
  EXPECT_LE(*ex.engine().wake, next_midnight);
  ASSERT_TRUE(ex.next_wake_ms);
  EXPECT_LE(*ex.next_wake_ms, next_midnight);
}

}  // namespace
}  // namespace zq::agent
