/*
 * Gets one anonymous ticket at a time from the service and keeps two back-off gates for failures.
 * schedule_ticket_issue reads the wall clock and runs issuance_window, which first corrects the
 * gates for a backward clock step. It checks the needed gate, and for a spare ticket the spare
 * gate too, then calls issue_tickets with a deadline. issue_tickets runs attempt and mint_voucher:
 * blind a ticket against the live epoch key, attach the report batch and observation token, post,
 * and unblind the signature into a voucher. Success puts the voucher in the wallet and resets the
 * gates; failure goes to deferred, which raises a failure counter and moves that gate's not-before
 * by issue_retry_secs.
 */
#include "agent/issue.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "agent/sessobs.h"
#include "agent/state.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/saturating.h"
#include "engine_host/driver.h"
#include "service/api_answers.h"
#include "service/catalog_lookup.h"
#include "service/ticket.h"
#include "service/tier.h"

namespace zq::agent {

namespace {

using service::ReasonCode;

// The largest whole-second wait whose millisecond count still fits in uint32_t: 4294967295 / 1000
// = 4294967 s, so secs * 1000 below stays in range.
constexpr int64_t kMaxWaitSecs = std::numeric_limits<uint32_t>::max() / 1000;

// (not_before - now) in ms when it fits in 32 bits.
std::optional<uint32_t> wait_of(int64_t not_before, int64_t now) {
  // A gate already open, or opening this very second, answers a wait of 0.
  if (not_before <= now) return 0;
  // With a negative now, not_before - now could exceed int64_t; comparing against max + now cannot
  // overflow, because now is negative, and such a wait answers none.
  if (now < 0 && not_before > std::numeric_limits<int64_t>::max() + now) return std::nullopt;
  const int64_t secs = not_before - now;
  // E.g. not_before = now + 5 gives 5000 ms; a wait of 5,000,000 s is past kMaxWaitSecs and
  // answers none.
  if (secs > kMaxWaitSecs) return std::nullopt;
  return static_cast<uint32_t>(secs * 1000);
}

// retry_after and quota start empty; only mint_voucher's failures after the post fill them in.
IssueFailure failure(std::string text, ReasonCode code) {
  return IssueFailure{std::move(text), code, std::nullopt, std::nullopt};
}

std::string_view code_text(ReasonCode code) { return service::reason_code_str(code); }

// The reason a signed call's error names: "signing ..." is a refused random source, otherwise
// the dotted text after the last ": " (cp.unreachable when it names none).
ReasonCode code_of_call_error(std::string_view error) {
  if (error.starts_with("signing ")) return ReasonCode::CpInternal;
  // rfind takes the last ": ", so a text ending in ": cp.rate_limited" gives CpRateLimited even
  // when earlier parts also contain ": ".
  const size_t at = error.rfind(": ");
  if (at == std::string_view::npos) return ReasonCode::CpUnreachable;
  const ReasonCode code = service::reason_code_from_str(error.substr(at + 2));
  // A tail that names no known reason counts the same as a text with no ": " at all.
  return code == ReasonCode::None ? ReasonCode::CpUnreachable : code;
}

ReportTokensSink sink_of(const ExecContext& ctx) {
  // The context's own sink wins; without one, report tokens go to the engine slot's driver.
  return ctx.report_tokens ? ctx.report_tokens : engine_report_sink();
}

// One issuing attempt, from the request to the voucher in the wallet.
tl::expected<service::Voucher, IssueFailure> attempt(ExecContext& ctx, int64_t deadline_ms,
                                                     int64_t now) {
  CallContext& calls = *ctx.calls;
  // Without a catalog no epoch can be found; the text matches mint_voucher's own, so both cases
  // log alike.
  if (!ctx.catalog)
    return tl::make_unexpected(
        failure(fmt::format("no live {} epoch in the catalog",
                            service::tier_name(fresh_within_week(ctx.state, now))),
                ReasonCode::CpUnreachable));
  // The tier comes from fresh_within_week over State at now; the post goes through the turn's
  // signed-call context and is bounded by deadline_ms.
  return mint_voucher(
      *ctx.catalog, fresh_within_week(ctx.state, now), now, calls.io.fill,
      [&](std::string_view body) {
        return cp_authed_request(calls, calls.registration, kIssuePath, body, true, deadline_ms);
      },
      sink_of(ctx));
}

TicketIssue issued(ExecContext& ctx, service::Voucher voucher) {
  // A freshly issued voucher starts as never presented.
  voucher.presented = service::Presented::never();
  const service::TicketNonce nonce = voucher.nonce;
  ctx.world.wallet.push_back(std::move(voucher));
  // Resetting IssueGates reopens both gates and clears both counters and the needed reason, but
  // last_seen is carried over so issuance_clock can still measure a backward clock step from it.
  const int64_t last_seen = ctx.world.issue.last_seen;
  ctx.world.issue = IssueGates{};
  ctx.world.issue.last_seen = last_seen;
  // A failed write keeps the voucher in memory and is logged there; the issue still counts.
  persist_voucher_ring(ctx);
  // The status record is changed only under its own mutex.
  if (ctx.status) {
    std::lock_guard<std::mutex> lock(ctx.status->mu);
    ctx.status->facts.last_error.reset();
    ctx.status->facts.retry_at = 0;
  }
  return TicketIssue{nonce, ReasonCode::None, std::nullopt};
}

TicketIssue deferred(ExecContext& ctx, const IssueFailure& f, bool needed, int64_t now) {
  IssueGates& g = ctx.world.issue;
  // The counter is read before this failure is added: a first failure draws its wait from 1..10 s,
  // a second from 1..20 s; a zero random draw gives 1 s.
  const int64_t retry =
      issue_retry_secs(f.retry_after, needed ? g.needed_failures : g.spare_failures,
                       random_u64_or_zero(ctx.calls->io));
  // Corrects the gates for a backward clock step before the new not-before is written, so
  // last_seen matches the now used below.
  issuance_clock(ctx.world, now);
  if (needed) {
    g.needed_failures = sat_inc(g.needed_failures);
    g.needed_not_before = sat_add(now, retry);
    // Only the needed gate keeps a reason; issuance_window reports it while that gate is closed.
    g.needed_reason = f.code;
  } else {
    g.spare_failures = sat_inc(g.spare_failures);
    g.spare_not_before = sat_add(now, retry);
  }
  ZQ_LOG(Warn, kIssueTarget,
         fmt::format("a ticket was not issued: {}; retry in {}s", f.text, retry));
  // Only a needed ticket's failure reaches the status record; a spare one lives only in the log
  // and its gate.
  if (needed && ctx.status) {
    std::lock_guard<std::mutex> lock(ctx.status->mu);
    ctx.status->facts.last_error = std::string(code_text(f.code));
    ctx.status->facts.retry_at = g.needed_not_before;
  }
  // retry is at most kMaxIssueRetrySecs (3600) on both paths of issue_retry_secs, so 3,600,000 ms
  // fits in 32 bits.
  TicketIssue out{std::nullopt, f.code, static_cast<uint32_t>(retry * 1000)};
  out.quota = f.quota;
  return out;
}

}  // namespace

tl::expected<service::Voucher, IssueFailure> mint_voucher(const service::Catalog& catalog,
                                                          service::Tier tier, int64_t now,
                                                          const service::RandomFill& fill,
                                                          const SignedIssuePost& post,
                                                          const ReportTokensSink& sink) {
  // No key decoding, blinding or post happens without a live epoch for this tier at now.
  const service::Epoch* epoch = service::live_epoch(catalog.epochs, tier, now);
  if (!epoch)
    return tl::make_unexpected(
        failure(fmt::format("no live {} epoch in the catalog", service::tier_name(tier)),
                ReasonCode::CpUnreachable));
  const auto key = service::decode_epoch_spki(epoch->spki);
  if (!key)
    return tl::make_unexpected(
        failure(fmt::format("epoch spki: {}", code_text(key.error())), key.error()));
  const auto ticket = service::blind_ticket(epoch->id, tier, *key, fill);
  if (!ticket)
    return tl::make_unexpected(
        failure(fmt::format("blinding: {}", code_text(ticket.error())), ticket.error()));
  const auto base = service::issue_request_body(epoch->id, *ticket);
  if (!base)
    return tl::make_unexpected(
        failure(fmt::format("blinding: {}", code_text(base.error())), base.error()));
  // The report batch is attached first and the observation token is added to that result, so the
  // posted body can carry both.
  const AttachedBody with_reports = attach_report_blinded(*base, now);
  const std::string body = prepare_obs_token(with_reports.body, catalog, now, fill);

  const auto reply = post(body);
  // A failed post keeps its own text; code_of_call_error derives the reason from it.
  if (!reply) return tl::make_unexpected(failure(reply.error(), code_of_call_error(reply.error())));
  // Report signatures are taken from any 2xx answer that carried reports, before the ticket part
  // is checked. So the slot's batch is used up even when parsing or finalizing fails below.
  if (reply->status >= 200 && reply->status <= 299 && with_reports.attached) {
    const size_t n = take_report_sigs(reply->body, agent_engine_slot(), sink);
    ZQ_LOG(Debug, kIssueTarget, "report tokens", {"report_sigs", n});
  }
  const auto answer = service::parse_issue_answer(reply->status, reply->body);
  if (!answer) {
    IssueFailure f =
        failure(fmt::format("{} {}: {}", kIssuePath, reply->status, code_text(answer.error())),
                answer.error());
    // retry_after is kept on every failure after the post; quota facts come only from an answer
    // the parser refused.
    f.retry_after = reply->retry_after;
    f.quota = service::parse_quota(reply->body);
    return tl::make_unexpected(std::move(f));
  }
  if (answer->sigs.empty()) {
    IssueFailure f =
        failure(fmt::format("{} returned no signature", kIssuePath), ReasonCode::CpInternal);
    f.retry_after = reply->retry_after;
    return tl::make_unexpected(std::move(f));
  }
  // Only the first tag and first signature are used; with no tags the second argument is false.
  const auto tag = service::decode_ticket_tag(answer->tags.empty() ? "" : answer->tags.front(),
                                              !answer->tags.empty());
  // A missing or non-positive byte budget becomes 0, and a missing ttl also becomes 0.
  const int64_t budget = answer->ticket_budget_bytes.value_or(0);
  auto voucher =
      service::finalize_ticket(*ticket, answer->sigs.front(), *key, answer->ticket_ttl.value_or(0),
                               now, tag, budget > 0 ? static_cast<uint64_t>(budget) : 0);
  if (!voucher) {
    IssueFailure f = failure(fmt::format("finalizing the ticket: {}", code_text(voucher.error())),
                             voucher.error());
    f.retry_after = reply->retry_after;
    return tl::make_unexpected(std::move(f));
  }
  ZQ_LOG(Info, kIssueTarget, "ticket issued", {"epoch", voucher->epoch_id},
         {"tier", service::tier_name(voucher->tier)},
         {"remaining_today", answer->remaining_today ? fmt::format("{}", *answer->remaining_today)
                                                     : std::string("none")});
  // The answer's observation part is read only after finalizing succeeded, so a failed ticket
  // leaves the observation tickets untouched.
  refresh_obs_tickets(reply->body, *voucher, network_label(), now);
  return std::move(*voucher);
}

void issuance_clock(SessionWorld& world, int64_t now) {
  IssueGates& g = world.issue;
  // back is how far the clock went backwards since the last call; 0 when it stood still or moved
  // forward.
  const int64_t back = g.last_seen > now ? g.last_seen - now : 0;
  // E.g. last_seen 1000, now 930: back 70 clears both counters and pulls every later not-before to
  // 930. With now 980, back 20 moves a not-before of 1050 to 1030, so the remaining wait of 50 s
  // stays the same.
  if (back >= kClockJumpSecs) {
    g.needed_failures = 0;
    g.spare_failures = 0;
  }
  if (now < g.last_seen) {
    for (int64_t* not_before : {&g.needed_not_before, &g.spare_not_before}) {
      // A gate already open at now stays as it is.
      if (*not_before <= now) continue;
      *not_before = back >= kClockJumpSecs ? now : *not_before - back;
    }
  }
  // Recorded after the correction, so the next call measures its step from this now.
  g.last_seen = now;
}

std::optional<IssueGate> issuance_window(SessionWorld& world, int64_t now) {
  issuance_clock(world, now);
  const IssueGates& g = world.issue;
  if (now >= g.needed_not_before) return std::nullopt;
  // A closed gate with no stored reason is reported as CpUnreachable.
  return IssueGate{wait_of(g.needed_not_before, now), g.needed_reason == ReasonCode::None
                                                          ? ReasonCode::CpUnreachable
                                                          : g.needed_reason};
}

int64_t issue_retry_secs(std::optional<int64_t> retry_after, uint32_t failures, uint64_t random) {
  if (retry_after && *retry_after > 0) return std::min(*retry_after, kMaxIssueRetrySecs);
  // E.g. failures 3 gives a span of 10 << 3 = 80 and a wait of 1..80 s; failures 9 gives 5120,
  // capped to 3600. The min with 16 keeps the shift far below 64 bits. Likewise retry_after 7200
  // becomes 3600.
  const uint64_t span = std::min<uint64_t>(uint64_t{10} << std::min<uint32_t>(failures, 16),
                                           static_cast<uint64_t>(kMaxIssueRetrySecs));
  return 1 + static_cast<int64_t>(random % span);
}

TicketIssue schedule_ticket_issue(ExecContext& ctx, bool needed) {
  // Without a signed-call context, the answer is that of an unreachable service, with no wait.
  if (!ctx.calls) return TicketIssue{std::nullopt, ReasonCode::CpUnreachable, std::nullopt};
  const int64_t now_ms = ctx.calls->io.wall_ms();
  const int64_t now = floor_div(now_ms, 1000);
  // issuance_window has already run issuance_clock, so the spare check below sees corrected gates.
  std::optional<IssueGate> gate = issuance_window(ctx.world, now);
  // A spare ticket also waits for the spare gate, which is reported as cp.rate_limited; a needed
  // ticket ignores the spare gate.
  if (!needed && !gate && now < ctx.world.issue.spare_not_before)
    gate = IssueGate{wait_of(ctx.world.issue.spare_not_before, now), ReasonCode::CpRateLimited};
  if (gate) return TicketIssue{std::nullopt, gate->code, gate->wait_ms};
  // E.g. the turn started at T ms and now is T+30000: min(T+45000, T+50000) = T+45000, leaving the
  // attempt 15 s.
  const int64_t deadline =
      std::min(sat_add(ctx.now_ms, kIssueTurnBudgetMs), sat_add(now_ms, kIssueCallBudgetMs));
  return issue_tickets(ctx, deadline, needed);
}

TicketIssue issue_tickets(ExecContext& ctx, int64_t deadline_ms, bool needed) {
  if (!ctx.calls) return TicketIssue{std::nullopt, ReasonCode::CpUnreachable, std::nullopt};
  // The clock is read again here, so an ungated direct call stamps the attempt with its own now.
  const int64_t now = floor_div(ctx.calls->io.wall_ms(), 1000);
  auto voucher = attempt(ctx, deadline_ms, now);
  if (!voucher) return deferred(ctx, voucher.error(), needed, now);
  return issued(ctx, std::move(*voucher));
}

AttachedBody attach_report_blinded(std::string_view body, int64_t now, AgentEngineSlot& slot) {
  AttachedBody out{std::string(body), false};
  const std::optional<ReportBatch> batch = slot.batch();
  // No batch, a negative now, an expired batch or an empty one leaves the body unchanged, with
  // attached false.
  if (!batch || now < 0 || static_cast<uint64_t>(now) >= batch->expiry || batch->blinded.empty())
    return out;
  auto doc = json::parse(body);
  // A body that is not a JSON object is also returned unchanged.
  if (!doc || !doc->is_object()) return out;
  json::Json list = json::Json::array();
  // E.g. a batch of 10 blinded messages sends only the first 7.
  const size_t n = std::min(batch->blinded.size(), kMaxReportBlinded);
  for (size_t i = 0; i < n; ++i) list.push_back(batch->blinded[i]);
  (*doc)["report_blinded"] = std::move(list);
  std::string text = json::dump_line(*doc);
  // attached is set only when the dumped text differs from the input text.
  out.attached = text != body;
  out.body = std::move(text);
  return out;
}

ReportTokensSink engine_report_sink(AgentEngineSlot& slot) {
  // The lambda keeps a reference to the slot, so the slot must outlive the sink. The driver is
  // looked up on each call; false means no engine driver took the tokens.
  return [&slot](engine::input::ReportTokens tokens) {
    const std::shared_ptr<engine_host::EngineDriver> driver = slot.driver();
    if (!driver) return false;
    engine_host::submit_driver_command(*driver, std::move(tokens));
    return true;
  };
}

size_t take_report_sigs(std::string_view answer, AgentEngineSlot& slot,
                        const ReportTokensSink& sink) {
  engine::input::ReportTokens tokens;
  // An unparsable answer, or one that is not an object, leaves the key and signatures empty;
  // entries of report_sigs that are not strings are skipped.
  if (auto doc = json::parse(answer); doc && doc->is_object()) {
    tokens.report_key = json::get_string(*doc, "report_key");
    if (const json::Json* sigs = json::first_member(*doc, "report_sigs");
        sigs && sigs->is_array()) {
      for (const json::Json& s : *sigs)
        if (s.is_string()) tokens.signatures.push_back(s.get<std::string>());
    }
  }
  const size_t count = tokens.signatures.size();
  (void)slot.take_batch();
  if (!sink || !sink(std::move(tokens)))
    ZQ_LOG(Debug, kIssueTarget, "report tokens dropped: no engine runs");
  // The count is of signatures read from the answer, not of signatures the sink accepted.
  return count;
}

}  // namespace zq::agent
