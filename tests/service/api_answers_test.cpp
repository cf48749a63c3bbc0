/*
 * Pins the parsers that read service answers: parse_quota, quota_allows, parse_hops_mode,
 * has_error_word, the JSON field helpers and the two struct decoders. Each test is table-driven,
 * and SCOPED_TRACE names the row that fails. Two failure styles show up. parse_quota and the field
 * helpers drop a bad field and keep the rest, or give an empty Quota when the body is not an
 * object. decode_device_exists and decode_frame refuse the whole body with an error text naming
 * the field and the struct. A repeated member is dropped or refused by every parser here except
 * has_error_word.
 */
#include "service/api_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::service {
namespace {

// Each row pairs a body with the Quota it must yield. Rows that break one field expect
// only_window, so only that field is lost while window still parses.
TEST(ParseQuota, FieldsReadOnlyWithTheirTypes) {
  struct Case {
    const char* name;
    const char* body;
    Quota want;
  };
  // full puts every field at an edge: a negative used_bytes, held_bytes of zero, remaining_bytes
  // at the signed 64-bit maximum and boxes at 255. The extra "other" member in its body must be
  // ignored.
  Quota full;
  full.window = "day";
  full.cap_bytes = 1000;
  full.used_bytes = -5;
  full.held_bytes = 0;
  full.remaining_bytes = 9223372036854775807;
  full.window_resets_at = 1800000000;
  full.required = "pro";
  full.next_ticket_at = 1800000060;
  full.better = QuotaBetter{"de-fra", 255};
  Quota only_window;
  only_window.window = "day";
  // Integer fields take only whole numbers that fit int64: 1.5 and even 1.0 are dropped, as are
  // 2^63 and -2^63-1, and a quoted "10" is not read as a number. boxes must fit 0..255, and better
  // must be an object with a location, or better is dropped as a whole.
  const std::vector<Case> cases = {
      {"every field",
       R"({"window":"day","cap_bytes":1000,"used_bytes":-5,"held_bytes":0,)"
       R"("remaining_bytes":9223372036854775807,"window_resets_at":1800000000,"required":"pro",)"
       R"("next_ticket_at":1800000060,"better":{"location":"de-fra","boxes":255},"other":1})",
       full},
      {"not JSON", "<html>", Quota{}},
      {"empty body", "", Quota{}},
      {"an array", R"(["day"])", Quota{}},
      {"fraction", R"({"window":"day","cap_bytes":1.5})", only_window},
      {"whole fraction", R"({"window":"day","cap_bytes":1.0})", only_window},
      {"beyond signed 64", R"({"window":"day","cap_bytes":9223372036854775808})", only_window},
      {"below signed 64", R"({"window":"day","cap_bytes":-9223372036854775809})", only_window},
      {"number as text", R"({"window":"day","cap_bytes":"10"})", only_window},
      {"window not text", R"({"window":7})", Quota{}},
      {"boxes 256", R"({"window":"day","better":{"location":"x","boxes":256}})", only_window},
      {"boxes negative", R"({"window":"day","better":{"location":"x","boxes":-1}})", only_window},
      {"better without location", R"({"window":"day","better":{"boxes":2}})", only_window},
      {"better not an object", R"({"window":"day","better":["x",2]})", only_window},
      {"repeated member is ambiguous", R"({"window":"day","cap_bytes":1,"cap_bytes":2})",
       only_window},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_quota(c.body), c.want);
  }
  // The lower edge is checked on its own: -9223372036854775808 is exactly INT64_MIN and is kept,
  // while the "below signed 64" row, one lower, is dropped. This body has no window, so window
  // stays at its default in the expected value.
  Quota min;
  min.cap_bytes = INT64_MIN;
  EXPECT_EQ(parse_quota(R"({"cap_bytes":-9223372036854775808})"), min);
}

