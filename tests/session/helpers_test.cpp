/*
 * Table-driven tests for the session helpers: which status moves are allowed, status equality,
 * strike counting and its limit, the step draw and its inverse, the day index of a wall time, the
 * places JSON, and the decider's request and answer. Each test feeds fixed inputs to one pure
 * helper and compares the whole result. The decider test at the end sends a built request through
 * decider_call, so the request shape must stay readable by the decider itself.
 */
#include "session/helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <utility>

namespace zq::session {
namespace {

using S = SessionStatus;
using R = ReasonCode;

// A pair goes into the set once per row that names it, so listing it twice does no harm;
// status_move_allowed is then checked over all 121 ordered pairs of the eleven statuses.
TEST(StatusMoves, AllPairs) {
  // The table of allowed moves, row by row as the status rules list them; every other pair is
  // refused.
  const S all[] = {S::Idle,      S::Preparing,   S::Authorizing, S::Handshaking,
                   S::Connected, S::Reasserting, S::Degraded,    S::Blocked,
                   S::Revoked,   S::Failed,      S::Stopping};
  std::set<std::pair<S, S>> moves;
  auto rows = [&](std::initializer_list<S> from, S to) {
    for (S f : from) moves.insert({f, to});
  };
  rows({S::Idle, S::Revoked, S::Failed}, S::Preparing);
  rows({S::Preparing}, S::Authorizing);
  rows({S::Authorizing}, S::Handshaking);
  rows({S::Handshaking, S::Reasserting, S::Connected, S::Degraded, S::Blocked}, S::Connected);
  rows({S::Connected, S::Degraded, S::Blocked, S::Reasserting}, S::Reasserting);
  rows({S::Connected, S::Degraded, S::Blocked}, S::Degraded);
  rows({S::Connected, S::Degraded, S::Blocked}, S::Blocked);
  for (S f : all) {
    if (f != S::Revoked && f != S::Failed) rows({f}, S::Revoked);
    if (f != S::Revoked && f != S::Failed) rows({f}, S::Failed);
    if (f != S::Idle) rows({f}, S::Stopping);
  }
  rows({S::Stopping}, S::Idle);
  // The rows give 3+1+1+5+4+3+3 = 20 moves, 9 into Revoked, 9 into Failed, 10 into Stopping and 1
  // into Idle, so 49. A wrong row that lands on an existing pair shrinks the count instead of
  // passing unseen.
  ASSERT_EQ(moves.size(), 49u);
  for (S f : all) {
    for (S t : all) {
      EXPECT_EQ(status_move_allowed(f, t), moves.count({f, t}) == 1)
          << static_cast<int>(f) << " -> " << static_cast<int>(t);
    }
  }
  // A revoked or failed stage keeps its code; blocked and degraded may change theirs.
  EXPECT_FALSE(status_move_allowed(S::Revoked, S::Revoked));
  EXPECT_FALSE(status_move_allowed(S::Failed, S::Failed));
  EXPECT_TRUE(status_move_allowed(S::Blocked, S::Blocked));
  EXPECT_FALSE(status_move_allowed(S::Connected, S::Preparing));
}

// Connected and Idle compare the stage alone; Failed and Blocked also compare the reason code, so
// a changed code there counts as a new status.
TEST(StatusEqual, CodesMatterOnlyForFourStages) {
  EXPECT_TRUE(status_equal({S::Connected, R::CpUnreachable}, {S::Connected, R::CpInternal}));
  EXPECT_TRUE(status_equal({S::Idle, R::None}, {S::Idle, R::CpInternal}));
  EXPECT_FALSE(status_equal({S::Failed, R::CpUnreachable}, {S::Failed, R::CpInternal}));
  EXPECT_FALSE(status_equal({S::Blocked, R::NePqFailed}, {S::Blocked, R::None}));
  EXPECT_TRUE(status_equal({S::Revoked, R::SessionRevoked}, {S::Revoked, R::SessionRevoked}));
  EXPECT_FALSE(status_equal({S::Connected, R::None}, {S::Reasserting, R::None}));
}

// Each row is the previous strike, the new code and its from flag, then the expected strike. Row
// three traces a join: n=2 on NeSettingsTimeout plus NeQuantumStart with from=false gives n=3; the
// same step with from=true starts again at 1.
TEST(Strike, UpdateRows) {
  struct Row {
    std::optional<Strike> prev;
    R code;
    bool from;
    Strike want;
  };
  const Row rows[] = {
      {std::nullopt, R::CpUnreachable, false, {1, R::CpUnreachable, false}},
      {std::nullopt, R::NeNoVoucher, true, {1, R::NeNoVoucher, true}},
      {Strike{2, R::NeSettingsTimeout, false},
       R::NeQuantumStart,
       false,
       {3, R::NeQuantumStart, false}},
      {Strike{2, R::NeSettingsTimeout, false},
       R::NeQuantumStart,
       true,
       {1, R::NeQuantumStart, true}},
      {Strike{1, R::NeNoTunFd, false}, R::NeConfigStale, false, {2, R::NeConfigStale, false}},
      {Strike{1, R::CpUnreachable, false}, R::CpUnreachable, false, {2, R::CpUnreachable, false}},
      {Strike{5, R::CpUnreachable, false}, R::CpDnsBlocked, false, {1, R::CpDnsBlocked, false}},
      // Outside the set-up family two codes never join.
      {Strike{1, R::NeSettingsRejected, false},
       R::NePermissionDenied,
       false,
       {1, R::NePermissionDenied, false}},
      {Strike{std::numeric_limits<uint32_t>::max(), R::CpUnreachable, false},
       R::CpUnreachable,
       false,
       {std::numeric_limits<uint32_t>::max(), R::CpUnreachable, false}},
  };
  // Rows compare the whole Strike, so n, code and from must all match.
  for (const auto& r : rows) EXPECT_EQ(strike_update(r.prev, r.code, r.from), r.want);
}

// NeNoVoucher and NePermissionDenied stop at n=1 whatever the flag; CpQuotaExceeded stops only
// without the flag; NeSettingsRejected needs n=3; the Cp connection codes never stop, even at four
// billion.
TEST(Strike, LimitRows) {
  struct Row {
    Strike s;
    bool want;
  };
  const Row rows[] = {
      {{1, R::NeNoVoucher, true}, true},
      {{1, R::NeNoVoucher, false}, true},
      {{1, R::CpQuotaExceeded, false}, true},  // account stop, not from the issuer
      {{1, R::CpQuotaExceeded, true}, false},  // account stop from the issuer
      {{2, R::NeSettingsRejected, false}, false},
      {{3, R::NeSettingsRejected, false}, true},
      {{1, R::NePermissionDenied, false}, true},
      {{1, R::NePermissionDenied, true}, true},
      {{1, R::CpUnreachable, false}, false},
      {{4'000'000'000u, R::CpUnreachable, true}, false},
      {{4'000'000'000u, R::CpRateLimited, false}, false},
  };
  // The code's name, n and from are streamed so that a failing row can be told apart.
  for (const auto& r : rows) {
    EXPECT_EQ(strike_limit(r.s), r.want)
        << service::reason_code_str(r.s.code) << " n=" << r.s.n << " from=" << r.s.from;
  }
}

TEST(StepDraw, MurmurFinaliserValues) {
  // /usr/bin/python3 -c "M=2**64-1
  // def f(z): z^=z>>33; z=z*0xff51afd7ed558ccd&M; z^=z>>33; z=z*0xc4ceb9fe1a85ec53&M;
  //   return z^(z>>33)
  // print(hex(f(1)), hex(f(2)))"
  EXPECT_EQ(step_draw(0, 0), 0u);
  EXPECT_EQ(step_draw(1, 0), 0xb456bcfc34c2cb2cULL);
  EXPECT_EQ(step_draw(2, 0), 0x3abf2a20650683e7ULL);
  // The two arguments are summed before mixing, so (1,1) and (2,0) draw the same value.
  EXPECT_EQ(step_draw(1, 1), step_draw(2, 0));
  EXPECT_EQ(step_draw(~0ULL, 1), 0u);  // entropy + k wraps
  // Round trip: step_draw_inverse must return the input that step_draw maps back to v for each k,
  // including at both ends of the 64-bit range.
  for (uint64_t v : {0ULL, 1ULL, 119ULL, 0xdeadbeefULL, ~0ULL}) {
    for (uint64_t k : {0ULL, 1ULL, 7ULL}) EXPECT_EQ(step_draw(step_draw_inverse(v, k), k), v);
  }
}

// Days are whole units of 86,400,000 ms from zero. Negative times map to day 0.
TEST(DayOfMs, Boundaries) {
  EXPECT_EQ(day_of_ms(0), 0u);
  EXPECT_EQ(day_of_ms(86'399'999), 0u);
  EXPECT_EQ(day_of_ms(86'400'000), 1u);
  EXPECT_EQ(day_of_ms(-1), 0u);
  // A day index that does not fit in 32 bits gives 0 rather than a clamped value, while day
  // 4294967295 is still returned as is.
  EXPECT_EQ(day_of_ms(std::numeric_limits<int64_t>::max()), 0u);  // beyond 32 bits
  EXPECT_EQ(day_of_ms(int64_t{4294967295} * 86'400'000), 4294967295u);
}

// Only id, load and the coordinates vary between test places; status, tier, country and
// unreachable countries are fixed so that the expected JSON stays short.
service::Location loc(std::string id, float load, std::optional<double> lat,
                      std::optional<double> lon) {
  service::Location l;
  l.id = std::move(id);
  l.status = "live";
  l.min_tier = Tier::Pro;
  l.country = "DE";
  l.load = load;
  l.lat = lat;
  l.lon = lon;
  l.unreach_cc = {"CN", "IR"};
  return l;
}

// NaN and infinite loads and missing coordinates come out as JSON null. de-muc's lat of 48.1 is
// also written null next to its missing lon. dump_sorted_line orders the keys, so the text
// comparison does not depend on insertion order.
TEST(PlacesJson, NullForMissingNumbers) {
  std::vector<service::Location> locs = {loc("de-fra", 0.5f, 50.1, 8.7),
                                         loc("de-ber", std::nanf(""), std::nullopt, std::nullopt),
                                         loc("de-muc", INFINITY, 48.1, std::nullopt)};
  EXPECT_EQ(json::dump_sorted_line(places_json(locs)),
            R"([{"country":"DE","id":"de-fra","lat":50.1,"load":0.5,"lon":8.7,"min_tier":"pro",)"
            R"("status":"live","unreach_cc":["CN","IR"]},)"
            R"({"country":"DE","id":"de-ber","lat":null,"load":null,"lon":null,"min_tier":"pro",)"
            R"("status":"live","unreach_cc":["CN","IR"]},)"
            R"({"country":"DE","id":"de-muc","lat":null,"load":null,"lon":null,"min_tier":"pro",)"
            R"("status":"live","unreach_cc":["CN","IR"]}])");
  EXPECT_EQ(json::dump_line(places_json({})), "[]");
}

// The array mixes a number, an object whose "k" is not a string, and two matches; the first match
// wins. A lone object, not an array, finds nothing.
TEST(FindAction, FirstMatchingElement) {
  auto arr = *json::parse(R"([1,{"k":5},{"k":"replan","n":1},{"k":"replan","n":2}])");
  const json::Json* a = find_action(arr, "replan");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ((*a)["n"], 1);
  EXPECT_EQ(find_action(arr, "move"), nullptr);
  EXPECT_EQ(find_action(*json::parse(R"({"k":"move"})"), "move"), nullptr);
}

// Every member of the decider state is present; an answer whose state lacks members, such as
// {"replans":900} below, is rejected as a whole.
const char* kState = R"({"replans":0,"t1_done":false,"t2_done":false,"armed":null,)"
                     R"("last_t1_look":0,"s2_last":null,"s2_day":0,"s2_n":0,"s2_armed":null,)"
                     R"("s2_fire":null,"s2_skip":false,"left":[]})";

// A move overrides a replan in the same list: without a string target the answer is None, not
// Replan. Actions that are not an array, or a missing state, yield no decision at all.
TEST(DeciderAnswer, ActionRules) {
  auto with = [](const std::string& rest) {
    return std::string(R"({"state":)") + kState + "," + rest + "}";
  };
  using K = DeciderDecision::Kind;
  struct Row {
    std::string text;
    std::optional<K> kind;
    std::optional<std::string> target;
  };
  const Row rows[] = {
      {with(R"("actions":[{"k":"replan"}])"), K::Replan, std::nullopt},
      {with(R"("actions":[{"k":"replan"},{"k":"move"}])"), K::None, std::nullopt},
      {with(R"("actions":[{"k":"replan"},{"k":"move","target":7}])"), K::None, std::nullopt},
      {with(R"("actions":[{"k":"replan"},{"k":"move","target":"nl-ams"}])"), K::Move, "nl-ams"},
      {with(R"("actions":[])"), K::None, std::nullopt},
      {with(R"("actions":{})"), std::nullopt, std::nullopt},
      {with(R"("nothing":1)"), std::nullopt, std::nullopt},
      {R"({"actions":[]})", std::nullopt, std::nullopt},
      {R"({"state":{"replans":900},"actions":[]})", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    auto d = read_decider_answer(r.text);
    // Presence is asserted first so that an unexpected decision stops the row before it is
    // dereferenced.
    ASSERT_EQ(d.has_value(), r.kind.has_value()) << r.text;
    if (!d) continue;
    EXPECT_EQ(d->kind, *r.kind) << r.text;
    EXPECT_EQ(d->target, r.target) << r.text;
  }
  auto pn = read_decider_answer(with(R"("actions":[],"place_needed":true)"));
  ASSERT_TRUE(pn);
  EXPECT_TRUE(pn->place_needed);
  // place_needed is set only by a JSON true; the number 1 leaves it false.
  auto pn1 = read_decider_answer(with(R"("actions":[],"place_needed":1)"));
  ASSERT_TRUE(pn1);
  EXPECT_FALSE(pn1->place_needed);
}

// Milliseconds are sent as whole seconds, truncated: 1,999 ms gives now=1, 61,999 gives
// carried_s=61, 999 gives quiet_s=0 and 5,500 gives rotation_in_s=5.
TEST(DeciderRequest, MembersAsListed) {
  DeciderFacts f;
  f.now_ms = 1'999;
  f.seed = 77;
  f.carried_ms = 61'999;
  f.quiet_ms = 999;
  f.rotation_in_ms = 5'500;
  f.smart = true;
  f.switch_off = true;
  std::string text = decider_request(f, {}, std::nullopt);
  auto doc = json::parse(text);
  ASSERT_TRUE(doc) << text;
  EXPECT_EQ((*doc)["call"], "tick");
  EXPECT_EQ((*doc)["now"], 1);
  EXPECT_EQ((*doc)["seed"], 77);
  EXPECT_EQ(json::dump_line((*doc)["guard"]), R"({"setting_on":false,"quiet":true,"echo":false})");
  EXPECT_EQ(json::dump_line((*doc)["session"]),
            R"({"smart":true,"free":false,"carried_s":61,"quiet_s":0,"rotation_in_s":5})");
  EXPECT_EQ((*doc)["memory"], "");
  EXPECT_TRUE((*doc)["place"].is_null());
  // A negative clock is sent as now=0, second_stage turns the call into "s1", and a reset rotation
  // time becomes null.
  f.now_ms = -5;
  f.second_stage = true;
  f.rotation_in_ms.reset();
  PlaceInput place{*json::parse(R"({"catalog":{"locations":[]}})"), "e2;c:g@20000"};
  doc = json::parse(decider_request(f, {}, place));
  EXPECT_EQ((*doc)["call"], "s1");
  EXPECT_EQ((*doc)["now"], 0);
  EXPECT_TRUE((*doc)["session"]["rotation_in_s"].is_null());
  EXPECT_EQ((*doc)["memory"], "e2;c:g@20000");
  EXPECT_TRUE((*doc)["place"].is_object());
  // The decider reads it: the call gives a decision carrying a valid state.
  auto d = decider_call(f, {}, place);
  ASSERT_TRUE(d);
  EXPECT_NE(d->kind, DeciderDecision::Kind::Move);
}

}  // namespace
}  // namespace zq::session
