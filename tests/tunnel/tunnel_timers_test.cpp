// The timer step on an injected clock: every edge is checked just before and at its time.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tunnel/tunnel.h"
#include "tunnel/tunnel_internal.h"
#include "tunnel_test_util.h"

namespace zq::tunnel {
namespace {

using testing::ipv4_packet;
using testing::Options;
using testing::TunnelPair;
using Kind = TunnelResult::Kind;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What one timer step sent: "initiation", "keepalive" (an empty data message), "data",
// "expired", "done" or "other".
std::string step(Tunnel& t, BootTime at, bool own_mapping = false) {
  // The 2048-byte buffer is large enough for any message these cases expect. Only the kind of
  // result and, for sends, its first byte and its size are used to name the step.
  std::vector<uint8_t> out(2048);
  auto r = t.update_timers(out, at, own_mapping);
  if (r.is_done()) return "done";
  // Only ConnectionExpired maps to "expired". Every other error collapses to "error", so a case
  // that wants "expired" fails on any other error.
  if (r.is_error()) return r.error == TunnelError::ConnectionExpired ? "expired" : "error";
  if (!r.is_send()) return "other";
  if (r.data[0] == 1) return "initiation";
  // A type-4 message of exactly 32 bytes counts as the empty keepalive. A 60-byte packet from
  // send_data makes the message longer, so it reads as "data".
  if (r.data[0] == 4) return r.data.size() == 32 ? "keepalive" : "data";
  return "other";
}

// One data packet from `from` to `to` at the pair's clock.
bool send_data(TunnelPair& p, Tunnel& from, Tunnel& to) {
  std::vector<uint8_t> out(2048);
  auto r = from.encapsulate(ipv4_packet(60), out, p.now);
  if (!r.is_send()) return false;
  // The bytes are copied out of `out` first, so the message handed to the peer does not depend on
  // that buffer.
  std::vector<uint8_t> msg(r.data.begin(), r.data.end());
  std::vector<uint8_t> back(2048);
  // True only when the peer delivers an IPv4 packet. A handshake answer or an error counts as a
  // failed send.
  return to.receive(msg, back, false, p.now).kind == Kind::DeliverIpv4;
}

// Offsets are in milliseconds from `base`. For example, at(t0, 180'000) is 180 s after t0.
BootTime at(BootTime base, int64_t ms) { return base + milliseconds(ms); }

// `name` labels the case both in the failure message and in the generated test name.
struct TimerCase {
  const char* name;
  // Returns an empty string when every expectation held, else what went wrong.
  std::function<std::string()> run;
};

// Returns from the enclosing lambda, so it only works inside functions that return std::string.
// The first edge that fails ends the case, and the message names the time expression as written.
#define EXPECT_STEP(tunnel, when, want)                                                   \
  do {                                                                                    \
    const std::string got_ = step(tunnel, when);                                          \
    if (got_ != (want)) return std::string(#when) + ": got " + got_ + ", want " + (want); \
  } while (0)

// Returns the condition's source text prefixed with "failed: ", which ends the case at its first
// broken check.
#define CHECK(cond) \
  if (!(cond)) return std::string("failed: ") + #cond

class TimerTable : public ::testing::TestWithParam<TimerCase> {};

// An empty string from run() means every check held. Otherwise the returned text, followed by the
// case name, is the failure report.
TEST_P(TimerTable, Edge) { EXPECT_EQ(GetParam().run(), "") << GetParam().name; }

// Each lambda builds its own TunnelPair, so no two cases share tunnels, clocks or random streams.
const TimerCase kTimerCases[] = {
    {"session_kept_at_180s_dropped_after",
     [] {
       TunnelPair p;
       CHECK(p.handshake(*p.a, *p.b));
       const BootTime t0 = p.now;
       // The step's result is ignored; only whether the session survives matters. It survives at
       // exactly 180 s after the handshake and is gone 1 ms later, so the 180 s limit is
       // inclusive.
       step(*p.b, at(t0, 180'000));
       CHECK(p.b->current_session() != nullptr);
       step(*p.b, at(t0, 180'001));
       CHECK(p.b->current_session() == nullptr);
       return std::string();
     }},
    {"retry_after_5s_plus_jitter",
     [] {
       TunnelPair p;
       std::vector<uint8_t> out(2048);
       CHECK(p.a->send_handshake_initiation(out, p.now, {}).is_send());
       // The deadline is 5 s plus the jitter that this attempt drew. With a jitter of 123 ms, for
       // example, the retry is due at 5123 ms.
       const int64_t due = 5000 + p.a->timers().jitter_ms;
       // The jitter is drawn in whole milliseconds; the retry is compared to the nanosecond.
       EXPECT_STEP(*p.a, at(p.now, due) - Nanos{1}, "done");
       EXPECT_STEP(*p.a, at(p.now, due), "initiation");
       // Two initiations: the one sent explicitly above and the retry at the deadline.
       CHECK(p.a->counters().initiations_sent == 2);
       return std::string();
     }},
    {"attempt_limit_at_90s_keeps_queue",
     [] {
       TunnelPair p;
       std::vector<uint8_t> out(2048);
       CHECK(p.a->encapsulate(ipv4_packet(40), out, p.now).is_send());  // queued, initiation
       const BootTime t0 = p.now;
       // Retries run every 5 s (+jitter); at 89 s the attempt is still alive.
       for (int64_t ms = 250; ms <= 89'000; ms += 250) {
         if (step(*p.a, at(t0, ms)) == "expired") return "expired at " + std::to_string(ms);
       }
       // The loop stops at 89 s in 250 ms steps, so the last millisecond before the limit is
       // checked on its own.
       if (step(*p.a, at(t0, 89'999)) == "expired") return std::string("expired at 89.999 s");
       // The attempt counts 90 s from its first initiation, which was built by the encapsulate
       // call at t0.
       EXPECT_STEP(*p.a, at(t0, 90'000), "expired");
       CHECK(std::holds_alternative<HandshakeExpired>(p.a->handshake_state()));
       CHECK(p.a->queue().size() == 1);
       CHECK(p.a->timers().dormancy_expiries == 1);  // silent since creation
       // The first expiry sets no retry deadline; want_s[0] in the dormancy case expects the same
       // 0.
       CHECK(!p.a->timers().retry_deadline);
       // Expired until the next initiation goes out.
       EXPECT_STEP(*p.a, at(t0, 90'250), "expired");
       return std::string();
     }},
    {"dormancy_backoff_180_360_450",
     [] {
       TunnelPair p;
       // The expected deadline, in seconds, after each round's expiry. Round 0 sets none, then 180
       // and 360, then it stays at 450. DormancyBackoffSaturates checks the same values directly
       // for 2, 3 and 4 or more expiries.
       const int64_t want_s[] = {0, 180, 360, 450, 450};
       BootTime t = p.now;
       for (int round = 0; round < 5; ++round) {
         std::vector<uint8_t> out(2048);
         // The first unforced initiation that the retry deadline lets through starts an attempt.
         auto r = p.a->encapsulate(ipv4_packet(40), out, t);
         if (!r.is_send()) return "round " + std::to_string(round) + ": no initiation";
         // 90 s is the attempt limit, so each round's step lands exactly on the expiry.
         t = t + seconds(90);
         EXPECT_STEP(*p.a, t, "expired");
         const auto& tm = p.a->timers();
         // The gap is measured on the tunnel's own clock, and integer division truncates it to
         // whole seconds.
         const int64_t got =
             tm.retry_deadline ? (*tm.retry_deadline - p.a->tunnel_clock(t)).count() / 1'000'000'000
                               : 0;
         if (got != want_s[round])
           return "round " + std::to_string(round) + ": backoff " + std::to_string(got);
         if (tm.retry_deadline) {
           // Before the deadline no unforced initiation is built.
           std::vector<uint8_t> o2(2048);
           // One nanosecond before the deadline, an unforced initiation returns done instead of a
           // message.
           CHECK(p.a->send_handshake_initiation(o2, t + seconds(want_s[round]) - Nanos{1}, {})
                     .is_done());
           // Moving to the deadline itself lets the next round's encapsulate start a fresh
           // attempt.
           t = t + seconds(want_s[round]);
         }
       }
       // Five expiries in a row with no reply from the peer count as a single dormant episode.
       CHECK(p.a->tunnel_stats(t).dormant_episodes == 1);
       return std::string();
     }},
    {"peer_heard_within_90s_resets_dormancy",
     [] {
       TunnelPair p;
       CHECK(p.handshake(*p.a, *p.b));
       const BootTime t0 = p.now;
       std::vector<uint8_t> out(2048);
       // This forced attempt starts at 10 s, so it fails at 100 s.
       CHECK(p.a->send_handshake_initiation(out, at(t0, 10'000), {.force = true}).is_send());
       p.now = at(t0, 50'000);
       // The peer's data arrives at 50 s, inside the 90 s before the failure.
       CHECK(send_data(p, *p.b, *p.a));  // heard 50 s before the attempt fails
       timers_for_test(*p.a).dormancy_expiries = 3;
       // Dormancy state is seeded directly, so the expiry has something to clear. The hearing at
       // 50 s resets both the deadline and the count.
       timers_for_test(*p.a).retry_deadline = p.a->tunnel_clock(at(t0, 400'000));
       EXPECT_STEP(*p.a, at(t0, 100'000), "expired");
       CHECK(!p.a->timers().retry_deadline);
       CHECK(p.a->timers().dormancy_expiries == 0);
       // The expiry also drops the current session.
       CHECK(p.a->current_session() == nullptr);
       return std::string();
     }},
    {"rekey_on_send_at_120s",
     [] {
       TunnelPair p;
       CHECK(p.handshake(*p.a, *p.b));
       const BootTime t0 = p.now;
       p.now = at(t0, 1000);
       CHECK(send_data(p, *p.a, *p.b));
       CHECK(send_data(p, *p.b, *p.a));
       EXPECT_STEP(*p.a, at(t0, 119'999), "done");
       // A sent data on a session that is 120 s old, so the refresh is due exactly then.
       EXPECT_STEP(*p.a, at(t0, 120'000), "initiation");
       return std::string();
     }},
    {"reject_on_receive_at_165s",
     [] {
       TunnelPair p;
       CHECK(p.handshake(*p.a, *p.b));
       const BootTime t0 = p.now;
       p.now = at(t0, 1000);
       CHECK(send_data(p, *p.b, *p.a));
       // A only received: the keepalive it owes goes out first, the refresh waits for 165 s.
       EXPECT_STEP(*p.a, at(t0, 164'999), "keepalive");
       EXPECT_STEP(*p.a, at(t0, 165'000), "initiation");
       return std::string();
     }},
    {"higher_key_defers_to_a_fresh_peer_initiation",
     [] {
       TunnelPair p;
       // The side whose public key compares greater is the one that defers.
       const bool a_higher = std::memcmp(p.ka.pub.data(), p.kb.pub.data(), 32) > 0;
       Tunnel& high = a_higher ? *p.a : *p.b;
       Tunnel& low = a_higher ? *p.b : *p.a;
       CHECK(p.handshake(high, low));
       const BootTime t0 = p.now;
       p.now = at(t0, 1000);
       CHECK(send_data(p, high, low));
       CHECK(send_data(p, low, high));
       // A peer initiation received at 125 s holds off the high side's own refresh, which would
       // otherwise be due at 120 s.
       set_last_initiation_received_for_test(high, at(t0, 125'000));
       // At 4.9 s after that initiation the high side still waits and counts one deferral. At 5 s
       // it initiates.
       EXPECT_STEP(high, at(t0, 129'900), "done");
       CHECK(high.tunnel_stats(at(t0, 129'900)).deferred_initiations == 1);
       EXPECT_STEP(high, at(t0, 130'000), "initiation");
       // The lower key never defers.
       set_last_initiation_received_for_test(low, at(t0, 125'000));
       CHECK(low.tunnel_stats(p.now).deferred_initiations == 0);
       return std::string();
     }},
    {"responder_refreshes_half_open_but_not_past_180s",
     [] {
       // At 150 s the session is still live. At 181 s it is past the 180 s limit, where no refresh
       // may start.
       for (int64_t age_s : {150, 181}) {
         TunnelPair p;
         CHECK(p.handshake(*p.a, *p.b));
         const BootTime t0 = p.now;
         p.now = at(t0, 1000);
         CHECK(send_data(p, *p.a, *p.b));
         // A packet queued on B gives the half-open responder a reason to refresh.
         p.b->queue_packet(ipv4_packet(40), p.now);
         step(*p.b, at(t0, age_s * 1000));
         const auto s = p.b->tunnel_stats(at(t0, age_s * 1000));
         // The refresh at 150 s is counted both as half-open and as a responder refresh. At 181 s
         // neither counter moves.
         const uint64_t want = age_s == 150 ? 1 : 0;
         if (s.halfopen_rekeys != want || s.responder_rekeys != want)
           return "age " + std::to_string(age_s) + ": halfopen " +
                  std::to_string(s.halfopen_rekeys);
       }
       return std::string();
     }},
    {"responder_aging_refresh_then_spacing_floor",
     [] {
       TunnelPair p;
       CHECK(p.handshake(*p.a, *p.b));
       const BootTime t0 = p.now;
       p.now = at(t0, 100'000);
       CHECK(send_data(p, *p.a, *p.b));
       CHECK(send_data(p, *p.b, *p.a));
       // Both sides talk at 100 s, and B's refresh comes due at a session age of exactly 120 s.
       EXPECT_STEP(*p.b, at(t0, 119'999), "done");
       EXPECT_STEP(*p.b, at(t0, 120'000), "initiation");
       CHECK(p.b->tunnel_stats(p.now).responder_rekeys == 1);
       // A refresh whose initiation could not be built fires again on the next step and is
       // held back by the 120 s floor.
       TunnelPair q;
       CHECK(q.handshake(*q.a, *q.b));
       const BootTime u0 = q.now;
       q.now = at(u0, 110'000);
       CHECK(send_data(q, *q.a, *q.b));
       CHECK(send_data(q, *q.b, *q.a));
       // 100 bytes is too small for an initiation, so the refresh fires but cannot build its
       // message.
       std::vector<uint8_t> small(100);
       auto r = q.b->update_timers(small, at(u0, 120'000));
       CHECK(r.is_error() && r.error == TunnelError::DestinationBufferTooSmall);
       // The retry on the very next step is held back by the 120 s floor. It counts as suppressed,
       // not as a second refresh.
       EXPECT_STEP(*q.b, at(u0, 120'250), "done");
       const auto s = q.b->tunnel_stats(at(u0, 120'250));
       CHECK(s.responder_rekeys == 1);
       CHECK(s.suppressed_responder_rekeys == 1);
       return std::string();
     }},
    {"message_count_refresh_once_per_session",
     [] {
       TunnelPair p;
       CHECK(p.handshake(*p.a, *p.b));
       // With a threshold of 3, the third message A sends reaches the count ceiling.
       set_rekey_threshold(*p.a, 3);
       for (int i = 0; i < 3; ++i) CHECK(send_data(p, *p.a, *p.b));
       CHECK(send_data(p, *p.b, *p.a));
       // The refresh fires at once, with no time passing, because the count ceiling alone triggers
       // it.
       EXPECT_STEP(*p.a, p.now, "initiation");
       CHECK(p.a->tunnel_stats(p.now).ceiling_rekeys == 1);
       return std::string();
     }},
    {"keepalive_10s_after_data_received_once",
     [] {
       TunnelPair p;
       CHECK(p.handshake(*p.a, *p.b));
       const BootTime t0 = p.now;
       p.now = at(t0, 1000);
       CHECK(send_data(p, *p.a, *p.b));
       // Measured from B's last packet sent (its handshake response at t0).
       EXPECT_STEP(*p.b, at(t0, 9'999), "done");
       EXPECT_STEP(*p.b, at(t0, 10'000), "keepalive");
       // Only one keepalive is owed: 250 ms later nothing is sent.
       EXPECT_STEP(*p.b, at(t0, 10'250), "done");
       return std::string();
     }},
    {"persistent_keepalive_every_interval",
     [] {
       TunnelPair p;
       auto cfg = testing::make_config(p.ka, p.kb.pub, 1, Options{}, p.now);
       // A fresh A with a 25 s persistent keepalive replaces the pair's tunnel. B keeps its
       // original configuration.
       cfg.persistent_keepalive = 25;
       p.a = std::make_unique<Tunnel>(cfg, testing::seeded_random(5));
       const BootTime t0 = p.now;
       // Without a session the first one starts the handshake (the empty packet waits).
       EXPECT_STEP(*p.a, at(t0, 24'999), "done");
       EXPECT_STEP(*p.a, at(t0, 25'000), "initiation");
       // The keepalive's empty packet stays queued while the handshake runs.
       CHECK(p.a->queue().size() == 1);
       p.now = at(t0, 25'000);
       // Complete the handshake with B by hand.
       std::vector<uint8_t> out(2048);
       // Forced, because the timer step at 25 s has already sent an initiation.
       auto i = p.a->send_handshake_initiation(out, p.now, {.force = true});
       std::vector<uint8_t> init(i.data.begin(), i.data.end());
       std::vector<uint8_t> o2(2048);
       auto resp = p.b->receive(init, o2, false, p.now);
       CHECK(resp.is_send());
       std::vector<uint8_t> rmsg(resp.data.begin(), resp.data.end());
       std::vector<uint8_t> o3(2048);
       // A answers B's response with a send, so A's session is up from 25 s.
       CHECK(p.a->receive(rmsg, o3, false, p.now).is_send());
       EXPECT_STEP(*p.a, at(t0, 49'999), "done");
       // Keepalives then follow every 25 s after the handshake: at 50 s, then at 75 s.
       EXPECT_STEP(*p.a, at(t0, 50'000), "keepalive");
       EXPECT_STEP(*p.a, at(t0, 74'999), "done");
       EXPECT_STEP(*p.a, at(t0, 75'000), "keepalive");
       return std::string();
     }},
    {"own_mapping_keepalive_after_25s_idle",
     [] {
       TunnelPair p;
       CHECK(p.handshake(*p.a, *p.b));
       const BootTime t0 = p.now;
       std::vector<uint8_t> out(2048);
       // Without own_mapping, 25 s of idleness sends nothing.
       CHECK(p.a->update_timers(out, at(t0, 25'000), false).is_done());
       // With own_mapping, the keepalive waits a full 25 s of idleness. One millisecond short
       // sends nothing; at 25 s it sends a 32-byte keepalive.
       CHECK(p.a->update_timers(out, at(t0, 24'999), true).is_done());
       auto r = p.a->update_timers(out, at(t0, 25'000), true);
       CHECK(r.is_send() && r.data.size() == 32);
       return std::string();
     }},
    {"connection_expires_after_540s_and_empties_queue",
     [] {
       TunnelPair p;
       CHECK(p.handshake(*p.a, *p.b));
       const BootTime t0 = p.now;
       p.a->queue_packet(ipv4_packet(40), p.now);
       EXPECT_STEP(*p.a, at(t0, 539'999), "done");
       CHECK(p.a->queue().size() == 1);
       // 540 s after the handshake, the connection expires and the queued packet is discarded.
       EXPECT_STEP(*p.a, at(t0, 540'000), "expired");
       CHECK(p.a->queue().empty());
       CHECK(std::holds_alternative<HandshakeExpired>(p.a->handshake_state()));
       // The expiry marks both the current and the previous handshake state as expired.
       CHECK(std::holds_alternative<HandshakeExpired>(p.a->previous_handshake_state()));
       EXPECT_STEP(*p.a, at(t0, 540'250), "expired");
       // A new initiation leaves the expired state and resets the timers.
       std::vector<uint8_t> out(2048);
       // No retry deadline was set, so an unforced initiation goes out right after the expiry.
       CHECK(p.a->send_handshake_initiation(out, at(t0, 541'000), {}).is_send());
       EXPECT_STEP(*p.a, at(t0, 541'250), "done");
       return std::string();
     }},
    {"retry_deadline_holds_refresh_rules",
     [] {
       TunnelPair p;
       CHECK(p.handshake(*p.a, *p.b));
       const BootTime t0 = p.now;
       p.now = at(t0, 1000);
       CHECK(send_data(p, *p.a, *p.b));
       CHECK(send_data(p, *p.b, *p.a));
       // A retry deadline at 200 s holds back the send refresh that would otherwise fire at 120 s,
       // so the step at 130 s sends nothing.
       timers_for_test(*p.a).retry_deadline = p.a->tunnel_clock(at(t0, 200'000));
       EXPECT_STEP(*p.a, at(t0, 130'000), "done");
       return std::string();
     }},
};

// The generated test names come from the case names, which gtest only accepts if they are built
// from letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TimerTable, ::testing::ValuesIn(kTimerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelTimers, DormancyBackoffSaturates) {
  struct Case {
    uint32_t expiries;
    int64_t seconds;
  };
  // Backoff grows from 180 s to 360 s, then stays at 450 s for every larger count, up to
  // UINT32_MAX.
  for (const auto& c : {Case{2, 180}, Case{3, 360}, Case{4, 450}, Case{5, 450}, Case{33, 450},
                        Case{64, 450}, Case{65, 450}, Case{UINT32_MAX, 450}}) {
    EXPECT_EQ(dormancy_backoff(c.expiries), std::chrono::seconds(c.seconds)) << c.expiries;
  }
}

}  // namespace
}  // namespace zq::tunnel
