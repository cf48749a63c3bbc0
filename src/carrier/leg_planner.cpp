/*
 * Decides, one tick at a time, which carrier legs to dial, promote, probe and close, keeping all
 * memory in the LegPlanner the caller passes in. tick first turns answers seen since the last tick
 * into round-trip samples and an answer timeout, then watches the active leg and the spare,
 * collects the ids it is closing so the reason-specific step skips them, runs that step, and
 * finally settles the flags and deadline that wake_delay and status read. plan is the dial
 * campaign shared by several tick reasons: it adopts the first Up leg, or dials afresh under the
 * rules of campaign_dials.
 */
#include "carrier/leg_planner.h"

#include <algorithm>

#include "base/saturating.h"

namespace zq::carrier {
namespace {

using Actions = std::vector<LegAction>;

// Times are milliseconds. The limits ending in 999 are compared with '>', so a leg is suspect too
// long at 3'000, a dial is too old at 8'000 and dials are at least 1'000 apart; kFreshAnswerMs is
// compared with '<', so "fresh" means heard within 1'000.
constexpr uint32_t kMaxPendingAnswers = 4;
constexpr uint32_t kMaxExcluded = 4;
constexpr uint32_t kRttSlots = 16;
constexpr uint32_t kPeakCapMs = 500;
constexpr uint32_t kMaxAnswerTimeoutMs = 3'000;
constexpr uint32_t kIntervalCapMs = 1'000;
constexpr uint32_t kSuspectLimitMs = 2'999;
constexpr uint32_t kSpareDialGapMs = 5'000;
constexpr uint32_t kDialAgeLimitMs = 7'999;
constexpr uint32_t kDialGapMs = 999;
constexpr uint32_t kCampaignMs = 30'000;
constexpr uint32_t kMaxDialsInFlight = 3;
constexpr uint32_t kGiveUpFailures = 3;
constexpr uint32_t kFreshAnswerMs = 1'001;
constexpr uint32_t kTickCapMs = 100;
constexpr uint32_t kQuietHeardMs = 2'000;
constexpr uint32_t kQuietWakeMs = 5'000;
// Redial waits after the 30-second campaign, indexed by redial_step; any step past the fourth
// waits kBackoffLastMs.
constexpr std::array<int32_t, 4> kBackoffMs = {2'000, 4'000, 8'000, 16'000};
constexpr int32_t kBackoffLastMs = 30'000;

const LegView* find(std::span<const LegView> views, uint32_t id) {
  for (const auto& v : views)
    if (v.id == id) return &v;
  return nullptr;
}

bool contains(std::span<const uint32_t> ids, uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A leg without stats counts from its creation; an open leg counts from its last answer, or from
// its opening if it has never been heard.
uint32_t last_activity(const LegView& v) {
  if (!v.stats) return v.created_at;
  return v.stats->last_heard.value_or(v.stats->opened_at);
}

std::optional<uint32_t> last_heard(const LegView* v) {
  if (v == nullptr || !v->stats) return std::nullopt;
  return v->stats->last_heard;
}

std::optional<uint32_t> unanswered_since(const LegView* v) {
  if (v == nullptr || !v->stats) return std::nullopt;
  return v->stats->unanswered_since;
}

void clear_active_watch(LegPlanner& p) {
  p.suspect_announced = false;
  p.suspect_since.reset();
  p.probe_sent_at.reset();
  p.peak = 0;
}

// Failures are left alone; each caller decides whether to clear them.
void restart_campaign(LegPlanner& p, uint32_t now) {
  p.campaign_started_at = now;
  p.dialed = false;
  p.redial_step = 0;
}

// Dials a spare beside the active leg `v` (absent when its view is gone), on v's server last.
void dial_spare(LegPlanner& p, uint32_t now, const LegView* v, Actions& out) {
  // watch_spare finds the spare by comparing view ids with this dial sequence number. The active
  // leg's candidate goes to the dial so that server is tried last.
  p.dial_seq += 1;
  if (v != nullptr && v->stats)
    out.push_back(LegAction::dial_on_candidate(v->stats->candidate, p.dial_seq));
  else
    out.push_back(LegAction::dial_fresh(p.dial_seq));
  p.spare = p.dial_seq;
  p.spare_dialed_at = now;
}

// The spare takes the active leg's place.
void promote_spare(LegPlanner& p, Actions& out) {
  // Promote and announce come before the abortive close of the old active leg, so a leg is always
  // promoted when the old one goes.
  const uint32_t spare = *p.spare;
  out.push_back(LegAction::promote(spare));
  out.push_back(LegAction::announce(spare));
  out.push_back(LegAction::close(*p.active, true));
  p.active = spare;
  p.spare.reset();
  clear_active_watch(p);
}

void store_sample(LegPlanner& p, uint32_t sample) {
  p.rtt_samples[p.rtt_next] = sample;
  // A ring of 16 samples; rtt_count stops at 16, and the oldest sample is overwritten.
  p.rtt_next = static_cast<uint8_t>((p.rtt_next + 1) % kRttSlots);
  p.rtt_count = static_cast<uint8_t>(std::min<uint32_t>(p.rtt_count + 1, kRttSlots));
}

void take_answer_samples(LegPlanner& p, std::span<const LegView> views) {
  for (const auto& v : views) {
    // Only a leg that was waiting at the last tick and has no unanswered data now yields a sample.
    // If the answer came after a probe to the active leg, the sample is measured from the probe;
    // otherwise from when data first went unanswered.
    if (v.phase != LegPhase::Up || !v.stats || v.stats->unanswered_since) continue;
    const auto heard = v.stats->last_heard;
    if (!heard) continue;
    for (const auto& pending : p.pending_answers) {
      if (pending.id != v.id || *heard < pending.since) continue;
      const bool from_probe = p.active == v.id && p.probe_sent_at && *heard >= *p.probe_sent_at;
      store_sample(p, sat_sub(*heard, from_probe ? *p.probe_sent_at : pending.since));
      if (from_probe)
        p.peak =
            std::max(p.peak - p.peak / 8, std::min(sat_sub(*heard, *p.probe_sent_at), kPeakCapMs));
      break;
    }
  }
  // The pending list is rebuilt from every leg now unanswered, in view order, keeping the first 4.
  p.pending_answers.clear();
  for (const auto& v : views) {
    if (p.pending_answers.size() == kMaxPendingAnswers) break;
    if (auto since = unanswered_since(&v)) p.pending_answers.push_back({v.id, *since});
  }
}

// Twice the smallest sample, floored at 350 and capped at 3'000: a minimum of 120 gives 350, of
// 400 gives 800, of 2'000 gives 3'000.
uint32_t answer_timeout(const LegPlanner& p) {
  if (p.rtt_count == 0) return kNoAnswerSampleTimeoutMs;
  const uint32_t m = *std::min_element(p.rtt_samples.begin(), p.rtt_samples.begin() + p.rtt_count);
  const uint32_t twice = sat_add(m, m);
  if (twice < kNoAnswerSampleTimeoutMs + 1) return kNoAnswerSampleTimeoutMs;
  return std::min(twice, kMaxAnswerTimeoutMs);
}

void fail_over(LegPlanner& p, uint32_t now, std::span<const LegView> views, Actions& out) {
  const LegView* spare = p.spare ? find(views, *p.spare) : nullptr;
  // An Up spare simply replaces the active leg. Otherwise the active leg is closed and the
  // campaign starts, counting a spare still dialing as its dial, with last_dial_at set to now so
  // the next fresh dial waits the dial gap.
  if (spare != nullptr && spare->phase == LegPhase::Up) return promote_spare(p, out);
  out.push_back(LegAction::close(*p.active, true));
  p.active.reset();
  clear_active_watch(p);
  if (!p.campaign_started_at) p.campaign_started_at = now;
  p.redial_step = 0;
  p.failures = 0;
  p.dialed = p.spare.has_value();
  p.last_dial_at = now;
}

void watch_active(LegPlanner& p, uint32_t now, std::span<const LegView> views, Actions& out) {
  if (!p.active) return;
  const LegView* v = find(views, *p.active);
  if (v == nullptr) {
    p.active.reset();
    clear_active_watch(p);
    return;
  }
  const auto heard = last_heard(v);
  // No probe in flight counts as answered; an answer heard at or after the probe clears it.
  bool answered = !p.probe_sent_at;
  if (p.probe_sent_at && heard && *heard >= *p.probe_sent_at) {
    answered = true;
    p.probe_sent_at.reset();
  }
  bool suspect = false;
  // Once announced, a leg stays suspect while it has unanswered data; before that it turns suspect
  // when a probe has gone unanswered for leg_interval_next.
  if (p.suspect_announced)
    suspect = unanswered_since(v).has_value();
  else
    suspect = !answered &&
              sat_sub(now, *p.probe_sent_at) >= leg_interval_next(p.peak, p.answer_timeout, *v);
  bool fails = v->phase == LegPhase::Down;
  if (suspect) {
    if (!p.suspect_since) p.suspect_since = now;
    fails = fails || sat_sub(now, *p.suspect_since) > kSuspectLimitMs;
  } else {
    p.suspect_since.reset();
  }
  // Going idle for idle_timeout fails the leg even when nothing is unanswered.
  if (p.idle_timeout && sat_sub(now, last_activity(*v)) >= *p.idle_timeout) fails = true;
  if (fails) return fail_over(p, now, views, out);

  // A suspect leg that recovers is promoted again to withdraw the suspicion.
  if (!suspect && p.suspect_announced) {
    out.push_back(LegAction::promote(*p.active));
    p.suspect_announced = false;
  } else if (!suspect) {
    const auto since = unanswered_since(v);
    // A probe is sent only with none in flight, once data has waited answer_timeout.
    if (answered && since && sat_sub(now, *since) >= p.answer_timeout) {
      out.push_back(LegAction::probe(*p.active));
      p.probe_sent_at = now;
    }
  } else if (!p.suspect_announced) {
    p.suspect_announced = true;
    out.push_back(LegAction::suspect());
    // The spare is dialed on the first suspicion only, and at most once per 5'000 ms.
    if (!p.spare && (!p.spare_dialed_at || sat_sub(now, *p.spare_dialed_at) >= kSpareDialGapMs))
      dial_spare(p, now, v, out);
  }
}

void watch_spare(LegPlanner& p, uint32_t now, std::span<const LegView> views, Actions& out) {
  if (!p.spare) return;
  const LegView* s = find(views, *p.spare);
  // A spare whose view has vanished is kept as is; only its phase drives the branches below.
  if (s == nullptr) return;
  if (s->phase == LegPhase::Dialing) {
    if (sat_sub(now, s->created_at) > kDialAgeLimitMs) {
      out.push_back(LegAction::close(s->id, true));
      p.spare.reset();
      p.failures += 1;
    }
  } else if (s->phase == LegPhase::Down) {
    out.push_back(LegAction::close(s->id, false));
    p.spare.reset();
    p.failures += 1;
  } else if (p.active) {
    const auto heard = last_heard(find(views, *p.active));
    // The active leg answered since the spare was created, so the spare is dropped and any
    // suspicion withdrawn; otherwise the spare wins. With no active leg an Up spare is left for
    // plan to adopt.
    if (heard && *heard >= s->created_at) {
      out.push_back(LegAction::close(s->id, false));
      if (p.suspect_announced) {
        out.push_back(LegAction::promote(*p.active));
        p.suspect_announced = false;
      }
      p.spare.reset();
    } else {
      promote_spare(p, out);
    }
  }
}

std::vector<uint32_t> closing_ids(const Actions& out) {
  std::vector<uint32_t> ids;
  for (const auto& a : out)
    if (a.code == LegAction::Code::Close && ids.size() < kMaxExcluded) ids.push_back(a.leg);
  return ids;
}

void append(Actions& out, Actions more) { out.insert(out.end(), more.begin(), more.end()); }

void on_path(LegPlanner& p, uint32_t now, std::span<const LegView> views,
             std::vector<uint32_t>& excluded, Actions& out) {
  // Failures restart at 0 and then count each stale dial closed here; the dials in flight are cut
  // abortively.
  p.failures = 0;
  p.gave_up = false;
  for (const auto& v : views) {
    if (v.phase != LegPhase::Dialing || contains(excluded, v.id)) continue;
    out.push_back(LegAction::close(v.id, true));
    p.failures += 1;
    if (p.spare == v.id) p.spare.reset();
    if (excluded.size() < kMaxExcluded) excluded.push_back(v.id);
  }
  if (p.active && !p.spare) {
    dial_spare(p, now, find(views, *p.active), out);
  } else if (!p.active && p.wanted) {
    restart_campaign(p, now);
    append(out, plan(p, now, views, excluded));
  }
}

void on_start(LegPlanner& p, uint32_t now, std::span<const LegView> views,
              std::span<const uint32_t> excluded, Actions& out) {
  // An active leg heard within the last 1'000 ms makes Start a no-op; otherwise a spare is dialed
  // beside it.
  if (p.active) {
    const LegView* v = find(views, *p.active);
    const auto heard = last_heard(v);
    if (heard && sat_sub(now, *heard) < kFreshAnswerMs) return;
    p.wanted = true;
    p.gave_up = false;
    if (!p.spare) dial_spare(p, now, v, out);
    return;
  }
  p.wanted = true;
  p.gave_up = false;
  p.failures = 0;
  restart_campaign(p, now);
  append(out, plan(p, now, views, excluded));
}

void settle(LegPlanner& p, std::span<const LegView> views, const Actions& out) {
  // dialing also counts dials just planned in this tick, before the controller has made their
  // legs.
  p.dialing = std::any_of(views.begin(), views.end(),
                          [](const LegView& v) { return v.phase == LegPhase::Dialing; }) ||
              std::any_of(out.begin(), out.end(), [](const LegAction& a) { return a.is_dial(); });
  const LegView* v = p.active ? find(views, *p.active) : nullptr;
  const auto since = unanswered_since(v);
  p.probing = p.suspect_announced || since.has_value();
  p.heard_at = last_heard(v);
  p.deadline.reset();
  // While suspicion is announced there is no deadline, so wake_delay uses its 100 ms cap.
  if (p.suspect_announced) return;
  if (p.probe_sent_at && v != nullptr)
    p.deadline = sat_add(*p.probe_sent_at, leg_interval_next(p.peak, p.answer_timeout, *v));
  else if (since)
    p.deadline = sat_add(*since, p.answer_timeout);
}

// Whether the campaign dials now, by its age, its dials in flight (n) and its failures.
bool campaign_dials(LegPlanner& p, uint32_t now, uint32_t n) {
  if (!p.campaign_started_at) {
    p.campaign_started_at = now;
    // A campaign clock that was unset starts now; this first call still enforces the gap when a
    // dial was already made.
    if (p.dialed) return sat_sub(now, p.last_dial_at) > kDialGapMs && n < kMaxDialsInFlight;
    return n <= kMaxDialsInFlight - 1;
  }
  const bool within = sat_sub(now, *p.campaign_started_at) < kCampaignMs;
  // After 30'000 ms with 3 or more failures the planner gives up until a Start or Path tick clears
  // gave_up.
  if (!within && p.failures >= kGiveUpFailures) {
    p.gave_up = true;
    return false;
  }
  if (p.dialed && within) return sat_sub(now, p.last_dial_at) > kDialGapMs && n < kMaxDialsInFlight;
  if (!p.dialed && within) return n <= kMaxDialsInFlight - 1;
  // Past the campaign window a fresh dial needs no dial in flight, and after a first dial the
  // backoff wait.
  bool due = n == 0;
  if (p.dialed) {
    int32_t d = p.redial_step < kBackoffMs.size() ? kBackoffMs[p.redial_step] : kBackoffLastMs;
    // spread lies in 0..500, shifting the wait by -25% to +25%: step 0 waits 1'500 to 2'500 ms,
    // the last step 22'500 to 37'500.
    const auto spread = static_cast<int32_t>(leg_hash(p.jitter_counter ^ leg_hash(now)) % 501);
    d = d + (spread - 250) * d / 1000;
    due = due && sat_sub(now, p.last_dial_at) >= static_cast<uint32_t>(std::max(d, 0));
  }
  if (due) p.redial_step += 1;
  return due;
}

}  // namespace

// Bits are mixed by adds, xor-shifts and multiplies; only the result modulo 501 is used, as
// jitter.
uint32_t leg_hash(uint32_t x) {
  x += 0x9E3779B9u;
  x ^= x >> 16;
  x *= 0x21F0AAADu;
  x ^= x >> 15;
  x *= 0x735A2D97u;
  x ^= x >> 15;
  return x;
}

uint32_t leg_interval_next(uint32_t peak, uint32_t answer_timeout, const LegView& view) {
  const auto since = unanswered_since(&view);
  // Data that went unanswered only after a gap of answer_timeout since the last activity gets at
  // least 1'000. Otherwise twice the peak capped at 1'000, floored at answer_timeout: peak 200
  // with timeout 350 gives 400.
  if (since && sat_sub(*since, last_activity(view)) >= answer_timeout)
    return std::max(answer_timeout, kIntervalCapMs);
  return std::max(answer_timeout, std::min(sat_add(peak, peak), kIntervalCapMs));
}

std::vector<LegAction> plan(LegPlanner& p, uint32_t now, std::span<const LegView> views,
                            std::span<const uint32_t> excluded) {
  Actions out;
  uint32_t n = 0;
  // Dials in flight are those not excluded and at most 7'999 ms old.
  for (const auto& v : views)
    if (v.phase == LegPhase::Dialing && !contains(excluded, v.id) &&
        sat_sub(now, v.created_at) <= kDialAgeLimitMs)
      n += 1;
  for (const auto& v : views) {
    if (contains(excluded, v.id)) continue;
    // The first non-excluded Up leg in view order wins; every other live leg is closed gracefully
    // and all campaign state is cleared.
    if (v.phase == LegPhase::Up) {
      out.push_back(LegAction::promote(v.id));
      out.push_back(LegAction::announce(v.id));
      for (const auto& o : views)
        if (o.id != v.id && o.phase != LegPhase::Down && !contains(excluded, o.id))
          out.push_back(LegAction::close(o.id, false));
      p.active = v.id;
      p.spare.reset();
      p.campaign_started_at.reset();
      p.dialed = false;
      p.probe_sent_at.reset();
      p.gave_up = false;
      p.redial_step = 0;
      p.failures = 0;
      p.peak = 0;
      return out;
    }
    // Down legs and stale dials each add a failure; these closes are not added to excluded.
    if (v.phase == LegPhase::Down) {
      out.push_back(LegAction::close(v.id, false));
      p.failures += 1;
    } else if (sat_sub(now, v.created_at) > kDialAgeLimitMs) {
      out.push_back(LegAction::close(v.id, true));
      p.failures += 1;
    }
  }
  if (p.gave_up || !campaign_dials(p, now, n)) return out;
  p.dial_seq += 1;
  out.push_back(LegAction::dial_fresh(p.dial_seq));
  p.dialed = true;
  p.last_dial_at = now;
  p.jitter_counter += 1;
  return out;
}

std::vector<LegAction> tick(LegPlanner& p, TickReason reason, uint32_t now,
                            std::span<const LegView> views) {
  Actions out;
  if (reason == TickReason::Reset) {
    for (const auto& v : views) out.push_back(LegAction::close(v.id, v.phase != LegPhase::Down));
    // Reset closes every leg, abortively unless already Down, and keeps only idle_timeout.
    p = LegPlanner(p.idle_timeout);
    return out;
  }
  // Samples must be taken before the timeout is recomputed, and both before the active leg is
  // judged.
  take_answer_samples(p, views);
  p.answer_timeout = answer_timeout(p);
  watch_active(p, now, views, out);
  // Runs after watch_active, whose fail-over may have promoted the spare and cleared p.spare.
  watch_spare(p, now, views, out);
  std::vector<uint32_t> excluded = closing_ids(out);
  switch (reason) {
    case TickReason::Periodic:
      if (!p.active && p.wanted) append(out, plan(p, now, views, excluded));
      break;
    case TickReason::Path:
      on_path(p, now, views, excluded, out);
      break;
    case TickReason::Start:
      on_start(p, now, views, excluded, out);
      break;
    case TickReason::Traffic:
      // Traffic starts a campaign only from rest: never after giving up, nor while a leg is
      // active.
      if (!p.wanted && !p.gave_up && !p.active) {
        p.wanted = true;
        p.failures = 0;
        restart_campaign(p, now);
        append(out, plan(p, now, views, excluded));
      }
      break;
    case TickReason::Reset:
      break;
  }
  settle(p, views, out);
  return out;
}

uint32_t wake_delay(const LegPlanner& p, uint32_t now) {
  uint32_t d = kTickCapMs;
  // A passed deadline wakes in 1 ms; otherwise the delay is the time left, capped at 100.
  if (p.deadline) d = now >= *p.deadline ? 1 : std::min(*p.deadline - now, kTickCapMs);
  // When nothing is dialed or probed and no dial is wanted, a leg heard within 2'000 ms keeps the
  // short delay; otherwise the wake is 5'000 ms later.
  if (!p.dialing && !p.probing && (p.active || !p.wanted || p.gave_up))
    return p.heard_at && sat_sub(now, *p.heard_at) <= kQuietHeardMs ? d : kQuietWakeMs;
  return d;
}

ShimStatus status(const LegPlanner& p) {
  // Giving up outranks an active leg, which outranks a wanted one.
  if (p.gave_up) return ShimStatus::Failed;
  if (p.active) return ShimStatus::Connected;
  if (p.wanted) return ShimStatus::Wanted;
  return ShimStatus::Idle;
}

}  // namespace zq::carrier
