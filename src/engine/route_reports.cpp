/*
 * Turns road outcomes into route report records and sends them to the route host in batches.
 * report_intake reads the host's outcomes from the record ring and takes the engine's own outcomes
 * from s.outcomes. It keeps the latest evidence per network and road and adds records to the
 * report ring. prune_reports ages that ring, drops a stale token and adds one evidence summary per
 * network and day. route_batch_step picks a candidate network, works out when its batch is due,
 * takes a wallet token if needed and calls send_route_batch. route_batch_result then removes the
 * sent records or schedules a retry, and everything is shared through s.report, with
 * next_batch_due feeding route_reports_next_wake.
 */
#include "engine/route_reports.h"

#include <algorithm>
#include <array>
#include <limits>

#include "engine/engine_internal.h"
#include "engine/report_records.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {

// A batch waits this long (30 minutes) after a token was seen, taken or minted; report_batch_due
// applies it to each of those times.
constexpr EngineTime kAfterTokenIssueMs = 1'800'000;
constexpr EngineTime kBatchDeadlineMs = 20'000;
// The most (network, day) summary marks that prune_reports keeps; the oldest is dropped first.
constexpr size_t kMaxRouteSums = 8;
constexpr uint8_t kRoadFront = 1;
constexpr uint8_t kRoadRelay = 2;
constexpr uint8_t kRoadPeer = 9;
// The outcome ring's road codes (udp .. cdn_relay) as report roads (direct .. peer).
constexpr std::array<uint8_t, 10> kReportRoadOf = {4, 5, 6, 7, 8, 9, 0, 1, 2, 3};

// Sets one bit per policy road name that reach_road_named knows; unknown names add nothing, so an
// empty or all-unknown list gives 0.
uint64_t policy_road_bits(const service::EvidencePolicy& p) {
  uint64_t bits = 0;
  for (const auto& name : p.roads)
    if (const auto road = reach_road_named(name)) bits |= uint64_t{1} << *road;
  return bits;
}

// Start of a day in engine time, as day times kDayMs; an overflowing product saturates to the
// largest time, so a wake at that day never fires.
EngineTime day_start(int64_t day) {
  EngineTime t = 0;
  return __builtin_mul_overflow(day, kDayMs, &t) ? std::numeric_limits<EngineTime>::max() : t;
}

// Without a session road, or while its country is unknown, a batch is guarded.
bool guarded(const EngineState& s) {
  const SessionRoad* road = session_road(s);
  return !road || country_guarded(road->country.has_value(), road->country.value_or(""));
}

const NetLabel* label_of(const ReportState& r, uint64_t network_key) {
  for (const auto& l : r.labels)
    if (l.network_key == network_key) return &l;
  return nullptr;
}

// The evidence list's notion of one road: relays are one road whatever their id.
bool same_target(const RoadTarget& a, const RoadTarget& b) {
  const auto kind = [](const RoadTarget& t) {
    return t.index() == 4 ? size_t{2} : t.index();  // a relay with an id counts as the relay
  };
  if (kind(a) != kind(b)) return false;
  if (const auto* f = std::get_if<TargetFront>(&a)) return f->id == std::get<TargetFront>(b).id;
  if (const auto* c = std::get_if<TargetCdnRelay>(&a))
    return c->id == std::get<TargetCdnRelay>(b).id;
  return true;
}

bool engine_road_target(const RoadTarget& t) { return t.index() <= 4; }

// Keeps at most one evidence entry per network and target, where same_target makes all relays one
// target. A newer outcome overwrites the entry in place and refreshes its day. A new pair, with
// the list full at kMaxEvidence, first drops the front entry, which is the oldest added.
void take_evidence(ReportState& r, const OwnOutcome& o, uint32_t day) {
  if (!engine_road_target(o.record.target)) return;
  const uint64_t key = o.record.network_key;
  for (auto& e : r.evidence) {
    if (e.network_key != key || !same_target(e.outcome.target, o.record.target)) continue;
    e.outcome = o.record;
    e.day = day;
    return;
  }
  if (r.evidence.size() >= kMaxEvidence) r.evidence.erase(r.evidence.begin());
  r.evidence.push_back(EvidenceEntry{key, o.record, day});
}

