// A week of simulated time for the session engine, chosen by seed: sessions of a few hours'
// expiry that renew and swap, roams, underlay outages, carrier deaths, post-quantum stalls,
// refusals (some halting), control-plane failures, kill-switch changes, stops and starts. One
// call of next() plays one action; the long-run tests and the step benchmark share it.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/session_harness.h"

namespace zq::session::testing {

class SessionWeek {
 public:
  static constexpr int64_t kDayMs = 86'400'000;

  SessionWeek(SessionHarness& w, uint64_t seed, int64_t days = 7)
      : w_(w), rng_(seed), end_(w.wall() + days * kDayMs) {
    w_.answer_after(AskKind::Teardown, 300);
    w_.answer_after(AskKind::StartDevice, 300);
    w_.answer_after(AskKind::SetDevice, 100);
    w_.answer_after(AskKind::MintSpare, 500);
    w_.answer_after(AskKind::Replan, 100);
    w_.tunnel().handshake_after_ms = 800;
    connect_ok();
    w_.step(catalog());
    w_.step(MeEvent{rng_() % 2 ? Tier::Pro : Tier::Free, rng_() % 2 == 0});
    w_.step(start());
  }

  bool done() const { return w_.wall() >= end_; }

  // One action of the week, then the time it leaves to pass.
  void next() {
    switch (rng_() % 20) {
      case 0:
        w_.step(PathChangedEvent{});
        break;
      case 1: {  // an uplink outage
        w_.step(UnderlayEvent{false});
        w_.advance(10'000 + rng_() % 300'000);
        w_.step(UnderlayEvent{true});
        break;
      }
      case 2: {  // the carrier reports the path dead for a while
        CarrierFacts f;
        f.dead = CarrierFacts::Dead{rng_() % 2 == 0};
        w_.tunnel().carrier = f;
        w_.advance(2000 + rng_() % 20'000);
        w_.tunnel().carrier.reset();
        break;
      }
      case 3: {  // sessions that want the post-quantum exchange, which stalls for a while
        pq_wanted_ = rng_() % 2 == 0;
        connect_ok();
        w_.tunnel().pq = PqGate::Pending;
        w_.advance(rng_() % 400'000);
        w_.tunnel().pq = PqGate::Open;
        break;
      }
      case 4: {  // refusals for a while, some of them halting
        static constexpr ReasonCode kCodes[] = {
            ReasonCode::CpRateLimited, ReasonCode::CpInternal, ReasonCode::CpUnreachable,
            ReasonCode::CpDataCapReached, ReasonCode::CpNoCandidate};
        AnswerOutcome o;
        o.kind = OutcomeKind::Refused;
        o.code = kCodes[rng_() % 5];
        if (rng_() % 2) o.retry_after_ms = static_cast<uint32_t>(rng_() % 60'000);
        w_.answer_after(AskKind::Connect, 800, o);
        w_.advance(rng_() % 1'800'000);
        connect_ok();
        break;
      }
      case 5:  // the control plane fails on a few ticks in a row
        for (uint64_t i = 0, n = 1 + rng_() % 4; i < n; ++i) {
          w_.advance(1000 + rng_() % 4000, false);
          w_.tick(true);
        }
        break;
      case 6:  // the owner changes the kill switch (same place)
        w_.step(choice(rng_() % 2 == 0));
        break;
      case 7:  // the handshake stops coming for a while
        w_.tunnel().handshake_after_ms.reset();
        w_.advance(rng_() % 60'000);
        w_.tunnel().handshake_after_ms = 800;
        w_.tunnel().started_mono = w_.mono();
        break;
      case 8:
        w_.step(StopEvent{rng_() % 2 ? StopBy::User : StopBy::Os, std::nullopt});
        w_.advance(rng_() % 600'000);
        w_.step(start());
        break;
      case 9: {  // carrier verdicts on the current road
        CarrierFacts f;
        f.carrying = rng_() % 2 == 0;
        static constexpr ReasonCode kLatched[] = {ReasonCode::NetWorking, ReasonCode::NetDegraded,
                                                  ReasonCode::NetBlockedAfterHandshake};
        ReasonCode l = kLatched[rng_() % 3];
        f.verdict = CarrierFacts::Verdict{l, l, rng_() % 4 == 0};
        w_.tunnel().carrier = f;
        w_.advance(rng_() % 90'000);
        w_.tunnel().carrier.reset();
        break;
      }
      case 10: {  // a spare ticket refused for a while
        AnswerOutcome o;
        o.kind = OutcomeKind::Refused;
        o.code = rng_() % 2 ? ReasonCode::CpRateLimited : ReasonCode::CpQuotaExceeded;
        w_.answer_after(AskKind::MintSpare, 500, o);
        w_.advance(rng_() % 3'600'000);
        w_.answer_after(AskKind::MintSpare, 500);
        break;
      }
      default:
        break;
    }
    // A session that ended (a halt, a hold) is started again by its owner now and then.
    SessionPhase p = w_.engine().phase;
    if ((p == SessionPhase::Ended || p == SessionPhase::Idle) && rng_() % 4 == 0) {
      w_.step(start());
    }
    connect_ok_expiry();
    w_.advance(10'000 + rng_() % 1'800'000);
  }

 private:
  CatalogEvent catalog() {
    CatalogEvent c;
    c.ok = true;
    c.doc = R"({"generated_at":1,"expires_at":4000000000,"locations":[)"
            R"({"id":"de-fra","min_tier":"free","status":"live","country":"DE","load":0.2,)"
            R"("transports":["transit"]},)"
            R"({"id":"nl-ams","min_tier":"free","status":"live","country":"NL","load":0.3},)"
            R"({"id":"fr-par","min_tier":"free","status":"live","country":"FR","load":0.4}]})";
    return c;
  }
  StartEvent start() {
    StartEvent s;
    s.intent = StartIntent::User;
    if (rng_() % 2) s.choice.chosen = std::string("de-fra");
    s.settings.kill_switch = rng_() % 2 == 0;
    s.settings.hops = "1";
    s.memory = "e2;c:g@20000";
    s.boot = "0123456789abcdef";
    return s;
  }
  SetChoiceEvent choice(bool kill_switch) {
    SetChoiceEvent m;
    m.choice.chosen = w_.engine().choice.chosen;
    m.settings.kill_switch = kill_switch;
    m.settings.hops = "1";
    return m;
  }
  // Sessions expire one to six hours after they are connected.
  void connect_ok() {
    AnswerOutcome o;
    o.kind = OutcomeKind::Connected;
    o.install = Install::Acked;
    o.expires_at = w_.wall() + 3'600'000 + static_cast<int64_t>(rng_() % 18'000'000);
    o.pq_wanted = pq_wanted_;
    w_.answer_after(AskKind::Connect, 800, o);
  }
  // A connect rule's expiry is fixed when it is set: move it on as the week goes.
  void connect_ok_expiry() {
    const AnswerRule& r = w_.rule(AskKind::Connect);
    if (r.outcome.kind == OutcomeKind::Connected && r.outcome.expires_at < w_.wall() + 3'600'000) {
      connect_ok();
    }
  }

  SessionHarness& w_;
  std::mt19937_64 rng_;
  int64_t end_;
  bool pq_wanted_ = false;
};

}  // namespace zq::session::testing
