/*
 * Tests one connect attempt. They cover which ticket (voucher) is taken from the wallet, how it
 * and any siblings sharing its session key are marked as shown at the location and saved to
 * state.json before the request leaves, what a refusal does to the ticket, and which facts an
 * accepted answer yields. Bed builds a SessionExecutor on a fake clock, a temporary state
 * directory, a stub transport that records requests and plays back one answer, and a ticket-issue
 * seam that records each call's `needed` flag. Bed::connect wraps a request in a Connect effect
 * and runs connect_effect. Tests then read the wallet in memory, state.json on disk, the sent body
 * and the executor's answered rows.
 */
#include "agent/connect_attempt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/memory_file.h"
#include "agent/signed_call.h"
#include "agent/test_now.h"
#include "base/encoding.h"
#include "base/file_read.h"
#include "files_util.h"
#include "service/device_key.h"
#include "state_util.h"
#include "stub_transport.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using service::Presented;
using service::ReasonCode;
using service::Voucher;
using session::AnswerOutcome;
using session::OutcomeKind;
using session::SessionEffect;

// In seconds this is 1'800'000'500, which the tests pass to choose_voucher after dividing by 1000.
constexpr int64_t kNowMs = 1'800'000'500'000;  // every sample voucher is unexpired
// The location of plain_request and of the "shown here" mark.
constexpr const char *kKey = "fra";

// An accepted answer with one exit hop.
std::string accepted_body(int64_t expires_at = 1'800'003'600, const char *psk_mode = "pq-v1") {
  // The session_secret value is the exact string the log test later searches for. carrier_next
  // becomes the outcome's carrier_hint, and expires_at is in seconds.
  return fmt::format(
      R"({{"session":"s-1","session_secret":"c2VjcmV0","expires_at":{},)"
      R"("overlay":{{"v4":"100.64.0.2/32"}},"dns":["100.64.0.53"],"push":{{"ws":"wss://x/p"}},)"
      R"("hops":[{{"role":"exit","endpoint":"198.18.2.10:51820",)"
      R"("pubkey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","allowed_ips":["0.0.0.0/0"],)"
      R"("transport":"wg","psk_mode":"{}","keepalive":25}}],"bind":"udp","install":"acked",)"
      R"("carrier_next":"tcp"}})",
      expires_at, psk_mode);
}

