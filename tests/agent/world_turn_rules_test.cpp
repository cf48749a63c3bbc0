/*
 * Exercises the agent's turn rules as plain functions over small state structs, each driven with
 * explicit times instead of a real clock. Push handling counts recent pushes into a storm. The
 * spare-voucher plan picks a time in a window before a voucher's expiry and decides when an issue
 * is due. Trouble hysteresis holds a diagnosis after three troubled steps and drops it after five
 * clear ones. The probe gates, hop flags and rotation text turn settings into decisions and
 * configuration lines. Rows that share one state object run in order, so each depends on the rows
 * before it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agent/test_now.h"
#include "agent/world.h"
#include "support/log_capture.h"

namespace zq::agent {
namespace {

using service::ReasonCode;

using test::kNow;

// Each step stores its code in pending, takes it at kNow plus the offset, then checks the returned
// code and the hasten and storm flags. In the third case the push at 3600 s no longer counts the
// one at 0, so only two are counted and it still hastens. The push at 3650 counts those at 100,
// 3600 and 3650 and sets the storm.
TEST(PushStormSteps, CountingAndHastening) {
  struct Push {
    int64_t at;  // seconds after kNow
    uint8_t code;
    bool hasten;
    bool storm;  // after the step
  };
  struct Case {
    const char* name;
    std::vector<Push> pushes;
  };
  const Case cases[] = {
      {"42 and 43 never count nor hasten",
       {{0, 42, false, false},
        {1, 43, false, false},
        {2, 42, false, false},
        {3, 41, true, false},
        {4, 43, false, false},
        {5, 41, true, false}}},
      {"the third within the hour sets the storm",
       {{0, 41, true, false},
        {100, 41, true, false},
        {3599, 41, false, true},
        {3700, 41, false, true}}},
      {"a push 3600 s after the first no longer counts it",
       {{0, 41, true, false},
        {100, 41, true, false},
        {3600, 41, true, false},
        {3650, 41, false, true}}},
  };
  for (const Case& c : cases) {
    // A fresh PushStorm for each case, so storm state never carries from one case into the next.
    PushStorm s;
    for (size_t i = 0; i < c.pushes.size(); ++i) {
      const Push& p = c.pushes[i];
      s.pending = ReasonCode(p.code);
      const PushTake t = take_push(s, kNow + p.at);
      EXPECT_EQ(t.code, ReasonCode(p.code)) << c.name << " push " << i;
      EXPECT_EQ(t.hasten_me, p.hasten) << c.name << " push " << i;
      EXPECT_EQ(s.storm, p.storm) << c.name << " push " << i;
      // take_push empties pending and records the taken code in last even for codes that neither
      // count nor hasten.
      EXPECT_EQ(s.pending, ReasonCode::None);
      EXPECT_EQ(s.last, ReasonCode(p.code));
    }
  }
  // With nothing pending, take_push yields no code at all.
  PushStorm idle;
  EXPECT_EQ(take_push(idle, kNow).code, std::nullopt);
}

// Builds a voucher that expires at the given second: minted one hour earlier with a 3600-second
// lifetime, so minted_at + ttl_secs equals at.
service::Voucher expiring_at(int64_t at) {
  service::Voucher v;
  v.minted_at = at - 3600;
  v.ttl_secs = 3600;
  return v;
}

// Every sample of the 64-bit input, from 0 to UINT64_MAX, must land between base - 88'200 and base
// - 1'861. r = 0 reaches the low end and 1379 + 1380 * 3599 the high end, so both bounds are hit
// exactly. base lies 200'000 s past kNow, so the whole window lies after kNow.
TEST(SparePlan, FallsInItsWindow) {
  const int64_t base = kNow + 200'000;
  const uint64_t samples[] = {0, 1, 1379, 1380, 1380 * 3600 - 1, 987654321987654321ull, UINT64_MAX};
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (uint64_t r : samples) {
    const int64_t t = spare_plan_time(base, r);
    EXPECT_GE(t, base - 88'200) << r;
    EXPECT_LE(t, base - 1'861) << r;
    lo = std::min(lo, t);
    hi = std::max(hi, t);
  }
  EXPECT_EQ(lo, base - 88'200);
  EXPECT_EQ(spare_plan_time(base, 1379 + 1380ull * 3599), base - 1'861);

  // A wallet with one voucher puts the plan base at that voucher's expiry; an empty wallet falls
  // back to kNow plus 86'400 s.
  const std::vector<service::Voucher> one{expiring_at(base)};
  EXPECT_EQ(spare_plan_base(one, kNow), base);
  EXPECT_EQ(spare_plan_base({}, kNow), kNow + 86'400);
}

// one_and_stale pairs a voucher expiring 90'000 s out with one expiring at kNow itself, which does
// not count as a later voucher. With two later vouchers no issue is due even after the plan time
// has passed.
TEST(SparePlan, WhenAnIssueIsDue) {
  const std::vector<service::Voucher> two{expiring_at(kNow + 90'000), expiring_at(kNow + 95'000)};
  const std::vector<service::Voucher> one_and_stale{expiring_at(kNow + 90'000), expiring_at(kNow)};
  struct Case {
    const char* name;
    int64_t plan;
    std::vector<service::Voucher> wallet;
    std::optional<int64_t> connect_at;
    bool due;
  };
  // A connect body seen 59 s ago still blocks the issue while one seen 60 s ago does not. A plan
  // exactly at kNow counts as reached, and an empty wallet is always due here.
  const Case cases[] = {
      {"two vouchers expiring later never", kNow - 10, two, std::nullopt, false},
      {"one later voucher, plan reached", kNow, one_and_stale, std::nullopt, true},
      {"plan not reached", kNow + 1, one_and_stale, std::nullopt, false},
      {"connect body 59 s ago", kNow - 10, one_and_stale, kNow - 59, false},
      {"connect body 60 s ago", kNow - 10, one_and_stale, kNow - 60, true},
      {"empty wallet", kNow - 10, {}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spare_issue_due(c.plan, kNow, c.wallet, c.connect_at), c.due) << c.name;
  }
}

// Each step feeds one troubled or clear flag into the same TroubleHold and records whether it is
// held afterwards. In the last case the hold starts on the third troubled step and four clear
// steps leave it in place. The trouble on the eighth step resets the clear count, so the hold
// drops only on the fifth clear step after it, the thirteenth overall.
TEST(TroubleHysteresis, HoldsAfterThreeDropsAfterFive) {
  struct Case {
    const char* name;
    std::string steps;  // 't' troubled, '.' clear
    std::string held;   // the held flag after each step
  };
  const Case cases[] = {
      {"alternating is never held", "t.t.t.t.t.t.", "............"},
      {"three troubled steps hold", "..ttt", "....h"},
      {"a clear step resets the streak", "tt.ttt", ".....h"},
      {"five clear steps drop it", "ttt.....", "..hhhhh."},
      {"four clear steps and a trouble keep it", "ttt....t.....", "..hhhhhhhhhh."},
  };
  for (const Case& c : cases) {
    TroubleHold h;
    std::string got;
    for (char s : c.steps) got += hold_trouble(h, s == 't') ? 'h' : '.';
    EXPECT_EQ(got, c.held) << c.name;
  }
}

// diagnosis_step reports raw as working until the hold starts, then as the remembered reason, here
// lossy, even on a clear step that brings a different reason of its own.
TEST(TroubleHysteresis, TickReasons) {
  const ReasonCode lossy = ReasonCode(3);
  const ReasonCode working = ReasonCode(0);
  TroubleHold h;
  // Troubled but not yet held: the tick says working.
  EXPECT_EQ(diagnosis_step(h, true, lossy, 2, false).raw, working);
  EXPECT_EQ(diagnosis_step(h, true, lossy, 2, false).raw, working);
  // The third troubled step in a row starts the hold, so raw and held both carry lossy.
  const DiagnosisStep held = diagnosis_step(h, true, lossy, 2, false);
  EXPECT_EQ(held.raw, lossy);
  EXPECT_EQ(held.held, lossy);
  // Held: a clear step still carries the remembered reason.
  EXPECT_EQ(diagnosis_step(h, false, ReasonCode(1), 2, false).raw, lossy);
  // A post-quantum failure with the gate open clears everything.
  const DiagnosisStep pq = diagnosis_step(h, true, lossy, 4, false);
  // Clearing resets the whole hold state, so the next trouble streak starts again from zero.
  EXPECT_EQ(pq.raw, working);
  EXPECT_FALSE(h.held);
  EXPECT_EQ(h.streak, 0);
  EXPECT_EQ(h.remembered, ReasonCode::None);
  // With the gate closed the post-quantum code does not clear.
  for (int i = 0; i < 3; ++i) diagnosis_step(h, true, lossy, 5, true);
  EXPECT_TRUE(h.held);
}

// Only changes are logged. The first call, from None to 0, writes a line, and the repeat of 0
// writes nothing. The change from 0 to 3 writes the second line, and the change to None updates
// last without one. Each line names the old code after prior= and the new one after new=, as
// reason_code_str renders them.
TEST(VerdictLog, OnlyOnAChange) {
  testing::LogCapture logs;
  ReasonCode last = ReasonCode::None;
  log_verdict_change(last, ReasonCode(0));
  log_verdict_change(last, ReasonCode(0));
  log_verdict_change(last, ReasonCode(3));
  log_verdict_change(last, ReasonCode::None);  // kept, not logged
  EXPECT_EQ(last, ReasonCode::None);
  const std::string text = logs.text();
  EXPECT_EQ(logs.count("netdiag verdict changed"), 2u) << text;
  const std::string from =
      std::string("prior=") + std::string(service::reason_code_str(ReasonCode(0)));
  const std::string to = std::string("new=") + std::string(service::reason_code_str(ReasonCode(3)));
  EXPECT_NE(text.find(from), std::string::npos) << text;
  EXPECT_NE(text.find(to), std::string::npos) << text;
}

// A probe passes when at least 600'000 ms have passed since the last allowed one, and the gate
// records that time in last_ms and the size in size. At 599'999 ms the probe is refused, while a
// time earlier than last_ms passes at once.
TEST(ProbeGates, MtuProbeEveryTenMinutes) {
  const int64_t t0 = 5'000'000;
  ProbeGate g;
  EXPECT_TRUE(mtu_probe_allowed(g, t0, 1400));
  EXPECT_EQ(g.size, 1400u);
  EXPECT_FALSE(mtu_probe_allowed(g, t0 + 599'999, 1400));
  EXPECT_TRUE(mtu_probe_allowed(g, t0 + 600'000, 1380));
  EXPECT_EQ(g.last_ms, t0 + 600'000);
  EXPECT_TRUE(mtu_probe_allowed(g, t0 + 1, 1380)) << "the clock went back";
  // A size of 65'536 is refused even on an unused gate, and the refusal leaves last_ms unset.
  ProbeGate fresh;
  EXPECT_FALSE(mtu_probe_allowed(fresh, t0, 65'536));
  EXPECT_EQ(fresh.last_ms, std::nullopt);

  // liveness_probe_allowed takes its interval as an argument; with 30'000 ms it follows the same
  // at-least-interval rule and lets a backwards clock through.
  ProbeGate live;
  EXPECT_TRUE(liveness_probe_allowed(live, t0, 30'000));
  EXPECT_FALSE(liveness_probe_allowed(live, t0 + 29'999, 30'000));
  EXPECT_TRUE(liveness_probe_allowed(live, t0 + 30'000, 30'000));
  EXPECT_TRUE(liveness_probe_allowed(live, t0, 30'000)) << "the clock went back";
}

TEST(HopFlags, FollowTheHeader) {
  // Mode 1 only with an interval, rotation allowed and no transit veto; the flag is then the
  // lack of wide dial, else the veto or the lack of (wide dial and allowed).
  struct Case {
    std::optional<int64_t> interval;
    bool allowed, wide_dial, transit_veto;
    bool mode;
    bool flag;
  };
  const Case cases[] = {
      {3600, true, true, false, true, false},
      {3600, true, false, false, true, true},
      {3600, true, true, true, false, true},
      {3600, false, true, false, false, true},
      {0, true, true, false, false, false},
      {0, true, false, false, false, true},
      {std::nullopt, true, true, false, false, false},
      {std::nullopt, false, false, true, false, true},
  };
  for (const Case& c : cases) {
    // A RotationRecord exists only when the row gives an interval; an interval of 0 still leaves
    // rotation off.
    std::optional<service::RotationRecord> record;
    if (c.interval) record = service::RotationRecord{*c.interval};
    const service::RotationSetting s = hop_flags(record, c.allowed, c.wide_dial, c.transit_veto);
    const std::string what =
        fmt::format("interval {} allowed {} wide {} veto {}", c.interval.value_or(-1), c.allowed,
                    c.wide_dial, c.transit_veto);
    EXPECT_EQ(s.on, c.mode) << what;
    EXPECT_EQ(s.fixed_port, c.flag) << what;
    // interval_secs is checked only when rotation is on, since the off rows carry no interval to
    // compare.
    if (s.on) {
      EXPECT_EQ(s.interval_secs, *c.interval) << what;
    }
    // hop_flags must agree with service::port_rotation_setting on every row, including the off
    // rows.
    EXPECT_EQ(s, service::port_rotation_setting(record, c.allowed, c.wide_dial, c.transit_veto));
  }
}

// rotation_set_text writes one key=value line for the interval, as off or as seconds with an s
// suffix, and one for the ladder flag taken from its second argument.
TEST(RotationText, SetLinesAndSessionConf) {
  const service::RotationSetting off{};
  const service::RotationSetting on_fixed{true, 3600, true};
  const service::RotationSetting on_wide{true, 900, false};
  EXPECT_EQ(rotation_set_text(off, false), "port_rotation_interval=off\nrotation_ladder=false\n");
  EXPECT_EQ(rotation_set_text(on_fixed, true),
            "port_rotation_interval=3600s\nrotation_ladder=true\n");

  const std::string conf =
      "[Interface]\nPrivateKey = x\nObfuscation = required\nPortRotationInterval = 60s\n"
      "[Peer]\nObfuscation = required\nPortRotationInterval = off";
  // With rotation off, the PortRotationInterval lines are dropped and every other line is kept,
  // each ending in a newline.
  EXPECT_EQ(rewrite_rotation_lines(conf, off),
            "[Interface]\nPrivateKey = x\nObfuscation = required\n[Peer]\n"
            "Obfuscation = required\n");
  EXPECT_EQ(rewrite_rotation_lines(conf, on_fixed),
            "[Interface]\nPrivateKey = x\nObfuscation = required\nPortRotationInterval = 3600s\n"
            "[Peer]\nObfuscation = required\nPortRotationInterval = 3600s\n"
            "PortRotationInterval = off\n");
  EXPECT_EQ(rewrite_rotation_lines("Obfuscation = required\n", on_wide),
            "Obfuscation = required\nPortRotationInterval = 900s\n");
}

}  // namespace
}  // namespace zq::agent
