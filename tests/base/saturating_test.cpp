/*
 * Table tests for sat_add, sat_sub, sat_mul, sat_inc and sat_abs on unsigned and signed widths: a
 * result that would overflow clamps to the type's maximum or minimum instead of wrapping, and the
 * sign of the true result picks which. check runs an operation over Case triples and names the
 * failing inputs; kAdd, kSub and kMul wrap the function templates in generic lambdas so they can
 * be passed as values. Static asserts then pin the operand typing rules and constant evaluation.
 */
#include "base/saturating.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace zq {
namespace {

template <typename T>
constexpr T kMax = std::numeric_limits<T>::max();
template <typename T>
constexpr T kMin = std::numeric_limits<T>::min();

template <typename T>
struct Case {
  T a;
  T b;
  T want;
};

template <typename T, typename Op>
void check(const char* name, Op op, std::initializer_list<Case<T>> cases) {
  for (const Case<T>& c : cases)
    EXPECT_EQ(op(c.a, c.b), c.want) << name << "(" << +c.a << ", " << +c.b << ")";
}

constexpr auto kAdd = [](auto a, auto b) { return sat_add(a, b); };
constexpr auto kSub = [](auto a, auto b) { return sat_sub(a, b); };
constexpr auto kMul = [](auto a, auto b) { return sat_mul(a, b); };

TEST(Saturating, AddStopsAtTheLimits) {
  // 200 + 100 = 300 exceeds 255, so it clamps instead of wrapping to 44.
  check<uint8_t>("u8 add", kAdd, {{0, 0, 0}, {254, 1, 255}, {255, 1, 255}, {200, 100, 255}});
  check<uint32_t>("u32 add", kAdd,
                  {{kMax<uint32_t> - 1, 1, kMax<uint32_t>},
                   {kMax<uint32_t>, 1, kMax<uint32_t>},
                   {kMax<uint32_t>, kMax<uint32_t>, kMax<uint32_t>},
                   {0, kMax<uint32_t>, kMax<uint32_t>}});
  check<uint64_t>("u64 add", kAdd,
                  {{kMax<uint64_t> - 2, 1, kMax<uint64_t> - 1},
                   {kMax<uint64_t> - 1, 1, kMax<uint64_t>},
                   {kMax<uint64_t>, 1, kMax<uint64_t>},
                   {1, kMax<uint64_t>, kMax<uint64_t>}});
  // Operands of opposite sign never overflow: kMax + kMin is exactly -1.
  check<int64_t>("i64 add", kAdd,
                 {{kMax<int64_t> - 1, 1, kMax<int64_t>},
                  {kMax<int64_t>, 1, kMax<int64_t>},
                  {kMax<int64_t>, kMax<int64_t>, kMax<int64_t>},
                  {kMin<int64_t> + 1, -1, kMin<int64_t>},
                  {kMin<int64_t>, -1, kMin<int64_t>},
                  {kMin<int64_t>, kMin<int64_t>, kMin<int64_t>},
                  {kMax<int64_t>, kMin<int64_t>, -1},
                  {kMax<int64_t>, -1, kMax<int64_t> - 1},
                  {-5, 3, -2}});
}

TEST(Saturating, SubStopsAtTheLimits) {
  check<uint8_t>("u8 sub", kSub, {{0, 1, 0}, {1, 1, 0}, {255, 0, 255}, {3, 200, 0}});
  check<uint32_t>("u32 sub", kSub,
                  {{0, kMax<uint32_t>, 0}, {kMax<uint32_t>, 1, kMax<uint32_t> - 1}, {7, 5, 2}});
  check<uint64_t>("u64 sub", kSub,
                  {{0, 1, 0},
                   {5, 7, 0},
                   {kMax<uint64_t>, kMax<uint64_t>, 0},
                   {kMax<uint64_t>, 1, kMax<uint64_t> - 1}});
  // 0 - kMin would be kMax + 1 and clamps, while -1 - kMin is exactly kMax; -2 - kMax would be
  // kMin - 1 and clamps.
  check<int64_t>("i64 sub", kSub,
                 {{kMin<int64_t> + 1, 1, kMin<int64_t>},
                  {kMin<int64_t>, 1, kMin<int64_t>},
                  {kMin<int64_t>, kMax<int64_t>, kMin<int64_t>},
                  {kMax<int64_t>, -1, kMax<int64_t>},
                  {0, kMin<int64_t>, kMax<int64_t>},
                  {-1, kMin<int64_t>, kMax<int64_t>},
                  {-2, kMax<int64_t>, kMin<int64_t>},
                  {0, kMax<int64_t>, -kMax<int64_t>},
                  {3, 5, -2}});
}

TEST(Saturating, MulStopsAtTheLimits) {
  // 15 * 17 = 255 fits exactly; 16 * 16 = 256 clamps.
  check<uint8_t>("u8 mul", kMul,
                 {{0, 255, 0}, {255, 0, 0}, {1, 255, 255}, {15, 17, 255}, {16, 16, 255}});
  // 65535 * 65537 = 2^32 - 1, exactly the maximum, so it fits; 65536 * 65536 = 2^32 is one more
  // and clamps.
  check<uint32_t>(
      "u32 mul", kMul,
      {{65535, 65537, kMax<uint32_t>}, {65536, 65536, kMax<uint32_t>}, {0, kMax<uint32_t>, 0}});
  // Likewise (2^32 - 1)(2^32 + 1) = 2^64 - 1 fits exactly, while 2^32 * 2^32 clamps.
  check<uint64_t>("u64 mul", kMul,
                  {{kMax<uint64_t>, 0, 0},
                   {kMax<uint64_t>, 1, kMax<uint64_t>},
                   {kMax<uint64_t>, 2, kMax<uint64_t>},
                   {uint64_t{1} << 32, uint64_t{1} << 32, kMax<uint64_t>},
                   {(uint64_t{1} << 32) - 1, (uint64_t{1} << 32) + 1, kMax<uint64_t>}});
  // Seconds to milliseconds at the edges: the sign of the true product picks the limit.
  constexpr int64_t kTop = kMax<int64_t> / 1000;
  constexpr int64_t kBottom = kMin<int64_t> / 1000;
  // kTop * 1000 is the largest product of 1000 that fits and kTop + 1 overflows; division
  // truncates toward zero, so kBottom * 1000 still fits above kMin and kBottom - 1 overflows
  // downward.
  check<int64_t>("i64 mul", kMul,
                 {{kTop, 1000, kTop * 1000},
                  {kTop + 1, 1000, kMax<int64_t>},
                  {kBottom, 1000, kBottom * 1000},
                  {kBottom - 1, 1000, kMin<int64_t>},
                  {kMax<int64_t>, 2, kMax<int64_t>},
                  {kMin<int64_t>, 2, kMin<int64_t>},
                  {kMax<int64_t>, -2, kMin<int64_t>},
                  {kMin<int64_t>, -1, kMax<int64_t>},
                  {-1, kMin<int64_t>, kMax<int64_t>},
                  {kMin<int64_t>, 0, 0},
                  {0, kMin<int64_t>, 0},
                  {kMax<int64_t>, -1, -kMax<int64_t>},
                  {-3, -4, 12}});
}

TEST(Saturating, IncrementStopsAtTheMaximum) {
  EXPECT_EQ(sat_inc(uint8_t{0}), 1);
  EXPECT_EQ(sat_inc(uint8_t{254}), 255);
  EXPECT_EQ(sat_inc(uint8_t{255}), 255);
  EXPECT_EQ(sat_inc(kMax<uint32_t> - 1), kMax<uint32_t>);
  EXPECT_EQ(sat_inc(kMax<uint32_t>), kMax<uint32_t>);
  EXPECT_EQ(sat_inc(kMax<uint64_t>), kMax<uint64_t>);
  EXPECT_EQ(sat_inc(kMax<int64_t>), kMax<int64_t>);
  EXPECT_EQ(sat_inc(int64_t{-1}), 0);
  // Only the maximum is a limit for increment; kMin simply moves up by one.
  EXPECT_EQ(sat_inc(kMin<int64_t>), kMin<int64_t> + 1);
}

TEST(Saturating, AbsOfTheMinimumIsTheMaximum) {
  // The true value kMax + 1 does not fit, so it clamps; kMin + 1 needs no clamping.
  EXPECT_EQ(sat_abs(kMin<int64_t>), kMax<int64_t>);
  EXPECT_EQ(sat_abs(kMin<int64_t> + 1), kMax<int64_t>);
  EXPECT_EQ(sat_abs(int64_t{-1}), 1);
  EXPECT_EQ(sat_abs(int64_t{0}), 0);
  EXPECT_EQ(sat_abs(kMax<int64_t>), kMax<int64_t>);
}

TEST(Saturating, SecondOperandTakesTheFirstOnesType) {
  // A literal or a narrower count is converted to the first operand's type, as a call to a
  // function of that type would do.
  EXPECT_EQ(sat_add(kMax<uint64_t> - 1, 5), kMax<uint64_t>);
  EXPECT_EQ(sat_add(kMin<int64_t> + 1, -5), kMin<int64_t>);
  EXPECT_EQ(sat_add(uint64_t{10}, uint32_t{7}), 17u);
  EXPECT_EQ(sat_sub(uint32_t{3}, uint8_t{5}), 0u);
  EXPECT_EQ(sat_mul(int64_t{-7}, 1000), -7000);
}

// A second operand wider than the first would have the whole sum done in the narrower type.
template <typename A, typename B>
concept can_sub = requires(A a, B b) {
  sat_sub(a, b);
};
// The first operand's type sets the arithmetic, so a wider second operand is rejected at compile
// time rather than narrowed.
static_assert(!can_sub<int, int64_t>);
static_assert(!can_sub<uint32_t, uint64_t>);
static_assert(can_sub<int64_t, int>);
static_assert(can_sub<uint64_t, uint64_t>);

// Usable where a constant is needed.
static_assert(sat_add(kMax<int64_t>, 1) == kMax<int64_t>);
static_assert(sat_sub(kMin<int64_t>, 1) == kMin<int64_t>);
static_assert(sat_mul(kMin<int64_t>, -1) == kMax<int64_t>);
static_assert(sat_sub(uint64_t{0}, 1) == 0);
static_assert(sat_inc(uint8_t{255}) == 255);
static_assert(sat_abs(kMin<int64_t>) == kMax<int64_t>);

}  // namespace
}  // namespace zq
