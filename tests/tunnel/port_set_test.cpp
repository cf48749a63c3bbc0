/*
 * Port sets are tested from three sides: parse_port_set reads comma-separated text,
 * validate_port_set checks ranges built in code, and check_port_range checks one range. Every
 * accepted set is written back by to_string in sorted "a, b-c" form. That text must parse to an
 * equal set. Membership and port counts are checked on a parsed set, and an empty PortSet contains
 * nothing.
 */
#include "tunnel/port_set.h"

#include <gtest/gtest.h>

namespace zq::tunnel {
namespace {

// Exactly one of written and error is non-null per row; the test branches on error.
struct PortSetCase {
  const char* text;
  const char* written;  // the set written back, or nullptr on error
  const char* error;    // the exact message, or nullptr on success
};

class PortSetParse : public ::testing::TestWithParam<PortSetCase> {};

// The "accepted:" text dereferences set, but it is only built when the assertion fails, which is
// when the set holds a value.
TEST_P(PortSetParse, ParsesOrRefusesWithExactMessage) {
  const PortSetCase& c = GetParam();
  auto set = parse_port_set(c.text);
  if (c.error != nullptr) {
    ASSERT_FALSE(set.has_value()) << "accepted: " << set->to_string();
    EXPECT_EQ(set.error(), c.error);
  } else {
    ASSERT_TRUE(set.has_value()) << set.error();
    EXPECT_EQ(set->to_string(), c.written);
    // What is written back reads as the same set.
    auto again = parse_port_set(set->to_string());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *set);
  }
}

// Output is sorted, and empty pieces between commas are ignored. Spaces around numbers and around
// the dash are allowed. Adjacent ranges (1999 then 2000) are neither merged nor overlapping, while
// a shared endpoint counts as overlap. "5-5" is written as a single port. An empty start ("-80")
// and a third part ("5-6-7") fail on their own side of the dash.
INSTANTIATE_TEST_SUITE_P(
    Table, PortSetParse,
    ::testing::Values(
        PortSetCase{"443, 80", "80, 443", nullptr}, PortSetCase{"80,,443,", "80, 443", nullptr},
        PortSetCase{" 1000 - 2000 ,3000", "1000-2000, 3000", nullptr},
        PortSetCase{"1000-1999, 2000", "1000-1999, 2000", nullptr},
        PortSetCase{"5-5", "5", nullptr}, PortSetCase{"65535", "65535", nullptr},
        PortSetCase{"1-65535", "1-65535", nullptr},
        PortSetCase{"", nullptr, "port set cannot be empty"},
        PortSetCase{" , ", nullptr, "port set cannot be empty"},
        PortSetCase{"1000-2000, 2000", nullptr, "port intervals must not overlap"},
        PortSetCase{"2000, 1000-2000", nullptr, "port intervals must not overlap"},
        PortSetCase{"80, 80", nullptr, "port intervals must not overlap"},
        PortSetCase{"0", nullptr, "ports must be greater than zero"},
        PortSetCase{"0-10", nullptr, "ports must be greater than zero"},
        PortSetCase{"10-5", nullptr, "port range start must be less than or equal to the end"},
        PortSetCase{"65536", nullptr, "invalid port"}, PortSetCase{"8o", nullptr, "invalid port"},
        PortSetCase{"-80", nullptr, "invalid port range start"},
        PortSetCase{"a-5", nullptr, "invalid port range start"},
        PortSetCase{"5-", nullptr, "invalid port range end"},
        PortSetCase{"5-65536", nullptr, "invalid port range end"},
        PortSetCase{"5-6-7", nullptr, "invalid port range end"},
        // The parse stops at the first bad piece.
        PortSetCase{"x, 0", nullptr, "invalid port"}));

// Ranges may come in any order; validation sorts them before checking overlap.
struct RangesCase {
  std::vector<PortRange> ranges;
  const char* written;
  const char* error;
};

class PortSetValidate : public ::testing::TestWithParam<RangesCase> {};

TEST_P(PortSetValidate, SortsAndChecks) {
  const RangesCase& c = GetParam();
  auto set = validate_port_set(c.ranges);
  if (c.error != nullptr) {
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), c.error);
  } else {
    ASSERT_TRUE(set.has_value()) << set.error();
    EXPECT_EQ(set->to_string(), c.written);
  }
}

// {7, 0} reports zero rather than a reversed range, so the zero check comes before the order
// check.
INSTANTIATE_TEST_SUITE_P(
    Table, PortSetValidate,
    ::testing::Values(
        RangesCase{{{443, 443}, {80, 80}}, "80, 443", nullptr},
        RangesCase{{}, nullptr, "port set cannot be empty"},
        RangesCase{{{0, 5}}, nullptr, "ports must be greater than zero"},
        RangesCase{{{7, 0}}, nullptr, "ports must be greater than zero"},
        // Ranges built in code must keep first <= last too.
        RangesCase{{{10, 5}}, nullptr, "port range start must be less than or equal to the end"},
        RangesCase{{{10, 20}, {15, 30}}, nullptr, "port intervals must not overlap"},
        RangesCase{{{10, 20}, {21, 30}}, "10-20, 21-30", nullptr}));

// Both range checks run in the same order as in validate_port_set: (1, 0) is reversed, yet the
// zero error wins.
TEST(PortSet, CheckPortRange) {
  EXPECT_EQ(check_port_range(1, 1).value(), (PortRange{1, 1}));
  EXPECT_EQ(check_port_range(0, 1).error(), "ports must be greater than zero");
  EXPECT_EQ(check_port_range(1, 0).error(), "ports must be greater than zero");
  EXPECT_EQ(check_port_range(9, 8).error(),
            "port range start must be less than or equal to the end");
}

// Both ends of every range are included, and ports just outside each range are excluded.
TEST(PortSet, ContainsAndCount) {
  auto set = parse_port_set("80, 1000-2000, 65535").value();
  struct {
    uint16_t port;
    bool in;
  } cases[] = {{0, false},    {79, false},    {80, true},   {81, false},
               {999, false},  {1000, true},   {1500, true}, {2000, true},
               {2001, false}, {65534, false}, {65535, true}};
  for (const auto& c : cases) EXPECT_EQ(set.contains(c.port), c.in) << c.port;
  // The count sums the range lengths inclusively: 1 for 80, 2000 - 1000 + 1 = 1001 for the range,
  // and 1 for 65535, giving 1003.
  EXPECT_EQ(set.port_count(), 1u + 1001u + 1u);
  EXPECT_FALSE(PortSet{}.contains(80));
}

}  // namespace
}  // namespace zq::tunnel
