// The simulated-time harness of the session engine: it plays the agent's executor. It keeps a
// simulated wall clock and monotonic clock that can be stepped apart (a suspend, a wall clock
// set back or forward), draws each step's entropy from a seeded generator (or forces the value
// of one draw), answers asks by per-kind rules with latencies, runs a simulated tunnel that
// reports handshake ages once a device has started, sends ticks at the agent's 1 to 5 s cadence
// and steps the engine by its wake and after times. It keeps every input and output and checks
// the engine's invariants after every step; a broken invariant goes to the failure sink (a test
// failure under GoogleTest, an abort in a fuzz target).
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "session/delays.h"
#include "session/engine.h"
#include "session/helpers.h"
#include "support/session_text.h"

namespace zq::session::testing {

// How the harness answers one ask kind.
struct AnswerRule {
  enum class Mode : uint8_t { At, Never } mode = Mode::At;
  uint64_t delay_ms = 0;  // after the step that issued it (0: the very next input)
  AnswerOutcome outcome;
};

// The simulated tunnel: once a device start is answered done, the first handshake completes
// after handshake_after_ms (none: never), and ticks report its age.
struct SimTunnel {
  std::optional<uint64_t> handshake_after_ms = 1000;
  std::optional<uint64_t> started_mono;
  std::optional<CarrierFacts> carrier;
  PqGate pq = PqGate::Off;
  std::optional<CarrierFacts::Mtu> mtu;
  std::optional<RouteSample> route;  // the agent's measurement of the current place, per tick
};

class SessionHarness {
 public:
  using Sink = std::function<void(const std::string&)>;

  explicit SessionHarness(uint64_t seed = 1, SessionPolicy policy = {}, Sink fail = nullptr)
      : engine_(policy), replay_policy_(std::move(policy)), rng_(seed), fail_(std::move(fail)) {
    // The agent answers block and apply_tun done at once; the rest is scripted by each test,
    // and starts unanswered.
    for (auto& r : rules_) r.mode = AnswerRule::Mode::Never;
    rules_[static_cast<size_t>(AskKind::Block)] = {AnswerRule::Mode::At, 0, {}};
    rules_[static_cast<size_t>(AskKind::ApplyTun)] = {AnswerRule::Mode::At, 0, {}};
  }

  // ---- clocks and script ---------------------------------------------------------------------
  int64_t wall() const { return wall_; }
  uint64_t mono() const { return mono_; }
  void set_wall(int64_t w) { wall_ = w; }
  void set_clocks(int64_t wall, uint64_t mono) {
    wall_ = wall;
    mono_ = mono;
  }
  AnswerRule& rule(AskKind k) { return rules_[static_cast<size_t>(k)]; }
  void answer_at_once(AskKind k, AnswerOutcome o = {}) { rule(k) = {AnswerRule::Mode::At, 0, o}; }
  void answer_after(AskKind k, uint64_t ms, AnswerOutcome o = {}) {
    rule(k) = {AnswerRule::Mode::At, ms, o};
  }
  void never_answer(AskKind k) { rule(k).mode = AnswerRule::Mode::Never; }
  SimTunnel& tunnel() { return tunnel_; }
  // The next step's draw k will be exactly value.
  void force_draw(uint64_t k, uint64_t value) { forced_entropy_ = step_draw_inverse(value, k); }
  // A decider standing in for the strategy's own, on this engine and on every replay of it.
  void set_decider(DeciderFn decider) {
    engine_.decider = decider;
    if (shadow_) shadow_->decider = decider;
  }
  // Whether an illegal_move note breaks an invariant (it does wherever the rules are followed).
  void allow_illegal_moves(bool allow) { allow_illegal_ = allow; }
  // For long runs: keep only about the newest `keep` log entries, and replay every step on a
  // second engine as it happens instead of replaying the whole log at the end.
  void long_run(size_t keep) {
    log_limit_ = keep;
    shadow_.emplace(replay_policy_);
    shadow_->decider = engine_.decider;
  }
  // Called after every step with its input and output (the run's own invariants).
  void on_step(std::function<void(const SessionInput&, const SessionOutput&)> f) {
    on_step_ = std::move(f);
  }
  // Sends a tick with the simulated tunnel's facts now, and the control plane's failure flag.
  SessionOutput tick(bool cp_failed = false) {
    SessionOutput out = step_raw(TickEvent{look(), cp_failed});
    deliver_due();
    return out;
  }

