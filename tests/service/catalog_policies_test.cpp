// Markets, the report and evidence policies, and the observation and label keys.
#include "service/catalog_policies.h"

#include <gtest/gtest.h>

#include <string>

namespace zq::service {
namespace {

// Parses with the literal option and records a parse failure as a test failure. It returns a
// default-constructed Json so the calling case still runs.
json::Json read(const std::string& text) {
  auto v = json::parse(text, {.literal = true});
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Json();
}

// Every label case accepts this key text as valid. Nearby cases change its length and padding to
// show what is refused.
const std::string kKey32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// A market field of the wrong type or out of range only takes its default: hops must be an integer
// 0..255 and otherwise gives 1, rotation seconds must be an integer within signed 64 bits, and
// transports keeps only its strings. A repeated known field drops the whole market, while repeated
// keys such as t0 and other are allowed. Non-objects give nothing.
TEST(Market, EveryFieldLenientOnlyRepeatsDrop) {
  struct Case {
    std::string text;
    std::optional<Market> want;
  };
  // Market is built by position: two texts, rotation seconds, transports, three flags, and hops
  // last.
  const Case cases[] = {
      {R"({"hops":2})", Market{"", "", 0, {}, false, false, false, 2}},
      {R"({"obfuscation":"required","padding":"random","port_rotation_secs":-30,)"
       R"("transports":["udp",1,"tcp"],"pq_psk":true,"mtu_ladder":true,"use_relay":true,"hops":0})",
       Market{"required", "random", -30, {"udp", "tcp"}, true, true, true, 0}},
      {R"({"use_relay":"true","hops":256,"pq_psk":1,"obfuscation":5,"transports":"udp"})",
       Market{}},
      {R"({"port_rotation_secs":9223372036854775808})", Market{}},
      {R"({"port_rotation_secs":60.0})", Market{}},
      {R"({"port_rotation_secs":9223372036854775807})",
       Market{"", "", INT64_MAX, {}, false, false, false, 1}},
      {R"({"hops":2,"hops":2})", std::nullopt},
      {R"({"padding":"a","padding":"a"})", std::nullopt},
      {R"({"t0":["front"],"t0":[],"other":1,"other":2})", Market{}},
      {R"([1,2])", std::nullopt},
      {"5", std::nullopt},
      {"null", std::nullopt},
  };
  // A dropped market compares equal to std::nullopt because read_market returns an optional.
  for (const auto& c : cases) EXPECT_EQ(read_market(read(c.text)), c.want) << c.text;
}

// An integer is clamped into its range, but a float such as 5.0 or 1e3, a wrong type, or a
// repeated known field gives the default. max_per_day is clamped to 1..24 with default 2,
// min_age_s to 300..86400 with default 3600, and batch_records to at most 256 with 0 and -0 giving
// 1. jitter_s of 0 or 3000.5 gives 2700, while 21600 is kept.
TEST(ReportPolicy, ClampsIntegersAndDefaultsTheRest) {
  struct Case {
    std::string text;
    ReportPolicy want;
  };
  // Past the 64-bit range, a positive integer clamps to the maximum: 18446744073709551615 and 1e23
  // both give 24. A negative one that large gives the default 2, not the minimum 1.
  const Case cases[] = {
      {R"({"max_per_day":100,"min_age_s":10,"jitter_s":3000.5})", {24, 300, 2700, 256}},
      {R"({"max_per_day":-3})", {1, 3600, 2700, 256}},
      {R"({"max_per_day":0,"min_age_s":0,"jitter_s":0,"batch_records":0})", {1, 300, 2700, 1}},
      {R"({"max_per_day":18446744073709551615})", {24, 3600, 2700, 256}},
      {R"({"max_per_day":9223372036854775808,"min_age_s":9223372036854775807})",
       {24, 86400, 2700, 256}},
      {R"({"max_per_day":100000000000000000000000,"batch_records":1e400})", {24, 3600, 2700, 256}},
      {R"({"max_per_day":-100000000000000000000000,"min_age_s":-9223372036854775808})",
       {2, 300, 2700, 256}},
      {R"({"max_per_day":12,"min_age_s":86400,"jitter_s":21600,"batch_records":256})",
       {12, 86400, 21600, 256}},
      {R"({"max_per_day":"5","min_age_s":true,"jitter_s":null,"batch_records":[]})",
       {2, 3600, 2700, 256}},
      {R"({"max_per_day":5.0,"min_age_s":1e3,"jitter_s":{},"batch_records":-0})",
       {2, 3600, 2700, 1}},
      {R"({"jitter_s":5000,"jitter_s":5000,"max_per_day":5})", {2, 3600, 2700, 256}},
      {R"({"max_per_day":5,"unknown":1,"unknown":2})", {5, 3600, 2700, 256}},
      {"null", {}},
      {R"([5,400,3000,10])", {}},
      {R"("x")", {}},
  };
  // A ReportPolicy is returned by value, so every input, even null or an array, yields a complete
  // policy.
  for (const auto& c : cases) EXPECT_EQ(read_report_policy(read(c.text)), c.want) << c.text;
}

// An evidence policy is all or nothing. v must be the integer 1, roads an array of strings, slices
// one of the lower-case words on, off or shadow, v2 and hint booleans, and lane_s an array of
// strings. Each must appear exactly once, and any fault leaves no policy.
TEST(EvidencePolicy, AllSixMembersOrNone) {
  // Only v, roads and slices vary between cases. The last three members come as raw JSON text so
  // single cases can break them.
  auto policy = [](const std::string& v, const std::string& roads, const std::string& slices,
                   const std::string& rest = R"("v2":true,"hint":false,"lane_s":["a","b"])") {
    return read_evidence_policy(read(R"({"v":)" + v + R"(,"roads":)" + roads + R"(,"slices":)" +
                                     slices + "," + rest + "}"));
  };
  auto good = policy("1", R"(["udp","quic","tcp","peer","direct"])", R"("on")");
  ASSERT_TRUE(good);
  // quic is not among the ten road names accepted below, so it is dropped and the others keep
  // their order. EvidencePolicy is built as roads, lane_s, slices, v2, hint.
  EXPECT_EQ(*good,
            (EvidencePolicy{{"udp", "tcp", "peer", "direct"}, {"a", "b"}, "on", true, false}));
  const std::string all_roads =
      R"(["direct","front","relay","cdn_relay","udp","tcp","transit","carrier","meet","peer"])";
  auto every = policy("1", all_roads, R"("off")");
  ASSERT_TRUE(every);
  EXPECT_EQ(every->roads.size(), 10u);
  EXPECT_TRUE(policy("1", "[]", R"("shadow")"));

  // A non-string road element rejects the whole policy, unlike an unknown road name, which is only
  // dropped.
  EXPECT_FALSE(policy("1", R"(["udp",3])", R"("on")"));
  EXPECT_FALSE(policy("1", R"("udp")", R"("on")"));
  EXPECT_FALSE(policy("1", R"(["udp"])", R"("ON")"));
  EXPECT_FALSE(policy("1", R"(["udp"])", R"("maybe")"));
  EXPECT_FALSE(policy("2", R"(["udp"])", R"("on")"));
  // Only the integer 1 is accepted for v: 2, 1.0 and the string "1" all fail.
  EXPECT_FALSE(policy("1.0", R"(["udp"])", R"("on")"));
  EXPECT_FALSE(policy(R"("1")", R"(["udp"])", R"("on")"));
  EXPECT_FALSE(policy("1", R"(["udp"])", R"("on")", R"("v2":1,"hint":false,"lane_s":[])"));
  EXPECT_FALSE(policy("1", R"(["udp"])", R"("on")", R"("v2":true,"lane_s":[])"));
  EXPECT_FALSE(policy("1", R"(["udp"])", R"("on")", R"("v2":true,"hint":false,"lane_s":[1])"));
  EXPECT_FALSE(policy("1", R"(["udp"])", R"("on")", R"("v2":true,"hint":false)"));
  // A repeated known member rejects the policy, while the repeated unknown x below does not.
  EXPECT_FALSE(
      policy("1", R"(["udp"])", R"("on")", R"("v2":true,"hint":false,"lane_s":[],"hint":true)"));
  EXPECT_TRUE(
      policy("1", R"(["udp"])", R"("on")", R"("v2":true,"hint":false,"lane_s":[],"x":1,"x":2)"));
  EXPECT_FALSE(read_evidence_policy(read("[1]")));
}

// pub is passed as raw JSON, so cases can make it a non-string or an empty string.
std::string obs(const std::string& id, const std::string& d, bool test,
                const std::string& pub = R"("k")") {
  return R"({"id":")" + id + R"(","pub":)" + pub + R"(,"d":)" + d + R"(,"test":)" +
         (test ? "true" : "false") + "}";
}

// The id must be obs-d or obs-test-d followed by the day, and test must match that prefix. The day
// is decimal with leading zeros and at most one leading plus, must equal d, and must fit in 32
// unsigned bits. pub must be a non-empty string. All four members must appear once, and the array
// form is refused.
TEST(ObsKey, IdDayAndCohortAgree) {
  struct Case {
    std::string text;
    std::optional<ObsKey> want;
  };
  const Case cases[] = {
      {obs("obs-d20000", "20000", false), ObsKey{"obs-d20000", "k", 20000, false}},
      {obs("obs-test-d20000", "20000", true), ObsKey{"obs-test-d20000", "k", 20000, true}},
      {obs("obs-d+7", "7", false), ObsKey{"obs-d+7", "k", 7, false}},
      {obs("obs-d007", "7", false), ObsKey{"obs-d007", "k", 7, false}},
      {obs("obs-d4294967295", "4294967295", false),
       ObsKey{"obs-d4294967295", "k", 4294967295u, false}},
      {obs("obs-d20000", "20001", false), std::nullopt},
      {obs("obs-d20000", "20000", true), std::nullopt},
      {obs("obs-test-d20000", "20000", false), std::nullopt},
      {obs("obs-d", "0", false), std::nullopt},
      {obs("obs-d+", "0", false), std::nullopt},
      {obs("obs-d-5", "5", false), std::nullopt},
      {obs("obs-d++5", "5", false), std::nullopt},
      {obs("obs-d 5", "5", false), std::nullopt},
      {obs("obs-d4294967296", "4294967296", false), std::nullopt},
      // Far past 32 bits: refused, never wrapped to a small day.
      {obs("obs-d18446744073709551617", "1", false), std::nullopt},
      {obs("obs-d42949672960000000000000000001", "1", false), std::nullopt},
      {obs("obs-D5", "5", false), std::nullopt},
      {obs("x-obs-d5", "5", false), std::nullopt},
      {obs("obs-d5", "5.0", false), std::nullopt},
      {obs("obs-d5", R"("5")", false), std::nullopt},
      {obs("obs-d5", "-5", false), std::nullopt},
      {obs("obs-d5", "5", false, R"("")"), std::nullopt},
      {obs("obs-d5", "5", false, "7"), std::nullopt},
      {R"({"id":"obs-d5","pub":"k","d":5})", std::nullopt},
      {R"({"id":"obs-d5","pub":"k","d":5,"test":0})", std::nullopt},
      {R"({"id":"obs-d5","pub":"k","d":5,"test":false,"d":5})", std::nullopt},
      {R"(["obs-d5","k",5,false])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_obs_key(read(c.text)), c.want) << c.text;
}

// A day and cohort pair that appears more than once drops every copy. All three non-test keys for
// day 20000 vanish, including obs-d+20000 with its own pub, while the test cohort for that day
// stays. The element 5 is skipped.
TEST(ObsKey, EveryCopyOfARepeatedDayAndCohortIsDropped) {
  auto keys = read_obs_keys(read(
      "[" + obs("obs-d20000", "20000", false, R"("a")") + "," + obs("obs-d7", "7", false) + "," +
      obs("obs-d20000", "20000", false, R"("b")") + "," + obs("obs-test-d20000", "20000", true) +
      "," + obs("obs-d+20000", "20000", false, R"("c")") + ",5," + obs("obs-test-d7", "7", true) +
      "]"));
  // The keys that survive keep their input order.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].id, "obs-d7");
  EXPECT_EQ(keys[1].id, "obs-test-d20000");
  EXPECT_EQ(keys[2].id, "obs-test-d7");
  // Anything that is not an array gives an empty list.
  EXPECT_TRUE(read_obs_keys(read("{}")).empty());
}

// A label id is label- followed by ASCII digits only. pub must be padded standard base64 of
// exactly 32 bytes, so characters outside that alphabet, missing padding or another length refuse
// the key. So do a missing member, a repeated member or the array form.
TEST(LabelKey, IdDigitsAndA32BytePublicKey) {
  auto label = [](const std::string& id, const std::string& pub) {
    return read_label_key(read(R"({"id":")" + id + R"(","pub":")" + pub + R"("})"));
  };
  EXPECT_EQ(label("label-7", kKey32), (LabelKey{"label-7", kKey32}));
  EXPECT_TRUE(label("label-0123456789", kKey32));
  EXPECT_FALSE(label("label-7", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));  // 33 bytes
  EXPECT_FALSE(label("label-7", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));   // no padding
  EXPECT_FALSE(label("label-7", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="));  // 31 bytes
  EXPECT_FALSE(label("label-7", "________________________________________AAA="));
  EXPECT_FALSE(label("label-", kKey32));
  EXPECT_FALSE(label("label-x1", kKey32));
  EXPECT_FALSE(label("label-1x", kKey32));
  EXPECT_FALSE(label("Label-1", kKey32));
  EXPECT_FALSE(read_label_key(read(R"({"id":"label-1"})")));
  EXPECT_FALSE(read_label_key(read(R"(["label-1",")" + kKey32 + R"("])")));
  EXPECT_FALSE(
      read_label_key(read(R"({"id":"label-1","pub":")" + kKey32 + R"(","id":"label-1"})")));

  const std::string good = R"({"id":"label-1","pub":")" + kKey32 + R"("})";
  // Non-object elements are skipped, and the one good key is kept.
  EXPECT_EQ(read_label_keys(read("[" + good + ",1]")).size(), 1u);
  // Three valid keys give an empty list, not two of them. The catalog tests show the same for
  // three elements with only one valid key.
  EXPECT_TRUE(read_label_keys(read("[" + good + "," + good + "," + good + "]")).empty());
  EXPECT_TRUE(read_label_keys(read(R"("x")")).empty());
}

}  // namespace
}  // namespace zq::service
