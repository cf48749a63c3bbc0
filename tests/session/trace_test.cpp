/*
 * Tests that the session engine's decisions, written as one-line-per-step traces, come out the
 * same every time and can be replayed exactly, and that the trace reader and capture recorder
 * behave as expected. A list of scripted scenarios drives a SessionHarness from the fixed seed 17.
 * Each resulting trace text is compared with its golden file under the fixtures directory, or
 * written over that file when ZQ_WRITE_SESSION_TRACES is set. Every golden file is then read back
 * and replayed step by step, and edited copies check that a difference is reported at the edited
 * step. A second group builds captures from trace inputs and checks several things: that no
 * identifying text from the inputs appears in them, that the reader refuses them, and that the
 * svcmodel tool's replay and capture commands give the expected exit codes and leave a whole file
 * when killed mid-write.
 */
#include "session/trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "session/capture.h"
#include "session/capture_event.h"
#include "session/engine.h"
#include "session_test_util.h"
#include "support/kill_run.h"
#include "support/session_trace.h"

namespace zq::session {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::SessionHarness;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, so a
// missing golden file shows up as a failed comparison rather than an exception.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The agent's usual answers: a connect that connects, a device that starts, a teardown that ends.
void answers_that_connect(SessionHarness& h) {
  h.answer_at_once(AskKind::Connect, connected());
  h.answer_at_once(AskKind::StartDevice);
  // Teardown is answered 300 later on the harness clock, so a stop passes through a short teardown
  // wait before it ends.
  h.answer_after(AskKind::Teardown, 300);
}

// The scenarios of the golden traces. Each drives a harness from its own seed; the file
// tests/fixtures/session_trace/<name>.trace is its trace.
struct Scenario {
  // Doubles as the golden file's base name through golden_path, so renaming a scenario needs its
  // fixture renamed too.
  const char* name;
  std::function<void(SessionHarness&)> play;
};

// Builds a fresh list on each call. The order matters only for the order in which failures are
// reported.
std::vector<Scenario> scenarios() {
  return {
      {"catalog_start_connected_stop",
       [](SessionHarness& h) {
         answers_that_connect(h);
         h.step(SmartAtEvent{"nl-ams"});
         h.step(catalog_event({"de-fra", "nl-ams", "fr-par"}, {}, std::string("DE")));
         h.step(MeEvent{Tier::Pro, true});
         h.step(start_user(std::nullopt));
         h.advance(12'000);
         h.step(StopEvent{StopBy::User, {}});
         h.advance(3'000);
       }},
      {"refusal_and_its_wait",
       [](SessionHarness& h) {
         answers_that_connect(h);
         // Overrides the at-once Connect answer just set, so the first Connect ask stays pending
         // until it is answered by hand below.
         h.never_answer(AskKind::Connect);
         h.step(catalog_event());
         h.step(start_user());
         // Answers that pending ask with a refusal. last_ask is dereferenced directly, so the
         // start must have produced a Connect ask.
         h.answer(h.last_ask(AskKind::Connect)->id, refused(ReasonCode::CpRateLimited));
         // Re-arms an immediate connect so that the engine's next Connect ask, after its wait,
         // succeeds.
         h.answer_at_once(AskKind::Connect, connected());
         h.advance(40'000);
       }},
      {"refusal_with_retry_after",
       [](SessionHarness& h) {
         answers_that_connect(h);
         h.never_answer(AskKind::Connect);
         h.step(catalog_event());
         h.step(start_user());
         // Differs from the previous scenario only in the 20'000 passed to refused, so the two
         // golden traces show how that value changes the wait.
         h.answer(h.last_ask(AskKind::Connect)->id, refused(ReasonCode::CpRateLimited, 20'000));
         h.answer_at_once(AskKind::Connect, connected());
         h.advance(40'000);
       }},
      {"halt_on_data_cap",
       [](SessionHarness& h) {
         answers_that_connect(h);
         h.never_answer(AskKind::Connect);
         h.step(catalog_event());
         h.step(start_user());
         // No Connect answer is re-armed here, so any later Connect ask stays unanswered for the
         // 10'000 that follow.
         h.answer(h.last_ask(AskKind::Connect)->id, refused(ReasonCode::CpDataCapReached));
         h.advance(10'000);
       }},
      {"hold_pushed_while_connected",
       [](SessionHarness& h) {
         answers_that_connect(h);
         h.step(catalog_event());
         h.step(start_user());
         h.advance(5'000);
         h.step(PushEvent{false, ReasonCode::SessionQuotaExceeded});
         h.advance(10'000);
       }},
      {"teardown_times_out",
       [](SessionHarness& h) {
         answers_that_connect(h);
         // Teardown is never answered, so the stop can only end by the engine's own timeout within
         // the 40'000 advance.
         h.never_answer(AskKind::Teardown);
         h.step(catalog_event());
         h.step(start_user());
         h.advance(4'000);
         h.step(StopEvent{StopBy::User, {}});
         h.advance(40'000);
       }},
      {"pause_until_restart",
       [](SessionHarness& h) {
         answers_that_connect(h);
         h.step(catalog_event());
         h.step(start_user("nl-ams"));
         h.advance(4'000);
         // A pause whose end is 30'000 past the current wall time. The 45'000 advance carries the
         // run past that end.
         h.step(StopEvent{StopBy::Pause, h.wall() + 30'000});
         h.advance(45'000);
       }},
      {"signout",
       [](SessionHarness& h) {
         answers_that_connect(h);
         h.step(catalog_event());
         h.step(start_user());
         h.step(MeEvent{Tier::Premium, false});
         h.advance(4'000);
         h.step(StopEvent{StopBy::Signout, {}});
         h.advance(2'000);
       }},
      {"deferred_move_behind_pause",
       [](SessionHarness& h) {
         // Sets only Connect and StartDevice answers, not Teardown. Teardown and any other main
         // ask are answered by hand in the loop below.
         h.answer_at_once(AskKind::Connect, connected());
         h.answer_at_once(AskKind::StartDevice);
         h.step(catalog_event());
         h.step(start_user());
         h.advance(4'000);
         h.step(StopEvent{StopBy::User, {}});
         // The pause and the move are stepped right after the stop, while its teardown is still
         // pending, so the engine has to hold the move behind them.
         h.step(StopEvent{StopBy::Pause, h.wall() + 20'000});
         h.step(move_to("nl-ams"));
         // Answers whatever main ask the engine holds with a default answer, stopping when none is
         // left. The bound of ten keeps the loop finite if the engine keeps asking.
         for (int i = 0; i < 10 && h.engine().main_ask; ++i) h.answer(h.engine().main_ask->id);
         h.advance(5'000);
       }},
      {"underlay_suspend_and_clocks",
       [](SessionHarness& h) {
         answers_that_connect(h);
         h.step(catalog_event());
         h.step(start_user());
         h.advance(4'000);
         h.step(UnderlayEvent{false});
         h.advance(20'000);
         h.step(UnderlayEvent{true});
         h.suspend_for(90'000);
         // After a 90'000 suspend, the wall clock is moved back 70'000 while the monotonic clock
         // moves forward only 1'000, so the engine sees the two clocks disagree.
         h.set_clocks(h.wall() - 70'000, h.mono() + 1'000);
         h.step(RecheckEvent{});
         h.step(PushEvent{true, ReasonCode::None});
         h.advance(6'000);
       }},
      {"renewal_with_swap",
       [](SessionHarness& h) {
         // A session fifteen minutes from its expiry: the spare ticket, the rotation at the
         // renewal time, the swap and the new session's first handshake.
         answers_that_connect(h);
         // The spare ticket's mint is answered at once.
         h.answer_at_once(AskKind::MintSpare);
         AnswerOutcome first = connected();
         // The first session expires 900'000 after the current wall time, which is fifteen
         // minutes.
         first.expires_at = h.wall() + 900'000;
         h.answer_at_once(AskKind::Connect, first);
         h.step(catalog_event());
         h.step(start_user());
         h.advance(4'000);
         AnswerOutcome next = connected();
         next.expires_at = first.expires_at + 3'600'000;
         // Re-arms Connect with a session ending 3'600'000 after the first one, so the renewal
         // connect gets the later expiry.
         h.answer_at_once(AskKind::Connect, next);
         h.answer_after(AskKind::StartDevice, 400);
         // Adding this to the earlier 4'000 gives 764'000, which is still under the 900'000
         // expiry. The stop therefore comes after the renewal point reached within that span but
         // before the first session would lapse.
         h.advance(760'000);
         h.step(StopEvent{StopBy::User, {}});
         h.advance(2'000);
       }},
      {"roam",
       [](SessionHarness& h) {
         // A path change while connected: the reapply, reassert effects until the handshake
         // that arrives 4 s later ends the roam, and connected again on the next tick.
         answers_that_connect(h);
         h.answer_after(AskKind::SetDevice, 200);
         h.step(catalog_event());
         h.step(start_user());
         h.advance(4'000);
         h.step(PathChangedEvent{});
         // Makes the fake tunnel's handshake arrive 4'000 after the current monotonic time.
         h.tunnel().started_mono = h.mono();
         h.tunnel().handshake_after_ms = 4'000;
         h.advance(12'000);
       }},
      {"resume_with_record",
       [](SessionHarness& h) {
         answers_that_connect(h);
         h.step(catalog_event());
         StartEvent s = start_user("nl-ams");
         s.intent = StartIntent::Resume;
         SessionRecord r;
         // A fixed boot text. It is also one of the identifiers that the capture test below must
         // not find in a capture.
         r.boot = "0123456789abcdef";
         r.at = h.wall() - 60'000;
         r.want = true;
         r.choice = "nl-ams";
         r.tier = Tier::Pro;
         r.strike = RecordStrike{ReasonCode::CpInternal, 1};
         // The chain begins 120'000 ago, before the record's own time of 60'000 ago.
         r.chain = RecordChain{h.wall() - 120'000, false, 1, 0, 0};
         s.record = r;
         h.step(s);
         h.advance(30'000);
       }},
  };
}

std::string golden_path(const char* name) {
  // ZQ_FIXTURES is a compile-time path to the fixtures directory.
  return std::string(ZQ_FIXTURES) + "/session_trace/" + name + ".trace";
}

// Regenerate every golden trace with:
//   ZQ_WRITE_SESSION_TRACES=1 build/zq_session_tests --gtest_filter='SessionTrace.Golden*'
TEST(SessionTrace, GoldenTracesMatchTheirScenarios) {
  // Only the variable's presence is checked, so even an empty value turns on write mode.
  const bool write = std::getenv("ZQ_WRITE_SESSION_TRACES") != nullptr;
  for (const auto& s : scenarios()) {
    // Every scenario uses seed 17. Changing it changes every golden trace.
    SessionHarness h{17, {}, gtest_sink()};
    s.play(h);
    const std::string text = testing::trace_of(h);
    if (write) {
      std::ofstream(golden_path(s.name), std::ios::binary) << text;
      // In write mode nothing is compared, so the test passes while it regenerates.
      continue;
    }
    EXPECT_EQ(slurp(golden_path(s.name)), text)
        << s.name << ": the engine's decisions changed; when that is intended, regenerate with "
        << "ZQ_WRITE_SESSION_TRACES=1 zq_session_tests --gtest_filter='SessionTrace.Golden*'";
  }
}

std::vector<std::string> golden_files() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(std::string(ZQ_FIXTURES) + "/session_trace")) {
    if (e.path().extension() == ".trace") out.push_back(e.path().string());
  }
  // directory_iterator gives no fixed order, so the list is sorted to keep runs and messages
  // stable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SessionTrace, GoldenTracesReplayExactly) {
  auto files = golden_files();
  // Without this check, an empty or wrong fixtures directory would pass with nothing replayed.
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    auto trace = read_trace(slurp(f));
    ASSERT_TRUE(trace) << f << ": " << trace.error();
    auto r = replay_trace(*trace);
    ASSERT_TRUE(r) << r.error();
    // differs holds the first mismatching step index. value_or(0) is used only for the message.
    EXPECT_FALSE(r->differs) << f << " step " << r->differs.value_or(0) << "\nrecorded "
                             << r->recorded << "\nreplayed " << r->replayed;
    // The replay must have stepped through every recorded step, not stopped early.
    EXPECT_EQ(r->steps, trace->steps.size());
  }
}

// A long mixed run from seed 23 with no golden file. It is checked only by replaying its own
// trace.
TEST(SessionTrace, ALongSeededRunReplaysExactly) {
  SessionHarness h{23, {}, gtest_sink()};
  h.answer_after(AskKind::Teardown, 3000);
  h.step(start_user());
  for (int round = 0; round < 20; ++round) {
    // Casting round % 5 walks through StopBy values 0 to 4 in turn. Each stop carries an end
    // 20'000 past the current wall time.
    h.step(StopEvent{static_cast<StopBy>(round % 5), h.wall() + 20'000});
    // Odd rounds move to nl-ams and even rounds to de-fra.
    h.step(move_to(round % 2 ? "nl-ams" : "de-fra"));
    h.advance(7'000);
    // Runs on rounds 0, 3, 6 and so on. The underlay is up on even rounds (0, 6, 12, 18) and down
    // on odd ones (3, 9, 15).
    if (round % 3 == 0) h.step(UnderlayEvent{round % 2 == 0});
    // Suspends on rounds 0, 4, 8, 12 and 16.
    if (round % 4 == 0) h.suspend_for(60'000);
    h.step(RecheckEvent{});
    h.advance(25'000);
  }
  auto trace = read_trace(testing::trace_of(h));
  ASSERT_TRUE(trace) << trace.error();
  // Each harness log entry becomes exactly one trace step.
  ASSERT_EQ(trace->steps.size(), h.log().size());
  auto r = replay_trace(*trace);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->differs) << r->recorded << "\n" << r->replayed;
}

// Rewrites one step's line of a trace text.
std::string with_step(const std::string& text, size_t step, const std::function<void(Json&)>& f) {
  std::istringstream ss(text);
  std::string line, out;
  for (size_t n = 0; std::getline(ss, line); ++n) {
    if (n == step + 1) {
      // Assumes the step line is valid JSON, which holds for traces written by the harness.
      Json v = *json::parse(line);
      f(v);
      line = json::dump_sorted_line(v);
    }
    out += line + "\n";
  }
  return out;
}

TEST(SessionTrace, AChangedInputIsNamedAtItsStep) {
  const std::string text = slurp(golden_path("catalog_start_connected_stop"));
  auto trace = read_trace(text);
  ASSERT_TRUE(trace) << trace.error();
  // An answer that says failed where done was recorded.
  size_t answered = 0;
  bool found = false;
  for (size_t i = 0; i < trace->steps.size(); ++i) {
    if (std::holds_alternative<AnswerEvent>(trace->steps[i].input.event)) {
      answered = i;
      found = true;
      break;
    }
  }
  ASSERT_TRUE(found);
  auto changed = read_trace(with_step(text, answered, [](Json& v) {
    // Replaces the recorded answer object with a failure, so the engine's decision at that step
    // must change.
    v["in"]["ev"]["answer"] = Json{{"failed", "cp.internal"}};
  }));
  ASSERT_TRUE(changed);
  auto r = replay_trace(*changed);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->differs);
  EXPECT_EQ(*r->differs, answered);
  EXPECT_EQ(r->line, answered + 2);
  EXPECT_NE(r->recorded, r->replayed);
  // The wait after a refusal draws its delay from the step's entropy: another value is named at
  // that step.
  {
    const std::string wait_text = slurp(golden_path("refusal_and_its_wait"));
    auto w = read_trace(wait_text);
    ASSERT_TRUE(w);
    std::optional<size_t> refusal;
    for (size_t i = 0; i < w->steps.size() && !refusal; ++i) {
      const auto* a = std::get_if<AnswerEvent>(&w->steps[i].input.event);
      if (a && a->outcome.kind == OutcomeKind::Refused) refusal = i;
    }
    ASSERT_TRUE(refusal);
    auto e = read_trace(with_step(wait_text, *refusal, [](Json& v) {
      // XOR with 0x5555 always changes the value, and keeps it a uint64 that the reader accepts.
      v["in"]["entropy"] = v["in"]["entropy"].get<uint64_t>() ^ 0x5555;
    }));
    ASSERT_TRUE(e);
    auto er = replay_trace(*e);
    ASSERT_TRUE(er);
    ASSERT_TRUE(er->differs);
    EXPECT_EQ(*er->differs, *refusal);
  }
  // A changed entropy value is never blamed on an earlier step: the first difference, when the
  // step's decisions draw from it, is that step or a later one.
  for (size_t i = 0; i < trace->steps.size(); ++i) {
    auto e = read_trace(with_step(text, i, [](Json& v) {
      v["in"]["entropy"] = v["in"]["entropy"].get<uint64_t>() ^ 0x5555;
    }));
    ASSERT_TRUE(e);
    auto er = replay_trace(*e);
    ASSERT_TRUE(er);
    if (er->differs) {
      EXPECT_GE(*er->differs, i);
    }
  }
}

TEST(SessionTrace, ReaderErrorsNameTheLine) {
  // A real header, followed by a known-good wake step line, forms the base of the broken texts.
  const std::string head = json::dump_sorted_line(trace_header(1)) + "\n";
  SessionInput in;
  in.event = WakeEvent{};
  const std::string good = trace_line(in, SessionOutput{}) + "\n";
  struct Case {
    std::string text;
    const char* says;
  } cases[] = {
      {"", "line 1: the trace is empty"},
      {"{\"fmt\":\"quor-session-capture/2\",\"profile\":\"zq\",\"build\":1}\n",
       "a capture is redacted"},
      {"{\"fmt\":\"other\"}\n", "line 1: not a session trace"},
      {head + good + "{\"in\":1}\n", "line 3:"},
      {head + good + "\n" + good, "line 3:"},
      {head + "{\"in\":{\"wall_ms\":1,\"mono_ms\":-1,\"entropy\":0,\"ev\":{\"k\":\"wake\"}},"
              "\"out\":{}}\n",
       "line 2: \"mono_ms\""},
      {head + "{\"in\":{\"wall_ms\":1,\"mono_ms\":1,\"entropy\":0,\"ev\":{\"k\":\"underlay\"}},"
              "\"out\":{}}\n",
       "line 2: event member up"},
      {head + "{\"in\":1,\"in\":2,\"out\":{}}\n", "line 2:"},
      {head + std::string(kTraceMaxLine + 1, ' ') + "\n", "line 2: longer than"},
  };
  // Each broken text must be refused, and its error must contain the expected phrase. Some cases
  // are a blank line between steps, a negative mono_ms, an underlay event without its up member, a
  // duplicate key, and a line one byte over kTraceMaxLine.
  for (const auto& c : cases) {
    auto r = read_trace(c.text);
    ASSERT_FALSE(r) << c.text.substr(0, 200);
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
  }
  auto ok = read_trace(head + good + good);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->steps.size(), 2u);
  EXPECT_EQ(ok->steps[1].line, 3u);
}

}  // namespace
}  // namespace zq::session

namespace zq::session {
namespace {

// The capture a recorder makes from a trace's inputs, as the agent would step them.
std::string capture_of(const Trace& trace, uint64_t seed) {
  // A ring of 10000 entries. The engine starts fresh, and each step's input is captured before the
  // step and its output after, in that order.
  SessionCapture cap = new_capture_ring(10000, seed);
  SessionEngine engine;
  for (const auto& s : trace.steps) {
    capture_before_step(cap, s.input);
    capture_after_step(cap, session_step(engine, s.input));
  }
  return capture_text(cap);
}

// Every identifying text that went into a trace's inputs.
std::vector<std::string> identifiers(const Trace& trace) {
  std::vector<std::string> ids;
  // Location ids are searched as quoted JSON strings, so short ids do not match inside other text.
  // The literal "smart" is skipped, so it may appear in a capture.
  auto add_loc = [&](const std::optional<std::string>& s) {
    // Ids can be as short as one letter: look for them as whole JSON texts.
    if (s && !s->empty() && *s != "smart") ids.push_back("\"" + *s + "\"");
  };
  for (const auto& s : trace.steps) {
    const auto& ev = s.input.event;
    if (const auto* st = std::get_if<StartEvent>(&ev)) {
      add_loc(st->choice.chosen);
      // Boot, memory and improve texts are searched raw, without quotes.
      if (!st->boot.empty()) ids.push_back(st->boot);
      if (!st->memory.empty()) ids.push_back(st->memory);
      if (!st->improve.empty()) ids.push_back(st->improve);
      if (st->record) {
        add_loc(st->record->choice);
        if (!st->record->boot.empty()) ids.push_back(st->record->boot);
      }
    } else if (const auto* sc = std::get_if<SetChoiceEvent>(&ev)) {
      add_loc(sc->choice.chosen);
    } else if (const auto* sa = std::get_if<SmartAtEvent>(&ev)) {
      add_loc(sa->place);
    } else if (const auto* c = std::get_if<CatalogEvent>(&ev)) {
      // Country codes are short: look for them as whole JSON texts.
      for (const auto& cc : c->avoid_cc) ids.push_back("\"" + cc + "\"");
      if (c->placement_cc) ids.push_back("\"" + *c->placement_cc + "\"");
      // The whole catalog document as a JSON string literal, as it would appear if copied
      // verbatim.
      if (!c->doc.empty()) ids.push_back(json::dump_line(Json(c->doc)));
      auto doc = json::parse(c->doc);
      if (doc && doc->contains("locations")) {
        // Also collects each location id inside the catalog document. get<std::string> expects
        // each id to be a string.
        for (const auto& l : (*doc)["locations"]) {
          if (l.contains("id")) ids.push_back("\"" + l["id"].get<std::string>() + "\"");
        }
      }
    }
  }
  return ids;
}

TEST(SessionCaptureOfTraces, CanonicalLinesAndNoIdentifiers) {
  for (const auto& f : golden_files()) {
    auto trace = read_trace(slurp(f));
    ASSERT_TRUE(trace) << trace.error();
    const std::string text = capture_of(*trace, 0x1234);
    ASSERT_FALSE(text.empty()) << f;
    for (const auto& id : identifiers(*trace)) {
      EXPECT_EQ(text.find(id), std::string::npos) << f << " leaks " << id;
    }
    const std::string tmp =
        fs::temp_directory_path() / ("zq-capture-lines-" + std::to_string(::getpid()));
    std::ofstream(tmp, std::ios::binary) << text;
    // An external Python script checks the capture's lines and must exit 0. The test depends on
    // /usr/bin/python3 being present.
    const std::string cmd = "/usr/bin/python3 " + std::string(ZQ_SOURCE_DIR) +
                            "/tests/session/capture_lines_check.py " + tmp;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << f;
    fs::remove(tmp);
  }
}

TEST(SessionCaptureOfTraces, ReplayRefusesACapture) {
  auto trace = read_trace(slurp(golden_path("signout")));
  ASSERT_TRUE(trace);
  // A capture fed back to the trace reader must be refused.
  auto again = read_trace(capture_of(*trace, 1));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("a capture is redacted and cannot be replayed exactly"),
            std::string::npos);
}

class SvcmodelCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Prefers /dev/shm when it exists. mkdtemp rewrites the XXXXXX in place through data(), so
    // tmpl then holds the real directory.
    std::string tmpl =
        (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/zq-capture-XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> argv(const char* trace, int build) {
    // The capture command on a golden trace with seed 7, a given build number, and output in the
    // fixture's directory.
    return {ZQ_SVCMODEL, "capture", golden_path(trace),    "--seed",
            "7",         "--build", std::to_string(build), "--run-dir",
            dir_};
  }
  std::string dir_;
};

TEST_F(SvcmodelCapture, ReplayAndCaptureCommands) {
  using zq::testing::run_child;
  EXPECT_EQ(run_child({ZQ_SVCMODEL, "replay", golden_path("signout")}), 0);
  const std::string bad = dir_ + "/bad.trace";
  std::string text = slurp(golden_path("signout"));
  auto trace = read_trace(text);
  ASSERT_TRUE(trace);
  // Step 2's event is replaced by a recheck, so replaying the file must fail with exit code 1.
  std::ofstream(bad) << with_step(text, 2, [](Json& v) { v["in"]["ev"] = Json{{"k", "recheck"}}; });
  EXPECT_EQ(run_child({ZQ_SVCMODEL, "replay", bad}), 1);
  std::ofstream(dir_ + "/cap") << capture_of(*trace, 1);
  // A capture given to the replay command is refused with exit code 1 as well.
  EXPECT_EQ(run_child({ZQ_SVCMODEL, "replay", dir_ + "/cap"}), 1);
  EXPECT_EQ(run_child(argv("signout", 3)), 0);
  // The capture file written with build 3 must begin with that build field.
  EXPECT_EQ(slurp(dir_ + "/session.capture").substr(0, 10), "{\"build\":3");
}

TEST_F(SvcmodelCapture, KillDuringTheWriteLeavesTheOldOrTheNewText) {
  using zq::testing::run_child;
  ASSERT_EQ(run_child(argv("pause_until_restart", 1)), 0);
  const std::string path = dir_ + "/session.capture";
  const std::string old_text = slurp(path);
  ASSERT_EQ(run_child(argv("pause_until_restart", 2)), 0);
  const std::string new_text = slurp(path);
  // Builds 1 and 2 must write different texts, or the kill check below could not tell them apart.
  ASSERT_NE(old_text, new_text);
  // Learn how long one run takes, so the kills land across its whole length.
  auto t0 = std::chrono::steady_clock::now();
  // This timed run uses build 1, so it also leaves old_text on disk before the kill loop starts.
  ASSERT_EQ(run_child(argv("pause_until_restart", 1)), 0);
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  for (int i = 0; i < 24; ++i) {
    // 1 + (i % 2 == 0) gives build 2 on even i and build 1 on odd i.
    const int gen = 1 + (i % 2 == 0);
    const std::string before = slurp(path);
    // The value passed to run_child grows as i/20 of the measured run, from 0 up to 23/20 of it,
    // so the kills land throughout the run and the last ones come after it.
    run_child(argv("pause_until_restart", gen), static_cast<int>(us * i / 20));
    const std::string now = slurp(path);
    ASSERT_TRUE(now == old_text || now == new_text) << "after kill " << i;
    // The file is either untouched or holds the complete text of the build that was just run,
    // never a mix.
    ASSERT_TRUE(now == before || now == (gen == 1 ? old_text : new_text));
  }
}

}  // namespace
}  // namespace zq::session
