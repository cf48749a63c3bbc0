// The timer step's rules as rows of data: the timers at one instant, and what
// the step does and which rules fire. Times are in milliseconds on the tunnel
// clock; every slot starts at 0.
#include "tunnel/timer_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zq::tunnel {
namespace {

using A = TimerAction;

// Inputs to TimerView that TunnelTimers does not hold. The defaults are the quiet case: no
// initiation in flight, an empty queue, no crossed initiation, no ceiling reached, persistent
// keepalive off and no own mapping.
struct Extra {
  // Tunnel-clock milliseconds at which our initiation went out; empty means none is in flight.
  // decide() turns it into boot time by adding kCreated.
  std::optional<int64_t> initiation_sent_ms;
  bool queue_empty = true;
  bool crossed_initiation = false;
  bool ceiling_reached = false;
  // Persistent keepalive interval in seconds, as the rows show: 25 fires at 25'000 ms and not at
  // 24'999 ms. 0 leaves the rule out.
  uint16_t persistent_keepalive = 0;
  bool own_mapping_possible = false;
};

// One case: the instant, a setup that shapes the default state, the expected action and the
// expected rule flags.
struct Row {
  const char *name;
  int64_t now_ms;
  // Runs on a default TunnelTimers and Extra before the decision, so a row states only what
  // differs from a fresh tunnel. Helpers such as in_flight and responder are called inside lambdas
  // to build on them.
  std::function<void(TunnelTimers &, Extra &)> setup;
  TimerAction action;
  // Bitwise OR of the kRule* flags expected to fire. It is 0 when the action comes from no flagged
  // rule, as with RetryInitiation or ExpireNoTraffic.
  uint32_t fired;
};

// Milliseconds as Nanos, so rows can write tunnel times in ms.
Nanos ms(int64_t v) { return std::chrono::milliseconds(v); }

// The tunnel was created at boot time 1000 s, so the tunnel clock is boot time
// minus that.
const BootTime kCreated = BootTime::from_s(1000);

// Builds new timers for each row, so no state carries from one row to the next. The same t serves
// as the tunnel-clock instant and as the offset from kCreated: now_ms 8'000 gives boot time 1008
// s. Any initiation time is converted the same way.
TimerDecision decide(const Row &row) {
  TunnelTimers tm;
  Extra x;
  row.setup(tm, x);
  const Nanos t = ms(row.now_ms);
  // Puts the now slot at the same instant as t, so rules reading the slot array and rules reading
  // the view agree.
  tm.slots[kTimerNow] = t;
  return decide_timers(TimerView{
      .timers = tm,
      .t = t,
      .now = kCreated + t,
      .initiation_sent_at = x.initiation_sent_ms
                                ? std::optional<BootTime>(kCreated + ms(*x.initiation_sent_ms))
                                : std::nullopt,
      .queue_empty = x.queue_empty,
      .crossed_initiation = x.crossed_initiation,
      .ceiling_reached = x.ceiling_reached,
      .persistent_keepalive = x.persistent_keepalive,
      .own_mapping_possible = x.own_mapping_possible,
  });
}

// Leaves every slot at 0, so the tunnel's only event is its creation at 0.
void nothing(TunnelTimers &, Extra &) {}

// An initiation of ours in flight since `sent`, the attempt started at 0.
std::function<void(TunnelTimers &, Extra &)> in_flight(int64_t sent, uint32_t jitter = 0) {
  // Captures by value, so the returned setup outlives the call. attempt_start equal to kCreated
  // puts the attempt start at tunnel time 0, which is what the 90 s attempt rows measure from.
  return [=](TunnelTimers &tm, Extra &x) {
    x.initiation_sent_ms = sent;
    tm.attempt_start = kCreated;
    tm.jitter_ms = jitter;
  };
}

// A session this side initiated at 0 that sent data at 1 s; nothing pending
// otherwise.
void initiator_sent_data(TunnelTimers &tm, Extra &) {
  // With data sent at 1 s, the send refresh is still off at 119'999 ms and fires at 120'000 ms,
  // per the two initiator rows.
  tm.this_side_initiated = true;
  tm.slots[kTimerDataSent] = ms(1000);
  tm.slots[kTimerPacketReceived] = ms(1000);
}

// A session the peer initiated at 0, data from the peer at `received`.
std::function<void(TunnelTimers &, Extra &)> responder(int64_t received) {
  // Data in, any packet in and a packet out all share one time, so the responder rows vary one
  // instant only.
  return [=](TunnelTimers &tm, Extra &) {
    tm.slots[kTimerDataReceived] = ms(received);
    tm.slots[kTimerPacketReceived] = ms(received);
    tm.slots[kTimerPacketSent] = ms(received);
  };
}

// Rows mostly come in pairs that differ by one millisecond or one field, so a boundary shows as a
// change of action. Example: 539'999 gives PqStep and 540'000 gives ExpireNoTraffic. PqStep is
// what rows expect when no timer acts.
std::vector<Row> rows() {
  return {
      {"fresh tunnel just before 540 s", 539'999, nothing, A::PqStep, 0},
      {"fresh tunnel at 540 s", 540'000, nothing, A::ExpireNoTraffic, 0},
      {"a packet 440 s ago keeps the connection", 540'000,
       [](TunnelTimers &tm, Extra &) { tm.slots[kTimerPacketReceived] = ms(100'000); }, A::PqStep,
       0},
      {"retry just before 5 s", 7'999, in_flight(3'000), A::PqStep, 0},
      {"retry at 5 s", 8'000, in_flight(3'000), A::RetryInitiation, 0},
      {"retry waits for the jitter", 8'199, in_flight(3'000, 200), A::PqStep, 0},
      {"retry after the jitter", 8'200, in_flight(3'000, 200), A::RetryInitiation, 0},
      {"attempt ends at 90 s, peer silent", 90'000, in_flight(88'000), A::ExpireAttempt,
       kRuleAttemptPeerSilent},
      {"attempt ends at 90 s, peer heard 85 s ago", 90'000,
       [](TunnelTimers &tm, Extra &x) {
         // The same attempt as the row above, plus a packet from the peer at 5 s. The action stays
         // ExpireAttempt, but kRuleAttemptPeerSilent no longer fires.
         in_flight(88'000)(tm, x);
         tm.slots[kTimerPacketReceived] = ms(5'000);
       },
       A::ExpireAttempt, 0},
      {"no keepalive while an initiation is in flight", 20'000,
       [](TunnelTimers &tm, Extra &x) {
         // Data came in at 5 s, keepalive is wanted and the persistent interval is 1 s, so
         // keepalive rules would be due. The initiation sent at 19 s still keeps the result at
         // PqStep.
         in_flight(19'000)(tm, x);
         tm.slots[kTimerDataReceived] = ms(5'000);
         tm.want_keepalive = true;
         x.persistent_keepalive = 1;
       },
       A::PqStep, 0},
      {"initiator before 120 s", 119'999, initiator_sent_data, A::PqStep, 0},
      {"initiator refreshes on send at 120 s", 120'000, initiator_sent_data, A::Initiate,
       kRuleRekeyOnSend},
      {"initiator refreshes on receive at 165 s", 165'000,
       [](TunnelTimers &tm, Extra &) {
         tm.this_side_initiated = true;
         // Data in at 1 s is 164 s before 165 s. This is the receive-side refresh, which fires
         // later than the 120 s send-side one.
         tm.slots[kTimerDataReceived] = ms(1'000);
         tm.slots[kTimerPacketReceived] = ms(1'000);
         tm.slots[kTimerPacketSent] = ms(160'000);
       },
       A::Initiate, kRuleRejectOnReceive},
      {"a crossed initiation holds the refresh back", 120'000,
       [](TunnelTimers &tm, Extra &x) {
         initiator_sent_data(tm, x);
         // Same timing as the 120 s send refresh, but the crossed initiation turns Initiate into
         // PqStep. kRuleCrossedDeferred records the refresh that was held back.
         x.crossed_initiation = true;
       },
       A::PqStep, kRuleCrossedDeferred},
      {"a crossed initiation does not hold back keepalive+rekey", 120'000,
       [](TunnelTimers &tm, Extra &x) {
         initiator_sent_data(tm, x);
         // Data sent at 100 s with a handshake wanted, while the last packet in was at 1 s. The
         // keepalive+rekey rule starts an initiation even though the crossed flag still defers the
         // send refresh.
         tm.slots[kTimerDataSent] = ms(100'000);
         tm.want_handshake = true;
         x.crossed_initiation = true;
       },
       A::Initiate, kRuleCrossedDeferred | kRuleKeepalivePlusRekey},
      {"responder on an aging session", 120'000, responder(100'000), A::Initiate,
       kRuleResponderAging},
      {"responder on a half-open session with packets waiting", 130'000,
       [](TunnelTimers &tm, Extra &x) {
         // A waiting packet makes the difference: the same session with an empty queue gives
         // PqStep at 130 s (next row).
         responder(10'000)(tm, x);
         x.queue_empty = false;
       },
       A::Initiate, kRuleResponderHalfOpen},
      {"responder on a quiet session with nothing waiting", 130'000, responder(10'000), A::PqStep,
       0},
      {"responder half-open ends at 180 s", 180'000,
       [](TunnelTimers &tm, Extra &x) {
         // The half-open rule no longer fires 170 s after the data, even with packets waiting.
         responder(10'000)(tm, x);
         x.queue_empty = false;
       },
       A::PqStep, 0},
      {"responder refreshes spaced 120 s apart", 120'000,
       [](TunnelTimers &tm, Extra &x) {
         responder(100'000)(tm, x);
         // The last responder rekey was at 1 s, 119 s before now. The aging refresh that the row
         // above fires is held back, and kRuleResponderSuppressed reports it.
         tm.last_responder_rekey = ms(1'000);
       },
       A::PqStep, kRuleResponderSuppressed},
      {"a dormancy back-off leaves only keepalives", 150'000,
       [](TunnelTimers &tm, Extra &x) {
         initiator_sent_data(tm, x);
         // Unlike the lone message ceiling row, neither Initiate nor kRuleMessageCeiling appears
         // here. With the retry deadline at 200 s still ahead of 150 s, only the persistent
         // keepalive is left.
         tm.retry_deadline = ms(200'000);
         x.ceiling_reached = true;
         x.persistent_keepalive = 25;
       },
       A::Keepalive, kRulePersistentKeepalive},
      {"keepalive+rekey just before 15 s", 18'999,
       [](TunnelTimers &tm, Extra &) {
         // Last packet in at 4 s: 18'999 ms is just short of 15 s after it, and 19'000 ms (next
         // row) is exactly 15 s after.
         tm.slots[kTimerPacketReceived] = ms(4'000);
         tm.slots[kTimerDataSent] = ms(5'000);
         tm.want_handshake = true;
       },
       A::PqStep, 0},
      {"keepalive+rekey at 15 s", 19'000,
       [](TunnelTimers &tm, Extra &) {
         tm.slots[kTimerPacketReceived] = ms(4'000);
         tm.slots[kTimerDataSent] = ms(5'000);
         tm.want_handshake = true;
       },
       A::Initiate, kRuleKeepalivePlusRekey},
      {"message ceiling", 1'000, [](TunnelTimers &, Extra &x) { x.ceiling_reached = true; },
       A::Initiate, kRuleMessageCeiling},
      {"keepalive 10 s after data came in", 14'000,
       [](TunnelTimers &tm, Extra &) {
         // Keepalive is wanted here. The next row has the same times without want_keepalive and
         // sends nothing.
         tm.slots[kTimerDataReceived] = ms(5'000);
         tm.slots[kTimerPacketSent] = ms(4'000);
         tm.want_keepalive = true;
       },
       A::Keepalive, kRuleKeepaliveTimeout},
      {"no keepalive once one was sent for it", 14'000,
       [](TunnelTimers &tm, Extra &) {
         tm.slots[kTimerDataReceived] = ms(5'000);
         tm.slots[kTimerPacketSent] = ms(4'000);
       },
       A::PqStep, 0},
      {"persistent keepalive just before its interval", 24'999,
       [](TunnelTimers &, Extra &x) { x.persistent_keepalive = 25; }, A::PqStep, 0},
      {"persistent keepalive at its interval", 25'000,
       [](TunnelTimers &, Extra &x) { x.persistent_keepalive = 25; }, A::Keepalive,
       kRulePersistentKeepalive},
      {"two keepalive rules send one keepalive", 25'000,
       [](TunnelTimers &tm, Extra &x) {
         // Keepalive timeout and persistent keepalive both fire into one Keepalive action.
         // own_mapping_possible is set, yet kRuleOwnMapping is not among the expected flags.
         tm.slots[kTimerDataReceived] = ms(5'000);
         tm.want_keepalive = true;
         x.persistent_keepalive = 25;
         x.own_mapping_possible = true;
       },
       A::Keepalive, kRuleKeepaliveTimeout | kRulePersistentKeepalive},
      {"own mapping keepalive after 25 s", 25'000,
       [](TunnelTimers &, Extra &x) { x.own_mapping_possible = true; }, A::Keepalive,
       kRuleOwnMapping},
      {"own mapping keepalive waits 25 s from the last send", 25'000,
       [](TunnelTimers &tm, Extra &x) {
         // A packet sent at 1 s is only 24 s before 25 s, so the own mapping keepalive is not yet
         // due.
         tm.slots[kTimerPacketSent] = ms(1'000);
         x.own_mapping_possible = true;
       },
       A::PqStep, 0},
  };
}

// SCOPED_TRACE names the failing row. The enum is cast to int so gtest prints a number for it.
TEST(TimerRules, Rows) {
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.name);
    const TimerDecision d = decide(row);
    EXPECT_EQ(static_cast<int>(d.action), static_cast<int>(row.action));
    EXPECT_EQ(d.fired, row.fired);
  }
}

}  // namespace
}  // namespace zq::tunnel