// Only the lower-case words "ok" and "over" allow, and "exhausted" and "none" deny, whatever the
// fallback is. Absent, empty or unknown words such as "OK", "Over" and "unlimited" return the
// fallback, which is why each such row's want equals its fallback.
TEST(QuotaAllows, WordsAndDefault) {
  struct Case {
    bool fallback;
    std::optional<std::string_view> word;
    bool want;
  };
  const std::vector<Case> cases = {
      {false, "ok", true},         {false, "over", true},      {true, "exhausted", false},
      {true, "none", false},       {true, std::nullopt, true}, {false, std::nullopt, false},
      {false, "OK", false},        {true, "Over", true},       {true, "", true},
      {false, "unlimited", false},
  };
  for (const Case& c : cases) {
    // An absent word prints as <absent>, so it can be told apart from the empty-word row in a
    // failure.
    SCOPED_TRACE(std::string(c.word.value_or("<absent>")));
    EXPECT_EQ(quota_allows(c.fallback, c.word), c.want);
  }
}

// Only exact lower-case words are accepted, with "three" as a second spelling of AlwaysThree. A
// change of case, an inner or trailing space, a digit or the empty string gives nullopt.
TEST(ParseHopsMode, ExactWords) {
  struct Case {
    const char* text;
    std::optional<HopsMode> want;
  };
  const std::vector<Case> cases = {
      {"single", HopsMode::Single},
      {"automatic", HopsMode::Automatic},
      {"always", HopsMode::Always},
      {"always_three", HopsMode::AlwaysThree},
      {"three", HopsMode::AlwaysThree},
      {"Three", std::nullopt},
      {"Always_three", std::nullopt},
      {"always three", std::nullopt},
      {"three ", std::nullopt},
      {"", std::nullopt},
      {"3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_hops_mode(c.text), c.want);
  }
}

// True needs both a status of 400 or more (399 fails) and a body that is exactly one JSON object
// whose error member is a string. HTML, a number or null as error, an array, empty text and text
// after the object all give false.
TEST(HasErrorWord, StatusAndShape) {
  struct Case {
    uint16_t status;
    const char* body;
    bool want;
  };
  const std::vector<Case> cases = {
      {404, "<html>Not Found</html>", false},
      {400, R"({"error":"bad_request"})", true},
      {200, R"({"error":"bad_request"})", false},
      {399, R"({"error":"bad_request"})", false},
      {503, R"({"error":"anything at all"})", true},
      {400, R"({"error":7})", false},
      {400, R"(["bad_request"])", false},
      {400, R"({"error":null})", false},
      {400, "", false},
      {400, R"({"error":"a","error":"b"})", true},  // as reason_of_error_body reads it
      {500, R"({"error":"internal"} x)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(has_error_word(c.status, c.body), c.want);
  }
}

// A helper returns a member only when the value is an object holding exactly one member of that
// name with the wanted type. The duplicate "d" members get through the parse and are then refused
// by the helper.
TEST(JsonFields, StringAndArrayMembers) {
  const auto doc = json::parse(R"({"s":"x","n":1,"a":[1,"b"],"d":"1","d":"2"})", {.literal = true});
  ASSERT_TRUE(doc);
  EXPECT_EQ(json_string_field(*doc, "s"), "x");
  EXPECT_FALSE(json_string_field(*doc, "n"));
  EXPECT_FALSE(json_string_field(*doc, "missing"));
  EXPECT_FALSE(json_string_field(*doc, "d"));
  // An array or a bare string gives nothing, even when its value equals the name asked for.
  EXPECT_FALSE(json_string_field(json::Json::array({"s"}), "s"));
  EXPECT_FALSE(json_string_field(json::Json("s"), "s"));
  auto a = json_array_field(*doc, "a");
  ASSERT_TRUE(a);
  // The array comes back whole, with its mixed element types and order kept, as dump_line shows.
  EXPECT_EQ(json::dump_line(*a), R"([1,"b"])");
  EXPECT_FALSE(json_array_field(*doc, "s"));
  EXPECT_FALSE(json_array_field(*doc, "missing"));
}

// linked and suspended must be booleans. account_id_last4 may be a string, null or absent, and
// null and absent both give nullopt. Other members such as error are ignored. A wrong type, a
// duplicate, a missing field, a non-object, empty text or trailing text fails, and rows match only
// a substring of the message naming the field and DeviceExists.
TEST(DecodeDeviceExists, ShapesAndErrors) {
  struct Case {
    const char* body;
    std::optional<DeviceExists> want;
    const char* error_has;
  };
  const std::vector<Case> cases = {
      {R"({"linked":true,"suspended":false})", DeviceExists{true, false, std::nullopt}, ""},
      {R"({"suspended":true,"linked":false,"error":"device_exists"})",
       DeviceExists{false, true, std::nullopt}, ""},
      {R"({"linked":true,"suspended":false,"account_id_last4":"12ab"})",
       DeviceExists{true, false, "12ab"}, ""},
      {R"({"linked":false,"suspended":false,"account_id_last4":null})",
       DeviceExists{false, false, std::nullopt}, ""},
      {R"({"linked":true,"suspended":false,"account_id_last4":1234})", std::nullopt,
       "field `account_id_last4` in struct DeviceExists"},
      {R"({"linked":true,"suspended":false,"account_id_last4":"a","account_id_last4":"b"})",
       std::nullopt, "duplicate field `account_id_last4` in struct DeviceExists"},
      {R"({"linked":true})", std::nullopt, "missing field `suspended` in struct DeviceExists"},
      {R"({"linked":1,"suspended":false})", std::nullopt, "struct DeviceExists"},
      {R"({"linked":true,"linked":false,"suspended":false})", std::nullopt,
       "duplicate field `linked` in struct DeviceExists"},
      {R"([true,false])", std::nullopt, "expected struct DeviceExists"},
      {R"("linked")", std::nullopt, "expected struct DeviceExists"},
      {"", std::nullopt, "struct DeviceExists"},
      {R"({"linked":true,"suspended":false} {})", std::nullopt, "struct DeviceExists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decode_device_exists(c.body);
    if (c.want) {
      // A success row prints the decoder's error text if decoding fails, so a refused valid body
      // shows why.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(c.error_has), std::string::npos) << got.error();
    }
  }
}

// Every field is optional. t and reason must be strings or null, and null gives nullopt. remaining
// takes any JSON value and keeps it as a value, so an explicit null survives there as "null".
// Unknown members are ignored. A wrong type, a duplicate even of equal kind, a non-object or
// cut-off text fails.
TEST(DecodeFrame, ShapesAndErrors) {
  struct Case {
    const char* body;
    bool ok;
    std::optional<std::string> t;
    std::optional<std::string> reason;
    const char* remaining;  // as written back, or nullptr when absent
    const char* error_has;
  };
  const std::vector<Case> cases = {
      {R"({"t":"revoked","reason":"session.revoked","remaining":{"s":30}})", true, "revoked",
       "session.revoked", R"({"s":30})", ""},
      {R"({"t":"ping"})", true, "ping", std::nullopt, nullptr, ""},
      {R"({})", true, std::nullopt, std::nullopt, nullptr, ""},
      {R"({"t":null,"reason":null,"remaining":null})", true, std::nullopt, std::nullopt, "null",
       ""},
      {R"({"t":"x","remaining":123456789012345678901234567890})", true, "x", std::nullopt,
       "<beyond 64 bits>", ""},
      {R"({"t":"x","extra":[1]})", true, "x", std::nullopt, nullptr, ""},
      {R"({"t":5})", false, {}, {}, nullptr, "field `t` in struct Frame"},
      {R"({"t":"a","t":"b"})", false, {}, {}, nullptr, "duplicate field `t` in struct Frame"},
      {R"({"reason":["x"]})", false, {}, {}, nullptr, "field `reason` in struct Frame"},
      {R"({"remaining":1,"remaining":2})", false, {}, {}, nullptr, "duplicate field `remaining`"},
      {R"(["ping"])", false, {}, {}, nullptr, "expected struct Frame"},
      {R"(42)", false, {}, {}, nullptr, "expected struct Frame"},
      {R"({"t":"x")", false, {}, {}, nullptr, "struct Frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decode_frame(c.body);
    if (!c.ok) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(c.error_has), std::string::npos) << got.error();
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->t, c.t);
    EXPECT_EQ(got->reason, c.reason);
    if (c.remaining) {
      ASSERT_TRUE(got->remaining);
      // Kept as sent: a number beyond 64 bits stays that number, not a rounded double.
      if (std::string_view(c.remaining) == "<beyond 64 bits>")
        EXPECT_EQ(json::number_class(*got->remaining), json::NumberClass::AboveUint64);
      else
        EXPECT_EQ(json::dump_line(*got->remaining), c.remaining);
    } else {
      // An absent remaining must stay absent, unlike the row where it is an explicit null.
      EXPECT_FALSE(got->remaining);
    }
  }
}

}  // namespace
}  // namespace zq::service
