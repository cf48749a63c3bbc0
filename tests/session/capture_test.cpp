/*
 * Tests the session capture, which turns each session input and decision into one redacted JSON
 * line and keeps those lines in a bounded in-memory ring that can be written to a file. Redaction
 * shares one RedactionState per session. That state holds the wall and monotonic bases from the
 * first input, per-kind pseudonym maps numbered by a seeded hash, the ask-id base, and the last
 * status and code. The recorder feeds capture_before_step and capture_after_step in pairs. It
 * queues inputs until a start opens a group behind a header line, and it turns itself off when the
 * ring refuses a line. write_session_capture writes the ring's text, or removes the file when the
 * ring is empty.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "session/capture_event.h"
#include "session/capture_file.h"
#include "support/log_capture.h"

namespace zq::session {
namespace {

using json::Json;

// Builds a step input from an event and its wall and monotonic clocks; entropy defaults to 5 where
// a test does not care about it.
SessionInput input_of(SessionEvent ev, int64_t wall, uint64_t mono, uint64_t entropy = 5) {
  SessionInput in;
  in.event = std::move(ev);
  in.wall_ms = wall;
  in.mono_ms = mono;
  in.entropy = entropy;
  return in;
}

// A start event with a chosen location (none by default), a hops setting, and non-empty memory and
// boot values, so tests can see memory emptied and boot turned into a tag.
StartEvent start_with(std::optional<std::string> chosen = std::nullopt) {
  StartEvent s;
  s.choice.chosen = std::move(chosen);
  s.settings.hops = "single";
  s.memory = "memory-secret";
  s.boot = "0123456789abcdef";
  return s;
}

// Builds a single-line catalog document whose locations array holds one object per id, each with
// the same country code.
std::string catalog_doc(const std::vector<std::string>& ids) {
  Json locs = Json::array();
  for (const auto& id : ids) locs.push_back(Json{{"id", id}, {"cc", "xx"}});
  return json::dump_line(Json{{"locations", locs}});
}

// ---- redaction of inputs -----------------------------------------------------------------------

TEST(CaptureRedact, WallBaseIsTheFirstInputFlooredToASecond) {
  // The first input's wall time, floored to a whole second toward minus infinity, is the base. For
  // example, 10'999 gives base 10'000, so it is written as 999 and 11'999 as 1'999; -1 floors to
  // -1'000, so it is written as 999 and 5 as 1'005.
  struct Case {
    int64_t first, later;
    int64_t first_written, later_written;
  } cases[] = {
      {10'999, 11'999, 999, 1'999},
      {10'000, 10'000, 0, 0},
      {-1, 5, 999, 1'005},  // floored toward minus infinity
      {INT64_MAX, INT64_MIN, INT64_MAX - (INT64_MAX / 1000) * 1000, INT64_MIN},  // saturates
  };
  for (const auto& c : cases) {
    // The monotonic base is 500, so the first input's 500 is written as t=0 and the later 400
    // would be negative.
    RedactionState s = new_redaction_state(c.first, 500, 1);
    auto [t0, a] = redact_input(s, input_of(WakeEvent{}, c.first, 500));
    auto [t1, b] = redact_input(s, input_of(WakeEvent{}, c.later, 400));
    EXPECT_EQ(a["in"]["now"]["wall_ms"], c.first_written) << c.first;
    EXPECT_EQ(b["in"]["now"]["wall_ms"], c.later_written) << c.first;
    EXPECT_EQ(t0, 0u);
    EXPECT_EQ(t1, 0u) << "a monotonic time below its base is floored at 0";
    EXPECT_EQ(b["t"], 0);
  }
}

// Record times are rebased, but an absent time of 0 stays 0, and a time equal to the base is
// written as 1 so that it cannot be read as absent. For example, base+2'500 becomes 2'500 and
// base-7 becomes -7.
TEST(CaptureRedact, RecordTimesKeepZeroAsAbsent) {
  const int64_t base = 1'700'000'000'000;
  struct Case {
    int64_t at;
    int64_t written;
  } cases[] = {{base, 1}, {0, 0}, {base + 2'500, 2'500}, {base - 7, -7}};
  for (const auto& c : cases) {
    RedactionState s = new_redaction_state(base, 0, 1);
    StartEvent st = start_with();
    st.record = SessionRecord{};
    st.record->at = c.at;
    st.record->halt = RecordHalt{ReasonCode::CpQuotaExceeded, 1, c.at, false};
    st.record->wait = RecordWait{ReasonCode::CpQuotaExceeded, 1, c.at};
    st.record->chain = RecordChain{c.at, true, 1, 2, 3};
    st.record->headless = RecordHeadless{1, 2, 3, c.at};
    // Every record group (halt, wait, chain, headless) and the record's own time use the same
    // rule.
    auto [t, line] = redact_input(s, input_of(st, base, 0));
    const Json& rec = line["in"]["ev"]["record"];
    for (const char* g : {"halt", "wait", "chain", "headless"}) {
      EXPECT_EQ(rec[g]["at"], c.written) << g << " at " << c.at;
    }
    EXPECT_EQ(rec["at"], c.written);
  }
}

// Unlike record times, expiries and pause deadlines are rebased plainly, so a time equal to the
// base is written as 0, and a missing pause deadline stays null.
TEST(CaptureRedact, PlainRebasingOfExpiriesAndPause) {
  const int64_t base = 50'000;
  RedactionState s = new_redaction_state(base, 0, 1);
  StartEvent st = start_with();
  st.adoptable = Adoptable{base, std::string("loc-a"), true, false};
  auto [t, a] = redact_input(s, input_of(st, base, 0));
  EXPECT_EQ(a["in"]["ev"]["adoptable"]["expires_at"], 0) << "plain rebasing writes the base as 0";
  EXPECT_EQ(a["in"]["ev"]["adoptable"]["place"], "L1");
  auto [t2, b] = redact_input(s, input_of(StopEvent{StopBy::Pause, base + 60'000}, base, 0));
  EXPECT_EQ(b["in"]["ev"]["by"]["pause"]["until"], 60'000);
  auto [t3, c] = redact_input(s, input_of(StopEvent{StopBy::Pause, std::nullopt}, base, 0));
  EXPECT_TRUE(c["in"]["ev"]["by"]["pause"]["until"].is_null());
  AnswerOutcome conn;
  conn.kind = OutcomeKind::Connected;
  conn.expires_at = base + 3'600'000;
  conn.carrier_hint = "loc-a";
  auto [t4, d] = redact_input(s, input_of(AnswerEvent{3, conn}, base, 0));
  EXPECT_EQ(d["in"]["ev"]["answer"]["connected"]["expires_at"], 3'600'000);
  EXPECT_EQ(d["in"]["ev"]["answer"]["connected"]["carrier_hint"], "L1");
}

// A location id gets one pseudonym for the whole session, whichever event first carries it, and
// later events reuse it.
TEST(CaptureRedact, OneLocationOnePseudonymPerSession) {
  RedactionState s = new_redaction_state(0, 0, 9);
  auto [t, a] = redact_input(s, input_of(start_with("par-1"), 0, 0));
  EXPECT_EQ(a["in"]["ev"]["choice"]["chosen"], "L1");
  CatalogEvent cat;
  cat.ok = true;
  cat.doc = catalog_doc({"ber-2", "par-1"});
  auto [t2, b] = redact_input(s, input_of(cat, 0, 0));
  // A catalog document is replaced by its pseudonyms joined with commas, in pseudonym order rather
  // than document order.
  const std::string doc = b["in"]["ev"]["doc"]["ok"];
  EXPECT_EQ(doc, "L1,L2") << "par-1 keeps L1 and ber-2 is new";
  auto [t3, c] = redact_input(s, input_of(SetChoiceEvent{Choice{"ber-2"}, {}}, 0, 0));
  EXPECT_EQ(c["in"]["ev"]["choice"]["chosen"], "L2");
  auto [t4, d] = redact_input(s, input_of(SmartAtEvent{"ber-2"}, 0, 0));
  EXPECT_EQ(d["in"]["ev"]["place"], "L2");

  // The next session numbers afresh: the first id it meets is L1 whatever it was before.
  RedactionState next = new_redaction_state(0, 0, 9);
  auto [t5, e] = redact_input(next, input_of(start_with("ber-2"), 0, 0));
  EXPECT_EQ(e["in"]["ev"]["choice"]["chosen"], "L1");
}

// Duplicate ids in a catalog collapse to one pseudonym; anything that is not JSON, has no
// locations array, or has no text ids is written as an empty string.
TEST(CaptureRedact, CatalogDocuments) {
  struct Case {
    const char* what;
    std::string doc;
    const char* written;
  } cases[] = {
      {"an id twice and another once", catalog_doc({"a-1", "b-2", "a-1"}), "L1,L2"},
      {"not JSON", "{locations:", ""},
      {"no locations array", R"({"locations":{"id":"x"}})", ""},
      {"no text ids", R"({"locations":[{"id":5},{"name":"x"},7]})", ""},
      {"empty", R"({"locations":[]})", ""},
  };
  for (const auto& c : cases) {
    RedactionState s = new_redaction_state(0, 0, 3);
    CatalogEvent cat;
    cat.ok = true;
    cat.doc = c.doc;
    auto [t, line] = redact_input(s, input_of(cat, 0, 0));
    EXPECT_EQ(line["in"]["ev"]["doc"]["ok"], c.written) << c.what;
  }
  // A failed catalog keeps only its error code as text. Its country codes are pseudonymised with
  // duplicates collapsed, and the placement country reuses one of those pseudonyms; which one
  // depends on the seeded hash, so either is accepted.
  RedactionState s = new_redaction_state(0, 0, 3);
  CatalogEvent err;
  err.err = ReasonCode::CpInternal;
  err.avoid_cc = {"de", "fr", "de"};
  err.placement_cc = "fr";
  auto [t, line] = redact_input(s, input_of(err, 0, 0));
  EXPECT_EQ(line["in"]["ev"]["doc"], (Json{{"err", "cp.internal"}}));
  EXPECT_EQ(line["in"]["ev"]["avoid_cc"], (Json{"C1", "C2"}));
  const std::string pc = line["in"]["ev"]["placement_cc"];
  // Either country pseudonym is accepted here because the order of C1 and C2 follows the hash of
  // the seed.
  EXPECT_TRUE(pc == "C1" || pc == "C2");
}

// A non-empty start boot becomes "same" only when the record carries an equal boot, and "other"
// otherwise, including when there is no record. An empty start boot stays empty; an empty record
// boot is dropped from the record.
TEST(CaptureRedact, BootTags) {
  struct Case {
    const char* start_boot;
    std::optional<const char*> record_boot;
    const char* start_written;
    std::optional<const char*> record_written;
  } cases[] = {
      {"aaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaa", "same", "same"},
      {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "other", "other"},
      {"", "bbbbbbbbbbbbbbbb", "", "other"},
      {"aaaaaaaaaaaaaaaa", "", "other", std::nullopt},
      {"aaaaaaaaaaaaaaaa", std::nullopt, "other", std::nullopt},
      {"", "", "", std::nullopt},
  };
  // A fresh state per case keeps each case's pseudonyms and bases apart.
  for (const auto& c : cases) {
    RedactionState s = new_redaction_state(0, 0, 1);
    StartEvent st = start_with();
    st.boot = c.start_boot;
    if (c.record_boot) {
      st.record = SessionRecord{};
      st.record->boot = *c.record_boot;
    }
    auto [t, line] = redact_input(s, input_of(st, 0, 0));
    const Json& ev = line["in"]["ev"];
    EXPECT_EQ(ev["boot"], c.start_written) << c.start_boot;
    if (c.record_written) {
      EXPECT_EQ(ev["record"]["boot"], *c.record_written);
    } else if (!ev["record"].is_null()) {
      EXPECT_FALSE(ev["record"].contains("boot"));
    }
  }
}

// Redaction empties the memory field, drops improve, pseudonymises the handed location, and leaves
// the caller's input unchanged.
TEST(CaptureRedact, MemoryAndImproveAreEmptiedAndTheInputKept) {
  RedactionState s = new_redaction_state(0, 0, 1);
  SessionInput in = input_of(start_with("par-1"), 0, 0);
  std::get<StartEvent>(in.event).improve = "decider-secret";
  std::get<StartEvent>(in.event).handed = LocationRequest{};
  std::get<StartEvent>(in.event).handed->location = "par-1";
  // A copy taken before redaction is compared afterwards to show that the input itself was not
  // altered.
  const SessionInput before = in;
  auto [t, line] = redact_input(s, in);
  const Json& ev = line["in"]["ev"];
  EXPECT_EQ(ev["memory"], "");
  EXPECT_FALSE(ev.contains("improve"));
  EXPECT_EQ(ev["handed"]["location"], "L1");
  EXPECT_EQ(std::get<StartEvent>(in.event), std::get<StartEvent>(before.event));
}

// A headless day is written relative to the day of the wall base. With the base 20'000 days plus 5
// ms, day 20'002 becomes 2 and day 0 becomes -20'000.
TEST(CaptureRedact, HeadlessDayBecomesRelativeToToday) {
  const int64_t wall = 20'000 * kDayMs + 5;
  struct Case {
    uint32_t day;
    int64_t written;
  } cases[] = {{20'000, 0}, {20'002, 2}, {0, -20'000}};
  for (const auto& c : cases) {
    RedactionState s = new_redaction_state(wall, 0, 1);
    StartEvent st = start_with();
    st.record = SessionRecord{};
    st.record->headless = RecordHeadless{1, 20'000, c.day, 0};
    auto [t, line] = redact_input(s, input_of(st, wall, 0));
    EXPECT_EQ(line["in"]["ev"]["record"]["headless"]["day"], c.written);
  }
}

// ---- redaction of outputs ----------------------------------------------------------------------

SessionEffect ask(EffectKind k, uint32_t id) {
  // A bare effect of the given kind and id, used to drive the ask-id base and the pick.
  SessionEffect fx;
  fx.kind = k;
  fx.id = id;
  return fx;
}

// A wake that falls exactly on a multiple of kDayMs is written as "midnight", even when negative.
// Any other wake is rebased, for example one millisecond past gives 80'000'001, and no wake gives
// null. The after value and the step t pass through unchanged.
TEST(CaptureRedact, WakeAtMidnight) {
  const int64_t base = 1'702'000'000'000;
  struct Case {
    std::optional<int64_t> wake;
    Json written;
  } cases[] = {
      {1'702'080'000'000, "midnight"},
      {1'702'080'000'001, 80'000'001},
      {std::nullopt, nullptr},
      {-kDayMs, "midnight"},
      {base, 0},
  };
  // The step value 4 passed to redact_decision becomes the line's t as it is.
  for (const auto& c : cases) {
    RedactionState s = new_redaction_state(base, 0, 1);
    SessionOutput out;
    out.wake = c.wake;
    out.after = 250;
    Json line = redact_decision(s, 4, out);
    EXPECT_EQ(line["out"]["wake"]["at"], c.written);
    EXPECT_EQ(line["out"]["wake"]["after"], 250);
    EXPECT_EQ(line["t"], 4);
  }
}

// The first asking effect sets the ask-id base to its id minus one, and answer ids are then
// written relative to that base. Probe and persist do not count as asks.
TEST(CaptureRedact, AskIdBaseFromTheFirstAsk) {
  RedactionState s = new_redaction_state(0, 0, 1);
  // Before any ask has set the base, an answer id is written unchanged.
  auto [t0, early] = redact_input(s, input_of(AnswerEvent{7, {}}, 0, 0));
  EXPECT_EQ(early["in"]["ev"]["id"], 7) << "before the base is set ids are raw";
  SessionOutput none;
  none.effects = {ask(EffectKind::Probe, 0), ask(EffectKind::Persist, 0)};
  redact_decision(s, 0, none);
  EXPECT_FALSE(s.ask_base_set) << "probe and persist are not asks";
  SessionOutput first;
  first.effects = {ask(EffectKind::Persist, 0), ask(EffectKind::ApplyTun, 7),
                   ask(EffectKind::Block, 9)};
  redact_decision(s, 0, first);
  ASSERT_TRUE(s.ask_base_set);
  // ApplyTun 7 is the first ask, since the Persist is skipped, so the base is 7-1=6.
  EXPECT_EQ(s.ask_base, 6u);
  SessionOutput later;
  later.effects = {ask(EffectKind::Block, 40)};
  redact_decision(s, 0, later);
  EXPECT_EQ(s.ask_base, 6u) << "the base stays for the session";
  struct Case {
    uint32_t id;
    uint32_t written;
  } cases[] = {{7, 1}, {6, 0}, {3, 0}, {100, 94}};
  // Ids are written as id minus 6, floored at 0: 7 gives 1, 3 gives 0, 100 gives 94.
  for (const auto& c : cases) {
    auto [t, line] = redact_input(s, input_of(AnswerEvent{c.id, {}}, 0, 0));
    EXPECT_EQ(line["in"]["ev"]["id"], c.written) << c.id;
  }
  // A first ask with id 0 gives a base of 0 rather than wrapping below zero.
  RedactionState z = new_redaction_state(0, 0, 1);
  SessionOutput zero;
  zero.effects = {ask(EffectKind::Block, 0)};
  redact_decision(z, 0, zero);
  EXPECT_EQ(z.ask_base, 0u);
}

// The decision's pick is the pseudonym of the first Connect's target only. Every effect kind is
// listed by name in fx.
TEST(CaptureRedact, PickNamesTheFirstConnect) {
  RedactionState s = new_redaction_state(0, 0, 1);
  SessionOutput out;
  SessionEffect a = ask(EffectKind::Connect, 3), b = ask(EffectKind::Connect, 4);
  a.request = LocationRequest{};
  a.request->location = "first";
  b.request = LocationRequest{};
  b.request->location = "second";
  out.effects = {ask(EffectKind::Block, 2), a, b};
  Json line = redact_decision(s, 0, out);
  EXPECT_EQ(line["out"]["pick"], "L1");
  EXPECT_EQ(line["out"]["fx"], (Json{"block", "connect", "connect"}));
  // Asking for "second" afterwards gives it L2, so the pick did not number the second connect's
  // target.
  EXPECT_EQ(pseudonymise_id(s, PseudonymKind::Location, "second"), "L2")
      << "the second connect's target was not pseudonymised by the pick";
  SessionOutput no_connect;
  no_connect.effects = {ask(EffectKind::Block, 5)};
  EXPECT_TRUE(redact_decision(s, 0, no_connect)["out"]["pick"].is_null());
}

// A decision without a status snapshot repeats the last written stage and code, starting from idle
// with no code. A snapshot's own reason, not the stage's code, becomes the code, and a snapshot
// with no reason clears it.
TEST(CaptureRedact, StatusAndCodeAreSticky) {
  RedactionState s = new_redaction_state(0, 0, 1);
  SessionOutput quiet;
  Json l0 = redact_decision(s, 0, quiet);
  EXPECT_EQ(l0["out"]["st"], "idle");
  EXPECT_TRUE(l0["out"]["code"].is_null());
  SessionOutput blocked;
  blocked.status = StatusSnapshot{};
  blocked.status->status = {SessionStatus::Blocked, ReasonCode::CpQuotaExceeded};
  blocked.status->reason = ReasonCode::CpInternal;
  Json l1 = redact_decision(s, 0, blocked);
  EXPECT_EQ(l1["out"]["st"], "blocked");
  EXPECT_EQ(l1["out"]["code"], "cp.internal") << "the snapshot's own reason, not the stage code";
  Json l2 = redact_decision(s, 0, quiet);
  EXPECT_EQ(l2["out"]["st"], "blocked");
  EXPECT_EQ(l2["out"]["code"], "cp.internal");
  SessionOutput clear;
  clear.status = StatusSnapshot{};
  clear.status->status.stage = SessionStatus::Connected;
  Json l3 = redact_decision(s, 0, clear);
  EXPECT_EQ(l3["out"]["st"], "connected");
  EXPECT_TRUE(l3["out"]["code"].is_null());
}

// ---- pseudonyms --------------------------------------------------------------------------------

TEST(CapturePseudonyms, FnvAndFinaliserAgainstIndependentValues) {
  // The published FNV-1a 64 vectors.
  EXPECT_EQ(fnv1a64(0, ""), 0xcbf29ce484222325ULL);
  // Expected finaliser values are computed by a separate Python implementation at run time rather
  // than typed in.
  EXPECT_EQ(fnv1a64(0, "a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64(0, "foobar"), 0x85944171f73967e8ULL);
  // The finaliser, computed by /usr/bin/python3 at test time.
  const uint64_t inputs[] = {0, 1, 0xaf63dc4c8601ec8cULL, 0xffffffffffffffffULL,
                             0x0123456789abcdefULL};
  // The script goes in through an environment variable so the shell does not have to quote its
  // contents; the inputs are passed as decimal arguments.
  std::string script =
      "M=(1<<64)-1\n"
      "def f(h):\n"
      "  h^=h>>30; h=(h*0xbf58476d1ce4e5b9)&M; h^=h>>27; h=(h*0x94d049bb133111eb)&M;"
      " h^=h>>31; return h\n"
      "import sys\n"
      "print(' '.join(str(f(int(x))) for x in sys.argv[1:]))\n";
  std::string cmd = "/usr/bin/python3 -c \"$ZQ_PY\"";
  std::string args;
  for (uint64_t x : inputs) args += " " + std::to_string(x);
  ::setenv("ZQ_PY", script.c_str(), 1);
  // The output is read as space-separated decimals in the same order as the inputs.
  FILE* p = ::popen(("/usr/bin/python3 -c \"$ZQ_PY\"" + args).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[1024] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  // A nonzero exit status, for example when Python is missing, fails the test before any value is
  // compared.
  ASSERT_EQ(::pclose(p), 0);
  std::istringstream ss(std::string(buf, n));
  for (uint64_t x : inputs) {
    uint64_t want = 0;
    ss >> want;
    EXPECT_EQ(splitmix64_finish(x), want) << x;
  }
}

// Pseudonym numbers follow the order of the seeded hash of each id, so the same set gives the same
// map whatever order the list comes in.
TEST(CapturePseudonyms, NumbersDoNotDependOnTheListOrder) {
  std::vector<std::string> ids = {"ams-1", "ber-2", "cdg-3", "dub-4", "eze-5"};
  std::vector<std::string> reversed(ids.rbegin(), ids.rend());
  RedactionState a = new_redaction_state(0, 0, 42), b = new_redaction_state(0, 0, 42);
  pseudonymise_id_list(a, PseudonymKind::Location, ids);
  pseudonymise_id_list(b, PseudonymKind::Location, reversed);
  EXPECT_EQ(a.locations, b.locations);
  // The numbering follows the seeded hash.
  std::vector<std::string> by_hash = ids;
  // Sorting by the finalised seeded FNV hash reproduces the numbering that the list call assigned.
  std::sort(by_hash.begin(), by_hash.end(), [](const auto& x, const auto& y) {
    return splitmix64_finish(fnv1a64(42, x)) < splitmix64_finish(fnv1a64(42, y));
  });
  for (size_t i = 0; i < by_hash.size(); ++i) {
    EXPECT_EQ(a.locations[by_hash[i]], "L" + std::to_string(i + 1));
  }
}

// The list call returns pseudonyms in number order with duplicates removed. New ids extend the
// existing numbering, and each pseudonym kind has its own map starting at 1.
TEST(CapturePseudonyms, ListIsSortedByNumberWithoutDuplicates) {
  RedactionState s = new_redaction_state(0, 0, 7);
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back("loc-" + std::to_string(i));
  auto first = pseudonymise_id_list(s, PseudonymKind::Location, ids);
  ASSERT_EQ(first.size(), 12u);
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], "L" + std::to_string(i + 1));
  auto again = pseudonymise_id_list(s, PseudonymKind::Location, {"loc-3", "loc-3", "new"});
  EXPECT_EQ(again.size(), 2u);
  // The duplicate loc-3 appears once, and "new" takes the next free number, 13, which sorts last
  // by number rather than as text.
  EXPECT_EQ(again.back(), "L13") << "L13 sorts after a one-digit number";
  EXPECT_EQ(pseudonymise_id(s, PseudonymKind::Country, "de"), "C1") << "maps are per kind";
}

// ---- the ring ----------------------------------------------------------------------------------

TEST(CaptureRing, BoundsAndTrim) {
  // The ring holds at most 4096 lines, with a group's header counted as a line. When only one
  // group exists and the next line would pass a bound, the whole group is dropped and the push is
  // refused.
  MemoryCaptureRing lone;
  lone.push_group("h");
  for (int i = 1; i < 4096; ++i) ASSERT_TRUE(lone.push_line("x"));
  EXPECT_EQ(lone.line_count(), 4096u);
  EXPECT_FALSE(lone.push_line("x")) << "a lone group of 4,097 lines empties the ring";
  EXPECT_EQ(lone.line_count(), 0u);
  EXPECT_EQ(lone.byte_count(), 0u);
  EXPECT_EQ(lone.group_count(), 0u);
  EXPECT_EQ(lone.text(), "");

  // With two groups, trimming removes the oldest group first, so the newest can fill the bound.
  MemoryCaptureRing two;
  two.push_group("old");
  two.push_line("o1");
  two.push_group("new");
  for (int i = 1; i < 4096; ++i) ASSERT_TRUE(two.push_line("n"));
  EXPECT_EQ(two.group_count(), 1u) << "the older group went first";
  EXPECT_EQ(two.line_count(), 4096u);
  EXPECT_EQ(two.text().substr(0, 6), "new\nn\n");

  // The byte bound is 1,048,576, and each line is counted together with its newline.
  MemoryCaptureRing big;
  big.push_group("h");
  EXPECT_FALSE(big.push_line(std::string(1'048'576, 'y'))) << "1,048,577 counted bytes";
  EXPECT_EQ(big.group_count(), 0u);
  // The header "h" plus its newline is 2 bytes and the line of 1,048,573 bytes plus its newline is
  // 1,048,574, which is exactly the bound and is accepted.
  MemoryCaptureRing fits;
  fits.push_group("h");
  EXPECT_TRUE(fits.push_line(std::string(1'048'576 - 3, 'y')));
  EXPECT_EQ(fits.byte_count(), 1'048'576u);

  // A line pushed before any group is dropped, yet the push still reports success.
  MemoryCaptureRing empty;
  EXPECT_TRUE(empty.push_line("dropped"));
  EXPECT_EQ(empty.line_count(), 0u);
  EXPECT_EQ(empty.text(), "");

  // A header alone may exceed the byte bound, since only line pushes trim.
  MemoryCaptureRing group_only;
  group_only.push_group(std::string(2'000'000, 'h'));
  EXPECT_EQ(group_only.group_count(), 1u) << "opening a group never trims";
}

// ---- the recorder ------------------------------------------------------------------------------

std::vector<Json> lines_of(const SessionCapture& c) {
  // Parses each line of the ring's text as JSON; every line is expected to parse.
  std::vector<Json> out;
  std::istringstream ss(capture_text(c));
  std::string line;
  while (std::getline(ss, line)) out.push_back(*json::parse(line));
  return out;
}

// One engine step for the recorder: the input is seen first, then the decision.
void step(SessionCapture& c, const SessionInput& in, SessionOutput out = {}) {
  capture_before_step(c, in);
  capture_after_step(c, out);
}

// An input that arrives before any start is queued. When the start comes, a header line is
// written, then the queued input and its decision, then the start and its decision. The bases come
// from the queued input: wall 10'500 floors to 10'000, giving 500, and mono 100 makes the start's
// 2'100 into t=2'000.
TEST(CaptureRecorder, SmartAtBeforeAStartIsWrittenBehindTheHeader) {
  SessionCapture c = new_capture_ring(10203, 1);
  step(c, input_of(SmartAtEvent{"par-1"}, 10'500, 100));
  EXPECT_EQ(capture_text(c), "") << "nothing is written while queued";
  step(c, input_of(start_with("par-1"), 12'000, 2'100));
  auto lines = lines_of(c);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], (Json{{"build", 10203}, {"fmt", kCaptureFormat}, {"profile", "zq"}}));
  EXPECT_EQ(lines[1]["in"]["ev"]["k"], "smart_at");
  EXPECT_EQ(lines[1]["in"]["ev"]["place"], "L1");
  EXPECT_EQ(lines[1]["t"], 0) << "bases come from the oldest queued input";
  EXPECT_EQ(lines[1]["in"]["now"]["wall_ms"], 500);
  EXPECT_TRUE(lines[2].contains("out"));
  EXPECT_EQ(lines[3]["in"]["ev"]["k"], "start");
  EXPECT_EQ(lines[3]["in"]["ev"]["choice"]["chosen"], "L1");
  EXPECT_EQ(lines[3]["t"], 2'000);
  EXPECT_EQ(lines[4]["t"], 2'000);
}

// A queued input that is followed by a non-start input is discarded rather than kept for a later
// start, so the start writes only the header and its own pair.
TEST(CaptureRecorder, QueuedInputWithoutAStartIsDiscarded) {
  SessionCapture c = new_capture_ring(1, 1);
  step(c, input_of(SmartAtEvent{"par-1"}, 0, 0));
  step(c, input_of(TickEvent{}, 0, 1'000));
  EXPECT_EQ(capture_text(c), "");
  EXPECT_TRUE(c.queue.empty());
  step(c, input_of(start_with(), 0, 2'000));
  EXPECT_EQ(lines_of(c).size(), 3u) << "the smart_at did not come back at the start";
}

// A line too large for the ring empties the current group and turns capture and redaction off;
// inputs are then ignored until the next start reopens capture.
TEST(CaptureRecorder, ARefusedLineStopsCaptureUntilTheNextStart) {
  SessionCapture c = new_capture_ring(1, 1);
  step(c, input_of(start_with(), 0, 0));
  SetChoiceEvent huge;
  huge.settings.hops = std::string(1'100'000, 'p');
  step(c, input_of(huge, 0, 1));
  EXPECT_FALSE(c.enabled);
  EXPECT_FALSE(c.redaction);
  EXPECT_EQ(capture_text(c), "");
  step(c, input_of(TickEvent{}, 0, 3));
  EXPECT_EQ(capture_text(c), "") << "capture stays off";
  step(c, input_of(start_with(), 0, 4));
  EXPECT_EQ(lines_of(c).size(), 3u);
}

// Each start opens a new group with fresh redaction, so pseudonyms restart at L1.
TEST(CaptureRecorder, EachStartOpensAGroupAndSignOutRenews) {
  SessionCapture c = new_capture_ring(7, 1);
  step(c, input_of(start_with("a"), 0, 0));
  step(c, input_of(start_with("b"), 0, 10));
  EXPECT_EQ(c.ring->group_count(), 2u);
  auto lines = lines_of(c);
  EXPECT_EQ(lines[4]["in"]["ev"]["choice"]["chosen"], "L1") << "numbering restarts";
  // Renewing keeps the build, takes the new seed, turns capture off and empties the ring, so the
  // stop that follows is not recorded.
  renew_capture(c, 99);
  EXPECT_EQ(c.build, 7);
  EXPECT_EQ(c.seed, 99u);
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(capture_text(c), "");
  step(c, input_of(StopEvent{StopBy::Signout, std::nullopt}, 0, 20));
  EXPECT_EQ(capture_text(c), "") << "the sign-out stop is not captured before a new start";
}

// ---- the capture file --------------------------------------------------------------------------

class CaptureFile : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory created by mkdtemp.
  void SetUp() override {
    std::string tmpl = "/tmp/zq-capture-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Write permission is restored first so that remove_all can clear a directory that a test made
  // read-only.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

// The file is written whole with mode 0600 and holds exactly the ring's text. Once the ring is
// empty, writing removes the file and returns false, and this also holds when the file is already
// gone.
TEST_F(CaptureFile, WrittenWhole0600AndRemovedWhenEmpty) {
  SessionCapture c = new_capture_ring(1, 1);
  step(c, input_of(start_with(), 0, 0));
  const std::string path = dir_ + "/session.capture";
  EXPECT_TRUE(write_session_capture(dir_, c));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), capture_text(c));
  // Renewing empties the ring, which drives the removal path.
  renew_capture(c, 2);
  EXPECT_FALSE(write_session_capture(dir_, c));
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "an empty ring removes the file";
  EXPECT_FALSE(write_session_capture(dir_, c)) << "removing a file that is gone is fine";
}

// When the run directory cannot be written, the write returns false and logs one warning instead
// of failing the session.
TEST_F(CaptureFile, AnUnwritableRunDirectoryLogsAndGoesOn) {
  if (::geteuid() == 0) {
    // Root writes anywhere: a run directory that is a file stands in for one that cannot be
    // written.
    std::ofstream(dir_ + "/file") << "x";
    dir_ += "/file";
  } else {
    ::chmod(dir_.c_str(), 0500);
  }
  SessionCapture c = new_capture_ring(1, 1);
  step(c, input_of(start_with(), 0, 0));
  // The log capture must exist before the write so that the warning is collected.
  zq::testing::LogCapture log;
  EXPECT_FALSE(write_session_capture(dir_, c));
  EXPECT_EQ(log.count("WARN zq::session: could not write the session capture error="), 1u)
      << log.text();
  // The directory path is restored so that TearDown removes the temporary directory and not only
  // the file inside it.
  if (dir_.ends_with("/file")) dir_.resize(dir_.size() - 5);
}

}  // namespace
}  // namespace zq::session
