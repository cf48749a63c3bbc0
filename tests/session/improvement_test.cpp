// The improvement check of a connected automatic session, in simulated time: more than three
// minutes after connecting the engine asks its view of places, and an answer other than "no
// change" is taken once per session, either as a rotation to the better place (a place change:
// not counted as a renewal, only dropped when it fails) or as a replan ask in the side slot.
#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "session/engine.h"
#include "session/note.h"
#include "session_test_util.h"
#include "strategy/improve_doc.h"
#include "support/session_harness.h"

namespace zq::session {
namespace {

using testing::SessionHarness;

// Long enough that the renewal is still more than 45 minutes away when the decider, after half an
// hour carried and a wait of 10 to 40 minutes, moves the session.
constexpr int64_t kLife = 130 * 60'000;

// Stand-in deciders: each answers every request alike (a pure function of it, as the strategy's
// own is), with a fresh state.
std::string answer_with(const char* actions) {
  json::Json a = json::Json::object();
  a["state"] = strategy::improve_state_json(strategy::ImproveState{});
  a["actions"] = json::Json::parse(actions);
  return json::dump_line(a);
}
std::optional<std::string> wants_replan(std::string_view) {
  return answer_with(R"([{"k":"replan"}])");
}
std::optional<std::string> no_change(std::string_view) { return answer_with("[]"); }

// One session of a pro account on a network whose memory holds a fresh, fast, clean sample of
// nl-ams, placed at de-fra by the decider's hint; the agent measures de-fra slow on every tick
// from the 29th minute on (the decider looks at places only after half an hour, so the ticks
// before carry no measurement and cost less).
class Scene {
 public:
  explicit Scene(uint64_t seed, DeciderFn decider = nullptr) : h{seed, {}, gtest_sink()} {
    h.set_decider(decider);
  }
  Scene(const Scene&) = default;  // a copy goes on from the same point
  ~Scene() {
    if (replay) h.check_replay();
  }

