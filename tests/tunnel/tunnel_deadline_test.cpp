// The timer step's next deadline. Each scenario runs twice from the same seeds: once stepping
// every tunnel every 250 ms as a device does, once stepping a tunnel only on the first 250 ms
// tick at or after its deadline. Everything either run puts on the wire, and every connection
// expiry, must be the same bytes at the same tick: a deadline later than the rule it mirrors
// shows up as a message missing or late.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tunnel/tunnel.h"
#include "tunnel_test_util.h"

namespace zq::tunnel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ipv4_packet;
using testing::key_pair;
using testing::KeyPair;
using testing::make_config;
using testing::Options;
using testing::seeded_random;

constexpr Nanos kTick = milliseconds(250);

struct Side {
  Options options;
  uint16_t persistent_keepalive = 0;
  bool own_mapping = false;
};

// What the scenario does at one tick, before the timer steps: `send(from, size)` seals a data
// packet of `from` (0 is A, 1 is B) and puts it on the wire.
struct Script {
  std::function<void(int64_t tick, const std::function<void(int)>& send)> at_tick;
  // Whether a message of `size` bytes from `from` sent at `tick` is lost; `n` counts from 0 the
  // messages of its direction on its side of 300 bytes (post-quantum fragments are above).
  std::function<bool(int from, int64_t tick, size_t size, uint64_t n)> lost;
};

struct RunResult {
  std::vector<std::string> trace;
  uint64_t steps = 0;
};

class Run {
 public:
  Run(const Side& a, const Side& b, bool jump) : jump_(jump) {
    const KeyPair ka = key_pair(1), kb = key_pair(2);
    TunnelConfig ca = make_config(ka, kb.pub, 1, a.options, start_);
    TunnelConfig cb = make_config(kb, ka.pub, 2, b.options, start_);
    ca.persistent_keepalive = a.persistent_keepalive;
    cb.persistent_keepalive = b.persistent_keepalive;
    t_[0] = std::make_unique<Tunnel>(ca, seeded_random(11));
    t_[1] = std::make_unique<Tunnel>(cb, seeded_random(22));
    t_[0]->set_pq_mode(a.options.pq);
    t_[1]->set_pq_mode(b.options.pq);
    own_mapping_[0] = a.own_mapping;
    own_mapping_[1] = b.own_mapping;
  }

  RunResult run(const Script& script, int64_t ticks) {
    for (int64_t k = 0; k < ticks; ++k) {
      tick_ = k;
      now_ = start_ + kTick * k;
      script.at_tick(k, [&](int from) { seal(from); });
      for (int side = 0; side < 2; ++side) step(side);
    }
    return std::move(result_);
  }

  void set_lost(const std::function<bool(int, int64_t, size_t, uint64_t)>* lost) { lost_ = lost; }

 private:
  void step(int side) {
    Tunnel& t = *t_[side];
    if (jump_) {
      const auto deadline = t.next_deadline(now_, own_mapping_[side]);
      if (!deadline || *deadline > now_) return;
    }
    ++result_.steps;
    // A tunnel without a handshake repeats the expiry on every step; only the first counts.
    const bool had_handshake = !std::holds_alternative<HandshakeExpired>(t.handshake_state());
    std::vector<uint8_t> out(2048);
    auto r = t.update_timers(out, now_, own_mapping_[side]);
    if (r.is_error() && had_handshake) record(side, std::string(debug_name(r.error)));
    if (r.is_send()) wire(side, {r.data.begin(), r.data.end()});
  }

  void seal(int from) {
    std::vector<uint8_t> out(2048);
    auto r = t_[from]->encapsulate(ipv4_packet(80, static_cast<uint8_t>(from + 1)), out, now_);
    if (r.is_send()) wire(from, {r.data.begin(), r.data.end()});
  }