// Collects the network's entries in ring order, capped at the policy's batch_records; a cap of 0
// gives an empty list.
std::vector<const ReportEntry*> entries_of(const ReportState& r, uint64_t network_key) {
  std::vector<const ReportEntry*> out;
  for (const auto& e : r.ring)
    if (e.network_key == network_key && out.size() < r.policy.batch_records) out.push_back(&e);
  return out;
}

void remove_seqs(ReportState& r, const std::vector<uint64_t>& seqs) {
  // Removes every ring entry whose seq is listed; outbox_changed is set even if none matched.
  std::erase_if(r.ring, [&](const ReportEntry& e) {
    return std::find(seqs.begin(), seqs.end(), e.seq) != seqs.end();
  });
  r.outbox_changed = true;
}

// The `Net` a current batch names: only when the route host is reached over a relay or an edge,
// whose address says nothing of the network.
std::optional<NetLabel> current_net(const EngineState& s, uint64_t network_key) {
  // The label is sent only when the hint switch is on.
  if (!s.report.hint) return std::nullopt;
  const auto choice = route_host_road(s, service::service_host(service::HostRole::Route).host);
  if (!choice || !(std::holds_alternative<PlanRelay>(choice->plan) ||
                   std::holds_alternative<PlanEdge>(choice->plan)))
    return std::nullopt;
  const NetLabel* l = label_of(s.report, network_key);
  return l ? std::optional<NetLabel>(*l) : std::nullopt;
}

// The earlier of `now` and the wallet's first minted time.
EngineTime minted_at(const TokenWallet& w, EngineTime now) {
  const uint64_t minted = w.minted.front();
  return minted > static_cast<uint64_t>(now / 1000)
             ? now
             : std::min(now, static_cast<EngineTime>(minted) * 1000);
}