  void bring_up(std::optional<std::string> chosen = std::nullopt) {
    AnswerOutcome c = connected();
    c.expires_at = h.wall() + kLife;
    h.answer_at_once(AskKind::Connect, c);
    h.answer_at_once(AskKind::StartDevice);
    h.answer_at_once(AskKind::MintSpare);
    h.step(MeEvent{Tier::Pro, false});
    // de-fra offers a transit path, the others do not.
    CatalogEvent cat = catalog_event({"de-fra", "nl-ams", "fr-par"}, {}, std::string("DE"));
    std::string at = R"({"id":"de-fra",)";
    cat.doc.replace(cat.doc.find(at), at.size(), at + R"("transports":["transit"],)");
    h.step(cat);
    h.step(SmartAtEvent{"de-fra"});
    StartEvent s = start_user(std::move(chosen));
    s.memory = "e2;q:nl-ams/2/0@" + std::to_string(day_of_ms(h.wall()));
    h.step(s);
    h.advance(3000);
    ASSERT_EQ(h.engine().phase, SessionPhase::Up);
    ASSERT_EQ(h.engine().up().request.location, "de-fra");
    ASSERT_TRUE(h.engine().ep && h.engine().ep->transit);
    ASSERT_EQ(h.status().status.stage, SessionStatus::Connected);
    up_mono = h.log()[*step_noting(0, "session: phase from=attempt to=up")].in.mono_ms;
  }
  bool advance_until(const std::function<bool()>& done, uint64_t limit_ms, uint64_t by) {
    for (uint64_t t = 0; t < limit_ms; t += by) {
      if (done()) return true;
      h.advance(by);
    }
    return done();
  }
  std::optional<size_t> step_noting(size_t from, const std::string& text) const {
    for (size_t i = from; i < h.log().size(); ++i) {
      for (const auto& n : h.log()[i].out.notes) {
        if (note_text(n) == text) return i;
      }
    }
    return std::nullopt;
  }
  std::vector<SessionEffect> asks_since(size_t from, EffectKind kind) const {
    std::vector<SessionEffect> v;
    for (const auto& fx : h.effects_since(from)) {
      if (fx.kind == kind) v.push_back(fx);
    }
    return v;
  }
  // Runs the session to the improvement's rotation (its connect left unanswered).
  SessionEffect to_place_change() {
    h.never_answer(AskKind::Connect);
    size_t from = h.log().size();
    h.advance(29 * 60'000);
    h.tunnel().route = RouteSample{200, 1};
    bool moved = advance_until(
        [&] { return h.engine().up().rotation.state != RotationState::None; }, 90 * 60'000, 30'000);
    EXPECT_TRUE(moved);
    EXPECT_TRUE(step_noting(from, "session: rotate n=0"));
    auto connects = asks_since(from, EffectKind::Connect);
    EXPECT_EQ(connects.size(), 1u);
    return connects.empty() ? SessionEffect{} : connects.back();
  }

  SessionHarness h;
  uint64_t up_mono = 0;
  bool replay = true;  // off for a run whose copies replay it
};

// The strategy's own decider moves a session that has run half an hour at a slow place to the
// place the network remembers fast: a rotation marked as a place change, and after its swap the
// session, the status and the next renewal are at the new place.
TEST(Improvement, MovesToTheBetterPlaceAsAPlaceChange) {
  Scene sc{41};
  auto& h = sc.h;
  sc.bring_up();
  size_t from = h.log().size();
  SessionEffect rot = sc.to_place_change();
  ASSERT_TRUE(rot.request);
  EXPECT_EQ(rot.request->location, "nl-ams");
  EXPECT_EQ(rot.request->cause, RequestCause::Rotation);
  const UpData& u = h.engine().up();
  EXPECT_TRUE(u.rotation.place_change);
  EXPECT_EQ(u.rotation.state, RotationState::Requested);
  EXPECT_EQ(u.rotations, 0u);  // a place change is no renewal
  EXPECT_TRUE(u.improvement_checked);
  EXPECT_EQ(rot.counter, h.engine().attempt_counter);
  // Only after half an hour carried: the decider waits for that before looking elsewhere.
  size_t at = *sc.step_noting(from, "session: rotate n=0");
  EXPECT_GE(h.log()[at].in.mono_ms - h.log()[from].in.mono_ms, 1'800'000u - 3000u);
  // The renewal stays planned for the old session's expiry meanwhile.
  EXPECT_GT(u.renew_at, h.wall() + 2700'000);
  // The decider's state went out with the move recorded (the place left behind).
  std::optional<std::string> persisted;
  for (const auto& fx : h.effects_since(from)) {
    if (fx.kind == EffectKind::Persist && fx.mode == kPersistDecider) persisted = fx.text;
  }
  ASSERT_TRUE(persisted);
  EXPECT_NE(persisted->find("de-fra"), std::string::npos) << *persisted;

  // The connect answer, then the swap onto the new place.
  AnswerOutcome next = connected();
  next.expires_at = h.wall() + 20 * 60'000;
  h.never_answer(AskKind::StartDevice);
  h.answer(rot.id, next);
  auto sd = h.last_ask(AskKind::StartDevice);
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->counter, rot.counter);
  h.answer(sd->id);
  EXPECT_EQ(h.engine().phase, SessionPhase::Up);
  EXPECT_EQ(h.engine().up().request.location, "nl-ams");
  EXPECT_EQ(h.engine().up().expiry, next.expires_at);
  EXPECT_EQ(h.engine().up().rotation.state, RotationState::None);
  ASSERT_TRUE(sc.advance_until([&] { return h.status().status.stage == SessionStatus::Connected; },
                               10'000, 500));
  EXPECT_EQ(h.status().target, "nl-ams");
  EXPECT_EQ(h.status().expiry, next.expires_at);
  ASSERT_TRUE(h.engine().ep);
  EXPECT_FALSE(h.engine().ep->transit);  // a block at nl-ams has no transit path to try
  // The new session is renewed at its own place (the renewal's look at the places, given one
  // without a measurement, keeps it there).
  h.tunnel().route.reset();
  h.answer_at_once(AskKind::Connect, next);
  int64_t renew_at = h.engine().up().renew_at;
  size_t before = h.log().size();
  ASSERT_TRUE(sc.advance_until([&] { return h.wall() > renew_at + 5000; }, kLife, 60'000));
  auto renewals = sc.asks_since(before, EffectKind::Connect);
  ASSERT_FALSE(renewals.empty());
  ASSERT_TRUE(renewals[0].request);
  EXPECT_EQ(renewals[0].request->location, "nl-ams");
  EXPECT_TRUE(sc.step_noting(before, "session: rotate n=1"));
}

// A place change that fails is only dropped: the session stays where it is, its renewal keeps
// its time and is not given up, and the check is not asked again; the renewal then runs at R.
TEST(Improvement, AFailedPlaceChangeIsOnlyDropped) {
  struct Row {
    const char* name;
    bool at_connect;  // fails at the connect, else at the swap
    AnswerOutcome outcome;
  };
  const Row rows[] = {
      {"refused", true, refused(ReasonCode::CpInternal)},
      {"refused with a halt code", true, refused(ReasonCode::CpDataCapReached)},
      {"swap failed", false, outcome(OutcomeKind::Failed, ReasonCode::NeSettingsRejected)},
  };
  // Every row goes on from the same session at the same point.
  Scene start{42};
  start.bring_up();
  const SessionEffect rot = start.to_place_change();
  start.replay = false;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Scene sc = start;
    sc.replay = true;
    auto& h = sc.h;
    int64_t renew_at = h.engine().up().renew_at;
    size_t from = h.log().size();
    if (r.at_connect) {
      h.answer(rot.id, r.outcome);
    } else {
      h.never_answer(AskKind::StartDevice);
      h.answer(rot.id, connected());
      auto sd = h.last_ask(AskKind::StartDevice);
      ASSERT_TRUE(sd);
      h.answer(sd->id, r.outcome);
    }
    const UpData& u = h.engine().up();
    EXPECT_EQ(h.engine().phase, SessionPhase::Up);
    EXPECT_EQ(u.rotation.state, RotationState::None);
    EXPECT_EQ(u.request.location, "de-fra");
    EXPECT_EQ(h.status().target, "de-fra");
    EXPECT_TRUE(h.engine().ep->transit);
    EXPECT_EQ(u.renew_at, renew_at);
    EXPECT_FALSE(u.given_up);
    EXPECT_EQ(u.rotations, 0u);
    // A halt code waits for the session's expiry, as for any renewal.
    bool halts = r.outcome.code == ReasonCode::CpDataCapReached;
    EXPECT_EQ(u.deferred_halt.has_value(), halts);
    EXPECT_EQ(count(h.notes_since(from), "session: deferred_halt code=cp.data_cap_reached"),
              halts ? 1u : 0u);
    // Nothing more until the renewal time: no second check, no rotation; then the renewal, whose
    // own look at the places still prefers nl-ams (a counted renewal, not a place change).
    h.answer_at_once(AskKind::Connect, connected());
    h.answer_at_once(AskKind::StartDevice);
    ASSERT_TRUE(sc.advance_until([&] { return h.engine().up().rotations == 1; }, kLife, 30'000));
    auto connects = sc.asks_since(from, EffectKind::Connect);
    ASSERT_FALSE(connects.empty());
    size_t rot1 = *sc.step_noting(from, "session: rotate n=1");
    EXPECT_GE(h.log()[rot1].in.wall_ms, renew_at);
    EXPECT_EQ(connects[0].id, h.log()[rot1].out.effects.back().id);
    EXPECT_EQ(connects[0].request->location, "nl-ams");
    EXPECT_EQ(h.engine().up().request.location, "nl-ams");
    EXPECT_EQ(h.status().target, "nl-ams");
    for (size_t i = from; i < rot1; ++i) {
      if (h.log()[i].out.status) {
        EXPECT_EQ(h.log()[i].out.status->status.stage, SessionStatus::Connected);
      }
    }
  }
}

// A decider that wants to be asked again (a replan): the check issues one replan ask in the side
// slot on the first tick more than 180 s after connecting, and whatever its answer (or its time
// running out) nothing follows from it: the session runs on, the check is not asked again, and
// the renewal still comes at R with the current place.
TEST(Improvement, ReplanAskIsIssuedOnceAndItsAnswerChangesNothing) {
  struct Row {
    const char* name;
    std::optional<AnswerOutcome> answer;  // none: never answered
  };
  const Row rows[] = {
      {"done", outcome(OutcomeKind::Done)},
      {"failed", outcome(OutcomeKind::Failed, ReasonCode::CpUnreachable)},
      {"unanswered", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Scene sc{43, &wants_replan};
    auto& h = sc.h;
    sc.bring_up();
    if (r.answer) {
      h.answer_after(AskKind::Replan, 2000, *r.answer);
    } else {
      h.never_answer(AskKind::Replan);
    }
    size_t from = h.log().size();
    ASSERT_TRUE(
        sc.advance_until([&] { return h.engine().up().improvement_checked; }, 200'000, 1000));
    auto replans = sc.asks_since(from, EffectKind::Replan);
    ASSERT_EQ(replans.size(), 1u);
    ASSERT_TRUE(h.engine().side_ask);
    EXPECT_EQ(h.engine().side_ask->purpose, AskPurpose::Replan);
    EXPECT_EQ(h.engine().up().rotation.state, RotationState::None);
    // Asked on the first tick more than three minutes after connecting, and on no tick before.
    size_t at = from;
    for (size_t i = from; i < h.log().size(); ++i) {
      for (const auto& fx : h.log()[i].out.effects) {
        if (fx.kind == EffectKind::Replan) at = i;
      }
    }
    EXPECT_TRUE(std::holds_alternative<TickEvent>(h.log()[at].in.event));
    EXPECT_GT(h.log()[at].in.mono_ms - sc.up_mono, 180'000u);
    size_t prev_tick = at;
    while (prev_tick-- > 0 && !std::holds_alternative<TickEvent>(h.log()[prev_tick].in.event)) {
    }
    EXPECT_LE(h.log()[prev_tick].in.mono_ms - sc.up_mono, 180'000u);
    // Its answer or its time-out frees the side slot and nothing else happens.
    h.advance(10 * 60'000);
    EXPECT_FALSE(h.engine().side_ask);
    EXPECT_EQ(sc.asks_since(from, EffectKind::Replan).size(), 1u);
    EXPECT_TRUE(sc.asks_since(from, EffectKind::Connect).empty());
    EXPECT_EQ(h.engine().phase, SessionPhase::Up);
    EXPECT_EQ(h.status().status.stage, SessionStatus::Connected);
    EXPECT_EQ(h.engine().fail_open_count, 0u);
    // The renewal asks the decider too; its replan wish is not taken there.
    h.answer_at_once(AskKind::Connect, connected());
    int64_t renew_at = h.engine().up().renew_at;
    ASSERT_TRUE(sc.advance_until([&] { return h.engine().up().rotations == 1; },
                                 static_cast<uint64_t>(renew_at - h.wall()) + 20'000, 60'000));
    auto rotations = sc.asks_since(from, EffectKind::Connect);
    ASSERT_EQ(rotations.size(), 1u);
    EXPECT_EQ(rotations[0].request->location, "de-fra");
    EXPECT_EQ(sc.asks_since(from, EffectKind::Replan).size(), 1u);
  }
}

// Who is asked: only an automatic choice, and an answer of no change leaves the check open (it
// is asked again on every tick and never rotates).
TEST(Improvement, OnlyAnAutomaticChoiceAndOnlyAnAnswerEndTheCheck) {
  struct Row {
    const char* name;
    DeciderFn decider;
    std::optional<std::string> chosen;
    bool replan_asked;
    bool checked;
  };
  const Row rows[] = {
      {"automatic, replan", &wants_replan, std::nullopt, true, true},
      {"explicit, replan", &wants_replan, std::string("de-fra"), false, false},
      {"automatic, no change", &no_change, std::nullopt, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Scene sc{44, r.decider};
    auto& h = sc.h;
    h.answer_at_once(AskKind::Replan);
    sc.bring_up(r.chosen);
    size_t from = h.log().size();
    h.advance(15 * 60'000);
    EXPECT_EQ(!sc.asks_since(from, EffectKind::Replan).empty(), r.replan_asked);
    EXPECT_EQ(h.engine().up().improvement_checked, r.checked);
    EXPECT_TRUE(sc.asks_since(from, EffectKind::Connect).empty());
    EXPECT_EQ(h.status().status.stage, SessionStatus::Connected);
  }
}

}  // namespace
}  // namespace zq::session
