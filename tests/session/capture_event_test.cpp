/*
 * Tests how session events turn into JSON objects and back. every_kind builds one event of each
 * kind, most members set away from their defaults, and the tests write each one in trace form,
 * dump it as a sorted line, parse it and read it back, expecting an equal event. Capture form is
 * checked to leave out members only the trace form keeps. The reader's errors must name the member
 * that failed, and bytes that are not UTF-8 are written as replacement characters.
 */
#include "session/capture_event.h"

#include <gtest/gtest.h>

namespace zq::session {
namespace {

using json::Json;

// The order of the list matters: the capture-form test takes index 1 as the default start and
// index 8 as the fully set tick.
std::vector<SessionEvent> every_kind() {
  std::vector<SessionEvent> evs;
  StartEvent s;
  s.intent = StartIntent::Resume;
  s.choice.chosen = "par-1";
  s.settings = {"multi", true, true};
  s.memory = "m";
  s.boot = "0123456789abcdef";
  s.improve = "i";
  SessionRecord r;
  r.boot = "fedcba9876543210";
  r.at = 5;
  r.want = true;
  r.choice = "smart";
  r.tier = Tier::Pro;
  // Record parts are set to distinct small numbers, so a member swapped by the writer or reader
  // breaks equality.
  r.halt = RecordHalt{ReasonCode::CpQuotaExceeded, 2, 7, true};
  r.strike = RecordStrike{ReasonCode::CpInternal, 3};
  r.chain = RecordChain{9, true, 1, 2, 3};
  r.wait = RecordWait{ReasonCode::CpInternal, 4, 11};
  r.headless = RecordHeadless{1, 20'000, 20'001, 13};
  r.dwell = RecordDwell{100, 200};
  s.record = r;
  s.adoptable = Adoptable{-4, std::nullopt, true, true};
  LocationRequest h;
  h.location = "ber-2";
  h.cause = RequestCause::Headless;
  h.require_carrier = h.follow_alt = h.via_transit = h.fwd_once = h.fresh_key = h.spare_only = true;
  h.hops = "x";
  h.drop_transit_cc = true;
  s.handed = h;
  evs.push_back(s);
  evs.push_back(StartEvent{});
  // A negative stop deadline and a missing one are both written and read back.
  evs.push_back(StopEvent{StopBy::Pause, -12});
  evs.push_back(StopEvent{StopBy::Pause, std::nullopt});
  for (auto by : {StopBy::User, StopBy::Signout, StopBy::Os, StopBy::Mesh}) {
    evs.push_back(StopEvent{by, std::nullopt});
  }
  TickEvent t;
  t.cp_failed = true;
  // The largest uint64 handshake age has to survive the JSON round trip without losing precision.
  t.look.handshake_age_ms = UINT64_MAX;
  t.look.pq = PqGate::Pending;
  t.look.mtu = CarrierFacts::Mtu{1280, std::nullopt};
  t.look.route = RouteSample{30, 2};
  t.look.demand = true;
  CarrierFacts q;
  q.carrying = q.exhausted = q.idle = q.recovered = true;
  q.dead = CarrierFacts::Dead{true};
  q.pq = PqGate::Unsupported;
  q.edge = CarrierFacts::Edge{true, false};
  q.verdict = CarrierFacts::Verdict{ReasonCode::CpInternal, ReasonCode::None, true};
  q.halt = ReasonCode::CpQuotaExceeded;
  q.allowance = CarrierFacts::Allowance{Pressure::Tenth, ReasonCode::CpDataCapReached};
  t.look.qlink = q;
  evs.push_back(t);
  evs.push_back(TickEvent{});
  evs.push_back(UnderlayEvent{false});
  evs.push_back(PathChangedEvent{});
  evs.push_back(DnsBackEvent{});
  evs.push_back(SuspendEvent{});
  evs.push_back(WakeEvent{});
  for (auto k :
       {OutcomeKind::Done, OutcomeKind::HandedOff, OutcomeKind::Declined, OutcomeKind::Plain}) {
    AnswerOutcome o;
    o.kind = k;
    evs.push_back(AnswerEvent{1, o});
  }
  AnswerOutcome failed;
  failed.kind = OutcomeKind::Failed;
  failed.code = ReasonCode::CpInternal;
  evs.push_back(AnswerEvent{2, failed});
  failed.kind = OutcomeKind::SwappedBroken;
  evs.push_back(AnswerEvent{3, failed});
  AnswerOutcome conn;
  conn.kind = OutcomeKind::Connected;
  conn.expires_at = 99;
  conn.install = Install::Acked;
  conn.had_transit_hop = conn.sent_transit_cc = conn.on_carrier = conn.qlink = conn.pq_wanted =
      true;
  conn.carrier_hint = "ams-3";
  // The largest uint32 answer id is the upper edge of what the reader accepts; 4294967296 is
  // refused in the reader test.
  evs.push_back(AnswerEvent{UINT32_MAX, conn});
  AnswerOutcome ref;
  ref.kind = OutcomeKind::Refused;
  ref.code = ReasonCode::CpQuotaExceeded;
  ref.retry_after_ms = 60'000;
  ref.from = RefusedFrom::Issue;
  ref.holds_path = true;
  evs.push_back(AnswerEvent{4, ref});
  evs.push_back(SetChoiceEvent{Choice{"x"}, Settings{"h", true, false}});
  evs.push_back(RecheckEvent{});
  evs.push_back(SmartAtEvent{"lon-9"});
  evs.push_back(MeEvent{Tier::Premium, true});
  CatalogEvent c;
  c.ok = true;
  c.doc = R"({"locations":[]})";
  c.avoid_cc = {"de", "fr"};
  c.mtu_ladder = true;
  c.placement_cc = "nl";
  evs.push_back(c);
  CatalogEvent e;
  e.err = ReasonCode::CpInternal;
  evs.push_back(e);
  evs.push_back(PushEvent{true, ReasonCode::None});
  evs.push_back(PushEvent{false, ReasonCode::CpQuotaExceeded});
  return evs;
}

TEST(CaptureEvent, EveryKindRoundTripsThroughItsTraceForm) {
  for (const auto& ev : every_kind()) {
    Json o = event_object(ev, EventForm::Trace);
    auto text = json::dump_sorted_line(o);
    // Every event must read back from its own dumped line, and an error message is shown when it
    // does not.
    auto back = read_event_object(*json::parse(text));
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_TRUE(*back == ev) << text;
  }
}

TEST(CaptureEvent, CaptureFormLeavesOutTheTraceOnlyMembers) {
  auto evs = every_kind();
  const Json tick = event_object(evs[8], EventForm::Capture);
  // The capture form leaves out qlink's halt and pq, yet still writes the tick's own pq gate.
  EXPECT_FALSE(tick["look"]["qlink"].contains("halt"));
  EXPECT_FALSE(tick["look"]["qlink"].contains("pq"));
  EXPECT_EQ(tick["look"]["pq"]["gate"], "pending");
  EXPECT_EQ(tick["look"]["verdict"]["latched"], nullptr);
  const Json start = event_object(evs[1], EventForm::Capture);
  EXPECT_FALSE(start.contains("improve"));
  EXPECT_FALSE(start.contains("handed"));
  // A default start is written in capture form with the choice "smart" and a null record, and
  // without improve or handed.
  EXPECT_EQ(start["choice"], "smart");
  EXPECT_EQ(start["record"], nullptr);
  // A push with budget low written in capture form carries only its kind and the event name.
  EXPECT_EQ(json::dump_sorted_line(event_object(PushEvent{true}, EventForm::Capture)),
            R"({"ev":"budget_low","k":"push"})");
}

TEST(CaptureEvent, ReaderRefusesWithTheMemberNamed) {
  struct Case {
    const char* text;
    const char* names;
  } cases[] = {
      {R"({"k":"nope"})", "k"},
      {R"({"k":"underlay"})", "up"},
      {R"({"k":"underlay","up":1})", "up"},
      {R"({"k":"answer","id":4294967296,"answer":"done"})", "id"},
      {R"({"k":"answer","id":-1,"answer":"done"})", "id"},
      {R"({"k":"answer","id":1,"answer":{"failed":"no.such.code"}})", "failed"},
      {R"({"k":"answer","id":1,"answer":{"a":1,"b":2}})", "answer"},
      {R"({"k":"stop","by":"everyone"})", "by"},
      {R"({"k":"me","tier":"gold","carrier_ok":true})", "tier"},
      {R"({"k":"push","ev":"other"})", "ev"},
      {R"([1])", "not an object"},
  };
  for (const auto& c : cases) {
    auto r = read_event_object(*json::parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.names), std::string::npos) << c.text << ": " << r.error();
  }
}

TEST(CaptureEvent, NonUtf8TextIsWrittenWithReplacement) {
  SmartAtEvent s{
      std::string("a\xff"
                  "b")};
  EXPECT_EQ(json::dump_sorted_line(event_object(s, EventForm::Trace)),
            "{\"k\":\"smart_at\",\"place\":\"a\xef\xbf\xbd"
            "b\"}");
}

}  // namespace
}  // namespace zq::session
