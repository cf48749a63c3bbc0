// The engine's own fetches of the signed catalog and token-epoch list: from the catalog host,
// with the storage host's mirror as the second source, each document checked against the keys
// this engine trusts before the caller sees it.
#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/road_knowledge.h"
#include "service/api_route.h"
#include "service/signed_doc.h"

namespace zq::engine {
namespace {

using service::ReasonCode;
using Outcome = tl::expected<service::ApiResponse, ReasonCode>;

// A sub-request's deadline is the job deadline cut to 6,000 ms after the sub-request starts.
constexpr EngineTime kSubRequestMs = 6'000;
// The storage mirror joins 700 ms after an attempt starts if the catalog host has not answered
// anything by then.
constexpr EngineTime kStorageAfterMs = 700;
// A refused mirror document gets one more look 1,500 ms later.
constexpr EngineTime kStorageRetryMs = 1'500;
// The delay before the job's single second attempt, used only when both hosts looked unreachable.
constexpr EngineTime kJobRetryMs = 1'000;
// A direct catalog request still out 1,400 ms after its time is booked slow, and 2,100 ms is the
// hard cut on its deadline.
constexpr EngineTime kDirectSlowMs = 1'400;
constexpr EngineTime kDirectCutMs = 2'100;
// Marks last_catalog_reason as unset; the two fetch verdicts share the same byte with the reason
// codes.
constexpr uint8_t kNoReason = 255;
constexpr uint8_t kNotNewer = static_cast<uint8_t>(kFetchNotNewer);
constexpr uint8_t kNotAccepted = static_cast<uint8_t>(kFetchNotAccepted);

// Indexed by job.kind: 0 is the catalog, 1 the token-epoch list; the signature is fetched from the
// same path plus ".sig".
constexpr std::string_view kKindPaths[] = {"/v3/catalog.json", "/v1/tokens/epochs"};

// A catalog or catalog-signature request already dispatched on the direct road in the current
// network generation, and not one confined to direct as storage sub-requests are.
bool is_direct_catalog(const EngineState& s, const PendingRequest& p) {
  return p.dispatched && !p.direct_only &&
         (p.route == service::route::kCatalog || p.route == service::route::kCatalogSig) &&
         p.choice && p.choice->road.kind == RoadKind::Direct &&
         p.dispatch_generation == s.network_generation;
}

// Linear search; returns nullptr when no pending request has the id.
PendingRequest* pending_with_id(EngineState& s, uint64_t id) {
  for (auto& p : s.pending)
    if (p.id == id) return &p;
  return nullptr;
}

// Removes a sub-request from the pending list without an answer, closing its stream.
void withdraw(EngineState& s, std::optional<uint64_t>& id) {
  // The id slot is cleared even when it was empty, so job_holding never matches a withdrawn slot
  // again.
  if (id) cancel_request(s, *id);
  id.reset();
}

// What a job that gives up fails with: a refused document on one side and nothing newer on
// neither says the signature is the trouble; otherwise the catalog host's own failure.
ReasonCode failure_reason(const FetchJob& job) {
  // A source waiting for its storage retry counts as refused, since only a refused document puts
  // it there. Example: the catalog host failed with not_accepted and storage failed unreachable,
  // which gives CpCatalogUnsigned. If either source said not_newer, the catalog host's last reason
  // is used instead, or CpUnreachable when the catalog host never failed.
  bool refused = false, not_newer = false;
  for (const auto& src : job.sources) {
    if (src.phase == FetchPhase::WaitingRetry) refused = true;
    if (src.phase != FetchPhase::Failed) continue;
    refused = refused || src.reason == kNotAccepted;
    not_newer = not_newer || src.reason == kNotNewer;
  }
  if (refused && !not_newer) return ReasonCode::CpCatalogUnsigned;
  if (job.last_catalog_reason == kNoReason) return ReasonCode::CpUnreachable;
  return static_cast<ReasonCode>(job.last_catalog_reason);
}

// Emits the job's one FetchReply and stops any further source starts or retries; it does not
// withdraw the sub-requests that are still out.
void finish_with(EngineState& s, FetchJob& job, tl::expected<FetchResult, ReasonCode> outcome) {
  s.actions.emplace_back(EngineEvent{event::FetchReply{job.id, std::move(outcome)}});
  job.finished = true;
  job.start_wanted = {};
  job.retry_at.reset();
  job.storage_retry_at.reset();
}

void on_both_failed(EngineState& s, FetchJob& job, EngineTime now) {
  const auto& storage = job.sources[kFetchFromStorage];
  // A storage copy that is not newer settles the job as not_newer at once, whatever the catalog
  // host said.
  if (storage.reason == kNotNewer) return finish_with(s, job, tl::unexpected(kFetchNotNewer));
  const bool verdict = std::any_of(job.sources.begin(), job.sources.end(), [](const auto& src) {
    return src.reason == kNotNewer || src.reason == kNotAccepted;
  });
  // One more attempt only when both hosts looked unreachable, never after a verdict on a
  // document.
  if (job.attempts == 1 && !verdict && !job.storage_retried &&
      sat_add(now, kJobRetryMs) < job.deadline) {
    // The retry is only armed here; advance_fetch_jobs starts the new attempt when it comes due.
    job.retry_at = sat_add(now, kJobRetryMs);
    return;
  }
  finish_with(s, job, tl::unexpected(failure_reason(job)));
}

// Ends a source with a reason; the catalog host's failure brings in the storage mirror.
void end_source(EngineState& s, FetchJob& job, size_t which, uint8_t reason, EngineTime now) {
  FetchSource& src = job.sources[which];
  src.phase = FetchPhase::Failed;
  src.reason = reason;
  src.answered = true;
  // Only the catalog host's failure is kept as the job's reason. It calls in the mirror straight
  // away if the mirror has not started, without waiting the 700 ms.
  if (which == kFetchFromCatalog) {
    job.last_catalog_reason = reason;
    if (job.sources[kFetchFromStorage].phase == FetchPhase::NotStarted)
      job.start_wanted[kFetchFromStorage] = true;
  }
  // A source in WaitingRetry is not Failed, so a pending mirror retry keeps the job open.
  if (job.sources[kFetchFromCatalog].phase == FetchPhase::Failed &&
      job.sources[kFetchFromStorage].phase == FetchPhase::Failed)
    on_both_failed(s, job, now);
}

// The catalog host's other request failing says little about the direct road while a direct
// catalog request is young: it stays, so the settle timer can tell a slow direct road, but no
// longer than 2,100 ms after its dispatch.
void withdraw_after_failure(EngineState& s, FetchJob& job, size_t which, EngineTime now) {
  FetchSource& src = job.sources[which];
  // Only a catalog-side failure looks for an outstanding direct fetch, whose time the slow and cut
  // marks are measured from.
  const auto direct =
      which == kFetchFromCatalog ? direct_fetch_outstanding(s) : std::optional<EngineTime>{};
  // True while the mirror can still answer, which is the only case in which a young direct request
  // is worth keeping.
  const bool further = job.sources[kFetchFromStorage].phase != FetchPhase::Failed;
  // Past 1,400 ms the direct road is booked slow, even though its requests are then withdrawn.
  if (direct && now >= sat_add(*direct, kDirectSlowMs)) record_slow(s, EngineRoad{}, now);
  if (!direct || !further || now >= sat_add(*direct, kDirectSlowMs)) {
    for (auto& id : src.ids) withdraw(s, id);
    return;
  }
  // Otherwise the settle timer fires when the direct request reaches 1,400 ms, and each direct
  // catalog request in flight is cut to 2,100 ms after its own dispatch. Example: a request
  // dispatched at 10,000 with a deadline of 16,000 now ends by 12,100.
  s.race_settle_timer = sat_add(*direct, kDirectSlowMs);
  for (auto& p : s.pending)
    if (is_direct_catalog(s, p))
      p.deadline = std::min(p.deadline, sat_add(p.dispatch_time, kDirectCutMs));
  // The source's other sub-requests are withdrawn, but a direct catalog request stays pending even
  // though its source is about to be ended.
  for (auto& id : src.ids) {
    const PendingRequest* p = id ? pending_with_id(s, *id) : nullptr;
    if (!p || !is_direct_catalog(s, *p)) withdraw(s, id);
  }
}

std::vector<std::string_view> trusted_keys(const EngineState& s) {
  return {s.trusted_keys.begin(), s.trusted_keys.end()};
}

// Both parts of a source are in: the document is believed, found stale, or refused.
void check_source(EngineState& s, FetchJob& job, size_t which, EngineTime now) {
  FetchSource& src = job.sources[which];
  // Nothing is checked until both the document and its signature have arrived, in either order.
  if (!src.document || !src.signature) return;
  std::optional<int64_t> held;
  // A held version above the int64 range is clamped to the int64 maximum.
  if (job.held_version)
    held = static_cast<int64_t>(
        std::min<uint64_t>(*job.held_version, std::numeric_limits<int64_t>::max()));
  // Engine milliseconds are floored to whole seconds for the document's time check.
  const int64_t seconds = floor_div(now, 1000);
  const auto keys = trusted_keys(s);
  const auto main = job.kind == 0 ? service::MainList::Locations : service::MainList::Epochs;
  const auto checked =
      service::catalog_generated_at(*src.document, *src.signature, main, held, seconds, keys);
  auto& newest = s.newest_accepted[job.kind];
  // A verified document must also be at least as new as the newest one accepted for this kind by
  // any job; a tie is accepted.
  if (checked && (!newest || *checked >= *newest)) {
    newest = *checked;
    FetchResult result{std::move(*src.document), std::move(*src.signature), *checked,
                       static_cast<uint8_t>(which)};
    src.document.reset();
    src.signature.reset();
    return finish_with(s, job, std::move(result));
  }
  src.document.reset();
  src.signature.reset();
  // A document that verified but is older than the newest accepted, or one refused with no reason
  // code, counts as not newer.
  if (checked || checked.error() == ReasonCode::None)
    return end_source(s, job, which, kNotNewer, now);
  // The mirror may be caught mid-upload: it gets one more look per attempt.
  if (which == kFetchFromStorage && !job.storage_retried &&
      sat_add(now, kStorageRetryMs) < job.deadline) {
    // WaitingRetry keeps the source from ending; advance_fetch_jobs asks for a restart when
    // storage_retry_at comes due.
    src.phase = FetchPhase::WaitingRetry;
    job.storage_retried = true;
    job.storage_retry_at = sat_add(now, kStorageRetryMs);
    return;
  }
  end_source(s, job, which, kNotAccepted, now);
}

void on_subresponse(EngineState& s, FetchJob& job, size_t which, size_t part, Outcome outcome,
                    EngineTime now) {
  FetchSource& src = job.sources[which];
  // Answers that arrive after the job finished, after the source ended, or for a source reset by a
  // new attempt are dropped.
  if (job.finished || src.phase != FetchPhase::Collecting) return;
  src.answered = true;
  if (outcome && outcome->status == 200) {
    (part == 0 ? src.document : src.signature) = std::move(outcome->body);
    return check_source(s, job, which, now);
  }
  // Any answer other than 200 is booked as the host being unreachable, while a transport failure
  // keeps its own reason.
  const ReasonCode reason = outcome ? ReasonCode::CpUnreachable : outcome.error();
  // The source's other requests are handled before end_source, which may finish the job or call in
  // the mirror.
  withdraw_after_failure(s, job, which, now);
  end_source(s, job, which, static_cast<uint8_t>(reason), now);
}

// Sends a source's two requests straight into the pending list.
void start_source(EngineState& s, FetchJob& job, size_t which, EngineTime now) {
  FetchSource& src = job.sources[which];
  // A restarted source first withdraws any requests of its earlier run, then starts from a fresh
  // state.
  for (auto& id : src.ids) withdraw(s, id);
  src = FetchSource{};
  src.phase = FetchPhase::Collecting;
  const bool storage = which == kFetchFromStorage;
  const auto role = storage ? service::HostRole::Storage : service::HostRole::Catalog;
  // The loop stops early when a failed first part has ended the source or the job, so the second
  // request is never queued.
  for (size_t part = 0; part < 2 && src.phase == FetchPhase::Collecting && !job.finished; ++part) {
    std::string path(kKindPaths[job.kind]);
    if (part == 1) path += ".sig";
    if (storage) path.insert(0, service::kStorageCatalogPrefix);
    // Engine ids have the top bit set, so they never collide with host request ids, which must
    // keep it clear.
    const uint64_t id = next_engine_request_id(s);
    src.ids[part] = id;
    // A full pending list fails the part as unreachable straight away, which may end the source
    // and call in the mirror.
    if (s.pending.size() >= kMaxPending) {
      src.ids[part].reset();
      on_subresponse(s, job, which, part, tl::unexpected(ReasonCode::CpUnreachable), now);
      continue;
    }
    PendingRequest p;
    p.id = id;
    p.request = api_get_request(role, path);
    uint8_t route = service::route_for_request(p.request.host, "GET", p.request.path);
    // A path that no route matches falls back to the catalog role's number as its route.
    if (route == service::kNoRoute) route = static_cast<uint8_t>(service::HostRole::Catalog);
    p.route = route;
    p.role = role;
    // The catalog routes are taken as one contiguous range of route numbers, ending at the epochs
    // signature route.
    p.catalog_route = route >= service::route::kCatalog && route <= service::route::kEpochsSig;
    // Storage has no port-443 form: no relay or edge could carry it.
    p.direct_only = storage;
    // Each part gets at most 6,000 ms and never runs past the job deadline, while the attempt
    // deadline is left open.
    p.deadline = std::min(job.deadline, sat_add(now, kSubRequestMs));
    p.attempt_deadline = std::numeric_limits<EngineTime>::max();
    s.pending.push_back(std::move(p));
  }
}

// which and part are out-parameters, meaningful only when a job is returned.
FetchJob* job_holding(EngineState& s, uint64_t id, size_t& which, size_t& part) {
  for (auto& job : s.fetch_jobs)
    for (which = 0; which < 2; ++which)
      for (part = 0; part < 2; ++part)
        if (job.sources[which].ids[part] == id) return &job;
  return nullptr;
}

// A finished job stays in the list while any of its ids is still pending, so a late answer is
// still claimed by it and is dropped there.
bool holds_pending(const EngineState& s, const FetchJob& job) {
  return std::any_of(s.pending.begin(), s.pending.end(), [&](const PendingRequest& p) {
    for (const auto& src : job.sources)
      for (const auto& id : src.ids)
        if (id == p.id) return true;
    return false;
  });
}

}  // namespace

std::string_view fetch_reason_text(ReasonCode reason) {
  if (reason == kFetchNotNewer) return "fetch.not_newer";
  if (reason == kFetchNotAccepted) return "fetch.not_accepted";
  return service::reason_code_str(reason);
}

uint64_t next_engine_request_id(EngineState& s) {
  // The counter wraps within 63 bits and the top bit is OR-ed in, so a counter of 0 gives the id 1
  // << 63 and the counter becomes 1.
  const uint64_t id = s.request_counter | kEngineRequestIdBit;
  s.request_counter = (s.request_counter + 1) & ~kEngineRequestIdBit;
  return id;
}

void start_fetch_attempt(EngineState& s, FetchJob& job, bool with_storage, EngineTime now) {
  (void)s;
  // The attempt count stops at 255 rather than wrapping to 0.
  if (job.attempts != std::numeric_limits<uint8_t>::max()) ++job.attempts;
  job.start = now;
  job.retry_at.reset();
  job.storage_retry_at.reset();
  job.storage_retried = false;
  // Requests of the last attempt that are still out answer nobody now.
  for (auto& src : job.sources) src = FetchSource{};
  // Resets the reason so that failure_reason only reflects this attempt.
  job.last_catalog_reason = kNoReason;
  // The catalog host always starts. The mirror starts with it only when asked; otherwise it starts
  // after 700 ms or on a catalog failure.
  job.start_wanted = {true, with_storage};
}

void fetch_step(EngineState& s, EngineTime now) {
  for (size_t i = 0; i < s.fetch_jobs.size(); ++i) {
    // A source failing at once may ask for the other one: go on until nothing is asked.
    for (bool started = true; started;) {
      started = false;
      for (size_t which = 0; which < 2; ++which) {
        FetchJob& job = s.fetch_jobs[i];
        // Each flag is cleared before its source starts, so one request to start gives exactly one
        // start.
        if (job.finished || !job.start_wanted[which]) continue;
        job.start_wanted[which] = false;
        start_source(s, job, which, now);
        started = true;
      }
    }
  }
}

void advance_fetch_jobs(EngineState& s, EngineTime now) {
  for (auto& job : s.fetch_jobs) {
    if (job.finished) continue;
    // A passed deadline withdraws everything still out and ends the job with the best reason seen
    // so far.
    if (job.deadline <= now) {
      for (auto& src : job.sources)
        for (auto& id : src.ids) withdraw(s, id);
      finish_with(s, job, tl::unexpected(failure_reason(job)));
      continue;
    }
    if (job.retry_at && *job.retry_at <= now) {
      // A new attempt brings the mirror in from the start only when the session road is a front.
      start_fetch_attempt(s, job, session_road_is_front(s), now);
      continue;
    }
    if (job.storage_retry_at && *job.storage_retry_at <= now) {
      job.storage_retry_at.reset();
      job.start_wanted[kFetchFromStorage] = true;
    }
    // The mirror starts once 700 ms pass with no answer from the catalog host; a catalog failure
    // will already have asked for it.
    if (!job.sources[kFetchFromCatalog].answered &&
        job.sources[kFetchFromStorage].phase == FetchPhase::NotStarted &&
        sat_add(job.start, kStorageAfterMs) <= now)
      job.start_wanted[kFetchFromStorage] = true;
  }
  fetch_step(s, now);
  // A job is dropped only once it is finished and none of its requests remain pending.
  std::erase_if(s.fetch_jobs,
                [&](const FetchJob& job) { return job.finished && !holds_pending(s, job); });
}

// The earliest of the deadline, the retry, the mirror retry and the 700 ms mirror mark; nothing
// for a finished job.
std::optional<EngineTime> fetch_job_wake(const FetchJob& job) {
  if (job.finished) return std::nullopt;
  EngineTime t = job.deadline;
  if (job.retry_at) t = std::min(t, *job.retry_at);
  if (job.storage_retry_at) t = std::min(t, *job.storage_retry_at);
  if (!job.sources[kFetchFromCatalog].answered &&
      job.sources[kFetchFromStorage].phase == FetchPhase::NotStarted)
    t = std::min(t, sat_add(job.start, kStorageAfterMs));
  return t;
}

std::optional<EngineTime> fetch_jobs_next_wake(const EngineState& s) {
  NextWake wake{s.clock.last};
  for (const auto& job : s.fetch_jobs) wake.offer(fetch_job_wake(job));
  return wake.at();
}

// Unlike finish_with, this emits no reply: the job ends silently and its requests are withdrawn.
void finish_fetch_job(EngineState& s, FetchJob& job) {
  job.finished = true;
  job.start_wanted = {};
  for (auto& src : job.sources)
    for (auto& id : src.ids) withdraw(s, id);
}

// Returns false when no fetch job holds the id.
bool on_fetch_answer(EngineState& s, uint64_t id, Outcome outcome) {
  size_t which = 0, part = 0;
  FetchJob* job = job_holding(s, id, which, part);
  if (!job) return false;
  // The id is cleared before the answer is handled, so a later withdraw finds nothing to cancel
  // for this part.
  job->sources[which].ids[part].reset();
  const EngineTime now = s.clock.last;
  on_subresponse(s, *job, which, part, std::move(outcome), now);
  // A failed answer may have asked for the mirror, and it is started here rather than at the next
  // tick.
  fetch_step(s, now);
  return true;
}

}  // namespace zq::engine
