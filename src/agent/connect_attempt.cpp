#include "agent/connect_attempt.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "agent/connect.h"
#include "agent/improve.h"
#include "agent/log_targets.h"
#include "agent/state.h"
#include "base/clock.h"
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

// The voucher to pay with, or the issue's refusal.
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

// The decider's memory line with its budget window armed, written back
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

namespace {

// The voucher shown at this location, written to disk before anything leaves, so that a crash
// cannot show it somewhere else next; the wallet is left as it was when the write fails.
tl::expected<Voucher, AnswerOutcome> present_voucher(ExecContext &ctx, size_t picked,
                                                     const std::string &location) {
  std::vector<Voucher> &wallet = ctx.world.wallet;
  std::vector<Voucher> kept = wallet;
  const auto sk_pub = wallet[picked].sk_pub;
  for (Voucher &v : wallet)
    if (v.sk_pub == sk_pub) v.presented = Presented::at(location);
  if (!persist_voucher_ring(ctx)) {
    wallet = std::move(kept);
    return tl::make_unexpected(refused(ReasonCode::CpInternal));
  }
  return wallet[picked];
}

// Whether the carrier budget and the account's quota allow this connect; a closed budget asks
// for the carrier whatever they say. The quota is the account's carrier state word of the last
// /v1/me; without one the tier decides.
struct Allowances {
  bool budget = false;
  bool quota = false;
};
Allowances connect_allowances(ExecContext &ctx, const session::LocationRequest &req, uint64_t t,
                              int64_t t_signed) {
  const strategy::BookLine armed = armed_memory_line(ctx, t, req.require_carrier);
  Allowances a;
  a.budget = !strategy::budget_window_left(armed, t).ended || req.require_carrier;
  a.quota = req.require_carrier ||
            service::quota_allows(fresh_within_week(ctx.state, t_signed) != service::Tier::Free,
                                  ctx.world.tick.quota_word);
  return a;
}

// The hops to ask for and the transit country, by the settings and the market of the current
// country; a market that relays takes the carrier budget's allowance away.
struct RouteAsk {
  const service::Market *market = nullptr;
  HopsChoice hops;
  std::optional<std::string> transit_cc;
};
RouteAsk route_ask(ExecContext &ctx, const session::LocationRequest &req,
                   const RouterSettings &settings, Allowances &allow) {
  const std::optional<std::string> cc = ctx.current_cc ? ctx.current_cc() : std::nullopt;
  RouteAsk out;
  out.market = ctx.catalog ? service::market_for(ctx.catalog->markets, cc.value_or("")) : nullptr;
  out.hops = choose_hops(
      settings.hops ? std::optional<uint32_t>(static_cast<uint32_t>(*settings.hops)) : std::nullopt,
      settings.manual, req.via_transit, out.market, ctx.world.hop_limit);
  if (out.market && out.market->use_relay) {
    if (cc && !cc->empty() && !req.drop_transit_cc) out.transit_cc = upper(*cc);
    allow.budget = false;
  }
  return out;
}

// What a connect that was answered keeps for the start of the device. The ticket is spent.
struct ConnectSent {
  const session::LocationRequest &req;
  const std::string &location;
  const Voucher &voucher;
  const RouterSettings &settings;
  const RouteAsk &route;
  const Allowances &allow;
  const Secret<32> &meet;
  const service::ConnectRequest &request;
};
AnswerOutcome keep_answer(SessionExecutor &ex, ExecContext &ctx, const ConnectSent &sent,
                          service::ConnectResponse answer, std::string body, uint32_t counter) {
  SessionWorld &world = ctx.world;
  service::remove_voucher(world.wallet, sent.voucher.nonce);
  persist_voucher_ring(ctx);
  world.last_refusal = ReasonCode::None;
  AnsweredConnect kept;
  kept.connected = connected_facts(answer, body, sent.request.body, sent.route.market);
  kept.response = std::move(answer);
  kept.voucher = sent.voucher;
  kept.body = std::move(body);
  if (sent.route.market) kept.market = *sent.route.market;
  kept.hops = sent.route.hops;
  kept.settings = sent.settings;
  kept.transit_cc = sent.route.transit_cc;
  kept.meet_secret = sent.meet;
  kept.meet_unused = true;
  kept.carrier_allowance = sent.allow.budget;
  kept.closed_budget = sent.req.require_carrier;
  kept.fwd = sent.req.fwd_once;
  AnswerOutcome connected = kept.connected;
  std::erase_if(ex.answered, [&](const AnsweredRow &r) { return r.attempt == counter; });
  ex.answered.push_back(AnsweredRow{sent.location, std::move(kept), counter});
  return connected;
}

// A refused connect: the voucher goes back to the never-shown pile when the service turned the
// request down before looking at it, or out of the wallet when the code spends it.
AnswerOutcome note_refusal(ExecContext &ctx, const ConnectSent &sent, ReasonCode code, int status,
                           std::string_view body, bool was_never) {
  SessionWorld &world = ctx.world;
  if (auto i = index_of(world.wallet, sent.voucher.nonce)) {
    const bool back = returns_to_never(code) && status != 200 && was_never;
    world.wallet[*i].presented = back ? Presented::never() : Presented::at(sent.location);
  }
  if (spends_ticket(code)) service::remove_voucher(world.wallet, sent.voucher.nonce);
  persist_voucher_ring(ctx);
  world.last_refusal = code;
  world.quota = service::parse_quota(body);
  return refused(code);
}

}  // namespace

