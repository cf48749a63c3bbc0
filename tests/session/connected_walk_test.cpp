// A week of simulated time per seed (sessions of a few hours' expiry, roams, outages, carrier
// deaths, pq stalls, refusals, control-plane failures) keeps the harness's invariants and those
// of the connected session.
#include <gtest/gtest.h>

#include "session/engine.h"
#include "session/note.h"
#include "session_test_util.h"
#include "strategy/path_class.h"
#include "support/session_harness.h"
#include "support/session_week.h"

namespace zq::session {
namespace {

// Under the sanitizers a step costs some fifty times more: one day of the first seed keeps
// those runs within their time budget; a week per seed runs everywhere else.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
constexpr int64_t kDays = kSanitized ? 1 : 7;

using testing::SessionHarness;
using testing::SessionWeek;

class ConnectedWalk : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ConnectedWalk, AWeekKeepsTheInvariants) {
  {
    const uint64_t seed = GetParam();
    if (kSanitized && seed > 1) GTEST_SKIP() << "one seed under the sanitizers";
    SessionHarness w{seed, {}, gtest_sink()};
    w.long_run(4000);
    // What the engine was after the previous step.
    RotationState prev_rotation = RotationState::None;
    uint32_t prev_rotations = 0;
    bool prev_given_up = false;
    int64_t prev_expiry = 0, session_wall = 0;
    uint64_t last_connected_clock = 0;
    size_t rotations = 0, swaps = 0, ends = 0, fail_opens = 0;
    w.on_step([&](const SessionInput& in, const SessionOutput& out) {
      const SessionEngine& e = w.engine();
      size_t rotation_connects = 0;
      for (const auto& fx : out.effects) {
        if (fx.kind == EffectKind::Connect && fx.request &&
            fx.request->cause == RequestCause::Rotation) {
          ++rotation_connects;
        }
      }
      // At most one rotation at a time.
      EXPECT_LE(rotation_connects, 1u) << "seed " << seed;
      if (rotation_connects) {
        EXPECT_EQ(prev_rotation, RotationState::None) << "seed " << seed;
        ++rotations;
      }
      // A swap only with a connected rotation answer in hand.
      if (e.phase == SessionPhase::Up && e.up().rotation.state == RotationState::Swapping) {
        ASSERT_TRUE(e.up().rotation.answer) << "seed " << seed;
        EXPECT_EQ(e.up().rotation.answer->kind, OutcomeKind::Connected) << "seed " << seed;
        if (prev_rotation != RotationState::Swapping) ++swaps;
      }
      for (const auto& n : out.notes) {
        // A renewal before every expiry, unless it was given up (or the session was too short
        // to renew: its renewal time was its start).
        if (n.kind == NoteKind::DeadlineEnd && n.a <= 1) {
          ++ends;
          EXPECT_TRUE(prev_rotations > 0 || prev_given_up || prev_expiry - session_wall < 240'000)
              << "seed " << seed << " at " << in.wall_ms;
        }
        // No fail-open while the stored kill switch is on.
        if (n.kind == NoteKind::FailOpen) {
          ++fail_opens;
          EXPECT_FALSE(e.settings.kill_switch) << "seed " << seed;
        }
      }
      // The episode's moves and switches within their budget.
      if (e.ep) {
        EXPECT_LE(e.ep->moves, 2u * e.ep->m + 1) << "seed " << seed;
        EXPECT_LE(e.ep->switches, e.ep->m + 1u) << "seed " << seed;
      }
      // Every published path level is the classification of the engine's observation.
      if (out.status) {
        if (e.phase == SessionPhase::Idle || e.phase == SessionPhase::Stopping) {
          EXPECT_TRUE(out.status->path_level == 0 ||
                      (out.status->path_level == 3 && e.hand_off_stopped));
        } else {
          strategy::PathClass c = strategy::classify_path(path_observation(e));
          EXPECT_EQ(out.status->path_level, c.level + 1) << "seed " << seed;
          EXPECT_EQ(out.status->working, c.level == 1) << "seed " << seed;
        }
      }
      if (e.phase == SessionPhase::Up && e.up().connected_clock != last_connected_clock) {
        last_connected_clock = e.up().connected_clock;
        session_wall = in.wall_ms;
      }
      // Outside phase up there is no running session: what an empty one holds.
      const UpData none;
      const UpData& u = e.phase == SessionPhase::Up ? e.up() : none;
      prev_rotation = u.rotation.state;
      prev_rotations = u.rotations;
      prev_given_up = u.given_up;
      prev_expiry = u.expiry;
    });
    SessionWeek week(w, seed, kDays);
    while (!week.done() && !::testing::Test::HasFailure()) week.next();
    // The run exercised what it is for.
    EXPECT_GE(rotations, static_cast<size_t>(kDays)) << "seed " << seed;
    EXPECT_GE(swaps, static_cast<size_t>(kDays)) << "seed " << seed;
    (void)ends;
    (void)fail_opens;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConnectedWalk, ::testing::Values(1, 2, 3));

}  // namespace
}  // namespace zq::session
