/*
 * Tests the session record's JSON text. write_session_record emits members in a fixed order,
 * always including v, at and want; at comes from its time argument, not from the record. It leaves
 * out a choice or boot that fails is_plain_id or is_hex16, without changing the record. The read
 * helpers accept only exact types and ranges. parse_session_record rejects a broken top level, but
 * reads a malformed group as absent. A randomized round trip shows that writing and then parsing
 * gives back an equal record.
 */
#include "session/record.h"

#include <gtest/gtest.h>

#include <random>

namespace zq::session {
namespace {

using R = ReasonCode;

TEST(SessionRecordWrite, MinimalRecordHasThreeMembers) {
  SessionRecord r;
  r.at = 5;  // replaced by the write time
  EXPECT_EQ(write_session_record(r, 1'700'000'000'123),
            R"({"v":1,"at":1700000000123,"want":false})");
  r.want = true;
  // A negative write time is written as given.
  EXPECT_EQ(write_session_record(r, -3), R"({"v":1,"at":-3,"want":true})");
}

TEST(SessionRecordWrite, FullRecordInMemberOrder) {
  SessionRecord r;
  r.boot = "0123456789abcDEF";
  r.want = true;
  r.choice = "de-fra_2";
  r.tier = Tier::Pro;
  r.halt = RecordHalt{R::CpQuotaExceeded, 2, -7, true};
  r.strike = RecordStrike{R::NeSettingsTimeout, 3};
  r.chain = RecordChain{11, true, 1, 2, 3};
  r.wait = RecordWait{R::CpRateLimited, 4, 12};
  r.headless = RecordHeadless{1, 2, 20000, 13};
  // The largest u32 in carry_ms shows numbers are written without truncation. The expected text
  // fixes the member order from v through dwell.
  r.dwell = RecordDwell{4294967295u, 0};
  EXPECT_EQ(write_session_record(r, 99),
            R"({"v":1,"boot":"0123456789abcDEF","at":99,"want":true,"choice":"de-fra_2",)"
            R"("tier":"pro","halt":{"code":"cp.quota_exceeded","n":2,"at":-7,"hold":true},)"
            R"("strike":{"code":"ne.settings_timeout","n":3},)"
            R"("chain":{"at":11,"smart":true,"tickets":1,"moves":2,"backstop":3},)"
            R"("wait":{"code":"cp.rate_limited","n":4,"at":12},)"
            R"("headless":{"n":1,"today":2,"day":20000,"at":13},)"
            R"("dwell":{"carry_ms":4294967295,"refill_ms":0}})");
  // With hold false, the hold member is left out, so the halt object ends right after "at":-7.
  r.halt->hold = false;
  EXPECT_NE(write_session_record(r, 99).find(R"("at":-7},)"), std::string::npos);
}

TEST(SessionRecordWrite, ChoiceAndBootChecks) {
  struct Row {
    std::string choice;
    bool kept;
  };
  // From these rows, a choice is kept at up to 64 characters with no upper case, space or quote.
  // An empty choice is dropped, while "smart" is kept like any other plain id.
  const Row choices[] = {{"abc-09_z", true},
                         {std::string(64, 'a'), true},
                         {std::string(65, 'a'), false},
                         {"", false},
                         {"De-fra", false},
                         {"de fra", false},
                         {"de\"fra", false},
                         {"smart", true}};
  for (const auto& c : choices) {
    SessionRecord r;
    r.choice = c.choice;
    std::string text = write_session_record(r, 1);
    EXPECT_EQ(text.find("\"choice\"") != std::string::npos, c.kept) << c.choice;
    EXPECT_EQ(is_plain_id(c.choice), c.kept);
    // The filter affects only the written text, not the record passed in.
    EXPECT_EQ(r.choice, c.choice);  // the engine's own record is untouched
  }
  struct Boot {
    std::string boot;
    bool kept;
  };
  // boot is kept only at exactly 16 hex digits, in either case. Fifteen, seventeen, a non-hex
  // letter or empty drops it.
  const Boot boots[] = {{"0123456789abcdef", true},
                        {"0123456789ABCDEF", true},
                        {"0123456789aBcDeF", true},
                        {"0123456789abcde", false},
                        {"0123456789abcdef0", false},
                        {"0123456789abcdeg", false},
                        {"", false}};
  for (const auto& b : boots) {
    SessionRecord r;
    r.boot = b.boot;
    EXPECT_EQ(write_session_record(r, 1).find("\"boot\"") != std::string::npos, b.kept) << b.boot;
    EXPECT_EQ(is_hex16(b.boot), b.kept);
  }
  EXPECT_EQ(fmt_tier(Tier::Free), "free");
  EXPECT_EQ(fmt_tier(Tier::Premium), "premium");
  // A tier value with no name formats as "premium", the same as Premium.
  EXPECT_EQ(fmt_tier(static_cast<Tier>(9)), "premium");
}

TEST(SessionRecordRead, Helpers) {
  auto doc = *json::parse(
      R"({"a":4294967295,"b":4294967296,"c":-1,"d":1.5,"e":"7","at":"12","o":{"at":-9},)"
      R"("code":"cp.unreachable","x":[]})");
  // record_u32 accepts only integers from 0 to 4294967295. Larger, negative, fractional, string or
  // missing values give nullopt.
  EXPECT_EQ(record_u32(doc, "a"), 4294967295u);
  EXPECT_EQ(record_u32(doc, "b"), std::nullopt);
  EXPECT_EQ(record_u32(doc, "c"), std::nullopt);
  EXPECT_EQ(record_u32(doc, "d"), std::nullopt);
  EXPECT_EQ(record_u32(doc, "e"), std::nullopt);
  EXPECT_EQ(record_u32(doc, "missing"), std::nullopt);
  // The top-level "at" is the string "12", which record_at rejects. The nested -9 reads as a
  // number.
  EXPECT_EQ(record_at(doc), std::nullopt);
  ASSERT_NE(record_object(doc, "o"), nullptr);
  EXPECT_EQ(record_at(*record_object(doc, "o")), -9);
  // record_object returns null when the member is an array or a number.
  EXPECT_EQ(record_object(doc, "x"), nullptr);
  EXPECT_EQ(record_object(doc, "a"), nullptr);
  EXPECT_EQ(record_code(doc), R::CpUnreachable);
  // An unknown code text and a numeric code both read as None, not as a failure.
  EXPECT_EQ(record_code(*json::parse(R"({"code":"cp.nope"})")), R::None);
  EXPECT_EQ(record_code(*json::parse(R"({"code":10})")), R::None);
  // One above the largest int64, so it does not fit and gives nullopt.
  EXPECT_EQ(record_at(*json::parse(R"({"at":9223372036854775808})")), std::nullopt);
}

TEST(SessionRecordRead, BrokenGroupsReadAsAbsent) {
  const char* base = R"({"v":1,"at":5,"want":true,)";
  struct Row {
    std::string rest;
    bool halt, strike, chain, wait, headless, dwell;
  };
  // The flags say which groups survive. halt needs code, n and at, and hold must be a bool if
  // present. An unknown code drops its group. A negative n, a non-bool smart, a fractional at, a
  // missing dwell member, or an array in place of an object all drop their group.
  const Row rows[] = {
      {R"("halt":{"code":"cp.quota_exceeded","n":1,"at":2}})", 1, 0, 0, 0, 0, 0},
      {R"("halt":{"code":"cp.quota_exceeded","n":1}})", 0, 0, 0, 0, 0, 0},
      {R"("halt":{"code":"nope","n":1,"at":2}})", 0, 0, 0, 0, 0, 0},
      {R"("halt":{"code":"cp.quota_exceeded","n":1,"at":2,"hold":"yes"}})", 0, 0, 0, 0, 0, 0},
      {R"("strike":{"code":"cp.unreachable","n":-1}})", 0, 0, 0, 0, 0, 0},
      {R"("strike":{"code":"cp.unreachable","n":1}})", 0, 1, 0, 0, 0, 0},
      {R"("chain":{"at":1,"smart":1,"tickets":1,"moves":1,"backstop":1}})", 0, 0, 0, 0, 0, 0},
      {R"("wait":{"code":"cp.unreachable","n":1,"at":1.5}})", 0, 0, 0, 0, 0, 0},
      {R"("headless":{"n":1,"today":1,"day":1,"at":1}})", 0, 0, 0, 0, 1, 0},
      {R"("dwell":{"carry_ms":1}})", 0, 0, 0, 0, 0, 0},
      {R"("dwell":[1,2]})", 0, 0, 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    auto rec = parse_session_record(std::string(base) + r.rest);
    ASSERT_TRUE(rec) << r.rest;
    EXPECT_EQ(rec->halt.has_value(), r.halt) << r.rest;
    EXPECT_EQ(rec->strike.has_value(), r.strike) << r.rest;
    EXPECT_EQ(rec->chain.has_value(), r.chain) << r.rest;
    EXPECT_EQ(rec->wait.has_value(), r.wait) << r.rest;
    EXPECT_EQ(rec->headless.has_value(), r.headless) << r.rest;
    EXPECT_EQ(rec->dwell.has_value(), r.dwell) << r.rest;
  }
  // The whole record fails when empty, not an object, unterminated, missing want, holding a string
  // at, using v 256, or repeating want.
  for (const char* bad :
       {"", "[]", "{", R"({"v":1,"at":5})", R"({"v":1,"at":"5","want":true})",
        R"({"v":256,"at":5,"want":true})", R"({"v":1,"at":5,"want":true,"want":false})"}) {
    EXPECT_FALSE(parse_session_record(bad)) << bad;
  }
}

SessionRecord random_record(std::mt19937_64& rng) {
  auto coin = [&] { return rng() % 2 == 0; };
  // Codes are drawn from the whole reason code range, so many codes' texts go through the round
  // trip.
  auto code = [&] { return static_cast<R>(rng() % service::kReasonCodeCount); };
  auto i64 = [&] { return static_cast<int64_t>(rng()); };
  auto u32 = [&] { return static_cast<uint32_t>(rng()); };
  SessionRecord r;
  if (coin()) {
    // Twenty-two characters: the hex digits in both cases. boot stays either its default or 16
    // valid hex digits, which the write keeps.
    static const char kHex[] = "0123456789abcdefABCDEF";
    r.boot.clear();
    for (int i = 0; i < 16; ++i) r.boot += kHex[rng() % 22];
  }
  r.at = i64();
  r.want = coin();
  // Always a plain id, so the write keeps it.
  if (coin()) r.choice = "loc-" + std::to_string(rng() % 1000);
  // Only values below 3 are drawn, since a value outside the named tiers writes as "premium" and
  // could not read back equal.
  if (coin()) r.tier = static_cast<Tier>(rng() % 3);
  if (coin()) r.halt = RecordHalt{code(), u32(), i64(), coin()};
  if (coin()) r.strike = RecordStrike{code(), u32()};
  if (coin()) r.chain = RecordChain{i64(), coin(), u32(), u32(), u32()};
  if (coin()) r.wait = RecordWait{code(), u32(), i64()};
  if (coin()) r.headless = RecordHeadless{u32(), u32(), u32(), i64()};
  if (coin()) r.dwell = RecordDwell{u32(), u32()};
  return r;
}

TEST(SessionRecordRead, WriteThenParseGivesTheRecord) {
  std::mt19937_64 rng(33);
  for (int i = 0; i < 500; ++i) {
    SessionRecord r = random_record(rng);
    // Passing r.at as the write time keeps at unchanged, so equality covers it too.
    std::string text = write_session_record(r, r.at);
    auto back = parse_session_record(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, r) << text;
  }
}

}  // namespace
}  // namespace zq::session
