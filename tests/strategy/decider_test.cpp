#include "strategy/decider.h"

#include <gtest/gtest.h>

namespace zq::strategy {
namespace {

using json::Json;

constexpr uint64_t kSecondsPerDay = 86400;
constexpr uint64_t kT = 20000 * kSecondsPerDay + 7 * 3600;  // day 20000, 07:00
const std::string kMem = "e2;q:best/5/1@20000,cur/20/3@20000";

Json place_doc(uint32_t today = 20000) {
  Json doc =
      Json::parse(R"({"tier":"pro","placement_cc":"DE","live":{"loc":"cur","rtt_ms":200,"class":3},
    "catalog":{"locations":[
      {"id":"cur","status":"live","min_tier":"free","country":"NL","lat":52.5,"lon":5.75},
      {"id":"best","status":"live","min_tier":"free","country":"DE","lat":51,"lon":9}]}})");
  doc["today"] = today;
  return doc;
}

// A request with the fields of a test merged over a plain tick.
Json request(uint64_t now, const Json& extra = Json::object()) {
  Json r = {{"now", now}};
  r.update(extra);
  return r;
}

ImproveOut call(const Json& req) {
  auto in = parse_improve_in(json::dump_line(req));
  EXPECT_TRUE(in) << json::dump_line(req);
  return in ? decide(*in) : ImproveOut{};
}

Json state_json(const ImproveState& s) { return improve_state_json(s); }

TEST(Decider, OnlyNowGivesTheDefaultAnswer) {
  auto out = strategy_call(R"({"now":1728000000})");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            R"({"actions":[],"state":{"replans":0,"t1_done":false,"t2_done":false,"armed":null,)"
            R"("last_t1_look":0,"s2_last":null,"s2_day":20000,"s2_n":0,"s2_armed":null,)"
            R"("s2_fire":null,"s2_skip":false,"left":[]},"caps_add":[],"place_needed":false,)"
            R"("next_look_s":10})");
}

TEST(Decider, InvalidRequestsGetNoAnswer) {
  for (const char* bad : {"", "{}", R"({"call":"tick"})", R"({"now":1,"now":2})", "[]",
                          R"({"now":1,"state":{"s2_n":256}})", R"({"now":1,"counters":{}})"}) {
    EXPECT_FALSE(strategy_call(bad)) << bad;
  }
}

// The road facts under which the first trigger's condition holds.
Json t1_road() {
  return {{"guard", {{"echo", true}}},
          {"road", {{"carrying", "cdn"}, {"user_automatic", true}, {"hops", 2}}},
          {"memory", "e2;u:4000000000"}};
}

TEST(Decider, FirstTriggerArmsThenFires) {
  Json extra = t1_road();
  extra["seed"] = 7;
  ImproveOut a = call(request(kT, extra));
  ASSERT_TRUE(a.state.armed);
  EXPECT_EQ(a.state.armed->trigger, Trigger::T1);
  EXPECT_EQ(a.state.armed->at, kT + 3);
  EXPECT_TRUE(a.actions.empty());
  EXPECT_EQ(a.caps_add, std::vector<std::string>{"fwd_v1"});
  EXPECT_EQ(a.state.last_t1_look, kT);

  extra["state"] = state_json(a.state);
  ImproveOut early = call(request(kT + 2, extra));
  EXPECT_TRUE(early.actions.empty());
  EXPECT_EQ(early.state.armed, a.state.armed);

  ImproveOut b = call(request(kT + 3, extra));
  ASSERT_EQ(b.actions.size(), 1u);
  EXPECT_EQ(b.actions[0].kind, Action::Kind::Replan);
  EXPECT_EQ(b.actions[0].reason, Trigger::T1);
  EXPECT_TRUE(b.state.t1_done);
  EXPECT_EQ(b.state.replans, 1);
  EXPECT_FALSE(b.state.armed);
  EXPECT_EQ(b.caps_add, (std::vector<std::string>{"fwd_v1", "replan_v1"}));
  EXPECT_FALSE(b.place_needed);
}

