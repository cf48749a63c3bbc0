/*
 * Tests how hint answers are parsed and how the engine settles them. read_hint_answer accepts two
 * body forms. One is an object keyed by "v", "net" and "slice". The other is a three-element array
 * in that same order. Any other body is refused. The fixture puts a hint request in flight, then
 * feeds each outcome through finish_request followed by settle_answers. The tests check which
 * outcomes replace the stored hint, which only clear its slice, and which leave it untouched.
 */
#include "engine/hint_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_actions_util.h"
#include "engine/engine_internal.h"

namespace zq::engine {
namespace {

const std::string kSlice =
    R"({"d":20000,"t0":["front","udp"],"fam_first":"v6","udp_policed":true})";
// The parsed form kSlice must produce, given in HintSlice field order: udp_policed, t0, fam_first,
// d.
const HintSlice kSliceRead{true, {"front", "udp"}, "v6", 20000};

// Keys inside "net" may come in any order. Unknown keys are ignored at top level and inside
// "slice", fam_first may be null, and 4294967295 is taken for both d and asn.
TEST(HintAnswerReader, FormsItTakes) {
  struct Case {
    std::string body;
    HintAnswer want;
  } cases[] = {
      {R"({"v":1,"net":{"cc":"DE","asn":3320},"slice":)" + kSlice + "}",
       {1, HintNet{"DE", 3320}, kSliceRead}},
      {R"([1,{"asn":3320,"cc":"DE"},)" + kSlice + "]", {1, HintNet{"DE", 3320}, kSliceRead}},
      {R"({"v":1,"net":null,"slice":null})", {1, std::nullopt, std::nullopt}},
      {R"({"v":2})", {2, std::nullopt, std::nullopt}},
      {R"([1,null,null])", {1, std::nullopt, std::nullopt}},
      {R"({"v":1,"other":[1],"slice":{"d":0,"t0":[],"udp_policed":false,"x":1}})",
       {1, std::nullopt, HintSlice{false, {}, std::nullopt, 0}}},
      {R"({"v":1,"slice":{"d":4294967295,"t0":["peer"],"fam_first":null,"udp_policed":false}})",
       {1, std::nullopt, HintSlice{false, {"peer"}, std::nullopt, 4'294'967'295u}}},
      {R"({"v":1,"net":{"cc":"","asn":4294967295}})", {1, HintNet{"", 4'294'967'295u}, {}}},
  };
  for (const auto& c : cases) {
    const auto got = read_hint_answer(c.body);
    // ASSERT stops the loop before *got is dereferenced, and it prints the reader's error for the
    // failing body.
    ASSERT_TRUE(got) << c.body << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.body;
  }
}

// "v" must be an integer: 256, -1 and 1.0 are refused. Duplicate keys, extra keys in "net",
// missing required slice fields, asn 4294967296, unknown t0 or fam_first values, wrong array
// lengths and trailing text are also refused.
TEST(HintAnswerReader, FormsItRefuses) {
  const std::vector<std::string> bodies = {
      "",
      "ok",
      R"({})",
      R"({"v":256})",
      R"({"v":-1})",
      R"({"v":1.0})",
      R"({"v":1,"v":1})",
      R"([1,null])",
      R"([1,null,null,null])",
      R"("v")",
      R"({"v":1,"net":{"cc":"DE"}})",
      R"({"v":1,"net":{"cc":"DE","asn":1,"x":2}})",
      R"({"v":1,"net":{"cc":"DE","asn":1,"asn":2}})",
      R"({"v":1,"net":{"cc":"DE","asn":4294967296}})",
      R"({"v":1,"net":{"cc":7,"asn":1}})",
      R"({"v":1,"net":["DE",1]})",
      R"({"v":1,"slice":{"t0":[],"udp_policed":true}})",
      R"({"v":1,"slice":{"d":1,"udp_policed":true}})",
      R"({"v":1,"slice":{"d":1,"t0":[]}})",
      R"({"v":1,"slice":{"d":-1,"t0":[],"udp_policed":true}})",
      R"({"v":1,"slice":{"d":1,"t0":["bike"],"udp_policed":true}})",
      R"({"v":1,"slice":{"d":1,"t0":"udp","udp_policed":true}})",
      R"({"v":1,"slice":{"d":1,"t0":[],"fam_first":"v5","udp_policed":true}})",
      R"({"v":1,"slice":{"d":1,"t0":[],"udp_policed":"yes"}})",
      R"({"v":1,"slice":{"d":1,"d":2,"t0":[],"udp_policed":true}})",
      R"({"v":1} trailing)",
  };
  for (const auto& b : bodies) EXPECT_FALSE(read_hint_answer(b)) << b;
}

// The hint request's answer as the step settles it.
class HintAnswerTaken : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1'800'000'000'000;
  static constexpr uint64_t kNet = 0xabc;
  // The answer is matched to the in-flight request by this id.
  static constexpr uint64_t kId = kEngineRequestIdBit | 3;

  // Seeds an older hint for network 0x999 with an empty slice, so each test can tell whether the
  // answer replaced it. Tests call SetUp again to reset state between sub-cases.
  void SetUp() override {
    s_.network_key = kNet;
    s_.request_counter = 4;
    s_.report.reporting = true;
    s_.report.lists_keys = true;
    s_.report.hint_in_flight = HintRequest{kId, kNet};
    s_.hint = HintState{HintSlice{}, 0x999};
  }
  // Whatever the outcome, the answer is consumed by the engine: no Response event is emitted and
  // the in-flight marker is cleared.
  void answer(tl::expected<service::ApiResponse, service::ReasonCode> outcome) {
    finish_request(s_, kId, std::move(outcome), std::nullopt);
    settle_answers(s_, kNow);
    EXPECT_TRUE(events_of<event::Response>(s_).empty()) << "the answer is the engine's own";
    EXPECT_FALSE(s_.report.hint_in_flight);
  }

  RecordRing ring_;
  // ring_ is declared first, so it exists before engine_fresh stores its address.
  EngineState s_ = engine_fresh(true, 7, kNow, EngineDeps{&ring_, nullptr});
};

TEST_F(HintAnswerTaken, VersionOneStoresTheSliceAndTheLabel) {
  answer(service::ApiResponse{
      200, {}, R"({"v":1,"net":{"cc":"DE","asn":3320},"slice":)" + kSlice + "}"});
  EXPECT_EQ(s_.hint.network_key, kNet);
  EXPECT_EQ(s_.hint.slice, kSliceRead);
  EXPECT_EQ(s_.report.labels, (std::vector<NetLabel>{{kNet, "DE", 3320}}));
  EXPECT_TRUE(s_.report.outbox_changed);
}

// A version other than 1, or a body that is not a hint, still moves the hint to the current
// network, but clears the slice and adds no label.
TEST_F(HintAnswerTaken, AnotherVersionOrABodyThatIsNoHintKeepsTheNetworkWithoutASlice) {
  for (const std::string& body :
       {R"({"v":2,"net":{"cc":"DE","asn":3320},"slice":)" + kSlice + "}", std::string("ok")}) {
    SetUp();
    answer(service::ApiResponse{200, {}, body});
    EXPECT_EQ(s_.hint.network_key, kNet) << body;
    EXPECT_FALSE(s_.hint.slice) << body;
    EXPECT_TRUE(s_.report.labels.empty()) << body;
  }
}

TEST_F(HintAnswerTaken, NothingChangesForALeftNetworkOrAnAnswerThatIsNot200) {
  const std::string body = R"({"v":1,"net":{"cc":"DE","asn":3320},"slice":)" + kSlice + "}";
  // The device has moved off kNet, so the answer is stale and the old hint at 0x999 with its slice
  // survives.
  s_.network_key = 0xdef;
  answer(service::ApiResponse{200, {}, body});
  EXPECT_EQ(s_.hint.network_key, 0x999u);
  EXPECT_TRUE(s_.hint.slice);
  EXPECT_TRUE(s_.report.labels.empty());
  SetUp();
  // A 204 or a transport failure likewise leaves the previous hint unchanged.
  answer(service::ApiResponse{204, {}, body});
  EXPECT_EQ(s_.hint.network_key, 0x999u);
  SetUp();
  answer(tl::unexpected(service::ReasonCode::CpUnreachable));
  EXPECT_EQ(s_.hint.network_key, 0x999u);
}

}  // namespace
}  // namespace zq::engine
