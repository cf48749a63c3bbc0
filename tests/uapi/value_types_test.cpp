/*
 * Table-driven checks of the text parsers and printers for user-facing values: intervals, mode
 * words, padding ranges, post-quantum states and bounded decimals. Each table row gives an input
 * and either the exact error text expected or the parsed fields and canonical printed form. The
 * loops check the error first and skip the value checks for failing rows. Interval rows also
 * re-parse the printed form to confirm that printing and parsing agree.
 */
#include "uapi/value_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zq::uapi {
namespace {

// One row of the interval table; a non-empty error means the parse must fail with exactly that
// message, and then printed, seconds and nanos go unused.
struct IntervalCase {
  std::string text;
  std::string error = {};  // empty: parses
  std::string printed = {};
  uint64_t seconds = 0;
  // For the words auto and off, nanos carries Interval::kAutoNanos or kOffNanos with seconds zero,
  // as the first rows show.
  uint32_t nanos = 0;
};

// The rows set out the accepted grammar: surrounding whitespace and case are ignored, one optional
// plus sign is allowed, a bare number means seconds, and ms, s, m or h may follow after optional
// spaces. Printing uses whole seconds when nanos are zero and milliseconds otherwise, so 2000ms
// prints as 2s while 1500ms stays 1500ms.
TEST(Interval, ParsesAndPrints) {
  const IntervalCase cases[] = {
      {"auto", "", "auto", 0, Interval::kAutoNanos},
      {"  AuTo ", "", "auto", 0, Interval::kAutoNanos},
      {"OFF", "", "off", 0, Interval::kOffNanos},
      {"\toff\t", "", "off", 0, Interval::kOffNanos},
      {"90", "", "90s", 90, 0},
      {"90s", "", "90s", 90, 0},
      {"+90", "", "90s", 90, 0},
      {"1500ms", "", "1500ms", 1, 500'000'000},
      {"2000ms", "", "2s", 2, 0},
      {"999ms", "", "999ms", 0, 999'000'000},
      {"5m", "", "300s", 300, 0},
      {"2h", "", "7200s", 7200, 0},
      {"5 m", "", "300s", 300, 0},
      {" 1500 MS ", "", "1500ms", 1, 500'000'000},
      {"3H", "", "10800s", 10800, 0},
      {"10S", "", "10s", 10, 0},
      // Numbers above 32 bits are whole durations, never cut to their low bits.
      {"4294967296", "", "4294967296s", 4294967296ull, 0},
      {"4294967296m", "", "257698037760s", 257698037760ull, 0},
      {"18446744073709551615", "", "18446744073709551615s", 18446744073709551615ull, 0},
      {"18446744073709551615ms", "", "18446744073709551615ms", 18446744073709551ull, 615'000'000},
      {"", "duration cannot be empty"},
      {"   ", "duration cannot be empty"},
      {"0", "duration must be greater than zero"},
      {"0s", "duration must be greater than zero"},
      {"0ms", "duration must be greater than zero"},
      {"+0h", "duration must be greater than zero"},
      {"ms", "invalid duration"},
      {"s", "invalid duration"},
      {"m", "invalid duration"},
      {"+", "invalid duration"},
      {"-", "invalid duration"},
      {"-5", "invalid duration"},
      {"-5s", "invalid duration"},
      {"1.5s", "invalid duration"},
      {"5 0s", "invalid duration"},
      {"5d", "invalid duration"},
      {"++5", "invalid duration"},
      {"18446744073709551616", "invalid duration"},
      // The product no longer fits 64-bit seconds: refused rather than wrapped.
      {"18446744073709551615m", "invalid duration"},
      {"5124095576030432h", "invalid duration"},
  };
  // SCOPED_TRACE tags any failure with the input text, since the same assertions run for every
  // row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_interval(c.text);
    // Failing rows stop here, and r.error() is read only after has_value() is known to be false.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so it shows the parser's
    // own error for a row that was expected to parse.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->seconds(), c.seconds);
    EXPECT_EQ(r->nanos(), c.nanos);
    EXPECT_EQ(r->to_string(), c.printed);
    // The printed form reads back as the same value.
    EXPECT_EQ(parse_interval(r->to_string()).value(), *r);
  }
}

// 5124095576030431 is UINT64_MAX divided by 3600 and rounded down, so this many hours times 3600
// still fits in 64 bits; one hour more is the last refused row of the table above.
TEST(Interval, LargestHourCountThatFitsIsKept) {
  const auto r = parse_interval("5124095576030431h");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->seconds(), 5124095576030431ull * 3600);
}

// Values built in code may hold nanos that are not whole milliseconds, and the printer drops the
// rest: 500 ns prints as 0s, and 3 s plus 1,000,500 ns prints as 3001ms. A zero duration still
// prints even though the parser refuses it.
TEST(Interval, PrintsDurationsBuiltInCode) {
  EXPECT_EQ(Interval::duration(0, 500).to_string(), "0s");
  EXPECT_EQ(Interval::duration(3, 1'000'500).to_string(), "3001ms");
  EXPECT_EQ(Interval::duration(0, 5'000'000).to_string(), "5ms");
  EXPECT_TRUE(Interval::off().is_off());
  EXPECT_TRUE(Interval::automatic().is_auto());
  EXPECT_FALSE(Interval::duration(1).is_off());
  EXPECT_TRUE(Interval::duration(1).is_duration());
}

