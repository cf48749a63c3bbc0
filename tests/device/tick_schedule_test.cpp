/*
 * Tests the scheduling decisions behind a peer's tick: whether the tick runs at all, which
 * per-peer timers run, which errno values count as a link change, when the ledger gate opens, and
 * how the ledger clock spaces its deadlines. Times are built from milliseconds, so no real clock
 * is read. The gate keeps a first-use time and the clock keeps a deadline between calls, so those
 * tests step them in order.
 */
#include "device/peers/tick_schedule.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace zq::device {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Boot time at an absolute millisecond count, so ages are plain subtraction: at_ms(300) seen at
// 1000 ms is 700 ms old.
BootTime at_ms(int64_t ms) { return BootTime::from_ms(ms); }

TEST(TickScheduleTest, PerPeerPlan) {
  EXPECT_FALSE(tick_runs(false, true));  // both main listeners closed: no timers run
  EXPECT_FALSE(tick_runs(true, false));
  EXPECT_TRUE(tick_runs(true, true));

  struct Case {
    const char* name;
    TickPeerState peer;
    int64_t now_ms;
    TickPlan plan;
  };
  // Each case changes one input from the plain peer: a running ladder clears the second plan flag,
  // an initiation reaching 700 ms sets the fourth (699 ms does not, so the bound is inclusive),
  // and a missing endpoint clears the last three.
  const std::vector<Case> cases = {
      {"plain peer",
       {false, std::nullopt, true},
       1000,
       {true, true, true, false, true, true, true}},
      {"ladder running: no rotation",
       {true, std::nullopt, true},
       1000,
       {true, false, true, false, true, true, true}},
      {"initiation 699 ms old",
       {false, at_ms(301), true},
       1000,
       {true, true, true, false, true, true, true}},
      {"initiation 700 ms old",
       {false, at_ms(300), true},
       1000,
       {true, true, true, true, true, true, true}},
      {"no effective endpoint: timers frozen",
       {false, at_ms(0), false},
       1000,
       {true, true, true, true, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_peer_tick(c.peer, at_ms(c.now_ms)), c.plan);
  }
  // Errors saying the local address or route is gone count as a link change; transient or
  // per-destination errors do not.
  for (int e : {EADDRNOTAVAIL, ENETDOWN, ENETUNREACH, EHOSTUNREACH})
    EXPECT_TRUE(link_change_errno(e));
  for (int e : {EAGAIN, ENOBUFS, EPERM, ECONNREFUSED}) EXPECT_FALSE(link_change_errno(e));
}

TEST(TickScheduleTest, LedgerGate) {
  struct Case {
    const char* name;
    LedgerGateInputs in;
    bool open;
  };
  // A fresh first_use at time zero: only the responder with no session, no peer ledger and no
  // initiation in flight stays closed.
  const std::vector<Case> cases = {
      {"session peer", {false, true, false, true, false}, true},
      {"mesh initiator", {true, false, false, true, false}, true},
      {"mesh responder with a peer ledger", {true, true, true, true, false}, true},
      {"mesh responder, no session", {true, true, false, false, false}, false},
      {"mesh responder, no session, initiation in flight", {true, true, false, false, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BootTime> first_use;
    EXPECT_EQ(ledger_gate_open(c.in, first_use, at_ms(0)), c.open);
  }
  // A mesh responder with a usable session waits 65 s from the first tick that saw it usable.
  LedgerGateInputs responder{true, true, false, true, false};
  std::optional<BootTime> first_use;
  EXPECT_FALSE(ledger_gate_open(responder, first_use, at_ms(10'000)));
  ASSERT_TRUE(first_use);
  // Armed at 10 s plus 65 s; a later call must not move it.
  EXPECT_EQ(*first_use, at_ms(75'000));
  EXPECT_FALSE(ledger_gate_open(responder, first_use, at_ms(74'999)));
  EXPECT_TRUE(ledger_gate_open(responder, first_use, at_ms(75'000)));
  EXPECT_EQ(*first_use, at_ms(75'000));  // set once
  // The peer's own ledger arriving earlier opens the gate at once.
  responder.peer_ledger_received = true;
  std::optional<BootTime> fresh;
  EXPECT_TRUE(ledger_gate_open(responder, fresh, at_ms(10'000)));
}

TEST(TickScheduleTest, LedgerSpacing) {
  const IdleTimes active{seconds(1), seconds(2)};
  const IdleTimes idle{seconds(31), seconds(45)};
  const IdleTimes unknown{std::nullopt, seconds(40)};
  // The short interval applies while any idle time is unknown or under the idle threshold; only
  // the 31 s/45 s pair gets 60 s.
  EXPECT_EQ(ledger_interval(active), seconds(5));
  EXPECT_EQ(ledger_interval(idle), seconds(60));
  EXPECT_EQ(ledger_interval(unknown), seconds(5));
  // A second idle time just under 30 s keeps the short interval.
  EXPECT_EQ(ledger_interval({seconds(30), milliseconds(29'999)}), seconds(5));

  struct Case {
    const char* name;
    IdleTimes idle;
    Nanos min, max;
  };
  // Jittered deadlines fall between half and all of 5 s when active, and within about 4.3 s below
  // 60 s when idle, over 200 steps.
  for (const auto& c : {Case{"active", active, milliseconds(2500), seconds(5)},
                        Case{"idle", idle, milliseconds(55'700), seconds(60)}}) {
    SCOPED_TRACE(c.name);
    LedgerClock clock(0x2545F4914F6CDD1Dull);
    BootTime now = at_ms(1000);
    ASSERT_TRUE(clock.step(c.idle, now));  // no deadline yet: a ledger now
    for (int i = 0; i < 200; ++i) {
      const Nanos gap = *clock.deadline() - now;
      EXPECT_GE(gap, c.min);
      EXPECT_LE(gap, c.max);
      // Ticks until the deadline send nothing; the tick at it sends.
      EXPECT_FALSE(clock.step(c.idle, *clock.deadline() - milliseconds(1)));
      now = *clock.deadline();
      EXPECT_TRUE(clock.step(c.idle, now));
    }
  }
}

// A far idle deadline is pulled in when traffic resumes, but only then.
TEST(TickScheduleTest, ResumedTrafficBringsTheLedgerWithinFiveSeconds) {
  LedgerClock clock(12345);
  const BootTime t0 = at_ms(100'000);
  ASSERT_TRUE(clock.step({seconds(40), seconds(40)}, t0));
  ASSERT_GT(*clock.deadline() - t0, seconds(50));
  // Traffic resumes two seconds later.
  const BootTime t1 = t0 + seconds(2);
  // Returns false because the new deadline is still ahead; only the deadline moves.
  EXPECT_FALSE(clock.step({milliseconds(10), seconds(42)}, t1));
  ASSERT_TRUE(clock.deadline());
  EXPECT_LE(*clock.deadline() - t1, seconds(5));
  EXPECT_GE(*clock.deadline() - t1, milliseconds(2500));
  // Still idle: a far deadline stays as it is.
  LedgerClock idle_clock(999);
  ASSERT_TRUE(idle_clock.step({seconds(40), seconds(40)}, t0));
  const auto far = *idle_clock.deadline();
  EXPECT_FALSE(idle_clock.step({seconds(42), seconds(42)}, t1));
  EXPECT_EQ(*idle_clock.deadline(), far);
}

TEST(TickScheduleTest, XorshiftSequence) {
  // x ^= x << 13; x ^= x >> 7; x ^= x << 17 from 1, worked by hand: 1 ^ 0x2000 = 0x2001;
  // 0x2001 ^ 0x40 = 0x2041; 0x2041 ^ 0x40820000 = 0x40822041.
  uint64_t x = 1;
  EXPECT_EQ(xorshift_next(x), 0x40822041ull);
  EXPECT_EQ(x, 0x40822041ull);
}

}  // namespace
}  // namespace zq::device