TEST(Decider, GuardsAndReplanLimitDropTheTrigger) {
  struct Row {
    const char* name;
    Json change;
  };
  for (const Row& r : std::initializer_list<Row>{
           {"echo_off", {{"guard", {{"echo", false}}}}},
           {"quiet_off", {{"guard", {{"echo", true}, {"quiet", false}}}}},
           {"setting_off", {{"guard", {{"echo", true}, {"setting_on", false}}}}},
           {"two_replans", {{"state", {{"replans", 2}, {"armed", {"t1", kT}}}}}}}) {
    Json extra = t1_road();
    extra["state"] = {{"armed", {"t1", kT}}};
    extra.update(r.change);
    ImproveOut out = call(request(kT, extra));
    EXPECT_FALSE(out.state.armed) << r.name;
    EXPECT_TRUE(out.actions.empty()) << r.name;
  }
}

TEST(Decider, SecondTriggerThresholds) {
  struct Row {
    uint32_t seed;
    uint64_t carried;
    bool t2_done;
    bool armed;
  };
  for (const Row& r : std::initializer_list<Row>{{0, 479, false, false},
                                                 {0, 480, false, true},
                                                 {240, 719, false, false},
                                                 {240, 720, false, true},
                                                 {241, 480, false, true},
                                                 {0, 100000, true, false}}) {
    Json extra = {
        {"seed", r.seed},
        {"guard", {{"echo", true}}},
        {"state", {{"t2_done", r.t2_done}}},
        {"road",
         {{"forced_always", true}, {"user_automatic", true}, {"forced_carried_s", r.carried}}}};
    ImproveOut out = call(request(kT, extra));
    EXPECT_EQ(out.state.armed.has_value(), r.armed) << r.seed << " " << r.carried;
    if (out.state.armed) {
      EXPECT_EQ(out.state.armed->trigger, Trigger::T2);
    }
  }
}

TEST(Decider, SecondTriggerFiresOnceArmedTimeComes) {
  Json extra = {
      {"guard", {{"echo", true}}},
      {"road", {{"forced_always", true}, {"user_automatic", true}, {"forced_carried_s", 600}}}};
  ImproveOut a = call(request(kT, extra));
  ASSERT_TRUE(a.state.armed);
  extra["state"] = state_json(a.state);
  ImproveOut b = call(request(kT + 1, extra));
  ASSERT_EQ(b.actions.size(), 1u);
  EXPECT_EQ(b.actions[0].reason, Trigger::T2);
  EXPECT_TRUE(b.state.t2_done);
  extra["state"] = state_json(b.state);
  EXPECT_FALSE(call(request(kT + 100, extra)).state.armed);
}

TEST(Decider, LullDetector) {
  Json extra = {{"counters", {{"bytes", 1000}}}};
  ImproveOut a = call(request(kT, extra));
  EXPECT_EQ(a.state.lull_at, kT);
  EXPECT_EQ(a.state.lull_bytes, 1000u);
  EXPECT_FALSE(a.state.quiet_from);

  extra["state"] = state_json(a.state);
  extra["counters"]["bytes"] = 1000 + 2047;
  ImproveOut quiet = call(request(kT + 1, extra));
  EXPECT_EQ(quiet.state.quiet_from, kT);
  EXPECT_EQ(quiet.state.lull_at, kT + 1);

  extra["counters"]["bytes"] = 1000 + 2048;
  ImproveOut busy = call(request(kT + 1, extra));
  EXPECT_FALSE(busy.state.quiet_from);

  // A call at the same second as the last sample changes nothing.
  extra["state"] = state_json(quiet.state);
  extra["counters"]["bytes"] = 999999999;
  ImproveOut same = call(request(kT + 1, extra));
  EXPECT_EQ(same.state.lull_at, kT + 1);
  EXPECT_EQ(same.state.lull_bytes, 1000u + 2047);
  EXPECT_EQ(same.state.quiet_from, kT);

  // A counter that went back (a new session) resets.
  extra["counters"]["bytes"] = 5;
  ImproveOut back = call(request(kT + 100, extra));
  EXPECT_FALSE(back.state.quiet_from);
  EXPECT_EQ(back.state.lull_bytes, 5u);
}