// Three words select Required (on, force, required), matched without regard to case after
// trimming; partial words, empty text and inner spaces are all refused with one shared message.
TEST(ObfuscationMode, ParsesEveryWord) {
  const struct {
    const char* text;
    std::optional<ObfuscationMode> mode;
  } cases[] = {
      {"off", ObfuscationMode::Off},
      {" OFF ", ObfuscationMode::Off},
      {"auto", ObfuscationMode::Auto},
      {"Auto", ObfuscationMode::Auto},
      {"on", ObfuscationMode::Required},
      {"ON", ObfuscationMode::Required},
      {"force", ObfuscationMode::Required},
      {"Force", ObfuscationMode::Required},
      {"required", ObfuscationMode::Required},
      {"REQUIRED", ObfuscationMode::Required},
      {"", std::nullopt},
      {"yes", std::nullopt},
      {"require", std::nullopt},
      {"o n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_obfuscation_mode(c.text);
    // A row with no mode is one that must be refused.
    if (!c.mode) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "invalid obfuscation mode");
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.mode);
    }
  }
  EXPECT_EQ(obfuscation_mode_text(ObfuscationMode::Off), "off");
  EXPECT_EQ(obfuscation_mode_text(ObfuscationMode::Auto), "auto");
  EXPECT_EQ(obfuscation_mode_text(ObfuscationMode::Required), "required");
  // Pins the numeric value of Required at 2, so reordering the enumerators fails this test.
  EXPECT_EQ(static_cast<int>(ObfuscationMode::Required), 2);
}

// A single number sets both min and max, and a dash splits the two bounds, each trimmed and
// allowed a plus sign; equal bounds print as one number. The text before the first dash is the min
// and everything after it, including a second dash, is the max, which is why 5-6-7 reports the
// max.
TEST(PaddingRange, ParsesAndPrints) {
  const struct {
    const char* text;
    const char* error;
    const char* printed = "";
    uint16_t min = 0;
    uint16_t max = 0;
  } cases[] = {
      {"64", "", "64", 64, 64},
      {" +64 ", "", "64", 64, 64},
      {"0", "", "0", 0, 0},
      {"65535", "", "65535", 65535, 65535},
      {"16-128", "", "16-128", 16, 128},
      {" 16 - 128 ", "", "16-128", 16, 128},
      {"32-32", "", "32", 32, 32},
      {"+1-+2", "", "1-2", 1, 2},
      {"", "padding range cannot be empty"},
      {"  ", "padding range cannot be empty"},
      {"128-16", "padding min must be less than or equal to max"},
      {"-5", "invalid padding min"},
      {"x-5", "invalid padding min"},
      {"5-", "invalid padding max"},
      {"5-65536", "invalid padding max"},
      {"5-6-7", "invalid padding max"},
      {"65536", "invalid padding size"},
      {"abc", "invalid padding size"},
      {"1 2", "invalid padding size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_padding_range(c.text);
    // error is a C string here, so an empty literal marks a row that must parse.
    if (*c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->min, c.min);
    EXPECT_EQ(r->max, c.max);
    EXPECT_EQ(r->to_string(), c.printed);
  }
}

// Each state's text must print and parse back; parsing trims whitespace and ignores case, so " ON
// " yields On. Failed is pinned at 4.
TEST(PqState, TextsRoundTrip) {
  const struct {
    PqState state;
    const char* text;
  } cases[] = {{PqState::Off, "off"},
               {PqState::Pending, "pending"},
               {PqState::On, "on"},
               {PqState::Unsupported, "unsupported"},
               {PqState::Failed, "failed"}};
  for (const auto& c : cases) {
    EXPECT_EQ(pq_state_text(c.state), c.text);
    EXPECT_EQ(parse_pq_state(c.text).value(), c.state);
  }
  EXPECT_EQ(parse_pq_state(" ON ").value(), PqState::On);
  EXPECT_EQ(parse_pq_state("maybe").error(), "invalid post-quantum state");
  EXPECT_EQ(static_cast<int>(PqState::Failed), 4);
}

// parse_decimal is stricter than the value parsers above: no whitespace, no sign other than a
// single plus, no hex prefix, leading zeros allowed. Anything above max or beyond 64 bits gives
// nullopt rather than a wrapped value.
TEST(Decimal, ReadsOnlyPlainUnsignedNumbers) {
  const struct {
    const char* text;
    uint64_t max;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 65535, 0},
      {"+7", 65535, 7},
      {"65535", 65535, 65535},
      {"0065535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"", 65535, std::nullopt},
      {"+", 65535, std::nullopt},
      {"-1", 65535, std::nullopt},
      {"++1", 65535, std::nullopt},
      {" 1", 65535, std::nullopt},
      {"1 ", 65535, std::nullopt},
      {"0x10", 65535, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999999", UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal(c.text, c.max), c.value);
  }
}

}  // namespace
}  // namespace zq::uapi