std::string token_header_value(const ReportAuthToken& t) {
  const auto bytes = t.token.span();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::optional<EngineTime> route_reports_next_wake(const EngineState& s) {
  // No wake at all unless reporting is on and the catalog lists report keys.
  if (!s.report.reporting || !s.catalog || s.catalog->report_keys.empty()) return std::nullopt;
  NextWake wake{s.clock.last};
  // A new UTC day needs a tick because prune_reports ages records and the daily summary by day.
  wake.offer(day_start(sat_add(utc_day(s.clock.last), 1)));
  // While a batch is in flight its result, not a due time, moves things on.
  if (!s.report.batch_in_flight) wake.offer(s.report.next_batch_due);
  if (s.report.token_wait_since) wake.offer(sat_add(*s.report.token_wait_since, kTokenWaitMs));
  return wake.at();
}

std::optional<Record> build_report_record(const ReportState& r, const RoadOutcomeRecord& o,
                                          uint32_t day) {
  // Codes beyond the table give no record. The mask check and the v2 gate then drop roads the
  // policy does not report.
  if (o.road >= kReportRoadOf.size()) return std::nullopt;
  Record rec;
  rec.road = kReportRoadOf[o.road];
  if (!(r.road_mask >> rec.road & 1)) return std::nullopt;
  if (rec.road == kRoadPeer && !r.v2) return std::nullopt;
  const bool has_policy = r.evidence_policy.has_value();
  // An id is carried only for front roads, and for relays with an id when a policy exists; a label
  // that report_label_ok rejects is dropped rather than the record.
  if (rec.road == kRoadFront) {
    if (const auto* f = std::get_if<TargetFront>(&o.target)) rec.id = f->id;
  } else if (rec.road == kRoadRelay && has_policy) {
    if (const auto* t = std::get_if<TargetRelayWithId>(&o.target)) rec.id = t->id;
  }
  if (rec.id && !report_label_ok(*rec.id)) rec.id.reset();
  // Words outside the report's lists read back as their first word: store them that way, so
  // that equal reports compare equal.
  rec.fam = has_policy ? (o.fam & 1) : 0;
  // For example an ech of 5 is stored as 0 and a bsb of 9 as 7.
  rec.ech = o.ech <= 3 ? o.ech : 0;
  rec.out = o.out <= 6 ? o.out : 0;
  rec.dir = o.dir <= 3 ? o.dir : 0;
  rec.bsb = std::min<uint8_t>(o.bsb, 7);
  rec.d = day;
  return rec;
}

void update_evidence_switches(EngineState& s) {
  ReportState& r = s.report;
  const std::optional<service::EvidencePolicy>& now =
      s.catalog ? s.catalog->evidence_policy : std::nullopt;
  // An unchanged policy returns early, so the switches are only recomputed when the catalog's
  // policy actually differs.
  if (now == r.evidence_policy) return;
  r.evidence_policy = now;
  r.road_mask = report_road_mask(now ? policy_road_bits(*now) : 0);
  r.v2 = now && now->v2;
  r.hint = now && now->hint;
  // Any slices word other than "shadow" or "on" means Off.
  r.slices = !now                      ? SlicesMode::Off
             : now->slices == "shadow" ? SlicesMode::Shadow
             : now->slices == "on"     ? SlicesMode::On
                                       : SlicesMode::Off;
}

void report_intake(EngineState& s, EngineTime now) {
  update_evidence_switches(s);
  ReportState& r = s.report;
  const uint32_t day = day_index(now);
  std::vector<std::pair<uint64_t, Record>> built;
  // Reads the ring from the cursor on every call, so host outcomes are consumed even when
  // reporting is off and the built records are then discarded.
  record_ring_read_since(*s.ring, s.ring_cursor_reports, [&](const RoadOutcomeRecord& o) {
    if (o.origin == kOriginEngine) return;  // the engine's own come in below
    if (auto rec = build_report_record(r, o, day)) built.emplace_back(o.network_key, *rec);
  });
  std::vector<OwnOutcome> own;
  // The engine's own outcomes are taken out of s.outcomes before the reporting check, so they are
  // consumed and dropped when not reporting or without listed keys.
  own.swap(s.outcomes);
  if (!r.reporting || !r.lists_keys) return;
  for (const auto& o : own) {
    // Every own outcome updates evidence, but only a change of class becomes a report record.
    take_evidence(r, o, day);
    if (!o.class_changed) continue;
    if (auto rec = build_report_record(r, o.record, day))
      add_report_record(r, o.record.network_key, *rec, now);
  }
  for (const auto& [key, rec] : built) add_report_record(r, key, rec, now);
  // The due time is recomputed because new records can create a candidate or move its earliest
  // time.
  refresh_batch_due(s, now);
}

void prune_reports(EngineState& s, EngineTime now) {
  ReportState& r = s.report;
  const uint32_t day = day_index(now);
  // Keeps today and the two days before: on day 10 oldest is 8, so days 8, 9 and 10 stay; days 0
  // and 1 keep everything.
  const uint32_t oldest = day < 2 ? 0 : day - 2;
  const size_t before = r.ring.size();
  std::erase_if(r.ring, [&](const ReportEntry& e) {
    // Peer records are also dropped once the v2 switch is off, since build_report_record would no
    // longer make them.
    return e.record.d < oldest || (e.record.road == kRoadPeer && !r.v2);
  });
  if (r.ring.size() != before) r.outbox_changed = true;
  // A taken token is tied to one network and one UTC day, so a change of either, or losing the
  // network key, drops it.
  if (r.auth && (!s.network_key || r.auth->network_key != *s.network_key ||
                 r.auth->day != static_cast<int64_t>(day)))
    r.auth.reset();
  if (!s.network_key) return;
  const uint64_t key = *s.network_key;
  // The summary is added once per network and day, marked in sums.
  const bool summed = std::any_of(r.sums.begin(), r.sums.end(), [&](const DaySum& p) {
    return p.network_key == key && p.day == day;
  });
  if (summed) return;
  std::vector<Record> summary;
  for (const auto& e : r.evidence)
    if (e.network_key == key && e.day == day)
      if (auto rec = build_report_record(r, e.outcome, day)) summary.push_back(*rec);
  // Nothing to say yet: the summary is tried again on the next tick.
  if (summary.empty()) return;
  for (const auto& rec : summary) add_report_record(r, key, rec, now);
  // Only the newest day's mark per network is kept, and with 8 marks the front one goes before
  // appending.
  std::erase_if(r.sums, [&](const DaySum& p) { return p.network_key == key; });
  if (r.sums.size() >= kMaxRouteSums) r.sums.erase(r.sums.begin());
  r.sums.push_back(DaySum{key, day});
  r.outbox_changed = true;
}

std::optional<BatchCandidate> report_batch_candidate(const ReportState& r, bool network_known,
                                                     uint64_t network_key) {
  // Without a known current network no batch is offered, not even for an earlier network.
  if (!network_known) return std::nullopt;
  const auto earliest_of = [&](uint64_t key) {
    EngineTime t = std::numeric_limits<EngineTime>::max();
    for (const auto& e : r.ring)
      if (e.network_key == key) t = std::min(t, e.time);
    return t;
  };
  // The current network goes first; earliest_of scans the whole ring for the minimum record time
  // of the chosen network.
  const bool has_current = std::any_of(r.ring.begin(), r.ring.end(), [&](const ReportEntry& e) {
    return e.network_key == network_key;
  });
  if (has_current) return BatchCandidate{std::nullopt, network_key, earliest_of(network_key), true};
  // Otherwise the first ring entry of another network that has a label decides; networks without a
  // label are never batched from here.
  for (const auto& e : r.ring) {
    if (e.network_key == network_key) continue;
    if (const NetLabel* l = label_of(r, e.network_key))
      return BatchCandidate{*l, e.network_key, earliest_of(e.network_key), false};
  }
  return std::nullopt;
}

EngineTime report_batch_due(const ReportState& r, const BatchCandidate& c, EngineTime now) {
  const int64_t today = utc_day(now);
  // For example, an earliest record at 1,000,000 ms with min_age_s 600 gives a due time of
  // 1,600,000 ms before the later pushes.
  EngineTime due = sat_add(c.earliest, static_cast<EngineTime>(r.policy.min_age_s) * 1000);
  if (r.token_seen_at) due = std::max(due, sat_add(*r.token_seen_at, kAfterTokenIssueMs));
  if (c.current && r.auth && r.auth->network_key == c.network_key)
    due = std::max(due, sat_add(r.auth->time, kAfterTokenIssueMs));
  // With no token taken yet, a batch for the current network also waits after the minting time of
  // the wallet's first token of today.
  if (c.current && !r.auth && r.wallet.day == today && !r.wallet.minted.empty()) {
    due = std::max(due, sat_add(minted_at(r.wallet, now), kAfterTokenIssueMs));
  }
  // Once today's upload count reaches max_per_day, the batch moves to the start of the next UTC
  // day.
  if (r.up.day == today && r.up.count >= r.policy.max_per_day)
    due = std::max(due, day_start(today + 1));
  // The jitter is added after every other push, and the retry back-off is a floor over the result.
  due = sat_add(due, r.jitter_delay);
  return std::max(due, r.retry_not_before);
}

BatchBody route_batch_body(bool v2, const std::optional<NetLabel>& net,
                           const std::vector<const Record*>& records, size_t limit) {
  BatchBody body;
  body.text = "{\"v\":";
  body.text += v2 ? '2' : '1';
  if (net) {
    body.text += ",\"net\":";
    body.text += json::dump_line(json::Json{{"cc", net->cc}, {"asn", net->asn}});
  }
  body.text += ",\"records\":[";
  std::string one;
  for (const Record* rec : records) {
    one.clear();
    append_batch_record(one, *rec);
    const size_t comma = body.records == 0 ? 0 : 1;
    // Two bytes are reserved for the closing "]}". With 30 bytes written, a 40-byte record and a
    // limit of 70, 30+0+40+2=72 exceeds 70. That record and every later one are left out, so
    // records stay in ring order.
    if (body.text.size() + comma + one.size() + 2 > limit) break;
    if (comma) body.text += ',';
    body.text += one;
    ++body.records;
  }
  body.text += "]}";
  return body;
}

std::optional<RoadChoice> route_host_road(const EngineState& s, std::string_view host) {
  const SessionRoad* sr = session_road(s);
  if (!sr) return std::nullopt;
  EngineRoad road = sr->road;
  // With the link down, a relay or CDN relay session road is replaced by a default road before a
  // plan is sought.
  if (!s.link_up && (road.kind == RoadKind::Relay || road.kind == RoadKind::CdnRelay))
    road = EngineRoad{};
  const auto plan = plan_for_road(s, road, host);
  // Without a plan for that road, fetch_road_choice picks one, and fetch_road_retry has the last
  // word on either choice.
  const RoadChoice choice = plan ? RoadChoice{road, *plan} : fetch_road_choice(s, host);
  return fetch_road_retry(s, choice, host);
}

void send_route_batch(EngineState& s, EngineTime now) {
  ReportState& r = s.report;
  const auto c = report_batch_candidate(r, s.network_key.has_value(), s.network_key.value_or(0));
  if (!c) return;
  // A guarded state caps the body at 12,288 bytes instead of 32,768.
  const size_t limit = guarded(s) ? kGuardedReportBodyLimit : kReportBodyLimit;
  const auto entries = entries_of(r, c->network_key);
  std::vector<const Record*> records;
  for (const auto* e : entries) records.push_back(&e->record);
  const std::optional<NetLabel> net = c->net ? c->net : current_net(s, c->network_key);
  BatchBody body = route_batch_body(r.v2, net, records, limit);
  if (body.records == 0) {
    // A record too long for any body would block every batch after it.
    if (!entries.empty()) remove_seqs(r, {entries.front()->seq});
    r.outbox_changed = true;
    return;
  }
  std::vector<uint64_t> seqs;
  // The body took records in entries order, so the first body.records entries are exactly the ones
  // sent.
  for (size_t i = 0; i < body.records; ++i) seqs.push_back(entries[i]->seq);
  service::ApiRequest request;
  request.method = "POST";
  request.host = std::string(service::service_host(service::HostRole::Route).host);
  request.path = "/v1/route/batch";
  request.headers.emplace_back("content-type", "application/json");
  // A token belongs to the network and the day it was taken for.
  if (c->current && r.auth && r.auth->network_key == c->network_key)
    request.headers.emplace_back("authorization", token_header_value(*r.auth));
  request.body = std::move(body.text);
  const uint64_t id = next_engine_request_id(s);
  enqueue_request(s, id, std::move(request), sat_add(now, kBatchDeadlineMs));
  r.batch_in_flight = true;
  // The sent network is recorded so that route_batch_step can tell whether a later token wait
  // still concerns the current network.
  r.batch_network_known = s.network_key.has_value();
  r.batch_network_key = c->network_key;
  r.batch_seqs = std::move(seqs);
  r.batch_request_id = id;
  r.next_batch_due.reset();
}

void route_batch_step(EngineState& s, EngineTime now) {
  ReportState& r = s.report;
  // A token wait continues only while the current network is the one the wait was for. After
  // kTokenWaitMs the batch is sent without a token, and a change of network abandons the wait.
  if (r.token_wait_since) {
    if (s.network_key && r.batch_network_key == s.network_key) {
      if (now < sat_add(*r.token_wait_since, kTokenWaitMs)) return;
      r.token_wait_since.reset();
      return send_route_batch(s, now);
    }
    r.token_wait_since.reset();
    r.batch_network_key.reset();
  }
  // No new batch while one is in flight.
  if (r.batch_in_flight) return;
  const auto c = report_batch_candidate(r, s.network_key.has_value(), s.network_key.value_or(0));
  r.next_batch_due.reset();
  if (!c) return;
  EngineTime due = report_batch_due(r, *c, now);
  if (now < due) {
    r.next_batch_due = due;
    return;
  }
  // Batches for an earlier network never carry a token, and an already taken token is reused
  // without touching the wallet.
  if (!c->current || r.auth) return send_route_batch(s, now);
  roll_wallet_day(r.wallet, now);
  // With no token at hand the host is asked for one and the batch waits, up to kTokenWaitMs.
  if (r.wallet.tokens.empty() || r.wallet.minted.empty()) {
    r.token_wait_since = now;
    r.batch_network_key = c->network_key;
    s.actions.emplace_back(EngineEvent{event::ReportTokenNeeded{}});
    return;
  }
  const EngineTime minted_ms = minted_at(r.wallet, now);
  const std::string_view text = r.wallet.tokens.front().view();
  // Taking a token copies its text into auth with its minting time, and removes it from the wallet
  // together with its minted time.
  r.auth = ReportAuthToken{SecretBytes(std::span<const uint8_t>(
                               reinterpret_cast<const uint8_t*>(text.data()), text.size())),
                           c->network_key, minted_ms, utc_day(now)};
  r.wallet.tokens.erase(r.wallet.tokens.begin());
  r.wallet.minted.erase(r.wallet.minted.begin());
  r.outbox_changed = true;
  // The due time is recomputed because the token's time now pushes it. A token minted at 4,000,000
  // ms moves it to at least 5,800,000 ms.
  due = report_batch_due(r, *c, now);
  if (now >= due) return send_route_batch(s, now);
  r.next_batch_due = due;
}

void refresh_batch_due(EngineState& s, EngineTime now) {
  ReportState& r = s.report;
  // While in flight or waiting for a token no due time is set, since those paths move on by
  // themselves.
  r.next_batch_due.reset();
  if (r.batch_in_flight || r.token_wait_since) return;
  const auto c = report_batch_candidate(r, s.network_key.has_value(), s.network_key.value_or(0));
  if (c) r.next_batch_due = report_batch_due(r, *c, now);
}

void route_batch_result(EngineState& s, const event::Response& response, EngineTime now) {
  ReportState& r = s.report;
  // The batch's state is cleared first, whatever the answer.
  const std::vector<uint64_t> seqs = std::move(r.batch_seqs);
  r.batch_in_flight = false;
  r.batch_request_id.reset();
  r.batch_seqs.clear();
  r.batch_network_key.reset();
  bool retry = true;
  if (!response.outcome) {
    // No answer at all always counts as a retry.
    s.actions.emplace_back(EngineEvent{event::QueueProgress{0, 0, 2}});
  } else {
    const uint16_t status = response.outcome->status;
    const bool ok = status >= 200 && status < 300;
    const uint8_t failed = ok ? 0 : 1;
    s.actions.emplace_back(EngineEvent{event::QueueProgress{1, status, failed}});
    // Statuses 400, 413, 409 and any 2xx remove the sent records and clear the back-off; any other
    // status keeps them for a retry.
    if (status == 400 || status == 413 || ok || status == 409) {
      retry = false;
      remove_seqs(r, seqs);
      r.retry_attempts = 0;
      r.retry_not_before = 0;
    }
    // Only 2xx and 409 count toward the day's uploads, which saturate at 255. They also use up the
    // token and draw a new jitter.
    if (ok || status == 409) {
      const uint32_t today = day_index(now);
      if (r.up.day != today)
        r.up = DailyCount{today, 1};
      else if (r.up.count < 255)
        ++r.up.count;
      r.auth.reset();
      draw_report_jitter(s);
    }
  }
  if (retry) {
    // The delay uses the attempt count before it is incremented, and the count saturates instead
    // of wrapping.
    const uint32_t n = r.retry_attempts;
    if (r.retry_attempts != std::numeric_limits<uint32_t>::max()) ++r.retry_attempts;
    r.retry_not_before = sat_add(now, retry_delay(s, kReportBackoff, n));
  }
  refresh_batch_due(s, now);
}

void cancel_route_batch(EngineState& s) {
  // Only the batch's bookkeeping is cleared: the records stay in the ring and can be sent again
  // later.
  ReportState& r = s.report;
  if (r.batch_request_id) cancel_request(s, *r.batch_request_id);
  r.batch_in_flight = false;
  r.batch_request_id.reset();
  r.batch_seqs.clear();
  r.batch_network_key.reset();
  r.token_wait_since.reset();
}

void reset_report_state(EngineState& s) {
  cancel_route_batch(s);
  ReportState fresh;
  // Only the reporting switch, the report keys and lists_keys survive. outbox_deleted makes the
  // next write remove the stored outbox.
  fresh.reporting = s.report.reporting;
  fresh.keys = std::move(s.report.keys);
  fresh.lists_keys = s.report.lists_keys;
  fresh.outbox_deleted = true;
  s.report = std::move(fresh);
}

}  // namespace zq::engine