// The executor keeps the ask-table row.
AnswerOutcome connect_effect(SessionExecutor &ex, ExecContext &ctx,
                             const session::SessionEffect &effect) {
  ctx.now_ms = ex.io().wall_ms();
  const int64_t now = floor_div(ctx.now_ms, 1000);
  if (!effect.request || !effect.request->location) return refused(ReasonCode::CpNoCandidate);
  const session::LocationRequest &req = *effect.request;
  const std::string location = *req.location;
  SessionWorld &world = ctx.world;

  auto picked = pick_voucher(ex, ctx, req, location, now);
  if (!picked) return picked.error();
  const bool was_never = marked(world.wallet[*picked], Presented::Kind::Never);
  auto presented = present_voucher(ctx, *picked, location);
  if (!presented) return presented.error();
  const Voucher voucher = std::move(*presented);

  const int64_t t_signed = floor_div(ex.io().wall_ms(), 1000);
  const uint64_t t = static_cast<uint64_t>(std::max<int64_t>(0, t_signed));
  if (!world.memory && ctx.memory_file) world.memory = claim_memory_file(ctx.memory_file);
  auto meet = service::random_secret32();
  if (!meet) return refused(meet.error());
  const RouterSettings settings =
      read_settings(ctx.io.state_dir, ctx.up.manual, ctx.up.no_auto_switch);
  Allowances allow = connect_allowances(ctx, req, t, t_signed);
  const RouteAsk route = route_ask(ctx, req, settings, allow);

  const service::ConnectRequest request =
      replan(ReplanFacts{voucher, location, route.hops, route.transit_cc, allow.quota, req.fwd_once,
                         settings.manual, settings.auto_switch_off, *meet, t_signed});
  world.last_connect_at = t_signed;

  if (!ctx.calls) return refused(ReasonCode::CpUnreachable);
  auto reply = post_connect(ex.io(), ctx.calls->transport(), request.authorization, request.body,
                            ctx.now_ms);
  if (!reply) {
    ZQ_LOG(Warn, kSessionTarget, "the connect request failed", {"error", reply.error()});
    return refused(ReasonCode::CpUnreachable);
  }
  auto answer = service::parse_connect_answer(reply->status, reply->body);
  const ConnectSent sent{req, location, voucher, settings, route, allow, *meet, request};
  if (answer)
    return keep_answer(ex, ctx, sent, std::move(*answer), std::move(reply->body), effect.counter);
  return note_refusal(ctx, sent, answer.error(), reply->status, reply->body, was_never);
}

}  // namespace zq::agent
