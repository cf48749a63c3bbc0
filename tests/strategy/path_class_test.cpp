/*
 * Tests classify_path, which turns a PathObservation into a PathClass, through a table of rows,
 * and checks that path_observation_from_bytes reads ten bytes in field order.
 */
#include "strategy/path_class.h"

#include <gtest/gtest.h>

namespace zq::strategy {
namespace {

struct PathCase {
  const char* name;
  PathObservation obs;
  PathClass want;
};

// Sets the observed fields only; verdict and verdict_extra keep their defaults, so these rows take
// the path with no stated verdict.
PathObservation obs(bool present, bool flowing, bool exit_fault, bool stalled, uint8_t hs,
                    uint8_t value = 7, bool probe_ok = false, bool marked = false) {
  PathObservation o;
  o.present = present;
  o.flowing = flowing;
  o.exit_fault = exit_fault;
  o.stalled = stalled;
  o.handshake_done = hs;
  o.value = value;
  o.probe_ok = probe_ok;
  o.marked = marked;
  return o;
}

// Fills the fifth and sixth fields with 255 and 0, which is what every row without a stated
// verdict expects.
PathClass cls(uint8_t level, uint8_t reason, uint8_t value, uint8_t hint, bool marked = false) {
  return PathClass{level, reason, value, hint, 255, 0, marked};
}

class ClassifyPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ClassifyPath, Row) { EXPECT_EQ(classify_path(GetParam().obs), GetParam().want); }

PathObservation with_verdict(PathObservation o, uint8_t verdict, uint8_t extra) {
  o.verdict = verdict;
  o.verdict_extra = extra;
  return o;
}

// The rows show the order of precedence: not present gives level 3, then a stated verdict is
// copied into the class, then flowing or probe_ok give level 1 unless an exit fault follows a
// handshake. The value is kept only when flowing is set. marked is kept except at level 3.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClassifyPath,
    ::testing::Values(
        // Not present wins over everything, a stated verdict included; marked is dropped at 3.
        PathCase{"not_present", with_verdict(obs(false, true, true, true, 1, 7, true, true), 1, 0),
                 cls(3, 9, 7, 3)},
        PathCase{"stated_verdict",
                 with_verdict(obs(true, true, false, false, 1, 7, false, true), 4, 1),
                 PathClass{4, 0, 7, 0, 4, 1, false}},
        PathCase{"flowing", obs(true, true, true, false, 0, 7, false, true), cls(1, 0, 7, 2, true)},
        PathCase{"probe_ok", obs(true, false, false, false, 0, 7, true), cls(1, 0, 0, 2)},
        PathCase{"probe_ok_but_exit_fault_after_handshake",
                 obs(true, false, true, false, 1, 7, true), cls(2, 6, 0, 3)},
        PathCase{"handshake_interference", obs(true, false, false, false, 1), cls(2, 8, 0, 0)},
        PathCase{"idle", obs(true, false, true, false, 0, 7, false, true), cls(0, 1, 0, 3, true)},
        PathCase{"stalled_before_handshake", obs(true, true, true, true, 0), cls(0, 2, 7, 3)},
        PathCase{"stalled_exit_fault", obs(true, false, true, true, 1), cls(2, 6, 0, 3)},
        PathCase{"stalled", obs(true, true, false, true, 1, 9), cls(2, 2, 9, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClassifyPath, TenBytesMapInFieldOrder) {
  // The bytes are present, flowing, exit_fault, stalled, handshake_done, value, probe_ok, marked,
  // verdict and verdict_extra.
  PathObservation o = path_observation_from_bytes({1, 1, 0, 1, 1, 5, 1, 1, 3, 2});
  EXPECT_TRUE(o.present);
  EXPECT_TRUE(o.flowing);
  EXPECT_FALSE(o.exit_fault);
  EXPECT_TRUE(o.stalled);
  EXPECT_EQ(o.handshake_done, 1);
  EXPECT_EQ(o.value, 5);
  EXPECT_TRUE(o.probe_ok);
  EXPECT_TRUE(o.marked);
  EXPECT_EQ(o.verdict, 3);
  EXPECT_EQ(o.verdict_extra, 2);
  // Verdict 3 does not give a stated-verdict class here; the result is the stalled class, keeping
  // value 5 and marked.
  EXPECT_EQ(classify_path(o), cls(2, 2, 5, 0, true));
}

}  // namespace
}  // namespace zq::strategy