// A smart, paid session up for long enough, on a quiet line, with the memory that makes "best"
// a good candidate and the current place a poor one.
Json s2_request(uint64_t now, const ImproveState& st, uint64_t quiet_s = 100,
                bool with_place = true) {
  Json r = {{"now", now},
            {"session", {{"smart", true}, {"carried_s", 4000}, {"quiet_s", quiet_s}}},
            {"memory", kMem},
            {"state", state_json(st)}};
  if (with_place) r["place"] = place_doc(static_cast<uint32_t>(now / kSecondsPerDay));
  return r;
}

TEST(Decider, SecondStageArmsWaitsAndMoves) {
  ImproveState st;
  Json req = s2_request(kT, st);
  req["seed"] = 1801 + 5;  // fire 605 s after arming
  ImproveOut a = call(req);
  EXPECT_TRUE(a.actions.empty());
  EXPECT_EQ(a.state.s2_armed, kT);
  EXPECT_EQ(a.state.s2_fire, kT + 605);

  ImproveOut wait = call(s2_request(kT + 604, a.state));
  EXPECT_TRUE(wait.actions.empty());
  EXPECT_EQ(wait.state.s2_fire, kT + 605);

  ImproveOut move = call(s2_request(kT + 605, a.state));
  ASSERT_EQ(move.actions.size(), 1u);
  EXPECT_EQ(move.actions[0].kind, Action::Kind::Move);
  EXPECT_EQ(move.actions[0].level, "s2");
  EXPECT_EQ(move.actions[0].target, "best");
  EXPECT_EQ(move.state.s2_n, 1);
  EXPECT_EQ(move.state.s2_last, kT + 605);
  EXPECT_EQ(move.state.left, (std::vector<LeftItem>{{"cur", kT + 605}}));
  EXPECT_FALSE(move.state.s2_armed);
  EXPECT_FALSE(move.state.s2_fire);
}

TEST(Decider, SecondStageFireTimeSpansTenToFortyMinutes) {
  for (uint32_t seed : {0u, 1800u, 1801u, 4294967295u}) {
    Json req = s2_request(kT, ImproveState{});
    req["seed"] = seed;
    ImproveOut a = call(req);
    ASSERT_TRUE(a.state.s2_fire) << seed;
    EXPECT_GE(*a.state.s2_fire, kT + 600);
    EXPECT_LE(*a.state.s2_fire, kT + 2400);
  }
}

TEST(Decider, SecondStageGateClosed) {
  ImproveState armed;
  armed.s2_armed = kT - 10;
  armed.s2_fire = kT - 5;
  armed.s2_day = 20000;
  struct Row {
    const char* name;
    Json change;
  };
  for (const Row& r :
       std::initializer_list<Row>{{"two_moves_today", {{"state", {{"s2_n", 2}}}}},
                                  {"within_six_hours", {{"state", {{"s2_last", kT - 21599}}}}},
                                  {"free_tier", {{"session", {{"free", true}}}}},
                                  {"not_smart", {{"session", {{"smart", false}}}}},
                                  {"short_session", {{"session", {{"carried_s", 1799}}}}},
                                  {"rotation_soon", {{"session", {{"rotation_in_s", 2700}}}}},
                                  {"skipped", {{"state", {{"s2_skip", true}}}}},
                                  {"quiet_off", {{"guard", {{"quiet", false}}}}}}) {
    Json req = s2_request(kT, armed);
    for (auto& [k, v] : r.change.items()) req[k].update(v);
    ImproveOut out = call(req);
    EXPECT_TRUE(out.actions.empty()) << r.name;
    EXPECT_FALSE(out.state.s2_armed) << r.name;
    EXPECT_FALSE(out.state.s2_fire) << r.name;
  }
  // Six hours after the last move the gate opens again, and the move is made.
  Json req = s2_request(kT, armed);
  req["state"]["s2_last"] = kT - 21600;
  EXPECT_EQ(call(req).actions.size(), 1u);
}

