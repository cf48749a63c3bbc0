// The records of the catalog's lists, field by field: strict fields drop the record, lenient
// fields take their fallback, and each record also reads from its array form.
#include "service/catalog_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zq::service {
namespace {

// Records a parse failure as a test failure and returns a default-constructed Json so the case
// still runs.
json::Json literal_json(const std::string& text) {
  auto v = json::parse(text, {.literal = true});
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Json();
}

// A location with the three required fields and the given members.
std::optional<Location> location(const std::string& members) {
  // Adds the given members after the three required fields, with a comma only when there are
  // members, so an empty string gives the smallest record.
  return read_location(literal_json(R"({"id":"L","min_tier":"free","status":"live")" +
                                    (members.empty() ? "" : "," + members) + "}"));
}

// id, min_tier and status are required with exact types, and min_tier must be a lower-case tier
// name. Repeating any known member drops the record. An array that is too short for the required
// positions, or that has a nineteenth value, is dropped too.
TEST(Location, RequiredAndStrictFieldsDropTheRecord) {
  const std::string dropped[] = {
      R"({"min_tier":"free","status":"live"})",
      R"({"id":5,"min_tier":"free","status":"live"})",
      R"({"id":"L","status":"live"})",
      R"({"id":"L","min_tier":"free"})",
      R"({"id":"L","min_tier":"gold","status":"live"})",
      R"({"id":"L","min_tier":"Free","status":"live"})",
      R"({"id":"L","min_tier":0,"status":"live"})",
      R"({"id":"L","min_tier":"free","status":1})",
      R"({"id":"L","id":"M","min_tier":"free","status":"live"})",
      R"({"id":"L","min_tier":"free","status":"live","load":1,"load":2})",
      "5",
      "null",
      R"("L")",
      R"(["L","","","","","","","free","live",1,0,null,0,[],[],null,null,[],"extra"])",
      R"(["L"])",
  };
  for (const auto& text : dropped) EXPECT_FALSE(read_location(literal_json(text))) << text;

  // Unknown members may repeat, and any status string is accepted.
  auto kept =
      read_location(literal_json(R"({"id":"L","min_tier":"premium","status":"down","x":1,"x":2})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->min_tier, Tier::Premium);
  EXPECT_EQ(kept->status, "down");
  // Equality with a default Location that has only these three fields set shows that nothing else
  // is filled in.
  Location want;
  want.id = "L";
  want.min_tier = Tier::Premium;
  want.status = "down";
  EXPECT_EQ(*kept, want);
}

// Each case adds members to a minimal record, which is always kept, so a bad value only falls
// back. Texts become empty, max_hops becomes 1 unless it is an integer 0..255, and load becomes 0
// unless it is a number within float range. priority becomes 0 unless it is an integer in 32-bit
// range, and lat and lon become absent.
TEST(Location, LenientFieldsTakeTheirFallback) {
  struct Case {
    std::string member;
    // Captureless lambdas convert to this plain function pointer, so each case carries its own
    // checks.
    void (*check)(const Location&);
  };
  const Case cases[] = {
      {R"("city":5)", [](const Location& l) { EXPECT_EQ(l.city, ""); }},
      {R"("city":"Oslo","country_name":null)",
       [](const Location& l) {
         EXPECT_EQ(l.city, "Oslo");
         EXPECT_EQ(l.country_name, "");
       }},
      {R"("max_hops":3)", [](const Location& l) { EXPECT_EQ(l.max_hops, 3); }},
      {R"("max_hops":0)", [](const Location& l) { EXPECT_EQ(l.max_hops, 0); }},
      {R"("max_hops":255)", [](const Location& l) { EXPECT_EQ(l.max_hops, 255); }},
      {R"("max_hops":300)", [](const Location& l) { EXPECT_EQ(l.max_hops, 1); }},
      {R"("max_hops":-1)", [](const Location& l) { EXPECT_EQ(l.max_hops, 1); }},
      {R"("max_hops":2.5)", [](const Location& l) { EXPECT_EQ(l.max_hops, 1); }},
      {R"("max_hops":2.0)", [](const Location& l) { EXPECT_EQ(l.max_hops, 1); }},
      {R"("max_hops":"3")", [](const Location& l) { EXPECT_EQ(l.max_hops, 1); }},
      {"", [](const Location& l) { EXPECT_EQ(l.max_hops, 1); }},
      {R"("load":0.25)", [](const Location& l) { EXPECT_EQ(l.load, 0.25f); }},
      {R"("load":2)", [](const Location& l) { EXPECT_EQ(l.load, 2.0f); }},
      {R"("load":"0.25")", [](const Location& l) { EXPECT_EQ(l.load, 0.0f); }},
      {R"("load":1e39)", [](const Location& l) { EXPECT_EQ(l.load, 0.0f); }},
      {R"("load":-1e39)", [](const Location& l) { EXPECT_EQ(l.load, 0.0f); }},
      {R"("load":1e400)", [](const Location& l) { EXPECT_EQ(l.load, 0.0f); }},
      {R"("load":3.4028235e38)",
       [](const Location& l) { EXPECT_EQ(l.load, std::numeric_limits<float>::max()); }},
      {R"("load":18446744073709551616)",
       [](const Location& l) { EXPECT_EQ(l.load, 18446744073709551616.0f); }},
      {R"("priority":3000000000)", [](const Location& l) { EXPECT_EQ(l.priority, 0); }},
      {R"("priority":-7)", [](const Location& l) { EXPECT_EQ(l.priority, -7); }},
      {R"("priority":-2147483648)", [](const Location& l) { EXPECT_EQ(l.priority, INT32_MIN); }},
      {R"("priority":2147483647)", [](const Location& l) { EXPECT_EQ(l.priority, INT32_MAX); }},
      {R"("priority":-2147483649)", [](const Location& l) { EXPECT_EQ(l.priority, 0); }},
      {R"("priority":1.0)", [](const Location& l) { EXPECT_EQ(l.priority, 0); }},
      {R"("tags":["a",1,"b",null],"transports":"udp")",
       [](const Location& l) {
         // Non-string tags are skipped, and a transports value that is not an array gives an empty
         // list rather than dropping the record.
         EXPECT_EQ(l.tags, (std::vector<std::string>{"a", "b"}));
         EXPECT_TRUE(l.transports.empty());
       }},
      {R"("lat":52,"lon":-1.5)",
       [](const Location& l) {
         EXPECT_EQ(l.lat, 52.0);
         EXPECT_EQ(l.lon, -1.5);
       }},
      {R"("lat":"52.1","lon":null)",
       [](const Location& l) {
         EXPECT_FALSE(l.lat);
         EXPECT_FALSE(l.lon);
       }},
      {R"("unreach_cc":["de","USA","F1","ru",7,"d"])",
       [](const Location& l) {
         // Country codes keep only two-letter ASCII alphabetic strings, upper-cased. Three
         // letters, a digit, one letter and non-strings are skipped.
         EXPECT_EQ(l.unreach_cc, (std::vector<std::string>{"DE", "RU"}));
       }},
      {R"("unreach_cc":"de")", [](const Location& l) { EXPECT_TRUE(l.unreach_cc.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    auto l = location(c.member);
    // ASSERT_TRUE ends the test before check could read an empty optional, and SCOPED_TRACE names
    // the member that failed.
    ASSERT_TRUE(l);
    c.check(*l);
  }
}

// load_detail needs cpu, net and fill, each a number in 0..1 given once, or exactly three such
// numbers in an array. Anything else leaves it absent, and the location is still kept.
TEST(Location, LoadDetailOnlyWhenCompleteAndInRange) {
  struct Case {
    std::string value;
    std::optional<LoadDetail> want;
  };
  const Case cases[] = {
      {R"({"cpu":0.2,"net":0.3,"fill":1.0})", LoadDetail{0.2f, 0.3f, 1.0f}},
      {R"({"cpu":0,"net":1,"fill":0})", LoadDetail{0, 1, 0}},
      {R"([0.2,0.3,1.0])", LoadDetail{0.2f, 0.3f, 1.0f}},
      {R"({"cpu":0.2,"net":0.3,"fill":1.01})", std::nullopt},
      {R"({"cpu":0.2,"fill":1.0})", std::nullopt},
      {R"({"cpu":0.2,"net":"0.3","fill":1.0})", std::nullopt},
      {R"({"cpu":-0.1,"net":0.3,"fill":1.0})", std::nullopt},
      {R"({"cpu":0.2,"net":0.3,"fill":1.0,"cpu":0.2})", std::nullopt},
      {R"({"cpu":1e400,"net":0.3,"fill":1.0})", std::nullopt},
      {R"([0.2,0.3])", std::nullopt},
      {R"([0.2,0.3,1.0,0.5])", std::nullopt},
      {"null", std::nullopt},
      {R"("0.2")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto l = location(R"("load_detail":)" + c.value);
    ASSERT_TRUE(l) << c.value;
    EXPECT_EQ(l->load_detail, c.want) << c.value;
  }
}

TEST(Location, ArrayFormReadsFieldsInTableOrder) {
  auto l =
      read_location(literal_json(R"(["L","Oslo","osl","NO","Norway","EU","Europe","pro","live",)"
                                 R"(2,0.5,[0.1,0.2,0.3],-3,["t"],["udp"],59.9,10.7,["se"]])"));
  ASSERT_TRUE(l);
  // want is built by position, so array positions follow Location's member order. The lower-case
  // "se" is upper-cased as in the object form.
  Location want{"L",      "Oslo",    "osl",   "NO", "Norway", "EU",
                "Europe", Tier::Pro, "live",  2,    0.5f,     LoadDetail{0.1f, 0.2f, 0.3f},
                -3,       {"t"},     {"udp"}, 59.9, 10.7,     {"SE"}};
  EXPECT_EQ(*l, want);
  // Missing trailing values are absent fields.
  auto short_form = read_location(literal_json(R"(["L",1,"c","NO","n","EU","E","free","live"])"));
  ASSERT_TRUE(short_form);
  EXPECT_EQ(short_form->city, "");
  EXPECT_EQ(short_form->max_hops, 1);
  EXPECT_FALSE(short_form->lat);
}

// Every epoch field is required and strict: integer timestamps within signed 64 bits, a known
// tier, a string spki, and no repeats. The array form needs exactly five values.
TEST(Epoch, EveryFieldStrictAndRequired) {
  const std::string good =
      R"({"id":"e","tier":"pro","spki":"MCow","started_at":10,"expires_at":20})";
  auto e = read_epoch(literal_json(good));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (Epoch{"e", Tier::Pro, "MCow", 10, 20}));
  // Equal optionals show that the array form gives the same record as the object form.
  EXPECT_EQ(read_epoch(literal_json(R"(["e","pro","MCow",10,20])")), e);
  const std::string dropped[] = {
      R"({"id":"e","tier":"pro","spki":"MCow","started_at":1.5,"expires_at":20})",
      R"({"id":"e","tier":"pro","spki":"MCow","started_at":"10","expires_at":20})",
      R"({"id":"e","spki":"MCow","started_at":10,"expires_at":20})",
      R"({"id":"e","tier":"gold","spki":"MCow","started_at":10,"expires_at":20})",
      R"({"id":"e","tier":"pro","spki":5,"started_at":10,"expires_at":20})",
      R"({"id":"e","tier":"pro","spki":"MCow","started_at":10})",
      R"({"id":"e","tier":"pro","spki":"MCow","started_at":10,"expires_at":9223372036854775808})",
      R"({"id":"e","tier":"pro","spki":"MCow","started_at":10,"expires_at":20,"tier":"pro"})",
      R"(["e","pro","MCow",10])",
      R"(["e","pro","MCow",10,20,30])",
  };
  for (const auto& text : dropped) EXPECT_FALSE(read_epoch(literal_json(text))) << text;
}

// The four report key fields are all required. started_at may be negative, but 1e0 is refused as a
// non-integer, and the array form allows no fifth value.
TEST(ReportKey, EveryFieldStrictAndRequired) {
  auto k =
      read_report_key(literal_json(R"({"id":"k","spki":"MCow","started_at":-1,"expires_at":5})"));
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, (ReportKey{"k", "MCow", -1, 5}));
  EXPECT_EQ(read_report_key(literal_json(R"(["k","MCow",-1,5])")), k);
  for (const std::string text :
       {R"({"id":"k","spki":"MCow","started_at":1})",
        R"({"id":"k","spki":null,"started_at":1,"expires_at":5})",
        R"({"id":"k","spki":"MCow","started_at":1e0,"expires_at":5})", R"(["k","MCow",1,5,6])"})
    EXPECT_FALSE(read_report_key(literal_json(text))) << text;
}

// id, hostname and port are required, and port must be an integer 0..65535. ip4, ip6,
// tls_spki_pin, label and country may be absent or null. protocol and status may be absent but
// refuse null. Any other type, a repeated member or an eleventh array value drops the relay.
TEST(Relay, StrictFieldsAndOptionalTexts) {
  auto full = read_relay(literal_json(
      R"({"id":"r","hostname":"h","port":443,"ip4":"192.0.2.1","ip6":null,"protocol":"https-connect",)"
      R"("tls_spki_pin":"pin","status":"live","label":"L","country":"SE"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (Relay{"r", "h", 443, "192.0.2.1", std::nullopt, "https-connect", "pin", "live",
                          "L", "SE"}));
  auto bare = read_relay(literal_json(R"({"id":"r","hostname":"h","port":0})"));
  ASSERT_TRUE(bare);
  // protocol and status are plain strings that default to empty, while the other five texts stay
  // absent.
  EXPECT_EQ(*bare, (Relay{"r", "h", 0, {}, {}, "", {}, "", {}, {}}));
  auto null_label =
      read_relay(literal_json(R"({"id":"r","hostname":"h","port":65535,"label":null})"));
  ASSERT_TRUE(null_label);
  EXPECT_FALSE(null_label->label);
  EXPECT_EQ(null_label->port, 65535);
  // Ten array values in member order give the same relay as the full object.
  EXPECT_EQ(read_relay(literal_json(
                R"(["r","h",443,"192.0.2.1",null,"https-connect","pin","live","L","SE"])")),
            full);

  const std::string dropped[] = {
      R"({"id":"r","hostname":"h","port":70000})",
      R"({"id":"r","hostname":"h","port":-1})",
      R"({"id":"r","hostname":"h","port":65536})",
      R"({"id":"r","hostname":"h","port":443.0})",
      R"({"id":"r","hostname":"h","port":"443"})",
      R"({"id":"r","hostname":"h"})",
      R"({"id":"r","port":443})",
      R"({"hostname":"h","port":443})",
      R"({"id":"r","hostname":"h","port":443,"label":7})",
      R"({"id":"r","hostname":"h","port":443,"ip4":{}})",
      R"({"id":"r","hostname":"h","port":443,"ip6":1})",
      R"({"id":"r","hostname":"h","port":443,"tls_spki_pin":[]})",
      R"({"id":"r","hostname":"h","port":443,"country":false})",
      R"({"id":"r","hostname":"h","port":443,"protocol":null})",
      R"({"id":"r","hostname":"h","port":443,"status":1})",
      R"({"id":"r","hostname":"h","port":443,"port":443})",
      R"(["r","h",443,null,null,"p",null,"s",null,null,"eleventh"])",
  };
  for (const auto& text : dropped) EXPECT_FALSE(read_relay(literal_json(text))) << text;
}

// A front needs id, api and sess. The three later roles are optional strings that accept null, and
// any other type or a repeated member drops the front. The array form allows at most six values.
TEST(Front, RolesAndOptionalRoles) {
  auto bare = read_front(literal_json(R"({"id":"f","api":"a","sess":"s"})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (Front{"f", "a", "s", {}, {}, {}}));
  auto full = read_front(literal_json(R"(["f","a","s","r",null,"ro"])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (Front{"f", "a", "s", "r", std::nullopt, "ro"}));
  for (const std::string text :
       {R"({"id":"f","api":"a"})", R"({"id":"f","sess":"s"})", R"({"api":"a","sess":"s"})",
        R"({"id":"f","api":"a","sess":"s","report":1})",
        R"({"id":"f","api":"a","sess":"s","sync":{}})",
        R"({"id":"f","api":"a","sess":"s","sess":"t"})", R"(["f","a","s",null,null,null,null])"})
    EXPECT_FALSE(read_front(literal_json(text))) << text;
}

}  // namespace
}  // namespace zq::service
