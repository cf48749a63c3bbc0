/*
 * Drives the rotation state machine through its free functions and checks the phase word and
 * events each step leaves behind. Each test builds a RotationRecord, which persists across ticks
 * with its phase, counters and holds, and a RotationObservation, a per-tick snapshot of flow,
 * session, capability and policy facts. It then calls rotation_tick_step or a narrower entry point
 * such as start_port_validation, rotation_validation_answer, rotation_dial_outcome, try_next_dial
 * or jittered_deadline. Randomness and port choice come in through the scripted Draws and the
 * recording Chooser, so tokens, jitter and dialed ports are exact. Table-driven tests build fresh
 * fakes and records for every row, so no state carries from one row into the next.
 */
#include "device/rotation/rotation_core.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace zq::device {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using K = RotationEventKind;

// The record's home port. The Chooser's Fallback answer is also this port, so rung-2 dials and
// returns home both land here.
constexpr uint16_t kHomePort = 51820;
// The primary flow's port in healthy(). It lies off the home port, so scheduled and stall moves
// start from here and a failed move demotes back to it.
constexpr uint16_t kFlowPort = 40001;
// The rotation interval T. The tests expect jittered deadlines in [T/2, 3T/2) = [60 s, 180 s), and
// with a zero draw the quarter retry is (T/2)/4 = 15 s.
constexpr Nanos kT = seconds(120);

// Scripted draws, then zeros.
class Draws final : public DialRandom {
 public:
  // Values are handed out front first. The default empty script makes every draw 0, which pins
  // jitter at its lower bound.
  Draws(std::initializer_list<uint32_t> v = {}) : v_(v) {}
  uint32_t next_u32() override {
    // An exhausted script keeps answering 0 rather than failing, so a test only has to script the
    // draws it cares about.
    if (v_.empty()) return 0;
    const uint32_t x = v_.front();
    v_.pop_front();
    return x;
  }
  std::deque<uint32_t> v_;
};

// Answers each mode with a fixed port (or none) and remembers what it was asked.
class Chooser final : public DialChooser {
 public:
  // The second argument is ignored, so the answer depends on the mode alone. Each call is logged
  // so a test can check which modes were asked and in what order, or that none was.
  std::optional<uint16_t> choose(DialMode mode, std::optional<uint16_t>) override {
    asked.push_back(mode);
    auto it = answers.find(mode);
    // A mode missing from the map and a mode mapped to nullopt both give no port. A test maps
    // Deadline to nullopt to model having nowhere to move.
    return it == answers.end() ? std::nullopt : it->second;
  }
  // The Deadline and Stall answers show up in scheduled and stall Validate events (40005 and
  // 40006), so an event's port reveals which mode chose it.
  std::map<DialMode, std::optional<uint16_t>> answers{{DialMode::Fallback, kHomePort},
                                                      {DialMode::Deadline, 40005},
                                                      {DialMode::Stall, 40006},
                                                      {DialMode::StallSettled, 40007}};
  // Every mode asked, in call order.
  std::vector<DialMode> asked;
};

// Both capability bits. A peer missing either one cannot rotate: own caps without kInnerFrames, or
// peer caps of 0, give off:plain, while peer caps of kInnerFrames only give off:exit_not_ready.
constexpr uint32_t kBothReady = tunnel::caps::kInnerFrames | tunnel::caps::kRotationReady;