TEST(Decider, SecondStageNeverReturnsToAPlaceLeftToday) {
  ImproveState st;
  st.left = {{"best", kT - 86399}};
  ImproveOut out = call(s2_request(kT, st));
  EXPECT_FALSE(out.state.s2_armed);
  EXPECT_EQ(out.state.left.size(), 1u);
  // A day later the place is forgotten and may be chosen again.
  ImproveOut later = call(s2_request(kT + 1, st));
  EXPECT_TRUE(later.state.left.empty());
  EXPECT_EQ(later.state.s2_armed, kT + 1);
}

TEST(Decider, SecondStageGivesUpAfterTwoBusyHours) {
  ImproveState st;
  ImproveOut a = call(s2_request(kT, st));
  ASSERT_EQ(a.state.s2_armed, kT);
  ImproveOut busy = call(s2_request(kT + 7199, a.state, 0));
  EXPECT_FALSE(busy.state.s2_skip);
  EXPECT_EQ(busy.state.s2_armed, kT);
  ImproveOut gave_up = call(s2_request(kT + 7200, a.state, 0));
  EXPECT_TRUE(gave_up.state.s2_skip);
  EXPECT_FALSE(gave_up.state.s2_armed);
  EXPECT_TRUE(gave_up.actions.empty());
  // A new session (carried below 30 minutes) may try again.
  Json req = s2_request(kT + 7300, gave_up.state);
  req["session"]["carried_s"] = 10;
  EXPECT_FALSE(call(req).state.s2_skip);
}

TEST(Decider, PlaceNeeded) {
  ImproveState st;
  // Quiet and the gate open, but no place: ask for one.
  EXPECT_TRUE(call(s2_request(kT, st, 100, false)).place_needed);
  EXPECT_FALSE(call(s2_request(kT, st, 10, false)).place_needed);
  st.s2_armed = kT - 1;
  EXPECT_TRUE(call(s2_request(kT, st, 10, false)).place_needed);
  // A place document that does not read still counts as given.
  Json req = s2_request(kT, ImproveState{});
  req["place"] = {{"tier", "gold"}};
  ImproveOut bad = call(req);
  EXPECT_FALSE(bad.place_needed);
  EXPECT_TRUE(bad.actions.empty());
  EXPECT_FALSE(bad.state.s2_armed);
}

TEST(Decider, ChoosePlaceCall) {
  Json req = {{"call", "s1"}, {"now", kT}, {"session", {{"smart", true}}}, {"memory", kMem}};
  ImproveOut none = call(req);
  EXPECT_TRUE(none.place_needed);
  EXPECT_TRUE(none.actions.empty());

  req["place"] = place_doc();
  ImproveOut moved = call(req);
  EXPECT_FALSE(moved.place_needed);
  ASSERT_EQ(moved.actions.size(), 1u);
  EXPECT_EQ(moved.actions[0].level, "s1");
  EXPECT_EQ(moved.actions[0].target, "best");
  // Only the place choice: no day roll, no triggers.
  EXPECT_EQ(moved.state, ImproveState{});

  req["session"]["smart"] = false;
  EXPECT_TRUE(call(req).actions.empty());
  EXPECT_FALSE(call(req).place_needed);
}

TEST(Decider, BeginKeepsTheSecondStageMemory) {
  ImproveState st;
  st.replans = 2;
  st.t1_done = st.t2_done = st.s2_skip = true;
  st.armed = Armed{Trigger::T1, 5};
  st.last_t1_look = 9;
  st.s2_last = 100;
  st.s2_day = 20000;
  st.s2_n = 1;
  st.s2_armed = 3;
  st.s2_fire = 4;
  st.left = {{"x", 100}};
  st.lull_at = 7;
  st.lull_bytes = 8;
  st.quiet_from = 6;
  ImproveOut out = call({{"call", "begin"}, {"now", kT}, {"state", state_json(st)}});
  ImproveState want;
  want.s2_last = 100;
  want.s2_day = 20000;
  want.s2_n = 1;
  want.left = {{"x", 100}};
  EXPECT_EQ(out.state, want);
  EXPECT_TRUE(out.actions.empty());
}

