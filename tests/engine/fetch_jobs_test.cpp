// The catalog and token-epoch fetch jobs, walked through engine time with documents signed at
// test time by a key the test makes. The tick here runs the steps the jobs meet, in the tick's
// order: request expiry, attempt deadlines, the jobs' timers, dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_actions_util.h"
#include "engine/engine_internal.h"
#include "engine/road_knowledge.h"
#include "engine/service_host_util.h"
#include "service/api_route.h"
#include "support/catalog_signing_key.h"

namespace zq::engine {
namespace {

using service::HostRole;
using service::ReasonCode;

// Engine time in milliseconds. kHeld equals kFetchNow divided by 1000, and the documents'
// generated_at values are built around it.
constexpr int64_t kFetchNow = 1'800'000'000'000;
constexpr int64_t kHeld = 1'800'000'000;  // generated_at of what the caller holds

// A minimal catalog whose only varying field is generated_at, so Good and Stale replies differ in
// that value alone.
std::string catalog_doc(int64_t generated_at) {
  return R"({"generated_at":)" + std::to_string(generated_at) +
         R"(,"expires_at":1900000000,"locations":[{"id":"L","min_tier":"free","status":"live"}]})";
}
// The same shape for kind 1, the token-epoch document; its one epoch has a pro tier and a short
// SPKI text.
std::string epochs_doc(int64_t generated_at) {
  return R"({"generated_at":)" + std::to_string(generated_at) +
         R"(,"expires_at":1900000000,"epochs":[{"id":"e","tier":"pro","spki":"MCow",)"
         R"("started_at":1,"expires_at":2}]})";
}

// What a source's host does with each request it gets.
enum class Says {
  Silent,  // never answers
  Good,    // a document newer than the one held
  Stale,   // a signed document older than the one held
  BadSig,  // a document signed by a key nobody trusts
  Down,    // 503
};

// Members initialize in declaration order. key_ must exist before keys_ takes a view of its spki,
// and keys_ before s_ is built trusting only that key, so every signature made by stranger_ fails
// verification.
class FetchJobs : public ::testing::Test {
 protected:
  test::CatalogSigningKey key_, stranger_;
  std::vector<std::string_view> keys_{key_.spki};
  RecordRing ring_;
  EngineState s_ =
      engine_fresh(true, 7, kFetchNow, EngineDeps{&ring_, [](std::span<uint8_t>) { return true; }},
                   service::TrustedKeys(keys_));
  EngineTime now_ = kFetchNow;

