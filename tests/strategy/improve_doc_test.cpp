/*
 * Tests the reading and writing of the decider's documents. parse_improve_in turns one request
 * line into an input with defaults, and improve_state_json and read_improve_state carry the state
 * both ways. improve_out_text writes the answer, read_place_in reads the placement document, and
 * parse_s2_half with s2_half_json normalise the second-stage memory. For requests and the
 * second-stage memory, unknown members are ignored, while repeated members, out-of-range integers
 * and wrong types make the whole document unreadable.
 */
#include "strategy/improve_doc.h"

#include <gtest/gtest.h>

namespace zq::strategy {
namespace {

// Holds one request text and whether parse_improve_in should accept it; name becomes the test name
// suffix.
struct RequestCase {
  const char* name;
  std::string text;
  bool valid;
};

class ParseRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ParseRequest, AcceptsOrRefuses) {
  EXPECT_EQ(parse_improve_in(GetParam().text).has_value(), GetParam().valid) << GetParam().text;
}

// Members are checked against their types: now must be an unsigned integer within 64 bits, seed
// within 32 bits, and hops and replans within 8 bits, and booleans must be JSON booleans. Repeated
// members are refused at any depth, even inside place, which otherwise takes any shape. null
// stands for absent in counters, rotation_in_s, left and s2_last, but now may not be null.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRequest,
    ::testing::Values(
        RequestCase{"only_now", R"({"now":1})", true},
        RequestCase{"without_now", R"({"call":"tick"})", false},
        RequestCase{"now_null", R"({"now":null})", false},
        RequestCase{"now_negative", R"({"now":-1})", false},
        RequestCase{"now_float", R"({"now":1.0})", false},
        RequestCase{"now_too_big", R"({"now":18446744073709551616})", false},
        RequestCase{"not_object", R"([1])", false}, RequestCase{"not_json", R"({"now":1)", false},
        RequestCase{"unknown_member", R"({"now":1,"later":{"x":[1]}})", true},
        RequestCase{"repeated_member", R"({"now":1,"now":1})", false},
        RequestCase{"repeated_deep", R"({"now":1,"road":{"hops":1,"hops":2}})", false},
        RequestCase{"repeated_in_place", R"({"now":1,"place":{"a":{"b":1,"b":1}}})", false},
        RequestCase{"call_unknown", R"({"now":1,"call":"run"})", false},
        RequestCase{"event_unknown", R"({"now":1,"event":"boom"})", false},
        RequestCase{"seed_u32_max", R"({"now":1,"seed":4294967295})", true},
        RequestCase{"seed_over_u32", R"({"now":1,"seed":4294967296})", false},
        RequestCase{"u8_300", R"({"now":1,"road":{"hops":300}})", false},
        RequestCase{"u8_255", R"({"now":1,"road":{"hops":255}})", true},
        RequestCase{"replans_300", R"({"now":1,"state":{"replans":300}})", false},
        RequestCase{"bool_as_number", R"({"now":1,"guard":{"echo":1}})", false},
        RequestCase{"guard_not_object", R"({"now":1,"guard":true})", false},
        RequestCase{"memory_not_text", R"({"now":1,"memory":5})", false},
        RequestCase{"counters_without_bytes", R"({"now":1,"counters":{}})", false},
        RequestCase{"counters_null", R"({"now":1,"counters":null})", true},
        RequestCase{"counters_float", R"({"now":1,"counters":{"bytes":1.5}})", false},
        RequestCase{"place_anything", R"({"now":1,"place":[1,"x"]})", true},
        RequestCase{"rotation_null", R"({"now":1,"session":{"rotation_in_s":null}})", true},
        RequestCase{"armed_pair", R"({"now":1,"state":{"armed":["t2",5]}})", true},
        RequestCase{"armed_unknown", R"({"now":1,"state":{"armed":["t3",5]}})", false},
        RequestCase{"armed_short", R"({"now":1,"state":{"armed":["t1"]}})", false},
        RequestCase{"left_null", R"({"now":1,"state":{"left":null}})", true},
        RequestCase{"left_bad_item", R"({"now":1,"state":{"left":[["a",-1]]}})", false},
        RequestCase{"s2_last_null", R"({"now":1,"state":{"s2_last":null}})", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImproveDoc, ReadsEveryMemberWithDefaults) {
  auto in = parse_improve_in(R"({"now":5})");
  ASSERT_TRUE(in);
  // With only now given, call and event default to tick, setting_on and quiet default on, echo
  // defaults off, and place, counters and state are absent or default.
  EXPECT_EQ(in->call, CallKind::Tick);
  EXPECT_EQ(in->event, EventKind::Tick);
  EXPECT_TRUE(in->guard.setting_on);
  EXPECT_TRUE(in->guard.quiet);
  EXPECT_FALSE(in->guard.echo);
  EXPECT_FALSE(in->place);
  EXPECT_FALSE(in->counters);
  EXPECT_EQ(in->state, ImproveState{});

  in = parse_improve_in(
      R"({"call":"s1","event":"roam","now":7,"seed":9,"guard":{"echo":true},
          "road":{"carrying":"cdn","forced_carried_s":3,"fwd_sent":true,"market_relay":true,
                  "forced_always":true,"user_automatic":true,"hops":2},
          "session":{"smart":true,"free":true,"carried_s":4,"quiet_s":6,"rotation_in_s":8},
          "memory":"e2;c:g@1","place":null,"counters":{"bytes":99}})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->call, CallKind::S1);
  EXPECT_EQ(in->event, EventKind::Roam);
  EXPECT_EQ(in->seed, 9u);
  EXPECT_TRUE(in->guard.setting_on);  // a missing guard member keeps its default
  EXPECT_TRUE(in->guard.echo);
  EXPECT_EQ(in->road.carrying, "cdn");
  EXPECT_EQ(in->road.hops, 2);
  EXPECT_TRUE(in->road.user_automatic);
  EXPECT_EQ(in->session.rotation_in_s, 8u);
  EXPECT_EQ(in->session.quiet_s, 6u);
  EXPECT_EQ(in->memory, "e2;c:g@1");
  EXPECT_FALSE(in->place);  // null counts as absent
  ASSERT_TRUE(in->counters);
  EXPECT_EQ(in->counters->bytes, 99u);
}