  // ---- stepping ------------------------------------------------------------------------------

  // Steps one event at the current clocks, then hands out the answers due at once. Returns the
  // output of the event's own step.
  SessionOutput step(SessionEvent ev) {
    SessionOutput out = step_raw(std::move(ev));
    deliver_due();
    return out;
  }

  // Moves both clocks forward by ms, delivering due answers and ticks on the way.
  void advance(uint64_t ms, bool ticks = true) {
    uint64_t end = mono_ + ms;
    uint64_t same_time_steps = 0, last_mono = mono_;
    while (true) {
      // An engine that keeps asking to be stepped now without moving on would spin the agent.
      same_time_steps = mono_ == last_mono ? same_time_steps + 1 : 0;
      last_mono = mono_;
      if (same_time_steps > 100) {
        fail("the engine asks to be stepped again at once without end:\n" +
             output_text(log_.back().out));
        return;
      }
      uint64_t next = end;
      if (ticks) next = std::min(next, next_tick_);
      for (const auto& p : pending_) next = std::min(next, p.due);
      if (auto a = last_after_) next = std::min(next, after_base_ + *a);
      if (last_wake_ && *last_wake_ > wall_) {
        uint64_t d = static_cast<uint64_t>(*last_wake_ - wall_);
        next = std::min(next, mono_ + d);
      }
      if (next < mono_) next = mono_;
      move_clocks(next - mono_);
      bool stepped = deliver_due();
      if (ticks && mono_ >= next_tick_) {
        step_raw(TickEvent{look(), false});
        deliver_due();
        next_tick_ = mono_ + 1000 + rng_() % 4001;
        stepped = true;
      }
      if (!stepped && ((last_after_ && mono_ >= after_base_ + *last_after_) ||
                       (last_wake_ && wall_ >= *last_wake_))) {
        // The agent steps the engine by its wake or after time even without news.
        step_raw(WakeEvent{});
        deliver_due();
      }
      if (mono_ >= end) break;
    }
  }

  // The host sleeps: a suspend event, both clocks move (the monotonic one counts sleep), then a
  // wake event.
  void suspend_for(uint64_t ms) {
    step(SuspendEvent{});
    move_clocks(ms);
    step(WakeEvent{});
  }

  // Answers an ask by hand.
  SessionOutput answer(uint32_t id, AnswerOutcome o = {}) {
    return step(AnswerEvent{id, std::move(o)});
  }

  // ---- what happened ---------------------------------------------------------------------------
  SessionEngine& engine() { return engine_; }
  struct Entry {
    SessionInput in;
    SessionOutput out;
  };
  const std::vector<Entry>& log() const { return log_; }
  // Every note text since the given log index.
  std::vector<std::string> notes_since(size_t from = 0) const {
    std::vector<std::string> t;
    for (size_t i = from; i < log_.size(); ++i) {
      for (const auto& n : log_[i].out.notes) t.push_back(note_text(n));
    }
    return t;
  }
  std::vector<SessionEffect> effects_since(size_t from = 0) const {
    std::vector<SessionEffect> fx;
    for (size_t i = from; i < log_.size(); ++i) {
      for (const auto& f : log_[i].out.effects) fx.push_back(f);
    }
    return fx;
  }
  // The newest ask effect of a kind, if any.
  std::optional<SessionEffect> last_ask(AskKind k) const {
    for (size_t i = log_.size(); i-- > 0;) {
      const auto& fx = log_[i].out.effects;
      for (size_t j = fx.size(); j-- > 0;) {
        if (fx[j].kind == static_cast<EffectKind>(k)) return fx[j];
      }
    }
    return std::nullopt;
  }
  const StatusSnapshot& status() const { return engine_.published; }