TEST(Decider, MoveOk) {
  struct Row {
    bool live_avoided;
    uint8_t cand_step, live_step, level, live_class, margin;
    bool ok;
  };
  for (const Row& r : std::initializer_list<Row>{
           {true, 2, 0, 9, 0, 2, true},    // leaving an avoided place is always worth it
           {false, 0, 2, 3, 3, 2, true},   // two steps worse: equal class is enough
           {false, 0, 2, 4, 3, 2, false},  // but not a worse class
           {false, 0, 1, 3, 3, 2, false},  // one step worse: needs a better class
           {false, 0, 1, 2, 3, 2, true},
           {false, 1, 0, 0, 3, 1, false},  // the live place is better placed
           {false, 0, 1, 3, 3, 1, true},
           {false, 255, 255, 0, 1, 2, true}}) {
    PlaceCandidate c;
    c.live_avoided = r.live_avoided;
    c.cand_step = r.cand_step;
    c.live_step = r.live_step;
    c.row.level = r.level;
    c.live_class = r.live_class;
    EXPECT_EQ(move_ok(c, r.margin), r.ok)
        << +r.cand_step << " " << +r.live_step << " " << +r.level << " " << +r.live_class;
  }
}

// Carries the state from call to call over simulated days, as the agent does every 10 seconds
// (sampled more sparsely here), with a restart in the middle.
TEST(Decider, ScenarioOverDays) {
  ImproveState st;
  int t1_fired = 0, moves = 0;
  uint64_t last_move = 0;
  auto tick = [&](uint64_t now, Json extra) {
    Json req = s2_request(now, st);
    req.update(extra);
    req["state"] = state_json(st);
    ImproveOut out = call(req);
    for (const Action& a : out.actions) {
      if (a.kind == Action::Kind::Replan) ++t1_fired;
      if (a.kind == Action::Kind::Move) {
        ++moves;
        last_move = now;
      }
    }
    st = out.state;
    return out;
  };
  Json road = t1_road();
  road["memory"] = kMem + ";u:4000000000";
  road["seed"] = 2;
  // Day one: the trigger fires once; the quiet line leads to one second-stage move.
  for (uint64_t t = kT; t < kT + 700; t += 10) tick(t, road);
  EXPECT_EQ(t1_fired, 1);
  EXPECT_EQ(moves, 1);
  EXPECT_EQ(st.s2_n, 1);
  // Restart within the hour: the memory book keeps only the second-stage half, with the time
  // of the move rounded up to the hour, so for a while it lies ahead of now.
  auto half = parse_s2_half(s2_half_json(S2Half{st.s2_day, st.s2_last, st.s2_n, st.left}));
  ASSERT_TRUE(half);
  ASSERT_GT(*half->s2_last, kT + 700);
  st = ImproveState{};
  st.s2_day = half->s2_day;
  st.s2_last = half->s2_last;
  st.s2_n = half->s2_n;
  st.left = half->left;
  tick(kT + 700, {{"call", "begin"}});
  EXPECT_EQ(st.s2_n, 1);
  // No second move within six hours of the first, on either side of the rounded time.
  for (uint64_t t = kT + 710; t < last_move + 21600; t += 10) tick(t, road);
  EXPECT_EQ(moves, 1);
  // The day rolls over: s2_n starts again.
  uint64_t next_day = (kT / kSecondsPerDay + 1) * kSecondsPerDay + 60;
  tick(next_day, road);
  EXPECT_EQ(st.s2_day, next_day / kSecondsPerDay);
  EXPECT_EQ(st.s2_n, 0);
  EXPECT_TRUE(st.left.empty() || next_day - st.left.front().at < kSecondsPerDay);
}

TEST(Decider, StoredTimesAheadOfNowNeverOpenTheGate) {
  // The wall clock stepped back an hour after a move: the spacing holds.
  ImproveState st;
  st.s2_last = kT + 3600;
  st.s2_day = 20000;
  st.s2_n = 1;
  ImproveOut out = call(s2_request(kT, st));
  EXPECT_TRUE(out.actions.empty());
  EXPECT_FALSE(out.state.s2_armed);
  // A look stored ahead of now is not a look 60 seconds ago.
  Json extra = t1_road();
  extra["state"] = {{"last_t1_look", kT + 1000}};
  EXPECT_FALSE(call(request(kT, extra)).state.armed);
}

}  // namespace
}  // namespace zq::strategy