  // Puts a message on the wire; the peer takes it at once and anything it answers goes back.
  void wire(int from, std::vector<uint8_t> msg) {
    if (++depth_ > 64) {
      ADD_FAILURE() << "messages bounce without end";
      return;
    }
    std::string line = "t=" + std::to_string(tick_) + " " + "AB"[from] + ">";
    char hex[3];
    for (uint8_t byte : msg) {
      std::snprintf(hex, sizeof hex, "%02x", byte);
      line += hex;
    }
    const uint64_t n = sent_[from][msg.size() > 300]++;
    const bool lost = lost_ && *lost_ && (*lost_)(from, tick_, msg.size(), n);
    result_.trace.push_back(line + (lost ? " lost" : ""));
    if (!lost) {
      const int to = 1 - from;
      std::vector<uint8_t> out(2048);
      auto r = t_[to]->receive(msg, out, false, now_);
      if (r.is_send()) wire(to, {r.data.begin(), r.data.end()});
      drain(to);
      drain(from);
    }
    --depth_;
  }

  void drain(int side) {
    for (;;) {
      std::vector<uint8_t> out(2048);
      auto r = t_[side]->send_queued_packet(out, now_);
      if (!r.is_send()) return;
      wire(side, {r.data.begin(), r.data.end()});
    }
  }

  void record(int side, const std::string& what) {
    result_.trace.push_back("t=" + std::to_string(tick_) + " " + "AB"[side] + " " + what);
  }

  const BootTime start_ = BootTime::from_s(1000);
  bool jump_;
  std::unique_ptr<Tunnel> t_[2];
  bool own_mapping_[2] = {false, false};
  uint64_t sent_[2][2] = {{0, 0}, {0, 0}};
  int64_t tick_ = 0;
  BootTime now_{};
  int depth_ = 0;
  const std::function<bool(int, int64_t, size_t, uint64_t)>* lost_ = nullptr;
  RunResult result_;
};

RunResult run_scenario(const Side& a, const Side& b, const Script& script, int64_t ticks,
                       bool jump) {
  Run run(a, b, jump);
  run.set_lost(&script.lost);
  return run.run(script, ticks);
}

int64_t ticks_of(int64_t seconds_) { return seconds_ * 4; }

struct Scenario {
  const char* name;
  Side a, b;
  Script script;
  int64_t seconds;
};

std::vector<Scenario> scenarios() {
  std::vector<Scenario> s;
  // Steady traffic both ways, then silence: rekeys on send and receive, keepalives, session
  // and connection expiry.
  s.push_back({"traffic_then_silence",
               {},
               {},
               {[](int64_t k, const auto& send) {
                  if (k < ticks_of(400) && k % 4 == 0) send(0);
                  if (k < ticks_of(300) && k % 20 == 0) send(1);
                },
                nullptr},
               1200});
  // The first answers are lost: handshake retries with jitter until one gets through.
  s.push_back(
      {"lost_responses",
       {},
       {},
       {[](int64_t k, const auto& send) {
          if (k % 8 == 0 && k < ticks_of(60)) send(0);
        },
        [](int from, int64_t k, size_t, uint64_t) { return from == 1 && k < ticks_of(17); }},
       300});
  // The peer goes away for good: the attempt ends at 90 s, the dormancy back-off follows, and
  // a packet now and then starts a new attempt.
  s.push_back(
      {"peer_gone",
       {},
       {},
       {[](int64_t k, const auto& send) {
          if (k < ticks_of(10) && k % 4 == 0) send(0);
          if (k % ticks_of(100) == 7) send(0);
        },
        [](int from, int64_t k, size_t, uint64_t) { return from == 0 && k > ticks_of(10); }},
       1500});
  // B answers only: the responder's rekeys on an aging and on a half-open session.
  s.push_back({"responder_rekeys",
               {},
               {},
               {[](int64_t k, const auto& send) {
                  if (k == 0) send(0);
                  if (k > 2 && k < ticks_of(250) && k % 6 == 0) send(1);
                },
                [](int from, int64_t k, size_t, uint64_t) {
                  return from == 0 && k > ticks_of(140) && k < ticks_of(200);
                }},
               400});
  // Persistent keepalives on one side and the own-mapping keepalive on the other.
  Side pk;
  pk.persistent_keepalive = 25;
  Side mapping;
  mapping.own_mapping = true;
  s.push_back({"persistent_and_mapping_keepalives",
               pk,
               mapping,
               {[](int64_t k, const auto& send) {
                  if (k == 0) send(0);
                  if (k == ticks_of(30)) send(1);
                },
                nullptr},
               400});
  // The post-quantum exchange with one of the offer's fragments lost.
  Side require, respond;
  require.options.pq = PqMode::Require;
  respond.options.pq = PqMode::Respond;
  respond.options.obfuscation = ObfuscationMode::Auto;
  s.push_back({"pq_fragment_lost",
               require,
               respond,
               {[](int64_t k, const auto& send) {
                  if (k % 8 == 0 && k < ticks_of(120)) send(0);
                },
                [](int from, int64_t, size_t size, uint64_t n) {
                  return from == 0 && size > 300 && n == 1;
                }},
               300});
  return s;
}