  // Replays every input on a fresh engine and checks that the outputs are byte-identical.
  void check_replay() {
    if (shadow_) return;  // a long run replays as it goes
    SessionEngine fresh(replay_policy_);
    fresh.decider = engine_.decider;
    for (size_t i = 0; i < log_.size(); ++i) {
      SessionOutput again = session_step(fresh, log_[i].in);
      if (output_text(again) != output_text(log_[i].out)) {
        fail("replay differs at step " + std::to_string(i) + ":\n" + output_text(again) +
             "--- was ---\n" + output_text(log_[i].out));
        return;
      }
    }
  }

 private:
  struct Pending {
    uint64_t due;
    uint32_t id;
    AnswerOutcome outcome;
  };
  struct Issued {
    uint32_t id;
    AskKind kind;
    uint64_t clock;
  };

  void fail(const std::string& what) {
    if (fail_) {
      fail_(what);
    } else {
      // The last steps, so that a fuzzer's finding can be read without a debugger.
      size_t from = log_.size() > 12 ? log_.size() - 12 : 0;
      for (size_t i = from; i < log_.size(); ++i) {
        std::fprintf(stderr, "step %zu: event %zu at wall %lld mono %llu\n%s", i,
                     log_[i].in.event.index(), static_cast<long long>(log_[i].in.wall_ms),
                     static_cast<unsigned long long>(log_[i].in.mono_ms),
                     output_text(log_[i].out).c_str());
      }
      std::fprintf(stderr, "session harness: %s\n", what.c_str());
      std::abort();
    }
  }

  void move_clocks(uint64_t ms) {
    mono_ += ms;
    wall_ =
        wall_ > INT64_MAX - static_cast<int64_t>(ms) ? INT64_MAX : wall_ + static_cast<int64_t>(ms);
  }

  Look look() const {
    Look l;
    if (tunnel_.started_mono && tunnel_.handshake_after_ms) {
      uint64_t hs = *tunnel_.started_mono + *tunnel_.handshake_after_ms;
      if (mono_ >= hs) l.handshake_age_ms = mono_ - hs;
    }
    l.qlink = tunnel_.carrier;
    l.pq = tunnel_.pq;
    l.mtu = tunnel_.mtu;
    l.route = tunnel_.route;
    return l;
  }

  bool deliver_due() {
    bool any = false;
    while (true) {
      auto it = std::min_element(pending_.begin(), pending_.end(),
                                 [](const Pending& a, const Pending& b) { return a.due < b.due; });
      if (it == pending_.end() || it->due > mono_) break;
      Pending p = *it;
      pending_.erase(it);
      step_raw(AnswerEvent{p.id, p.outcome});
      any = true;
    }
    return any;
  }

  const SessionOutput& step_raw(SessionEvent ev) {
    SessionInput in;
    in.event = std::move(ev);
    in.wall_ms = wall_;
    in.mono_ms = mono_;
    in.entropy = forced_entropy_ ? *forced_entropy_ : rng_();
    forced_entropy_.reset();
    std::optional<Ask> main_before = engine_.main_ask, side_before = engine_.side_ask;
    SessionOutput out = session_step(engine_, in);
    check(in, out, main_before, side_before);
    last_after_ = out.after;
    after_base_ = mono_;
    last_wake_ = out.wake;
    if (shadow_) {
      SessionOutput again = session_step(*shadow_, in);
      if (!same_output(again, out)) {
        fail("replay differs:\n" + output_text(again) + "--- was ---\n" + output_text(out));
      }
    }
    if (on_step_) on_step_(in, out);
    if (log_limit_ && log_.size() >= 2 * log_limit_) {
      log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(log_limit_));
    }
    log_.push_back({std::move(in), std::move(out)});
    return log_.back().out;
  }

  static bool same_output(const SessionOutput& a, const SessionOutput& b) {
    if (a.wake != b.wake || a.after != b.after || a.effects != b.effects || a.notes != b.notes ||
        a.status.has_value() != b.status.has_value()) {
      return false;
    }
    return !a.status ||
           (snapshot_equal(*a.status, *b.status) && a.status->version == b.status->version);
  }

