/*
 * Tests the JSON parser's options and the helpers around its values. Parses run with
 * refuse_duplicates, depth limits or the literal mode, and refusals name a "byte N" offset. Typed
 * getters on an object tell signed, unsigned and floating numbers apart, and dump_line and
 * dump_sorted_line write compact text that reads back equal. The literal mode keeps repeated
 * members in document order, classes numbers by range and reads numbers past a double's range as
 * infinities, while still refusing what the grammar refuses.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace zq::json {
namespace {

TEST(Json, DuplicateMembersAreRefusedAtAnyDepth) {
  struct Case {
    std::string text;
    std::string offset;  // "byte N" of the repeated name's closing quote
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "byte 9"},
      {R"({"x":{"b":true,"c":null,"b":false}})", "byte 26"},
      {R"([1,[{"k":[]},{"a":0,"z":1,"a":{}}]])", "byte 28"},
      {R"({"o":{"o":{"o":{"q":1,"q":1}}}})", "byte 24"},
      // Escapes that spell the same name are the same member.
      {R"({"a":1,"\u0061":2})", "byte 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto strict = parse(c.text, {.refuse_duplicates = true});
    ASSERT_FALSE(strict);
    EXPECT_NE(strict.error().find("duplicate member"), std::string::npos) << strict.error();
    EXPECT_NE(strict.error().find(c.offset), std::string::npos) << strict.error();
    // The same texts read without the option, so the refusal comes from refuse_duplicates and not
    // from the grammar.
    EXPECT_TRUE(parse(c.text)) << "without the refusal the document reads";
  }
}

TEST(Json, SameNameInSiblingObjectsIsNoDuplicate) {
  for (const char* text :
       {R"([{"a":1},{"a":2}])", R"({"x":{"a":1},"y":{"a":1},"a":{"a":{"a":3}}})"}) {
    auto v = parse(text, {.refuse_duplicates = true});
    EXPECT_TRUE(v) << text << ": " << v.error();
  }
}

TEST(Json, WithoutRefusalTheLastValueWinsInTheFirstPlace) {
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  // The later 3 replaces 1, but a keeps its first place ahead of b.
  EXPECT_EQ(dump_line(*v), R"({"a":3,"b":2})");
}

TEST(Json, DepthLimit) {
  auto nested = [](size_t n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  // The default limit is 64: 64 nested arrays read, and the 65th opening bracket, at byte 64, is
  // refused.
  EXPECT_TRUE(parse(nested(64, '[', ']')));
  auto deep = parse(nested(65, '[', ']'));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("byte 64"), std::string::npos) << deep.error();
  EXPECT_NE(deep.error().find("deeper than 64"), std::string::npos) << deep.error();

  // The text nests four objects, counting the outer one and the empty innermost one, so max_depth
  // 4 reads it and 3 refuses it.
  std::string objects = R"({"a":{"a":{"a":{}}}})";
  EXPECT_TRUE(parse(objects, {.max_depth = 4}));
  EXPECT_FALSE(parse(objects, {.max_depth = 3}));
  // Far past any limit: refused, not a stack overflow.
  EXPECT_FALSE(parse(nested(1'000'000, '[', ']')));
}

TEST(Json, ErrorsNameTheByteOffset) {
  struct Case {
    std::string text;
    std::string offset;
  };
  const Case cases[] = {
      {"", "byte 0"},
      {"[1,]", "byte 3"},
      {R"({"a" 1})", "byte 5"},
      {"1 2", "byte 2"},
      {"{\"a\":\"\xff\"}", "byte 6"},
      {R"(["\ud800"])", "byte 8"},
      {"[1e400]", "byte 5"},
      {"[nul]", "byte 4"},
      {"[01]", "byte 2"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().rfind("invalid JSON at ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.offset), std::string::npos) << c.text << ": " << r.error();
  }
}

TEST(Json, TypedGettersTellIntegersFromFloats) {
  auto doc = parse(R"({"i":42,"neg":-7,"one":1.0,"k":1e3,"big":9223372036854775807,
                       "bigger":9223372036854775808,"huge":18446744073709551616,
                       "f":2.5,"s":"7","t":true,"n":null})");
  ASSERT_TRUE(doc) << doc.error();
  struct Case {
    const char* key;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
    std::optional<double> num;
  };
  // 1.0 and 1e3 are written as floats, so both integer getters refuse them though the values are
  // whole; 9223372036854775808 is one past INT64_MAX and fits only uint64, and 2^64 fits neither,
  // while get_number reads every number and nothing else.
  const Case cases[] = {
      {"i", 42, 42u, 42.0},
      {"neg", -7, std::nullopt, -7.0},
      {"one", std::nullopt, std::nullopt, 1.0},
      {"k", std::nullopt, std::nullopt, 1000.0},
      {"big", INT64_MAX, uint64_t{INT64_MAX}, 9223372036854775807.0},
      {"bigger", std::nullopt, uint64_t{9223372036854775808u}, 9223372036854775808.0},
      {"huge", std::nullopt, std::nullopt, 18446744073709551616.0},
      {"f", std::nullopt, std::nullopt, 2.5},
      {"s", std::nullopt, std::nullopt, std::nullopt},
      {"t", std::nullopt, std::nullopt, std::nullopt},
      {"n", std::nullopt, std::nullopt, std::nullopt},
      {"absent", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(get_int(*doc, c.key), c.i);
    EXPECT_EQ(get_uint(*doc, c.key), c.u);
    EXPECT_EQ(get_number(*doc, c.key), c.num);
  }
  EXPECT_EQ(get_string(*doc, "s"), "7");
  EXPECT_EQ(get_string(*doc, "i"), std::nullopt);
  EXPECT_EQ(get_bool(*doc, "t"), true);
  EXPECT_EQ(get_bool(*doc, "i"), std::nullopt);
  // A value that is not an object has no members.
  EXPECT_EQ(get_int(Json::array({1}), "0"), std::nullopt);
  EXPECT_EQ(get_string(Json("s"), "s"), std::nullopt);
}

// dump_line keeps member order as read and drops whitespace; dump_sorted_line sorts keys at every
// level, so the inner c, b turn into b, c as well.
TEST(Json, DumpLine) {
  auto v = parse(R"( { "z" : [ 1 , 2.5 , "x\ny" ] , "a" : { "c" : null , "b" : false } } )");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_line(*v), R"({"z":[1,2.5,"x\ny"],"a":{"c":null,"b":false}})");
  EXPECT_EQ(dump_sorted_line(*v), R"({"a":{"b":false,"c":null},"z":[1,2.5,"x\ny"]})");
  // Bytes that are not UTF-8 in a value built in code are written, not thrown.
  Json bad = {{"s", std::string("a\xff")}};
  // The 0xff byte is written as the replacement character U+FFFD, whose UTF-8 bytes are ef bf bd.
  EXPECT_EQ(dump_line(bad), "{\"s\":\"a\xef\xbf\xbd\"}");
  // What was written reads back to the same value.
  auto again = parse(dump_line(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
}

// Selects the literal read: repeated members are kept, and numbers keep their class even past a
// double's range.
constexpr ParseOptions kLiteral{.literal = true};

TEST(JsonLiteral, RepeatedMembersAreKeptInDocumentOrder) {
  const std::string text = R"({"a":1,"b":{"x":true,"x":false},"a":"two","c":null,"a":[3]})";
  auto v = parse(text, kLiteral);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(dump_line(*v), text);
  // members_named returns pointers to every member named a in document order; first_member and
  // last_member give its ends, or nullptr when none or when the value is not an object.
  auto as = members_named(*v, "a");
  ASSERT_EQ(as.size(), 3u);
  EXPECT_EQ(*as[0], Json(1));
  EXPECT_EQ(*as[1], Json("two"));
  EXPECT_EQ(*as[2], Json::array({3}));
  EXPECT_EQ(first_member(*v, "a"), as[0]);
  EXPECT_EQ(last_member(*v, "a"), as[2]);
  EXPECT_EQ(member_count(*v, "a"), 3u);
  EXPECT_EQ(member_count(*v, "c"), 1u);
  EXPECT_EQ(member_count(*v, "zz"), 0u);
  EXPECT_EQ(first_member(*v, "zz"), nullptr);
  EXPECT_EQ(last_member(*v, "zz"), nullptr);
  EXPECT_EQ(member_count((*v)["b"], "x"), 2u);
  // True when any listed name occurs more than once in the object; false for any value that is not
  // an object.
  EXPECT_TRUE(any_repeated(*v, {"c", "a"}));
  EXPECT_FALSE(any_repeated(*v, {"b", "c", "zz"}));
  EXPECT_FALSE(any_repeated(Json::array({1, 1}), {"a"}));
  EXPECT_EQ(first_member(Json::array({1}), "a"), nullptr);
  EXPECT_TRUE(members_named(Json("a"), "a").empty());

  // The existing modes read the same text as they always have.
  auto last_wins = parse(text);
  ASSERT_TRUE(last_wins);
  EXPECT_EQ(dump_line(*last_wins), R"({"a":[3],"b":{"x":false},"c":null})");
  EXPECT_FALSE(parse(text, {.refuse_duplicates = true}));
  // Refusal still holds when asked for beside the literal read.
  EXPECT_FALSE(parse(text, {.refuse_duplicates = true, .literal = true}));
}

TEST(JsonLiteral, NumberClassOfBoundaryLiterals) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string lit;
    NumberClass cls;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
    double d;
  };
  // -0 is Int64 0; up to 2^63-1 is Int64, from 2^63 to 2^64-1 Uint64, and past that AboveUint64,
  // while below -2^63 is BelowInt64. A fraction or exponent makes Float even for 1e0. as_double
  // gives signed infinity past the double range and 0 for 1e-400.
  const Case cases[] = {
      {"0", NumberClass::Int64, 0, 0u, 0.0},
      {"-0", NumberClass::Int64, 0, 0u, 0.0},
      {"9223372036854775807", NumberClass::Int64, INT64_MAX, uint64_t{INT64_MAX},
       9.223372036854775807e18},
      {"9223372036854775808", NumberClass::Uint64, std::nullopt, 9223372036854775808u,
       9.223372036854775808e18},
      {"18446744073709551615", NumberClass::Uint64, std::nullopt, UINT64_MAX,
       1.8446744073709551615e19},
      {"18446744073709551616", NumberClass::AboveUint64, std::nullopt, std::nullopt,
       1.8446744073709551616e19},
      {"-9223372036854775808", NumberClass::Int64, INT64_MIN, std::nullopt,
       -9.223372036854775808e18},
      {"-9223372036854775809", NumberClass::BelowInt64, std::nullopt, std::nullopt,
       -9.223372036854775809e18},
      {"1" + std::string(400, '0'), NumberClass::AboveUint64, std::nullopt, std::nullopt, inf},
      {"-1" + std::string(400, '0'), NumberClass::BelowInt64, std::nullopt, std::nullopt, -inf},
      {"1.0", NumberClass::Float, std::nullopt, std::nullopt, 1.0},
      {"1e0", NumberClass::Float, std::nullopt, std::nullopt, 1.0},
      {"-2.5E+1", NumberClass::Float, std::nullopt, std::nullopt, -25.0},
      {"1e400", NumberClass::Float, std::nullopt, std::nullopt, inf},
      {"-1e400", NumberClass::Float, std::nullopt, std::nullopt, -inf},
      {"1e-400", NumberClass::Float, std::nullopt, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    // Alone, inside an array and inside an object, the class is the same.
    for (const std::string& text : {c.lit, "[" + c.lit + "]", R"({"n":)" + c.lit + "}"}) {
      SCOPED_TRACE(text);
      auto doc = parse(text, kLiteral);
      ASSERT_TRUE(doc) << doc.error();
      // Takes the number out of whichever wrapper the text used, so one expectation serves all
      // three.
      const Json& v = doc->is_array() ? (*doc)[0] : doc->is_object() ? (*doc)["n"] : *doc;
      EXPECT_EQ(number_class(v), c.cls);
      EXPECT_TRUE(is_number(v));
      EXPECT_EQ(as_int64(v), c.i);
      EXPECT_EQ(as_uint64(v), c.u);
      EXPECT_EQ(as_double(v), c.d);
    }
  }
  // Strings, booleans, null and containers are NotNumber, a string of digits included, and
  // as_double gives nothing for them.
  for (const Json& v : {Json("1"), Json(true), Json(nullptr), Json::array(), Json::object()}) {
    EXPECT_EQ(number_class(v), NumberClass::NotNumber);
    EXPECT_EQ(as_double(v), std::nullopt);
  }
}

TEST(JsonLiteral, OverflowingNumbersKeepTheirNeighboursAndPlaces) {
  auto v =
      parse(R"({"a":[1e400,"1e400",-1e999,7],"b":-1e309,"c":{"d":)" + std::string(350, '9') + "}}",
            kLiteral);
  ASSERT_TRUE(v) << v.error();
  const Json& a = (*v)["a"];
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(as_double(a[0]), std::numeric_limits<double>::infinity());
  EXPECT_EQ(a[1], Json("1e400"));
  EXPECT_EQ(as_double(a[2]), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(a[3], Json(7));
  EXPECT_EQ(as_double((*v)["b"]), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(number_class((*v)["c"]["d"]), NumberClass::AboveUint64);
  // Without the literal read such a number still refuses the text.
  EXPECT_FALSE(parse(R"({"a":[1e400]})"));
}

TEST(JsonLiteral, RefusesWhatTheGrammarRefuses) {
  struct Case {
    std::string text;
    std::string offset;
  };
  // The literal mode relaxes only number ranges: missing or trailing commas, trailing text and bad
  // UTF-8 are refused at the offending byte, e.g. the 2 in [1e400 2] at byte 7.
  const Case cases[] = {
      {"[01e400]", "byte 6"}, {"[1e400 2]", "byte 7"},        {"[1e400,]", "byte 7"},
      {"1e400 x", "byte 6"},  {"{\"a\":\"\xff\"}", "byte 6"}, {"[1] 2", "byte 4"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text, kLiteral);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.offset), std::string::npos) << c.text << ": " << r.error();
  }
  std::string deep = std::string(65, '[') + std::string(65, ']');
  // The default depth limit of 64 still holds in the literal mode.
  EXPECT_FALSE(parse(deep, kLiteral));
}

}  // namespace
}  // namespace zq::json
