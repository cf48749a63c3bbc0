/*
 * Pure steps of the session world's tick: tunnel facts turned into the engine's Look, device bytes
 * counted against a data budget, storms of pushed reasons spotted, spare ticket issue planned,
 * trouble verdicts smoothed, probes rate-limited and port-rotation settings written. Each stateful
 * step keeps its state in a small struct the caller owns (BudgetWatch, PushStorm, TroubleHold,
 * ProbeGate) and passes back in on every call, so the caller decides when that state resets. Only
 * note_budget_low takes a lock, the status record's mutex.
 */
#include "agent/world.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "agent/exec.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/saturating.h"

namespace zq::agent {

using service::ReasonCode;

// No word gives 1 and an unknown word 3; tick_look turns any code above 5 back into that same 3.
uint8_t pq_state_code(std::optional<std::string_view> word) {
  if (!word) return 1;
  if (*word == "off") return 0;
  if (*word == "on" || *word == "open") return 2;
  if (*word == "failed") return 4;
  if (*word == "unsupported") return 5;
  return 3;
}

session::Look tick_look(const TunnelFacts& f) {
  session::Look look;
  look.handshake_age_ms = f.handshake_age_ms;
  const auto pq = static_cast<session::PqGate>(f.pq_code <= 5 ? f.pq_code : 3);
  look.pq = pq;
  // An Mtu is attached only when the ladder limit or the probe size is set; otherwise look.mtu
  // stays empty.
  if (f.ladder_limit || f.mtu_probe_size) {
    session::CarrierFacts::Mtu mtu;
    mtu.limited_to = f.ladder_limit;
    mtu.ladder_high = f.mtu_probe_size;
    look.mtu = mtu;
  }
  look.route = f.road;
  look.demand = f.traffic_sent;
  // Without carrier facts the Look ends here, with no qlink part.
  if (!f.carrier) return look;
  session::CarrierFacts q;
  q.carrying = f.carrier->carrying;
  q.exhausted = f.carrier->exhausted;
  q.idle = f.carrier->idle;
  q.recovered = f.carrier->recovered;
  if (f.carrier->dead_at_handshake)
    q.dead = session::CarrierFacts::Dead{*f.carrier->dead_at_handshake};
  q.pq = pq;
  // A verdict is attached when either reason is set or a liveness probe is pending.
  if (f.raw_reason != ReasonCode::None || f.held_reason != ReasonCode::None || f.liveness_probe) {
    q.verdict = session::CarrierFacts::Verdict{f.raw_reason, f.held_reason, f.liveness_probe};
  }
  if (f.budget_pressure || f.budget_exhausted) {
    session::CarrierFacts::Allowance a;
    a.pressure = f.budget_pressure;
    // Exhaustion is reported twice, as the allowance's cut and as the halt, both with code 42.
    if (f.budget_exhausted) a.cut = ReasonCode(42);
    q.allowance = a;
  }
  if (f.budget_exhausted) q.halt = ReasonCode(42);
  look.qlink = q;
  return look;
}

void fold_road_codes(RoadLook& look, std::span<const uint16_t> codes) {
  using carrier::RoadCode;
  for (const uint16_t code : codes) {
    // Codes apply in order, so the last Current or Exhausted code in the span decides carrying and
    // exhausted; Quiet sets idle from whether its argument is non-zero.
    switch (static_cast<RoadCode>(carrier::road_code_kind(code))) {
      case RoadCode::Current:
        look.carrying = true;
        look.exhausted = false;
        break;
      case RoadCode::Exhausted:
        look.carrying = false;
        look.exhausted = true;
        break;
      case RoadCode::Quiet:
        look.idle = carrier::road_code_arg(code) != 0;
        break;
      default:  // the other codes change nothing the engine is told
        break;
    }
  }
}

namespace {

// The threshold products need 128 bits; the keyword keeps -Wpedantic quiet.
__extension__ typedef unsigned __int128 U128;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// n x per, or none when it overflows.
std::optional<uint64_t> times(uint64_t n, uint64_t per) {
  if (n != 0 && per > kU64Max / n) return std::nullopt;
  return n * per;
}

}  // namespace

uint64_t device_bytes(std::span<const PeerBytes> peers) {
  uint64_t sum = 0;
  for (const PeerBytes& p : peers) {
    sum = sat_add(sum, p.rx_data_wire_bytes);
    // Fixed per-packet sizes are taken off tx for keepalives, ledgers and probes; e.g. tx_bytes
    // 1000 with 2 keepalives, 1 ledger and 1 probe adds 1000 - (72 + 36 + 81) = 811.
    auto ka = times(p.tx_keepalives, 36);
    auto ledgers = times(p.tx_ledgers, 36);
    auto probes = times(p.tx_probes, 81);
    // When any product overflows, that peer adds no tx, though its rx was already counted.
    if (!ka || !ledgers || !probes) continue;
    const uint64_t overhead = sat_add(sat_add(*ka, *ledgers), *probes);
    // tx below the overhead counts as zero rather than wrapping.
    sum = sat_add(sum, p.tx_bytes > overhead ? p.tx_bytes - overhead : 0);
  }
  return sum;
}

bool budget_at_or_below(uint64_t budget, uint64_t used, uint32_t percent) {
  // The products are taken in 128 bits so budget x percent cannot overflow; e.g. budget 1000 and
  // used 920 leave 80, and 8000 <= 10000 means at or below 10%.
  const U128 left = used >= budget ? 0 : budget - used;
  return left * 100 <= static_cast<U128>(budget) * percent;
}

BudgetStep budget_step(BudgetWatch& w, uint64_t device_count) {
  BudgetStep out;
  // A zero budget turns the watch off, and once exhausted it reports nothing more until a new
  // watch replaces it.
  if (w.budget == 0 || w.exhausted) return out;
  if (!w.baseline) {
    // The first non-zero device count becomes the baseline; a zero count before that is ignored.
    if (device_count == 0) return out;
    w.baseline = device_count;
  }
  // A count that falls below the baseline counts as no growth rather than wrapping.
  const uint64_t grown = device_count > *w.baseline ? device_count - *w.baseline : 0;
  const uint64_t used = sat_add(w.carried_before, grown);
  w.used = used;
  if (used >= w.budget) {
    w.exhausted = true;
    out.exhausted = true;
    return out;
  }
  struct Threshold {
    uint32_t percent;
    uint8_t bit;
  };
  // Each threshold fires at most once per watch, and when both cross on one step low reports 10,
  // the first checked; e.g. budget 1000 and used 800 leave 200, and 20000 <= 25000 fires 25 while
  // 20000 > 10000 leaves 10 unfired.
  for (const Threshold t : {Threshold{10, kBudgetTenthBit}, Threshold{25, kBudgetQuarterBit}}) {
    if ((w.fired & t.bit) != 0 || !budget_at_or_below(w.budget, used, t.percent)) continue;
    w.fired |= t.bit;
    if (!out.low) out.low = static_cast<uint8_t>(t.percent);
  }
  return out;
}

BudgetWatch budget_for_session(const BudgetWatch& last, const service::TicketTag& last_tag,
                               uint64_t budget, const service::TicketTag& tag) {
  BudgetWatch w;
  w.budget = budget;
  // Only a tag with some non-zero byte, equal to the last tag and under an unchanged budget,
  // carries the used bytes and fired thresholds over; otherwise counting starts from zero.
  const bool tagged = std::any_of(tag.begin(), tag.end(), [](uint8_t b) { return b != 0; });
  if (tagged && tag == last_tag && last.budget == budget) {
    w.carried_before = last.used;
    w.used = last.used;
    w.fired = last.fired;
  }
  return w;
}

void note_budget_low(StatusRecord* status, uint8_t percent) {
  ZQ_LOG(Info, kSessionWorldTarget, "data allowance running low", {"percent", percent});
  if (status == nullptr) return;
  // The log line is written even without a status record; only the record update needs one.
  std::lock_guard lock(status->mu);
  status->facts.allowance = "session.budget_low";
  status->facts.allowance_pct = percent;
}

PushTake take_push(PushStorm& s, int64_t now) {
  PushTake out;
  if (s.pending == ReasonCode::None) return out;
  const ReasonCode code = s.pending;
  s.pending = ReasonCode::None;
  s.last = code;
  out.code = code;
  const auto n = static_cast<uint8_t>(code);
  // Codes 42 and 43 are stored as last but are never counted toward a storm and never set
  // hasten_me.
  if (n == 42 || n == 43) return out;
  while (!s.times.empty() && now - s.times.front() >= kPushStormWindowSecs) s.times.pop_front();
  if (s.times.size() >= 2) s.storm = true;
  s.times.push_back(now);
  out.hasten_me = !s.storm;
  return out;
}

void clear_push_storm(PushStorm& s) {
  s.times.clear();
  s.storm = false;
  s.last = ReasonCode::None;
}

int64_t spare_plan_time(int64_t base, uint64_t r) {
  // r%1380 whole minutes plus (r/1380)%3600 seconds are added, so the time lies between base-88200
  // and base-88200+82740+3599 = base-1861.
  return base - 88'200 + static_cast<int64_t>(r % 1380) * 60 +
         static_cast<int64_t>((r / 1380) % 3600);
}

int64_t spare_plan_base(std::span<const service::Voucher> wallet, int64_t now) {
  // With an empty wallet the base is a day from now; otherwise it is the earliest expiry in the
  // wallet.
  if (wallet.empty()) return now + kDaySeconds;
  int64_t base = std::numeric_limits<int64_t>::max();
  for (const auto& v : wallet) base = std::min(base, service::voucher_expires_at(v));
  return base;
}

bool spare_issue_due(int64_t plan, int64_t now, std::span<const service::Voucher> wallet,
                     std::optional<int64_t> last_connect_at) {
  if (now < plan) return false;
  const auto later = std::count_if(wallet.begin(), wallet.end(), [&](const service::Voucher& v) {
    return service::voucher_expires_at(v) > now;
  });
  // Not due while two or more tickets outlive now, or within 60 seconds after a connect; a connect
  // time later than now does not block it.
  if (later >= 2) return false;
  return !(last_connect_at && now >= *last_connect_at && now - *last_connect_at < 60);
}

bool hold_trouble(TroubleHold& h, bool trouble) {
  // A tick that agrees with the held state resets the streak, so only consecutive disagreeing
  // ticks count: 3 to enter trouble and 5 to leave it, with the streak stopping at 255.
  if (trouble == h.held) {
    h.streak = 0;
    return h.held;
  }
  if (h.streak < 255) ++h.streak;
  if (h.streak >= (h.held ? 5 : 3)) {
    h.held = trouble;
    h.streak = 0;
  }
  return h.held;
}

DiagnosisStep diagnosis_step(TroubleHold& h, bool trouble, ReasonCode reason, uint8_t pq_code,
                             bool gate_closed) {
  DiagnosisStep out;
  // A pq code above 2 while the gate is open clears the whole hold and reports raw reason 0 with
  // no held reason.
  if (pq_code > 2 && !gate_closed) {
    h = TroubleHold{};
    out.raw = ReasonCode(0);
    return out;
  }
  const bool held = hold_trouble(h, trouble);
  if (trouble) h.remembered = reason;
  // When held, the reason remembered from the last trouble tick is reported, or the current one
  // when none was; while trouble is still building toward a hold raw is 0, and with no trouble the
  // passed reason is raw.
  if (held) {
    out.held = h.remembered != ReasonCode::None ? h.remembered : reason;
    out.raw = out.held;
  } else {
    out.raw = trouble ? ReasonCode(0) : reason;
  }
  return out;
}

void log_verdict_change(ReasonCode& last, ReasonCode raw) {
  // A change to None is stored without a log; only a change to a real reason is logged, with an
  // unset prior shown as none.
  if (raw == last) return;
  if (raw != ReasonCode::None) {
    const std::string prior = last == ReasonCode::None
                                  ? std::string("none")
                                  : std::string(service::reason_code_str(last));
    ZQ_LOG(Info, kSessionWorldTarget, "netdiag verdict changed", {"prior", prior},
           {"new", std::string(service::reason_code_str(raw))});
  }
  last = raw;
}

bool mtu_probe_allowed(ProbeGate& g, int64_t now_ms, uint32_t size) {
  // Sizes of 65536 and up are refused without touching the gate.
  if (size >= 65'536) return false;
  // A clock that went back before last_ms lets the probe through rather than blocking it.
  if (g.last_ms && now_ms >= *g.last_ms && now_ms - *g.last_ms < kMtuProbeGapMs) return false;
  g.last_ms = now_ms;
  g.size = size;
  return true;
}

bool liveness_probe_allowed(ProbeGate& g, int64_t now_ms, int64_t interval_ms) {
  if (g.last_ms && now_ms >= *g.last_ms && now_ms - *g.last_ms < interval_ms) return false;
  g.last_ms = now_ms;
  return true;
}

service::RotationSetting hop_flags(const std::optional<service::RotationRecord>& record,
                                   bool allowed, bool wide_dial, bool transit_veto) {
  return service::port_rotation_setting(record, allowed, wide_dial, transit_veto);
}

std::string rotation_set_text(const service::RotationSetting& s, bool allowed) {
  // E.g. on with 30 seconds and allowed gives
  // "port_rotation_interval=30s\nrotation_ladder=true\n".
  std::string out = s.on ? fmt::format("port_rotation_interval={}s\n", s.interval_secs)
                         : std::string("port_rotation_interval=off\n");
  out += fmt::format("rotation_ladder={}\n", allowed ? "true" : "false");
  return out;
}

std::string rewrite_rotation_lines(std::string_view conf, const service::RotationSetting& s) {
  std::string out;
  size_t pos = 0;
  while (pos < conf.size()) {
    size_t end = conf.find('\n', pos);
    const bool has_nl = end != std::string_view::npos;
    if (!has_nl) end = conf.size();
    const std::string_view line = conf.substr(pos, end - pos);
    pos = has_nl ? end + 1 : end;
    if (line.starts_with("PortRotationInterval =")) continue;
    out.append(line);
    out += '\n';
    if (s.on && line == "Obfuscation = required") {
      out += fmt::format("PortRotationInterval = {}s\n", s.interval_secs);
    }
  }
  if (s.on && s.fixed_port) out += "PortRotationInterval = off\n";
  return out;
}

}  // namespace zq::agent