// A boot time far enough from zero that every offset subtracted below (at most a few minutes)
// stays positive.
const BootTime core_t0 = BootTime::from_s(10'000);

// A healthy peer on a primary flow off its home port, data flowing both ways.
RotationObservation healthy(BootTime now) {
  // Each field is set so that no gate or rule fires by default. A rule under test has to be
  // switched on by changing one field.
  RotationObservation o;
  o.has_primary = true;
  o.primary_port = kFlowPort;
  // The flow opened 100 s ago and heard 100 ms ago, so it is neither new nor stalled.
  o.primary_opened = now - seconds(100);
  o.primary_last_rx = now - milliseconds(100);
  o.primary_last_data_rx = now - milliseconds(100);
  o.port_in_use = kFlowPort;
  o.has_endpoint = true;
  o.interval = kT;
  // A 50 s session is young. The stall test shows the silent-flow rule firing at 40 s and not at
  // 170 s.
  o.session_age = seconds(50);
  // Data sent 200 ms ago counts as recent traffic, so a due scheduled move may start.
  o.last_data_sent = now - milliseconds(200);
  o.last_data_received = now - milliseconds(100);
  // An RTT of 20 ms gives 3 × RTT = 60 ms, which validation_wait clamps up to 800 ms.
  o.rtt = milliseconds(20);
  o.session_usable = true;
  o.own_caps = kBothReady;
  o.peer_caps = kBothReady;
  // With the ladder off, a settled record heads back to the home port instead (see LadderOff).
  o.ladder_on = true;
  return o;
}

// A record is settled on kHomePort. With no deadline, the next settled tick schedules one through
// jittered_deadline, taking the one-shot deadline first if one is set.
RotationRecord settled_record(std::optional<BootTime> next = std::nullopt) {
  RotationRecord r;
  r.home_port = kHomePort;
  r.state = SettledPhase{next};
  return r;
}

// One tick at `now` with the monotonic clock in step with the boot clock.
RotationEvents tick(RotationRecord& rec, const RotationObservation& obs, BootTime now,
                    Chooser& chooser, Draws& draws) {
  RotationEvents ev;
  // The monotonic time is derived from the boot time, so the two clocks never drift apart and no
  // suspend hold is ever set here. Only the suspend test passes its own MonoTime.
  rotation_tick_step(rec, obs, now, MonoTime{now.ns}, draws, chooser, ev);
  return ev;
}

// The events are copied into a vector so that a whole sequence can be compared with EXPECT_EQ and
// printed on a mismatch.
std::vector<RotationEvent> list(const RotationEvents& ev) { return {ev.begin(), ev.end()}; }
RotationEvent event(K kind, uint16_t port = 0, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
  // The kind is stored as uint16_t. The meaning of the three words depends on the kind: Validate
  // carries the primary and new tokens, and Resend carries the new token, a flag set when the
  // primary has not answered, then the primary token.
  return RotationEvent{static_cast<uint16_t>(kind), port, a, b, c};
}

TEST(RotationCore, RecordsAreMadeOnlyWithAnIntervalAnEndpointAndNoVeto) {
  struct Row {
    bool interval, vetoed, endpoint, made;
  };
  // Only the first row has an interval, no veto and an endpoint, so it is the only row that makes
  // a record.
  for (const Row& r : {Row{true, false, true, true}, Row{false, false, true, false},
                       Row{true, true, true, false}, Row{true, false, false, false}}) {
    RotationObservation o = healthy(core_t0);
    if (!r.interval) o.interval.reset();
    o.vetoed = r.vetoed;
    o.has_endpoint = r.endpoint;
    // 51999 is passed as the home port to show the record takes the argument rather than a fixed
    // value.
    auto rec = rotation_new_record(o, 51999);
    ASSERT_EQ(rec.has_value(), r.made);
    if (rec) {
      EXPECT_EQ(rec->home_port, 51999);
      // A new record starts settled with no deadline and no pending off reason, so its first tick
      // schedules a move.
      EXPECT_EQ(rec->word(), "settled");
      EXPECT_FALSE(rec->next_deadline());
      EXPECT_EQ(rec->pending_off_reason, kNoOffReason);
    }
  }
}

TEST(RotationCore, GatesDecideThePhaseBeforeItsRules) {
  struct Row {
    std::string name;
    RotationState before;
    bool vetoed, relayed, has_primary, interval, rescue_requested;
    std::string word;
    std::vector<RotationEvent> events;
  };
  // The rows show that a veto beats everything, even a validation in progress, and emits nothing.
  // A relay mid-validation drops the secondary flow. No flow and no T means off:policy unless a
  // rescue is pending. A dial left without a flow simply settles.
  const std::vector<Row> rows = {
      {"veto with a record", ValidatingPhase{}, true, false, true, true, false, "off:veto", {}},
      {"relay drops a validation",
       ValidatingPhase{},
       false,
       true,
       true,
       true,
       false,
       "off:relay",
       {event(K::DropSecondary)}},
      {"relay from settled", SettledPhase{}, false, true, true, true, false, "off:relay", {}},
      {"no flow, no T", SettledPhase{}, false, false, false, false, false, "off:policy", {}},
      {"no flow, no T, rescue asked",
       SettledPhase{},
       false,
       false,
       false,
       false,
       true,
       "settled",
       {}},
      {"no flow, a stale dial settles",
       DialingPhase{},
       false,
       false,
       false,
       true,
       false,
       "settled",
       {}},
  };
  for (const Row& r : rows) {
    Chooser chooser;
    Draws draws;
    RotationRecord rec = settled_record();
    rec.state = r.before;
    rec.rescue_requested = r.rescue_requested;
    RotationObservation o = healthy(core_t0);
    o.vetoed = r.vetoed;
    o.relayed = r.relayed;
    o.has_primary = r.has_primary;
    // Without a primary flow the session runs on the home port, as it does for a peer on the
    // listener.
    if (!r.has_primary) o.port_in_use = kHomePort;
    if (!r.interval) o.interval.reset();
    const auto ev = tick(rec, o, core_t0, chooser, draws);
    EXPECT_EQ(rec.word(), r.word) << r.name;
    EXPECT_EQ(list(ev), r.events) << r.name;
  }
}

TEST(RotationCore, ARelayedPeerAbandonsAPendingReturnHome) {
  Chooser chooser;
  Draws draws;
  RotationRecord rec = settled_record();
  rec.returning_home = true;
  // A nonzero pending reason is set so the test can see the relay gate clear it along with
  // returning_home.
  rec.pending_off_reason = 4;
  RotationObservation o = healthy(core_t0);
  o.relayed = true;
  EXPECT_EQ(list(tick(rec, o, core_t0, chooser, draws)), std::vector{event(K::DropReturn)});
  EXPECT_FALSE(rec.returning_home);
  EXPECT_EQ(rec.pending_off_reason, kNoOffReason);
  EXPECT_EQ(rec.word(), "off:relay");
}

TEST(RotationCore, PeersThatCannotRotateReportWhyAndGoHome) {
  struct Row {
    uint32_t own, peer;
    bool off_home;
    std::string word;
    bool goes_home;
  };
  // Only the rows that are off the home port (off_home true) emit Home and set returning_home. A
  // peer already on the listener just records why it is off.
  const Row rows[] = {
      {tunnel::caps::kRotationReady, kBothReady, false, "off:plain", false},
      {kBothReady, tunnel::caps::kRotationReady, false, "off:plain", false},
      {kBothReady, tunnel::caps::kInnerFrames, false, "off:exit_not_ready", false},
      {kBothReady, tunnel::caps::kInnerFrames, true, "off:exit_not_ready", true},
      {kBothReady, 0, true, "off:plain", true},
  };
  for (const Row& r : rows) {
    Chooser chooser;
    Draws draws;
    RotationRecord rec = settled_record();
    RotationObservation o = healthy(core_t0);
    o.own_caps = r.own;
    o.peer_caps = r.peer;
    if (!r.off_home) {
      // Still on the listener, as a peer that never rotated is.
      o.has_primary = false;
      o.port_in_use = kHomePort;
    }
    const auto ev = tick(rec, o, core_t0, chooser, draws);
    EXPECT_EQ(rec.word(), r.word);
    EXPECT_EQ(rec.returning_home, r.goes_home);
    if (r.goes_home) {
      EXPECT_EQ(list(ev), std::vector{event(K::Home, kHomePort)});
      // The pending reason copies the Off reason, so the record ends in the same reason once the
      // return completes.
      EXPECT_EQ(rec.pending_off_reason, static_cast<uint8_t>(rec.as<OffPhase>()->reason));
    } else {
      EXPECT_TRUE(ev.empty());
    }
    EXPECT_TRUE(chooser.asked.empty()) << "a peer that cannot rotate is never dialed";
  }
}

TEST(RotationCore, ThePendingReturnHomeEndsInItsReasonAfterTwoAttemptsAndAFiveSecondAttempt) {
  Chooser chooser;
  Draws draws;
  RotationRecord rec = settled_record();
  // The record is already off:plain and waiting on a return home that has used two attempts.
  rec.state = OffPhase{RotationOff::Plain};
  rec.returning_home = true;
  rec.pending_off_reason = static_cast<uint8_t>(RotationOff::Plain);
  rec.return_attempts = 2;
  RotationObservation o = healthy(core_t0);
  // An attempt 4 s old is still running, so the return stays pending. At 5 s the third attempt is
  // given up with DropReturn, and the record keeps its off reason.
  o.handshake_attempt_age = seconds(4);
  EXPECT_TRUE(tick(rec, o, core_t0, chooser, draws).empty());
  EXPECT_TRUE(rec.returning_home);
  o.handshake_attempt_age = seconds(5);
  EXPECT_EQ(list(tick(rec, o, core_t0, chooser, draws)), std::vector{event(K::DropReturn)});
  EXPECT_FALSE(rec.returning_home);
  EXPECT_EQ(rec.word(), "off:plain");
}

TEST(RotationCore, LadderOffValidatesTheHomePortOrReturnsThere) {
  // A peer that can rotate gets a validation of the home port; one that cannot, a plain return.
  for (bool supports : {true, false}) {
    Chooser chooser;
    // The two draws become the primary and new tokens of the Validate event, 7 and 9.
    Draws draws{7, 9};
    RotationRecord rec = settled_record();
    RotationObservation o = healthy(core_t0);
    o.ladder_on = false;
    // A peer with kInnerFrames only cannot rotate, so it is sent straight home with Home and no
    // token exchange.
    if (!supports) o.peer_caps = tunnel::caps::kInnerFrames;
    const auto ev = tick(rec, o, core_t0, chooser, draws);
    if (supports) {
      EXPECT_EQ(list(ev), std::vector{event(K::Validate, kHomePort, 7, 9)});
      ASSERT_EQ(rec.phase(), RotationPhase::Validating);
      EXPECT_EQ(rec.as<ValidatingPhase>()->purpose, MovePurpose::ReturnHome);
    } else {
      EXPECT_EQ(list(ev), std::vector{event(K::Home, kHomePort)});
      EXPECT_EQ(rec.word(), "off:policy");
    }
  }
  // The failure hold of a failed return keeps the next one waiting.
  Chooser chooser;
  Draws draws;
  RotationRecord rec = settled_record();
  // The hold ends 1 s after the tick, so no validation is started, yet the phase still turns
  // off:policy.
  rec.failure_hold = core_t0 + seconds(1);
  RotationObservation o = healthy(core_t0);
  o.ladder_on = false;
  EXPECT_TRUE(tick(rec, o, core_t0, chooser, draws).empty());
  EXPECT_EQ(rec.word(), "off:policy");
}

TEST(RotationCore, TheRescueRuleAsksForADialAndResetsTheFlows) {
  struct Row {
    uint32_t initiations;
    Nanos attempt;
    std::optional<Nanos> last_rescue_ago;
    bool rescues;
  };
  // The rows show a rescue needs at least 2 initiations, an attempt at least 5 s old (4999 ms is
  // not enough) and at least 30 s since the last rescue marker: 29 s blocks it and 30 s allows it.
  const Row rows[] = {
      {2, seconds(5), std::nullopt, true},          {1, seconds(9), std::nullopt, false},
      {2, milliseconds(4999), std::nullopt, false}, {3, seconds(6), seconds(29), false},
      {3, seconds(6), seconds(30), true},
  };
  for (const Row& r : rows) {
    Chooser chooser;
    Draws draws;
    // The deadline lies 50 s ahead, so a scheduled move cannot start and hide the rescue.
    RotationRecord rec = settled_record(core_t0 + seconds(50));
    if (r.last_rescue_ago) rec.rescue_marker = core_t0 - *r.last_rescue_ago;
    RotationObservation o = healthy(core_t0);
    o.initiations_since_handshake = r.initiations;
    o.handshake_attempt_age = r.attempt;
    o.session_usable = false;
    const auto ev = tick(rec, o, core_t0, chooser, draws);
    EXPECT_EQ(rec.rescue_requested, r.rescues);
    // With a primary flow, a rescue emits Reset so the flows are rebuilt and the next dial can
    // pick another port.
    EXPECT_EQ(list(ev), r.rescues ? std::vector{event(K::Reset)} : std::vector<RotationEvent>{});
    if (r.rescues) {
      // The marker moves to now, starting a fresh 30 s spacing for the next rescue.
      EXPECT_EQ(rec.rescue_marker, core_t0);
    }
  }
  // Without a flow there is nothing to reset: the send path dials on the next initiation.
  Chooser chooser;
  Draws draws;
  RotationRecord rec = settled_record();
  RotationObservation o = healthy(core_t0);
  o.has_primary = false;
  o.port_in_use = kHomePort;
  o.initiations_since_handshake = 2;
  o.handshake_attempt_age = seconds(5);
  o.session_usable = false;
  // The request is still recorded, but with nothing to reset no event is emitted.
  EXPECT_TRUE(tick(rec, o, core_t0, chooser, draws).empty());
  EXPECT_TRUE(rec.rescue_requested);
}

TEST(RotationCore, ARungOneDialMovesToTheFallbackAfterSevenHundredMilliseconds) {
  Chooser chooser;
  Draws draws;
  RotationRecord rec = settled_record();
  // A rung-1 dial to 40003 started at core_t0. The check at the end of the test shows rung 2 keeps
  // the port and the last flag and only restarts the time.
  rec.state = DialingPhase{core_t0, 40003, 1, true};
  rec.dial_rung = 1;
  RotationObservation o = healthy(core_t0);
  o.primary_port = 40003;
  o.session_usable = false;
  o.handshake_attempt_age = milliseconds(600);
  // 699 ms after the dial started nothing happens. At 700 ms the record asks only for Fallback and
  // emits Rung with its answer, the home port.
  EXPECT_TRUE(tick(rec, o, core_t0 + milliseconds(699), chooser, draws).empty());
  const BootTime rung2 = core_t0 + milliseconds(700);
  EXPECT_EQ(list(tick(rec, o, rung2, chooser, draws)), std::vector{event(K::Rung, kHomePort)});
  EXPECT_EQ(chooser.asked, std::vector{DialMode::Fallback});
  ASSERT_EQ(rec.phase(), RotationPhase::Dialing);
  // The new rung's start time is rung2, so any later rung-2 timing counts from the switch, not
  // from the first dial.
  EXPECT_EQ(*rec.as<DialingPhase>(), (DialingPhase{rung2, 40003, 2, true}));
  EXPECT_EQ(rec.dial_rung, 2);
  // Rung 2 waits for its session.
  EXPECT_TRUE(tick(rec, o, rung2 + seconds(3), chooser, draws).empty());
}

// A rung 2 falls back to the home port, which may be the very port that was blocked: without a
// session it is judged by the rescue rule, so that a later rescue dials another port.
TEST(RotationCore, ARungTwoWithoutASessionFallsUnderTheRescueRule) {
  struct Row {
    std::string name;
    uint8_t rung;
    bool usable;
    uint32_t initiations;
    Nanos attempt;
    Nanos last_rescue_ago;
    bool rescues;
  };
  // The rows show rung 2 uses the same rescue thresholds as a settled record: 2 initiations, a 5 s
  // attempt and 30 s since the last rescue. Rung 1 moves to rung 2 instead of rescuing.
  const std::vector<Row> rows = {
      {"rung 2, 30 s after the last rescue", 2, false, 3, seconds(35), seconds(30), true},
      {"rung 2, 29 s after", 2, false, 3, seconds(34), seconds(29), false},
      {"rung 2, one initiation", 2, false, 1, seconds(35), seconds(40), false},
      {"rung 2, attempt 4.9 s old", 2, false, 2, milliseconds(4900), seconds(40), false},
      {"rung 2 with a usable session", 2, true, 0, seconds(1), seconds(40), false},
      {"rung 1 moves on to rung 2 instead", 1, false, 3, seconds(35), seconds(40), false},
  };
  for (const Row& r : rows) {
    Chooser chooser;
    Draws draws;
    RotationRecord rec = settled_record();
    // The dial started 1 s before the tick, so a rung-1 row is already past its 700 ms and moves
    // on.
    rec.state = DialingPhase{core_t0 - seconds(1), 40003, r.rung, true};
    rec.dial_rung = r.rung;
    rec.rescue_marker = core_t0 - r.last_rescue_ago;
    RotationObservation o = healthy(core_t0);
    // Rung 2 runs on the home port, which the Fallback answer picked.
    o.primary_port = r.rung == 2 ? kHomePort : 40003;
    o.port_in_use = o.primary_port;
    o.session_usable = r.usable;
    o.initiations_since_handshake = r.initiations;
    o.handshake_attempt_age = r.attempt;
    // A usable session has no handshake attempt running.
    if (r.usable) o.handshake_attempt_age.reset();
    const auto ev = list(tick(rec, o, core_t0, chooser, draws));
    EXPECT_EQ(rec.rescue_requested, r.rescues) << r.name;
    if (r.rescues) {
      EXPECT_EQ(ev, std::vector{event(K::Reset)}) << r.name;
      EXPECT_EQ(rec.rescue_marker, core_t0);
    } else {
      // Without a rescue, the marker stays at its old value.
      EXPECT_EQ(rec.rescue_marker, core_t0 - r.last_rescue_ago) << r.name;
    }
    if (r.rung == 1) {
      EXPECT_EQ(ev, std::vector{event(K::Rung, kHomePort)}) << r.name;
    }
    // A usable session ends the dial and counts the rescue that brought it.
    EXPECT_EQ(rec.rotation_rescues, r.usable ? 1u : 0u) << r.name;
  }
}

TEST(RotationCore, AQuickSessionInRungTwoBarsTheRungOnePort) {
  struct Row {
    std::string name;
    DialingPhase dialing;
    Nanos after;
    bool rung1_received;
    uint32_t peer_caps;
    bool clock_hold;
    bool barred;
  };
  // The rows show the rung-1 port is barred only when the rung-2 session comes less than 5 whole
  // seconds after the dial (4999 ms counts as 4), the rung-1 flow heard nothing, the last flag is
  // true, the peer can rotate and no clock hold runs.
  const std::vector<Row> rows = {
      {"quick", {core_t0, 40003, 2, true}, seconds(4), false, kBothReady, false, true},
      {"4.9 s is 4 whole seconds",
       {core_t0, 40003, 2, true},
       milliseconds(4999),
       false,
       kBothReady,
       false,
       true},
      {"5 s is too late", {core_t0, 40003, 2, true}, seconds(5), false, kBothReady, false, false},
      {"rung-1 flow heard something",
       {core_t0, 40003, 2, true},
       seconds(1),
       true,
       kBothReady,
       false,
       false},
      {"no fresh port in rung 1",
       {core_t0, kHomePort, 2, false},
       seconds(1),
       false,
       kBothReady,
       false,
       false},
      {"peer cannot rotate",
       {core_t0, 40003, 2, true},
       seconds(1),
       false,
       tunnel::caps::kInnerFrames,
       false,
       false},
      {"host slept", {core_t0, 40003, 2, true}, seconds(1), false, kBothReady, true, false},
      {"rung 1 itself", {core_t0, 40003, 1, true}, seconds(1), false, kBothReady, false, false},
  };
  for (const Row& r : rows) {
    Chooser chooser;
    Draws draws;
    RotationRecord rec = settled_record();
    rec.state = r.dialing;
    // A clock hold after a suspend stops the timing from being trusted as evidence against the
    // port.
    if (r.clock_hold) rec.clock_hold = core_t0 + seconds(10);
    RotationObservation o = healthy(core_t0);
    // Rung 1 runs on its dial port and rung 2 on home, matching what each rung would have dialed.
    o.primary_port = r.dialing.rung == 1 ? r.dialing.dial_port : kHomePort;
    o.port_in_use = o.primary_port;
    o.rung1_port_received = r.rung1_received;
    o.peer_caps = r.peer_caps;
    const BootTime now = core_t0 + r.after;
    const auto ev = list(tick(rec, o, now, chooser, draws));
    const bool barred = std::find(ev.begin(), ev.end(), event(K::BadPort, 40003)) != ev.end();
    EXPECT_EQ(barred, r.barred) << r.name;
    // Every row settles, whether or not it bars a port.
    EXPECT_EQ(rec.phase(), RotationPhase::Settled) << r.name;
    // The working port is remembered unless it is home; with T the next move is scheduled.
    const bool good =
        std::find(ev.begin(), ev.end(), event(K::GoodPort, o.primary_port)) != ev.end();
    // Only the rung-1 row with a capable peer is off home, so it is the only row that records a
    // GoodPort.
    EXPECT_EQ(good, r.peer_caps == kBothReady && o.primary_port != kHomePort) << r.name;
    // A peer that cannot rotate settles with no deadline, so no move is scheduled for it.
    EXPECT_EQ(rec.next_deadline().has_value(), r.peer_caps == kBothReady) << r.name;
  }
}

TEST(RotationCore, ScheduledMoveStartsAtItsDeadlineOnlyWithRecentTraffic) {
  struct Row {
    std::string name;
    std::optional<Nanos> sent_ago, received_ago;
    bool in_progress, home_only, clock_hold;
    bool starts;
  };
  // The rows show traffic must be recent: a send 1 s ago starts a move, but a send 60 s ago does
  // not, even with a receipt 1 s ago. Only when no send is known does a receipt 59 s ago count. A
  // running handshake, home-only or a clock hold each stop the move.
  const std::vector<Row> rows = {
      {"sending", seconds(1), std::nullopt, false, false, false, true},
      {"sent 60 s ago", seconds(60), seconds(1), false, false, false, false},
      {"no send known, received", std::nullopt, seconds(59), false, false, false, true},
      {"idle", std::nullopt, std::nullopt, false, false, false, false},
      {"handshaking", seconds(1), std::nullopt, true, false, false, false},
      {"home only", seconds(1), std::nullopt, false, true, false, false},
      {"host slept", seconds(1), std::nullopt, false, false, true, false},
  };
  for (const Row& r : rows) {
    Chooser chooser;
    // The draws become tokens 11 and 12 in the Validate event.
    Draws draws{11, 12};
    // The deadline equals the tick time, so the move is due on this very tick.
    RotationRecord rec = settled_record(core_t0);
    if (r.clock_hold) rec.clock_hold = core_t0 + seconds(5);
    RotationObservation o = healthy(core_t0);
    o.last_data_sent = r.sent_ago ? std::optional(core_t0 - *r.sent_ago) : std::nullopt;
    o.last_data_received = r.received_ago ? std::optional(core_t0 - *r.received_ago) : std::nullopt;
    if (r.in_progress) o.handshake_attempt_age = seconds(1);
    o.home_only = r.home_only;
    const auto ev = list(tick(rec, o, core_t0, chooser, draws));
    if (r.starts) {
      EXPECT_EQ(ev, std::vector{event(K::Validate, 40005, 11, 12)}) << r.name;
      ASSERT_EQ(rec.phase(), RotationPhase::Validating) << r.name;
      const auto& v = *rec.as<ValidatingPhase>();
      // The validation remembers the flow it is leaving, kFlowPort.
      EXPECT_EQ(v.port_in_use, kFlowPort);
      EXPECT_EQ(v.purpose, MovePurpose::Scheduled);
    } else {
      EXPECT_TRUE(ev.empty()) << r.name;
      EXPECT_NE(rec.phase(), RotationPhase::Validating) << r.name;
    }
  }
  // No port to move to: the next try comes a quarter interval later.
  Chooser chooser;
  chooser.answers[DialMode::Deadline] = std::nullopt;
  // A zero draw gives no jitter, so the retry lands exactly on the quarter value.
  Draws draws{0};
  RotationRecord rec = settled_record(core_t0);
  EXPECT_TRUE(tick(rec, healthy(core_t0), core_t0, chooser, draws).empty());
  // T/2 = 60 s and a quarter of that is 15 s, so the retry falls 15 s after the failed attempt.
  EXPECT_EQ(rec.next_deadline(), core_t0 + (kT / 2) / 4);
}

TEST(RotationCore, TokensDifferEvenWhenTheDrawsAgree) {
  RotationRecord rec = settled_record();
  Draws draws{5, 5};
  RotationEvents ev;
  // With both draws equal to 5, the new token is bumped to 6 so an answer on either flow can be
  // told apart by its token.
  start_port_validation(rec, 40002, kFlowPort, MovePurpose::Scheduled, core_t0, draws, ev);
  const auto& v = *rec.as<ValidatingPhase>();
  EXPECT_EQ(v.token_primary, 5u);
  EXPECT_EQ(v.token_new, 6u);
  EXPECT_EQ(list(ev), std::vector{event(K::Validate, 40002, 5, 6)});
}

// A validation left without the new port's answer, walked tick by tick.
struct ValidationRow {
  std::string name;
  bool primary_answered;
  MovePurpose purpose;
  bool clock_hold;
  // The failed and inconclusive counters the record should hold once the validation concludes.
  uint64_t failed, inconclusive;
  bool bad_port;
  std::string word;
};

TEST(RotationCore, AnUnansweredValidationResendsOnceThenConcludes) {
  const std::vector<ValidationRow> rows = {
      {"primary answered: the new port is at fault", true, MovePurpose::Scheduled, false, 1, 0,
       true, "settled"},
      {"neither answered", false, MovePurpose::Scheduled, false, 0, 1, false, "settled"},
      {"primary answered while the host slept", true, MovePurpose::Stall, true, 0, 0, false,
       "settled"},
      {"a return home fails", true, MovePurpose::ReturnHome, false, 1, 0, false, "off:policy"},
  };
  for (const ValidationRow& r : rows) {
    Chooser chooser;
    Draws draws{100, 200};
    RotationRecord rec = settled_record();
    RotationEvents ev;
    start_port_validation(rec, 40002, kFlowPort, r.purpose, core_t0, draws, ev);
    // An answer on the primary flow carrying the primary token (100) marks the old path as
    // working.
    if (r.primary_answered) rotation_validation_answer(rec, ArrivedOn::Primary, 100, core_t0, ev);
    if (r.clock_hold) rec.clock_hold = core_t0 + seconds(30);
    RotationObservation o = healthy(core_t0);
    o.rtt = milliseconds(500);  // W = 1.5 s
    // With W = 1.5 s, 1499 ms is too early. The resend at 1500 ms carries the new token 200, the
    // unanswered flag and the primary token 100.
    EXPECT_TRUE(tick(rec, o, core_t0 + milliseconds(1499), chooser, draws).empty()) << r.name;
    EXPECT_EQ(list(tick(rec, o, core_t0 + milliseconds(1500), chooser, draws)),
              std::vector{event(K::Resend, 40002, 200, r.primary_answered ? 0 : 1, 100)})
        << r.name;
    // Only one resend is sent, so nothing more goes out before the validation expires.
    EXPECT_TRUE(tick(rec, o, core_t0 + milliseconds(2000), chooser, draws).empty()) << r.name;
    // 2W: marked expired, concluded on the next tick.
    EXPECT_TRUE(tick(rec, o, core_t0 + seconds(3), chooser, draws).empty()) << r.name;
    EXPECT_EQ(rec.phase(), RotationPhase::Validating) << r.name;
    // The next tick after the 2W mark concludes: the secondary flow is dropped, and the new port
    // is barred only when the old port answered, no hold ran and the purpose was not a return
    // home.
    const BootTime end = core_t0 + milliseconds(3250);
    const auto events = list(tick(rec, o, end, chooser, draws));
    std::vector<RotationEvent> want{event(K::DropSecondary)};
    if (r.bad_port) want.push_back(event(K::BadPort, 40002));
    EXPECT_EQ(events, want) << r.name;
    EXPECT_EQ(rec.rotations_failed, r.failed) << r.name;
    EXPECT_EQ(rec.rotations_inconclusive, r.inconclusive) << r.name;
    EXPECT_EQ(rec.word(), r.word) << r.name;
    if (r.purpose == MovePurpose::ReturnHome) {
      // A failed return home sets a 60 s failure hold instead of scheduling a move.
      EXPECT_EQ(rec.failure_hold, end + seconds(60));
    } else {
      // The quarter deadline: (T/2 + r) / 4 with the script's r = 0.
      EXPECT_EQ(rec.next_deadline(), end + (kT / 2) / 4) << r.name;
    }
  }
}

TEST(RotationCore, TheNewPortsAnswerPromotesAndOnlyTheRightTokensCount) {
  RotationRecord rec = settled_record();
  Draws draws{100, 200};
  RotationEvents ev;
  start_port_validation(rec, 40002, kFlowPort, MovePurpose::Scheduled, core_t0, draws, ev);
  // Clears the Validate event so that only answer events are checked below.
  ev.clear();
  // Wrong flow or wrong token: nothing.
  rotation_validation_answer(rec, ArrivedOn::Secondary, 100, core_t0, ev);
  rotation_validation_answer(rec, ArrivedOn::Primary, 200, core_t0, ev);
  rotation_validation_answer(rec, ArrivedOn::Other, 200, core_t0, ev);
  EXPECT_TRUE(ev.empty());
  EXPECT_FALSE(rec.as<ValidatingPhase>()->primary_answered);
  // The primary's answer at 10 ms sets previous_answered. The new port's answer at 30 ms promotes
  // it, so since is 30 ms while validation_start stays at core_t0.
  rotation_validation_answer(rec, ArrivedOn::Primary, 100, core_t0 + milliseconds(10), ev);
  const BootTime at = core_t0 + milliseconds(30);
  rotation_validation_answer(rec, ArrivedOn::Secondary, 200, at, ev);
  EXPECT_EQ(list(ev), std::vector{event(K::Promote, 40002)});
  ASSERT_EQ(rec.phase(), RotationPhase::Provisional);
  ProvisionalPhase want;
  want.since = at;
  want.validation_start = core_t0;
  want.token_primary = 100;
  want.previous_port = kFlowPort;
  want.new_port = 40002;
  want.previous_answered = true;
  EXPECT_EQ(*rec.as<ProvisionalPhase>(), want);
}

// The conclusion of a provisional move by purpose and evidence about the old port.
TEST(RotationCore, AProvisionalMoveConcludesByWhatTheOldPortShowed) {
  struct Row {
    std::string name;
    MovePurpose purpose;
    bool previous_answered;
    std::optional<Nanos> old_rx_after_start;  // the lingering old flow's last receipt
    bool clock_hold;
    uint64_t ok, rescues;
    bool bars_old;
  };
  // The rows show a scheduled move counts ok when the old port answered or received after the
  // validation started. A receipt 5 ms before the start does not count. When the old port went
  // quiet, the move counts as a rescue and bars the old port, unless a clock hold ran. A stall
  // always counts as a rescue, and it bars the old port unless that port answered or a hold ran.
  const std::vector<Row> rows = {
      {"scheduled, old port still received", MovePurpose::Scheduled, false, milliseconds(5), false,
       1, 0, false},
      {"scheduled, old port answered", MovePurpose::Scheduled, true, std::nullopt, false, 1, 0,
       false},
      {"scheduled, old port quiet", MovePurpose::Scheduled, false, std::nullopt, false, 0, 1, true},
      {"scheduled, old port heard only before", MovePurpose::Scheduled, false, -milliseconds(5),
       false, 0, 1, true},
      {"scheduled, host slept", MovePurpose::Scheduled, false, std::nullopt, true, 1, 0, false},
      {"stall", MovePurpose::Stall, false, milliseconds(5), false, 0, 1, true},
      {"stall, old port answered", MovePurpose::Stall, true, std::nullopt, false, 0, 1, false},
      {"stall, host slept", MovePurpose::Stall, false, std::nullopt, true, 0, 1, false},
  };
  for (const Row& r : rows) {
    Draws draws;
    RotationRecord rec = settled_record();
    ProvisionalPhase p;
    p.since = core_t0 + seconds(1);
    p.validation_start = core_t0;
    p.token_primary = 1;
    p.previous_port = kFlowPort;
    p.new_port = 40002;
    p.previous_answered = r.previous_answered;
    p.purpose = r.purpose;
    rec.state = p;
    if (r.clock_hold) rec.clock_hold = core_t0 + seconds(20);
    RotationObservation o = healthy(core_t0);
    o.primary_port = 40002;
    o.previous_lingers = true;
    // The old flow's last receipt is set relative to validation_start (core_t0), and the offset
    // may fall before it.
    if (r.old_rx_after_start) o.previous_last_rx = core_t0 + *r.old_rx_after_start;
    const BootTime now = core_t0 + seconds(2);
    RotationEvents ev;
    rotation_dial_outcome(rec, o, now, draws, ev);
    std::vector<RotationEvent> want;
    if (r.bars_old) want.push_back(event(K::BadPort, kFlowPort));
    want.push_back(event(K::GoodPort, 40002));
    EXPECT_EQ(list(ev), want) << r.name;
    EXPECT_EQ(rec.rotations_ok, r.ok) << r.name;
    EXPECT_EQ(rec.rotation_rescues, r.rescues) << r.name;
    // Zero draws put the next deadline at exactly now + T/2.
    EXPECT_EQ(rec.next_deadline(), now + kT / 2) << r.name;
  }
}

TEST(RotationCore, AProvisionalMoveHomeIsNeverRememberedAndNeverTakesTheOneShotDeadline) {
  // A move onto the home port records no good port.
  Draws draws;
  RotationRecord rec = settled_record();
  rec.one_shot_deadline = core_t0 + seconds(999);
  ProvisionalPhase p;
  p.previous_port = kFlowPort;
  p.new_port = kHomePort;
  p.previous_answered = true;
  rec.state = p;
  RotationEvents ev;
  // A conclusion on home records no GoodPort. It schedules now + T/2 through jitter and leaves the
  // one-shot deadline untouched.
  rotation_dial_outcome(rec, healthy(core_t0), core_t0, draws, ev);
  EXPECT_TRUE(ev.empty());
  EXPECT_EQ(rec.next_deadline(), core_t0 + kT / 2);
  EXPECT_EQ(rec.one_shot_deadline, core_t0 + seconds(999));
  // Without T: settled under required obfuscation, else off.
  for (bool required : {true, false}) {
    // The same phase is restored on each pass, because each conclusion replaces it.
    rec.state = p;
    RotationObservation o = healthy(core_t0);
    o.interval.reset();
    o.obfuscation_required = required;
    rotation_dial_outcome(rec, o, core_t0, draws, ev);
    EXPECT_EQ(rec.word(), required ? "settled" : "off:policy");
  }
  // A return home concludes in off:policy and counts nothing.
  p.purpose = MovePurpose::ReturnHome;
  rec.state = p;
  ev.clear();
  rotation_dial_outcome(rec, healthy(core_t0), core_t0, draws, ev);
  EXPECT_TRUE(ev.empty());
  EXPECT_EQ(rec.word(), "off:policy");
}

TEST(RotationCore, AQuietProvisionalMoveConcludesAfterTenSecondsAndAMissedOneDemotes) {
  Chooser chooser;
  Draws draws;
  // Nothing sent on the new port: concluded 10 s after the promotion.
  RotationRecord rec = settled_record();
  ProvisionalPhase p;
  p.since = core_t0;
  p.validation_start = core_t0 - seconds(1);
  p.previous_port = kFlowPort;
  p.new_port = 40002;
  p.previous_answered = true;
  rec.state = p;
  RotationObservation o = healthy(core_t0);
  // The only send was made before the promotion, so the new port is quiet and concludes once 10 s
  // have passed since since.
  o.last_data_sent = core_t0 - seconds(1);  // before the move
  o.previous_lingers = true;
  // At 9999 ms nothing happens. At 10 s the new port is remembered and counted ok.
  EXPECT_TRUE(tick(rec, o, core_t0 + milliseconds(9999), chooser, draws).empty());
  EXPECT_EQ(list(tick(rec, o, core_t0 + seconds(10), chooser, draws)),
            std::vector{event(K::GoodPort, 40002)});
  EXPECT_EQ(rec.rotations_ok, 1u);

  // Data sent on the new port and no datagram back within W = max(3 x RTT, 1 s): the first tick
  // marks the miss, the next counts it inconclusive and goes back.
  rec = settled_record();
  rec.state = p;
  // The first send on the new port is 100 ms after the promotion. With W = max(300 ms, 1 s) = 1 s,
  // the reply is missed at 1100 ms.
  o.last_data_sent = core_t0 + milliseconds(100);
  o.rtt = milliseconds(100);
  // The 250 ms tick records the send time in the phase.
  EXPECT_TRUE(tick(rec, o, core_t0 + milliseconds(250), chooser, draws).empty());
  EXPECT_EQ(rec.as<ProvisionalPhase>()->data_sent, core_t0 + milliseconds(100));
  // Later sends do not move the first one.
  o.last_data_sent = core_t0 + milliseconds(900);
  EXPECT_TRUE(tick(rec, o, core_t0 + milliseconds(1000), chooser, draws).empty());
  EXPECT_TRUE(tick(rec, o, core_t0 + milliseconds(1100), chooser, draws).empty());
  EXPECT_TRUE(rec.as<ProvisionalPhase>()->miss_mark);
  // The tick after the mark counts the move inconclusive and emits Demote back to the old port.
  EXPECT_EQ(list(tick(rec, o, core_t0 + milliseconds(1350), chooser, draws)),
            std::vector{event(K::Demote, kFlowPort)});
  EXPECT_EQ(rec.rotations_inconclusive, 1u);
  EXPECT_EQ(rec.word(), "settled");
  // Without the old flow there is nothing to go back to.
  rec = settled_record();
  rec.state = p;
  o.previous_lingers = false;
  (void)tick(rec, o, core_t0 + milliseconds(1100), chooser, draws);
  (void)tick(rec, o, core_t0 + milliseconds(2000), chooser, draws);
  // Here the 1100 ms tick records the send at 900 ms, so the miss falls at 1900 ms. The 2000 ms
  // tick marks it and the 2200 ms tick concludes, with no Demote because no old flow lingers.
  EXPECT_TRUE(tick(rec, o, core_t0 + milliseconds(2200), chooser, draws).empty());
  EXPECT_EQ(rec.rotations_inconclusive, 1u);
  EXPECT_EQ(rec.word(), "settled");
}

TEST(RotationCore, AnAnswerOnTheLingeringOldFlowCountsAsTheOldPortsAnswer) {
  RotationRecord rec = settled_record();
  ProvisionalPhase p;
  p.token_primary = 77;
  rec.state = p;
  RotationEvents ev;
  // In the provisional phase the primary is the new flow, so the primary token arriving there says
  // nothing about the old port.
  rotation_validation_answer(rec, ArrivedOn::Primary, 77, core_t0, ev);
  EXPECT_FALSE(rec.as<ProvisionalPhase>()->previous_answered);
  // A wrong token (78) on the lingering flow is ignored. Only 77 sets previous_answered, and no
  // event is emitted.
  rotation_validation_answer(rec, ArrivedOn::PreviousLingering, 78, core_t0, ev);
  EXPECT_FALSE(rec.as<ProvisionalPhase>()->previous_answered);
  rotation_validation_answer(rec, ArrivedOn::PreviousLingering, 77, core_t0, ev);
  EXPECT_TRUE(rec.as<ProvisionalPhase>()->previous_answered);
  EXPECT_TRUE(ev.empty());
}

TEST(RotationCore, ThreeStallDialsWithinSixHundredSecondsParkRotationForHalfAnHour) {
  Chooser chooser;
  Draws draws;
  // The deadline is 1000 s ahead, so only stall dials happen here.
  RotationRecord rec = settled_record(core_t0 + seconds(1000));
  RotationEvents ev;
  // Each stall dial emits a Validate to the Stall answer, 40006. The first two fit the budget.
  EXPECT_TRUE(try_next_dial(rec, DialMode::Stall, kFlowPort, core_t0, draws, chooser, ev));
  EXPECT_EQ(rec.phase(), RotationPhase::Validating);
  EXPECT_TRUE(
      try_next_dial(rec, DialMode::Stall, kFlowPort, core_t0 + seconds(100), draws, chooser, ev));
  // At 599 s the third dial still falls within 600 s of the first, so the budget is spent: the
  // record goes off:budget with a 1800 s hold.
  const BootTime third = core_t0 + seconds(599);
  EXPECT_TRUE(try_next_dial(rec, DialMode::Stall, kFlowPort, third, draws, chooser, ev));
  EXPECT_EQ(rec.word(), "off:budget");
  EXPECT_EQ(rec.budget_hold, third + seconds(1800));
  EXPECT_EQ(ev.size(), 2u) << "the third dial is not made";
  // The phase stays while the hold runs, whatever the flow does.
  RotationObservation o = healthy(third);
  // With recent sends and data received 60 s ago, the flow would otherwise meet the stall rule, so
  // any dial would show up here.
  o.primary_last_data_rx = third - seconds(60);  // a stalled flow
  for (Nanos later : {Nanos(seconds(1)), Nanos(seconds(900)), Nanos(seconds(1799))}) {
    o.last_data_sent = third + later - milliseconds(100);
    EXPECT_TRUE(tick(rec, o, third + later, chooser, draws).empty());
    EXPECT_EQ(rec.word(), "off:budget");
  }
  // The hold ends exactly at 1800 s, and the record leaves off:budget on that tick.
  o.last_data_sent = third + seconds(1800) - milliseconds(100);
  (void)tick(rec, o, third + seconds(1800), chooser, draws);
  EXPECT_NE(rec.word(), "off:budget");
  // A dial older than 600 s frees a slot (the older one is replaced).
  RotationRecord rec2 = settled_record();
  // Two dial slots. The one at core_t0 is exactly 600 s old at the new dial, so its slot is freed
  // and refilled while the 10 s entry stays.
  rec2.dial_times = {core_t0, core_t0 + seconds(10)};
  EXPECT_TRUE(
      try_next_dial(rec2, DialMode::Stall, kFlowPort, core_t0 + seconds(600), draws, chooser, ev));
  EXPECT_EQ(rec2.phase(), RotationPhase::Validating);
  EXPECT_EQ(rec2.dial_times[0], core_t0 + seconds(600));
  EXPECT_EQ(rec2.dial_times[1], core_t0 + seconds(10));
}

TEST(RotationCore, AScheduledMoveWhoseOldPortWentQuietIsARescueUnderTheBudget) {
  Draws draws;
  RotationRecord rec = settled_record();
  // Both budget slots were used within the last 10 s.
  rec.dial_times = {core_t0 - seconds(10), core_t0 - seconds(5)};
  ProvisionalPhase p;
  p.previous_port = kFlowPort;
  p.new_port = 40002;
  rec.state = p;
  RotationEvents ev;
  // healthy() sets no old-port receipt and the phase has no answer, so the old port counts as
  // quiet. That makes the move a rescue, which is then refused by the budget.
  rotation_dial_outcome(rec, healthy(core_t0), core_t0, draws, ev);
  EXPECT_TRUE(ev.empty()) << "no counter, no port verdict";
  EXPECT_EQ(rec.rotation_rescues, 0u);
  EXPECT_EQ(rec.word(), "off:budget");
  EXPECT_EQ(rec.budget_hold, core_t0 + seconds(1800));
}

TEST(RotationCore, AStalledFlowDialsTheBetterPort) {
  struct Row {
    std::string name;
    Nanos sent_ago, data_rx_ago, rx_ago, session_age;
    uint16_t primary_port;
    bool dials;
  };
  // The rows show a send-side stall needs a send within about 500 ms and more than 11 s without
  // data, with 12 s enough. A young session (40 s) silent for 30 s dials even with a send 5 s ago,
  // but a 170 s session does not. No flow on the home port dials.
  const std::vector<Row> rows = {
      {"send-side stall", milliseconds(500), seconds(12), seconds(12), seconds(100), kFlowPort,
       true},
      {"11 s quiet", milliseconds(500), seconds(11), seconds(11), seconds(100), kFlowPort, false},
      {"nothing sent lately", seconds(2), seconds(20), seconds(20), seconds(100), kFlowPort, false},
      {"young session, flow silent 30 s", seconds(5), seconds(30), seconds(30), seconds(40),
       kFlowPort, true},
      {"old session", seconds(5), seconds(30), seconds(30), seconds(170), kFlowPort, false},
      {"on the home port", seconds(5), seconds(30), seconds(30), seconds(40), kHomePort, false},
  };
  for (const Row& r : rows) {
    Chooser chooser;
    // The draws become tokens 1 and 2 in the Validate event.
    Draws draws{1, 2};
    // The deadline is 100 s ahead, so a scheduled move cannot be what fires.
    RotationRecord rec = settled_record(core_t0 + seconds(100));
    RotationObservation o = healthy(core_t0);
    o.primary_port = r.primary_port;
    o.port_in_use = r.primary_port;
    o.last_data_sent = core_t0 - r.sent_ago;
    o.primary_last_data_rx = core_t0 - r.data_rx_ago;
    o.primary_last_rx = core_t0 - r.rx_ago;
    o.session_age = r.session_age;
    const auto ev = list(tick(rec, o, core_t0, chooser, draws));
    if (r.dials) {
      EXPECT_EQ(ev, std::vector{event(K::Validate, 40006, 1, 2)}) << r.name;
      EXPECT_EQ(rec.as<ValidatingPhase>()->purpose, MovePurpose::Stall) << r.name;
      // The stall dial takes the first budget slot.
      EXPECT_EQ(rec.dial_times[0], core_t0) << r.name;
    } else {
      EXPECT_TRUE(ev.empty()) << r.name;
    }
  }
}

TEST(RotationCore, ASuspendOfTheHostHoldsDialsAndVerdictsForTenSeconds) {
  Chooser chooser;
  Draws draws;
  RotationRecord rec = settled_record(core_t0 + seconds(1));
  RotationObservation o = healthy(core_t0);
  RotationEvents ev;
  // The first tick sets the baseline between the two clocks, with the monotonic clock at 5000 ns.
  rotation_tick_step(rec, o, core_t0, MonoTime{5'000}, draws, chooser, ev);
  EXPECT_FALSE(rec.clock_hold);
  // 1 s more on the boot clock than on the monotonic clock is not a suspend; beyond it is.
  const BootTime t1 = core_t0 + milliseconds(250);
  // Both clocks advance 250 ms, so there is no gap.
  rotation_tick_step(rec, o, t1, MonoTime{5'000} + milliseconds(250), draws, chooser, ev);
  EXPECT_FALSE(rec.clock_hold);
  // The boot clock moves 61 s and the monotonic clock 59.999 s, a gap of 1.001 s. That is over 1
  // s, so a hold runs until t2 + 10 s.
  const BootTime t2 = t1 + seconds(61);
  rotation_tick_step(rec, o, t2, MonoTime{5'000} + milliseconds(250) + milliseconds(59'999), draws,
                     chooser, ev);
  EXPECT_EQ(rec.clock_hold, t2 + seconds(10));
  // The deadline at core_t0 + 1 s has passed, yet no dial is made while the hold runs.
  EXPECT_TRUE(ev.empty()) << "the deadline dial waits for the hold";
  // A rung-2 session inside the hold bars nothing.
  rec.state = DialingPhase{t2, 40003, 2, true};
  o.primary_port = kHomePort;
  // The tick at t2 + 1 s is still inside the hold, so the quick rung-2 session emits no BadPort.
  rotation_tick_step(rec, o, t2 + seconds(1), MonoTime{0} + seconds(1), draws, chooser, ev);
  EXPECT_TRUE(ev.empty());
}

TEST(RotationCore, JitteredDeadlineTakesTheOneShotOnceAndOtherwiseLiesInItsWindow) {
  RotationRecord rec = settled_record();
  rec.one_shot_deadline = core_t0 + seconds(7);
  // Taking the one-shot deadline uses no draw, so the second call gets draw 0 and lands exactly on
  // T/2. The remaining draws, including all-ones and values around 120,000 ms, must each land
  // inside the window.
  Draws draws{0, 0xFFFFFFFFu, 119'999, 120'000, 1};
  EXPECT_EQ(jittered_deadline(rec, core_t0, kT, draws), core_t0 + seconds(7));
  // The one-shot deadline is used up, so later deadlines are jittered.
  EXPECT_FALSE(rec.one_shot_deadline);
  const Nanos lo = kT / 2, hi = kT + kT / 2;
  EXPECT_EQ(jittered_deadline(rec, core_t0, kT, draws), core_t0 + lo);
  for (int i = 0; i < 4; ++i) {
    const BootTime d = jittered_deadline(rec, core_t0, kT, draws);
    EXPECT_GE(d, core_t0 + lo);
    EXPECT_LT(d, core_t0 + hi);
  }
  // T in whole milliseconds, at least 1.
  Draws zero{5};
  // A 10 ns T with a draw of 5 yields core_t0 itself.
  EXPECT_EQ(jittered_deadline(rec, core_t0, Nanos(10), zero), core_t0);
}

TEST(RotationCore, ValidationWaitsThreeRoundTripsWithinItsBounds) {
  // The wait is three RTTs clamped to [800 ms, 3 s], and 3 s with no RTT: 10 ms gives 30 ms,
  // raised to 800 ms; 500 ms gives 1500 ms; 2 s gives 6 s, capped to 3 s.
  EXPECT_EQ(validation_wait(std::nullopt), seconds(3));
  EXPECT_EQ(validation_wait(milliseconds(10)), milliseconds(800));
  EXPECT_EQ(validation_wait(milliseconds(500)), milliseconds(1500));
  EXPECT_EQ(validation_wait(seconds(2)), seconds(3));
}

TEST(RotationCore, SettledRulesScheduleKeepAndHonourHomeOnly) {
  Chooser chooser;
  // Zero draws keep every jittered deadline at its lower bound.
  Draws draws{0, 0, 0, 0};
  // Settled without a deadline gets a jittered one (the one-shot first).
  RotationRecord rec = settled_record();
  rec.one_shot_deadline = core_t0 + seconds(33);
  (void)tick(rec, healthy(core_t0), core_t0, chooser, draws);
  // The first settled tick takes the one-shot deadline of 33 s.
  EXPECT_EQ(rec.next_deadline(), core_t0 + seconds(33));
  // A deadline is kept.
  (void)tick(rec, healthy(core_t0 + seconds(1)), core_t0 + seconds(1), chooser, draws);
  // A later tick keeps the deadline rather than drawing a new one.
  EXPECT_EQ(rec.next_deadline(), core_t0 + seconds(33));
  // On the home port while home only holds: off:home_only, and it stays.
  const auto home = [](BootTime now) {
    RotationObservation o = healthy(now);
    o.primary_port = kHomePort;
    o.port_in_use = kHomePort;
    o.home_only = true;
    return o;
  };
  (void)tick(rec, home(core_t0 + seconds(2)), core_t0 + seconds(2), chooser, draws);
  // On home with home-only the record turns off:home_only, and it stays there while the condition
  // holds.
  EXPECT_EQ(rec.word(), "off:home_only");
  (void)tick(rec, home(core_t0 + seconds(40)), core_t0 + seconds(40), chooser, draws);
  EXPECT_EQ(rec.word(), "off:home_only");
  // Off the home port it settles with a deadline (and is not sent back to off:home_only).
  RotationObservation away = healthy(core_t0 + seconds(41));
  away.home_only = true;
  (void)tick(rec, away, core_t0 + seconds(41), chooser, draws);
  // Off the home port, home-only does not keep the record off, and it settles with a new deadline.
  EXPECT_EQ(rec.word(), "settled");
  EXPECT_TRUE(rec.next_deadline());
  // Without T and without required obfuscation: off:policy; required: settled.
  RotationObservation no_t = healthy(core_t0 + seconds(42));
  no_t.interval.reset();
  (void)tick(rec, no_t, core_t0 + seconds(42), chooser, draws);
  EXPECT_EQ(rec.word(), "off:policy");
  no_t.obfuscation_required = true;
  (void)tick(rec, no_t, core_t0 + seconds(42), chooser, draws);
  EXPECT_EQ(rec.word(), "settled");
  EXPECT_FALSE(rec.next_deadline());
  // No tick here reached a dial, so the Chooser was never asked.
  EXPECT_TRUE(chooser.asked.empty());
}

TEST(RotationCore, AHandshakeResponseFinishesAReturnHomeOrADial) {
  Draws draws;
  // On the home flow: promote home and end in the pending reason.
  RotationRecord rec = settled_record();
  rec.state = OffPhase{RotationOff::Policy};
  rec.returning_home = true;
  rec.pending_off_reason = static_cast<uint8_t>(RotationOff::ExitNotReady);
  RotationEvents ev;
  // A response on the primary leaves a pending return home untouched. On the secondary (the home
  // flow) it emits Promote home and ends in the pending reason, ExitNotReady.
  rotation_finish_step(rec, healthy(core_t0), ArrivedOn::Primary, core_t0, draws, ev);
  EXPECT_TRUE(ev.empty()) << "only the home flow completes it";
  rotation_finish_step(rec, healthy(core_t0), ArrivedOn::Secondary, core_t0, draws, ev);
  EXPECT_EQ(list(ev), std::vector{event(K::Promote, kHomePort)});
  EXPECT_EQ(rec.word(), "off:exit_not_ready");
  EXPECT_FALSE(rec.returning_home);
  EXPECT_EQ(rec.pending_off_reason, kNoOffReason);
  // While dialing, the dial check runs for the primary flow or a listener.
  for (ArrivedOn on : {ArrivedOn::Primary, ArrivedOn::Listener, ArrivedOn::Other}) {
    rec.state = DialingPhase{core_t0, 40003, 1, true};
    ev.clear();
    RotationObservation o = healthy(core_t0);
    o.primary_port = 40003;
    rotation_finish_step(rec, o, on, core_t0, draws, ev);
    EXPECT_EQ(rec.phase() == RotationPhase::Settled, on != ArrivedOn::Other);
  }
}

TEST(RotationCore, FailedExecutionsFallBack) {
  Draws draws;
  RotationRecord rec = settled_record();
  RotationEvents ev;
  // A failed scheduled validation falls back to the quarter retry, 15 s out with zero draws.
  start_port_validation(rec, 40002, kFlowPort, MovePurpose::Scheduled, core_t0, draws, ev);
  rotation_validate_failed(rec, healthy(core_t0), core_t0, draws);
  EXPECT_EQ(rec.next_deadline(), core_t0 + (kT / 2) / 4);
  // A failed return home turns off:policy with a 60 s failure hold. A later failure also clears
  // returning_home.
  start_port_validation(rec, kHomePort, kFlowPort, MovePurpose::ReturnHome, core_t0, draws, ev);
  rotation_validate_failed(rec, healthy(core_t0), core_t0, draws);
  EXPECT_EQ(rec.word(), "off:policy");
  EXPECT_EQ(rec.failure_hold, core_t0 + seconds(60));
  rec.returning_home = true;
  rotation_validate_failed(rec, healthy(core_t0), core_t0, draws);
  EXPECT_FALSE(rec.returning_home);
  EXPECT_EQ(rec.word(), "off:policy");
  rec.state = DialingPhase{core_t0, 40003, 2, true};
  // A failed rung-2 dial settles with no deadline, so the next tick schedules a move.
  rotation_dial_failed(rec);
  EXPECT_EQ(rec.word(), "settled");
  EXPECT_FALSE(rec.next_deadline());
}

}  // namespace
}  // namespace zq::device