  void check(const SessionInput& in, const SessionOutput& out, const std::optional<Ask>& main,
             const std::optional<Ask>& side) {
    const auto* ans = std::get_if<AnswerEvent>(&in.event);
    int n_main = 0, n_side = 0, r_main = 0, r_side = 0;
    if (ans && main && ans->id == main->id) ++r_main;
    if (ans && side && ans->id == side->id) ++r_side;
    for (const auto& n : out.notes) {
      if (n.kind == NoteKind::AskTimeout) (n.a <= 5 ? r_main : r_side)++;
      if (n.kind == NoteKind::Retired) (n.a <= 5 ? r_main : r_side)++;
      if (n.kind == NoteKind::IllegalMove && !allow_illegal_) fail(note_text(n));
    }
    for (const auto& fx : out.effects) {
      auto k = static_cast<uint8_t>(fx.kind);
      if (k > 8) continue;
      if (fx.id != last_id_ + 1) {
        fail("ask id " + std::to_string(fx.id) + " after " + std::to_string(last_id_));
      }
      last_id_ = fx.id;
      (k <= 5 ? n_main : n_side)++;
      issued_.push_back({fx.id, static_cast<AskKind>(k), engine_.clk.clock});
      const AnswerRule& r = rules_[k];
      if (r.mode == AnswerRule::Mode::At)
        pending_.push_back({mono_ + r.delay_ms, fx.id, r.outcome});
      if (static_cast<AskKind>(k) == AskKind::StartDevice) start_ids_.push_back(fx.id);
    }
    int a_main = engine_.main_ask ? 1 : 0, a_side = engine_.side_ask ? 1 : 0;
    if ((main ? 1 : 0) + n_main - r_main != a_main || (side ? 1 : 0) + n_side - r_side != a_side) {
      fail("an ask slot held two asks or lost one");
    }
    for (const auto* slot : {&engine_.main_ask, &engine_.side_ask}) {
      if (*slot && engine_.clk.clock - (*slot)->issued_at >= ask_budget_ms((*slot)->kind)) {
        fail("an ask outlived its budget");
      }
    }
    if (out.status) {
      if (out.status->version != last_version_ + 1) fail("snapshot version did not grow by one");
      last_version_ = out.status->version;
    }
    // The simulated tunnel starts when a start_device ask is answered done or plain.
    if (ans &&
        (ans->outcome.kind == OutcomeKind::Done || ans->outcome.kind == OutcomeKind::Plain) &&
        std::find(start_ids_.begin(), start_ids_.end(), ans->id) != start_ids_.end() &&
        engine_.device_running) {
      tunnel_.started_mono = mono_;
    }
    if (std::holds_alternative<StartEvent>(in.event) || ans)
      next_tick_ = std::max(next_tick_, mono_);
  }

  SessionEngine engine_;
  SessionPolicy replay_policy_;
  std::mt19937_64 rng_;
  Sink fail_;
  int64_t wall_ = 1'800'000'000'000;
  uint64_t mono_ = 1'000'000;
  uint64_t next_tick_ = 1'000'000 + 1000;
  std::array<AnswerRule, kAskKindCount> rules_{};
  SimTunnel tunnel_;
  std::optional<uint64_t> forced_entropy_;
  bool allow_illegal_ = false;
  std::vector<Pending> pending_;
  std::vector<Issued> issued_;
  std::vector<uint32_t> start_ids_;
  std::vector<Entry> log_;
  uint32_t last_id_ = 0;
  uint64_t last_version_ = 0;
  std::optional<uint32_t> last_after_;
  uint64_t after_base_ = 0;
  std::optional<int64_t> last_wake_;
  size_t log_limit_ = 0;
  std::optional<SessionEngine> shadow_;
  std::function<void(const SessionInput&, const SessionOutput&)> on_step_;
};

}  // namespace zq::session::testing