TEST(ImproveDoc, WritesStateInOrderWithPresenceRules) {
  ImproveState s;
  // Each state member is written in a fixed order, with absent optionals as null and left as an
  // empty array.
  EXPECT_EQ(json::dump_line(improve_state_json(s)),
            R"({"replans":0,"t1_done":false,"t2_done":false,"armed":null,"last_t1_look":0,)"
            R"("s2_last":null,"s2_day":0,"s2_n":0,"s2_armed":null,"s2_fire":null,)"
            R"("s2_skip":false,"left":[]})");
  s.armed = Armed{Trigger::T2, 9};
  s.s2_last = 3;
  s.lull_bytes = 4;
  // Zero is set on purpose, to show that presence and not value decides whether quiet_from is
  // written.
  s.quiet_from = 0;
  s.left = {{"ams", 1}};
  // lull_bytes and quiet_from appear only once set, after left; lull_at stays out because it was
  // never set.
  EXPECT_EQ(json::dump_line(improve_state_json(s)),
            R"({"replans":0,"t1_done":false,"t2_done":false,"armed":["t2",9],"last_t1_look":0,)"
            R"("s2_last":3,"s2_day":0,"s2_n":0,"s2_armed":null,"s2_fire":null,)"
            R"("s2_skip":false,"left":[["ams",1]],"lull_bytes":4,"quiet_from":0})");
  // Reading the written document back gives an equal state.
  auto back = read_improve_state(improve_state_json(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(ImproveDoc, WritesTheAnswerWithItsFiveMembers) {
  ImproveOut out;
  // The replan has an empty level and target and the move has a reason, yet the expected text
  // shows each kind writing only its own members.
  out.actions.push_back(Action{Action::Kind::Replan, Trigger::T1, "", ""});
  out.actions.push_back(Action{Action::Kind::Move, Trigger::T1, "s2", "fra"});
  out.caps_add = {"fwd_v1", "replan_v1"};
  out.place_needed = true;
  std::string text = improve_out_text(out);
  // Only the two ends are compared, because the state in the middle has its own test.
  EXPECT_TRUE(text.starts_with(
      R"({"actions":[{"k":"replan","reason":"t1"},{"k":"move","level":"s2","target":"fra"}],"state":{)"));
  EXPECT_TRUE(
      text.ends_with(R"("caps_add":["fwd_v1","replan_v1"],"place_needed":true,"next_look_s":10})"));
}

TEST(ImproveDoc, ReadsPlaceIn) {
  auto doc = json::parse(
      R"({"tier":"pro","today":20000,"placement_cc":"de","live":{"loc":"a","rtt_ms":40,"class":1},
          "catalog":{"smart_avoid_cc":["ru","RUS","x1","By"],
            "locations":[{"id":"a","status":"live","min_tier":"free","lat":1.5,"lon":null,
                          "load":0.5,"unreach_cc":["de","d"]}]}})");
  ASSERT_TRUE(doc);
  auto in = read_place_in(*doc);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->tier, service::Tier::Pro);
  // Codes are upper-cased, and any that are not two letters are dropped rather than refusing the
  // document: "RUS" and "x1" go, while "ru" and "By" stay.
  EXPECT_EQ(in->catalog.smart_avoid_cc, (std::vector<std::string>{"RU", "BY"}));
  ASSERT_EQ(in->catalog.locations.size(), 1u);
  const Place& p = in->catalog.locations[0];
  EXPECT_EQ(p.lat, 1.5);
  EXPECT_FALSE(p.lon);
  EXPECT_FLOAT_EQ(p.load, 0.5f);
  // "d" is dropped by the same two-letter rule.
  EXPECT_EQ(p.unreach_cc, std::vector<std::string>{"DE"});
  EXPECT_EQ(in->live.class_, 1);

  // Each text lacks or breaks one required part: tier, a known tier, today, placement_cc, live,
  // the live class, a class within 8 bits, a location's min_tier or a numeric load. A top-level
  // array also fails.
  for (
      const char* bad :
      {R"({"today":1,"placement_cc":"DE","live":{"loc":"a","rtt_ms":1,"class":1}})",
       R"({"tier":"gold","today":1,"placement_cc":"DE","live":{"loc":"a","rtt_ms":1,"class":1}})",
       R"({"tier":"free","placement_cc":"DE","live":{"loc":"a","rtt_ms":1,"class":1}})",
       R"({"tier":"free","today":1,"live":{"loc":"a","rtt_ms":1,"class":1}})",
       R"({"tier":"free","today":1,"placement_cc":"DE"})",
       R"({"tier":"free","today":1,"placement_cc":"DE","live":{"loc":"a","rtt_ms":1}})",
       R"({"tier":"free","today":1,"placement_cc":"DE","live":{"loc":"a","rtt_ms":1,"class":256}})",
       R"({"tier":"free","today":1,"placement_cc":"DE","live":{"loc":"a","rtt_ms":1,"class":1},
               "catalog":{"locations":[{"id":"a","status":"live"}]}})",
       R"({"tier":"free","today":1,"placement_cc":"DE","live":{"loc":"a","rtt_ms":1,"class":1},
               "catalog":{"locations":[{"id":"a","status":"live","min_tier":"free","load":"x"}]}})",
       "[]"}) {
    auto d = json::parse(bad);
    ASSERT_TRUE(d) << bad;
    EXPECT_FALSE(read_place_in(*d)) << bad;
  }
}