  // Runs the four steps at time t in the tick's order, so sub-requests the job timers queue in
  // this step are dispatched before the call returns.
  void tick(EngineTime t) {
    now_ = t;
    s_.clock.last = t;
    expire_requests(s_, t);
    expire_attempts(s_, t);
    advance_fetch_jobs(s_, t);
    dispatch_pending(s_, t);
  }
  // Takes the job in and ticks at the same instant, so its first sub-requests are already
  // dispatched when fetch returns. With no deadline the job takes its default, 15 000 ms as the
  // handlers tests show.
  void fetch(int64_t id, uint8_t kind = 0, std::optional<uint64_t> held = kHeld,
             std::optional<int64_t> deadline = std::nullopt) {
    s_.clock.last = now_;
    input::Fetch in{held, deadline, id, kind};
    handle_fetch(s_, in, now_);
    tick(now_);
  }
  // The dispatched sub-requests of one host, by path.
  std::map<std::string, uint64_t> out_to(HostRole role) const {
    std::map<std::string, uint64_t> out;
    for (const auto& p : s_.pending)
      if (p.dispatched && p.request.host == host_of(role)) out[p.request.path] = p.stream_id;
    return out;
  }
  void answer(uint64_t stream, AttemptOutcome outcome) {
    s_.clock.last = now_;
    engine_on_response(s_, stream, std::move(outcome), now_);
  }
  // The document and its .sig answer are built from the same generated_at, kHeld + 10 or kHeld -
  // 10 for Stale, so a Good or Stale pair verifies under key_. Down answers 503 on either path,
  // and BadSig signs the document with stranger_.
  service::ApiResponse reply_for(Says says, const std::string& path, uint8_t kind) {
    const bool sig = path.ends_with(".sig");
    const auto make = kind == 0 ? catalog_doc : epochs_doc;
    std::string doc = make(says == Says::Stale ? kHeld - 10 : kHeld + 10);
    if (says == Says::Down) return {503, {}, "busy"};
    if (!sig) return {200, {}, doc};
    return {200, {}, says == Says::BadSig ? stranger_.sig_doc(doc) : key_.sig_doc(doc)};
  }
  // Answers every dispatched sub-request as its host's script says.
  void answer_all(Says catalog, Says storage, uint8_t kind = 0) {
    for (const auto& [role, says] :
         {std::pair{HostRole::Catalog, catalog}, std::pair{HostRole::Storage, storage}}) {
      // A Silent host's streams stay open, so only deadlines or the other source can end its part
      // of the job.
      if (says == Says::Silent) continue;
      for (const auto& [path, stream] : out_to(role)) answer(stream, reply_for(says, path, kind));
    }
  }
  // Runs a job to its end in 100 ms steps.
  std::vector<event::FetchReply> run(Says catalog, Says storage, uint8_t kind = 0) {
    fetch(1, kind);
    for (EngineTime t = kFetchNow;
         events_of<event::FetchReply>(s_).empty() && t <= kFetchNow + 16'000; t += 100) {
      tick(t);
      answer_all(catalog, storage, kind);
    }
    return events_of<event::FetchReply>(s_);
  }
};

TEST_F(FetchJobs, StorageStartsAfter700MsOnlyWhileTheCatalogHostIsSilent) {
  // Each pass starts from a fresh engine and clock. The catalog host gets the document and its
  // signature on direct plans, while storage waits.
  for (const bool catalog_answers : {false, true}) {
    s_ = engine_fresh(true, 7, kFetchNow,
                      EngineDeps{&ring_, [](std::span<uint8_t>) { return true; }},
                      service::TrustedKeys(keys_));
    now_ = kFetchNow;
    fetch(1);
    const auto catalog = out_to(HostRole::Catalog);
    ASSERT_EQ(catalog.size(), 2u);
    EXPECT_TRUE(catalog.count("/v3/catalog.json"));
    EXPECT_TRUE(catalog.count("/v3/catalog.json.sig"));
    for (const auto& open : commands_of<command::OpenStream>(s_))
      EXPECT_EQ(open.plan, (ConnectPlan{PlanDirect{host_of(HostRole::Catalog), false}}));
    if (catalog_answers) {
      // Only the document answers, not its signature. That single answer from the catalog host is
      // enough to keep storage from starting at +700.
      now_ = kFetchNow + 100;
      answer(catalog.at("/v3/catalog.json"), reply_for(Says::Good, "/v3/catalog.json", 0));
    }
    // 699 ms is one short of the 700 ms storage delay.
    tick(kFetchNow + 699);
    EXPECT_TRUE(out_to(HostRole::Storage).empty());
    tick(kFetchNow + 700);
    const auto storage = out_to(HostRole::Storage);
    if (catalog_answers) {
      EXPECT_TRUE(storage.empty());
      continue;
    }
    ASSERT_EQ(storage.size(), 2u);
    EXPECT_TRUE(storage.count("/quor-catalog/v3/catalog.json"));
    EXPECT_TRUE(storage.count("/quor-catalog/v3/catalog.json.sig"));
    // Storage sub-requests are direct-only, with a deadline 6000 ms after their start at +700.
    // Their ids carry kEngineRequestIdBit, which caller-made requests lack, as
    // FullPendingListFailsTheSubRequests shows.
    for (const auto& p : s_.pending) {
      if (p.request.host != host_of(HostRole::Storage)) continue;
      EXPECT_TRUE(p.direct_only);
      EXPECT_EQ(p.deadline, kFetchNow + 700 + 6'000);
      EXPECT_EQ(p.choice->plan, (ConnectPlan{PlanDirect{host_of(HostRole::Storage), false}}));
      EXPECT_TRUE(p.id & kEngineRequestIdBit);
    }
    // Storage is direct-only: one refused handshake ends that source, no other road is tried.
    answer(storage.at("/quor-catalog/v3/catalog.json"), AttemptFailure{FailureCode::TlsFailed});
    EXPECT_EQ(s_.fetch_jobs[0].sources[kFetchFromStorage].phase, FetchPhase::Failed);
    EXPECT_TRUE(out_to(HostRole::Storage).empty());
  }
}

TEST_F(FetchJobs, RefusedStorageDocumentIsFetchedOnceMoreAfter1500Ms) {
  fetch(1);
  now_ = kFetchNow + 50;
  // The 503 fails the catalog source at +50, so the tick at +60 starts storage without waiting out
  // the 700 ms.
  answer(out_to(HostRole::Catalog).at("/v3/catalog.json"),
         reply_for(Says::Down, "/v3/catalog.json", 0));
  // The catalog host failed: storage goes at once, and its document is refused.
  tick(kFetchNow + 60);
  ASSERT_EQ(out_to(HostRole::Storage).size(), 2u);
  answer_all(Says::Silent, Says::BadSig);
  // The storage retry is set 1500 ms after the refusal at +60, and fetch_job_wake reports that
  // same instant as the job's next wake.
  EXPECT_EQ(s_.fetch_jobs[0].storage_retry_at, kFetchNow + 60 + 1'500);
  EXPECT_EQ(fetch_job_wake(s_.fetch_jobs[0]), kFetchNow + 60 + 1'500);
  tick(kFetchNow + 1'559);
  EXPECT_TRUE(out_to(HostRole::Storage).empty());
  tick(kFetchNow + 1'560);
  ASSERT_EQ(out_to(HostRole::Storage).size(), 2u);
  // Refused again: no third look, and the job fails on the signature.
  answer_all(Says::Silent, Says::BadSig);
  const auto r = events_of<event::FetchReply>(s_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].outcome.error(), ReasonCode::CpCatalogUnsigned);
  // After the second refusal no restart of the whole job is scheduled, since the job ended on a
  // verdict about the document.
  EXPECT_FALSE(s_.fetch_jobs[0].retry_at);
}

TEST_F(FetchJobs, NoStorageRetryThatWouldEndPastTheDeadline) {
  // The job's deadline is 2000 ms after the start instead of the default.
  fetch(1, 0, kHeld, kFetchNow + 2'000);
  now_ = kFetchNow + 600;
  answer(out_to(HostRole::Catalog).at("/v3/catalog.json"),
         reply_for(Says::Down, "/v3/catalog.json", 0));
  tick(kFetchNow + 600);
  // A storage retry would fall at +600 + 1500 = +2100, past the +2000 deadline, so the refused
  // document ends the job at once with the signature reason.
  answer_all(Says::Silent, Says::BadSig);
  const auto r = events_of<event::FetchReply>(s_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].outcome.error(), ReasonCode::CpCatalogUnsigned);
}

TEST_F(FetchJobs, BothHostsDownStartTheJobAgainOnceAfter1000Ms) {
  fetch(1);
  now_ = kFetchNow + 100;
  // Catalog 503 at +100; the tick at the same time starts storage at once, and the next call fails
  // it with 503 too.
  answer_all(Says::Down, Says::Silent);
  tick(kFetchNow + 100);
  answer_all(Says::Silent, Says::Down);
  // Both sources failing without any verdict on a document restart the whole job 1000 ms after the
  // last failure: +100 + 1000.
  ASSERT_EQ(s_.fetch_jobs[0].retry_at, kFetchNow + 1'100);
  EXPECT_TRUE(events_of<event::FetchReply>(s_).empty());
  tick(kFetchNow + 1'099);
  EXPECT_TRUE(out_to(HostRole::Catalog).empty());
  tick(kFetchNow + 1'100);
  EXPECT_EQ(out_to(HostRole::Catalog).size(), 2u);
  // attempts counts starts of the whole job, not of single sources.
  EXPECT_EQ(s_.fetch_jobs[0].attempts, 2);
  // The second attempt failing the same way ends the job with the catalog host's reason.
  answer_all(Says::Down, Says::Silent);
  tick(kFetchNow + 1'200);
  answer_all(Says::Silent, Says::Down);
  const auto r = events_of<event::FetchReply>(s_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].outcome.error(), ReasonCode::CpUnreachable);
}

TEST_F(FetchJobs, ReasonChoiceWhenBothSourcesFail) {
  struct Case {
    Says catalog, storage;
    ReasonCode want;
  } cases[] = {
      {Says::Stale, Says::Down, kFetchNotNewer},  // the catalog host's reason
      {Says::BadSig, Says::Down, ReasonCode::CpCatalogUnsigned},
      {Says::Down, Says::Stale, kFetchNotNewer},
      {Says::BadSig, Says::Stale, kFetchNotNewer},  // storage's not-newer settles it
      {Says::Stale, Says::BadSig, kFetchNotNewer},
      {Says::Down, Says::BadSig, ReasonCode::CpCatalogUnsigned},
  };
  for (const auto& c : cases) {
    // The trace value is catalog * 10 + storage by enumerator order, Silent 0 to Down 4; for
    // example Stale with Down shows 24.
    SCOPED_TRACE(static_cast<int>(c.catalog) * 10 + static_cast<int>(c.storage));
    s_ = engine_fresh(true, 7, kFetchNow,
                      EngineDeps{&ring_, [](std::span<uint8_t>) { return true; }},
                      service::TrustedKeys(keys_));
    now_ = kFetchNow;
    const auto r = run(c.catalog, c.storage);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_FALSE(r[0].outcome);
    EXPECT_EQ(r[0].outcome.error(), c.want);
    EXPECT_EQ(s_.fetch_jobs[0].attempts, 1);  // a verdict on a document never starts again
  }
  // fetch_reason_text maps both the engine's own fetch codes and service reason codes to dotted
  // names.
  EXPECT_EQ(fetch_reason_text(kFetchNotNewer), "fetch.not_newer");
  EXPECT_EQ(fetch_reason_text(kFetchNotAccepted), "fetch.not_accepted");
  EXPECT_EQ(fetch_reason_text(ReasonCode::CpCatalogUnsigned), "cp.catalog_unsigned");
}

TEST_F(FetchJobs, AcceptedDocumentsAndTheNewestOfEachKind) {
  struct Case {
    Says catalog, storage;
    uint8_t kind;
    uint8_t source;
  } cases[] = {
      {Says::Good, Says::Silent, 0, 0},
      {Says::Down, Says::Good, 0, 1},
      {Says::BadSig, Says::Good, 1, 1},
  };
  // Source 0 is the catalog host and 1 is storage. Only the fetched kind's newest_accepted slot is
  // set; the other kind's stays empty.
  for (const auto& c : cases) {
    s_ = engine_fresh(true, 7, kFetchNow,
                      EngineDeps{&ring_, [](std::span<uint8_t>) { return true; }},
                      service::TrustedKeys(keys_));
    now_ = kFetchNow;
    const auto r = run(c.catalog, c.storage, c.kind);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_TRUE(r[0].outcome);
    EXPECT_EQ(r[0].id, 1);
    EXPECT_EQ(r[0].outcome->generated_at, kHeld + 10);
    EXPECT_EQ(r[0].outcome->source, c.source);
    EXPECT_EQ(r[0].outcome->document, (c.kind == 0 ? catalog_doc : epochs_doc)(kHeld + 10));
    EXPECT_EQ(s_.newest_accepted[c.kind], kHeld + 10);
    EXPECT_FALSE(s_.newest_accepted[1 - c.kind]);
  }
}

TEST_F(FetchJobs, OlderCatalogFinishesNotNewerAndKeepsTheNewest) {
  // The engine already accepted a catalog at kHeld + 100, newer than the kHeld + 10 both sources
  // serve.
  s_.newest_accepted[0] = kHeld + 100;
  // The caller holds nothing, so the document passes its check, but this engine took a newer
  // one before.
  fetch(1, 0, std::nullopt);
  for (EngineTime t = kFetchNow; events_of<event::FetchReply>(s_).empty() && t < kFetchNow + 16'000;
       t += 100) {
    tick(t);
    answer_all(Says::Good, Says::Good);
  }
  const auto r = events_of<event::FetchReply>(s_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].outcome.error(), kFetchNotNewer);
  EXPECT_EQ(s_.newest_accepted[0], kHeld + 100);
}

TEST_F(FetchJobs, FullPendingListFailsTheSubRequests) {
  // Fills every pending slot with host requests that wait for 60 s, so the fetch job's
  // sub-requests find no room.
  for (uint64_t id = 1; id <= kMaxPending; ++id)
    enqueue_request(s_, id, {"POST", host_of(HostRole::Api), "/v1/me", {}, {}}, kFetchNow + 60'000);
  fetch(1);
  // No entry carries the engine bit, so none of the job's sub-requests got onto the list.
  for (const auto& p : s_.pending) EXPECT_FALSE(p.id & kEngineRequestIdBit);
  // Both sources failed at once on the first attempt: the job tries again in a second.
  ASSERT_EQ(s_.fetch_jobs.size(), 1u);
  EXPECT_EQ(s_.fetch_jobs[0].retry_at, kFetchNow + 1'000);
  EXPECT_EQ(s_.fetch_jobs[0].last_catalog_reason, static_cast<uint8_t>(ReasonCode::CpUnreachable));
}

TEST_F(FetchJobs, DirectCatalogRequestUnansweredFor1400MsIsSlow) {
  struct Case {
    EngineTime sig_fails_after;
    bool slow;
  } cases[] = {{500, false}, {1'399, false}, {1'400, true}};
  // The rows straddle 1400 ms: a direct catalog request left unanswered that long rates the direct
  // road Slow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig_fails_after);
    s_ = engine_fresh(true, 7, kFetchNow,
                      EngineDeps{&ring_, [](std::span<uint8_t>) { return true; }},
                      service::TrustedKeys(keys_));
    s_.network_key = 42;
    s_.key_known = true;
    now_ = kFetchNow;
    fetch(1);
    // Dispatching the first direct catalog request arms the settle timer 1400 ms ahead.
    EXPECT_EQ(s_.race_settle_timer, kFetchNow + 1'400);
    auto catalog = out_to(HostRole::Catalog);
    const uint64_t doc_stream = catalog.at("/v3/catalog.json");
    now_ = kFetchNow + c.sig_fails_after;
    // The signature request's 503 fails the catalog source at the row's time while the document
    // request is still open.
    answer(catalog.at("/v3/catalog.json.sig"), reply_for(Says::Down, ".sig", 0));
    EXPECT_EQ(classify_road(s_, EngineRoad{}).rating == RoadRating::Slow, c.slow);
    const auto closed = commands_of<command::CloseStream>(s_);
    const bool doc_closed =
        std::any_of(closed.begin(), closed.end(),
                    [&](const command::CloseStream& cs) { return cs.stream_id == doc_stream; });
    // A young direct request stays, its deadline cut; an old one goes with its source.
    EXPECT_EQ(doc_closed, c.slow);
    if (!c.slow) {
      const PendingRequest* doc = dispatched_on(s_, doc_stream);
      ASSERT_NE(doc, nullptr);
      // In both young rows the shortened deadline is kFetchNow + 2100, whatever time the signature
      // failed, and the settle timer is left as it was.
      EXPECT_EQ(doc->deadline, kFetchNow + 2'100);
      EXPECT_EQ(s_.race_settle_timer, kFetchNow + 1'400);
    }
    // The storage source took over either way.
    tick(now_);
    EXPECT_EQ(out_to(HostRole::Storage).size(), 2u);
  }
}

// Kinds 0 and 1 only. Kind 2 is refused at intake with CpInternal, and neither a job nor a
// sub-request is left behind.
TEST_F(FetchJobs, OnlyTheTwoKnownKindsAreFetched) {
  fetch(1, 2);
  const auto r = events_of<event::FetchReply>(s_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].outcome.error(), ReasonCode::CpInternal);
  EXPECT_TRUE(s_.fetch_jobs.empty());
  EXPECT_TRUE(s_.pending.empty());
}

TEST_F(FetchJobs, CancelWithdrawsTheSubRequestsWithoutAReply) {
  fetch(1);
  const auto streams = out_to(HostRole::Catalog);
  // The cancel closes each dispatched stream of the job. The tick 20 s later, past every deadline,
  // shows no reply and no job left.
  handle_cancel(s_, input::Cancel{1});
  EXPECT_TRUE(s_.pending.empty());
  std::set<uint64_t> closed;
  for (const auto& cs : commands_of<command::CloseStream>(s_)) closed.insert(cs.stream_id);
  for (const auto& [path, stream] : streams) EXPECT_TRUE(closed.count(stream)) << path;
  tick(kFetchNow + 20'000);
  EXPECT_TRUE(events_of<event::FetchReply>(s_).empty());
  EXPECT_TRUE(s_.fetch_jobs.empty());
}

// Random answers, failures, silences and cancels over fetch jobs and host requests sharing the
// pending list: every caller id is answered exactly once, by its deadline, unless cancelled.
TEST_F(FetchJobs, EveryCallerAnsweredOnceUnlessCancelled) {
  // Twelve seeds, each with a fresh engine and generator, so a failing seed replays the same run.
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    s_ = engine_fresh(true, seed, kFetchNow,
                      EngineDeps{&ring_, [](std::span<uint8_t>) { return true; }},
                      service::TrustedKeys(keys_));
    std::mt19937_64 rng(seed);
    auto replies_to = [&](int64_t id) {
      const auto r = events_of<event::FetchReply>(s_);
      return std::count_if(r.begin(), r.end(), [&](const auto& e) { return e.id == id; });
    };
    auto responses_to = [&](uint64_t id) {
      const auto r = events_of<event::Response>(s_);
      return std::count_if(r.begin(), r.end(), [&](const auto& e) { return e.id == id; });
    };
    std::map<int64_t, EngineTime> fetch_deadline;
    std::map<uint64_t, EngineTime> request_deadline;
    std::set<int64_t> cancelled_fetches;
    std::set<uint64_t> cancelled_requests;
    int64_t next_fetch = 1;
    uint64_t next_request = 100;
    EngineTime t = kFetchNow;
    // Each of the 400 steps advances 0 to 399 ms and picks one of eight actions: a fetch, a host
    // request, a possible cancel, or, in the five remaining cases, an answer to a random
    // dispatched stream.
    for (int step = 0; step < 400; ++step) {
      t += static_cast<EngineTime>(rng() % 400);
      now_ = t;
      s_.clock.last = t;
      switch (rng() % 8) {
        case 0: {
          const int64_t id = next_fetch++;
          const auto before = events_of<event::FetchReply>(s_).size();
          input::Fetch in{kHeld, std::nullopt, id, static_cast<uint8_t>(rng() % 2)};
          handle_fetch(s_, in, t);
          // A fetch refused at intake already has its reply. Only accepted ones get the 15 s
          // default deadline recorded for the checks below.
          if (events_of<event::FetchReply>(s_).size() == before) fetch_deadline[id] = t + 15'000;
          break;
        }
        case 1:
          request_deadline[next_request] = t + 5'000;
          enqueue_request(s_, next_request++, {"POST", host_of(HostRole::Api), "/v1/me", {}, {}},
                          t + 5'000);
          break;
        case 2:
          if (!fetch_deadline.empty() && rng() % 4 == 0) {
            const int64_t id =
                std::next(fetch_deadline.begin(), static_cast<long>(rng() % fetch_deadline.size()))
                    ->first;
            // A cancel after the reply does not excuse the id: it still needs exactly one reply.
            if (replies_to(id) == 0) cancelled_fetches.insert(id);
            handle_cancel(s_, input::Cancel{id});
          } else if (!request_deadline.empty() && rng() % 4 == 0) {
            const uint64_t id = std::next(request_deadline.begin(),
                                          static_cast<long>(rng() % request_deadline.size()))
                                    ->first;
            // The same rule for host requests: a cancel counts only if no response came before it.
            if (responses_to(id) == 0) cancelled_requests.insert(id);
            handle_cancel(s_, input::Cancel{static_cast<int64_t>(id)});
          }
          break;
        default: {
          std::vector<uint64_t> streams;
          for (const auto& p : s_.pending)
            if (p.dispatched) streams.push_back(p.stream_id);
          if (streams.empty()) break;
          const uint64_t stream = streams[rng() % streams.size()];
          const PendingRequest* p = dispatched_on(s_, stream);
          // The kind is read from the path, so a reply carries a document of the kind the job
          // asked for.
          const uint8_t kind = p->request.path.find("epochs") != std::string::npos ? 1 : 0;
          const Says says[] = {Says::Good, Says::Stale, Says::BadSig, Says::Down};
          // One answer in three is a transport failure with a code from 0 to 8; the rest are Good,
          // Stale, BadSig or Down replies.
          if (rng() % 3 == 0)
            answer(stream, AttemptFailure{static_cast<FailureCode>(rng() % 9)});
          else
            answer(stream, reply_for(says[rng() % 4], p->request.path, kind));
        }
      }
      tick(t);
      // Nobody waits past the deadline: the tick that reaches it has answered.
      for (const auto& [id, deadline] : fetch_deadline)
        if (deadline <= t && !cancelled_fetches.count(id)) {
          ASSERT_EQ(replies_to(id), 1) << id;
        }
      for (const auto& [id, deadline] : request_deadline)
        if (deadline <= t && !cancelled_requests.count(id)) {
          ASSERT_EQ(responses_to(id), 1) << id;
        }
    }
    // 20 s past the last step is beyond every deadline, so every id must be settled and the
    // pending list and job list must be empty.
    tick(t + 20'000);
    for (const auto& [id, deadline] : fetch_deadline)
      EXPECT_EQ(replies_to(id), cancelled_fetches.count(id) ? 0 : 1) << "fetch " << id;
    for (const auto& [id, deadline] : request_deadline)
      EXPECT_EQ(responses_to(id), cancelled_requests.count(id) ? 0 : 1) << "request " << id;
    EXPECT_TRUE(s_.pending.empty());
    EXPECT_TRUE(s_.fetch_jobs.empty());
  }
}

}  // namespace
}  // namespace zq::engine
