// zq-fuzz: session
// Input sequences decoded from bytes, stepped through the session engine by the simulated-time
// harness: no crash, no abort, and the harness's invariants hold on every step (ask ids grow by
// one, a slot never holds two asks, no ask outlives its budget, snapshot versions grow by one,
// no refused status move) and a replay on a fresh engine gives the same outputs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/session_harness.h"

namespace {

using namespace zq::session;

struct InputBytes {
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint32_t u32() { return u8() | (u8() << 8) | (u8() << 16) | (uint32_t{u8()} << 24); }
  bool coin() { return u8() & 1; }
};

std::optional<std::string> place(InputBytes& b) {
  static const char* kPlaces[] = {"de-fra", "nl-ams", "", "Bad Id", "x"};
  uint8_t v = b.u8() % 6;
  if (v == 5) return std::nullopt;
  return std::string(kPlaces[v]);
}

ReasonCode code(InputBytes& b) {
  uint8_t v = b.u8();
  return v >= zq::service::kReasonCodeCount ? ReasonCode::None : static_cast<ReasonCode>(v);
}

AnswerOutcome outcome(InputBytes& b) {
  AnswerOutcome o;
  o.kind = static_cast<OutcomeKind>(b.u8() % 8);
  o.code = code(b);
  o.expires_at = static_cast<int32_t>(b.u32());
  o.install = static_cast<Install>(b.u8() % 3);
  o.on_carrier = b.coin();
  o.qlink = b.coin();
  o.pq_wanted = b.coin();
  if (b.coin()) o.retry_after_ms = b.u32();
  o.from = static_cast<RefusedFrom>(b.u8() % 2);
  o.holds_path = b.coin();
  return o;
}

SessionEvent draw_event(InputBytes& b, const SessionEngine& e) {
  switch (b.u8() % 15) {
    case 0: {
      StartEvent s;
      s.intent = static_cast<StartIntent>(b.u8() % 3);
      s.choice.chosen = place(b);
      s.settings.kill_switch = b.coin();
      s.boot = b.coin() ? "0123456789abcdef" : std::string(70, 'z');
      if (b.coin()) {
        SessionRecord r;
        r.want = b.coin();
        if (b.coin()) r.halt = RecordHalt{code(b), b.u32(), 0, b.coin()};
        if (b.coin()) r.strike = RecordStrike{code(b), b.u32()};
        s.record = r;
      }
      if (b.coin()) {
        LocationRequest r;
        r.location = place(b);
        s.handed = r;
      }
      return s;
    }
    case 1: {
      StopEvent s;
      s.by = static_cast<StopBy>(b.u8() % 5);
      if (b.coin()) s.until = static_cast<int64_t>(b.u32()) * 1000 + 1'800'000'000'000;
      return s;
    }
    case 2: {
      TickEvent t;
      if (b.coin()) t.look.handshake_age_ms = b.u32();
      t.cp_failed = b.coin();
      return t;
    }
    case 3:
      return UnderlayEvent{b.coin()};
    case 4:
      return PathChangedEvent{};
    case 5:
      return DnsBackEvent{};
    case 6:
      return SuspendEvent{};
    case 7:
      return WakeEvent{};
    case 8: {
      // Mostly ids that are or were just in flight, sometimes any.
      uint8_t back = b.u8();
      uint32_t id = back >= 200 ? b.u32() : e.ask_counter - (back % 3);
      return AnswerEvent{id, outcome(b)};
    }
    case 9: {
      SetChoiceEvent s;
      s.choice.chosen = place(b);
      s.settings.kill_switch = b.coin();
      return s;
    }
    case 10:
      return RecheckEvent{};
    case 11:
      return SmartAtEvent{place(b).value_or("")};
    case 12:
      return MeEvent{static_cast<Tier>(b.u8() % 3), b.coin()};
    case 13: {
      CatalogEvent c;
      c.ok = b.coin();
      c.err = code(b);
      if (b.coin()) {
        c.doc = std::string(R"({"generated_at":1,"expires_at":2,"locations":[)") +
                R"({"id":"de-fra","min_tier":"free","status":")" + (b.coin() ? "live" : "x") +
                R"(","country":"DE"},{"id":"nl-ams","min_tier":"pro","status":"live",)" +
                R"("country":"NL"}]})";
      }
      if (b.coin()) c.placement_cc = "DE";
      return c;
    }
    default:
      return PushEvent{b.coin(), code(b)};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputBytes b{data, size};
  SessionPolicy policy;
  policy.notify = b.coin();
  policy.block_while_idle = b.coin();
  zq::session::testing::SessionHarness h(b.u32(), policy);
  for (int steps = 0; b.n > 0 && steps < 400; ++steps) {
    switch (b.u8() % 8) {
      case 0:  // both clocks move
        h.advance(b.u32() % 200'000, b.coin());
        break;
      case 1: {  // the wall clock is set back or forward
        int64_t d = static_cast<int32_t>(b.u32());
        h.set_wall(h.wall() + d * 100);
        break;
      }
      case 2:
        h.suspend_for(b.u32() % 10'000'000);
        break;
      default:
        h.step(draw_event(b, h.engine()));
        break;
    }
  }
  h.check_replay();
  return 0;
}