struct Bed {
  test_support::TempDir dir{"a15-connect"};
  std::string state_dir = dir.path() + "/state";
  State state;
  SessionWorld world;
  ExecutorSlot slot;
  // Executor io: the fake clock returning kNowMs and the test's state directory.
  const AgentIo io = test::with_state_dir(test::fake_agent_io([] { return kNowMs; }), state_dir);
  // Requests go through this io, so the stub transport sees and answers every signed call.
  const AgentIo calls_io =
      test::with_transport(test::with_state_dir(system_agent_io(), state_dir), transport);
  // By default every request gets a 200 with the accepted body, so a connect with a usable ticket
  // connects.
  test::StubTransport transport{service::ApiResponse{200, {}, accepted_body()}};
  service::DeviceKey key = *service::generate_device_key();
  DeviceRegistration registration;
  std::unique_ptr<CallContext> calls;
  std::unique_ptr<SessionExecutor> ex;
  std::unique_ptr<ExecContext> ctx;
  std::vector<bool> issue_asks;  // the `needed` flag of each ticket issue
  // The default issue result: no ticket, CpRateLimited, retry after 42'000 ms. An empty wallet is
  // refused with these unless a test swaps the seam.
  TicketIssue issue_answer{std::nullopt, ReasonCode::CpRateLimited, 42'000};
  service::Catalog catalog;

  // The state directory must exist before any save. ctx holds raw pointers to calls and catalog,
  // both members of the same Bed.
  Bed() {
    std::filesystem::create_directories(state_dir);
    ExecSeams seams = default_exec_seams();
    // Records each issue call's `needed` flag and returns whatever issue_answer holds at that
    // moment.
    seams.schedule_ticket_issue = [this](ExecContext &, bool needed) {
      issue_asks.push_back(needed);
      return issue_answer;
    };
    ex = std::make_unique<SessionExecutor>(slot, io, std::move(seams));
    calls = std::unique_ptr<CallContext>(
        new CallContext{key, registration, nullptr, false, false, calls_io});
    ctx = std::unique_ptr<ExecContext>(
        new ExecContext{ExecOptions{"a15c0", 0, std::nullopt, false, false}, state, world, io});
    ctx->calls = calls.get();
    ctx->catalog = &catalog;
  }

  // attempt becomes the effect's counter, and it later appears as the answered row's attempt.
  AnswerOutcome connect(session::LocationRequest req = plain_request(), uint32_t attempt = 1) {
    SessionEffect e;
    e.kind = session::EffectKind::Connect;
    e.id = 9;
    e.counter = attempt;
    e.request = std::move(req);
    return connect_effect(*ex, *ctx, e);
  }
  static session::LocationRequest plain_request() {
    session::LocationRequest r;
    r.location = kKey;
    return r;
  }
  // The last request's body as JSON.
  json::Json body() const { return json::Json::parse(transport.sent.back().body); }
  // Reads the saved state file as text, for checks taken while a request is in flight.
  std::string state_json() const { return test::slurp(state_dir + "/state.json"); }
};

// Sample voucher for a seed and a presented mark, with minted_at overridden because choose_voucher
// orders by it.
Voucher voucher(uint8_t seed, std::optional<Presented> mark, int64_t minted_at) {
  Voucher v = test::sample_voucher(seed, std::move(mark));
  v.minted_at = minted_at;
  return v;
}

// choose_voucher returns a wallet index. Without a fresh key, a ticket already shown here wins, so
// index 2 is chosen even though it is the oldest. With a fresh key, or at another location, only
// never-shown tickets count, and the newest minted wins: index 1 at 1'800'000'200.
TEST(ChooseVoucher, ShownHereFirstThenNeverShownNewestFirst) {
  const int64_t now = kNowMs / 1000;
  const std::vector<Voucher> wallet = {
      voucher(1, Presented::never(), 1'800'000'100),
      voucher(2, Presented::never(), 1'800'000'200),
      voucher(3, Presented::at(kKey), 1'800'000'050),
  };
  EXPECT_EQ(choose_voucher(wallet, kKey, now, false), 2u);
  EXPECT_EQ(choose_voucher(wallet, kKey, now, true), 1u);
  // Another location sees only the never-shown ones.
  EXPECT_EQ(choose_voucher(wallet, "ams", now, false), 1u);
}

TEST(ChooseVoucher, NeverChosen) {
  const int64_t now = kNowMs / 1000;
  // Minted at 1'800'000'000 with a ttl of 500 s, it expires at 1'800'000'500, which is now, so a
  // ticket ending exactly now is already expired.
  Voucher expired = voucher(1, Presented::never(), 1'800'000'000);
  expired.ttl_secs = 500;  // expires exactly now
  // Shown elsewhere, no mark at all, and a sibling shown here: none is ever a candidate.
  const std::vector<Voucher> wallet = {
      expired,
      voucher(2, Presented::at("ams"), 1'800'000'300),
      voucher(3, std::nullopt, 1'800'000'300),
      voucher(4, Presented::sibling_at(kKey), 1'800'000'300),
  };
  EXPECT_EQ(choose_voucher(wallet, kKey, now, false), std::nullopt);
  EXPECT_EQ(choose_voucher(wallet, kKey, now, true), std::nullopt);
}

// All minted at the same second. The first shown-here ticket (index 0) beats the later one (index
// 2), and the fresh-key choice falls to the only never-shown ticket (index 1).
TEST(ChooseVoucher, EqualTimesKeepWalletOrder) {
  const std::vector<Voucher> wallet = {voucher(1, Presented::at(kKey), 1'800'000'000),
                                       voucher(2, Presented::never(), 1'800'000'000),
                                       voucher(3, Presented::at(kKey), 1'800'000'000)};
  EXPECT_EQ(choose_voucher(wallet, kKey, kNowMs / 1000, false), 0u);
  EXPECT_EQ(choose_voucher(wallet, kKey, kNowMs / 1000, true), 1u);
}

// a and b share a session key, so picking a (the newest never shown) marks b at the location too.
// Both marks are on disk before the request is sent. The unrelated third ticket stays never shown.
TEST(ConnectAttempt, SiblingsAreMarkedOnDiskBeforeTheRequestLeaves) {
  Bed bed;
  Voucher a = voucher(1, Presented::never(), 1'800'000'100);
  Voucher b = voucher(2, Presented::never(), 1'800'000'050);
  b.sk_pub = a.sk_pub;  // the same session key
  bed.world.wallet = {a, b, voucher(3, Presented::never(), 1'800'000'010)};
  std::string at_send;
  // on_send runs while the request is being sent, capturing what state.json held at that moment.
  bed.transport.on_send = [&](const service::ApiRequest &) { at_send = bed.state_json(); };
  bed.transport.answer = service::ApiResponse{400, {}, R"({"error":"node_unavailable"})"};
  const AnswerOutcome out = bed.connect();
  EXPECT_EQ(out.kind, OutcomeKind::Refused);
  const State on_disk = *parse_state(at_send);
  ASSERT_EQ(on_disk.vouchers.size(), 3u);
  EXPECT_EQ(on_disk.vouchers[0].presented, Presented::at(kKey));
  EXPECT_EQ(on_disk.vouchers[1].presented, Presented::at(kKey));
  EXPECT_EQ(on_disk.vouchers[2].presented, Presented::never());
  // The mark's serialized form in state.json.
  EXPECT_NE(at_send.find(R"("At": "fra")"), std::string::npos);
}

// linked is the newest candidate, but its sibling was shown at "ams". It is removed from memory
// and from disk, the request pays with the next candidate, and the sibling itself stays.
TEST(ConnectAttempt, ACandidateWithASiblingShownElsewhereIsDropped) {
  Bed bed;
  Voucher linked = voucher(1, Presented::never(), 1'800'000'200);
  Voucher sibling = voucher(2, Presented::sibling_at("ams"), 1'800'000'000);
  sibling.sk_pub = linked.sk_pub;
  const Voucher next = voucher(3, Presented::never(), 1'800'000'100);
  bed.world.wallet = {linked, sibling, next};
  std::string at_send;
  bed.transport.on_send = [&](const service::ApiRequest &) { at_send = bed.state_json(); };
  ASSERT_EQ(bed.connect().kind, OutcomeKind::Connected);
  // The request paid with the next candidate; the linked one is gone from disk
  // too.
  EXPECT_EQ(bed.body()["session_pubkey"], base64_encode(next.sk_pub));
  const State on_disk = *parse_state(at_send);
  ASSERT_EQ(on_disk.vouchers.size(), 2u);
  EXPECT_EQ(on_disk.vouchers[0].nonce, sibling.nonce);
  EXPECT_EQ(on_disk.vouchers[1].nonce, next.nonce);
}

// With no ticket, the issue is asked with needed=true. Its refusal code and retry delay become the
// outcome, and no request is sent.
TEST(ConnectAttempt, EmptyWalletWithTheGateClosedIsRefusedFromTheIssue) {
  Bed bed;
  const AnswerOutcome out = bed.connect();
  EXPECT_EQ(out.kind, OutcomeKind::Refused);
  EXPECT_EQ(out.from, session::RefusedFrom::Issue);
  EXPECT_EQ(out.code, ReasonCode::CpRateLimited);
  EXPECT_EQ(out.retry_after_ms, 42'000u);
  EXPECT_EQ(bed.issue_asks, std::vector<bool>{true});
  EXPECT_TRUE(bed.transport.sent.empty());
}

// needed is false only for a rotation while a session is installed. The three calls are a rotation
// with nothing installed, a rotation with a session installed, and a user request, which gives
// true, false, true.
TEST(ConnectAttempt, ARotationWithASessionInstalledAsksForASpareTicket) {
  Bed bed;
  session::LocationRequest rotation = Bed::plain_request();
  rotation.cause = session::RequestCause::Rotation;
  bed.connect(rotation);
  bed.ex->installed = true;
  bed.connect(rotation);
  session::LocationRequest user = Bed::plain_request();
  bed.connect(user);
  EXPECT_EQ(bed.issue_asks, (std::vector<bool>{true, false, true}));
}

TEST(ConnectAttempt, AnIssuedTicketPays) {
  Bed bed;
  const Voucher minted = voucher(5, Presented::never(), 1'800'000'400);
  // The swapped seam mints into the wallet and returns the ticket's nonce. The connect pays with
  // that ticket, and the accepted answer spends it.
  bed.ex->seams().schedule_ticket_issue = [&](ExecContext &ctx, bool) {
    ctx.world.wallet.push_back(minted);
    return TicketIssue{minted.nonce, ReasonCode::None, std::nullopt};
  };
  ASSERT_EQ(bed.connect().kind, OutcomeKind::Connected);
  EXPECT_EQ(bed.body()["session_pubkey"], base64_encode(minted.sk_pub));
  EXPECT_TRUE(bed.world.wallet.empty());
}

// Without fresh_key the ticket shown here is used even though a never-shown one exists; with
// fresh_key the never-shown one pays.
TEST(ConnectAttempt, AFreshKeyPaysWithANeverShownTicket) {
  for (const bool fresh : {false, true}) {
    Bed bed;
    const Voucher shown = voucher(1, Presented::at(kKey), 1'800'000'300);
    const Voucher never = voucher(2, Presented::never(), 1'800'000'100);
    bed.world.wallet = {shown, never};
    session::LocationRequest req = Bed::plain_request();
    req.fresh_key = fresh;
    ASSERT_EQ(bed.connect(req).kind, OutcomeKind::Connected);
    EXPECT_EQ(bed.body()["session_pubkey"], base64_encode((fresh ? never : shown).sk_pub));
  }
}

// A request with no location is refused with CpNoCandidate from Connect. The ticket is not marked,
// no issue is asked, and state.json is never written.
TEST(ConnectAttempt, NoLocationIsRefusedBeforeATicketIsTouched) {
  Bed bed;
  bed.world.wallet = {voucher(1, Presented::never(), 1'800'000'100)};
  session::LocationRequest automatic;
  const AnswerOutcome out = bed.connect(automatic);
  EXPECT_EQ(out.kind, OutcomeKind::Refused);
  EXPECT_EQ(out.code, ReasonCode::CpNoCandidate);
  EXPECT_EQ(out.from, session::RefusedFrom::Connect);
  EXPECT_EQ(bed.world.wallet[0].presented, Presented::never());
  EXPECT_TRUE(bed.issue_asks.empty());
  EXPECT_FALSE(std::filesystem::exists(bed.state_dir + "/state.json"));
}

TEST(ConnectAttempt, AFailedMarkRollsBackAndSendsNothing) {
  Bed bed;
  bed.world.wallet = {voucher(1, Presented::never(), 1'800'000'100)};
  // state.json cannot be written: its temporary file's name is taken by a
  // directory.
  std::filesystem::create_directories(bed.state_dir + "/.state.json.tmp/x");
  // The save fails, so the mark is undone in memory, the outcome is CpInternal, and no request is
  // sent.
  const AnswerOutcome out = bed.connect();
  EXPECT_EQ(out.kind, OutcomeKind::Refused);
  EXPECT_EQ(out.code, ReasonCode::CpInternal);
  EXPECT_EQ(bed.world.wallet[0].presented, Presented::never());
  EXPECT_TRUE(bed.transport.sent.empty());
}

// What a refusal does to the ticket: its mark and whether it stays in the
// wallet.
TEST(ConnectAttempt, TheTicketsFateAfterARefusal) {
  struct Case {
    const char *name;
    std::optional<uint16_t> status;  // none: the connection dropped
    const char *body;
    Presented before;
    ReasonCode code;
    std::optional<Presented> after;  // none: removed
  };
  const Presented never = Presented::never(), here = Presented::at(kKey);
  // Expired, in-use and invalid tickets are removed from memory and from disk. no_candidate and
  // tier_required put back the mark the ticket had before. A busy node, an unreadable 200 and a
  // dropped connection leave it marked here.
  const Case cases[] = {
      {"expired", 401, R"({"error":"ticket_expired"})", never, ReasonCode::CpTicketExpired,
       std::nullopt},
      {"in use", 409, R"({"error":"ticket_in_use"})", here, ReasonCode::CpTicketInUse,
       std::nullopt},
      {"invalid", 401, R"({"error":"ticket_invalid"})", never, ReasonCode::CpTicketInvalid,
       std::nullopt},
      {"no candidate, first showing", 400, R"({"error":"no_candidate"})", never,
       ReasonCode::CpNoCandidate, never},
      {"no candidate, shown before", 400, R"({"error":"no_candidate"})", here,
       ReasonCode::CpNoCandidate, here},
      {"tier", 403, R"({"error":"tier_required"})", never, ReasonCode::CpTierRequired, never},
      {"busy", 503, R"({"error":"node_unavailable"})", never, ReasonCode::CpNodeUnavailable, here},
      {"unreadable 200", 200, "{}", never, ReasonCode::CpBadRequest, here},
      {"dropped", std::nullopt, "", never, ReasonCode::CpUnreachable, here},
  };
  for (const Case &c : cases) {
    Bed bed;
    const Voucher v = voucher(1, c.before, 1'800'000'100);
    bed.world.wallet = {v};
    if (c.status)
      bed.transport.answer = service::ApiResponse{*c.status, {}, c.body};
    else
      bed.transport.answer = tl::make_unexpected(ReasonCode::CpUnreachable);
    const AnswerOutcome out = bed.connect();
    EXPECT_EQ(out.kind, OutcomeKind::Refused) << c.name;
    EXPECT_EQ(out.code, c.code) << c.name;
    EXPECT_EQ(out.from, session::RefusedFrom::Connect) << c.name;
    const State on_disk = load_state(bed.state_dir);
    if (!c.after) {
      EXPECT_TRUE(bed.world.wallet.empty()) << c.name;
      EXPECT_TRUE(on_disk.vouchers.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(bed.world.wallet.size(), 1u) << c.name;
    EXPECT_EQ(bed.world.wallet[0].presented, *c.after) << c.name;
    ASSERT_EQ(on_disk.vouchers.size(), 1u) << c.name;
    EXPECT_EQ(on_disk.vouchers[0].presented, *c.after) << c.name;
    // last_refusal is checked only when the service actually answered.
    if (c.status) {
      EXPECT_EQ(bed.world.last_refusal, c.code) << c.name;
    }
  }
}

// The window and next_ticket_at of a 429 quota body are copied into the world's quota.
TEST(ConnectAttempt, ARefusalKeepsItsQuota) {
  Bed bed;
  bed.world.wallet = {voucher(1, Presented::never(), 1'800'000'100)};
  bed.transport.answer = service::ApiResponse{
      429, {}, R"({"error":"quota_exceeded","window":"day","next_ticket_at":1800009999})"};
  bed.connect();
  EXPECT_EQ(bed.world.quota.window, "day");
  EXPECT_EQ(bed.world.quota.next_ticket_at, 1'800'009'999);
}

// expires_at 1'800'003'600 s becomes 1'800'003'600'000 ms, "acked" becomes Install::Acked and
// carrier_next "tcp" becomes carrier_hint. pq_wanted holds because the exit offers pq-v1 and the
// market sets pq_psk. The spent ticket leaves memory and disk, last_refusal is cleared and
// last_connect_at is now in seconds.
TEST(ConnectAttempt, AnAcceptedAnswerSpendsTheTicketAndIsKept) {
  Bed bed;
  service::Market market;
  market.pq_psk = true;
  // The bed sets no current country, and this test gets the pq_psk flag through the "default"
  // market.
  bed.catalog.markets["default"] = market;
  const Voucher v = voucher(1, Presented::never(), 1'800'000'100);
  bed.world.wallet = {v};
  bed.world.last_refusal = ReasonCode::CpNoCandidate;
  // A leftover row for another location; afterwards only this attempt's row remains.
  bed.ex->answered.push_back({"ams", {}, 3});
  const AnswerOutcome out = bed.connect(Bed::plain_request(), 3);
  ASSERT_EQ(out.kind, OutcomeKind::Connected);
  EXPECT_EQ(out.expires_at, 1'800'003'600'000);
  EXPECT_EQ(out.install, session::Install::Acked);
  EXPECT_FALSE(out.had_transit_hop);
  EXPECT_FALSE(out.on_carrier);
  EXPECT_TRUE(out.qlink);
  EXPECT_TRUE(out.pq_wanted);
  EXPECT_EQ(out.carrier_hint, "tcp");
  EXPECT_TRUE(bed.world.wallet.empty());
  EXPECT_TRUE(load_state(bed.state_dir).vouchers.empty());
  EXPECT_EQ(bed.world.last_refusal, ReasonCode::None);
  EXPECT_EQ(bed.world.last_connect_at, kNowMs / 1000);
  ASSERT_EQ(bed.ex->answered.size(), 1u);
  const AnsweredRow &row = bed.ex->answered[0];
  EXPECT_EQ(row.location, kKey);
  EXPECT_EQ(row.attempt, 3u);
  EXPECT_EQ(row.answer.connected, out);
  EXPECT_EQ(row.answer.voucher.nonce, v.nonce);
  EXPECT_EQ(row.answer.response.session, "s-1");
  EXPECT_TRUE(row.answer.meet_unused);
  EXPECT_FALSE(row.answer.meet_secret.is_zero());
  ASSERT_TRUE(row.answer.market);
  EXPECT_TRUE(row.answer.market->pq_psk);
}

// Seconds to milliseconds, clamped to the int64 range. INT64_MAX/1000 converts exactly, one second
// more clamps to INT64_MAX, and anything below INT64_MIN/1000 clamps to INT64_MIN.
TEST(ConnectedFacts, ExpiryInMillisecondsSaturates) {
  service::ConnectResponse r;
  const struct {
    int64_t secs, ms;
  } cases[] = {{INT64_MAX / 1000, INT64_MAX / 1000 * 1000},
               {INT64_MAX / 1000 + 1, INT64_MAX},
               {INT64_MAX, INT64_MAX},
               {INT64_MIN / 1000 - 1, INT64_MIN}};
  for (const auto &c : cases) {
    r.expires_at = c.secs;
    EXPECT_EQ(connected_facts(r, "", "", nullptr).expires_at, c.ms) << c.secs;
  }
}

// An entry hop is put in front of the exit, the exit is given a carrier, carrier_alt is "meet" and
// install is "sent". The request JSON carrying transit_cc sets sent_transit_cc. An install word
// the decoder does not know becomes Install::Unknown.
TEST(ConnectedFacts, ReadsTheAnswerAndTheRequest) {
  auto r = service::decode_connect_response(accepted_body(1, "none"));
  ASSERT_TRUE(r);
  r->hops.insert(r->hops.begin(), r->hops.front());
  r->hops.front().role = "entry";
  r->hops.back().carrier = service::Carrier{"wss://c/r"};
  r->carrier_alt = "meet";
  r->install = "sent";
  service::Market market;
  market.pq_psk = true;
  const AnswerOutcome o = connected_facts(*r, R"({"hops":[]})", R"({"transit_cc":"DE"})", &market);
  EXPECT_EQ(o.install, session::Install::Sent);
  EXPECT_TRUE(o.had_transit_hop);
  EXPECT_TRUE(o.sent_transit_cc);
  EXPECT_TRUE(o.on_carrier);
  EXPECT_FALSE(o.qlink);
  EXPECT_FALSE(o.pq_wanted);  // the exit offers no pq-v1
  EXPECT_EQ(o.carrier_hint, "meet");
  r->install = "full";
  EXPECT_EQ(connected_facts(*r, "", "{}", nullptr).install, session::Install::Unknown);
}

// The engine's request flags as the body shows them.
TEST(ConnectAttempt, TheRequestFlagsShapeTheBody) {
  // A relay market keyed "DE"; the current country is given in lowercase as "de".
  service::Market relay;
  relay.use_relay = true;
  struct Case {
    const char *name;
    std::function<void(session::LocationRequest &)> set;
    const char *conf;
    std::function<void(const json::Json &)> check;
  };
  // By default the body carries transit_cc "DE", and drop_transit_cc removes it. With Hops =
  // single the body asks for one hop unless via_transit demands two. fwd_once and require_carrier
  // add fwd_v1 and carrier_race_v1 next to replan_v1, and Routing = manual sends route "manual"
  // without replan_v1.
  const Case cases[] = {
      {"transit country", [](session::LocationRequest &) {}, "",
       [](const json::Json &b) { EXPECT_EQ(b.value("transit_cc", ""), "DE"); }},
      {"no transit country", [](session::LocationRequest &r) { r.drop_transit_cc = true; }, "",
       [](const json::Json &b) { EXPECT_FALSE(b.contains("transit_cc")); }},
      {"demand on a single setting", [](session::LocationRequest &r) { r.via_transit = true; },
       "Hops = single\n", [](const json::Json &b) { EXPECT_EQ(b["hops"], 2); }},
      {"single setting", [](session::LocationRequest &) {}, "Hops = single\n",
       [](const json::Json &b) { EXPECT_EQ(b["hops"], 1); }},
      {"forwarding and carrier",
       [](session::LocationRequest &r) {
         r.fwd_once = true;
         r.require_carrier = true;
       },
       "",
       [](const json::Json &b) {
         const auto caps = b["caps"].get<std::vector<std::string>>();
         EXPECT_NE(std::find(caps.begin(), caps.end(), "fwd_v1"), caps.end());
         EXPECT_NE(std::find(caps.begin(), caps.end(), "carrier_race_v1"), caps.end());
         EXPECT_NE(std::find(caps.begin(), caps.end(), "replan_v1"), caps.end());
       }},
      {"manual routing", [](session::LocationRequest &) {}, "Routing = manual\n",
       [](const json::Json &b) {
         EXPECT_EQ(b["route"], "manual");
         const auto caps = b["caps"].get<std::vector<std::string>>();
         EXPECT_EQ(std::find(caps.begin(), caps.end(), "replan_v1"), caps.end());
         // A free tier without the carrier flag may not race the carrier.
         EXPECT_EQ(std::find(caps.begin(), caps.end(), "carrier_race_v1"), caps.end());
       }},
  };
  for (const Case &c : cases) {
    Bed bed;
    bed.catalog.markets["DE"] = relay;
    bed.ctx->current_cc = [] { return std::optional<std::string>("de"); };
    // zq.conf in the state directory supplies each case's Hops or Routing setting for the connect.
    test::put(bed.state_dir + "/zq.conf", c.conf);
    bed.world.wallet = {voucher(1, Presented::never(), 1'800'000'100)};
    session::LocationRequest req = Bed::plain_request();
    c.set(req);
    bed.connect(req);
    ASSERT_EQ(bed.transport.sent.size(), 1u) << c.name;
    const std::string &text = bed.transport.sent[0].body;
    const json::Json b = json::Json::parse(text);
    // Compact, members in byte order: the only form the service takes.
    EXPECT_EQ(json::dump_sorted_line(b), text) << c.name;
    c.check(b);
  }
}

// Two connects, one accepted and one dropped, are run with trace logging. The log must hold no
// 24-character prefix of the ticket header's value, the voucher signature, the session private key
// in hex or base64, the meeting secret or the answer's session_secret.
TEST(ConnectAttempt, NoSecretReachesTheLog) {
  auto trace = log::Filter::parse("trace");
  ASSERT_TRUE(trace);
  testing::LogCapture logs(*trace);
  Bed bed;
  const Voucher v = voucher(1, Presented::never(), 1'800'000'100);
  bed.world.wallet = {v};
  bed.connect();
  bed.world.wallet = {voucher(2, Presented::never(), 1'800'000'100)};
  bed.transport.answer = tl::make_unexpected(ReasonCode::CpUnreachable);
  bed.connect();
  const std::string text = logs.text();
  // The first header of the first request carries the ticket after the 7-character "Ticket "
  // prefix, which substr(7, 24) skips.
  const std::string auth(bed.transport.sent[0].headers[0].second);
  ASSERT_TRUE(auth.starts_with("Ticket "));
  EXPECT_EQ(text.find(auth.substr(7, 24)), std::string::npos);
  EXPECT_EQ(text.find(hex_encode(v.sig.span()).substr(0, 24)), std::string::npos);
  EXPECT_EQ(text.find(base64_encode(v.sk_priv.span()).substr(0, 24)), std::string::npos);
  EXPECT_EQ(text.find(hex_encode(v.sk_priv.span()).substr(0, 24)), std::string::npos);
  // The meeting secret of the accepted connect, and the session secret of its answer.
  ASSERT_EQ(bed.ex->answered.size(), 1u);
  const Secret<32> &meet = bed.ex->answered[0].answer.meet_secret;
  EXPECT_EQ(text.find(hex_encode(meet.span()).substr(0, 24)), std::string::npos);
  EXPECT_EQ(text.find(base64_encode(meet.span()).substr(0, 24)), std::string::npos);
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
}

// The decider memory around a connect: the claim taken again after a wipe, the budget window
// armed and written back unless the engine host's status is unknown, and the carrier budget
// allowance the answered connect keeps.
TEST(ConnectAttempt, TheMemoryLineAndTheBudgetAllowance) {
  // Current: the world holds a claim of the file's current generation. Stale: the generation moved
  // on after the claim was taken. Dropped: there is no claim, as after a wipe.
  enum class Claim { Current, Stale, Dropped };
  struct Case {
    const char *name;
    uint8_t status;
    Claim claim;
    bool require_carrier;
    bool relay_market;
    bool written;
    bool warned;
    bool allowance;
  };
  // driver_status 2 (unknown) never writes the file. Status 0 writes it only when a carrier is
  // required. Status 1 writes it unless the claim is stale, which logs the warning instead. The
  // allowance is off only for no-carrier runs with status 2 or 0 and for a relay market.
  // closed_budget always equals require_carrier.
  const Case cases[] = {
      {"unknown status", 2, Claim::Current, false, false, false, false, false},
      {"unknown status, carrier asked", 2, Claim::Current, true, false, false, false, true},
      {"status 0, nothing to arm", 0, Claim::Current, false, false, false, false, false},
      {"status 0, carrier asked: deferred", 0, Claim::Current, true, false, true, false, true},
      {"open", 1, Claim::Current, false, false, true, false, true},
      {"open, relay market", 1, Claim::Current, true, true, true, false, false},
      {"open, claim dropped by a wipe", 1, Claim::Dropped, false, false, true, false, true},
      {"open, stale claim", 1, Claim::Stale, false, false, false, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    const std::string path = bed.state_dir + "/carrier.memory";
    bed.ctx->memory_file = new_memory_file(path);
    if (c.claim != Claim::Dropped) bed.world.memory = claim_memory_file(bed.ctx->memory_file);
    if (c.claim == Claim::Stale) {
      std::lock_guard lock(bed.ctx->memory_file->mu);
      // Moving the generation on under mu makes the claim just taken stale.
      ++bed.ctx->memory_file->generation;
    }
    bed.ctx->driver_status = [&] { return c.status; };
    if (c.relay_market) {
      service::Market relay;
      relay.use_relay = true;
      bed.catalog.markets["default"] = relay;
    }
    bed.world.wallet = {voucher(1, Presented::never(), 1'800'000'100)};
    session::LocationRequest req = Bed::plain_request();
    req.require_carrier = c.require_carrier;
    testing::LogCapture logs;
    ASSERT_EQ(bed.connect(req).kind, OutcomeKind::Connected);
    EXPECT_EQ(std::filesystem::exists(path), c.written);
    EXPECT_EQ(logs.count("WARN zq::qlink: qlink: the hint seed was not persisted"),
              c.warned ? 1u : 0u);
    // After the connect the world holds a claim in every case, the Dropped one included, where the
    // connect took it again.
    ASSERT_TRUE(bed.world.memory);
    ASSERT_EQ(bed.ex->answered.size(), 1u);
    EXPECT_EQ(bed.ex->answered[0].answer.carrier_allowance, c.allowance);
    EXPECT_EQ(bed.ex->answered[0].answer.closed_budget, c.require_carrier);
  }
}

}  // namespace
}  // namespace zq::agent