TEST(TunnelDeadline, SteppingOnlyAtTheDeadlineChangesNothingOnTheWire) {
  for (const Scenario& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    const RunResult every_tick = run_scenario(sc.a, sc.b, sc.script, ticks_of(sc.seconds), false);
    const RunResult at_deadline = run_scenario(sc.a, sc.b, sc.script, ticks_of(sc.seconds), true);
    ASSERT_FALSE(every_tick.trace.empty());
    const size_t n = std::min(every_tick.trace.size(), at_deadline.trace.size());
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(every_tick.trace[i], at_deadline.trace[i]) << "first difference at line " << i;
    ASSERT_EQ(every_tick.trace.size(), at_deadline.trace.size());
    // The point of the deadline: long quiet stretches cost one step, not one per tick.
    EXPECT_LT(at_deadline.steps * 4, every_tick.steps) << at_deadline.steps;
  }
}

// Exact deadlines of a few plain states.
TEST(TunnelDeadline, PlainStates) {
  testing::TunnelPair p;
  // A fresh tunnel expires its connection after 540 s of nothing.
  EXPECT_EQ(p.a->next_deadline(p.now), p.now + seconds(540));

  // An initiation in flight: the retry 5 s plus the drawn jitter after it left.
  auto init = p.initiation(*p.a);
  ASSERT_FALSE(init.empty());
  const BootTime sent = p.now;
  const auto retry = sent + seconds(5) + milliseconds(p.a->timers().jitter_ms);
  EXPECT_EQ(p.a->next_deadline(p.now), retry);
  EXPECT_EQ(p.a->next_deadline(retry - Nanos(1)), retry);
  // Past it, the step at hand acts.
  EXPECT_EQ(p.a->next_deadline(retry + seconds(1)), retry + seconds(1));

  // A completed handshake and one data packet from A: B owes a keepalive 10 s after its last
  // send; A, whose data got no answer, retries the handshake 15 s after it last heard from B.
  testing::TunnelPair q;
  ASSERT_TRUE(q.handshake(*q.a, *q.b));
  const BootTime established = q.now;
  q.advance_ms(1000);
  std::vector<uint8_t> out(2048), back(2048);
  auto r = q.a->encapsulate(ipv4_packet(60), out, q.now);
  ASSERT_TRUE(r.is_send());
  std::vector<uint8_t> msg(r.data.begin(), r.data.end());
  ASSERT_EQ(q.b->receive(msg, back, false, q.now).kind, TunnelResult::Kind::DeliverIpv4);
  EXPECT_EQ(q.b->next_deadline(q.now), established + seconds(10));
  EXPECT_EQ(q.a->next_deadline(q.now), established + seconds(15));
  // The keepalive, taken at its deadline, moves B's deadline on.
  const BootTime keepalive_at = established + seconds(10);
  r = q.b->update_timers(out, keepalive_at);
  ASSERT_TRUE(r.is_send());
  EXPECT_EQ(r.data.size(), 32u);
  // The responder's rekey rules look again 120 s into the session.
  EXPECT_EQ(q.b->next_deadline(keepalive_at), established + seconds(120));
}

}  // namespace
}  // namespace zq::tunnel