// Holds one stored second-stage text and the text it normalises to after a read and a write.
struct S2Case {
  const char* name;
  std::string in;
  std::string out;
};

class S2HalfText : public ::testing::TestWithParam<S2Case> {};

TEST_P(S2HalfText, Normalises) {
  // A text that does not read falls back to a default S2Half, which writes as {}.
  EXPECT_EQ(s2_half_json(parse_s2_half(GetParam().in).value_or(S2Half{})), GetParam().out);
}

// Zeros, nulls and an empty left are dropped from the output. Times are rounded up to the whole
// hour, so 3601 becomes 7200 and 1 becomes 3600, while 0 and 3600 stay. left keeps only its first
// four items. A time whose rounding would overflow stays at the largest value. The array form
// lists s2_day, s2_last and s2_n, and a longer array does not read.
INSTANTIATE_TEST_SUITE_P(
    Cases, S2HalfText,
    ::testing::Values(S2Case{"empty_object", "{}", "{}"},
                      S2Case{"zeros_dropped", R"({"s2_day":0,"s2_n":0,"left":[],"s2_last":null})",
                             "{}"},
                      S2Case{"five_left_keeps_four_rounded",
                             R"({"left":[["a",3601],["b",3600],["c",0],["d",1],["e",5]]})",
                             R"({"left":[["a",7200],["b",3600],["c",0],["d",3600]]})"},
                      S2Case{"last_rounded_up", R"({"s2_last":3601})", R"({"s2_last":7200})"},
                      S2Case{"saturates", R"({"s2_last":18446744073709551615})",
                             R"({"s2_last":18446744073709551615})"},
                      S2Case{"array_form", R"([3,null,2])", R"({"s2_day":3,"s2_n":2})"},
                      S2Case{"array_too_long", R"([3,null,2,[],5])", "{}"},
                      S2Case{"unknown_member", R"({"s2_n":1,"x":2})", R"({"s2_n":1})"},
                      S2Case{"repeated_member", R"({"s2_n":1,"s2_n":2})", "{}"},
                      S2Case{"u8_overflow", R"({"s2_n":256})", "{}"},
                      S2Case{"not_json", "s2", "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImproveDoc, CountryCodes) {
  // country_code accepts exactly two ASCII letters in either case and returns them upper-cased.
  EXPECT_EQ(country_code("de"), "DE");
  EXPECT_EQ(country_code("Gb"), "GB");
  EXPECT_FALSE(country_code("D"));
  EXPECT_FALSE(country_code("DEU"));
  EXPECT_FALSE(country_code("D1"));
  // A two-byte string that is not two letters also gives nothing.
  EXPECT_FALSE(country_code("\xc3\xa9"));
}

}  // namespace
}  // namespace zq::strategy

namespace zq::strategy {
namespace {

TEST(ImproveDoc, ReadsValuesBuiltInTheProgram) {
  // Integers put into a value by the program are signed; read from text they are unsigned.
  json::Json doc = {{"tier", "free"},
                    {"today", 20000},
                    {"placement_cc", "DE"},
                    {"live", {{"loc", "a"}, {"rtt_ms", 5}, {"class", 1}}}};
  EXPECT_TRUE(read_place_in(doc));
  // A negative integer built in the program is refused, just as negative text is.
  doc["today"] = -1;
  EXPECT_FALSE(read_place_in(doc));
  // left and armed built from program arrays read the same as when they come from text.
  json::Json st = {{"s2_n", 1},
                   {"left", json::Json::array({json::Json::array({"a", 7})})},
                   {"armed", {"t1", 3}}};
  auto s = read_improve_state(st);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->left, (std::vector<LeftItem>{{"a", 7}}));
}

}  // namespace
}  // namespace zq::strategy
