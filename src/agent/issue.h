// The ticket issue: the wallet's anonymous tickets, got one at a time from the service with an
// RSA-blinded ticket message (POST /v1/tokens/issue, device-signed), behind two gates that hold
// back new attempts after failures. The same request carries the engine's pending batch of
// blinded report tokens and, once a day, the blinded observation token (sessobs.h).
//
// I/O contract. Main-loop thread only, inside an executor turn: everything goes through the
// ExecContext (State, SessionWorld with its wallet and gates, the catalog, the status record, the
// signed-call context whose clock and random source every step reads). One attempt blocks on the
// transport until its answer or its deadline; nothing is retried inside a call. Every failure
// becomes a Deferred answer (the wait and the reason), one WARN line and, for a needed ticket,
// the status record's error and retry time; it closes its own gate for the retry time. No key,
// nonce, signature, token or report text is ever logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/engine_slot.h"
#include "agent/exec.h"
#include "agent/log_targets.h"
#include "agent/session_world.h"
#include "engine/engine_types.h"
#include "service/reason_code.h"

namespace zq::agent {

inline constexpr std::string_view kIssuePath = "/v1/tokens/issue";
// At most this many report messages ride on one issue request.
inline constexpr size_t kMaxReportBlinded = 7;
// A backward clock step of this many seconds or more reopens both gates.
inline constexpr int64_t kClockJumpSecs = 60;
inline constexpr int64_t kMaxIssueRetrySecs = 3600;
// The attempt's deadline: this long after the turn started, and no longer than the signed call's
// own limit after now.
inline constexpr int64_t kIssueTurnBudgetMs = 45'000;
inline constexpr int64_t kIssueCallBudgetMs = 20'000;

// A closed gate: how long until it opens (none when it does not fit in 32 bits of ms) and why.
struct IssueGate {
  std::optional<uint32_t> wait_ms;
  service::ReasonCode code = service::ReasonCode::CpUnreachable;
  bool operator==(const IssueGate&) const = default;
};

// Moves the gates with a wall clock that stepped backwards: a step of 60 s or more reopens both
// and clears the failure counters; a smaller one moves each not-before back by the step.
void issuance_clock(SessionWorld& world, int64_t now);

// Runs issuance_clock, then answers the needed-issue gate while it is closed.
std::optional<IssueGate> issuance_window(SessionWorld& world, int64_t now);

// The wait before the next try after a failure: the service's retry-after (when above 0, at
// most an hour), else 1 + random mod min(10 * 2^min(failures, 16), 3600) seconds.
int64_t issue_retry_secs(std::optional<int64_t> retry_after, uint32_t failures, uint64_t random);

// One failed issue: the log's text, the reason, the service's delay and quota facts.
struct IssueFailure {
  std::string text;
  service::ReasonCode code = service::ReasonCode::CpUnreachable;
  std::optional<int64_t> retry_after;
  std::optional<service::Quota> quota;
};

// Sends the issue body, device-signed, to /v1/tokens/issue.
using SignedIssuePost =
    std::function<tl::expected<SignedReply, std::string>(std::string_view body)>;

// One ticket of `tier` from the catalog's live epoch at `now` (Unix seconds): blinded with
// `fill`, the body with the pending report batch and the day's observation token, `post`, the
// report signatures of a 2xx answer handed to `sink`, then the answer read and the signature
// unblinded into a voucher; INFO "ticket issued" and the answer's observation part kept. The
// texts: "no live {tier} epoch in the catalog", "epoch spki: {}", "blinding: {}", the post's own,
// "/v1/tokens/issue {status}: {reason}", "/v1/tokens/issue returned no signature", "finalizing
// the ticket: {}".
tl::expected<service::Voucher, IssueFailure> mint_voucher(const service::Catalog& catalog,
                                                          service::Tier tier, int64_t now,
                                                          const service::RandomFill& fill,
                                                          const SignedIssuePost& post,
                                                          const ReportTokensSink& sink);

// Gates, then issues: a needed ticket behind the needed gate, a spare one behind both (a closed
// spare gate answers cp.rate_limited). The attempt's deadline is the earlier of the turn's start
// + 45 s and now + 20 s. Without a signed-call context it answers as an unreachable service.
TicketIssue schedule_ticket_issue(ExecContext& ctx, bool needed);

// One attempt, ungated. Issued: the voucher is the wallet's last entry and `issued` its nonce.
TicketIssue issue_tickets(ExecContext& ctx, int64_t deadline_ms, bool needed);

// The issue body with "report_blinded" set to the first seven messages of the slot's batch, while
// a batch is held and now (Unix seconds) is before its expiry; `attached` says the body changed.
struct AttachedBody {
  std::string body;
  bool attached = false;
};
AttachedBody attach_report_blinded(std::string_view body, int64_t now,
                                   AgentEngineSlot& slot = agent_engine_slot());

// Submits them to the slot's engine driver while it lives.
ReportTokensSink engine_report_sink(AgentEngineSlot& slot = agent_engine_slot());

// Reads "report_key" and "report_sigs" from the answer, empties the slot's batch and hands them
// to `sink`; answers the number of signatures.
size_t take_report_sigs(std::string_view answer, AgentEngineSlot& slot,
                        const ReportTokensSink& sink);

}  // namespace zq::agent
