// The catalog document: which faults reject it, and how each of the sixteen fields is read.
#include "service/catalog.h"

#include <gtest/gtest.h>

#include <string>

namespace zq::service {
namespace {

// A document with the two required fields and the given members after them.
std::string doc(const std::string& members) {
  // Puts both required timestamps first and adds the members after a comma only when they are
  // non-empty.
  return R"({"generated_at":1787443200,"expires_at":1788048000)" +
         (members.empty() ? "" : "," + members) + "}";
}

const char* kLocation = R"({"id":"L","min_tier":"free","status":"live"})";

// With only the two timestamps every other field takes its default. The report policy default is 2
// per day, 3600 s minimum age, 2700 s jitter and 256 records per batch.
TEST(Catalog, TwoTimestampsAloneGiveEveryDefault) {
  auto c = parse_catalog(doc(""));
  // The failed result carries an error with a what text, which is printed when parsing fails.
  ASSERT_TRUE(c) << c.error().what;
  Catalog want;
  want.generated_at = 1787443200;
  want.expires_at = 1788048000;
  EXPECT_EQ(*c, want);
  EXPECT_EQ(c->report_policy, (ReportPolicy{2, 3600, 2700, 256}));
  EXPECT_FALSE(c->evidence_policy);
  EXPECT_FALSE(c->ech);
}

// The frame rejects the document: text that is not exactly one JSON value, a top level that is
// neither object nor array, and trailing data. It also rejects a timestamp that is missing, not an
// integer, outside signed 64 bits or repeated.
TEST(Catalog, FaultsOfTheFrameRejectTheDocument) {
  // At field level, a rejection follows from a record list or ech_hostile that is present but not
  // an array (null included), markets that is not an object, ech that is neither string nor null,
  // a repeated known key, bad JSON even inside unknown members, or nesting deeper than the reader
  // allows.
  const std::string rejected[] = {
      "",
      "not json",
      "5",
      R"("text")",
      "null",
      doc("") + " x",
      doc("") + "{}",
      R"({"expires_at":1})",
      R"({"generated_at":1})",
      R"({"generated_at":1787443200.0,"expires_at":1})",
      R"({"generated_at":1e9,"expires_at":1})",
      R"({"generated_at":"1787443200","expires_at":1})",
      R"({"generated_at":9223372036854775808,"expires_at":1})",
      R"({"generated_at":-9223372036854775809,"expires_at":1})",
      R"({"generated_at":1,"expires_at":true})",
      R"({"generated_at":1,"generated_at":1,"expires_at":2})",
      doc(R"("locations":null)"),
      doc(R"("locations":{})"),
      doc(R"("epochs":"x")"),
      doc(R"("relays":1)"),
      doc(R"("fronts":{})"),
      doc(R"("report_keys":null)"),
      doc(R"("ech_hostile":null)"),
      doc(R"("markets":[])"),
      doc(R"("markets":null)"),
      doc(R"("ech":5)"),
      doc(R"("ech":[])"),
      doc(R"("locations":[],"locations":[])"),
      doc(R"("label_keys":[],"label_keys":[])"),
      // Malformed JSON inside a field that is otherwise ignored.
      doc(R"("unknown":[1,])"),
      doc(R"("ech_extra":"\ud800")"),
      // Deeper than the reader goes: refused rather than risking the stack.
      doc(R"("unknown":)" + std::string(100, '[') + std::string(100, ']')),
      // The array form: the two timestamps required, at most sixteen values.
      "[]",
      "[1]",
      "[1,2,[],[],[],[],{},null,[],[],[],[],{},null,[],[],0]",
      "[1,2,null]",
  };
  // Each text, including arrays with fewer than two or more than sixteen values, must give an
  // error rather than an empty catalog.
  for (const auto& text : rejected) {
    auto c = parse_catalog(text);
    EXPECT_FALSE(c) << text;
  }
}

// The other fields fall back to empty or default on a wrong type. Unknown keys never reject, even
// when repeated or holding 1e400. Keys are case-sensitive, so "Locations" is just unknown.
TEST(Catalog, LenientFieldsNeverReject) {
  auto c =
      parse_catalog(doc(R"("ech_extra":null,"smart_avoid_cc":7,"obs_keys":{},"label_keys":"x",)"
                        R"("report_policy":null,"evidence_policy":[],"Locations":null,)"
                        R"("unknown":1,"unknown":{"a":[1e400]},"addrs":1,"addrs":2,"ech":null)"));
  ASSERT_TRUE(c) << c.error().what;
  EXPECT_TRUE(c->ech_extra.empty());
  EXPECT_TRUE(c->smart_avoid_cc.empty());
  EXPECT_TRUE(c->obs_keys.empty());
  EXPECT_TRUE(c->label_keys.empty());
  EXPECT_EQ(c->report_policy, ReportPolicy{});
  EXPECT_FALSE(c->evidence_policy);
  EXPECT_FALSE(c->ech);
}

// Both timestamps accept the full signed 64-bit range, -0 reads as 0, and member order does not
// matter.
TEST(Catalog, TimestampsAreSigned64BitIntegers) {
  struct Case {
    std::string value;
    int64_t want;
  };
  const Case cases[] = {
      {"-5", -5},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto cat = parse_catalog(R"({"expires_at":)" + c.value + R"(,"generated_at":)" + c.value + "}");
    ASSERT_TRUE(cat) << c.value;
    EXPECT_EQ(cat->generated_at, c.want);
    EXPECT_EQ(cat->expires_at, c.want);
  }
}

// Bad elements are dropped without rejecting the document, and the rest keep their order. "junk"
// is not a record, D has nineteen array values, and E repeats city. C stays despite its status,
// and F stays despite its repeated unknown key.
TEST(Catalog, BadElementsAreDroppedAndNeighboursKeepTheirOrder) {
  auto c =
      parse_catalog(doc(R"("locations":[{"id":"A","min_tier":"free","status":"live"},)"
                        R"("junk",{"id":"C","min_tier":"pro","status":"x"},)"
                        R"(["D","c","cc","k","kn","co","con","free","live",1,0,null,0,[],[],)"
                        R"(null,null,[],"one too many"],)"
                        R"({"id":"E","min_tier":"free","status":"live","city":"a","city":"b"},)"
                        R"({"id":"F","min_tier":"free","status":"live","x":1,"x":2}])"));
  ASSERT_TRUE(c) << c.error().what;
  ASSERT_EQ(c->locations.size(), 3u);
  EXPECT_EQ(c->locations[0].id, "A");
  EXPECT_EQ(c->locations[1].id, "C");
  EXPECT_EQ(c->locations[2].id, "F");
}

// Country lists keep only two-letter ASCII strings, upper-cased, so "Ü" and "üb" are skipped. The
// text lists drop non-strings, and ech is kept as given.
TEST(Catalog, TextAndCountryLists) {
  auto c = parse_catalog(doc(R"("smart_avoid_cc":["de","USA","F1","ru",7,"Ü","üb"],)"
                             R"("ech_hostile":["a",1,null,"b"],"ech_extra":["x",{},"y"],)"
                             R"("ech":"config")"));
  ASSERT_TRUE(c) << c.error().what;
  EXPECT_EQ(c->smart_avoid_cc, (std::vector<std::string>{"DE", "RU"}));
  EXPECT_EQ(c->ech_hostile, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->ech_extra, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(c->ech, "config");
}

// A repeated market name is settled first, with the later value winning, and only then is the
// entry read. A later 5 removes RU, and a later object restores it. Names keep their case and
// iterate in the byte order of std::map. An entry that read_market refuses is left out.
TEST(Catalog, MarketMapLaterRepeatWinsThenEntriesRead) {
  struct Case {
    std::string markets;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {R"({"RU":{"hops":2},"RU":5})", {}},
      {R"({"RU":5,"RU":{"hops":2}})", {"RU"}},
      {R"({"RU":[1],"DE":{}})", {"DE"}},
      {R"({"b":{},"B":{},"default":{},"A":{},"é":{}})", {"A", "B", "b", "default", "é"}},
      {R"({"RU":{"hops":1,"hops":2},"DE":{"x":1,"x":2}})", {"DE"}},
  };
  for (const auto& c : cases) {
    auto cat = parse_catalog(doc(R"("markets":)" + c.markets));
    ASSERT_TRUE(cat) << c.markets;
    std::vector<std::string> names;
    for (const auto& [name, m] : cat->markets) names.push_back(name);
    EXPECT_EQ(names, c.names) << c.markets;
  }
  auto one = parse_catalog(doc(R"("markets":{"RU":{"hops":3},"RU":{"hops":2}})"));
  ASSERT_TRUE(one);
  // Of the two RU objects the later one wins, so hops is 2.
  EXPECT_EQ(one->markets.at("RU").hops, 2);
}

// Two label keys are kept even when identical. Three elements give an empty list, though only one
// of them is a valid key.
TEST(Catalog, LabelKeysOfMoreThanTwoGiveNone) {
  const std::string good =
      R"({"id":"label-1","pub":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})";
  auto two = parse_catalog(doc(R"("label_keys":[)" + good + "," + good + "]"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->label_keys.size(), 2u);
  auto three = parse_catalog(doc(R"("label_keys":[)" + good + R"(,1,2])"));
  ASSERT_TRUE(three);
  EXPECT_TRUE(three->label_keys.empty());
}

// The array form reads the same fields by position under the same rules. Only the two timestamps
// are required, and omitted trailing values take their defaults.
TEST(Catalog, ArrayFormReadsTheSameFieldsInOrder) {
  auto two = parse_catalog("[5,6]");
  ASSERT_TRUE(two) << two.error().what;
  EXPECT_EQ(two->generated_at, 5);
  EXPECT_EQ(two->expires_at, 6);
  EXPECT_TRUE(two->locations.empty());

  // The checks below fix these positions: locations third, markets seventh, ech eighth,
  // smart_avoid_cc ninth, ech_hostile tenth, ech_extra eleventh and report_policy thirteenth.
  std::string all = std::string("[1,2,[") + kLocation +
                    R"(],[],[],[],{"RU":{}},"ech",["de"],["h"],["x"],[],)"
                    R"({"max_per_day":5},null,[],[]])";
  auto sixteen = parse_catalog(all);
  ASSERT_TRUE(sixteen) << sixteen.error().what;
  EXPECT_EQ(sixteen->locations.size(), 1u);
  EXPECT_EQ(sixteen->markets.count("RU"), 1u);
  EXPECT_EQ(sixteen->ech, "ech");
  EXPECT_EQ(sixteen->smart_avoid_cc, std::vector<std::string>{"DE"});
  EXPECT_EQ(sixteen->ech_hostile, std::vector<std::string>{"h"});
  EXPECT_EQ(sixteen->ech_extra, std::vector<std::string>{"x"});
  EXPECT_EQ(sixteen->report_policy.max_per_day, 5);

  // The same field rules: a null record list still rejects.
  EXPECT_FALSE(parse_catalog("[1,2,null]"));
  // The ninth value is smart_avoid_cc, which is lenient, so null there is accepted.
  EXPECT_TRUE(parse_catalog("[1,2,[],[],[],[],{},null,null]"));
}

// Each of 2000 locations carries several lenient fields. Checking the last id shows that none was
// lost or reordered at the end.
TEST(Catalog, LargeGeneratedDocumentReadsEveryRecord) {
  std::string locations;
  for (int i = 0; i < 2000; ++i) {
    if (i) locations += ",";
    locations += R"({"id":"L)" + std::to_string(i) +
                 R"(","min_tier":"free","status":"live",)"
                 R"("load":0.5,"tags":["a","b"],"lat":1.5,"lon":-2})";
  }
  auto c = parse_catalog(doc(R"("locations":[)" + locations + "]"));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->locations.size(), 2000u);
  EXPECT_EQ(c->locations[1999].id, "L1999");
}

}  // namespace
}  // namespace zq::service
