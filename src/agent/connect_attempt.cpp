#include "agent/connect_attempt.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "agent/connect.h"
#include "agent/improve.h"
#include "agent/state.h"
#include "base/log.h"
#include "base/saturating.h"
#include "service/api_answers.h"
#include "service/catalog_lookup.h"
#include "service/device_key.h"
#include "strategy/memory_book.h"

namespace zq::agent {

using service::Presented;
using service::ReasonCode;
using service::Voucher;
using session::AnswerOutcome;
using session::OutcomeKind;

namespace {

constexpr const char *kQlinkTarget = "zq::qlink";

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

AnswerOutcome refused(ReasonCode code, session::RefusedFrom from = session::RefusedFrom::Connect,
                      std::optional<uint32_t> retry_after_ms = std::nullopt) {
  AnswerOutcome o;
  o.kind = OutcomeKind::Refused;
  o.code = code;
  o.from = from;
  o.retry_after_ms = retry_after_ms;
  return o;
}

bool marked(const Voucher &v, Presented::Kind kind) {
  return v.presented && v.presented->kind == kind;
}

// Codes that send a ticket shown for the first time back to the never-shown
// pile: the service turned the request down before it looked at the ticket.
bool returns_to_never(ReasonCode c) {
  return c == ReasonCode::CpBadRequest || c == ReasonCode::CpTicketInvalid ||
         c == ReasonCode::CpTierRequired || c == ReasonCode::CpNoCandidate ||
         c == ReasonCode::CpMultihopUnavailable;
}

// Codes after which the ticket is of no further use.
bool spends_ticket(ReasonCode c) {
  return c == ReasonCode::CpTicketInvalid || c == ReasonCode::CpTicketExpired ||
         c == ReasonCode::CpTicketInUse || c == ReasonCode::CpEpochUnknown ||
         c == ReasonCode::CpClientTooOld;
}

std::optional<size_t> index_of(const std::vector<Voucher> &wallet,
                               const service::TicketNonce &nonce) {
  for (size_t i = 0; i < wallet.size(); ++i)
    if (wallet[i].nonce == nonce) return i;
  return std::nullopt;
}

// A sibling (same session key) already shown somewhere else: the service would
// link the two locations through the key.
bool shown_elsewhere(const std::vector<Voucher> &wallet, const Voucher &choice,
                     std::string_view location) {
  return std::any_of(wallet.begin(), wallet.end(), [&](const Voucher &v) {
    return v.sk_pub == choice.sk_pub && v.presented &&
           (v.presented->kind == Presented::Kind::At ||
            v.presented->kind == Presented::Kind::SiblingAt) &&
           v.presented->key != location;
  });
}

// Steps 2 to 4: the voucher to pay with, or the issue's refusal.
tl::expected<size_t, AnswerOutcome> pick_voucher(SessionExecutor &ex, ExecContext &ctx,
                                                 const session::LocationRequest &req,
                                                 std::string_view location, int64_t now) {
  std::vector<Voucher> &wallet = ctx.world.wallet;
  // Every pass removes one voucher or ends; a service that keeps handing out
  // linked tickets cannot hold the turn.
  for (size_t pass = 0, passes = wallet.size() + 4; pass < passes; ++pass) {
    std::optional<size_t> choice = choose_voucher(wallet, location, now, req.fresh_key);
    if (!choice) {
      const bool needed = !(ex.installed && req.cause == session::RequestCause::Rotation);
      const TicketIssue issue = ex.seams().schedule_ticket_issue(ctx, needed);
      if (!issue.issued)
        return tl::make_unexpected(
            refused(issue.code, session::RefusedFrom::Issue, issue.retry_after_ms));
      choice = index_of(wallet, *issue.issued);
      if (!choice) return tl::make_unexpected(refused(ReasonCode::CpInternal));
    }
    if (!shown_elsewhere(wallet, wallet[*choice], location)) return *choice;
    const service::TicketNonce nonce = wallet[*choice].nonce;
    service::remove_voucher(wallet, nonce);
    persist_voucher_ring(ctx);
  }
  return tl::make_unexpected(refused(ReasonCode::CpInternal));
}

// Step 9: the decider's memory line with its budget window armed, written back
// when it changed.
strategy::BookLine armed_memory_line(ExecContext &ctx, uint64_t t, bool closed_budget) {
  const MemoryFile *file = ctx.world.memory ? ctx.world.memory->file.get() : nullptr;
  const strategy::BookLine line = load_memory_line(file, t);
  const uint8_t status = ctx.driver_status();
  strategy::BookLine armed = arm_budget_line(line, t, status, closed_budget);
  const std::string text = strategy::book_line_text(armed);
  if (file && status != 2 && text != strategy::book_line_text(line)) {
    const bool kept =
        persist_memory(*ctx.world.memory, t, [&](strategy::MemoryBook &book, uint64_t now) {
          return strategy::update_book(book, strategy::kOwnKey, text, now) == strategy::kBookDone;
        });
    if (!kept) ZQ_LOG(Warn, kQlinkTarget, "qlink: the hint seed was not persisted");
  }
  return armed;
}

std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::optional<size_t> choose_voucher(const std::vector<Voucher> &wallet, std::string_view location,
                                     int64_t now, bool fresh_only) {
  std::vector<size_t> shown, fresh;
  for (size_t i = 0; i < wallet.size(); ++i) {
    const Voucher &v = wallet[i];
    if (now >= service::voucher_expires_at(v)) continue;
    if (marked(v, Presented::Kind::At) && v.presented->key == location) shown.push_back(i);
    if (marked(v, Presented::Kind::Never)) fresh.push_back(i);
  }
  auto newest_first = [&](size_t a, size_t b) { return wallet[a].minted_at > wallet[b].minted_at; };
  std::stable_sort(shown.begin(), shown.end(), newest_first);
  std::stable_sort(fresh.begin(), fresh.end(), newest_first);
  if (!fresh_only && !shown.empty()) return shown.front();
  if (!fresh.empty()) return fresh.front();
  return std::nullopt;
}

AnswerOutcome connected_facts(const service::ConnectResponse &answer, std::string_view answer_body,
                              std::string_view request_body, const service::Market *market) {
  AnswerOutcome o;
  o.kind = OutcomeKind::Connected;
  o.expires_at = sat_mul(answer.expires_at, 1000);
  o.install = answer.install == "sent"    ? session::Install::Sent
              : answer.install == "acked" ? session::Install::Acked
                                          : session::Install::Unknown;
  o.had_transit_hop = service::entry_hop(answer.hops) != nullptr;
  const auto sent = json::parse(request_body);
  o.sent_transit_cc = sent && json::get_string(*sent, "transit_cc").has_value();
  const service::Hop *exit = service::exit_hop(answer.hops);
  o.on_carrier = exit && exit->carrier.has_value();
  o.qlink = parse_hops(answer_body).has_value();
  o.pq_wanted = market && exit && exit->psk_mode == "pq-v1" && market->pq_psk;
  o.carrier_hint = answer.carrier_alt ? answer.carrier_alt : answer.carrier_next;
  return o;
}

AnswerOutcome connect_effect(SessionExecutor &ex, ExecContext &ctx,
                             const session::SessionEffect &effect) {
  // Step 1 (the executor keeps the ask-table row).
  ctx.now_ms = ex.seams().wall_ms();
  const int64_t now = floor_div(ctx.now_ms, 1000);
  if (!effect.request || !effect.request->location) return refused(ReasonCode::CpNoCandidate);
  const session::LocationRequest &req = *effect.request;
  const std::string location = *req.location;
  SessionWorld &world = ctx.world;

  // Steps 2 to 4.
  auto picked = pick_voucher(ex, ctx, req, location, now);
  if (!picked) return picked.error();
  const bool was_never = marked(world.wallet[*picked], Presented::Kind::Never);

  // Step 5: shown at this location on disk before anything leaves.
  std::vector<Voucher> kept = world.wallet;
  const auto sk_pub = world.wallet[*picked].sk_pub;
  for (Voucher &v : world.wallet)
    if (v.sk_pub == sk_pub) v.presented = Presented::at(location);
  if (!persist_voucher_ring(ctx)) {
    world.wallet = std::move(kept);
    return refused(ReasonCode::CpInternal);
  }
  kept.clear();
  const Voucher voucher = world.wallet[*picked];

  // Steps 6 to 8.
  const int64_t t_signed = floor_div(ex.seams().wall_ms(), 1000);
  const uint64_t t = static_cast<uint64_t>(std::max<int64_t>(0, t_signed));
  if (!world.memory && ctx.memory_file) world.memory = claim_memory_file(ctx.memory_file);
  auto meet = service::random_secret32();
  if (!meet) return refused(meet.error());
  const RouterSettings settings =
      read_settings(ctx.state_dir, ctx.up.manual, ctx.up.no_auto_switch);

  // Steps 9 and 10.
  const strategy::BookLine armed = armed_memory_line(ctx, t, req.require_carrier);
  bool budget_allowance = !strategy::budget_window_left(armed, t).ended || req.require_carrier;
  // The account's carrier state word of the last /v1/me; without one the tier decides.
  const bool quota_allowance =
      req.require_carrier ||
      service::quota_allows(fresh_within_week(ctx.state, t_signed) != service::Tier::Free,
                            world.tick.quota_word);

  // Steps 11 to 13.
  const std::optional<std::string> cc = ctx.current_cc ? ctx.current_cc() : std::nullopt;
  const service::Market *market =
      ctx.catalog ? service::market_for(ctx.catalog->markets, cc.value_or("")) : nullptr;
  const HopsChoice hops = choose_hops(
      settings.hops ? std::optional<uint32_t>(static_cast<uint32_t>(*settings.hops)) : std::nullopt,
      settings.manual, req.via_transit, market, world.hop_limit);
  std::optional<std::string> transit_cc;
  if (market && market->use_relay) {
    if (cc && !cc->empty() && !req.drop_transit_cc) transit_cc = upper(*cc);
    budget_allowance = false;
  }

  // Step 14.
  service::ConnectRequest request =
      replan(ReplanFacts{voucher, location, hops, transit_cc, quota_allowance, req.fwd_once,
                         settings.manual, settings.auto_switch_off, *meet, t_signed});
  world.last_connect_at = t_signed;

  // Steps 15 and 16.
  if (!ctx.calls) return refused(ReasonCode::CpUnreachable);
  auto reply = post_connect(ctx.calls->transport, request.authorization, request.body, ctx.now_ms);
  if (!reply) {
    ZQ_LOG(Warn, kSessionTarget, "the connect request failed", {"error", reply.error()});
    return refused(ReasonCode::CpUnreachable);
  }
  auto answer = service::parse_connect_answer(reply->status, reply->body);

  if (answer) {
    // Step 17: the ticket is spent.
    service::remove_voucher(world.wallet, voucher.nonce);
    persist_voucher_ring(ctx);
    world.last_refusal = ReasonCode::None;
    AnsweredConnect kept_answer;
    kept_answer.connected = connected_facts(*answer, reply->body, request.body, market);
    kept_answer.response = std::move(*answer);
    kept_answer.voucher = voucher;
    kept_answer.body = std::move(reply->body);
    if (market) kept_answer.market = *market;
    kept_answer.hops = hops;
    kept_answer.settings = settings;
    kept_answer.transit_cc = transit_cc;
    kept_answer.meet_secret = *meet;
    kept_answer.meet_unused = true;
    kept_answer.carrier_allowance = budget_allowance;
    kept_answer.closed_budget = req.require_carrier;
    kept_answer.fwd = req.fwd_once;
    AnswerOutcome connected = kept_answer.connected;
    std::erase_if(ex.answered, [&](const AnsweredRow &r) { return r.attempt == effect.counter; });
    ex.answered.push_back(AnsweredRow{location, std::move(kept_answer), effect.counter});
    return connected;
  }

  // Step 18.
  const ReasonCode code = answer.error();
  if (auto i = index_of(world.wallet, voucher.nonce)) {
    const bool back = returns_to_never(code) && reply->status != 200 && was_never;
    world.wallet[*i].presented = back ? Presented::never() : Presented::at(location);
  }
  if (spends_ticket(code)) service::remove_voucher(world.wallet, voucher.nonce);
  persist_voucher_ring(ctx);
  world.last_refusal = code;
  world.quota = service::parse_quota(reply->body);
  return refused(code);
}

}  // namespace zq::agent
